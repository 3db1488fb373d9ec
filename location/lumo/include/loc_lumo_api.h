/*
 * The location engine's use of the modem's location service (0x50):
 *
 *  - LocEngineAdapter: the base of every adapter. Its report and request
 *    operations are what the service client calls; the base versions do
 *    nothing and answer false/0 ("not handled"). It also carries the
 *    pending-message gate that adapters' start messages pass.
 *  - LumoApiBase: the adapter list (ten entries, packed, a null ends every
 *    walk), the event masks and the fan-out of reports to adapters. Every
 *    request operation of the base does nothing and answers 0.
 *  - LumoApiV02: the client proper. Requests become messages of the
 *    service (sync ones wait at most 1 s for their answer through the
 *    client's wait slots); indications become report messages posted to
 *    the engine's worker task, where they reach the adapters.
 *
 * Records callers pass (layouts fixed, sizes checked below):
 *  - LocTrackingOptions (16): interval ms, distance m, two option bytes
 *    (the second is the tracking accuracy byte).
 *  - LocBatchingOptions (16): interval ms, distance m, option bytes.
 *  - LocSingleShotRequest (28): time-out ms, power level, accuracy level.
 *  - LocGeofenceOption (16) and LocGeofenceCircle (32).
 *  - LocSystemInfo (40): back-off values (flags 0x1, 0x2), energy counters
 *    (0x4, 0x8), engine status (0x10).
 *  - LocDeleteAidingRecord, LocEngineInfo, LocBsObservedData,
 *    LocFdclData: the records of the assistance operations.
 *
 * Result codes: 0 success, 1 failure of the request or of the answer's
 * status, 2 invalid argument, 3 (queryPravoInfo) service status 11, 6 no
 * answer in time, 11 no free wait slot or a failed ZPP send, 12 no
 * best-available position, 101 open or close failed.
 *
 * Decisions:
 *  - The service going away: adapters get handleEngineDownEvent at once;
 *    the worker closes and reopens the client, and the reopen's engine-up
 *    is the only one, so sessions and geofences are restarted once.
 *  - A batch read whose answers hold more fixes than asked keeps the last
 *    count + 1, moves the first entry out of time order to the end and
 *    reports all count + 1; nothing is written or reported past the array.
 *  - Coded mode sends the key 0x4C 0x55 0x4D 0x4F, then the byte 1 or 0.
 *  - deleteAidingData: mask 1 (bits 0-11) and mask 2 (bits 0-4) travel as
 *    the pair element 0x13, mask 3 (bits 0-4) as 0x12, its bit 5 as
 *    0x11 = 0x3FF.
 *  - queryEngineInfo needs the answer's first word 1, the time element and
 *    its validity byte.
 *  - A location time earlier than the last one accepted is taken.
 *
 * Ownership: the engine context owns the one LumoApiV02 (it lives for the
 * run); adapters are their creator's and are deleted before the api (an
 * adapter's destructor leaves the api's list). Report messages belong to
 * the worker task, which deletes each after its proc.
 *
 * Threads: requests run on their caller's thread (the worker task as a
 * rule) and a sync one blocks it for up to 1 s. Indications arrive on the
 * messaging framework's thread; they only convert and post, except the
 * modem's asks (time, Pravo data and servers) and the engine down/up calls
 * after the service came back, which call the adapters there. The adapter
 * list is touched on the worker task only.
 */
#ifndef LOC_LUMO_API_H
#define LOC_LUMO_API_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "loc_client.h"
#include "loc_msg_task.h"
#include "loc_records.h"
#include "loc_timer.h"

/* ---- records ------------------------------------------------------- */

struct LocTrackingOptions {
  uint32_t size;        /* 16 */
  uint32_t minInterval; /* ms */
  uint32_t minDistance; /* metres; 0 = time-based */
  uint8_t option;       /* passed on unread */
  uint8_t accuracy;     /* 0 use the caller's, 1 low, 2 medium, 3 high */
  uint8_t spare[2];
};

struct LocBatchingOptions {
  uint32_t size;        /* 16 */
  uint32_t minInterval; /* ms; 0xFFFFFFFF not sent */
  uint32_t minDistance; /* metres; 0xFFFFFFFF not sent */
  uint8_t option[4];
};

