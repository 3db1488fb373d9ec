// The GNSS API's handles, report services, sessions and LNA pin
// (ymra_gnss.h).
#include <cstring>

#include "loc_service_v02.h"
#include "memheap.h"
#include "plix_loc.h"
#include "plix_tlmm.h"
#include "tlmm.h"
#include "ymra_gnss_internal.h"
#include "ymra_info.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace ymra_gnss {

ModuleState g_state;
// The shared record and the handle list live in the boot's heap and pool.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_state = ModuleState{}; });

namespace {

zelt_lazy_pimutex g_mutex;

// The handle list's comparison: two records are the same handle only when
// they are the same record (two handles made alike stay apart).
int gnss_handle_cmp(void *a, void *b) { return a == b ? 0 : -1; }
YMRA_LIST_CALLBACKS g_list_cb = {gnss_handle_cmp, nullptr};
volatile uint32_t g_nmea_dropped = 0;

// True when the client is the first tracking handle's in list order.
bool first_tracker(uint32_t client) {
  const uint16_t count = handle_count();
  for (int i = 0; i < count; i++) {
    YMRA_GNSS_HANDLE h = handle_at(i);
    if (h && h->tracking) return h->trkClientId == client;
  }
  return false;
}

void free_handle(YMRA_GNSS_HANDLE h) {
  zelt_free(h->posReport);
  zelt_free(h->nmeaBuffer);
  zelt_free(h->trkUserBuffer);
  zelt_free(h);
}

// ---- LNA enable pin -----------------------------------------------------------
uint32_t lna_pin() {
  const uint8_t variant = ymra_hw_config_get_byte(1) & 0x0F, b3 = ymra_hw_config_get_byte(3);
  switch (variant) {
    case 1: return b3 == 0x20 || b3 == 0x70 ? 60 : 62;
    case 2: case 3: return 60;
    case 4: case 5: case 6: return 59;
    case 7: return 62;
    case 8: return 41;
    case 9: return 34;
    default: return 57;
  }
}

void lna(uint8_t value) {
  ModuleState &s = g_state;
  if (value == s.lnaState || value > 1) return;
  plix_tlmm_config cfg{s.lnaPin, 0, 1, 0, 0};
  if (!s.lnaGpioId) {
    uint32_t id = 0;
    if (TLMM_GetGpioPinId(s.lnaPin, &id) != 0) {
      ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR,
                     "_ymra_gnss_init_lna_gpio: Impossible to get GPIOID");
    } else if (plix_TLMM_Configure_Gpio(id, &cfg) != 0) {
      TLMM_ReleaseGpioId(id);
      ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR,
                     "_ymra_gnss_init_lna_gpio: Impossible to drive GPIOID");
    } else {
      s.lnaGpioId = id;
      plix_TLMM_Set_Gpio_Output(id, s.lnaPin, 0);
      s.lnaState = 0;
      s.lnaConfigured = 1;
    }
  }
  if (value == s.lnaState) return;
  const int32_t rc = plix_TLMM_Set_Gpio_Output(s.lnaGpioId, s.lnaPin, value);
  if (rc != 0) {
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "_ymra_gnss_lna_gpio_en: ERROR %d", (int)rc);
    return;
  }
  s.lnaState = value;
}

// ---- the location service: requests and indications ------------------------------
bool register_events(YMRA_GNSS_HANDLE h) {
  loc_reg_events_req_msg_v02 q{};
  q.event_mask = h->eventMask;
  return request(h, LOC_REG_EVENTS_REQ_V02, &q, sizeof q);
}
bool start_session(YMRA_GNSS_HANDLE h) {
  loc_start_req_msg_v02 q{};
  q.session_id = (uint8_t)h->sessionId;
  q.recurrence_valid = 1;
  q.recurrence = 1;
  q.intermediate_valid = 1;
  q.intermediate = 2;
  q.min_interval_valid = 1;
  q.min_interval = 3000;
  q.flag_valid = 1;
  q.flag = 1;
  return request(h, LOC_START_REQ_V02, &q, sizeof q);
}
bool stop_session(YMRA_GNSS_HANDLE h) {
  loc_stop_req_msg_v02 q{(uint8_t)h->sessionId};
  return request(h, LOC_STOP_REQ_V02, &q, sizeof q);
}

