#include "engine/calls/call_state_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "support/log_capture.h"

namespace orvan {
namespace {

using S = CallState;
using E = StateEvent;

constexpr int kStateCount = 8;
constexpr int kEventCount = 10;

// Every transition that changes the state; all other pairs keep it.
const std::map<std::pair<S, E>, S>& Transitions() {
  static const std::map<std::pair<S, E>, S> table = {
      {{S::IDLE, E::CONNECT}, S::CONNECTING},
      {{S::CONNECTING, E::SIGNALING_OPEN}, S::AUTHENTICATING},
      {{S::CONNECTING, E::DISCONNECT}, S::FAILED},
      {{S::CONNECTING, E::FAILURE}, S::FAILED},
      {{S::AUTHENTICATING, E::AUTH_OK}, S::JOINING},
      {{S::AUTHENTICATING, E::DISCONNECT}, S::FAILED},
      {{S::AUTHENTICATING, E::FAILURE}, S::FAILED},
      {{S::JOINING, E::JOIN_OK}, S::CONNECTED},
      {{S::JOINING, E::DISCONNECT}, S::FAILED},
      {{S::JOINING, E::FAILURE}, S::FAILED},
      {{S::CONNECTED, E::DISCONNECT}, S::RECONNECTING},
      {{S::CONNECTED, E::LEAVE}, S::LEAVING},
      {{S::CONNECTED, E::FAILURE}, S::FAILED},
      {{S::RECONNECTING, E::RECONNECT_OK}, S::CONNECTED},
      {{S::RECONNECTING, E::LEAVE}, S::LEAVING},
      {{S::RECONNECTING, E::FAILURE}, S::FAILED},
      {{S::LEAVING, E::DISCONNECT}, S::IDLE},
      {{S::LEAVING, E::LEAVE_OK}, S::IDLE},
      {{S::LEAVING, E::FAILURE}, S::IDLE},
      {{S::FAILED, E::CONNECT}, S::CONNECTING},
      {{S::FAILED, E::LEAVE}, S::IDLE},
      {{S::FAILED, E::LEAVE_OK}, S::IDLE},
  };
  return table;
}

// Events that lead a new machine into each state.
std::vector<E> PathTo(S state) {
  switch (state) {
    case S::IDLE: return {};
    case S::CONNECTING: return {E::CONNECT};
    case S::AUTHENTICATING: return {E::CONNECT, E::SIGNALING_OPEN};
    case S::JOINING: return {E::CONNECT, E::SIGNALING_OPEN, E::AUTH_OK};
    case S::CONNECTED: return {E::CONNECT, E::SIGNALING_OPEN, E::AUTH_OK, E::JOIN_OK};
    case S::RECONNECTING:
      return {E::CONNECT, E::SIGNALING_OPEN, E::AUTH_OK, E::JOIN_OK, E::DISCONNECT};
    case S::LEAVING: return {E::CONNECT, E::SIGNALING_OPEN, E::AUTH_OK, E::JOIN_OK, E::LEAVE};
    case S::FAILED: return {E::CONNECT, E::FAILURE};
  }
  return {};
}

void Drive(StateMachine& machine, S state) {
  for (E event : PathTo(state)) ASSERT_TRUE(machine.processEvent(event));
  ASSERT_EQ(machine.getState(), state);
}

TEST(StateMachineTest, EveryStateAndEventFollowsTheTable) {
  for (int s = 0; s < kStateCount; ++s) {
    for (int e = 0; e < kEventCount; ++e) {
      const S state = static_cast<S>(s);
      const E event = static_cast<E>(e);
      const auto listed = Transitions().find({state, event});
      const S expected = listed == Transitions().end() ? state : listed->second;
      SCOPED_TRACE(StateMachine::getStateName(state) + " + " + StateMachine::getEventName(event));
      EXPECT_EQ(StateMachine::getNextState(state, event), expected);

      StateMachine machine;
      Drive(machine, state);
      EXPECT_EQ(machine.processEvent(event), expected != state);
      EXPECT_EQ(machine.getState(), expected);
    }
  }
  EXPECT_EQ(StateMachine::getNextState(static_cast<S>(8), E::CONNECT), static_cast<S>(8));
}

TEST(StateMachineTest, QueriesFollowTheState) {
  struct Row {
    S state;
    bool connected, canJoin, canLeave;
  };
  const Row rows[] = {
      {S::IDLE, false, true, false},         {S::CONNECTING, false, false, true},
      {S::AUTHENTICATING, false, false, true}, {S::JOINING, false, false, true},
      {S::CONNECTED, true, false, true},     {S::RECONNECTING, false, false, true},
      {S::LEAVING, false, false, false},     {S::FAILED, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(StateMachine::getStateName(row.state));
    StateMachine machine;
    Drive(machine, row.state);
    EXPECT_EQ(machine.isConnected(), row.connected);
    EXPECT_EQ(machine.canJoin(), row.canJoin);
    EXPECT_EQ(machine.canLeave(), row.canLeave);
  }
}

TEST(StateMachineTest, JoinPathCallsBackOnEveryChangeAndLogsIt) {
  test::LogCapture log;
  StateMachine machine;
  std::vector<std::tuple<S, S, E>> calls;
  machine.setStateChangeCallback(
      [&](S from, S to, E event) { calls.emplace_back(from, to, event); });

  Drive(machine, S::CONNECTED);
  const std::vector<std::tuple<S, S, E>> expected = {
      {S::IDLE, S::CONNECTING, E::CONNECT},
      {S::CONNECTING, S::AUTHENTICATING, E::SIGNALING_OPEN},
      {S::AUTHENTICATING, S::JOINING, E::AUTH_OK},
      {S::JOINING, S::CONNECTED, E::JOIN_OK},
  };
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(log.contains("State transition: IDLE -> CONNECTING (event: CONNECT)"));
  EXPECT_TRUE(log.contains("State transition: JOINING -> CONNECTED (event: JOIN_OK)"));

  EXPECT_FALSE(machine.processEvent(E::JOIN_OK));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_TRUE(log.contains("State unchanged: CONNECTED (event: JOIN_OK ignored)"));
}

TEST(StateMachineTest, ReconnectThenLeaveEndsIdle) {
  StateMachine machine;
  Drive(machine, S::CONNECTED);
  const std::pair<E, S> steps[] = {
      {E::DISCONNECT, S::RECONNECTING}, {E::RECONNECT_OK, S::CONNECTED},
      {E::LEAVE, S::LEAVING},           {E::FAILURE, S::IDLE},
  };
  for (const auto& [event, state] : steps) {
    EXPECT_TRUE(machine.processEvent(event));
    EXPECT_EQ(machine.getState(), state);
  }
}

TEST(StateMachineTest, ResetReturnsToIdleSilently) {
  StateMachine machine;
  Drive(machine, S::FAILED);
  int calls = 0;
  machine.setStateChangeCallback([&](S, S, E) { ++calls; });
  test::LogCapture log;
  machine.reset();
  EXPECT_EQ(machine.getState(), S::IDLE);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(log.contains("State"));
}

TEST(StateMachineTest, NamesAndUnknownValues) {
  const char* states[] = {"IDLE",      "CONNECTING",   "AUTHENTICATING", "JOINING",
                          "CONNECTED", "RECONNECTING", "LEAVING",        "FAILED"};
  const char* events[] = {"CONNECT",    "SIGNALING_OPEN", "AUTH_OK",      "JOIN_OK", "DISCONNECT",
                          "RECONNECT",  "RECONNECT_OK",   "LEAVE",        "LEAVE_OK", "FAILURE"};
  for (int i = 0; i < kStateCount; ++i) {
    EXPECT_EQ(StateMachine::getStateName(static_cast<S>(i)), states[i]);
  }
  for (int i = 0; i < kEventCount; ++i) {
    EXPECT_EQ(StateMachine::getEventName(static_cast<E>(i)), events[i]);
  }
  EXPECT_EQ(StateMachine::getStateName(static_cast<S>(8)), "UNKNOWN");
  EXPECT_EQ(StateMachine::getStateName(static_cast<S>(-1)), "UNKNOWN");
  EXPECT_EQ(StateMachine::getEventName(static_cast<E>(10)), "UNKNOWN");
}

}  // namespace
}  // namespace orvan
