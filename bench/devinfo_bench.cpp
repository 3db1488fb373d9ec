// An item-1 Get (the IMEI) of the device-information service through its
// module request 0x1032D inside the booted image on the host clock, beside
// the serial-number request the service sends for it, made on a bare
// messaging client of the same modem in the same run. Prints the ratio:
// what the request family and the service add to the messaging round trip.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_ratio.h"
#include "bxp_client.h"
#include "device_info.h"
#include "dms_service_v01.h"
#include "image_bench.h"
#include "plix.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kGet = 0x1032D;

void BM_ItemOneThroughTheModuleRequest(benchmark::State &st) {
  uint32_t h = 0;
  if (plix_Device_Info_Init_v2(&h) != 0) return st.SkipWithError("no handle");
  plix_Device_Info_Record rec{};
  uintptr_t args[PLIX_ARG_WORDS] = {reinterpret_cast<uintptr_t>(&rec)};
  // The service answers once its client towards the modem is up, which on a
  // loaded host can come after the start-up groups are done: one Get that
  // works (within kTimeoutMs) before the timed ones.
  constexpr uint32_t kKernelTickMs = 10;
  for (uint32_t waited_ms = 0;
       plix_dispatch(kGet - PLIX_REQUEST_BASE, h, 1, reinterpret_cast<uintptr_t>(args)) != 0;
       waited_ms += kKernelTickMs) {
    if (waited_ms >= kTimeoutMs) return st.SkipWithError("the Get failed");
    zelt_sleep(1);
  }
  for (auto _ : st) {
    if (plix_dispatch(kGet - PLIX_REQUEST_BASE, h, 1, reinterpret_cast<uintptr_t>(args)) != 0)
      return st.SkipWithError("the Get failed");
    benchmark::DoNotOptimize(rec);
  }
  plix_Device_Info_Release_v2(h);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ItemOneThroughTheModuleRequest)->UseRealTime();

void BM_BaselineSerialNumbers(benchmark::State &st) {
  bxp_client_handle c = 0;
  if (bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr, nullptr, nullptr,
                           kTimeoutMs, &c) != BXP_NO_ERR)
    return st.SkipWithError("no device-management client");
  dms_get_device_serial_numbers_resp_msg_v01 r;
  for (auto _ : st) {
    if (bxp_client_send_msg_sync(c, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, nullptr, 0, &r, sizeof r, kTimeoutMs) !=
        BXP_NO_ERR)
      return st.SkipWithError("serial-number request failed");
    benchmark::DoNotOptimize(r.imei[0]);
  }
  bxp_client_release(c);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BaselineSerialNumbers)->UseRealTime();

bench::RatioReporter g_reporter;

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rc = bench::run_benchmarks_in_image(g_reporter);
  g_reporter.print_ratio("item-1 Get through 0x1032D / serial-number round trip",
                         "BM_ItemOneThroughTheModuleRequest/real_time", "BM_BaselineSerialNumbers/real_time");
  std::fflush(stdout);
  benchmark::Shutdown();
  return rc;
}
