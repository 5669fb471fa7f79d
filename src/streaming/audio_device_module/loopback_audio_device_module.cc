#include "streaming/audio_device_module/loopback_audio_device_module.h"

#include <algorithm>
#include <cstring>

#include "api/make_ref_counted.h"
#include "internal/webrtc_compat.h"
#include "streaming/audio_sources/audio_source.h"
#include "streaming/audio_sources/audio_source_factory.h"

namespace orvan::internal {
namespace {

constexpr char kTag[] = "LoopbackAudioDeviceModule";
constexpr char kPolicyTag[] = "LoopbackADM/policy";
constexpr int kCaptureRateHz = 48000;
constexpr int kCaptureChannels = 2;
constexpr int64_t kMicrophoneWatchIntervalMs = 500;

const char* Bool(bool value) { return value ? "true" : "false"; }

// Writes `text` into a zero-filled libwebrtc name field.
void WriteField(char* out, size_t size, const char* text) {
  if (!out) return;
  std::memset(out, 0, size);
  std::strncpy(out, text, size - 1);
}

}  // namespace

rtc::scoped_refptr<LoopbackAudioDeviceModule> LoopbackAudioDeviceModule::Create() {
  return rtc::make_ref_counted<LoopbackAudioDeviceModule>();
}

LoopbackAudioDeviceModule::LoopbackAudioDeviceModule() = default;

LoopbackAudioDeviceModule::~LoopbackAudioDeviceModule() {
  Terminate();
  RTC_LOG(LS_INFO) << kTag << ": Destroyed";
}

// ---- Assembly ----

void LoopbackAudioDeviceModule::setCaptureEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  captureEnabled_ = enabled;
}

bool LoopbackAudioDeviceModule::captureEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureEnabled_;
}

void LoopbackAudioDeviceModule::setLiveMixMode(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  liveMixMode_ = enabled;
}

void LoopbackAudioDeviceModule::setEchoCancellation(bool enabled) {
  echoCancellation_.store(enabled, std::memory_order_release);
}

bool LoopbackAudioDeviceModule::echoCancellation() const {
  return echoCancellation_.load(std::memory_order_acquire);
}

void LoopbackAudioDeviceModule::setInnerPlayoutModule(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner) {
  std::lock_guard<std::mutex> lock(mutex_);
  inner_ = std::move(inner);
}

// ---- Source ----

bool LoopbackAudioDeviceModule::buildSourceLocked() {
  if (source_) source_->release();
  source_ = CreateMixedCaptureSource();
  AudioSourceConfig config;
  config.type = liveMixMode_ ? AUDIO_SOURCE_MIXED : sourceType_.load();
  config.deviceId = activeMicrophoneId_.empty() ? requestedMicrophoneId_ : activeMicrophoneId_;
  config.sampleRate = kCaptureRateHz;
  config.channels = kCaptureChannels;
  config.bitsPerSample = 16;
  config.echoCancellation = echoCancellation_.load(std::memory_order_acquire);
  if (!source_ || source_->initialize(config) != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to initialize MixedAudioSource";
    source_ = nullptr;
    return false;
  }
  sampleRate_ = source_->getSampleRate();
  channels_ = source_->getChannels();
  source_->setFrameCallback([this](const AudioFrame& frame) { deliver(frame); });
  RTC_LOG(LS_INFO) << kTag << ": MixedAudioSource initialized - " << sampleRate_ << "Hz, "
                   << channels_ << " channels, source=" << AudioSourceTypeName(config.type);
  applyModeVolumesLocked();
  return true;
}

void LoopbackAudioDeviceModule::applyModeVolumesLocked() {
  if (!source_) return;
  const AudioSourceType type = sourceType_.load();
  const float mic = type == AUDIO_SOURCE_LOOPBACK || microphoneMuted_.load() ? 0.f : 1.f;
  const float loop = type == AUDIO_SOURCE_MICROPHONE ? 0.f : 1.f;
  source_->setMicrophoneVolume(mic);
  source_->setLoopbackVolume(loop);
  RTC_LOG(LS_INFO) << kTag << ": mode volumes applied (" << AudioSourceTypeName(type) << ": mic=" << mic
                   << " loop=" << loop << ")";
}

