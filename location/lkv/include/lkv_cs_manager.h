/*
 * CSManager: crowd-sourced data sets for the LKV server.
 *
 * At times the server sets (its client-control word and configuration
 * values, from the settings block of a position answer) a window opens;
 * a good fix and the modem's cell scan make one 5,100-byte data set,
 * which is appended to "/location/readonly/lkvwwan_cs_data.db". The LKV
 * client loads the stored sets (at most 5) into its next request and
 * reports whether the upload succeeded; success deletes the store.
 * State lives in "/location/readonly/lkvwwan_cs_config.db" (decimal text).
 *
 * Store layout, one data set after another: a byte of present halves
 * (0x1 the cell half, 0x2 the second half), the cell half (present byte,
 * 20-byte description, count n, n x 151 measurement bytes) when present,
 * the second half (173 bytes) when present, then the 20-byte header, the
 * fix flags, the 50-byte fix and the 16-bit count. The loader stops at
 * the first set that does not fit this layout.
 *
 * Schedule: cs_mode 1 (active: hours of a period in the GNSS hour count)
 * or 2 (passive: a window every period). LKV_TEST_CS_PERIODICITY_SEC and
 * LKV_TEST_CS_PASSIVE_PERIODICITY_SEC in "/location/location.conf"
 * replace the delays. Items are written without a pause after each.
 *
 * Threads: the worker task calls every operation; timer expiries come
 * from "LocTimerMsgTask". One mutex serialises them.
 */
#ifndef LKV_CS_MANAGER_H
#define LKV_CS_MANAGER_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "lkv_protocol.h"
#include "lkv_settings.h"
#include "loc_lumo_api.h"

#define LKV_CS_CONFIG_PATH "/location/readonly/lkvwwan_cs_config.db"
#define LKV_CS_DATA_PATH "/location/readonly/lkvwwan_cs_data.db"
#define LKV_CS_STORE_MAX_BYTES 25500u
#define LKV_CS_UPLOAD_MAX 5u

/* Engine statuses the manager reports. */
#define LKV_CS_STATUS_SCAN_REQUESTED 23u
#define LKV_CS_STATUS_STORED 24u
#define LKV_CS_STATUS_NOT_STORED 25u

/* Offsets in the settings block of a position answer that carry the
 * server's crowd-sourcing configuration. */
#define LKV_CS_SET_CONTROL 0u        /* control word, low then high byte */
#define LKV_CS_SET_CONFIG_VALID 4u   /* then 6 configuration bytes */
#define LKV_CS_SET_ACTIVE_VALID 11u  /* then 14 time-table bytes */
#define LKV_CS_SET_SCAN_VALID 0x1Fu  /* scan-type entries at 0x29 + 1,506 x i */
#define LKV_CS_SET_SCAN_ITEM 0x29u
#define LKV_CS_SET_SCAN_STRIDE 1506u

class CSManager {
 public:
  /* api may be null (no modem requests, statuses only logged). */
  CSManager(LumoApiBase *api, const char *configPath = LKV_CS_CONFIG_PATH, const char *dataPath = LKV_CS_DATA_PATH);
  ~CSManager();
  CSManager(const CSManager &) = delete;
  CSManager &operator=(const CSManager &) = delete;

  int startCrowdSourcing();
  void stopCrowdSourcing();
  /* The server's answer. Ignored while a fix request is outstanding. */
  void serverConfiguration(const LocFdclData &answer);
  void engineEvent(uint32_t code);
  void positionReport(const Location &location, bool intermediate);
  void reportWifiFix(const Location &location);
  /* A piece of the modem's scan answer. */
  void scanChunk(const uint8_t *data, uint32_t length, uint8_t first, uint8_t more, uint8_t present);
  /* Loads the store into the upload list; the count. */
  uint32_t loadForUpload();
  const std::vector<std::vector<uint8_t>> &uploadList() const { return upload_; }
  void uploadResult(bool success);

  /* The tables (exposed for tests). */
  static uint32_t periodHours(uint8_t code);
  static uint32_t accuracyLimit(uint8_t code);

  /* State (tests). */
  bool started() const { return started_; }
  bool windowOpen() const { return window_; }
  bool storeFull();
  uint8_t mode() const { return mode_; }
  uint8_t enabled() const { return enabled_; }
  uint8_t maxDataSets() const { return cfg_[kMaxSets]; }
  uint32_t storedCount() const { return numData_; }
  /* The data set under construction. */
  std::vector<uint8_t> &record() { return record_; }

  /* Configuration record items, in the record's order. */
  enum Item : uint8_t {
    kConfigValid, kMaxSets, kPuncLimit, kTechSwitch, kDeltaThreshold, kPeriodicity, kActiveValid,
    kTtMask, kTtMin, kTtHrValid, kTtHr, kTtDayValid, kTtDay, kTtWeekValid, kTtWeek,
    kIncMask, kIncMin, kIncHrValid, kIncHr, kIncDayValid, kIncDay, kIncWeekValid, kIncWeek,
    kAitValid, kPrimaryType, kPrimaryChannels, kSecType, kSecChannels, kItemCount
  };

 private:
  void load();
  void save(const char *key, uint64_t value) const;
  bool read(const char *key, uint64_t *value, bool writeMissing, uint64_t current) const;
  int startActive();
  int armActive();
  int startPassive();
  int armPassive();
  void stopAll();
  void closeWindow();
  void requestScan();
  void requestGnssShot();
  void status(uint32_t code) const;
  void storeRecord();
  bool acceptable(const Location &location) const;
  uint64_t now(bool gnss) const;
  static void activeExpired(void *self);
  static void passiveExpired(void *self);

  LumoApiBase *api_;
  std::string configPath_, dataPath_;
  mutable std::recursive_mutex mutex_;
  std::vector<uint8_t> record_;
  uint8_t cfg_[kItemCount] = {};
  uint16_t control_ = 0;
  LkvWwanTimer requestTimer_{"lkvwwan_cs_wwan_req_timer"};
  LkvWwanTimer activeTimer_{"lkvwwan_cs_active_timer"};
  LkvWwanTimer passiveTimer_{"lkvwwan_cs_passive_timer"};
  uint8_t enabled_ = 0;
  bool started_ = false, window_ = false, fixRequested_ = false, fixAwaited_ = false, scanRequested_ = false;
  uint64_t activeTs_ = 0, passiveTs_ = 0, lastFix_ = 0, lastData_ = 0;
  uint32_t boundary_ = 0;
  uint8_t mode_ = 1, preferred_ = 0;
  std::vector<std::vector<uint8_t>> upload_;
  std::vector<uint8_t> scan_;
  uint32_t scanFill_ = 0;
  uint32_t numData_ = 0;
};

#endif
