// The fused-location adapter (flp_adapter.h): its messages, tracking,
// batching, the control entry's work and the clean-up.
#include "flp_adapter.h"

#include <cstring>
#include <new>

#include "loc_clock.h"
#include "loc_db.h"
#include "loc_system_status.h"
#include "location_frame.h"

namespace {

/* ---- messages ------------------------------------------------------------
 * Every message carries the adapter; the API-facing ones the client and the
 * session id too. A message marked as parking passes the adapter's pending
 * gate first: held back once while the gate asks, then run by its copy. */

struct FlpMsg : LocEngineMsg {
  // The adapter is held as a plain pointer that proc() dereferences when the message runs, so the
  // adapter must outlive the messages still in its queue.
  explicit FlpMsg(FlpLocationAdapter *a) : adapter(a) {}
  FlpLocationAdapter *adapter;
};

// The handlers below use the client pointer as a map key and as a callback argument and do not
// dereference it. The id is the one the command returned to its caller, so answers can be matched
// to requests.
struct FlpClientMsg : FlpMsg {
  FlpClientMsg(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpMsg(a), client(c), id(id) {}
  LocationAPI *client;
  uint32_t id;
};

// Parks a copy of the message when the gate asks; true when parked. A copy
// that cannot be made answers the client 1 (the request is lost).
template <typename M>
bool parked(const M &msg) {
  // The gate answers with the seconds to wait, 0 meaning that the message may run now. M has to
  // derive from FlpClientMsg, because the failure path needs its client and id.
  const uint32_t seconds = msg.adapter->gateTest(msg);
  if (seconds == 0) return false;
  LOC_LOG("FLP: held back for %u s", seconds);
  // The running message is a const object, so a copy of it does the waiting. Copying the concrete
  // type M keeps the options and the session id, and the id the caller holds stays valid.
  M *copy = new (std::nothrow) M(msg);
  if (copy == nullptr) {
    msg.adapter->reportResponse(msg.client, 1, msg.id);
    // True also on this path: the client has its answer, and the caller must not run the request
    // on top of it.
    return true;
  }
  msg.adapter->holdBackAndWait(copy, seconds);
  return true;
}

struct FlpMsgAddClient : FlpMsg {
  FlpMsgAddClient(FlpLocationAdapter *a, LocationAPI *c, const LocationClientCallbacks &cb)
      : FlpMsg(a), client(c), callbacks(cb) {}
  void proc() const override { adapter->addClient(client, callbacks); }
  LocationAPI *client;
  // Held by value, since the message runs after the command that took the reference has returned.
  LocationClientCallbacks callbacks;
};

struct FlpMsgRemoveClient : FlpMsg {
  FlpMsgRemoveClient(FlpLocationAdapter *a, LocationAPI *c) : FlpMsg(a), client(c) {}
  void proc() const override { adapter->removeClient(client); }
  LocationAPI *client;
};

struct FlpMsgSetConfig : FlpMsg {
  FlpMsgSetConfig(FlpLocationAdapter *a, uint32_t size) : FlpMsg(a), size(size) {}
  void proc() const override {
    // The message has no client, so nobody is answered and a missing api simply drops the size.
    if (adapter->api()) adapter->api()->setBatchSize(size);
  }
  uint32_t size;
};

struct FlpMsgStartTracking : FlpClientMsg {
  FlpMsgStartTracking(FlpLocationAdapter *a, LocationAPI *c, uint32_t id, const LocTrackingOptions &o, uint8_t l)
      : FlpClientMsg(a, c, id), options(o), listener(l) {}
  void proc() const override {
    // The gate is asked before any session state changes, so a held-back start leaves the session
    // maps as they were. Starting tracking, batching and single shots go through this check;
    // stops, updates and queries run at once.
    if (!parked(*this)) adapter->startTracking(client, id, options, listener);
  }
  LocTrackingOptions options;
  uint8_t listener;
};

struct FlpMsgStopTracking : FlpClientMsg {
  FlpMsgStopTracking(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->stopTracking(client, id); }
};

struct FlpMsgUpdateTrackingOptions : FlpClientMsg {
  FlpMsgUpdateTrackingOptions(FlpLocationAdapter *a, LocationAPI *c, uint32_t id, const LocTrackingOptions &o)
      : FlpClientMsg(a, c, id), options(o) {}
  void proc() const override { adapter->updateTrackingOptions(client, id, options); }
  // The complete new options travel with the message; updateTrackingOptions replaces the session's
  // old ones rather than merging single fields.
  LocTrackingOptions options;
};

struct FlpMsgStartBatching : FlpClientMsg {
  FlpMsgStartBatching(FlpLocationAdapter *a, LocationAPI *c, uint32_t id, const LocBatchingOptions &o)
      : FlpClientMsg(a, c, id), options(o) {}
  void proc() const override {
    // Same gate as for tracking: startBatching either runs now or is left to the parked copy, not
    // both.
    if (!parked(*this)) adapter->startBatching(client, id, options);
  }
  LocBatchingOptions options;
};

struct FlpMsgStopBatching : FlpClientMsg {
  FlpMsgStopBatching(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->stopBatching(client, id); }
};

struct FlpMsgUpdateBatchingOptions : FlpClientMsg {
  FlpMsgUpdateBatchingOptions(FlpLocationAdapter *a, LocationAPI *c, uint32_t id, const LocBatchingOptions &o)
      : FlpClientMsg(a, c, id), options(o) {}
  void proc() const override { adapter->updateBatchingOptions(client, id, options); }
  LocBatchingOptions options;
};

struct FlpMsgGetBatchedLocations : FlpClientMsg {
  FlpMsgGetBatchedLocations(FlpLocationAdapter *a, LocationAPI *c, uint32_t id, uint32_t n)
      : FlpClientMsg(a, c, id), count(n) {}
  void proc() const override { adapter->getBatchedLocations(client, id, count); }
  uint32_t count;
};

struct FlpMsgSingleShot : FlpClientMsg {
  FlpMsgSingleShot(FlpLocationAdapter *a, LocationAPI *c, void *alt, uint32_t id, const LocSingleShotRequest &r,
                   uint8_t forced)
      : FlpClientMsg(a, c, id), alternate(alt), request(r), forced(forced) {}
  void proc() const override {
    // Of the starting messages this one also carries the alternate pointer and the forced flag,
    // which a parked copy keeps along with the request.
    if (!parked(*this)) adapter->singleShot(client, alternate, id, request, forced);
  }
  void *alternate;
  LocSingleShotRequest request;
  uint8_t forced;
};

struct FlpMsgCancelSingleShot : FlpClientMsg {
  FlpMsgCancelSingleShot(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->cancelSingleShot(client, id); }
};

struct FlpMsgGetBestAvailablePosition : FlpClientMsg {
  FlpMsgGetBestAvailablePosition(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->bestAvailablePosition(client, id); }
};

// The back-off query (engine status) and the energy query (status report).
struct FlpMsgGetEngineStatus : FlpClientMsg {
  FlpMsgGetEngineStatus(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  // The last argument selects the query: false asks for the back-off time, true in the next
  // message for the consumed energy. Both share the answer path in systemInfoQuery.
  void proc() const override { adapter->systemInfoQuery(client, id, false); }
};
struct FlpMsgGetStatusReport : FlpClientMsg {
  FlpMsgGetStatusReport(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->systemInfoQuery(client, id, true); }
};

// Motion tracking (auxiliary sessions) is not supported.
struct FlpMsgStartAuxiliarySession : FlpClientMsg {
  // The refusal travels through the queue like other answers, so the client receives it in its
  // response callback with the id it was given, and the command needs no special return value.
  FlpMsgStartAuxiliarySession(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->reportResponse(client, LOCATION_ERROR_NOT_SUPPORTED, id); }
};
struct FlpMsgStopAuxiliarySession : FlpClientMsg {
  FlpMsgStopAuxiliarySession(FlpLocationAdapter *a, LocationAPI *c, uint32_t id) : FlpClientMsg(a, c, id) {}
  void proc() const override { adapter->reportResponse(client, LOCATION_ERROR_NOT_SUPPORTED, id); }
};

struct FlpMsgCleanup : FlpMsg {
  explicit FlpMsgCleanup(FlpLocationAdapter *a) : FlpMsg(a) {}
  // Queued like the rest, so clean-up starts after the commands posted before it have had their
  // turn.
  void proc() const override { adapter->cleanup(); }
};

struct FlpMsgEngineNotice : FlpMsg {
  explicit FlpMsgEngineNotice(FlpLocationAdapter *a) : FlpMsg(a) {}
  // Carries no data: engineUp reads the open count and the session maps when it runs, not when the
  // event came in.
  void proc() const override { adapter->engineUp(); }
};

struct FlpMsgSetControlClient : FlpMsg {
  FlpMsgSetControlClient(FlpLocationAdapter *a, const LocationControlCallbacks &cb) : FlpMsg(a), callbacks(cb) {}
  void proc() const override { adapter->setControlClient(callbacks); }
  LocationControlCallbacks callbacks;
};

struct FlpMsgControlRequest : FlpMsg {
  FlpMsgControlRequest(FlpLocationAdapter *a, const LocationControlRequest &r) : FlpMsg(a), request(r) {}
  void proc() const override { adapter->controlRequest(request); }
  LocationControlRequest request;
};

// The two control messages. Kind 0 switches the modem's fix lock status
// (the first message "unlocked", the second "locked"); it is the frame's own
// notice and answers nobody. Kind 1: the first enables the coded mode, the
// second is not supported (8); any other kind is refused (3).
struct FlpMsgControl : FlpMsg {
  FlpMsgControl(FlpLocationAdapter *a, uint8_t second, uint8_t kind) : FlpMsg(a), second(second), kind(kind) {}
  void proc() const override {
    if (kind == 0) {
      // Returns before the common answer at the end, so a control client does not get a response
      // to something it did not request.
      location_pravo_gps_lock_status(second);
      return;
    }
    // Starts as the refusal for unknown kinds; the branch for kind 1 replaces it with 0, 1 or the
    // not-supported code.
    uint32_t result = 3;
    if (kind == 1) {
      if (second) {
        result = LOCATION_ERROR_NOT_SUPPORTED;
      } else {
        // Success needs an api and a zero result from it; a missing api and a failing call both
        // answer 1.
        result = (adapter->api() && adapter->api()->enableCodedMode() == 0) ? 0 : 1;
      }
    }
    adapter->reportControlResponse(result);
  }
  uint8_t second;
  uint8_t kind;
};

struct FlpMsgSatelliteReports : FlpMsg {
  FlpMsgSatelliteReports(FlpLocationAdapter *a, bool on) : FlpMsg(a), on(on) {}
  void proc() const override { adapter->satelliteReports(on); }
  // The wanted state is fixed at posting time, so an "on" followed by an "off" runs in that order
  // and ends off.
  bool on;
};

}  // namespace

/* ---- construction ---------------------------------------------------------- */

FlpLocationAdapter::FlpLocationAdapter(const LocGeneralConf &conf, void *context, LumoApiBase *api, MsgTask *task)
    : LocEngineAdapter(kEventMask, context, api, task, conf.PRAVO_INT_DL_WAIT_TIME, conf.PRAVO_INT_DL_RETRY_LIMIT),
      conf_(conf),
      supervision_(this, 1) {
  // Period and repetition are set here, but the timer is not started by the constructor.
  supervision_.setPeriod(kSupervisionSeconds);
  supervision_.setRepeating(true);
  // Only the address matters: a static variable gives an owner token that is unique in the process
  // and the same for all adapters of this class.
  static int store_owner;
  systemStatus_ = getSystemStatus(&store_owner);
}

FlpLocationAdapter::~FlpLocationAdapter() {
  LOC_LOG("Inside ~FlpLocationAdapter");
  // The timer was built with a pointer to this adapter and must not fire once the object is gone.
  supervision_.stop();
}

/* ---- entry points ---------------------------------------------------------- */

void FlpLocationAdapter::addClientCommand(LocationAPI *client, const LocationClientCallbacks &callbacks) {
  // The command methods run on the caller's thread and do nothing but build a message and post it;
  // the maps are changed later, when the task runs proc(). That is how the adapter gets by without
  // locks here.
  msgTask()->post(new FlpMsgAddClient(this, client, callbacks));
}
void FlpLocationAdapter::removeClientCommand(LocationAPI *client) {
  msgTask()->post(new FlpMsgRemoveClient(this, client));
}
void FlpLocationAdapter::setBatchSizeCommand(uint32_t size) { msgTask()->post(new FlpMsgSetConfig(this, size)); }
uint32_t FlpLocationAdapter::startTrackingCommand(LocationAPI *client, const LocTrackingOptions &options,
                                                  uint8_t listener) {
  // The id is drawn before posting, so the caller has it at once, while success or failure arrives
  // later through the response callback under the same id. A returned id therefore does not mean
  // that the session started.
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgStartTracking(this, client, id, options, listener));
  return id;
}
void FlpLocationAdapter::updateTrackingOptionsCommand(LocationAPI *client, uint32_t id,
                                                      const LocTrackingOptions &options) {
  msgTask()->post(new FlpMsgUpdateTrackingOptions(this, client, id, options));
}
// The unnamed last argument is not used: whether a session counts as a listener was stored with it
// when it started.
void FlpLocationAdapter::stopTrackingCommand(LocationAPI *client, uint32_t id, uint8_t) {
  msgTask()->post(new FlpMsgStopTracking(this, client, id));
}
uint32_t FlpLocationAdapter::startBatchingCommand(LocationAPI *client, const LocBatchingOptions &options) {
  // Batching ids come from the same source as tracking and single-shot ids, which lets one
  // response callback serve the different kinds of request.
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgStartBatching(this, client, id, options));
  return id;
}
void FlpLocationAdapter::updateBatchingOptionsCommand(LocationAPI *client, uint32_t id,
                                                      const LocBatchingOptions &options) {
  msgTask()->post(new FlpMsgUpdateBatchingOptions(this, client, id, options));
}
void FlpLocationAdapter::stopBatchingCommand(LocationAPI *client, uint32_t id) {
  msgTask()->post(new FlpMsgStopBatching(this, client, id));
}
void FlpLocationAdapter::getBatchedLocationsCommand(LocationAPI *client, uint32_t id, uint32_t count) {
  msgTask()->post(new FlpMsgGetBatchedLocations(this, client, id, count));
}
uint32_t FlpLocationAdapter::singleShotCommand(LocationAPI *client, void *alternate,
                                               const LocSingleShotRequest &request, uint8_t forced) {
  // Drawn here and not in proc(), so a request held back by the gate keeps the id that the caller
  // needs for cancelling.
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgSingleShot(this, client, alternate, id, request, forced));
  return id;
}
void FlpLocationAdapter::cancelSingleShotCommand(LocationAPI *client, uint32_t id) {
  msgTask()->post(new FlpMsgCancelSingleShot(this, client, id));
}
uint32_t FlpLocationAdapter::startMotionTrackingCommand(LocationAPI *client) {
  // An id is handed out even though the request will be refused; the refusal needs it to reach the
  // right request.
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgStartAuxiliarySession(this, client, id));
  return id;
}
void FlpLocationAdapter::stopMotionTrackingCommand(LocationAPI *client, uint32_t id) {
  msgTask()->post(new FlpMsgStopAuxiliarySession(this, client, id));
}
uint32_t FlpLocationAdapter::backoffQueryCommand(LocationAPI *client) {
  // A query has no session behind it; its id serves to match the response.
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgGetEngineStatus(this, client, id));
  return id;
}
uint32_t FlpLocationAdapter::energyQueryCommand(LocationAPI *client) {
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgGetStatusReport(this, client, id));
  return id;
}
uint32_t FlpLocationAdapter::bestAvailablePositionCommand(LocationAPI *client) {
  const uint32_t id = loc_session_id_next();
  msgTask()->post(new FlpMsgGetBestAvailablePosition(this, client, id));
  return id;
}
void FlpLocationAdapter::cleanupCommand() { msgTask()->post(new FlpMsgCleanup(this)); }
void FlpLocationAdapter::setControlClientCommand(const LocationControlCallbacks &callbacks) {
  msgTask()->post(new FlpMsgSetControlClient(this, callbacks));
}
void FlpLocationAdapter::controlRequestCommand(const LocationControlRequest &request) {
  msgTask()->post(new FlpMsgControlRequest(this, request));
}
void FlpLocationAdapter::gpsLockCommand(uint8_t second, uint8_t value) {
  // The caller's value becomes the message's kind: 0 switches the lock status, 1 concerns the
  // coded mode.
  msgTask()->post(new FlpMsgControl(this, second, value));
}

