// The SIM API (ymra_sim.h): the handle, the remote-SIM service's messages
// in both directions, the ATR file and the save-profile request.
//
// Threads: indications and answers arrive in the messaging client's
// receive context; the init timer fires in the timer service's task; the
// requests run on the calling task (the router's, or the remote switch's).
// The card-reset delay of indication 0x23 runs on a timer, not in the
// receive context, so that context never sleeps.
#include <cstdio>
#include <cstring>

#include "uim_remote_v01.h"
#include "ymra_fs.h"
#include "ymra_sim_internal.h"

using namespace ymra_sim;

namespace {

constexpr uint32_t kInitTimerMs = 500, kResetDelayMs = 500, kSaveTimeoutMs = 5000;
constexpr uint32_t kReadyApduGap = 30;
constexpr uint32_t kWdDefault = 130;
constexpr char kWdFile[] = "wd_sim";

State &S() { return state(); }

bool open_handle(YMRA_SIM_HANDLE h) { return h && h == S().handle.load(); }

// One asynchronous request; 1 sent, 0 not.
template <typename Req>
int send_async(YMRA_SIM_HANDLE h, uint32_t msg_id, const Req &req) {
  if (!h || !h->client) return 0;
  auto *resp = static_cast<uim_remote_result_resp_msg_v01 *>(zelt_calloc(1, sizeof(uim_remote_result_resp_msg_v01)));
  if (!resp) return 0;
  if (ymra_bxp_send_async_counted(h->client, msg_id, &req, sizeof req, resp, sizeof *resp, ymra_sim_async_resp, h,
                                  nullptr, &h->pending) != BXP_NO_ERR) {
    zelt_free(resp);
    return 0;
  }
  return 1;
}

int send_event(YMRA_SIM_HANDLE h, uint32_t event, uint32_t slot) {
  uim_remote_event_req_msg_v01 req{};
  req.event = event;
  req.slot = slot;
  return send_async(h, BXP_UIM_REMOTE_EVENT_REQ_V01, req);
}

int send_card_reset(YMRA_SIM_HANDLE h) {
  uim_remote_event_req_msg_v01 req{};
  req.event = UIM_REMOTE_EVENT_CARD_RESET_V01;
  req.slot = UIM_REMOTE_SLOT_V01;
  req.atr_valid = 1;
  req.atr_len = 0;
  return send_async(h, BXP_UIM_REMOTE_EVENT_REQ_V01, req);
}

int send_watchdog(YMRA_SIM_HANDLE h, uint32_t value) {
  uim_remote_event_req_msg_v01 req{};
  req.event = UIM_REMOTE_EVENT_DISCONNECT_V01;
  req.slot = 0;
  req.atr_valid = 1;
  req.atr_len = 5;
  std::memcpy(req.atr, "WDOG", 4);
  req.atr[4] = static_cast<uint8_t>(value < 1 ? 1 : value > 255 ? 255 : value);
  return send_async(h, BXP_UIM_REMOTE_EVENT_REQ_V01, req);
}

// The delay timer of indication 0x23: one at a time; a fired one is
// deleted when the next is made (never in its own expiry).
std::atomic<YMRA_OS_TMR_HANDLE> g_reset_timer{nullptr};

void reset_timer_cb(uintptr_t arg) {
  auto *h = reinterpret_cast<YMRA_SIM_HANDLE>(arg);
  if (open_handle(h)) send_card_reset(h);
}

void delayed_card_reset(YMRA_SIM_HANDLE h) {
  if (YMRA_OS_TMR_HANDLE old = g_reset_timer.exchange(nullptr)) ymra_os_utils_tmr_delete(old);
  YMRA_OS_TMR_HANDLE t = nullptr;
  if (ymra_os_utils_tmr_create(&t, kResetDelayMs, reset_timer_cb, reinterpret_cast<uintptr_t>(h)) == YMRA_OS_SUCCESS)
    g_reset_timer.store(t);
  else
    send_card_reset(h);
}

}  // namespace

