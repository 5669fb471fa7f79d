// The uplink of a MESH call: what is sent to every peer, as one record.
#pragma once

#include <map>
#include <string>

#include "orvan/stream_stats.h"

namespace orvan {

// Rates added, RTT and loss rate the worst, lost and sent packets added (-1
// once either side is unknown); every other field is the first peer's (the
// smallest peer id). An empty map gives an empty record.
StreamStats sumMeshUplinks(const std::map<std::string, StreamStats>& perPeer);

}  // namespace orvan