void FlpLocationAdapter::satelliteReportsCommand(bool on) {
  msgTask()->post(new FlpMsgSatelliteReports(this, on));
}

void FlpLocationAdapter::satelliteReports(bool on) {
  if (api() == nullptr) return;
  if (on) {
    // Switching on opens with the adapter's basic event mask plus the satellite bit, while
    // switching off drops that single bit, so the basic events are not part of the request to
    // drop.
    api()->open(kEventMask | LOC_API_ADAPTER_BIT_SATELLITE);
  } else {
    api()->dropEvents(LOC_API_ADAPTER_BIT_SATELLITE);
  }
}

/* ---- clients and answers ------------------------------------------------- */

void FlpLocationAdapter::addClient(LocationAPI *client, const LocationClientCallbacks &callbacks) {
  // Adding a client again replaces its whole record, load counters included, and not just the
  // callbacks. Its sessions live in other maps and are not touched.
  FlpClientRecord rec;
  rec.callbacks = callbacks;
  clients_[client] = rec;
}

void FlpLocationAdapter::reportResponse(LocationAPI *client, uint32_t error, uint32_t id) {
  auto it = clients_.find(client);
  // A client may have been removed while its request was still queued, or may have registered no
  // response callback. The answer is then logged and dropped.
  if (it == clients_.end() || it->second.callbacks.responseCb == nullptr) {
    LOC_LOG("FLP: no response callback for %p (error %u id %u)", static_cast<void *>(client), error, id);
    return;
  }
  it->second.callbacks.responseCb(client, error, id);
}

