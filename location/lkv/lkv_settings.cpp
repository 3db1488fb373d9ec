// LKV settings, persistent items and the device identifier.
#include "lkv_settings.h"

#include <cstring>

#include "efs.h"
#include "loc_cfg.h"
#include "loc_clock.h"
#include "loc_db.h"
#include "msg.h"
#include "tee_random.h"
#include "zelt.h"

#define LKV_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kDirMode = 0770;
constexpr uint32_t kPcidFileMode = 0660;
constexpr uint32_t kSaveSettleTicks = 5;  // 50 ms after every item write
constexpr uint32_t kPcidDrawAttempts = 4;

uint64_t g_pcid = 0;

bool blank(const std::string &s) { return s.find_first_not_of(' ') == std::string::npos; }

bool conf_get(const char *path, const char *key, std::string *value) {
  return LocDBIface::get(path, key, value) == 0;
}

uint64_t now_ms() { return loc_engine_time_ms(false); }

}  // namespace

void lkv_make_location_dirs(void) {
  if (efs_mkdir("/location/", kDirMode) != 0) LKV_LOG("mkdir /location/: %d", efs_errno);
  if (efs_mkdir("/location/readonly/", kDirMode) != 0) LKV_LOG("mkdir /location/readonly/: %d", efs_errno);
}

LkvWwanConfig::LkvWwanConfig(const char *conf) {
  const char *path = conf ? conf : LOC_CONF_PATH;
  std::string v;
  if (conf_get(path, "LKVWWAN_INTERVAL", &v)) wait_sec_ = (uint32_t)loc_util_string_to_uint64(v.c_str());
  if (conf_get(path, "LKV_URL", &v)) url_ = v;
  if (conf_get(path, "OEM_ID", &v)) oem_id_ = v;
  if (conf_get(path, "MODEL_ID", &v)) model_id_ = v;
  if (conf_get(path, "LKV_TAG", &v)) tag_ = v;
  if (conf_get(path, "LKV_MCS_POSITIONING_ENABLED", &v)) {
    cs_enabled_ = (uint8_t)loc_util_string_to_uint64(v.c_str());
    LKV_LOG("LKV_MCS_POSITIONING_ENABLED=%u", cs_enabled_);
  }
  if (cs_enabled_ == 1 && (blank(oem_id_) || blank(model_id_))) {
    LKV_LOG("crowd-sourcing off: OEM_ID or MODEL_ID not set");
    cs_enabled_ = 0;
  }
  LKV_LOG("----->check read LKV_Server from %s : %s,LKVWWAN_DATACALLBACK_INTERVAL = %d", path, url_.c_str(),
          (int)wait_sec_);
}

LkvWwanNvItems::LkvWwanNvItems(const char *path) : path_(path) {
  LKV_LOG("open DB file=%s", path_.c_str());
  lkv_make_location_dirs();
  saveItem("pravo_db_opened", "true");
}

LkvWwanNvItems::~LkvWwanNvItems() { saveItem("pravo_db_opened", "false"); }

std::string LkvWwanNvItems::readItem(const char *name) const {
  LKV_LOG("readItem name=%s", name);
  std::string v;
  if (LocDBIface::get(path_.c_str(), name, &v) != 0) return std::string();
  LKV_LOG("item found value=%s", v.c_str());
  return v;
}

void LkvWwanNvItems::saveItem(const char *name, const std::string &value) const {
  LKV_LOG("save NV item name=%s value=%s", name, value.c_str());
  if (LocDBIface::set(path_.c_str(), name, value.c_str()) != 0) LKV_LOG("save NV item %s failed", name);
  zelt_sleep(kSaveSettleTicks);
}

uint64_t LkvWwanNvItems::blacklistTime() const {
  const std::string v = readItem("blacklisttime");
  if (v.empty()) return LKV_BLACKLIST_NOT_SET;
  return loc_util_string_to_uint64(v.c_str());
}

void LkvWwanNvItems::setBlacklistTime(uint64_t durationSec) const {
  const uint64_t until = now_ms() / 1000u + durationSec;
  LKV_LOG("blacklisted until %llu s", (unsigned long long)until);
  saveItem("blacklisttime", std::to_string(until));
}

void LkvWwanNvItems::setRetryAfterTime(uint64_t seconds) const {
  saveItem("retryaftertime", std::to_string(now_ms() + seconds));
}

uint64_t lkv_pcid_get(void) {
  if (g_pcid != 0) return g_pcid;
  uint8_t bytes[8] = {};
  const int64_t size = LocFSIface::size(LKV_PCID_PATH);
  if (size > 0) {
    const uint32_t want = size < 8 ? (uint32_t)size : 8u;
    if (LocFSIface::read(bytes, sizeof bytes, want, LKV_PCID_PATH) != want) LKV_LOG("pcid.data: short read");
    if (size < 8) LKV_LOG("pcid.data: %d bytes", (int)size);
  }
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | bytes[i];
  if (v == 0) {
    for (uint32_t i = 0; i < kPcidDrawAttempts && v == 0; i++) {
      if (vesk_prng_get_data(sizeof bytes, bytes) != 0) break;
      v = 0;
      for (int j = 7; j >= 0; j--) v = v << 8 | bytes[j];
    }
    if (v == 0) {
      LKV_LOG("PCID: no random value");
      return 0;
    }
    lkv_make_location_dirs();
    efs_unlink(LKV_PCID_PATH);
    if (LocFSIface::write(bytes, sizeof bytes, LKV_PCID_PATH, false) != sizeof bytes) LKV_LOG("pcid.data: short write");
    if (efs_chmod(LKV_PCID_PATH, kPcidFileMode) != 0) LKV_LOG("pcid.data chmod: %d", efs_errno);
  }
  g_pcid = v;
  LKV_LOG("PCID %llx", (unsigned long long)v);
  return v;
}

void lkv_pcid_forget(void) { g_pcid = 0; }
