// The interactive engine's event delivery.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/calls/callback_slot.h"
#include "engine/core/engine_context.h"
#include "engine/events/engine_events.h"

namespace orvan {

// Owns the engine-wide handler slot and the input queue's delay figures; the
// sessions own their slots. See IEngineEvents for the thread contract.
class EngineEventsImpl final : public IEngineEvents {
 public:
  explicit EngineEventsImpl(IEngineContext& context);
  EngineEventsImpl(const EngineEventsImpl&) = delete;
  EngineEventsImpl& operator=(const EngineEventsImpl&) = delete;

  void setEventHandler(IEngineEventHandler* handler) override;
  bool hasEventHandler(const SessionPtr& session) const override;
  bool hasEngineEventHandler() const override;
  void postEvent(const SessionPtr& session, Event event) override;
  void postEvent(Event event) override;
  void postEngineWideEvent(Event event) override;
  void postCallback(Task task) override;
  void postInput(Task task) override;
  InputQueueStats inputQueueStats() const override;
  void notifyError(ErrorCode code, const std::string& message) override;
  void notifyError(const SessionPtr& session, ErrorCode code,
                   const std::string& message) override;
  void notifyWarning(WarningCode code, const std::string& message) override;
  void updateConnectionState(const SessionPtr& session, ConnectionState state, int32_t reason,
                             const std::string& message) override;

 private:
  IEngineContext& context_;
  internal::CallbackSlot<IEngineEventHandler> engineSlot_;
  std::atomic<uint64_t> inputCount_{0};
  std::atomic<uint64_t> inputTotalDelayUs_{0};
  std::atomic<uint64_t> inputMaxDelayUs_{0};
};

}  // namespace orvan
