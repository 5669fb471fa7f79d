// The preview player without a view: its states, what it accepts in each,
// and its volume and mute rules.
#include <gtest/gtest.h>

#include <functional>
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

// Each call against the state it leaves and whether the state callback hears
// of it: only real changes are told.
TEST(PreviewPlayerTest, StateCallbackHearsEachChangeOnce) {
  auto player = createPreviewPlayer();
  std::vector<PreviewPlayerState> heard;
  player->setStateCallback([&](PreviewPlayerState s) { heard.push_back(s); });
  using S = PreviewPlayerState;
  const struct {
    const char* call;
    std::function<void()> run;
    S state;
    bool told;
    bool initialized, playing;
  } steps[] = {
      {"initialize", [&] { player->initialize({}); }, S::INITIALIZED, true, true, false},
      {"initialize again", [&] { player->initialize({}); }, S::INITIALIZED, false, true, false},
      {"resume before start", [&] { player->resume(); }, S::INITIALIZED, false, true, false},
      {"start", [&] { player->start(); }, S::PLAYING, true, true, true},
      {"start again", [&] { player->start(); }, S::PLAYING, false, true, true},
      {"pause", [&] { player->pause(); }, S::PAUSED, true, true, false},
      {"pause again", [&] { player->pause(); }, S::PAUSED, false, true, false},
      {"resume", [&] { player->resume(); }, S::PLAYING, true, true, true},
      {"stop", [&] { player->stop(); }, S::INITIALIZED, true, true, false},
      {"stop again", [&] { player->stop(); }, S::INITIALIZED, false, true, false},
      {"release", [&] { player->release(); }, S::IDLE, true, false, false},
      {"release again", [&] { player->release(); }, S::IDLE, false, false, false},
  };
  for (const auto& step : steps) {
    heard.clear();
    step.run();
    EXPECT_EQ(player->getState(), step.state) << step.call;
    EXPECT_EQ(heard, step.told ? std::vector<S>{step.state} : std::vector<S>{}) << step.call;
    EXPECT_EQ(player->isInitialized(), step.initialized) << step.call;
    EXPECT_EQ(player->isPlaying(), step.playing) << step.call;
    EXPECT_EQ(player->isReady(), step.initialized && step.playing) << step.call;
  }
}

TEST(PreviewPlayerTest, WithoutARendererMirrorAndScaleModeAreRemembered) {
  auto player = createPreviewPlayer();
  EXPECT_EQ(player->sharedD3D11Device(), nullptr);
  PreviewPlayerConfig config;
  config.mirror = true;
  config.scaleMode = 1;
  ASSERT_EQ(player->initialize(config), 0);
  EXPECT_TRUE(player->isMirror());
  EXPECT_EQ(player->getScaleMode(), 1);
  player->setMirror(false);
  player->setScaleMode(0);
  EXPECT_FALSE(player->isMirror());
  EXPECT_EQ(player->getScaleMode(), 0);
  EXPECT_EQ(player->sharedD3D11Device(), nullptr);
  EXPECT_EQ(player->sinkName(), "PreviewPlayer");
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