void FlpLocationAdapter::clearLoadBytes(LocationAPI *client) {
  auto it = clients_.find(client);
  // Runs after the response callback of a start, so the client is looked up afresh and may be
  // missing by now.
  if (it == clients_.end()) return;
  it->second.loadReported = 0;
  it->second.loadFailedReported = 0;
}

void FlpLocationAdapter::reportControlResponse(uint32_t error) {
  // Control requests are accepted before a control client is set; their results are then only
  // logged.
  if (control_.responseCb == nullptr) {
    LOC_LOG("reportControlResponse: no control client (error %u)", error);
    return;
  }
  control_.responseCb(error);
}

void FlpLocationAdapter::controlRequest(const LocationControlRequest &request) {
  // Zero-initialised, so fields not filled from the request are passed on as 0.
  LocDeleteAidingRecord record{};
  // Any non-zero first word becomes exactly 1; the next three words are narrowed to their low 16
  // bits.
  record.deleteAll = static_cast<uint8_t>(request.words[0] != 0);
  record.first = static_cast<uint16_t>(request.words[1]);
  record.second = static_cast<uint16_t>(request.words[2]);
  record.third = static_cast<uint16_t>(request.words[3]);
  // Without an api the control client is still answered, with 1.
  const uint32_t result = api() ? api()->deleteAidingData(record) : 1;
  reportControlResponse(result);
}

