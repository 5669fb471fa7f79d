// The application's main queue: where the SDK delivers callbacks that must run
// on the application's main (UI) thread.
#ifndef ORVAN_MAIN_QUEUE_H_
#define ORVAN_MAIN_QUEUE_H_

#include <cstddef>
#include <functional>

namespace orvan {

// One queue per process. The application binds it to its event loop with a
// function that posts into that loop (for Qt, a queued invocation on the
// application object); a program without such a loop, a test for example,
// leaves it unbound and runs the queued tasks itself with runPending().
// Tasks run one at a time, in posting order; an exception thrown by a task is
// caught and logged. All methods may be called from any thread.
class MainQueue {
 public:
  using Task = std::function<void()>;
  // Must queue the task into the event loop and return; never run it inline.
  using Poster = std::function<void(Task)>;

  // Queues `task` to run on the main thread.
  static void post(Task task);

  // Hands every later task to `poster`; tasks already waiting are handed over
  // first, in order. The calling thread becomes the main thread.
  static void bind(Poster poster);
  // Back to self-pumping: later tasks wait for runPending().
  static void unbind();

  // Runs the tasks that were waiting when called (not the ones they post) on
  // the calling thread, which becomes the main thread. Returns how many ran.
  // Does nothing while bound.
  static size_t runPending();

  // Whether the calling thread is the main thread: the thread that last bound
  // the queue or, while unbound, last ran runPending().
  static bool isMainThread();
};

}  // namespace orvan

#endif  // ORVAN_MAIN_QUEUE_H_
