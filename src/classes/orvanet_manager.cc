#include "orvan/orvanet_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>

#include "orvan/main_queue.h"
#include "orvan/orvan_audio_devices.h"
#include "orvan/orvan_global_c.h"
#include "rtc_base/logging.h"

namespace orvan {
namespace {

constexpr int kDefaultLogSizeMb = 5;
constexpr int kAudioSourceApplication = 5;
constexpr int kAudioSourceMicrophone = 0;
constexpr int kDeviceListCapacity = 16;
constexpr int kWindowListCapacity = 64;
constexpr auto kStatsInterval = std::chrono::seconds(1);
constexpr int kDeviceIdCapacity = 256;
// Codes of the device choice (orvan_global_c.h).
constexpr int kSpeakerMuted = 206;
constexpr int kMicrophoneMuted = 207;
constexpr int kInternalError = 900;

// The class's answer to a device choice: 0 applied, 1 applied but muted by
// the system, 3 internal error, 2 any other failure.
int DeviceChoiceResult(int code, int mutedCode) {
  if (code == 0) return 0;
  if (code == mutedCode) return 1;
  return code == kInternalError ? 3 : 2;
}

std::vector<OrvanAudioDeviceObjc> AudioDevices(bool input) {
  std::vector<OrvanAudioDeviceObjc> out;
  OrvanAudioDeviceInfo list[kDeviceListCapacity];
  int count = 0;
  if (orvan_get_audio_devices(input ? 1 : 0, list, kDeviceListCapacity, &count) != 0) return out;
  for (int i = 0; i < count; ++i) out.push_back({list[i].id, list[i].name, list[i].is_default});
  return out;
}

// The class-wide audio-device event handler; events post to the main queue
// and take the handler current when they run.
std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}
OrvanetManager::AudioDeviceEventHandler& DeviceEventHandler() {
  static OrvanetManager::AudioDeviceEventHandler handler;
  return handler;
}

void OnAudioDeviceEvent(void*, const OrvanAudioDeviceEvent* event) {
  if (event == nullptr) return;
  OrvanAudioDeviceEventObjc copy;
  copy.type = event->type;
  copy.deviceId = event->deviceId != nullptr ? event->deviceId : "";
  copy.name = event->name != nullptr ? event->name : "";
  copy.isInput = event->isInput;
  copy.state = event->state;
  copy.role = event->role;
  MainQueue::post([copy] {
    OrvanetManager::AudioDeviceEventHandler handler;
    {
      std::lock_guard<std::mutex> lock(HandlerMutex());
      handler = DeviceEventHandler();
    }
    if (handler) handler(copy);
  });
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Each region request carries its own completion, so overlapping requests
// never swap outcomes.
void OnRegionSelected(void* record, bool cancelled, OrvanCaptureRegion region, uint32_t displayId) {
  std::unique_ptr<OrvanetManager::RegionCompletion> completion(static_cast<OrvanetManager::RegionCompletion*>(record));
  OrvanCaptureRegionObjc result{region.x, region.y, region.width, region.height, displayId};
  MainQueue::post([completion = std::move(*completion), cancelled, result] {
    completion(cancelled, cancelled ? nullptr : &result);
  });
}

}  // namespace

int OrvanetStateFromStreaming(int streamingState) {
  switch (streamingState) {
    case ORVAN_STREAMING_CONNECTING: return 1;
    case ORVAN_STREAMING_STREAMING: return 2;
    case ORVAN_STREAMING_RECONNECTING: return 3;
    case ORVAN_STREAMING_FAILED: return 4;
    default: return 0;
  }
}

std::string OrvanAudioDeviceEventObjc::description() const {
  std::ostringstream out;
  out << "<OrvanAudioDeviceEventObjc type=" << type << " " << (isInput ? "input" : "output") << " state=" << state
      << " role=" << role << " id=" << deviceId << " name=" << name << ">";
  return out.str();
}

// A thread that posts a statistics delivery to the main queue every second;
// the delivery reaches the manager only while `target` still names it.
struct OrvanetManager::StatsTimer {
  explicit StatsTimer(OrvanetManager* manager) : target(std::make_shared<std::atomic<OrvanetManager*>>(manager)) {
    thread = std::thread([this] { run(); });
  }
  ~StatsTimer() {
    target->store(nullptr);
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    signal.notify_all();
    thread.join();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!signal.wait_for(lock, kStatsInterval, [this] { return stopped; })) {
      MainQueue::post([aim = target] {
        if (OrvanetManager* manager = aim->load()) manager->deliverStats();
      });
    }
  }

