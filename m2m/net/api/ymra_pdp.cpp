// PDP contexts of the module API: one data call per cid shared by the
// handles that asked for it, the enabling flags and their file, addresses,
// DNS servers and the default cid.
#include "ymra_pdp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dss.h"
#include "efs.h"
#include "hw/hw.h"
#include "pdp_internal.h"
#include "ymra_bxp.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

struct ymra_pdp_handle_s {
  ymra_pdp_event_cb cb;
  void *user_data;
};

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr uint32_t kDssTries = 20, kDssRetryMs = 500;

struct Context {
  bool up = false;
  bool listed = false;  // a handle list exists: the call was requested
  dss_hndl dss = 0;
  std::vector<ymra_pdp_handle> handles;
};

struct State {
  zelt_mutex_t m;  // contexts and handle lists; never held across a callback or a data-call request
  Context ctx[YMRA_PDP_CID_MAX];
  std::vector<ymra_pdp_handle> live;  // every handle not yet released
  zelt_mutex_t enabling_m;
  bool enabling_loaded = false;
  uint8_t enabling[YMRA_PDP_CID_MAX];
  uint8_t default_cid = 0;
  State() {
    zelt_pimutex_init(&m);
    zelt_pimutex_init(&enabling_m);
  }
};

// The contexts, handles (the boot's heap) and mutexes (objects of the boot's
// kernel) belong to one boot: a later boot's first use makes them afresh.
State *g_state = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_state;
  g_state = nullptr;
});

State &S() {
  if (!g_state) g_state = new State();
  return *g_state;
}

void sleep_ms(uint32_t ms) { zelt_sleep_timetick(hw::ms_to_ticks(ms)); }

bool cid_ok(uint8_t cid) { return cid >= 1 && cid <= YMRA_PDP_CID_MAX; }

int cid_of_dss(dss_hndl h) {
  zelt_lock_guard g(S().m);
  for (int i = 0; i < (int)YMRA_PDP_CID_MAX; i++)
    if (S().ctx[i].dss == h && h != 0) return i + 1;
  TRACE_ERR("_ymra_pdp_dss_to_cid cid NOT found for dss:%p", (void *)(uintptr_t)h);
  return 255;
}

bool is_live(ymra_pdp_handle h) {
  const auto &v = S().live;
  return std::find(v.begin(), v.end(), h) != v.end();
}

// Tells each handle of the list the event (outside the lock); handles
// released meanwhile are skipped.
void tell(const std::vector<ymra_pdp_handle> &list, int32_t event, uint8_t cid) {
  for (ymra_pdp_handle h : list) {
    ymra_pdp_event_cb cb = nullptr;
    void *ud = nullptr;
    {
      zelt_lock_guard g(S().m);
      if (!is_live(h)) continue;
      cb = h->cb;
      ud = h->user_data;
    }
    if (cb) cb(h, event, cid, ud);
  }
}

bool any_up() {
  zelt_lock_guard g(S().m);
  for (const Context &c : S().ctx)
    if (c.up) return true;
  return false;
}

void pdp_event_cb(dss_hndl h, void *, int event, dss_evt_payload_t *) {
  if (event == DSS_EVT_NET_CONN) {
    const int cid = cid_of_dss(h);
    if (cid == 255) return;
    if (_ymra_pdp_stats_reset_last((uint8_t)cid) != 1) TRACE_ERR("last stats reset not performed");
    pdp_stats_call_up((uint8_t)cid);
    std::vector<ymra_pdp_handle> list;
    {
      zelt_lock_guard g(S().m);
      S().ctx[cid - 1].up = true;
      list = S().ctx[cid - 1].handles;
    }
    tell(list, YMRA_PDP_EVENT_UP, (uint8_t)cid);
  } else if (event == DSS_EVT_NET_NO_NET || event == DSS_EVT_NET_FAMILY_DOWN) {
    const int cid = cid_of_dss(h);
    if (cid == 255) return;
    if (_ymra_pdp_stats_backup((uint8_t)cid) != 1) TRACE_ERR("vx_base_pdp_event_cb stats not backed up cid %d", cid);
    std::vector<ymra_pdp_handle> list;
    {
      zelt_lock_guard g(S().m);
      list.swap(S().ctx[cid - 1].handles);
      S().ctx[cid - 1].listed = false;
    }
    tell(list, YMRA_PDP_EVENT_DOWN, (uint8_t)cid);
    dss_rel_data_srvc_hndl(h);
    {
      zelt_lock_guard g(S().m);
      S().ctx[cid - 1].up = false;
      S().ctx[cid - 1].dss = 0;
    }
    if (!any_up()) pdp_stats_task_stop();
  }
}