struct LocSingleShotRequest {
  uint32_t size;    /* 28 */
  uint32_t timeout; /* ms */
  uint8_t power;    /* 0 GNSS, 1, 2 */
  uint8_t accuracy; /* 0 any, 1 low, 2 medium, 3 high */
  uint8_t further[18];
};

/* Geofence option bits: entering, leaving, dwell in, dwell out. */
#define LOC_GEOFENCE_BREACH_ENTER 0x1u
#define LOC_GEOFENCE_BREACH_EXIT 0x2u
#define LOC_GEOFENCE_DWELL_IN 0x4u
#define LOC_GEOFENCE_DWELL_OUT 0x8u

struct LocGeofenceOption {
  uint32_t size;       /* 16 */
  uint16_t breachMask; /* LOC_GEOFENCE_* */
  uint16_t spare;
  uint32_t responsiveness; /* ms */
  uint32_t dwellTime;      /* s */
};

struct LocGeofenceCircle {
  uint32_t size; /* 32 */
  uint32_t spare;
  double latitude;
  double longitude;
  double radius; /* metres */
};

/* Breach types of a report: 0 entered, 1 left, 4 other. */
enum { LOC_BREACH_ENTER = 0, LOC_BREACH_EXIT = 1, LOC_BREACH_UNKNOWN = 4 };

#define LOC_SYSINFO_BACKOFF_FIRST 0x1u
#define LOC_SYSINFO_BACKOFF_SECOND 0x2u
#define LOC_SYSINFO_ENERGY_SINCE_START 0x4u
#define LOC_SYSINFO_ENERGY_SINCE_FIRST 0x8u
#define LOC_SYSINFO_ENGINE_STATUS 0x10u

struct LocSystemInfo {
  uint32_t size;  /* 40 */
  uint32_t flags; /* LOC_SYSINFO_* */
  uint32_t backoff[2];
  uint64_t energySinceStart;
  uint64_t energySinceFirst;
  uint8_t engineStatus;
  uint8_t spare[7];
};

/* The modem's engine time (24 bytes), the answer of queryEngineInfo. */
struct LocEngineInfo {
  uint32_t week;
  uint32_t timeOfWeekMs;
  uint32_t byte1;
  uint32_t byte2;
  uint32_t uncertaintyValid;
  uint32_t uncertaintyMs;
};

/* deleteAidingData: delete-all, or the three masks (bits 0-11, 0-4, 0-5). */
struct LocDeleteAidingRecord {
  uint8_t deleteAll;
  uint8_t spare;
  uint16_t first;
  uint16_t second;
  uint16_t third;
};

/* getBsObservedData: the base-station observed data read from the modem
 * (entries of 136 bytes). */
struct LocBsObservedEntry {
  uint32_t validFlags; /* 0x1 value16, 0x2 value32, 0x4/0x8 the 64-bit values, 0x10-0x40 the 32-bit values */
  uint32_t technology; /* service value, above 3 raised by 2 */
  uint32_t id1, id2, id3, cellId;
  uint64_t value64[2];
  uint32_t value32[3];
  uint16_t value16;
  uint16_t spare0;
  uint32_t value32b;
  uint64_t recordA, recordB; /* the entry's observation record */
  uint32_t recordC, recordD, recordE;
  uint8_t recordF[6];
  uint8_t spare1[2];
  uint8_t spare2[36];
};
#define LOC_BS_OBSERVED_MAX 10u
struct LocBsObservedData {
  uint32_t count;
  uint32_t spare;
  LocBsObservedEntry entries[LOC_BS_OBSERVED_MAX];
};

/* injectFdclData: cell positions from the terrestrial service. */
struct LocFdclCell {
  uint32_t validFlags; /* 0x1-0x8: the four further values */
  uint32_t technology; /* engine value, above 5 lowered by 2 when sent */
  uint32_t id1, id2, id3, cellId;
  double latitude, longitude;
  float uncertainty;
  float extraF1, extraF2;
  uint8_t extraU8;
  uint8_t spare[3];
  uint32_t extraU32;
};
struct LocFdclPosition {
  uint32_t validFlags; /* 0x1-0x8 */
  double latitude, longitude;
  float uncertainty;
  uint32_t v1, v2, v3;
  uint8_t u8;
  uint32_t v4;
};
#define LOC_FDCL_MAX 10u
#define LOC_FDCL_TRIPLETS_MAX 20u
#define LOC_FDCL_SETTINGS_MAX 3079u
struct LocFdclData {
  uint32_t count;
  LocFdclCell cells[LOC_FDCL_MAX];
  uint32_t resultCode;
  uint8_t statusesValid;
  uint32_t statuses[LOC_FDCL_MAX];
  /* server limits in their order (three 16-bit, a byte, two 16-bit, one
   * 32-bit), each present by its byte */
  uint8_t limitValid[7];
  uint16_t limit16[5];
  uint8_t limit8;
  uint32_t limit32;
  uint8_t tripletsValid;
  uint32_t tripletCount;
  struct {
    uint8_t a;
    uint32_t b, c;
  } triplets[LOC_FDCL_TRIPLETS_MAX];
  uint8_t positionValid;
  LocFdclPosition position;
  uint8_t answerDecoded;
  uint32_t settingsLen;
  uint8_t settings[LOC_FDCL_SETTINGS_MAX];
};

