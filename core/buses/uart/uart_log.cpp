// UART driver log: a 4,096-byte ring of stamped records.
//
// The area, its trailer and the lock are one static record, made at the
// first use of each boot. Reservations take the log lock; the lock is
// skipped where a kernel thread cannot wait for it (interrupt context,
// masked interrupts), as during fatal-error handling. Records are written
// with explicit little-endian stores.
#include "uart_log.h"

#include <cstring>

#include "hw/hw.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "osal.h"
#include "zelt_bytes.h"

namespace {

struct uart_log {
  uint32_t write_offset;  // header: where the next record goes
  uint32_t bytes_left;
  uint8_t area[UART_LOG_AREA_BYTES];
  uint32_t marker;        // trailer
  uint32_t size;
  uint64_t last_stamp;
  uint32_t sequence;
  zelt_mutex_t lock;
  bool lock_made;
  uint64_t (*now)(void);
};

uart_log g_log;

// The record belongs to one boot, as the chip's RAM is cleared at reset: the
// next boot makes its lock again at first use. A lock kept from an earlier
// boot would still name that boot's threads as its owner or waiters, and
// the next thread to wait on it would join a list of threads that never run
// again. The time source is a hook installed before the boot and stays.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  uint64_t (*const now)(void) = g_log.now;
  g_log = uart_log{};
  g_log.now = now;
});

void put16(uint8_t *p, uint32_t v) { zelt_put_le16(p, static_cast<uint16_t>(v)); }
void put32(uint8_t *p, uint32_t v) { zelt_put_le32(p, v); }
void put64(uint8_t *p, uint64_t v) { zelt_put_le64(p, v); }

void first_use() {
  if (g_log.marker == UART_LOG_AREA_MARKER) return;
  if (zelt_pimutex_init(&g_log.lock) == 0) g_log.lock_made = true;
  g_log.write_offset = 0;
  g_log.bytes_left = UART_LOG_AREA_BYTES;
  g_log.size = UART_LOG_AREA_BYTES;
  g_log.marker = UART_LOG_AREA_MARKER;
}

bool can_lock() { return g_log.lock_made && !zelt_in_isr_context() && !zelt_irq_masked(); }

// Writes one record: the reserved header, then source, line, counts,
// arguments, data bytes and the 0xFF padding.
void uart_log_record(uint32_t src, uint32_t line, const void *data, uint32_t len, uint32_t argc,
                     const uint32_t *args) {
  if (argc > 3) argc = 3;
  if (len > 0xFFFFu) len = 0xFFFFu;
  uint32_t size = UART_LOG_HEADER_BYTES + 4 * argc + len;
  const bool locked = (first_use(), can_lock()) && zelt_pimutex_lock(&g_log.lock) == 0;
  uint8_t *r = uart_log_alloc(&size);
  if (r) {
    put16(r + 4, src);
    put16(r + 6, line);
    r[17] = (uint8_t)argc;
    put16(r + 18, len);
    for (uint32_t i = 0; i < argc; i++) put32(r + 20 + 4 * i, args[i]);
    uint8_t *d = r + 20 + 4 * argc;
    if (len) memcpy(d, data, len);
    memset(d + len, 0xFF, size - (uint32_t)(d + len - r));
  }
  if (locked) uart_log_mutex_release(&g_log.lock);
}

}  // namespace

extern "C" {

uint8_t *uart_log_alloc(uint32_t *size) {
  if (!size) return nullptr;
  first_use();
  const uint32_t want = (*size + 3u) & ~3u;
  if (want > UART_LOG_AREA_BYTES || want == 0) {
    *size = 0;
    return nullptr;
  }
  if (want > g_log.bytes_left) {
    // Older records are overwritten from the start; the tail keeps stale bytes.
    g_log.write_offset = 0;
    g_log.bytes_left = UART_LOG_AREA_BYTES;
  }
  uint8_t *r = g_log.area + g_log.write_offset;
  g_log.write_offset += want;
  g_log.bytes_left -= want;
  const uint64_t stamp = g_log.now ? g_log.now() : hw_clock_now();
  if (stamp != g_log.last_stamp) {
    g_log.last_stamp = stamp;
    g_log.sequence = 0;
  }
  put32(r, UART_LOG_RECORD_MARKER);
  put64(r + 8, stamp);
  r[16] = (uint8_t)g_log.sequence++;
  *size = want;
  return r;
}

void uart_log_0(uint32_t src, uint32_t line) { uart_log_record(src, line, nullptr, 0, 0, nullptr); }
void uart_log_1(uint32_t src, uint32_t line, uint32_t a1) {
  const uint32_t a[] = {a1};
  uart_log_record(src, line, nullptr, 0, 1, a);
}
void uart_log_2(uint32_t src, uint32_t line, uint32_t a1, uint32_t a2) {
  const uint32_t a[] = {a1, a2};
  uart_log_record(src, line, nullptr, 0, 2, a);
}
void sio_trace_event(uint32_t event_class, uint32_t event, uint32_t word) {
  uart_log_2(UART_LOG_SRC_TRACE, event, event_class, word);
}
void uart_log_3(uint32_t src, uint32_t line, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t a[] = {a1, a2, a3};
  uart_log_record(src, line, nullptr, 0, 3, a);
}
void uart_log_data(uint32_t src, uint32_t line, const void *data, uint32_t len, uint32_t argc,
                   const uint32_t *args) {
  uart_log_record(src, line, data, data ? len : 0, args ? argc : 0, args);
}

const uint8_t *uart_log_area(uint32_t *write_offset) {
  first_use();
  if (write_offset) *write_offset = g_log.write_offset;
  return g_log.area;
}

void uart_log_reset(void) {
  first_use();
  memset(g_log.area, 0, sizeof g_log.area);
  g_log.write_offset = 0;
  g_log.bytes_left = UART_LOG_AREA_BYTES;
  g_log.last_stamp = 0;
  g_log.sequence = 0;
}

void uart_log_set_time_source(uint64_t (*now)(void)) { g_log.now = now; }

}  // extern "C"
