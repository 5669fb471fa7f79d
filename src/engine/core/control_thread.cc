#include "engine/core/control_thread.h"

namespace orvan::internal {

bool ControlThread::isCurrent() const {
  const std::shared_ptr<Executor> executor = executor_.load();
  return executor != nullptr && executor->isCurrent();
}

const char* ControlThread::name() const { return "engine_ctrl"; }

void ControlThread::beginRelease() { releasing_.store(std::this_thread::get_id()); }

void ControlThread::endRelease() { releasing_.store(std::thread::id()); }

bool ControlThread::isReleasingThread() const {
  return releasing_.load() == std::this_thread::get_id();
}

const char* ControlThread::OrReleasing::name() const {
  return "engine_ctrl (or the releasing thread)";
}

}  // namespace orvan::internal
