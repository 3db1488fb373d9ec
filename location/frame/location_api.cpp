// The location engine frame: clients' creation and destruction, the
// adapters made for them in their fixed order, the LocationAPI operations
// and the location control entry.
#include <atomic>
#include <cstring>
#include <new>

#include "flp_adapter.h"
#include "geofence_adapter.h"
#include "loc_db.h"
#include "loc_engine_context.h"
#include "loc_timer.h"
#include "location_frame.h"
#include "loc_download_task.h"
#include "pravo.h"
#include "pravo_client.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace {

// Set last in ensure_initialised, once the control record exists. While LOCATION_ENABLED is 0 it
// stays false, so the next creation reads the settings again.
bool g_initialised = false;
// Outlives the clients: the last client's destruction and the engine's shutdown clear adapter
// slots in it but keep the record, so a later creation refills the slots without reading the
// settings again.
LocationApiControl *g_control = nullptr;
// Kept apart from the adapter so that ensure_flp can pass the setting on to a new one. Atomic
// because location_set_satellite_reports changes it before it takes the API mutex.
std::atomic<bool> g_satellite_reports{false};
zelt_lazy_pimutex g_api_mutex;
zelt_mutex_t g_cleanup_mutex;
zelt_cond g_flp_cleanup_signal;
zelt_cond g_geofence_cleanup_signal;
// Indexed by LocCleanupKind and guarded by g_cleanup_mutex. The flag, not the signal, tells
// cleanup_and_wait that the clean-up has run.
bool g_cleanup_done[2] = {};
LocGeneralConf g_conf = loc_general_conf_defaults();
std::string g_oem_id;
std::string g_model_id;

// The engine is one boot's: its control record, adapters and locks belong
// to that boot's kernel, so a new boot reads the settings and makes them
// again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_initialised = false;
  // The two bytes come from new[] in flp_control_create and are reached through the record, so
  // they go before it. The pointer that call handed out ends here as well.
  if (g_control != nullptr) delete[] g_control->controlObject;
  delete g_control;  // the client map only: the adapters were the last boot's
  g_control = nullptr;
  g_satellite_reports.store(false);
  // Only blanked here; ensure_initialised initialises it for the new boot, because g_initialised
  // is false again.
  g_cleanup_mutex = zelt_mutex_t{};
  g_flp_cleanup_signal = zelt_cond{};
  g_geofence_cleanup_signal = zelt_cond{};
  g_cleanup_done[0] = g_cleanup_done[1] = false;
  g_conf = loc_general_conf_defaults();
  g_oem_id.clear();
  g_model_id.clear();
});

constexpr const char *kWorkerName = "LocHalWorker";

// An empty string is blank too, since the search finds nothing in it. Only the space character
// counts: two spaces are blank, a tab is not.
bool blank(const std::string &s) { return s.find_first_not_of(' ') == std::string::npos; }

// The engine's first use: the settings and, when enabled, the control
// record and its locks. False when the engine stays uninitialised.
bool ensure_initialised() {
  // After the first success the settings are not read again here, so an edited configuration file
  // does not reach a running engine through a new client.
  if (g_initialised) return true;
  location_read_general_config();
  location_efs_log_set_capacity(g_conf.MAX_EFS_LOG_COUNT);
  if (g_conf.LOCATION_ENABLED == 0) {
    LOC_LOG("location disabled by LOCATION_ENABLED");
    return false;
  }
  g_control = new (std::nothrow) LocationApiControl();
  if (g_control == nullptr) return false;
  // Adapters are made only after this function has returned true, so the mutex is ready before a
  // clean-up can wait on it.
  zelt_pimutex_init(&g_cleanup_mutex);
  g_initialised = true;
  return true;
}

// An adapter of the shared worker context, made when its slot is empty
// (ring-logged before and after), with its clean-up signal.
template <typename A, typename Make>
A *ensure_adapter(A *&slot, const char *before, const char *after, zelt_cond *signal, Make make) {
  // Callers hold the API mutex, so two creations at the same time cannot both find the slot empty
  // and make two adapters.
  if (slot != nullptr) return slot;
  LocEngineContext *ctx = LocEngineContext::get(nullptr, kWorkerName, false);
  if (ctx == nullptr) return nullptr;
  location_efs_log(before);
  A *adapter = make(ctx);
  location_efs_log(after);
  // The slot stays null after a failure, so the next caller that needs this adapter tries again.
  if (adapter == nullptr) return nullptr;
  slot = adapter;
  zelt_sem_init(signal);
  return adapter;
}