bool LoopbackAudioDeviceModule::usesMicrophone() const {
  return liveMixMode_ || sourceType_.load() != AUDIO_SOURCE_LOOPBACK;
}

void LoopbackAudioDeviceModule::deliver(const AudioFrame& frame) {
  if (!recording_.load() || terminating_.load()) return;
  std::shared_ptr<const PreviewCallback> preview = std::atomic_load(&preview_);
  if (preview && *preview) (*preview)(frame.samples, frame.frames, frame.channels, frame.sampleRate);
  // The sink lives from Init to Terminate, and Terminate stops the source
  // (no frame runs afterwards) before it drops the sink.
  if (sink_) sink_->Deliver(frame.samples, frame.frames, frame.channels, frame.sampleRate);
}

void LoopbackAudioDeviceModule::setAudioSourceType(AudioSourceType type) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (liveMixMode_) {
    sourceType_ = type;
    applyModeVolumesLocked();
    RTC_LOG(LS_INFO) << kTag << ": live audio mix changed without restarting capture: "
                     << AudioSourceTypeName(type);
    return;
  }
  if (sourceType_.load() == type) return;
  RTC_LOG(LS_INFO) << kTag << ": Switching audio source to " << AudioSourceTypeName(type);
  sourceType_ = type;
  if (!initialized_.load() || !captureEnabled_) return;
  const bool wasRunning = source_ && source_->isRunning();
  if (source_) {
    source_->stop();
    source_->release();
    source_ = nullptr;
  }
  if (!buildSourceLocked()) {
    RTC_LOG(LS_ERROR) << kTag << ": failed to rebuild capture for the new audio source";
    return;
  }
  if ((wasRunning || recording_.load()) && source_->start() != 0) {
    RTC_LOG(LS_ERROR) << kTag << ": failed to start capture after the source switch";
  }
  applyModeVolumesLocked();
}

AudioSourceType LoopbackAudioDeviceModule::audioSourceType() const { return sourceType_.load(); }

void LoopbackAudioDeviceModule::setPreviewCallback(PreviewCallback callback) {
  const bool set = static_cast<bool>(callback);
  std::shared_ptr<const PreviewCallback> next =
      set ? std::make_shared<const PreviewCallback>(std::move(callback)) : nullptr;
  std::atomic_store(&preview_, std::move(next));
  RTC_LOG(LS_INFO) << kTag << ": Preview callback " << (set ? "set" : "cleared");
}

// ---- Lifecycle ----

int32_t LoopbackAudioDeviceModule::Init() {
  if (initialized_.load()) return 0;
  RTC_LOG(LS_INFO) << kTag << ": Initializing...";
  terminating_ = false;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> inner;
  webrtc::AudioTransport* transport = nullptr;
  bool captureEnabled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inner = inner_;
    transport = transport_;
    captureEnabled = captureEnabled_;
  }
  if (inner) {
    if (inner->Init() != 0) {
      RTC_LOG(LS_ERROR) << kTag << ": playout module Init failed";
      return -1;
    }
    if (transport) inner->RegisterAudioCallback(transport);
  }
  if (!captureEnabled) {
    initialized_ = true;
    RTC_LOG(LS_INFO) << kTag << ": Initialized (playout only, capture disabled)";
    return 0;
  }
  AudioSourceError micStatus = AudioSourceError::NONE;
  bool built = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    built = buildSourceLocked();
    if (built) micStatus = source_->microphoneStatus();
  }
  // Observers are told outside the lock.
  if (!built) {
    reportCaptureFailure(AudioSourceError::CAPTURE_FAILED, "audio capture could not be initialized");
    return -1;
  }
  if (micStatus != AudioSourceError::NONE) {
    reportCaptureFailure(micStatus, "microphone: selected device unavailable");
  } else {
    reportCaptureFailure(AudioSourceError::NONE, "microphone ready");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sink_) {
      sink_ = std::make_unique<WebRtcRecordedAudioSink>(kCaptureRateHz, kCaptureChannels);
      if (echoCancellation_.load(std::memory_order_acquire)) sink_->SetDenoiseEnabled(true);
      if (transport_) sink_->RegisterAudioCallback(transport_);
      RTC_LOG(LS_INFO) << kTag << ": WebRtcRecordedAudioSink ready (48000Hz 2ch)";
    }
  }
  initialized_ = true;
  installMicrophoneWatch();
  RTC_LOG(LS_INFO) << kTag << ": Initialized - sampleRate=" << sampleRate_
                   << " channels=" << channels_;
  return 0;
}

