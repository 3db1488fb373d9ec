// The record formatter (ULogParsers.h): one record of a named log as one
// line of text, read on the processor that wrote it.
//
// A real-time printf record holds the format's address and the arguments
// as the writer took them (next_conversion below is the one reading of a format
// both use). Every conversion is printed through a format string rebuilt
// from the format's: length modifiers and '*' widths are dropped and the
// width of the stored argument decides, and "%n" prints nothing, so a
// format can never make the formatter read or write beyond its record and
// output.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>


#include "ULogFront.h"
#include "hw/hw.h"
#include "ulog_internal.h"

using namespace ulog_internal;

namespace {

constexpr char kConversions[] = "%EGXcdefgimnopstux";
// The conversion characters as a table: the writer reads every format
// through next_conversion, so its scan stays a lookup per character.
constexpr auto kConversionTable = [] {
  std::array<bool, 256> t{};
  for (const char *c = kConversions; *c; c++) t[(uint8_t)*c] = true;
  return t;
}();
// 0 for a conversion character, 1 for any other.
constexpr int ulog_is_conversion(char c) { return kConversionTable[(uint8_t)c] ? 0 : 1; }
constexpr uint32_t kConversionMax = 127;
constexpr uint32_t kMinRecord = 5;
constexpr uint32_t kTimeStampRoom = 28;  // bytes a top-level time stamp needs beyond
constexpr uint32_t kWideRoom = 28, kWordRoom = 14, kEllipsisRoom = 5;
constexpr uint32_t kPrefixRoom = 15, kLineRoom = 15, kWordsMinRoom = 12, kMultipartRoom = 12;
constexpr uint32_t kItemRoom8 = 6, kItemRoom16 = 8, kItemRoom32 = 13;
constexpr uint32_t kHexdumpLine = 24, kWordsLine = 8;
constexpr char kIndent[] = "\n            ";  // a line break and 12 spaces

const char kNoArg[] = "<Format Specified Without Arg>";
const char kNullFormat[] = "<NULL REFERENCE FORMAT STRING>";
const char kNullString[] = "<NULL REFERENCE>";
const char kBadFormat[] = "<bad printf format>";
const char kMultipartErr[] = "<Mutipart Err>";
const char kEllipsis[] = "<...>";

// Writes n characters if they fit with the terminator (false otherwise,
// nothing written).
bool emit(ulog_parse_ctx *c, const char *s, uint32_t n) {
  if (c->out_left <= n) return false;
  std::memcpy(c->out + c->out_pos, s, n);
  c->out_pos += n;
  c->out_left -= n;
  c->out[c->out_pos] = 0;
  return true;
}
bool emit(ulog_parse_ctx *c, const char *s) { return emit(c, s, (uint32_t)std::strlen(s)); }

template <typename... A>
bool emitf(ulog_parse_ctx *c, const char *fmt, A... a) {
  char buf[192];
  const int n = std::snprintf(buf, sizeof buf, fmt, a...);
  return n >= 0 && emit(c, buf, (uint32_t)n < sizeof buf ? (uint32_t)n : sizeof buf - 1);
}

// "<...>" when there is room for it; the record ends.
void ellipsis(ulog_parse_ctx *c) {
  if (c->out_left > kEllipsisRoom) emit(c, kEllipsis);
}

uint32_t left(const ulog_parse_ctx *c) { return c->part1_left + c->part2_left; }

// Takes n bytes from the first piece when it holds them, else from the
// second; a value never straddles the two.
bool take(ulog_parse_ctx *c, uint32_t n, void *out) {
  const uint8_t **p = c->part1_left >= n ? &c->part1 : c->part2_left >= n ? &c->part2 : nullptr;
  if (p == nullptr) return false;
  uint32_t &l = p == &c->part1 ? c->part1_left : c->part2_left;
  if (out) std::memcpy(out, *p, n);
  *p += n;
  l -= n;
  return true;
}
bool take32(ulog_parse_ctx *c, uint32_t *v) {
  uint8_t b[4];
  if (!take(c, 4, b)) return false;
  *v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  return true;
}
bool take64(ulog_parse_ctx *c, uint64_t *v) {
  uint32_t lo = 0, hi = 0;
  if (!take32(c, &lo) || !take32(c, &hi)) return false;
  *v = (uint64_t)hi << 32 | lo;
  return true;
}
bool take_addr(ulog_parse_ctx *c, uintptr_t *v) {
  uint8_t b[kAddrBytes];
  if (!take(c, kAddrBytes, b)) return false;
  uintptr_t x = 0;
  for (uint32_t i = kAddrBytes; i-- > 0;) x = x << 8 | b[i];
  *v = x;
  return true;
}

// Skips n bytes across the pieces (a contained record may span both).
void skip(ulog_parse_ctx *c, uint32_t n) {
  const uint32_t a = n < c->part1_left ? n : c->part1_left;
  c->part1 += a;
  c->part1_left -= a;
  n -= a;
  const uint32_t b = n < c->part2_left ? n : c->part2_left;
  c->part2 += b;
  c->part2_left -= b;
}

// The contained record at c's position as its own cursor (sharing c's
// output); c moves past it. False when what is left holds no record.
bool next_contained(ulog_parse_ctx *c, ulog_parse_ctx *sub) {
  if (left(c) < kMinRecord) return false;
  ulog_parse_ctx peek = *c;
  uint32_t w = 0;
  if (!take32(&peek, &w)) return false;
  uint32_t len = w >> 16;
  if (len < kMinRecord) return false;
  if (len > left(c)) len = left(c);
  *sub = *c;
  const uint32_t a = len < c->part1_left ? len : c->part1_left;
  sub->part1_left = a;
  sub->part2 = a < len ? c->part2 : nullptr;
  sub->part2_left = len - a;
  if (a == 0) {  // the record begins in the second piece
    sub->part1 = c->part2;
    sub->part1_left = len;
    sub->part2 = nullptr;
    sub->part2_left = 0;
  }
  skip(c, rounded(len) < left(c) ? rounded(len) : left(c));
  return true;
}

// A conversion for snprintf: the format's flags, width and precision
// without '&', '*' or length modifiers, then mods and the conversion.
void rebuild(const Conversion &s, const char *mods, char *out, size_t size) {
  size_t o = 0;
  out[o++] = '%';
  for (uint32_t i = 1; i + 1 < s.length && o + 4 < size; i++) {
    const char ch = s.at[i];
    if (std::strchr("&*hlLqjzt", ch)) continue;
    out[o++] = ch;
  }
  for (const char *m = mods; *m && o + 2 < size; m++) out[o++] = *m;
  out[o++] = s.conv;
  out[o] = 0;
}

// Shares the record's output with the outer cursor after a contained
// record was formatted into it.
void join_output(ulog_parse_ctx *outer, const ulog_parse_ctx *sub) {
  outer->out_pos = sub->out_pos;
  outer->out_left = sub->out_left;
}

int format_record(ulog_parse_ctx *c, ulog_parse_ctx *outer, bool top);

// One argument-taking conversion; false ends the record.
bool print_arg(ulog_parse_ctx *c, const Conversion &s) {
  const bool wide = s.kind == Conv::kWide;
  if (c->out_left <= (wide ? kWideRoom : kWordRoom)) {
    ellipsis(c);
    return false;
  }
  char fmt_out[kConversionMax + 8];
  uint64_t value = 0;
  uintptr_t addr = 0;
  if (s.deref || s.kind == Conv::kAddr) {
    if (!take_addr(c, &addr)) return emit(c, kNoArg), false;
    if (s.deref) {
      if (addr == 0) return emit(c, kNoArg), false;
      if (wide) std::memcpy(&value, reinterpret_cast<const void *>(addr), 8);
      else {
        uint32_t w;
        std::memcpy(&w, reinterpret_cast<const void *>(addr), 4);
        value = w;
      }
    }
  } else if (wide) {
    if (!take64(c, &value)) return emit(c, kNoArg), false;
  } else {
    uint32_t w = 0;
    if (!take32(c, &w)) return emit(c, kNoArg), false;
    value = w;
  }
  switch (s.conv) {
    case 'n': return true;
    case 's': {
      if (s.deref) break;  // "%&s" prints the word stored there
      if (addr == 0) return emit(c, kNullString) || (ellipsis(c), false);
      const char *str = reinterpret_cast<const char *>(addr);
      if (strnlen(str, c->out_left) >= c->out_left) return ellipsis(c), false;
      rebuild(s, "", fmt_out, sizeof fmt_out);
      return emitf(c, fmt_out, str) || (ellipsis(c), false);
    }
    case 'p':
      if (!s.deref) return emitf(c, "%p", reinterpret_cast<const void *>(addr)) || (ellipsis(c), false);
      break;
    default: break;
  }
  const char conv = s.conv == 's' || s.conv == 'p' ? 'x' : s.conv;
  Conversion t = s;
  t.conv = conv;
  bool ok;
  if (s.kind == Conv::kFloat) {
    float f;
    const uint32_t w = (uint32_t)value;
    std::memcpy(&f, &w, 4);
    rebuild(t, "", fmt_out, sizeof fmt_out);
    ok = emitf(c, fmt_out, (double)f);
  } else if (wide) {
    rebuild(t, "ll", fmt_out, sizeof fmt_out);
    ok = emitf(c, fmt_out, (unsigned long long)value);
  } else {
    rebuild(t, "", fmt_out, sizeof fmt_out);
    ok = emitf(c, fmt_out, (unsigned)value);
  }
  if (!ok) ellipsis(c);
  return ok;
}

// Format 1: the format's text with the stored arguments.
void format_printf(ulog_parse_ctx *c, ulog_parse_ctx *outer, bool top) {
  uintptr_t fa = 0;
  if (!take_addr(c, &fa)) return;
  if (fa == 0) {
    emit(c, kNullFormat);
    return;
  }
  const char *p = reinterpret_cast<const char *>(fa);
  for (;;) {
    const Conversion s = next_conversion(p);
    for (; p < s.at; p++)
      if (c->out_left > 2) emit(c, p, 1);
    if (s.kind == Conv::kNone) return;
    p = s.at + s.length;
    switch (s.kind) {
      case Conv::kPercent: emit(c, " "); break;
      case Conv::kTime: emitf(c, "0x%016" PRIX64, (uint64_t)hw_clock_now()); break;
      case Conv::kMultipart: {
        if (c->multipart_mode == 0) {
          emit(c, "<mpm>");
          break;
        }
        ulog_parse_ctx sub;
        if (top || outer == nullptr || left(outer) < kMultipartRoom || !next_contained(outer, &sub)) {
          emit(c, kMultipartErr);
          break;
        }
        sub.out_pos = c->out_pos;
        sub.out_left = c->out_left;
        format_record(&sub, outer, false);
        join_output(c, &sub);
        break;
      }
      case Conv::kBad: emit(c, kBadFormat); return;
      default:
        if (!print_arg(c, s)) return;
        break;
    }
  }
}

// Format 6: each item printed with the record's format (its first
// argument-taking conversion gets the item).
void format_items(ulog_parse_ctx *c) {
  uintptr_t fa = 0;
  uint32_t sizew = 0;
  if (!take_addr(c, &fa) || !take32(c, &sizew) || fa == 0) return;
  const uint32_t size = sizew >> 16;
  if (size != 1 && size != 2 && size != 4) return;
  while (left(c) >= size) {
    uint8_t b[4] = {};
    if (!take(c, size, b)) return;
    const uint32_t v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    const char *p = reinterpret_cast<const char *>(fa);
    bool used = false;
    for (;;) {
      const Conversion s = next_conversion(p);
      for (; p < s.at; p++)
        if (c->out_left > 2) emit(c, p, 1);
      if (s.kind == Conv::kNone) break;
      p = s.at + s.length;
      if (s.kind == Conv::kBad) break;
      if (!takes_arg(s) || used || s.conv == 'n' || s.conv == 's' || s.deref) continue;
      used = true;
      char fmt_out[kConversionMax + 8];
      Conversion t = s;
      t.conv = s.kind == Conv::kFloat ? 'x' : s.conv == 'p' ? 'x' : s.conv;
      rebuild(t, "", fmt_out, sizeof fmt_out);
      if (c->out_left <= kWordRoom || !emitf(c, fmt_out, v)) return ellipsis(c);
    }
  }
}

// Formats 0, 13, 14, 15: "- " and the items.
void format_raw(ulog_parse_ctx *c, uint32_t item) {
  if (c->out_left < kPrefixRoom) return ellipsis(c);
  emit(c, "- ");
  const uint32_t room = item == 1 ? kItemRoom8 : item == 2 ? kItemRoom16 : kItemRoom32;
  while (left(c) >= item) {
    if (c->out_left < room) return ellipsis(c);
    uint8_t b[4] = {};
    take(c, item, b);
    const uint32_t v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    if (item == 1) emitf(c, "%02X, ", v);
    else if (item == 2) emitf(c, "%04X, ", v);
    else emitf(c, "%8X, ", v);
  }
}

void format_hexdump(ulog_parse_ctx *c) {
  for (uint32_t i = 0; left(c) > 0; i++) {
    if (i > 0 && i % kHexdumpLine == 0) {
      if (c->out_left < kLineRoom) return ellipsis(c);
      emit(c, kIndent);
    }
    if (c->out_left < kLineRoom) return ellipsis(c);
    uint8_t b = 0;
    take(c, 1, &b);
    emitf(c, "%02X ", b);
    if ((i + 1) % 4 == 0) emit(c, " ");
  }
}

void format_words(ulog_parse_ctx *c, bool breaks) {
  for (uint32_t i = 0; left(c) >= 4; i++) {
    if (c->out_left < kWordsMinRoom) return;
    if (breaks && i > 0 && i % kWordsLine == 0) {
      if (c->out_left < kLineRoom) return ellipsis(c);
      emit(c, kIndent);
    }
    if (c->out_left < kLineRoom) return ellipsis(c);
    uint32_t w = 0;
    take32(c, &w);
    emitf(c, "0x%08X ", w);
  }
}

void format_string(ulog_parse_ctx *c) {
  char ch;
  while (left(c) > 0 && take(c, 1, &ch))
    if (!emit(c, &ch, 1)) return;
}

int format_record(ulog_parse_ctx *c, ulog_parse_ctx *outer, bool top) {
  if (left(c) < kMinRecord) return -1;
  uint32_t w = 0;
  if (!take32(c, &w)) return -1;
  const uint32_t format = w & 0xFFFFu;
  if (format >= 1 && format <= 9) {
    uint64_t t = 0;
    if (!take64(c, &t)) return -1;
    if (top) {
      if (c->out_left <= kTimeStampRoom) {
        emit(c, kEllipsis);
        return -1;
      }
      if (format == ULOG_FORMAT_WORDS_DEC) emitf(c, "%" PRIu64 ": ", t);
      else emitf(c, "0x%016" PRIX64 ": ", t);
    }
  }
  switch (format) {
    case 0: case 13: format_raw(c, 1); break;
    case 14: format_raw(c, 2); break;
    case 15: format_raw(c, 4); break;
    case ULOG_FORMAT_PRINTF: format_printf(c, outer, top); break;
    case ULOG_FORMAT_HEXDUMP: format_hexdump(c); break;
    case ULOG_FORMAT_STRING: format_string(c); break;
    case ULOG_FORMAT_WORDS: format_words(c, true); break;
    case ULOG_FORMAT_WORDS_DEC: format_words(c, false); break;
    case ULOG_FORMAT_ITEMS: format_items(c); break;
    case ULOG_FORMAT_MULTIPART: {
      // The first contained record, whose "%m"s take the ones after it.
      ulog_parse_ctx sub;
      if (!next_contained(c, &sub)) break;
      format_record(&sub, c, false);
      join_output(c, &sub);
      break;
    }
    default: break;
  }
  if (top && c->out_left >= 2) emit(c, "\n");
  return 0;
}

}  // namespace

