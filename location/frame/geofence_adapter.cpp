// The geofence adapter (geofence_adapter.h): its messages and work.
#include "geofence_adapter.h"

#include <cstring>
#include <memory>
#include <new>

#include "location_frame.h"

namespace {

constexpr uint32_t kConfidence = 3;
constexpr uint8_t kAlertLoadFailed = 5;

struct GeofenceMsg : LocEngineMsg {
  explicit GeofenceMsg(GeofenceAdapter *a) : adapter(a) {}
  GeofenceAdapter *adapter;
};

struct GeofenceMsgAddClient : GeofenceMsg {
  GeofenceMsgAddClient(GeofenceAdapter *a, LocationAPI *c, const LocationClientCallbacks &cb)
      : GeofenceMsg(a), client(c), callbacks(cb) {}
  void proc() const override { adapter->addClient(client, callbacks); }
  LocationAPI *client;
  LocationClientCallbacks callbacks;
};

struct GeofenceMsgRemoveClient : GeofenceMsg {
  GeofenceMsgRemoveClient(GeofenceAdapter *a, LocationAPI *c) : GeofenceMsg(a), client(c) {}
  void proc() const override { adapter->removeClient(client); }
  LocationAPI *client;
};

// Owns its copies of the request's arrays (shared with a parked copy; the
// run that does the work is the last owner).
struct GeofenceMsgAdd : GeofenceMsg {
  GeofenceMsgAdd(GeofenceAdapter *a, LocationAPI *c, size_t n, std::shared_ptr<uint32_t[]> ids,
                 std::shared_ptr<LocGeofenceOption[]> options, std::shared_ptr<LocGeofenceCircle[]> circles)
      : GeofenceMsg(a), client(c), count(n), ids(ids), options(options), circles(circles) {}
  void proc() const override {
    const uint32_t seconds = adapter->gateTest(*this);
    if (seconds != 0) {
      auto *copy = new (std::nothrow) GeofenceMsgAdd(*this);
      if (copy != nullptr) {
        adapter->holdBackAndWait(copy, seconds);
        return;
      }
      // No copy: the request runs now rather than being lost.
    }
    adapter->addGeofences(client, count, ids.get(), options.get(), circles.get());
  }
  LocationAPI *client;
  size_t count;
  std::shared_ptr<uint32_t[]> ids;
  std::shared_ptr<LocGeofenceOption[]> options;
  std::shared_ptr<LocGeofenceCircle[]> circles;
};

struct GeofenceMsgRemove : GeofenceMsg {
  GeofenceMsgRemove(GeofenceAdapter *a, LocationAPI *c, std::vector<uint32_t> ids)
      : GeofenceMsg(a), client(c), ids(std::move(ids)) {}
  void proc() const override { adapter->removeGeofences(client, ids.size(), ids.data()); }
  LocationAPI *client;
  std::vector<uint32_t> ids;
};

struct GeofenceMsgCleanup : GeofenceMsg {
  explicit GeofenceMsgCleanup(GeofenceAdapter *a) : GeofenceMsg(a) {}
  void proc() const override { location_cleanup_signal(LOC_CLEANUP_GEOFENCE); }
};

struct GeofenceMsgNotice : GeofenceMsg {
  explicit GeofenceMsgNotice(GeofenceAdapter *a) : GeofenceMsg(a) {}
  void proc() const override { adapter->engineUp(); }
};

template <typename T>
std::shared_ptr<T[]> copy_array(const T *src, size_t n) {
  if (src == nullptr) return nullptr;
  std::shared_ptr<T[]> out(new (std::nothrow) T[n]);
  if (out) std::memcpy(out.get(), src, n * sizeof(T));
  return out;
}

}  // namespace

GeofenceAdapter::GeofenceAdapter(void *context, LumoApiBase *api, MsgTask *task)
    : LocEngineAdapter(kEventMask, context, api, task, 0, 0) {}

GeofenceAdapter::~GeofenceAdapter() { LOC_LOG("~GeofenceAdapter()"); }

void GeofenceAdapter::addClientCommand(LocationAPI *client, const LocationClientCallbacks &callbacks) {
  msgTask()->post(new GeofenceMsgAddClient(this, client, callbacks));
}

void GeofenceAdapter::removeClientCommand(LocationAPI *client) {
  msgTask()->post(new GeofenceMsgRemoveClient(this, client));
}

std::vector<uint32_t> GeofenceAdapter::addGeofencesCommand(LocationAPI *client, size_t count,
                                                           const LocGeofenceOption *options,
                                                           const LocGeofenceCircle *circles) {
  if (count == 0) return {};
  std::vector<uint32_t> ids(count);
  for (auto &id : ids) id = loc_session_id_next();
  msgTask()->post(new GeofenceMsgAdd(this, client, count, copy_array(ids.data(), count), copy_array(options, count),
                                     copy_array(circles, count)));
  return ids;
}

void GeofenceAdapter::removeGeofencesCommand(LocationAPI *client, size_t count, const uint32_t *ids) {
  std::vector<uint32_t> copy;
  if (ids != nullptr) copy.assign(ids, ids + count);
  msgTask()->post(new GeofenceMsgRemove(this, client, std::move(copy)));
}

void GeofenceAdapter::cleanupCommand() { msgTask()->post(new GeofenceMsgCleanup(this)); }

void GeofenceAdapter::collectiveResponse(LocationAPI *client, size_t count, const uint8_t *errors,
                                         const uint32_t *ids) {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.collectiveResponseCb == nullptr) {
    LOC_LOG("geofence: no collective response callback for %p", static_cast<void *>(client));
    return;
  }
  it->second.collectiveResponseCb(client, count, errors, ids);
}