// The FLP adapter, a new one with its first messages.
FlpLocationAdapter *ensure_flp() {
  // Must be read before ensure_adapter, which fills the slot; afterwards a new adapter looks the
  // same as an old one.
  const bool fresh = g_control->flp == nullptr;
  FlpLocationAdapter *flp = ensure_adapter(
      g_control->flp, "Before new FlpLocationAdapter()", "After new FlpLocationAdapter()", &g_flp_cleanup_signal,
      [](LocEngineContext *ctx) {
        return new (std::nothrow) FlpLocationAdapter(g_conf, ctx, ctx->lumoApi(), ctx->msgTask());
      });
  if (flp != nullptr && fresh) {
    // Posted before the caller's own command for the adapter, so the batch size and the lock state
    // are queued ahead of the first client. An adapter that already exists does not get them
    // again.
    flp->setBatchSizeCommand(g_conf.BATCH_SIZE);
    flp->gpsLockCommand(0, 0);
    // Repeats a request that came while there was no adapter. False needs no message; only a true
    // setting is passed on.
    if (g_satellite_reports.load()) flp->satelliteReportsCommand(true);
  }
  return flp;
}

GeofenceAdapter *ensure_geofence() {
  return ensure_adapter(g_control->geofence, "Before new GeofenceAdapter()", "After new GeofenceAdapter()",
                        &g_geofence_cleanup_signal, [](LocEngineContext *ctx) {
                          return new (std::nothrow) GeofenceAdapter(ctx, ctx->lumoApi(), ctx->msgTask());
                        });
}

struct DeleteAdapterMsg : LocEngineMsg {
  explicit DeleteAdapterMsg(LocEngineAdapter *adapter) : adapter(adapter) {}
  void proc() const override { delete adapter; }
  LocEngineAdapter *adapter;
};

// Posts the adapter's clean-up and waits until its task has signalled it;
// then deletes the adapter on its own task, behind every message already
// queued for it (a supervision expiry, a report), so nothing runs on it
// after it is gone and its removal from the service client's list happens
// on the task that walks that list.
void cleanup_and_wait(LocCleanupKind kind, zelt_cond *signal, const char *waiting, const char *received,
                      LocEngineAdapter *adapter, void (*post)(LocEngineAdapter *)) {
  // Held from before the post until the wait. The worker's location_cleanup_signal needs the same
  // mutex, so it cannot set the flag before the reset below and have it wiped, which would leave
  // this wait without an end.
  zelt_pimutex_lock(&g_cleanup_mutex);
  g_cleanup_done[kind] = false;
  post(adapter);
  location_efs_log(waiting);
  // The flag is tested again after each wake-up, so waking without a finished clean-up just waits
  // again.
  while (!g_cleanup_done[kind]) {
    if (zelt_cond_wait(signal, &g_cleanup_mutex) != 0) zelt_pimutex_lock(&g_cleanup_mutex);
  }
  zelt_pimutex_unlock(&g_cleanup_mutex);
  location_efs_log(received);
  zelt_cond_destroy(signal);
  // Taken before the deletion is posted: from then on the adapter may be gone at any moment, and
  // the last barrier still needs its task.
  MsgTask *task = adapter->msgTask();
  // An expiry already running on the timer task may still post to the adapter's task. Waiting for
  // the timer task first puts such a message ahead of the deletion instead of behind it.
  loc_task_barrier(LocTaskTimer::timerTask());
  task->post(new DeleteAdapterMsg(adapter));
  // Returns once the deletion has run. The caller holds the API mutex all along, so no operation
  // can pick the adapter out of its slot before the slot is cleared.
  loc_task_barrier(task);
}

}  // namespace

LocationApiControl *location_api_control() { return g_control; }
zelt_mutex_t *location_api_mutex() { return g_api_mutex.get(); }
const LocGeneralConf &location_general_config() { return g_conf; }

