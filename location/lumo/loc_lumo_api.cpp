// The location engine's client of the modem's location service: open,
// event registration, fix sessions, distance tracking, batching,
// geofences, ZPP and the plain queries and injections.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "loc_lumo_msgs.h"
#include "loc_service_v02.h"
#include "zelt.h"

namespace {

constexpr uint32_t kOpenFailed = 101;
constexpr uint8_t kCodedModeKey[4] = {0x4C, 0x55, 0x4D, 0x4F};

// The transaction counter of asynchronous requests: starts at 1.
std::atomic<uint32_t> g_transaction{1};

// The engine capability record: stored by the first successful open.
struct Capability {
  std::atomic<bool> stored{false};
  uint32_t count = 0;
  uint8_t list[LOC_SUPPORTED_MAX_V02] = {};
};
Capability g_capability;
zelt_lazy_pimutex g_capability_lock;

void on_event(locClientHandle h, uint32_t id, const void *ind, void *cookie) {
  static_cast<LumoApiV02 *>(cookie)->handleIndication(h, id, ind);
}
void on_answer(locClientHandle h, uint32_t id, const void *ind, void *cookie) {
  static_cast<LumoApiV02 *>(cookie)->handleAnswer(h, id, ind);
}
void on_error(locClientHandle, uint32_t error, void *cookie) { static_cast<LumoApiV02 *>(cookie)->handleError(error); }

const locClientCallbacksType kCallbacks = {sizeof(locClientCallbacksType), on_event, on_answer, on_error};

uint32_t accuracy_or(uint32_t accuracy, uint32_t fallback) {
  return accuracy >= 1 && accuracy <= 3 ? accuracy : fallback;
}

void batched_to_location(const loc_batched_fix_v02 &f, Location &l) {
  std::memset(&l, 0, sizeof l);
  l.size = sizeof(Location);
  if ((f.valid_bits & 0x3) == 0x3) {
    l.flags |= LOCATION_HAS_LAT_LONG;
    l.latitude = f.latitude;
    l.longitude = f.longitude;
  }
  if (f.valid_bits & 0x20) {
    l.flags |= LOCATION_HAS_ALTITUDE;
    l.altitude = f.altitude;
  }
  if (f.valid_bits & 0x400) l.timestamp = f.utc_ms;
  if (f.valid_bits & 0x4) {
    l.flags |= LOCATION_HAS_ACCURACY;
    l.accuracy = f.accuracy;
  }
  if (f.valid_bits & 0x80) {
    l.flags |= LOCATION_HAS_BEARING;
    l.bearing = f.bearing;
  }
  if (f.valid_bits & 0x8) {
    l.flags |= LOCATION_HAS_SPEED;
    l.speed = f.speed;
  }
}

}  // namespace

LumoApiV02 *loc_lumo_api_create(MsgTask *task, uint32_t excludedMask, void *context) {
  return new (std::nothrow) LumoApiV02(task, excludedMask, context);
}

const uint8_t *loc_lumo_supported_messages(uint32_t *count) {
  if (!g_capability.stored.load()) return nullptr;
  if (count != nullptr) *count = g_capability.count;
  return g_capability.list;
}

LumoApiV02::LumoApiV02(MsgTask *task, uint32_t excludedMask, void *context) : LumoApiBase(task, excludedMask, context) {
  LOC_LUMO_LOG("LumoApiV02 created, excluded mask 0x%x", (unsigned)excludedMask);
  loc_sync_req_init();
}

LumoApiV02::~LumoApiV02() { close(); }

// ---- open, close, registration --------------------------------------------

uint32_t LumoApiV02::registerEvents() {
  loc_reg_events_req_msg_v02 req{};
  req.event_mask = fixSession_ ? serviceMask_ : serviceMask_ & kLocServiceNoSessionMask;
  const uint32_t status = locClientSendReq(handle_, LOC_REG_EVENTS_REQ_V02, &req);
  if (status != LOC_CLIENT_SUCCESS) LOC_LUMO_LOG("event registration failed, status %u", (unsigned)status);
  return status;
}

