// Allocation and release of memory items, and the packet operations built
// on them (duplicate, prepend, append, split, seek and read).
//
// Ownership: dsm_new_buffer hands the caller one reference; a duplicate
// holds one reference on the item that owns its data. An item returns to
// its pool when its last reference is dropped, and a duplicate's owner when
// the last holder and the last duplicate are gone. Packet contents are not
// locked: one owner at a time changes a packet. Data shared by several
// holders (reference count above 1, or a duplicate) is never written: the
// prepend and append paths take a new item instead.
//
// Locks: only the pool lock of the item's pool, taken for the free stack,
// the level state and reference counts; never two pool locks at once.
#include <algorithm>
#include <cstring>

#include "dsmi.h"
#include "err.h"
#include "msg.h"

namespace {

const char kSrc[] = "dsm";

// On a 64-bit build this keeps the low 32 bits of the address. The result serves as an argument to
// ERR_FATAL_AT and is not turned back into a pointer.
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Pops an item under the pool lock and fires the levels crossed on the way
// down. Null (with a debug message) when the pool is empty.
dsm_item_type *pop_item(dsm_pool_mgmt_table_type *pool, const char *file, uint32_t line) {
  dsmi::check_pool(pool);
  zelt_pimutex_guard guard(pool->lock);
  if (pool->free_count == 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm pool %p empty (%s:%u)",
                static_cast<void *>(pool), file ? file : "?", line);
    return nullptr;
  }
  // A free count above the item count would index past the items the pool owns, so it is fatal
  // before the count is used as a slot.
  if (pool->free_count > pool->item_count) ERR_FATAL_AT(kSrc, 469, word(pool), 0, 0);
  const uint16_t slot = --pool->free_count;
  // Items are formatted on first use. A slot below min_free_count has not been popped before, so
  // its stack entry is not read yet. With free_count and min_free_count both 10, the pop takes
  // slot 9, formats item 9 and lowers the minimum to 9. Once an item is released into slot 9, the
  // next pop finds 9 not below 9 and reads the stack. The minimum must therefore be lowered after
  // this choice, as it is below.
  dsm_item_type *item = slot < pool->min_free_count ? dsmi::format_item(pool, slot) : pool->free_stack[slot];
  if (pool->free_count < pool->low_free_count) pool->low_free_count = pool->free_count;
  if (pool->free_count < pool->min_free_count) pool->min_free_count = pool->free_count;
  // An item waiting in the pool must have no holders; a nonzero count here means somebody still
  // refers to it.
  if (item->ref_count != 0) ERR_FATAL_AT(kSrc, 485, word(item), 0, 0);
  item->ref_count = 1;
  dsmi::trace(item, file, line);
  dsmi::verify_item(item);
  if (pool->level_index >= DSM_MEM_LEVEL_COUNT) ERR_FATAL_AT(kSrc, 506, word(pool), 0, 0);
  // level_index is the highest level currently reached, or -1 below all of them. With thresholds 5
  // and 10 and index 1, dropping to 9 free items fires the callback of level entry 1 and leaves
  // index 0; entry 0 fires at 4. The index moves before the callback, which runs with the pool
  // lock still held.
  while (pool->level_index >= 0 &&
         pool->free_count < pool->levels[pool->level_index].threshold) {
    const dsm_mem_level_entry_type &e = pool->levels[pool->level_index];
    pool->level_index--;
    if (e.down_cb != nullptr) e.down_cb(pool, e.level, DSM_MEM_OP_NEW);
  }
  dsmi::reset_item(item);
  return item;
}

