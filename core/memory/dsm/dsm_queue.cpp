// Watermark queues (see dsm_queue.h).
//
// Ownership: an enqueue takes the caller's packet in every case (queued, or
// dropped and freed) and clears the caller's pointer; the dequeuer owns
// what it gets. A queued packet is not touched by anyone but the queue.
//
// Lock order: the watermark lock first, then the backing queue's mutex
// (taken inside each q_* call), then a pool lock when a packet is freed.
// The watermark lock is held across the owner's callbacks.
#include <cstring>

#include "dsm_queue.h"
#include "dsmi.h"
#include "err.h"
#include "msg.h"

namespace {

const char kSrc[] = "dsm_queue";

// The single-item drop message carries its own source position: the
// record that tools match on.
const msg_const_type kItemDropMsg = {620, MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                                     "dsm_enqueue_item: dropped item %p on wm %p, %u bytes over limit %u",
                                     "dsm_queue"};

uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void check_cookie(const dsm_watermark_type *wm) {
  if (wm->cookie != DSM_WM_COOKIE) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm wm %p: bad cookie 0x%08x",
                static_cast<const void *>(wm), wm->cookie);
  }
}

void call(wm_cb_type cb, dsm_watermark_type *wm, void *data) {
  if (cb != nullptr) cb(wm, data);
}

// The owner's callbacks after byte_count moved from old_count to new_count,
// in this order: non-empty, high, each enqueue, low, gone empty.
void notify(dsm_watermark_type *wm, uint32_t old_count, uint32_t new_count, bool enqueue) {
  if (old_count == 0 && new_count != 0) call(wm->non_empty_cb, wm, wm->non_empty_data);
  if (old_count <= wm->high_mark && new_count > wm->high_mark) call(wm->high_cb, wm, wm->high_data);
  if (enqueue) call(wm->each_enqueue_cb, wm, wm->each_enqueue_data);
  if (old_count >= wm->low_mark && new_count < wm->low_mark) call(wm->low_cb, wm, wm->low_data);
  if (old_count != 0 && new_count == 0) call(wm->gone_empty_cb, wm, wm->gone_empty_data);
  if (new_count > wm->peak_byte_count) wm->peak_byte_count = new_count;
}

bool over_byte_limit(const dsm_watermark_type *wm, uint32_t length) {
  return static_cast<uint64_t>(wm->byte_count) + length > wm->limit_bytes;
}

// Highest-priority packets go behind the queued highest-priority ones and
// in front of everything else.
void insert_by_priority(q_type *q, dsm_item_type *packet) {
  for (void *e = q_check(q); e != nullptr; e = q_next(q, static_cast<q_link_entry *>(e))) {
    auto *queued = static_cast<dsm_item_type *>(e);
    if (queued->priority != DSM_HIGHEST_PRIORITY) {
      q_insert_before(q, &packet->link, &queued->link);
      return;
    }
  }
  q_put(q, &packet->link);
}

}  // namespace

extern "C" void dsm_queue_init(dsm_watermark_type *wm, uint32_t limit_bytes, q_type *backing) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 302, 0, 0, 0);
  if (backing == nullptr) ERR_FATAL_AT(kSrc, 303, 0, 0, 0);
  zelt_mutex_t *kept_lock = nullptr;
  uint8_t kept_owned = 0;
  if (wm->cookie == DSM_WM_COOKIE) {
    kept_lock = wm->lock;
    kept_owned = wm->lock_owned;
    // Re-initialising on the same backing queue: its mutex is still a live
    // kernel object, which clearing the record would leave linked in the
    // kernel's lists. Delete it first; the queued packets are discarded,
    // not freed, as re-initialisation always does.
    if (wm->backing_queue == backing) zelt_pimutex_destroy(&backing->mutex);
  }
  std::memset(wm, 0, sizeof *wm);
  wm->limit_bytes = limit_bytes;
  std::memset(backing, 0, sizeof *backing);
  q_init(backing);
  wm->backing_queue = backing;
  if (kept_lock != nullptr) {
    wm->lock = kept_lock;
    wm->lock_owned = kept_owned;
  } else {
    // Without a lock the queue cannot be used at all; the record would be
    // left half-made, so this stops the system.
    zelt_mutex_t *lock = dsmi::new_lock();
    if (lock == nullptr) ERR_FATAL_AT(kSrc, 302, word(wm), 0, 0);
    wm->lock = lock;
    wm->lock_owned = 1;
  }
  wm->cookie = DSM_WM_COOKIE;
  wm->limit_packets = DSM_WM_NO_PACKET_LIMIT;
}

