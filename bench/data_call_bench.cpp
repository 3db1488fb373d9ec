// Data calls inside the booted image on the host clock: one iteration is a
// call set up to event 1 and torn down to event 2 (a start, the modem's
// answer and connected status, the link configured on the IP stack, then
// the stop, its answer and the disconnected status), beside the identity
// request round trip of bxp_bench.cpp to the same modem in the same run
// (messaging alone). Prints the ratio of the two and calls per second.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_ratio.h"
#include "bxp_client.h"
#include "dms_service_v01.h"
#include "dss.h"
#include "image_bench.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kEventWaitTicks = 500;  // 5 s of the kernel tick
zelt_signal_t g_events;

void on_event(dss_hndl, void *, int event, dss_evt_payload_t *) { zelt_signal_set(&g_events, 1u << event); }

bool wait_event(int event) {
  uint32_t bits = 0;
  return zelt_signal_wait_timed(&g_events, 1u << event, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                (uint64_t)kEventWaitTicks * ZELT_TICKS_PER_KERNEL_TICK) == ZELT_EOK;
}

void BM_CallUpAndDown(benchmark::State &st) {
  dss_hndl h = 0;
  if (dss_get_data_srvc_hndl(on_event, nullptr, &h) != 0) return st.SkipWithError("no handle");
  const char apn[] = "internet";
  dss_call_param_value_t v{apn, sizeof apn - 1};
  dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_APN_NAME_E, &v);
  for (auto _ : st) {
    if (dss_start_data_call(h) != 0 || !wait_event(DSS_EVT_NET_CONN)) return st.SkipWithError("no call up");
    if (dss_stop_data_call(h) != 0 || !wait_event(DSS_EVT_NET_NO_NET)) return st.SkipWithError("no call down");
  }
  dss_rel_data_srvc_hndl(h);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CallUpAndDown)->UseRealTime();

void BM_BaselineIdentityRoundTrip(benchmark::State &st) {
  bxp_client_handle c = 0;
  if (bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr, nullptr, nullptr,
                           kTimeoutMs, &c) != BXP_NO_ERR)
    return st.SkipWithError("no device-management client");
  dms_get_device_identity_resp_msg_v01 r;
  for (auto _ : st) {
    if (bxp_client_send_msg_sync(c, DMS_GET_DEVICE_IDENTITY_REQ_V01, nullptr, 0, &r, sizeof r, kTimeoutMs) !=
        BXP_NO_ERR)
      return st.SkipWithError("identity request failed");
    benchmark::DoNotOptimize(r.imei[0]);
  }
  bxp_client_release(c);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BaselineIdentityRoundTrip)->UseRealTime();

bench::RatioReporter g_reporter;

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rc = bench::run_benchmarks_in_image(
      g_reporter, [] { zelt_signal_init(&g_events); }, [] { zelt_signal_destroy(&g_events); });
  g_reporter.print_ratio("call up and down / identity round trip", "BM_CallUpAndDown/real_time",
                         "BM_BaselineIdentityRoundTrip/real_time");
  const auto it = g_reporter.ns_per_iter.find("BM_CallUpAndDown/real_time");
  if (it != g_reporter.ns_per_iter.end() && it->second > 0)
    std::printf("data calls up and down: %.0f per second\n", 1e9 / it->second);
  std::fflush(stdout);
  benchmark::Shutdown();
  return rc;
}
