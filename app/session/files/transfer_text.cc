#include "session/files/transfer_text.h"

#include <cstdarg>
#include <cstdio>

namespace kestov {

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (size > 0) {
    out.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(size));
  }
  va_end(args);
  return out;
}

int PercentOf(uint64_t done, uint64_t total, int empty) {
  if (total == 0) return empty;
  return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
}

double MegabitsPerSecond(uint64_t bytes, double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<double>(bytes) * 8 / 1000000.0 / seconds;
}

}  // namespace kestov

namespace kestov {
namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::string FormatTimeLeft(double seconds) {
  const auto whole = static_cast<uint64_t>(seconds + 0.5);
  if (whole < 60) return FormatText("%llu 秒", static_cast<unsigned long long>(whole));
  if (whole < 3600) {
    return FormatText("%llu 分 %02llu 秒", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
  }
  return FormatText("%llu 小时 %02llu 分", static_cast<unsigned long long>(whole / 3600),
                    static_cast<unsigned long long>(whole % 3600 / 60));
}

}  // namespace

std::string FormatTransferBytes(uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (value >= kGiB) return FormatText("%.2f GB", value / kGiB);
  if (value < kMiB) return FormatText("%.0f KB", value / kKiB);
  return FormatText("%.1f MB", value / kMiB);
}

std::string FormatTransferDetail(uint64_t done, uint64_t total, double mbps) {
  std::string text = FormatTransferBytes(done) + " / " + FormatTransferBytes(total) + "  " +
                     std::to_string(PercentOf(done, total)) + "%";
  if (mbps < 0) return text;
  text += FormatText("  ·  %.1f Mbps", mbps);
  if (mbps > 0 && done < total) {
    text += "  ·  剩余 " + FormatTimeLeft(static_cast<double>(total - done) * 8 / (mbps * 1000000.0));
  }
  return text;
}

}  // namespace kestov
