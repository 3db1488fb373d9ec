// The IP stack's in-process test fixture: a capturing link driver that
// stands in for the modem data links and the USB Ethernet function
// (what the stack transmits is kept in sent()), an optional echo peer on the
// data links, and builders for IPv4 and ICMP bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "in_process_image.h"
#include "ipstack.h"
#include "net_if.h"
#include "net_link.h"
#include "pkt_buf.h"
#include "timer.h"

namespace ipstack_fixture {

using Bytes = std::vector<uint8_t>;

struct Sent {
  int slot;
  Bytes bytes;
};
inline std::vector<Sent> g_sent;
// Echo requests to this address on a data link are answered by the "peer".
inline uint32_t g_echo_peer;

inline uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, x, 4);
  return v;
}

inline uint16_t sum(const uint8_t *p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

inline Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes &payload, uint8_t ttl = 64,
           uint16_t id = 7, uint16_t frag = 0) {
  Bytes b(20 + payload.size());
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[4] = static_cast<uint8_t>(id >> 8);
  b[5] = static_cast<uint8_t>(id);
  b[6] = static_cast<uint8_t>(frag >> 8);
  b[7] = static_cast<uint8_t>(frag);
  b[8] = ttl;
  b[9] = proto;
  std::memcpy(&b[12], &src, 4);
  std::memcpy(&b[16], &dst, 4);
  const uint16_t c = static_cast<uint16_t>(~sum(b.data(), 20));
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  std::memcpy(&b[20], payload.data(), payload.size());
  return b;
}

inline Bytes icmp(uint8_t type, uint16_t id, uint16_t seq, size_t payload) {
  Bytes m(8 + payload);
  m[0] = type;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < payload; ++i) m[8 + i] = static_cast<uint8_t>(i);
  const uint16_t c = static_cast<uint16_t>(~sum(m.data(), m.size()));
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

inline void reseal(Bytes &b) {
  b[10] = b[11] = 0;
  const uint16_t c = static_cast<uint16_t>(~sum(b.data(), (b[0] & 0xF) * 4u));
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
}

// The echo reply a peer would send for an echo request datagram `b`.
inline Bytes echo_answer(const Bytes &b) {
  Bytes r = b;
  std::memcpy(&r[12], &b[16], 4);
  std::memcpy(&r[16], &b[12], 4);
  reseal(r);
  const size_t h = (b[0] & 0xF) * 4u;
  r[h] = 0;
  r[h + 2] = r[h + 3] = 0;
  const uint16_t c = static_cast<uint16_t>(~sum(&r[h], r.size() - h));
  r[h + 2] = static_cast<uint8_t>(c >> 8);
  r[h + 3] = static_cast<uint8_t>(c);
  return r;
}

// What the "far end" does with each transmitted packet (slot, bytes); by
// default the echo peer answers echo requests sent to it on a data link.
inline std::function<void(int, const Bytes &)> g_on_send;

// Packets the data-link driver still refuses (it fails the send, as a
// link that went away under the stack does); refused ones are not in g_sent.
inline int g_refuse_sends;

inline int data_send(pkt_buf *p) {
  Bytes b(p->total_len);
  pk_copy_out(p, 0, b.data(), p->total_len);
  const int slot = net_pkt_slot(p);
  pk_free(p);
  if (g_refuse_sends > 0) {
    --g_refuse_sends;
    return -1;
  }
  g_sent.push_back({slot, b});
  if (g_on_send) {
    g_on_send(slot, b);
    return 0;
  }
  if (slot == NET_IF_SLOT_ECM || b.size() < 28) return 0;
  uint32_t dst;
  std::memcpy(&dst, &b[16], 4);
  if (g_echo_peer && dst == g_echo_peer && b[9] == 1 && b[20] == 8) {
    const Bytes r = echo_answer(b);
    net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
  }
  return 0;
}
inline int ecm_send(pkt_buf *p) { return data_send(p); }
inline int open_ok() { return 0; }
inline void mac(uint8_t out[6]) {
  const uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::memcpy(out, m, 6);
}
// What the stack told the driver's group filter: {slot, family, group, joined}.
struct McUpdate {
  int slot;
  int family;
  Bytes group;
  int joined;
};
inline std::vector<McUpdate> g_mc_updates;
inline void mc_update(int slot, int family, const uint8_t *group, int joined) {
  g_mc_updates.push_back({slot, family, Bytes(group, group + (family == 2 ? 4 : 16)), joined});
}
inline const net_link_driver kDriver = {open_ok, data_send, open_ok, mac, ecm_send, mc_update};

inline const uint32_t kOurs = ip(10, 64, 0, 2), kGw = ip(10, 64, 0, 1), kPeer = ip(10, 64, 0, 1);
inline const uint32_t kRemote = ip(8, 8, 8, 8);

// A UDP header from port 12345 to port around a payload, checksum 0.
inline Bytes udp_from_12345(uint16_t port, const Bytes &payload) {
  Bytes u(8 + payload.size());
  u[0] = 0x30;
  u[1] = 0x39;
  u[2] = static_cast<uint8_t>(port >> 8);
  u[3] = static_cast<uint8_t>(port);
  u[4] = static_cast<uint8_t>(u.size() >> 8);
  u[5] = static_cast<uint8_t>(u.size());
  std::memcpy(&u[8], payload.data(), payload.size());
  return u;
}

// An Ethernet frame around a payload.
inline Bytes eth(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const Bytes &payload) {
  Bytes f(14);
  std::memcpy(&f[0], dst, 6);
  std::memcpy(&f[6], src, 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline void link_up() {
  net_if_addr_record r{};
  r.family = NET_FAMILY_IPV4;
  std::memcpy(r.addr, &kOurs, 4);
  std::memcpy(r.gateway, &kGw, 4);
  const uint32_t mask = ip(255, 255, 255, 252);
  std::memcpy(r.mask, &mask, 4);
  ASSERT_EQ(net_if_set_addresses("rmnet_data0", &r, 1500), 0);
}

inline void inject(const Bytes &b, int slot = 0) {
  net_link_receive(slot, b.data(), static_cast<uint32_t>(b.size()));
  time_sleep_ms(20);
}

inline uint32_t mib(int word, int slot = 0) {
  uint32_t m[IP_MIB_WORDS];
  ip_mib_get(slot, m);
  return m[word];
}
inline uint32_t icmpmib(int word, int slot = 0) {
  uint32_t m[ICMP_MIB_WORDS];
  icmp_mib_get(slot, m);
  return m[word];
}

inline void boot(const std::function<void()> &scenario) {
  g_sent.clear();
  g_refuse_sends = 0;
  g_mc_updates.clear();
  g_echo_peer = 0;
  g_on_send = nullptr;
  net_link_drivers_set(&kDriver);
  ASSERT_EQ(testsupport::run_in_process_image(scenario), 0);
}

}  // namespace ipstack_fixture
