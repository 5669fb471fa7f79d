#include "engine/stats/stream_stats_sum.h"

#include <algorithm>

namespace orvan {
namespace {

int64_t AddKnown(int64_t a, int64_t b) { return a < 0 || b < 0 ? -1 : a + b; }

}  // namespace

StreamStats sumMeshUplinks(const std::map<std::string, StreamStats>& perPeer) {
  if (perPeer.empty()) return {};
  auto it = perPeer.begin();
  StreamStats sum = it->second;
  for (++it; it != perPeer.end(); ++it) {
    const StreamStats& next = it->second;
    sum.videoBitrateKbps += next.videoBitrateKbps;
    sum.audioBitrateKbps += next.audioBitrateKbps;
    sum.targetBitrateKbps += next.targetBitrateKbps;
    sum.rttMs = std::max(sum.rttMs, next.rttMs);
    sum.packetLossRate = std::max(sum.packetLossRate, next.packetLossRate);
    sum.packetsLost = AddKnown(sum.packetsLost, next.packetsLost);
    sum.packets = AddKnown(sum.packets, next.packets);
  }
  return sum;
}

}  // namespace orvan
