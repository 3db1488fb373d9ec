// The crowd-sourcing manager (see lkv_cs_manager.h).
#include "lkv_cs_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "efs.h"
#include "loc_cfg.h"
#include "loc_clock.h"
#include "loc_db.h"
#include "msg.h"

#define CS_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kRecordBytes = LKV_DATA_SET_BYTES;
constexpr uint32_t kHalf2At = 4854, kHalfHead = 22, kMeasBytes = 151, kHalf1Max = 32, kHalf2Bytes = 173;
constexpr uint32_t kHeaderAt = 5027, kTailBytes = 20 + 1 + 50 + 2;  // header, fix flags, fix, count
constexpr uint32_t kFixFlagsAt = 5047, kFixAt = 5048, kCountAt = 5098;
constexpr uint32_t kScanBytes = 9888, kChunkMax = 4000, kScanHalf1At = 3, kScanHalf2At = 9711;
constexpr uint32_t kShotTimeoutMs = 90000, kShotSize = 28, kKindGnss = 1, kKindWifi = 4;
constexpr uint8_t kTech = 100;
constexpr const char *kConf = "/location/location.conf";

constexpr const char *kItemKeys[CSManager::kItemCount] = {
    "cs_config_valid", "cs_config_max_data_sets", "cs_config_punc_limit", "cs_config_tech_switch",
    "cs_config_delta_time_thrhd", "cs_config_cs_periodicity", "cs_active_config_valid", "cs_active_tt_mask",
    "cs_active_tt_min", "cs_active_tt_hr_valid", "cs_active_tt_hr", "cs_active_tt_day_valid", "cs_active_tt_day",
    "cs_active_tt_week_valid", "cs_active_tt_week", "cs_active_tt_inc_mask", "cs_active_tt_inc_min",
    "cs_active_tt_inc_hr_valid", "cs_active_tt_inc_hr", "cs_active_tt_inc_day_valid", "cs_active_tt_inc_day",
    "cs_active_tt_inc_week_valid", "cs_active_tt_inc_week", "cs_server_aitvalid", "cs_server_primary_ait_type",
    "cs_server_primary_ait_channels", "cs_sec_ait_type", "cs_sec_ait_channels"};

void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void putf(uint8_t *p, float v) { std::memcpy(p, &v, 4); }
void putd(uint8_t *p, double v) { std::memcpy(p, &v, 8); }
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

bool conf_seconds(const char *key, uint32_t *value) {
  std::string v;
  if (LocDBIface::get(kConf, key, &v) != 0) return false;
  *value = (uint32_t)loc_util_string_to_uint64(v.c_str());
  return true;
}

// A half is present when its present byte and its count are both set.
bool half_present(const uint8_t *half) { return half[0] != 0 && half[21] != 0; }

}  // namespace

uint32_t CSManager::periodHours(uint8_t code) {
  static constexpr uint16_t kHours[16] = {1, 2, 4, 6, 8, 12, 15, 18, 24, 36, 48, 72, 84, 168, 336, 672};
  return kHours[code & 0xF];
}

uint32_t CSManager::accuracyLimit(uint8_t code) {
  static constexpr uint16_t kHigh[5] = {150, 200, 250, 300, 400};
  code &= 0xF;
  if (code <= 10) return 10u * code;
  return kHigh[code - 11];
}

CSManager::CSManager(LumoApiBase *api, const char *configPath, const char *dataPath)
    : api_(api), configPath_(configPath), dataPath_(dataPath), record_(kRecordBytes, 0) {
  activeTimer_.set(1, activeExpired, this);
  passiveTimer_.set(1, passiveExpired, this);
  load();
  startCrowdSourcing();
}

CSManager::~CSManager() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  CS_LOG("CSManager deconstructor.");
  activeTimer_.stop();
  passiveTimer_.stop();
  requestTimer_.stop();
  if (LocDBIface::set(configPath_.c_str(), "cs_config_opened", "false") != 0) CS_LOG("cs_config_opened not saved");
  upload_.clear();
}

uint64_t CSManager::now(bool gnss) const { return loc_engine_time_ms(gnss) / 1000u; }

