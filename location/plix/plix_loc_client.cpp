// The platform location API's client bodies and the relay of engine
// reports to the clients' callbacks (plix_loc.h).
//
// The client table is guarded by two locks. The client mutex serialises
// the requests (Init to Deinit); the table lock guards the records, the
// free-id list, the counter and the user buffers' write position, and is
// held by the relay for a whole delivery (look-up, copies into the user
// buffer, the callback). A request takes the table lock only for short
// changes, never while it waits for the engine, so a report on the worker
// task and a Deinit waiting for the engine's clean-up cannot block each
// other; once Deinit has erased a record, no delivery to that client is in
// flight and none starts.
//
// A module client's record owns the module host's callback registrations
// its Init made (one per callback word, shared with the module's other
// clients of the same callbacks): they are given back after the record is
// erased, by Deinit, by the module-stopped hook, or at once when Init is
// refused.
#include <cstring>
#include <vector>

#include "loc_cfg.h"
#include "plix.h"
#include "plix_loc_internal.h"
#include "zelt_report.h"
#include "zelt_txm.h"

#define PLIX_LOC_LOG(...) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace plix_loc {
namespace {

zelt_lazy_pimutex g_client_mutex;
zelt_lazy_pimutex g_table_lock;
std::vector<Client> g_clients;
std::vector<uint32_t> g_free_ids;
uint32_t g_counter;
uint32_t g_cursor;  // the user buffers' shared write position

// A module finds only the clients it opened; a firmware caller finds any.
Client *lookup_id(Module m, uint32_t id) {
  for (Client &c : g_clients)
    if (c.id == id) return (!m || c.module == m) ? &c : nullptr;
  return nullptr;
}
Client *lookup_api(const LocationAPI *api) {
  for (Client &c : g_clients)
    if (c.api == api) return &c;
  return nullptr;
}

// ---- user-buffer placement (under the table lock) -------------------------

bool fits(size_t n, uint32_t size) {
  if (g_cursor + n < size) return true;
  if (g_cursor == 0) return false;
  g_cursor = 0;
  return n < size;
}

// The copy lands at the write position; the position moves past it to the
// next multiple of 4 (4 further when the end is aligned already).
uintptr_t copy_at_cursor(const Client &c, const void *data, size_t n) {
  if (g_cursor + n >= c.size) {
    PLIX_LOC_LOG("plix_loc: no room for %u bytes at %u of %u", (unsigned)n, (unsigned)g_cursor, (unsigned)c.size);
    return 0;
  }
  const uintptr_t dst = c.buffer + g_cursor;
  if (c.module) {
    if (zelt_copy_to_user_ext(c.module, reinterpret_cast<void *>(dst), n, data, n) != 0) return 0;
  } else {
    std::memcpy(reinterpret_cast<void *>(dst), data, n);
  }
  const size_t end = g_cursor + n;
  g_cursor = (uint32_t)((end % 4) ? (end + 3) / 4 * 4 : end + 4);
  return dst;
}

// ---- the relay ------------------------------------------------------------

plix_Loc_Location to_record(const Location &l) {
  plix_Loc_Location r{};
  r.size = sizeof r;
  r.flags = l.flags;
  r.timestamp = l.timestamp;
  r.latitude = l.latitude;
  r.longitude = l.longitude;
  r.altitude = l.altitude;
  r.altitudeMeanSeaLevel = l.altitudeMeanSeaLevel;
  r.speed = l.speed;
  r.bearing = l.bearing;
  r.accuracy = l.accuracy;
  r.verticalAccuracy = l.verticalAccuracy;
  r.speedAccuracy = l.speedAccuracy;
  r.bearingAccuracy = l.bearingAccuracy;
  return r;
}

// Runs the delivery with the client's record under the table lock, when
// the client exists and has the callback (words 1 to 3 are always set).
template <typename Fn>
void deliver(const LocationAPI *api, int word, Fn &&fn) {
  zelt_pimutex_guard g(g_table_lock.get());
  Client *c = lookup_api(api);
  if (!c) return;
  plix_loc_cb_t cb = c->cb.cb[word - 1];
  if (!cb) {
    PLIX_LOC_LOG("plix_loc: client %u has no callback %d", (unsigned)c->id, word);
    return;
  }
  fn(*c, cb);
}

// A module client with a user buffer gets its records in the buffer.
bool buffered(const Client &c) { return c.module && c.buffer && c.size; }

// One record: into the user buffer for a module client (dropped when it
// does not fit), else the relay's own copy.
template <typename R>
uintptr_t record_for(const Client &c, const R &rec) {
  if (!buffered(c)) return reinterpret_cast<uintptr_t>(&rec);
  if (!fits(sizeof rec, c.size)) {
    PLIX_LOC_LOG("plix_loc: a %u-byte record does not fit client %u's buffer", (unsigned)sizeof rec, (unsigned)c.id);
    return 0;
  }
  return copy_at_cursor(c, &rec, sizeof rec);
}

void relay_capabilities(LocationAPI *api, uint32_t mask) {
  deliver(api, PLIX_LOC_CB_CAPABILITIES, [&](Client &c, plix_loc_cb_t cb) { cb(c.id, mask, 0, 0, 0, 0, 0, 0); });
}

void relay_response(LocationAPI *api, uint32_t error, uint32_t id) {
  deliver(api, PLIX_LOC_CB_RESPONSE, [&](Client &c, plix_loc_cb_t cb) {
    cb(c.id, plix_loc_convert_error(error), id, 0, 0, 0, 0, 0);
  });
}

void relay_collective(LocationAPI *api, size_t count, const uint8_t *errors, const uint32_t *ids) {
  PLIX_LOC_LOG("plix_loc: collective response of %u", (unsigned)count);
  if (count == 0 || !errors || !ids) return;
  std::vector<uint8_t> converted(count);
  for (size_t i = 0; i < count; i++) converted[i] = (uint8_t)plix_loc_convert_error(errors[i]);
  deliver(api, PLIX_LOC_CB_COLLECTIVE, [&](Client &c, plix_loc_cb_t cb) {
    if (!buffered(c)) {
      cb(c.id, count, reinterpret_cast<uintptr_t>(converted.data()), reinterpret_cast<uintptr_t>(ids), 0, 0, 0, 0);
      return;
    }
    if (!fits(count * 5, c.size)) return;
    const uintptr_t ids_at = copy_at_cursor(c, ids, count * 4);
    const uintptr_t errors_at = ids_at ? copy_at_cursor(c, converted.data(), count) : 0;
    if (errors_at) cb(c.id, count, errors_at, ids_at, 0, 0, 0, 0);
  });
}

void relay_tracking(LocationAPI *api, Location location) {
  const plix_Loc_Location rec = to_record(location);
  deliver(api, PLIX_LOC_CB_TRACKING, [&](Client &c, plix_loc_cb_t cb) {
    if (const uintptr_t at = record_for(c, rec)) cb(c.id, at, 0, 0, 0, 0, 0, 0);
  });
}

void relay_batching(LocationAPI *api, size_t count, const Location *locations) {
  PLIX_LOC_LOG("plix_loc: %u batched locations", (unsigned)count);
  if (count == 0 || !locations) return;
  std::vector<plix_Loc_Location> recs(count);
  for (size_t i = 0; i < count; i++) recs[i] = to_record(locations[i]);
  const size_t n = count * sizeof(plix_Loc_Location);
  deliver(api, PLIX_LOC_CB_BATCHING, [&](Client &c, plix_loc_cb_t cb) {
    uintptr_t at = reinterpret_cast<uintptr_t>(recs.data());
    if (buffered(c)) at = fits(n, c.size) ? copy_at_cursor(c, recs.data(), n) : 0;
    if (at) cb(c.id, count, at, 0, 0, 0, 0, 0);
  });
}

void relay_breach(LocationAPI *api, GeofenceBreachNotification breach) {
  plix_Loc_Geofence_Breach rec{};
  rec.size = sizeof rec;
  rec.count = breach.count;
  rec.ids = breach.ids;
  rec.location = to_record(breach.location);
  rec.type = breach.type;
  rec.timestamp = breach.timestamp;
  deliver(api, PLIX_LOC_CB_GEOFENCE_BREACH, [&](Client &c, plix_loc_cb_t cb) {
    if (!buffered(c)) {
      cb(c.id, reinterpret_cast<uintptr_t>(&rec), 0, 0, 0, 0, 0, 0);
      return;
    }
    const size_t ids = (size_t)rec.count * 4;
    if (!breach.ids || !fits(ids + sizeof rec, c.size)) return;
    plix_Loc_Geofence_Breach copy = rec;
    const uintptr_t ids_at = copy_at_cursor(c, breach.ids, ids);
    if (!ids_at) return;
    copy.ids = reinterpret_cast<const uint32_t *>(ids_at);
    if (const uintptr_t at = copy_at_cursor(c, &copy, sizeof copy)) cb(c.id, at, 0, 0, 0, 0, 0, 0);
  });
}

void relay_single_shot(LocationAPI *api, Location location, uint32_t error) {
  const plix_Loc_Location rec = to_record(location);
  const uint32_t converted = plix_loc_convert_error(error);
  deliver(api, PLIX_LOC_CB_SINGLE_SHOT, [&](Client &c, plix_loc_cb_t cb) {
    if (const uintptr_t at = record_for(c, rec)) cb(c.id, at, converted, 0, 0, 0, 0, 0);
  });
}

void relay_status(LocationAPI *api, LocationStatusReport report) {
  plix_Loc_Status_Report rec{};
  rec.size = sizeof rec;
  rec.value14 = report.value14;
  rec.value15 = report.value15;
  rec.value16 = report.value16;
  rec.value17 = report.value17;
  deliver(api, PLIX_LOC_CB_DATA, [&](Client &c, plix_loc_cb_t cb) {
    if (const uintptr_t at = record_for(c, rec)) cb(c.id, at, 0, 0, 0, 0, 0, 0);
  });
}

void relay_system_info(LocationAPI *api, LocationSystemInfo info) {
  PLIX_LOC_LOG("Engine Status: %s", plix_loc_engine_status_name(info.engineStatus));
  static_assert(sizeof(plix_Loc_System_Info) == sizeof(LocationSystemInfo), "the same record");
  plix_Loc_System_Info rec{};
  std::memcpy(&rec, &info, sizeof rec);
  rec.size = sizeof rec;
  deliver(api, PLIX_LOC_CB_SYSTEM_INFO, [&](Client &c, plix_loc_cb_t cb) {
    if (const uintptr_t at = record_for(c, rec)) cb(c.id, at, 0, 0, 0, 0, 0, 0);
  });
}

void relay_nmea(LocationAPI *api, LocationNmeaRecord nmea) {
  plix_Loc_Nmea rec{};
  rec.size = sizeof rec;
  rec.timestamp = nmea.timestamp;
  rec.text = nmea.text;
  rec.length = (uint16_t)nmea.length;
  rec.source = (nmea.source >= 1 && nmea.source <= 4) ? nmea.source : 0;
  deliver(api, PLIX_LOC_CB_NMEA, [&](Client &c, plix_loc_cb_t cb) {
    if (!buffered(c)) {
      cb(c.id, reinterpret_cast<uintptr_t>(&rec), 0, 0, 0, 0, 0, 0);
      return;
    }
    if (!nmea.text || !fits((size_t)rec.length + sizeof rec, c.size)) return;
    plix_Loc_Nmea copy = rec;
    const uintptr_t text_at = copy_at_cursor(c, nmea.text, rec.length);
    if (!text_at) return;
    copy.text = reinterpret_cast<const char *>(text_at);
    if (const uintptr_t at = copy_at_cursor(c, &copy, sizeof copy)) cb(c.id, at, 0, 0, 0, 0, 0, 0);
  });
}

void relay_motion(LocationAPI *api, uint8_t kind, uint32_t value1, uint32_t value2) {
  plix_Loc_Motion rec{};
  rec.size = sizeof rec;
  rec.kind = kind;
  rec.word[0] = value1;
  rec.word[1] = value2;
  deliver(api, PLIX_LOC_CB_MOTION, [&](Client &c, plix_loc_cb_t cb) {
    if (const uintptr_t at = record_for(c, rec)) cb(c.id, at, 0, 0, 0, 0, 0, 0);
  });
}

// The engine-side callbacks of a client: the relay of every word the
// client set, null for the others.
LocationClientCallbacks engine_callbacks(const plix_loc_kcallbacks_t &k) {
  LocationClientCallbacks e{};
  e.size = LOCATION_CLIENT_CALLBACKS_SIZE;
  auto has = [&](int word) { return k.cb[word - 1] != nullptr; };
  if (has(PLIX_LOC_CB_CAPABILITIES)) e.capabilitiesCb = relay_capabilities;
  if (has(PLIX_LOC_CB_RESPONSE)) e.responseCb = relay_response;
  if (has(PLIX_LOC_CB_COLLECTIVE)) e.collectiveResponseCb = relay_collective;
  if (has(PLIX_LOC_CB_TRACKING)) e.trackingCb = relay_tracking;
  if (has(PLIX_LOC_CB_BATCHING)) e.batchingCb = relay_batching;
  if (has(PLIX_LOC_CB_GEOFENCE_BREACH)) e.geofenceBreachCb = relay_breach;
  if (has(PLIX_LOC_CB_SINGLE_SHOT)) e.singleShotCb = relay_single_shot;
  if (has(PLIX_LOC_CB_DATA)) e.statusReportCb = relay_status;
  if (has(PLIX_LOC_CB_SYSTEM_INFO)) e.systemInfoCb = relay_system_info;
  if (has(PLIX_LOC_CB_NMEA)) e.nmeaCb = relay_nmea;
  if (has(PLIX_LOC_CB_MOTION)) e.motionCb = relay_motion;
  return e;
}

// Under the client mutex: the record goes (no delivery runs from here
// on), its id is free again, then its engine client goes.
// The record goes first (no delivery to the client starts after that),
// then the engine client, then the module's callback registrations.
void remove_client(uint32_t id) {
  Client gone{};
  {
    zelt_pimutex_guard g(g_table_lock.get());
    for (auto it = g_clients.begin(); it != g_clients.end(); ++it)
      if (it->id == id) {
        gone = *it;
        g_clients.erase(it);
        g_free_ids.push_back(id);
        break;
      }
  }
  if (gone.api) {
    location_api_destroy(gone.api);
    delete gone.api;
  }
  if (gone.module) release_callbacks(gone.module, gone.cb);
}

// A module that stops loses its clients, so no report reaches it later.
void module_stopped(rtos_module_instance *m) {
  zelt_pimutex_guard g(g_client_mutex.get());
  for (;;) {
    uint32_t id = 0;
    {
      zelt_pimutex_guard t(g_table_lock.get());
      for (const Client &c : g_clients)
        if (c.module == m) {
          id = c.id;
          break;
        }
    }
    if (!id) return;
    PLIX_LOC_LOG("plix_loc: client %u goes with its module", (unsigned)id);
    remove_client(id);
  }
}

}  // namespace

