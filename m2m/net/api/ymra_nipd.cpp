// Non-IP data calls: the cid table, activation over the data-call API with
// the profile's APN, the one-shot release assistance and the call's events
// turned into the owner's events.
//
// The table is written by the caller's task (activate, release, send) and
// read by the data service's task (events); a mutex keeps each entry
// whole, and is never held across a data-call request or a callback.
#include "ymra_nipd.h"

#include <cstring>

#include "dss.h"
#include "hw/hw.h"
#include "pdp_internal.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

struct ymra_nipd_handle_s {
  ymra_nipd_event_cb cb;
  void *user_data;
  uint32_t reserved;
};

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kDssTries = 20, kDssRetryMs = 500;  // 50 kernel ticks of 10 ms
constexpr uint8_t kNoCid = 255;

struct Entry {
  uint8_t state = 0;
  uint8_t option_set = 0;
  dss_hndl dss = 0;
  uint32_t rai = 0;
  ymra_nipd_handle owner = nullptr;
};

struct Table {
  zelt_mutex_t m;
  Entry e[YMRA_NIPD_CIDS];
  Table() { zelt_pimutex_init(&m); }
};

// Made at the boot's first use: its mutex (and signal) are objects of the
// boot's kernel and its lists hold the boot's handles, so a later boot makes
// its own.
Table *g_table = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_table;
  g_table = nullptr;
});

Table &T() {
  if (!g_table) g_table = new Table();
  return *g_table;
}

dss_hndl dss_of(uint8_t cid) {
  if (cid >= YMRA_NIPD_CIDS) {
    TRACE_ERR("_ymra_nipd_get_dss: error out of range cid %d", (int)cid);
    return 0;
  }
  zelt_lock_guard g(T().m);
  return T().e[cid].dss;
}

void event_cb(dss_hndl d, void *user, int event, dss_evt_payload_t *payload) {
  auto *h = static_cast<ymra_nipd_handle>(user);
  uint8_t cid = kNoCid;
  {
    zelt_lock_guard g(T().m);
    for (uint8_t i = 0; i < YMRA_NIPD_CIDS; i++)
      if (d != 0 && T().e[i].dss == d) cid = i;
    // A call that went down reads as inactive, so a later connect starts
    // it again instead of taking the stale state for a live call.
    if (cid != kNoCid && event == DSS_EVT_NET_CONN) T().e[cid].state = 1;
    if (cid != kNoCid && (event == DSS_EVT_NET_NO_NET || event == DSS_EVT_NET_FAMILY_DOWN)) T().e[cid].state = 0;
  }
  if (cid == kNoCid) TRACE_ERR("_ymra_nipd_dss_to_cid cid NOT found for dss:%p", (void *)(uintptr_t)d);
  YMRA_NIPD_EVENT ev;
  const void *data = nullptr;
  uint32_t len = 0;
  switch (event) {
    case DSS_EVT_NET_CONN: ev = YMRA_NIPD_EVENT_UP; break;
    case DSS_EVT_NET_NO_NET:
      TRACE_ERR("_ymra_vx_base_nipd_event_cb DSS_EVT_NET_NO_NET cid:%d dss:%p ", (int)cid, (void *)(uintptr_t)d);
      ev = YMRA_NIPD_EVENT_DOWN;
      break;
    case DSS_EVT_NET_FAMILY_DOWN: ev = YMRA_NIPD_EVENT_DOWN; break;
    case DSS_EVT_NIPD_DATA:
      if (payload == nullptr || payload->data == nullptr) return;
      ev = YMRA_NIPD_EVENT_DATA;
      data = payload->data;
      len = payload->data_len;
      break;
    default: return;
  }
  if (h && h->cb) h->cb(h, ev, data, len, cid, h->user_data);
}

int set_num(dss_hndl d, int id, uint32_t n) {
  dss_call_param_value_t v{nullptr, n};
  return dss_set_data_call_param(d, id, &v);
}
int set_text(dss_hndl d, int id, const char *t) {
  dss_call_param_value_t v{t, (uint32_t)std::strlen(t)};
  return dss_set_data_call_param(d, id, &v);
}

// The cid's profile must be of the non-IP type and name an APN.
bool profile_ok(uint8_t cid, char *apn) {
  YMRA_PDP_PROFILE_SETTINGS s{};
  if (pdp_profile_get(cid, &s) != 0 || !s.apn_present || s.apn[0] == 0 || !s.type_present ||
      s.type != YMRA_NIPD_PDP_TYPE) {
    TRACE_ERR("_ymra_nipd_getProfileSetting ERROR");
    return false;
  }
  std::memcpy(apn, s.apn, sizeof s.apn);
  return true;
}

}  // namespace

