// The power-resource graph against what it stands for, in one run:
//   - a synchronous required request alternating two values on a resource
//     of the max plugin, against the same driver call under a kernel mutex;
//   - a remote request of a resource over "/protocol/rpm/rpm" to the power
//     processor's stand-in, against rpm_post_request plus rpm_barrier with
//     the same key/value bytes;
//   - a clock's frequency switched between two plan entries through the
//     clock driver (DalClock_SetClockFrequency: plan look-up, the source
//     chain switched over, the voltage votes, the multiplexer), against the
//     same two multiplexer settings written through the hardware layer.
// Every benchmark runs on one kernel thread of the booted kernel; the
// ratio of each to its baseline (medians over the repetitions) is printed
// after the run (above 1: slower).
#include <benchmark/benchmark.h>

#include <cstring>

#include "DDIClock.h"
#include "bench_kernel.h"
#include "bench_ratio.h"
#include "dsr.h"
#include "glink.h"
#include "hw/hw.h"
#include "kvp.h"
#include "modem/modem.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "rpmclient.h"
#include "rtos/rtos.h"
#include "xport_rpm.h"
#include "zelt.h"

namespace {

constexpr uint32_t kBenchPriority = 100;
constexpr uint32_t kStackBytes = 65536;
constexpr uint32_t kClk = RPM_FOURCC('c', 'l', 'k', 'b');
constexpr uint32_t kKhz = RPM_FOURCC('K', 'H', 'z', 0);
constexpr uint32_t kMax = RPM_FOURCC('m', 'a', 'x', 0);
constexpr uint32_t kBenchId = 9;

volatile npa_resource_state g_sink;
npa_resource_state driver(npa_resource *, npa_client *, npa_resource_state s) {
  g_sink = s;
  return s;
}
npa_resource_definition g_res = {"/bench/max", "units", 1000, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_node = {"/bench/max", driver, 0, nullptr, 0, nullptr, 1, &g_res};
npa_client_handle g_local;
npa_remote_resource_definition g_remote = {"/bench/remote", "clkb\x09\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
                                           npa_remote_resource_local_aggregation_driver_fcn, "KHz", 1000000, 0, nullptr,
                                           nullptr};
npa_client_handle g_remote_client;

void BM_NpaRequiredRequest(benchmark::State &state) {
  uint32_t v = 1;
  for (auto _ : state) {
    npa_issue_required_request(g_local, v);
    v ^= 3;  // 1, 2, 1, ...
  }
}
BENCHMARK(BM_NpaRequiredRequest);

void BM_BaselineDriverUnderMutex(benchmark::State &state) {
  static zelt_mutex_t m;
  static bool made = zelt_pimutex_init(&m) == 0;
  (void)made;
  uint32_t v = 1;
  for (auto _ : state) {
    zelt_pimutex_lock(&m);
    driver(nullptr, nullptr, v);
    zelt_pimutex_unlock(&m);
    v ^= 3;
  }
}
BENCHMARK(BM_BaselineDriverUnderMutex);

void BM_NpaRemoteRequest(benchmark::State &state) {
  uint32_t v = 100;
  for (auto _ : state) {
    npa_issue_required_request(g_remote_client, v);
    v ^= 300;  // 100, 200, ...
  }
}
BENCHMARK(BM_NpaRemoteRequest);

void BM_BaselineRpmPostAndBarrier(benchmark::State &state) {
  kvp_t *k = kvp_create(24);
  uint32_t v = 100;
  const uint32_t max = 1000000;
  for (auto _ : state) {
    kvp_reset(k);
    kvp_put(k, kKhz, 4, &v);
    kvp_put(k, kMax, 4, &max);
    rpm_barrier(rpm_post_request(RPM_ACTIVE_SET, kClk, kBenchId + 1, k));
    v ^= 300;
  }
  kvp_destroy(k);
}
BENCHMARK(BM_BaselineRpmPostAndBarrier);

// 19.2 MHz from the crystal and 48 MHz from the global PLL by M/N: each
// switch moves the domain between two sources.
constexpr const char *kUartClock = "gcc_blsp1_uart1_apps_clk";
const DalDriverRecord *const kClockDrivers[] = {&clock_dal_driver};
const DalDriverList kClockDriverList{1, kClockDrivers};
DalDeviceHandle *g_clock = nullptr;
ClockIdType g_uart = 0;

void BM_ClockSetFrequency(benchmark::State &state) {
  uint32_t result = 0, i = 0;
  for (auto _ : state) {
    const uint32_t hz = (i++ & 1) ? 48000000u : 19200000u;
    benchmark::DoNotOptimize(DalClock_SetClockFrequency(g_clock, g_uart, hz, CLOCK_FREQUENCY_HZ_EXACT, &result));
  }
}
BENCHMARK(BM_ClockSetFrequency);

void BM_BaselineHalMux(benchmark::State &state) {
  HAL_clk_ClockDomainDesc *d = nullptr;
  for (HAL_clk_ClockDomainDesc *p = HAL_clk_GetNextClockDomain(nullptr); p && !d; p = HAL_clk_GetNextClockDomain(p))
    for (uint32_t k = 0; HAL_clk_ClockDesc *c = HAL_clk_GetNextClockInDomain(p, k); k++)
      if (std::strcmp(c->name, kUartClock) == 0) d = p;
  const HAL_clk_ClockMuxConfigType xo{HAL_CLK_SOURCE_XO, 2, 0, 0, 0}, pll{HAL_CLK_SOURCE_GPLL0, 2, 3, 50, 50};
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(HAL_clk_ConfigClockMux(d, (i++ & 1) ? &pll : &xo));
}
BENCHMARK(BM_BaselineHalMux);

bench::RatioReporter g_reporter;

void bench_thread(void *) {
  dsr_init();
  npa_init();
  glink_init();
  xport_rpm_init();
  rpm_init();
  npa_define_node(&g_node, nullptr, nullptr, nullptr);
  g_local = npa_create_sync_client("/bench/max", "bench", NPA_CLIENT_REQUIRED);
  npa_remote_define_resource_cb(&g_remote, nullptr, nullptr);
  g_remote_client = npa_create_sync_client("/bench/remote", "bench", NPA_CLIENT_REQUIRED);
  if (!g_local || !g_remote_client) rtos_kernel_stop(2);
  DALSYS_Init();
  (void)DALSYS_RegisterDriverList(&kClockDriverList);
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_clock) != 0 || DalClock_GetClockId(g_clock, kUartClock, &g_uart) != 0 ||
      DalClock_EnableClock(g_clock, g_uart) != 0)
    rtos_kernel_stop(3);
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  hw_board_init();
  modem_hw_install();
  if (rpm_standin_start() != 0) return 1;
  const int rc = bench::run_on_kernel_thread({.name = "npa_bench", .priority = kBenchPriority,
                                              .stack_bytes = kStackBytes, .body = bench_thread, .virtual_time = false});
  g_reporter.print_ratio("required request, max plugin / driver under a mutex", "BM_NpaRequiredRequest",
                         "BM_BaselineDriverUnderMutex");
  g_reporter.print_ratio("remote request / rpm_post_request + rpm_barrier", "BM_NpaRemoteRequest",
                         "BM_BaselineRpmPostAndBarrier");
  g_reporter.print_ratio("clock frequency switch, driver / multiplexer through the hardware layer",
                         "BM_ClockSetFrequency", "BM_BaselineHalMux");
  std::fflush(stdout);
  return rc;
}
