// Shared event log and image version table.
//
// The log's three items (entry array, index word, wrap counter) live in the
// default area and are written by every processor; lock 2 serialises the
// writers (this processor's spinlock mutex and hardware mutex 2). The
// descriptors below are written once by smem_log_init on the start-up
// thread.
#include <algorithm>
#include <cstring>

#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "smem.h"
#include "smem_log.h"

namespace {

constexpr const char *kFile = "smem_log";
constexpr uint32_t kNoItem = 498;
constexpr uint32_t kLogCount = 2;
constexpr uint32_t kSecondRecordBits = 0x90000000u;  // bits 31 and 28

struct LogDesc {
  uint8_t hold_lock;
  uint32_t entries;
  uint16_t buffer_item;
  uint16_t index_item;
  uint16_t wrap_item;
  uint32_t spinlock;
  uint8_t *buffer;
  uint8_t *write_index;
  uint8_t *wrap_count;
};

LogDesc g_logs[kLogCount] = {
    {1, SMEM_LOG_ENTRIES, SMEM_LOG_ITEM_EVENTS, SMEM_LOG_ITEM_INDEX, SMEM_LOG_ITEM_WRAP,
     SMEM_LOCK_LOG, nullptr, nullptr, nullptr},
    {1, SMEM_LOG_ENTRIES, 407, 405, 406, SMEM_LOCK_LOG, nullptr, nullptr, nullptr},
};

uint32_t timestamp() { return (uint32_t)hw_clock_now(); }

// The lock a caller may ask for instead of the spinlock (the shared-memory
// service registers it); none: the spinlock serves.
smem_log_lock_fn g_cb_lock = nullptr, g_cb_unlock = nullptr;

void take(const LogDesc &l, bool callback) {
  if (callback && g_cb_lock) g_cb_lock(l.spinlock);
  else smem_spin_lock(l.spinlock);
}
void give(const LogDesc &l, bool callback) {
  if (callback && g_cb_unlock) g_cb_unlock(l.spinlock);
  else smem_spin_unlock(l.spinlock);
}

// Takes the next slot under the lock; returns it, or entries when the index
// was out of range (it is reset without writing).
uint32_t next_slot(LogDesc &l) {
  const uint32_t i = smem_shared_load32(l.write_index);
  uint32_t next = i + 1;
  if (next >= l.entries) {
    next = 0;
    if (l.wrap_count) smem_shared_store32(l.wrap_count, smem_shared_load32(l.wrap_count) + 1);
  }
  smem_shared_store32(l.write_index, next);
  return i;
}

void write_entry(LogDesc &l, uint32_t slot, uint32_t id, uint32_t ts, uint32_t a, uint32_t b,
                 uint32_t c) {
  uint8_t *e = l.buffer + slot * SMEM_LOG_ENTRY_SIZE;
  smem_put32(e, id);
  smem_put32(e + 4, ts);
  smem_put32(e + 8, a);
  smem_put32(e + 12, b);
  smem_put32(e + 16, c);
}

LogDesc *open_log(uint32_t log) {
  if (log >= kLogCount || g_logs[log].buffer == nullptr || g_logs[log].write_index == nullptr)
    return nullptr;
  return &g_logs[log];
}

// Copies text after the first '=' (or all of it) into a field of n bytes,
// cut to n - 1 characters and NUL-terminated.
void put_text(uint8_t *field, size_t n, const char *constant) {
  const char *eq = std::strchr(constant, '=');
  const char *v = eq ? eq + 1 : constant;
  const size_t len = std::min(std::strlen(v), n - 1);
  std::memcpy(field, v, len);
  field[len] = 0;
}

#ifndef FW_IMAGE_VERSION
#define FW_IMAGE_VERSION "IMAGE_VERSION_STRING=MPSS.AP.1.0-appsimage"
#endif
#ifndef FW_IMAGE_VARIANT
#define FW_IMAGE_VARIANT "IMAGE_VARIANT_STRING=APPS.host"
#endif
#ifndef FW_VENDOR_BUILD
#define FW_VENDOR_BUILD "OEM_IMAGE_VERSION_STRING=appsimage"
#endif

}  // namespace

