#include "engine/calls/call_session.h"


#include "internal/webrtc_compat.h"

namespace orvan {

CallSession::CallSession() = default;

CallSession::~CallSession() { reset(); }

void CallSession::initialize(const std::string& channelId, const std::string& userId,
                             CallType callType) {
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.clear();
  localRole_.clear();
  publishUrl_.clear();
  channelId_ = channelId;
  userId_ = userId;
  callType_ = callType;
  RTC_LOG(LS_INFO) << "CallSession initialized: channel=" << channelId << ", user=" << userId
                   << ", type=" << static_cast<int32_t>(callType);
}

void CallSession::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetLocked();
}

void CallSession::resetLocked() {
  participants_.clear();
  channelId_.clear();
  userId_.clear();
  localRole_.clear();
  publishUrl_.clear();
  RTC_LOG(LS_INFO) << "CallSession reset";
}

void CallSession::addOrUpdateParticipant(const Participant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [entry, added] = participants_.insert_or_assign(participant.userId, participant);
  if (added) {
    RTC_LOG(LS_INFO) << "Participant added: " << participant.userId;
  } else {
    RTC_LOG(LS_VERBOSE) << "Participant updated: " << participant.userId;
  }
}

void CallSession::removeParticipant(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (participants_.erase(userId) > 0) {
    RTC_LOG(LS_INFO) << "Participant removed: " << userId;
  }
}

std::optional<Participant> CallSession::getParticipant(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = participants_.find(userId);
  if (found == participants_.end()) return std::nullopt;
  return found->second;
}

std::vector<Participant> CallSession::getAllParticipants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Participant> all;
  all.reserve(participants_.size());
  for (const auto& [userId, participant] : participants_) all.push_back(participant);
  return all;
}

size_t CallSession::getParticipantCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return participants_.size();
}

bool CallSession::hasParticipant(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return participants_.count(userId) > 0;
}

void CallSession::setLocalRole(const std::string& role) {
  std::lock_guard<std::mutex> lock(mutex_);
  localRole_ = role;
  RTC_LOG(LS_INFO) << "Local role set: " << role;
}

void CallSession::setPublishUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  publishUrl_ = url;
  RTC_LOG(LS_VERBOSE) << "Publish URL set";
}

std::string CallSession::channelId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelId_;
}

std::string CallSession::userId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userId_;
}

std::string CallSession::localRole() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localRole_;
}

std::string CallSession::publishUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishUrl_;
}

CallType CallSession::callType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callType_;
}

}  // namespace orvan
