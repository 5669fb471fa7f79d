// Test media made with the ffmpeg tool: a frame counter painted as blocks
// (support/time_code.h) over a grey picture, and a 1 kHz tone; plus a
// recording listener of the pull player.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/pull_player.h"

namespace orvan::test {

// The geq expression painting frame number N as the time code (800 x 128 and up).
std::string TimeCodeFilter();
// Makes `seconds` of 25 fps video with the time code and a 1 kHz tone
// (48 kHz stereo AAC) in `path`; the extension picks the container (mp4, flv).
// `hevc` picks H.265 in place of H.264; `toneHz` the tone's frequency. Empty
// on success, else the error.
std::string MakeTestFile(const std::string& path, double seconds, bool hevc = false, int gop = 25,
                         int toneHz = 1000);

// Three variants of one source in `dir` (low.flv, mid.flv, hi.flv): the time
// code over a noisy picture (so each uses its full bit rate: about 0.37, 0.85
// and 1.7 Mbit/s), key frames every second on the same frames, told apart by
// their width (800, 832, 864). Empty on success, else the error.
std::string MakeThreeVariantFiles(const std::string& dir, double seconds);
// ffmpeg arguments that publish those files in a loop, in real time and in
// step, to `urls`: the publish URLs of the low, mid and high variants
// (NAME_low, NAME_mid, NAME_hi of nginx's HLS application).
std::vector<std::string> ThreeVariantPublisher(const std::string& dir, const std::vector<std::string>& urls);

// Waits until each stream of `streams` has an HLS playlist of `count`
// fragments or more in `hlsDir` (nginx's nested layout: STREAM/index.m3u8).
bool WaitForFragments(const std::string& hlsDir, const std::vector<std::string>& streams, int count,
                      std::chrono::seconds timeout);

// Reads the time code from an I420 luma plane; -1 when unreadable.
int ReadFrameNumber(const uint8_t* y, int stride, int width, int height);

struct SeenFrame {
  int number;
  int64_t ptsMs;
  std::chrono::steady_clock::time_point at;
  int width = 0;
};
struct SeenAudio {
  int64_t ptsMs;
  int frames;
  int rate;
  double toneAmplitude;
  std::chrono::steady_clock::time_point at;
};

// Records every event; free-threaded.
class RecordingListener : public IPullListener {
 public:
  void onPullStateUpdate(PullStreamingState state, const std::string& message) override;
  void onPullError(const StreamingError& error) override;
  void onFirstVideoFrame(int width, int height) override;
  void onFirstAudioFrame(int sampleRate, int channels) override;
  void onBufferingStateChanged(bool buffering) override;
  void onLoopComplete(int64_t round, int64_t endedAtMs, int64_t durationMs) override;
  void onSeekComplete(int64_t positionMs, int code, const std::string& message) override;
  void onReconnectStateChanged(const ReconnectInfo& info, const std::string& detail) override;
  void onPlaybackFinished(int64_t positionMs, int64_t durationMs, bool loopUnavailable) override;
  void onPlaybackStallStateChanged(bool stalled, const std::string& reason) override;
  void onFrameCatchingStart(double rate) override;
  void onFrameCatchingEnd() override;
  void onVideoFrame(int width, int height, const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                    const uint8_t* v, int vStride, int64_t timestampMs, int rotation) override;
  void onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                    int64_t timestampMs) override;
  bool wantsVideoFrames() const override { return true; }

  // Waits until `predicate` (called under the lock) holds.
  template <typename P>
  bool waitFor(P predicate, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return predicate(*this); });
  }
  bool sawState(PullStreamingState state, const std::string& message = "") const;
  bool sawEvent(const std::string& prefix) const;

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::pair<PullStreamingState, std::string>> states;
  std::vector<std::string> events;  // "error 9007 ...", "seek 5000 0", "loop 1", "finished", ...
  std::vector<SeenFrame> frames;
  std::vector<SeenAudio> audio;
  int firstWidth = 0, firstHeight = 0;
};

}  // namespace orvan::test