// Drops one reference of the item and, when it was the last, puts the
// item back on its pool's free stack and fires the levels reached on the
// way up. Drop and return happen under one hold of the pool lock.
void release(dsm_item_type *item, const char *file, uint32_t line) {
  if (item == nullptr) ERR_FATAL_AT("dsmi", 410, 0, 0, 0);
  dsm_pool_mgmt_table_type *pool = item->pool;
  if (pool == nullptr) ERR_FATAL_AT(kSrc, 715, word(item), 0, 0);
  dsmi::check_pool(pool);
  zelt_pimutex_guard guard(pool->lock);
  // A nonzero result means other holders remain, so the item must be left as it is: no reset, no
  // fill, no return to the stack.
  if (dsmi::ref_drop_locked(item) != 0) {
    dsmi::trace(item, file, line);
    return;
  }
  dsmi::reset_item(item);
  dsmi::trace(item, file, line);
  std::memset(dsmi::buffer_start(item), DSM_DATA_FILL, pool->item_size);
  // Checked before the push, because a full stack means more items came back than the pool has,
  // and the write below would land past its last slot.
  if (pool->free_count >= pool->item_count) ERR_FATAL_AT(kSrc, 750, word(pool), 0, 0);
  pool->free_stack[pool->free_count++] = item;
  if (pool->free_count > pool->high_free_count) pool->high_free_count = pool->free_count;
  if (pool->level_index + 1 > DSM_MEM_LEVEL_COUNT) ERR_FATAL_AT(kSrc, 756, word(pool), 0, 0);
  // Runs with the pool lock held, after the item is on the free stack, so nobody can pop that item
  // until this function ends.
  if (pool->free_notify_fn != nullptr) pool->free_notify_fn(pool->free_notify_data, item);
  // Mirror of the loop in pop_item: going up fires when the free count reaches the threshold,
  // going down when it falls below it. With a threshold of 10, the return that makes 10 free items
  // fires up_cb and the pop that makes 9 fires down_cb. An entry marked DSM_MEM_LEVEL_EMPTY ends
  // the search.
  while (pool->level_index + 1 < DSM_MEM_LEVEL_COUNT) {
    const dsm_mem_level_entry_type &e = pool->levels[pool->level_index + 1];
    if (e.level == DSM_MEM_LEVEL_EMPTY || pool->free_count < e.threshold) break;
    pool->level_index++;
    if (e.up_cb != nullptr) e.up_cb(pool, e.level, DSM_MEM_OP_FREE);
  }
}

// Walks the whole chain, so the cost grows with the number of items; an empty packet gives null.
dsm_item_type *last_item(dsm_item_type *packet) {
  while (packet != nullptr && packet->next_in_packet != nullptr) packet = packet->next_in_packet;
  return packet;
}

// A new item for a packet, carrying the packet's kind and priority.
dsm_item_type *new_item_like(dsm_pool_mgmt_table_type *pool, const dsm_item_type *like,
                             const char *file, uint32_t line) {
  dsm_item_type *item = dsm_new_buffer(pool, file, line);
  if (item != nullptr && like != nullptr) {
    item->kind = like->kind;
    item->priority = like->priority;
  }
  return item;
}

// Whether bytes may be written into the item's own buffer: one holder, own
// data, a pool with a data size.
bool writable(const dsm_item_type *item) {
  // An item with live duplicates fails the first test, because each duplicate adds a reference to
  // it. A duplicate fails the second even when it has a single holder, since its bytes belong to
  // another item.
  return item->ref_count == 1 && item->shared_from == nullptr && item->pool->item_size != 0;
}

// A duplicate item showing length bytes of src's data from offset on;
// null when the duplicate pool is empty or the owner's count is full.
dsm_item_type *make_duplicate(dsm_pool_mgmt_table_type *dup_pool, dsm_item_type *src,
                              uint32_t offset, uint32_t length, const char *file,
                              uint32_t line) {
  // The reference goes on the item data_owner returns, and that same item is stored in
  // shared_from, so dsm_free_buffer later drops exactly the count added here, also when src is
  // itself a duplicate.
  dsm_item_type *owner = dsmi::data_owner(src);
  if (owner->ref_count == 0) ERR_FATAL_AT(kSrc, 1151, word(src), 0, 0);
  dsm_item_type *dup = dsm_new_buffer(dup_pool, file, line);
  if (dup == nullptr) return nullptr;
  // The duplicate is taken first and linked to the owner last. If the count cannot be raised, the
  // new item still has no shared_from, so freeing it does not drop a reference that was never
  // added.
  if (!dsmi::ref_add(owner)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm item %p: reference count full",
                static_cast<void *>(owner));
    dsm_free_buffer(dup, file, line);
    return nullptr;
  }
  dup->shared_from = owner;
  dup->data = src->data + offset;
  dup->length = static_cast<uint16_t>(length);
  // Capacity equals length, which leaves a duplicate no tailroom; dsm_split keeps this rule when
  // it shortens one.
  dup->capacity = static_cast<uint16_t>(length);
  return dup;
}

}  // namespace

