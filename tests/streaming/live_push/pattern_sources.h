// Media for the push tests: a moving test pattern encoded by the SDK's
// platform encoder (H.264 or HEVC) at a steady frame rate, and a sine tone
// encoded by a push audio encoder, both handed to an RTMP pusher as the
// streaming manager would.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/compression_session.h"
#include "streaming/live_push/push_audio_encoder.h"
#include "streaming/live_push/pusher_interfaces.h"
#include "streaming/live_push/rtmp_pusher.h"

namespace orvan::test {

class PatternVideoEncoder : public internal::IPushVideoEncoder {
 public:
  PatternVideoEncoder(internal::RtmpPusher* pusher, int width, int height, int fps, int bitrateBps, bool hevc);
  ~PatternVideoEncoder() override;

  bool start();
  void stop();

  void setBitrate(int bitsPerSecond) override;
  void setFrameRate(int fps) override;
  void requestKeyFrame() override { keyFrameRequested_.store(true); }
  std::string name() const override;

 private:
  void run();
  void onSample(const internal::EncodedSample& sample);

  internal::RtmpPusher* pusher_;
  const int width_, height_;
  std::atomic<int> fps_;
  const int bitrate_;
  const bool hevc_;
  std::mutex sessionMutex_;
  std::unique_ptr<internal::ICompressionSession> session_;
  std::atomic<int> pendingBitrate_{0};
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class ToneAudioSource {
 public:
  ToneAudioSource(internal::RtmpPusher* pusher, bool opus);
  ~ToneAudioSource();
  bool start();
  void stop();

 private:
  internal::RtmpPusher* pusher_;
  std::unique_ptr<internal::IPushAudioEncoder> encoder_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace orvan::test
