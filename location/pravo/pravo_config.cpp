// The assistance client's settings, its stored items and its timers.
#include "pravo_config.h"

#include <string.h>

#include "loc_cfg.h"
#include "loc_clock.h"
#include "loc_db.h"
#include "loc_lumo_api.h"
#include "loc_util.h"
#include "efs.h"
#include "msg.h"
#include "prng.h"
#include "timer.h"

#define PRAVO_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kMinRetryIntervalSec = 30;
constexpr uint32_t kTimerMaxSec = 31556952;
constexpr uint32_t kTimerMs32MaxSec = 4294967;
constexpr uint64_t kMsPerDay = 86400000ull;

std::string confString(const char *key, const std::string &dflt) {
  std::string v;
  if (LocDBIface::get(LOC_CONF_PATH, key, &v) != 0 || v.empty()) return dflt;
  return v;
}

}  // namespace

PravoConfig::PravoConfig() {
  loc_time_of_day now{};
  time_get_of_day(&now);
  prng_seed((uint32_t)(now.seconds ^ now.microseconds));
  uint32_t capabilities = 0, mp = 1, ntpMp = 1, integrity = 0, durUpd = 1, regUpd = 1, test = 0, sysInject = 0;
  uint32_t keepAlive = 0;
  const loc_param_entry first[] = {
      {"CAPABILITIES", &capabilities, nullptr, 'n'},
      {"PRAVO_VERSION_CHECK", &versionCheck, nullptr, 'n'},
      {"PRAVO_INTERVAL", &pravoInterval, nullptr, 'n'},
      {"PRAVO_MP_ONLY", &mp, nullptr, 'n'},
      {"NTP_MP_ONLY", &ntpMp, nullptr, 'n'},
      {"PRAVO_INTEGRITY_DOWNLOAD_ENABLED", &integrity, nullptr, 'n'},
      {"DEVICE_PROFILE_TYPE", &deviceProfileType, nullptr, 'n'},
      {"PRAVO_FILE_DURATION_HOURS", &fileDurationSetting, nullptr, 'n'},
      {"PRAVO_URL_DURATION_UPDATE_ENABLED", &durUpd, nullptr, 'n'},
      {"PRAVO_URL_REGION_UPDATE_ENABLED", &regUpd, nullptr, 'n'},
      {"PRAVO_TEST_ENABLED", &test, nullptr, 'n'},
      {"PRAVO_SYSTEM_TIME_INJECT", &sysInject, nullptr, 'n'},
      {"PRAVO_RETRY_INTERVAL", &retryInterval, nullptr, 'n'},
      {"NTP_RETRY_INTERVAL", &ntpRetryInterval, nullptr, 'n'},
      {"PRAVO_RETRY_TIMES_CAP", &retryTimesCap, nullptr, 'n'},
      {"NTP_RETRY_TIMES_CAP", &ntpRetryTimesCap, nullptr, 'n'},
      {"PRAVO_SOCK_RECEIVE_TIMEOUT", &sockReceiveTimeout, nullptr, 'n'},
      {"PRAVO_SOCK_KEEPALIVE", &keepAlive, nullptr, 'n'},
  };
  loc_read_conf(LOC_CONF_PATH, first, sizeof first / sizeof first[0]);
  const std::string ntp = confString("NTP_SERVER", "");
  caPath = confString("PRAVO_CA_PATH", PRAVO_DEFAULT_CA_PATH);
  testEnabled = test != 0;
  if (!testEnabled) {
    if (retryInterval < kMinRetryIntervalSec) retryInterval = kMinRetryIntervalSec;
    if (ntpRetryInterval < kMinRetryIntervalSec) ntpRetryInterval = kMinRetryIntervalSec;
  }
  noPeriodicTime = (capabilities >> 4) & 1;
  setNtpServers({});
  if (!ntp.empty()) {
    PRAVO_LOG("read NTP_SERVER : %s", ntp.c_str());
    setNtpServers({ntp});
  }
  PRAVO_LOG("read PRAVO_CA_PATH : [%s]", caPath.c_str());
  if (!testEnabled) {
    if (pravoInterval - 172800u > 604800u - 172800u) pravoInterval = 604800;
    if (pravoIntInterval - 43200u > 87300u - 43200u) pravoIntInterval = 87300;
  } else {
    uint32_t throttle = 1, fHttp = 0, fHttps = 0;
    const loc_param_entry second[] = {
        {"NTP_INTERVAL", &ntpInterval, nullptr, 'n'},
        {"PRAVO_INT_INTERVAL", &pravoIntInterval, nullptr, 'n'},
        {"RETRY_INTERVAL_BASE", &retryIntervalBase, nullptr, 'n'},
        {"PRAVO_RETRY_LONG_INTERVAL", &retryLongInterval, nullptr, 'n'},
        {"PRAVO_THROTTLE_ENABLED", &throttle, nullptr, 'n'},
        {"PRAVO_FORCE_HTTP", &fHttp, nullptr, 'n'},
        {"PRAVO_FORCE_HTTPS", &fHttps, nullptr, 'n'},
        {"PRAVO_INT_RATE_CHECK_MIN_PER_DAY", &intRateCheckMinPerDay, nullptr, 'n'},
        {"PRAVO_INT_BACKOFF_RETRY_INTERVAL", &intBackoffRetryInterval, nullptr, 'n'},
    };
    loc_read_conf(LOC_CONF_PATH, second, sizeof second / sizeof second[0]);
    uaManufacturer = confString("PRAVO_UA_MANUFACTURER", "-");
    uaModel = confString("PRAVO_UA_MODEL", "-");
    uaCarrier = confString("PRAVO_UA_CARRIER", "-");
    uaBrand = confString("PRAVO_UA_BRAND", "-");
    throttleEnabled = throttle != 0;
    forceHttp = fHttp != 0;
    forceHttps = fHttps != 0;
  }
  mpOnly = mp != 0;
  ntpMpOnly = ntpMp != 0;
  integrityEnabled = integrity != 0;
  urlDurationUpdate = durUpd != 0;
  urlRegionUpdate = regUpd != 0;
  systemTimeInject = sysInject != 0;
  sockKeepAlive = (uint8_t)keepAlive;
  PRAVO_LOG("PRAVO_UA_MANUFACTURER = %s", uaManufacturer.c_str());
  PRAVO_LOG("PRAVO_UA_MODEL = %s", uaModel.c_str());
  PRAVO_LOG("PRAVO_UA_CARRIER = %s", uaCarrier.c_str());
  PRAVO_LOG("PRAVO_UA_BRAND = %s", uaBrand.c_str());
  timeRetryDelay = 2;
  ageThresholdHours = 120;
}

