// A scripted TCP peer for the in-process stack tests: builds segments from
// the peer (10.64.0.1) to the module (10.64.0.2) with correct checksums,
// reads back what the stack sent, and keeps the peer's sequence numbers so
// a test reads as a conversation.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "ipstack_fixture.h"

namespace tcp_peer {

using ipstack_fixture::Bytes;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

struct Seg {
  uint32_t src = 0, dst = 0;  // network order
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t win = 0, urp = 0;
  Bytes opts, data;
  bool has(uint8_t f) const { return (flags & f) == f; }
};

inline uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The IPv4 datagram carrying s (options padded to 4 bytes unless `raw_off`
// forces a data-offset nibble, for malformed headers).
inline Bytes build(const Seg &s, int raw_off = -1, bool bad_sum = false) {
  Bytes opts = s.opts;
  while (opts.size() % 4) opts.push_back(0);
  Bytes t(20 + opts.size() + s.data.size());
  t[0] = uint8_t(s.sport >> 8), t[1] = uint8_t(s.sport);
  t[2] = uint8_t(s.dport >> 8), t[3] = uint8_t(s.dport);
  put32(&t[4], s.seq);
  put32(&t[8], s.ack);
  t[12] = uint8_t((raw_off >= 0 ? raw_off : int((20 + opts.size()) / 4)) << 4);
  t[13] = s.flags;
  t[14] = uint8_t(s.win >> 8), t[15] = uint8_t(s.win);
  t[18] = uint8_t(s.urp >> 8), t[19] = uint8_t(s.urp);
  if (!opts.empty()) std::memcpy(&t[20], opts.data(), opts.size());
  if (!s.data.empty()) std::memcpy(&t[20 + opts.size()], s.data.data(), s.data.size());
  uint8_t ph[12];
  std::memcpy(ph, &s.src, 4);
  std::memcpy(ph + 4, &s.dst, 4);
  ph[8] = 0, ph[9] = 6, ph[10] = uint8_t(t.size() >> 8), ph[11] = uint8_t(t.size());
  uint16_t c = static_cast<uint16_t>(~ipstack_fixture::sum(t.data(), t.size(), ipstack_fixture::sum(ph, 12)));
  if (bad_sum) c ^= 0x5A5A;
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return ipstack_fixture::ipv4(s.src, s.dst, 6, t);
}

// A TCP segment the stack sent, or nothing for another protocol.
inline std::optional<Seg> parse(const Bytes &b) {
  if (b.size() < 40 || b[9] != 6) return std::nullopt;
  const size_t h = (b[0] & 0xF) * 4u;
  const uint8_t *t = &b[h];
  Seg s;
  std::memcpy(&s.src, &b[12], 4);
  std::memcpy(&s.dst, &b[16], 4);
  s.sport = uint16_t(t[0] << 8 | t[1]);
  s.dport = uint16_t(t[2] << 8 | t[3]);
  s.seq = be32(t + 4);
  s.ack = be32(t + 8);
  const size_t off = (t[12] >> 4) * 4u;
  s.flags = t[13];
  s.win = uint16_t(t[14] << 8 | t[15]);
  s.urp = uint16_t(t[18] << 8 | t[19]);
  s.opts.assign(t + 20, t + off);
  s.data.assign(t + off, b.data() + b.size());
  return s;
}

// The TCP segments sent since `from` (an index into the fixture's list).
inline std::vector<Seg> sent_since(size_t from) {
  std::vector<Seg> out;
  for (size_t i = from; i < ipstack_fixture::g_sent.size(); ++i)
    if (auto s = parse(ipstack_fixture::g_sent[i].bytes)) out.push_back(*s);
  return out;
}

// One connection as the peer sees it.
struct Peer {
  uint16_t port = 40000;      // the peer's port
  uint16_t module_port = 0;   // the module's port
  uint32_t snd_nxt = 1000;    // next sequence the peer sends
  uint32_t rcv_nxt = 0;       // next sequence the peer expects
  uint16_t win = 65535;
  size_t seen = 0;            // segments of g_sent already looked at

  Seg seg(uint8_t flags, const Bytes &data = {}) const {
    Seg s;
    s.src = ipstack_fixture::kPeer;
    s.dst = ipstack_fixture::kOurs;
    s.sport = port;
    s.dport = module_port;
    s.seq = snd_nxt;
    s.ack = rcv_nxt;
    s.flags = flags;
    s.win = win;
    s.data = data;
    return s;
  }
  void send(const Seg &s, int raw_off = -1, bool bad_sum = false) {
    ipstack_fixture::inject(build(s, raw_off, bad_sum));
  }
  // Sends s as IPv4 fragments of `piece` bytes of segment each (a multiple
  // of 8), in order, under IP identification `id`.
  void send_fragmented(const Seg &s, size_t piece, uint16_t id) {
    const Bytes dgram = build(s);
    for (size_t at = 20; at < dgram.size(); at += piece) {
      const size_t end = std::min(dgram.size(), at + piece);
      const uint16_t more = end < dgram.size() ? 0x2000 : 0;
      ipstack_fixture::inject(ipstack_fixture::ipv4(s.src, s.dst, 6, Bytes(dgram.begin() + long(at), dgram.begin() + long(end)),
                                                    64, id, uint16_t(more | (at - 20) / 8)));
    }
  }
  // Sends data (or a bare flag) and moves snd_nxt past it.
  void send_data(const Bytes &data, uint8_t flags = kAck | kPsh) {
    send(seg(flags, data));
    snd_nxt += static_cast<uint32_t>(data.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  // The module's segments of this connection not yet looked at.
  std::vector<Seg> take() {
    std::vector<Seg> out;
    for (; seen < ipstack_fixture::g_sent.size(); ++seen) {
      auto s = parse(ipstack_fixture::g_sent[seen].bytes);
      if (s && s->dport == port) out.push_back(*s);
    }
    return out;
  }
  // Takes the module's data in order (acknowledging nothing by itself).
  size_t absorb(const std::vector<Seg> &segs, Bytes *into) {
    size_t n = 0;
    for (const Seg &s : segs) {
      if (s.seq == rcv_nxt && !s.data.empty()) {
        if (into) into->insert(into->end(), s.data.begin(), s.data.end());
        rcv_nxt += static_cast<uint32_t>(s.data.size());
        n += s.data.size();
      }
      if (s.has(kFin) && s.seq + s.data.size() == rcv_nxt) ++rcv_nxt;
    }
    return n;
  }
};

// Option bytes.
inline Bytes mss(uint16_t v) { return {2, 4, uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace tcp_peer