// The NMEA and motion callbacks do not count: a client with only motionCb beside the mandatory
// three is registered without an adapter, and its operations reach the FLP adapter only if
// something else made one. Creation and destruction both use this test, so each removal matches an
// addition.
bool location_needs_flp(const LocationClientCallbacks &cb) {
  return cb.trackingCb || cb.batchingCb || cb.singleShotCb || cb.statusReportCb || cb.systemInfoCb;
}
bool location_needs_geofence(const LocationClientCallbacks &cb) { return cb.geofenceBreachCb != nullptr; }
// The same as the FLP test without systemInfoCb: a client that wants only system information gets
// the FLP adapter but causes no LKV WWAN adapter.
bool location_needs_lkv_wwan(const LocationClientCallbacks &cb) {
  return cb.trackingCb || cb.batchingCb || cb.singleShotCb || cb.statusReportCb;
}
bool location_needs_wifi(const LocationClientCallbacks &cb) { return cb.singleShotCb != nullptr; }

// Wakes cleanup_and_wait. The flag is set before the signal and under the mutex, so the waiter
// finds it set when it gets the mutex back.
void location_cleanup_signal(LocCleanupKind kind) {
  zelt_pimutex_lock(&g_cleanup_mutex);
  g_cleanup_done[kind] = true;
  zelt_cond_signal(kind == LOC_CLEANUP_FLP ? &g_flp_cleanup_signal : &g_geofence_cleanup_signal);
  zelt_pimutex_unlock(&g_cleanup_mutex);
}

void location_read_general_config() {
  // Starts from the defaults on each call, so nothing from an earlier read is left in the
  // settings.
  g_conf = loc_general_conf_defaults();
  loc_read_general_conf(LOC_CONF_PATH, &g_conf);
  g_oem_id.clear();
  g_model_id.clear();
  LocDBIface::get(LOC_CONF_PATH, "OEM_ID", &g_oem_id);
  LocDBIface::get(LOC_CONF_PATH, "MODEL_ID", &g_model_id);
  // Both ids are needed: OEM_ID set and MODEL_ID holding only spaces still turns the option off.
  // This happens before ensure_flp hands the settings to an adapter.
  if (g_conf.LKV_MCS_POSITIONING_ENABLED != 0 && (blank(g_oem_id) || blank(g_model_id))) {
    LOC_LOG("LKV_MCS_POSITIONING_ENABLED needs OEM_ID and MODEL_ID: off");
    g_conf.LKV_MCS_POSITIONING_ENABLED = 0;
  }
  const LocGeneralConf &c = g_conf;
  LOC_LOG("conf: enabled %u batch %u/%u accuracy %u mode %u intermediate %u singleshot %u", c.LOCATION_ENABLED,
          c.BATCH_SIZE, c.BATCH_SESSION_TIMEOUT, c.ACCURACY, c.MODE, c.INTERMEDIATE_POS, c.SINGLESHOT_TIMEOUT);
  LOC_LOG("conf: wwan %u nmea %u all %u pravo %u/%u nozpp %u nmeatime %u nmeaint %u", c.WWAN_ACCURACY_THRESHOLD,
          c.NMEA_PROVIDER, c.BATCH_ALL_POS, c.PRAVO_INT_DL_WAIT_TIME, c.PRAVO_INT_DL_RETRY_LIMIT,
          c.NO_ZPP_BEFORE_WWAN, c.DISABLE_NMEA_TIME_CHECK, c.NMEA_FOR_INTERMEDIATE_POS);
  LOC_LOG("conf: accuracy %u/%u/%u log %u lkv %u wifi %u", c.LOW_ACCURACY_THRESHOLD, c.MED_ACCURACY_THRESHOLD,
          c.HIGH_ACCURACY_THRESHOLD, c.MAX_EFS_LOG_COUNT, c.LKV_MCS_POSITIONING_ENABLED, c.WIFI_POSITIONING_ENABLED);
}

