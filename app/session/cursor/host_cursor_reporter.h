// The host's side of the cursor families while a controller has full access:
// the screen is captured without the cursor, so its shape goes out as
// "cursor:" (looked at ten times a second, sent when its pixels or hotspot
// change, again 1 s and 3 s after the grant) and its position as "cpos:"
// (thirty times a second, sent when it moved by half a pixel or more, is on
// the captured screen and is not where the controller's input put it).
// A message the engine does not take is sent again at the next look.
// Threads: the main thread (the scheduler's).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "session/cursor/cursor_messages.h"
#include "session/input/remote_point_mapping.h"
#include "session/pairing/session_scheduler.h"

namespace kestov {

// Where the host's cursor comes from (the X server's, in production).
class ICursorSource {
 public:
  enum class Read {
    kImage,        // *image holds the current shape
    kUnchanged,    // the same shape as at the last kImage
    kUnavailable,  // no shape can be read now (too large, no server)
  };
  virtual ~ICursorSource() = default;
  // The current shape, straight alpha; `force` reads it even when the source
  // saw no change.
  virtual Read readShape(bool force, CursorImage* image) = 0;
  // The pointer in screen coordinates; nothing when it cannot be read.
  virtual std::optional<PointF> readPosition() = 0;
};

class HostCursorReporter {
 public:
  static constexpr double kShapePollSeconds = 0.1;
  static constexpr double kPositionPollSeconds = 1.0 / 30;
  static constexpr double kFirstResendSeconds = 1;
  static constexpr double kSecondResendSeconds = 3;

  struct Hooks {
    // Hands a text to the engine for the authorized controller; false when
    // it was not taken.
    std::function<bool(const std::string&)> send;
    // What the engine captures now; nothing while it captures nothing.
    std::function<std::optional<CaptureGeometry>()> geometry;
    // Where the controller's input last put the pointer; nothing when none.
    std::function<std::optional<PointF>()> lastInjectedPoint;
    std::function<void(const std::string&)> log;
  };

  // `source` and `scheduler` outlive the reporter.
  HostCursorReporter(ICursorSource& source, ISessionScheduler& scheduler, Hooks hooks);
  ~HostCursorReporter();
  HostCursorReporter(const HostCursorReporter&) = delete;
  HostCursorReporter& operator=(const HostCursorReporter&) = delete;

  // Access granted: both polls start, the shape goes out at once.
  void start();
  // Access revoked or capture ended: both polls stop.
  void stop();
  bool running() const { return running_; }

  // One look at the shape (`fromTimer`: the periodic one, which logs nothing).
  void pollShape(bool fromTimer);
  // Sends the shape again, whether it changed or not.
  void resendShape();
  void pollPosition();

  uint32_t shapeId() const { return shapeId_; }

 private:
  void armShapeTimer();
  void armPositionTimer();
  void cancelAll();
  bool send(const std::string& text) const;
  void log(const std::string& line) const;

  ICursorSource& source_;
  ISessionScheduler& scheduler_;
  Hooks hooks_;
  bool running_ = false;
  uint64_t shapeHash_ = 0;   // of the shape last sent; 0 for none
  uint32_t shapeId_ = 0;     // counted up for each new shape sent
  int visibleSent_ = -1;     // 1: the visibility went out; -1: send it again
  bool forceRead_ = false;
  std::optional<PointF> lastPosition_;
  uint64_t shapeTimer_ = 0;
  uint64_t positionTimer_ = 0;
  uint64_t resendTimers_[2] = {0, 0};
};

}  // namespace kestov