/* The modem's request for observed data (0x54), 1,216 bytes. */
struct LocBsObsDataRequest {
  uint8_t a, b;
  char url1[256];
  uint32_t value;
  uint8_t secondValid;
  uint32_t second;
  char url2[256];
  uint16_t v16a, v16b;
  uint32_t v32;
  uint32_t ids[5];
  uint8_t flags[660];
};

/* Engine event-mask bits that adapters ask for. */
#define LOC_API_ADAPTER_BIT_POSITION (1u << 0)
#define LOC_API_ADAPTER_BIT_SATELLITE (1u << 1)
#define LOC_API_ADAPTER_BIT_NMEA (1u << 2)
#define LOC_API_ADAPTER_BIT_NMEA_PROVIDER (1u << 3)
#define LOC_API_ADAPTER_BIT_PRAVO (1u << 5)
#define LOC_API_ADAPTER_BIT_OBSERVED (1u << 8)
#define LOC_API_ADAPTER_BIT_BATCH_FULL (1u << 11)
#define LOC_API_ADAPTER_BIT_DISTANCE (1u << 12)
#define LOC_API_ADAPTER_BIT_GEOFENCE (1u << 19)

/* The service event mask of an engine mask, and the mask without the bits
 * only a fix session registers. */
uint64_t loc_lumo_service_mask(uint32_t engineMask);
constexpr uint64_t kLocServiceNoSessionMask = 0xFFFFBFB8ull;

class LumoApiBase;

/* ---- the adapter base ---------------------------------------------- */

/* The gate's questions to the assistance-data client and to the modem
 * engine: the integrity delay (0 = an integrity file is due now) and the
 * pending delay (non-zero while the modem engine is not ready). With no
 * hook set the gate never holds back. */
struct LocAdapterGateHooks {
  /* True when the assistance client exists; *delay its integrity delay. */
  bool (*integrityDelay)(uint32_t *delay) = nullptr;
  /* The hold-back seconds the modem engine asks for, 0 when ready. */
  uint32_t (*enginePendingDelay)() = nullptr;
  /* Asks the assistance client for an integrity download. */
  void (*requestIntegrityDownload)() = nullptr;
};
void loc_adapter_set_gate_hooks(const LocAdapterGateHooks &hooks);
/* Sets the assistance client's two hooks only (the engine's stays). */
void loc_adapter_set_integrity_hooks(bool (*integrityDelay)(uint32_t *), void (*requestIntegrityDownload)());

class LocEngineAdapter {
 public:
  /* Registers with `api` (addAdapter) when given. waitSeconds and
   * retryLimit are the pending gate's (0 and 0: never holds back). */
  LocEngineAdapter(uint32_t eventMask, void *context, LumoApiBase *api, MsgTask *task, uint32_t waitSeconds = 0,
                   uint32_t retryLimit = 0);
  LocEngineAdapter(const LocEngineAdapter &) = delete;
  LocEngineAdapter &operator=(const LocEngineAdapter &) = delete;
  /* Removes itself from the api and deletes the parked messages. */
  virtual ~LocEngineAdapter();

