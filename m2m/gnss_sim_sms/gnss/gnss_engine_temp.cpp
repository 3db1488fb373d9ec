// TEMPORARY location engine of the GNSS API (gnss_engine_temp.h).
#include "gnss_engine_temp.h"

#include <cstring>

#include "hw/hw.h"
#include "memheap.h"
#include "ymra_bxp.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace gnss_engine {
namespace {

constexpr uint32_t kSendMs = 5000;
constexpr uint32_t kTrackers = 8;
constexpr uint8_t kSession = 1;
constexpr uint32_t kBestBit = 1, kDeleteBit = 2;

struct Tracker {
  bool used;
  uint32_t interval_ms;
  SentenceFn fn;
  SystemInfoFn info;
  void *ctx;
};

zelt_lazy_pimutex g_lock;      // the client, the trackers, the session
zelt_lazy_pimutex g_dispatch;  // sentence delivery against track_stop
ymra_bxp_client_t g_client = 0;
Tracker g_trk[kTrackers];
uint32_t g_session_ms = 0;  // the running session's interval, 0 none
zelt_signal_t g_answers;
bool g_signal_ready = false;
loc_best_position_ind_msg_v02 g_best;
uint32_t g_delete_status = 0;

void on_ind(bxp_client_handle, uint32_t msg_id, const void *buf, uint32_t len, void *) {
  if (msg_id == LOC_NMEA_IND_V02) {
    auto *m = static_cast<loc_nmea_ind_msg_v02 *>(zelt_calloc(1, sizeof(loc_nmea_ind_msg_v02)));
    if (!m) return;
    if (ymra_bxp_decode_msg(g_client, BXP_IDL_IND, msg_id, buf, len, m, sizeof *m) == 0) {
      const char *s = m->expanded_valid ? m->expanded : m->nmea;
      const uint16_t n = (uint16_t)strnlen(s, LOC_NMEA_EXPANDED_MAX_V02);
      zelt_pimutex_guard d(g_dispatch.get());
      for (const Tracker &t : g_trk)
        if (t.used && t.fn) t.fn(s, n, t.ctx);
    }
    zelt_free(m);
  } else if (msg_id == LOC_PRAVO_REQUEST_IND_V02) {
    report_status(kStatusPravoStart);
    report_status(kStatusPravoFailed);  // nothing here downloads
  } else if (msg_id == LOC_BEST_POSITION_REQ_V02) {
    loc_best_position_ind_msg_v02 m{};
    if (ymra_bxp_decode_msg(g_client, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m) != 0) return;
    g_best = m;
    zelt_signal_set(&g_answers, kBestBit);
  } else if (msg_id == LOC_DELETE_AIDING_REQ_V02) {
    loc_status_ind_msg_v02 m{};
    if (ymra_bxp_decode_msg(g_client, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m) != 0) return;
    g_delete_status = m.status;
    zelt_signal_set(&g_answers, kDeleteBit);
  }
}

// Under g_lock: the client, opened on first use.
bool client() {
  if (!g_signal_ready) g_signal_ready = zelt_signal_init(&g_answers) == 0;
  if (!g_client) g_client = ymra_bxp_init_client(YMRA_BXP_KIND_GNSS, on_ind, nullptr);
  return g_client != 0 && g_signal_ready;
}

// One request and its generic response: 0, or the failure.
int send(uint32_t id, const void *req, uint32_t len) {
  loc_result_resp_msg_v02 r{};
  const int32_t rc = bxp_client_send_msg_sync(g_client, id, req, len, &r, sizeof r, kSendMs);
  if (rc != BXP_NO_ERR) return rc;
  return r.resp.result == 0 ? 0 : (r.resp.error ? r.resp.error : 1);
}

// Under g_lock: the session follows the trackers (the shortest interval;
// none when no tracker is left).
int follow() {
  uint32_t want = 0;
  for (const Tracker &t : g_trk)
    if (t.used && (want == 0 || t.interval_ms < want)) want = t.interval_ms;
  if (want == g_session_ms) return 0;
  if (g_session_ms) {
    loc_stop_req_msg_v02 s{kSession};
    send(LOC_STOP_REQ_V02, &s, sizeof s);
    g_session_ms = 0;
  }
  loc_reg_events_req_msg_v02 reg{};
  reg.event_mask = (want ? LOC_EVENT_NMEA_V02 : 0) | LOC_EVENT_PRAVO_REQUEST_V02;
  if (const int rc = send(LOC_REG_EVENTS_REQ_V02, &reg, sizeof reg)) return rc;
  if (!want) return 0;
  loc_start_req_msg_v02 st{};
  st.session_id = kSession;
  st.recurrence_valid = 1;
  st.recurrence = 1;
  st.min_interval_valid = 1;
  st.min_interval = want;
  st.tbf_valid = 1;
  st.tbf = want;
  if (const int rc = send(LOC_START_REQ_V02, &st, sizeof st)) return rc;
  g_session_ms = want;
  return 0;
}

// Waits for an answer bit: true when it came.
bool wait_answer(uint32_t bit, uint32_t timeout_ms) {
  uint32_t bits = 0;
  return zelt_signal_wait_timed(&g_answers, bit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                hw::ms_to_ticks(timeout_ms)) == 0 &&
         (bits & bit);
}

}  // namespace

