// Inbound handlers and session-end steps whose machinery (room sync, peers,
// participants, remote control, admin commands, messages, forced leave, token
// expiry, screen capture) is not built yet. Each logs at verbose level and
// changes nothing; the dispatcher already routes to them.
#include <string>

#include <nlohmann/json.hpp>

#include "engine/channel_session.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

void NotHandledYet(const InteractiveEngineImpl::SessionPtr& session, const char* handler) {
  RTC_LOG(LS_VERBOSE) << "[" << (session ? session->connectionId : std::string("-")) << "] "
                      << handler << ": not handled in this build";
}

}  // namespace

void InteractiveEngineImpl::onRoomUpdate(const SessionPtr& s, const nlohmann::json&) {
  NotHandledYet(s, "onRoomUpdate");
}
void InteractiveEngineImpl::onRoomSnapshot(const SessionPtr& s, const nlohmann::json&) {
  NotHandledYet(s, "onRoomSnapshot");
}
void InteractiveEngineImpl::onRoomDigest(const SessionPtr& s, const nlohmann::json&) {
  NotHandledYet(s, "onRoomDigest");
}
void InteractiveEngineImpl::onReady(const SessionPtr& s, const std::string&, const std::string&) {
  NotHandledYet(s, "onReady");
}
void InteractiveEngineImpl::onOffer(const SessionPtr& s, const std::string&, const std::string&) {
  NotHandledYet(s, "onOffer");
}
void InteractiveEngineImpl::onAnswer(const SessionPtr& s, const std::string&, const std::string&) {
  NotHandledYet(s, "onAnswer");
}
void InteractiveEngineImpl::onIceCandidateReceived(const SessionPtr& s, const std::string&,
                                                   const std::string&) {
  NotHandledYet(s, "onIceCandidateReceived");
}
void InteractiveEngineImpl::onMeshJoin(const SessionPtr& s, const std::string&,
                                       const nlohmann::json&) {
  NotHandledYet(s, "onMeshJoin");
}
void InteractiveEngineImpl::onUserJoined(const SessionPtr& s, const std::string&) {
  NotHandledYet(s, "onUserJoined");
}
void InteractiveEngineImpl::onUserLeft(const SessionPtr& s, const std::string&, int32_t) {
  NotHandledYet(s, "onUserLeft");
}
void InteractiveEngineImpl::seedRemoteMediaState(const SessionPtr& s, const std::string&,
                                                 const nlohmann::json&) {
  NotHandledYet(s, "seedRemoteMediaState");
}
void InteractiveEngineImpl::announceSeededMediaState(const SessionPtr& s, const std::string&) {
  NotHandledYet(s, "announceSeededMediaState");
}
void InteractiveEngineImpl::onRemoteControl(const SessionPtr& s, const std::string&,
                                            const std::string&) {
  NotHandledYet(s, "onRemoteControl");
}
void InteractiveEngineImpl::handleAdminControl(const SessionPtr& s, const std::string&) {
  NotHandledYet(s, "handleAdminControl");
}
void InteractiveEngineImpl::rejectPublish(const SessionPtr& s) { NotHandledYet(s, "rejectPublish"); }
void InteractiveEngineImpl::onMessageReceived(const SessionPtr& s, const std::string&,
                                              const std::string&, const std::string&) {
  NotHandledYet(s, "onMessageReceived");
}
void InteractiveEngineImpl::handleForceLeave(const SessionPtr& s, const std::string&) {
  NotHandledYet(s, "handleForceLeave");
}
void InteractiveEngineImpl::onTokenWillExpire(const SessionPtr& s, int64_t) {
  NotHandledYet(s, "onTokenWillExpire");
}
void InteractiveEngineImpl::onTokenExpired(const SessionPtr& s) {
  NotHandledYet(s, "onTokenExpired");
}
void InteractiveEngineImpl::disposeAllPeerHolders() { NotHandledYet(nullptr, "disposeAllPeerHolders"); }
void InteractiveEngineImpl::stopScreenCapture(int32_t) { NotHandledYet(nullptr, "stopScreenCapture"); }

}  // namespace orvan