void position_report(YMRA_GNSS_HANDLE h, const loc_position_report_ind_msg_v02 &m) {
  GnssPositionReport *r = h->posReport;
  if (!r) return;
  h->posBusy = 1;
  if (m.status != 0 || m.session_id != (uint8_t)h->sessionId) {
    h->posBusy = 0;
    return;
  }
  auto group = [](uint8_t &valid, bool present, double &dst, double v) {
    valid = present ? 1 : 0;
    if (present) dst = v;
  };
  group(r->latValid, m.latitude_valid, r->latitude, m.latitude);
  group(r->lonValid, m.longitude_valid, r->longitude, m.longitude);
  group(r->altValid, m.altitude_valid, r->altitude, m.altitude);
  group(r->uncValid, m.uncertainty_valid, r->uncertainty, m.uncertainty);
  r->velValid = m.speed_valid ? 1 : 0;
  if (m.speed_valid) {
    r->velKind = 0;
    r->hSpeed = m.speed;
    r->heading = m.heading;
  }
  r->timeValid = m.timestamp_valid ? 1 : 0;
  if (m.timestamp_valid) r->timestamp = m.timestamp;
  r->speedValid = m.speed_valid && m.vspeed_valid ? 1 : 0;
  if (r->speedValid) {
    r->speedH = m.speed;
    r->speedV = m.vspeed;
    r->reserved = 0.0;
  }
  if (h->callback) h->callback(h, YMRA_GNSS_EV_POSITION, sizeof(GnssPositionReport), r, h->context);
  h->posBusy = 0;
}

// The indication callback of a handle's location-service client: the
// position report to the handle, the injection status to the injection.
void gnss_loc_ind_cb(bxp_client_handle client, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  auto *h = static_cast<YMRA_GNSS_HANDLE>(data);
  if (msg_id == LOC_INJECT_PART_REQ_V02) {
    inject_indication(buf, len, client);
    return;
  }
  if (msg_id != LOC_POSITION_REPORT_IND_V02 || !listed(h)) return;
  loc_position_report_ind_msg_v02 m{};
  if (ymra_bxp_decode_msg(client, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m) == 0) position_report(h, m);
}

// The engine's sentences to every tracking handle: copied with a
// terminator into the handle's buffer; text that does not fit is dropped
// and counted.
void sentence_to_handles(const char *text, uint16_t n) {
  const uint16_t count = handle_count();
  for (int i = 0; i < count; i++) {
    YMRA_GNSS_HANDLE h = handle_at(i);
    if (!h || !h->tracking || !h->callback || !h->nmeaBuffer) continue;
    if ((uint32_t)n + 1 > YMRA_GNSS_NMEA_BUFFER) {
      g_nmea_dropped = g_nmea_dropped + 1;
      continue;
    }
    h->nmeaBusy = 1;
    std::memcpy(h->nmeaBuffer, text, n);
    h->nmeaBuffer[n] = 0;
    h->callback(h, YMRA_GNSS_EV_NMEA, n, h->nmeaBuffer, h->context);
    h->nmeaBusy = 0;
  }
}

// The engine's NMEA record (the sentences of one report, joined, each
// ending in CR LF) is one event. Each tracking handle has a client of its
// own and every client gets each record: only the first tracking handle's
// client passes it on, so that every handle sees it once.
void on_sentence(uintptr_t client, uintptr_t record, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                 uintptr_t) {
  const auto *r = reinterpret_cast<const plix_Loc_Nmea *>(record);
  if (r && r->text && first_tracker((uint32_t)client)) sentence_to_handles(r->text, r->length);
}