extern "C" {

YMRA_SIM_HANDLE ymra_sim_handle(void) { return S().handle.load(); }

int ymra_sim_init(YMRA_SIM_HANDLE *out, YMRA_SIM_CB cb, void *user) {
  State &s = S();
  if (!out) return 0;
  auto fail = [&] {
    *out = nullptr;
    SIM_TRACE("sim init FAIL");
    s.simos_state = YMRA_VSIM_START_FAILED;
    s.kick.remove();
    return 0;
  };
  auto *h = cb ? static_cast<YMRA_SIM_HANDLE>(zelt_calloc(1, sizeof(YMRA_SIM_HANDLE_S))) : nullptr;
  if (!h) return fail();
  h->callback = cb;
  h->user = user;
  h->client = ymra_bxp_init_client(YMRA_BXP_KIND_SIM, ymra_sim_ind_cb, h);
  if (!h->client) {
    s.startup_sem.store(false);
    zelt_free(h);
    return fail();
  }
  send_event(h, UIM_REMOTE_EVENT_OPENED_V01, UIM_REMOTE_SLOT_V01);
  *out = h;
  s.handle.store(h);
  YMRA_OS_TMR_HANDLE t = nullptr;
  const bool timer = ymra_os_utils_tmr_create(&t, kInitTimerMs, ymra_sim_init_timer_cb, reinterpret_cast<uintptr_t>(h)) ==
                     YMRA_OS_SUCCESS;
  s.startup_sem.store(false);
  if (timer) {
    s.init_timer.store(t);
    return 1;
  }
  // No timer: the handle goes again (its client first, so nothing is
  // delivered to it any more).
  s.handle.store(nullptr);
  *out = nullptr;
  ymra_bxp_release_client(h->client);
  zelt_free(h);
  return 0;
}

void ymra_sim_init_timer_cb(uintptr_t arg) {
  State &s = S();
  auto *h = reinterpret_cast<YMRA_SIM_HANDLE>(arg);
  ymra_sim_notify(h, YMRA_SIM_EV_RESET, nullptr);
  if (s.selection == YMRA_VSIM_SEL_ENABLED) {
    ymra_sim_notify(h, YMRA_SIM_EV_VSIM_ENABLED, nullptr);
  } else {
    s.simos_state = YMRA_VSIM_READY;
    s.kick.remove();
  }
}

void ymra_sim_notify(YMRA_SIM_HANDLE h, uint32_t event, const void *payload) {
  if (!h || !h->callback) return;
  switch (event) {
    case YMRA_SIM_EV_APDU: {
      if (!h->apdu) h->apdu = static_cast<YMRA_SIM_APDU *>(zelt_calloc(1, sizeof(YMRA_SIM_APDU)));
      if (h->apdu && payload) std::memcpy(h->apdu, payload, sizeof(YMRA_SIM_APDU));
      h->callback(h, event, sizeof(YMRA_SIM_APDU), h->apdu, h->user);
      break;
    }
    case YMRA_SIM_EV_RESET:
    case YMRA_SIM_EV_VSIM_ENABLED:
    case YMRA_SIM_EV_VSIM_DISABLED: h->callback(h, event, 0, nullptr, h->user); break;
    case YMRA_SIM_EV_PERSO: h->callback(h, event, sizeof(YMRA_SIM_PERSO), const_cast<void *>(payload), h->user); break;
    default: break;
  }
}

void ymra_sim_ind_cb(bxp_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len, void *data) {
  auto *h = static_cast<YMRA_SIM_HANDLE>(data);
  State &s = S();
  if (!h) return;
  switch (msg_id) {
    case BXP_UIM_REMOTE_APDU_IND_V01: {
      auto *m = static_cast<uim_remote_apdu_ind_msg_v01 *>(zelt_calloc(1, sizeof(uim_remote_apdu_ind_msg_v01)));
      if (!m) return;
      if (ymra_bxp_decode_msg(client, BXP_IDL_IND, msg_id, ind, ind_len, m, sizeof *m) != 0) {
        zelt_free(m);
        return;
      }
      // The record holds 300 bytes: a longer command is refused, never cut.
      if (m->apdu_len > YMRA_SIM_APDU_MAX) {
        SIM_TRACE("command APDU of %u bytes refused", (unsigned)m->apdu_len);
        zelt_free(m);
        return;
      }
      s.last_apdu_id = m->apdu_id;
      if (s.kick.exists() && m->apdu_id > s.apdu_base + kReadyApduGap) {
        s.simos_state = YMRA_VSIM_READY;
        s.kick.remove();
      }
      YMRA_SIM_APDU rec{};
      rec.length = m->apdu_len;
      std::memcpy(rec.apdu, m->apdu, m->apdu_len);
      zelt_free(m);
      ymra_sim_notify(h, YMRA_SIM_EV_APDU, &rec);
      break;
    }
    case BXP_UIM_REMOTE_CONNECT_IND_V01:
    case BXP_UIM_REMOTE_CARD_RESET_IND_V01:
    case BXP_UIM_REMOTE_POWER_DOWN_IND_V01: {
      uint8_t rec[32] = {};
      if (ymra_bxp_decode_msg(client, BXP_IDL_IND, msg_id, ind, ind_len, rec, sizeof rec) != 0) return;
      if (msg_id == BXP_UIM_REMOTE_POWER_DOWN_IND_V01) {
        ymra_sim_notify(h, YMRA_SIM_EV_RESET, nullptr);
      } else if (msg_id == BXP_UIM_REMOTE_CARD_RESET_IND_V01) {
        send_card_reset(h);
      } else {
        delayed_card_reset(h);
      }
      break;
    }
    default: break;  // 0x24, 0x27: nothing to do
  }
}

void ymra_sim_async_resp(bxp_client_handle, uint32_t msg_id, void *resp, uint32_t, void *data, bxp_client_error) {
  auto *h = static_cast<YMRA_SIM_HANDLE>(data);
  if (!h) {
    SIM_TRACE("error, handle is NULL.");
    zelt_free(resp);
    return;
  }
  if (!resp) {
    SIM_TRACE("received resp pointer is NULL!");
    return;
  }
  const auto *r = static_cast<const uim_remote_result_resp_msg_v01 *>(resp);
  if (msg_id == BXP_UIM_REMOTE_EVENT_REQ_V01 && r->resp.result != 0)
    SIM_TRACE("error, BXP_UIM_REMOTE_EVENT_RESP_V01 has failed.");
  if (msg_id == BXP_UIM_REMOTE_APDU_REQ_V01 && r->resp.result != 0)
    SIM_TRACE("error, BXP_UIM_REMOTE_APDU_RESP_V01 has failed.");
  if (msg_id >= BXP_UIM_REMOTE_RESET_REQ_V01 && msg_id <= BXP_UIM_REMOTE_APDU_REQ_V01 && h->pending) h->pending--;
  zelt_free(resp);
}

int ymra_sim_send_apdu_resp(YMRA_SIM_HANDLE h, const uint8_t *apdu, uint32_t length) {
  if (!apdu || length > YMRA_SIM_APDU_RESP_MAX) return -1;
  if (!open_handle(h)) return 0;
  auto *req = static_cast<uim_remote_apdu_req_msg_v01 *>(zelt_calloc(1, sizeof(uim_remote_apdu_req_msg_v01)));
  if (!req) return 0;
  req->status = 0;
  req->slot = UIM_REMOTE_SLOT_V01;
  req->apdu_id = S().last_apdu_id;
  req->total_valid = 1;
  req->total.total_len = length;
  req->total.offset = 0;
  req->segment_valid = 1;
  req->segment_len = length;
  std::memcpy(req->segment, apdu, length);
  const int rc = send_async(h, BXP_UIM_REMOTE_APDU_REQ_V01, *req);
  zelt_free(req);
  return rc;
}

uint32_t ymra_sim_wd_value(void) {
  char text[3] = {};
  const int32_t n = read_file(kWdFile, text, sizeof text);
  if (n < 0) return kWdDefault;
  uint32_t v = 0;
  for (int32_t i = 0; i < n; i++) v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  return v < 1 ? 1 : v > 255 ? 255 : v;
}

int ymra_sim_select(YMRA_SIM_HANDLE h, uint32_t selection) {
  if (!open_handle(h)) return 0;
  send_watchdog(h, ymra_sim_wd_value());
  return send_event(h, selection == 1 ? UIM_REMOTE_EVENT_CONNECT_V01 : UIM_REMOTE_EVENT_DISCONNECT_V01,
                    UIM_REMOTE_SLOT_V01);
}

int ymra_sim_card_reset(YMRA_SIM_HANDLE h) { return open_handle(h) ? send_card_reset(h) : 0; }
int ymra_sim_watchdog(YMRA_SIM_HANDLE h, uint32_t value) { return open_handle(h) ? send_watchdog(h, value) : 0; }

int ymra_sim_save_profile(uint32_t profile) {
  YMRA_SIM_HANDLE h = S().handle.load();
  if (!h) {
    SIM_TRACE("SIM null handle");
    return -1;
  }
  if (profile > 3) return -1;
  if (!h->client) {
    SIM_TRACE("SIM null client");
    return 0;
  }
  uim_remote_event_req_msg_v01 req{};
  req.event = UIM_REMOTE_EVENT_SAVE_PROFILE_V01;
  req.slot = profile;
  uim_remote_result_resp_msg_v01 resp{};
  const int32_t rc = ymra_bxp_send_sync_counted(h->client, BXP_UIM_REMOTE_EVENT_REQ_V01, &req, sizeof req, &resp,
                                                sizeof resp, kSaveTimeoutMs, &h->pending);
  // The synchronous send's answer is counted back here (no callback does).
  if (rc == BXP_NO_ERR && h->pending) h->pending--;
  return rc == BXP_NO_ERR && resp.resp.result == 0 ? 1 : 0;
}

int ymra_sim_set_atr_buf(YMRA_SIM_HANDLE, const uint8_t *atr, uint32_t length) {
  if (!atr || length == 0 || length > YMRA_SIM_ATR_MAX) {
    SIM_TRACE("ERROR ymra_sim_set_atr_buf invalid Arg ");
    return -1;
  }
  char text[2 * YMRA_SIM_ATR_MAX + 1] = {};
  ymra_sim_bin2hex(atr, length, text);
  const uint32_t n = 2 * length;
  if (file_size(kVersionFile) == static_cast<int32_t>(n)) {
    char old[2 * YMRA_SIM_ATR_MAX + 1] = {};
    if (read_file(kVersionFile, old, n) != static_cast<int32_t>(n)) {
      SIM_TRACE("can't read VSIM_VERSION_FILE");
      return 0;
    }
    if (std::memcmp(old, text, n) == 0) return 1;
  }
  const int fd = ymra_fs_open(kVersionFile, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) {
    SIM_TRACE("can't write VSIM_VERSION_FILE");
    return 0;
  }
  const int32_t w = ymra_fs_write(fd, text, n);
  ymra_fs_close(fd);
  if (w != static_cast<int32_t>(n)) {
    SIM_TRACE("ymra_fs_write shorter than %u", (unsigned)n);
    return 0;
  }
  return 1;
}

}  // extern "C"
