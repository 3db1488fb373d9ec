// A real-time printf record with four arguments into a named log against
// snprintf of the same line into a buffer, in the same run: the log stores
// the format's address and the words, the baseline formats the text, so the
// ratio shows what leaving the formatting to the reader saves. Both run on
// one kernel thread (the log's lock is a kernel mutex).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ULogFront.h"
#include "bench_kernel.h"
#include "bench_ratio.h"
#include "hw/hw.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kBenchPriority = 100;
constexpr uint32_t kStackBytes = 16384;
constexpr uint32_t kLogBytes = 16384;
const char kLine[] = "channel %d state %u intents %x size %d";

ULogHandle g_log = nullptr;

void BM_ULogFrontPrintf4(benchmark::State &state) {
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ULogFront_RealTimePrintf(g_log, 4, kLine, (int)i, i, i * 3, 512));
    i++;
  }
}
BENCHMARK(BM_ULogFrontPrintf4);

void BM_BaselineSnprintf4(benchmark::State &state) {
  char line[256];
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(line, sizeof line, kLine, (int)i, i, i * 3, 512));
    benchmark::ClobberMemory();
    i++;
  }
}
BENCHMARK(BM_BaselineSnprintf4);

bench::RatioReporter g_reporter;

void bench_thread(void *) {
  ULogFront_RealTimeInit(&g_log, "bench", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hw_board_init();  // the firmware heap lives in simulated RAM
  const int rc = bench::run_on_kernel_thread(
      {.name = "ulog_bench", .priority = kBenchPriority, .stack_bytes = kStackBytes, .body = bench_thread,
       .builtin_tick = false});
  g_reporter.print_ratio("real-time printf, 4 arguments / snprintf", "BM_ULogFrontPrintf4", "BM_BaselineSnprintf4");
  std::fflush(stdout);
  return rc;
}
