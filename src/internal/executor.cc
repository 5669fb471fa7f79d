#include "internal/executor.h"

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/units/time_delta.h"
#include "internal/signal_stack_task_queue_factory.h"
#include "internal/webrtc_compat.h"

namespace orvan::internal {
namespace {

constexpr char kDefaultName[] = "executor";
constexpr int64_t kMicrosPerMilli = 1000;

webrtc::TaskQueueFactory& SharedFactory() {
  // Every queue thread gets a signal stack, so that a stack overflow there is reported.
  static const std::unique_ptr<webrtc::TaskQueueFactory> factory = CreateSignalStackTaskQueueFactory();
  return *factory;
}

webrtc::TaskQueueFactory::Priority ToFactoryPriority(int priority) {
  return priority == Executor::kHigh ? webrtc::TaskQueueFactory::Priority::HIGH
                                     : webrtc::TaskQueueFactory::Priority::NORMAL;
}

}  // namespace

struct Executor::State {
  std::string name;
  std::atomic<bool> alive{true};
  // Declared last so that it is deleted first: once Delete returns no task
  // runs, so tasks may use the fields above.
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue;

  // Runs on the queue. Alive is checked again here: a task posted before
  // shutdown is skipped. An exception is stopped here so that one bad task
  // cannot take the process down from a queue thread.
  void run(const Task& task) const {
    if (!alive.load(std::memory_order_acquire)) return;
    try {
      task();
    } catch (const std::exception& e) {
      RTC_LOG(LS_ERROR) << "Executor: task on " << name << " threw: " << e.what();
    } catch (...) {
      RTC_LOG(LS_ERROR) << "Executor: task on " << name << " threw";
    }
  }
};

std::shared_ptr<Executor> Executor::Create(const char* name, int priority) {
  auto executor = std::make_shared<Executor>();
  State& state = *executor->state_;
  state.name = name != nullptr ? name : kDefaultName;
  state.queue = SharedFactory().CreateTaskQueue(state.name, ToFactoryPriority(priority));
  if (!state.queue) {
    RTC_LOG(LS_ERROR) << "Executor: failed to create task queue " << state.name;
    return nullptr;
  }
  RTC_LOG(LS_INFO) << "Executor: " << state.name << " started";
  return executor;
}

Executor::Executor() : state_(std::make_unique<State>()) {}

Executor::~Executor() {
  // Released by one of its own tasks: deleting the queue here would wait for
  // this very task. Another thread deletes it once the task has returned; the
  // state lives until then, so the running task keeps what it uses.
  if (state_->queue && state_->queue->IsCurrent()) {
    std::thread([state = std::move(state_)]() mutable { state.reset(); }).detach();
  }
}

void Executor::post(Task task) {
  if (!state_->queue || !state_->alive.load(std::memory_order_acquire)) return;
  state_->queue->PostTask(
      [state = state_.get(), task = std::move(task)]() { state->run(task); });
}

void Executor::postDelayed(Task task, int32_t delayMs) {
  if (!state_->queue || !state_->alive.load(std::memory_order_acquire)) return;
  const int64_t delay = delayMs < 0 ? 0 : delayMs;
  state_->queue->PostDelayedTaskWithPrecision(
      webrtc::TaskQueueBase::DelayPrecision::kLow,
      [state = state_.get(), task = std::move(task)]() { state->run(task); },
      webrtc::TimeDelta::Micros(delay * kMicrosPerMilli));
}

void Executor::drain() {
  if (!state_->queue || state_->queue->IsCurrent()) return;
  std::promise<void> passed;
  std::future<void> done = passed.get_future();
  // Posted without the alive gate so that a dead executor can be flushed. The
  // marker owns the promise: a marker destroyed unrun still ends the wait.
  state_->queue->PostTask([passed = std::move(passed)]() mutable { passed.set_value(); });
  done.wait();
}

bool Executor::isCurrent() const {
  return state_->queue != nullptr && state_->queue->IsCurrent();
}

void Executor::shutdown() {
  state_->alive.store(false);
}

void Executor::arm() {
  state_->alive.store(true);
}

bool Executor::alive() const {
  return state_->alive.load(std::memory_order_acquire);
}

const char* Executor::name() const {
  return state_->name.c_str();
}

void ExecutorAssertFailed(const char* executorName, const char* location, int line) {
  RTC_LOG(LS_ERROR) << "[thread] 线程归属违规:这段代码必须跑在 executor '"
                    << (executorName != nullptr ? executorName : "?") << "' 上 —— "
                    << (location != nullptr ? location : "?") << ":" << line;
}

}  // namespace orvan::internal
