// Memory-item chains for the adaptation layers: building, copying,
// splitting and compacting chains, the low-level tracking of the pools the
// serial layer receives into, and the one transmit copy buffer.
//
// Pool tracking: a watched pool's few-free level (taken on the way down)
// sets its low flag; its many-free level (on the way up) clears it and
// queues the refill handler in "hsu_al_task", which restarts the reads
// that waited. The level callbacks run in the pools' context and only set
// flags or queue a command. The copy buffer has its own mutex, a leaf.
//
// Besides the three system pools, the pools that open parameter blocks
// name (an application's own receive buffers) are watched too, from their
// first open on: an application that had taken every buffer would
// otherwise never see reception again once it gave them back. Such a pool
// is low when it is empty and refills as soon as one buffer returns.
#include <array>
#include <cstring>

#include "err.h"
#include "hsu_al_ser.h"
#include "hsusb_shared.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Level ids this layer registers on a watched pool (ids 0-24 are free for
// any user; the system pools' own thresholds use others).
constexpr uint32_t kLevelFew = 20;
constexpr uint32_t kLevelMany = 21;

struct Watch {
  dsm_pool_mgmt_table_type *pool;
  uint16_t few;
  uint16_t many;
  uint32_t users;
  uint32_t few_events;
  uint32_t many_events;
  volatile uint8_t low;
};
constexpr size_t kSystemWatches = 3;
constexpr size_t kPoolWatches = kSystemWatches + 6;
std::array<Watch, kPoolWatches> g_watch{};
void (*g_refill)(dsm_pool_mgmt_table_type *) = nullptr;

struct Gather {
  alignas(64) uint8_t buf[HSU_AL_TX_GATHER_BYTES];
  zelt_mutex_t lock;
  bool made;
  uint8_t free;
  uint32_t free_count;
  uint32_t lowest;
};
Gather g_gather{};

// The watches (their level registrations are on pools a boot sets up) and
// the copy buffer's mutex belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_watch.fill(Watch{});
  g_gather.made = false;
});

[[noreturn]] void fatal(uint32_t line, uintptr_t a = 0) {
  ERR_FATAL_AT("hsu_al_dsm_utils", line, static_cast<uint32_t>(a), 0, 0);
}

void init_once() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_gather.made) {
    zelt_pimutex_init(&g_gather.lock);
    g_gather.made = true;
    g_gather.free = 1;
    g_gather.free_count = 1;
    g_gather.lowest = 1;
    g_watch[0] = Watch{DSM_LARGE_ITEM_POOL, 30, 40, 0, 0, 0, 0};
    g_watch[1] = Watch{DSM_SMALL_ITEM_POOL, 1, 3, 0, 0, 0, 0};
    g_watch[2] = Watch{DSM_DUP_ITEM_POOL, 9, 13, 0, 0, 0, 0};
  }
  rtos_interrupt_control(prev);
}

Watch *watch_of(const dsm_pool_mgmt_table_type *pool) {
  init_once();
  if (pool == nullptr) return nullptr;
  for (Watch &w : g_watch) {
    if (w.pool == pool) return &w;
  }
  return nullptr;
}

void refill(uintptr_t arg) {
  auto *pool = reinterpret_cast<dsm_pool_mgmt_table_type *>(arg);
  Watch *w = watch_of(pool);
  // Low again meanwhile: the next many-free event brings it back.
  if (w == nullptr || w->low) return;
  if (g_refill != nullptr) g_refill(pool);
}

}  // namespace