uint32_t LumoApiV02::open(uint32_t mask) {
  const uint32_t newMask = mask_ | (mask & ~excludedMask_);
  const uint64_t svc = loc_lumo_service_mask(newMask);
  if (handle_ == nullptr) {
    const uint64_t filtered = fixSession_ ? svc : svc & kLocServiceNoSessionMask;
    const uint32_t status = locClientOpen(filtered, &kCallbacks, &handle_, this);
    if (status != LOC_CLIENT_SUCCESS || handle_ == nullptr) {
      mask_ = 0;
      serviceMask_ = 0;
      handle_ = nullptr;
      LOC_LUMO_LOG("locClientOpen failed, status = %s", "status");
      return kOpenFailed;
    }
    mask_ = newMask;
    serviceMask_ = svc;
    loc_empty_req_msg_v02 req{};
    loc_supported_ind_msg_v02 ans;
    if (loc_lumo_sync(handle_, LOC_SUPPORTED_REQ_V02, &req, &ans) && ans.status == 0) {
      const uint32_t n = std::min<uint32_t>(ans.supported_len, LOC_SUPPORTED_MAX_V02);
      for (uint32_t i = 0; i < n; i++) LOC_LUMO_LOG("supported messages [%u] 0x%02x", (unsigned)i, ans.supported[i]);
      zelt_pimutex_guard lock(g_capability_lock.get());
      if (!g_capability.stored.load() && n != 0) {
        std::memcpy(g_capability.list, ans.supported, n);
        g_capability.count = n;
        g_capability.stored.store(true);
      }
    } else {
      LOC_LUMO_LOG("supported-message query failed");
    }
    countOpen();
    handleEngineUpEvent();
    return 0;
  }
  if (newMask != mask_ && reregister(newMask) != 0) return kOpenFailed;
  LOC_LUMO_LOG("open: mask 0x%x, service mask 0x%llx", (unsigned)mask_, (unsigned long long)serviceMask_);
  return 0;
}

// The open client's registration changed to newMask; both masks stay as
// they were when the engine refuses it.
uint32_t LumoApiV02::reregister(uint32_t newMask) {
  const uint64_t old = serviceMask_;
  serviceMask_ = loc_lumo_service_mask(newMask);
  if (registerEvents() != LOC_CLIENT_SUCCESS) {
    serviceMask_ = old;
    return kOpenFailed;
  }
  mask_ = newMask;
  return 0;
}

uint32_t LumoApiV02::dropEvents(uint32_t bits) {
  const uint32_t newMask = mask_ & ~bits;
  if (handle_ == nullptr || newMask == mask_) return 0;
  if (reregister(newMask) != 0) return kOpenFailed;
  LOC_LUMO_LOG("drop events: mask 0x%x, service mask 0x%llx", (unsigned)mask_, (unsigned long long)serviceMask_);
  return 0;
}

uint32_t LumoApiV02::close() {
  if (handle_ != nullptr) {
    if (locClientClose(&handle_) != LOC_CLIENT_SUCCESS) return kOpenFailed;
  }
  handle_ = nullptr;
  mask_ = 0;
  return 0;
}

uint32_t LumoApiV02::setBatchSize(uint32_t size) {
  requestedBatch_ = size;
  return 0;
}

uint32_t LumoApiV02::resetState() {
  grantedBatch_ = 0;
  fixSession_ = distanceTracking_ = batching_ = 0;
  return 0;
}

// ---- fix sessions -----------------------------------------------------------

uint32_t LumoApiV02::startSingleFix(const LocSingleShotRequest &o) {
  return startFixSession(o.accuracy, 0, 1, o.timeout);
}

uint32_t LumoApiV02::startTracking(const LocTrackingOptions &o, uint32_t accuracy) {
  return startFixSession(o.accuracy != 0 ? o.accuracy : accuracy, o.minInterval, 0, 0);
}

