// The benchmarks' guard against the library's crash when a first repetition
// fails (bench_ratio.h, bench::fail and bench::stopped): a benchmark that
// fails its first of three repetitions reports the failure in all three, and
// the benchmark after it is measured as usual. Exit 0 only when the program
// got that far and exactly the failing benchmark gave no figure; before the
// guard it ended with a segmentation fault.
#include <benchmark/benchmark.h>

#include "bench_ratio.h"

namespace {

int g_repetition = 0;

void BM_FailsFirst(benchmark::State &st) {
  if (bench::stopped(st)) return;
  const int r = g_repetition++;
  for (auto _ : st) {
    if (r == 0) {
      bench::fail(st, "the first repetition fails");
      return;
    }
    st.SetIterationTime(0.001);
  }
}
BENCHMARK(BM_FailsFirst)->UseManualTime()->Iterations(1)->Repetitions(3);

void BM_Measured(benchmark::State &st) {
  if (bench::stopped(st)) return;
  for (auto _ : st) st.SetIterationTime(0.001);
}
BENCHMARK(BM_Measured)->UseManualTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool measured = reporter.ns_per_iter.count("BM_Measured/iterations:1/repeats:3/manual_time") == 1;
  return reporter.report_unmeasured() == 1 && measured ? 0 : 1;
}
