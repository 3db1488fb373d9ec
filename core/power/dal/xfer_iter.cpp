// Transfer buffer iterators of the serial bus engine: one per transfer,
// walking its receive and send descriptor lists byte by byte or word by
// word. Used by one transfer at a time under the bus driver's own
// serialisation; no lock.
#include <cstring>

#include "dal_calls.h"

namespace {

// Steps to the next descriptor, dropping whatever was left of the current one. At the end of the
// list it clears the position, so the address queries report no buffer and later calls give the
// same answer.
uint32_t next_buffer(xfer_side &s) {
  if (!s.list || s.next >= s.count) {
    s.virt = s.phys = 0;
    s.left = 0;
    return XFER_NO_MORE;
  }
  const xfer_buf_desc &d = s.list[s.next++];
  // A descriptor without an address still counts as loaded, with virt 0; current() is what passes
  // over it.
  s.virt = d.addr ? d.addr->virt : 0;
  s.phys = d.addr ? d.addr->phys : 0;
  s.left = d.length;
  return XFER_LOADED;
}

// The current buffer, loading the next while this one is used up: false
// when there is none.
bool current(xfer_side &s) {
  // A loop, not a single test, because several empty or addressless descriptors may follow one
  // another.
  while (s.left == 0 || !s.virt)
    if (next_buffer(s) != XFER_LOADED) return false;
  return true;
}

uint32_t get_tx_byte(xfer_iter *it, uint8_t *byte) {
  // The pointer checks come before current(), so a bad call does not move the iterator.
  if (!it || !byte || !current(it->tx)) return XFER_TX_NONE;
  *byte = *reinterpret_cast<const uint8_t *>(it->tx.virt);
  it->tx.virt++;
  it->tx.phys++;
  it->tx.left--;
  return XFER_TX_FULL;
}

uint32_t put_rx_byte(xfer_iter *it, uint8_t byte) {
  if (!it || !current(it->rx)) return XFER_RX_NONE;
  *reinterpret_cast<uint8_t *>(it->rx.virt) = byte;
  it->rx.virt++;
  it->rx.phys++;
  it->rx.left--;
  return XFER_RX_FULL;
}

uint32_t get_tx_word(xfer_iter *it, uint32_t *word) {
  if (!it || !word) return XFER_TX_NONE;
  // current() must run before left is read, since it may load a new buffer.
  if (current(it->tx) && it->tx.left >= 4) {
    uint8_t b[4];
    // Copied bytewise because the position may not be word-aligned.
    std::memcpy(b, reinterpret_cast<const void *>(it->tx.virt), 4);
    *word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    it->tx.virt += 4;
    it->tx.phys += 4;
    it->tx.left -= 4;
    return XFER_TX_FULL;
  }
  *word = 0;
  uint32_t n = 0;
  // Gathers a word that spans buffers, lowest byte first: with 3 bytes left here, the fourth comes
  // from the next buffer. If the data ends after 0x11, 0x22, the word is 0x2211 and the result
  // XFER_TX_PART.
  for (uint8_t b = 0; n < 4 && get_tx_byte(it, &b) == XFER_TX_FULL; n++) *word |= (uint32_t)b << (8 * n);
  return n == 4 ? XFER_TX_FULL : n ? XFER_TX_PART : XFER_TX_NONE;
}

uint32_t put_rx_word(xfer_iter *it, uint32_t word) {
  if (!it) return XFER_RX_NONE;
  if (current(it->rx) && it->rx.left >= 4) {
    const uint8_t b[4] = {(uint8_t)word, (uint8_t)(word >> 8), (uint8_t)(word >> 16), (uint8_t)(word >> 24)};
    std::memcpy(reinterpret_cast<void *>(it->rx.virt), b, 4);
    it->rx.virt += 4;
    it->rx.phys += 4;
    it->rx.left -= 4;
    return XFER_RX_FULL;
  }
  // On XFER_RX_PART the low n bytes are already stored and the iterator has moved past them, so
  // repeating the whole word would duplicate them.
  uint32_t n = 0;
  while (n < 4 && put_rx_byte(it, (uint8_t)(word >> (8 * n))) == XFER_RX_FULL) n++;
  return n == 4 ? XFER_RX_FULL : n ? XFER_RX_PART : XFER_RX_NONE;
}

// Address 0 stands for no buffer, which is also the state before the first access loads one.
uint32_t report(uintptr_t v, uintptr_t *out) {
  if (!out || v == 0) return XFER_NO_MORE;
  *out = v;
  return XFER_LOADED;
}

uint32_t rx_virt(xfer_iter *it, uintptr_t *out) { return report(it ? it->rx.virt : 0, out); }
uint32_t rx_phys(xfer_iter *it, uintptr_t *out) { return report(it ? it->rx.phys : 0, out); }
uint32_t tx_virt(xfer_iter *it, uintptr_t *out) { return report(it ? it->tx.virt : 0, out); }
uint32_t tx_phys(xfer_iter *it, uintptr_t *out) { return report(it ? it->tx.phys : 0, out); }
uint32_t rx_left(xfer_iter *it) { return it ? it->rx.left : 0; }
uint32_t tx_left(xfer_iter *it) { return it ? it->tx.left : 0; }
uint32_t next_rx(xfer_iter *it) { return it ? next_buffer(it->rx) : XFER_NO_MORE; }
uint32_t next_tx(xfer_iter *it) { return it ? next_buffer(it->tx) : XFER_NO_MORE; }

// Filled by position: rx_left comes before next_rx but tx_left after next_tx, and entries of the
// same signature could be swapped without a compile error.
constexpr xfer_iter_ops kOps = {get_tx_word, put_rx_word, get_tx_byte, put_rx_byte, rx_virt, rx_phys,
                                rx_left,     next_rx,     tx_virt,     tx_phys,     next_tx, tx_left};

}  // namespace

extern "C" void xfer_iter_init(xfer_iter *it, const xfer_buf_desc *rx, uint32_t rx_count, const xfer_buf_desc *tx,
                               uint32_t tx_count) {
  if (!it) return;
  *it = xfer_iter{};
  // Only the pointer is kept, so the descriptor list must outlive the iterator's use.
  it->rx.list = rx;
  it->rx.count = rx ? rx_count : 0;
  it->tx.list = tx;
  it->tx.count = tx ? tx_count : 0;
  it->ops = kOps;
  it->in_use = 1;
}