int32_t LoopbackAudioDeviceModule::Terminate() {
  if (!initialized_.load()) return 0;
  RTC_LOG(LS_INFO) << kTag << ": Terminating...";
  bool expected = false;
  if (!terminating_.compare_exchange_strong(expected, true)) {
    RTC_LOG(LS_WARNING) << kTag << ": Double termination detected, ignoring";
    return 0;
  }
  removeMicrophoneWatch();
  std::unique_ptr<WebRtcRecordedAudioSink> sink;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> inner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording_.load()) stopRecordingLocked();
    transport_ = nullptr;
    if (source_) {
      source_->stop();
      source_->release();
      source_ = nullptr;
    }
    sink = std::move(sink_);
    inner = inner_;
  }
  sink = nullptr;
  if (inner) inner->Terminate();
  recordingInitialized_ = false;
  initialized_ = false;
  return 0;
}

bool LoopbackAudioDeviceModule::Initialized() const { return initialized_.load(); }

int32_t LoopbackAudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  transport_ = transport;
  if (sink_) sink_->RegisterAudioCallback(transport);
  if (inner_) inner_->RegisterAudioCallback(transport);
  return 0;
}

int32_t LoopbackAudioDeviceModule::ActiveAudioLayer(AudioLayer* layer) const {
  if (layer) *layer = kPlatformDefaultAudio;
  return 0;
}

// ---- Recording ----

int16_t LoopbackAudioDeviceModule::RecordingDevices() { return captureEnabled() ? 2 : 0; }

int32_t LoopbackAudioDeviceModule::RecordingDeviceName(uint16_t index,
                                                       char name[webrtc::kAdmMaxDeviceNameSize],
                                                       char guid[webrtc::kAdmMaxGuidSize]) {
  if (index > 1) return -1;
  WriteField(name, webrtc::kAdmMaxDeviceNameSize, index == 0 ? "Microphone" : "System Audio");
  WriteField(guid, webrtc::kAdmMaxGuidSize, index == 0 ? "microphone" : "loopback");
  return 0;
}

// The microphone is chosen by id (setMicrophoneDeviceId), not by index.
int32_t LoopbackAudioDeviceModule::SetRecordingDevice(uint16_t) { return 0; }
int32_t LoopbackAudioDeviceModule::SetRecordingDevice(WindowsDeviceType) { return 0; }

int32_t LoopbackAudioDeviceModule::RecordingIsAvailable(bool* available) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (available) *available = initialized_.load() && source_ != nullptr;
  return 0;
}

int32_t LoopbackAudioDeviceModule::InitRecording() {
  if (!initialized_.load() || !captureEnabled()) return -1;
  recordingInitialized_ = true;
  return 0;
}

bool LoopbackAudioDeviceModule::RecordingIsInitialized() const {
  return recordingInitialized_.load();
}

int32_t LoopbackAudioDeviceModule::StartRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!captureEnabled_) return -1;
  startRecordingLocked();
  return recording_.load() ? 0 : -1;
}

