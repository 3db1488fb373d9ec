// NAT between the LAN (ecm5, 192.168.225.0/24) and the data call
// (rmnet_data0, 10.64.0.2) in the booted image, on virtual time: public
// ports from 1054 on, replies mapped back, ageing by protocol and state,
// ICMP echo and errors, the DMZ host and the entry cap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipstack_fixture.h"
#include "net_nat.h"

namespace {

using namespace ipstack_fixture;

const uint8_t kEcmMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const uint32_t kWan = ip(10, 64, 0, 2), kHost = ip(192, 168, 225, 20), kDmz = ip(192, 168, 225, 30);
const uint32_t kServer = ip(8, 8, 8, 8), kDns = ip(8, 8, 4, 4);

void host_mac(uint32_t a, uint8_t out[6]) {
  const uint8_t m[6] = {0x02, 0, 0, 0, 0, reinterpret_cast<const uint8_t *>(&a)[3]};
  std::memcpy(out, m, 6);
}

uint16_t be16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t addr_at(const Bytes &b, size_t at) {
  uint32_t a;
  std::memcpy(&a, &b[at], 4);
  return a;
}

// The transport checksum of an IPv4 datagram checks (0 or all ones).
bool transport_ok(const Bytes &d) {
  // The low nibble of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const size_t h = (d[0] & 0xF) * 4u;
  uint32_t s = 0;
  // The pseudo header: both addresses as 16-bit words, then the protocol and the transport length.
  // It shows up an address rewritten without the transport checksum being adjusted.
  for (int i = 12; i < 20; i += 2) s += d[i] << 8 | d[i + 1];
  s += d[9] + (d.size() - h);
  // ICMP's checksum covers no pseudo header, so the sum starts again from 0.
  if (d[9] == 1) s = 0;
  const uint16_t c = sum(&d[h], d.size() - h, s);
  // The checksum fields are summed along with the data, so an intact header and an intact
  // transport part each come to 0xFFFF.
  return c == 0xFFFF && sum(d.data(), h) == 0xFFFF;
}

// Builds a whole IPv4 datagram with a TCP (6) or UDP (17) part and a valid transport checksum. The
// default flags 0x02 are a SYN; the tests also pass 0x12 (SYN and ACK), 0x10 (ACK) and 0x11 (FIN
// and ACK).
Bytes transport(uint8_t proto, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags = 0x02,
                size_t payload = 4) {
  Bytes t(proto == 6 ? 20 : 8);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  if (proto == 6) {
    t[7] = 1;  // sequence 1
    // A data offset of 5 words, so no options: the text starts 20 bytes into the segment.
    t[12] = 0x50;
    t[13] = flags;
    t[15] = 0xFF;
  }
  for (size_t i = 0; i < payload; ++i) t.push_back(static_cast<uint8_t>('a' + i));
  // UDP's length counts its own header, 8 + 4 = 12 for the default payload. It has to be in place
  // before the checksum is taken.
  if (proto == 17) {
    t[4] = static_cast<uint8_t>(t.size() >> 8);
    t[5] = static_cast<uint8_t>(t.size());
  }
  Bytes d = ipv4(src, dst, proto, t);
  uint32_t s = 0;
  for (int i = 12; i < 20; i += 2) s += d[i] << 8 | d[i + 1];
  s += proto + t.size();
  const uint16_t c = static_cast<uint16_t>(~sum(&d[20], t.size(), s));
  // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP one, so at 36 or 26 of the
  // datagram. It was still 0 while being summed.
  const size_t at = 20 + (proto == 6 ? 16 : 6);
  d[at] = static_cast<uint8_t>(c >> 8);
  d[at + 1] = static_cast<uint8_t>(c);
  return d;
}

// `src` only picks the sender's MAC; the IP source is already in `d`. A datagram from a host other
// than kHost needs its address passed here too.
void from_lan(const Bytes &d, uint32_t src = kHost) {
  uint8_t m[6];
  host_mac(src, m);
  inject(eth(kEcmMac, m, 0x0800, d), NET_IF_SLOT_ECM);
}

// LAN hosts answer ARP for any 192.168.225.x.
void lan_answers_arp(int slot, const Bytes &f) {
  // Passes only ARP requests on the LAN slot: 14 bytes of Ethernet and 28 of ARP make 42, the type
  // is 0x0806 and byte 21 is the low byte of the operation, 1 for a request.
  if (slot != NET_IF_SLOT_ECM || f.size() < 42 || f[12] != 0x08 || f[13] != 0x06 || f[21] != 1) return;
  uint32_t who;
  std::memcpy(&who, &f[38], 4);
  uint8_t m[6];
  host_mac(who, m);
  // The reply is the request turned round: operation 2, the address asked for (bytes 38 to 41)
  // becomes the sender with its made-up MAC, and the asker becomes the target.
  Bytes a(f.begin() + 14, f.end());
  a[7] = 2;
  std::memcpy(&a[8], m, 6);
  std::memcpy(&a[14], &who, 4);
  std::memcpy(&a[18], &f[6], 6);
  std::memcpy(&a[24], &f[28], 4);
  const Bytes r = eth(&f[6], m, 0x0806, a);
  net_link_receive(slot, r.data(), static_cast<uint32_t>(r.size()));
}

// The IPv4 datagrams sent on a slot since `from` (ARP left out).
std::vector<Bytes> sent4(int slot, size_t from) {
  std::vector<Bytes> v;
  for (size_t i = from; i < g_sent.size(); ++i) {
    const Bytes &b = g_sent[i].bytes;
    if (g_sent[i].slot != slot) continue;
    if (slot == NET_IF_SLOT_ECM) {
      if (b.size() > 14 && b[12] == 0x08 && b[13] == 0x00) v.emplace_back(b.begin() + 14, b.end());
    } else if (!b.empty() && (b[0] >> 4) == 4) {
      v.push_back(b);
    }
  }
  return v;
}

uint32_t entries() {
  uint32_t s[NAT_STAT_WORDS];
  nat_stats_get(s);
  return s[NAT_STAT_ENTRIES];
}

// Common start of the NAT tests. The reset comes before any traffic, so the first flow gets public
// port 1054, which the tests count on. The ARP answers must be in place before a datagram heads
// for a LAN host.
void nat_up() {
  link_up();
  g_on_send = lan_answers_arp;
  nat_reset();
  nat_set_interfaces(1, NET_IF_SLOT_ECM, 0);
}

TEST(Nat, FlowsGetPublicPortsAndRepliesFindTheirWayBack) {
  boot([] {
    nat_up();
    size_t from = g_sent.size();
    from_lan(transport(6, kHost, kServer, 40000, 80));
    from_lan(transport(6, kHost, kServer, 40001, 80));
    std::vector<Bytes> out = sent4(0, from);
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(addr_at(out[i], 12), kWan);
      // Ports are handed out in order of first use: 40000 becomes 1054 and 40001 becomes 1055. The
      // UDP flow below carries on with 1056, so the protocols share one sequence.
      EXPECT_EQ(be16(out[i], 20), 1054 + i);
      EXPECT_EQ(be16(out[i], 22), 80);
      EXPECT_TRUE(transport_ok(out[i]));
    }

    // The server's answer reaches the LAN host's own port.
    from = g_sent.size();
    inject(transport(6, kServer, kWan, 80, 1054, 0x12));
    std::vector<Bytes> lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(addr_at(lan[0], 16), kHost);
    EXPECT_EQ(be16(lan[0], 22), 40000);
    EXPECT_TRUE(transport_ok(lan[0]));

    // UDP and ICMP echo out and back.
    from = g_sent.size();
    from_lan(transport(17, kHost, kDns, 5000, 53));
    out = sent4(0, from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(be16(out[0], 20), 1056);
    EXPECT_TRUE(transport_ok(out[0]));
    from = g_sent.size();
    inject(transport(17, kDns, kWan, 53, 1056));
    lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(be16(lan[0], 22), 5000);
    EXPECT_TRUE(transport_ok(lan[0]));

    from = g_sent.size();
    from_lan(ipv4(kHost, kServer, 1, icmp(8, 0x1234, 1, 16)));
    out = sent4(0, from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(addr_at(out[0], 12), kWan);
    EXPECT_TRUE(transport_ok(out[0]));
    from = g_sent.size();
    // The reply carries the host's own identifier 0x1234, where the TCP and UDP answers above had
    // to name the public port.
    inject(ipv4(kServer, kWan, 1, icmp(0, 0x1234, 1, 16)));
    lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(addr_at(lan[0], 16), kHost);
    EXPECT_TRUE(transport_ok(lan[0]));

    // A port unreachable quoting the translated UDP datagram: the LAN host
    // gets it with its own addresses quoted.
    Bytes quoted(out.size() ? sent4(0, 0)[2] : Bytes{});
    // An IP header of 20 bytes plus the 8 of UDP, enough to hold the ports by which the flow is
    // found.
    quoted.resize(28);
    Bytes err(8);
    err[0] = 3;
    err[1] = 3;
    err.insert(err.end(), quoted.begin(), quoted.end());
    const uint16_t c = static_cast<uint16_t>(~sum(err.data(), err.size()));
    err[2] = static_cast<uint8_t>(c >> 8);
    err[3] = static_cast<uint8_t>(c);
    from = g_sent.size();
    inject(ipv4(kDns, kWan, 1, err));
    lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(addr_at(lan[0], 16), kHost);
    // The quoted header starts after 20 bytes of outer IP and 8 of ICMP, so its source address is
    // at 40 and its source port at 48.
    EXPECT_EQ(addr_at(lan[0], 20 + 8 + 12), kHost);
    EXPECT_EQ(be16(lan[0], 20 + 8 + 20), 5000);
    EXPECT_TRUE(transport_ok(lan[0]));
    // The quoted IP header has a checksum of its own, which must be right again after its source
    // address was put back.
    EXPECT_EQ(sum(&lan[0][28], 20), 0xFFFF);

    // A datagram from outside to a LAN address never crosses.
    from = g_sent.size();
    // Ports and addresses match the live UDP flow as the LAN host sees it, so a mapping does
    // exist; what keeps the datagram out is that it is not sent to kWan.
    inject(transport(17, kDns, kHost, 53, 5000));
    EXPECT_TRUE(sent4(NET_IF_SLOT_ECM, from).empty());
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// With the NAT switched off the LAN's datagrams are routed with their own
// source, and none makes an entry.
TEST(Nat, SwitchedOffTheLanIsRoutedUntranslated) {
  boot([] {
    nat_up();
    // nat_up switches the NAT on, so this has to follow it.
    nat_set_interfaces(0, NET_IF_SLOT_ECM, 0);
    const size_t from = g_sent.size();
    from_lan(transport(6, kHost, kServer, 40000, 80));
    const std::vector<Bytes> out = sent4(0, from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(addr_at(out[0], 12), kHost);
    EXPECT_EQ(be16(out[0], 20), 40000);
    EXPECT_TRUE(transport_ok(out[0]));
    EXPECT_EQ(entries(), 0u);
  });
}

// The public ports follow the order of the flows: UDP takes 1054, so the server's answers go to
// 1055 and 1056. Nothing is sent once the waiting starts, so no entry is refreshed.
TEST(Nat, EntriesAgeByProtocolAndState) {
  boot([] {
    nat_up();
    from_lan(transport(17, kHost, kDns, 5000, 53));           // UDP: 120 s
    from_lan(transport(6, kHost, kServer, 40000, 80, 0x02));  // TCP established: 300 s
    inject(transport(6, kServer, kWan, 80, 1055, 0x12));
    from_lan(transport(6, kHost, kServer, 40000, 80, 0x10));
    from_lan(transport(6, kHost, kServer, 40002, 80, 0x02));  // closed by the LAN side: 9 s
    inject(transport(6, kServer, kWan, 80, 1056, 0x12));
    from_lan(transport(6, kHost, kServer, 40002, 80, 0x11));
    EXPECT_EQ(entries(), 3u);
    // The sleeps add up to 12, 122 and 302 s, each 2 or 3 s past a limit of 9, 120 and 300 s, so
    // one entry goes at each step.
    time_sleep_ms(12000);
    EXPECT_EQ(entries(), 2u);
    time_sleep_ms(110000);
    EXPECT_EQ(entries(), 1u);
    time_sleep_ms(180000);
    EXPECT_EQ(entries(), 0u);
  });
}

TEST(Nat, TheDmzHostTakesUnsolicitedTrafficAndTheTableIsCapped) {
  boot([] {
    nat_up();
    size_t from = g_sent.size();
    // No LAN host opened this flow, so without a DMZ host there is nobody to give the SYN to.
    inject(transport(6, kServer, kWan, 5555, 8080, 0x02));
    EXPECT_TRUE(sent4(NET_IF_SLOT_ECM, from).empty());
    nat_set_dmz(kDmz, 1);
    from = g_sent.size();
    inject(transport(6, kServer, kWan, 5555, 8080, 0x02));
    std::vector<Bytes> lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(addr_at(lan[0], 16), kDmz);
    EXPECT_EQ(be16(lan[0], 22), 8080);
    EXPECT_TRUE(transport_ok(lan[0]));
    nat_set_dmz(0, 0);

    // The cap is set relative to the current count because the DMZ flow may still hold an entry.
    // One place is left: port 6000 takes it, and 6001 is dropped and counted.
    nat_set_max_entries(entries() + 1);
    from = g_sent.size();
    from_lan(transport(17, kHost, kDns, 6000, 53));
    from_lan(transport(17, kHost, kDns, 6001, 53));
    EXPECT_EQ(sent4(0, from).size(), 1u);
    uint32_t s[NAT_STAT_WORDS];
    nat_stats_get(s);
    EXPECT_EQ(s[NAT_STAT_FULL_DROPS], 1u);
    nat_set_max_entries(0);
    nat_reset();
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

// A TCP segment with text, sequence and acknowledgement, checksummed.
Bytes tcp_text(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
               const std::string &text, uint8_t flags = 0x18) {
  // Built without payload, so the text appended next starts at byte 40, where payload() reads it.
  // The length and both checksums are then stale and are redone below.
  Bytes d = transport(6, src, dst, sport, dport, flags, 0);
  d.insert(d.end(), text.begin(), text.end());
  d[2] = static_cast<uint8_t>(d.size() >> 8);
  d[3] = static_cast<uint8_t>(d.size());
  for (int i = 0; i < 4; i++) {
    d[24 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    d[28 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  // Both checksum fields must be 0 while they are summed, or the old value would spoil the new
  // one.
  d[10] = d[11] = 0;
  const uint16_t ic = static_cast<uint16_t>(~sum(d.data(), 20));
  d[10] = static_cast<uint8_t>(ic >> 8);
  d[11] = static_cast<uint8_t>(ic);
  d[36] = d[37] = 0;
  uint32_t s = 0;
  for (int i = 12; i < 20; i += 2) s += d[i] << 8 | d[i + 1];
  s += 6 + (d.size() - 20);
  const uint16_t c = static_cast<uint16_t>(~sum(&d[20], d.size() - 20, s));
  d[36] = static_cast<uint8_t>(c >> 8);
  d[37] = static_cast<uint8_t>(c);
  return d;
}
std::string payload(const Bytes &d) { return std::string(d.begin() + 40, d.end()); }
uint32_t be32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(Nat, FtpAnnouncementsAreRewrittenOnlyWhenWellFormedAndTheSendersOwn) {
  boot([] {
    nat_up();
    // The control connection takes 1054; each rewrite a new public port.
    from_lan(transport(6, kHost, kServer, 40000, 21, 0x02));
    struct Case {
      const char *text;
      const char *want;  // null: passed untouched
    };
    // In PORT the last two numbers are the port's high and low byte: 4,1 is 4 * 256 + 1 = 1025 and
    // 4,31 is 1055. EPRT writes the port in decimal, here 1026, which becomes 1056.
    const Case cases[] = {
        {"PORT 192,168,225,20,4,1\r\n", "PORT 10,64,0,2,4,31\r\n"},
        {"EPRT |1|192.168.225.20|1026|\r\n", "EPRT |1|10.64.0.2|1056|\r\n"},
        {"PORT 192,168,225,99,4,1\r\n", nullptr},  // another host's address
        {"PORT 192,168,225,20,4,256\r\n", nullptr},
        {"PORT 192,168,225,20,4\r\n", nullptr},
        {"EPRT |2|::1|1026|\r\n", nullptr},
        {"LIST\r\n", nullptr},
    };
    uint32_t seq = 1000;
    // The running length change, negative here: the PORT shrinks from 25 to 21 bytes and the EPRT
    // by 5, so -9 in all. The third command, at the host's 1055, therefore leaves as 1046. Cast to
    // unsigned, the sum wraps to the right value.
    int32_t shift = 0;
    for (const Case &c : cases) {
      const size_t from = g_sent.size();
      from_lan(tcp_text(kHost, kServer, 40000, 21, seq, 1, c.text));
      const std::vector<Bytes> out = sent4(0, from);
      ASSERT_EQ(out.size(), 1u) << c.text;
      EXPECT_EQ(payload(out[0]), c.want ? c.want : c.text);
      EXPECT_TRUE(transport_ok(out[0])) << c.text;
      // Each segment's sequence carries the length changes before it.
      EXPECT_EQ(be32(out[0], 24), seq + static_cast<uint32_t>(shift)) << c.text;
      if (c.want) shift += static_cast<int32_t>(std::strlen(c.want)) - static_cast<int32_t>(std::strlen(c.text));
      seq += static_cast<uint32_t>(std::strlen(c.text));
    }
    // A retransmission of the first PORT is rewritten as before, to the same
    // public port, without shifting the connection again.
    const size_t again = g_sent.size();
    from_lan(tcp_text(kHost, kServer, 40000, 21, 1000, 1, cases[0].text));
    const std::vector<Bytes> re = sent4(0, again);
    ASSERT_EQ(re.size(), 1u);
    EXPECT_EQ(payload(re[0]), cases[0].want);
    EXPECT_EQ(be32(re[0], 24), 1000u);
    uint32_t s[NAT_STAT_WORDS];
    nat_stats_get(s);
    // The PORT, the EPRT and the repeated PORT each count as a rewrite.
    EXPECT_EQ(s[NAT_STAT_FTP_REWRITES], 3u);
    EXPECT_EQ(s[NAT_STAT_FTP_REFUSED], 1u);
    // The server's acknowledgement of everything maps back to the host's
    // sequence space.
    size_t from = g_sent.size();
    // The host has sent up to 1155 and the server has seen up to 1146; the acknowledgement must
    // reach the host as 1155, or it would take its last 9 bytes for unreceived.
    inject(tcp_text(kServer, kWan, 21, 1054, 1, seq + static_cast<uint32_t>(shift), "", 0x10));
    std::vector<Bytes> lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(be32(lan[0], 28), seq);
    EXPECT_TRUE(transport_ok(lan[0]));
    // The server's data connection to the announced public port reaches the
    // port the host named; a SYN to another port finds nothing.
    from = g_sent.size();
    // The data connection comes from port 20, not the control port 21, so the announced mapping
    // must accept another server port. 1057 has not been handed out yet.
    inject(transport(6, kServer, kWan, 20, 1055, 0x02));
    inject(transport(6, kServer, kWan, 20, 1057, 0x02));
    lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(addr_at(lan[0], 16), kHost);
    EXPECT_EQ(be16(lan[0], 22), 1025);
    EXPECT_TRUE(transport_ok(lan[0]));
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(Nat, APassiveReplyOfTheDmzServerIsRewrittenOnlyAfterPasv) {
  boot([] {
    nat_up();
    nat_set_dmz(kDmz, 1);
    // The outside client opens the control connection through the DMZ host. It keeps port 21, so
    // 1054 is still the first public port free for the data connection.
    inject(transport(6, kServer, kWan, 50001, 21, 0x02));
    const std::string reply = "227 Entering Passive Mode (192,168,225,30,195,80).\r\n";
    size_t from = g_sent.size();
    from_lan(tcp_text(kDmz, kServer, 21, 50001, 500, 2, reply), kDmz);  // no PASV asked
    std::vector<Bytes> out = sent4(0, from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(payload(out[0]), reply);
    inject(tcp_text(kServer, kWan, 50001, 21, 2, 500 + static_cast<uint32_t>(reply.size()), "PASV\r\n"));
    from = g_sent.size();
    // The same reply again, now following the first in sequence. It acknowledges 8, the client's 2
    // plus the 6 bytes of PASV. Its port 195,80 is 195 * 256 + 80 = 50000, and 4,30 in the
    // rewritten text is 1054.
    from_lan(tcp_text(kDmz, kServer, 21, 50001, 500 + static_cast<uint32_t>(reply.size()), 8, reply), kDmz);
    out = sent4(0, from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(payload(out[0]), "227 Entering Passive Mode (10,64,0,2,4,30).\r\n");
    EXPECT_TRUE(transport_ok(out[0]));
    // The client's data connection goes to the server's own port.
    from = g_sent.size();
    inject(transport(6, kServer, kWan, 50002, 1054, 0x02));
    const std::vector<Bytes> lan = sent4(NET_IF_SLOT_ECM, from);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(addr_at(lan[0], 16), kDmz);
    EXPECT_EQ(be16(lan[0], 22), 50000);
    nat_set_dmz(0, 0);
  });
}

}  // namespace
