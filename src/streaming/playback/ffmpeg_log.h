// FFmpeg's diagnostics routed into the SDK log with SDK severities.
#pragma once

#include <cstdarg>

namespace orvan::internal {

// Once per process: FFmpeg's level to warning and its log callback to ours.
void EnsureFFmpegLogRedirect();

// FFmpeg's log callback signature; the context is not used.
void ffmpegLogCallback(void* context, int level, const char* format, va_list args);

}  // namespace orvan::internal
