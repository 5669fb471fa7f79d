// The pull player with a WHEP source: the C API layer installs the WHEP
// player as the pull player's source for protocol RTC, and the player shows
// what a test peer publishes into a real orvan-media process.
#include <gtest/gtest.h>

#include <atomic>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "c_api/whep_pull_source.h"
#include "orvan/pull_player.h"
#include "support/wait_until.h"
#include "whep_fixture.h"

namespace orvan::test {
namespace {

const PatternColour kColour{40, 180, 90};

// Reads the pattern out of the raw frames the pull player hands on.
class PatternPullListener : public IPullListener {
 public:
  void onPullStateUpdate(PullStreamingState state, const std::string&) override {
    if (state == PullStreamingState::PLAYING) playing_ = true;
  }
  void onFirstVideoFrame(int width, int) override { firstWidth_ = width; }
  void onVideoFrame(int width, int height, const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                    const uint8_t* v, int vStride, int64_t, int) override {
    auto buffer = webrtc::I420Buffer::Copy(width, height, y, yStride, u, uStride, v, vStride);
    tally_.count(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build());
  }
  bool wantsVideoFrames() const override { return true; }

  const FrameTally& tally() const { return tally_; }
  bool playing() const { return playing_; }
  int firstWidth() const { return firstWidth_; }

 private:
  FrameTally tally_;
  std::atomic<bool> playing_{false};
  std::atomic<int> firstWidth_{0};
};

using WhepPullPlayerTest = WhepTest;

TEST_F(WhepPullPlayerTest, PullPlayerShowsThePublishedPictureOverWhep) {
  MediaServer server;
  ASSERT_GT(server.port(), 0);
  auto publisher = publish(server, "cam7", kColour);
  ASSERT_TRUE(publisher);

  capi::InstallWhepPullSource();
  PatternPullListener listener;
  auto player = IPullPlayer::create();
  PullConfig config;
  config.protocol = StreamingProtocol::RTC;
  config.fullUrl = server.url("/whep/live/cam7");
  ASSERT_EQ(player->initialize(config), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull("", nullptr), 0);

  const FrameTally& frames = listener.tally();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 30; }, kMediaWait)) << "server log:\n" << server.log();
  const int first = frames.lastCode();
  ASSERT_TRUE(WaitUntil([&] { return frames.codedFrames() >= 45; }, kMediaWait));
  EXPECT_GT(frames.lastCode(), first) << "frame numbers move on";
  EXPECT_LE(frames.lastCode(), publisher->paintedFrames());
  EXPECT_TRUE(SameColour(frames.lastColour(), kColour));
  EXPECT_EQ(frames.width(), kPatternWidth);
  EXPECT_EQ(listener.firstWidth(), kPatternWidth);
  EXPECT_TRUE(listener.playing());
  EXPECT_EQ(player->getState(), PullStreamingState::PLAYING);
  player->stopPull();
  player->release();
}

}  // namespace
}  // namespace orvan::test