void LoopbackAudioDeviceModule::startRecordingLocked() {
  if (!initialized_.load() || !recordingInitialized_.load()) {
    RTC_LOG(LS_ERROR) << kTag << ": Not initialized";
    return;
  }
  if (recording_.load()) return;
  RTC_LOG(LS_INFO) << kTag << ": Starting recording...";
  if (sink_) sink_->StartRecording();
  const AudioSourceType type = sourceType_.load();
  const bool mic = microphoneEnabled_.load();
  const bool desktop = desktopAudioEnabled_.load();
  const bool open = type == AUDIO_SOURCE_LOOPBACK    ? desktop
                    : type == AUDIO_SOURCE_MICROPHONE ? mic
                                                      : (mic || desktop);
  bool capturing = false;
  if (!open) {
    RTC_LOG(LS_INFO) << kTag << ": capture left closed (microphone disabled by app)";
  } else {
    if (!source_) {
      RTC_LOG(LS_WARNING) << kTag
                          << ": capture source is missing (earlier init failed) — retrying "
                             "initialization before recording";
      if (!buildSourceLocked()) {
        RTC_LOG(LS_ERROR) << kTag << ": retry failed — this session has no capture";
      }
    }
    if (source_) {
      capturing = source_->start() == 0;
      applyModeVolumesLocked();
    }
  }
  recording_ = true;
  RTC_LOG(LS_INFO) << kTag << ": Recording started (source=" << AudioSourceTypeName(type)
                   << " capturing=" << Bool(capturing) << " micEnabled=" << Bool(mic)
                   << " desktopAudioEnabled=" << Bool(desktop) << ")";
  recordingSessionActive_ = true;
}

int32_t LoopbackAudioDeviceModule::StopRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRecordingLocked();
  return 0;
}

void LoopbackAudioDeviceModule::stopRecordingLocked() {
  if (!recording_.load()) return;
  RTC_LOG(LS_INFO) << kTag << ": Stopping recording...";
  recording_ = false;
  recordingSessionActive_ = false;
  if (source_) source_->stop();
  if (sink_) sink_->StopRecording();
}

bool LoopbackAudioDeviceModule::Recording() const { return recording_.load(); }

int32_t LoopbackAudioDeviceModule::InitMicrophone() { return 0; }

bool LoopbackAudioDeviceModule::MicrophoneIsInitialized() const {
  return initialized_.load() && captureEnabled();
}

int32_t LoopbackAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
  if (available) *available = true;
  return 0;
}

int32_t LoopbackAudioDeviceModule::SetStereoRecording(bool) { return 0; }

int32_t LoopbackAudioDeviceModule::StereoRecording(bool* enabled) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled) *enabled = channels_ == 2;
  return 0;
}

// ---- Playout: the inner module's, when there is one ----

#define ORVAN_FORWARD_PLAYOUT(call, fallback) \
  rtc::scoped_refptr<webrtc::AudioDeviceModule> inner;     \
  {                                                        \
    std::lock_guard<std::mutex> lock(mutex_);              \
    inner = inner_;                                        \
  }                                                        \
  if (!inner) return fallback;                             \
  return inner->call

int16_t LoopbackAudioDeviceModule::PlayoutDevices() { ORVAN_FORWARD_PLAYOUT(PlayoutDevices(), 0); }

int32_t LoopbackAudioDeviceModule::PlayoutDeviceName(uint16_t index,
                                                     char name[webrtc::kAdmMaxDeviceNameSize],
                                                     char guid[webrtc::kAdmMaxGuidSize]) {
  ORVAN_FORWARD_PLAYOUT(PlayoutDeviceName(index, name, guid), -1);
}

int32_t LoopbackAudioDeviceModule::SetPlayoutDevice(uint16_t index) {
  ORVAN_FORWARD_PLAYOUT(SetPlayoutDevice(index), -1);
}

int32_t LoopbackAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType device) {
  ORVAN_FORWARD_PLAYOUT(SetPlayoutDevice(device), -1);
}

int32_t LoopbackAudioDeviceModule::PlayoutIsAvailable(bool* available) {
  if (available) *available = false;
  ORVAN_FORWARD_PLAYOUT(PlayoutIsAvailable(available), 0);
}

