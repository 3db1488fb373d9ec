// The dial-up packet log: a ring of the last 64 buffers that went through
// the modem-type ports, for looking at a dial-up session after the fact.
// Written from the stack's context and read from the control side, so each
// entry is written and read under the interrupt lock; the copies are kept
// in the entries themselves, so a record never allocates.
#include <cstring>

#include "hsu_al_ser.h"
#include "hsusb_shared.h"

namespace {

struct Log {
  bool rx_on = false, tx_on = false;
  uint32_t next = 0;   // the entry written next
  uint32_t count = 0;  // entries written, up to the ring's size
  jspinlock_h lock = nullptr;
  hsu_dun_log_entry entries[HSU_DUN_LOG_ENTRIES];
};
Log g_log;

}  // namespace

extern "C" {

void hsu_dun_log_init(uint32_t value) {
  if (g_log.lock == nullptr) hsu_os_spinlock_init(&g_log.lock);
  hsu_os_spinlock_lock(g_log.lock);
  g_log.rx_on = value == 1 || value == 3 || value == 5 || value == 7;
  g_log.tx_on = value == 1 || value == 4 || value == 6 || value == 7;
  g_log.next = 0;
  g_log.count = 0;
  std::memset(g_log.entries, 0, sizeof g_log.entries);
  hsu_os_spinlock_unlock(g_log.lock);
}

void hsu_dun_log_record(uint8_t direction, const void *buf, uint32_t len) {
  if (g_log.lock == nullptr || buf == nullptr) return;
  if (!(direction == HSU_DUN_LOG_TX ? g_log.tx_on : direction == HSU_DUN_LOG_RX && g_log.rx_on)) return;
  const uint64_t now = hsu_timestamp_get();
  hsu_os_spinlock_lock(g_log.lock);
  hsu_dun_log_entry &e = g_log.entries[g_log.next];
  e.timestamp = now;
  e.direction = direction;
  e.length = len;
  e.copied = len < HSU_DUN_LOG_COPY_BYTES ? len : HSU_DUN_LOG_COPY_BYTES;
  std::memcpy(e.data, buf, e.copied);
  g_log.next = (g_log.next + 1) % HSU_DUN_LOG_ENTRIES;
  if (g_log.count < HSU_DUN_LOG_ENTRIES) g_log.count++;
  hsu_os_spinlock_unlock(g_log.lock);
}

uint32_t hsu_dun_log_read(hsu_dun_log_entry *out, uint32_t max) {
  if (g_log.lock == nullptr || out == nullptr) return 0;
  hsu_os_spinlock_lock(g_log.lock);
  const uint32_t n = g_log.count < max ? g_log.count : max;
  // Oldest first: the ring's oldest entry is `next` once it has wrapped.
  const uint32_t first = (g_log.next + HSU_DUN_LOG_ENTRIES - g_log.count) % HSU_DUN_LOG_ENTRIES;
  for (uint32_t i = 0; i < n; i++) out[i] = g_log.entries[(first + i) % HSU_DUN_LOG_ENTRIES];
  hsu_os_spinlock_unlock(g_log.lock);
  return n;
}

}  // extern "C"
