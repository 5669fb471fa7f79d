// Text helpers shared by both sides of a transfer: printf-style formatting of
// the log and status lines, whole percents and rates. Free-threaded.
#pragma once

#include <cstdint>
#include <string>

namespace kestov {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// done × 100 / total as an integer; `empty` for a total of 0.
int PercentOf(uint64_t done, uint64_t total, int empty = 0);

// Megabits per second for `bytes` over `seconds`; 0 when no time passed.
double MegabitsPerSecond(uint64_t bytes, double seconds);

}  // namespace kestov

namespace kestov {

// A byte count as the transfer box shows it: "%.2f GB" from 1 GiB, "%.0f KB"
// below 1 MiB, else "%.1f MB".
std::string FormatTransferBytes(uint64_t bytes);

// The transfer box's detail line: "<done> / <total>  <percent>%", then, with
// a rate (mbps >= 0), "  ·  <rate> Mbps" and, while bytes remain and the
// rate is not 0, "  ·  剩余 <time>" (the time left at that rate).
std::string FormatTransferDetail(uint64_t done, uint64_t total, double mbps);

}  // namespace kestov
