#include "orvan/orvanet_manager.h"

#include <cstring>

#include "orvan/main_queue.h"
#include "rtc_base/logging.h"

namespace orvan {
namespace {

constexpr int kDefaultLogSizeMb = 5;
constexpr int kAudioSourceApplication = 5;
constexpr int kAudioSourceMicrophone = 0;

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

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

OrvanetManager::OrvanetManager() = default;

OrvanetManager::~OrvanetManager() { shutdown(); }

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
  initialized_ = true;
  return true;
}

void OrvanetManager::shutdown() {
  if (handle_ != nullptr) {
    if (streaming_) stopStreaming();
    currentVideoSource_ = kNone;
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

int OrvanetManager::setProxyAddress(const std::string& address) { return orvan_set_proxy_address(address.c_str()); }

std::string OrvanetManager::proxyAddress() {
  const char* address = orvan_get_proxy_address();
  return address != nullptr ? address : "";
}

int OrvanetManager::setInternalConfigPath(const std::string& path) {
  return orvan_set_internal_config_path(path.c_str());
}

}  // namespace orvan
