// Reference and ours measured in turns, and the spread of their per-round
// ratios. On a shared machine one run of each proves little: a neighbour's
// build or a CPU that was asleep moves one figure and not the other. Measured
// in turns, both see the same machine round by round, and the median of the
// per-round ratios is moved by no single lucky or unlucky run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_percentile.h"

namespace orvan::bench {

// Rounds a figure is measured over unless the command line says otherwise.
constexpr int kDefaultRounds = 5;

// The rounds of a command whose only argument is an optional ROUNDS; 0 after
// printing the usage when the command line is anything else.
inline int RoundsFromCommandLine(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
  if (rounds < 1 || argc > 2) {
    std::fprintf(stderr, "usage: %s [ROUNDS]  (default %d)\n", argv[0], kDefaultRounds);
    return 0;
  }
  return rounds;
}

// Median, quartiles and range of a set of figures.
struct Spread {
  size_t count = 0;
  double median = 0;
  double q1 = 0;
  double q3 = 0;
  double min = 0;
  double max = 0;
};

inline Spread SpreadOf(const std::vector<double>& values) {
  Spread spread;
  spread.count = values.size();
  spread.median = Percentile(values, 0.5);
  spread.q1 = Percentile(values, 0.25);
  spread.q3 = Percentile(values, 0.75);
  spread.min = Percentile(values, 0.0);
  spread.max = Percentile(values, 1.0);
  return spread;
}

// "1.23 (IQR 1.10-1.30, range 1.02-1.41, 5 rounds)".
inline std::string Describe(const Spread& spread, int decimals = 2) {
  char text[160];
  std::snprintf(text, sizeof text, "%.*f (IQR %.*f-%.*f, range %.*f-%.*f, %zu rounds)", decimals,
                spread.median, decimals, spread.q1, decimals, spread.q3, decimals, spread.min,
                decimals, spread.max, spread.count);
  return text;
}

// numerators[i] / denominators[i] for every round where both are positive.
inline std::vector<double> Ratios(const std::vector<double>& numerators,
                                  const std::vector<double>& denominators) {
  std::vector<double> ratios;
  for (size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
    if (numerators[i] > 0 && denominators[i] > 0) ratios.push_back(numerators[i] / denominators[i]);
  }
  return ratios;
}

// Runs `rounds` rounds of every measurement, one after the other. The order
// turns each round (A B C, then B C A, ...), so that no measurement always
// runs first on a cold machine or always right after another. A measurement
// gets the round's number and answers false when it failed, which ends the
// runs: false is returned.
inline bool RunInTurns(int rounds, const std::vector<std::function<bool(int round)>>& measurements) {
  const size_t count = measurements.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < count; ++i) {
      if (!measurements[(static_cast<size_t>(round) + i) % count](round)) return false;
    }
  }
  return true;
}

}  // namespace orvan::bench