  std::shared_ptr<std::atomic<OrvanetManager*>> target;
  std::mutex mutex;
  std::condition_variable signal;
  bool stopped = false;
  std::thread thread;
};

OrvanetManager::OrvanetManager() = default;

OrvanetManager::~OrvanetManager() {
  statsTimer_.reset();
  shutdown();
}

bool OrvanetManager::initialize(const std::string& logDirectory) {
  if (initialized_) return true;
  if (!logDirectory.empty()) orvan_streaming_init_file_logging(logDirectory.c_str(), kDefaultLogSizeMb);
  handle_ = orvan_streaming_create();
  if (handle_ == nullptr) return false;
  // The record's user pointer is the shared callback holder, never `this`:
  // a callback racing the destructor finds the holder alive.
  OrvanStreamingEventCallbacks record{callbacks_.get(), &OrvanetManager::OnState, &OrvanetManager::OnError, nullptr};
  if (const int result = orvan_streaming_set_callbacks(handle_, &record); result != 0) {
    RTC_LOG(LS_WARNING) << "OrvanetSDK: Failed to set callbacks, error: " << result;
  }
  OrvanStreamConfig defaults{};
  defaults.width = 1920;
  defaults.height = 1080;
  defaults.fps = 30;
  defaults.video_bitrate = 4000000;
  defaults.audio_bitrate = 128000;
  defaults.protocol = 1;
  defaults.audio_source_type = applicationAudio_ ? kAudioSourceApplication : kAudioSourceMicrophone;
  orvan_streaming_update_config(handle_, &defaults);
  if (orvan_streaming_initialize(handle_) != 0) {
    orvan_streaming_set_callbacks(handle_, nullptr);
    orvan_streaming_destroy(handle_);
    handle_ = nullptr;
    return false;
  }
  // The audio preview is on and muted: unmuting is all it takes to listen.
  orvan_streaming_set_audio_preview_enabled(handle_, true);
  orvan_streaming_set_audio_preview_muted(handle_, true);
  initialized_ = true;
  return true;
}

void OrvanetManager::shutdown() {
  statsTimer_.reset();
  if (handle_ != nullptr) {
    if (streaming_) stopStreaming();
    currentVideoSource_ = kNone;
    if (previewing_) orvan_streaming_stop_preview(handle_);
    previewing_ = false;
    // Cleared first: set_callbacks returns once no callback runs elsewhere.
    orvan_streaming_set_callbacks(handle_, nullptr);
    orvan_streaming_destroy(handle_);
    handle_ = nullptr;
  }
  initialized_ = false;
}

void OrvanetManager::setStateCallback(StateCallback callback) {
  std::lock_guard<std::mutex> lock(callbacks_->mutex);
  callbacks_->state = std::move(callback);
}

void OrvanetManager::setErrorCallback(ErrorCallback callback) {
  std::lock_guard<std::mutex> lock(callbacks_->mutex);
  callbacks_->error = std::move(callback);
}

void OrvanetManager::OnState(void* user, OrvanStreamingState state, const char*) {
  auto* holder = static_cast<Callbacks*>(user);
  StateCallback callback;
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    callback = holder->state;
  }
  if (!callback) return;
  const int mapped = OrvanetStateFromStreaming(state);
  MainQueue::post([callback, mapped] { callback(mapped); });
}

void OrvanetManager::OnError(void* user, int code, const char* message) {
  auto* holder = static_cast<Callbacks*>(user);
  ErrorCallback callback;
  {
    std::lock_guard<std::mutex> lock(holder->mutex);
    callback = holder->error;
  }
  if (!callback) return;
  std::string text = message != nullptr ? message : "Unknown error";
  MainQueue::post([callback, code, text] { callback(code, text); });
}

