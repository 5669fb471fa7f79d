// Replacing the running video source of a PushVideoInput, shared by the
// streaming manager and its sessions. A camera, screen or window starts
// beside the running source, which goes on feeding the push and the preview
// until the new one gives its first frame (or kFirstFrameWait passed); the
// application's frames and the last still picture take over at once. A
// source that cannot be had leaves the running one in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "orvan/streaming_manager.h"
#include "orvan/video_source_config.h"
#include "streaming_manager/push_video_input.h"

namespace orvan::internal {

// What a request leaves open (a size below 1, a rate below 1) is taken from
// these: the size for a screen, the rate for every source.
struct SwitchDefaults {
  int width = 0;
  int height = 0;
  int fps = 0;
};

// The kind of source a configuration type names; NONE for an unknown type.
PushVideoSource PushKindOf(int32_t type);

class VideoSourceSwitch {
 public:
  // `logPrefix` begins every log line: "StreamingManager", "Session a".
  explicit VideoSourceSwitch(std::string logPrefix) : prefix_(std::move(logPrefix)) {}

  // Switches `video` to `requested`. Threads: `lock` holds the owner's mutex
  // on entry and on return; it is let go while the first frame is awaited, so
  // the owner stays usable, and `stillOpen` is asked once it is held again:
  // false (the owner was released meanwhile) drops the new source.
  // 0, with `*installed` the configuration now in force; 1 an unknown type, a
  // null window or no still picture yet; 2 not open any more; 6 another
  // switch is under way; 900 the new source could not be made or started.
  int run(PushVideoInput& video, const VideoSourceConfig& requested, const SwitchDefaults& defaults,
          std::unique_lock<std::mutex>& lock, const std::function<bool()>& stillOpen, VideoSourceConfig* installed);
  // True (and logged) while a switch runs. Owners ask before taking their
  // lock, which a running switch holds while its new source starts, so that a
  // second switch is refused at once rather than after that start.
  bool refusesWhileUnderWay() const;

 private:
  const std::string prefix_;
  std::atomic<bool> busy_{false};
};

}  // namespace orvan::internal
