// Hex text of the SIM code (ymra_sim.h): upper-case digits on output,
// either case on input.
#include "ymra_sim.h"

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr uint32_t kBin2HexMax = 32768;
}  // namespace

extern "C" {

uint32_t utils_rotate(uint32_t value, uint32_t width_sel, uint32_t left, uint32_t count) {
  const uint32_t width = width_sel == 1 ? 16 : width_sel == 2 ? 32 : 8;
  const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  value &= mask;
  count %= width;
  if (count == 0) return value;
  const uint32_t r = left ? (value << count) | (value >> (width - count)) : (value >> count) | (value << (width - count));
  return r & mask;
}

int utils_byte2hex(uint8_t byte, int swap, char *out) {
  if (!out) return -1;
  if (swap) byte = static_cast<uint8_t>(utils_rotate(byte, 0, 1, 4));
  out[0] = kDigits[byte >> 4];
  out[1] = kDigits[byte & 0xF];
  return 1;
}

int utils_bin2hex(const uint8_t *in, uint32_t count, char *out, uint32_t out_size, uint32_t flags) {
  if (!in || !out) return -1;
  for (uint32_t i = 0; i < count && 2 * (i + 1) <= out_size; i++) {
    const uint8_t b = (flags & 2u) ? in[count - 1 - i] : in[i];
    utils_byte2hex(b, flags & 1u, out + 2 * i);
  }
  return 1;
}

int ymra_sim_bin2hex(const uint8_t *in, uint32_t count, char *out) {
  if (count >= kBin2HexMax) return -1;
  return utils_bin2hex(in, count, out, 2 * count, 0);
}

int utils_hex2nibble(char c, int swap, uint8_t *out) {
  (void)swap;  // a single nibble has nothing to exchange
  if (!out) return -1;
  if (c >= '0' && c <= '9') *out = static_cast<uint8_t>(c - '0');
  else if (c >= 'A' && c <= 'F') *out = static_cast<uint8_t>(c - 'A' + 10);
  else if (c >= 'a' && c <= 'f') *out = static_cast<uint8_t>(c - 'a' + 10);
  else return -1;
  return 1;
}

int utils_hex2bin(const char *text, uint32_t text_len, uint8_t *out, uint32_t out_size, uint32_t flags) {
  if (!text || !out) return -1;
  uint32_t n = 0;
  for (uint32_t i = 0; i + 1 < text_len && n < out_size; i += 2) {
    uint8_t hi = 0, lo = 0;
    if (int rc = utils_hex2nibble(text[i], 0, &hi); rc != 1) return rc;
    if (int rc = utils_hex2nibble(text[i + 1], 0, &lo); rc != 1) return rc;
    uint8_t b = static_cast<uint8_t>(hi << 4 | lo);
    if (flags & 1u) b = static_cast<uint8_t>(utils_rotate(b, 0, 1, 4));
    out[n++] = b;
  }
  if (flags & 2u)
    for (uint32_t i = 0; i < n / 2; i++) {
      const uint8_t t = out[i];
      out[i] = out[n - 1 - i];
      out[n - 1 - i] = t;
    }
  return 1;
}

}  // extern "C"