extern "C" void dsm_enqueue(dsm_watermark_type *wm, dsm_item_type **packet, const char *file,
                            uint32_t line) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 363, 0, 0, 0);
  check_cookie(wm);
  if (wm->backing_queue == nullptr) ERR_FATAL_AT(kSrc, 365, word(wm), 0, 0);
  if (packet == nullptr || *packet == nullptr) ERR_FATAL_AT(kSrc, 370, word(wm), 0, 0);
  dsm_item_type *pkt = *packet;
  if (pkt->link.next_ptr != nullptr) ERR_FATAL_AT(kSrc, 378, word(pkt), 0, 0);
  dsmi::check_pool(pkt->pool);
  if (wm->limit_bytes == 0) ERR_FATAL_AT(kSrc, 397, word(wm), 0, 0);

  const uint32_t length = dsm_length_packet(pkt);
  zelt_pimutex_guard guard(wm->lock);
  const uint32_t queued = static_cast<uint32_t>(q_cnt(wm->backing_queue));
  if (queued > wm->limit_packets) {
    if (wm->drop_cb != nullptr) wm->drop_cb(wm, pkt);
    wm->dropped_packets_by_count++;
    wm->dropped_bytes_by_count += length;
    *packet = nullptr;
    guard.unlock();
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm wm %p: dropped packet %p, %u packets, limit %u",
                static_cast<void *>(wm), static_cast<void *>(pkt), queued, wm->limit_packets);
    dsm_free_packet(&pkt, file, line);
    return;
  }
  if (over_byte_limit(wm, length)) {
    wm->dropped_packets++;
    wm->dropped_bytes += length;
    if (wm->drop_cb != nullptr) wm->drop_cb(wm, pkt);
    *packet = nullptr;
    guard.unlock();
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "dsm wm %p: dropped packet %p (%u dropped), limit %u",
                static_cast<void *>(wm), static_cast<void *>(pkt), wm->dropped_packets,
                wm->limit_bytes);
    dsm_free_packet(&pkt, file, line);
    return;
  }
  wm->total_bytes += length;
  dsmi::trace(pkt, file, line);
  if (pkt->priority == DSM_HIGHEST_PRIORITY) {
    insert_by_priority(wm->backing_queue, pkt);
  } else {
    q_put(wm->backing_queue, &pkt->link);
  }
  const uint32_t old_count = wm->byte_count;
  wm->byte_count += length;
  notify(wm, old_count, wm->byte_count, true);
  *packet = nullptr;
}

extern "C" void dsm_enqueue_item(dsm_watermark_type *wm, dsm_item_type **item, const char *file,
                                 uint32_t line) {
  if (item == nullptr || *item == nullptr) ERR_FATAL_AT(kSrc, 563, 0, 0, 0);
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 564, 0, 0, 0);
  if (wm->backing_queue == nullptr) ERR_FATAL_AT(kSrc, 565, word(wm), 0, 0);
  check_cookie(wm);
  dsm_item_type *it = *item;
  if (it->link.next_ptr != nullptr) ERR_FATAL_AT(kSrc, 573, word(it), 0, 0);
  if (it->next_in_packet != nullptr) ERR_FATAL_AT(kSrc, 578, word(it), 0, 0);
  dsmi::check_pool(it->pool);
  if (wm->limit_bytes == 0) ERR_FATAL_AT(kSrc, 397, word(wm), 0, 0);

  const uint32_t length = it->length;
  zelt_pimutex_guard guard(wm->lock);
  if (over_byte_limit(wm, length)) {
    wm->dropped_packets++;
    wm->dropped_bytes += length;
    if (wm->drop_cb != nullptr) wm->drop_cb(wm, it);
    *item = nullptr;
    guard.unlock();
    diag_msg_sprintf(&kItemDropMsg, static_cast<void *>(it), static_cast<void *>(wm), length,
                     wm->limit_bytes);
    dsm_free_buffer(it, file, line);
    return;
  }
  wm->total_bytes += length;
  dsmi::trace(it, file, line);
  q_put(wm->backing_queue, &it->link);
  const uint32_t old_count = wm->byte_count;
  wm->byte_count += length;
  notify(wm, old_count, wm->byte_count, true);
  *item = nullptr;
}

