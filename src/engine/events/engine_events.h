// Event delivery of the interactive engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvan/interactive_engine.h"

namespace orvan {

class ChannelSession;

// Handler slots, the callback and input queues, and the error and warning
// broadcasts. A session's own handler wins over the engine-wide one.
//
// Threads: every method is free-threaded; events run on "engine_cb", input
// tasks on "engine_input".
class IEngineEvents {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;
  using Event = std::function<void(IEngineEventHandler*)>;
  using Task = std::function<void()>;

  struct InputQueueStats {
    uint64_t count = 0;
    uint64_t totalDelayUs = 0;
    uint64_t maxDelayUs = 0;
  };

  virtual ~IEngineEvents() = default;

  // Installs the engine-wide handler; null clears it and every session's.
  virtual void setEventHandler(IEngineEventHandler* handler) = 0;
  // The session's handler, else the engine-wide one, is installed.
  virtual bool hasEventHandler(const SessionPtr& session) const = 0;
  virtual bool hasEngineEventHandler() const = 0;
  // To the session's handler when it has one, else to the engine-wide one.
  virtual void postEvent(const SessionPtr& session, Event event) = 0;
  // To the engine-wide handler.
  virtual void postEvent(Event event) = 0;
  // Once to every distinct handler of the engine and its sessions.
  virtual void postEngineWideEvent(Event event) = 0;
  virtual void postCallback(Task task) = 0;
  // Runs `task` on "engine_input", measuring its queue delay.
  virtual void postInput(Task task) = 0;
  virtual InputQueueStats inputQueueStats() const = 0;

  virtual void notifyError(ErrorCode code, const std::string& message) = 0;
  virtual void notifyError(const SessionPtr& session, ErrorCode code,
                           const std::string& message) = 0;
  virtual void notifyWarning(WarningCode code, const std::string& message) = 0;
  virtual void updateConnectionState(const SessionPtr& session, ConnectionState state,
                                     int32_t reason, const std::string& message) = 0;
};

}  // namespace orvan
