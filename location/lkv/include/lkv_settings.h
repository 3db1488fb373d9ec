/*
 * The LKV WWAN client's small companions: its settings from
 * "/location/location.conf" (LkvWwanConfig), its persistent items in the
 * key database "/location/readonly/lkvwwan_nv_items.db" (LkvWwanNvItems:
 * the server's blacklist and retry times), the one-shot data-call retry
 * timer (LkvWwanTimer) and the device identifier PCID.
 *
 * Decisions:
 *  - PCID: 64 bits from the secure random service (two modules must never
 *    draw the same identifier, which seeding from the clocks allowed), kept
 *    as its little-endian memory image in "/location/pcid.data", mode
 *    0660; the folders it and the item file live in are made 0770. A value
 *    of 0 means "not known yet": a draw of 0 is drawn again, and a failed
 *    draw gives 0 and writes nothing.
 *  - The default server URL is the deployment's; LKV_URL overrides it.
 *  - The retry-after item keeps the sum of the engine clock in ms and the
 *    server's seconds, as the item has always been written; only the
 *    blacklist time holds the next request back.
 *
 * Threads: the configuration is read once per client life on the adapter
 * task. The item file is written from the adapter task and the HTTP
 * client's thread; the key database rewrites it whole and renames it over,
 * so a reader never sees a cut file. The PCID in memory is set once.
 */
#ifndef LKV_SETTINGS_H
#define LKV_SETTINGS_H

#include <stdint.h>

#include <string>

#include "loc_timer.h"

#define LKV_NV_ITEMS_PATH "/location/readonly/lkvwwan_nv_items.db"
#define LKV_PCID_PATH "/location/pcid.data"
#define LKV_DEFAULT_URL "https://lkv.test"
#define LKV_BLACKLIST_NOT_SET 0x00000000FFFFFFFFull

class LkvWwanConfig {
 public:
  /* Reads conf (normally LOC_CONF_PATH). */
  explicit LkvWwanConfig(const char *conf = nullptr);
  uint32_t dataCallWaitSec() const { return wait_sec_; }
  const std::string &url() const { return url_; }
  const std::string &oemId() const { return oem_id_; }
  const std::string &modelId() const { return model_id_; }
  const std::string &tag() const { return tag_; }
  uint8_t crowdSourcing() const { return cs_enabled_; }
  uint32_t retryIntervalSec() const { return retry_sec_; }
  uint32_t attemptLimit() const { return attempts_; }

 private:
  uint32_t wait_sec_ = 10;
  std::string url_ = LKV_DEFAULT_URL;
  std::string oem_id_ = " ";
  std::string model_id_ = " ";
  std::string tag_ = "lkvclientv4";
  uint8_t cs_enabled_ = 1;
  uint32_t retry_sec_ = 1;
  uint32_t attempts_ = 5;
};

class LkvWwanNvItems {
 public:
  explicit LkvWwanNvItems(const char *path = LKV_NV_ITEMS_PATH);
  ~LkvWwanNvItems();
  std::string readItem(const char *name) const;
  void saveItem(const char *name, const std::string &value) const;
  /* Seconds of the engine clock, or LKV_BLACKLIST_NOT_SET. */
  uint64_t blacklistTime() const;
  void setBlacklistTime(uint64_t durationSec) const;
  void setRetryAfterTime(uint64_t seconds) const;

 private:
  std::string path_;
};

/* The data-call retry timer: fires once per start. */
class LkvWwanTimer : public LocUtilTimer {
 public:
  explicit LkvWwanTimer(const std::string &name) : LocUtilTimer(name) {}
};

/* The identifier (0 when none could be made). */
uint64_t lkv_pcid_get(void);
/* Forgets the identifier in memory (tests: a new boot). */
void lkv_pcid_forget(void);

/* Creates "/location/" and "/location/readonly/" (0770). */
void lkv_make_location_dirs(void);

#endif
