// The update state record in "t_fota_stat" (fota_api.h): two copies, the
// handle-checked accessors, the start-up queries and the boot probe.
#include <atomic>
#include <cstring>

#include "flash_partition.h"
#include "fota_api.h"
#include "fota_internal.h"
#include "memheap.h"
#include "zelt.h"
#include "zelt_mem.h"

using namespace fota_internal;

namespace {

constexpr uint32_t kCopies = 2;
constexpr uint32_t kSequenceAt = 42 - 42, kAttemptEntryAt = 46 - 42, kAttemptCountAt = 48 - 42;  // in reserved
constexpr uint32_t kProbeAttempts = 10;
constexpr uint8_t kMagic[4] = {'h', 'i', 'g', 'i'};

volatile int g_update_pending;
// The state word of the record in force as this boot last read or wrote
// it: what a status read shows without touching the flash.
std::atomic<int> g_state_seen{YMRA_FOTA_STATE_UNSEEN};

uint32_t sequence(const uint8_t *bytes) { return le32(bytes + 42 + kSequenceAt); }

// The two copies as read: the bytes, whether each could be read and is
// valid. The newest valid one is `best` (-1 none).
struct Copies {
  uint8_t bytes[kCopies][YMRA_FOTA_RECORD_BYTES];
  bool read[kCopies] = {};
  bool valid[kCopies] = {};
  int best = -1;
  uint32_t block = 0;
};

void pick(Copies &c) {
  c.best = -1;
  for (uint32_t k = 0; k < kCopies; k++) {
    if (!c.valid[k]) continue;
    if (c.best < 0 || (int32_t)(sequence(c.bytes[k]) - sequence(c.bytes[c.best])) > 0) c.best = (int)k;
  }
  if (c.read[0] || c.read[1]) g_state_seen = c.best >= 0 ? (int)le16(c.bytes[c.best]) : YMRA_FOTA_STATE_NO_RECORD;
}

bool read_copies(Copies &c) {
  uint32_t size = 0;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_STATUS, &c.block, &size) || size < kCopies * c.block)
    return false;
  bool any = false;
  for (uint32_t k = 0; k < kCopies; k++) {
    c.read[k] = ymra_fota_base_partition_data_read(YMRA_FOTA_PART_STATUS, k * c.block, c.bytes[k],
                                                   YMRA_FOTA_RECORD_BYTES) == 1;
    c.valid[k] = c.read[k] && ymra_fota_state_valid(c.bytes[k]);
    any = any || c.read[k];
  }
  pick(c);
  return any;
}

// Read-modify-write under the API's rules: 3 read, 4 write.
template <typename F>
int32_t change(YMRA_FOTA_HANDLE *h, F fn) {
  if (!begin(h)) return 0;
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return finish(h, false, YMRA_FOTA_RESULT_READ);
  fn(r);
  return finish(h, ymra_fota_state_record_write(&r) == 1, YMRA_FOTA_RESULT_WRITE);
}

template <typename F>
int32_t query(YMRA_FOTA_HANDLE *h, F fn) {
  if (!begin(h)) return 0;
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return finish(h, false, YMRA_FOTA_RESULT_READ);
  fn(r);
  return finish(h, true, 0);
}

// What ymra_fota_state_set resets: the state, its check word, the agent's
// progress words, the checked status and the reserved area (with it the
// count of failed attempts).
void set_state(YMRA_FOTA_STATE_RECORD &r, uint16_t state) {
  r.state = state;
  r.check = (uint16_t)~state;
  r.word_a = r.word_c = r.word_d = 0xFFFF;
  r.checked_status = YMRA_FOTA_CHECKED_NONE;
  r.word_b = 0;
  std::memset(r.reserved, 0xFF, sizeof r.reserved);
}

bool read_state(uint16_t &state) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return false;
  state = r.state;
  return true;
}

}  // namespace