void GeofenceAdapter::addGeofences(LocationAPI *client, size_t count, const uint32_t *ids,
                                   const LocGeofenceOption *options, const LocGeofenceCircle *circles) {
  std::vector<uint8_t> errors(count, 0);
  std::vector<uint32_t> noIds;
  if (ids == nullptr) noIds.assign(count, 0);
  for (size_t i = 0; i < count; i++) {
    if (ids == nullptr || options == nullptr || circles == nullptr) {
      errors[i] = LOCATION_ERROR_INVALID_PARAMETER;
      continue;
    }
    uint32_t modemId = 0;
    const uint32_t err = api() ? api()->addGeofence(&modemId, ids[i], options[i], circles[i], kConfidence) : 1;
    errors[i] = static_cast<uint8_t>(err);
    if (err != 0) continue;
    GeofenceRecord rec{};
    rec.key = {client, ids[i]};
    rec.breachMask = options[i].breachMask;
    rec.responsiveness = options[i].responsiveness;
    rec.dwellTime = options[i].dwellTime;
    rec.latitude = circles[i].latitude;
    rec.longitude = circles[i].longitude;
    rec.radius = circles[i].radius;
    byModemId_[modemId] = rec;
    byKey_[rec.key] = modemId;
    dump();
  }
  collectiveResponse(client, count, errors.data(), ids ? ids : noIds.data());
}

void GeofenceAdapter::removeGeofences(LocationAPI *client, size_t count, const uint32_t *ids) {
  std::vector<uint8_t> errors(count, 0);
  for (size_t i = 0; i < count; i++) {
    auto k = byKey_.find({client, ids[i]});
    if (k == byKey_.end()) {
      errors[i] = LOCATION_ERROR_ID_UNKNOWN;
      continue;
    }
    const uint32_t modemId = k->second;
    const uint32_t err = api() ? api()->removeGeofence(modemId, ids[i]) : 1;
    errors[i] = static_cast<uint8_t>(err);
    if (err != 0) continue;
    byKey_.erase(k);
    if (byModemId_.erase(modemId) == 0) LOC_LOG("geofence: modem id %u was not listed", modemId);
    dump();
  }
  collectiveResponse(client, count, errors.data(), ids);
}

void GeofenceAdapter::removeClient(LocationAPI *client) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    if (it->first.client != client) {
      ++it;
      continue;
    }
    const uint32_t modemId = it->second;
    if (api() && api()->removeGeofence(modemId, it->first.id) == 0) {
      if (byModemId_.erase(modemId) == 0) LOC_LOG("geofence: modem id %u was not listed", modemId);
      it = byKey_.erase(it);
    } else {
      ++it;
    }
  }
  clients_.erase(client);
}

bool GeofenceAdapter::reportGeofenceBreach(uint32_t id, const Location &location, uint8_t type, uint64_t timestamp) {
  auto rec = byModemId_.find(id);
  if (rec == byModemId_.end()) {
    LOC_LOG("geofence: breach of unknown modem id %u", id);
    return true;
  }
  for (auto &[client, cb] : clients_) {
    if (rec->second.key.client != client || cb.geofenceBreachCb == nullptr) continue;
    const uint32_t clientId = rec->second.key.id;
    GeofenceBreachNotification n{};
    n.size = sizeof(n);
    n.count = 1;
    n.ids = &clientId;
    n.location = location;
    n.type = type;
    n.timestamp = timestamp;
    cb.geofenceBreachCb(client, n);
  }
  return true;
}

bool GeofenceAdapter::reportGeofenceAlert(uint8_t code) {
  if (code != kAlertLoadFailed) {
    LOC_LOG("geofence: alert %u", code);
    return true;
  }
  for (auto &[client, cb] : clients_) {
    if (cb.systemInfoCb == nullptr) continue;
    LocSystemInfo info{};
    info.size = sizeof(info);
    info.flags = LOC_SYSINFO_ENGINE_STATUS;
    info.engineStatus = FLP_STATUS_LOAD_FAILED;
    cb.systemInfoCb(client, info);
  }
  return true;
}

void GeofenceAdapter::handleEngineUpEvent() { msgTask()->post(new GeofenceMsgNotice(this)); }

void GeofenceAdapter::engineUp() {
  const auto copy = byModemId_;
  byModemId_.clear();
  byKey_.clear();
  for (const auto &[oldId, rec] : copy) {
    LocGeofenceOption o{sizeof(LocGeofenceOption), rec.breachMask, 0, rec.responsiveness, rec.dwellTime};
    LocGeofenceCircle c{sizeof(LocGeofenceCircle), 0, rec.latitude, rec.longitude, rec.radius};
    uint32_t modemId = 0;
    if (api()) api()->addGeofence(&modemId, rec.key.id, o, c, kConfidence);
    byModemId_[modemId] = rec;
    byKey_[rec.key] = modemId;
  }
  dump();
}

void GeofenceAdapter::dump() const {
  for (const auto &[modemId, r] : byModemId_) {
    LOC_LOG("geofence %u: client id %u mask 0x%x at %d,%d r %d (%u) dwell %u", modemId, r.key.id, r.breachMask,
            static_cast<int>(r.latitude), static_cast<int>(r.longitude), static_cast<int>(r.radius), r.zero,
            r.dwellTime);
  }
  for (const auto &[key, modemId] : byKey_) LOC_LOG("geofence key: client id %u modem id %u", key.id, modemId);
}
