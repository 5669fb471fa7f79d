// What the QoE records say about the machine while a session runs: the
// network type of the default route and the process's own load, read from
// /proc and /sys.
#pragma once

#include <cstdint>
#include <string>

#include "qoe/qoe_fields.h"

namespace orvan::qoe {

// Where the figures are read from; tests point these at files of their own.
struct QoePlatformSources {
  std::string procRoot = "/proc";
  std::string sysClassNet = "/sys/class/net";
};

// WIFI for a wireless default-route interface, ETHERNET for a wired one,
// OTHER for any other; UNKNOWN without a default route.
QoeNetworkType qoeCurrentNetworkType(const QoePlatformSources& sources = QoePlatformSources());

// Kept by the caller between two samples.
struct QoeCpuSampleState {
  double processCpuSeconds = 0;
  double uptimeSeconds = 0;
  uint64_t busyTicks = 0;
  uint64_t totalTicks = 0;
  bool valid = false;
};

// Each figure -1 when it could not be measured; the percentages need a
// previous sample in `state`.
struct QoeProcessMetrics {
  double appCpu = -1;
  double systemCpu = -1;
  double memoryMb = -1;
  int32_t threadCount = -1;
};

QoeProcessMetrics qoeSampleProcessMetrics(QoeCpuSampleState& state,
                                          const QoePlatformSources& sources = QoePlatformSources());

}  // namespace orvan::qoe