namespace ulog_internal {

Conversion next_conversion(const char *p) {
  const char *at = p;
  while (*at != 0 && *at != '%') at++;
  if (*at == 0) return Conversion{Conv::kNone, 0, false, at, 0};
  // One pass over the conversion: its end, '&' and "ll" on the way.
  uint32_t n = 1;
  bool deref = false, ll = false;
  while (n <= kConversionMax && at[n] != 0 && ulog_is_conversion(at[n]) != 0) {
    deref |= at[n] == '&';
    ll |= at[n] == 'l' && at[n + 1] == 'l';
    n++;
  }
  if (at[n] == 0 || n > kConversionMax) return Conversion{Conv::kBad, 0, false, at, n};
  const char conv = at[n];
  Conversion s{Conv::kWord, conv, deref, at, n + 1};
  switch (conv) {
    case '%': s.kind = Conv::kPercent; break;
    case 't': s.kind = Conv::kTime; break;
    case 'm': s.kind = Conv::kMultipart; break;
    case 's': case 'p': s.kind = Conv::kAddr; break;
    case 'u': case 'd': case 'x': case 'X': s.kind = ll ? Conv::kWide : Conv::kWord; break;
    case 'E': case 'G': case 'e': case 'f': case 'g': s.kind = Conv::kFloat; break;
    default: break;
  }
  return s;
}

uint32_t format_body(const uint8_t *p1, uint32_t n1, const uint8_t *p2, uint32_t n2, char *out, uint32_t out_size) {
  if (out_size == 0) return 0;
  out[0] = 0;
  ulog_parse_ctx c{p1, p2, n1, n2, out, out_size, 0, 1};
  format_record(&c, nullptr, false);
  return c.out_pos;
}

}  // namespace ulog_internal

extern "C" {

int ULogParsers_FormatRecord(ulog_parse_ctx *ctx, ulog_parse_ctx *outer) {
  if (ctx == nullptr || ctx->out == nullptr || ctx->out_left == 0) return -1;
  return format_record(ctx, outer, outer == nullptr);
}

int ULogParsers_FormatMessage(const uint8_t *record, char *out, uint32_t out_size, uint32_t *consumed) {
  if (out == nullptr || out_size == 0) return -1;
  out[0] = 0;
  if (record == nullptr) return -1;
  const uint32_t len = ((uint32_t)record[2] | (uint32_t)record[3] << 8);
  if (consumed) *consumed = rounded(len);
  if (len < kMinRecord || len > kRecordMax) return -1;
  ulog_parse_ctx c{record, nullptr, len, 0, out, out_size, 0, 1};
  format_record(&c, nullptr, true);
  return 0;
}

}  // extern "C"
