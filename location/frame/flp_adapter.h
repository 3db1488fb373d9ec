/*
 * The fused-location adapter: every tracking, batching and single-shot
 * session of the engine's clients, turned into operations of the modem's
 * location-service client, and the fan-out of the modem's reports
 * (positions, batches, NMEA, satellites, engine statuses) to the clients'
 * callbacks.
 *
 * One adapter per system, made by the frame for the first client that
 * needs it and deleted after the last. Its state is touched only on the
 * worker task: every entry point allocates a message and posts it (ids are
 * drawn from the engine's session-id counter before posting); the
 * message's proc runs the work below.
 *
 * Tracking: sessions with minimum distance 0 are combined into one modem
 * fix session (the smallest interval, the largest accuracy byte); each
 * distance-based session is its own modem session. While a GNSS single
 * shot is pending it owns the modem's fix session, and the combined
 * session is sent again when the last one ends. A modem restart (an
 * engine-up once the service client has been opened again) starts
 * everything again.
 *
 * Single shots: the technology follows the power level and the settings
 * (GNSS for power 0; best available or terrestrial for 1 and 2, Wi-Fi for
 * 2); each answer passes an accuracy check; a 5 s supervision timer
 * answers the requests whose time-out has passed (error 9 without a
 * position, 13 with one that failed the check).
 *
 * NMEA: with NMEA_PROVIDER 0 the adapter builds the sentences of each
 * position and satellite report itself and hands them, joined, to the
 * clients' NMEA callbacks; the modem's own sentences go the same way
 * (source 4) and feed the system-status store.
 */
#ifndef FLP_ADAPTER_H
#define FLP_ADAPTER_H

#include <stdint.h>

#include <map>
#include <string>

#include "loc_cfg.h"
#include "loc_lumo_api.h"
#include "loc_timer.h"
#include "location_api.h"

class SystemStatus;

struct LocationSessionKey {
  LocationAPI *client;
  uint32_t id;
  bool operator<(const LocationSessionKey &o) const {
    return client != o.client ? client < o.client : id < o.id;
  }
};

struct FlpClientRecord {
  LocationClientCallbacks callbacks;
  uint8_t loadReported = 0;
  uint8_t loadFailedReported = 0;
  uint64_t weakWindowStart = 0; /* ms; 0 none */
  uint64_t lastWeakReport = 0;  /* ms */
};

struct FlpTrackingSession {
  LocTrackingOptions options;
  uint8_t listener;
};

enum FlpTechnology : uint8_t {
  FLP_TECH_NONE = 0,
  FLP_TECH_GNSS = 1,
  FLP_TECH_BEST_AVAILABLE = 2,
  FLP_TECH_TERRESTRIAL = 3,
  FLP_TECH_WIFI = 4,
};

struct FlpSingleShotRecord {
  uint64_t created; /* ms, engine clock */
  LocSingleShotRequest request;
  void *alternate;
  uint8_t technology;
  uint8_t weak;
  Location candidate; /* size 80 once filled */
};

/* Engine statuses this adapter raises. */
enum : uint8_t {
  FLP_STATUS_LOAD_SUCCESS = 17,
  FLP_STATUS_LOAD_FAILED = 18,
  FLP_STATUS_UNLOADED = 19,
  FLP_STATUS_FIX_FAILED = 20,
  FLP_STATUS_POS_ACC_CHECK_FAILED = 21,
  FLP_STATUS_FIX_SUCCESS = 22,
  FLP_STATUS_WEAK_GNSS_SIGNALS = 26,
};

class FlpLocationAdapter : public LocEngineAdapter, public LocTimerTarget {
 public:
  static constexpr uint32_t kEventMask = 0x180D;
  static constexpr uint32_t kSupervisionSeconds = 5;

  FlpLocationAdapter(const LocGeneralConf &conf, void *context, LumoApiBase *api, MsgTask *task);
  ~FlpLocationAdapter() override;

