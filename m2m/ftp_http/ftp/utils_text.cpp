// Quoted AT string parameters, their escapes, and hexadecimal text.
#include "utils_text.h"

#include <cstring>

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr int kEscapeIntroducerMode = 3;
constexpr uint8_t kEscapeByte = 0x1B;

}  // namespace

extern "C" {

uint16_t utils_count_char(const char *text, char c) {
  uint16_t n = 0;
  for (const char *p = text; p && *p; p++)
    if (*p == c) n++;
  return n;
}

// Null and text without a quote give dflt. Once a quote appears, the answer is 1 only for exactly
// two, at the first and last positions; a lone quote is both first and last, and the count rejects
// it.
int utils_is_quoted_string(const char *text, int dflt) {
  if (!text || !std::strchr(text, '"')) return dflt;
  const size_t len = std::strlen(text);
  return utils_count_char(text, '"') == 2 && len >= 2 && text[0] == '"' && text[len - 1] == '"' ? 1 : 0;
}

// The digit is not checked, so callers test it first. 'f' folds to 'F', 70 - 55 = 15; '7' gives 55
// - 48 = 7.
uint8_t utils_hex_char_value(char c) {
  const char u = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
  return (uint8_t)(u < 'A' ? u - 48 : u - 55);
}

int utils_is_valid_escape(char first, char second, int mode) {
  if (!is_hex(second)) return 0;
  switch (mode) {
    case 0:
    case 3:
    case 4: return first >= '0' && first <= '7';
    // What passes is 0x20 to 0x7E and 0xA0 to 0xFF: first digits 0, 1, 8 and 9 are refused, then
    // 7F alone.
    case 1: {
      if (!is_hex(first) || first == '0' || first == '1' || first == '8' || first == '9') return 0;
      return !(first == '7' && (second == 'f' || second == 'F'));
    }
    default: return is_hex(first) ? 1 : 0;
  }
}

// Returns how many bytes were decoded, 0 when text does not start with a valid escape. With a null
// out it only counts.
int utils_decode_escape(const char *text, uint8_t *out, int decode, int mode) {
  if (!decode || !text) return 0;
  bool introducer = false;
  if (mode == kEscapeIntroducerMode && text[0] == '\\' && text[1] == '1' && (text[2] == 'b' || text[2] == 'B')) {
    introducer = true;
    if (out) out[0] = kEscapeByte;
    text += 3;
  }
  if (text[0] == '\\' && text[1] && text[2] && utils_is_valid_escape(text[1], text[2], mode)) {
    uint8_t v = (uint8_t)(utils_hex_char_value(text[1]) * 16 + utils_hex_char_value(text[2]));
    if (!out) return introducer ? 2 : 1;
    // A zero byte would end the C string that utils_unquote_string builds.
    if (mode == kEscapeIntroducerMode && v == 0) v = 0xFF;
    out[introducer ? 1 : 0] = v;
    return introducer ? 2 : 1;
  }
  return introducer ? 1 : 0;
}

// dest needs at most strlen(src) + 1 bytes, as quotes are dropped and escapes shrink. On a refusal
// it may already hold part of the text.
char *utils_unquote_string(char *dest, const char *src, int decode, int mode) {
  if (!dest || !src) return nullptr;
  const int quoted = utils_is_quoted_string(src, 0);
  if (decode == 1 && !quoted) return nullptr;
  size_t n = 0;
  for (const char *p = src; *p;) {
    if (*p == '"') {
      p++;
      continue;
    }
    if (decode && *p == '\\') {
      uint8_t bytes[2];
      const int count = utils_decode_escape(p, bytes, decode, mode);
      if (count == 0 || !quoted) return nullptr;
      for (int k = 0; k < count; k++) dest[n++] = (char)bytes[k];
      p += 3 * (size_t)count;  // three characters per decoded byte
      continue;
    }
    dest[n++] = *p++;
  }
  dest[n] = '\0';
  return dest;
}

// dest needs 2 * count bytes; 0xAB becomes A then B.
int utils_bin_to_hex(const uint8_t *bytes, uint16_t count, char *dest) {
  if (!bytes || !dest) return 0;
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint16_t i = 0; i < count; i++) {
    dest[2 * i] = kDigits[bytes[i] >> 4];
    dest[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return 1;
}

}  // extern "C"
