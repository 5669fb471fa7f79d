#include "streaming/audio_device_module/sdk_playout_audio_device_module.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "api/array_view.h"
#include "api/make_ref_counted.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "internal/webrtc_compat.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/fine_audio_buffer.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "SdkPlayoutADM";

void CopyName(char* out, size_t size, const std::string& text) {
  if (!out) return;
  std::memset(out, 0, size);
  std::strncpy(out, text.c_str(), size - 1);
}

class SdkPlayoutAudioDeviceModuleImpl : public SdkPlayoutAudioDeviceModule {
 public:
  explicit SdkPlayoutAudioDeviceModuleImpl(std::unique_ptr<AudioOutputDevice> output)
      : output_(std::move(output)) {
    RTC_LOG(LS_INFO) << kTag << ": created";
  }
  ~SdkPlayoutAudioDeviceModuleImpl() override {
    Terminate();
    RTC_LOG(LS_INFO) << kTag << ": destroyed";
  }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    if (layer) *layer = kPlatformDefaultAudio;
    return 0;
  }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deviceBuffer_) return -1;
    return deviceBuffer_->RegisterAudioCallback(transport);
  }
  int32_t Init() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return 0;
    taskQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
    deviceBuffer_ = std::make_unique<webrtc::AudioDeviceBuffer>(taskQueueFactory_.get());
    initialized_ = true;
    return 0;
  }
  int32_t Terminate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return 0;
    stopLocked();
    deviceBuffer_->RegisterAudioCallback(nullptr);
    fineBuffer_ = nullptr;
    deviceBuffer_ = nullptr;
    taskQueueFactory_ = nullptr;
    initialized_ = false;
    return 0;
  }
  bool Initialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
  }

  int16_t PlayoutDevices() override { return static_cast<int16_t>(output_->deviceCount()); }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    std::string deviceName, uid;
    bool isDefault = false;
    if (!output_->deviceAt(index, &deviceName, &uid, &isDefault)) return -1;
    CopyName(name, webrtc::kAdmMaxDeviceNameSize,
             isDefault ? "default (" + deviceName + ")" : deviceName);
    CopyName(guid, webrtc::kAdmMaxGuidSize, uid);
    return 0;
  }
  int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t SetPlayoutDevice(uint16_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playoutInitialized_) return -1;
    if (index >= output_->deviceCount()) {
      RTC_LOG(LS_ERROR) << kTag << ": SetPlayoutDevice: index " << index << " out of range";
      return -1;
    }
    deviceIndex_ = index;
    return 0;
  }
  int32_t SetPlayoutDevice(WindowsDeviceType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playoutInitialized_) return -1;
    deviceIndex_ = -1;
    return 0;
  }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }

  int32_t PlayoutIsAvailable(bool* available) override {
    if (available) *available = output_->deviceCount() > 0;
    return 0;
  }
  int32_t InitPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initPlayoutLocked();
  }
  bool PlayoutIsInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return playoutInitialized_;
  }
  int32_t RecordingIsAvailable(bool* available) override {
    if (available) *available = false;
    return 0;
  }
  int32_t InitRecording() override { return -1; }
  bool RecordingIsInitialized() const override { return false; }

  int32_t StartPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playing_) return 0;
    if (!playoutInitialized_ && initPlayoutLocked() != 0) return -1;
    fineBuffer_->ResetPlayout();
    deviceBuffer_->StartPlayout();
    playing_ = true;
    if (!output_->start()) {
      playing_ = false;
      deviceBuffer_->StopPlayout();
      return -1;
    }
    return 0;
  }
  int32_t StopPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopLocked();
    return 0;
  }
  bool Playing() const override { return playing_; }
  int32_t StartRecording() override { return -1; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }

  bool MicrophoneIsInitialized() const override { return false; }

  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    if (available) *available = output_->deviceChannels(deviceIndex_) > 1;
    return 0;
  }
  int32_t SetStereoPlayout(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playoutInitialized_) return -1;
    stereoPlayout_ = enable ? 2 : 1;
    return 0;
  }
  int32_t StereoPlayout(bool* enabled) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled) *enabled = stereoPlayout_ == 2;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    if (available) *available = false;
    return 0;
  }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override {
    if (enabled) *enabled = false;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* delayMs) const override {
    if (delayMs) *delayMs = output_->latencyMs();
    return 0;
  }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }
  int32_t GetPlayoutUnderrunCount() const override { return -1; }

  void setPlayedAudioObserver(PlayedAudioObserver observer) override {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observer_ = std::move(observer);
  }

 private:
  int32_t initPlayoutLocked() {
    if (!initialized_) return -1;
    if (playoutInitialized_) return 0;
    // The render path only touches the buffers, which live until Terminate.
    const bool opened = output_->open(
        deviceIndex_, [this](int16_t* pcm, size_t frames, size_t channels, int64_t playTimeNs) {
          const size_t count = frames * channels;
          fineBuffer_->GetPlayoutData(rtc::ArrayView<int16_t>(pcm, count), output_->latencyMs());
          std::lock_guard<std::mutex> lock(observerMutex_);
          if (observer_) observer_(pcm, frames, channels, output_->sampleRate(), playTimeNs);
        });
    if (!opened) return -1;
    deviceBuffer_->SetPlayoutSampleRate(static_cast<uint32_t>(output_->sampleRate()));
    deviceBuffer_->SetPlayoutChannels(output_->channels());
    fineBuffer_ = std::make_unique<webrtc::FineAudioBuffer>(deviceBuffer_.get());
    playoutInitialized_ = true;
    RTC_LOG(LS_INFO) << kTag << ": playout initialized - device index " << deviceIndex_ << ", "
                     << output_->sampleRate() << "Hz/" << output_->channels() << "ch";
    return 0;
  }

  void stopLocked() {
    output_->stop();
    if (playing_) {
      playing_ = false;
      deviceBuffer_->StopPlayout();
    }
    output_->close();
    playoutInitialized_ = false;
  }

  const std::unique_ptr<AudioOutputDevice> output_;
  mutable std::mutex mutex_;
  bool initialized_ = false;
  bool playoutInitialized_ = false;
  int deviceIndex_ = -1;
  int stereoPlayout_ = 2;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  std::unique_ptr<webrtc::AudioDeviceBuffer> deviceBuffer_;
  std::unique_ptr<webrtc::FineAudioBuffer> fineBuffer_;
  std::atomic<bool> playing_{false};
  // Its own lock: the render thread takes it, never the module's mutex.
  std::mutex observerMutex_;
  PlayedAudioObserver observer_;
};

}  // namespace

rtc::scoped_refptr<SdkPlayoutAudioDeviceModule> CreateSdkPlayoutAudioDeviceModule(
    std::unique_ptr<AudioOutputDevice> output) {
  if (!output) output = CreatePlatformAudioOutputDevice(kTag);
  if (!output) return nullptr;
  return rtc::make_ref_counted<SdkPlayoutAudioDeviceModuleImpl>(std::move(output));
}

}  // namespace orvan::internal
