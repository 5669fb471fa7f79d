#include "session/controller/session_statistics.h"

#include <cctype>
#include <cstdio>

namespace kestov {
namespace {

constexpr double kSlowRenderRatio = 0.9;

}  // namespace

ReceiveStatisticsLine FormatReceiveStatistics(const std::optional<orvan::OrvanRTCCallStatsObjc>& stats,
                                              int encoderFps) {
  ReceiveStatisticsLine line;
  if (!stats || stats->width <= 0) return line;
  char render[16] = "--";
  if (stats->renderFps >= 0) std::snprintf(render, sizeof render, "%.0f", stats->renderFps);
  char text[160];
  std::snprintf(text, sizeof text, "%dx%d  %.1f Mbps  解码 %.0f fps  显示 %s fps", stats->width, stats->height,
                stats->videoBitrateKbps / 1000.0, stats->fps, render);
  line.text = text;
  line.red = stats->renderFps >= 0 && encoderFps >= 1 && stats->renderFps < kSlowRenderRatio * encoderFps;
  return line;
}

std::string FormatStatisticsBox(const std::optional<orvan::OrvanRTCCallStatsObjc>& stats, long elapsedSeconds) {
  if (!stats || stats->width < 1) return {};
  std::string route;
  if (!stats->localCandidateType.empty() || !stats->remoteCandidateType.empty()) {
    const bool relay = stats->localCandidateType == "relay" || stats->remoteCandidateType == "relay";
    std::string transport;
    for (char c : stats->mediaTransport) transport.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    route = (transport.empty() ? "" : transport + " ") + (relay ? "RELAY" : "LAN") + "\n";
  }
  const long seconds = elapsedSeconds < 0 ? 0 : elapsedSeconds;
  char text[320];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld\n%s%dx%d %s\n%.0f fps\n%d Kbps\n%.0f ms\n%.1f%% loss", seconds / 3600,
                seconds / 60 % 60, seconds % 60, route.c_str(), stats->width, stats->height, stats->videoCodec.c_str(),
                stats->renderFps >= 0 ? stats->renderFps : stats->fps, stats->videoBitrateKbps, stats->rttMs,
                stats->packetLossRate * 100);
  return text;
}

std::string FormatSendStatistics(const std::optional<orvan::OrvanRTCCallStatsObjc>& stats) {
  if (!stats) return "[host][上行] 拿不到统计";
  char text[256];
  std::snprintf(text, sizeof text, "[host][上行] 视频 %dkbps %dx%d@%.0ffps (%s) | 音频 %dkbps (%s) | rtt %.0fms 丢包 %.1f%%",
                stats->videoBitrateKbps, stats->width, stats->height, stats->fps,
                stats->videoCodec.empty() ? "?" : stats->videoCodec.c_str(), stats->audioBitrateKbps,
                stats->audioCodec.empty() ? "?" : stats->audioCodec.c_str(), stats->rttMs,
                stats->packetLossRate * 100);
  return text;
}

}  // namespace kestov