int type_to_family(uint32_t profile_type) {
  return profile_type == 2 ? 6 : profile_type == 3 ? 10 : 4;
}

uint32_t api_to_profile(uint32_t api) { return api == 1 ? 2 : api == 2 ? 3 : 0; }

bool text_ok(const char *t, size_t max) { return t == nullptr || std::strlen(t) <= max; }

int set_text(dss_hndl d, int id, const char *t) {
  dss_call_param_value_t v{t, (uint32_t)std::strlen(t)};
  return dss_set_data_call_param(d, id, &v);
}
int set_num(dss_hndl d, int id, uint32_t n) {
  dss_call_param_value_t v{nullptr, n};
  return dss_set_data_call_param(d, id, &v);
}

// A data-service handle, asked for up to `tries` times `wait_ms` apart.
dss_hndl get_dss(uint32_t tries, uint32_t wait_ms) {
  for (uint32_t i = 0; i < tries; i++) {
    dss_hndl d = 0;
    if (dss_get_data_srvc_hndl(pdp_event_cb, nullptr, &d) == 0 && d != 0) return d;
    sleep_ms(wait_ms);
  }
  return 0;
}

// Parameters and start of a new data call on the cid: 1, 0 on failure.
int32_t start_call(uint8_t cid, const char *apn, const char *user, const char *password, uint32_t api_type,
                   bool by_profile) {
  pdp_profile_write(cid, apn, user, password, api_to_profile(api_type));
  const dss_hndl d = by_profile ? get_dss(kDssTries, 50 * 10) : get_dss(kDssTries, kDssRetryMs);
  if (d == 0) {
    TRACE_ERR("_ymra_pdp_act_deact ending with error due to dss handle \r\n");
    return 0;
  }
  set_num(d, PLIX_DSS_CALL_INFO_TECH_PREF_E, 0);
  pdp_apn_ip entry{};
  const bool have = !by_profile && pdp_cid_apn_ip(cid, &entry) == 0;
  const char *use_apn = have ? entry.apn : apn;
  const uint32_t family = have ? (uint32_t)type_to_family(entry.ip_type)
                               : (uint32_t)type_to_family(api_to_profile(api_type));
  bool ok = true;
  if (use_apn && use_apn[0]) ok &= set_text(d, PLIX_DSS_CALL_INFO_APN_NAME_E, use_apn) == 0;
  if (user && user[0]) ok &= set_text(d, PLIX_DSS_CALL_INFO_USERNAME_E, user) == 0;
  if (password && password[0]) ok &= set_text(d, PLIX_DSS_CALL_INFO_PASSWORD_E, password) == 0;
  ok &= set_num(d, PLIX_DSS_CALL_INFO_IP_VERSION_E, family) == 0;
  if (by_profile) ok &= set_num(d, PLIX_DSS_CALL_INFO_PROFILE_IDX_E, cid) == 0;
  if (!ok) {
    TRACE_ERR(" dss_set_data_call_param returned with an ERROR cid:%d ", (int)cid);
    dss_rel_data_srvc_hndl(d);
    return 0;
  }
  {
    zelt_lock_guard g(S().m);
    S().ctx[cid - 1].dss = d;
  }
  if (dss_start_data_call(d) != 0) {
    TRACE_ERR(" dss_start_data_call returned with an ERROR");
    zelt_lock_guard g(S().m);
    S().ctx[cid - 1].dss = 0;
    S().ctx[cid - 1].listed = false;
    S().ctx[cid - 1].handles.clear();
    dss_rel_data_srvc_hndl(d);
    return 0;
  }
  return 1;
}

int32_t deactivate(ymra_pdp_handle h, uint8_t cid) {
  dss_hndl stop = 0;
  bool tell_now = false;
  {
    zelt_lock_guard g(S().m);
    Context &c = S().ctx[cid - 1];
    auto it = std::find(c.handles.begin(), c.handles.end(), h);
    if (c.handles.size() <= 1) {
      stop = c.dss;
    } else if (it != c.handles.end()) {
      c.handles.erase(it);
      tell_now = c.up;
    } else {
      TRACE_ERR("_ymra_pdp_act_deact ymra_FindItemInList ERROR %d cid %d list count %d", -1, (int)cid,
                (int)c.handles.size());
      return 1;
    }
  }
  if (tell_now) {
    tell({h}, YMRA_PDP_EVENT_DOWN, cid);
    return 1;
  }
  if (stop != 0) {
    if (_ymra_pdp_stats_backup(cid) != 1) TRACE_ERR("_ymra_pdp_act_deact stats not backed up cid %d", (int)cid);
    dss_stop_data_call(stop);
  }
  return 1;
}