FlpTrackingOptions engine_tracking(const plix_Loc_Tracking_Options &o) {
  FlpTrackingOptions e{};
  e.size = sizeof e;
  e.minInterval = o.minInterval;
  e.minDistance = o.minDistance;
  e.accuracy = o.selector;
  return e;
}

zelt_mutex_t *client_mutex() { return g_client_mutex.get(); }

void release_callbacks(Module m, const plix_loc_kcallbacks_t &cb) {
  for (plix_loc_cb_t f : cb.cb)
    if (f && plix_callback_release(m, reinterpret_cast<uintptr_t>(f)) != 0)
      PLIX_LOC_LOG("plix_loc: callback registration already gone");
}

Module caller_module() {
  rtos_module_instance *m = nullptr;
  if (zelt_thread_get_module(&m) != 0 || !m || m == ZELT_KERNEL_MODULE) return nullptr;
  return m;
}

bool caller_range_ok(Module m, uintptr_t address, size_t len) {
  if (!m) return true;
  if (!address) return len == 0;
  return zelt_module_addr_in_range(address, len).in_range != 0;
}

bool copy_in(Module m, void *dst, uintptr_t src, size_t len) {
  if (!src) return false;
  if (!m) {
    std::memcpy(dst, reinterpret_cast<const void *>(src), len);
    return true;
  }
  return zelt_copy_from_user_ext(m, dst, len, reinterpret_cast<const void *>(src), len) == 0;
}