/* ---- tracking ---------------------------------------------------------------- */

// The combination of the combined sessions (optionally without one): the
// smallest interval (first in key order on ties) with the largest accuracy.
bool FlpLocationAdapter::combination(LocTrackingOptions *out, const LocationSessionKey *skip) const {
  bool found = false;
  uint8_t accuracy = 0;
  for (const auto &[key, s] : combined_) {
    // Keys offer only an ordering, so two keys are equal when neither is less than the other.
    if (skip && !(key < *skip) && !(*skip < key)) continue;
    // The whole options of the fastest session are taken, so fields other than the accuracy come
    // from that one session. The strict comparison keeps the first one on equal intervals.
    if (!found || s.options.minInterval < out->minInterval) *out = s.options;
    if (s.options.accuracy > accuracy) accuracy = s.options.accuracy;
    found = true;
  }
  // The accuracy is maximised separately: sessions of 1000 with accuracy 1 and 5000 with accuracy
  // 3 combine to 1000 with accuracy 3. When there is no session, *out is left untouched and false
  // tells the caller not to use it.
  if (found) out->accuracy = accuracy;
  return found;
}

bool FlpLocationAdapter::gnssShotPending() const {
  for (const auto &[key, r] : singleShots_) {
    // A power of 0 is what marks a shot as a GNSS one; shots with another value do not hold back
    // tracking.
    if (r.request.power == 0) return true;
  }
  return false;
}