  /* ---- entry points (post and return) ---- */
  void addClientCommand(LocationAPI *client, const LocationClientCallbacks &callbacks);
  void removeClientCommand(LocationAPI *client);
  void setBatchSizeCommand(uint32_t size);
  uint32_t startTrackingCommand(LocationAPI *client, const LocTrackingOptions &options, uint8_t listener);
  void updateTrackingOptionsCommand(LocationAPI *client, uint32_t id, const LocTrackingOptions &options);
  void stopTrackingCommand(LocationAPI *client, uint32_t id, uint8_t listener);
  uint32_t startBatchingCommand(LocationAPI *client, const LocBatchingOptions &options);
  void updateBatchingOptionsCommand(LocationAPI *client, uint32_t id, const LocBatchingOptions &options);
  void stopBatchingCommand(LocationAPI *client, uint32_t id);
  void getBatchedLocationsCommand(LocationAPI *client, uint32_t id, uint32_t count);
  /* Exactly one of client and alternate requester; forced 0 chooses. */
  uint32_t singleShotCommand(LocationAPI *client, void *alternate, const LocSingleShotRequest &request,
                             uint8_t forced);
  void cancelSingleShotCommand(LocationAPI *client, uint32_t id);
  uint32_t startMotionTrackingCommand(LocationAPI *client);
  void stopMotionTrackingCommand(LocationAPI *client, uint32_t id);
  uint32_t backoffQueryCommand(LocationAPI *client);
  uint32_t energyQueryCommand(LocationAPI *client);
  uint32_t bestAvailablePositionCommand(LocationAPI *client);
  void cleanupCommand();
  void setControlClientCommand(const LocationControlCallbacks &callbacks);
  void controlRequestCommand(const LocationControlRequest &request);
  /* The two lock-status control messages (first: locked 0, second: 1). */
  void gpsLockCommand(uint8_t second, uint8_t value);
  /* Satellite reports on or off: the engine mask with or without the
   * satellite bit (kEventMask stays the adapter's base mask). */
  void satelliteReportsCommand(bool on);

  /* ---- work, on the worker task ---- */
  void addClient(LocationAPI *client, const LocationClientCallbacks &callbacks);
  void removeClient(LocationAPI *client);
  void startTracking(LocationAPI *client, uint32_t id, const LocTrackingOptions &options, uint8_t listener);
  void updateTrackingOptions(LocationAPI *client, uint32_t id, const LocTrackingOptions &options);
  void stopTracking(LocationAPI *client, uint32_t id);
  void startBatching(LocationAPI *client, uint32_t id, const LocBatchingOptions &options);
  void updateBatchingOptions(LocationAPI *client, uint32_t id, const LocBatchingOptions &options);
  void stopBatching(LocationAPI *client, uint32_t id);
  void getBatchedLocations(LocationAPI *client, uint32_t id, uint32_t count);
  void singleShot(LocationAPI *client, void *alternate, uint32_t id, const LocSingleShotRequest &request,
                  uint8_t forced);
  void cancelSingleShot(LocationAPI *client, uint32_t id);
  void systemInfoQuery(LocationAPI *client, uint32_t id, bool energy);
  void bestAvailablePosition(LocationAPI *client, uint32_t id);
  void cleanup();
  void engineUp();
  void supervise();
  void controlRequest(const LocationControlRequest &request);
  void satelliteReports(bool on);
  void reportControlResponse(uint32_t error);
  void setControlClient(const LocationControlCallbacks &callbacks) { control_ = callbacks; }
  /* The adapter's response: callback word 2 with (error, id). */
  void reportResponse(LocationAPI *client, uint32_t error, uint32_t id);