bool copy_out(Module m, uintptr_t dst, const void *src, size_t len) {
  if (!dst) return false;
  if (!m) {
    std::memcpy(reinterpret_cast<void *>(dst), src, len);
    return true;
  }
  return zelt_copy_to_user_ext(m, reinterpret_cast<void *>(dst), len, src, len) == 0;
}

bool engine_enabled() { return location_control_flag(0) != 0; }

bool find(Module m, uint32_t id, Client *out) {
  zelt_pimutex_guard g(g_table_lock.get());
  const Client *c = lookup_id(m, id);
  if (c && out) *out = *c;
  return c != nullptr;
}

void install_module_hook() { (void)zelt_module_stopped_hook_add(module_stopped); }

uintptr_t place(uint32_t id, const void *data, size_t n) {
  zelt_pimutex_guard g(g_table_lock.get());
  const Client *c = lookup_id(nullptr, id);
  if (!c || !c->buffer || !fits(n, c->size)) return 0;
  return copy_at_cursor(*c, data, n);
}

// A module's callbacks arrive registered: the client record owns the
// registrations from here on, and a refusal gives them back at once.
int32_t init_client(Module m, uintptr_t id_out, const plix_loc_kcallbacks_t *callbacks) {
  const auto refuse = [&](int32_t code) {
    if (m && callbacks) release_callbacks(m, *callbacks);
    return code;
  };
  if (!id_out || !caller_range_ok(m, id_out, sizeof(uint32_t))) return refuse(PLIX_LOC_ERR_INVALID_PARAM);
  if (!callbacks || !callbacks->cb[0] || !callbacks->cb[1] || !callbacks->cb[2])
    return refuse(PLIX_LOC_ERR_CALLBACK_MISSING);
  Client rec{};
  rec.cb = *callbacks;
  rec.module = m;
  const LocationClientCallbacks engine = engine_callbacks(rec.cb);
  zelt_pimutex_guard g(g_client_mutex.get());
  rec.api = location_api_create(engine);
  if (!rec.api) {
    PLIX_LOC_LOG("plix_loc: no engine client");
    return refuse(PLIX_LOC_ERR_NO_ENGINE);
  }
  {
    zelt_pimutex_guard t(g_table_lock.get());
    if (!g_free_ids.empty()) {
      rec.id = g_free_ids.back();
      g_free_ids.pop_back();
    } else {
      rec.id = ++g_counter;
    }
    g_clients.push_back(rec);
  }
  if (!copy_out(m, id_out, &rec.id, sizeof rec.id)) {
    remove_client(rec.id);  // the caller cannot learn the id: the client (and its registrations) go again
    return PLIX_LOC_ERR_INVALID_PARAM;
  }
  return PLIX_LOC_OK;
}

