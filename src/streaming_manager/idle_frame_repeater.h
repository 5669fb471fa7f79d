// Keeps a push fed while a screen or window stands still. Their capture is
// driven by change: nothing changes, no frame comes, and a player that joins
// an RTMP stream then waits for a key frame that is never encoded. After three
// frame intervals without a frame the last one goes out again, with a new
// time, once an interval until a frame arrives or the repeater stops. A frame
// merely late never meets a repeat: at the encoder the repeat would take its
// place.
//
// Threads: start and stop from the owner's thread; onFrame from the
// producer's (it waits while a repeat is handed to the sink); repeats run on
// "orvan-frame-rep", which must not be the thread that calls stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "orvan/video_frame.h"

namespace orvan::internal {

class IdleFrameRepeater {
 public:
  using Sink = std::function<void(const std::shared_ptr<IVideoFrame>&)>;

  explicit IdleFrameRepeater(Sink sink);
  ~IdleFrameRepeater();
  IdleFrameRepeater(const IdleFrameRepeater&) = delete;
  IdleFrameRepeater& operator=(const IdleFrameRepeater&) = delete;

  // Repeats at `fps` (30 below 1) from now on; a running repeater restarts.
  void start(int fps);
  // Once it returns no repeat runs or follows; the last frame is forgotten.
  void stop();
  // A fresh frame: it is the one repeated from now on.
  void onFrame(const std::shared_ptr<IVideoFrame>& frame);
  // The last frame is dropped (its source failed): nothing repeats until a
  // fresh frame comes. Any thread; does not wait for the repeat thread.
  void forget();
  int64_t repeats() const;

 private:
  void run(std::chrono::nanoseconds period);

  const Sink sink_;
  // Held while a repeat is checked and handed out, and by onFrame: a fresh
  // frame is never overtaken by a repeat of the picture before it. Taken
  // before mutex_.
  std::mutex sendMutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;  // mutex_
  std::shared_ptr<IVideoFrame> last_;  // mutex_
  std::chrono::steady_clock::time_point lastAt_;  // mutex_
  bool repeating_ = false;  // mutex_; the last frame out was a repeat
  int64_t repeats_ = 0;  // mutex_
  std::thread thread_;  // owner's thread
};

}  // namespace orvan::internal