extern "C" dsm_item_type *dsm_new_buffer(dsm_pool_mgmt_table_type *pool, const char *file,
                                         uint32_t line) {
  return pop_item(pool, file, line);
}

extern "C" dsm_item_type *dsm_new_buffer_offset(dsm_pool_mgmt_table_type *pool, uint16_t offset,
                                                const char *file, uint32_t line) {
  dsmi::check_pool(pool);
  // An offset equal to the item size is accepted and gives an item with no room behind data.
  if (pool->item_size < offset) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm pool %p: offset %u beyond item size %u",
                static_cast<void *>(pool), offset, pool->item_size);
    return nullptr;
  }
  dsm_item_type *item = pop_item(pool, file, line);
  if (item == nullptr) return nullptr;
  item->data += offset;
  // Capacity counts from data to the end of the buffer, so it shrinks by what data advances. A
  // capacity of 128 with offset 28 becomes 100, and the 28 bytes in front become headroom for
  // later prepends.
  item->capacity = static_cast<uint16_t>(item->capacity - offset);
  return item;
}

extern "C" dsm_item_type *dsm_new_buffer_by_size(dsm_pool_mgmt_table_type *pool, uint32_t size,
                                                 int fallback, const char *file,
                                                 uint32_t line) {
  // The size matters for the small and large pools alone; with another pool it is ignored.
  if (pool != DSM_SMALL_ITEM_POOL && pool != DSM_LARGE_ITEM_POOL) {
    return dsm_new_buffer(pool, file, line);
  }
  if (size > DSM_BY_SIZE_SMALL_MAX) {
    dsm_item_type *item = dsm_new_buffer(DSM_LARGE_ITEM_POOL, file, line);
    // The two directions differ: a large request falls back to the small pool only when fallback
    // is exactly 1, while a small request below tries the large pool whatever fallback says. The
    // size merely picks the pool, so after a fallback the caller must look at the item's capacity
    // before relying on it.
    if (item == nullptr && fallback == 1) item = dsm_new_buffer(DSM_SMALL_ITEM_POOL, file, line);
    return item;
  }
  dsm_item_type *item = dsm_new_buffer(DSM_SMALL_ITEM_POOL, file, line);
  if (item == nullptr) item = dsm_new_buffer(DSM_LARGE_ITEM_POOL, file, line);
  return item;
}

extern "C" dsm_item_type *dsm_free_buffer(dsm_item_type *item, const char *file, uint32_t line) {
  if (item == nullptr) return nullptr;
  dsmi::verify_item(item);
  // Read before the releases, since afterwards the item may be back in its pool and reset or
  // handed out again.
  dsm_item_type *rest = item->next_in_packet;
  if (item->shared_from != nullptr) {
    // The owner's release finishes before the item's own begins, so the two pool locks are taken
    // in turn and not nested.
    release(item->shared_from, file, line);
    item->shared_from = nullptr;
  }
  release(item, file, line);
  return rest;
}

// Advances by the pointer dsm_free_buffer returns and so does not touch an item after giving it
// up. The caller's pointer ends null, which makes a second call harmless.
extern "C" void dsm_free_packet(dsm_item_type **packet, const char *file, uint32_t line) {
  if (packet == nullptr) return;
  dsm_item_type *item = *packet;
  while (item != nullptr) item = dsm_free_buffer(item, file, line);
  *packet = nullptr;
}

