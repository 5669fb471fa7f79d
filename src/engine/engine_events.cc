// Event delivery: handler slots, posting to "engine_cb" and "engine_input",
// and the engine-wide error and warning broadcasts.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "engine/channel_session.h"
#include "engine/interactive_engine_impl.h"
#include "internal/executor.h"
#include "internal/webrtc_compat.h"

namespace orvan {
namespace {

constexpr char kDefaultConnectionId[] = "default";
// The input queue's delay summary is logged once per this many tasks.
constexpr uint64_t kInputStatsLogEvery = 500;

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void InteractiveEngineImpl::setEventHandler(IEngineEventHandler* handler) {
  if (handler != nullptr) {
    engineSlot_.set(handler);
    return;
  }
  // One slot at a time: a handler clearing from inside an event holds its
  // own slot's lock, so never take two slot locks together.
  engineSlot_.clear();
  for (const SessionPtr& session : sessionsSnapshot()) session->slot().clear();
}

ErrorCode InteractiveEngineImpl::setEventHandlerEx(const std::string& connectionId,
                                                   IEngineEventHandler* handler) {
  const std::string id = connectionId.empty() ? kDefaultConnectionId : connectionId;
  const SessionPtr session = sessionFor(id);
  if (!session) {
    RTC_LOG(LS_VERBOSE) << "setEventHandlerEx: connection not created yet: " << id;
    return ERR_NOT_IN_CHANNEL;
  }
  session->slot().set(handler);
  RTC_LOG(LS_INFO) << "[" << id << "] per-connection event handler "
                   << (handler != nullptr ? "installed" : "detached");
  return ERR_OK;
}

bool InteractiveEngineImpl::hasEventHandler(const SessionPtr& session) const {
  return (session && session->slot().hasHandler()) || engineSlot_.hasHandler();
}

bool InteractiveEngineImpl::hasEngineEventHandler() const { return engineSlot_.hasHandler(); }

void InteractiveEngineImpl::postEvent(const SessionPtr& session, Event event) {
  const auto& slot = (session && session->slot().hasHandler()) ? session->slot() : engineSlot_;
  if (auto executor = callbackExecutor()) executor->post(slot.task(std::move(event)));
}

void InteractiveEngineImpl::postEvent(Event event) {
  if (auto executor = callbackExecutor()) executor->post(engineSlot_.task(std::move(event)));
}

void InteractiveEngineImpl::postEngineWideEvent(Event event) {
  const auto executor = callbackExecutor();
  if (!executor) return;
  std::set<IEngineEventHandler*> served;
  for (const SessionPtr& session : sessionsSnapshot()) {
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

void InteractiveEngineImpl::postCallback(Task task) {
  if (auto executor = callbackExecutor()) executor->post(std::move(task));
}

void InteractiveEngineImpl::postInput(Task task) {
  const auto executor = inputExecutor();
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

InteractiveEngineImpl::InputQueueStats InteractiveEngineImpl::inputQueueStats() const {
  return InputQueueStats{inputCount_.load(), inputTotalDelayUs_.load(), inputMaxDelayUs_.load()};
}

void InteractiveEngineImpl::notifyError(ErrorCode code, const std::string& message) {
  RTC_LOG(LS_ERROR) << "Error [" << static_cast<int>(code) << "]: " << message;
  postEngineWideEvent(
      [code, message](IEngineEventHandler* handler) { handler->onError(code, message); });
}

void InteractiveEngineImpl::notifyWarning(WarningCode code, const std::string& message) {
  RTC_LOG(LS_WARNING) << "Warning [" << static_cast<int>(code) << "]: " << message;
  postEngineWideEvent(
      [code, message](IEngineEventHandler* handler) { handler->onWarning(code, message); });
}

void InteractiveEngineImpl::setLocalVideoState(const SessionPtr& session, LocalVideoState state,
                                               LocalVideoStateReason reason) {
  const bool changed = session->withMedia([&](ChannelSession::MediaState& media) {
    if (media.localVideoState == state && media.localVideoReason == reason) return false;
    media.localVideoState = state;
    media.localVideoReason = reason;
    return true;
  });
  if (!changed) return;
  RTC_LOG(LS_INFO) << "Local video state -> " << static_cast<int>(state)
                   << " reason=" << static_cast<int>(reason);
  if (!hasEventHandler(session)) return;
  postEvent(session, [state, reason](IEngineEventHandler* handler) {
    handler->onLocalVideoStateChanged(state, reason);
  });
}

}  // namespace orvan
