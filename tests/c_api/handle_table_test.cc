// Handle tables with a session type of their own: handle layout, slot reuse,
// pinning across threads, destroy waiting for pins, refused self-destroy and
// the throttled log of refused calls.
#include "c_api/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait_until.h"

namespace orvan::capi {
namespace {

struct TestSession {
  std::atomic<int>* destroyed = nullptr;
  SessionRef<TestSession> entry;
  ~TestSession() {
    checkDestroyedByDestroy(entry, "Test");
    if (destroyed != nullptr) ++*destroyed;
  }
};

// Each test gets a fresh table: a kind per test fixture would not be enough,
// so every table type below is used by one test only.
template <HandleKind Kind>
struct Tables {
  using Table = HandleTable<TestSession, Kind>;

  static uint64_t Add(std::atomic<int>* destroyed = nullptr) {
    auto session = std::make_shared<TestSession>();
    session->destroyed = destroyed;
    session->entry = std::make_shared<SessionEntry<TestSession>>(session);
    return Table::instance().add(session, session->entry);
  }
};

using Pull = Tables<HandleKind::kPull>;
using Streaming = Tables<HandleKind::kStreaming>;

constexpr uint64_t kGeneration = uint64_t{1} << 32;

TEST(HandleTableTest, HandlesCarryIndexGenerationAndKindAndReuseSlotsOldestFirst) {
  using Table = Pull::Table;
  std::atomic<int> destroyed{0};
  const uint64_t a = Pull::Add(&destroyed);
  const uint64_t b = Pull::Add(&destroyed);
  const uint64_t c = Pull::Add(&destroyed);
  EXPECT_EQ(a, kGeneration | uint64_t{1} << 56);  // index 0, generation 1, kind 1
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);

  destroyHandle<Table>(b, "pull");
  destroyHandle<Table>(a, "pull");
  EXPECT_EQ(destroyed.load(), 2);
  // Freed first, reused first; the generation moved on.
  const uint64_t b2 = Pull::Add(&destroyed);
  const uint64_t a2 = Pull::Add(&destroyed);
  EXPECT_EQ(b2, b + kGeneration);
  EXPECT_EQ(a2, a + kGeneration);

  PinMiss miss = PinMiss::kPinned;
  EXPECT_EQ(Table::instance().pin(a, &miss), nullptr);
  EXPECT_EQ(miss, PinMiss::kStale) << "an old handle stays stale after its slot is reused";
  EXPECT_NE(Table::instance().pin(a2, &miss), nullptr);
  EXPECT_EQ(Table::instance().pin(0, &miss), nullptr);
  EXPECT_EQ(miss, PinMiss::kNull);
  // The same index and generation under another kind is a foreign handle.
  const uint64_t foreign = (c & ~(uint64_t{0xFF} << 56)) | uint64_t{2} << 56;
  EXPECT_EQ(Table::instance().pin(foreign, &miss), nullptr);
  EXPECT_EQ(miss, PinMiss::kStale);
  EXPECT_EQ(Table::instance().pin(c + (uint64_t{1} << 40), &miss), nullptr) << "unknown index";