  /* Report and request operations, as the service client calls them.
   * A bool answer of true means "handled" where a report goes to the
   * first adapter that handles it. */
  virtual bool reportBatchedLocations(const Location * /*locations*/, size_t /*count*/) { return false; }
  virtual bool reportPosition(const Location & /*location*/, const LocationInfo & /*info*/, uint32_t /*status*/) {
    return false;
  }
  virtual bool reportZppFix(const Location & /*location*/, uint32_t /*status*/) { return false; }
  virtual bool reportWwanScanList(const void * /*list*/) { return false; }
  virtual bool reportFdclList(const void * /*list*/) { return false; }
  virtual bool reportWifiPosition(const Location & /*location*/, uint8_t /*code*/) { return false; }
  virtual bool reportGeofenceBreach(uint32_t /*id*/, const Location & /*location*/, uint8_t /*type*/,
                                    uint64_t /*timestamp*/) {
    return false;
  }
  virtual bool reportGeofenceAlert(uint8_t /*code*/) { return false; }
  virtual bool reportNmea(const char * /*sentence*/, size_t /*length*/, uint8_t /*source*/) { return false; }
  virtual bool reportSv(const GnssSvNotification & /*sv*/) { return false; }
  virtual void handleEngineUpEvent() {}
  virtual void handleEngineDownEvent() {}
  virtual bool reportEngineStatus(uint32_t /*status*/, uint32_t /*value*/) { return false; }
  virtual void reportFixSessionStarted(const uint32_t /*record*/[4], uint8_t /*singleFix*/) {}
  virtual void reportFixSessionStopped() {}
  virtual void reportBatchingStopped() {}
  virtual void reportZppRequested() {}
  virtual uint32_t requestSingleShot(const LocSingleShotRequest * /*request*/, uint32_t /*technology*/,
                                     void * /*requester*/) {
    return 0;
  }
  virtual bool reportPravoServers(const char * /*s1*/, const char * /*s2*/, const char * /*s3*/) { return false; }
  virtual bool requestPravoData() { return false; }
  virtual bool requestTime() { return false; }
  virtual bool requestBsObservedData(const LocBsObsDataRequest & /*request*/) { return false; }
  virtual bool reportPravoInfo(uint32_t /*status*/, uint32_t /*a*/, uint32_t /*b*/, const void * /*info*/) {
    return false;
  }

  uint32_t eventMask() const { return eventMask_; }
  void *context() const { return context_; }
  LumoApiBase *api() const { return api_; }
  MsgTask *msgTask() const { return msgTask_; }
  /* Posts to the adapter's task. */
  void sendMsg(LocEngineMsg *msg) const;

  /* Pending-message gate (run by the start-tracking, start-batching,
   * single-shot and add-geofences message bodies). gateTest answers the
   * seconds to hold back, 0 to run now; a message whose `retried` flag is
   * set is never held twice. holdBack parks `copy` (flag set) until the
   * pending timer re-posts it; the caller passes a copy because the
   * running message is deleted after its proc. holdBackAndWait does both
   * steps of a held message: parks it, asks for the integrity download
   * and starts the pending timer unless it runs. */
  uint32_t gateTest(const LocEngineMsg &msg) const;
  void holdBack(LocEngineMsg *copy);
  void holdBackAndWait(LocEngineMsg *copy, uint32_t seconds);
  size_t pendingCount() const { return pending_.size(); }
  uint32_t resendCount() const { return resendCount_; }

 private:
  static void pendingTimerExpired(void *self);

  uint32_t eventMask_;
  void *context_;
  LumoApiBase *api_;
  MsgTask *msgTask_;
  std::vector<LocEngineMsg *> pending_;
  LocUtilTimer pendingTimer_{"lumo_adapter_pending_msg_timer"};
  uint32_t waitSeconds_;
  uint32_t resendCount_ = 0;
  uint32_t retryLimit_;
};

/* ---- the service client's base ------------------------------------- */

class LumoApiBase {
 public:
  static constexpr size_t kMaxAdapters = 10;

  LumoApiBase(MsgTask *task, uint32_t excludedMask, void *context);
  LumoApiBase(const LumoApiBase &) = delete;
  LumoApiBase &operator=(const LumoApiBase &) = delete;
  virtual ~LumoApiBase() = default;

  /* Adapter list: an adapter already present, or an eleventh, adds
   * nothing; an add posts an open with the adapter's mask. Remove keeps
   * the list packed. */
  void addAdapter(LocEngineAdapter *adapter);
  void removeAdapter(LocEngineAdapter *adapter);
  LocEngineAdapter *adapterAt(size_t i) const { return i < kMaxAdapters ? adapters_[i] : nullptr; }
  size_t adapterCount() const;

