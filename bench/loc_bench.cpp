// A position indication of the modem's location service (0x50) to a
// platform location client's tracking callback (word 4) through the whole
// location engine (the service client, the fused-location adapter, the
// relay), inside the booted image on the host clock; beside it in the same
// run, the same indication decoded by a bare messaging client of 0x50 with
// a session of its own. One iteration is a new fix on the modem stand-in
// ("modem gnss fix", which reports to every session at once) to the
// callback. Prints medians, p99 and the ratio of the medians: what the
// engine adds to the messaging path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bxp_client.h"
#include "control_from_kernel.h"
#include "image_bench.h"
#include "loc_service_v02.h"
#include "modem/modem_control.h"
#include "plix_loc.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kWaitMs = 5000;

std::atomic<uint32_t> g_engine_reports{0};
std::atomic<uint32_t> g_bare_reports{0};
bxp_client_handle g_bare = 0;
std::vector<double> g_samples[2];  // engine, bare: microseconds per iteration

void none(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}
void on_fix(uintptr_t, uintptr_t record, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  benchmark::DoNotOptimize(reinterpret_cast<const plix_Loc_Location *>(record)->latitude);
  g_engine_reports++;
}
void on_bare_ind(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  if (id != LOC_POSITION_REPORT_IND_V02) return;
  loc_position_report_ind_msg_v02 m{};
  if (bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, &m, sizeof m) == BXP_NO_ERR) g_bare_reports++;
}

// Waits in kernel sleeps until the counter moves past before.
bool wait_past(const std::atomic<uint32_t> &counter, uint32_t before) {
  for (uint32_t i = 0; i < kWaitMs && counter.load() == before; i++) zelt_sleep(1);
  return counter.load() != before;
}

void one_fix_to(benchmark::State &st, const std::atomic<uint32_t> &counter, std::vector<double> &samples) {
  int n = 0;
  for (auto _ : st) {
    const uint32_t before = counter.load();
    const auto t0 = std::chrono::steady_clock::now();
    testsupport::control_from_kernel(n++ % 2 ? "modem gnss fix 45.4642 9.19 122 10 87.5 8"
                                             : "modem gnss fix 45.4643 9.19 122 10 87.5 8");
    if (!wait_past(counter, before)) return st.SkipWithError("no position report");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_FixToEngineCallback(benchmark::State &st) { one_fix_to(st, g_engine_reports, g_samples[0]); }
BENCHMARK(BM_FixToEngineCallback)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BaselineFixToBareClient(benchmark::State &st) { one_fix_to(st, g_bare_reports, g_samples[1]); }
BENCHMARK(BM_BaselineFixToBareClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

bench::RatioReporter g_reporter;
uint32_t g_client = 0;

// The engine's client tracking every second and the bare client's own
// session, each with position reports.
void setup() {
  modem_register_control_commands();
  plix_loc_kcallbacks_t cb{};
  cb.size = sizeof(plix_loc_callbacks_t);
  cb.cb[0] = cb.cb[1] = cb.cb[2] = none;
  cb.cb[PLIX_LOC_CB_TRACKING - 1] = on_fix;
  alignas(4) static uint8_t buf[1024];
  uint32_t session = 0;
  const plix_Loc_Tracking_Options opt{sizeof opt, 1000, 0, 0, {}};
  if (plix_Loc_Init(&g_client, &cb) != 0 || plix_Loc_Set_User_Buffer(g_client, buf, sizeof buf) != 0 ||
      plix_Loc_Start_Tracking(g_client, &opt, &session) != 0)
    std::fprintf(stderr, "loc_bench: no engine client\n");
  if (bxp_client_init_wait(loc_service_object_get(2, 8, 6), BXP_CLIENT_INSTANCE_ANY, on_bare_ind, nullptr, nullptr,
                           kTimeoutMs, &g_bare) != BXP_NO_ERR) {
    std::fprintf(stderr, "loc_bench: no messaging client of 0x50\n");
    return;
  }
  loc_result_resp_msg_v02 r{};
  loc_reg_events_req_msg_v02 reg{};
  reg.event_mask = LOC_EVENT_POSITION_REPORT_V02;
  bxp_client_send_msg_sync(g_bare, LOC_REG_EVENTS_REQ_V02, &reg, sizeof reg, &r, sizeof r, kTimeoutMs);
  loc_start_req_msg_v02 start{};
  start.session_id = 200;
  start.min_interval_valid = 1;
  start.min_interval = 1000;
  bxp_client_send_msg_sync(g_bare, LOC_START_REQ_V02, &start, sizeof start, &r, sizeof r, kTimeoutMs);
}

void teardown() {
  if (g_bare) bxp_client_release(g_bare);
  plix_Loc_Deinit(g_client);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  const int rc = bench::run_benchmarks_in_image(g_reporter, setup, teardown);
  const char *names[2] = {"engine callback 4", "bare 0x50 client"};
  for (int i = 0; i < 2; i++)
    std::printf("%s: median %.1f us, p99 %.1f us over %zu fixes\n", names[i], percentile(g_samples[i], 0.5),
                percentile(g_samples[i], 0.99), g_samples[i].size());
  g_reporter.print_ratio("modem fix -> engine tracking callback / -> bare messaging client's decoded report",
                         "BM_FixToEngineCallback/real_time", "BM_BaselineFixToBareClient/real_time");
  std::fflush(stdout);
  benchmark::Shutdown();
  return rc;
}