uint32_t LumoApiV02::startFixSession(uint32_t accuracy, uint32_t intervalMs, uint8_t singleFix, uint32_t timeoutMs) {
  fixSession_ = 1;
  if (registerEvents() != LOC_CLIENT_SUCCESS) {
    fixSession_ = 0;
    return 1;
  }
  loc_start_req_msg_v02 req{};
  req.session_id = 1;
  req.recurrence_valid = 1;
  req.recurrence = singleFix ? 2 : 1;
  if (singleFix) {
    req.timeout_valid = 1;
    req.timeout = timeoutMs;
  }
  req.accuracy_valid = 1;
  req.accuracy = accuracy_or(accuracy, 3);
  req.intermediate_valid = 1;
  req.intermediate = 1;
  req.setting_valid = 1;
  req.setting = 2;
  if (!singleFix) {
    req.min_interval_valid = 1;
    req.min_interval = intervalMs;
    req.tbf_valid = 1;
    req.tbf = intervalMs;
  }
  if (locClientSendReq(handle_, LOC_START_REQ_V02, &req) != LOC_CLIENT_SUCCESS) {
    fixSession_ = 0;
    return 1;
  }
  if (msgTask_ != nullptr) msgTask_->post(new MsgFixSessionStarted(this, intervalMs, singleFix, (uint8_t)accuracy));
  return 0;
}

uint32_t LumoApiV02::stopFix() {
  loc_stop_req_msg_v02 req{1};
  if (locClientSendReq(handle_, LOC_STOP_REQ_V02, &req) != LOC_CLIENT_SUCCESS) return 1;
  fixSession_ = 0;
  if (registerEvents() != LOC_CLIENT_SUCCESS) return 1;
  if (msgTask_ != nullptr) msgTask_->post(new MsgFixSessionStopped(this));
  return 0;
}

uint32_t LumoApiV02::startDistanceTracking(uint32_t requestId, const LocTrackingOptions &o) {
  loc_start_distance_req_msg_v02 req{};
  req.request_id = (uint8_t)requestId;
  req.min_distance = o.minDistance;
  req.setting = 1;
  req.flag = 0;
  if (o.minInterval != 0) {
    req.min_interval_valid = 1;
    req.min_interval = std::max<uint32_t>(1, o.minInterval / 1000);
  }
  req.setting2_valid = 1;
  req.setting2 = 1;
  loc_distance_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_START_DISTANCE_REQ_V02, &req, &ans) || ans.status != 0 || !ans.request_id_valid ||
      ans.request_id != req.request_id)
    return 1;
  distanceTracking_ = 1;
  return 0;
}

uint32_t LumoApiV02::stopDistanceTracking(uint32_t requestId) {
  loc_u8_msg_v02 req{(uint8_t)requestId};
  loc_distance_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_STOP_DISTANCE_REQ_V02, &req, &ans) || ans.status != 0) return 1;
  distanceTracking_ = 0;
  return 0;
}

// ---- batching -----------------------------------------------------------------

bool LumoApiV02::getBatchSize() {
  loc_batch_req_msg_v02 req{};
  req.first = 1;
  req.second = requestedBatch_;
  loc_batch_size_ind_msg_v02 ans;
  grantedBatch_ = loc_lumo_sync(handle_, LOC_BATCH_SIZE_REQ_V02, &req, &ans) && ans.status == 0 ? ans.granted : 0;
  return grantedBatch_ != 0;
}

uint32_t LumoApiV02::startBatching(uint32_t requestId, const LocBatchingOptions &o, uint32_t accuracy, uint32_t value,
                                   uint8_t flag) {
  if (grantedBatch_ == 0 && !getBatchSize()) return 1;
  loc_start_batching_req_msg_v02 req{};
  if (o.minInterval != 0xFFFFFFFFu) {
    req.min_interval_valid = 1;
    req.min_interval = o.minInterval;
  }
  req.accuracy_valid = 1;
  req.accuracy = accuracy_or(accuracy, 1);
  if (value != 0) {
    req.value_valid = 1;
    req.value = value;
  }
  if (o.minDistance != 0xFFFFFFFFu) {
    req.min_distance_valid = 1;
    req.min_distance = o.minDistance;
  }
  req.flag_valid = 1;
  req.flag = flag;
  req.request_id_valid = 1;
  req.request_id = requestId;
  loc_status_opt_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_START_BATCHING_REQ_V02, &req, &ans) || ans.status != 0) return 1;
  batching_ = 1;
  return 0;
}

