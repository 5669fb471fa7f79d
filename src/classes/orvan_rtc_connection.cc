#include "orvan/orvan_rtc_connection.h"

#include <algorithm>
#include <utility>

#include "classes/callback_target.h"
#include "classes/event_trampolines.h"
#include "classes/rtc_records.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

using internal::CallbackTarget;

// What a text getter is first asked to fill; a longer text is fetched again
// with the size the getter reports.
constexpr int kIdBufferSize = 256;
constexpr int kBadArgument = ORVAN_ERR_INVALID_ARGUMENT;
constexpr int kSendBufferFull = ORVAN_ERR_SEND_BUFFER_FULL;

// Reads a text getter, growing the buffer to the size it reports needing.
template <typename Getter>
std::optional<std::string> ReadText(Getter get) {
  std::vector<char> buffer(kIdBufferSize, '\0');
  int needed = get(buffer.data(), static_cast<int>(buffer.size()));
  if (needed > static_cast<int>(buffer.size())) {
    buffer.assign(static_cast<size_t>(needed), '\0');
    needed = get(buffer.data(), static_cast<int>(buffer.size()));
  }
  if (needed <= 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace

OrvanRTCConnection::OrvanRTCConnection(OrvanRTCEngine* engine, std::string connectionId, OrvanEngineHandle handle)
    : engine_(engine), connectionId_(std::move(connectionId)), handle_(handle), target_(CallbackTarget::create()) {}

OrvanRTCConnection::~OrvanRTCConnection() { target_->clearAll(); }

const char* OrvanRTCConnection::exId() const { return connectionId_.c_str(); }

bool OrvanRTCConnection::isNamed() const { return !connectionId_.empty(); }

const std::string& OrvanRTCConnection::connectionId() const { return connectionId_; }

OrvanRTCEngine* OrvanRTCConnection::engine() const { return engine_; }

const std::shared_ptr<const OrvanRTCCallbacksObjc>& OrvanRTCConnection::cbs() const { return cbs_; }

OrvanEngineEventCallbacks OrvanRTCConnection::record() const {
  return internal::EventRecord(cbs_.get(), target_->userData());
}

void OrvanRTCConnection::logFailure(const char* what, int code) const {
  RTC_LOG(LS_ERROR) << "[OrvanRTCConnection" << (isNamed() ? "/" + connectionId_ : std::string()) << "] " << what
                    << " 失败: " << code;
}

void OrvanRTCConnection::setCallbacks(std::shared_ptr<const OrvanRTCCallbacksObjc> callbacks) {
  if (handle_ == nullptr) return;
  cbs_ = std::move(callbacks);
  target_->setChannel(cbs_);
  const OrvanEngineEventCallbacks r = record();
  if (!isNamed()) {
    orvan_engine_set_callbacks(handle_, &r);
  } else if (orvan_engine_is_in_channel_ex(handle_, exId()) != 0) {
    orvan_engine_set_callbacks_ex(handle_, exId(), &r);
  } else {
    callbacksDirty_ = true;
  }
}

bool OrvanRTCConnection::joinChannel(const std::string& channelId, const std::string& userId,
                                     const std::string& token, int64_t callType,
                                     const OrvanRTCChannelOptionsObjc* options) {
  if (handle_ == nullptr || channelId.empty() || userId.empty()) return false;
  const int type = callType == 0 || callType == 2 ? static_cast<int>(callType) : 1;
  const OrvanChannelMediaOptions media = internal::ChannelOptionsRecord(options);
  int rc;
  if (!isNamed()) {
    rc = orvan_engine_join_channel(handle_, channelId.c_str(), userId.c_str(), token.c_str(), type, &media);
  } else {
    const OrvanEngineEventCallbacks r = record();
    rc = orvan_engine_join_channel_ex(handle_, exId(), channelId.c_str(), userId.c_str(), token.c_str(), type,
                                      &media, cbs_ ? &r : nullptr);
    if (rc == 0) callbacksDirty_ = false;
  }
  if (rc != 0) logFailure("joinChannel", rc);
  return rc == 0;
}

bool OrvanRTCConnection::leave() {
  if (handle_ == nullptr) return false;
  if (!isNamed()) return orvan_engine_leave_channel(handle_) == 0;
  const int rc = orvan_engine_leave_channel_ex(handle_, exId());
  if (cbs_) callbacksDirty_ = true;
  return rc == 0;
}

bool OrvanRTCConnection::updateChannelOptions(const OrvanRTCChannelOptionsObjc* options) {
  if (handle_ == nullptr || options == nullptr) return false;
  const OrvanChannelMediaOptions media = internal::ChannelOptionsRecord(options);
  return orvan_engine_update_channel_media_options_ex(handle_, exId(), &media) == 0;
}

std::optional<OrvanRTCChannelOptionsObjc> OrvanRTCConnection::currentChannelOptions() const {
  if (handle_ == nullptr) return std::nullopt;
  OrvanChannelMediaOptions media{};
  if (orvan_engine_get_channel_media_options_ex(handle_, exId(), &media) != 0) return std::nullopt;
  return internal::ChannelOptionsFromRecord(media);
}

bool OrvanRTCConnection::renewToken(const std::string& token) {
  if (handle_ == nullptr || token.empty()) return false;
  const int rc = isNamed() ? orvan_engine_renew_token_ex(handle_, exId(), token.c_str())
                           : orvan_engine_renew_token(handle_, token.c_str());
  return rc == 0;
}

bool OrvanRTCConnection::kickUser(const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  const int rc = orvan_engine_kick_user_ex(handle_, exId(), userId.c_str());
  if (rc != 0) logFailure("kickUser", rc);
  return rc == 0;
}

bool OrvanRTCConnection::isInChannel() const {
  return handle_ != nullptr && orvan_engine_is_in_channel_ex(handle_, exId()) != 0;
}

std::optional<std::string> OrvanRTCConnection::channelId() const {
  if (handle_ == nullptr) return std::nullopt;
  return ReadText([&](char* buffer, int size) { return orvan_engine_get_channel_id_ex(handle_, exId(), buffer, size); });
}

std::optional<std::string> OrvanRTCConnection::userId() const {
  if (handle_ == nullptr) return std::nullopt;
  return ReadText([&](char* buffer, int size) { return orvan_engine_get_user_id_ex(handle_, exId(), buffer, size); });
}

int32_t OrvanRTCConnection::publishState() const {
  return handle_ == nullptr ? 0 : orvan_engine_get_publish_state_ex(handle_, exId());
}

int32_t OrvanRTCConnection::conferencePublishLimit() const {
  return handle_ == nullptr ? 0 : orvan_engine_get_conference_publish_limit_ex(handle_, exId());
}

std::vector<OrvanRTCParticipantObjc> OrvanRTCConnection::participants() const {
  std::vector<OrvanRTCParticipantObjc> out;
  if (handle_ == nullptr) return out;
  const int count = orvan_engine_get_participants_ex(handle_, exId(), nullptr, 0);
  if (count <= 0) return out;
  std::vector<OrvanParticipant> records(static_cast<size_t>(count));
  const int again = orvan_engine_get_participants_ex(handle_, exId(), records.data(), count);
  // A participant who joined between the two calls is not in the records.
  for (int i = 0; i < std::min(again, count); ++i) out.push_back(internal::ParticipantFromRecord(records[i]));
  return out;
}

bool OrvanRTCConnection::setupRemoteVideo(void* view, const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  const int rc = isNamed() ? orvan_engine_setup_remote_video_ex(handle_, exId(), userId.c_str(), view)
                           : orvan_engine_setup_remote_video(handle_, userId.c_str(), view);
  return rc == 0;
}

bool OrvanRTCConnection::setupRemoteScreenVideo(void* view, const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  constexpr int kScreenSource = 1;
  return orvan_engine_setup_remote_video_source_ex(handle_, exId(), userId.c_str(), kScreenSource, view) == 0;
}

bool OrvanRTCConnection::clearRemoteVideoForUser(const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  const int rc = isNamed() ? orvan_engine_clear_remote_video_ex(handle_, exId(), userId.c_str())
                           : orvan_engine_setup_remote_video(handle_, userId.c_str(), nullptr);
  return rc == 0;
}

bool OrvanRTCConnection::muteRemoteAudio(bool mute, const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  const int rc = isNamed() ? orvan_engine_mute_remote_audio_ex(handle_, exId(), userId.c_str(), mute)
                           : orvan_engine_mute_remote_audio(handle_, userId.c_str(), mute);
  return rc == 0;
}

bool OrvanRTCConnection::muteRemoteVideo(bool mute, const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  const int rc = isNamed() ? orvan_engine_mute_remote_video_ex(handle_, exId(), userId.c_str(), mute)
                           : orvan_engine_mute_remote_video(handle_, userId.c_str(), mute);
  return rc == 0;
}

bool OrvanRTCConnection::setRemoteVideoStreamType(int64_t type, const std::string& userId) {
  if (handle_ == nullptr || userId.empty()) return false;
  const int t = static_cast<int>(type);
  const int rc = isNamed() ? orvan_engine_set_remote_video_stream_type_ex(handle_, exId(), userId.c_str(), t)
                           : orvan_engine_set_remote_video_stream_type(handle_, userId.c_str(), t);
  return rc == 0;
}

bool OrvanRTCConnection::setRemoteDefaultVideoStreamType(int64_t type) {
  if (handle_ == nullptr) return false;
  const int t = static_cast<int>(type);
  const int rc = isNamed() ? orvan_engine_set_remote_default_video_stream_type_ex(handle_, exId(), t)
                           : orvan_engine_set_remote_default_video_stream_type(handle_, t);
  return rc == 0;
}

int OrvanRTCConnection::sendMessage(const std::string& message, const std::string& toUser) {
  if (handle_ == nullptr || message.empty()) return kBadArgument;
  const int rc = isNamed() ? orvan_engine_send_message_ex(handle_, exId(), message.c_str(), toUser.c_str())
                           : orvan_engine_send_message(handle_, message.c_str(), toUser.c_str());
  if (rc != 0 && rc != kSendBufferFull) logFailure("sendMessage", rc);
  return rc;
}

int OrvanRTCConnection::sendData(const std::vector<uint8_t>& data, const std::string& toUser, bool reliable) {
  if (handle_ == nullptr || data.empty()) return kBadArgument;
  // Larger than any 32-bit length: refused like any oversized message.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return kBadArgument;
  const int length = static_cast<int>(data.size());
  const int rc = isNamed()
                     ? orvan_engine_send_data_ex(handle_, exId(), data.data(), length, toUser.c_str(), reliable)
                     : orvan_engine_send_data(handle_, data.data(), length, toUser.c_str(), reliable);
  if (rc != 0 && rc != kSendBufferFull) {
    RTC_LOG(LS_ERROR) << "[OrvanRTCConnection" << (isNamed() ? "/" + connectionId_ : std::string())
                      << "] sendData 失败: " << rc << " (单条上限 64KB)";
  }
  return rc;
}

bool OrvanRTCConnection::sendMouseMoveTo(const std::string& userId, int16_t x, int16_t y, int16_t refWidth,
                                         int16_t refHeight) {
  if (handle_ == nullptr) return false;
  const OrvanMouseMoveEvent e{x, y, refWidth, refHeight};
  const int rc = isNamed() ? orvan_engine_send_mouse_move_ex(handle_, exId(), userId.c_str(), &e)
                           : orvan_engine_send_mouse_move(handle_, userId.c_str(), &e);
  return rc == 0;
}

bool OrvanRTCConnection::sendMouseButtonTo(const std::string& userId, int64_t button, bool pressed) {
  if (handle_ == nullptr) return false;
  const OrvanMouseButtonEvent e{static_cast<uint8_t>(button), static_cast<uint8_t>(pressed ? 1 : 0)};
  const int rc = isNamed() ? orvan_engine_send_mouse_button_ex(handle_, exId(), userId.c_str(), &e)
                           : orvan_engine_send_mouse_button(handle_, userId.c_str(), &e);
  return rc == 0;
}

bool OrvanRTCConnection::sendMouseScrollTo(const std::string& userId, int16_t deltaX, int16_t deltaY) {
  if (handle_ == nullptr) return false;
  const OrvanMouseScrollEvent e{deltaX, deltaY};
  const int rc = isNamed() ? orvan_engine_send_mouse_scroll_ex(handle_, exId(), userId.c_str(), &e)
                           : orvan_engine_send_mouse_scroll(handle_, userId.c_str(), &e);
  return rc == 0;
}

bool OrvanRTCConnection::sendKeyboardTo(const std::string& userId, uint16_t vkCode, bool pressed,
                                        uint64_t modifiers) {
  if (handle_ == nullptr) return false;
  const OrvanKeyboardEvent e{vkCode, static_cast<uint8_t>(pressed ? 1 : 0), static_cast<uint8_t>(modifiers)};
  const int rc = isNamed() ? orvan_engine_send_keyboard_ex(handle_, exId(), userId.c_str(), &e)
                           : orvan_engine_send_keyboard(handle_, userId.c_str(), &e);
  return rc == 0;
}

bool OrvanRTCConnection::sendClipboardTo(const std::string& userId, const std::optional<std::string>& text) {
  if (handle_ == nullptr || !text) return false;
  const int rc = isNamed() ? orvan_engine_send_clipboard_ex(handle_, exId(), userId.c_str(), text->c_str())
                           : orvan_engine_send_clipboard(handle_, userId.c_str(), text->c_str());
  return rc == 0;
}

std::optional<OrvanRTCCallStatsObjc> OrvanRTCConnection::localStats() const {
  if (handle_ == nullptr) return std::nullopt;
  OrvanCallStats stats{};
  const int rc = isNamed() ? orvan_engine_get_local_stats_ex(handle_, exId(), &stats)
                           : orvan_engine_get_local_stats(handle_, &stats);
  if (rc != 0) return std::nullopt;
  return internal::CallStatsFromRecord(stats);
}

std::optional<OrvanRTCCallStatsObjc> OrvanRTCConnection::remoteStatsForUser(const std::string& userId) const {
  if (handle_ == nullptr || userId.empty()) return std::nullopt;
  OrvanCallStats record{};
  const int rc = isNamed() ? orvan_engine_get_remote_stats_ex(handle_, exId(), userId.c_str(), &record)
                           : orvan_engine_get_remote_stats(handle_, userId.c_str(), &record);
  if (rc != 0) return std::nullopt;
  OrvanRTCCallStatsObjc stats = internal::CallStatsFromRecord(record);
  const char* id = isNamed() ? exId() : nullptr;
  double fps = 0;
  if (orvan_engine_get_remote_render_fps(handle_, id, userId.c_str(), &fps) == 0) stats.renderFps = fps;
  OrvanMediaRoute route{};
  if (orvan_engine_get_media_route(handle_, id, userId.c_str(), &route) == 0) internal::AddMediaRoute(route, stats);
  return stats;
}

void OrvanRTCConnection::invalidate() {
  handle_ = nullptr;
  engine_ = nullptr;
  callbacksDirty_ = false;
  cbs_.reset();
  target_->clearAll();
}

}  // namespace orvan