LocationAPI *location_api_create(const LocationClientCallbacks &callbacks) {
  if (!callbacks.capabilitiesCb || !callbacks.responseCb || !callbacks.collectiveResponseCb) {
    LOC_LOG("location_api_create: a mandatory callback is missing");
    return nullptr;
  }
  if (!ensure_initialised()) return nullptr;
  if (g_control == nullptr) {
    LOC_LOG("location_api_create: no control record");
    return nullptr;
  }
  location_efs_log("Before new LocationAPI()");
  auto *api = new (std::nothrow) LocationAPI();
  location_efs_log("After new LocationAPI()");
  if (api == nullptr) return nullptr;
  // Held to the end, so no other call sees the client half registered, and a destruction of the
  // last other client cannot delete an adapter while this client is being added to it.
  zelt_pimutex_guard lock(location_api_mutex());
  if (location_needs_flp(callbacks)) {
    // A missing adapter does not fail the creation: the client is still registered and returned,
    // and its FLP operations then return 0.
    if (FlpLocationAdapter *flp = ensure_flp()) flp->addClientCommand(api, callbacks);
  }
  if (location_needs_geofence(callbacks)) {
    if (GeofenceAdapter *gf = ensure_geofence()) gf->addClientCommand(api, callbacks);
  }
  // Made once and then kept: unlike the FLP and geofence adapters, this one and the Wi-Fi one stay
  // when the last client goes and are deleted by the engine's shutdown.
  if (location_needs_lkv_wwan(callbacks) && g_control->lkvWwan == nullptr) {
    g_control->lkvWwan = location_lkv_wwan_adapter_create();
  }
  if (location_needs_wifi(callbacks) && g_control->wifi == nullptr) {
    g_control->wifi = location_wifi_adapter_create();
  }
  // Undoes the 1 that the last client's destruction set, before the assistance service is started
  // again.
  lkvShuttingDown = 0;
  location_pravo_start();
  g_control->pravo = location_pravo_adapter();
  // From here on the operations that look the client up accept it. An unregistered address makes
  // them return 0.
  g_control->clients[api] = callbacks;
  return api;
}

void location_api_destroy(LocationAPI *api) {
  if (g_control == nullptr) {
    LOC_LOG("location_api_destroy: no control record");
    return;
  }
  zelt_pimutex_guard lock(location_api_mutex());
  auto it = g_control->clients.find(api);
  if (it == g_control->clients.end()) {
    LOC_LOG("location_api_destroy: client %p is not registered", static_cast<void *>(api));
    return;
  }
  const LocationClientCallbacks cb = it->second;
  // The slot is checked as well as the callbacks, because the adapter may have failed to be made
  // or may have been taken away by the engine's shutdown.
  if (location_needs_flp(cb) && g_control->flp) g_control->flp->removeClientCommand(api);
  if (location_needs_geofence(cb) && g_control->geofence) g_control->geofence->removeClientCommand(api);
  g_control->clients.erase(it);
  if (!g_control->clients.empty()) return;
  LOC_LOG("location_api_destroy: last client gone");
  // Asks for the adapter itself, not for the last client's callbacks: the last one to leave may be
  // a geofence client while the FLP adapter was made for an earlier client or by
  // flp_control_create.
  if (FlpLocationAdapter *flp = g_control->flp) {
    // The counterpart of the gpsLockCommand(0, 0) a new adapter gets, queued ahead of the clean-up
    // while the adapter still takes messages.
    flp->gpsLockCommand(1, 0);
    cleanup_and_wait(LOC_CLEANUP_FLP, &g_flp_cleanup_signal, "Waiting on flpCleanupSignal",
                     "flpCleanupSignal received", flp,
                     [](LocEngineAdapter *a) { static_cast<FlpLocationAdapter *>(a)->cleanupCommand(); });
    // Cleared while the API mutex is still held, so the next operation finds no adapter, and the
    // next client that needs one gets a new one.
    g_control->flp = nullptr;
  }
  if (GeofenceAdapter *gf = g_control->geofence) {
    cleanup_and_wait(LOC_CLEANUP_GEOFENCE, &g_geofence_cleanup_signal, "Waiting on geofenceCleanupSignal",
                     "geofenceCleanupSignal received", gf,
                     [](LocEngineAdapter *a) { static_cast<GeofenceAdapter *>(a)->cleanupCommand(); });
    g_control->geofence = nullptr;
  }
  lkvShuttingDown = 1;
  location_efs_log("Before lumo_pravo::deinitPravo()");
  location_pravo_stop();
  location_efs_log("After lumo_pravo::deinitPravo()");
}

namespace {

// The frame's adapters taken from the control record; deleted on the
// worker task by the context's shutdown, after the assistance client.
LocEngineAdapter *g_retired[4] = {};

// Takes its work from g_retired because the context's shutdown accepts a plain function without
// arguments. The assistance client goes before the adapters.
void delete_on_worker() {
  lumo_pravo::shutdownPravo();
  // Slots of adapters that were never made are null, and deleting null does nothing. Clearing each
  // slot keeps a second run from deleting the same adapter twice.
  for (LocEngineAdapter *&a : g_retired) {
    delete a;
    a = nullptr;
  }
}

}  // namespace

