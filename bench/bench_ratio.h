// Benchmarks print their ratio to a baseline measured in the same run:
// this reporter keeps the time per iteration of every run it prints, in
// nanoseconds whatever unit the run reports in.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        ns_per_iter[r.benchmark_name()] = r.GetAdjustedRealTime() * ns_per(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  // "ratio <what>: <fw / baseline>" for two runs of this reporter.
  void print_ratio(const char *what, const std::string &fw, const std::string &base) const {
    auto f = ns_per_iter.find(fw), b = ns_per_iter.find(base);
    if (f == ns_per_iter.end() || b == ns_per_iter.end() || b->second <= 0) return;
    std::printf("ratio %s: %.2f (%.1f ns, baseline %.1f ns)\n", what, f->second / b->second,
                f->second, b->second);
  }

  std::map<std::string, double> ns_per_iter;

 private:
  static double ns_per(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

// Nanoseconds per iteration of a hand-timed loop of n iterations begun at t0.
inline double per_iteration_ns(std::chrono::steady_clock::time_point t0, int64_t n) {
  const auto dt = std::chrono::steady_clock::now() - t0;
  return n ? std::chrono::duration<double, std::nano>(dt).count() / static_cast<double>(n) : 0;
}

}  // namespace bench
