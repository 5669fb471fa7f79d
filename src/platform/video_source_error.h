// Error values that capture devices report to their video sources.
#pragma once

#include <cstdint>

namespace orvan {

enum VideoSourceError : int32_t {
  VIDEO_SOURCE_ERROR_NONE = 0,
  VIDEO_SOURCE_ERROR_START_FAILED = 1,
  VIDEO_SOURCE_ERROR_PERMISSION_DENIED = 3,
  // The device or the system stopped capture (a display or window that went
  // away, a lost X connection).
  VIDEO_SOURCE_ERROR_CAPTURE_FAILED = 6,
};

}  // namespace orvan