  /* Request operations. The base's do nothing and answer 0. */
  virtual uint32_t addGeofence(uint32_t * /*outId*/, uint32_t /*transactionId*/, const LocGeofenceOption & /*options*/,
                               const LocGeofenceCircle & /*circle*/, uint32_t /*confidence*/) {
    return 0;
  }
  virtual uint32_t removeGeofence(uint32_t /*geofenceId*/, uint32_t /*transactionId*/) { return 0; }
  virtual uint32_t open(uint32_t /*mask*/) { return 0; }
  /* Stops asking the engine for the events of `bits` (open adds them). */
  virtual uint32_t dropEvents(uint32_t /*bits*/) { return 0; }
  virtual uint32_t close() { return 0; }
  virtual uint32_t setBatchSize(uint32_t /*size*/) { return 0; }
  virtual uint32_t resetState() { return 0; }
  virtual uint32_t startSingleFix(const LocSingleShotRequest & /*options*/) { return 0; }
  virtual uint32_t startTracking(const LocTrackingOptions & /*options*/, uint32_t /*accuracy*/) { return 0; }
  virtual uint32_t startFixSession(uint32_t /*accuracy*/, uint32_t /*intervalMs*/, uint8_t /*singleFix*/,
                                   uint32_t /*timeoutMs*/) {
    return 0;
  }
  virtual uint32_t stopFix() { return 0; }
  virtual uint32_t startDistanceTracking(uint32_t /*requestId*/, const LocTrackingOptions & /*options*/) { return 0; }
  virtual uint32_t stopDistanceTracking(uint32_t /*requestId*/) { return 0; }
  virtual uint32_t startBatching(uint32_t /*requestId*/, const LocBatchingOptions & /*options*/, uint32_t /*accuracy*/,
                                 uint32_t /*timeout*/, uint8_t /*batchAll*/) {
    return 0;
  }
  virtual uint32_t stopBatching(uint32_t /*requestId*/) { return 0; }
  virtual uint32_t getBatchedLocations(uint32_t /*count*/) { return 0; }
  virtual uint32_t releaseBatch() { return 0; }
  virtual uint32_t requestZppFix(uint8_t /*option*/) { return 0; }
  virtual uint32_t getBestAvailablePosition(Location * /*out*/) { return 0; }
  virtual uint32_t setMode(uint32_t /*mode*/) { return 0; }
  virtual uint32_t injectPravoPcid(uint64_t /*id*/) { return 0; }
  virtual uint32_t injectPravoData(const uint8_t * /*data*/, uint32_t /*length*/) { return 0; }
  virtual uint32_t injectTime(uint64_t /*utcMs*/, uint64_t /*referenceMs*/, uint32_t /*uncertaintyMs*/) { return 0; }
  virtual uint32_t getPravoServers() { return 0; }
  virtual uint32_t queryPravoInfo(uint32_t /*configBits*/, uint32_t /*arg*/) { return 0; }
  virtual uint32_t enableCodedMode() { return 0; }
  virtual uint32_t disableCodedMode() { return 0; }
  virtual uint32_t getBackoffTime(LocSystemInfo * /*out*/) { return 0; }
  virtual uint32_t queryEnergyConsumed(LocSystemInfo * /*out*/) { return 0; }
  /* Every adapter's reportEngineStatus (status, 0). */
  virtual void reportEngineStatus(uint32_t status);
  virtual uint32_t requestWwanScanList(uint16_t /*a*/, uint8_t /*b*/, uint32_t /*c*/) { return 0; }
  virtual uint32_t requestFdclList() { return 0; }
  virtual uint32_t injectFdclData(const LocFdclData & /*data*/) { return 0; }
  virtual uint32_t injectPosition(double /*latitude*/, double /*longitude*/, float /*accuracy*/) { return 0; }
  virtual uint32_t getBsObservedData(LocBsObservedData * /*out*/) { return 0; }
  virtual uint32_t queryEngineInfo(LocEngineInfo * /*out*/) { return 0; }
  virtual uint32_t deleteAidingData(const LocDeleteAidingRecord & /*record*/) { return 0; }