int32_t deinit_client(Module m, uint32_t id) {
  zelt_pimutex_guard g(g_client_mutex.get());
  if (!find(m, id, nullptr)) return PLIX_LOC_ERR_UNKNOWN_ID;
  remove_client(id);
  return PLIX_LOC_OK;
}

int32_t set_user_buffer(Module m, uint32_t id, uintptr_t at, uint32_t size) {
  if (!at || size == 0 || !caller_range_ok(m, at, size)) return PLIX_LOC_ERR_INVALID_PARAM;
  const uintptr_t aligned = (at + 3) & ~uintptr_t(3);
  if (aligned - at >= size) return PLIX_LOC_ERR_INVALID_PARAM;
  zelt_pimutex_guard g(g_client_mutex.get());
  zelt_pimutex_guard t(g_table_lock.get());
  Client *c = lookup_id(m, id);
  if (!c) return PLIX_LOC_ERR_UNKNOWN_ID;
  c->buffer = aligned;
  c->size = size - (uint32_t)(aligned - at);
  return PLIX_LOC_OK;
}

int32_t start_tracking(Module m, uint32_t id, uintptr_t opt_at, uintptr_t out_at) {
  if (!caller_range_ok(m, opt_at, sizeof(plix_Loc_Tracking_Options)) || !caller_range_ok(m, out_at, sizeof(uint32_t)))
    return PLIX_LOC_ERR_INVALID_PARAM;
  if (!opt_at || !out_at) return PLIX_LOC_ERR_INVALID_PARAM;
  zelt_pimutex_guard g(g_client_mutex.get());
  if (!engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  plix_Loc_Tracking_Options o{};
  if (!copy_in(m, &o, opt_at, sizeof o)) return PLIX_LOC_ERR_INVALID_PARAM;
  if (o.selector > 3) return PLIX_LOC_ERR_INVALID_PARAM;
  Client c{};
  if (!find(m, id, &c)) return PLIX_LOC_ERR_UNKNOWN_ID;
  if (!c.cb.cb[PLIX_LOC_CB_TRACKING - 1]) return PLIX_LOC_ERR_CALLBACK_MISSING;
  if (!c.buffer || !c.size) return PLIX_LOC_ERR_NO_USER_BUFFER;
  const uint32_t session = c.api->beginTracking(engine_tracking(o));
  if (session == 0) return PLIX_LOC_ERR_GENERAL;
  return copy_out(m, out_at, &session, sizeof session) ? PLIX_LOC_OK : PLIX_LOC_ERR_INVALID_PARAM;
}

int32_t stop_tracking(Module m, uint32_t id, uint32_t session) {
  zelt_pimutex_guard g(g_client_mutex.get());
  if (!engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  Client c{};
  if (!find(m, id, &c)) return PLIX_LOC_ERR_UNKNOWN_ID;
  if (!c.buffer || !c.size) return PLIX_LOC_ERR_NO_USER_BUFFER;
  c.api->endTracking(session);
  return PLIX_LOC_OK;
}

int32_t single_shot(Module m, uint32_t id, uint32_t power, uintptr_t out_at) {
  if (!out_at || !caller_range_ok(m, out_at, sizeof(uint32_t))) return PLIX_LOC_ERR_INVALID_PARAM;
  zelt_pimutex_guard g(g_client_mutex.get());
  if (!engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  if (power > 2) return PLIX_LOC_ERR_INVALID_PARAM;
  Client c{};
  if (!find(m, id, &c)) return PLIX_LOC_ERR_UNKNOWN_ID;
  if (!c.cb.cb[PLIX_LOC_CB_SINGLE_SHOT - 1]) return PLIX_LOC_ERR_CALLBACK_MISSING;
  if (!c.buffer || !c.size) return PLIX_LOC_ERR_NO_USER_BUFFER;
  FlpSingleShotRequest r{};
  r.size = sizeof r;
  r.timeout = location_general_config().SINGLESHOT_TIMEOUT;
  r.power = (uint8_t)power;
  const uint32_t session = c.api->requestSingleFix(r);
  if (session == 0) return PLIX_LOC_ERR_GENERAL;
  return copy_out(m, out_at, &session, sizeof session) ? PLIX_LOC_OK : PLIX_LOC_ERR_INVALID_PARAM;
}

}  // namespace plix_loc

using namespace plix_loc;

extern "C" {

const char *plix_loc_engine_status_name(uint32_t status) {
  static const char *const kNames[] = {
      "PLIX_LOCATION_ENGINE_STATUS_UNKNOWN",
      "PLIX_LOCATION_ENGINE_STATUS_DATA_CALL_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_DATA_CALL_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_START",
      "PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_THROTTLED",
      "PLIX_LOCATION_ENGINE_STATUS_NTP_DL_START",
      "PLIX_LOCATION_ENGINE_STATUS_NTP_DL_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_NTP_DL_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_NTP_DL_THROTTLED",
      "PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_START",
      "PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_START",
      "PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_LOAD_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_LOAD_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_UNLOADED",
      "PLIX_LOCATION_ENGINE_STATUS_FIX_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_POS_ACC_CHECK_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_FIX_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_START",
      "PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_SUCCESS",
      "PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_FAILED",
      "PLIX_LOCATION_ENGINE_STATUS_WEAK_GNSS_SIGNALS",
  };
  return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "UNKNOWN";
}

uint32_t plix_loc_convert_error(uint32_t e) {
  if (e == 0 || (e >= 2 && e <= 6)) return e;
  if (e >= 7 && e <= 14) return e + 1;
  return 1;
}

uint32_t plix_loc_client_count(void) {
  zelt_pimutex_guard g(g_table_lock.get());
  return (uint32_t)g_clients.size();
}

// The firmware's own clients (the GNSS API): its pointers are its own.
int32_t plix_Loc_Init(uint32_t *client_id, const plix_loc_kcallbacks_t *callbacks) {
  return init_client(nullptr, reinterpret_cast<uintptr_t>(client_id), callbacks);
}
int32_t plix_Loc_Deinit(uint32_t client_id) { return deinit_client(nullptr, client_id); }
int32_t plix_Loc_Set_User_Buffer(uint32_t client_id, void *buffer, uint32_t size) {
  return set_user_buffer(nullptr, client_id, reinterpret_cast<uintptr_t>(buffer), size);
}
int32_t plix_Loc_Start_Tracking(uint32_t client_id, const plix_Loc_Tracking_Options *options, uint32_t *session_id) {
  return start_tracking(nullptr, client_id, reinterpret_cast<uintptr_t>(options),
                        reinterpret_cast<uintptr_t>(session_id));
}
int32_t plix_Loc_Stop_Tracking(uint32_t client_id, uint32_t session_id) {
  return stop_tracking(nullptr, client_id, session_id);
}
int32_t plix_Loc_Get_Single_Shot(uint32_t client_id, uint32_t power, uint32_t *session_id) {
  return single_shot(nullptr, client_id, power, reinterpret_cast<uintptr_t>(session_id));
}

}  // extern "C"
