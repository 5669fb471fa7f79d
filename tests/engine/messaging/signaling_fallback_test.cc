// The data-channel sends' signaling fallback against the real signaling
// server on 127.0.0.1, racing the engine's release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_join_test_support.h"
#include "support/signal_server_process.h"
#include "support/wait_until.h"

namespace orvan::test {
namespace {

constexpr char kVhost[] = "demo";
constexpr char kChannel[] = "fallback-race";

class SignalingFallbackTest : public EngineTest {
 protected:
  static void SetUpTestSuite() { server_ = new SignalServerProcess(ORVAN_SIGNAL_SERVER); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->startError(); }

  static SignalServerProcess* server_;
  JoinRecorder handler_;
};

SignalServerProcess* SignalingFallbackTest::server_ = nullptr;

// Release takes the session's signaling client away while other threads are
// sending through it: every send either goes out or finds no channel, and
// none uses a client that is gone (the sanitizer builds see any that does).
TEST_F(SignalingFallbackTest, SendsRacingReleaseEitherGoOutOrFindNoChannel) {
  auto engine = makeEngine();
  EngineConfig config;
  config.signalingURL = server_->url();
  initialize(*engine, config);
  engine->setEventHandler(&handler_);
  // A ONE_TO_ONE call without a peer has no data channel: text goes through
  // the server.
  ASSERT_EQ(engine->joinChannel(kChannel, "alice", server_->mintToken(kVhost, kChannel, "alice"),
                                ONE_TO_ONE, {}),
            ERR_OK);
  ASSERT_TRUE(handler_.waitFor("joinSuccess:"));
  ASSERT_EQ(engine->sendMessage("before", "", ""), ERR_OK);

  constexpr int kSenders = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        const int32_t rc = engine->sendMessage("racing", "", "");
        if (rc == ERR_OK) {
          ++sent;
        } else if (rc == ERR_NOT_IN_CHANNEL) {
          ++refused;
        } else {
          ++unexpected;
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 20; }));
  engine->release();
  // Every sender has seen the release once this count moves.
  const int refusedAtRelease = refused.load();
  EXPECT_TRUE(WaitUntil([&] { return refused.load() >= refusedAtRelease + kSenders; }));
  stop = true;
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(engine->sendMessage("after", "", ""), ERR_NOT_IN_CHANNEL);
}

}  // namespace
}  // namespace orvan::test