  /* Fan-outs (run on the worker task by the report messages). */
  void reportWifiPosition(const Location &location, uint8_t code);
  /* The first non-zero adapter answer. */
  uint32_t requestSingleShot(const LocSingleShotRequest *request, uint32_t technology, void *requester);
  void reportPosition(const Location &location, const LocationInfo &info, uint32_t status);
  void reportZppFix(const Location &location, uint32_t status);
  void reportBatchedLocations(const Location *locations, size_t count);
  void reportWwanScanList(const void *list);
  void reportFdclList(const void *list);
  void reportGeofenceBreach(uint32_t id, const Location &location, uint8_t type, uint64_t timestamp);
  void reportGeofenceAlert(uint8_t code);
  void reportNmea(const char *sentence, size_t length, uint8_t source);
  void reportSv(const GnssSvNotification &sv);
  void handleEngineUpEvent();
  void handleEngineDownEvent();
  void reportFixSessionStarted(uint32_t intervalMs, uint8_t singleFix);
  void reportFixSessionStopped();
  void reportBatchingStopped();
  void reportZppRequested();
  void reportPravoServers(const char *s1, const char *s2, const char *s3);
  void requestPravoData();
  void requestTime();
  void requestBsObservedData(const LocBsObsDataRequest &request);
  void reportPravoInfo(uint32_t status, uint32_t a, uint32_t b, const void *info);

  MsgTask *msgTask() const { return msgTask_; }
  void *context() const { return context_; }
  uint32_t eventMask() const { return mask_; }
  uint32_t excludedMask() const { return excludedMask_; }
  /* How often the client has been opened (a handle made): an engine-up
   * after the first open is a restart of the modem's service. */
  uint32_t openCount() const { return opens_.load(); }

 protected:
  void countOpen() { opens_++; }

  MsgTask *msgTask_;
  LocEngineAdapter *adapters_[kMaxAdapters] = {};
  void *context_;
  uint32_t mask_ = 0;
  uint32_t excludedMask_;
  std::atomic<uint32_t> opens_{0};
};

/* ---- the service client -------------------------------------------- */

class LumoApiV02 : public LumoApiBase {
 public:
  LumoApiV02(MsgTask *task, uint32_t excludedMask, void *context);
  ~LumoApiV02() override;

  uint32_t addGeofence(uint32_t *outId, uint32_t transactionId, const LocGeofenceOption &options,
                       const LocGeofenceCircle &circle, uint32_t confidence) override;
  uint32_t removeGeofence(uint32_t geofenceId, uint32_t transactionId) override;
  uint32_t open(uint32_t mask) override;
  uint32_t dropEvents(uint32_t bits) override;
  uint32_t close() override;
  uint32_t setBatchSize(uint32_t size) override;
  uint32_t resetState() override;
  uint32_t startSingleFix(const LocSingleShotRequest &options) override;
  uint32_t startTracking(const LocTrackingOptions &options, uint32_t accuracy) override;
  uint32_t startFixSession(uint32_t accuracy, uint32_t intervalMs, uint8_t singleFix, uint32_t timeoutMs) override;
  uint32_t stopFix() override;
  uint32_t startDistanceTracking(uint32_t requestId, const LocTrackingOptions &options) override;
  uint32_t stopDistanceTracking(uint32_t requestId) override;
  uint32_t startBatching(uint32_t requestId, const LocBatchingOptions &options, uint32_t accuracy, uint32_t timeout,
                         uint8_t batchAll) override;
  uint32_t stopBatching(uint32_t requestId) override;
  uint32_t getBatchedLocations(uint32_t count) override;
  uint32_t releaseBatch() override;
  uint32_t requestZppFix(uint8_t option) override;
  uint32_t getBestAvailablePosition(Location *out) override;
  uint32_t setMode(uint32_t mode) override;
  uint32_t injectPravoPcid(uint64_t id) override;
  uint32_t injectPravoData(const uint8_t *data, uint32_t length) override;
  uint32_t injectTime(uint64_t utcMs, uint64_t referenceMs, uint32_t uncertaintyMs) override;
  uint32_t getPravoServers() override;
  uint32_t queryPravoInfo(uint32_t configBits, uint32_t arg) override;
  uint32_t enableCodedMode() override;
  uint32_t disableCodedMode() override;
  uint32_t getBackoffTime(LocSystemInfo *out) override;
  uint32_t queryEnergyConsumed(LocSystemInfo *out) override;
  uint32_t requestWwanScanList(uint16_t a, uint8_t b, uint32_t c) override;
  uint32_t requestFdclList() override;
  uint32_t injectFdclData(const LocFdclData &data) override;
  uint32_t injectPosition(double latitude, double longitude, float accuracy) override;
  uint32_t getBsObservedData(LocBsObservedData *out) override;
  uint32_t queryEngineInfo(LocEngineInfo *out) override;
  uint32_t deleteAidingData(const LocDeleteAidingRecord &record) override;