void location_engine_shutdown() {
  // Expiries first, then the downloads (whose steps may arm timers, and
  // post to the worker, which still runs).
  LocTaskTimer::shutdownTask();
  loc_download_task_shutdown();
  if (g_control != nullptr) {
    // A client's call from here on finds no adapter.
    zelt_pimutex_guard lock(location_api_mutex());
    g_retired[0] = g_control->flp;
    g_retired[1] = g_control->geofence;
    g_retired[2] = g_control->lkvWwan;
    g_retired[3] = g_control->wifi;
    g_control->flp = nullptr;
    g_control->geofence = nullptr;
    g_control->lkvWwan = nullptr;
    g_control->wifi = nullptr;
    g_control->pravo = nullptr;
  }
  // Called after the API mutex has been released: this waits for the worker, and a callback
  // running there may itself be waiting for that mutex in an operation.
  LocEngineContext::shutdown(delete_on_worker);
}

// With the control object as created, {1, 0}, k = 0 gives 1 and k = 1 gives 0; k = 2 is out of
// range and gives 1 without reading the array.
uint8_t location_control_flag(uint32_t k) {
  if (g_control == nullptr) return 0;
  if (g_control->controlObject == nullptr || k > 1) return 1;
  return g_control->controlObject[k];
}

int location_check_user_buffer(const void *address, size_t size) {
  rtos_module_instance *module = nullptr;
  // When the module cannot be determined the range is refused, unlike the kernel case below, which
  // is accepted without looking at the address.
  if (zelt_thread_get_module(&module) != 0) {
    LOC_LOG("location_check_user_buffer: no module for the caller");
    return 0;
  }
  if (module == ZELT_KERNEL_MODULE) return 1;
  if (zelt_module_addr_in_range(reinterpret_cast<uintptr_t>(address), size).in_range) return 1;
  LOC_LOG("location_check_user_buffer: %p (%u bytes) outside the module", address, static_cast<unsigned>(size));
  return 0;
}

/* ---- LocationAPI operations ---------------------------------------------- */

namespace {

// Runs `fn` on the FLP adapter under the API mutex; 0 when there is no
// control record, (with lookup) the client is not registered, or there is
// no adapter.
template <typename Fn>
uint32_t with_flp(LocationAPI *api, bool lookup, const char *what, Fn fn) {
  // Tested before the mutex is taken; the record is not deleted between clients, so the pointer
  // stays good while this waits for the lock.
  if (g_control == nullptr) {
    LOC_LOG("%s: no control record", what);
    return 0;
  }
  zelt_pimutex_guard lock(location_api_mutex());
  if (lookup && g_control->clients.find(api) == g_control->clients.end()) {
    LOC_LOG("%s: client %p is not registered", what, static_cast<void *>(api));
    return 0;
  }
  if (g_control->flp == nullptr) {
    LOC_LOG("%s: no FLP adapter", what);
    return 0;
  }
  // Runs with the mutex held, which keeps a destruction from deleting the adapter under fn. The
  // reference must not be kept beyond the call, and fn should only post, since it holds up the
  // other operations.
  return fn(*g_control->flp);
}

}  // namespace

