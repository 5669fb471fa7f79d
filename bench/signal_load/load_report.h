// The output of a run: one line per figure ("rooms.paced.latency_p99 0.84 ms"),
// kept by name for the closing comparison with the one-I/O-thread figures.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orvan::bench {

class LoadReport {
 public:
  void figure(const std::string& name, double value, const std::string& unit, int decimals = 0);
  void note(const std::string& name, const std::string& text);
  std::optional<double> value(const std::string& name) const;
  // The comparison line: earlier figures, this run's baseline and rooms figures, ratios, goal.
  void printComparison() const;

 private:
  std::map<std::string, double> values_;
};

}  // namespace orvan::bench