void PravoConfig::setNtpServers(const std::vector<std::string> &list) {
  ntpServers.clear();
  for (const auto &s : list) {
    bool seen = false;
    for (const auto &t : ntpServers) seen |= t == s;
    if (!seen && !s.empty()) ntpServers.push_back(s);
  }
  if (ntpServers.empty()) ntpServers.push_back(PRAVO_DEFAULT_NTP_SERVER);
  auto at = [&](size_t i) { return i < ntpServers.size() ? ntpServers[i].c_str() : ""; };
  PRAVO_LOG("Ntp server Size:%zu : %s, %s, %s", ntpServers.size(), at(0), at(1), at(2));
}

void PravoConfig::setPravoServers(const std::vector<std::string> &list) {
  pravoServers = list;
  auto at = [&](size_t i) { return i < pravoServers.size() ? pravoServers[i].c_str() : ""; };
  PRAVO_LOG("PRAVO server: %s %s %s", at(0), at(1), at(2));
}

uint32_t PravoConfig::fileDurationHours() const {
  if (fileDurationSetting != 0) return fileDurationSetting;
  switch (deviceProfileType) {
    case 1:
    case 2: return 168;
    case 3: return 72;
    case 4: return 24;
    default: return 72;
  }
}

std::vector<std::string> PravoConfig::shuffle(std::vector<std::string> list) {
  for (size_t i = 1; i < list.size(); i++) std::swap(list[i], list[prng_next() % (i + 1)]);
  return list;
}

PravoNvItems::PravoNvItems() {
  PRAVO_LOG("open DB file=%s", PRAVO_NV_PATH);
  efs_mkdir("/location", 0770);
  efs_mkdir("/location/readonly", 0770);
  saveItem("pravo_db_opened", "true");
}

std::string PravoNvItems::readItem(const std::string &key) const {
  std::string v;
  if (LocDBIface::get(PRAVO_NV_PATH, key.c_str(), &v) != 0) return "";
  return v;
}

void PravoNvItems::saveItem(const std::string &key, const std::string &value) {
  if (LocDBIface::set(PRAVO_NV_PATH, key.c_str(), value.c_str()) != 0)
    PRAVO_LOG("save NV item name=%s failed", key.c_str());
}

int64_t PravoNvItems::readTime(const std::string &key) const {
  const std::string v = readItem(key);
  if (v.empty()) return -1;
  return (int64_t)loc_util_string_to_uint64(v.c_str());
}

uint32_t PravoNvItems::today() { return (uint32_t)(loc_engine_time_ms(true) / kMsPerDay); }

uint32_t PravoNvItems::getCount(const std::string &name) const {
  if (readItem(name + "_time") != std::to_string(today())) return 0;
  return (uint32_t)loc_util_string_to_uint64(readItem(name + "_num").c_str());
}

void PravoNvItems::incrementCount(const std::string &name) {
  const std::string day = std::to_string(today());
  if (readItem(name + "_time") == day) {
    saveItem(name + "_num", std::to_string(getCount(name) + 1));
  } else {
    saveItem(name + "_time", day);
    saveItem(name + "_num", "1");
  }
}

PravoTimer::PravoTimer(const char *name) : name_(name), timer_(name) { PRAVO_LOG("PravoTimer %s created.", name); }

void PravoTimer::set(uint32_t seconds, Callback callback, void *owner) {
  callback_ = callback;
  owner_ = owner;
  intervalSec_ = seconds;
}

void PravoTimer::expired(void *self) {
  auto *t = static_cast<PravoTimer *>(self);
  PRAVO_LOG("timer %s timeout", t->name_.c_str());
  t->started_ = false;
  if (t->callback_ != nullptr) t->callback_(t->owner_);
}

bool PravoTimer::start(uint32_t seconds) {
  if (seconds > kTimerMaxSec || seconds == 0) {
    PRAVO_LOG("pravo timer [%s] interval %u s refused", name_.c_str(), (unsigned)seconds);
    return false;
  }
  if (seconds > kTimerMs32MaxSec) {
    PRAVO_LOG("pravo timer [%s] interval %u s clamped to %u s", name_.c_str(), (unsigned)seconds,
              (unsigned)kTimerMs32MaxSec);
    seconds = kTimerMs32MaxSec;
  }
  intervalSec_ = seconds;
  started_ = true;
  timer_.set(seconds, &PravoTimer::expired, this);
  timer_.start();
  return true;
}

void PravoTimer::stop() {
  if (started_) {
    PRAVO_LOG("stop timer %s", name_.c_str());
    timer_.stop();
    started_ = false;
  } else {
    PRAVO_LOG("pravo timer [%s] not started yet", name_.c_str());
  }
}
