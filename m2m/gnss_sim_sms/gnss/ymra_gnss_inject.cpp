// "/GNSS/pravo.bin" to the modem's location service in 1,024-byte parts,
// each acknowledged by its response and by an injection status naming it
// (ymra_gnss.h). The wait for a status ends after 10 s.
#include <cstring>

#include "hw/hw.h"
#include "zelt_boot.h"
#include "zelt_tick.h"
#include "loc_service_v02.h"
#include "memheap.h"
#include "ymra_fs.h"
#include "ymra_gnss_internal.h"
#include "ymra_trace.h"

namespace ymra_gnss {
namespace {

constexpr const char *kPravoFile = "/GNSS/pravo.bin";
constexpr uint32_t kStatusWaitMs = 10000;
constexpr uint32_t kArrived = 1;

// The rendezvous of the status indication: made once, kept for the run.
zelt_lazy_pimutex g_rv_lock;
zelt_signal_t g_rv_sig;
bool g_rv_ready = false;
// The signal is a kernel object of the boot that made it.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_rv_sig = zelt_signal_t{};
  g_rv_ready = false;
});
loc_inject_part_ind_msg_v02 g_rv_ind;
bool g_rv_arrived = false;

void trace(const char *fmt, int a = 0, int b = 0) {
  ymra_trace_log(kFile, __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, fmt, a, b);
}

}  // namespace

void inject_indication(const void *buf, uint32_t len, ymra_bxp_client_t client) {
  loc_inject_part_ind_msg_v02 m{};
  if (ymra_bxp_decode_msg(client, BXP_IDL_IND, LOC_INJECT_PART_REQ_V02, buf, len, &m, sizeof m) != 0) return;
  zelt_pimutex_guard g(g_rv_lock.get());
  if (!g_rv_ready) return;
  g_rv_ind = m;
  g_rv_arrived = true;
  zelt_signal_set(&g_rv_sig, kArrived);
}

}  // namespace ymra_gnss

using namespace ymra_gnss;

extern "C" int ymra_gnss_inject_pravo_file(YMRA_GNSS_HANDLE h) {
  if (!h) return -1;
  zelt_pimutex_guard held(mutex());
  {
    zelt_pimutex_guard g(g_rv_lock.get());
    if (!g_rv_ready) g_rv_ready = zelt_signal_init(&g_rv_sig) == 0;
    if (!g_rv_ready) return 0;
  }
  YMRA_FS_FILE *f = ymra_fs_fopen(kPravoFile, "r");
  if (!f) {
    trace("ymra_gnss_inject_pravo_file - Failed to open pravo file");
    return 0;
  }
  ymra_fs_fseek(f, 0, 2);
  const int32_t size = ymra_fs_ftell(f);
  ymra_fs_fseek(f, 0, 0);
  if (size <= 0) {
    ymra_fs_fclose(f);
    trace("ymra_gnss_inject_pravo_file - Pravo file unexpectedly empty");
    return 0;
  }
  auto *q = static_cast<loc_inject_part_req_msg_v02 *>(zelt_calloc(1, sizeof(loc_inject_part_req_msg_v02)));
  int result = q ? 1 : 0;
  const uint32_t total = (uint32_t)size;
  const uint16_t parts = (uint16_t)(total / LOC_PART_MAX_V02 + (total % LOC_PART_MAX_V02 ? 1 : 0));
  uint32_t left = total;
  uint16_t part = 0;
  while (result == 1 && left) {
    part++;
    const uint32_t n = left < LOC_PART_MAX_V02 ? left : LOC_PART_MAX_V02;
    std::memset(q, 0, sizeof *q);
    q->total_size = total;
    q->total_parts = parts;
    q->part_number = part;
    q->data_len = n;
    if (ymra_fs_fread(q->data, 1, n, f) != n) {
      trace("ymra_gnss_inject_pravo_file - Error reading pravo file");
      result = 0;
      break;
    }
    left -= n;
    loc_result_resp_msg_v02 r{};
    if (bxp_client_send_msg_sync(h->locClient, LOC_INJECT_PART_REQ_V02, q, sizeof *q, &r, sizeof r, kSendMs) !=
        BXP_NO_ERR) {
      trace("ymra_gnss_inject_pravo_file - bxp_client_send_msg_sync result was NOT ok");
      result = 0;
      break;
    }
    if (r.resp.result != 0) {
      trace("ymra_gnss_inject_pravo_file - bxp_client_send_msg_sync resp.result != BXP_RESULT_SUCCESS_V01");
      result = 0;
      break;
    }
    // The status of this part: at most kStatusWaitMs.
    const uint64_t give_up = zelt_timetick_get() + hw::ms_to_ticks(kStatusWaitMs);
    loc_inject_part_ind_msg_v02 ind{};
    bool arrived = false;
    for (;;) {
      {
        zelt_pimutex_guard g(g_rv_lock.get());
        if (g_rv_arrived) {
          ind = g_rv_ind;
          g_rv_ind = {};
          g_rv_arrived = false;
          arrived = true;
        }
      }
      const uint64_t now = zelt_timetick_get();
      if (arrived || now >= give_up) break;
      uint32_t bits = 0;
      zelt_signal_wait_timed(&g_rv_sig, kArrived, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, give_up - now);
    }
    if (!arrived) {
      trace("ymra_gnss_inject_pravo_file - no status for part %d", part);
      result = 0;
      break;
    }
    if (!ind.part_number_valid) trace("ymra_gnss_inject_pravo_file - partNum_valid was false");
    if (ind.part_number != part)
      trace("ymra_gnss_inject_pravo_file - incorrect partNum, was %d, expected %d", ind.part_number, part);
    if (ind.status != 0) trace("ymra_gnss_inject_pravo_file - unexpected status %d", (int)ind.status);
    if (!ind.part_number_valid || ind.part_number != part || ind.status != 0) result = 0;
  }
  zelt_free(q);
  ymra_fs_fclose(f);
  return result;
}
