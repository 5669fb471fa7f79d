// The arrival times of a frame's packets, as the frame trace and the
// encoded-video dump record them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "api/rtp_packet_infos.h"

namespace orvan::diagnostics {

// Earliest and latest receive time in microseconds of libwebrtc's monotonic
// clock (the frame trace's clock); -1 and -1 without packet information.
inline std::pair<int64_t, int64_t> PacketReceiveRangeUs(const webrtc::RtpPacketInfos& packets) {
  int64_t firstUs = -1;
  int64_t lastUs = -1;
  for (const webrtc::RtpPacketInfo& info : packets) {
    if (!info.receive_time().IsFinite()) continue;
    const int64_t us = info.receive_time().us();
    firstUs = firstUs < 0 ? us : std::min(firstUs, us);
    lastUs = std::max(lastUs, us);
  }
  return {firstUs, lastUs};
}

}  // namespace orvan::diagnostics