extern "C" uint32_t dsm_length_packet(const dsm_item_type *packet) {
  uint32_t total = 0;
  for (; packet != nullptr; packet = packet->next_in_packet) total += packet->length;
  return total;
}

// Moves the items of *tail without copying: on success *head owns the whole chain and *tail is
// null. On the early return both pointers keep their values.
extern "C" void dsm_chain_append(dsm_item_type **head, dsm_item_type **tail, const char *file,
                                 uint32_t line) {
  // Appending a packet to itself would close a loop.
  if (head == nullptr || tail == nullptr || *tail == nullptr || head == tail || *head == *tail) return;
  dsmi::trace(*tail, file, line);
  if (*head == nullptr) {
    *head = *tail;
  } else {
    last_item(*head)->next_in_packet = *tail;
  }
  *tail = nullptr;
}

// Shows a byte range of src through new duplicates without copying data. With items of 100, 50 and
// 80 bytes, offset 120 and length 60, the first item is skipped, leaving offset 20; the second
// gives 30 bytes and the third 30. The result is the number of bytes covered, which is less than
// length when src ends or no duplicate can be made; duplicates made until then stay in *dup.
extern "C" uint32_t dsm_share_packet(dsm_item_type **dup, dsm_pool_mgmt_table_type *dup_pool,
                                     dsm_item_type *src, uint32_t offset, uint32_t length,
                                     const char *file, uint32_t line) {
  if (length == 0 || src == nullptr || dup == nullptr) return 0;
  while (src != nullptr && src->length <= offset) {
    if (src->ref_count == 0) ERR_FATAL_AT(kSrc, 1096, word(src), 0, 0);
    offset -= src->length;
    src = src->next_in_packet;
  }
  // New duplicates go behind whatever *dup already holds, so *dup must be null or a valid packet
  // on entry.
  dsm_item_type **link = dup;
  while (*link != nullptr) link = &(*link)->next_in_packet;
  uint32_t done = 0;
  while (src != nullptr && done < length) {
    if (src->ref_count == 0) ERR_FATAL_AT(kSrc, 1121, word(src), 0, 0);
    const uint32_t take = std::min<uint32_t>(src->length - offset, length - done);
    // An empty item inside the range yields no duplicate.
    if (take > 0) {
      dsm_item_type *d = make_duplicate(dup_pool, src, offset, take, file, line);
      if (d == nullptr) break;
      d->user_ptr = src->user_ptr;
      d->kind = src->kind;
      d->priority = src->priority;
      *link = d;
      link = &d->next_in_packet;
      done += take;
    }
    // The offset applies to the first item used; later ones are shown from their start.
    offset = 0;
    src = src->next_in_packet;
  }
  return done;
}

// Copies bytes to the end of the packet, filling the last item before taking more from the pool. A
// null src adds length without writing, leaving the bytes for the caller to fill. When the pool
// runs dry the bytes already added stay in the packet and their count is returned.
extern "C" uint32_t dsm_append(dsm_item_type **packet, const void *src, uint32_t length,
                               dsm_pool_mgmt_table_type *pool, const char *file,
                               uint32_t line) {
  if (packet == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm_append: null packet address (%s:%u)",
                file ? file : "?", line);
    return 0;
  }
  const auto *bytes = static_cast<const uint8_t *>(src);
  // Kept as the model for new items, so each one gets the kind and priority of the packet's first
  // item.
  const dsm_item_type *head = *packet;
  dsm_item_type *last = last_item(*packet);
  uint32_t done = 0;
  while (done < length) {
    if (last == nullptr || !writable(last) || dsmi::tailroom(last) == 0) {
      dsm_item_type *item = new_item_like(pool, head, file, line);
      if (item == nullptr) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm_append: %u of %u bytes to packet %p",
                    done, length, static_cast<void *>(*packet));
        return done;
      }
      if (item->capacity == 0) {
        // A pool without data size can never take bytes.
        dsm_free_buffer(item, file, line);
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm_append: pool %p has no data",
                    static_cast<void *>(pool));
        return done;
      }
      if (last == nullptr) {
        *packet = item;
        head = item;
      } else {
        last->next_in_packet = item;
      }
      last = item;
    }
    // Appending 300 bytes to an item with tailroom 40, from a pool of 128-byte items, runs as 40,
    // 128, 128 and 4. Bounding n by the tailroom also keeps the new length within the capacity, so
    // the 16-bit cast loses nothing.
    const uint32_t n = std::min(dsmi::tailroom(last), length - done);
    if (bytes != nullptr) std::memcpy(last->data + last->length, bytes + done, n);
    last->length = static_cast<uint16_t>(last->length + n);
    dsmi::trace(last, file, line);
    done += n;
  }
  return done;
}