// ---- enabling flags -------------------------------------------------------------

bool load_enabling() {
  State &s = S();
  std::fill(std::begin(s.enabling), std::end(s.enabling), 1);
  struct efs_stat st {};
  if (ymra_fs_stat(YMRA_PDP_ENABLING_FILE, &st) != 0) return true;
  YMRA_FS_FILE *f = ymra_fs_fopen(YMRA_PDP_ENABLING_FILE, "r");
  if (f == nullptr) return true;
  std::vector<char> text(st.st_size + 1, 0);
  const size_t n = ymra_fs_fread(text.data(), 1, st.st_size, f);
  ymra_fs_fclose(f);
  text[n] = 0;
  bool ok = true;
  for (char *line = text.data(); ok && *line;) {
    char *end = std::strpbrk(line, "\r\n");
    if (end) *end = 0;
    if (*line) {
      int idx = -1, val = -1;
      char extra = 0;
      if (std::strlen(line) > 32 || std::sscanf(line, "%d=%d%c", &idx, &val, &extra) != 2 || idx < 0 || idx > 19 ||
          (val != 0 && val != 1))
        ok = false;
      else
        s.enabling[idx] = (uint8_t)val;
    }
    if (!end) break;
    line = end + 1;
    while (*line == '\r' || *line == '\n') line++;
  }
  if (!ok) TRACE_ERR("Error loading the enabling status");
  return ok;
}

bool save_enabling() {
  ymra_fs_mkdir("/nv", 0666);
  ymra_fs_mkdir("/nv/item_files", 0666);
  ymra_fs_mkdir("/nv/item_files/ostrel", 0666);
  ymra_fs_mkdir("/nv/item_files/ostrel/pdp", 0666);
  YMRA_FS_FILE *f = ymra_fs_fopen(YMRA_PDP_ENABLING_FILE, "w+");
  if (f == nullptr) {
    TRACE_ERR("Error saving the enabling status");
    return false;
  }
  std::string out;
  for (int i = 0; i < (int)YMRA_PDP_CID_MAX; i++) {
    char line[16];
    std::snprintf(line, sizeof line, "%d=%d\r\n", i, S().enabling[i]);
    out += line;
  }
  const bool ok = ymra_fs_fwrite(out.data(), 1, out.size(), f) == out.size();
  ymra_fs_fclose(f);
  if (!ok) TRACE_ERR("Error saving the enabling status");
  return ok;
}

}  // namespace

extern "C" {

int32_t ymra_pdp_init(ymra_pdp_handle *out, ymra_pdp_event_cb cb, void *user_data) {
  if (out == nullptr) return -1;
  auto *h = static_cast<ymra_pdp_handle>(ymra_os_calloc(sizeof(ymra_pdp_handle_s)));
  *out = h;
  if (h == nullptr) return 0;
  h->cb = cb;
  h->user_data = user_data;
  pdp_stats_prepare();
  zelt_lock_guard g(S().m);
  S().live.push_back(h);
  return 1;
}

int32_t ymra_pdp_deinit(ymra_pdp_handle h) {
  if (h == nullptr) return 0;
  std::vector<uint8_t> leave;
  {
    zelt_lock_guard g(S().m);
    if (!is_live(h)) return 0;
    for (int i = 0; i < (int)YMRA_PDP_CID_MAX; i++) {
      const auto &v = S().ctx[i].handles;
      if (std::find(v.begin(), v.end(), h) != v.end()) leave.push_back((uint8_t)(i + 1));
    }
  }
  for (uint8_t cid : leave) deactivate(h, cid);
  {
    zelt_lock_guard g(S().m);
    auto &l = S().live;
    l.erase(std::remove(l.begin(), l.end(), h), l.end());
    for (Context &c : S().ctx) c.handles.erase(std::remove(c.handles.begin(), c.handles.end(), h), c.handles.end());
  }
  ymra_os_free(h);
  return 1;
}

int32_t ymra_pdp_activate(ymra_pdp_handle h, uint8_t cid, const char *apn, const char *user, const char *password,
                          uint32_t type) {
  if (h == nullptr || !cid_ok(cid)) return -1;
  if (!text_ok(apn, YMRA_PDP_APN_MAX) || !text_ok(user, YMRA_PDP_AUTH_MAX) || !text_ok(password, YMRA_PDP_AUTH_MAX)) {
    TRACE_ERR("ymra_pdp_activate text too long for cid %d", (int)cid);
    return 0;
  }
  uint8_t flag = 0;
  if (ymra_pdp_getEnabling(h, cid, &flag) != 1) {
    TRACE_ERR("Failed to get enable status for cid %d", (int)cid);
    return 0;
  }
  if (flag == 0) {
    TRACE_ERR("Pdp context activation not enabled for cid %d", (int)cid);
    return 0;
  }
  return pdp_activate_unchecked(h, cid, apn, user, password, type);
}

}  // extern "C"