void CSManager::save(const char *key, uint64_t value) const {
  if (LocDBIface::set(configPath_.c_str(), key, std::to_string(value).c_str()) != 0) CS_LOG("CS item %s not saved", key);
}

bool CSManager::read(const char *key, uint64_t *value, bool writeMissing, uint64_t current) const {
  std::string v;
  if (LocDBIface::get(configPath_.c_str(), key, &v) == 0 && !v.empty()) {
    *value = loc_util_string_to_uint64(v.c_str());
    return true;
  }
  if (writeMissing) save(key, current);
  return false;
}

void CSManager::load() {
  lkv_make_location_dirs();
  if (LocDBIface::set(configPath_.c_str(), "cs_config_opened", "true") != 0) CS_LOG("cs_config_opened not saved");
  uint64_t v = 0;
  if (read("cs_client_control", &v, true, control_)) control_ = (uint16_t)v;
  for (uint32_t i = 0; i < kItemCount; i++)
    if (read(kItemKeys[i], &v, true, cfg_[i])) cfg_[i] = (uint8_t)v;
  if (read("cs_enabled", &v, true, enabled_)) enabled_ = (uint8_t)v;
  if (read("cs_mode", &v, true, mode_)) mode_ = (uint8_t)v;
  if (read("cs_preferred_mode", &v, true, preferred_)) preferred_ = (uint8_t)v;
  if (read("cs_passive_window_open", &v, true, window_)) window_ = v != 0;
  if (read("cs_active_timestamp", &v, true, activeTs_)) activeTs_ = passiveTs_ = v;
  if (read("cs_num_of_cs_data", &v, true, numData_)) numData_ = (uint8_t)v;
  if (read("cs_active_boundary_hours", &v, true, boundary_)) boundary_ = (uint8_t)v;
}

bool CSManager::storeFull() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const uint32_t limit = std::min<uint32_t>(cfg_[kMaxSets] & 0xF, LKV_CS_UPLOAD_MAX);
  const int64_t size = LocFSIface::size(dataPath_.c_str());
  if (size < 0) {
    if (numData_ != 0) {
      numData_ = 0;
      save("cs_num_of_cs_data", 0);
    }
    return false;
  }
  return size > 0 && numData_ >= limit;
}

int CSManager::startCrowdSourcing() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  int rc = -1;
  if (storeFull()) {
    CS_LOG("CS store full");
  } else if (enabled_ == 0) {
    CS_LOG("CS not enabled");
  } else {
    rc = mode_ == 1 ? startActive() : mode_ == 2 ? startPassive() : -1;
    if (rc != 0) CS_LOG("CS schedule not started (mode %u)", mode_);
  }
  started_ = true;
  return rc;
}

void CSManager::stopCrowdSourcing() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  stopAll();
}

void CSManager::stopAll() {
  activeTimer_.stop();
  passiveTimer_.stop();
  requestTimer_.stop();
  if (activeTs_ != 0 || passiveTs_ != 0) {
    activeTs_ = passiveTs_ = 0;
    save("cs_active_timestamp", 0);
  }
  if (boundary_ != 0) {
    boundary_ = 0;
    save("cs_active_boundary_hours", 0);
  }
  if (window_) closeWindow();
  started_ = false;
  upload_.clear();
}

void CSManager::closeWindow() {
  window_ = false;
  if (mode_ == 2) save("cs_passive_window_open", 0);
}

// ---- active schedule ---------------------------------------------------------------

int CSManager::startActive() {
  if (storeFull()) {
    stopAll();
    return -1;
  }
  if (activeTs_ == 0) {
    LocEngineInfo info{};
    if (api_ == nullptr || api_->queryEngineInfo(&info) != 0) return -1;
    const uint32_t p = periodHours(cfg_[kPeriodicity]);
    const uint32_t hourOfWeek = info.timeOfWeekMs / 3600000u;
    const uint64_t hours = (uint64_t)info.week * 168u + hourOfWeek;
    const uint64_t index = (uint64_t)(info.week % 60u) * 168u + hourOfWeek;
    boundary_ = (uint32_t)(hours - index % p);
    save("cs_active_boundary_hours", boundary_);
    activeTs_ = ((uint64_t)boundary_ + cfg_[kTtHr] + cfg_[kTtDay] * 24u + cfg_[kTtWeek] * 168u) * 3600u;
    if (activeTs_ == 0) return -1;
  }
  return armActive();
}

