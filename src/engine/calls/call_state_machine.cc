#include "engine/calls/call_state_machine.h"

#include <utility>

#include "internal/webrtc_compat.h"

namespace orvan {

namespace {

constexpr const char* kUnknownName = "UNKNOWN";

}  // namespace

void StateMachine::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = CallState::IDLE;
}

CallState StateMachine::getState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool StateMachine::processEvent(StateEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const CallState old = state_;
  const CallState next = getNextState(old, event);
  if (next == old) {
    RTC_LOG(LS_VERBOSE) << "State unchanged: " << getStateName(old)
                        << " (event: " << getEventName(event) << " ignored)";
    return false;
  }
  RTC_LOG(LS_INFO) << "State transition: " << getStateName(old) << " -> " << getStateName(next)
                   << " (event: " << getEventName(event) << ")";
  state_ = next;
  if (stateChangeCallback_) stateChangeCallback_(old, next, event);
  return true;
}

bool StateMachine::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == CallState::CONNECTED;
}

bool StateMachine::canJoin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == CallState::IDLE || state_ == CallState::FAILED;
}

bool StateMachine::canLeave() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case CallState::CONNECTING:
    case CallState::AUTHENTICATING:
    case CallState::JOINING:
    case CallState::CONNECTED:
    case CallState::RECONNECTING:
      return true;
    default:
      return false;
  }
}

void StateMachine::setStateChangeCallback(StateChangeCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateChangeCallback_ = std::move(callback);
}

CallState StateMachine::getNextState(CallState state, StateEvent event) {
  using S = CallState;
  using E = StateEvent;
  switch (state) {
    case S::IDLE:
      if (event == E::CONNECT) return S::CONNECTING;
      break;
    case S::CONNECTING:
      if (event == E::SIGNALING_OPEN) return S::AUTHENTICATING;
      if (event == E::DISCONNECT || event == E::FAILURE) return S::FAILED;
      break;
    case S::AUTHENTICATING:
      if (event == E::AUTH_OK) return S::JOINING;
      if (event == E::DISCONNECT || event == E::FAILURE) return S::FAILED;
      break;
    case S::JOINING:
      if (event == E::JOIN_OK) return S::CONNECTED;
      if (event == E::DISCONNECT || event == E::FAILURE) return S::FAILED;
      break;
    case S::CONNECTED:
      if (event == E::DISCONNECT) return S::RECONNECTING;
      if (event == E::LEAVE) return S::LEAVING;
      if (event == E::FAILURE) return S::FAILED;
      break;
    case S::RECONNECTING:
      if (event == E::RECONNECT_OK) return S::CONNECTED;
      if (event == E::LEAVE) return S::LEAVING;
      if (event == E::FAILURE) return S::FAILED;
      break;
    case S::LEAVING:
      if (event == E::DISCONNECT || event == E::LEAVE_OK || event == E::FAILURE) return S::IDLE;
      break;
    case S::FAILED:
      if (event == E::CONNECT) return S::CONNECTING;
      if (event == E::LEAVE || event == E::LEAVE_OK) return S::IDLE;
      break;
  }
  return state;
}

std::string StateMachine::getStateName(CallState state) {
  switch (state) {
    case CallState::IDLE: return "IDLE";
    case CallState::CONNECTING: return "CONNECTING";
    case CallState::AUTHENTICATING: return "AUTHENTICATING";
    case CallState::JOINING: return "JOINING";
    case CallState::CONNECTED: return "CONNECTED";
    case CallState::RECONNECTING: return "RECONNECTING";
    case CallState::LEAVING: return "LEAVING";
    case CallState::FAILED: return "FAILED";
  }
  return kUnknownName;
}

std::string StateMachine::getEventName(StateEvent event) {
  switch (event) {
    case StateEvent::CONNECT: return "CONNECT";
    case StateEvent::SIGNALING_OPEN: return "SIGNALING_OPEN";
    case StateEvent::AUTH_OK: return "AUTH_OK";
    case StateEvent::JOIN_OK: return "JOIN_OK";
    case StateEvent::DISCONNECT: return "DISCONNECT";
    case StateEvent::RECONNECT: return "RECONNECT";
    case StateEvent::RECONNECT_OK: return "RECONNECT_OK";
    case StateEvent::LEAVE: return "LEAVE";
    case StateEvent::LEAVE_OK: return "LEAVE_OK";
    case StateEvent::FAILURE: return "FAILURE";
  }
  return kUnknownName;
}

}  // namespace orvan