uint32_t FlpLocationAdapter::sendTracking(const LocTrackingOptions &options) {
  if (gnssShotPending()) {
    LOC_LOG("FLP: a GNSS single shot owns the fix session; tracking not sent");
    // Answers 0 so that the caller treats the session as accepted and lists it; restartCombined
    // can send the combination later from the list.
    return 0;
  }
  // Cleared only when a request really goes out, not when a single shot holds it back.
  engineLoaded_ = 0;
  return api() ? api()->startTracking(options, conf_.ACCURACY) : 1;
}

void FlpLocationAdapter::restartCombined() {
  LocTrackingOptions c{};
  // With no combined session there is nothing to send, and an empty list leaves the modem alone.
  if (combination(&c)) sendTracking(c);
}

void FlpLocationAdapter::startTracking(LocationAPI *client, uint32_t id, const LocTrackingOptions &options,
                                       uint8_t listener) {
  auto it = clients_.find(client);
  // Without a tracking callback there would be nowhere to deliver positions, so the request is
  // refused before the modem hears of it.
  if (it == clients_.end() || it->second.callbacks.trackingCb == nullptr) {
    reportResponse(client, LOCATION_ERROR_CALLBACK_MISSING, id);
    return;
  }
  // A size of 0 means that the caller did not fill in the options structure.
  if (options.size == 0) {
    reportResponse(client, LOCATION_ERROR_INVALID_PARAMETER, id);
    return;
  }
  uint32_t err = 0;
  const LocationSessionKey key{client, id};
  // Sessions without a distance share one fix session in the modem, driven by their combination. A
  // session with a distance gets its own modem session under its id.
  if (options.minDistance == 0) {
    if (listener) listeners_++;
    LocTrackingOptions c{};
    // No other combined session exists, so the new options are the combination and go out
    // unchanged.
    if (!combination(&c)) {
      err = sendTracking(options);
    } else if (options.minInterval < c.minInterval || options.accuracy > c.accuracy) {
      // Only widens what is running. With 5000 and accuracy 2 active, a request for 1000 and
      // accuracy 1 sends 1000 with accuracy 2; a request for 10000 and accuracy 1 sends nothing,
      // because the running fixes already satisfy it.
      if (options.minInterval < c.minInterval) c.minInterval = options.minInterval;
      if (options.accuracy > c.accuracy) c.accuracy = options.accuracy;
      err = sendTracking(c);
    }
    combined_[key] = FlpTrackingSession{options, listener};
  } else {
    // The session id is passed to the modem here, so that stopDistanceTracking can name this
    // session later.
    err = api() ? api()->startDistanceTracking(id, options) : 1;
    distance_[key] = FlpTrackingSession{options, listener};
  }
  reportResponse(client, err, id);
  clearLoadBytes(client);
}

// Stops one combined session in the modem's terms (the session stays listed).
uint32_t FlpLocationAdapter::stopCombined(const LocationSessionKey &key) {
  // The key must be in combined_: the iterator is dereferenced below without a check, and the
  // callers look the session up first.
  const auto it = combined_.find(key);
  // The last session ends the modem's fixes, unless a GNSS single shot is still using them; then 0
  // lets the caller drop the session while the fix session carries on.
  if (combined_.size() == 1) return gnssShotPending() ? 0 : (api() ? api()->stopFix() : 1);
  LocTrackingOptions rest{};
  // The leaving session is skipped rather than erased, so the list is still complete if the modem
  // refuses.
  combination(&rest, &key);
  uint32_t err = 0;
  // With sessions of 1000 and 5000, stopping the first slows the modem to 5000, while stopping the
  // second sends nothing because 1000 still governs.
  if (it->second.options.minInterval < rest.minInterval) err = sendTracking(rest);
  return err;
}