int32_t LoopbackAudioDeviceModule::InitPlayout() { ORVAN_FORWARD_PLAYOUT(InitPlayout(), -1); }

bool LoopbackAudioDeviceModule::PlayoutIsInitialized() const {
  ORVAN_FORWARD_PLAYOUT(PlayoutIsInitialized(), false);
}

int32_t LoopbackAudioDeviceModule::StartPlayout() { ORVAN_FORWARD_PLAYOUT(StartPlayout(), -1); }

int32_t LoopbackAudioDeviceModule::StopPlayout() { ORVAN_FORWARD_PLAYOUT(StopPlayout(), 0); }

bool LoopbackAudioDeviceModule::Playing() const { ORVAN_FORWARD_PLAYOUT(Playing(), false); }

int32_t LoopbackAudioDeviceModule::InitSpeaker() { ORVAN_FORWARD_PLAYOUT(InitSpeaker(), -1); }

bool LoopbackAudioDeviceModule::SpeakerIsInitialized() const {
  ORVAN_FORWARD_PLAYOUT(SpeakerIsInitialized(), false);
}

int32_t LoopbackAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
  if (available) *available = false;
  ORVAN_FORWARD_PLAYOUT(StereoPlayoutIsAvailable(available), 0);
}

int32_t LoopbackAudioDeviceModule::SetStereoPlayout(bool enable) {
  ORVAN_FORWARD_PLAYOUT(SetStereoPlayout(enable), -1);
}

int32_t LoopbackAudioDeviceModule::StereoPlayout(bool* enabled) const {
  ORVAN_FORWARD_PLAYOUT(StereoPlayout(enabled), -1);
}

int32_t LoopbackAudioDeviceModule::PlayoutDelay(uint16_t* delayMs) const {
  if (delayMs) *delayMs = 0;
  ORVAN_FORWARD_PLAYOUT(PlayoutDelay(delayMs), 0);
}

#undef ORVAN_FORWARD_PLAYOUT

// ---- Volumes, mutes and built-in processing: none here ----

int32_t LoopbackAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}
int32_t LoopbackAudioDeviceModule::SetSpeakerVolume(uint32_t) { return -1; }
int32_t LoopbackAudioDeviceModule::SpeakerVolume(uint32_t*) const { return -1; }
int32_t LoopbackAudioDeviceModule::MaxSpeakerVolume(uint32_t*) const { return -1; }
int32_t LoopbackAudioDeviceModule::MinSpeakerVolume(uint32_t*) const { return -1; }
int32_t LoopbackAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}
int32_t LoopbackAudioDeviceModule::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t LoopbackAudioDeviceModule::MicrophoneVolume(uint32_t*) const { return -1; }
int32_t LoopbackAudioDeviceModule::MaxMicrophoneVolume(uint32_t*) const { return -1; }
int32_t LoopbackAudioDeviceModule::MinMicrophoneVolume(uint32_t*) const { return -1; }
int32_t LoopbackAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}
int32_t LoopbackAudioDeviceModule::SetSpeakerMute(bool) { return -1; }
int32_t LoopbackAudioDeviceModule::SpeakerMute(bool*) const { return -1; }
int32_t LoopbackAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
  if (available) *available = false;
  return 0;
}
// Muting is setMicrophoneMuted: libwebrtc's own mute path is not used.
int32_t LoopbackAudioDeviceModule::SetMicrophoneMute(bool) { return -1; }
int32_t LoopbackAudioDeviceModule::MicrophoneMute(bool*) const { return -1; }
bool LoopbackAudioDeviceModule::BuiltInAECIsAvailable() const { return false; }
bool LoopbackAudioDeviceModule::BuiltInAGCIsAvailable() const { return false; }
bool LoopbackAudioDeviceModule::BuiltInNSIsAvailable() const { return false; }
int32_t LoopbackAudioDeviceModule::EnableBuiltInAEC(bool) { return -1; }
int32_t LoopbackAudioDeviceModule::EnableBuiltInAGC(bool) { return -1; }
int32_t LoopbackAudioDeviceModule::EnableBuiltInNS(bool) { return -1; }
int32_t LoopbackAudioDeviceModule::GetPlayoutUnderrunCount() const { return -1; }