int CSManager::armActive() {
  const uint32_t p = periodHours(cfg_[kPeriodicity]);
  const uint32_t weeks = (p + 167) / 168;
  const uint32_t w = (cfg_[kTtWeek] + cfg_[kIncWeek]) % weeks;
  const uint32_t r = p > 168 * w ? p - 168 * w : 1;
  const uint32_t days = (r + 23) / 24;
  const uint32_t d = (cfg_[kTtDay] + cfg_[kIncDay]) % days;
  const uint32_t r2 = r > 24 * d ? r - 24 * d : 1;
  const uint32_t h = (cfg_[kTtHr] + cfg_[kIncHr]) % r2;
  const uint64_t t = now(true);
  while (activeTs_ <= t) {
    boundary_ += p;
    activeTs_ = ((uint64_t)boundary_ + 168u * w + 24u * d + h) * 3600u;
  }
  save("cs_active_timestamp", activeTs_);
  save("cs_active_boundary_hours", boundary_);
  uint32_t delay = (uint32_t)std::min<uint64_t>(activeTs_ - t, UINT32_MAX / 1000u);
  conf_seconds("LKV_TEST_CS_PERIODICITY_SEC", &delay);
  delay = std::max<uint32_t>(delay, 1);  // a timer of 0 s would never fire
  activeTimer_.stop();
  activeTimer_.set(delay, activeExpired, this);
  window_ = true;
  activeTimer_.start();
  return 0;
}

void CSManager::activeExpired(void *self) {
  auto *m = static_cast<CSManager *>(self);
  std::lock_guard<std::recursive_mutex> g(m->mutex_);
  m->fixRequested_ = m->scanRequested_ = false;
  if (m->storeFull()) {
    m->stopAll();
    return;
  }
  m->window_ = false;
  m->armActive();
}

// ---- passive schedule --------------------------------------------------------------

int CSManager::startPassive() {
  if (passiveTs_ == 0) {
    passiveTs_ = now(false);
    if (passiveTs_ == 0) return -1;
    save("cs_active_timestamp", passiveTs_);
  }
  return armPassive();
}

int CSManager::armPassive() {
  if (storeFull()) {
    CS_LOG("CS store full");
    stopAll();
    return -1;
  }
  const uint64_t t = now(false);
  if (passiveTs_ > t) {
    CS_LOG("CS passive time in the future");
    return -1;
  }
  const uint64_t period = (uint64_t)periodHours(cfg_[kPeriodicity]) * 3600u, elapsed = t - passiveTs_;
  uint32_t delay = (uint32_t)std::min<uint64_t>(elapsed < period ? period - elapsed : 0, UINT32_MAX / 1000u);
  conf_seconds("LKV_TEST_CS_PASSIVE_PERIODICITY_SEC", &delay);
  delay = std::max<uint32_t>(delay, 1);  // a timer of 0 s would never fire
  passiveTimer_.stop();
  passiveTimer_.set(delay, passiveExpired, this);
  window_ = true;
  save("cs_passive_window_open", 1);
  passiveTimer_.start();
  return 0;
}

void CSManager::passiveExpired(void *self) {
  auto *m = static_cast<CSManager *>(self);
  std::lock_guard<std::recursive_mutex> g(m->mutex_);
  m->passiveTs_ = m->now(false);
  if (m->passiveTs_ == 0) {
    m->stopAll();
    return;
  }
  m->save("cs_active_timestamp", m->passiveTs_);
  m->closeWindow();
  m->armPassive();
}

// ---- fixes and scans ---------------------------------------------------------------

void CSManager::status(uint32_t code) const {
  CS_LOG("CS status %u", code);
  if (api_ != nullptr) api_->reportEngineStatus(code);
}

void CSManager::requestGnssShot() {
  LocSingleShotRequest rq{};
  rq.size = kShotSize;
  rq.timeout = kShotTimeoutMs;
  if (api_ != nullptr && api_->requestSingleShot(&rq, kKindGnss, this) != 0) fixRequested_ = true;
}