extern "C" uint32_t dsm_prepend(dsm_item_type **packet, const void *src, uint32_t length,
                                dsm_pool_mgmt_table_type *pool, const char *file,
                                uint32_t line) {
  if (packet == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm_prepend: null packet address (%s:%u)",
                file ? file : "?", line);
    return 0;
  }
  if (length == 0) return 0;
  dsm_item_type *head = *packet;
  // The headroom is used only if all the bytes fit; otherwise they go into new items in front.
  // dsm_prepend_packed is the variant that divides the bytes between both.
  if (head != nullptr && writable(head) && dsmi::headroom(head) >= length) {
    head->data -= length;
    head->length = static_cast<uint16_t>(head->length + length);
    // Length and capacity grow by the same amount, so the tailroom does not change.
    head->capacity = static_cast<uint16_t>(head->capacity + length);
    if (src != nullptr) std::memcpy(head->data, src, length);
    dsmi::trace(head, file, line);
    return length;
  }
  dsm_item_type *front = new_item_like(pool, head, file, line);
  if (front == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm_prepend: no item for packet %p",
                static_cast<void *>(head));
    return 0;
  }
  // The front is built as a packet of its own, growing to several items if needed, and is joined
  // to *packet only once it holds bytes.
  const uint32_t placed = dsm_append(&front, src, length, pool, file, line);
  if (placed == 0) {
    // Nothing fitted (a pool without data size): leave the packet as it was.
    dsm_free_packet(&front, file, line);
    return 0;
  }
  // This leaves *packet null, having moved its items behind front, so the assignment that follows
  // is what gives the caller the joined packet. For an empty packet the call does nothing and
  // front stands alone.
  dsm_chain_append(&front, packet, file, line);
  *packet = front;
  return placed;
}

extern "C" uint32_t dsm_prepend_packed(dsm_item_type **packet, const void *src,
                                       uint32_t length, dsm_pool_mgmt_table_type *pool,
                                       const char *file, uint32_t line) {
  if (packet == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                "dsm_prepend_packed: null packet address (%s:%u)", file ? file : "?", line);
    return 0;
  }
  const auto *bytes = static_cast<const uint8_t *>(src);
  dsm_item_type *head = *packet;
  uint32_t remaining = length;
  // The last bytes of the source go into the head item's headroom.
  if (head != nullptr && writable(head)) {
    // The source is consumed from its back, because its last byte must sit directly before the
    // packet's present first byte. With 50 bytes and headroom 20, bytes 30 to 49 go here and 30
    // remain.
    const uint32_t n = std::min(dsmi::headroom(head), remaining);
    if (n > 0) {
      head->data -= n;
      head->length = static_cast<uint16_t>(head->length + n);
      head->capacity = static_cast<uint16_t>(head->capacity + n);
      if (bytes != nullptr) std::memcpy(head->data, bytes + (remaining - n), n);
      dsmi::trace(head, file, line);
      remaining -= n;
    }
  }
  if (remaining == 0) return length;
  dsmi::check_pool(pool);
  dsm_item_type *front = nullptr;
  // A pool without data size would make the remainder below divide by zero; it is handled like an
  // empty pool instead.
  if (pool->item_size != 0) {
    // The odd part goes into the first item, pushed to the end of its buffer, so that the items
    // behind it are full. With 300 bytes left and 128-byte items, part is 44 and offset 84: the
    // items hold 44, 128 and 128 bytes, and the 84 bytes in front remain as headroom for the next
    // prepend.
    const uint32_t part = remaining % pool->item_size;
    const uint16_t offset = static_cast<uint16_t>(part == 0 ? 0 : pool->item_size - part);
    front = dsm_new_buffer_offset(pool, offset, file, line);
  }
  if (front == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm_prepend_packed: no item for packet %p",
                static_cast<void *>(head));
    // Bytes already put into the headroom stay in the packet and are counted.
    return length - remaining;
  }
  // dsm_new_buffer_offset knows nothing of the packet, so kind and priority are copied here;
  // dsm_append then passes them from front to the items it adds.
  if (head != nullptr) {
    front->kind = head->kind;
    front->priority = head->priority;
  }
  // What remains is the beginning of the source, so bytes is passed without an offset.
  const uint32_t placed = dsm_append(&front, bytes, remaining, pool, file, line);
  dsm_chain_append(&front, packet, file, line);
  *packet = front;
  return length - remaining + placed;
}