int32_t pdp_activate_unchecked(ymra_pdp_handle h, uint8_t cid, const char *apn, const char *user,
                               const char *password, uint32_t type) {
  if (h == nullptr || !cid_ok(cid)) return -1;
  if (!text_ok(apn, YMRA_PDP_APN_MAX) || !text_ok(user, YMRA_PDP_AUTH_MAX) || !text_ok(password, YMRA_PDP_AUTH_MAX))
    return 0;
  if (cid >= YMRA_PDP_CID_MAX) {
    TRACE_ERR("_ymra_pdp_set_cid2dss: error out of range cid %d", (int)cid);
    return 0;
  }
  bool existing = false, up_now = false;
  {
    zelt_lock_guard g(S().m);
    Context &c = S().ctx[cid - 1];
    existing = c.listed;
    if (existing) {
      if (std::find(c.handles.begin(), c.handles.end(), h) == c.handles.end()) c.handles.push_back(h);
      up_now = c.up;
    } else {
      c.listed = true;
      c.handles.assign(1, h);
    }
  }
  // A call requested already: no new one; this handle is told at once when
  // it is up, else with the others when it comes up.
  if (existing) {
    if (up_now) tell({h}, YMRA_PDP_EVENT_UP, cid);
    return 1;
  }
  return start_call(cid, apn, user, password, type, false);
}

// Activation by profile: a new call on the cid's modem profile, with no
// handle list and no enabling flag, so only handles listed for the cid
// hear of it.
static int32_t _ymra_pdp_act_deact_profileId(uint8_t cid, const char *apn, const char *user, const char *password,
                                             uint32_t type) {
  return start_call(cid, apn, user, password, type, true);
}

