// Where the shared display lies and at what size its frames are encoded.
#pragma once

#include <atomic>
#include <cstdint>

#include "orvan/engine_types.h"

namespace orvan {

// The capture rectangle (global desktop pixels) and the size of the frames
// the camera track really encodes, each value in its own atomic: a reader
// may see a start or stop half applied, never a torn value.
//
// Threads: free-threaded.
class CaptureGeometryRecord {
 public:
  // A width or height below 1 clears the rectangle. True when it changed.
  bool setScreenRect(int32_t left, int32_t top, int32_t width, int32_t height);
  void clearScreenRect();
  // A width or height below 1 clears the size. True when it changed.
  bool setEncodedSize(int32_t width, int32_t height);
  void clearEncodedSize();

  // All zero and invalid without a rectangle; the encoded size falls back
  // to the rectangle's.
  CaptureGeometry read() const;

 private:
  std::atomic<bool> rectValid_{false};
  std::atomic<int32_t> left_{0};
  std::atomic<int32_t> top_{0};
  std::atomic<int32_t> width_{0};
  std::atomic<int32_t> height_{0};
  std::atomic<bool> encodedValid_{false};
  std::atomic<int32_t> encodedWidth_{0};
  std::atomic<int32_t> encodedHeight_{0};
};

}  // namespace orvan
