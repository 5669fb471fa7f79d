// What the WHEP player's tests share: publishers (test peers painting a known
// picture over WHIP into orvan-media), a render target that reads what a slot
// shows, and a listener that records the player's reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tools/media_test_peer.h"
#include "../whip/media_server_process.h"
#include "orvan/video_renderer.h"
#include "rtc/rtc_stack.h"
#include "whep/whep_puller.h"

namespace orvan::test {

inline constexpr auto kMediaWait = std::chrono::seconds(20);

// Reads the painted pattern out of every frame it is given. Free-threaded.
class PatternView : public IVideoFrameSink {
 public:
  void onFrame(const std::shared_ptr<IVideoFrame>& frame) override;
  std::string sinkName() const override { return "PatternView"; }
  bool isReady() const override { return true; }
  const FrameTally& tally() const { return tally_; }

 private:
  FrameTally tally_;
};

// What the player reported, in order. Free-threaded.
class RecordingPullListener : public internal::IWhepPullerListener {
 public:
  void onPullStateUpdate(internal::WhepPullState state, const std::string& message,
                         const std::map<std::string, std::string>& extra) override;
  void onPullError(const StreamingError& error) override;
  void onFirstVideoFrame(int width, int height) override;
  void onFirstAudioFrame(int sampleRate, int channels) override;
  void onReconnectStateChanged(const internal::WhepReconnectInfo& info, const std::string& detail) override;

  bool reached(internal::WhepPullState state, const std::string& message = "") const;
  std::vector<std::string> messages() const;
  std::vector<StreamingError> errors() const;
  // "enter 1/3 <detail>" / "leave 1/3 <detail>" for each reconnect report.
  std::vector<std::string> reconnects() const;
  std::pair<int, int> firstVideo() const;
  std::pair<int, int> firstAudio() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<internal::WhepPullState, std::string>> states_;
  std::vector<StreamingError> errors_;
  std::vector<std::string> reconnects_;
  std::pair<int, int> firstVideo_{0, 0};
  std::pair<int, int> firstAudio_{0, 0};
};

// Every report of `listener` and the server's log, for a failed expectation.
std::string Describe(const RecordingPullListener& listener, const MediaServer& server);

class WhepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  // A test peer publishing the pattern in `colour` as `stream` (with audio),
  // scrambled with `key` when given; null (with a failure) when refused.
  std::unique_ptr<MediaTestPeer> publish(const MediaServer& server, const std::string& stream, PatternColour colour,
                                         const std::string& key = "");
  // Timings short enough for tests; production values stay in the player.
  static internal::WhepPuller::Timings FastTimings();

  internal::RtcStack peerStack_;
};

}  // namespace orvan::test