// The engine's status, once per status whatever the number of trackers.
void on_system_info(uintptr_t client, uintptr_t record, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t) {
  const auto *r = reinterpret_cast<const plix_Loc_System_Info *>(record);
  if (r && first_tracker((uint32_t)client)) engine_status(r->engineStatus);
}

void ignore(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}

// Under the mutex: the lowest free session id, or -1.
int session_alloc() {
  uint8_t *map = g_state.shared->sessionMap;
  for (int byte = 0; byte < 32; byte++)
    for (int bit = 0; bit < 8; bit++)
      if (!(map[byte] & (1u << bit))) {
        map[byte] |= (uint8_t)(1u << bit);
        return byte * 8 + bit;
      }
  return -1;
}
void session_free(uint32_t id) {
  if (id < 256) g_state.shared->sessionMap[id / 8] &= (uint8_t)~(1u << (id % 8));
}

// When no handle is left: the shared record and the list go.
void release_module_if_empty() {
  if (g_state.handleList && ymra_GetListCount(g_state.handleList) != 0) return;
  ymra_FreeList(&g_state.handleList);
  zelt_pimutex_guard g(mutex());
  zelt_free(g_state.shared);
  g_state.shared = nullptr;
}

}  // namespace

zelt_mutex_t *mutex() { return g_mutex.get(); }

bool listed(YMRA_GNSS_HANDLE h) {
  return h && g_state.handleList && ymra_FindHandleInList(g_state.handleList, h) >= 0;
}
uint16_t handle_count() { return g_state.handleList ? ymra_GetListCount(g_state.handleList) : 0; }
YMRA_GNSS_HANDLE handle_at(int index) {
  return g_state.handleList ? static_cast<YMRA_GNSS_HANDLE>(ymra_GetItemFromList(g_state.handleList, index)) : nullptr;
}

bool request(YMRA_GNSS_HANDLE h, uint32_t msg_id, const void *req, uint32_t len) {
  loc_result_resp_msg_v02 r{};
  return bxp_client_send_msg_sync(h->locClient, msg_id, req, len, &r, sizeof r, kSendMs) == BXP_NO_ERR &&
         r.resp.result == 0;
}

// The engine's status to every handle with an assistance-event callback:
// the assistance downloads' outcomes and the engine's load; other
// statuses are not passed on. The engine is heard through the tracking
// clients only: with nothing tracking nobody is told.
void engine_status(uint8_t status) {
  bool tracks = false;
  for (int i = 0, n = handle_count(); i < n && !tracks; i++) {
    YMRA_GNSS_HANDLE h = handle_at(i);
    tracks = h && h->tracking;
  }
  if (!tracks) return;
  uint32_t code = 0;
  switch (status) {
    case PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_SUCCESS: code = YMRA_GNSS_AGNSS_DL_OK; break;
    case PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_FAILED: code = YMRA_GNSS_AGNSS_DL_FAILED; break;
    case PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_THROTTLED: code = YMRA_GNSS_AGNSS_DL_THROTTLED; break;
    case PLIX_LOCATION_ENGINE_STATUS_LOAD_SUCCESS: code = YMRA_GNSS_AGNSS_LOADED; break;
    default: return;
  }
  const uint16_t count = handle_count();
  for (int i = 0; i < count; i++) {
    YMRA_GNSS_HANDLE h = handle_at(i);
    if (h && h->agnssCallback) h->agnssCallback(h, code);
  }
}

