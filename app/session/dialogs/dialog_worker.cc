#include "session/dialogs/dialog_worker.h"

#include <pthread.h>

namespace kestov {

DialogWorkerThread::DialogWorkerThread(std::unique_ptr<ISystemDialogs> dialogs,
                                       std::function<void(std::function<void()>)> post)
    : dialogs_(std::move(dialogs)), post_(std::move(post)), thread_([this] { loop(); }) {}

DialogWorkerThread::~DialogWorkerThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  thread_.join();
  // libatspi's objects go on this thread, now that the worker has ended.
  dialogs_.reset();
}

void DialogWorkerThread::run(std::function<void(ISystemDialogs&)> work, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.emplace_back(std::move(work), std::move(done));
  }
  wake_.notify_one();
}

void DialogWorkerThread::loop() {
  pthread_setname_np(pthread_self(), "vexi.dialogs");
  for (;;) {
    std::pair<std::function<void(ISystemDialogs&)>, std::function<void()>> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task.first(*dialogs_);
    } catch (...) {
      // A scan that threw reports nothing; the next one starts afresh.
      continue;
    }
    if (task.second) post_(std::move(task.second));
  }
}

}  // namespace kestov
