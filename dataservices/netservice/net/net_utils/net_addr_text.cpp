// Address text conversion, settings decimals and the stack's copy routine.
//
// ipv4_str_parse fails a number as soon as it passes 255 (a long digit run
// would otherwise wrap to a small value and pass); IPv6 groups above 0xFFFF
// are refused the same way. inet_ntop formats in the caller's frame: a
// stack-wide scratch buffer would race between tasks.
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "net_utils.h"

namespace {

const char *g_pton_error = nullptr;

constexpr const char kNull[] = "NULL pointers";
constexpr const char kChars[] = "all chars must be digits (0-9) or dots (.)";
constexpr const char kDots[] = "string must contain 1 - 3 dots (.)";
constexpr const char kBig[] = "each number must be less than 255";

}  // namespace

extern "C" {

const char *ipv4_str_parse(uint8_t address_out[4], uint32_t *prefix_out, const char *text) {
  if (!address_out || !prefix_out || !text) return kNull;
  uint32_t nums[4] = {};
  int dots = 0;
  for (const char *c = text; *c; ++c) {
    if (*c == '.') {
      if (++dots > 3) return kDots;
    } else if (*c < '0' || *c > '9') {
      return kChars;
    }
  }
  if (dots < 1) return kDots;
  int n = 0;
  for (const char *c = text; *c; ++c) {
    if (*c == '.') {
      ++n;
      continue;
    }
    nums[n] = nums[n] * 10 + static_cast<uint32_t>(*c - '0');
    if (nums[n] > 255) return kBig;
  }
  uint8_t b[4] = {};
  b[0] = static_cast<uint8_t>(nums[0]);
  if (dots == 3) {
    b[1] = static_cast<uint8_t>(nums[1]);
    b[2] = static_cast<uint8_t>(nums[2]);
    b[3] = static_cast<uint8_t>(nums[3]);
  } else if (dots == 2) {  // a.b.c is a.0.b.c
    b[2] = static_cast<uint8_t>(nums[1]);
    b[3] = static_cast<uint8_t>(nums[2]);
  } else {  // a.b is a.0.0.b
    b[3] = static_cast<uint8_t>(nums[1]);
  }
  std::memcpy(address_out, b, 4);
  *prefix_out = b[0] < 128 ? 8 : b[0] < 192 ? 16 : 24;
  return nullptr;
}

uint32_t ipv4_addr_from_text(const char *text) {
  uint8_t b[4];
  uint32_t prefix;
  if (ipv4_str_parse(b, &prefix, text)) return 0;
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

static int pton6(const char *text, uint8_t out[16]) {
  int colons = 0;
  for (const char *c = text; *c > ' '; ++c) colons += *c == ':';
  if (colons < 2 || colons > 7) {
    g_pton_error = "must have 2-7 colons";
    return 1;
  }
  int groups = 0;
  const char *c = text;
  auto put = [&](uint32_t v) {
    if (groups >= 8) return false;
    out[2 * groups] = static_cast<uint8_t>(v >> 8);
    out[2 * groups + 1] = static_cast<uint8_t>(v);
    ++groups;
    return true;
  };
  if (*c == ':') {
    put(0);
    ++c;
  }
  while (*c > ' ') {
    if (*c == ':') {  // an empty group: the second colon of "::"
      int zeros = 8 - colons + (c[1] <= ' ' ? 1 : 0);
      for (int i = 0; i < zeros; ++i)
        if (!put(0)) {
          g_pton_error = "internal";
          return 1;
        }
      ++c;
      continue;
    }
    while (*c == ' ' || *c == '\t') ++c;
    const char *start = c;
    uint32_t v = 0;
    while (*c > ' ' && *c != ':') {
      int d;
      if (*c >= '0' && *c <= '9') d = *c - '0';
      else if (*c >= 'a' && *c <= 'f') d = *c - 'a' + 10;
      else if (*c >= 'A' && *c <= 'F') d = *c - 'A' + 10;
      else if (*c == 'x' || *c == 'X') { v = 0; ++c; continue; }
      else { g_pton_error = "must be hex numbers or colons"; return 1; }
      v = v * 16 + static_cast<uint32_t>(d);
      if (v > 0xFFFF) {
        g_pton_error = "must be hex numbers or colons";
        return 1;
      }
      ++c;
    }
    if (v == 0 && *start != '0') {
      g_pton_error = "must be hex numbers or colons";
      return 1;
    }
    if (!put(v)) {
      g_pton_error = "internal";
      return 1;
    }
    if (*c == ':') ++c;
  }
  if (groups < 8) {
    g_pton_error = "too short - missing colon?";
    return 1;
  }
  return 0;
}

int inet_pton(int family, const char *text, void *out) {
  if (family == NET_AF_INET) {
    if (!text || !out) return 1;
    uint32_t prefix;
    if (ipv4_str_parse(static_cast<uint8_t *>(out), &prefix, text)) {
      g_pton_error = "IPv4 address parse failure";
      return 1;
    }
    return 0;
  }
  if (family == NET_AF_INET6) {
    if (!text || !out) return 1;
    return pton6(text, static_cast<uint8_t *>(out));
  }
  g_pton_error = "bad domain";
  return -1;
}

const char *inet_pton_error(void) { return g_pton_error; }

char *inet_ntop(int family, const void *source, char *dest, size_t size) {
  if (!source || !dest || size == 0) return nullptr;
  char text[48];
  const auto *b = static_cast<const uint8_t *>(source);
  if (family == NET_AF_INET) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if (family == NET_AF_INET6) {
    // The first run of zero groups, even a single one, becomes "::".
    int run = -1;
    for (int i = 0; i < 8; ++i)
      if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
        run = i;
        break;
      }
    int run_end = run;
    if (run >= 0)
      while (run_end < 8 && b[2 * run_end] == 0 && b[2 * run_end + 1] == 0) ++run_end;
    char *o = text;
    for (int i = 0; i < 8; ++i) {
      if (i == run) {
        o += std::sprintf(o, "::");
        i = run_end - 1;
        continue;
      }
      if (i > 0 && i != run_end) *o++ = ':';
      o += std::sprintf(o, "%X", (b[2 * i] << 8) | b[2 * i + 1]);
    }
    *o = 0;
  } else {
    return nullptr;
  }
  const size_t n = std::strlen(text);
  if (n >= size) return nullptr;
  std::memcpy(dest, text, n + 1);
  return dest;
}

char hex_digit(uint32_t value) { return "0123456789ABCDEF"[value & 0xF]; }

void ip_memcpy(void *dest, const void *source, uint32_t length) {
  const auto d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(source);
  if ((d | s | length) % 4 == 0) {
    auto *dw = static_cast<uint32_t *>(dest);
    const auto *sw = static_cast<const uint32_t *>(source);
    for (uint32_t i = 0; i < length / 4; ++i) dw[i] = sw[i];
    return;
  }
  auto *db = static_cast<uint8_t *>(dest);
  const auto *sb = static_cast<const uint8_t *>(source);
  for (uint32_t i = 0; i < length; ++i) db[i] = sb[i];
}

int32_t net_atoi(const char *text) {
  if (!text) return 0;
  int32_t v = 0;
  for (const char *c = text; *c; ++c)
    v = static_cast<int32_t>(static_cast<uint32_t>(v) * 10u + static_cast<uint32_t>(*c - '0'));
  return v;
}

uint16_t byte_swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t byte_swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

static int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int strncasecmp_ascii(const char *a, const char *b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const int x = lower(static_cast<unsigned char>(a[i])), y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

int strcasecmp_ascii(const char *a, const char *b) {
  const size_t n = std::max(std::strlen(a), std::strlen(b));
  return strncasecmp_ascii(a, b, n);
}

}  // extern "C"
