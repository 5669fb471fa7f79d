#include "streaming/playback/ffmpeg_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/webrtc_compat.h"

extern "C" {
#include <libavutil/log.h>
}

namespace orvan::internal {
namespace {

constexpr int kBufferBytes = 2048;

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void ffmpegLogCallback(void* /*context*/, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  char buffer[kBufferBytes];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  size_t length = std::strlen(buffer);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) buffer[--length] = 0;
  if (length == 0) return;
  // Connection diagnostics of FFmpeg's network code stay out of the SDK log.
  if (StartsWith(buffer, "[tcp_open]") || StartsWith(buffer, "[network]")) return;
  const rtc::LoggingSeverity severity = level <= AV_LOG_ERROR     ? rtc::LS_ERROR
                                        : level <= AV_LOG_WARNING ? rtc::LS_WARNING
                                                                  : rtc::LS_INFO;
  if (!rtc::LogMessage::IsNoop(severity)) RTC_LOG_V(severity) << "[ffmpeg] " << buffer;
}

void EnsureFFmpegLogRedirect() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&ffmpegLogCallback);
  });
}

}  // namespace orvan::internal