void FlpLocationAdapter::stopTracking(LocationAPI *client, uint32_t id) {
  const LocationSessionKey key{client, id};
  uint32_t err = 0;
  // The key holds client and id, so a client cannot stop a session of another one: the lookup
  // fails and the id is reported as unknown.
  if (auto it = combined_.find(key); it != combined_.end()) {
    err = stopCombined(key);
    if (it->second.listener && listeners_ > 0) listeners_--;
    // Erased only after a successful stop; on an error the session stays listed and the client can
    // try again.
    if (err == 0) combined_.erase(it);
  } else if (auto d = distance_.find(key); d != distance_.end()) {
    err = api() ? api()->stopDistanceTracking(id) : 1;
    if (err == 0) distance_.erase(d);
  } else {
    LOC_LOG("FLP: stop of unknown tracking session %u", id);
    err = LOCATION_ERROR_ID_UNKNOWN;
  }
  reportResponse(client, err, id);
}

void FlpLocationAdapter::updateTrackingOptions(LocationAPI *client, uint32_t id, const LocTrackingOptions &options) {
  const LocationSessionKey key{client, id};
  // Single shots draw ids from the same counter, so an update may name one. That is only logged
  // and leaves the shot as it is.
  if (singleShots_.count(key)) {
    LOC_LOG("FLP: %u is a single shot, not a tracking session", id);
    return;
  }
  auto c = combined_.find(key);
  auto d = distance_.find(key);
  // Both maps are searched because the session may be of either kind, and the update itself may
  // move it from one to the other.
  if (c == combined_.end() && d == distance_.end()) {
    LOC_LOG("FLP: update of unknown tracking session %u", id);
    reportResponse(client, LOCATION_ERROR_ID_UNKNOWN, id);
    return;
  }
  if (options.size == 0) {
    reportResponse(client, LOCATION_ERROR_INVALID_PARAMETER, id);
    return;
  }
  uint32_t err = 0;
  if (c != combined_.end()) {
    // A copy, because erasing the entry below invalidates the iterator while the old values are
    // still needed.
    const FlpTrackingSession old = c->second;
    if (options.minDistance == 0) {
      // Taken out first so that combination describes the other sessions alone.
      combined_.erase(c);
      LocTrackingOptions rest{};
      const bool any = combination(&rest);
      // The modem is told when the old or the new options stand out against the rest, as either
      // changes the result. With the rest at 2000, going from 1000 to 5000 must be sent even
      // though 5000 itself is slower than the rest.
      if (!any || options.minInterval < rest.minInterval || old.options.minInterval < rest.minInterval ||
          options.accuracy > rest.accuracy || old.options.accuracy > rest.accuracy) {
        LocTrackingOptions send = options;
        // Merging with the rest turns the 5000 of that example back into 2000, the rate the others
        // still need.
        if (any && rest.minInterval < send.minInterval) send.minInterval = rest.minInterval;
        if (any && rest.accuracy > send.accuracy) send.accuracy = rest.accuracy;
        err = sendTracking(send);
      }
      // The session returns to the map in either case, with the new options on success and the old
      // ones on failure, and keeps its listener mark.
      combined_[key] = FlpTrackingSession{err == 0 ? options : old.options, old.listener};
      if (err != 0) LOC_LOG("FLP: update of %u failed (%u): old options kept", id, err);
    } else {
      // A distance was added, so the session leaves the shared fixes first; the distance session
      // is started only when that succeeded.
      err = stopCombined(key);
      if (err == 0) {
        combined_.erase(key);
        err = api() ? api()->startDistanceTracking(id, options) : 1;
        if (err == 0) distance_[key] = FlpTrackingSession{options, 0};
      }
    }
  } else {
    const FlpTrackingSession old = d->second;
    // A distance session is stopped before anything else, also when it stays one, since its new
    // options are applied by starting it again under the same id.
    err = api() ? api()->stopDistanceTracking(id) : 1;
    if (err == 0 && options.minDistance == 0) {
      // The session changes kind: it leaves this map and joins the combined ones below, by the
      // same widening rule as a new start.
      distance_.erase(d);
      LocTrackingOptions c2{};
      if (!combination(&c2)) {
        err = sendTracking(options);
      } else if (options.minInterval < c2.minInterval || options.accuracy > c2.accuracy) {
        if (options.minInterval < c2.minInterval) c2.minInterval = options.minInterval;
        if (options.accuracy > c2.accuracy) c2.accuracy = options.accuracy;
        err = sendTracking(c2);
      }
      combined_[key] = FlpTrackingSession{options, 0};
    } else if (err == 0) {
      err = api() ? api()->startDistanceTracking(id, options) : 1;
      // The stored options change only after the modem accepted them, because engineUp restarts
      // from what is stored.
      if (err == 0) d->second = FlpTrackingSession{options, 0};
    }
    (void)old;
  }
  reportResponse(client, err, id);
}

/* ---- batching ---------------------------------------------------------------- */