extern "C" {

void ymra_fota_state_encode(const YMRA_FOTA_STATE_RECORD *r, uint8_t out[YMRA_FOTA_RECORD_BYTES]) {
  const uint16_t words[] = {r->state, r->check, r->verbose, r->speed, r->word_a,
                            r->apps_reload, r->word_b, r->word_c, r->skip_restore, r->word_d};
  for (uint32_t i = 0; i < 10; i++) put16(out + 2 * i, words[i]);
  put32(out + 20, r->backup_apps);
  put32(out + 24, r->backup_tz);
  put32(out + 28, r->backup_rpm);
  put32(out + 32, r->backup_tz_devcfg);
  put16(out + 36, r->checked_status);
  put32(out + 38, r->calibration_backup);
  std::memcpy(out + 42, r->reserved, sizeof r->reserved);
  std::memcpy(out + 244, r->magic, sizeof r->magic);
}

void ymra_fota_state_decode(const uint8_t in[YMRA_FOTA_RECORD_BYTES], YMRA_FOTA_STATE_RECORD *r) {
  uint16_t *words[] = {&r->state, &r->check, &r->verbose, &r->speed, &r->word_a,
                       &r->apps_reload, &r->word_b, &r->word_c, &r->skip_restore, &r->word_d};
  for (uint32_t i = 0; i < 10; i++) *words[i] = le16(in + 2 * i);
  r->backup_apps = le32(in + 20);
  r->backup_tz = le32(in + 24);
  r->backup_rpm = le32(in + 28);
  r->backup_tz_devcfg = le32(in + 32);
  r->checked_status = le16(in + 36);
  r->calibration_backup = le32(in + 38);
  std::memcpy(r->reserved, in + 42, sizeof r->reserved);
  std::memcpy(r->magic, in + 244, sizeof r->magic);
}

int ymra_fota_state_valid(const uint8_t in[YMRA_FOTA_RECORD_BYTES]) {
  return std::memcmp(in + 244, kMagic, sizeof kMagic) == 0 && le16(in + 2) == (uint16_t)~le16(in) ? 1 : 0;
}

void ymra_fota_state_defaults(YMRA_FOTA_STATE_RECORD *r, uint32_t calibration_backup) {
  *r = YMRA_FOTA_STATE_RECORD{};
  r->state = YMRA_FOTA_STATE_IDLE;
  r->check = 0x0000;
  r->verbose = 0;
  r->speed = 3;
  r->word_a = 0xFFFF;
  r->apps_reload = 0xFFFF;
  r->word_b = 0;
  r->word_c = 0xFFFF;
  r->skip_restore = 0x3322;
  r->word_d = 0xFFFF;
  r->checked_status = YMRA_FOTA_CHECKED_NONE;
  r->calibration_backup = calibration_backup;
  std::memset(r->reserved, 0xFF, sizeof r->reserved);
  std::memcpy(r->magic, kMagic, sizeof kMagic);
}

int32_t ymra_fota_state_record_read(YMRA_FOTA_STATE_RECORD *r) {
  if (!r) return 0;
  Copies c;
  if (!read_copies(c)) {
    FOTA_LOG_ERROR("Error %d", YMRA_FOTA_RESULT_READ);
    return 0;
  }
  if (c.best >= 0) {
    ymra_fota_state_decode(c.bytes[c.best], r);
    return 1;
  }
  // Neither copy holds a record: the defaults, the calibration backup's
  // offset as the first readable copy has it.
  const uint8_t *any = c.read[0] ? c.bytes[0] : c.bytes[1];
  ymra_fota_state_defaults(r, le32(any + 38));
  return 1;
}

int32_t ymra_fota_state_record_write(const YMRA_FOTA_STATE_RECORD *r) {
  if (!r) return 0;
  Copies c;
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_STATUS, &block, &size)) return 0;
  if (block < YMRA_FOTA_RECORD_BYTES) {
    FOTA_LOG_ERROR("BlockSize too small");
    return 0;
  }
  read_copies(c);
  // The copy that does not hold the newest record takes the new one.
  const uint32_t target = c.best == 0 ? 1 : 0;
  const uint32_t seq = c.best >= 0 ? sequence(c.bytes[c.best]) + 1 : 1;
  auto *buf = static_cast<uint8_t *>(zelt_malloc(block));
  if (!buf) return 0;
  std::memset(buf, 0xFF, block);
  ymra_fota_state_encode(r, buf);
  put32(buf + 42 + kSequenceAt, seq);
  const int32_t ok = ymra_fota_base_partition_block_write(YMRA_FOTA_PART_STATUS, target * block, buf);
  zelt_free(buf);
  if (!ok) FOTA_LOG_ERROR("Error %d", YMRA_FOTA_RESULT_WRITE);
  if (ok) g_state_seen = r->state;
  return ok;
}

