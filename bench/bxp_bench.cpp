// Messaging round trips through the whole stack: the client encodes a
// device-management identity request, the IPC router and G-Link carry it
// over shared memory to the modem stand-in, whose service answers, and the
// response is decoded back. Reports round trips and message bytes per
// second, beside a baseline in the same run: the same request and response
// bytes handed between two host threads through a mutex and condition
// variable. Prints the ratio of the two.
#include <benchmark/benchmark.h>

#include "bench_kernel.h"
#include "bench_ping_pong.h"
#include "bench_ratio.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bxp_client.h"
#include "messaging_stack.h"
#include "bxp_csi.h"
#include "dms_service_v01.h"
#include "dsr.h"
#include "glink.h"
#include "hw/hw.h"
#include "ipc_router.h"
#include "modem/modem.h"
#include "rtos/rtos.h"
#include "smem.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kRequestBytes = BXP_HEADER_SIZE;
bxp_client_handle g_client;
uint32_t g_response_bytes;

void BM_BxpIdentityRoundTrip(benchmark::State &st) {
  dms_get_device_identity_resp_msg_v01 r;
  for (auto _ : st) {
    if (bxp_client_send_msg_sync(g_client, DMS_GET_DEVICE_IDENTITY_REQ_V01, nullptr, 0, &r, sizeof r, kTimeoutMs) !=
        BXP_NO_ERR)
      st.SkipWithError("identity request failed");
    benchmark::DoNotOptimize(r.imei[0]);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * (kRequestBytes + g_response_bytes));
}
BENCHMARK(BM_BxpIdentityRoundTrip)->UseRealTime();

void BM_BaselineThreadPingPong(benchmark::State &st) {
  bench::thread_ping_pong(st, kRequestBytes, g_response_bytes);
}
BENCHMARK(BM_BaselineThreadPingPong)->UseRealTime();

using bench::RatioReporter;
RatioReporter g_reporter;

void bench_thread(void *) {
  modem_config c;
  modem_config_default(&c);
  if (modem_start(&c) != 0) rtos_kernel_stop(1);
  testsupport::messaging_stack_init();
  if (bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr, nullptr, nullptr,
                           kTimeoutMs, &g_client) != BXP_NO_ERR) {
    std::fprintf(stderr, "bxp_bench: device-management service not found\n");
    rtos_kernel_stop(1);
  }
  // The size of the encoded answer, for bytes per second.
  uint8_t raw[512];
  uint32_t n = 0;
  if (bxp_client_send_raw_msg_sync(g_client, DMS_GET_DEVICE_IDENTITY_REQ_V01, nullptr, 0, raw, sizeof raw, &n,
                                   kTimeoutMs) == BXP_NO_ERR)
    g_response_bytes = n + BXP_HEADER_SIZE;
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  const double stack = g_reporter.ns_per_iter["BM_BxpIdentityRoundTrip/real_time"];
  const double base = g_reporter.ns_per_iter["BM_BaselineThreadPingPong/real_time"];
  if (stack > 0 && base > 0)
    std::printf("bxp round trip / thread ping-pong baseline: %.1fx (%.0f round trips/s, %u bytes each)\n",
                stack / base, 1e9 / stack, kRequestBytes + g_response_bytes);
  bxp_client_release(g_client);
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  hw_board_init();
  return bench::run_on_kernel_thread(
      {.name = "bxp_bench", .priority = 100, .stack_bytes = 16384, .body = bench_thread, .virtual_time = false});
}
