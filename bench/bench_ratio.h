// Benchmarks print their ratio to a baseline measured in the same run:
// this reporter keeps the time per iteration of every run it prints, in
// nanoseconds whatever unit the run reports in, and gives each benchmark
// the median over its repetitions (--benchmark_repetitions=N), so one
// noisy repetition does not move the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bench {

// Initialises the library with argv, adding --benchmark_repetitions=N when
// the command line gives none (medians need repetitions).
inline void initialize_with_repetitions(int argc, char **argv, int repetitions) {
  std::vector<char *> args(argv, argv + argc);
  static std::string reps;  // the library may keep pointers into argv
  reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  bool given = false;
  for (int i = 1; i < argc; i++) given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

// The benchmark library (1.7) crashes, with a segmentation fault while it
// works out the statistics, when a benchmark's first repetition fails and
// two later ones succeed: one failed transfer ended the program, and every
// figure of it was lost. So a benchmark that failed once fails its later
// repetitions too. A body that can fail begins with stopped(), which ends
// the repetition with an error after a failed one of the same benchmark,
// and fails through fail(). The library runs an instance's repetitions one
// after another and then hands them to the reporter, and RatioReporter
// clears the mark there, for the next instance.
inline bool &repetition_failed() {
  static bool failed = false;
  return failed;
}
inline void fail(benchmark::State &st, const std::string &why) {
  repetition_failed() = true;
  st.SkipWithError(why.c_str());
}
inline bool stopped(benchmark::State &st) {
  if (!repetition_failed()) return false;
  st.SkipWithError("an earlier repetition of this benchmark failed");
  return true;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    repetition_failed() = false;
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Iteration) seen_.insert(r.benchmark_name());
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        std::vector<double> &all = samples_[r.benchmark_name()];
        all.push_back(r.GetAdjustedRealTime() * ns_per(r.time_unit));
        ns_per_iter[r.benchmark_name()] = median(all);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Benchmarks that ran but gave no figure (every repetition failed or was
  // skipped), each named on stderr; the caller fails the run on any, so a
  // blind benchmark cannot pass.
  size_t report_unmeasured() const {
    size_t n = 0;
    for (const std::string &name : seen_)
      if (!ns_per_iter.count(name)) {
        std::fprintf(stderr, "unmeasured: %s gave no figure\n", name.c_str());
        ++n;
      }
    return n;
  }

  // "ratio <what>: <fw / baseline>" for two runs of this reporter.
  void print_ratio(const char *what, const std::string &fw, const std::string &base) const {
    auto f = ns_per_iter.find(fw), b = ns_per_iter.find(base);
    if (f == ns_per_iter.end() || b == ns_per_iter.end() || b->second <= 0) return;
    std::printf("ratio %s: %.2f (%.1f ns, baseline %.1f ns)\n", what, f->second / b->second,
                f->second, b->second);
  }

  // Median nanoseconds per iteration over the repetitions of each benchmark.
  std::map<std::string, double> ns_per_iter;

  // The median of a set of samples (the mean of the middle two for an even
  // count); 0 for none.
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::set<std::string> seen_;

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

// Registers a manual-time benchmark that reports, one per repetition, the
// samples (seconds) a run took before the benchmarks ran; an empty list is
// an error. samples must outlive the run.
inline void register_samples(const char *name, const std::vector<double> *samples, int64_t bytes) {
  auto next = std::make_shared<size_t>(0);
  benchmark::RegisterBenchmark(name, [samples, bytes, next](benchmark::State &state) {
    for (auto _ : state) {
      if (samples->empty()) {
        state.SkipWithError("no transfer completed");
        break;
      }
      state.SetIterationTime((*samples)[(*next)++ % samples->size()]);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
  })->UseManualTime()->Iterations(1);
}

}  // namespace bench
