// The session's statistics as text: the controller's receive line, shown
// every second, and the host's uplink line, logged every 15 s. Pure
// functions, free-threaded.
#pragma once

#include <optional>
#include <string>

#include "orvan/orvan_rtc_values.h"

namespace kestov {

struct ReceiveStatisticsLine {
  std::string text;  // empty before the first remote frame
  bool red = false;  // the displayed rate fell below 90 % of the encoder's
};

// "<w>x<h>  <Mbps> Mbps  解码 <fps> fps  显示 <fps or --> fps".
ReceiveStatisticsLine FormatReceiveStatistics(const std::optional<orvan::OrvanRTCCallStatsObjc>& stats,
                                              int encoderFps);

// The statistics box of a control window: elapsed time, the route ("UDP LAN",
// "RELAY"...) when known, size and codec, frame rate, bit rate, round trip and
// loss, one per line; empty before the first remote picture.
std::string FormatStatisticsBox(const std::optional<orvan::OrvanRTCCallStatsObjc>& stats, long elapsedSeconds);

// "[host][上行] 视频 ...", or "[host][上行] 拿不到统计" without statistics.
std::string FormatSendStatistics(const std::optional<orvan::OrvanRTCCallStatsObjc>& stats);

}  // namespace kestov
