// Captures one input device through the audio HAL and delivers it as 48000 Hz
// stereo 16-bit PCM, one callback per chunk the device delivers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/executor.h"
#include "platform/audio_hal.h"
#include "streaming/audio_sources/pcm_capturer.h"
#include "streaming/audio_sources/stereo_pcm_converter.h"

namespace orvan::internal {

// Threads: lifecycle calls from one owner thread at a time (serialised by a
// recursive lock). Audio and format changes arrive on the HAL stream's
// thread; the callback runs there with the callback lock held. A named device
// that disappears while capturing is replaced by the default input on the
// capturer's recovery queue "orvan.mic.recovery".
class MicrophoneCapturer : public IPcmCapturer {
 public:
  // Null `hal`: the process's HAL.
  explicit MicrophoneCapturer(std::shared_ptr<IAudioHal> hal = nullptr);
  ~MicrophoneCapturer() override;

  // The default input, following it when it changes.
  bool Initialize();
  // Opens device `uid` (the default input when empty or absent); does not start.
  bool Initialize(const std::string& uid);
  bool Start() override;
  void Stop() override;
  void Release() override;
  void SetCallback(Callback callback) override;
  int sampleRate() const override { return StereoPcmConverter::kOutputRate; }
  int channels() const override { return StereoPcmConverter::kOutputChannels; }
  AudioSourceError lastError() const override { return lastError_.load(); }
  // The asked device was not there (at Initialize, or gone while capturing)
  // and the default input was opened instead.
  bool usedFallbackDevice() const { return usedFallbackDevice_.load(); }
  // The device the stream runs on now; empty before Initialize.
  std::string currentDeviceId() const;

  // The inputs a person may pick: monitors of outputs and the SDK's own
  // devices are left out.
  static std::vector<AudioSourceDeviceInfo> enumerateInputDevices(IAudioHal* hal = nullptr);

 private:
  enum class Resolve { kFound, kFellBack, kFailed };
  Resolve resolveDevice(const std::string& uid, std::string& openId, std::string& name);
  bool resolveDefault(std::string& name);
  bool openStream(const std::string& openId);
  void onData(const int16_t* pcm, int32_t frames, const AudioStreamFormat& format,
              int64_t captureTimeNs);
  void onFormatChanged(const AudioStreamFormat& format);
  void onFailed(AudioHalStatus reason);
  bool reformat(const AudioStreamFormat& format);
  void fallBackAfterLoss(uint64_t generation);
  void noteRenderFailure(const char* what, int status);

  const std::shared_ptr<IAudioHal> hal_;
  mutable std::recursive_mutex lifecycle_;
  std::unique_ptr<IAudioStream> stream_;
  std::string uid_;  // asked for by the last Initialize
  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::atomic<AudioSourceError> lastError_{AudioSourceError::NONE};
  std::atomic<bool> usedFallbackDevice_{false};
  std::atomic<uint32_t> renderFailures_{0};
  std::atomic<uint64_t> streamGeneration_{0};  // counts opened streams

  // Stream thread while running; owner thread while stopped.
  StereoPcmConverter converter_;
  bool formatBroken_ = false;

  std::mutex callbackLock_;
  Callback callback_;

  // A loss handled on the recovery queue holds this for its whole run, so
  // Release waits for it and later ones see acceptLoss_ cleared. Always taken
  // before lifecycle_, never while holding it.
  std::mutex lossGuard_;
  bool acceptLoss_ = false;
  std::shared_ptr<Executor> recovery_;
};

}  // namespace orvan::internal
