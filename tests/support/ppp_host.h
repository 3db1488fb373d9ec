// A scripted PPP host for tests of the modem's dial-up calls: frames the
// host's packets as an asynchronous link does (RFC 1662: flags, escapes,
// FCS-16 computed bit by bit, independently of the code under test),
// deframes what comes back, and builds and reads control packets and
// their options. It keeps no protocol state: each test writes the
// exchange it wants on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::ppp {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kLcp = 0xC021, kPap = 0xC023, kChap = 0xC223, kIpcp = 0x8021, kIpv6cp = 0x8057;
inline constexpr uint16_t kIp4 = 0x0021, kIp6 = 0x0057;

inline uint16_t fcs_bitwise(const uint8_t *p, size_t n) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < n; i++) {
    fcs ^= p[i];
    for (int b = 0; b < 8; b++) fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<uint16_t>(fcs >> 1);
  }
  return fcs;
}

// One frame on the line: flag, FF 03, protocol, info, FCS, flag; control
// characters escaped when accm has their bit.
inline std::string frame(uint16_t proto, const Bytes &info, uint32_t accm = 0xFFFFFFFFu) {
  Bytes raw = {0xFF, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
  raw.insert(raw.end(), info.begin(), info.end());
  const uint16_t fcs = static_cast<uint16_t>(~fcs_bitwise(raw.data(), raw.size()));
  raw.push_back(static_cast<uint8_t>(fcs));
  raw.push_back(static_cast<uint8_t>(fcs >> 8));
  std::string out = "\x7E";
  for (uint8_t b : raw) {
    if (b == 0x7E || b == 0x7D || (b < 0x20 && ((accm >> b) & 1))) {
      out += '\x7D';
      out += static_cast<char>(b ^ 0x20);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\x7E";
}

struct Frame {
  uint16_t proto = 0;
  Bytes info;
  bool fcs_ok = false;
  uint8_t code() const { return info.empty() ? 0 : info[0]; }
  uint8_t id() const { return info.size() > 1 ? info[1] : 0; }
  Bytes data() const { return info.size() >= 4 ? Bytes(info.begin() + 4, info.end()) : Bytes{}; }
};

// Deframes a line's bytes: whole frames are appended to out, the bytes of
// a frame not yet ended stay in line. Text between frames (a modem's
// result codes) is skipped.
inline void deframe(std::string &line, std::vector<Frame> &out) {
  for (;;) {
    const size_t start = line.find('\x7E');
    if (start == std::string::npos) {
      line.clear();
      return;
    }
    const size_t end = line.find('\x7E', start + 1);
    if (end == std::string::npos) {
      line.erase(0, start);
      return;
    }
    Bytes raw;
    bool esc = false;
    for (size_t i = start + 1; i < end; i++) {
      const auto b = static_cast<uint8_t>(line[i]);
      if (b == 0x7D) {
        esc = true;
        continue;
      }
      raw.push_back(esc ? static_cast<uint8_t>(b ^ 0x20) : b);
      esc = false;
    }
    if (raw.size() >= 6 && raw[0] == 0xFF && raw[1] == 0x03) {
      Frame f;
      f.proto = static_cast<uint16_t>(raw[2] << 8 | raw[3]);
      f.info.assign(raw.begin() + 4, raw.end() - 2);
      f.fcs_ok = fcs_bitwise(raw.data(), raw.size()) == 0xF0B8;
      out.push_back(std::move(f));
    }
    line.erase(0, end);  // the closing flag may open the next frame
  }
}

// A control packet: code, id, length, data.
inline Bytes cp(uint8_t code, uint8_t id, const Bytes &data) {
  Bytes p = {code, id, static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}
inline Bytes opt32(uint8_t type, uint32_t v) {
  return {type, 6, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}
inline uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// The options of a configure packet's data, as (type, value).
inline std::vector<std::pair<uint8_t, Bytes>> options(const Bytes &data) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  for (size_t at = 0; at + 2 <= data.size() && data[at + 1] >= 2 && at + data[at + 1] <= data.size();
       at += data[at + 1])
    out.push_back({data[at], Bytes(data.begin() + at + 2, data.begin() + at + data[at + 1])});
  return out;
}
// The four-byte value of option type in a configure packet's data; 0 when
// absent.
inline uint32_t option32(const Bytes &data, uint8_t type) {
  for (const auto &[t, v] : options(data))
    if (t == type && v.size() == 4) return get32(v.data());
  return 0;
}

// The host's side of a line: put() sends bytes, take() gives the next
// frame of a protocol that came (waiting as long as the line allows; the
// other frames stay for later takes).
class Line {
 public:
  virtual void put(const std::string &bytes) = 0;
  virtual bool take(uint16_t proto, Frame &out) = 0;

 protected:
  ~Line() = default;
};

// LCP as a host opens it: its request (map 0, its magic) out, the peer's
// request acked as sent, until both are acked. The peer's request in
// peer_req; false when the peer did not get there.
inline bool open_lcp(Line &l, Frame &peer_req, uint32_t magic = 0x11223344) {
  l.put(frame(kLcp, cp(1, 0x40, cat({opt32(2, 0), opt32(5, magic)}))));
  bool acked = false, got_req = false;
  for (int i = 0; i < 8 && !(acked && got_req); i++) {
    Frame f;
    if (!l.take(kLcp, f)) return false;
    if (f.code() == 1) {
      peer_req = f;
      got_req = true;
      l.put(frame(kLcp, cp(2, f.id(), f.data())));
    } else if (f.code() == 2 && f.id() == 0x40) {
      acked = true;
    } else if (f.code() == 3 || f.code() == 4) {
      return false;
    }
  }
  return acked && got_req;
}

// IPCP as a host opens it (map 0 from now on): it asks for address and
// both DNS servers as 0.0.0.0, takes the values of the peer's Nak, and
// acks the peer's request. What it was given in addr and dns; false when
// the peer did not get there.
inline bool open_ipcp(Line &l, uint32_t &addr, uint32_t dns[2]) {
  addr = dns[0] = dns[1] = 0;
  uint8_t id = 1;
  auto request = [&] {
    l.put(frame(kIpcp, cp(1, id, cat({opt32(3, addr), opt32(129, dns[0]), opt32(131, dns[1])})), 0));
  };
  request();
  bool acked = false, got_req = false;
  for (int i = 0; i < 8 && !(acked && got_req); i++) {
    Frame f;
    if (!l.take(kIpcp, f)) return false;
    if (f.code() == 1) {
      got_req = true;
      l.put(frame(kIpcp, cp(2, f.id(), f.data()), 0));
    } else if (f.code() == 3 && f.id() == id) {
      for (const auto &[t, v] : options(f.data())) {
        if (v.size() != 4) continue;
        if (t == 3) addr = get32(v.data());
        if (t == 129) dns[0] = get32(v.data());
        if (t == 131) dns[1] = get32(v.data());
      }
      id++;
      request();
    } else if (f.code() == 2 && f.id() == id) {
      acked = true;
    } else {
      return false;
    }
  }
  return acked && got_req;
}

}  // namespace testsupport::ppp
