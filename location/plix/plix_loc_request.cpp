// The module requests of the platform location API, 0x10000-0x10030
// (plix_loc.h). Each request checks every pointer the module hands in
// against the module's memory before anything reads it, copies argument
// records into the kernel, and answers a PLIX_LOC_* code. A module reaches
// only the clients it opened; a firmware caller passes the pointer checks
// and reaches every client.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "loc_cfg.h"
#include "plix.h"
#include "location_api.h"
#include "plix_loc_internal.h"
#include "rcinit.h"
#include "zelt_report.h"

#define PLIX_LOC_LOG(...) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace plix_loc {
namespace {

// More geofences than this in one request answer 3 (the counts' byte
// sizes are formed only below it).
constexpr uintptr_t kMaxGeofences = 0x10000;

constexpr int32_t kInvalid = PLIX_LOC_ERR_INVALID_PARAM;

// A module range of len bytes that must not be null.
bool arg_ok(Module m, uintptr_t at, size_t len) { return at && caller_range_ok(m, at, len); }

bool put_u32(Module m, uintptr_t at, uint32_t v) { return copy_out(m, at, &v, sizeof v); }

struct Need {
  int callback = 0;       // the callback word the request needs, 0 none
  bool buffer = true;     // the user buffer must be set
  bool engine = true;     // the engine's first control flag must be set
  bool buffer_first = false;
};

// Under the client mutex: the engine flag, the client, its callback and
// its user buffer, in that order (or the buffer before the callback).
int32_t prelude(Module m, uint32_t id, const Need &need, Client *c) {
  if (need.engine && !engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  if (!find(m, id, c)) {
    PLIX_LOC_LOG("plix_loc: unknown client %u", (unsigned)id);
    return PLIX_LOC_ERR_UNKNOWN_ID;
  }
  const bool no_cb = need.callback && !c->cb.cb[need.callback - 1];
  const bool no_buf = need.buffer && (!c->buffer || !c->size);
  if (need.buffer_first && no_buf) return PLIX_LOC_ERR_NO_USER_BUFFER;
  if (no_cb) {
    PLIX_LOC_LOG("plix_loc: client %u has no callback %d", (unsigned)id, need.callback);
    return PLIX_LOC_ERR_CALLBACK_MISSING;
  }
  if (no_buf) return PLIX_LOC_ERR_NO_USER_BUFFER;
  return PLIX_LOC_OK;
}

// A request that makes a session: the engine's id to the module's out
// word; a session of 0 answers 1 unless zero_ok.
int32_t session_out(Module m, uint32_t session, uintptr_t out, bool zero_ok = false) {
  if (session == 0 && !zero_ok) return PLIX_LOC_ERR_GENERAL;
  return put_u32(m, out, session) ? PLIX_LOC_OK : kInvalid;
}

int32_t init(Module m, uintptr_t id_out, uintptr_t table, uintptr_t entry_point) {
  plix_loc_callbacks_t t{};
  if (!arg_ok(m, table, sizeof t) || !copy_in(m, &t, table, sizeof t)) return kInvalid;
  if (t.size > sizeof t || t.size % 4) return PLIX_LOC_ERR_GENERAL;
  if (!m) return PLIX_LOC_ERR_GENERAL;
  plix_loc_kcallbacks_t k{};
  k.size = sizeof t;
  for (int w = 1; w <= PLIX_LOC_CB_COUNT; w++) {
    const uint32_t low = t.entry[w - 1];
    if (!low) continue;
    const uintptr_t entry = zelt_module_address32(m, low, 1);
    const uint32_t cb_id = w == PLIX_LOC_CB_MOTION ? PLIX_LOC_CALLBACK_ID_MOTION : PLIX_LOC_CALLBACK_ID_FIRST + w - 1;
    uintptr_t tramp = 0;
    if (!entry || plix_callback_register(cb_id, 0, 0, entry_point, entry, &tramp) != 0) {
      PLIX_LOC_LOG("plix_loc: callback %d not registered", w);
      release_callbacks(m, k);
      return PLIX_LOC_ERR_GENERAL;
    }
    k.cb[w - 1] = reinterpret_cast<plix_loc_cb_t>(tramp);
  }
  return init_client(m, id_out, &k);
}

FlpBatchingOptions engine_batching(const plix_Loc_Batching_Options &o) {
  FlpBatchingOptions e{};
  e.size = sizeof e;
  e.minInterval = o.minInterval;
  e.minDistance = o.minDistance;
  return e;
}

int32_t plix_Loc_Add_Geofences(Module m, uint32_t id, uintptr_t n, uintptr_t options, uintptr_t infos,
                               uintptr_t ids_out) {
  if (n > kMaxGeofences) return kInvalid;
  const size_t count = n;
  if (!caller_range_ok(m, options, 16 * count) || !caller_range_ok(m, infos, 32 * count) ||
      !arg_ok(m, ids_out, sizeof(uintptr_t)))
    return kInvalid;
  zelt_pimutex_guard g(client_mutex());
  if (!engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  if (!options || !infos) return kInvalid;
  Need need;
  need.callback = PLIX_LOC_CB_GEOFENCE_BREACH;
  need.buffer_first = true;
  Client c{};
  if (const int32_t rc = prelude(m, id, need, &c)) return rc;
  std::vector<GeofenceOption> o(count);
  std::vector<GeofenceCircle> circles(count);
  if (count && (!copy_in(m, o.data(), options, 16 * count) || !copy_in(m, circles.data(), infos, 32 * count)))
    return kInvalid;
  const std::vector<uint32_t> ids = c.api->addGeofences(count, o.data(), circles.data());
  const uintptr_t none = 0;
  if (ids.size() != count || count == 0 || c.size < 5 * (count + 1)) {
    (void)copy_out(m, ids_out, &none, sizeof none);
    return PLIX_LOC_ERR_GENERAL;
  }
  const uintptr_t at = place(id, ids.data(), 4 * count);
  if (!copy_out(m, ids_out, &at, sizeof at)) return kInvalid;
  return at ? PLIX_LOC_OK : PLIX_LOC_ERR_GENERAL;
}

int32_t plix_Loc_Remove_Geofences(Module m, uint32_t id, uintptr_t n, uintptr_t ids) {
  if (n > kMaxGeofences) return kInvalid;
  if (!caller_range_ok(m, ids, 4 * n)) return kInvalid;
  zelt_pimutex_guard g(client_mutex());
  if (!engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  if (!ids) return kInvalid;
  Client c{};
  if (const int32_t rc = prelude(m, id, Need{}, &c)) return rc;
  std::vector<uint32_t> k(n);
  if (n && !copy_in(m, k.data(), ids, 4 * n)) return kInvalid;
  c.api->removeGeofences(n, k.data());
  return PLIX_LOC_OK;
}

int32_t plix_Loc_Get_Single_Shot_With_Options(Module m, uint32_t id, uintptr_t options, uintptr_t out) {
  if (!options || !out) return kInvalid;
  if (!arg_ok(m, options, sizeof(plix_Loc_Single_Shot_Options)) || !arg_ok(m, out, 4)) return kInvalid;
  zelt_pimutex_guard g(client_mutex());
  if (!engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  plix_Loc_Single_Shot_Options o{};
  if (!copy_in(m, &o, options, sizeof o)) return kInvalid;
  if (o.kind > 2 || o.selector > 3) return kInvalid;
  Need need;
  need.callback = PLIX_LOC_CB_SINGLE_SHOT;
  Client c{};
  if (const int32_t rc = prelude(m, id, need, &c)) return rc;
  FlpSingleShotRequest r{};
  r.size = sizeof r;
  r.timeout = o.timeout ? o.timeout : location_general_config().SINGLESHOT_TIMEOUT;
  r.power = o.kind;
  r.accuracy = o.selector;
  // further: 2 bytes 0, the terrestrial block's size word (16 when
  // present), a zero word, the 5 option bytes.
  const uint32_t lkv = o.lkvSize == 12 ? 16u : 0u;
  std::memcpy(&r.further[2], &lkv, sizeof lkv);
  std::memcpy(&r.further[10], o.lkvOptions, sizeof o.lkvOptions);
  return session_out(m, c.api->requestSingleFix(r), out);
}

// An argument range that must lie in the caller's memory.
struct Range {
  uintptr_t at;
  size_t len;
};

Need needing(int callback, bool engine = true) {
  Need n;
  n.callback = callback;
  n.engine = engine;
  return n;
}

// The common course of a request: its argument ranges and its out word
// checked, then under the client mutex the engine flag, the argument
// records copied and checked (copy false: 3), the client's prelude, and the
// engine operation, whose result is the answer.
template <class Copy, class Call>
int32_t run(Module m, uint32_t id, const Need &need, std::initializer_list<Range> args, uintptr_t out, Copy copy,
            Call call) {
  for (const Range &r : args)
    if (!arg_ok(m, r.at, r.len)) return kInvalid;
  if (out && !arg_ok(m, out, 4)) return kInvalid;
  zelt_pimutex_guard g(client_mutex());
  if (need.engine && !engine_enabled()) return PLIX_LOC_ERR_ENGINE_DISABLED;
  if (!copy()) return kInvalid;
  Client c{};
  if (const int32_t rc = prelude(m, id, need, &c)) return rc;
  return call(*c.api);
}

constexpr auto kNoRecord = [] { return true; };

// A request that only names a session: the engine operation, then 0.
template <class Op>
int32_t on_session(Module m, uint32_t id, const Need &need, Op op) {
  return run(m, id, need, {}, 0, kNoRecord, [&](LocationAPI &api) {
    op(api);
    return PLIX_LOC_OK;
  });
}

// A request that makes a session with no argument record: the engine's
// session to the out word (session 0 answers 1 unless zero_ok).
template <class Op>
int32_t new_session(Module m, uint32_t id, const Need &need, uintptr_t out, Op op, bool zero_ok = false) {
  return run(m, id, need, {}, out, kNoRecord,
             [&](LocationAPI &api) { return session_out(m, op(api), out, zero_ok); });
}

int32_t plix_Loc_Update_Tracking_Options(Module m, uint32_t id, uint32_t session, uintptr_t options) {
  plix_Loc_Tracking_Options t{};
  return run(
      m, id, Need{}, {{options, sizeof t}}, 0, [&] { return copy_in(m, &t, options, sizeof t) && t.selector <= 3; },
      [&](LocationAPI &api) {
        api.updateTrackingOptions(session, engine_tracking(t));
        return PLIX_LOC_OK;
      });
}

int32_t plix_Loc_Start_Batching(Module m, uint32_t id, uintptr_t options, uintptr_t out) {
  plix_Loc_Batching_Options b{};
  return run(
      m, id, needing(PLIX_LOC_CB_BATCHING), {{options, sizeof b}, {out, 4}}, out,
      [&] { return copy_in(m, &b, options, sizeof b); },
      [&](LocationAPI &api) {
        return put_u32(m, out, api.startBatching(engine_batching(b))) ? PLIX_LOC_OK : kInvalid;
      });
}

int32_t plix_Loc_Stop_Batching(Module m, uint32_t id, uint32_t session) {
  return on_session(m, id, Need{}, [&](LocationAPI &api) { api.stopBatching(session); });
}

int32_t plix_Loc_Update_Batching_Options(Module m, uint32_t id, uint32_t session, uintptr_t options) {
  plix_Loc_Batching_Options b{};
  return run(
      m, id, Need{}, {{options, sizeof b}}, 0, [&] { return copy_in(m, &b, options, sizeof b); },
      [&](LocationAPI &api) {
        api.updateBatchingOptions(session, engine_batching(b));
        return PLIX_LOC_OK;
      });
}

int32_t plix_Loc_Get_Batched_Locations(Module m, uint32_t id, uint32_t session, uint32_t count) {
  return on_session(m, id, Need{}, [&](LocationAPI &api) { api.getBatchedLocations(session, count); });
}

int32_t plix_Loc_Cancel_Single_Shot(Module m, uint32_t id, uint32_t session) {
  return on_session(m, id, Need{}, [&](LocationAPI &api) { api.cancelSingleShot(session); });
}

int32_t plix_Loc_Start_Data_Session(Module m, uint32_t id, uintptr_t out) {
  return new_session(m, id, needing(PLIX_LOC_CB_DATA), out, [](LocationAPI &api) { return api.startListening(); });
}

int32_t plix_Loc_Stop_Data_Session(Module m, uint32_t id, uint32_t session) {
  return on_session(m, id, Need{}, [&](LocationAPI &api) { api.stopListening(session); });
}

int32_t plix_Loc_Get_Engine_Status(Module m, uint32_t id, uintptr_t out) {
  return new_session(
      m, id, needing(PLIX_LOC_CB_SYSTEM_INFO), out, [](LocationAPI &api) { return api.getBackoffTime(); }, true);
}

int32_t plix_Loc_Get_Status_Report(Module m, uint32_t id, uintptr_t out) {
  return new_session(
      m, id, needing(PLIX_LOC_CB_SYSTEM_INFO), out, [](LocationAPI &api) { return api.queryEnergyConsumed(); });
}

int32_t plix_Loc_Get_Best_Available_Position(Module m, uint32_t id, uintptr_t out) {
  return new_session(
      m, id, needing(PLIX_LOC_CB_SINGLE_SHOT), out, [](LocationAPI &api) { return api.getBestAvailablePosition(); });
}

int32_t plix_Loc_Start_Auxiliary_Session(Module m, uint32_t id, uintptr_t options, uintptr_t out) {
  uint8_t aux[8] = {};
  return run(
      m, id, needing(PLIX_LOC_CB_MOTION, false), {{options, sizeof aux}}, out,
      [&] { return copy_in(m, aux, options, sizeof aux); },
      [&](LocationAPI &api) {
        FlpTrackingOptions o{};
        o.size = sizeof o;
        std::memcpy(&o.minInterval, aux, sizeof aux);
        return session_out(m, api.startMotionTracking(o), out);
      });
}

int32_t plix_Loc_Stop_Auxiliary_Session(Module m, uint32_t id, uint32_t session) {
  return on_session(m, id, needing(0, false), [&](LocationAPI &api) { api.stopMotionTracking(session); });
}

int32_t plix_Loc_Request_Pravo_Download(Module m, uint32_t id, uintptr_t out) {
  return new_session(m, id, needing(0, false), out, [](LocationAPI &api) { return api.requestNetworkTime(); });
}

}  // namespace
}  // namespace plix_loc

using namespace plix_loc;

extern "C" {

int32_t plix_loc_request_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t) {
  PLIX_LOC_LOG("plix_loc: request 0x%x p0 0x%lx p1 0x%lx", (unsigned)request, (unsigned long)p0, (unsigned long)p1);
  const auto id = (uint32_t)p0;
  const Module m = caller_module();
  switch (request) {
    case PLIX_LOC_REQ_INIT: return init(m, p0, p1, a0);
    case PLIX_LOC_REQ_DEINIT: return deinit_client(m, id);
    case PLIX_LOC_REQ_START_TRACKING: return start_tracking(m, id, p1, a0);
    case PLIX_LOC_REQ_STOP_TRACKING: return stop_tracking(m, id, (uint32_t)p1);
    case PLIX_LOC_REQ_ADD_GEOFENCES: return plix_Loc_Add_Geofences(m, id, p1, a0, a1, a2);
    case PLIX_LOC_REQ_REMOVE_GEOFENCES: return plix_Loc_Remove_Geofences(m, id, p1, a0);
    case 0x1000Bu:
    case 0x1000Cu:
    case 0x1000Du: return PLIX_LOC_ERR_NO_ENGINE;
    case PLIX_LOC_REQ_SINGLE_SHOT:
      if ((p1 & 0xFFu) > 2) return kInvalid;
      return single_shot(m, id, (uint32_t)(p1 & 0xFFu), a0);
    case PLIX_LOC_REQ_SET_USER_BUFFER:
      if (!p1 || !a0 || a0 > UINT32_MAX) return kInvalid;
      return set_user_buffer(m, id, p1, (uint32_t)a0);
    case PLIX_LOC_REQ_SINGLE_SHOT_OPTIONS: return plix_Loc_Get_Single_Shot_With_Options(m, id, p1, a0);
    case PLIX_LOC_REQ_UPDATE_TRACKING: return plix_Loc_Update_Tracking_Options(m, id, (uint32_t)p1, a0);
    case PLIX_LOC_REQ_START_BATCHING: return plix_Loc_Start_Batching(m, id, p1, a0);
    case PLIX_LOC_REQ_STOP_BATCHING: return plix_Loc_Stop_Batching(m, id, (uint32_t)p1);
    case PLIX_LOC_REQ_UPDATE_BATCHING: return plix_Loc_Update_Batching_Options(m, id, (uint32_t)p1, a0);
    case PLIX_LOC_REQ_GET_BATCHED: return plix_Loc_Get_Batched_Locations(m, id, (uint32_t)p1, (uint32_t)a0);
    case PLIX_LOC_REQ_CANCEL_SINGLE_SHOT: return plix_Loc_Cancel_Single_Shot(m, id, (uint32_t)p1);
    case PLIX_LOC_REQ_START_DATA_SESSION: return plix_Loc_Start_Data_Session(m, id, p1);
    case PLIX_LOC_REQ_STOP_DATA_SESSION: return plix_Loc_Stop_Data_Session(m, id, (uint32_t)p1);
    case PLIX_LOC_REQ_ENGINE_STATUS: return plix_Loc_Get_Engine_Status(m, id, p1);
    case PLIX_LOC_REQ_BEST_POSITION: return plix_Loc_Get_Best_Available_Position(m, id, p1);
    case PLIX_LOC_REQ_START_AUX_SESSION: return plix_Loc_Start_Auxiliary_Session(m, id, p1, a0);
    case PLIX_LOC_REQ_STOP_AUX_SESSION: return plix_Loc_Stop_Auxiliary_Session(m, id, (uint32_t)p1);
    case PLIX_LOC_REQ_PRAVO_DOWNLOAD: return plix_Loc_Request_Pravo_Download(m, id, p1);
    case PLIX_LOC_REQ_STATUS_REPORT: return plix_Loc_Get_Status_Report(m, id, p1);
    default: return PLIX_LOC_ERR_GENERAL;  // 0x1001A-0x10030
  }
}

void init_location_hal_test(void) {
  (void)plix_register_handlers(PLIX_LOC_REQ_INIT, PLIX_LOC_REQ_LAST - PLIX_LOC_REQ_INIT + 1, plix_loc_request_handler);
  install_module_hook();
  // The engine ends with the applications' group, before the services it
  // runs on (timers, the modem's location service) stop. The termination
  // callbacks are one boot's: each boot registers again.
  rcinit_register_termfn_group(RCINIT_GROUP_7, location_engine_shutdown);
}

}  // extern "C"