extern "C" {

dsm_item_type *hsu_al_dsm_utils_alloc_chain(dsm_pool_mgmt_table_type *pool, uint32_t size) {
  if (pool == nullptr || pool->item_size == 0) fatal(__LINE__);
  if (size == 0) return nullptr;
  const uint32_t n = (size + pool->item_size - 1) / pool->item_size;
  dsm_item_type *head = nullptr;
  dsm_item_type **tail = &head;
  for (uint32_t i = 0; i < n; i++) {
    dsm_item_type *it = DSM_NEW_BUFFER(pool);
    if (it == nullptr) {
      DSM_FREE_PACKET(&head);
      return nullptr;
    }
    *tail = it;
    tail = &it->next_in_packet;
  }
  return head;
}

uint32_t hsu_al_dsm_utils_chain_capacity(const dsm_item_type *chain) {
  uint32_t n = 0;
  for (; chain != nullptr; chain = chain->next_in_packet) n += chain->capacity;
  return n;
}

uint32_t hsu_al_dsm_utils_copy_buf_to_chain(const void *buf, uint32_t len, dsm_item_type *chain) {
  if (buf == nullptr || len == 0 || chain == nullptr) return 0;
  if (hsu_al_dsm_utils_chain_capacity(chain) < len) return 0;
  const auto *src = static_cast<const uint8_t *>(buf);
  for (dsm_item_type *it = chain; it != nullptr && len != 0; it = it->next_in_packet) {
    if (it->data == nullptr || it->length != 0) fatal(__LINE__);
    const uint32_t n = len < it->capacity ? len : it->capacity;
    std::memcpy(it->data, src, n);
    it->length = static_cast<uint16_t>(n);
    src += n;
    len -= n;
  }
  return 1;
}

uint32_t hsu_al_dsm_utils_copy_chain_to_buf(const dsm_item_type *chain, uint32_t len, void *buf,
                                            uint32_t buf_size) {
  if (chain == nullptr || buf == nullptr) fatal(__LINE__);
  if (len == 0 || buf_size < len) return 0;
  auto *dst = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  for (const dsm_item_type *it = chain; done < len; it = it->next_in_packet) {
    if (it == nullptr) fatal(__LINE__, done);
    if (it->length == 0) continue;
    if (it->data == nullptr) fatal(__LINE__);
    const uint32_t n = it->length < len - done ? it->length : len - done;
    std::memcpy(dst + done, it->data, n);
    done += n;
  }
  return done;
}

uint32_t hsu_al_dsm_utils_split_chain(dsm_pool_mgmt_table_type *, dsm_item_type **chain, uint32_t chain_len,
                                      dsm_item_type **tail, uint32_t max) {
  if (chain == nullptr || *chain == nullptr || tail == nullptr || max == 0 || chain_len == 0) fatal(__LINE__);
  if ((*chain)->length > max) fatal(__LINE__, (*chain)->length);
  if (chain_len <= max) return 1;
  dsm_item_type *last = *chain;
  uint32_t used = last->length;
  while (last->next_in_packet != nullptr && used + last->next_in_packet->length <= max) {
    last = last->next_in_packet;
    used += last->length;
  }
  *tail = last->next_in_packet;
  if (*tail == nullptr) fatal(__LINE__, used);
  last->next_in_packet = nullptr;
  return 1;
}

void hsu_al_dsm_utils_compact_chain(dsm_item_type **chain, uint32_t limit) {
  if (chain == nullptr) return;
  init_once();
  const bool small_copies = limit <= DSM_SMALL_ITEM_POOL->item_size;
  dsm_item_type **at = chain;
  while (*at != nullptr) {
    dsm_item_type *it = *at;
    if (it->length == 0) {
      *at = it->next_in_packet;
      it->next_in_packet = nullptr;
      DSM_FREE_BUFFER(it);
      continue;
    }
    if (small_copies && it->pool == g_watch[0].pool && it->length < limit) {
      dsm_item_type *copy = DSM_NEW_BUFFER(DSM_SMALL_ITEM_POOL);
      if (copy != nullptr) {
        std::memcpy(copy->data, it->data, it->length);
        copy->length = it->length;
        copy->user_ptr = it->user_ptr;
        copy->user_word = it->user_word;
        copy->kind = it->kind;
        copy->next_in_packet = it->next_in_packet;
        it->next_in_packet = nullptr;
        DSM_FREE_BUFFER(it);
        *at = copy;
        it = copy;
      }
    }
    at = &it->next_in_packet;
  }
}

void hsu_al_ser_base_watch_pool(dsm_pool_mgmt_table_type *pool) {
  if (pool == nullptr) return;
  Watch *w = watch_of(pool);
  if (w == nullptr) {
    // A pool of the stream owner's: both levels at one free buffer.
    for (size_t i = kSystemWatches; i < g_watch.size() && w == nullptr; i++)
      if (g_watch[i].pool == nullptr) w = &g_watch[i];
    if (w == nullptr) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, pool_not_watched, dsm_pool_id 0x%08X", "hsu_al_ser_base_watch_pool",
                 reinterpret_cast<uintptr_t>(pool));
      return;
    }
    *w = Watch{pool, 1, 1, 0, 0, 0, 0};
  }
  if (w->users++ != 0) return;
  // Below the few-free level, as the pool's own levels count it.
  w->low = pool->free_count < w->few ? 1 : 0;
  dsm_reg_mem_event_level(pool, kLevelFew, w->few);
  dsm_reg_mem_event_cb(pool, kLevelFew, DSM_MEM_OP_NEW, hsu_al_dsm_utils_pool_few_cb);
  dsm_reg_mem_event_level(pool, kLevelMany, w->many);
  dsm_reg_mem_event_cb(pool, kLevelMany, DSM_MEM_OP_FREE, hsu_al_dsm_utils_pool_many_cb);
}

