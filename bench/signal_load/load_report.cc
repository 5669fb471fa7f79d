#include "load_report.h"

#include <cstdio>

namespace orvan::bench {
namespace {

// The one-I/O-thread server as measured when the load work began.
constexpr double kEarlierSaturated = 54500;   // msg/s, 1,000 clients
constexpr double kEarlierP99Ms = 1.1;         // at 10,000 msg/s, 1,000 clients
constexpr double kEarlierKiBPerConnection = 15;
constexpr double kGoalP99Ms = 10;             // at 10,000 clients

}  // namespace

void LoadReport::figure(const std::string& name, double value, const std::string& unit, int decimals) {
  values_[name] = value;
  std::printf("%s %.*f%s%s\n", name.c_str(), decimals, value, unit.empty() ? "" : " ", unit.c_str());
  std::fflush(stdout);
}

void LoadReport::note(const std::string& name, const std::string& text) {
  std::printf("%s %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

std::optional<double> LoadReport::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void LoadReport::printComparison() const {
  std::string line = "comparison: earlier (one I/O thread) " + std::to_string(static_cast<long>(kEarlierSaturated)) +
                     " msg/s saturated @1000 clients, p99 1.1 ms @10000 msg/s, ~15 KiB/connection";
  char part[256];
  auto saturated = value("baseline.saturated.rate");
  auto p99 = value("baseline.paced.latency_p99");
  auto rss = value("baseline.rss_per_connection");
  auto clients = value("baseline.clients");
  if (saturated && p99 && rss && clients) {
    std::snprintf(part, sizeof part,
                  " | this run @%.0f clients: %.0f msg/s saturated (x%.2f), p99 %.2f ms (x%.2f), %.1f KiB/connection (x%.2f)",
                  *clients, *saturated, *saturated / kEarlierSaturated, *p99, *p99 / kEarlierP99Ms, *rss,
                  *rss / kEarlierKiBPerConnection);
    line += part;
  }
  auto roomsSaturated = value("rooms.saturated.rate");
  auto roomsP99 = value("rooms.paced.latency_p99");
  auto roomsRss = value("rooms.rss_per_connection");
  auto roomsClients = value("rooms.clients");
  auto roomsRate = value("rooms.paced.offered");
  if (roomsSaturated && roomsP99 && roomsRss && roomsClients && roomsRate) {
    std::snprintf(part, sizeof part,
                  " | @%.0f clients: %.0f msg/s saturated, p99 %.2f ms @%.0f msg/s, %.1f KiB/connection; "
                  "goal p99 < %.0f ms at 10000 clients: %s",
                  *roomsClients, *roomsSaturated, *roomsP99, *roomsRate, *roomsRss, kGoalP99Ms,
                  *roomsClients < 10000 ? "not measured (fewer clients)" : *roomsP99 < kGoalP99Ms ? "met" : "missed");
    line += part;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace orvan::bench
