// Synchronous requests over the location-service client: 8 slots, each
// waiting for one indication.
#include <cstring>

#include "loc_client.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Lets a thread send a request and block until the matching indication arrives. A slot is reserved
// before the send, filled by loc_sync_process_ind on the receiving side, and freed by the waiter
// or after a failed send. The table's lock guards which slots are in use, and each slot's own lock
// guards its contents and its condition.
constexpr int kSlots = 8;

struct Slot {
  zelt_mutex_t mutex;
  zelt_cond cond;
  locClientHandle client;
  uint8_t armed, waiting, received;
  uint32_t reqId;
  // Belongs to the caller and must stay alive until the slot is freed; it needs room for the
  // indication's full decoded size.
  void *buffer;
  uint32_t indId;
};

struct SyncData {
  zelt_mutex_t mutex;
  uint8_t active;
  uint8_t inUse[kSlots];
  Slot slots[kSlots];
};

SyncData g_sync;
zelt_lazy_pimutex g_init_lock;
bool g_inited = false;

// The slots' locks are one boot's kernel objects.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_sync = SyncData{};
  g_inited = false;
});

void clear(Slot &s) {
  s.client = nullptr;
  s.armed = s.waiting = s.received = 0;
  s.reqId = s.indId = 0;
  s.buffer = nullptr;
}

}  // namespace

void loc_sync_req_init(void) {
  zelt_pimutex_guard lock(g_init_lock.get());
  if (g_inited) return;
  zelt_pimutex_init(&g_sync.mutex);
  for (Slot &s : g_sync.slots) {
    zelt_pimutex_init(&s.mutex);
    zelt_sem_init(&s.cond);
    clear(s);
  }
  std::memset(g_sync.inUse, 0, sizeof g_sync.inUse);
  g_sync.active = 0;
  g_inited = true;
}

int loc_sync_alloc_req(locClientHandle h, uint32_t indId, uint32_t reqId, void *indBuffer) {
  loc_sync_req_init();
  int slot = -1;
  {
    zelt_pimutex_guard lock(&g_sync.mutex);
    for (int i = 0; i < kSlots && slot < 0; i++) {
      if (!g_sync.inUse[i]) {
        g_sync.inUse[i] = 1;
        g_sync.active = 1;
        slot = i;
      }
    }
  }
  if (slot < 0) return -6;
  Slot &s = g_sync.slots[slot];
  // The slot is already reserved but still cleared here; its null client matches no open handle,
  // so an indication arriving in between passes it by.
  zelt_pimutex_guard lock(&s.mutex);
  s.client = h;
  s.armed = 1;
  s.waiting = 0;
  s.received = 0;
  s.reqId = reqId;
  s.buffer = indBuffer;
  s.indId = indId;
  return slot;
}

void loc_sync_free_slot(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  loc_sync_req_init();
  zelt_pimutex_guard lock(&g_sync.mutex);
  g_sync.inUse[slot] = 0;
  {
    zelt_pimutex_guard slot_lock(&g_sync.slots[slot].mutex);
    clear(g_sync.slots[slot]);
  }
  bool any = false;
  for (uint8_t u : g_sync.inUse) any = any || u;
  if (!any) g_sync.active = 0;
}

int loc_api_wait_for_ind(int slot, uint32_t seconds, uint32_t) {
  loc_sync_req_init();
  if (slot < 0 || slot >= kSlots) return -5;
  {
    // Held just for this check: keeping it during the wait would shut out loc_sync_process_ind,
    // which needs it to deliver the answer.
    zelt_pimutex_guard lock(&g_sync.mutex);
    if (!g_sync.inUse[slot]) return -5;
  }
  Slot &s = g_sync.slots[slot];
  int rc = 0;
  zelt_pimutex_lock(&s.mutex);
  if (s.received) {
    rc = 0;
  } else if (s.waiting) {
    rc = -16;
  } else {
    s.waiting = 1;
    loc_cond_timedwait_sec(&s.cond, &s.mutex, seconds);
    // The received flag decides, not the wait's own result, so an answer that lands just as the
    // time runs out still counts.
    if (!s.received) rc = -60;
    s.waiting = 0;
  }
  // Unlocked before freeing, because loc_sync_free_slot takes the table's lock and then this one
  // again.
  zelt_pimutex_unlock(&s.mutex);
  // The waiter that met another waiter leaves the slot to it.
  if (rc != -16) loc_sync_free_slot(slot);
  return rc;
}

void loc_sync_process_ind(locClientHandle h, uint32_t indId, const void *ind) {
  loc_sync_req_init();
  zelt_pimutex_guard lock(&g_sync.mutex);
  if (!g_sync.active) return;
  bool consumed = false, any = false;
  for (int i = 0; i < kSlots && !consumed; i++) {
    if (!g_sync.inUse[i]) continue;
    any = true;
    Slot &s = g_sync.slots[i];
    zelt_pimutex_guard slot_lock(&s.mutex);
    // A slot that already has its answer is skipped, so two slots awaiting the same id are served
    // by two indications, lowest slot first.
    if (s.client != h || s.indId != indId || s.received) continue;
    const uint32_t size = loc_ind_decoded_size(indId, nullptr);
    if (size && s.buffer && ind) std::memcpy(s.buffer, ind, size);
    // Set even when nothing was copied, so a request with a null buffer still completes with 0.
    s.received = 1;
    consumed = true;
    if (s.waiting) zelt_cond_signal(&s.cond);
  }
  if (!any) g_sync.active = 0;
}

uint32_t loc_sync_send_req(locClientHandle h, uint32_t reqId, const void *payload, uint32_t timeout_ms,
                           uint32_t indId, void *indBuffer) {
  const int slot = loc_sync_alloc_req(h, indId, reqId, indBuffer);
  // No free slot: nothing is sent and the caller's buffer is not taken for
  // an answer.
  if (slot < 0) return LOC_CLIENT_FAILURE;
  const uint32_t status = locClientSendReq(h, reqId, payload);
  if (status != LOC_CLIENT_SUCCESS) {
    // The wait, which otherwise frees the slot, is not reached on this path.
    loc_sync_free_slot(slot);
    return status;
  }
  const int rc = loc_api_wait_for_ind(slot, loc_timeout_ms_to_sec(timeout_ms), indId);
  if (rc == -60) return LOC_CLIENT_TIMEOUT;
  if (rc < 0) return LOC_CLIENT_FAILURE;
  return LOC_CLIENT_SUCCESS;
}
