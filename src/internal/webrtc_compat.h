// The packaged libwebrtc predates the move of its base classes from rtc:: into
// webrtc::. The SDK uses the newer names; this header maps them onto the
// package's. Include it instead of the rtc_base headers it covers.
#pragma once

#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "media/base/adapted_video_track_source.h"

namespace webrtc {

using rtc::AdaptedVideoTrackSource;
using rtc::LoggingSeverity;
using rtc::LogMessage;
using rtc::LogSink;
using rtc::Thread;

inline constexpr LoggingSeverity LS_VERBOSE = rtc::LS_VERBOSE;
inline constexpr LoggingSeverity LS_INFO = rtc::LS_INFO;
inline constexpr LoggingSeverity LS_WARNING = rtc::LS_WARNING;
inline constexpr LoggingSeverity LS_ERROR = rtc::LS_ERROR;
inline constexpr LoggingSeverity LS_NONE = rtc::LS_NONE;

}  // namespace webrtc
