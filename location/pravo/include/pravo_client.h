/*
 * `PravoClient`: keeps the modem's GNSS assistance data fresh. It decides
 * when a data file, an integrity file and a network time are due, has them
 * fetched over its own data call on "PravoNtpDownloadMsgTask", hands the
 * results to the modem through its binding (`PravoModemBinding`, the
 * location-service adapter), retries with back-off, throttles itself per
 * day and reports engine statuses 1 to 9.
 *
 * Threads: every entry point posts to the binding's task (the engine's
 * worker task) and all client state is touched there; the workers on the
 * download task read the settings, send statuses 1 and 2 and post their
 * results back. A worker runs only while its client is the live one.
 *
 * Ownership: made once by the engine's start-up and never destroyed in a
 * run (lumo_pravo::initPravo); the binding outlives it.
 *
 * Decisions:
 *  - The data-file state is set in progress only by a data-file download;
 *    an integrity download keeps to the integrity state, so neither leaves
 *    the other's state busy.
 *  - A body, head or total above 2 MiB fails with 6 before more is read.
 */
#ifndef PRAVO_CLIENT_H
#define PRAVO_CLIENT_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loc_msg_task.h"
#include "loc_net_iface.h"
#include "pravo_config.h"
#include "pravo_time_request.h"
#include "pravo_user_agent.h"

/* Engine statuses this client sends. */
enum : uint32_t {
  PRAVO_STATUS_DATA_CALL_SUCCESS = 1,
  PRAVO_STATUS_DATA_CALL_FAILED = 2,
  PRAVO_STATUS_DL_START = 3,
  PRAVO_STATUS_DL_SUCCESS = 4,
  PRAVO_STATUS_DL_FAILED = 5,
  PRAVO_STATUS_DL_THROTTLED = 6,
  PRAVO_STATUS_NTP_DL_START = 7,
  PRAVO_STATUS_NTP_DL_SUCCESS = 8,
  PRAVO_STATUS_NTP_DL_FAILED = 9,
};

/* Download result codes. */
enum : int {
  PRAVO_DL_OK = 0,
  PRAVO_DL_URL_REFUSED = 1,
  PRAVO_DL_RESOLVE = 2,
  PRAVO_DL_SOCKET = 3,
  PRAVO_DL_CONNECT = 4,
  PRAVO_DL_SEND = 5,
  PRAVO_DL_PROTOCOL = 6,
  PRAVO_DL_THROTTLED = 7,
  PRAVO_DL_BUFFER = 8,
  PRAVO_DL_TLS = 9,
  PRAVO_DL_CROSS_REDIRECT = 10,
  PRAVO_DL_REDIRECT = 11,
  PRAVO_DL_CLIENT_ERROR = 12,
  PRAVO_DL_SERVER_ERROR = 13,
  PRAVO_DL_DISABLED = 14,
};

/* Per-kind states. */
enum : uint8_t { PRAVO_IDLE = 0, PRAVO_BUSY = 1, PRAVO_BLOCKED = 2, PRAVO_DEFERRED = 3, PRAVO_IN_PROGRESS = 4 };

#define PRAVO_REQ_NONE 0xFFFFu
#define PRAVO_KIND_DATA 0
#define PRAVO_KIND_INTEGRITY 1

/* What the client needs of the modem side (the location-service adapter;
 * a recording fake in tests). */
class PravoModemBinding {
 public:
  virtual ~PravoModemBinding() = default;
  virtual MsgTask *task() = 0;
  virtual void injectData(const std::string &data, uint32_t kind) = 0;
  virtual void injectTime(uint64_t timeMs, uint64_t referenceMs, uint32_t uncertaintyMs) = 0;
  virtual void queryPravoInfo(uint32_t first, uint32_t second) = 0;
  virtual void setVersionCheckMode(uint32_t mode) = 0;
  virtual void reportEngineStatus(uint32_t status) = 0;
  virtual bool getBackoffTime(uint32_t *seconds) = 0;
  virtual bool isIntegritySupported() = 0;
  virtual uint64_t clientId() = 0;
};

/* The answer's status line as a result code: 0 for 200, 11 for a
 * redirect, 12 client error, 13 server error, 6 anything else. */
int pravo_http_status_code(int status);
/* The URL type of a path's file name: 0 none, 1 http, 2 https. */
int pravo_url_type(const std::string &path, bool regionUpdate);
/* The path with the duration suffix before its first '.'. */
std::string pravo_path_with_duration(const std::string &path, uint32_t hours, bool durationUpdate);
/* The integrity file's URL beside a data file's URL. */
std::string pravo_integrity_url(const std::string &url);

class PravoClient;

