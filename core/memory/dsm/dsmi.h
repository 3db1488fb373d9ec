// Internals shared by the memory-item files: item and pool checks,
// reference counting and the pool lock.
#ifndef DSM_DSMI_H
#define DSM_DSMI_H

#include <cstdint>

#include "dsm.h"

namespace dsmi {

// Start of an item's own data buffer (right after the header).
inline uint8_t *buffer_start(dsm_item_type *item) {
  return reinterpret_cast<uint8_t *>(item) + DSM_ITEM_HEADER_SIZE;
}
inline const uint8_t *buffer_start(const dsm_item_type *item) {
  return reinterpret_cast<const uint8_t *>(item) + DSM_ITEM_HEADER_SIZE;
}
// Bytes from one item's header to the next one's in the pool's array.
inline uint32_t item_stride(const dsm_pool_mgmt_table_type *pool) {
  return pool->item_size + pool->pad_size + DSM_ITEM_HEADER_SIZE + DSM_ITEM_FOOT_SIZE;
}
// One past the item's own data buffer.
inline uint8_t *buffer_end(dsm_item_type *item) { return buffer_start(item) + item->pool->item_size; }
// The item's u32 foot cookie, right after its data buffer (unaligned:
// read and write it with memcpy).
inline uint8_t *foot_cookie(dsm_item_type *item) { return buffer_end(item); }

inline bool is_duplicate(const dsm_item_type *item) { return item->shared_from != nullptr; }

// The item that owns the data this item shows.
inline dsm_item_type *data_owner(dsm_item_type *item) {
  return item->shared_from != nullptr ? item->shared_from : item;
}

// Bytes in front of data within the item's own buffer.
inline uint32_t headroom(dsm_item_type *item) {
  return static_cast<uint32_t>(item->data - buffer_start(item));
}

// Free bytes after the valid data up to the end of the item's own buffer.
inline uint32_t tailroom(dsm_item_type *item) {
  return static_cast<uint32_t>(buffer_end(item) - (item->data + item->length));
}

// Fatal on a wrong head or foot cookie, or data outside the item's buffer.
void verify_item(dsm_item_type *item);
// Fatal on a null, low or invalid pool.
void check_pool(const dsm_pool_mgmt_table_type *pool);
// Fatal on a level identifier of 25 or more / an operation of 2 or more.
void check_level(uint32_t level);
void check_op(uint32_t op);
// Reference counting under the pool lock of the item. ref_add refuses
// (false) when the one-byte count is already at its maximum.
bool ref_add(dsm_item_type *item);
// Drops one reference of an item whose pool lock the caller holds; returns
// the count left. A drop below zero (a double free) is fatal.
uint8_t ref_drop_locked(dsm_item_type *item);

inline void trace(dsm_item_type *item, const char *file, uint32_t line) {
  item->trace_file = file;
  item->trace_line = line;
}

// Header fields as after a fresh allocation or a return to the pool.
void reset_item(dsm_item_type *item);

// Lays out the pool's item at index i (header, filled buffer, cookies) and
// returns it. A pool formats an item only when it first hands it out:
// free-stack slots below the lowest free count so far were never popped,
// so slot i there still means item i, never formatted, and an item pool
// nobody draws from leaves its memory untouched.
dsm_item_type *format_item(dsm_pool_mgmt_table_type *pool, uint32_t i);

// Lock objects of pools and watermark queues: a priority-inheritance
// mutex from the default heap; null when none can be had. The host heap
// serves them until the memory map publishes the firmware's default heap
// area at boot; then these two switch to zelt_calloc / zelt_free.
zelt_mutex_t *new_lock();
void delete_lock(zelt_mutex_t *lock);

}  // namespace dsmi

#endif