  /* The service's indications and answers (the client's callbacks call
   * these on the messaging thread). */
  void handleIndication(locClientHandle handle, uint32_t id, const void *payload);
  void handleAnswer(locClientHandle handle, uint32_t id, const void *payload);
  void handleError(uint32_t error);
  /* The answer of the ZPP request: posts the fix (or its failure). */
  void handleZppAnswer(const void *payload);
  void handleWwanScanListAnswer(const void *payload);
  uint32_t handleFdclListAnswer(const void *payload);

  /* State, for the engine's show and for tests. */
  bool isOpen() const { return handle_ != nullptr; }
  locClientHandle handle() const { return handle_; }
  uint64_t serviceMask() const { return serviceMask_; }
  uint32_t grantedBatchSize() const { return grantedBatch_; }
  bool fixSessionActive() const { return fixSession_ != 0; }
  bool distanceTrackingActive() const { return distanceTracking_ != 0; }
  bool batchingActive() const { return batching_ != 0; }
  /* Indications dropped here (unknown status, too many satellites, a
   * sentence too long or empty). */
  uint32_t droppedReports() const;

 private:
  uint32_t registerEvents();
  uint32_t reregister(uint32_t newMask);
  /* Asks the service for the requested batch size (request 0x3C): true
   * when it grants a non-zero size, which is kept; else the kept size is 0. */
  bool getBatchSize();

  uint32_t grantedBatch_ = 0;
  uint32_t requestedBatch_ = 0;
  uint8_t fixSession_ = 0;
  uint8_t distanceTracking_ = 0;
  uint8_t batching_ = 0;
  locClientHandle handle_ = nullptr;
  uint64_t serviceMask_ = 0;
};

/* The factory the engine context calls: null when allocation fails. */
LumoApiV02 *loc_lumo_api_create(MsgTask *task, uint32_t excludedMask, void *context);

/* The 100-byte supported-message list stored by the first open of the run
 * (null before). */
const uint8_t *loc_lumo_supported_messages(uint32_t *count);

/* ---- functions on reports ------------------------------------------ */

/* True when fewer than 4 GPS satellites are above 28.0 dB-Hz. */
bool loc_sv_is_weak(const GnssSvNotification &sv);
/* The platform clock counts more than 315,360,000 ms since the GPS epoch. */
bool loc_time_is_known();
/* UTC ms since 1970 from the platform clock, 0 when not known. */
uint64_t loc_time_utc_ms();
/* The horizontal accuracy scaled to 68 % confidence. */
float loc_accuracy_to_68(float accuracy, uint8_t confidence);

/* A location time offered to the device clock: source 1 a position report
 * (taken at most once in 30 minutes), 2 a time injection (always looked
 * at). Nothing happens when TIME_INJECTION_ENABLED is 0 in
 * "/location/location.conf" or the time is before the GPS epoch. */
enum { LOC_TIME_SOURCE_POSITION = 1, LOC_TIME_SOURCE_INJECTION = 2 };
void time_set_from_location(uint64_t utcMs, uint32_t source);
/* The time of day (UTC since 1970) in seconds and microseconds; -1 for a
 * null argument. */
struct loc_time_of_day {
  uint64_t seconds;
  uint32_t microseconds;
};
int time_get_of_day(loc_time_of_day *out);

static_assert(sizeof(LocTrackingOptions) == 16, "16-byte tracking options");
static_assert(offsetof(LocTrackingOptions, accuracy) == 13, "tracking accuracy byte at 13");
static_assert(sizeof(LocBatchingOptions) == 16, "16-byte batching options");
static_assert(sizeof(LocSingleShotRequest) == 28, "28-byte single-shot request");
static_assert(offsetof(LocSingleShotRequest, accuracy) == 9, "single-shot accuracy byte at 9");
static_assert(sizeof(LocGeofenceOption) == 16, "16-byte geofence options");
static_assert(sizeof(LocGeofenceCircle) == 32, "32-byte geofence circle");
static_assert(sizeof(LocSystemInfo) == 40, "40-byte system information");
static_assert(sizeof(LocEngineInfo) == 24, "24-byte engine information");
static_assert(sizeof(LocBsObservedEntry) == 136, "136-byte observed entry");
static_assert(sizeof(LocBsObsDataRequest) == 1216, "1,216-byte observed-data request");

#endif