extern "C" {

int32_t ymra_pdp_activate_by_profile(ymra_pdp_handle h, uint8_t cid, const char *apn, const char *user,
                                     const char *password, uint32_t type) {
  if (h == nullptr || !cid_ok(cid) || cid >= YMRA_PDP_CID_MAX) return -1;
  if (!text_ok(apn, YMRA_PDP_APN_MAX) || !text_ok(user, YMRA_PDP_AUTH_MAX) || !text_ok(password, YMRA_PDP_AUTH_MAX))
    return 0;
  return _ymra_pdp_act_deact_profileId(cid, apn, user, password, type);
}

int32_t ymra_pdp_deactivate(ymra_pdp_handle h, uint8_t cid) {
  if (h == nullptr || !cid_ok(cid)) return -1;
  return deactivate(h, cid);
}

int32_t ymra_pdp_status_get(ymra_pdp_handle h, uint8_t cid, uint8_t *up) {
  if (h == nullptr || !cid_ok(cid) || up == nullptr) return -1;
  zelt_lock_guard g(S().m);
  *up = S().ctx[cid - 1].up ? 1 : 0;
  return 1;
}

int32_t ymra_pdp_get_addresses(ymra_pdp_handle, uint8_t cid, uint32_t type, void *out) {
  if (!cid_ok(cid) || out == nullptr) return -1;
  if (type > 1) {
    TRACE_ERR(" unknown pdpIPver:%d ", (int)type);
    return 0;
  }
  const dss_hndl d = _ymra_pdp_get_dss(cid);
  if (d == 0) {
    TRACE_ERR("_ymra_pdp_get_myip invalid dss handle retrieved");
    return 0;
  }
  dss_addr_info_t a{};
  const int rc = dss_get_ip_addr_by_family(d, &a, type == 0 ? 4 : 6);
  if (rc != 0) {
    TRACE_ERR(" _ymra_pdp_get_myip enh pdptype %d retDSS %d ", (int)type, rc);
    return 0;
  }
  if (!a.iface_addr_valid) {
    TRACE_ERR(" _ymra_pdp_get_myip enh address NOT valid ");
    return 0;
  }
  std::memcpy(out, a.iface_addr, type == 0 ? 4 : 16);
  return 1;
}

int32_t ymra_pdp_get_DNS(ymra_pdp_handle, uint8_t cid, uint32_t type, void *primary, void *secondary) {
  if (!cid_ok(cid) || primary == nullptr || secondary == nullptr || type > 1) return -1;
  const dss_hndl d = _ymra_pdp_get_dss(cid);
  dss_addr_info_t a{};
  if (d == 0 || dss_get_ip_addr_by_family(d, &a, type == 0 ? 4 : 6) != 0) return 0;
  const size_t n = type == 0 ? 4 : 16;
  std::memset(primary, 0, n);
  std::memset(secondary, 0, n);
  if (a.dnsp_addr_valid) std::memcpy(primary, a.dnsp_addr, n);
  if (a.dnss_addr_valid) std::memcpy(secondary, a.dnss_addr, n);
  if (!a.dnsp_addr_valid && !a.dnss_addr_valid) {
    TRACE_ERR(" _ymra_pdp_get_dns enh addresses NOT valid ");
    return 0;
  }
  return 1;
}

int32_t ymra_pdp_apnclass_to_cid(ymra_pdp_handle h, uint8_t apn_class, uint8_t *cid) {
  if (h == nullptr || cid == nullptr) return -1;
  if (apn_class <= 4) *cid = apn_class;
  else if (apn_class == 6) *cid = 5;
  else if (apn_class == 7) *cid = 6;
  else {
    TRACE_ERR("_ymra_pdp_class_to_cid failed apnclass %d \r\n", (int)apn_class);
    return 0;
  }
  return 1;
}

int32_t ymra_pdp_default_cid_get(ymra_pdp_handle h, uint8_t *cid) {
  if (h == nullptr || cid == nullptr) {
    TRACE_ERR("ymra_pdp_default_cid_get - NULL pointer, h: %x, cid: %x, %lu\r\n", (unsigned)(uintptr_t)h,
              (unsigned)(uintptr_t)cid, 0ul);
    return -1;
  }
  {
    zelt_lock_guard g(S().m);
    if (S().default_cid != 0) {
      *cid = S().default_cid;
      return 1;
    }
  }
  at_internal_init();
  char answer[64] = {};
  if (at_internal_cmd_exec("at#getdefcid", answer, sizeof answer) != 0) {
    TRACE_ERR("ymra_pdp_default_cid_get - command execution failure\r\n");
    return 0;
  }
  unsigned v = 0;
  if ((std::strncmp(answer, "#getdefcid: ", 12) != 0 && std::strncmp(answer, "#GETDEFCID: ", 12) != 0) ||
      std::sscanf(answer + 12, "%u", &v) != 1 || v == 0 || v > 255) {
    TRACE_ERR("ymra_pdp_default_cid_get - wrong response\r\n");
    return 0;
  }
  zelt_lock_guard g(S().m);
  S().default_cid = (uint8_t)v;
  *cid = (uint8_t)v;
  return 1;
}

int32_t ymra_pdp_getEnabling(ymra_pdp_handle, uint8_t cid, uint8_t *flag) {
  if (flag == nullptr || !cid_ok(cid)) {
    TRACE_ERR("Invalid cid: %d", (int)cid);
    return -1;
  }
  zelt_lock_guard g(S().enabling_m);
  // A file that does not load makes every activation fail until it is
  // fixed (it is read again on the next call).
  if (!S().enabling_loaded) {
    if (!load_enabling()) return 0;
    S().enabling_loaded = true;
  }
  *flag = S().enabling[cid - 1];
  return 1;
}

int32_t ymra_pdp_setEnabling(ymra_pdp_handle, uint8_t cid, uint8_t value) {
  if (!cid_ok(cid)) return -1;
  if (value == 0) {
    at_internal_init();
    char line[32], answer[256] = {};
    std::snprintf(line, sizeof line, "at+cgact=%d,%d", 0, (int)cid);
    if (at_internal_cmd_exec(line, answer, sizeof answer) != 0) {
      TRACE_ERR("Failed to send %s command", line);
      return 0;
    }
  }
  zelt_lock_guard g(S().enabling_m);
  if (!S().enabling_loaded) {
    if (!load_enabling()) std::fill(std::begin(S().enabling), std::end(S().enabling), 1);
    S().enabling_loaded = true;
  }
  S().enabling[cid - 1] = value ? 1 : 0;
  if (!save_enabling()) TRACE_ERR("Unable to save pdpEnablingStatus to persistency");
  return 1;
}

uint32_t _ymra_pdp_get_dss(uint8_t cid) {
  if (cid >= YMRA_PDP_CID_MAX) {
    TRACE_ERR("_ymra_pdp_get_dss: error out of range cid %d", (int)cid);
    return 0;
  }
  if (cid == 0) return 0;
  zelt_lock_guard g(S().m);
  return S().ctx[cid - 1].dss;
}

}  // extern "C"
