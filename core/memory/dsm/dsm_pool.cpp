// Pool creation, memory levels and statistics.
//
// Layout of a pool's memory: the item array starts at the memory aligned up
// to 64, plus the lead and the pad; each item is pad, header, data (the
// item size) and foot slot, and the free stack (one item pointer per item)
// follows the last item. Pools are never destroyed; the pool owner keeps
// the memory for the life of the image. The pool's lock comes from the
// default heap, so a pool belongs to one boot: the next boot finds every
// pool uninitialised and off the list, and its owner initialises it again.
//
// Level entries are kept sorted by ascending threshold with the unused
// entries behind; level_index is the last used entry whose threshold the
// free count still reaches (-1 below all). Allocation and release move it
// and fire the crossed levels' callbacks (dsm.cpp).
#include <cstring>

#include "dsmi.h"
#include "err.h"
#include "msg.h"
#include "zelt_boot.h"

dsm_pool_mgmt_table_type *dsm_pool_list = nullptr;

namespace {

// A pool kept initialised into the next boot would lock through a mutex
// of the last boot's heap, whatever the new heap holds at its address.
// Owners' own resets leave their pool records alone: one zeroed while
// still listed ends this walk there.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (dsm_pool_mgmt_table_type *p = dsm_pool_list; p != nullptr;) {
    dsm_pool_mgmt_table_type *next = p->next_pool;
    p->cookie = 0;
    p->lock = nullptr;
    p->next_pool = nullptr;
    p = next;
  }
  dsm_pool_list = nullptr;
});

const char kSrc[] = "dsm_pool";
constexpr uint32_t kPadModulus = 32;
constexpr uint32_t kPadRemainder = 8;            // pads are 8 more than a multiple of 32
constexpr uint32_t kMaxPadSize = 0xFFE8;         // largest such pad in 16 bits
constexpr uint32_t kMaxItemCount = 0xFFFF;

uint16_t round_item_size(uint32_t requested) {
  uint32_t size = (requested + DSM_ITEM_SIZE_ROUNDING - 1) / DSM_ITEM_SIZE_ROUNDING *
                  DSM_ITEM_SIZE_ROUNDING;
  if (size > DSM_MAX_ITEM_SIZE) size = DSM_MAX_ITEM_SIZE;
  return static_cast<uint16_t>(size);
}

// The smallest pad not below the request that is 8 more than a multiple of
// 32; with the default 8 the header plus lead is a whole number of 64-byte
// lines, which puts item data on 64-byte boundaries.
uint16_t round_pad_size(uint32_t requested) {
  if (requested <= kPadRemainder) return kPadRemainder;
  uint32_t pad = (requested - kPadRemainder + kPadModulus - 1) / kPadModulus * kPadModulus +
                 kPadRemainder;
  if (pad > kMaxPadSize) pad = kMaxPadSize;
  return static_cast<uint16_t>(pad);
}

bool entry_used(const dsm_mem_level_entry_type &e) { return e.level != DSM_MEM_LEVEL_EMPTY; }

// Unused entries sort behind every used one.
bool sorts_after(const dsm_mem_level_entry_type &a, const dsm_mem_level_entry_type &b) {
  if (!entry_used(a)) return entry_used(b);
  if (!entry_used(b)) return false;
  return a.threshold > b.threshold;
}