  /* ---- reports from the service client ---- */
  bool reportBatchedLocations(const Location *locations, size_t count) override;
  bool reportPosition(const Location &location, const LocationInfo &info, uint32_t status) override;
  bool reportZppFix(const Location &location, uint32_t status) override;
  bool reportNmea(const char *sentence, size_t length, uint8_t source) override;
  bool reportSv(const GnssSvNotification &sv) override;
  void handleEngineUpEvent() override;
  void handleEngineDownEvent() override;
  bool reportEngineStatus(uint32_t status, uint32_t value) override;
  bool reportPravoInfo(uint32_t status, uint32_t a, uint32_t b, const void *info) override;
  bool reportWifiPosition(const Location &location, uint8_t code) override;
  uint32_t requestSingleShot(const LocSingleShotRequest *request, uint32_t technology, void *requester) override;
  /* The ZPP report with its two query flags. */
  bool reportZppFixWith(const Location &location, bool needQuery, bool noQuery);

  /* Timer target: the supervision timer's expiry. */
  MsgTask *timerTargetTask() override { return msgTask(); }
  void onTimer(void *shared) override;

  /* ---- helpers shared with tests ---- */
  bool accuracyCheck(const Location &location, uint8_t accuracyLevel, uint8_t powerLevel) const;
  uint8_t chooseTechnology(const LocSingleShotRequest &request) const;
  /* The NMEA constellation mask of the URLs (0 when none yields a letter). */
  static uint32_t pravoUrlMask(const char *url);
  void setPravoUrls(const char *url1, const char *url2, const char *url3);

  /* State, for tests and the engine's show. */
  size_t combinedCount() const { return combined_.size(); }
  size_t distanceCount() const { return distance_.size(); }
  size_t batchingCount() const { return batching_.size(); }
  size_t singleShotCount() const { return singleShots_.size(); }
  size_t clientCount() const { return clients_.size(); }
  bool supervisionRunning() const { return timerRunning_ != 0; }
  uint32_t nmeaMask() const { return nmeaMask_; }
  uint32_t listenerCount() const { return listeners_; }
  const LocGeneralConf &conf() const { return conf_; }

 private:
  bool combination(LocTrackingOptions *out, const LocationSessionKey *skip = nullptr) const;
  uint32_t sendTracking(const LocTrackingOptions &options);
  void restartCombined();
  bool gnssShotPending() const;
  uint32_t stopCombined(const LocationSessionKey &key);
  void answerShot(std::map<LocationSessionKey, FlpSingleShotRecord>::iterator it, const Location &pos,
                  uint32_t error);
  void answerShotsWith(const Location &pos, bool (*concerned)(const FlpLocationAdapter &, const FlpSingleShotRecord &),
                       bool sendSuccess);
  void statusToAll(uint8_t status);
  void statusTo(LocationAPI *client, const FlpClientRecord &rec, uint8_t status);
  void afterShotsChanged(bool gnssExpired);
  uint32_t startGnssShot(const LocSingleShotRequest &request);
  void clearLoadBytes(LocationAPI *client);
  bool clientHasSession(LocationAPI *client) const;
  bool anyNmeaClient() const;
  void emitNmea(const std::string &text, uint8_t source);

  std::map<LocationAPI *, FlpClientRecord> clients_;
  std::map<LocationSessionKey, FlpTrackingSession> combined_;
  std::map<LocationSessionKey, FlpTrackingSession> distance_;
  std::map<LocationSessionKey, LocBatchingOptions> batching_;
  std::map<LocationSessionKey, FlpSingleShotRecord> singleShots_;
  LocationControlCallbacks control_{};
  uint32_t listeners_ = 0;
  uint8_t svUsedValid_ = 0;
  uint64_t svUsed_[LOC_SV_SYSTEMS] = {};
  uint8_t inProgress_[5] = {}; /* by technology */
  LocGeneralConf conf_;
  uint32_t nmeaMask_ = 0xFFFFFFFFu;
  LocAdapterTimer supervision_;
  uint8_t timerRunning_ = 0;
  SystemStatus *systemStatus_ = nullptr;
  uint8_t engineLoaded_ = 0;
};

#endif
