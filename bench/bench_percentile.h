// Percentiles of benchmark samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvan::bench {

// The `fraction` percentile (0.5 the median) of `values`, interpolated
// between neighbours; 0 when there are none (a run that measured nothing).
inline double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = fraction * static_cast<double>(values.size() - 1);
  const auto low = static_cast<size_t>(rank);
  const size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

}  // namespace orvan::bench