// This and the two wrappers below return the low 16 bits of the count, so the result is exact for
// lengths up to 65535.
extern "C" uint16_t dsm_share_packet_u16(dsm_item_type **dup, dsm_pool_mgmt_table_type *dup_pool,
                                         dsm_item_type *src, uint32_t offset, uint32_t length,
                                         const char *file, uint32_t line) {
  return static_cast<uint16_t>(dsm_share_packet(dup, dup_pool, src, offset, length, file, line));
}

extern "C" uint16_t dsm_prepend_u16(dsm_item_type **packet, const void *src, uint32_t length,
                                    dsm_pool_mgmt_table_type *pool, const char *file,
                                    uint32_t line) {
  return static_cast<uint16_t>(dsm_prepend(packet, src, length, pool, file, line));
}

extern "C" uint16_t dsm_append_u16(dsm_item_type **packet, const void *src, uint32_t length,
                                   dsm_pool_mgmt_table_type *pool, const char *file,
                                   uint32_t line) {
  return static_cast<uint16_t>(dsm_append(packet, src, length, pool, file, line));
}

// Cuts the packet after offset bytes and returns how many bytes stay in *packet. With items of 100
// and 50 bytes and offset 120, the second item is cut to 20 bytes, the tail is a duplicate showing
// its other 30, and 120 is returned. *tail must be null on entry. It stays null when the offset
// reaches the packet's end or no duplicate can be made; in the latter case the full packet length
// is returned.
extern "C" uint32_t dsm_split(dsm_item_type **packet, dsm_item_type **tail, uint32_t offset,
                              dsm_pool_mgmt_table_type *dup_pool, const char *file,
                              uint32_t line) {
  if (packet == nullptr) ERR_FATAL_AT(kSrc, 2930, 0, 0, 0);
  if (tail == nullptr) ERR_FATAL_AT(kSrc, 2931, 0, 0, 0);
  if (*tail != nullptr) ERR_FATAL_AT(kSrc, 2939, word(*tail), 0, 0);
  if (*packet == nullptr) return 0;

  dsm_item_type *prev = nullptr;
  dsm_item_type *item = *packet;
  uint32_t kept = 0;
  // Passes over items that lie wholly before the split point; an item ending exactly there is
  // passed too, which leaves offset 0 and needs no duplicate.
  while (item != nullptr && item->length <= offset) {
    if (item->ref_count == 0) ERR_FATAL_AT(kSrc, 2973, word(item), 0, 0);
    offset -= item->length;
    kept += item->length;
    prev = item;
    item = item->next_in_packet;
  }
  if (item == nullptr) return kept;  // the split point is at or past the end
  if (item->ref_count == 0) ERR_FATAL_AT(kSrc, 2989, word(item), 0, 0);

  if (offset == 0) {
    // At an item boundary the tail takes the rest of the chain.
    if (prev == nullptr) {
      *packet = nullptr;
    } else {
      prev->next_in_packet = nullptr;
    }
    *tail = item;
    dsmi::trace(item, file, line);
    return kept;
  }

  // Made before the packet is touched, so a failure leaves the chain whole.
  dsm_item_type *dup =
      make_duplicate(dup_pool, item, offset, item->length - offset, file, line);
  if (dup == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm_split: no duplicate for packet %p",
                static_cast<void *>(*packet));
    return dsm_length_packet(*packet);
  }
  dsm_item_type *first = *packet;
  dup->kind = first->kind;
  dup->user_ptr = first->user_ptr;
  // The duplicate must take over the following items before the next line cuts them off from item.
  dup->next_in_packet = item->next_in_packet;
  item->next_in_packet = nullptr;
  // The bytes past the new length now belong to the tail's view. Since the duplicate holds a
  // reference on their owner, writable refuses this item and dsm_append takes a new one instead of
  // overwriting them.
  item->length = static_cast<uint16_t>(offset);
  if (dsmi::is_duplicate(item)) item->capacity = static_cast<uint16_t>(offset);
  dsmi::trace(item, file, line);
  *tail = dup;
  return kept + offset;
}

