// AT parameter checks and conversions (at_utils.h).
#include "at_utils.h"

#include <cstdlib>
#include <cstring>

#include "msg.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Unsigned decimal of digits only, from text to its end; the strToUL results.
int parse_unsigned(const char *text, uint64_t limit, uint64_t *out) {
  if (*text == 0) return AT_STR_EMPTY;
  uint64_t v = 0;
  for (const char *p = text; *p; p++) {
    if (!is_digit(*p)) return AT_STR_BAD_CHAR;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) return AT_STR_OVERFLOW;
  }
  *out = v;
  return AT_STR_OK;
}

template <typename Pred>
int all_of(const char *text, Pred pred) {
  if (!text || !*text) return 0;
  for (const char *p = text; *p; p++)
    if (!pred(*p)) return 0;
  return 1;
}

// Copies src[0..n) into dest of dest_size with a NUL; false when it does not fit.
bool copy_bounded(char *dest, size_t dest_size, const char *src, size_t n) {
  if (!dest || n + 1 > dest_size) return false;
  std::memcpy(dest, src, n);
  dest[n] = 0;
  return true;
}

}  // namespace

extern "C" {

int strToUL(const char *text, uint32_t *out) {
  if (!text || !out) return AT_STR_NULL;
  uint64_t v = 0;
  const int r = parse_unsigned(text, UINT32_MAX, &v);
  if (r == AT_STR_OK) *out = static_cast<uint32_t>(v);
  return r;
}

int strToL(const char *text, int32_t *out) {
  if (!text || !out) return AT_STR_NULL;
  const bool neg = *text == '-';
  const char *digits = (*text == '-' || *text == '+') ? text + 1 : text;
  uint64_t v = 0;
  const int r = parse_unsigned(digits, neg ? uint64_t{1} << 31 : INT32_MAX, &v);
  if (r != AT_STR_OK) return r;
  *out = neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return AT_STR_OK;
}

int at_utils_not_empty(const char *text) { return text && *text ? 1 : 0; }

int at_utils_digit_or_empty(const char *text) {
  if (!text) return 0;
  return *text == 0 || (is_digit(text[0]) && text[1] == 0) ? 1 : 0;
}

int at_utils_is_number(const char *text) { return all_of(text, is_digit); }

int at_utils_all_digits(const char *text) {
  return all_of(text, [](char c) { return is_digit(c) || c == '+' || c == '-'; });
}

int at_utils_all_hex(const char *text) {
  return all_of(text, [](char c) { return at_utils_hex_nibble(c) >= 0; });
}

int at_utils_hex_prefix(const char *text, const char **rest) {
  if (!text || !rest) return 0;
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  *rest = text[2] ? text + 2 : nullptr;
  return 1;
}

size_t at_utils_strlen(const char *text) { return text ? std::strlen(text) : 0; }

size_t at_utils_len_without_quotes(const char *text) {
  size_t n = 0;
  for (const char *p = text; p && *p; p++)
    if (*p != '"') n++;
  return n;
}

char *at_utils_strip_leading_zeros(char *text) {
  if (!text) return text;
  size_t i = 0;
  while (text[i] == '0' && text[i + 1] != 0) i++;
  if (i) std::memmove(text, text + i, std::strlen(text + i) + 1);
  return text;
}

char *at_utils_strip_quotes(char *text) {
  if (!text) return text;
  const size_t n = std::strlen(text);
  if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
    std::memmove(text, text + 1, n - 2);
    text[n - 2] = 0;
  }
  return text;
}

int at_utils_is_quoted(const char *text) {
  if (!text) return 0;
  const size_t n = std::strlen(text);
  const char *q = std::strchr(text, '"');
  if (!q) return 1;
  // Enclosed: the first quote opens, the last closes, none in between.
  if (n < 2 || text[0] != '"' || text[n - 1] != '"') return 0;
  return std::memchr(text + 1, '"', n - 2) ? 0 : 1;
}

int at_utils_check_param(char *text, int kind, size_t max_len) {
  if (!text) return 0;
  if (kind == AT_PARAM_KIND_NUMBER) return at_utils_is_number(text);
  if (!at_utils_is_quoted(text)) return 0;
  at_utils_strip_quotes(text);
  return std::strlen(text) <= max_len ? 1 : 0;
}