void CSManager::engineEvent(uint32_t code) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (code == 14) fixAwaited_ = true;
  if (code != 12 || !window_) return;
  if (preferred_ == 0) {
    requestGnssShot();
  } else {
    fixAwaited_ = true;
    LocSingleShotRequest rq{};
    if (api_ != nullptr) api_->requestSingleShot(&rq, kKindWifi, this);
  }
}

bool CSManager::acceptable(const Location &l) const {
  if (!(l.flags & LOCATION_HAS_LAT_LONG)) return false;
  const uint32_t limit = accuracyLimit(cfg_[kPuncLimit]);
  return limit == 0 || l.accuracy <= (float)limit;
}

void CSManager::positionReport(const Location &l, bool intermediate) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (intermediate || !(l.flags & LOCATION_HAS_LAT_LONG)) return;
  uint8_t *fix = record_.data() + kFixAt, *hdr = record_.data() + kHeaderAt;
  uint8_t flags = 0;
  putd(fix, l.latitude);
  putd(fix + 8, l.longitude);
  putf(fix + 16, l.accuracy);
  if (l.flags & LOCATION_HAS_ALTITUDE) {
    putf(fix + 20, (float)l.altitude);
    flags |= 0x1;
  }
  if (l.flags & LOCATION_HAS_VERTICAL_ACCURACY) {
    putf(fix + 24, l.verticalAccuracy);
    flags |= 0x2;
  }
  fix[30] = kTech;
  flags |= 0x8;
  if (l.flags & (LOCATION_HAS_SPEED | LOCATION_HAS_BEARING)) flags |= 0x10;
  if (l.flags & LOCATION_HAS_SPEED) putf(fix + 34, l.speed);
  if (l.flags & LOCATION_HAS_SPEED_ACCURACY) putf(fix + 38, l.speedAccuracy);
  if (l.flags & LOCATION_HAS_BEARING) putf(fix + 42, l.bearing);
  if (l.flags & LOCATION_HAS_BEARING_ACCURACY) putf(fix + 46, l.bearingAccuracy);
  record_[kFixFlagsAt] = flags;
  put32(hdr + 7, (uint32_t)now(false));
  put32(hdr + 11, (uint32_t)l.timestamp);
  hdr[0] = 0x2 | 0x4;
  if (l.further[0] != 0) {
    hdr[0] = 0x8;
    std::memcpy(hdr + 1, l.further + 2, 2);
    std::memcpy(hdr + 15, l.further + 4, 4);
  }
  lastFix_ = now(false);
  const bool pass = acceptable(l);
  if (!pass) {
    if (mode_ == 1 && preferred_ == 0) fixRequested_ = false;
    if (mode_ == 2 && window_) {
      closeWindow();
      fixRequested_ = false;
    }
    return;
  }
  if ((mode_ == 2 || (mode_ == 1 && preferred_ == 0)) && window_) {
    status(LKV_CS_STATUS_SCAN_REQUESTED);
    closeWindow();
    fixRequested_ = false;
    requestScan();
  }
}

void CSManager::reportWifiFix(const Location &l) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (!fixAwaited_) return;
  if (!acceptable(l)) {
    if (window_) requestGnssShot();
  } else {
    uint8_t *fix = record_.data() + kFixAt, *hdr = record_.data() + kHeaderAt;
    putd(fix, l.latitude);
    putd(fix + 8, l.longitude);
    putf(fix + 16, l.accuracy);
    putf(fix + 20, (float)l.altitude);
    fix[32] = kTech;
    if (l.speed != 0) putf(fix + 34, l.speed);
    if (l.bearing != 0) putf(fix + 42, l.bearing);
    record_[kFixFlagsAt] = 0x8;
    put32(hdr + 7, (uint32_t)now(false));
    hdr[0] = 0x2;
    LocEngineInfo info{};
    if (api_ != nullptr && api_->queryEngineInfo(&info) == 0) {
      hdr[0] = 0x8;
      put16(hdr + 1, (uint16_t)info.week);
      put32(hdr + 15, info.timeOfWeekMs);
    }
    if (window_ && (mode_ == 2 || (mode_ == 1 && preferred_ == 1))) {
      closeWindow();
      requestScan();
    }
  }
  fixAwaited_ = false;
}

