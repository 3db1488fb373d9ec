// Item and pool checks, reference counting and the pool lock.
//
// Reference counts change only under the lock of the pool the item belongs
// to. A reference drop below zero is a double free: the item's last
// recorded operation goes into dsm_crash_note before the system stops, so
// the crash record can be matched with the first free.
#include <cstdlib>
#include <cstring>

#include "memheap.h"
#include "dsmi.h"
#include "err.h"
#include "msg.h"

dsm_crash_note_type dsm_crash_note;

namespace dsmi {
namespace {

const char kSrc[] = "dsmi";
constexpr uintptr_t kLowestPoolAddress = 0x100;
constexpr uint8_t kMaxRefCount = 0xFF;

uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

zelt_mutex_t *new_lock() {
  auto *lock = static_cast<zelt_mutex_t *>(zelt_calloc(1, sizeof(zelt_mutex_t)));
  if (lock != nullptr && zelt_pimutex_init(lock) != ZELT_EOK) {
    zelt_free(lock);
    lock = nullptr;
  }
  return lock;
}

void delete_lock(zelt_mutex_t *lock) {
  if (lock == nullptr) return;
  zelt_pimutex_destroy(lock);
  zelt_free(lock);
}

void check_pool(const dsm_pool_mgmt_table_type *pool) {
  if (pool == nullptr) ERR_FATAL_AT(kSrc, 285, 0, 0, 0);
  if (reinterpret_cast<uintptr_t>(pool) <= kLowestPoolAddress) ERR_FATAL_AT(kSrc, 286, word(pool), 0, 0);
  if (pool->cookie != DSM_POOL_COOKIE) ERR_FATAL_AT(kSrc, 291, word(pool), 0, 0);
}

void verify_item(dsm_item_type *item) {
  if (item->head_cookie != DSM_HEAD_COOKIE) ERR_FATAL_AT(kSrc, 194, word(item), 0, 0);
  check_pool(item->pool);
  uint32_t foot = 0;
  std::memcpy(&foot, foot_cookie(item), sizeof foot);
  if (foot != DSM_FOOT_COOKIE) ERR_FATAL_AT(kSrc, 202, word(item), 0, 0);
  if (!is_duplicate(item) && item->pool->item_size != 0) {
    if (item->data < buffer_start(item) || item->data > buffer_end(item))
      ERR_FATAL_AT(kSrc, 224, word(item), 0, 0);
    if (item->data + item->length > buffer_end(item)) ERR_FATAL_AT(kSrc, 234, word(item), 0, 0);
  }
}

void check_level(uint32_t level) {
  if (level >= DSM_MEM_LEVEL_COUNT) ERR_FATAL_AT(kSrc, 321, level, 0, 0);
}

void check_op(uint32_t op) {
  if (op > DSM_MEM_OP_FREE) ERR_FATAL_AT(kSrc, 351, op, 0, 0);
}

bool ref_add(dsm_item_type *item) {
  if (item == nullptr) ERR_FATAL_AT(kSrc, 376, 0, 0, 0);
  zelt_pimutex_guard guard(item->pool->lock);
  if (item->ref_count == 0) ERR_FATAL_AT(kSrc, 381, word(item), 0, 0);
  // The count is one byte: one more holder would wrap it to "free".
  if (item->ref_count == kMaxRefCount) return false;
  item->ref_count++;
  return true;
}

uint8_t ref_drop_locked(dsm_item_type *item) {
  if (item == nullptr) ERR_FATAL_AT(kSrc, 410, 0, 0, 0);
  if (item->ref_count == 0) {
    dsm_crash_note.item = item;
    dsm_crash_note.trace_file = item->trace_file;
    dsm_crash_note.trace_line = item->trace_line;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "dsm item %p freed twice, last op %s:%u",
                static_cast<void *>(item), item->trace_file ? item->trace_file : "?",
                item->trace_line);
    ERR_FATAL_AT(kSrc, 421, 0, 0, 0);
  }
  return --item->ref_count;
}

void reset_item(dsm_item_type *item) {
  item->link.next_ptr = nullptr;
  item->link.reserved = 0;
  item->next_in_packet = nullptr;
  item->shared_from = nullptr;
  item->data = buffer_start(item);
  item->user_ptr = nullptr;
  item->user_word = 0;
  item->capacity = item->pool->item_size;
  item->length = 0;
  item->kind = 0;
  item->priority = 0;
}

}  // namespace dsmi
