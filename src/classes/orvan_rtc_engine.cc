#include "orvan/orvan_rtc_engine.h"

#include <cstring>
#include <utility>

#include "classes/callback_target.h"
#include "classes/event_trampolines.h"
#include "classes/rtc_records.h"
#include "internal/webrtc_compat.h"
#include "orvan/orvan_rtc_connection.h"

namespace orvan {
namespace {

using internal::CallbackTarget;

// The id list is first read into count x this + kIdListSlack bytes and read
// again into a larger buffer while it fills the buffer.
constexpr size_t kIdListBytesPerId = 128;
constexpr size_t kIdListSlack = 64;
constexpr size_t kIdListMaxBytes = 1 << 20;

}  // namespace

OrvanRTCEngine::OrvanRTCEngine() : handle_(orvan_engine_create()), target_(CallbackTarget::create()) {
  if (handle_ == nullptr) RTC_LOG(LS_ERROR) << "[OrvanRTCEngine] orvan_engine_create failed — 该实例不可用";
  defaultConnection_ = std::make_shared<OrvanRTCConnection>(this, std::string(), handle_);
}

OrvanRTCEngine::~OrvanRTCEngine() {
  shutdown();
  // Without a handle shutdown does nothing; the connection still points here.
  defaultConnection_->invalidate();
  target_->clearAll();
}

bool OrvanRTCEngine::isValid() const { return handle_ != nullptr && !shuttingDown_; }

bool OrvanRTCEngine::initializeWithConfig(const OrvanRTCEngineConfigObjc* config) {
  if (config == nullptr || handle_ == nullptr) return false;
  const internal::EngineConfigRecord record(*config);
  const int rc = orvan_engine_initialize(handle_, &record.get());
  if (rc != 0) RTC_LOG(LS_ERROR) << "[OrvanRTCEngine] initialize 失败: " << rc;
  return rc == 0;
}

void OrvanRTCEngine::shutdown() {
  if (handle_ == nullptr || shuttingDown_) return;
  OrvanEngineHandle handle = handle_;
  handle_ = nullptr;
  shuttingDown_ = true;

  for (auto& [id, connection] : connections_) connection->leave();
  defaultConnection_->leave();

  orvan_engine_set_callbacks(handle, nullptr);
  orvan_engine_set_data_callback(handle, nullptr, nullptr);
  orvan_engine_set_input_event_callback(handle, nullptr, nullptr);
  orvan_engine_set_member_arrival_callback(handle, nullptr, nullptr);
  orvan_engine_set_peer_server_callbacks(handle, nullptr);
  // Handlers queued before the clear must not run either.
  target_->clearAll();

  for (auto& [id, connection] : connections_) connection->invalidate();
  defaultConnection_->invalidate();

  orvan_engine_destroy(handle);

  connections_.clear();
  peerCbs_.reset();
  onDataReceived_ = nullptr;
  onInputEventReceived_ = nullptr;
  shuttingDown_ = false;
}

std::shared_ptr<OrvanRTCConnection> OrvanRTCEngine::defaultConnection() const { return defaultConnection_; }

std::shared_ptr<OrvanRTCConnection> OrvanRTCEngine::connectionWithId(const std::string& connectionId) {
  if (handle_ == nullptr) return nullptr;
  if (connectionId.empty()) return defaultConnection_;
  std::shared_ptr<OrvanRTCConnection>& slot = connections_[connectionId];
  if (!slot) slot = std::make_shared<OrvanRTCConnection>(this, connectionId, handle_);
  return slot;
}

std::vector<std::string> OrvanRTCEngine::connectionIds() const {
  if (handle_ == nullptr) return {};
  const int count = orvan_engine_get_connection_ids(handle_, nullptr, 0);
  if (count <= 0) return {};
  // The function answers the number of ids, not the size of their text: a
  // text that fills the buffer may have been cut, so it is read again.
  for (size_t size = static_cast<size_t>(count) * kIdListBytesPerId + kIdListSlack;; size *= 2) {
    std::vector<char> buffer(size, '\0');
    if (orvan_engine_get_connection_ids(handle_, buffer.data(), static_cast<int>(size)) <= 0) return {};
    const size_t length = std::strlen(buffer.data());
    if (length + 1 < size || size * 2 > kIdListMaxBytes) {
      return internal::SplitConnectionIds(std::string(buffer.data(), length));
    }
  }
}

bool OrvanRTCEngine::setupLocalVideo(void* view) {
  return handle_ != nullptr && orvan_engine_setup_local_video(handle_, view) == 0;
}

bool OrvanRTCEngine::setCameraEnabled(bool enabled) {
  return handle_ != nullptr && orvan_engine_set_camera_enabled(handle_, enabled) == 0;
}

bool OrvanRTCEngine::setMicrophoneEnabled(bool enabled) {
  return handle_ != nullptr && orvan_engine_set_microphone_enabled(handle_, enabled) == 0;
}

bool OrvanRTCEngine::setVideoEncoderConfig(const OrvanRTCVideoEncoderConfigObjc* config) {
  if (handle_ == nullptr || config == nullptr) return false;
  const OrvanVideoEncoderConfig record = internal::EncoderConfigRecord(*config);
  return orvan_engine_set_video_encoder_configuration(handle_, &record) == 0;
}

bool OrvanRTCEngine::enableDualStreamMode(bool enabled) { return enableDualStreamMode(enabled, 0, 0, 0, 0); }

bool OrvanRTCEngine::enableDualStreamMode(bool enabled, int32_t width, int32_t height, int32_t fps,
                                          int32_t bitrateKbps) {
  return handle_ != nullptr &&
         orvan_engine_enable_dual_stream_mode(handle_, enabled, width, height, fps, bitrateKbps) == 0;
}

bool OrvanRTCEngine::setXorKey(const std::string& key) {
  return handle_ != nullptr && orvan_engine_set_xor_key(handle_, key.c_str()) == 0;
}

bool OrvanRTCEngine::enableAudioVolumeIndication(int32_t intervalMs) {
  return handle_ != nullptr && orvan_engine_enable_audio_volume_indication(handle_, intervalMs) == 0;
}

bool OrvanRTCEngine::setAudioSourceType(int64_t type) {
  return handle_ != nullptr && orvan_engine_set_audio_source_type(handle_, static_cast<int>(type)) == 0;
}

void OrvanRTCEngine::setOnDataReceived(OrvanRTCDataReceivedBlock block) {
  if (handle_ == nullptr) return;
  onDataReceived_ = std::move(block);
  target_->setData(onDataReceived_);
  if (onDataReceived_) {
    orvan_engine_set_data_callback(handle_, internal::DataTrampoline, target_->userData());
  } else {
    orvan_engine_set_data_callback(handle_, nullptr, nullptr);
  }
}

const OrvanRTCDataReceivedBlock& OrvanRTCEngine::onDataReceived() const { return onDataReceived_; }

void OrvanRTCEngine::setOnInputEventReceived(OrvanRTCInputEventBlock block) {
  installInputHandler(std::move(block), false);
}

void OrvanRTCEngine::setOnInputEventReceivedOnInputThread(OrvanRTCInputEventBlock block) {
  installInputHandler(std::move(block), true);
}

void OrvanRTCEngine::setOnMemberArrivedOnInputThread(OrvanRTCMemberArrivalBlock block) {
  if (handle_ == nullptr) return;
  const bool set = static_cast<bool>(block);
  target_->setArrival(std::move(block));
  if (set) {
    orvan_engine_set_member_arrival_callback(handle_, internal::MemberArrivalTrampoline, target_->userData());
  } else {
    orvan_engine_set_member_arrival_callback(handle_, nullptr, nullptr);
  }
}

void OrvanRTCEngine::installInputHandler(OrvanRTCInputEventBlock block, bool onInputThread) {
  if (handle_ == nullptr) return;
  onInputEventReceived_ = std::move(block);
  target_->setInput(onInputEventReceived_, onInputThread);
  if (onInputEventReceived_) {
    orvan_engine_set_input_event_callback(handle_, internal::InputEventTrampoline, target_->userData());
  } else {
    orvan_engine_set_input_event_callback(handle_, nullptr, nullptr);
  }
}

const OrvanRTCInputEventBlock& OrvanRTCEngine::onInputEventReceived() const { return onInputEventReceived_; }

std::optional<OrvanRTCCaptureGeometryObjc> OrvanRTCEngine::captureGeometry() const {
  if (handle_ == nullptr) return std::nullopt;
  OrvanCaptureGeometry record{};
  if (orvan_engine_get_capture_geometry(handle_, &record) != 0) return std::nullopt;
  return internal::CaptureGeometryFromRecord(record);
}

std::vector<OrvanScreenInfoObjc> OrvanRTCEngine::availableScreens() const {
  if (handle_ == nullptr) return {};
  OrvanScreenInfo records[internal::kMaxScreens] = {};
  const int count = orvan_engine_get_available_screens(handle_, records, internal::kMaxScreens);
  return internal::ScreensFromRecords(records, count);
}

bool OrvanRTCEngine::startScreenCapture(uint32_t screenId, const OrvanRTCScreenCaptureConfigObjc* config) {
  return startScreenCapture(screenId, config, 0);
}

bool OrvanRTCEngine::startScreenCapture(uint32_t screenId, const OrvanRTCScreenCaptureConfigObjc* config,
                                        int32_t excludingProcess) {
  if (handle_ == nullptr) return false;
  const OrvanScreenCaptureConfig record = internal::ScreenCaptureRecord(config);
  return orvan_engine_start_screen_capture_excluding_process(handle_, static_cast<int>(screenId), &record,
                                                             excludingProcess) == 0;
}

bool OrvanRTCEngine::stopScreenCapture() {
  return handle_ != nullptr && orvan_engine_stop_screen_capture(handle_) == 0;
}

bool OrvanRTCEngine::isScreenCapturing() const {
  return handle_ != nullptr && orvan_engine_is_screen_capturing(handle_) != 0;
}

void OrvanRTCEngine::setPeerCallbacks(std::shared_ptr<const OrvanRTCPeerCallbacksObjc> callbacks) {
  if (handle_ == nullptr) return;
  peerCbs_ = std::move(callbacks);
  target_->setPeer(peerCbs_);
  if (peerCbs_) {
    const OrvanPeerServerCallbacks record = internal::PeerServerRecord(*peerCbs_, target_->userData());
    orvan_engine_set_peer_server_callbacks(handle_, &record);
  } else {
    orvan_engine_set_peer_server_callbacks(handle_, nullptr);
  }
}

const std::shared_ptr<const OrvanRTCPeerCallbacksObjc>& OrvanRTCEngine::peerCbs() const { return peerCbs_; }

bool OrvanRTCEngine::configurePeerServerWithDeviceId(const std::string& deviceId) {
  return handle_ != nullptr && !deviceId.empty() && orvan_engine_configure_peer_server(handle_, deviceId.c_str()) == 0;
}

bool OrvanRTCEngine::connectToPeerServer(const std::string& serverUrl, const std::string& deviceName,
                                         const std::string& apiKey) {
  if (handle_ == nullptr || serverUrl.empty()) return false;
  return orvan_engine_connect_peer_server(handle_, serverUrl.c_str(), deviceName.c_str(), apiKey.c_str()) == 0;
}

bool OrvanRTCEngine::disconnectPeerServer() {
  return handle_ != nullptr && orvan_engine_disconnect_peer_server(handle_) == 0;
}

bool OrvanRTCEngine::callPeer(int32_t peerId) { return handle_ != nullptr && orvan_engine_call_peer(handle_, peerId) == 0; }

bool OrvanRTCEngine::answerPeerCall(int32_t peerId, bool accept) {
  return handle_ != nullptr && orvan_engine_answer_peer_call(handle_, peerId, accept ? 1 : 0) == 0;
}

bool OrvanRTCEngine::hangupPeer() { return handle_ != nullptr && orvan_engine_hangup_peer(handle_) == 0; }

std::string OrvanRTCEngine::descriptionForErrorCode(int code) { return orvan_error_to_string(code); }

}  // namespace orvan