// Moves the position *packet and *offset forward to the item holding that byte and, if asked,
// reads from there. On success the position is at the start of the data read, not behind it. A
// result of 0 leaves the position as it was. A null length means seek only.
extern "C" int dsm_seek_read(dsm_item_type **packet, uint32_t *offset, void *dest,
                             uint32_t *length) {
  if (packet == nullptr || offset == nullptr) ERR_FATAL_AT(kSrc, 2757, 0, 0, 0);
  if (length != nullptr && dest == nullptr) ERR_FATAL_AT(kSrc, 2758, 0, 0, 0);
  dsm_item_type *item = *packet;
  uint32_t off = *offset;
  while (item != nullptr && item->length <= off) {
    off -= item->length;
    item = item->next_in_packet;
  }
  if (item == nullptr) {
    if (length != nullptr) *length = 0;
    return 0;
  }
  if (dest != nullptr && length != nullptr) {
    auto *out = static_cast<uint8_t *>(dest);
    uint32_t copied = 0;
    // The copy walks with its own item and offset, so that item and off still mark the start when
    // they are stored below.
    const dsm_item_type *it = item;
    uint32_t at = off;
    while (it != nullptr && copied < *length) {
      const uint32_t n = std::min<uint32_t>(it->length - at, *length - copied);
      std::memcpy(out + copied, it->data + at, n);
      copied += n;
      at = 0;
      it = it->next_in_packet;
    }
    // A short read counts as failure but reports what was copied: items of 100 and 50 bytes,
    // offset 120 and *length 40 give 30 bytes in dest, *length 30 and result 0.
    if (copied < *length) {
      *length = copied;
      return 0;
    }
  }
  *packet = item;
  *offset = off;
  return 1;
}

// Copies across item borders without changing the packet or a position. Unlike dsm_seek_read, it
// reports a short read simply as a smaller count, which is 0 when offset lies at or past the end.
extern "C" uint32_t dsm_read_packet(const dsm_item_type *packet, uint32_t offset, void *dest,
                                    uint32_t length) {
  if (dest == nullptr) return 0;
  auto *out = static_cast<uint8_t *>(dest);
  while (packet != nullptr && packet->length <= offset) {
    offset -= packet->length;
    packet = packet->next_in_packet;
  }
  uint32_t copied = 0;
  while (packet != nullptr && copied < length) {
    const uint32_t n = std::min<uint32_t>(packet->length - offset, length - copied);
    std::memcpy(out + copied, packet->data + offset, n);
    copied += n;
    offset = 0;
    packet = packet->next_in_packet;
  }
  return copied;
}

// False means that the packet has no byte at offset, or that dest is null; *dest is then left
// unwritten.
extern "C" bool dsm_peek_byte(const dsm_item_type *packet, uint32_t offset, uint8_t *dest) {
  if (dest == nullptr) return false;
  return dsm_read_packet(packet, offset, dest, 1) == 1;
}
