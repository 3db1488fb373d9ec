// The location service's elements as the wire carries them (id, 16-bit
// little-endian length, value), for tests that speak to the modem
// stand-in's raw handlers or send it `modem gnss raw` bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace loctest {

using Bytes = std::vector<uint8_t>;

struct Tlv {
  Bytes b;
  Tlv &el(uint8_t id, const Bytes &v) {
    b.push_back(id);
    b.push_back((uint8_t)v.size());
    b.push_back((uint8_t)(v.size() >> 8));
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  template <typename T>
  static Bytes of(T v) {
    Bytes x(sizeof v);
    std::memcpy(x.data(), &v, sizeof v);
    return x;
  }
  template <typename T>
  Tlv &num(uint8_t id, T v) {
    return el(id, of(v));
  }
};

// Lower-case hex, two digits a byte (the form `modem gnss raw` takes).
inline std::string hex(const Bytes &b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

}  // namespace loctest