uint32_t LumoApiV02::stopBatching(uint32_t requestId) {
  loc_stop_batching_req_msg_v02 req{};
  req.value = 0;
  req.request_id_valid = 1;
  req.request_id = requestId;
  loc_stop_batching_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_STOP_BATCHING_REQ_V02, &req, &ans) || ans.status != 0) return 1;
  batching_ = 0;
  if (msgTask_ != nullptr) msgTask_->post(new MsgBatchingStopped(this));
  return 0;
}

// Reads up to `n` batched fixes, five a request. The first fix read goes to
// the highest index, so fixes the modem hands newest first stand oldest
// first from the report's start.
uint32_t LumoApiV02::getBatchedLocations(uint32_t n) {
  const uint32_t count = std::min(n, grantedBatch_);
  if (count == 0) {
    LumoApiBase::reportBatchedLocations(nullptr, 0);
    return 0;
  }
  auto *fixes = new (std::nothrow) Location[count + 1]();
  auto *ans = new (std::nothrow) loc_read_batch_ind_msg_v02;
  if (fixes == nullptr || ans == nullptr) {
    delete[] fixes;
    delete ans;
    LOC_LUMO_LOG("batch read: no memory for %u fixes", (unsigned)count);
    return 0;
  }
  uint32_t read = 0;
  while (read < count) {
    loc_batch_req_msg_v02 req{};
    req.first = std::min<uint32_t>(count - read, LOC_BATCH_READ_MAX_V02);
    req.second = req.first != 0 ? 1 : 0;
    if (!loc_lumo_sync(handle_, LOC_READ_BATCH_REQ_V02, &req, ans) || ans->status != 0 || !ans->count_valid ||
        !ans->fixes_valid || ans->fixes_len == 0)
      break;
    const uint32_t got = std::min<uint32_t>(ans->fixes_len, LOC_BATCH_READ_MAX_V02);
    for (uint32_t i = 0; i < got; i++) {
      const int64_t index = (int64_t)(count - std::min(read, count)) - (int64_t)i;
      if (index < 0 || index > (int64_t)count) {
        LOC_LUMO_LOG("batch read: fix index %lld out of range", (long long)index);
        continue;
      }
      batched_to_location(ans->fixes[i], fixes[index]);
    }
    read += got;
  }
  if (read <= count) {
    LumoApiBase::reportBatchedLocations(read != 0 ? &fixes[count - read + 1] : nullptr, read);
  } else {
    // More fixes came than were asked for: the array holds the last count + 1
    // of them. One backward pass moves the first entry out of time order to
    // the end, then all count + 1 are reported.
    for (int64_t j = (int64_t)count - 1; j >= 0; j--) {
      if (fixes[j].timestamp > fixes[j + 1].timestamp) {
        const Location moved = fixes[j];
        std::memmove(&fixes[j], &fixes[j + 1], (count - (size_t)j) * sizeof(Location));
        fixes[count] = moved;
        break;
      }
    }
    LumoApiBase::reportBatchedLocations(fixes, count + 1);
  }
  delete ans;
  delete[] fixes;
  return 0;
}

uint32_t LumoApiV02::releaseBatch() {
  if (grantedBatch_ == 0) return 1;
  loc_release_batch_req_msg_v02 req{};
  req.value = 1;
  loc_status_u32_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_RELEASE_BATCH_REQ_V02, &req, &ans) || ans.status != 0) return 1;
  grantedBatch_ = 0;
  return 0;
}

// ---- geofences ----------------------------------------------------------------

uint32_t LumoApiV02::addGeofence(uint32_t *outId, uint32_t transactionId, const LocGeofenceOption &o,
                                 const LocGeofenceCircle &c, uint32_t confidence) {
  loc_add_geofence_req_msg_v02 req{};
  req.transaction_id = transactionId;
  req.circle.latitude = c.latitude;
  req.circle.longitude = c.longitude;
  req.circle.radius = c.radius <= 0 ? 0 : c.radius >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)c.radius;
  req.breach_mask = (uint8_t)(((o.breachMask & LOC_GEOFENCE_BREACH_ENTER) ? 0x1 : 0) |
                              ((o.breachMask & LOC_GEOFENCE_BREACH_EXIT) ? 0x2 : 0));
  req.include_position = 1;
  req.confidence_valid = 1;
  req.confidence = accuracy_or(confidence, 1);
  req.setting_valid = 1;
  req.setting = 5;
  req.responsiveness_valid = 1;
  req.responsiveness = std::max<uint32_t>(1, o.responsiveness / 1000);
  if (o.dwellTime != 0) {
    req.dwell_time_valid = 1;
    req.dwell_time = o.dwellTime;
    req.dwell_mask_valid = 1;
    req.dwell_mask = (uint8_t)(((o.breachMask & LOC_GEOFENCE_DWELL_IN) ? 0x1 : 0) |
                               ((o.breachMask & LOC_GEOFENCE_DWELL_OUT) ? 0x2 : 0));
  }
  loc_geofence_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_ADD_GEOFENCE_REQ_V02, &req, &ans) || ans.status != 0 || !ans.geofence_id_valid)
    return 1;
  if (outId != nullptr) *outId = ans.geofence_id;
  return 0;
}

