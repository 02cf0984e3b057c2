// Repetitions of a side-by-side benchmark report their spread: with
// --benchmark_repetitions=N, the aggregates "min" and "max" join mean and median.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace ml::bench {

inline void with_spread(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

}  // namespace ml::bench
