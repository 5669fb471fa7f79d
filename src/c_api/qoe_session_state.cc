#include "c_api/qoe_session_state.h"

#include <optional>

#include "c_api/orvan_token.h"

namespace orvan::capi {
namespace {

std::optional<std::string> Present(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string QoeRemoteLeaveLabel(int32_t reason) {
  switch (reason) {
    case 0: return "QUIT";
    case 1: return "DROPPED";
    case 2: return "KICKED";
    case 3: return "CHANNEL_DISMISSED";
    case 4: return "TOKEN_EXPIRED";
    case 5: return "DUPLICATE_LOGIN";
    default: return "UNKNOWN";
  }
}

std::string QoeRemoteMediaLabel(int32_t reason) {
  switch (reason) {
    case 1: return "REMOTE_STARTED";
    case 2: return "REMOTE_STOPPED";
    case 3: return "REMOTE_OFFLINE";
    case 6: return "REMOTE_IN_BACKGROUND";
    case 7: return "REMOTE_UNAVAILABLE";
    default: return "";
  }
}

std::pair<int32_t, std::string> QoeLocalVideoError(int32_t reason) {
  const int32_t code = reason == 1 ? 201 : 200;
  switch (reason) {
    case 1: return {code, "NO_PERMISSION"};
    case 2: return {code, "DEVICE_BUSY"};
    case 3: return {code, "IN_BACKGROUND"};
    case 4: return {code, "MULTIPLE_FOREGROUND_APPS"};
    default: return {code, "CAPTURE_FAILURE"};
  }
}

std::pair<int32_t, std::string> QoeLocalAudioError(int32_t reason) {
  const int32_t code = reason == 3 ? 203 : 202;
  switch (reason) {
    case 1: return {code, "OCCUPIED_BY_OTHER_APP"};
    case 3: return {code, "NO_PERMISSION"};
    case 4: return {code, "NOT_PUBLISHING"};
    default: return {code, "INTERNAL"};
  }
}

std::string QoeCallTypeName(int32_t callType) {
  if (callType == 1) return "GROUP";
  if (callType == 2) return "MESH";
  return "ONE_TO_ONE";
}

QoeSessionState::QoeSessionState(std::shared_ptr<IQoeCallSink> sink) : sink_(std::move(sink)) {}

void QoeSessionState::recordJoin(const std::string& connection, int32_t callType,
                                 const std::string& token) {
  const internal::OrvanSignalingTokenInfo parsed = internal::OrvanParseSignalingToken(token);
  std::lock_guard<std::mutex> lock(mutex_);
  joins_[connection] = {QoeCallTypeName(callType), parsed.valid ? parsed.vhost : ""};
}

void QoeSessionState::beginJoin(const std::string& connection, const std::string& channelId,
                                const std::string& userId) {
  QoeCallInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!owner_.empty()) return;
    owner_ = connection;
    if (auto it = joins_.find(connection); it != joins_.end()) {
      info.callType = it->second.callType;
      info.appName = it->second.appName;
    }
  }
  sink_->startJoin(Present(channelId), Present(userId), info);
}

void QoeSessionState::failJoin(const std::string& connection, int32_t code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != connection) return;
    if (connections_.count(connection) == 0) owner_.clear();
  }
  sink_->onJoinFailed(code);
}

bool QoeSessionState::isOwner(const std::string& connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !owner_.empty() && owner_ == connection;
}

bool QoeSessionState::ownsGroup(const std::string& connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner_.empty() || owner_ != connection) return false;
  auto it = joins_.find(connection);
  return it != joins_.end() && it->second.callType == "GROUP";
}

void QoeSessionState::onJoinSuccess(const std::string& connection, const std::string& channelId,
                                    const std::string& userId, int32_t elapsedMs) {
  QoeCallInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection& entry = connections_[connection];
    entry.channelId = channelId;
    entry.userId = userId;
    if (auto it = joins_.find(connection); it != joins_.end()) {
      entry.callType = it->second.callType;
      entry.appName = it->second.appName;
    }
    if (owner_.empty()) owner_ = connection;
    if (owner_ != connection) return;
    remoteUsers_ = entry.remoteUsers;
    info.callType = entry.callType;
    info.appName = entry.appName;
  }
  sink_->onJoinSuccess(Present(channelId), Present(userId), elapsedMs, info);
  active_.store(true);
}

void QoeSessionState::onLeave(const std::string& connection) {
  std::optional<Connection> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasOwner = !owner_.empty() && owner_ == connection;
    connections_.erase(connection);
    if (!wasOwner) return;
    remoteUsers_.clear();
    owner_.clear();
    if (!connections_.empty()) {
      // Connection ids in byte order: the first remaining one takes over.
      owner_ = connections_.begin()->first;
      next = connections_.begin()->second;
      remoteUsers_ = next->remoteUsers;
    }
  }
  active_.store(false);
  sink_->stop("USER_STOP");
  if (!next) return;
  QoeCallInfo info;
  info.callType = next->callType;
  info.appName = next->appName;
  sink_->onJoinSuccess(next->channelId, next->userId, -1, info);
  active_.store(true);
}

void QoeSessionState::onUserJoined(const std::string& connection, const std::string& userId) {
  if (userId.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection].remoteUsers.insert(userId);
    if (owner_.empty() || owner_ != connection) return;
    remoteUsers_.insert(userId);
  }
  sink_->onRemoteJoin(userId);
}

void QoeSessionState::onUserLeft(const std::string& connection, const std::string& userId,
                                 int32_t reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = connections_.find(connection); it != connections_.end()) {
      it->second.remoteUsers.erase(userId);
    }
    if (owner_.empty() || owner_ != connection) return;
    remoteUsers_.erase(userId);
  }
  sink_->onRemoteLeave(userId, QoeRemoteLeaveLabel(reason));
}

void QoeSessionState::stop() {
  active_.store(false);
  sink_->stop("USER_STOP");
  sink_->shutdown();
}

QoeSessionState::OwnerView QoeSessionState::ownerView() const {
  std::lock_guard<std::mutex> lock(mutex_);
  OwnerView view;
  view.connection = owner_;
  if (auto it = joins_.find(owner_); it != joins_.end()) view.callType = it->second.callType;
  view.remoteUsers.assign(remoteUsers_.begin(), remoteUsers_.end());
  return view;
}

}  // namespace orvan::capi
