// A CBOR writer (RFC 8949) into a caller's buffer, as far as the client's
// maps need it: unsigned integers, byte and text strings, arrays of
// integers, maps and true. A write past the end marks the writer failed
// and stops there; `len` is what was written.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace tee_client {

struct CborWriter {
  uint8_t *p;
  uint32_t len = 0;
  uint32_t cap;
  bool ok = true;

  CborWriter(uint8_t *buf, uint32_t capacity) : p(buf), cap(capacity) {}
  void put(uint8_t b) {
    if (len >= cap) {
      ok = false;
      return;
    }
    p[len++] = b;
  }
  void head(uint8_t major, uint64_t v) {
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (v < 24) {
      put(static_cast<uint8_t>(m | v));
      return;
    }
    const int n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFu ? 4 : 8;
    put(static_cast<uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
    for (int i = n - 1; i >= 0; i--) put(static_cast<uint8_t>(v >> (8 * i)));
  }
  void uint(uint64_t v) { head(0, v); }
  void bytes(const uint8_t *b, uint32_t n) {
    head(2, n);
    for (uint32_t i = 0; i < n; i++) put(b[i]);
  }
  void text(const char *s, uint32_t n) {
    head(3, n);
    for (uint32_t i = 0; i < n; i++) put(static_cast<uint8_t>(s[i]));
  }
  void array(std::initializer_list<uint64_t> items) {
    head(4, items.size());
    for (uint64_t v : items) uint(v);
  }
  void map(uint32_t pairs) { head(5, pairs); }
  void yes() { put(0xF5); }
};

}  // namespace tee_client
