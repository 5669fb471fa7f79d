// Where a remote pointer position lands, on both ends of a session.
// Pure arithmetic; free-threaded.
#pragma once

#include <cstdint>
#include <optional>

namespace kestov {

struct PointF {
  double x = 0;
  double y = 0;
};

struct RectF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// What the host captures: the screen area in root coordinates and the size
// of the frames sent for it (0 when unknown).
struct CaptureGeometry {
  double left = 0;
  double top = 0;
  double screenWidth = 0;
  double screenHeight = 0;
  int encodedWidth = 0;
  int encodedHeight = 0;
};

// Host: the screen point for wire position (x, y) in a reference frame of
// refWidth x refHeight (below 2: the screen's size). The picture of the
// encoded size sits letterboxed (aspect fit, centred) in the reference
// frame; points in the bars clamp to the picture's edge. Nothing when no
// reference size is left.
std::optional<PointF> HostPointForRemote(int x, int y, int refWidth, int refHeight, const CaptureGeometry& geometry);

// Controller: the aspect-fit rectangle of a remote picture of
// remoteWidth x remoteHeight inside a view of viewWidth x viewHeight; the
// whole view when the remote size is unknown.
RectF FitPictureRect(double viewWidth, double viewHeight, int remoteWidth, int remoteHeight);

// Controller: the picture position of view point `p`, normalised to [0, 1]
// with (0, 0) the picture's top-left corner; outside points clamp to the edge.
PointF NormalizedPicturePoint(PointF p, const RectF& picture);

// Controller: the wire position of a normalised point in a reference frame
// of refWidth x refHeight (at most 1: 1920 x 1080).
struct WirePosition {
  int16_t x = 0;
  int16_t y = 0;
  int16_t refWidth = 0;
  int16_t refHeight = 0;
};
WirePosition WirePositionOf(PointF normalized, int refWidth, int refHeight);

}  // namespace kestov
