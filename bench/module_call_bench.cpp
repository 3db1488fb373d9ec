// A kernel call from an application-module thread (an empty platform
// request, and a request with an argument block copied in and a result
// copied out through the checked copies) against a direct function call,
// measured in the same run. The benchmarks run on a thread of a loaded
// module inside the simulated kernel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_kernel.h"
#include "file_seam.h"
#include "hw/hw.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kSelftestTick = 0x10539, kSelftestQuery = 0x1053A;
constexpr uint32_t kModuleId = 0x42454E43, kDataBytes = 4096;
constexpr uint32_t kBodyPriority = 120, kBodyStackBytes = 16384;  // the thread that loads the module

rtos_module_instance *g_module;
std::atomic<bool> g_done{false};


__attribute__((noinline)) int32_t direct_target(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2) {
  benchmark::DoNotOptimize(p0);
  return (int32_t)(request + p1 + p2);
}
int32_t (*volatile g_direct)(uint32_t, uintptr_t, uintptr_t, uintptr_t) = direct_target;

// Nanoseconds per direct call, from the baseline benchmark of this run.
double g_direct_ns;

double ns_per_iter(std::chrono::steady_clock::time_point t0, const benchmark::State &state) {
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return state.iterations() ? ns / (double)state.iterations() : 0;
}

void report_ratio(benchmark::State &state, double ns) {
  if (g_direct_ns > 0) state.counters["x_direct_call"] = ns / g_direct_ns;
}

void BM_DirectCall(benchmark::State &state) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(g_direct(kSelftestTick, 0, 0, PLIX_NO_ARGS));
  g_direct_ns = ns_per_iter(t0, state);
}

void BM_KernelCallEmpty(benchmark::State &state) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(rtos_module_kernel_call(kSelftestTick, 0, 0, PLIX_NO_ARGS));
  report_ratio(state, ns_per_iter(t0, state));
}

// Ten argument words copied in, four result bytes copied out.
void BM_KernelCallCopyInOut(benchmark::State &state) {
  auto *data = reinterpret_cast<uintptr_t *>(g_module->data_start);
  uintptr_t *args = data;
  auto *out = reinterpret_cast<uint32_t *>(data + PLIX_ARG_WORDS);
  std::memset(args, 0, PLIX_ARG_WORDS * sizeof(uintptr_t));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtos_module_kernel_call(kSelftestQuery, reinterpret_cast<uintptr_t>(out), 0,
                                                     reinterpret_cast<uintptr_t>(args)));
  }
  report_ratio(state, ns_per_iter(t0, state));
}

BENCHMARK(BM_DirectCall);
BENCHMARK(BM_KernelCallEmpty);
BENCHMARK(BM_KernelCallCopyInOut);

void bench_thread(uintptr_t) {
  benchmark::RunSpecifiedBenchmarks();
  g_done = true;
}

void body(void *) {
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  g_module = reinterpret_cast<rtos_module_instance *>(record);
  if (!testsupport::module_host_up() ||
      testsupport::tiny_module_start(g_module, testsupport::tiny_module_image(kModuleId, kDataBytes), "bench",
                                     "/datatx/bench.bin") != 0 ||
      rtos_module_thread_create(g_module, "bench", bench_thread, 0, 100, nullptr) != 0)
    rtos_kernel_stop(1);
  while (!g_done) zelt_sleep(1);
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  hw_board_init();
  const int rc = bench::run_on_kernel_thread(
      {.name = "bench_body", .priority = kBodyPriority, .stack_bytes = kBodyStackBytes, .body = body});
  benchmark::Shutdown();
  return rc;
}