uint32_t LumoApiV02::removeGeofence(uint32_t geofenceId, uint32_t transactionId) {
  loc_delete_geofence_req_msg_v02 req{geofenceId, transactionId};
  loc_geofence_ind_msg_v02 ans;
  return loc_lumo_sync(handle_, LOC_DELETE_GEOFENCE_REQ_V02, &req, &ans) && ans.status == 0 ? 0 : 1;
}

// ---- ZPP and the best available position --------------------------------------

uint32_t LumoApiV02::requestZppFix(uint8_t option) {
  loc_zpp_req_msg_v02 req{};
  req.transaction_id = g_transaction.fetch_add(1);
  req.mode_valid = 1;
  req.mode = option == 0 ? 1 : 2;
  req.options_valid = option != 0;
  req.options = option;
  if (locClientSendReq(handle_, LOC_ZPP_REQ_V02, &req) != LOC_CLIENT_SUCCESS) return LOC_CLIENT_FAILURE;
  if (msgTask_ != nullptr) msgTask_->post(new MsgZppRequested(this));
  return 0;
}

uint32_t LumoApiV02::getBestAvailablePosition(Location *out) {
  if (out == nullptr) return 1;
  std::memset(out, 0, sizeof *out);
  out->size = sizeof(Location);
  loc_best_position_req_msg_v02 req{g_transaction.fetch_add(1)};
  auto *ans = new (std::nothrow) loc_best_position_ind_msg_v02;
  if (ans == nullptr) return 1;
  uint32_t result = 0;
  if (!loc_lumo_sync(handle_, LOC_BEST_POSITION_REQ_V02, &req, ans) || ans->status != 0) {
    result = 1;
  } else if (!ans->latitude_valid || !ans->longitude_valid || !ans->uncertainty_valid) {
    result = 12;
  } else {
    const loc_best_position_ind_msg_v02 &a = *ans;
    out->flags = LOCATION_HAS_LAT_LONG | LOCATION_HAS_ACCURACY;
    out->latitude = a.latitude;
    out->longitude = a.longitude;
    out->accuracy = a.confidence_valid ? loc_accuracy_to_68(a.uncertainty, a.confidence) : a.uncertainty;
    loc_put(a.altitude_ell_valid, out->flags, LOCATION_HAS_ALTITUDE, out->altitude, a.altitude_ell);
    loc_put(a.altitude_valid, out->flags, LOCATION_HAS_ALTITUDE_MSL, out->altitudeMeanSeaLevel, a.altitude);
    loc_put(a.speed_valid, out->flags, LOCATION_HAS_SPEED, out->speed, a.speed);
    loc_put(a.heading_valid, out->flags, LOCATION_HAS_BEARING, out->bearing, a.heading);
    loc_put(a.vuncertainty_valid, out->flags, LOCATION_HAS_VERTICAL_ACCURACY, out->verticalAccuracy, a.vuncertainty);
    loc_put(a.speed_unc_valid, out->flags, LOCATION_HAS_SPEED_ACCURACY, out->speedAccuracy, a.speed_unc);
    loc_put(a.heading_unc_valid, out->flags, LOCATION_HAS_BEARING_ACCURACY, out->bearingAccuracy, a.heading_unc);
    if (a.timestamp_valid) out->timestamp = a.timestamp;
  }
  delete ans;
  return result;
}

// ---- Pravo, coded mode, queries -------------------------------------------------