bool OrvanetManager::startStreaming(const OrvanStreamConfigObjc& config) {
  if (handle_ == nullptr || !initialized_) return false;
  OrvanStreamConfig out{};
  out.protocol = config.protocol != 0 ? 1 : 0;
  out.host = config.host.c_str();
  out.port = config.port;
  out.app_name = config.appName.c_str();
  out.stream_name = config.streamName.c_str();
  out.stream_key = OrNull(config.streamKey);
  out.tarvik_app_key = OrNull(config.tarvikAppKey);
  out.tarvik_rs_name = OrNull(config.tarvikRsName);
  out.token = OrNull(config.token);
  out.nginx_t = OrNull(config.nginxT);
  out.nginx_token = OrNull(config.nginxToken);
  out.use_local_server = config.useLocalServer;
  out.width = config.width;
  out.height = config.height;
  out.fps = config.fps;
  out.video_bitrate = config.videoBitrate;
  out.audio_bitrate = config.audioBitrate;
  out.audio_sample_rate = 48000;
  out.audio_stereo = true;
  out.enable_tarvik = config.enableTarvik;
  out.audio_source_type = applicationAudio_ ? kAudioSourceApplication : kAudioSourceMicrophone;
  out.video_codec = config.videoCodec == 1 ? 1 : 0;
  out.audio_codec = config.audioCodec == 1 ? 1 : 0;
  orvan_streaming_update_config(handle_, &out);
  if (orvan_streaming_start(handle_) != 0) return false;
  streaming_ = true;
  return true;
}

void OrvanetManager::stopStreaming() {
  if (handle_ != nullptr && streaming_) orvan_streaming_stop(handle_);
  streaming_ = false;
}

bool OrvanetManager::isStreaming() const { return handle_ != nullptr && orvan_streaming_is_streaming(handle_); }

int OrvanetManager::streamingState() const {
  return handle_ == nullptr ? 0 : OrvanetStateFromStreaming(orvan_streaming_get_state(handle_));
}

std::vector<OrvanScreenInfoObjc> OrvanetManager::getAvailableScreens() const {
  std::vector<OrvanScreenInfoObjc> screens;
  if (handle_ == nullptr) return screens;
  OrvanScreenInfo list[16];
  int count = 0;
  if (orvan_streaming_get_screens(handle_, list, 16, &count) != 0) return screens;
  for (int i = 0; i < count; ++i) {
    screens.push_back({static_cast<uint32_t>(list[i].screen_id), list[i].name, list[i].width, list[i].height,
                       list[i].primary != 0});
  }
  return screens;
}

bool OrvanetManager::setVideoSource(int type, int screenId) {
  if (handle_ == nullptr) return false;
  currentVideoSource_ = kNone;
  int result = 1;
  switch (type) {
    case kNone:
      orvan_streaming_stop_screen_capture(handle_);
      return true;
    case kCamera:
      result = orvan_streaming_start_camera(handle_, 0);
      if (result != 0) RTC_LOG(LS_WARNING) << "OrvanetManager start camera failed: err=" << result;
      break;
    case kScreen: {
      OrvanScreenCaptureConfig capture{};
      capture.frame_rate = 30;
      capture.capture_cursor = 1;
      result = orvan_streaming_start_screen_capture_ex(handle_, screenId, &capture);
      if (result != 0) RTC_LOG(LS_WARNING) << "OrvanetManager start screen capture failed: screenId=" << screenId
                                           << " err=" << result;
      break;
    }
    case kCustom:
      result = orvan_streaming_use_custom_video(handle_);
      break;
    default:
      return false;
  }
  if (result != 0) return false;
  currentVideoSource_ = type;
  return true;
}

