// Hands each pushed video frame to every registered sink (the preview
// renderer "preview-renderer", the publisher's encoder "rtmp-encoder" or
// "webrtc-encoder") in registration order, scaled first to the target size
// when one is set. Sinks are held weakly: one its owner destroyed drops out
// after the broadcast that found it gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/video_frame.h"
#include "orvan/video_renderer.h"

namespace orvan::internal {

// Free-threaded. Sinks run on the broadcasting thread with the broadcaster's
// lock held: a sink must not call back into the same broadcaster, and once
// removeSink returns the removed sink is not running.
class VideoFrameBroadcaster {
 public:
  // Null: nothing. A sink already registered keeps its one entry. Null
  // `name`: "sink".
  void addSink(const std::shared_ptr<IVideoFrameSink>& sink, const char* name);
  // Removes every entry of `sink` and every entry whose sink is gone.
  void removeSink(const IVideoFrameSink* sink);
  void broadcast(const std::shared_ptr<IVideoFrame>& frame);
  // A width or height below 1 turns scaling off.
  void setTargetSize(int width, int height);
  // Entries, those whose sink is gone included.
  size_t sinkCount() const;
  void clearSinks();
  // `frame` as a new I420 frame of width x height (box filter), keeping its
  // time and rotation; the frame itself when it has that size already; null
  // when it cannot be converted or scaled.
  std::shared_ptr<IVideoFrame> scaleFrame(const std::shared_ptr<IVideoFrame>& frame, int width, int height);

 private:
  struct Entry {
    std::weak_ptr<IVideoFrameSink> sink;
    std::string name;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t frames_ = 0;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
  // Scratch planes reused from frame to frame; the frame factory copies them.
  std::vector<uint8_t> planeY_, planeU_, planeV_;
};

}  // namespace orvan::internal