int at_utils_copy_quoted(const char *text, char *dest, size_t dest_size, int escape_mode) {
  if (!text || !dest || !at_utils_is_quoted(text)) return 0;
  size_t n = std::strlen(text);
  if (text[0] == '"') {
    text++;
    n -= 2;
  }
  if (escape_mode == 0) return copy_bounded(dest, dest_size, text, n) ? 1 : 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    if (c == '\\' && i + 1 < n) {
      const char e = text[++i];
      switch (e) {
        case 'r': c = '\r'; break;
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'x': {
          const int hi = i + 1 < n ? at_utils_hex_nibble(text[i + 1]) : -1;
          const int lo = i + 2 < n ? at_utils_hex_nibble(text[i + 2]) : -1;
          if (hi < 0 || lo < 0) return 0;
          c = static_cast<char>(hi << 4 | lo);
          i += 2;
          break;
        }
        default: c = e; break;  // \\ and \" and any other character as itself
      }
    }
    if (o + 1 >= dest_size) return 0;
    dest[o++] = c;
  }
  dest[o] = 0;
  return 1;
}

char *at_utils_copy_unquoted(const char *text, char *dest, size_t dest_size) {
  if (!text || !dest) return nullptr;
  const size_t n = std::strlen(text);
  const char *q = std::strchr(text, '"');
  if (!q) return copy_bounded(dest, dest_size, text, n) ? dest : nullptr;
  if (n < 2 || text[0] != '"' || text[n - 1] != '"' || std::memchr(text + 1, '"', n - 2)) return nullptr;
  return copy_bounded(dest, dest_size, text + 1, n - 2) ? dest : nullptr;
}

int at_param_unquote(const char *text, char *dest, size_t dest_size) {
  return at_utils_copy_unquoted(text, dest, dest_size) ? 1 : 0;
}

int at_utils_str_to_u8(const char *text, uint8_t *out) {
  uint32_t v = 0;
  if (!text || !out) return AT_STR_NULL;
  const int r = strToUL(text, &v);
  if (r != AT_STR_OK) return r;
  if (v > UINT8_MAX) return AT_STR_OVERFLOW;
  *out = static_cast<uint8_t>(v);
  return AT_STR_OK;
}

int at_utils_str_to_u32(const char *text, uint32_t *out) { return strToUL(text, out); }

unsigned long at_utils_strtoul(const char *text, char **end, int base) {
  if (!text) {
    if (end) *end = nullptr;
    return 0;
  }
  return std::strtoul(text, end, base);
}

int32_t at_utils_atoi(const char *text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') text++;
  const bool neg = *text == '-';
  if (neg) text++;
  int64_t v = 0;
  for (; is_digit(*text) && v <= INT32_MAX; text++) v = v * 10 + (*text - '0');
  if (v > INT32_MAX) v = neg ? int64_t{INT32_MAX} + 1 : INT32_MAX;  // saturate, never wrap
  return static_cast<int32_t>(neg ? -v : v);
}

int at_utils_hex_nibble(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t at_utils_hex_to_bytes(const char *text, uint8_t *out, size_t out_size) {
  if (!text || !out) return -1;
  const size_t n = std::strlen(text);
  if (n % 2 || n / 2 > out_size) return -1;
  for (size_t i = 0; i < n; i += 2) {
    const int hi = at_utils_hex_nibble(text[i]), lo = at_utils_hex_nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return static_cast<int32_t>(n / 2);
}

int32_t at_utils_bytes_to_hex(const uint8_t *bytes, size_t n, char *out, size_t out_size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if ((!bytes && n) || !out || out_size < 2 * n + 1) return -1;
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * n] = 0;
  return static_cast<int32_t>(2 * n);
}

char *at_utils_strncat(char *dest, const char *src, size_t n) {
  if (!dest || !src) return dest;
  return std::strncat(dest, src, n);
}

char *at_utils_strncpy(char *dest, const char *src, size_t n) {
  if (!dest || !src) return nullptr;
  for (size_t i = 0; i < n; i++)
    if ((dest[i] = src[i]) == '\0') break;
  return dest;
}

int parse_values(const char **pos, double values[AT_PARSE_VALUES_MAX]) {
  if (!pos || !*pos || !values) return 0;
  const char *p = *pos;
  int count = 0;
  for (;;) {
    while (is_blank(*p)) p++;
    if (*p == 0 || *p == '\n' || count == AT_PARSE_VALUES_MAX) break;
    const char *start = p;
    if (*p == '-' || *p == '+') p++;
    if (!is_digit(*p)) break;
    while (is_digit(*p)) p++;
    if (*p && !is_blank(*p) && *p != '\n') break;  // "12ab" is not an integer
    values[count++] = std::strtod(start, nullptr);
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "No. of items found : %d", count);
  while (*p && *p != '\n') p++;
  if (*p == '\n') p++;
  *pos = p;
  return count;
}

}  // extern "C"
