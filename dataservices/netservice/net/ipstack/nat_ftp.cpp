// The FTP gateway's text side: the address and port of PORT, EPRT and the
// 227 passive reply, read strictly (each number in range, nothing but its
// separators between them) so a malformed line is passed untouched rather
// than rewritten wrongly.
#include "nat_ftp.h"

#include <cstdio>
#include <cstring>

namespace net {
namespace {

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `max` at *at (advanced past it).
bool number(const uint8_t *p, uint32_t n, uint32_t *at, uint32_t max, uint32_t *out) {
  uint32_t v = 0, i = *at;
  if (i >= n || !digit(p[i])) return false;
  while (i < n && digit(p[i])) {
    v = v * 10 + (p[i] - '0');
    if (v > max) return false;
    ++i;
  }
  *at = i;
  *out = v;
  return true;
}

// Six comma-separated numbers from `at`: address (network order) and port.
bool six(const uint8_t *p, uint32_t n, uint32_t at, FtpAnnounce *a) {
  uint32_t v[6];
  a->start = at;
  for (int i = 0; i < 6; ++i) {
    if (i && (at >= n || p[at++] != ',')) return false;
    if (!number(p, n, &at, 255, &v[i])) return false;
  }
  a->end = at;
  const uint8_t b[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                        static_cast<uint8_t>(v[3])};
  std::memcpy(&a->addr, b, 4);
  a->port = static_cast<uint16_t>(v[4] << 8 | v[5]);
  return a->port != 0;
}

bool eprt(const uint8_t *p, uint32_t n, uint32_t at, FtpAnnounce *a) {
  if (at + 1 >= n) return false;
  const uint8_t d = p[at];
  if (d < 33 || d > 126 || digit(d)) return false;
  a->start = at++;
  uint32_t proto, v[4], port;
  if (!number(p, n, &at, 2, &proto) || proto != 1 || at >= n || p[at++] != d) return false;
  for (int i = 0; i < 4; ++i) {
    if (i && (at >= n || p[at++] != '.')) return false;
    if (!number(p, n, &at, 255, &v[i])) return false;
  }
  if (at >= n || p[at++] != d || !number(p, n, &at, 65535, &port) || port == 0 || at >= n || p[at++] != d)
    return false;
  a->end = at;
  const uint8_t b[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                        static_cast<uint8_t>(v[3])};
  std::memcpy(&a->addr, b, 4);
  a->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

bool ftp_starts_with(const uint8_t *p, uint32_t n, const char *command) {
  const size_t k = std::strlen(command);
  if (n < k) return false;
  for (size_t i = 0; i < k; ++i) {
    const uint8_t c = p[i] >= 'a' && p[i] <= 'z' ? static_cast<uint8_t>(p[i] - 32) : p[i];
    if (c != static_cast<uint8_t>(command[i])) return false;
  }
  return true;
}

FtpAnnounce ftp_parse(const uint8_t *p, uint32_t n, bool from_server) {
  FtpAnnounce a;
  bool ok = false;
  if (from_server) {
    if (n > 4 && ftp_starts_with(p, n, "227")) {
      // The numbers begin at the first digit after the code.
      uint32_t at = 4;
      while (at < n && !digit(p[at]) && p[at] != '\r' && p[at] != '\n') ++at;
      ok = six(p, n, at, &a);
      a.kind = FtpKind::passive;
    }
  } else if (n > 5 && ftp_starts_with(p, n, "PORT ")) {
    uint32_t at = 5;
    while (at < n && p[at] == ' ') ++at;
    ok = six(p, n, at, &a);
    a.kind = FtpKind::port;
  } else if (n > 5 && ftp_starts_with(p, n, "EPRT ")) {
    ok = eprt(p, n, 5, &a);
    a.kind = FtpKind::eprt;
  }
  if (!ok) a = FtpAnnounce{};
  return a;
}

uint32_t ftp_format(FtpKind kind, uint32_t addr, uint16_t port, char *out, size_t cap) {
  uint8_t b[4];
  std::memcpy(b, &addr, 4);
  int n;
  if (kind == FtpKind::eprt)
    n = std::snprintf(out, cap, "|1|%u.%u.%u.%u|%u|", b[0], b[1], b[2], b[3], port);
  else
    n = std::snprintf(out, cap, "%u,%u,%u,%u,%u,%u", b[0], b[1], b[2], b[3], port >> 8, port & 0xFF);
  return n < 0 ? 0 : static_cast<uint32_t>(n) < cap ? static_cast<uint32_t>(n) : static_cast<uint32_t>(cap - 1);
}

}  // namespace net
