// The WHEP player against a real orvan-media process on 127.0.0.1, with a
// test peer publishing a known picture over WHIP: the player shows that
// picture (frame numbers and colour read back), plays the audio, keeps
// statistics and deletes its resource at stop; a scrambled stream shows only
// with the publisher's key; a refused offer ends without retries; a server
// that dies under a running session makes the player reconnect, and give up
// when it stays away; reconnect reports carry the network's reachability.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/network_reachability.h"
#include "rtc/rtc_runtime.h"
#include "support/network_namespace.h"
#include "support/wait_until.h"
#include "whep_fixture.h"

namespace orvan::test {
namespace {

using internal::WhepConnectOutcome;
using internal::WhepPullConfig;
using internal::WhepPuller;
using internal::WhepPullState;

const PatternColour kColour{150, 60, 200};

class WhepPlayerTest : public WhepTest {
 protected:
  void startPlayer(const WhepPullConfig& config, const std::string& url,
                   const WhepPuller::Timings& timings = FastTimings()) {
    player_.setListener(&listener_);
    player_.setTimings(timings);
    ASSERT_TRUE(player_.initialize(config));
    player_.setPreviewPlayer(view_);
    ASSERT_TRUE(player_.startPull(url));
  }

  void TearDown() override { player_.release(); }

  RecordingPullListener listener_;
  std::shared_ptr<PatternView> view_ = std::make_shared<PatternView>();
  // What the frame callbacks count: they run on the player's threads until
  // TearDown releases it, after the test body's own locals are gone.
  std::atomic<int> audioChunks_{0};
  std::atomic<int> callbackFrames_{0};
  WhepPuller player_;
};

TEST_F(WhepPlayerTest, PlaysThePublishedPictureAndAudioAndStopDeletesTheResource) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto publisher = publish(server, "cam1", kColour);
  ASSERT_TRUE(publisher);
  player_.setAudioFrameCallback([this](const AudioFrame& frame) {
    if (frame.samples != nullptr && frame.frames > 0) ++audioChunks_;
  });
  player_.setVideoFrameCallback([this](int slot, const std::shared_ptr<IVideoFrame>& frame, int) {
    if (slot == 0 && frame && frame->width() == kPatternWidth) ++callbackFrames_;
  });
  startPlayer(WhepPullConfig{}, server.url("/whep/live/cam1"));
  EXPECT_EQ(player_.waitForConnectOutcome(kMediaWait), WhepConnectOutcome::kUp) << Describe(listener_, server);

  const FrameTally& frames = view_->tally();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 30; }, kMediaWait)) << Describe(listener_, server);
  const int first = frames.lastCode();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 45; }, kMediaWait));
  // The publisher's frame numbers, in order, in its colour, at its size.
  EXPECT_GT(frames.lastCode(), first);
  EXPECT_LE(frames.lastCode(), publisher->paintedFrames());
  EXPECT_TRUE(SameColour(frames.lastColour(), kColour));
  EXPECT_EQ(frames.width(), kPatternWidth);
  EXPECT_GT(callbackFrames_.load(), 30);
  ASSERT_TRUE(WaitUntil([&] { return audioChunks_.load() > 50; }, kMediaWait));

  EXPECT_TRUE(listener_.reached(WhepPullState::kConnecting));
  EXPECT_TRUE(listener_.reached(WhepPullState::kPlaying, "Connected"));
  EXPECT_TRUE(player_.isPlaying());
  EXPECT_EQ(listener_.firstVideo(), std::make_pair(kPatternWidth, kPatternHeight));
  EXPECT_EQ(listener_.firstAudio(), std::make_pair(48000, 2));
  EXPECT_EQ(player_.lastHttpStatus(), 201);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const StreamingStats stats = player_.getStats();
        return stats.videoCodec == "H264" && stats.framesDecoded > 30 && stats.videoBytesReceived > 0 &&
               stats.audioBytesReceived > 0 && stats.width == kPatternWidth && !stats.mediaRemoteIP.empty();
      },
      kMediaWait))
      << player_.getStats().videoCodec << " " << player_.getStats().framesDecoded;
  // Key-frame requests reach the publisher through the server (no crash, frames go on).
  player_.requestKeyFrame(0);
  const int afterRequest = frames.codedFrames();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() > afterRequest + 10; }, kMediaWait));

  const std::string resource = player_.resourceUrl();
  ASSERT_FALSE(resource.empty());
  player_.stopPull();
  EXPECT_EQ(player_.getState(), WhepPullState::kStopped);
  EXPECT_TRUE(player_.resourceUrl().empty());
  // The server forgot the resource: another DELETE finds nothing.
  const std::string path = resource.substr(resource.find("/whep/"));
  EXPECT_EQ(HttpCall(server.port(), "DELETE", path, "", "").status, 404);
  EXPECT_TRUE(listener_.errors().empty()) << Describe(listener_, server);
  // A second start on the same player plays again.
  ASSERT_TRUE(player_.startPull(server.url("/whep/live/cam1")));
  player_.setPreviewPlayer(view_);
  const int before = frames.codedFrames();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() > before + 15; }, kMediaWait)) << Describe(listener_, server);
}