/* One data-file or integrity-file download (on the download task). */
class PravoDataRequest {
 public:
  explicit PravoDataRequest(PravoClient *client);
  /* Tries the servers; returns the code, data holds the file on 0. */
  int download(uint32_t kind, std::string *data);
  int downloadWithRedirects(std::string url, std::string *data, uint32_t kind, int urlType);
  int httpGet(const std::string &url, std::string *out, uint32_t kind, int urlType);
  PravoPlatform &platform() { return platform_; }

 private:
  bool withinLimit(const std::string &server, uint32_t kind) const;
  PravoClient *client_;
  PravoPlatform platform_;
};

class PravoClient {
 public:
  explicit PravoClient(PravoModemBinding *binding);
  ~PravoClient();

  /* Entry points: each posts to the binding's task. */
  void requestPravoDownload(bool isRetry, uint32_t type);
  void requestIntegrityDownload(bool isRetry, uint32_t type);
  void updateGpsLockStatus(bool gnssEnabled);
  void onDataConnectionStatus(bool connected, bool isType100);
  void setPravoServers(const std::vector<std::string> &list);
  void setNtpServers(const std::vector<std::string> &list);
  void onEngineUp();
  /* The modem's Pravo information (the answer to queryPravoInfo). */
  struct PravoInfo {
    uint32_t result = 0, type = 0, mask = 0, flag = 0;
    uint16_t hours = 0;
    uint64_t time = 0;
    uint32_t ageThreshold = 0;
    std::vector<std::string> servers, ntpServers;
  };
  void onPravoInfo(const PravoInfo &info);
  /* On the binding's task: 0 started, 1 not handled, 6 busy, 15 disabled. */
  int requestNtpTime(bool isRetry, uint32_t type);
  /* On the binding's task: an injection of integrity data answered. */
  void onIntegrityInjected(uint32_t result);

  /* Results (posted back by the workers). */
  void onDownloadResult(int code, const std::string &data);
  void onIntegrityResult(int code, const std::string &data);
  void onTimeResult(bool success, uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs);

  /* Seconds until the integrity file is due: -1 none, 0 now. */
  int64_t integrityDelay() const;
  bool isDownloadAllowed(uint32_t kind) const;

  PravoConfig &config() { return config_; }
  PravoNvItems &nv() { return nv_; }
  LocNetIface &net() { return net_; }
  PravoTimeRequest &timeRequest() { return time_; }
  PravoModemBinding *binding() { return binding_; }
  uint32_t dataRequestType() const { return dataRequestType_; }
  uint8_t dataState() const { return dataState_; }
  uint8_t integrityState() const { return integrityState_; }
  uint8_t timeState() const { return timeState_; }
  const PravoTimer &timer(size_t i) const { return *timers_[i]; }
  uint32_t dataRetries() const { return dataRetries_; }
  uint32_t timeRetries() const { return timeRetries_; }

  /* The live client, or null. */
  static PravoClient *live();

  enum TimerId {
    kPravoTimer,
    kPravoRetryTimer,
    kBootupDelayTimer,
    kIntegrityTimer,
    kIntegrityRetryTimer,
    kNtpTimer,
    kNtpRetryTimer,
    kNtpDelayTimer,
    kTimerCount
  };

 private:
  void post(std::function<void()> fn);
  void handleDownloadRequest(bool isRetry, uint32_t type);
  void handleIntegrityRequest(bool isRetry, uint32_t type);
  void onGpsLockStatus(bool enabled);
  void startDownload(uint32_t kind);
  void downloadWorker(uint32_t kind);
  void timeWorker();
  void postResultAndRelease(std::function<void()> fn, uint8_t otherA, uint8_t otherB);
  void onTimer(TimerId id);
  bool gnssLocked() const;
  bool pravoEnabled() const;
  static void dataCallEvent(void *user, int up);
  static uint64_t nowSec();
  static bool timeValid();

  PravoModemBinding *binding_;
  uint8_t dataState_ = PRAVO_IDLE, integrityState_ = PRAVO_IDLE, timeState_ = PRAVO_IDLE;
  std::unique_ptr<PravoTimer> timers_[kTimerCount];
  PravoConfig config_;
  PravoNvItems nv_;
  LocNetIface net_;
  PravoTimeRequest time_;
  PravoDataRequest data_;
  uint32_t dataRetries_ = 0, integrityRetries_ = 0, timeRetries_ = 0;
  uint16_t infoHours_ = 0;
  uint64_t infoTime_ = 0;
  uint32_t timeRequestType_ = PRAVO_REQ_NONE, dataRequestType_ = PRAVO_REQ_NONE;
  uint8_t integrityInjectRetried_ = 0, engineUpPending_ = 1, downloadKind_ = 0xFF, firstCycleDone_ = 0,
          lockSeen_ = 0;
};

#endif
