// The LAN's DNS proxy in the booted image, on virtual time: a query from a
// LAN host on ecm5 is answered from the local host table while its
// family's switch is on, by the bare name or the name with the local
// domain in any case, and dropped while the switch is off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dns_proxy.h"
#include "ipstack_fixture.h"

namespace {

using namespace ipstack_fixture;

const uint8_t kEcmMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint8_t kHostMac[6] = {0x02, 0, 0, 0, 0, 20};
const uint32_t kHost = ip(192, 168, 225, 20), kModem = ip(192, 168, 225, 1);

// The LAN host answers ARP for its address.
void host_answers_arp(int slot, const Bytes &f) {
  if (slot != NET_IF_SLOT_ECM || f.size() < 42 || f[12] != 0x08 || f[13] != 0x06 || f[21] != 1) return;
  Bytes a(f.begin() + 14, f.end());
  a[7] = 2;
  std::memcpy(&a[8], kHostMac, 6);
  std::memcpy(&a[14], &kHost, 4);
  std::memcpy(&a[18], &f[6], 6);
  const Bytes r = eth(&f[6], kHostMac, 0x0806, a);
  net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
}

Bytes query(const std::string &name, uint16_t type) {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t from = 0;
  while (from <= name.size()) {
    size_t dot = name.find('.', from);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - from));
    q.insert(q.end(), name.begin() + static_cast<long>(from), name.begin() + static_cast<long>(dot));
    from = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

dns_proxy_stats stats() {
  dns_proxy_stats s{};
  dns_proxy_stats_get(&s);
  return s;
}

// Sends the query and waits (virtual time) until the proxy counts it as
// answered or dropped; the address of the answer sent to the host, or 0.
uint32_t ask(const std::string &name, uint16_t type, bool &dropped) {
  const dns_proxy_stats before = stats();
  const size_t from = g_sent.size();
  inject(eth(kEcmMac, kHostMac, 0x0800, ipv4(kHost, kModem, 17, udp_from_12345(53, query(name, type)))),
         NET_IF_SLOT_ECM);
  for (int i = 0; i < 100; i++) {
    const dns_proxy_stats now = stats();
    if (now.dropped != before.dropped || now.answered != before.answered || now.unanswered != before.unanswered)
      break;
    time_sleep_ms(20);
  }
  dropped = stats().dropped != before.dropped;
  time_sleep_ms(20);
  for (size_t i = from; i < g_sent.size(); i++) {
    const Bytes &f = g_sent[i].bytes;
    if (g_sent[i].slot != NET_IF_SLOT_ECM || f.size() < 14 + 28 + 4 || f[12] != 0x08 || f[13] != 0x00) continue;
    if (f[14 + 9] != 17 || f[14 + 20] != 0 || f[14 + 21] != 53) continue;
    uint32_t a;
    std::memcpy(&a, &f[f.size() - 4], 4);
    return a;
  }
  return 0;
}

TEST(DnsProxy, LocalNamesAreAnsweredWhileTheFamilyIsOnAndDroppedWhileOff) {
  boot([] {
    g_on_send = host_answers_arp;
    local_name_add("lanhost", 7, 0xC0A8E114u);  // 192.168.225.20
    dns_proxy_local_domain_set("lan");
    struct Case {
      const char *name;
      uint16_t type;
      int a_on, aaaa_on;
      bool answered, dropped;
    } const cases[] = {
        {"lanhost", 1, 1, 0, true, false},
        {"LANHOST.lan", 1, 1, 0, true, false},
        {"lanhost", 28, 1, 0, false, true},  // AAAA while only A is on
        {"lanhost", 1, 0, 1, false, true},   // A while only AAAA is on
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (c.type == 1 ? " A" : " AAAA"));
      dns_proxy_a_set(c.a_on);
      dns_proxy_aaaa_set(c.aaaa_on);
      bool dropped = false;
      const uint32_t got = ask(c.name, c.type, dropped);
      EXPECT_EQ(got, c.answered ? kHost : 0u);
      EXPECT_EQ(dropped, c.dropped);
    }
  });
}

}  // namespace