void CSManager::requestScan() {
  if (scanRequested_) return;
  uint16_t a = 0;
  uint8_t b = 0;
  uint8_t type = 0;
  if (cfg_[kAitValid] != 0) {
    type = cfg_[kPrimaryType];
    if (cfg_[kPrimaryType] != 0 && cfg_[kPrimaryChannels] != 0 && cfg_[kPrimaryChannels] > cfg_[kSecChannels]) {
      a = 8;
      b = 1;
    }
  }
  const uint32_t tech = type == 6 ? 4 : type == 7 ? 5 : type == 1 ? 1 : 0;
  if (api_ != nullptr && api_->requestWwanScanList(a, b, tech) == 0) scanRequested_ = true;
}

void CSManager::scanChunk(const uint8_t *data, uint32_t length, uint8_t first, uint8_t more, uint8_t present) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (scan_.empty()) scan_.assign(kScanBytes, 0);
  if (present == 0) return;
  if (first && more) {
    if (length > kChunkMax) {
      CS_LOG("CS scan chunk of %u bytes refused", length);
      return;
    }
    const uint32_t n = std::min(length, kScanBytes - std::min(scanFill_, kScanBytes));
    if (data != nullptr) std::memcpy(scan_.data() + scanFill_, data, n);
    scanFill_ += n;
    return;
  }
  const uint32_t n = std::min(length, kScanBytes - std::min(scanFill_, kScanBytes));
  if (data != nullptr) std::memcpy(scan_.data() + scanFill_, data, n);
  scanFill_ = 0;
  std::memcpy(record_.data(), scan_.data() + kScanHalf1At, kHalf2At);
  std::memcpy(record_.data() + kHalf2At, scan_.data() + kScanHalf2At, kHalf2Bytes);
  scan_.clear();
  scan_.shrink_to_fit();
  lastData_ = now(false);
  scanRequested_ = false;
  if (get16(record_.data() + kCountAt) >= cfg_[kDeltaThreshold]) {
    status(LKV_CS_STATUS_NOT_STORED);
    return;
  }
  if (storeFull()) {
    status(LKV_CS_STATUS_NOT_STORED);
    stopAll();
    return;
  }
  storeRecord();
}

void CSManager::storeRecord() {
  const uint8_t *r = record_.data();
  const bool h1 = half_present(r) && r[21] <= kHalf1Max, h2 = half_present(r + kHalf2At);
  if (!h1 && !h2) {
    CS_LOG("CS data set without cells: not stored");
    return;
  }
  std::vector<uint8_t> out;
  out.push_back((uint8_t)((h1 ? 0x1 : 0) | (h2 ? 0x2 : 0)));
  if (h1) out.insert(out.end(), r, r + kHalfHead + kMeasBytes * r[21]);
  if (h2) out.insert(out.end(), r + kHalf2At, r + kHalf2At + kHalf2Bytes);
  out.insert(out.end(), r + kHeaderAt, r + kHeaderAt + kTailBytes);
  const int64_t size = LocFSIface::size(dataPath_.c_str());
  if (size > (int64_t)LKV_CS_STORE_MAX_BYTES) {
    CS_LOG("CS store holds %lld bytes: append refused", (long long)size);
  } else if (LocFSIface::write(out.data(), (uint32_t)out.size(), dataPath_.c_str(), true) != out.size()) {
    CS_LOG("CS data set not written");
  }
  numData_++;
  save("cs_num_of_cs_data", numData_);
  status(LKV_CS_STATUS_STORED);
}

// ---- upload ------------------------------------------------------------------------