void hsu_al_ser_base_unwatch_pool(dsm_pool_mgmt_table_type *pool) {
  Watch *w = watch_of(pool);
  if (w == nullptr || w->users == 0) return;
  if (--w->users != 0) return;
  dsm_reg_mem_event_cb(pool, kLevelFew, DSM_MEM_OP_NEW, nullptr);
  dsm_reg_mem_event_cb(pool, kLevelMany, DSM_MEM_OP_FREE, nullptr);
  w->low = 0;
}

uint8_t hsu_al_dsm_utils_pool_is_low(const dsm_pool_mgmt_table_type *pool) {
  const Watch *w = watch_of(pool);
  return w != nullptr ? w->low : 0;
}

void hsu_al_dsm_utils_pool_few_cb(dsm_pool_mgmt_table_type *pool, int32_t, int32_t) {
  Watch *w = watch_of(pool);
  if (w == nullptr) return;
  w->low = 1;
  w->few_events++;
}

void hsu_al_dsm_utils_pool_many_cb(dsm_pool_mgmt_table_type *pool, int32_t, int32_t) {
  Watch *w = watch_of(pool);
  if (w == nullptr || !w->low) return;
  w->low = 0;
  w->many_events++;
  hsu_al_task_enqueue_cmd(refill, reinterpret_cast<uintptr_t>(pool));
}

void hsu_al_dsm_utils_set_refill_handler(void (*fn)(dsm_pool_mgmt_table_type *pool)) { g_refill = fn; }

void *hsu_al_tx_gather_buf_get(void) {
  init_once();
  zelt_pimutex_lock(&g_gather.lock);
  void *out = nullptr;
  if (g_gather.free_count != 0 && g_gather.free) {
    g_gather.free = 0;
    g_gather.free_count--;
    if (g_gather.free_count < g_gather.lowest) g_gather.lowest = g_gather.free_count;
    out = g_gather.buf;
  }
  zelt_pimutex_unlock(&g_gather.lock);
  return out;
}

void hsu_al_tx_gather_buf_release(void *buf) {
  init_once();
  if (buf != g_gather.buf) fatal(__LINE__);
  zelt_pimutex_lock(&g_gather.lock);
  g_gather.free = 1;
  g_gather.free_count++;
  zelt_pimutex_unlock(&g_gather.lock);
}

uint32_t hsu_al_tx_gather_buf_free_count(void) {
  init_once();
  return g_gather.free_count;
}

}  // extern "C"
