#include "platform/sleep_prevention.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace orvan::internal {
namespace {

constexpr const char* kCallReason = "Orvanet call in progress";

// What a scripted backend was asked; outlives the backend.
struct BackendCalls {
  std::deque<int> failures;  // error codes for the next takes
  std::vector<std::string> names;
  std::vector<uint32_t> released;
};

class ScriptedBackend : public ISleepAssertionBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<BackendCalls> calls) : calls_(std::move(calls)) {}

  int take(const std::string& name, uint32_t& id) override {
    calls_->names.push_back(name);
    if (!calls_->failures.empty()) {
      const int error = calls_->failures.front();
      calls_->failures.pop_front();
      return error;
    }
    id = static_cast<uint32_t>(calls_->names.size()) + 100;
    return 0;
  }
  void release(uint32_t id) override { calls_->released.push_back(id); }

 private:
  std::shared_ptr<BackendCalls> calls_;
};

class SleepPreventionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSleepAssertionBackend(std::make_unique<ScriptedBackend>(calls_)); }
  void TearDown() override { SetSleepAssertionBackend(nullptr); }

  std::shared_ptr<BackendCalls> calls_ = std::make_shared<BackendCalls>();
};

TEST_F(SleepPreventionTest, OneAssertionForTheProcessHeldUntilTheLastHolderLetsGo) {
  test::LogCapture log;
  int engineA = 0;
  int engineB = 0;
  SetSystemSleepPrevented(true, kCallReason, &engineA);
  SetSystemSleepPrevented(true, kCallReason, &engineA);
  SetSystemSleepPrevented(true, "second caller", &engineB);
  EXPECT_EQ(calls_->names, std::vector<std::string>{kCallReason});
  EXPECT_TRUE(IsSystemSleepPrevented());
  EXPECT_EQ(log.count("OsSessionMac: system-sleep assertion taken (Orvanet call in progress)"), 1);

  SetSystemSleepPrevented(false, nullptr, &engineA);
  SetSystemSleepPrevented(false, nullptr, &engineA);
  EXPECT_TRUE(calls_->released.empty()) << "engine B is still in a call";
  EXPECT_TRUE(IsSystemSleepPrevented());

  SetSystemSleepPrevented(false, nullptr, &engineB);
  EXPECT_EQ(calls_->released, std::vector<uint32_t>{101});
  EXPECT_FALSE(IsSystemSleepPrevented());
  EXPECT_EQ(log.count("OsSessionMac: system-sleep assertion released"), 1);

  SetSystemSleepPrevented(false, nullptr, &engineB);
  EXPECT_EQ(calls_->released.size(), 1u);
  EXPECT_EQ(log.count("OsSessionMac: system-sleep assertion released"), 1);
}

TEST_F(SleepPreventionTest, NullReasonUsesTheDefaultName) {
  test::LogCapture log;
  SetSystemSleepPrevented(true, nullptr);
  EXPECT_EQ(calls_->names, std::vector<std::string>{"Orvanet call"});
  EXPECT_TRUE(log.contains("OsSessionMac: system-sleep assertion taken ()"));
}

TEST_F(SleepPreventionTest, FailedTakeIsLoggedAndRetriedByTheNextRequest) {
  test::LogCapture log;
  calls_->failures = {-536870199};
  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_FALSE(IsSystemSleepPrevented());
  EXPECT_TRUE(
      log.contains("OsSessionMac: failed to take the system-sleep assertion, err=-536870199"));
  EXPECT_FALSE(log.contains("assertion taken"));

  SetSystemSleepPrevented(false, nullptr);
  EXPECT_TRUE(calls_->released.empty());

  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_TRUE(IsSystemSleepPrevented());
  EXPECT_EQ(calls_->names.size(), 2u);
}

TEST_F(SleepPreventionTest, ConcurrentRequestsTakeOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] { SetSystemSleepPrevented(true, kCallReason); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls_->names.size(), 1u);
}

TEST_F(SleepPreventionTest, ReplacingTheBackendReleasesTheHeldAssertion) {
  SetSystemSleepPrevented(true, kCallReason);
  auto recording = std::make_unique<RecordingSleepAssertionBackend>();
  RecordingSleepAssertionBackend* next = recording.get();
  SetSleepAssertionBackend(std::move(recording));
  EXPECT_EQ(calls_->released, std::vector<uint32_t>{101});
  EXPECT_FALSE(IsSystemSleepPrevented());

  SetSystemSleepPrevented(true, kCallReason);
  EXPECT_EQ(next->takes(), 1);
  EXPECT_TRUE(next->held());
  EXPECT_EQ(next->lastName(), kCallReason);
  SetSystemSleepPrevented(false, nullptr);
  EXPECT_EQ(next->releases(), 1);
  EXPECT_FALSE(next->held());
}

}  // namespace
}  // namespace orvan::internal
