// What the engine's components reach of the engine and of each other.
#pragma once

#include <memory>
#include <vector>

namespace orvan {

class ChannelSession;
class IEngineEvents;
class SessionRegistry;

namespace internal {
class ControlThread;
class Executor;
}  // namespace internal

// The one seam between the engine's components: they hold a reference to it,
// never to the facade. Its executors may be null (before initialize) and stay
// the same objects for the engine's life once made.
//
// Threads: every method is free-threaded.
class IEngineContext {
 public:
  using SessionPtr = std::shared_ptr<ChannelSession>;

  virtual ~IEngineContext() = default;

  // "engine_ctrl", "engine_cb" and "engine_input".
  virtual std::shared_ptr<internal::Executor> controlExecutor() const = 0;
  virtual std::shared_ptr<internal::Executor> callbackExecutor() const = 0;
  virtual std::shared_ptr<internal::Executor> inputExecutor() const = 0;
  // The rule ORVAN_DCHECK_RUN_ON checks for "engine_ctrl".
  virtual const internal::ControlThread& controlThread() const = 0;

  // The channel sessions by connection id.
  virtual SessionRegistry& sessions() const = 0;

  virtual IEngineEvents& events() = 0;
};

}  // namespace orvan