TEST_F(WhepPlayerTest, ScrambledStreamShowsOnlyWithThePublishersKey) {
  struct Case {
    const char* name;
    std::string playerKey;
    bool shows;
  };
  const std::string publisherKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  const Case cases[] = {
      {"same key", publisherKey, true},
      {"another key", "ffeeddccbbaa99887766554433221100", false},
      {"no key", "", false},
  };
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto publisher = publish(server, "secret", kColour, publisherKey);
  ASSERT_TRUE(publisher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPullListener listener;
    auto view = std::make_shared<PatternView>();
    WhepPuller player;
    player.setListener(&listener);
    player.setTimings(FastTimings());
    WhepPullConfig config;
    config.xorKey = c.playerKey;
    // The wrong key decodes nothing, which must not end the session here.
    config.noMediaWatchdog = false;
    ASSERT_TRUE(player.initialize(config));
    player.setPreviewPlayer(view);
    ASSERT_TRUE(player.startPull(server.url("/whep/live/secret")));
    ASSERT_EQ(player.waitForConnectOutcome(kMediaWait), WhepConnectOutcome::kUp) << Describe(listener, server);
    if (c.shows) {
      ASSERT_TRUE(WaitUntil([&] { return view->tally().codedFrames() >= 30; }, kMediaWait))
          << Describe(listener, server);
      EXPECT_TRUE(SameColour(view->tally().lastColour(), kColour));
    } else {
      // Media arrives (the server forwards it) but never shows the picture.
      ASSERT_TRUE(WaitUntil(
          [&] {
            player.requestStats();
            return player.getStats().videoBytesReceived > 20000;
          },
          kMediaWait))
          << "video bytes " << player.getStats().videoBytesReceived << " audio bytes "
          << player.getStats().audioBytesReceived << " packets " << player.getStats().packetsReceived << "\n"
          << server.streams().dump();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(view->tally().codedFrames(), 0);
    }
    player.release();
  }
}

TEST_F(WhepPlayerTest, DebugRebuildMakesANewSessionWithoutSpendingTheBudget) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto publisher = publish(server, "cam3", kColour);
  ASSERT_TRUE(publisher);
  player_.setReconnectPolicy(0, 3000);
  // Ignored before the session plays.
  player_.debugTriggerRebuild();
  startPlayer(WhepPullConfig{}, server.url("/whep/live/cam3"));
  const FrameTally& frames = view_->tally();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 10; }, kMediaWait)) << Describe(listener_, server);
  const std::string firstResource = player_.resourceUrl();
  player_.debugTriggerRebuild();
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhepPullState::kConnecting, "Reconnecting"); }, kMediaWait));
  const int before = frames.codedFrames();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() > before + 10; }, kMediaWait)) << Describe(listener_, server);
  EXPECT_NE(player_.resourceUrl(), firstResource);
  EXPECT_FALSE(player_.resourceUrl().empty());
  // With no reconnect budget at all, a counted failure would have ended it.
  EXPECT_TRUE(listener_.errors().empty()) << Describe(listener_, server);
  EXPECT_TRUE(listener_.reconnects().empty());
  EXPECT_TRUE(player_.isPlaying());
}

TEST_F(WhepPlayerTest, RefusedOfferFailsAtOnceWithoutReconnecting) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  startPlayer(WhepPullConfig{}, server.url("/whep/live/nobody"));
  EXPECT_EQ(player_.waitForConnectOutcome(kMediaWait), WhepConnectOutcome::kRejected);
  ASSERT_TRUE(WaitUntil([&] { return !listener_.errors().empty(); }, kMediaWait));
  EXPECT_TRUE(listener_.reached(WhepPullState::kFailed, "Rejected by server (HTTP 404)"));
  EXPECT_EQ(listener_.errors().front().message, "WHEP rejected by server (HTTP 404)");
  EXPECT_EQ(listener_.errors().front().reportedCode, internal::kWhepRejectedByServerCode);
  EXPECT_FALSE(listener_.reached(WhepPullState::kReconnecting));
  EXPECT_TRUE(listener_.reconnects().empty());
  EXPECT_EQ(player_.getState(), WhepPullState::kFailed);
}

