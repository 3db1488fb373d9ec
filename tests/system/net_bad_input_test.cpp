// Malformed and awkward IPv4 datagrams put into the module's receive path
// exactly as written (the control socket's "net inject"), each counted on
// its MIB word and dropped or answered; ICMP errors only while
// "/datatx/disable_icmp_redir" does not say "1". Afterwards the module
// still answers and every packet buffer is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "inet_checksum.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLinux = 0x0A400001, kModule = 0x0A400002;
constexpr long kPoolBytes = 82048;

// An ICMP echo request of data_len bytes.
Bytes echo(uint16_t id, size_t data_len) {
  Bytes m(8 + data_len);
  m[0] = 8;
  m[4] = uint8_t(id >> 8), m[5] = uint8_t(id);
  for (size_t i = 0; i < data_len; i++) m[8 + i] = uint8_t(i);
  const uint16_t c = testsupport::inet_checksum(m.data(), m.size());
  m[2] = uint8_t(c >> 8), m[3] = uint8_t(c);
  return m;
}

struct Ip {
  Bytes payload;
  uint8_t proto = 1, ttl = 64, version = 4, ihl = 5;
  uint32_t dst = kModule;
  uint16_t id = 0x100, frag = 0;  // flags and offset word
  int total = -1;                 // the total-length field; -1: the real length
  bool bad_sum = false;
  Bytes trailer;                  // bytes after the datagram in the frame
};

Bytes build(const Ip &ip) {
  Bytes h(20);
  h[0] = uint8_t(ip.version << 4 | ip.ihl);
  const uint16_t total = static_cast<uint16_t>(ip.total >= 0 ? ip.total : 20 + ip.payload.size());
  h[2] = uint8_t(total >> 8), h[3] = uint8_t(total);
  h[4] = uint8_t(ip.id >> 8), h[5] = uint8_t(ip.id);
  h[6] = uint8_t(ip.frag >> 8), h[7] = uint8_t(ip.frag);
  h[8] = ip.ttl;
  h[9] = ip.proto;
  for (int i = 0; i < 4; i++) h[12 + i] = uint8_t(kLinux >> (24 - 8 * i)), h[16 + i] = uint8_t(ip.dst >> (24 - 8 * i));
  const uint16_t c = static_cast<uint16_t>(testsupport::inet_checksum(h.data(), 20) ^ (ip.bad_sum ? 0x1234 : 0));
  h[10] = uint8_t(c >> 8), h[11] = uint8_t(c);
  h.insert(h.end(), ip.payload.begin(), ip.payload.end());
  h.insert(h.end(), ip.trailer.begin(), ip.trailer.end());
  return h;
}

// A fragment of payload [from, to) at byte offset `offset`.
Ip fragment(const Bytes &whole, size_t from, size_t to, size_t offset, bool more, uint16_t id) {
  Ip f;
  f.payload.assign(whole.begin() + long(from), whole.begin() + long(to));
  f.frag = static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8);
  f.id = id;
  return f;
}

std::string hex(const Bytes &b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) std::snprintf(x, sizeof x, "%02x", v), s += x;
  return s;
}

struct Case {
  const char *name;
  std::vector<Bytes> packets;
  std::map<std::string, long> deltas;  // MIB words of slot 0 and how much each rises
  std::vector<std::string> icmp_errors;  // words that count ICMP errors sent: 0 while they are off
};

