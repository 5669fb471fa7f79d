#include "engine/screenshare/capture_geometry_record.h"

namespace orvan {

bool CaptureGeometryRecord::setScreenRect(int32_t left, int32_t top, int32_t width,
                                          int32_t height) {
  if (width < 1 || height < 1) {
    const bool wasValid = rectValid_.load();
    clearScreenRect();
    return wasValid;
  }
  const bool changed = !rectValid_.load() || left_.load() != left || top_.load() != top ||
                       width_.load() != width || height_.load() != height;
  left_.store(left);
  top_.store(top);
  width_.store(width);
  height_.store(height);
  rectValid_.store(true);
  return changed;
}

void CaptureGeometryRecord::clearScreenRect() {
  rectValid_.store(false);
  left_.store(0);
  top_.store(0);
  width_.store(0);
  height_.store(0);
}

bool CaptureGeometryRecord::setEncodedSize(int32_t width, int32_t height) {
  if (width < 1 || height < 1) {
    const bool wasValid = encodedValid_.load();
    clearEncodedSize();
    return wasValid;
  }
  const bool widthChanged = encodedWidth_.exchange(width) != width;
  const bool heightChanged = encodedHeight_.exchange(height) != height;
  const bool wasValid = encodedValid_.exchange(true);
  return widthChanged || heightChanged || !wasValid;
}

void CaptureGeometryRecord::clearEncodedSize() {
  encodedValid_.store(false);
  encodedWidth_.store(0);
  encodedHeight_.store(0);
}

CaptureGeometry CaptureGeometryRecord::read() const {
  CaptureGeometry geometry;
  if (!rectValid_.load()) return geometry;
  geometry.valid = true;
  geometry.screenLeft = left_.load();
  geometry.screenTop = top_.load();
  geometry.screenWidth = width_.load();
  geometry.screenHeight = height_.load();
  if (encodedValid_.load()) {
    geometry.encodedWidth = encodedWidth_.load();
    geometry.encodedHeight = encodedHeight_.load();
  } else {
    geometry.encodedWidth = geometry.screenWidth;
    geometry.encodedHeight = geometry.screenHeight;
  }
  return geometry;
}

}  // namespace orvan