bool OrvanetManager::switchVideoSource(const OrvanVideoSourceConfig& config) {
  if (handle_ == nullptr) return false;
  const int result = orvan_streaming_switch_video_source(handle_, &config);
  if (result != 0) {
    RTC_LOG(LS_WARNING) << "OrvanetManager switch video source failed: type=" << config.type << " err=" << result;
    return false;
  }
  switch (config.type) {
    case 0: currentVideoSource_ = kCamera; break;
    case 1: currentVideoSource_ = config.has_region ? kRegion : kScreen; break;
    case 2: currentVideoSource_ = kWindow; break;
    case 3: currentVideoSource_ = kBitmap; break;
    default: currentVideoSource_ = kCustom; break;
  }
  return true;
}

bool OrvanetManager::setWindowSource(void* windowHandle) {
  if (handle_ == nullptr) return false;
  OrvanScreenCaptureConfig capture{};
  capture.frame_rate = 30;
  capture.capture_cursor = 1;
  const int result = orvan_streaming_start_window_capture_ex(handle_, windowHandle, &capture);
  if (result != 0) {
    RTC_LOG(LS_WARNING) << "OrvanetManager start window capture failed: handle=" << windowHandle << " err=" << result;
    return false;
  }
  currentVideoSource_ = kWindow;
  return true;
}

bool OrvanetManager::setWindowSourceOfProcess(uint32_t processId) {
  for (const OrvanWindowInfoObjc& window : getAvailableWindows()) {
    if (window.windowId == processId) return setWindowSource(window.windowHandle);
  }
  return false;
}

bool OrvanetManager::setRegionSource(const OrvanCaptureRegionObjc& region) {
  if (handle_ == nullptr) return false;
  OrvanScreenCaptureConfig capture{};
  capture.frame_rate = 30;
  capture.capture_cursor = 1;
  capture.has_region = 1;
  capture.region_x = region.x;
  capture.region_y = region.y;
  capture.region_width = region.width;
  capture.region_height = region.height;
  const int result =
      orvan_streaming_start_screen_capture_ex(handle_, static_cast<int>(region.screenId), &capture);
  if (result != 0) {
    RTC_LOG(LS_WARNING) << "OrvanetManager start region capture failed: screenId=" << region.screenId
                        << " err=" << result;
    return false;
  }
  currentVideoSource_ = kRegion;
  return true;
}

std::vector<OrvanWindowInfoObjc> OrvanetManager::getAvailableWindows() const {
  std::vector<OrvanWindowInfoObjc> out;
  if (handle_ == nullptr) return out;
  std::vector<OrvanWindowInfo> list(kWindowListCapacity);
  int count = 0;
  if (orvan_streaming_get_windows(handle_, list.data(), kWindowListCapacity, &count) != 0) return out;
  for (int i = 0; i < count; ++i) {
    out.push_back({list[i].process_id, list[i].handle, list[i].title, list[i].app_name, list[i].width,
                   list[i].height});
  }
  return out;
}

std::vector<OrvanAudioDeviceObjc> OrvanetManager::getAvailableMicrophones() const {
  std::vector<OrvanAudioDeviceObjc> out;
  if (handle_ == nullptr) return out;
  OrvanAudioDeviceInfo list[kDeviceListCapacity];
  int count = 0;
  if (orvan_streaming_get_audio_devices(handle_, true, list, kDeviceListCapacity, &count) != 0) return out;
  for (int i = 0; i < count; ++i) out.push_back({list[i].id, list[i].name, list[i].is_default});
  return out;
}

bool OrvanetManager::startPreview(void* view) {
  if (handle_ == nullptr || !initialized_) {
    RTC_LOG(LS_WARNING) << "OrvanetManager startPreviewInView failed: manager not initialized";
    return false;
  }
  if (const int result = orvan_streaming_start_preview(handle_, view); result != 0) {
    RTC_LOG(LS_WARNING) << "OrvanetManager startPreviewInView failed: err=" << result;
    return false;
  }
  previewing_ = true;
  return true;
}

void OrvanetManager::stopPreview() {
  if (handle_ == nullptr || !previewing_) return;
  orvan_streaming_stop_preview(handle_);
  previewing_ = false;
}

bool OrvanetManager::isPreviewing() const { return handle_ != nullptr && orvan_streaming_is_previewing(handle_); }