std::vector<Case> cases() {
  const Bytes e48 = echo(0x51, 40);
  std::vector<Case> c;
  auto one = [](Ip ip) { return std::vector<Bytes>{build(ip)}; };
  Ip ok;
  ok.payload = e48;
  Ip bad = ok;
  bad.bad_sum = true;
  c.push_back({"bad header checksum", one(bad), {{"ipInHdrErrors", 1}}, {}});
  Ip longer = ok;
  longer.total = 20 + 48 + 12;
  c.push_back({"total length above the frame", one(longer), {{"ipInHdrErrors", 1}}, {}});
  Ip shorter = ok;
  shorter.trailer = Bytes(12, 0xEE);
  c.push_back({"total length below the frame: trimmed and answered", one(shorter),
               {{"icmpInEchos", 1}, {"icmpOutEchoReps", 1}}, {}});
  for (uint8_t ihl : {uint8_t(4), uint8_t(15)}) {
    Ip h = ok;
    h.ihl = ihl;
    c.push_back({ihl == 4 ? "IHL 4" : "IHL 15 beyond the total length", one(h), {{"ipInHdrErrors", 1}}, {}});
  }
  Ip v5 = ok;
  v5.version = 5;
  c.push_back({"version 5", one(v5), {{"ipInHdrErrors", 1}}, {}});
  const Bytes whole = build(ok);
  c.push_back({"10-byte header", {Bytes(whole.begin(), whole.begin() + 10)}, {{"ipInHdrErrors", 1}}, {}});
  // 48 bytes of echo in two fragments that overlap by 8: each byte once.
  c.push_back({"overlapping fragments: reassembled and answered",
               {build(fragment(e48, 0, 32, 0, true, 0x201)), build(fragment(e48, 24, 48, 24, false, 0x201))},
               {{"ipReasmReqds", 2}, {"ipReasmOKs", 1}, {"icmpOutEchoReps", 1}}, {}});
  Ip far = fragment(Bytes(24, 0), 0, 24, 65520, false, 0x202);
  c.push_back({"fragment ending past 65,535",
               {build(fragment(e48, 0, 16, 0, true, 0x202)), build(far)},
               {{"ipReasmFails", 1}, {"icmpOutEchoReps", 0}}, {}});
  c.push_back({"non-last fragment not a multiple of 8", {build(fragment(e48, 0, 20, 0, true, 0x203))},
               {{"ipReasmFails", 1}}, {}});
  c.push_back({"missing last fragment, first present: reassembly time exceeded",
               {build(fragment(e48, 0, 16, 0, true, 0x204))},
               {{"ipReasmFails", 1}, {"icmpOutTimeExcds", 1}}, {"icmpOutTimeExcds"}});
  c.push_back({"missing last fragment and the first", {build(fragment(e48, 16, 32, 16, true, 0x205))},
               {{"ipReasmFails", 1}, {"icmpOutTimeExcds", 0}}, {}});
  Ip unknown;
  unknown.proto = 253;
  unknown.payload = Bytes(16, 1);
  c.push_back({"unknown protocol to the interface address", one(unknown),
               {{"ipInUnknownProtos", 1}, {"icmpOutDestUnreachs", 1}}, {"icmpOutDestUnreachs"}});
  Ip unknown_b = unknown;
  unknown_b.dst = 0xFFFFFFFF;
  c.push_back({"unknown protocol to 255.255.255.255", one(unknown_b),
               {{"ipInUnknownProtos", 1}, {"icmpOutDestUnreachs", 0}}, {}});
  Ip ttl1 = ok;
  ttl1.ttl = 1;
  ttl1.dst = 0x0A630001;  // 10.99.0.1, another host
  c.push_back({"TTL 1 to be forwarded", one(ttl1), {{"ipOutDiscards", 1}, {"icmpOutTimeExcds", 1}},
               {"icmpOutTimeExcds"}});
  return c;
}

std::map<std::string, long> mibs(NetImage &net) {
  std::map<std::string, long> m;
  const std::string all = net.diag_output("--pre 'nettest ip_mib 0' nettest icmp_mib 0");
  for (size_t p = 0; (p = all.find('"', p)) != std::string::npos;) {
    const size_t e = all.find('"', p + 1);
    const std::string key = all.substr(p + 1, e - p - 1);
    if (all.compare(e + 1, 2, ": ") == 0 && (key.rfind("ip", 0) == 0 || key.rfind("icmp", 0) == 0))
      m[key] = std::strtol(all.c_str() + e + 3, nullptr, 10);
    p = e + 1;
  }
  return m;
}

class NetBadInput : public ::testing::TestWithParam<bool> {};

TEST_P(NetBadInput, EachIsDroppedOrAnsweredOnItsCounterAndNothingIsLost) {
  const bool errors_off = GetParam();
  std::vector<std::pair<std::string, std::string>> files;
  if (errors_off) files.emplace_back("/datatx/disable_icmp_redir", "1");
  NetImage net({"--rmnet0", "tun:tun0"}, files);
  ASSERT_TRUE(net.ok()) << net.why();
  ASSERT_TRUE(net.wait_address(0, "10.64.0.2"));
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const auto before = mibs(net);
    for (const Bytes &p : c.packets) {
      const std::string r = net.img().command("net inject 0 " + hex(p));
      ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
    }
    // Let the stack take them and a reassembly time-out (100 ms) pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = mibs(net);
    for (const auto &[word, delta] : c.deltas) {
      const bool is_error = std::find(c.icmp_errors.begin(), c.icmp_errors.end(), word) != c.icmp_errors.end();
      ASSERT_TRUE(after.count(word)) << word;
      EXPECT_EQ(after.at(word) - before.at(word), errors_off && is_error ? 0 : delta) << word;
    }
  }
  std::string out;
  EXPECT_EQ(net.ns().run("ping -n -c 2 -i 0.3 -W 2 10.64.0.2", &out), 0) << out;
  long free_bytes = 0;
  for (int i = 0; i < 50 && free_bytes != kPoolBytes; i++) {
    free_bytes = NetImage::field(net.nettest("pools"), "free_bytes");
    if (free_bytes != kPoolBytes) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(free_bytes, kPoolBytes) << net.nettest("pools");
}

INSTANTIATE_TEST_SUITE_P(IcmpErrors, NetBadInput, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Off" : "On"); });

}  // namespace
