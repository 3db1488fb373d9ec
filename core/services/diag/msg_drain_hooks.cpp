// Drain hooks of the message service: text records (0x7E) leave the ring
// as text messages (0x79) with their format and file, or in legacy mode
// as 87-byte legacy messages (0x1F); behind the extended header (0x98) the
// inner text record is turned the same way and anything else passes.
// Run on the diagnostic task, which owns the output buffer the ring hands.
#include <cstring>

#include "diag.h"
#include "msg.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kTextCode = 0x7E;
constexpr uint8_t kSprintfCode = 0x79;
constexpr uint8_t kExtCode = 0x98;
constexpr uint8_t kLegacyCode = 0x1F;
constexpr uint32_t kTextHdr = 16;
constexpr uint32_t kSprintfHdr = 20;
constexpr uint32_t kExtHdr = 8;
constexpr uint32_t kMaxString = 512;
constexpr uint32_t kLegacyBytes = 87;
constexpr uint32_t kLegacyFileBytes = 13;
constexpr uint32_t kLegacyFmtBytes = 40;
constexpr uint32_t kLegacyArgs = 3;

constexpr auto wr16 = zelt_put_le16;
constexpr auto wr32 = zelt_put_le32;

const char *base_name(const char *f) {
  const char *b = f;
  for (; *f; f++)
    if (*f == '/' || *f == '\\') b = f + 1;
  return b;
}

// Copies at most max bytes of s (null: none) and a zero byte; the bytes
// written.
uint32_t put_string(uint8_t *out, const char *s, uint32_t max) {
  const uint32_t n = s ? (uint32_t)strnlen(s, max) : 0;
  if (n) std::memcpy(out, s, n);
  out[n] = 0;
  return n + 1;
}

// A fixed-width text field: cut to width, zero-filled (out is zeroed).
void put_field(uint8_t *out, const char *s, uint32_t width) { std::memcpy(out, s, strnlen(s, width)); }

// The legacy level of a category mask: its lowest level bit.
uint8_t legacy_level(uint32_t mask) {
  for (uint8_t l = 0; l < 5; l++)
    if (mask & (1u << l)) return l;
  return 0;
}

uint32_t text_to_packet(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  if (len < kTextHdr) return 0;
  const uint32_t count = rec[2];
  if (len < kTextHdr + 4 * count + MSG_TEXT_CONST_BYTES) return 0;
  const msg_const_type *c = nullptr;
  std::memcpy(&c, rec + kTextHdr + 4 * count, sizeof c);
  if (!c) return 0;
  msg_sent_add(1u + rec[3]);
  const uint8_t *args = rec + kTextHdr;
  if (msg_legacy_mode()) {
    if (out_size < kLegacyBytes) return 0;
    std::memset(out, 0, kLegacyBytes);
    out[0] = kLegacyCode;
    wr16(out + 1, 1);
    wr32(out + 3, rec[3]);
    wr32(out + 7, msg_sent_count());
    out[11] = legacy_level(c->ss_mask);
    if (c->fname) put_field(out + 12, base_name(c->fname), kLegacyFileBytes);
    wr16(out + 25, c->line);
    if (c->fmt) put_field(out + 27, c->fmt, kLegacyFmtBytes);
    for (uint32_t i = 0; i < kLegacyArgs && i < count; i++) std::memcpy(out + 67 + 4 * i, args + 4 * i, 4);
    std::memcpy(out + 79, rec + 4, 8);
    return kLegacyBytes;
  }
  if (out_size < kSprintfHdr + 4 * count + 2 * (kMaxString + 1)) return 0;
  out[0] = kSprintfCode;
  out[1] = 0;
  out[2] = (uint8_t)count;
  out[3] = rec[3];
  std::memcpy(out + 4, rec + 4, 8);
  wr16(out + 12, c->line);
  wr16(out + 14, c->ss_id);
  wr32(out + 16, c->ss_mask);
  std::memcpy(out + kSprintfHdr, args, 4 * count);
  uint32_t n = kSprintfHdr + 4 * count;
  n += put_string(out + n, c->fmt, kMaxString);
  n += put_string(out + n, c->fname, kMaxString);
  return n;
}

uint32_t text_hook(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  return text_to_packet(rec, len, out, out_size);
}

uint32_t ext_hook(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  // Only a text record behind the header changes; the rest leaves as it is.
  if (len > kExtHdr && rec[kExtHdr] == kTextCode) {
    if (out_size < kExtHdr) return 0;
    const uint32_t n = text_to_packet(rec + kExtHdr, len - kExtHdr, out + kExtHdr, out_size - kExtHdr);
    if (!n) return 0;
    std::memcpy(out, rec, kExtHdr);
    return kExtHdr + n;
  }
  return DIAG_DRAIN_HOOK_PASS;
}

}  // namespace

extern "C" void msg_drain_hooks_register(void) {
  diag_drain_hook_register(kTextCode, text_hook);
  diag_drain_hook_register(kExtCode, ext_hook);
}