// ---- Capture policy ----

bool LoopbackAudioDeviceModule::setCaptureOpenLocked(bool open) {
  if (!source_) return !open;
  if (!open) {
    source_->stop();
    RTC_LOG(LS_INFO) << kPolicyTag << ": capture closed on app request";
    return true;
  }
  if (source_->isRunning()) return true;
  const bool started = source_->start() == 0;
  RTC_LOG(LS_INFO) << kPolicyTag << ": capture " << (started ? "opened" : "FAILED to open")
                   << " on app request";
  if (!started) return false;
  applyModeVolumesLocked();
  return true;
}

void LoopbackAudioDeviceModule::setMicrophoneEnabled(bool enabled) {
  if (microphoneEnabled_.exchange(enabled) == enabled) return;
  const bool session = recordingSessionActive_.load();
  const bool initialized = initialized_.load();
  RTC_LOG(LS_INFO) << kPolicyTag << ": setMicrophoneEnabled " << Bool(enabled)
                   << " (recordingSession=" << Bool(session)
                   << " initialized=" << Bool(initialized) << ")";
  const bool open = enabled && session && initialized;
  bool ok;
  AudioSourceError micStatus = AudioSourceError::NONE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ok = setCaptureOpenLocked(open);
    if (!ok && source_) micStatus = source_->microphoneStatus();
  }
  if (ok) {
    if (open) reportCaptureFailure(AudioSourceError::NONE, "microphone opened");
    return;
  }
  RTC_LOG(LS_WARNING) << kPolicyTag << ": platform failed to " << (open ? "open" : "close")
                      << " the microphone";
  if (open) {
    // The start failure's own cause when the source knows it.
    reportCaptureFailure(micStatus != AudioSourceError::NONE ? micStatus
                                                             : AudioSourceError::CAPTURE_FAILED,
                         "microphone device refused to start");
  }
}

void LoopbackAudioDeviceModule::setDesktopAudioEnabled(bool enabled) {
  if (desktopAudioEnabled_.exchange(enabled) == enabled) return;
  const bool session = recordingSessionActive_.load();
  const bool initialized = initialized_.load();
  RTC_LOG(LS_INFO) << kPolicyTag << ": setDesktopAudioEnabled " << Bool(enabled)
                   << " (recordingSession=" << Bool(session)
                   << " initialized=" << Bool(initialized) << ")";
  const bool open = (enabled || microphoneEnabled_.load()) && session && initialized;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!setCaptureOpenLocked(open)) {
    RTC_LOG(LS_WARNING) << kPolicyTag << ": platform failed to " << (open ? "open" : "close")
                        << " desktop audio capture";
  }
}

void LoopbackAudioDeviceModule::setMicrophoneMuted(bool muted) {
  if (microphoneMuted_.exchange(muted) == muted) return;
  RTC_LOG(LS_INFO) << kPolicyTag << ": setMicrophoneMuted " << Bool(muted)
                   << " (device stays open)";
  std::lock_guard<std::mutex> lock(mutex_);
  applyModeVolumesLocked();
}

bool LoopbackAudioDeviceModule::microphoneMuted() const { return microphoneMuted_.load(); }

void LoopbackAudioDeviceModule::setRecordingSessionActive(bool active) {
  recordingSessionActive_ = active;
}

bool LoopbackAudioDeviceModule::recordingSessionActive() const {
  return recordingSessionActive_.load();
}

float LoopbackAudioDeviceModule::measuredInputLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_ ? sink_->MeasuredLevel() : 0.f;
}

std::string LoopbackAudioDeviceModule::activeMicrophoneId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeMicrophoneId_.empty() ? requestedMicrophoneId_ : activeMicrophoneId_;
}

AudioSourceError LoopbackAudioDeviceModule::lastCaptureError() const {
  return lastCaptureError_.load();
}