uint32_t LocationAPI::beginTracking(const LocTrackingOptions &options) {
  return with_flp(this, true, "beginTracking",
                  [&](FlpLocationAdapter &a) { return a.startTrackingCommand(this, options, 0); });
}
// The 1 says only that the message was posted. The id is not checked here, so an unknown one also
// returns 1; the same holds for the other operations that return a fixed 1.
uint32_t LocationAPI::endTracking(uint32_t id) {
  return with_flp(this, true, "endTracking", [&](FlpLocationAdapter &a) {
    a.stopTrackingCommand(this, id, 0);
    return 1u;
  });
}
uint32_t LocationAPI::updateTrackingOptions(uint32_t id, const LocTrackingOptions &options) {
  return with_flp(this, true, "updateTrackingOptions", [&](FlpLocationAdapter &a) {
    a.updateTrackingOptionsCommand(this, id, options);
    return 1u;
  });
}
uint32_t LocationAPI::startListening() {
  return with_flp(this, true, "startListening", [&](FlpLocationAdapter &a) {
    LocTrackingOptions o{};
    o.size = sizeof(o);
    o.minInterval = 1000;
    o.option = static_cast<uint8_t>(g_conf.MODE);
    // The last argument, 1, marks a listener's session, where beginTracking passes 0.
    // stopListening passes the same 1, so the two kinds are ended by their own calls.
    return a.startTrackingCommand(this, o, 1);
  });
}
uint32_t LocationAPI::stopListening(uint32_t id) {
  return with_flp(this, true, "stopListening", [&](FlpLocationAdapter &a) {
    a.stopTrackingCommand(this, id, 1);
    return 1u;
  });
}
uint32_t LocationAPI::requestSingleFix(const LocSingleShotRequest &request) {
  return with_flp(this, true, "requestSingleFix", [&](FlpLocationAdapter &a) {
    LocSingleShotRequest r = request;
    // Changed in a copy, as the caller's request is const. A request with time-out 0 gets the
    // configured value; any other, such as 500, passes unchanged.
    if (r.timeout == 0) r.timeout = g_conf.SINGLESHOT_TIMEOUT;
    return a.singleShotCommand(this, nullptr, r, 0);
  });
}
uint32_t LocationAPI::cancelSingleShot(uint32_t id) {
  return with_flp(this, true, "cancelSingleShot", [&](FlpLocationAdapter &a) {
    a.cancelSingleShotCommand(this, id);
    return 1u;
  });
}
uint32_t LocationAPI::getBestAvailablePosition() {
  return with_flp(this, true, "getBestAvailablePosition",
                  [&](FlpLocationAdapter &a) { return a.bestAvailablePositionCommand(this); });
}
uint32_t LocationAPI::getBackoffTime() {
  return with_flp(this, true, "getBackoffTime", [&](FlpLocationAdapter &a) { return a.backoffQueryCommand(this); });
}
uint32_t LocationAPI::queryEnergyConsumed() {
  return with_flp(this, true, "queryEnergyConsumed",
                  [&](FlpLocationAdapter &a) { return a.energyQueryCommand(this); });
}
// The options are not looked at; they are there for the interface's sake, and the answer comes
// from the adapter.
uint32_t LocationAPI::startMotionTracking(const LocTrackingOptions &) {
  return with_flp(this, true, "startMotionTracking",
                  [&](FlpLocationAdapter &a) { return a.startMotionTrackingCommand(this); });
}
uint32_t LocationAPI::stopMotionTracking(uint32_t id) {
  return with_flp(this, true, "stopMotionTracking", [&](FlpLocationAdapter &a) {
    a.stopMotionTrackingCommand(this, id);
    return 1u;
  });
}
// The id at once; the assistance client's answer (0 started, 1 not
// handled, 6 busy, 15 disabled) later through the client's response
// callback, from the worker task.
uint32_t LocationAPI::requestNetworkTime() {
  // Uses existing() and not get(), so asking for the time never starts the worker task by itself.
  LocEngineContext *ctx = LocEngineContext::existing();
  if (lumo_pravo::client() == nullptr || ctx == nullptr || g_control == nullptr) {
    LOC_LOG("requestNetworkTime: no assistance-data client");
    return 0;
  }
  LocResponseCb cb = nullptr;
  {
    zelt_pimutex_guard lock(location_api_mutex());
    auto it = g_control->clients.find(this);
    // Copied out so that the posted work needs neither the client map nor the API mutex. Taking
    // that mutex on the worker could deadlock with a last destruction, which holds it while
    // waiting for the worker. An unregistered caller still gets an id, but its answer is only
    // logged.
    if (it != g_control->clients.end()) cb = it->second.responseCb;
  }
  const uint32_t id = loc_session_id_next();
  LocationAPI *self = this;
  // The worker may run this before the id has been returned, so a response can reach the callback
  // before the caller has stored the id.
  loc_post_fn(ctx->msgTask(), [self, cb, id] {
    // Fetched again on the worker, where the engine's shutdown deletes the client too: it may have
    // gone since the check above, and the answer is then 1.
    PravoClient *c = lumo_pravo::client();
    const uint32_t code = c != nullptr ? (uint32_t)c->requestNtpTime(false, 4) : 1u;
    if (cb != nullptr)
      cb(self, code, id);
    else
      LOC_LOG("requestNetworkTime: no response callback");
  });
  return id;
}
// No lookup, as with the other batching calls: a client the record does not know is still passed
// on, and only a missing control record or adapter gives 0.
uint32_t LocationAPI::startBatching(const LocBatchingOptions &options) {
  return with_flp(this, false, "startBatching",
                  [&](FlpLocationAdapter &a) { return a.startBatchingCommand(this, options); });
}
uint32_t LocationAPI::updateBatchingOptions(uint32_t id, const LocBatchingOptions &options) {
  return with_flp(this, false, "updateBatchingOptions", [&](FlpLocationAdapter &a) {
    a.updateBatchingOptionsCommand(this, id, options);
    return 1u;
  });
}
uint32_t LocationAPI::stopBatching(uint32_t id) {
  return with_flp(this, false, "stopBatching", [&](FlpLocationAdapter &a) {
    a.stopBatchingCommand(this, id);
    return 1u;
  });
}
uint32_t LocationAPI::getBatchedLocations(uint32_t id, uint32_t count) {
  return with_flp(this, false, "getBatchedLocations", [&](FlpLocationAdapter &a) {
    a.getBatchedLocationsCommand(this, id, count);
    return 1u;
  });
}