void OrvanetManager::setStatsCallback(StatsCallback callback) {
  statsTimer_.reset();
  statsCallback_ = std::move(callback);
  if (statsCallback_) statsTimer_ = std::make_shared<StatsTimer>(this);
}

void OrvanetManager::deliverStats() {
  if (!statsCallback_ || handle_ == nullptr || !orvan_streaming_is_streaming(handle_)) return;
  OrvanStreamingStats stats{};
  if (orvan_streaming_get_stats(handle_, &stats) != 0) return;
  const int64_t bitrate = std::max<int64_t>(0, int64_t{stats.bitrate_kbps} * 1000);
  statsCallback_(stats.bytes_sent, static_cast<int>(bitrate), static_cast<double>(stats.fps));
}

bool OrvanetManager::pushVideoFrame(const uint8_t* y, int strideY, const uint8_t* u, int strideU, const uint8_t* v,
                                    int strideV, int width, int height) {
  return handle_ != nullptr &&
         orvan_streaming_push_video_frame(handle_, y, strideY, u, strideU, v, strideV, width, height, 0) == 0;
}

bool OrvanetManager::useApplicationAudio(bool enabled) {
  applicationAudio_ = enabled;
  if (handle_ == nullptr) return true;
  return readUpdate([&](OrvanStreamConfig& config) {
    config.audio_source_type = enabled ? kAudioSourceApplication : kAudioSourceMicrophone;
  });
}

bool OrvanetManager::pushAudioFrame(const int16_t* samples, int frames, int channels) {
  return handle_ != nullptr && orvan_streaming_push_audio_frame(handle_, samples, frames, channels, 48000, 0) == 0;
}

bool OrvanetManager::setXorKey(const std::string& hexKey) {
  return handle_ != nullptr && orvan_streaming_set_xor_key(handle_, hexKey.c_str()) == 0;
}

