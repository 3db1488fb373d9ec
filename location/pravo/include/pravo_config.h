/*
 * The assistance client's settings, stored items and timers:
 *  - `PravoConfig`: the Pravo keys of "/location/location.conf", read once
 *    at construction, and the server lists (Pravo servers from the modem;
 *    time servers from NTP_SERVER or the modem).
 *  - `PravoNvItems`: counters and times kept across resets in the key file
 *    "/location/readonly/pravo_nv_items.db"; daily counters are the pairs
 *    name + "_time" (day number) and name + "_num" (count that day).
 *  - `PravoTimer`: a named one-shot timer whose expiry calls its callback
 *    on "LocTimerMsgTask".
 *
 * Decisions:
 *  - Timer intervals above 4,294,967 s (what 32-bit milliseconds hold) are
 *    clamped to that and logged; above 31,556,952 s a start is refused.
 *  - The default time server is the setting PRAVO_DEFAULT_NTP_SERVER.
 */
#ifndef PRAVO_CONFIG_H
#define PRAVO_CONFIG_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "loc_timer.h"

#define PRAVO_NV_PATH "/location/readonly/pravo_nv_items.db"
#define PRAVO_DEFAULT_NTP_SERVER "time.pravo.test"
#define PRAVO_DEFAULT_CA_PATH "/location/security/cacerts/pravo_ca_list.bin"

struct PravoConfig {
  PravoConfig();

  void setPravoServers(const std::vector<std::string> &list);
  void setNtpServers(const std::vector<std::string> &list);
  uint32_t fileDurationHours() const;
  /* A shuffled copy of list. */
  static std::vector<std::string> shuffle(std::vector<std::string> list);

  std::vector<std::string> pravoServers;
  std::vector<std::string> ntpServers;
  uint32_t versionCheck = 0;
  uint8_t noPeriodicTime = 0; /* bit 4 of CAPABILITIES */
  uint8_t testEnabled = 0;
  uint32_t pravoInterval = 604800, pravoIntInterval = 87300, ntpInterval = 86400, timeRetryDelay = 2;
  uint32_t retryIntervalBase = 240, retryLongInterval = 86400, retryInterval = 300, ntpRetryInterval = 240;
  uint32_t retryTimesCap = 12, ntpRetryTimesCap = 3;
  std::string uaManufacturer = "-", uaModel = "-", uaCarrier = "-", uaBrand = "-";
  uint8_t throttleEnabled = 1;
  uint8_t systemTimeInject = 0;
  std::string caPath = PRAVO_DEFAULT_CA_PATH;
  uint16_t ageThresholdHours = 120;
  uint8_t infoQueryFirst = 1;
  uint64_t modemBootTimeSec = 0;
  uint8_t mpOnly = 1, ntpMpOnly = 1, forceHttp = 0, forceHttps = 0, integrityEnabled = 0;
  uint32_t deviceProfileType = 0, fileDurationSetting = 0;
  uint8_t urlDurationUpdate = 1, urlRegionUpdate = 1;
  uint32_t intRateCheckMinPerDay = 1440, intBackoffRetryInterval = 3600, sockReceiveTimeout = 10;
  uint8_t sockKeepAlive = 0;
};

class PravoNvItems {
 public:
  PravoNvItems();
  std::string readItem(const std::string &key) const;
  void saveItem(const std::string &key, const std::string &value);
  /* -1 when absent. */
  int64_t readTime(const std::string &key) const;
  uint32_t getCount(const std::string &name) const;
  void incrementCount(const std::string &name);
  /* Today's day number (engine time, GNSS when available). */
  static uint32_t today();
};

class PravoTimer {
 public:
  typedef void (*Callback)(void *owner);
  explicit PravoTimer(const char *name);
  void set(uint32_t seconds, Callback callback, void *owner);
  /* False when refused (above 31,556,952 s, or 0). */
  bool start(uint32_t seconds);
  bool restart(uint32_t seconds) { return stop(), start(seconds); }
  void stop();
  bool isStarted() const { return started_; }
  const std::string &name() const { return name_; }
  /* The interval last started, in seconds (after any clamp). */
  uint32_t intervalSec() const { return intervalSec_; }

 private:
  static void expired(void *self);
  std::string name_;
  LocUtilTimer timer_;
  Callback callback_ = nullptr;
  void *owner_ = nullptr;
  uint32_t intervalSec_ = 0;
  /* Written by the expiry on the timer task too. */
  std::atomic<bool> started_{false};
};

#endif