extern "C" {

int32_t ymra_nipd_init(ymra_nipd_handle *out, ymra_nipd_event_cb cb, void *user_data) {
  if (out == nullptr) return -1;
  auto *h = static_cast<ymra_nipd_handle>(ymra_os_calloc(sizeof(ymra_nipd_handle_s)));
  *out = h;
  if (h == nullptr) return 0;
  h->cb = cb;
  h->user_data = user_data;
  zelt_lock_guard g(T().m);
  for (Entry &e : T().e) e = Entry{};
  return 1;
}

int32_t ymra_nipd_activate(ymra_nipd_handle h, uint8_t cid, const char *user, const char *password, uint8_t option) {
  if (h == nullptr) return -1;
  if (cid >= YMRA_NIPD_CIDS) {
    TRACE_ERR(" _ymra_nipd_set_cid2dss returned with an ERROR cid:%d ", (int)cid);
    return 0;
  }
  if ((user && std::strlen(user) > DSS_USERNAME_MAX) || (password && std::strlen(password) > DSS_PASSWORD_MAX))
    return 0;
  char apn[YMRA_PDP_APN_MAX + 1] = {};
  if (!profile_ok(cid, apn)) return 0;
  dss_hndl d = 0;
  for (uint32_t i = 0; i < kDssTries && d == 0; i++)
    if (dss_get_data_srvc_hndl(event_cb, h, &d) != 0 || d == 0) {
      d = 0;
      zelt_sleep_timetick(hw::ms_to_ticks(kDssRetryMs));
    }
  if (d == 0) {
    TRACE_ERR("_ymra_nipd_act_deact ending with error due to dss handle \r\n");
    return 0;
  }
  set_num(d, PLIX_DSS_CALL_INFO_TECH_PREF_E, 0);
  set_num(d, PLIX_DSS_CALL_INFO_EXT_TECH_E, 1);
  const bool opt = option && set_num(d, PLIX_DSS_CALL_INFO_CALL_OPTION_E, 2) == 0;
  set_text(d, PLIX_DSS_CALL_INFO_APN_NAME_E, apn);
  if (user && user[0]) set_text(d, PLIX_DSS_CALL_INFO_USERNAME_E, user);
  if (password && password[0]) set_text(d, PLIX_DSS_CALL_INFO_PASSWORD_E, password);
  {
    zelt_lock_guard g(T().m);
    Entry &e = T().e[cid];
    e.dss = d;
    e.option_set = opt ? 1 : 0;
    e.owner = h;
  }
  if (dss_start_data_call(d) != 0) {
    TRACE_ERR(" dss_start_data_call returned with an ERROR");
    return 0;
  }
  return 1;
}

int32_t ymra_nipd_deactivate(ymra_nipd_handle, uint8_t cid) {
  const dss_hndl d = dss_of(cid);
  if (d != 0) dss_stop_data_call(d);
  return 1;
}

int32_t ymra_nipd_release(ymra_nipd_handle, uint8_t cid) {
  const dss_hndl d = dss_of(cid);
  if (d == 0) return -1;
  const int rc = dss_rel_data_srvc_hndl(d);
  zelt_lock_guard g(T().m);
  T().e[cid] = Entry{};
  return rc == 0 ? 1 : 0;
}

int32_t ymra_nipd_get_state(ymra_nipd_handle, uint8_t cid, uint8_t *state) {
  if (cid >= YMRA_NIPD_CIDS || state == nullptr) return -1;
  zelt_lock_guard g(T().m);
  *state = T().e[cid].state;
  return 1;
}

int32_t ymra_nipd_set_rai(ymra_nipd_handle, uint8_t cid, uint32_t rai) {
  if (cid >= YMRA_NIPD_CIDS || rai > YMRA_NIPD_RAI_MAX) return -1;
  zelt_lock_guard g(T().m);
  T().e[cid].rai = rai;
  return 1;
}

int32_t ymra_nipd_send(ymra_nipd_handle, uint8_t cid, const void *data, uint32_t len) {
  if (cid >= YMRA_NIPD_CIDS) {
    TRACE_ERR("%s CID out of range", "ymra_nipd_send");
    return -1;
  }
  dss_hndl d = 0;
  uint32_t rai = 0;
  uint8_t option = 0;
  {
    zelt_lock_guard g(T().m);
    Entry &e = T().e[cid];
    d = e.dss;
    rai = e.rai;
    option = e.option_set;
    if (d != 0 && data != nullptr) e.rai = 0;  // for this send only, whatever comes of it
  }
  if (d == 0 || data == nullptr) {
    TRACE_ERR("%s NULL data or handle", "ymra_nipd_send");
    return -1;
  }
  if (rai != 0 && dss_set_nipd_rai(d, (int)rai) != 0) {
    TRACE_ERR("%s transfer status set failed", "ymra_nipd_send");
    return 0;
  }
  if (dss_send_nipd_data(d, data, len, option) != 0) {
    TRACE_ERR("%s send failed", "ymra_nipd_send");
    return 0;
  }
  return 1;
}

}  // extern "C"