int track_start(uint32_t interval_ms, SentenceFn fn, SystemInfoFn info, void *ctx, uint32_t *id) {
  zelt_pimutex_guard g(g_lock.get());
  if (!client() || !id || interval_ms == 0) return -1;
  for (uint32_t i = 0; i < kTrackers; i++) {
    if (g_trk[i].used) continue;
    {
      zelt_pimutex_guard d(g_dispatch.get());
      g_trk[i] = {true, interval_ms, fn, info, ctx};
    }
    if (const int rc = follow()) {
      zelt_pimutex_guard d(g_dispatch.get());
      g_trk[i] = {};
      return rc;
    }
    *id = i + 1;
    return 0;
  }
  return -1;
}

int track_stop(uint32_t id) {
  zelt_pimutex_guard g(g_lock.get());
  if (id == 0 || id > kTrackers || !g_trk[id - 1].used) return -1;
  {
    zelt_pimutex_guard d(g_dispatch.get());
    g_trk[id - 1] = {};
  }
  follow();  // the modem's refusal leaves its session; no sentence reaches a stopped tracker
  return 0;
}

void quiesce() { zelt_pimutex_guard d(g_dispatch.get()); }

void report_status(uint8_t status) {
  SystemInfo r{};
  r.size = sizeof r;
  r.kind = 0x10;
  r.status = status;
  zelt_pimutex_guard d(g_dispatch.get());
  for (uint32_t i = 0; i < kTrackers; i++) {
    const Tracker &t = g_trk[i];
    if (!t.used || !t.info) continue;
    // One status is one call of each callback, however many trackers share
    // it: the GNSS API's callback tells every handle itself.
    bool told = false;
    for (uint32_t j = 0; j < i && !told; j++) told = g_trk[j].used && g_trk[j].info == t.info;
    if (!told) t.info(&r, t.ctx);
  }
}

int best_position(loc_best_position_ind_msg_v02 *out, uint32_t timeout_ms, uint32_t *refused) {
  if (refused) *refused = 0;
  zelt_pimutex_guard g(g_lock.get());
  if (!client() || !out) return -1;
  zelt_signal_clear(&g_answers, kBestBit);
  loc_best_position_req_msg_v02 q{};
  loc_result_resp_msg_v02 r{};
  if (bxp_client_send_msg_sync(g_client, LOC_BEST_POSITION_REQ_V02, &q, sizeof q, &r, sizeof r, kSendMs) != BXP_NO_ERR)
    return -1;
  if (r.resp.result != 0) {
    if (refused) *refused = r.resp.error ? r.resp.error : 1;
    return -1;
  }
  if (!wait_answer(kBestBit, timeout_ms)) return -1;
  *out = g_best;
  return g_best.status == 0 ? 0 : (int)g_best.status;
}

int delete_aiding(bool all, uint32_t timeout_ms) {
  zelt_pimutex_guard g(g_lock.get());
  if (!client()) return -1;
  zelt_signal_clear(&g_answers, kDeleteBit);
  loc_delete_aiding_req_msg_v02 q{};
  q.delete_all = all ? 1 : 0;
  if (!all) {
    q.third_mask_valid = 1;
    q.third_mask = 0x1F;
  }
  if (send(LOC_DELETE_AIDING_REQ_V02, &q, sizeof q) != 0 || !wait_answer(kDeleteBit, timeout_ms)) return -1;
  return (int)g_delete_status;
}

}  // namespace gnss_engine
