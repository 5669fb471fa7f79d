#include "session/cursor/host_cursor_reporter.h"

#include <cmath>
#include <cstdio>

namespace kestov {
namespace {

// The position counts as moved from half a pixel on, and as the injected
// one within a pixel of it.
constexpr double kMoveThreshold = 0.5;
constexpr double kInjectedSlack = 1.0;

}  // namespace

HostCursorReporter::HostCursorReporter(ICursorSource& source, ISessionScheduler& scheduler, Hooks hooks)
    : source_(source), scheduler_(scheduler), hooks_(std::move(hooks)) {}

HostCursorReporter::~HostCursorReporter() { cancelAll(); }

void HostCursorReporter::start() {
  cancelAll();
  running_ = true;
  shapeHash_ = 0;
  visibleSent_ = -1;
  forceRead_ = true;
  lastPosition_.reset();
  armShapeTimer();
  pollShape(false);
  // A controller whose view came up late gets the shape again.
  const double resends[2] = {kFirstResendSeconds, kSecondResendSeconds};
  for (int i = 0; i < 2; ++i) {
    resendTimers_[i] = scheduler_.postDelayed(resends[i], [this, i] {
      resendTimers_[i] = 0;
      resendShape();
    });
  }
  armPositionTimer();
}

void HostCursorReporter::stop() {
  running_ = false;
  cancelAll();
}

void HostCursorReporter::cancelAll() {
  for (uint64_t* timer : {&shapeTimer_, &positionTimer_, &resendTimers_[0], &resendTimers_[1]}) {
    if (*timer != 0) scheduler_.cancel(*timer);
    *timer = 0;
  }
}

void HostCursorReporter::armShapeTimer() {
  shapeTimer_ = scheduler_.postDelayed(kShapePollSeconds, [this] {
    shapeTimer_ = 0;
    if (!running_) return;
    pollShape(true);
    armShapeTimer();
  });
}

void HostCursorReporter::armPositionTimer() {
  positionTimer_ = scheduler_.postDelayed(kPositionPollSeconds, [this] {
    positionTimer_ = 0;
    if (!running_) return;
    pollPosition();
    armPositionTimer();
  });
}

bool HostCursorReporter::send(const std::string& text) const { return hooks_.send && hooks_.send(text); }

void HostCursorReporter::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

void HostCursorReporter::pollShape(bool fromTimer) {
  if (!running_) return;
  CursorImage image;
  const ICursorSource::Read read = source_.readShape(forceRead_, &image);
  if (read == ICursorSource::Read::kUnavailable) return;
  if (read == ICursorSource::Read::kImage) {
    forceRead_ = false;
    const uint64_t hash = CursorShapeHash(image);
    if (hash != shapeHash_) {
      const CursorImage sent = FitCursorToMessage(image);
      const uint32_t id = shapeId_ + 1;
      if (!fromTimer) {
        char line[160];
        std::snprintf(line, sizeof line, "[host] 光标形状发给控制端: %dx%d 热点 %d,%d sid=%u", sent.width, sent.height,
                      sent.hotspotX, sent.hotspotY, id);
        log(line);
      }
      // Only a shape the engine took counts as sent: otherwise the next look
      // tries again (the picture must be read again for it).
      if (send(CursorShapeMessage(true, id, sent))) {
        shapeHash_ = hash;
        shapeId_ = id;
        visibleSent_ = 1;
      } else {
        forceRead_ = true;
      }
      return;
    }
  }
  if (visibleSent_ != 1 && shapeHash_ != 0 && send(CursorVisibilityMessage(true, shapeId_))) visibleSent_ = 1;
}

void HostCursorReporter::resendShape() {
  if (!running_) return;
  shapeHash_ = 0;
  visibleSent_ = -1;
  forceRead_ = true;
  pollShape(false);
}

void HostCursorReporter::pollPosition() {
  if (!running_ || !hooks_.geometry) return;
  const std::optional<CaptureGeometry> geometry = hooks_.geometry();
  if (!geometry || geometry->screenWidth <= 1 || geometry->screenHeight <= 1 || geometry->encodedWidth <= 1 ||
      geometry->encodedHeight <= 1) {
    return;
  }
  const std::optional<PointF> position = source_.readPosition();
  if (!position) return;
  if (lastPosition_ && std::abs(position->x - lastPosition_->x) < kMoveThreshold &&
      std::abs(position->y - lastPosition_->y) < kMoveThreshold) {
    return;
  }
  lastPosition_ = position;
  if (hooks_.lastInjectedPoint) {
    // The cursor is where the controller put it: it knows.
    const std::optional<PointF> injected = hooks_.lastInjectedPoint();
    if (injected && std::abs(injected->x - position->x) <= kInjectedSlack &&
        std::abs(injected->y - position->y) <= kInjectedSlack) {
      return;
    }
  }
  const double nx = (position->x - geometry->left) / (geometry->screenWidth - 1);
  const double ny = (position->y - geometry->top) / (geometry->screenHeight - 1);
  if (nx < 0 || nx > 1 || ny < 0 || ny > 1) return;  // on another display
  CursorPosition message;
  message.x = static_cast<int>(std::lround(nx * (geometry->encodedWidth - 1)));
  message.y = static_cast<int>(std::lround(ny * (geometry->encodedHeight - 1)));
  message.width = geometry->encodedWidth;
  message.height = geometry->encodedHeight;
  // A position the engine did not take is sent at the next look.
  if (!send(CursorPositionMessage(message))) lastPosition_.reset();
}

}  // namespace kestov