void sort_levels(dsm_pool_mgmt_table_type *pool) {
  for (int pass = 0; pass < DSM_MEM_LEVEL_COUNT - 1; ++pass) {
    bool swapped = false;
    for (int i = 0; i < DSM_MEM_LEVEL_COUNT - 1 - pass; ++i) {
      if (sorts_after(pool->levels[i], pool->levels[i + 1])) {
        const dsm_mem_level_entry_type t = pool->levels[i];
        pool->levels[i] = pool->levels[i + 1];
        pool->levels[i + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

int8_t compute_level_index(const dsm_pool_mgmt_table_type *pool) {
  int8_t index = -1;
  for (int i = 0; i < DSM_MEM_LEVEL_COUNT; ++i) {
    const dsm_mem_level_entry_type &e = pool->levels[i];
    if (!entry_used(e) || e.threshold > pool->free_count) break;
    index = static_cast<int8_t>(i);
  }
  return index;
}

void link_pool(dsm_pool_mgmt_table_type *pool) {
  // One core: with interrupts off no other thread runs, which is all the
  // two-word list update needs.
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  pool->next_pool = dsm_pool_list;
  dsm_pool_list = pool;
  rtos_interrupt_control(posture);
}

}  // namespace

namespace dsmi {

dsm_item_type *format_item(dsm_pool_mgmt_table_type *pool, uint32_t i) {
  const uint32_t stride = item_stride(pool);
  auto *item = reinterpret_cast<dsm_item_type *>(reinterpret_cast<uintptr_t>(pool->item_array) +
                                                 static_cast<uintptr_t>(i) * stride);
  std::memset(item, 0, sizeof *item);
  item->pool = pool;
  reset_item(item);
  item->ref_count = 0;
  std::memset(buffer_start(item), DSM_DATA_FILL, pool->item_size);
  item->trace_file = nullptr;
  item->trace_line = 0;
  item->head_cookie = DSM_HEAD_COOKIE;
  const uint32_t foot = DSM_FOOT_COOKIE;
  std::memcpy(foot_cookie(item), &foot, sizeof foot);
  return item;
}

}  // namespace dsmi

extern "C" uint32_t dsm_init_pool(dsm_pool_mgmt_table_type *pool, void *memory,
                                  uint32_t memory_size, uint16_t item_size, uint16_t pad_size,
                                  dsm_pool_init_cb_type init_cb, const char *file,
                                  uint32_t line) {
  if (item_size != 0 && pad_size != 0) ERR_FATAL_AT(kSrc, 203, 0, 0, 0);
  if (pool == nullptr) ERR_FATAL_AT("dsmi", 285, 0, 0, 0);
  if (pool->cookie == DSM_POOL_COOKIE) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "dsm pool %p already initialised (%u items)",
                static_cast<void *>(pool), pool->item_count);
    return pool->item_count;
  }

  std::memset(pool, 0, sizeof *pool);
  pool->item_size = round_item_size(item_size);
  pool->pad_size = round_pad_size(pad_size);

  const uintptr_t mem = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t first =
      (mem + DSM_POOL_ALIGN - 1) / DSM_POOL_ALIGN * DSM_POOL_ALIGN + DSM_POOL_LEAD_SIZE + pool->pad_size;
  const uint32_t stride = dsmi::item_stride(pool);
  uint32_t count = 0;
  if (memory != nullptr && mem + memory_size > first) {
    count = static_cast<uint32_t>((mem + memory_size - first) / (stride + DSM_FREE_SLOT_SIZE));
  }
  if (count > kMaxItemCount) count = kMaxItemCount;
  if (count == 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm pool %p: no room for items (%u bytes)",
                static_cast<void *>(pool), memory_size);
  }

  pool->item_array = reinterpret_cast<dsm_item_type *>(first);
  pool->free_stack = reinterpret_cast<dsm_item_type **>(first + static_cast<uintptr_t>(count) * stride);
  pool->item_count = static_cast<uint16_t>(count);
  // Every item is free; each is laid out when first handed out (format_item).
  pool->free_count = static_cast<uint16_t>(count);
  pool->min_free_count = pool->free_count;
  pool->low_free_count = pool->free_count;
  pool->high_free_count = pool->free_count;
  for (dsm_mem_level_entry_type &e : pool->levels) e.level = DSM_MEM_LEVEL_EMPTY;
  pool->level_index = -1;
  pool->init_cb = init_cb;
  pool->file = file;
  pool->line = line;

  zelt_mutex_t *lock = dsmi::new_lock();
  if (lock == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm pool %p: no lock, pool left invalid",
                static_cast<void *>(pool));
    return 0;
  }
  pool->lock = lock;
  pool->cookie = DSM_POOL_COOKIE;
  link_pool(pool);
  return pool->item_count;
}

extern "C" void dsm_reg_mem_event_level(dsm_pool_mgmt_table_type *pool, uint32_t level,
                                        uint32_t threshold) {
  dsmi::check_level(level);
  dsmi::check_pool(pool);
  if (threshold > UINT16_MAX) threshold = UINT16_MAX;
  zelt_pimutex_guard guard(pool->lock);
  dsm_mem_level_entry_type *slot = nullptr;
  for (dsm_mem_level_entry_type &e : pool->levels) {
    if (e.level == static_cast<int8_t>(level)) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) {
    for (dsm_mem_level_entry_type &e : pool->levels) {
      if (!entry_used(e)) {
        slot = &e;
        break;
      }
    }
  }
  if (slot == nullptr) ERR_FATAL_AT(kSrc, 462, 0, 0, 0);
  slot->level = static_cast<int8_t>(level);
  slot->threshold = static_cast<uint16_t>(threshold);
  sort_levels(pool);
  pool->level_index = compute_level_index(pool);
}

extern "C" void dsm_reg_mem_event_cb(dsm_pool_mgmt_table_type *pool, uint32_t level, uint32_t op,
                                     dsm_mem_event_cb_type cb) {
  dsmi::check_level(level);
  dsmi::check_op(op);
  dsmi::check_pool(pool);
  zelt_pimutex_guard guard(pool->lock);
  for (dsm_mem_level_entry_type &e : pool->levels) {
    if (e.level == static_cast<int8_t>(level)) {
      if (op == DSM_MEM_OP_NEW) {
        e.down_cb = cb;
      } else {
        e.up_cb = cb;
      }
      return;
    }
  }
  ERR_FATAL_AT(kSrc, 375, level, 0, 0);
}

extern "C" void dsm_pool_get_stats(dsm_pool_mgmt_table_type *pool, dsm_pool_stats_type *stats) {
  if (stats == nullptr) ERR_FATAL_AT(kSrc, 717, 0, 0, 0);
  dsmi::check_pool(pool);
  zelt_pimutex_guard guard(pool->lock);
  stats->pool = pool;
  stats->item_count = pool->item_count;
  stats->free_count = pool->free_count;
  stats->low_free_count = pool->low_free_count;
  stats->high_free_count = pool->high_free_count;
  pool->low_free_count = pool->free_count;
  pool->high_free_count = pool->free_count;
}