uint32_t CSManager::loadForUpload() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  upload_.clear();
  const int64_t size = LocFSIface::size(dataPath_.c_str());
  if (size <= 0 || size > (int64_t)LKV_CS_STORE_MAX_BYTES + kRecordBytes) return 0;
  std::vector<uint8_t> file((size_t)size);
  if (LocFSIface::read(file.data(), (uint32_t)file.size(), (uint32_t)size, dataPath_.c_str()) != (uint32_t)size) {
    CS_LOG("CS store not read");
    return 0;
  }
  size_t at = 0;
  while (at < file.size() && upload_.size() < LKV_CS_UPLOAD_MAX) {
    std::vector<uint8_t> rec(kRecordBytes, 0);
    const uint8_t halves = file[at++];
    if (halves == 0 || halves > 3) break;
    if (halves & 0x1) {
      if (file.size() - at < kHalfHead || file[at + 21] > kHalf1Max) break;
      const size_t n = kHalfHead + kMeasBytes * file[at + 21];
      if (file.size() - at < n) break;
      std::memcpy(rec.data(), file.data() + at, n);
      at += n;
    }
    if (halves & 0x2) {
      if (file.size() - at < kHalf2Bytes) break;
      std::memcpy(rec.data() + kHalf2At, file.data() + at, kHalf2Bytes);
      at += kHalf2Bytes;
    }
    if (file.size() - at < kTailBytes) break;
    std::memcpy(rec.data() + kHeaderAt, file.data() + at, kTailBytes);
    at += kTailBytes;
    upload_.push_back(std::move(rec));
  }
  return (uint32_t)upload_.size();
}

void CSManager::uploadResult(bool success) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  CS_LOG("CS upload %s", success ? "succeeded" : "failed");
  if (!success) return;
  efs_unlink(dataPath_.c_str());
  upload_.clear();
  if (!started_) startCrowdSourcing();
}

// ---- server configuration -----------------------------------------------------------

void CSManager::serverConfiguration(const LocFdclData &a) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (fixRequested_) return;
  const uint8_t *s = a.settings;
  bool changed = false;
  auto apply = [&](uint8_t item, uint8_t value) {
    if (cfg_[item] == value) return;
    cfg_[item] = value;
    save(kItemKeys[item], value);
    changed = true;
  };
  if (s[LKV_CS_SET_SCAN_VALID]) {
    apply(kAitValid, 1);
    const uint8_t *p = s + LKV_CS_SET_SCAN_ITEM, *q = p + LKV_CS_SET_SCAN_STRIDE;
    apply(kPrimaryType, p[0]);
    apply(kPrimaryChannels, p[1]);
    apply(kSecType, q[0]);
    apply(kSecChannels, q[1]);
  }
  const uint16_t control = (uint16_t)(s[LKV_CS_SET_CONTROL] | s[LKV_CS_SET_CONTROL + 1] << 8);
  if (control != control_) {
    control_ = control;
    save("cs_client_control", control_);
  }
  const uint8_t en = (control & 0x9) == 0x9 ? 1 : 0, mode = (control & 0x20) ? 1 : 2,
                pref = (control & 0x40) ? 1 : 0;
  if (en != enabled_) save("cs_enabled", enabled_ = en), changed = true;
  if (mode != mode_) save("cs_mode", mode_ = mode), changed = true;
  if (pref != preferred_) save("cs_preferred_mode", preferred_ = pref), changed = true;
  if (s[LKV_CS_SET_CONFIG_VALID]) {
    const uint8_t *c = s + LKV_CS_SET_CONFIG_VALID + 1;
    apply(kConfigValid, 1);
    apply(kMaxSets, c[0] & 0xF);
    apply(kPuncLimit, c[1] & 0xF);
    apply(kTechSwitch, c[1] >> 4);
    apply(kDeltaThreshold, c[2]);
    apply(kPeriodicity, c[4] >> 4);
  }
  if (s[LKV_CS_SET_ACTIVE_VALID]) {
    const uint8_t *t = s + LKV_CS_SET_ACTIVE_VALID + 1;
    apply(kActiveValid, 1);
    apply(kTtMask, t[0] & 0xF);
    apply(kTtMin, t[0] >> 4);
    for (uint8_t i = 0; i < 6; i++) apply((uint8_t)(kTtHrValid + i), t[1 + i]);
    apply(kIncMask, t[7] & 0xF);
    apply(kIncMin, t[7] >> 4);
    for (uint8_t i = 0; i < 6; i++) apply((uint8_t)(kIncHrValid + i), t[8 + i]);
  }
  if (changed) stopAll();
  startCrowdSourcing();
}