void LoopbackAudioDeviceModule::reportCaptureFailure(AudioSourceError error,
                                                     const std::string& message) {
  if (lastCaptureError_.exchange(error) == error) return;
  if (error != AudioSourceError::NONE) {
    RTC_LOG(LS_WARNING) << kTag << ": microphone capture FAILED (" << static_cast<int>(error)
                        << ") " << message;
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": microphone capture recovered";
  }
  std::vector<CaptureFailureCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(observerMutex_);
    for (const auto& entry : observers_) callbacks.push_back(entry.second);
  }
  for (const auto& callback : callbacks) callback(error, message);
}

void LoopbackAudioDeviceModule::addCaptureFailureObserver(const void* owner,
                                                          CaptureFailureCallback callback) {
  if (!owner || !callback) return;
  std::lock_guard<std::mutex> lock(observerMutex_);
  auto it = std::find_if(observers_.begin(), observers_.end(),
                         [owner](const auto& entry) { return entry.first == owner; });
  if (it != observers_.end()) {
    it->second = std::move(callback);
  } else {
    observers_.emplace_back(owner, std::move(callback));
    it = std::prev(observers_.end());
  }
  const AudioSourceError standing = lastCaptureError_.load();
  if (standing != AudioSourceError::NONE) {
    it->second(standing, "microphone capture is currently unavailable");
  }
}

void LoopbackAudioDeviceModule::removeCaptureFailureObserver(const void* owner) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  std::erase_if(observers_, [owner](const auto& entry) { return entry.first == owner; });
}

// ---- Microphone choice and switching ----

std::string LoopbackAudioDeviceModule::resolveMicrophoneDeviceId() const {
  const std::vector<AudioSourceDeviceInfo> devices = AudioSourceFactory::enumerateMicrophones();
  std::string requested;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested = requestedMicrophoneId_;
  }
  return ResolveMicrophoneDeviceId(devices, requested);
}

bool LoopbackAudioDeviceModule::microphoneListed(const std::string& id) const {
  if (id.empty()) return true;
  for (const AudioSourceDeviceInfo& device : AudioSourceFactory::enumerateMicrophones()) {
    if (device.id == id) return true;
  }
  return false;
}

void LoopbackAudioDeviceModule::setMicrophoneDeviceId(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id == requestedMicrophoneId_) return;
    requestedMicrophoneId_ = id;
    selectionChanged_ = true;
  }
  RTC_LOG(LS_WARNING) << kTag << ": microphone selection -> "
                      << (id.empty() ? std::string("<system default>") : id);
  signalMicrophoneWatch();
}

void LoopbackAudioDeviceModule::installMicrophoneWatch() {
  if (watchQueue_) return;
  const std::string resolved = resolveMicrophoneDeviceId();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastResolvedMicrophoneId_ = resolved;
  }
  // Notifications within one interval merge into one run; a run that could
  // not finish is retried an interval later.
  watchQueue_ = std::make_unique<AudioDeviceChangeQueue>(
      [this] { return reconcileMicrophoneDevice(); }, kMicrophoneWatchIntervalMs);
  deviceWatch_ = ProcessAudioHal()->watch([this] { signalMicrophoneWatch(); });
  // One reconcile always runs after Init.
  signalMicrophoneWatch();
}

void LoopbackAudioDeviceModule::removeMicrophoneWatch() {
  deviceWatch_ = nullptr;  // no notification runs afterwards
  if (watchQueue_) watchQueue_->stop();  // waits for a running reconcile; drops the rest
  watchQueue_ = nullptr;
}

void LoopbackAudioDeviceModule::signalMicrophoneWatch() {
  if (watchQueue_) watchQueue_->notify();
}

