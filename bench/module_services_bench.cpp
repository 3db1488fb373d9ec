// The module services against the modem's service, inside the booted image
// (real time): a 2500-byte read of NV item 4627 through the NV API (the
// size request and three pieces, each answer sending the next) against
// three raw synchronous round trips of the same sizes to the same service;
// and the information API's IMEI read against one raw request of its
// message. Each ratio is printed from the one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench_ratio.h"
#include "image_bench.h"
#include "dms_service_v01.h"
#include "in_process_image.h"
#include "mkr_service_v01.h"
#include "ymra_bxp.h"
#include "ymra_info.h"
#include "ymra_nv.h"
#include "ymra_rm.h"
#include "zelt.h"

namespace {

constexpr uint32_t kItem = 4627, kBytes = 2500, kTimeoutMs = 5000;
constexpr uint32_t kDoneBit = 1;
constexpr uint32_t kSupportReady = 1u << 1;

zelt_signal_t g_done;
volatile uint8_t g_ok;

void on_nv(YMRA_NV_HANDLE *, uint32_t, uint32_t, void *record, void *) {
  g_ok = static_cast<YMRA_NV_READ_EVENT *>(record)->success;
  zelt_signal_set(&g_done, kDoneBit);
}

void BM_NvRead2500(benchmark::State &st) {
  YMRA_NV_HANDLE *h = nullptr;
  if (ymra_nv_init(&h, on_nv, nullptr) != 1) return st.SkipWithError("no NV handle");
  std::vector<uint8_t> buf(kBytes);
  for (auto _ : st) {
    if (ymra_nv_read(h, kItem, kBytes, buf.data()) != 1) return st.SkipWithError("read refused");
    zelt_signal_wait(&g_done, kDoneBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (!g_ok) return st.SkipWithError("read failed");
  }
  st.SetBytesProcessed(st.iterations() * kBytes);
  ymra_nv_deinit(h);
}
BENCHMARK(BM_NvRead2500)->UseRealTime();

// The same exchanges, raw: the size request, then pieces of 1024, 1024
// and 452 bytes, each a synchronous round trip on one client.
void BM_BaselineRawPieces(benchmark::State &st) {
  ymra_bxp_client_t c = ymra_bxp_init_client(YMRA_BXP_KIND_MKR, nullptr, nullptr);
  if (!c) return st.SkipWithError("no client");
  static mkr_nv_read_resp_msg_v01 resp;
  for (auto _ : st) {
    mkr_nv_size_req_msg_v01 sq{};
    sq.id.item_valid = 1;
    sq.id.item = kItem;
    mkr_nv_size_resp_msg_v01 sr{};
    if (bxp_client_send_msg_sync(c, MKR_NV_SIZE_REQ_V01, &sq, sizeof sq, &sr, sizeof sr, kTimeoutMs) != BXP_NO_ERR)
      return st.SkipWithError("size failed");
    for (uint32_t piece : {1024u, 1024u, 452u}) {
      mkr_nv_read_req_msg_v01 rq{};
      rq.length = piece;
      rq.id.item_valid = 1;
      rq.id.item = kItem;
      if (bxp_client_send_msg_sync(c, MKR_NV_READ_REQ_V01, &rq, sizeof rq, &resp, sizeof resp, kTimeoutMs) !=
          BXP_NO_ERR)
        return st.SkipWithError("piece failed");
    }
  }
  st.SetBytesProcessed(st.iterations() * kBytes);
  ymra_bxp_release_client(c);
}
BENCHMARK(BM_BaselineRawPieces)->UseRealTime();

void BM_InfoImei(benchmark::State &st) {
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) != 1) return st.SkipWithError("no info handle");
  for (auto _ : st) {
    char *imei = nullptr;
    if (ymra_info_get(h, YMRA_INFO_IMEI, &imei) != 1) return st.SkipWithError("IMEI read failed");
    benchmark::DoNotOptimize(imei);
  }
  ymra_info_deinit(h);
}
BENCHMARK(BM_InfoImei)->UseRealTime();

void BM_BaselineRawSerialNumbers(benchmark::State &st) {
  ymra_bxp_client_t c = ymra_bxp_init_client(YMRA_BXP_KIND_DMS, nullptr, nullptr);
  if (!c) return st.SkipWithError("no client");
  static dms_get_device_serial_numbers_resp_msg_v01 resp;
  for (auto _ : st) {
    dms_empty_req_msg_v01 req{};
    if (bxp_client_send_msg_sync(c, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                                 kTimeoutMs) != BXP_NO_ERR)
      return st.SkipWithError("request failed");
    benchmark::DoNotOptimize(resp.imei[0]);
  }
  ymra_bxp_release_client(c);
}
BENCHMARK(BM_BaselineRawSerialNumbers)->UseRealTime();

bench::RatioReporter g_reporter;

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  const int rc = testsupport::run_in_process_image(
      [] {
        while (!(ymra_rm_ready_word() & kSupportReady)) zelt_sleep(1);
        zelt_signal_init(&g_done);
        benchmark::RunSpecifiedBenchmarks(&g_reporter);
        zelt_signal_destroy(&g_done);
      },
      opt);
  g_reporter.print_ratio("NV read of 2500 bytes / raw round trips", "BM_NvRead2500/real_time",
                         "BM_BaselineRawPieces/real_time");
  g_reporter.print_ratio("information IMEI / raw request", "BM_InfoImei/real_time",
                         "BM_BaselineRawSerialNumbers/real_time");
  std::fflush(stdout);
  benchmark::Shutdown();
  return rc;
}
