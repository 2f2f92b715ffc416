#pragma once
// Order statistics of the figures the benchmarks collect.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace BenchSupport {

// The value at `share` (0 to 1) of the sorted values; 0 for none.
inline double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

}  // namespace BenchSupport
