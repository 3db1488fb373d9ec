// Shared by the engine's tests: hex helpers and the two port hooks, which
// record what the engine asked of them.
#ifndef TLS13_TEST_UTIL_H
#define TLS13_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "tls13.h"

namespace t13 {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
  Bytes out;
  std::string digits;
  for (char ch : s)
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

struct PortHooks {
  int dropped = 0;
  int cert_types = 1;  // bit 0 X.509, bit 2 raw public key
};
inline PortHooks g_hooks;

// Random bytes come from the secure world's service, which writes into the
// board's memory: lay the board out before any test draws.
inline const bool g_board = (hw_board_init(), true);

}  // namespace t13

extern "C" void tls13_port_drop_session(tls13_conn *) { t13::g_hooks.dropped++; }
extern "C" int tls13_port_cert_type_enabled(tls13_conn *, int type) {
  return type == 0 ? (t13::g_hooks.cert_types & 1) : type == 2 ? (t13::g_hooks.cert_types & 4) : 0;
}

#endif