// A platform location client of its own at the runtime time between
// fixes, sentences and engine status to the callbacks above.
bool tracking_start(YMRA_GNSS_HANDLE h) {
  uint32_t tbf = 0;
  if (ymra_gnss_get_config(h, 1, &tbf) != 1 || tbf == 0) return false;
  plix_loc_kcallbacks_t cb{};
  cb.size = sizeof(plix_loc_callbacks_t);
  cb.cb[PLIX_LOC_CB_CAPABILITIES - 1] = ignore;
  cb.cb[PLIX_LOC_CB_RESPONSE - 1] = ignore;
  cb.cb[PLIX_LOC_CB_COLLECTIVE - 1] = ignore;
  cb.cb[PLIX_LOC_CB_TRACKING - 1] = ignore;
  cb.cb[PLIX_LOC_CB_SYSTEM_INFO - 1] = on_system_info;
  cb.cb[PLIX_LOC_CB_NMEA - 1] = on_sentence;
  uint32_t client = 0;
  if (plix_Loc_Init(&client, &cb) != PLIX_LOC_OK) return false;
  if (!h->trkUserBuffer) h->trkUserBuffer = zelt_calloc(1, YMRA_GNSS_TRK_USER_BUFFER);
  const plix_Loc_Tracking_Options opt{sizeof opt, tbf * 1000u, 0, 0, {}};
  uint32_t session = 0;
  h->trkClientId = client;
  h->tracking = 1;  // before the first sentence can come
  if (!h->trkUserBuffer ||
      plix_Loc_Set_User_Buffer(client, h->trkUserBuffer, YMRA_GNSS_TRK_USER_BUFFER) != PLIX_LOC_OK ||
      plix_Loc_Start_Tracking(client, &opt, &session) != PLIX_LOC_OK) {
    h->tracking = 0;
    plix_Loc_Deinit(client);
    h->trkClientId = 0;
    zelt_free(h->trkUserBuffer);
    h->trkUserBuffer = nullptr;
    return false;
  }
  h->trkSessionId = session;
  return true;
}

// The session stops and its client goes before the user buffer is freed;
// once Deinit has returned no callback of that client runs.
bool tracking_stop(YMRA_GNSS_HANDLE h) {
  if (!h->tracking) return true;
  if (plix_Loc_Stop_Tracking(h->trkClientId, h->trkSessionId) != PLIX_LOC_OK) return false;
  if (plix_Loc_Deinit(h->trkClientId) != PLIX_LOC_OK) return false;
  h->tracking = 0;
  h->trkClientId = h->trkSessionId = 0;
  zelt_free(h->trkUserBuffer);
  h->trkUserBuffer = nullptr;
  return true;
}

}  // namespace ymra_gnss

using namespace ymra_gnss;

extern "C" {

uint32_t ymra_gnss_nmea_dropped(void) { return g_nmea_dropped; }

int ymra_gnss_init(YMRA_GNSS_HANDLE *out, YMRA_GNSS_CB cb, void *context) {
  if (!out) return -1;
  {
    zelt_pimutex_guard g(mutex());
    if (!g_state.shared) {
      g_state.shared = static_cast<GnssSharedConfig *>(zelt_calloc(1, sizeof(GnssSharedConfig)));
      if (!g_state.shared) return 0;
    }
    if (!g_state.lnaConfigured && !g_state.lnaPin) g_state.lnaPin = lna_pin();
  }
  auto *h = static_cast<YMRA_GNSS_HANDLE>(zelt_calloc(1, sizeof(YMRA_GNSS_HANDLE_S)));
  if (h) {
    h->locClient = ymra_bxp_init_client(YMRA_BXP_KIND_GNSS, gnss_loc_ind_cb, h);
    h->callback = cb;
    h->context = context;
    h->shared = g_state.shared;
    if (h->locClient && ymra_AddHandleIntoList(&g_state.handleList, &g_list_cb, h) == 1) {
      *out = h;
      return 1;
    }
    if (h->locClient) ymra_bxp_release_client(h->locClient);
    zelt_free(h);
  }
  release_module_if_empty();
  return 0;
}

int ymra_gnss_deinit(YMRA_GNSS_HANDLE h) {
  if (!h) return -1;
  if (!listed(h) || h->posBusy || h->nmeaBusy || h->lkvBusy) return 0;
  if ((h->services & 1u) && gnss_disable_mode(h, 0) != 1) return 0;
  if (!tracking_stop(h)) return 0;  // the session and its client go before its buffer
  if ((h->services & 2u) && gnss_disable_mode(h, 1) != 1) return 0;
  if (ymra_bxp_release_client(h->locClient) != 1) return 0;
  h->locClient = 0;
  const int idx = ymra_FindHandleInList(g_state.handleList, h);
  if (idx < 0 || !ymra_PullItemFromList(g_state.handleList, idx)) return 0;
  // An LKV result fan-out may have taken the handle from the list just
  // before: it ends before the record goes. (Sentences and statuses come
  // from the handle's own tracking client, gone with tracking_stop.)
  lkv_quiesce();
  free_handle(h);
  release_module_if_empty();
  return 1;
}

int gnss_enable_mode(YMRA_GNSS_HANDLE h, uint32_t service) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  if (service == 0) {
    h->posBusy = 0;
    if (!h->posReport) h->posReport = static_cast<GnssPositionReport *>(zelt_calloc(1, sizeof(GnssPositionReport)));
    if (!h->posReport) return 0;
    h->services |= 1u;
    h->eventMask |= (uint32_t)LOC_EVENT_POSITION_REPORT_V02;
    return register_events(h) ? 1 : 0;
  }
  if (service == 1) {
    h->nmeaBusy = 0;
    if (!h->nmeaBuffer) h->nmeaBuffer = static_cast<char *>(zelt_calloc(1, YMRA_GNSS_NMEA_BUFFER));
    if (!h->nmeaBuffer) return 0;
    h->services |= 2u;
    return 1;
  }
  return -1;
}