extern "C" dsm_item_type *dsm_dequeue(dsm_watermark_type *wm, const char *file, uint32_t line) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 665, 0, 0, 0);
  if (wm->backing_queue == nullptr) ERR_FATAL_AT(kSrc, 666, word(wm), 0, 0);
  check_cookie(wm);
  zelt_pimutex_guard guard(wm->lock);
  auto *pkt = static_cast<dsm_item_type *>(q_get(wm->backing_queue));
  if (pkt == nullptr) {
    if (wm->byte_count != 0) ERR_FATAL_AT(kSrc, 692, word(wm), wm->byte_count, 0);
    return nullptr;
  }
  dsmi::trace(pkt, file, line);
  uint32_t length = dsm_length_packet(pkt);
  if (length > wm->byte_count) {
    // Only a packet changed while queued can get here; keep the count sane.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsm wm %p: packet %p longer than byte count",
                static_cast<void *>(wm), static_cast<void *>(pkt));
    length = wm->byte_count;
  }
  const uint32_t old_count = wm->byte_count;
  wm->byte_count -= length;
  notify(wm, old_count, wm->byte_count, false);
  return pkt;
}

extern "C" void dsm_empty_queue(dsm_watermark_type *wm, const char *file, uint32_t line) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 727, 0, 0, 0);
  if (wm->backing_queue == nullptr) ERR_FATAL_AT(kSrc, 729, word(wm), 0, 0);
  dsm_item_type *pkt = nullptr;
  while ((pkt = dsm_dequeue(wm, file, line)) != nullptr) dsm_free_packet(&pkt, file, line);
}

extern "C" bool dsm_is_wm_empty(dsm_watermark_type *wm) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 762, 0, 0, 0);
  if (wm->backing_queue == nullptr) ERR_FATAL_AT(kSrc, 763, word(wm), 0, 0);
  check_cookie(wm);
  return q_cnt(wm->backing_queue) == 0;
}

extern "C" void dsm_set_low_wm(dsm_watermark_type *wm, uint32_t bytes) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 795, 0, 0, 0);
  check_cookie(wm);
  zelt_pimutex_guard guard(wm->lock);
  if (wm->byte_count >= wm->low_mark && wm->byte_count < bytes) call(wm->low_cb, wm, wm->low_data);
  wm->low_mark = bytes;
}

extern "C" void dsm_set_hi_wm(dsm_watermark_type *wm, uint32_t bytes) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 833, 0, 0, 0);
  check_cookie(wm);
  zelt_pimutex_guard guard(wm->lock);
  if (wm->byte_count <= wm->high_mark && wm->byte_count > bytes) call(wm->high_cb, wm, wm->high_data);
  wm->high_mark = bytes;
}

extern "C" void dsm_set_limit(dsm_watermark_type *wm, uint32_t bytes) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 870, 0, 0, 0);
  check_cookie(wm);
  zelt_pimutex_guard guard(wm->lock);
  wm->limit_bytes = bytes;
  wm->dropped_packets = 0;
  wm->dropped_bytes = 0;
}

extern "C" void dsm_queue_destroy(dsm_watermark_type *wm, const char *file, uint32_t line) {
  if (wm == nullptr) ERR_FATAL_AT(kSrc, 971, 0, 0, 0);
  check_cookie(wm);
  if (wm->lock == nullptr) {
    // Never initialised, or destroyed already: nothing is held.
    std::memset(wm, 0, sizeof *wm);
    return;
  }
  zelt_mutex_t *lock = wm->lock;
  {
    zelt_pimutex_guard guard(wm->lock);
    if (wm->backing_queue != nullptr) {
      void *e = nullptr;
      while ((e = q_get(wm->backing_queue)) != nullptr) {
        auto *pkt = static_cast<dsm_item_type *>(e);
        dsm_free_packet(&pkt, file, line);
      }
      q_destroy(wm->backing_queue);
    }
  }
  if (wm->lock_owned) dsmi::delete_lock(lock);
  std::memset(wm, 0, sizeof *wm);
}