int32_t ymra_fota_state_set(YMRA_FOTA_HANDLE *h, uint16_t state) {
  return change(h, [&](YMRA_FOTA_STATE_RECORD &r) { set_state(r, state); });
}

int32_t ymra_fota_state_set_partition(YMRA_FOTA_HANDLE *h, uint16_t state, uint16_t word) {
  return change(h, [&](YMRA_FOTA_STATE_RECORD &r) {
    set_state(r, state);
    r.apps_reload = word;
  });
}

int32_t ymra_fota_state_clear(YMRA_FOTA_HANDLE *h) { return ymra_fota_state_set(h, YMRA_FOTA_STATE_IDLE); }

int32_t ymra_fota_state_get(YMRA_FOTA_HANDLE *h, uint16_t *out) {
  if (!out) return finish(h, false, YMRA_FOTA_RESULT_READ);
  return query(h, [&](const YMRA_FOTA_STATE_RECORD &r) { *out = r.state; });
}

int32_t ymra_fota_state_record_erase(YMRA_FOTA_HANDLE *h) {
  if (!begin(h)) return 0;
  // What a record of 0xFF reads back as: the defaults, with no
  // calibration backup. It goes in as a valid copy, so that it is the
  // newer one and the older copy no longer counts.
  YMRA_FOTA_STATE_RECORD r;
  ymra_fota_state_defaults(&r, 0xFFFFFFFFu);
  return finish(h, ymra_fota_state_record_write(&r) == 1, YMRA_FOTA_RESULT_WRITE);
}

int32_t ymra_fota_state_skip_backup_restore_get(YMRA_FOTA_HANDLE *h, uint16_t *out) {
  if (!out) return finish(h, false, YMRA_FOTA_RESULT_READ);
  return query(h, [&](const YMRA_FOTA_STATE_RECORD &r) { *out = r.skip_restore; });
}

int32_t ymra_fota_state_skip_backup_restore_set(YMRA_FOTA_HANDLE *h, uint16_t value) {
  return change(h, [&](YMRA_FOTA_STATE_RECORD &r) { r.skip_restore = value; });
}

int32_t ymra_fota_state_checked_status_get(YMRA_FOTA_HANDLE *h, uint16_t *out) {
  if (!out) return finish(h, false, YMRA_FOTA_RESULT_READ);
  return query(h, [&](const YMRA_FOTA_STATE_RECORD &r) { *out = r.checked_status; });
}

int32_t ymra_fota_state_checked_status_set(YMRA_FOTA_HANDLE *h, uint16_t value) {
  return change(h, [&](YMRA_FOTA_STATE_RECORD &r) { r.checked_status = value; });
}

int32_t ymra_fota_state_set_offset_partitions(YMRA_FOTA_HANDLE *h, uint32_t apps, uint32_t tz, uint32_t rpm,
                                              uint32_t tz_devcfg) {
  return change(h, [&](YMRA_FOTA_STATE_RECORD &r) {
    r.backup_apps = apps;
    r.backup_tz = tz;
    r.backup_rpm = rpm;
    r.backup_tz_devcfg = tz_devcfg;
  });
}

