// Escape detector of online-data mode and the receive-queue writers.
//
// The sequence is the escape character three times, with the guard time
// of silence before the first and after the last, and each character
// following the one before within the guard time. Characters that might
// start the sequence are held back; when the sequence breaks they are
// handed out as data ahead of the byte that broke it, so no data byte is
// ever lost or reordered.
#include <cstring>

#include "at_port.h"
#include "rtos/rtos.h"

namespace {

struct IrqMask {
  uint32_t old;
  IrqMask() : old(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqMask() { rtos_interrupt_control(old); }
};

uint32_t release_held(at_esc_detector *d, uint8_t *out) {
  const uint32_t n = d->pending;
  for (uint32_t i = 0; i < n; ++i) out[i] = d->esc_char;
  d->pending = 0;
  return n;
}

}  // namespace

extern "C" {

void at_esc_init(at_esc_detector *d, uint8_t esc_char, uint32_t guard_ms) {
  std::memset(d, 0, sizeof *d);
  d->enabled = 1;
  d->esc_char = esc_char;
  d->guard_ms = guard_ms;
  d->state = AT_ESC_STATE_DATA;
}

uint32_t at_esc_feed(at_esc_detector *d, const uint8_t *data, uint32_t len, uint8_t *out) {
  uint32_t n = 0;
  // Held characters released by a flushing timeout come first.
  if (d->sub == AT_ESC_SUB_FLUSH && d->state == AT_ESC_STATE_IDLE && d->pending) {
    n += release_held(d, out);
  }
  if (!d->enabled) {
    if (len) std::memcpy(out + n, data, len);
    if (len) d->restart_timer = 1;
    return n + len;
  }
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t c = data[i];
    d->restart_timer = 1;
    if (c == d->esc_char && d->state >= AT_ESC_STATE_IDLE && d->state < AT_ESC_STATE_THREE) {
      d->state++;
      d->pending++;
      continue;
    }
    // Any other byte (or a fourth escape character) breaks the sequence.
    n += release_held(d, out + n);
    out[n++] = c;
    d->state = AT_ESC_STATE_DATA;
  }
  return n;
}

uint32_t at_esc_timeout(at_esc_detector *d) {
  switch (d->state) {
    case AT_ESC_STATE_DATA:
      d->sub = AT_ESC_SUB_GUARD;
      break;
    case AT_ESC_STATE_IDLE:
      return d->sub = AT_ESC_SUB_GUARD;
    case AT_ESC_STATE_THREE:
      d->sub = AT_ESC_SUB_ESCAPE;
      d->pending = 0;
      d->escaped = 1;
      break;
    default:  // one or two held: they were data
      d->sub = AT_ESC_SUB_FLUSH;
      break;
  }
  d->state = AT_ESC_STATE_IDLE;
  return d->sub;
}

uint32_t HW_ASC_QueueFree(const at_rx_queue *q) { return (q->mask - (q->write - q->read)) & q->mask; }

uint32_t HW_ASC_QueueCount(const at_rx_queue *q) { return (q->write - q->read) & q->mask; }

uint32_t HW_ASC_QueueWrite(at_rx_queue *q, const uint8_t *data, uint32_t len) {
  if (!q || !q->buf || !data) return 0;
  IrqMask m;
  uint32_t n = 0;
  while (n < len && HW_ASC_QueueFree(q) > 0) {
    q->buf[q->write & q->mask] = data[n++];
    q->write = q->write + 1;
  }
  return n;
}

uint32_t HW_ASC_QueueWrite_OnLineMode(at_rx_queue *q, at_esc_detector *d, const uint8_t *data,
                                      uint32_t len) {
  if (!q || !d) return 0;
  constexpr uint32_t kChunk = 256;
  uint8_t out[kChunk + 4];
  uint32_t written = 0;
  uint32_t off = 0;
  do {
    const uint32_t take = len - off < kChunk ? len - off : kChunk;
    uint32_t n;
    {
      IrqMask m;
      n = at_esc_feed(d, data ? data + off : nullptr, data ? take : 0, out);
    }
    written += HW_ASC_QueueWrite(q, out, n);
    off += take;
  } while (off < len);
  return written;
}

uint32_t HW_ASC_QueueRead(at_rx_queue *q, uint8_t *out, uint32_t max) {
  if (!q || !q->buf || !out) return 0;
  IrqMask m;
  uint32_t n = 0;
  while (n < max && q->read != q->write) {
    out[n++] = q->buf[q->read & q->mask];
    q->read = q->read + 1;
  }
  return n;
}

}  // extern "C"
