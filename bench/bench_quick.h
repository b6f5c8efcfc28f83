#pragma once

// The quick mode that `make test` runs every benchmark in (CORVANE_BENCH_QUICK set): tiny
// workloads and one run of each, so that a benchmark that no longer runs through is seen at once
// instead of at the next `make bench`. Its figures mean nothing; only that they are printed.

#include <benchmark/benchmark.h>

#include <cstdlib>

inline bool quickBench() {
    static const bool quick = std::getenv("CORVANE_BENCH_QUICK") != nullptr;
    return quick;
}

// `full` for a real run, `quick` in the quick mode.
template <typename T> T benchSize(T full, T quick) {
    return quickBench() ? quick : full;
}

// For BENCHMARK(...)->Apply(onceWhenQuick): one iteration and one repetition in the quick mode,
// whatever the benchmark asks for otherwise.
inline void onceWhenQuick(benchmark::internal::Benchmark *benchmark) {
    if (quickBench())
        benchmark->Iterations(1)->Repetitions(1);
}
