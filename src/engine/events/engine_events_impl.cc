// Event delivery: handler slots, posting to "engine_cb" and "engine_input",
// and the engine-wide error and warning broadcasts.
#include "engine/events/engine_events_impl.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "engine/sessions/channel_session.h"
#include "engine/sessions/session_registry.h"
#include "internal/executor.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kNoSession[] = "(no session)";
// The input queue's delay summary is logged once per this many tasks.
constexpr uint64_t kInputStatsLogEvery = 500;

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EngineEventsImpl::EngineEventsImpl(IEngineContext& context) : context_(context) {}

void EngineEventsImpl::setEventHandler(IEngineEventHandler* handler) {
  if (handler != nullptr) {
    engineSlot_.set(handler);
    return;
  }
  // One slot at a time: a handler clearing from inside an event holds its
  // own slot's lock, so never take two slot locks together.
  engineSlot_.clear();
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) session->slot().clear();
}

bool EngineEventsImpl::hasEventHandler(const SessionPtr& session) const {
  return (session && session->slot().hasHandler()) || engineSlot_.hasHandler();
}

bool EngineEventsImpl::hasEngineEventHandler() const { return engineSlot_.hasHandler(); }

void EngineEventsImpl::postEvent(const SessionPtr& session, Event event) {
  const auto& slot = (session && session->slot().hasHandler()) ? session->slot() : engineSlot_;
  if (auto executor = context_.callbackExecutor()) executor->post(slot.task(std::move(event)));
}

void EngineEventsImpl::postEvent(Event event) {
  if (auto executor = context_.callbackExecutor()) {
    executor->post(engineSlot_.task(std::move(event)));
  }
}

void EngineEventsImpl::postEngineWideEvent(Event event) {
  const auto executor = context_.callbackExecutor();
  if (!executor) return;
  std::set<IEngineEventHandler*> served;
  for (const SessionPtr& session : context_.sessions().sessionsSnapshot()) {
    IEngineEventHandler* handler = session->slot().handler();
    if (handler != nullptr && served.insert(handler).second) {
      executor->post(session->slot().task(event));
    }
  }
  IEngineEventHandler* handler = engineSlot_.handler();
  if (handler != nullptr && served.insert(handler).second) {
    executor->post(engineSlot_.task(std::move(event)));
  }
}

void EngineEventsImpl::postCallback(Task task) {
  if (auto executor = context_.callbackExecutor()) executor->post(std::move(task));
}

void EngineEventsImpl::postInput(Task task) {
  const auto executor = context_.inputExecutor();
  if (!executor || !executor->alive()) return;
  const int64_t postedUs = SteadyMicros();
  executor->post([this, task = std::move(task), postedUs]() {
    const uint64_t delayUs = static_cast<uint64_t>(std::max<int64_t>(0, SteadyMicros() - postedUs));
    const uint64_t total = inputTotalDelayUs_.fetch_add(delayUs) + delayUs;
    uint64_t largest = inputMaxDelayUs_.load();
    while (delayUs > largest && !inputMaxDelayUs_.compare_exchange_weak(largest, delayUs)) {
    }
    const uint64_t count = inputCount_.fetch_add(1) + 1;
    if (count % kInputStatsLogEvery == 0) {
      RTC_LOG(LS_INFO) << "[input] queue hop over " << count << " events: avg=" << total / count
                       << "us max=" << inputMaxDelayUs_.load() << "us";
    }
    task();
  });
}

IEngineEvents::InputQueueStats EngineEventsImpl::inputQueueStats() const {
  return InputQueueStats{inputCount_.load(), inputTotalDelayUs_.load(), inputMaxDelayUs_.load()};
}

void EngineEventsImpl::notifyError(ErrorCode code, const std::string& message) {
  RTC_LOG(LS_ERROR) << "Error [" << static_cast<int>(code) << "]: " << message;
  postEngineWideEvent(
      [code, message](IEngineEventHandler* handler) { handler->onError(code, message); });
}

void EngineEventsImpl::notifyError(const SessionPtr& session, ErrorCode code,
                                   const std::string& message) {
  RTC_LOG(LS_ERROR) << "Error [" << static_cast<int>(code) << "] on "
                    << (session ? session->connectionId() : std::string(kNoSession)) << ": "
                    << message;
  if (!hasEventHandler(session)) return;
  postEvent(session,
            [code, message](IEngineEventHandler* handler) { handler->onError(code, message); });
}

void EngineEventsImpl::notifyWarning(WarningCode code, const std::string& message) {
  RTC_LOG(LS_WARNING) << "Warning [" << static_cast<int>(code) << "]: " << message;
  postEngineWideEvent(
      [code, message](IEngineEventHandler* handler) { handler->onWarning(code, message); });
}

void EngineEventsImpl::updateConnectionState(const SessionPtr& session, ConnectionState state,
                                             int32_t reason, const std::string& message) {
  if (!hasEventHandler(session)) return;
  postEvent(session, [state, reason, message](IEngineEventHandler* handler) {
    handler->onConnectionStateChanged(state, reason, message);
  });
}

}  // namespace orvan
