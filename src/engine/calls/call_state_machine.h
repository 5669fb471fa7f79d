// The table-driven state machine of one call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orvan {

enum class CallState : int32_t {
  IDLE = 0,
  CONNECTING = 1,
  AUTHENTICATING = 2,
  JOINING = 3,
  CONNECTED = 4,
  RECONNECTING = 5,
  LEAVING = 6,
  FAILED = 7,
};

enum class StateEvent : int32_t {
  CONNECT = 0,
  SIGNALING_OPEN = 1,
  AUTH_OK = 2,
  JOIN_OK = 3,
  DISCONNECT = 4,
  RECONNECT = 5,
  RECONNECT_OK = 6,
  LEAVE = 7,
  LEAVE_OK = 8,
  FAILURE = 9,
};

// Moves only when processEvent is called; an event the table does not list for
// the current state leaves it unchanged. Free-threaded, except that the change
// callback runs under the machine's (non-recursive) lock and so must not call
// back into the same machine.
class StateMachine {
 public:
  using StateChangeCallback =
      std::function<void(CallState oldState, CallState newState, StateEvent event)>;

  StateMachine() = default;
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Back to IDLE without calling the callback or logging.
  void reset();
  CallState getState() const;
  // Applies the table; true when the state changed.
  bool processEvent(StateEvent event);
  bool isConnected() const;
  // IDLE or FAILED.
  bool canJoin() const;
  // CONNECTING, AUTHENTICATING, JOINING, CONNECTED or RECONNECTING.
  bool canLeave() const;
  void setStateChangeCallback(StateChangeCallback callback);

  // The transition table, without side effects.
  static CallState getNextState(CallState state, StateEvent event);
  // "UNKNOWN" for a value outside the enumeration.
  static std::string getStateName(CallState state);
  static std::string getEventName(StateEvent event);

 private:
  CallState state_ = CallState::IDLE;
  StateChangeCallback stateChangeCallback_;
  mutable std::mutex mutex_;
};

}  // namespace orvan
