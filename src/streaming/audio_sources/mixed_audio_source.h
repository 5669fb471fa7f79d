// The source that combines the microphone and the system audio into one
// stream of 10 ms chunks, optionally cleaning the microphone of echo first.
//
// It picks one of three ways at initialize:
// - pass-through: one capturer, no echo processing, not configured as MIXED;
//   each capture block goes straight to the frame callback at its source's
//   gain (no thread, no buffering);
// - steady clock: a mix thread makes one chunk every 10 ms from two jitter
//   buffers, each primed with 30 ms before it is used;
// - device driven: with an echo processor and no system audio, the mix
//   thread follows the microphone (no added delay, which the canceller
//   needs) and sends silence every 10 ms when it stops for 60 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_hal.h"
#include "streaming/audio_sources/audio_source.h"
#include "streaming/audio_sources/echo_processor.h"
#include "streaming/audio_sources/mix_audio_buffer.h"
#include "streaming/audio_sources/mixed_capture_source.h"
#include "streaming/audio_sources/smooth_audio_mixer.h"
#include "streaming/audio_sources/stereo_pcm_converter.h"

namespace orvan::internal {

class MicrophoneCapturer;
class LoopbackCapturer;

// Threads: as IAudioSource. Capture callbacks arrive on the capturers'
// threads and touch only the buffers, the atomics and (in pass-through) the
// frame callback. The mix thread is the only consumer of the buffers and the
// only user of the mixer and the echo processor while it runs. stop, pause
// and release join the mix thread: never call them from the frame callback.
class MixedAudioSource : public IMixedCaptureSource {
 public:
  using AudioBuffer = MixAudioBuffer;

  static constexpr int kChunkFrames = 480;
  static constexpr auto kChunkPeriod = std::chrono::milliseconds(10);
  static constexpr int kPrimingChunks = 3;
  static constexpr auto kMicrophoneSilenceAfter = std::chrono::milliseconds(60);

  // Null `hal`: the process's HAL. `echoFactory` makes the echo processor of
  // a configuration that asks for echo cancellation; without one no echo
  // processing happens.
  explicit MixedAudioSource(std::shared_ptr<IAudioHal> hal = nullptr,
                            EchoProcessorFactory echoFactory = nullptr);
  ~MixedAudioSource() override;

  int initialize(AudioSourceConfig config) override;
  void release() override;
  bool isInitialized() const override;
  int start() override;
  int stop() override;
  int pause() override;
  int resume() override;
  bool isRunning() const override;
  AudioSourceType getType() const override { return AUDIO_SOURCE_MIXED; }
  AudioSourceState getState() const override { return state_.load(); }
  AudioSourceConfig getConfig() const override;
  int updateConfig(AudioSourceConfig config) override;
  int getSampleRate() const override;
  int getChannels() const override;
  void setVolume(float volume) override;
  float getVolume() const override { return volume_.load(); }
  void setMuted(bool muted) override;
  bool isMuted() const override { return muted_.load(); }
  void setFrameCallback(FrameCallback callback) override;
  void setErrorCallback(ErrorCallback callback) override;
  void setStateCallback(StateCallback callback) override;

  // Per-source gains in [0, 1]; they apply from the next chunk (mixed) or
  // block (pass-through).
  void setMicrophoneVolume(float volume) override;
  void setLoopbackVolume(float volume) override;
  float microphoneVolume() const { return microphoneVolume_.load(); }
  float loopbackVolume() const { return loopbackVolume_.load(); }
  // Swaps the microphone in place; the mix thread, the system audio and the
  // echo processor go on untouched. 0 or -1 (the mix then goes on without a
  // microphone).
  int rebindMicrophone(const std::string& deviceId) override;
  void setEchoReferenceDevice(const std::string& deviceId);
  // Why the microphone does not contribute (NONE when it works).
  AudioSourceError microphoneStatus() const override { return microphoneStatus_.load(); }
  bool isPassthrough() const { return passthrough_; }
  bool hasEchoProcessor() const { return echoProcessor_ != nullptr; }

  // Capture callbacks (the capturers' threads).
  void onMicrophoneData(const int16_t* samples, int frames, int channels, int sampleRate,
                        int64_t timestampNs);
  void onLoopbackData(const int16_t* samples, int frames, int channels, int sampleRate,
                      int64_t timestampNs);

 private:
  void setState(AudioSourceState state);
  void startMixThread();
  void stopMixThread();
  void mixThreadMain();
  void runSteadyClock(int16_t* mic, int16_t* loop);
  void runDeviceDriven(int16_t* mic, int16_t* loop);
  // `capturedNs`: when the chunk taken was captured (0: unknown or silence).
  bool takePrimed(AudioBuffer& buffer, bool& priming, int16_t* chunk, int64_t* capturedNs);
  // `micCapturedNs`: when the microphone chunk was captured (0: unknown).
  void processAndDeliver(int16_t* mic, const int16_t* loop, int64_t micCapturedNs);
  bool deliverPassthrough(const int16_t* samples, int frames, int channels, int sampleRate,
                          int64_t timestampNs, float gain);
  void installMicrophoneCallback();
  size_t chunkSamples() const;

  const std::shared_ptr<IAudioHal> hal_;
  const EchoProcessorFactory echoFactory_;

  AudioSourceConfig config_;
  std::atomic<AudioSourceState> state_{AudioSourceState::UNINITIALIZED};
  bool passthrough_ = false;
  std::unique_ptr<IEchoProcessor> echoProcessor_;
  std::unique_ptr<MicrophoneCapturer> microphone_;
  std::unique_ptr<LoopbackCapturer> loopback_;
  std::atomic<AudioSourceError> microphoneStatus_{AudioSourceError::NONE};

  AudioBuffer microphoneBuffer_;
  AudioBuffer loopbackBuffer_;
  // System audio in another format is converted before it is buffered
  // (loopback thread only).
  StereoPcmConverter loopbackConverter_;
  bool loopbackConverterReady_ = false;

  SmoothAudioMixer mixer_;          // mix thread
  std::vector<int16_t> mixOutput_;  // mix thread
  int64_t timestampNs_ = 0;         // mix thread

  mutable std::mutex callbackMutex_;
  FrameCallback frameCallback_;
  ErrorCallback errorCallback_;
  StateCallback stateCallback_;

  std::atomic<float> volume_{1.0f};
  std::atomic<float> microphoneVolume_{1.0f};
  std::atomic<float> loopbackVolume_{1.0f};
  std::atomic<bool> muted_{false};

  std::thread mixThread_;
  std::atomic<bool> running_{false};
  std::mutex waitMutex_;
  std::condition_variable dataArrived_;
};

}  // namespace orvan::internal