void FlpLocationAdapter::startBatching(LocationAPI *client, uint32_t id, const LocBatchingOptions &options) {
  auto it = clients_.find(client);
  // Batches are delivered through this callback, so a client without it is refused up front, as in
  // startTracking.
  if (it == clients_.end() || it->second.callbacks.batchingCb == nullptr) {
    reportResponse(client, LOCATION_ERROR_CALLBACK_MISSING, id);
    return;
  }
  if (options.size == 0) {
    reportResponse(client, LOCATION_ERROR_INVALID_PARAMETER, id);
    return;
  }
  // Three settings from the configuration go along with the client's options; the other two places
  // that start batching pass the same ones, and a change here belongs there too.
  const uint32_t err = api() ? api()->startBatching(id, options, conf_.ACCURACY, conf_.BATCH_SESSION_TIMEOUT,
                                                    static_cast<uint8_t>(conf_.BATCH_ALL_POS))
                             : 1;
  // Recorded only on success, so a listed batching session is one the modem accepted. The options
  // are kept for a restart after the modem's service comes back.
  if (err == 0) batching_[{client, id}] = options;
  reportResponse(client, err, id);
  clearLoadBytes(client);
}

void FlpLocationAdapter::stopBatching(LocationAPI *client, uint32_t id) {
  auto it = batching_.find({client, id});
  if (it == batching_.end()) {
    reportResponse(client, LOCATION_ERROR_ID_UNKNOWN, id);
    return;
  }
  const uint32_t err = api() ? api()->stopBatching(id) : 1;
  // A refused stop keeps the entry, and with it the client's chance to repeat the stop.
  if (err == 0) batching_.erase(it);
  reportResponse(client, err, id);
}

void FlpLocationAdapter::updateBatchingOptions(LocationAPI *client, uint32_t id, const LocBatchingOptions &options) {
  auto it = batching_.find({client, id});
  if (it == batching_.end()) {
    reportResponse(client, LOCATION_ERROR_ID_UNKNOWN, id);
    return;
  }
  if (options.size == 0) {
    reportResponse(client, LOCATION_ERROR_INVALID_PARAMETER, id);
    return;
  }
  uint32_t err = 1;
  if (api()) {
    // The session is replaced by stopping and starting it under the same id, so the client goes on
    // using the id it has.
    api()->stopBatching(id);
    err = api()->startBatching(id, options, conf_.ACCURACY, conf_.BATCH_SESSION_TIMEOUT,
                               static_cast<uint8_t>(conf_.BATCH_ALL_POS));
  }
  // On failure the entry keeps the earlier options.
  if (err == 0) it->second = options;
  reportResponse(client, err, id);
}

void FlpLocationAdapter::getBatchedLocations(LocationAPI *client, uint32_t id, uint32_t count) {
  auto c = clients_.find(client);
  if (c == clients_.end() || c->second.callbacks.batchingCb == nullptr) {
    reportResponse(client, LOCATION_ERROR_CALLBACK_MISSING, id);
    return;
  }
  // The id is checked here because the modem call below takes only the count; id and client serve
  // for the check and the answer.
  if (!batching_.count({client, id})) {
    reportResponse(client, LOCATION_ERROR_ID_UNKNOWN, id);
    return;
  }
  const uint32_t err = api() ? api()->getBatchedLocations(count) : 1;
  reportResponse(client, err, id);
}

/* ---- queries ----------------------------------------------------------------- */

void FlpLocationAdapter::systemInfoQuery(LocationAPI *client, uint32_t id, bool energy) {
  LocSystemInfo info{};
  // The size field is filled in before the call, following the convention of the structures passed
  // through this interface.
  info.size = sizeof(info);
  uint32_t err = 1;
  if (api()) err = energy ? api()->queryEnergyConsumed(&info) : api()->getBackoffTime(&info);
  // The response goes first and the data follows in a second callback, so the client knows the
  // outcome before it sees the information. After an error there is no second callback.
  reportResponse(client, err, id);
  if (err != 0) return;
  auto it = clients_.find(client);
  // Looked up after the response callback has run. A client without the information callback has
  // still had its response.
  if (it == clients_.end() || it->second.callbacks.systemInfoCb == nullptr) {
    LOC_LOG("FLP: no system-information callback for the query %u", id);
    return;
  }
  it->second.callbacks.systemInfoCb(client, info);
}

void FlpLocationAdapter::bestAvailablePosition(LocationAPI *client, uint32_t id) {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.callbacks.singleShotCb == nullptr) {
    reportResponse(client, LOCATION_ERROR_CALLBACK_MISSING, id);
    return;
  }
  // Starts as zeros, so after a failed query the callback below receives an empty position and not
  // leftover memory.
  Location pos{};
  pos.size = sizeof(pos);
  uint32_t err = api() ? api()->getBestAvailablePosition(&pos) : 1;
  if (err != 0) LOC_LOG("FLP: best available position failed (%u)", err);
  reportResponse(client, err, id);
  // The two callbacks differ on failure: the response carries the modem's own error, the position
  // callback the general code for no best position.
  if (err != 0) err = LOCATION_ERROR_NO_BEST_POSITION;
  pos.flags |= LOCATION_IS_BEST_AVAILABLE;
  // A position without a time gets the current UTC time, so the client does not see a timestamp of
  // 0.
  if (pos.timestamp == 0) pos.timestamp = loc_time_utc_ms();
  it->second.callbacks.singleShotCb(client, pos, err);
}

/* ---- clients leaving, clean-up, modem restarts ---------------------------- */