  for (uint64_t h : {a2, b2, c}) destroyHandle<Table>(h, "pull");
  EXPECT_EQ(destroyed.load(), 5);
}

TEST(HandleTableTest, DestroyWaitsForOtherThreadsPinsAndRefusesNewOnes) {
  using Table = Streaming::Table;
  test::LogCapture log;
  std::atomic<int> destroyed{0};
  const uint64_t handle = Streaming::Add(&destroyed);

  std::promise<void> pinned;
  std::promise<void> release;
  std::thread caller([&] {
    auto session = pinHandle<Table>(handle, "call_on_other_thread");
    ASSERT_NE(session, nullptr);
    pinned.set_value();
    release.get_future().wait();
  });
  pinned.get_future().wait();

  std::atomic<bool> done{false};
  std::atomic<int32_t> waiting{-1};
  std::thread destroyer([&] {
    const DestroyOutcome outcome = Table::instance().destroy(
        handle, [&](int32_t inside) { waiting = inside; }, 20);
    EXPECT_EQ(outcome, DestroyOutcome::kDestroyed);
    done = true;
  });
  // Destroy has marked the session: a new call is refused as dying while the
  // first is still inside, and a second destroy does nothing.
  ASSERT_TRUE(test::WaitUntil([&] {
    PinMiss miss = PinMiss::kPinned;
    return Table::instance().pin(handle, &miss) == nullptr && miss == PinMiss::kDestroying;
  }));
  EXPECT_EQ(Table::instance().destroy(handle, {}, 20), DestroyOutcome::kInProgress);
  EXPECT_EQ(pinHandle<Table>(handle, "late_call"), nullptr);
  EXPECT_TRUE(log.contains("late_call(0x" ));
  EXPECT_TRUE(log.contains("handle is being destroyed; call refused."));
  ASSERT_TRUE(test::WaitUntil([&] { return waiting.load() >= 0; }));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(destroyed.load(), 0);

  release.set_value();
  caller.join();
  destroyer.join();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(waiting.load(), 1) << "progress names the calls still inside";
  EXPECT_EQ(Table::instance().destroy(handle, {}, 20), DestroyOutcome::kStale);
  EXPECT_FALSE(log.contains("running outside destroy")) << "the session died on the destroying thread";
}

TEST(HandleTableTest, DestroyFromInsideOwnCallIsRefusedAndLeavesTheHandleDying) {
  using Table = Tables<HandleKind::kEngine>::Table;
  test::LogCapture log;
  std::atomic<int> destroyed{0};
  const uint64_t handle = Tables<HandleKind::kEngine>::Add(&destroyed);
  {
    auto session = pinHandle<Table>(handle, "own_call");
    ASSERT_NE(session, nullptr);
    // Pins are per thread and re-entrant: a nested call pins again.
    auto nested = pinHandle<Table>(handle, "nested_call");
    EXPECT_NE(nested, nullptr);
    destroyHandle<Table>(handle, "engine");
    EXPECT_TRUE(log.contains("was called from inside this session's own callback"));
  }
  EXPECT_EQ(destroyed.load(), 0) << "left alive rather than joining its own thread";
  PinMiss miss = PinMiss::kPinned;
  EXPECT_EQ(Table::instance().pin(handle, &miss), nullptr);
  EXPECT_EQ(miss, PinMiss::kDestroying);
  destroyHandle<Table>(handle, "engine");
  EXPECT_TRUE(log.contains("another destroy of this handle is in progress"));
}

struct ThrottleSession {};

TEST(HandleTableTest, RefusedCallsAreLoggedTenTimesThenEveryThousandth) {
  using Table = HandleTable<ThrottleSession, HandleKind::kPull>;
  test::LogCapture log;
  const uint64_t stale = kGeneration | uint64_t{1} << 56 | 77;
  for (int i = 0; i < 1001; ++i) EXPECT_EQ(pinHandle<Table>(stale, "hammer"), nullptr);
  const auto lines = log.matching("hammer(0x1000001");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[0].find("stale handle (already destroyed, or not a handle of this type); call refused. (1 so far)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[10].find("(1001 so far)"), std::string::npos) << lines[10];
  EXPECT_EQ(pinHandle<Table>(0, "null_call"), nullptr);
  EXPECT_FALSE(log.contains("null_call")) << "a null handle is neither counted nor logged";
}

TEST(HandleTableTest, ManyThreadsPinWhileOneDestroysWithoutLosingASession) {
  using Table = Tables<HandleKind::kStreaming>::Table;
  // Another table instance than the one above would need another kind; reuse
  // streaming's, whose earlier handle is gone.
  std::atomic<int> destroyed{0};
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t handle = Streaming::Add(&destroyed);
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&] {
        while (!stop) {
          auto session = Table::instance().pin(handle, nullptr);
          if (!session) continue;
          ++inside;
          // The session is alive for as long as the pin is held.
          EXPECT_EQ(destroyed.load(), round);
          --inside;
        }
      });
    }
    std::this_thread::yield();
    destroyHandle<Table>(handle, "streaming");
    EXPECT_EQ(inside.load(), 0);
    stop = true;
    for (auto& caller : callers) caller.join();
  }
  EXPECT_EQ(destroyed.load(), kRounds);
}

}  // namespace
}  // namespace orvan::capi