std::vector<uint32_t> LocationAPI::addGeofences(size_t count, const LocGeofenceOption *options,
                                                const LocGeofenceCircle *circles) {
  if (g_control == nullptr) return {};
  zelt_pimutex_guard lock(location_api_mutex());
  // Geofence operations do not go through with_flp because they need the other adapter. An empty
  // result can also mean a count of 0, so it does not by itself tell that the adapter is missing.
  if (g_control->geofence == nullptr) {
    LOC_LOG("addGeofences: no geofence adapter");
    return {};
  }
  return g_control->geofence->addGeofencesCommand(this, count, options, circles);
}

uint32_t LocationAPI::removeGeofences(size_t count, const uint32_t *ids) {
  if (g_control == nullptr) return 0;
  zelt_pimutex_guard lock(location_api_mutex());
  if (g_control->geofence == nullptr) {
    LOC_LOG("removeGeofences: no geofence adapter");
    return 0;
  }
  g_control->geofence->removeGeofencesCommand(this, count, ids);
  return 1;
}

/* ---- the location control entry ------------------------------------------ */

void *flp_control_create(const LocationControlCallbacks *callbacks) {
  if (!ensure_initialised()) return nullptr;
  if (g_control == nullptr) return nullptr;
  if (callbacks == nullptr || callbacks->responseCb == nullptr) return nullptr;
  zelt_pimutex_guard lock(location_api_mutex());
  void *created = nullptr;
  // Only the call that makes the object gets its address. A later call gets null, yet still
  // replaces the response callback below, so null does not mean that the callback was refused.
  if (g_control->controlObject == nullptr) {
    g_control->controlObject = new (std::nothrow) uint8_t[2]{1, 0};
    created = g_control->controlObject;
  }
  // Can make the FLP adapter before there is any client. It then stays until a last client is
  // destroyed or the engine shuts down.
  if (FlpLocationAdapter *flp = ensure_flp()) flp->setControlClientCommand(*callbacks);
  return created;
}

uint32_t flp_control_request(const LocationControlRequest &request) {
  if (g_control == nullptr) return 4;
  zelt_pimutex_guard lock(location_api_mutex());
  // Unlike the LocationAPI operations, this one never makes or looks up anything: without an
  // adapter from a client or from flp_control_create the answer is 4.
  if (g_control->flp == nullptr) {
    LOC_LOG("flp_control_request: no FLP adapter");
    return 4;
  }
  g_control->flp->controlRequestCommand(request);
  return 0;
}

uint32_t flp_control_delete_all() {
  // The size of 24 is the size word and five request words, 6 times 4 bytes. Here the first
  // request word is set; the selected form below leaves it 0 and sets the second and third.
  return flp_control_request(LocationControlRequest{24, {1, 0, 0, 0, 0}});
}

uint32_t flp_control_delete_selected() {
  return flp_control_request(LocationControlRequest{24, {0, 1, 0xFFFFFFFFu, 0, 0}});
}

void location_set_satellite_reports(bool on) {
  // The exchange returns the old value, so a repeated setting posts nothing: the first true finds
  // false and goes on, the second finds true and returns.
  if (g_satellite_reports.exchange(on) == on) return;
  zelt_pimutex_guard lock(location_api_mutex());
  // Without an adapter nothing is lost, as the flag is already stored. If ensure_flp makes an
  // adapter between the exchange and the lock, the adapter is told twice.
  if (g_control != nullptr && g_control->flp != nullptr) g_control->flp->satelliteReportsCommand(on);
}
