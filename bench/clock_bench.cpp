// A clock's frequency switched between two plan entries through the clock
// driver (DalClock_SetClockFrequency: plan look-up, the source chain
// switched over, the voltage votes, the multiplexer) against the same two
// multiplexer settings written directly through the hardware layer, in the
// same run, on one kernel thread over the clock controller's model. The
// ratio is what the driver's bookkeeping costs on top of the registers.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "DDIClock.h"
#include "bench_kernel.h"
#include "bench_ratio.h"
#include "hw/hw.h"
#include "npa.h"
#include "rtos/rtos.h"

namespace {

constexpr uint32_t kBenchPriority = 100;
constexpr uint32_t kStackBytes = 32768;
constexpr const char *kClock = "gcc_blsp1_uart1_apps_clk";

const DalDriverRecord *const kDrivers[] = {&clock_dal_driver};
const DalDriverList kDriverList{1, kDrivers};

DalDeviceHandle *g_clock = nullptr;
ClockIdType g_uart = 0;

// 19.2 MHz from the crystal and 48 MHz from the global PLL by M/N: each
// switch moves the domain between two sources.
void BM_DriverSetClockFrequency(benchmark::State &state) {
  uint32_t result = 0, i = 0;
  for (auto _ : state) {
    const uint32_t hz = (i++ & 1) ? 48000000u : 19200000u;
    benchmark::DoNotOptimize(DalClock_SetClockFrequency(g_clock, g_uart, hz, CLOCK_FREQUENCY_HZ_EXACT, &result));
  }
}
BENCHMARK(BM_DriverSetClockFrequency);

void BM_BaselineHalMux(benchmark::State &state) {
  HAL_clk_ClockDomainDesc *d = nullptr;
  for (HAL_clk_ClockDomainDesc *p = HAL_clk_GetNextClockDomain(nullptr); p && !d; p = HAL_clk_GetNextClockDomain(p))
    for (uint32_t k = 0; HAL_clk_ClockDesc *c = HAL_clk_GetNextClockInDomain(p, k); k++)
      if (__builtin_strcmp(c->name, kClock) == 0) d = p;
  const HAL_clk_ClockMuxConfigType xo{HAL_CLK_SOURCE_XO, 2, 0, 0, 0}, pll{HAL_CLK_SOURCE_GPLL0, 2, 3, 50, 50};
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(HAL_clk_ConfigClockMux(d, (i++ & 1) ? &pll : &xo));
}
BENCHMARK(BM_BaselineHalMux);

bench::RatioReporter g_reporter;

void bench_thread(void *) {
  npa_init();
  DALSYS_Init();
  (void)DALSYS_RegisterDriverList(&kDriverList);
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_clock) != 0 || DalClock_GetClockId(g_clock, kClock, &g_uart) != 0 ||
      DalClock_EnableClock(g_clock, g_uart) != 0) {
    std::fprintf(stderr, "clock_bench: the clock driver did not start\n");
    rtos_kernel_stop(1);
  }
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  hw_board_init();
  const int rc = bench::run_on_kernel_thread(
      {.name = "clock_bench", .priority = kBenchPriority, .stack_bytes = kStackBytes, .body = bench_thread});
  g_reporter.print_ratio("clock frequency switch, driver / multiplexer through the hardware layer",
                         "BM_DriverSetClockFrequency", "BM_BaselineHalMux");
  std::fflush(stdout);
  return rc;
}
