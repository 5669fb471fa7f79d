// The preview player without a view: its states, what it accepts in each,
// and its volume and mute rules.
#include <gtest/gtest.h>

#include <vector>

#include "internal/video_frame.h"
#include "streaming/playback/preview_player.h"

namespace orvan {
namespace {

std::shared_ptr<IVideoFrame> GreyFrame() {
  static const std::vector<uint8_t> plane(64 * 48, 128);
  return VideoFrameFactory::createI420Frame(64, 48, plane.data(), 64, plane.data(), 32, plane.data(), 32, 0, 0);
}

TEST(PreviewPlayerTest, StatesFollowInitializeStartPauseStopAndRelease) {
  auto player = createPreviewPlayer();
  EXPECT_EQ(player->start(), -1) << "not initialised";
  EXPECT_EQ(player->getState(), PreviewPlayerState::IDLE);

  PreviewPlayerConfig config;
  config.enableVideo = true;  // without a view: no renderer, audio only
  ASSERT_EQ(player->initialize(config), 0);
  EXPECT_EQ(player->getState(), PreviewPlayerState::INITIALIZED);
  EXPECT_EQ(player->initialize(config), 0) << "a second initialize changes nothing";
  EXPECT_EQ(player->getVideoWindow(), nullptr);

  // Frames before start are ignored; without a renderer nothing is counted.
  player->renderVideoFrame(GreyFrame());
  EXPECT_EQ(player->presentedFrameCount(), -1);

  EXPECT_EQ(player->start(), 0);
  EXPECT_EQ(player->start(), 0) << "already playing";
  EXPECT_EQ(player->getState(), PreviewPlayerState::PLAYING);
  player->renderVideoFrame(GreyFrame());
  EXPECT_EQ(player->presentedFrameCount(), -1) << "no renderer reports a count";
  EXPECT_EQ(player->pause(), 0);
  EXPECT_EQ(player->getState(), PreviewPlayerState::PAUSED);
  EXPECT_EQ(player->pause(), 0) << "pausing twice is harmless";
  EXPECT_EQ(player->resume(), 0);
  EXPECT_EQ(player->getState(), PreviewPlayerState::PLAYING);
  EXPECT_EQ(player->stop(), 0);
  EXPECT_EQ(player->getState(), PreviewPlayerState::INITIALIZED);
  player->release();
  EXPECT_EQ(player->getState(), PreviewPlayerState::IDLE);
  ASSERT_EQ(player->initialize(config), 0) << "initialised again after release";
  player->release();

}

TEST(PreviewPlayerTest, VolumeIsClampedAndMuteKeepsIt) {
  auto player = createPreviewPlayer();
  PreviewPlayerConfig config;
  ASSERT_EQ(player->initialize(config), 0);
  const struct {
    float set;
    float stored;
  } cases[] = {{-1.0f, 0.0f}, {5.0f, 1.0f}, {0.4f, 0.4f}, {1.0f, 1.0f}};
  for (const auto& c : cases) {
    player->setVolume(c.set);
    EXPECT_FLOAT_EQ(player->getVolume(), c.stored) << c.set;
  }
  player->setVolume(0.3f);
  player->setMuted(true);
  EXPECT_TRUE(player->isMuted());
  EXPECT_FLOAT_EQ(player->getVolume(), 0.3f) << "muting keeps the volume";
  player->setMuted(false);
  EXPECT_FALSE(player->isMuted());
  player->release();
}

}  // namespace
}  // namespace orvan