int gnss_disable_mode(YMRA_GNSS_HANDLE h, uint32_t service) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  if (service == 0) {
    if (h->posBusy) return 0;
    if (!stop_session(h)) return 0;
    h->services &= ~1u;
    h->eventMask &= ~(uint32_t)LOC_EVENT_POSITION_REPORT_V02;
    if (!register_events(h)) return 0;
    zelt_free(h->posReport);
    h->posReport = nullptr;
    return 1;
  }
  if (service == 1) {
    if (h->nmeaBusy) return -1;
    if (!tracking_stop(h)) return 0;  // no session is left running on a disabled service
    h->services &= ~2u;
    zelt_free(h->nmeaBuffer);
    h->nmeaBuffer = nullptr;
    return 1;
  }
  return -1;
}

int ymra_gnss_start(YMRA_GNSS_HANDLE h) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  bool started = false;
  if (h->services & 1u) {
    int id;
    {
      zelt_pimutex_guard g(mutex());
      if (!g_state.shared) return 0;
      id = session_alloc();
    }
    if (id < 0) return 0;
    h->sessionId = (uint32_t)id;
    if (!start_session(h)) {
      zelt_pimutex_guard g(mutex());
      session_free(h->sessionId);
      return 0;
    }
    started = true;
  }
  if (h->services & 2u) {
    if (!tracking_start(h)) {
      if (h->services & 1u) {
        stop_session(h);
        zelt_pimutex_guard g(mutex());
        session_free(h->sessionId);
      }
      return 0;
    }
    started = true;
  }
  if (started) lna(1);
  return started ? 1 : 0;
}

int ymra_gnss_stop(YMRA_GNSS_HANDLE h) {
  if (!h) return -1;
  if (!listed(h)) return 0;
  bool stopped = false;
  if (h->services & 1u) {
    if (!stop_session(h)) return 0;
    {
      zelt_pimutex_guard g(mutex());
      if (!g_state.shared) return 0;
      session_free(h->sessionId);
    }
    stopped = true;
  }
  if (h->services & 2u) {
    if (!tracking_stop(h)) {
      if (h->services & 1u) {
        {
          zelt_pimutex_guard g(mutex());
          if (g_state.shared) g_state.shared->sessionMap[h->sessionId / 8] |= (uint8_t)(1u << (h->sessionId % 8));
        }
        start_session(h);  // the same session again, its id marked in use
      }
      return 0;
    }
    stopped = true;
  }
  if (stopped) lna(0);
  return stopped ? 1 : 0;
}

}  // extern "C"