void FlpLocationAdapter::removeClient(LocationAPI *client) {
  // The iterator is advanced by hand because erasing invalidates the current one; erase returns
  // the next.
  for (auto it = combined_.begin(); it != combined_.end();) {
    if (it->first.client != client) {
      ++it;
      continue;
    }
    // Must come before the erase, since stopCombined looks the key up in the map. As sessions go
    // one by one, each stop works out the combination of those left.
    const uint32_t err = stopCombined(it->first);
    if (err != 0) {
      LOC_LOG("FLP: stop of %u failed (%u)", it->first.id, err);
      ++it;
      continue;
    }
    // The count is lowered only for sessions that were started as listeners, and the check for > 0
    // keeps it from falling below zero.
    if (it->second.listener && listeners_ > 0) listeners_--;
    it = combined_.erase(it);
  }
  for (auto it = distance_.begin(); it != distance_.end();) {
    // The order of the conditions matters: the stop is sent only for this client's sessions, and
    // an entry goes only when the modem confirmed it.
    if (it->first.client == client && api() && api()->stopDistanceTracking(it->first.id) == 0) {
      it = distance_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = batching_.begin(); it != batching_.end();) {
    // Same rule as for distance sessions.
    if (it->first.client == client && api() && api()->stopBatching(it->first.id) == 0) {
      it = batching_.erase(it);
    } else {
      ++it;
    }
  }
  // A client that goes takes its single shots along: nothing would answer them.
  bool shots = false;
  for (auto it = singleShots_.begin(); it != singleShots_.end();) {
    if (it->first.client != client) {
      ++it;
      continue;
    }
    it = singleShots_.erase(it);
    shots = true;
  }
  // Called once after the loop, when all of the client's shots are gone, so it does not work on a
  // half-cleared list.
  if (shots) afterShotsChanged(false);
  // From here on, an answer to a request of this client that is still queued ends in
  // reportResponse's log line.
  clients_.erase(client);
}

void FlpLocationAdapter::cleanup() {
  // The log lines mark how far a clean-up got; with a ring capacity of 0 they write nothing.
  location_efs_log("Before FLP cleanup stopAllClientSessions");
  // One stopFix covers the combined sessions and the single shots together, because they share the
  // modem's fix session.
  if ((!combined_.empty() || !singleShots_.empty()) && api() && api()->stopFix() != 0) {
    LOC_LOG("FLP cleanup: stopFix failed");
  }
  for (const auto &[key, s] : distance_) {
    // A failed stop is logged and the loop goes on, so one bad session does not keep the others
    // from being stopped.
    if (api() && api()->stopDistanceTracking(key.id) != 0) LOC_LOG("FLP cleanup: distance stop %u failed", key.id);
  }
  for (const auto &[key, s] : batching_) {
    if (api() && api()->stopBatching(key.id) != 0) LOC_LOG("FLP cleanup: batching stop %u failed", key.id);
  }
  location_efs_log("Before FLP cleanup releaseBatchBuffer");
  // The batch buffer is released after the batching sessions that use it were told to stop.
  if (api()) api()->releaseBatch();
  location_efs_log("After FLP cleanup");
  // Timer and flag change together, so timerRunning_ does not claim a timer that has been stopped.
  supervision_.stop();
  timerRunning_ = 0;
  // Comes last: whoever waits for this signal may go on once it is given, so the stops and the
  // release have to be issued before it.
  location_cleanup_signal(LOC_CLEANUP_FLP);
}

// The event is passed to the message task, so the session maps are read there and not on the
// thread that reports the event.
void FlpLocationAdapter::handleEngineUpEvent() { msgTask()->post(new FlpMsgEngineNotice(this)); }

void FlpLocationAdapter::handleEngineDownEvent() { LOC_LOG("FLP: modem engine down"); }

// The engine-up of the client's first open restarts nothing: sessions go
// to the modem as they start. Every later open follows a restart of the
// modem's service, which lost them. The client's own count decides, not
// whether this adapter heard the first engine-up: an adapter made after
// that open, or one still being built on its caller's thread while the
// worker sent it, would otherwise take the next restart for the first and
// leave its clients without fixes.
void FlpLocationAdapter::engineUp() {
  // A count of 1 is the first open and returns here; from 2 on, the sessions are sent again.
  if (!api() || api()->openCount() <= 1) return;
  LOC_LOG("FLP: modem engine up again, restarting the sessions");
  // Reset before the sessions are sent, so it cannot wipe out what the restarts set up.
  api()->resetState();
  // The combined sessions go out as a single request, held back as usual while a GNSS single shot
  // is pending.
  restartCombined();
  // Distance and batching sessions are restarted one by one under their old ids, so clients can
  // keep using the ids they hold.
  for (const auto &[key, s] : distance_) api()->startDistanceTracking(key.id, s.options);
  for (const auto &[key, o] : batching_) {
    // Uses the options stored at the last successful start or update together with the same
    // configuration values.
    api()->startBatching(key.id, o, conf_.ACCURACY, conf_.BATCH_SESSION_TIMEOUT,
                         static_cast<uint8_t>(conf_.BATCH_ALL_POS));
  }
}