uint32_t LumoApiV02::setMode(uint32_t mode) {
  if (mode > 3) return 2;
  loc_u32_msg_v02 req{mode};
  loc_status_ind_msg_v02 ans;
  return loc_lumo_sync(handle_, LOC_VERSION_MODE_REQ_V02, &req, &ans) && ans.status == 0 ? 0 : 1;
}

uint32_t LumoApiV02::injectPravoPcid(uint64_t id) {
  if (id == 0) return 2;
  loc_u64_msg_v02 req{id};
  loc_status_ind_msg_v02 ans;
  return loc_lumo_sync(handle_, LOC_CLIENT_ID_REQ_V02, &req, &ans) && ans.status == 0 ? 0 : 1;
}

uint32_t LumoApiV02::getPravoServers() {
  auto *ans = new (std::nothrow) loc_pravo_servers_ind_msg_v02;
  if (ans == nullptr) return 1;
  uint32_t result = 1;
  if (loc_lumo_sync(handle_, LOC_PRAVO_SERVERS_REQ_V02, nullptr, ans) && ans->status == 0) {
    result = 0;
    if (ans->urls_valid && ans->urls_len != 0) {
      const uint32_t n = std::min<uint32_t>(ans->urls_len, LOC_URLS_MAX_V02);
      const char *s[3] = {"", "", ""};
      for (uint32_t i = 0; i < n; i++) {
        ans->urls[i].url[LOC_URL_MAX_V02] = '\0';
        s[i] = ans->urls[i].url;
      }
      LumoApiBase::reportPravoServers(s[0], s[1], s[2]);
    }
  }
  delete ans;
  return result;
}

uint32_t LumoApiV02::queryPravoInfo(uint32_t configBits, uint32_t arg) {
  loc_u32_msg_v02 req{configBits & 1u};
  auto *ans = new (std::nothrow) loc_pravo_info_ind_msg_v02;
  if (ans == nullptr) return 1;
  uint32_t result = 1;
  const bool ok = loc_lumo_sync(handle_, LOC_PRAVO_INFO_REQ_V02, &req, ans);
  if (ok && ans->status == 0 && ans->info.report_mask != 0) {
    result = 0;
  } else if (ok && ans->status == 11) {
    result = 3;
  }
  LumoApiBase::reportPravoInfo(result, arg, ans->info.report_mask, &ans->info);
  delete ans;
  return result;
}

namespace {
uint32_t coded_mode(locClientHandle h, uint8_t last) {
  uint8_t seq[5];
  std::memcpy(seq, kCodedModeKey, 4);
  seq[4] = last;
  for (uint8_t b : seq) {
    loc_u8_msg_v02 req{b};
    loc_status_ind_msg_v02 ans;
    if (!loc_lumo_sync(h, LOC_CODED_STEP_REQ_V02, &req, &ans) || ans.status != 0) return 1;
  }
  return 0;
}
}  // namespace

uint32_t LumoApiV02::enableCodedMode() { return coded_mode(handle_, 1); }
uint32_t LumoApiV02::disableCodedMode() { return coded_mode(handle_, 0); }

uint32_t LumoApiV02::getBackoffTime(LocSystemInfo *out) {
  loc_u32_msg_v02 req{1};
  loc_back_off_ind_msg_v02 ans;
  uint32_t status = 0;
  if (!loc_lumo_sync(handle_, LOC_BACK_OFF_REQ_V02, &req, &ans, &status) || ans.status != 0) {
    LOC_LUMO_LOG("Get Backoff Time failed. status: %s, ind status:%s\n", "status", "getBackoffTimeInd.status");
    return 1;
  }
  if (out != nullptr) {
    if (ans.first_valid) {
      out->flags |= LOC_SYSINFO_BACKOFF_FIRST;
      out->backoff[0] = ans.first;
    }
    if (ans.second_valid) {
      out->flags |= LOC_SYSINFO_BACKOFF_SECOND;
      out->backoff[1] = ans.second;
    }
  }
  return 0;
}