std::string OrvanetManager::xorKey() const {
  if (handle_ == nullptr) return {};
  char buffer[80];
  const int length = orvan_streaming_get_xor_key(handle_, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

bool OrvanetManager::readUpdate(const std::function<void(OrvanStreamConfig&)>& change) {
  if (handle_ == nullptr) return false;
  OrvanStreamConfig config{};
  if (orvan_streaming_get_config(handle_, &config) != 0) return false;
  change(config);
  return orvan_streaming_update_config(handle_, &config) == 0;
}

bool OrvanetManager::setVideoResolution(int width, int height, int fps) {
  return readUpdate([&](OrvanStreamConfig& config) {
    if (width > 0) config.width = width;
    if (height > 0) config.height = height;
    if (fps > 0) config.fps = fps;
  });
}

bool OrvanetManager::switchCamera() { return handle_ != nullptr && orvan_streaming_switch_camera(handle_) == 0; }

bool OrvanetManager::switchOrientation() {
  return handle_ != nullptr && orvan_streaming_switch_orientation(handle_) == 0;
}

bool OrvanetManager::setStreamMirror(bool horizontal, bool vertical) {
  return handle_ != nullptr && orvan_streaming_set_stream_mirror(handle_, horizontal, vertical) == 0;
}

bool OrvanetManager::setPreviewMirror(bool horizontal, bool vertical) {
  return handle_ != nullptr && orvan_streaming_set_preview_mirror(handle_, horizontal, vertical) == 0;
}

bool OrvanetManager::setPreviewScaleMode(int mode) {
  return handle_ != nullptr && orvan_streaming_set_preview_scale_mode(handle_, mode) == 0;
}

bool OrvanetManager::setPreviewRotation(int degrees) {
  return handle_ != nullptr && orvan_streaming_set_preview_rotation(handle_, degrees) == 0;
}

bool OrvanetManager::setBitmapSource(const uint8_t* bgra, int width, int height) {
  if (handle_ == nullptr || orvan_streaming_set_bitmap_source(handle_, bgra, width, height) != 0) return false;
  currentVideoSource_ = kBitmap;
  return true;
}

bool OrvanetManager::setBeautyEnabled(bool enabled) {
  return handle_ != nullptr && orvan_streaming_set_beauty_enabled(handle_, enabled) == 0;
}

bool OrvanetManager::setBeautyLevel(float level) {
  return handle_ != nullptr && orvan_streaming_set_beauty_level(handle_, level) == 0;
}

bool OrvanetManager::isBeautyEnabled() const {
  return handle_ != nullptr && orvan_streaming_is_beauty_enabled(handle_);
}

int OrvanetManager::setProxyAddress(const std::string& address) { return orvan_set_proxy_address(address.c_str()); }

std::string OrvanetManager::proxyAddress() {
  const char* address = orvan_get_proxy_address();
  return address != nullptr ? address : "";
}

int OrvanetManager::setInternalConfigPath(const std::string& path) {
  return orvan_set_internal_config_path(path.c_str());
}

std::vector<OrvanAudioDeviceObjc> OrvanetManager::availableMicrophones() { return AudioDevices(true); }

std::vector<OrvanAudioDeviceObjc> OrvanetManager::availableSpeakers() { return AudioDevices(false); }

int OrvanetManager::setRecordingDevice(const std::string& id) {
  return DeviceChoiceResult(orvan_set_recording_device(id.c_str()), kMicrophoneMuted);
}

int OrvanetManager::setPlaybackDevice(const std::string& id) {
  return DeviceChoiceResult(orvan_set_playback_device(id.c_str()), kSpeakerMuted);
}

std::string OrvanetManager::recordingDevice() {
  char id[kDeviceIdCapacity];
  return orvan_get_recording_device(id, sizeof id) == 0 ? std::string(id) : std::string();
}

std::string OrvanetManager::playbackDevice() {
  char id[kDeviceIdCapacity];
  return orvan_get_playback_device(id, sizeof id) == 0 ? std::string(id) : std::string();
}

std::vector<OrvanVideoDeviceObjc> OrvanetManager::availableCameras() {
  std::vector<OrvanVideoDeviceObjc> out;
  OrvanVideoDeviceInfo list[kDeviceListCapacity];
  int count = 0;
  if (orvan_get_video_devices(list, kDeviceListCapacity, &count) != 0) return out;
  for (int i = 0; i < count; ++i) out.push_back({list[i].id, list[i].name[0] != '\0' ? list[i].name : list[i].id,
                                                 list[i].is_default});
  return out;
}

bool OrvanetManager::setCameraDevice(const std::string& id) { return orvan_set_video_device(id.c_str()) == 0; }

std::string OrvanetManager::cameraDevice() {
  char buffer[256];
  return orvan_get_video_device(buffer, sizeof buffer) == 0 ? std::string(buffer) : std::string();
}

int OrvanetManager::setAudioDeviceEventHandler(AudioDeviceEventHandler handler) {
  const bool install = static_cast<bool>(handler);
  {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    DeviceEventHandler() = std::move(handler);
  }
  const int code = orvan_set_audio_device_event_callback(install ? &OnAudioDeviceEvent : nullptr, nullptr);
  if (install && code != 0) {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    DeviceEventHandler() = nullptr;
  }
  return code;
}

int OrvanetManager::startRecordingDeviceTest(const std::string& deviceId) {
  return orvan_start_recording_device_test(deviceId.c_str());
}

void OrvanetManager::stopRecordingDeviceTest() { orvan_stop_recording_device_test(); }

int OrvanetManager::startPlaybackDeviceTest(const std::string& deviceId, float gain) {
  return orvan_start_playback_device_test(deviceId.c_str(), gain);
}

void OrvanetManager::stopPlaybackDeviceTest() { orvan_stop_playback_device_test(); }

bool OrvanetManager::audioDeviceTestStatusForInput(bool input, OrvanAudioDeviceTestStatusObjc* status) {
  OrvanAudioDeviceTestStatus raw{};
  if (status == nullptr || orvan_get_audio_device_test_status(input, &raw) != 0) return false;
  *status = {raw.running, raw.peak, raw.rms, raw.frames, raw.error};
  return true;
}

void OrvanetManager::showRegionSelector(RegionCompletion completion) {
  if (!completion) return;
  orvan_show_region_selector(&OnRegionSelected, new RegionCompletion(std::move(completion)));
}

}  // namespace orvan