bool LoopbackAudioDeviceModule::reconcileMicrophoneDevice() {
  if (terminating_.load()) return true;
  if (switchInProgress_.load()) return false;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (terminating_.load()) return true;
  const bool changed = selectionChanged_.exchange(false);
  if (changed) activeMicrophoneId_.clear();
  lock.unlock();
  const std::string target = resolveMicrophoneDeviceId();
  lock.lock();
  if (!usesMicrophone()) {
    lastResolvedMicrophoneId_ = target;
    return true;
  }
  std::string removed;
  if (!changed) {
    if (!retryPending_ && !microphoneUnusable_ && target == lastResolvedMicrophoneId_) return true;
    if (!lastResolvedMicrophoneId_.empty() && !microphoneListed(lastResolvedMicrophoneId_)) {
      removed = lastResolvedMicrophoneId_;
    }
  }
  lock.unlock();
  if (!removed.empty()) {
    RTC_LOG(LS_WARNING) << kTag << ": microphone " << removed << " removed - switching to "
                        << (target.empty() ? std::string("<none available>") : target)
                        << " (microphone only, capture chain left running)";
    reportCaptureFailure(AudioSourceError::DEVICE_NOT_FOUND, "microphone removed");
  }
  const int result = swapMicrophoneTo(target);
  lock.lock();
  if (result == 0) {
    retryPending_ = false;
    microphoneUnusable_ = false;
    lastResolvedMicrophoneId_ = target;
    return true;
  }
  if (result == 2) {
    retryPending_ = false;
    microphoneUnusable_ = true;
    lastResolvedMicrophoneId_ = target;
    return true;
  }
  retryPending_ = true;
  if (changed) selectionChanged_ = true;
  return false;
}

int LoopbackAudioDeviceModule::swapMicrophoneTo(const std::string& target) {
  bool expected = false;
  if (!switchInProgress_.compare_exchange_strong(expected, true)) return 1;
  std::unique_lock<std::mutex> lock(mutex_);
  if (terminating_.load() || !usesMicrophone()) {
    lock.unlock();
    switchInProgress_ = false;
    return 0;
  }
  const bool shouldRun = (source_ && source_->isRunning()) ||
                         (microphoneEnabled_.load() && recordingSessionActive_.load() &&
                          initialized_.load());
  activeMicrophoneId_ = target == requestedMicrophoneId_ ? std::string() : target;
  bool success = false;
  if (source_) {
    const int rebound = source_->rebindMicrophone(target);
    if (shouldRun && !source_->isRunning()) {
      success = rebound == 0 && source_->start() == 0;
    } else {
      success = rebound == 0;
    }
  } else {
    RTC_LOG(LS_WARNING) << kTag << ": no capture source yet - building one for the microphone";
    if (buildSourceLocked()) {
      success = (!shouldRun || source_->start() == 0) &&
                source_->microphoneStatus() == AudioSourceError::NONE;
      applyModeVolumesLocked();
    }
  }
  std::string message;
  AudioSourceError code = AudioSourceError::NONE;
  int result = 0;
  if (success) {
    message = "microphone switched to " + (target.empty() ? std::string("<default>") : target);
  } else if (!target.empty()) {
    message = "microphone could not be opened; continuing without it";
    const AudioSourceError status = source_ ? source_->microphoneStatus() : AudioSourceError::NONE;
    code = status != AudioSourceError::NONE ? status : AudioSourceError::CAPTURE_FAILED;
    result = 2;
  } else {
    message = "no microphone available; continuing without it";
    code = AudioSourceError::DEVICE_NOT_FOUND;
    result = 2;
  }
  RTC_LOG(LS_WARNING) << kTag << ": " << message;
  lock.unlock();
  reportCaptureFailure(code, message);
  switchInProgress_ = false;
  return result;
}

std::string ResolveMicrophoneDeviceId(const std::vector<AudioSourceDeviceInfo>& devices,
                                const std::string& requested) {
  if (!requested.empty()) {
    for (const AudioSourceDeviceInfo& device : devices) {
      if (device.id == requested) return requested;
    }
  }
  std::string fallback;
  for (const AudioSourceDeviceInfo& device : devices) {
    if (device.isDefault) fallback = device.id;
  }
  if (!fallback.empty()) return fallback;
  return devices.empty() ? std::string() : devices.front().id;
}

}  // namespace orvan::internal
