// Drain hooks of the message service: text records (0x7E) leave the ring
// as text messages (0x79) with their format and file, or in legacy mode
// as 87-byte legacy messages (0x1F); hashed records with text (0x92) leave
// hashed, or expanded into text messages from the constant's "file:format";
// indexed records (0x99) leave as they are, already carrying their index
// in the hashed window, and are counted when it lies inside; behind the
// extended header (0x98) the inner text or hashed record is turned the
// same way and anything else passes (the event and log packets that ride
// behind the same header are not the message service's to drop). Every
// message that leaves counts once with the drops it reports.
// Run on the diagnostic task, which owns the output buffer the ring hands.
#include <cstring>

#include "diag.h"
#include "msg.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kTextCode = 0x7E;
constexpr uint8_t kQsrCode = 0x92;
constexpr uint8_t kIndexedCode = 0x99;
constexpr uint32_t kQsrHdr = 24;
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

// The 20-byte head of a text or hashed message from a record's header
// (count, drops, time) and its constant's line, SSID and mask.
void put_head(uint8_t *out, uint8_t code, const uint8_t *rec, uint16_t line, uint16_t ssid, uint32_t mask) {
  out[0] = code;
  out[1] = 0;
  out[2] = rec[2];
  out[3] = rec[3];
  std::memcpy(out + 4, rec + 4, 8);
  wr16(out + 12, line);
  wr16(out + 14, ssid);
  wr32(out + 16, mask);
}

// The constant a record of the text layout names after its arguments
// (null when the record is too short for them).
template <typename Const>
const Const *record_const(const uint8_t *rec, uint32_t len) {
  if (len < kTextHdr || len < kTextHdr + 4u * rec[2] + MSG_TEXT_CONST_BYTES) return nullptr;
  const Const *c = nullptr;
  std::memcpy(&c, rec + kTextHdr + 4u * rec[2], sizeof c);
  return c;
}

uint32_t text_to_packet(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  const msg_const_type *c = record_const<msg_const_type>(rec, len);
  if (!c) return 0;
  const uint32_t count = rec[2];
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
  put_head(out, kSprintfCode, rec, c->line, c->ss_id, c->ss_mask);
  std::memcpy(out + kSprintfHdr, args, 4 * count);
  uint32_t n = kSprintfHdr + 4 * count;
  n += put_string(out + n, c->fmt, kMaxString);
  n += put_string(out + n, c->fname, kMaxString);
  return n;
}

uint32_t text_hook(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  return text_to_packet(rec, len, out, out_size);
}

// Copies at most max bytes of [s, s + n) and a zero byte; the bytes written.
uint32_t put_span(uint8_t *out, const char *s, uint32_t n, uint32_t max) {
  if (n > max) n = max;
  if (n) std::memcpy(out, s, n);
  out[n] = 0;
  return n + 1;
}

uint32_t qsr_to_packet(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  const msg_qsr_const_type *c = record_const<msg_qsr_const_type>(rec, len);
  if (!c) return 0;
  const uint32_t count = rec[2];
  if (out_size < kSprintfHdr + 4 * count + 2 * (kMaxString + 1)) return 0;
  msg_sent_add(1u + rec[3]);
  const bool hashed = rec[1] || !c->text;
  put_head(out, hashed ? kQsrCode : kSprintfCode, rec, c->line, c->ss_id, c->ss_mask);
  if (hashed) {
    wr32(out + 20, c->hash);
    std::memcpy(out + kQsrHdr, rec + kTextHdr, 4 * count);
    return kQsrHdr + 4 * count;
  }
  std::memcpy(out + kSprintfHdr, rec + kTextHdr, 4 * count);
  uint32_t n = kSprintfHdr + 4 * count;
  // "file:format": the format after the first colon, the file before it.
  const uint32_t total = (uint32_t)strnlen(c->text, 2 * kMaxString + 2);
  const char *colon = static_cast<const char *>(std::memchr(c->text, ':', total));
  const uint32_t file_len = colon ? (uint32_t)(colon - c->text) : 0;
  const char *fmt = colon ? colon + 1 : c->text;
  n += put_span(out + n, fmt, total - (uint32_t)(fmt - c->text), kMaxString);
  n += put_span(out + n, c->text, file_len, kMaxString);
  return n;
}

uint32_t qsr_hook(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  return qsr_to_packet(rec, len, out, out_size);
}

constexpr uint32_t kIndexedHdr = 18;

uint32_t indexed_hook(const uint8_t *rec, uint32_t len, uint8_t *, uint32_t) {
  if (len >= kIndexedHdr) {
    const uint32_t index = zelt_get_le32(rec + 12);
    if (index >= MSG_HASH_WINDOW_BASE && index < MSG_HASH_WINDOW_END) msg_sent_add(1u + rec[3]);
  }
  return DIAG_DRAIN_HOOK_PASS;
}

uint32_t ext_hook(const uint8_t *rec, uint32_t len, uint8_t *out, uint32_t out_size) {
  // Only a text or hashed-with-text record behind the header changes; the
  // rest leaves as it is.
  if (len > kExtHdr && rec[kExtHdr] == kIndexedCode) return indexed_hook(rec + kExtHdr, len - kExtHdr, out, out_size);
  if (len > kExtHdr && (rec[kExtHdr] == kTextCode || rec[kExtHdr] == kQsrCode)) {
    if (out_size < kExtHdr) return 0;
    const auto turn = rec[kExtHdr] == kTextCode ? text_to_packet : qsr_to_packet;
    const uint32_t n = turn(rec + kExtHdr, len - kExtHdr, out + kExtHdr, out_size - kExtHdr);
    if (!n) return 0;
    std::memcpy(out, rec, kExtHdr);
    return kExtHdr + n;
  }
  return DIAG_DRAIN_HOOK_PASS;
}

}  // namespace

extern "C" void msg_drain_hooks_register(void) {
  diagbuf_register_outbound_pkt_handler(kTextCode, text_hook);
  diagbuf_register_outbound_pkt_handler(kExtCode, ext_hook);
  diagbuf_register_outbound_pkt_handler(kQsrCode, qsr_hook);
  diagbuf_register_outbound_pkt_handler(kIndexedCode, indexed_hook);
}
