// A real-time printf record with four arguments into a named log against
// snprintf of the same line into a buffer, in the same run: the log stores
// the format's address and the words, the baseline formats the text, so the
// ratio shows what leaving the formatting to the reader saves. Both run on
// one kernel thread (the log's lock is a kernel mutex).
//
// A trace event with two words, enabled (the filter passes it and the STM
// takes its four stores into the ETF ring) and disabled (the filter's test
// alone), against an empty call of the same shape.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "DALProp.h"
#include "DALSys.h"
#include "ULogFront.h"
#include "bench_kernel.h"
#include "bench_ratio.h"
#include "hw/hw.h"
#include "hw/trace.h"
#include "rtos/rtos.h"
#include "vorx.h"
#include "vorx_dal.h"

extern const DalPropInfoEntry bench_devcfg_table[];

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

constexpr uint32_t kEnabledEvent = 5, kDisabledEvent = 6;

void BM_TraceEventEnabled(benchmark::State &state) {
  uint32_t i = 0;
  for (auto _ : state) vorx_trace_event(kEnabledEvent, 2, i++, 7u);
}
BENCHMARK(BM_TraceEventEnabled);

void BM_TraceEventDisabled(benchmark::State &state) {
  uint32_t i = 0;
  for (auto _ : state) vorx_trace_event(kDisabledEvent, 2, i++, 7u);
}
BENCHMARK(BM_TraceEventDisabled);

__attribute__((noinline)) void empty_event(uint32_t, uint32_t, ...) { benchmark::ClobberMemory(); }
void BM_BaselineEmptyCall(benchmark::State &state) {
  uint32_t i = 0;
  for (auto _ : state) empty_event(kEnabledEvent, 2, i++, 7u);
}
BENCHMARK(BM_BaselineEmptyCall);

// The STM and its stimulus ports as the image's device configuration has
// them, the STM and the ETF on.
const DalDriverRecord *const kDrivers[] = {&vorx_stm_dal_driver};
const DalDriverList kDriverList{1, kDrivers};
// From ulog_bench.devcfg; the SOC version register names chip 0x2013.
uint32_t soc_version(void *, uint32_t) { return 0x20130100u; }

void trace_setup() {
  DALSYS_Init();
  (void)DALSYS_RegisterDriverList(&kDriverList);
  hw_mmio_add(DALPROP_HW_VERSION_PA, 4, soc_version, nullptr, nullptr);
  DALSYS_SetPropertyInfoTable(bench_devcfg_table);
  (void)vorx_init();
  (void)tracer_simple();
  DalDeviceHandle *stm = nullptr;
  if (DAL_DeviceAttach(nullptr, VORX_DEVICE_STM_CONFIG, &stm) == 0) (void)vorx_dal_call(stm, VORX_STM_SET_PARAM, 0, 1, 0);
  hw_write32(HW_ETF_BASE + HW_TRACE_LOCK_ACCESS, HW_TRACE_UNLOCK_KEY);
  hw_write32(HW_ETF_BASE + HW_TMC_CTL, 1);
  (void)tracer_output_set(1);
  (void)tracer_entity_enable((int32_t)kEnabledEvent, 1);
}

bench::RatioReporter g_reporter;

void bench_thread(void *) {
  ULogFront_RealTimeInit(&g_log, "bench", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  trace_setup();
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
  g_reporter.print_ratio("trace event, enabled / empty call", "BM_TraceEventEnabled", "BM_BaselineEmptyCall");
  g_reporter.print_ratio("trace event, disabled / empty call", "BM_TraceEventDisabled", "BM_BaselineEmptyCall");
  std::fflush(stdout);
  return rc;
}