int32_t ymra_fota_state_get_backup_offset(uint32_t *out) {
  YMRA_FOTA_STATE_RECORD r;
  if (!out || !ymra_fota_state_record_read(&r)) return 0;
  *out = r.calibration_backup;
  return 1;
}

int32_t ymra_fota_state_set_backup_offset(const uint32_t *value) {
  YMRA_FOTA_STATE_RECORD r;
  if (!value || !ymra_fota_state_record_read(&r)) return 0;
  r.calibration_backup = *value;
  return ymra_fota_state_record_write(&r);
}

int32_t ymra_fota_state_attempts_get(uint16_t entry, uint8_t *count) {
  YMRA_FOTA_STATE_RECORD r;
  if (!count || !ymra_fota_state_record_read(&r)) return 0;
  const bool same = le16(r.reserved + kAttemptEntryAt) == entry && r.reserved[kAttemptCountAt] != 0xFF;
  *count = same ? r.reserved[kAttemptCountAt] : 0;
  return 1;
}

int32_t ymra_fota_state_attempts_set(uint16_t entry, uint8_t count) {
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return 0;
  put16(r.reserved + kAttemptEntryAt, entry);
  r.reserved[kAttemptCountAt] = count;
  return ymra_fota_state_record_write(&r);
}

int ymra_fota_state_is_idle(void) {
  uint16_t s = 0;
  return read_state(s) && s == YMRA_FOTA_STATE_IDLE ? 1 : 0;
}

int ymra_fota_state_in_progress(void) {
  uint16_t s = 0;
  return read_state(s) && s <= YMRA_FOTA_STATE_IN_PROGRESS_MAX ? 1 : 0;
}

int ymra_fota_state_word(uint16_t *out) { return out && read_state(*out) ? 1 : 0; }

int ymra_fota_update_pending(void) { return g_update_pending; }
void ymra_fota_set_update_pending(void) { g_update_pending = 1; }

int ymra_fota_state_seen(void) { return g_state_seen; }

// Each attempt opens the partition, reads the first page of each copy's
// block into an uncached buffer and takes the newer valid copy.
int ymra_fota_state_boot_probe(void) {
  for (uint32_t attempt = 0; attempt < kProbeAttempts; attempt++) {
    flash_partition_handle h = nullptr;
    if (flash_partition_open(&h, "0:T_FOTA_STAT") != FLASH_PARTITION_OK) continue;
    flash_partition_info info{};
    zelt_mem_region_t region = nullptr;
    zelt_mem_region_attr_t got{};
    bool done = false;
    if (flash_partition_get_info(h, &info) == FLASH_PARTITION_OK && info.usable_blocks >= kCopies && info.page_kib) {
      const uint32_t page = info.page_kib * 1024;
      const uint32_t pages = page >= YMRA_FOTA_RECORD_BYTES ? 1 : YMRA_FOTA_RECORD_BYTES / page + 1;
      if (zelt_mem_region_create_uncached(&region, kCopies * pages * page, &got) == 0) {
        auto *buf = reinterpret_cast<uint8_t *>(got.virtaddr);
        Copies c;
        for (uint32_t k = 0; k < kCopies; k++) {
          c.read[k] = flash_partition_read_pages(h, k * info.pages_per_block, pages, buf + k * pages * page) ==
                      FLASH_PARTITION_OK;
          if (c.read[k]) std::memcpy(c.bytes[k], buf + k * pages * page, YMRA_FOTA_RECORD_BYTES);
          c.valid[k] = c.read[k] && ymra_fota_state_valid(c.bytes[k]);
        }
        pick(c);
        if (c.best >= 0) {
          done = true;
          if (le16(c.bytes[c.best]) <= YMRA_FOTA_STATE_IN_PROGRESS_MAX) ymra_fota_set_update_pending();
        }
        zelt_mem_region_delete(region);
      }
    }
    flash_partition_close(&h);
    if (done) break;
  }
  return 0;
}

void ymra_fota_state_boot_probe_init(void) { (void)ymra_fota_state_boot_probe(); }

}  // extern "C"