uint32_t LumoApiV02::queryEnergyConsumed(LocSystemInfo *out) {
  loc_energy_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_ENERGY_REQ_V02, nullptr, &ans)) {
    LOC_LUMO_LOG("Query GNSS Energy Consumed Req failed. status: %s", "status");
    return 1;
  }
  if (out != nullptr) {
    out->flags |= LOC_SYSINFO_ENERGY_SINCE_START | LOC_SYSINFO_ENERGY_SINCE_FIRST;
    out->energySinceStart = ans.since_start;
    out->energySinceFirst = ans.since_first;
  }
  return 0;
}

uint32_t LumoApiV02::requestWwanScanList(uint16_t a, uint8_t b, uint32_t c) {
  loc_wwan_scan_req_msg_v02 req{a, b, c};
  return locClientSendReq(handle_, LOC_WWAN_SCAN_REQ_V02, &req);
}

uint32_t LumoApiV02::requestFdclList() {
  loc_opt_u16_req_msg_v02 req{1, 1};
  return locClientSendReq(handle_, LOC_FDCL_REQ_V02, &req);
}

uint32_t LumoApiV02::injectPosition(double latitude, double longitude, float accuracy) {
  auto *req = new (std::nothrow) loc_inject_position_req_msg_v02();
  if (req == nullptr) return 1;
  req->latitude_valid = 1;
  req->latitude = latitude;
  req->longitude_valid = 1;
  req->longitude = longitude;
  req->uncertainty_valid = 1;
  req->uncertainty = accuracy;
  req->confidence_valid = 1;
  req->confidence = 63;
  loc_status_ind_msg_v02 ans;
  const bool ok = loc_lumo_sync(handle_, LOC_INJECT_POSITION_REQ_V02, req, &ans) && ans.status == 0;
  delete req;
  if (!ok) LOC_LUMO_LOG("error! status = %s, inject_pos_ind.status = %s\n", "status", "inject_pos_ind.status");
  return ok ? 0 : 1;
}

uint32_t LumoApiV02::queryEngineInfo(LocEngineInfo *out) {
  loc_u32_msg_v02 req{1};
  loc_gnss_time_ind_msg_v02 ans;
  if (!loc_lumo_sync(handle_, LOC_GNSS_TIME_REQ_V02, &req, &ans) || ans.value != 1 || !ans.time_valid ||
      !ans.time.validity) {
    LOC_LUMO_LOG("engine time query failed");
    return 1;
  }
  if (out != nullptr) {
    out->week = ans.time.time.a;
    out->timeOfWeekMs = ans.time.time.b;
    out->byte1 = ans.time.b1;
    out->byte2 = ans.time.b2;
    out->uncertaintyValid = ans.uncertainty_valid;
    out->uncertaintyMs = ans.uncertainty;
  }
  return 0;
}

// ---- answers and errors -------------------------------------------------------------

void LumoApiV02::handleAnswer(locClientHandle h, uint32_t id, const void *payload) {
  switch (id) {
    case LOC_ZPP_REQ_V02:
      handleZppAnswer(payload);
      break;
    case LOC_FDCL_REQ_V02:
      handleFdclListAnswer(payload);
      break;
    case LOC_WWAN_SCAN_REQ_V02:
      handleWwanScanListAnswer(payload);
      break;
    default:
      loc_sync_process_ind(h, id, payload);
      break;
  }
}

void LumoApiV02::handleWwanScanListAnswer(const void *payload) {
  if (msgTask_ != nullptr) msgTask_->post(new MsgReportWwanScanList(this, payload, sizeof(loc_wwan_scan_ind_msg_v02)));
}

uint32_t LumoApiV02::handleFdclListAnswer(const void *payload) {
  if (msgTask_ != nullptr) msgTask_->post(new MsgReportFdcLList(this, payload, sizeof(loc_fdcl_ind_msg_v02)));
  return 0;
}

// The service went away: the worker task closes and reopens the client
// (the reopen waits for the service and then tells every adapter the
// engine is up). Adapters hear of the loss at once; the engine-up comes
// from the reopen only, so sessions and geofences are restarted once.
void LumoApiV02::handleError(uint32_t error) {
  if (error != 1) {
    LOC_LUMO_LOG("location service error %u", (unsigned)error);
    return;
  }
  if (msgTask_ != nullptr) msgTask_->post(new LocSsrMsg(this));
  handleEngineDownEvent();
}
