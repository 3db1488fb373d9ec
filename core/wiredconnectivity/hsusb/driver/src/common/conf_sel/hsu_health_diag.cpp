// USB health diagnostics (hsu_health_diag.h): four commands of diagnostic
// subsystem 75. Handlers run on the diagnostic task; the table is data at
// the end of the file. The post hook and the last event taken are written
// by the machine's registration and by this task; the hook is atomic so a
// registration at stack start may race a request.
#include "hsu_health_diag.h"

#include <atomic>

#include "diag.h"
#include "diagpkt_wire.h"
#include "hsu_conf_sel.h"
#include "hsusb_shared.h"
#include "zelt_report.h"

namespace {

using namespace diag_wire;

constexpr uint32_t kEvtBusSuspend = 21, kEvtBusResume = 22, kEvtBusReset = 23, kEvtFourteen = 14;
constexpr uint32_t kEventIds = 64;
constexpr uint32_t kStatsWords = 6;
constexpr uint8_t kPlatformKinds = 6, kPlatformStates = 5;

#define HEALTH_MSG(...) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

std::atomic<hsu_health_bam_sm_post_fn> g_post{nullptr};
bool g_have_last = false;
uint32_t g_last_event = 0;
bool g_registered = false;

// The answer every command gives: the echoed header and a status byte.
void *status_rsp(void *req, uint16_t len, uint8_t status) {
  uint8_t *r = rsp(HSU_HEALTH_DIAG_SUBSYS_ID, static_cast<uint8_t *>(req), 1);
  if (!r) return bad_parm(req, len);
  r[0] = status;
  return r - kHdr;
}

void *event_handler(void *req, uint16_t len) {
  if (!req || len != kHdr + 4) return bad_len(req, len);
  const uint32_t event = rd32(static_cast<uint8_t *>(req) + kHdr);
  if (g_have_last && event == g_last_event) return status_rsp(req, len, HSU_HEALTH_OK);
  const hsu_health_bam_sm_post_fn post = g_post.load(std::memory_order_acquire);
  if (!post) {
    HEALTH_MSG("hsu_health_diag: event 0x%x not posted: no flow machine", event);
    return status_rsp(req, len, HSU_HEALTH_EVT_NO_MACHINE);
  }
  if (post(event) != 0) {
    HEALTH_MSG("hsu_health_diag: flow machine refused event 0x%x", event);
    return status_rsp(req, len, HSU_HEALTH_EVT_REFUSED);
  }
  g_last_event = event;
  g_have_last = true;
  return status_rsp(req, len, HSU_HEALTH_OK);
}

void *ack_handler(void *req, uint16_t len) {
  if (!req || len != kHdr) return bad_len(req, len);
  return status_rsp(req, len, HSU_HEALTH_OK);
}

void dump_platform(void) {
  const hsu_platform_info_t *p = hsu_platform_get_info();
  if (!p) {
    HEALTH_MSG("hsu_health_diag: no platform record");
    return;
  }
  if (p->kind < kPlatformKinds)
    HEALTH_MSG("hsu_health_diag: platform kind %u, info 0x%x", p->kind, p->platform_info);
  else
    HEALTH_MSG("hsu_health_diag: unknown platform kind %u, info 0x%x", p->kind, p->platform_info);
  if (p->state < kPlatformStates)
    HEALTH_MSG("hsu_health_diag: platform state %u", p->state);
  else
    HEALTH_MSG("hsu_health_diag: unknown platform state %u", p->state);
}

void dump_state(void) {
  const uint64_t now = hsu_timestamp_get();
  HEALTH_MSG("hsu_health_diag: state dump at %u:%u", static_cast<uint32_t>(now >> 32),
             static_cast<uint32_t>(now));
  dump_platform();
  // One core in this system: its speed and the event counters follow.
  HEALTH_MSG("hsu_health_diag: core 0 speed %u", core_get_speed(0));
  for (uint32_t id = 1; id <= kEventIds; id++) {
    const uint32_t n = hsu_event_count(id, 0);
    if (n) HEALTH_MSG("hsu_health_diag: event %u count %u last %u", id, n, hsu_event_time(id, 0));
  }
  HEALTH_MSG("hsu_health_diag: state dump end");
}

void *dump_handler(void *req, uint16_t len) {
  if (!req || len != kHdr + 1) return bad_len(req, len);
  const uint8_t sub = static_cast<uint8_t *>(req)[kHdr];
  HEALTH_MSG("hsu_health_diag: dump %u", sub);
  switch (sub) {
    case 0:
      HEALTH_MSG("hsu_health_diag: dump menu:");
      HEALTH_MSG("hsu_health_diag:  0 this menu");
      HEALTH_MSG("hsu_health_diag:  1 state dump");
      HEALTH_MSG("hsu_health_diag:  2, 3 reserved");
      break;
    case 1: dump_state(); break;
    case 2:
    case 3: break;
    default: HEALTH_MSG("hsu_health_diag: unknown dump %u", sub); break;
  }
  return status_rsp(req, len, HSU_HEALTH_OK);
}

void *stats_handler(void *req, uint16_t len) {
  if (!req || len != kHdr) return bad_len(req, len);
  const uint32_t v[kStatsWords] = {
      hsu_event_count(kEvtBusSuspend, 0), hsu_event_count(kEvtBusResume, 0),
      hsu_event_count(kEvtBusReset, 0),   hsu_event_count(kEvtFourteen, 0),
      hsu_platform_get_counter_xo_shutdown(), hsu_platform_get_counter_xo_shutdown_vddmin()};
  uint8_t *r = rsp(HSU_HEALTH_DIAG_SUBSYS_ID, static_cast<uint8_t *>(req), 4 * kStatsWords);
  if (!r) return bad_parm(req, len);
  Out o(r);
  for (uint32_t x : v) o.u32(x);
  HEALTH_MSG("hsu_health_diag: suspend %u resume %u reset %u evt14 %u", v[0], v[1], v[2], v[3]);
  HEALTH_MSG("hsu_health_diag: xo shutdown %u, with vddmin %u", v[4], v[5]);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {HSU_HEALTH_CMD_EVENT, HSU_HEALTH_CMD_EVENT, event_handler, 0},
    {HSU_HEALTH_CMD_ACK, HSU_HEALTH_CMD_ACK, ack_handler, 0},
    {HSU_HEALTH_CMD_DUMP, HSU_HEALTH_CMD_DUMP, dump_handler, 0},
    {HSU_HEALTH_CMD_STATS, HSU_HEALTH_CMD_STATS, stats_handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, HSU_HEALTH_DIAG_SUBSYS_ID, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

extern "C" {

void hsu_health_diag_set_bam_sm_post(hsu_health_bam_sm_post_fn fn) { g_post.store(fn, std::memory_order_release); }

void hsu_health_diag_init(void) {
  if (g_registered) return;
  g_registered = true;
  diagpkt_tbl_register(&g_table);
}

}  // extern "C"