extern "C" {

void smem_log_init(void) {
  LogDesc &l = g_logs[0];
  l.buffer = static_cast<uint8_t *>(smem_alloc(l.buffer_item, l.entries * SMEM_LOG_ENTRY_SIZE));
  l.write_index = static_cast<uint8_t *>(smem_alloc(l.index_item, 4));
  l.wrap_count = l.wrap_item == kNoItem ? nullptr : static_cast<uint8_t *>(smem_alloc(l.wrap_item, 4));
  if (l.buffer == nullptr || l.write_index == nullptr)
    ERR_FATAL_AT(kFile, 98, l.buffer_item, l.index_item, 0);
}

void smem_log_event(uint32_t log, uint32_t event_id, uint32_t d1, uint32_t d2, uint32_t d3) {
  LogDesc *l = open_log(log);
  if (l == nullptr) return;
  const uint32_t ts = timestamp();
  smem_spin_lock(l->spinlock);
  const uint32_t slot = next_slot(*l);
  if (!l->hold_lock) smem_spin_unlock(l->spinlock);
  if (slot < l->entries) write_entry(*l, slot, event_id | SMEM_LOG_EVENT_BIT, ts, d1, d2, d3);
  if (l->hold_lock) smem_spin_unlock(l->spinlock);
}

void smem_log_event6(uint32_t log, uint32_t event_id, uint32_t d1, uint32_t d2, uint32_t d3,
                     uint32_t d4, uint32_t d5, uint32_t d6) {
  smem_event_log_write(log, event_id, 0, d1, d2, d3, d4, d5, d6, 0);
}

// One event in two entries: the index moves by two at once, so the pair is
// reserved in one step, and an index left out of range is reset without
// writing either entry.
void smem_event_log_write(uint32_t log, uint32_t event_id, uint32_t reserved, uint32_t a1, uint32_t a2,
                          uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t use_callback_lock) {
  (void)reserved;
  LogDesc *l = open_log(log);
  if (l == nullptr) return;
  const uint32_t ts = timestamp();
  const bool cb = use_callback_lock != 0;
  take(*l, cb);
  const uint32_t i = smem_shared_load32(l->write_index);
  uint32_t next = i + 2;
  if (next >= l->entries) {
    next -= l->entries;
    if (l->wrap_count) smem_shared_store32(l->wrap_count, smem_shared_load32(l->wrap_count) + 1);
    if (next >= l->entries) next = 0;
  }
  smem_shared_store32(l->write_index, next);
  if (!l->hold_lock) give(*l, cb);
  if (i < l->entries) {
    write_entry(*l, i, event_id | SMEM_LOG_EVENT_BIT, ts, a1, a2, a3);
    write_entry(*l, i + 1 == l->entries ? 0 : i + 1, event_id | kSecondRecordBits, ts, a4, a5, a6);
  }
  if (l->hold_lock) give(*l, cb);
}

void smem_log_lock_callbacks_set(smem_log_lock_fn lock, smem_log_lock_fn unlock) {
  g_cb_lock = lock;
  g_cb_unlock = unlock;
}

uint32_t smem_image_version_set(uint32_t row) {
  static uint8_t *table = nullptr;
  uint32_t size = 0;
  if (table == nullptr) table = static_cast<uint8_t *>(smem_get_addr(SMEM_IMAGE_VERSION_TABLE, &size));
  else size = SMEM_IMAGE_VERSION_TABLE_SIZE;
  if (table == nullptr) return SMEM_IMAGE_VERSION_NO_TABLE;
  if (size != SMEM_IMAGE_VERSION_TABLE_SIZE) {
    table = nullptr;
    return SMEM_IMAGE_VERSION_BAD_SIZE;
  }
  if (row >= SMEM_IMAGE_VERSION_ROWS) return SMEM_IMAGE_VERSION_BAD_ROW;
  uint8_t r[SMEM_IMAGE_VERSION_ROW_SIZE] = {};
  r[0] = (uint8_t)('0' + row / 10);
  r[1] = (uint8_t)('0' + row % 10);
  r[2] = ':';
  put_text(r + 3, 72, FW_IMAGE_VERSION);
  put_text(r + 75, 20, FW_IMAGE_VARIANT);
  r[95] = ':';
  put_text(r + 96, 32, FW_VENDOR_BUILD);
  std::memcpy(table + row * SMEM_IMAGE_VERSION_ROW_SIZE, r, sizeof r);
  return SMEM_IMAGE_VERSION_OK;
}

void image_vers_init(void) { (void)smem_image_version_set(SMEM_IMAGE_VERSION_APPS_ROW); }

}  // extern "C"
