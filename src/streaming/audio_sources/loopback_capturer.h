// Captures what this machine plays (system audio): the monitor of the default
// output device, delivered as interleaved 16-bit PCM as it arrives.
//
// A monitor carries everything played on that output, this process's own
// playback included: it cannot be excluded, so capture runs with it (and
// says so once in the log).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_hal.h"
#include "streaming/audio_sources/pcm_capturer.h"

namespace orvan::internal {

// Threads: lifecycle calls from one owner thread at a time. Audio arrives on
// the HAL stream's thread; the callback runs there with the callback lock
// held. No device or format change is followed: a stream that ends keeps the
// capturer's state until the owner releases and initializes again.
class LoopbackCapturer : public IPcmCapturer {
 public:
  // Null `hal`: the process's HAL.
  explicit LoopbackCapturer(std::shared_ptr<IAudioHal> hal = nullptr);
  ~LoopbackCapturer() override;

  // Opens the default output's monitor; does not start capture.
  bool Initialize();
  bool Start() override;
  void Stop() override;
  void Release() override;
  void SetCallback(Callback callback) override;
  // Of the last delivered chunk, or as opened.
  int sampleRate() const override { return sampleRate_.load(); }
  int channels() const override { return channels_.load(); }
  AudioSourceError lastError() const override { return lastError_.load(); }
  // The monitor source captured; empty when not initialized.
  std::string monitorId() const;

  void OnAudioData(const int16_t* samples, int frames, int channels, int sampleRate,
                   int64_t timestampNs);

 private:
  bool initializeMonitor();
  void reportVirtualDevice();

  const std::shared_ptr<IAudioHal> hal_;
  mutable std::mutex lifecycle_;
  std::unique_ptr<IAudioStream> stream_;
  std::string monitorId_;
  std::atomic<int> sampleRate_{48000};
  std::atomic<int> channels_{2};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> capturing_{false};
  std::atomic<AudioSourceError> lastError_{AudioSourceError::NONE};

  std::mutex callbackLock_;
  Callback callback_;
};

}  // namespace orvan::internal