TEST_F(WhepPlayerTest, ServerKilledMidPlayReconnectsAndGivesUpWhenItStaysAway) {
  auto server = std::make_unique<MediaServer>();
  const int port = server->port();
  ASSERT_GT(port, 0);
  auto publisher = publish(*server, "cam2", kColour);
  ASSERT_TRUE(publisher);
  player_.setReconnectPolicy(3, 3000);
  WhepPuller::Timings timings = FastTimings();
  timings.noMediaLimit = std::chrono::milliseconds(6000);
  timings.iceDisconnectedLimit = std::chrono::milliseconds(6000);
  startPlayer(WhepPullConfig{}, server->url("/whep/live/cam2"), timings);
  const FrameTally& frames = view_->tally();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 20; }, kMediaWait)) << Describe(listener_, *server);

  // The server dies and comes back on the same port with its publisher
  // before the player's watchdog ends the session (an offer reaching the new
  // server before the stream is published would be refused for good).
  server->kill();
  publisher.reset();
  server = std::make_unique<MediaServer>(port);
  ASSERT_EQ(server->port(), port);
  publisher = publish(*server, "cam2", kColour);
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(WaitUntil([&] { return listener_.reached(WhepPullState::kReconnecting, "Reconnecting (1/3)"); },
                        kMediaWait))
      << Describe(listener_, *server);
  const int before = frames.codedFrames();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() > before + 20; }, std::chrono::seconds(40)))
      << Describe(listener_, *server);
  const auto reconnects = listener_.reconnects();
  ASSERT_FALSE(reconnects.empty());
  EXPECT_EQ(reconnects.front().rfind("enter 1/3 ", 0), 0u) << reconnects.front();
  EXPECT_TRUE(std::find_if(reconnects.begin(), reconnects.end(), [](const std::string& line) {
                return line.rfind("leave ", 0) == 0 && line.find("Reconnected") != std::string::npos;
              }) != reconnects.end())
      << Describe(listener_, *server);
  EXPECT_TRUE(player_.isPlaying());
  EXPECT_TRUE(listener_.errors().empty());

  // Gone for good: every attempt fails, then the player gives up.
  server->kill();
  ASSERT_TRUE(WaitUntil([&] { return !listener_.errors().empty(); }, std::chrono::seconds(60)))
      << Describe(listener_, *server);
  EXPECT_TRUE(listener_.reached(WhepPullState::kFailed, "Max retries exceeded"));
  EXPECT_EQ(listener_.errors().front().message, "Max retries exceeded (3 attempts)");
  EXPECT_EQ(listener_.errors().front().reportedCode, internal::kWhepRetriesExhaustedCode);
  EXPECT_EQ(listener_.reconnects().back(), "leave 3/3 Max retries exceeded");
}

// Reconnect reports say what the process's reachability watcher says: in a
// network namespace of the test's own, with loopback only, that the machine
// has no network.
class NetworkFlags : public internal::IWhepPullerListener {
 public:
  void onReconnectStateChanged(const internal::WhepReconnectInfo& info, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ += info.networkAvailable ? "1" : "0";
  }
  std::string flags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
  }

 private:
  mutable std::mutex mutex_;
  std::string flags_;
};

// The network flag of the first reconnect report of a player whose server
// refuses the connection; empty when none came.
std::string FirstReconnectFlag() {
  internal::SetSharedRuntimesLoopbackOnly(true);
  NetworkFlags flags;
  WhepPuller player;
  player.setListener(&flags);
  WhepPuller::Timings timings;
  timings.reconnectWaitScale = 0.25;
  player.setTimings(timings);
  player.setReconnectPolicy(1, 3000);
  if (!player.initialize(WhepPullConfig{}) || !player.startPull("http://127.0.0.1:1/whep/live/nobody")) return "";
  WaitUntil([&] { return !flags.flags().empty(); }, kMediaWait);
  player.release();
  return flags.flags().substr(0, 1);
}

TEST(WhepReconnectReachabilityTest, ReportsCarryTheWatchersAnswer) {
  EXPECT_EQ(FirstReconnectFlag(), internal::NetworkReachability().available() ? "1" : "0");
}

TEST(WhepReconnectReachabilityDeathTest, WithoutARouteReportsSayTheNetworkIsDown) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // A process of its own, so that the watcher is made inside the namespace.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string whyNot;
        if (!EnterOwnNetworkNamespace(&whyNot)) {
          std::fprintf(stderr, "no namespace: %s\n", whyNot.c_str());
          std::_Exit(3);
        }
        const std::string flag = FirstReconnectFlag();
        std::fprintf(stderr, "network flag [%s]\n", flag.c_str());
        std::_Exit(flag == "0" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "network flag \\[0\\]");
}

}  // namespace
}  // namespace orvan::test
