// The end of a file ends the picture, not the session: the end is reported
// and the input stays open, so a seek afterwards plays again; a seek into
// the last 200 ms lands 200 ms before the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "streaming/playback/test_media.h"
#include "support/temp_dir.h"

namespace orvan::test {
namespace {

using namespace std::chrono_literals;

int Count(const RecordingListener& l, const std::string& prefix) {
  return static_cast<int>(std::count_if(l.events.begin(), l.events.end(),
                                        [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// The number painted on the first readable frame from `framesBefore` on.
int FirstFrameAfter(const RecordingListener& l, size_t framesBefore) {
  for (size_t i = framesBefore; i < l.frames.size(); ++i)
    if (l.frames[i].number >= 0) return l.frames[i].number;
  return -1;
}

TEST(PlaybackEndTest, ASeekAfterTheEndPlaysAgainAndTheLast200MsLandBeforeTheEnd) {
  TempDir dir;
  ASSERT_EQ(MakeTestFile(dir.file("clip.mp4"), 3.0), "");
  RecordingListener listener;
  auto player = IPullPlayer::create();
  ASSERT_EQ(player->initialize(PullConfig()), 0);
  player->setPullListener(&listener);
  ASSERT_EQ(player->startPull(dir.file("clip.mp4"), nullptr), 0);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("finished"); }, 20s));
  EXPECT_TRUE(listener.sawState(PullStreamingState::STOPPED, "Playback ended"));
  std::this_thread::sleep_for(300ms);  // held at the end, not ended
  EXPECT_EQ(player->getState(), PullStreamingState::STOPPED);

  // Back to one second in: playing again, to the end once more.
  size_t framesBefore;
  size_t statesBefore;
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    framesBefore = listener.frames.size();
    statesBefore = listener.states.size();
  }
  player->seekTo(1000, true);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("seek 1000 0"); }, 5s));
  EXPECT_TRUE(listener.waitFor(
      [&](auto& l) {
        for (size_t i = statesBefore; i < l.states.size(); ++i)
          if (l.states[i] == std::make_pair(PullStreamingState::PLAYING, std::string("Playing"))) return true;
        return false;
      },
      5s));
  ASSERT_TRUE(listener.waitFor([](auto& l) { return Count(l, "finished") == 2; }, 10s));
  {
    std::lock_guard<std::mutex> lock(listener.mutex_);
    EXPECT_EQ(FirstFrameAfter(listener, framesBefore), 25);
    EXPECT_EQ(Count(listener, "seek -1 9003"), 0);
    framesBefore = listener.frames.size();
  }

  // 2950 ms is within the last 200 ms of 3000: it lands at 2800 (frame 70).
  player->seekTo(2950, true);
  ASSERT_TRUE(listener.waitFor([](auto& l) { return l.sawEvent("seek 2800 0"); }, 5s));
  ASSERT_TRUE(listener.waitFor([](auto& l) { return Count(l, "finished") == 3; }, 10s));
  std::lock_guard<std::mutex> lock(listener.mutex_);
  EXPECT_EQ(FirstFrameAfter(listener, framesBefore), 70);
  player->stopPull();
}

}  // namespace
}  // namespace orvan::test
