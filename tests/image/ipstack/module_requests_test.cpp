// The stack's module requests seen from a real application-module thread:
// the filter record, the ping records and the socket calls' records are
// read from and written to the module's own memory with the checked copies;
// records elsewhere are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "dns.h"
#include "hw/hw.h"
#include "ipstack_fixture.h"
#include "listed_module.h"
#include "net_filter.h"
#include "net_ping.h"
#include "plix.h"
#include "plix_socket.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using namespace ipstack_fixture;

constexpr uint32_t kModuleId = 0x4E455431;  // "NET1"
constexpr uint32_t kPing4Ext = 0x102AB;

uintptr_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A module thread's kernel call with its argument block at `args`, in the
// module's memory (unnamed words 0).
struct Calls {
  uintptr_t *args;
  int32_t operator()(uint32_t req, uintptr_t p0, uintptr_t p1, std::initializer_list<uintptr_t> a = {}) const {
    size_t i = 0;
    for (uintptr_t v : a) args[i++] = v;
    for (; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    return rtos_module_kernel_call(req, p0, p1, at(args));
  }
};

// The 36-byte address record of 127.0.0.1:port at rec.
void loopback_record(uint8_t *rec, uint16_t port) {
  std::memset(rec, 0, 36);
  rec[0] = 2;
  rec[2] = static_cast<uint8_t>(port >> 8);
  rec[3] = static_cast<uint8_t>(port);
  const uint32_t lo = ip(127, 0, 0, 1);
  std::memcpy(rec + 4, &lo, 4);
}

void body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  uint8_t *rec = data;
  auto *params = reinterpret_cast<ping4_params *>(data + 64);
  auto *outcome = reinterpret_cast<ping_outcome *>(data + 256);
  const uint32_t peer = ip(10, 64, 0, 1);
  std::memset(rec, 0, FILTER_RECORD_BYTES);
  rec[0] = 3;  // deny an IPv4 source
  std::memcpy(rec + 24, &peer, 4);
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_ADD, at(rec), 0, PLIX_NO_ARGS), 0);
  EXPECT_EQ(filter_count(), 1u);
  EXPECT_EQ(filter_check_ipv4(reinterpret_cast<const uint8_t *>(&peer)), -1);
  uint8_t kernel_rec[FILTER_RECORD_BYTES];
  std::memcpy(kernel_rec, rec, sizeof kernel_rec);
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_ADD, at(kernel_rec), 0, PLIX_NO_ARGS), -1);
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_ADD, m->data_end - 8, 0, PLIX_NO_ARGS), -1);
  rec[16] = 2;  // no such family
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_REMOVE, at(rec), 0, PLIX_NO_ARGS), -1);
  rec[16] = 0;
  EXPECT_EQ(rtos_module_kernel_call(FILTER_REQ_REMOVE, at(rec), 0, PLIX_NO_ARGS), 0);
  EXPECT_EQ(filter_count(), 0u);

  *params = ping4_params{PING_P_ADDR, ip(127, 0, 0, 1), 0, 0, 0, 0};
  EXPECT_EQ(rtos_module_kernel_call(kPing4Ext, at(params), at(outcome), PLIX_NO_ARGS), 0);
  EXPECT_STREQ(outcome->text, "Ping Reply");
  ping_outcome kernel_out{};
  EXPECT_EQ(rtos_module_kernel_call(kPing4Ext, at(params), at(&kernel_out), PLIX_NO_ARGS), -1);
  EXPECT_EQ(kernel_out.text[0], 0);

  // Address text: texts and results in the module's memory.
  char *text = reinterpret_cast<char *>(data + 512);
  uint8_t *out = data + 640;
  const Calls call{reinterpret_cast<uintptr_t *>(data + 1024)};
  std::strcpy(text, "192.168.225.1");
  EXPECT_EQ(call(0x102A0, 2, at(text), {at(out)}), 0);
  EXPECT_EQ(std::memcmp(out, "\xC0\xA8\xE1\x01", 4), 0);
  EXPECT_EQ(rtos_module_kernel_call(0x102A2, at(text), 0, PLIX_NO_ARGS),
            static_cast<int32_t>(ip(192, 168, 225, 1)));
  std::strcpy(text, "fe80::1");
  EXPECT_EQ(call(0x102A0, 3, at(text), {at(out)}), 0);
  char *back = reinterpret_cast<char *>(data + 700);
  EXPECT_EQ(call(0x102A1, 3, at(out), {at(back), 48}), 0);
  EXPECT_STREQ(back, "FE80::1");
  EXPECT_EQ(call(0x102A1, 3, at(out), {at(back), 7}), -1);  // no room for the terminator
  // A text the module does not own, or that runs off its end unterminated.
  const char kernel_text[] = "10.0.0.1";
  EXPECT_EQ(call(0x102A0, 2, at(kernel_text), {at(out)}), 1);
  std::memset(reinterpret_cast<void *>(m->data_end - 8), '1', 8);
  EXPECT_EQ(rtos_module_kernel_call(0x102A2, m->data_end - 8, 0, PLIX_NO_ARGS), 0);
  // The buffer profile in force: profile 1's three pools.
  uint8_t *table = data + 768;
  int32_t *entries = reinterpret_cast<int32_t *>(data + 800), *profile = entries + 1;
  EXPECT_EQ(call(0x102A8, at(table), at(entries), {at(profile)}), 0);
  EXPECT_EQ(*entries, 3);
  EXPECT_EQ(*profile, 1);
  EXPECT_EQ(table[16 + 4] | table[16 + 5] << 8, 2020);
  // Interface calls: the number of a name, the LAN's address, its IPv4
  // counters (the kind written back beside the record).
  std::strcpy(text, "ecm5");
  auto *word = reinterpret_cast<uint32_t *>(data + 900);
  EXPECT_EQ(rtos_module_kernel_call(0x1029C, at(text), at(word), PLIX_NO_ARGS), 0);
  EXPECT_EQ(*word, 6u);
  EXPECT_EQ(call(0x10295, at(text), 0, {at(word), at(word + 1), at(word + 2)}), 0);
  EXPECT_EQ(word[0], ip(192, 168, 225, 1));
  EXPECT_EQ(call(0x10295, at(kernel_text), 0, {at(word)}), 1);
  struct Descriptor {
    uint16_t kind;
    uintptr_t record;
  };
  auto *d = reinterpret_cast<Descriptor *>(data + 1200);
  *d = Descriptor{0, at(data + 1300)};
  EXPECT_EQ(call(0x102AF, at(text), 1, {2, at(d)}), 0);
  EXPECT_EQ(d->kind, 1);
  EXPECT_EQ(reinterpret_cast<uint32_t *>(data + 1300)[ipDefaultTTL], 64u);
  EXPECT_EQ(call(0x102AF, at(text), 7, {2, at(d)}), -1);
  *d = Descriptor{0, at(kernel_rec)};
  EXPECT_EQ(call(0x102AF, at(text), 1, {2, at(d)}), -1);  // a record the module does not own
}

// The socket family (0x10277..): a module's UDP socket over the loopback,
// every record in the module's memory; records elsewhere, other owners'
// sockets, the zero-copy send and the unserved numbers are refused.
int32_t g_firmware_socket;

void socket_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  const Calls call{reinterpret_cast<uintptr_t *>(data + 2048)};
  const int32_t s = call(0x10277, 2, 2, {0});
  ASSERT_GT(s, 0);
  EXPECT_EQ(call(0x10277, 2, 2, {255}), -1);
  // Bind to 127.0.0.1:7300 from a record in the module's memory; the same
  // record in kernel memory is refused.
  uint8_t *addr = data;
  loopback_record(addr, 7300);
  const uint32_t lo = ip(127, 0, 0, 1);
  uint8_t kernel_addr[16];
  std::memcpy(kernel_addr, addr, 16);
  EXPECT_EQ(call(0x10278, static_cast<uintptr_t>(s), at(kernel_addr), {16}), -1);
  EXPECT_EQ(call(0x10278, static_cast<uintptr_t>(s), at(addr), {16}), 0);
  // A firmware socket is not the module's to name.
  EXPECT_EQ(call(0x1027F, static_cast<uintptr_t>(g_firmware_socket), 0), -1);
  EXPECT_EQ(call(0x1027E, static_cast<uintptr_t>(g_firmware_socket), 0), -1);

  // A datagram to itself: sent from and received into the module's memory.
  uint8_t *msg = data + 64;
  std::memcpy(msg, "module datagram", 15);
  EXPECT_EQ(call(0x10282, static_cast<uintptr_t>(s), at(msg), {15, 0, at(addr), 16}), 15);
  EXPECT_EQ(call(0x10282, static_cast<uintptr_t>(s), at(msg), {15, 0x1000, at(addr), 16}), -1);
  EXPECT_EQ(call(0x10283, static_cast<uintptr_t>(s), at(kernel_addr), {8, 0}), -1);
  auto *set = reinterpret_cast<plix_fd_set_t *>(data + 128);
  EXPECT_EQ(call(0x10285, at(set), 0), 0);
  EXPECT_EQ(call(0x10287, static_cast<uintptr_t>(s), at(set)), 0);
  EXPECT_EQ(set->count, 1u);
  EXPECT_EQ(call(0x10284, at(set), 0, {0, 2000}), 1);
  EXPECT_EQ(call(0x10288, static_cast<uintptr_t>(s), at(set)), 1);
  uint8_t *buf = data + 256, *from = data + 512;
  auto *from_len = reinterpret_cast<int32_t *>(data + 600);
  *from_len = 36;
  EXPECT_EQ(call(0x10280, static_cast<uintptr_t>(s), at(buf), {64, 0, at(from), at(from_len)}), 15);
  EXPECT_EQ(std::memcmp(buf, "module datagram", 15), 0);
  EXPECT_EQ(*from_len, 16);
  EXPECT_EQ(std::memcmp(from + 4, &lo, 4), 0);
  // The socket's own name, an option both ways, the refused option 0x11.
  uint8_t *name = data + 640;
  auto *name_len = reinterpret_cast<int32_t *>(data + 700);
  *name_len = 36;
  EXPECT_EQ(call(0x10289, static_cast<uintptr_t>(s), at(name), {at(name_len)}), 0);
  EXPECT_EQ(name[2] << 8 | name[3], 7300);
  auto *value = reinterpret_cast<int32_t *>(data + 720);
  auto *value_len = value + 1;
  *value = 8192;
  EXPECT_EQ(call(0x1027C, static_cast<uintptr_t>(s), 0xFFFF, {0x1002, at(value), 4}), 0);
  *value = 0;
  *value_len = 4;
  EXPECT_EQ(call(0x1027D, static_cast<uintptr_t>(s), 0xFFFF, {0x1002, at(value), at(value_len)}), 0);
  EXPECT_EQ(*value, 8192);
  EXPECT_EQ(call(0x1027C, static_cast<uintptr_t>(s), 0xFFFF, {0x11, at(value), 4}), -1);
  EXPECT_EQ(call(0x10291, static_cast<uintptr_t>(s), 0), -1);
  EXPECT_EQ(call(0x1027E, static_cast<uintptr_t>(s), 0), 0);
  EXPECT_EQ(call(0x1027F, static_cast<uintptr_t>(s), 0), -1);
}

// Options 0x1017 and 0x1019 name a function the stack calls in its own
// context. A module's addresses (a trap in its data, its own code) are
// refused with error 16 and nothing is stored: what would run them (a
// datagram arriving; the drop of a connect nobody answers, which ends with
// the time-out 2 after 75 s of virtual time) goes as on any socket and the
// module runs on.
void callback_options_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  const Calls call{reinterpret_cast<uintptr_t *>(data + 2048)};
  uint8_t *trap = data + 3000;
  std::memset(trap, 0xCC, 16);  // a breakpoint: the process would stop on a call
  const uintptr_t code = m->code_start + testsupport::kTinyModuleEntryOffset;
  const auto stream = static_cast<uintptr_t>(call(0x10277, 2, 1, {0}));
  const auto dgram = static_cast<uintptr_t>(call(0x10277, 2, 2, {0}));
  ASSERT_GT(static_cast<int32_t>(stream), 0);
  ASSERT_GT(static_cast<int32_t>(dgram), 0);
  const struct {
    uintptr_t socket;
    uintptr_t option, value;
  } refused[] = {{stream, 0x1017, at(trap)}, {stream, 0x1017, code}, {dgram, 0x1019, at(trap)}, {dgram, 0x1019, code}};
  for (const auto &r : refused) {
    EXPECT_EQ(call(0x1027C, r.socket, 0xFFFF, {r.option, r.value, 4}), -1) << r.option;
    EXPECT_EQ(call(0x1027F, r.socket, 0), 16) << r.option;
  }
  uint8_t *addr = data;
  loopback_record(addr, 7301);
  ASSERT_EQ(call(0x10278, dgram, at(addr), {16}), 0);
  uint8_t *msg = data + 64;
  std::memcpy(msg, "to the module", 13);
  EXPECT_EQ(call(0x10282, dgram, at(msg), {13, 0, at(addr), 16}), 13);
  uint8_t *buf = data + 256;
  EXPECT_EQ(call(0x10281, dgram, at(buf), {64, 0}), 13);
  EXPECT_EQ(std::memcmp(buf, "to the module", 13), 0);
  loopback_record(addr, 7399);
  EXPECT_EQ(call(0x1027B, stream, at(addr), {16}), -1);
  EXPECT_EQ(call(0x1027F, stream, 0), 2);
  EXPECT_EQ(call(0x1027E, stream, 0), 0);
  EXPECT_EQ(call(0x1027E, dgram, 0), 0);
}

// A firmware caller's datagram callback is its own function: stored and
// called with each datagram.
std::atomic<int> g_firmware_callbacks;
int firmware_datagram_callback(void *, pkt_buf *chain, int, const uint8_t *, int) {
  pk_free(chain);
  ++g_firmware_callbacks;
  return 0;
}

// The DNS family: texts and records in the module's memory, the platform
// calls' own results passed through.
void dns_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  char *text = reinterpret_cast<char *>(data), *ifname = reinterpret_cast<char *>(data + 64);
  char *name = reinterpret_cast<char *>(data + 128);
  uint8_t *list = data + 512;
  uint8_t *rec = data + 640;
  auto *slot = reinterpret_cast<uint32_t *>(data + 700);
  auto *args = reinterpret_cast<uintptr_t *>(data + 1024);
  auto call = [&](uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0 = 0) {
    for (size_t i = 0; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    args[0] = a0;
    return rtos_module_kernel_call(req, p0, p1, at(args));
  };
  EXPECT_EQ(call(0x102C7, 0, 0), 0);
  EXPECT_EQ(call(0x102C8, 1, 0), 0);
  EXPECT_EQ(call(0x102C7, 0, 0), 1);
  std::strcpy(text, "10.64.0.1");
  std::strcpy(ifname, "rmnet_data1");
  EXPECT_EQ(call(0x102CC, at(text), 0xFFFF), 0);
  EXPECT_EQ(call(0x102CC, at(text), 0xFFFF), -12);
  EXPECT_EQ(call(0x102CD, at(text), 2, at(ifname)), 0);
  EXPECT_EQ(call(0x102CB, at(list), 1), 0);
  EXPECT_EQ(list[40] | list[41] << 8, 2);  // slot 2 of rmnet_data1
  EXPECT_EQ(std::memcmp(list + 44, "\x0A\x40\x00\x01", 4), 0);
  EXPECT_EQ(call(0x102D2, at(text), at(ifname), at(slot)), 0);
  EXPECT_EQ(*slot, 2u);
  const char kernel_text[] = "10.64.0.9";
  EXPECT_EQ(call(0x102CC, at(kernel_text), 0xFFFF), -1);
  EXPECT_EQ(call(0x102CB, at(kernel_text), 1), -1);
  EXPECT_EQ(call(0x102D3, 499, 0), -1);
  EXPECT_EQ(call(0x102D3, 500, 0), 0);
  // No server on rmnet_data2: the resolution's -10, the record written back.
  std::strcpy(name, "www.test");
  std::strcpy(ifname, "rmnet_data2");
  rec[0] = 2;
  EXPECT_EQ(call(0x102CA, at(name), at(rec), at(ifname)), -10);
  EXPECT_EQ(call(0x102D0, 0, 0), -1);
  EXPECT_EQ(call(0x102CE, 0, 0), 0);
  std::strcpy(ifname, "rmnet_data1");
  EXPECT_EQ(call(0x102CF, 2, at(ifname)), 0);
  EXPECT_EQ(call(0x102CB, at(list), 1), 0);
  EXPECT_EQ(list[40] | list[41] << 8, 0);
  EXPECT_EQ(call(0x102C8, 2, 0), 0);
  EXPECT_EQ(call(0x102C7, 0, 0), 0);
}

// The host lookup lays the whole entry into the one buffer the module
// hands, every pointer inside it; a buffer that is not wholly the
// module's, or too small, is refused with nothing written.
void host_lookup_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  char *name = reinterpret_cast<char *>(data);
  uint8_t *buf = data + 512;
  constexpr size_t kBuf = 512;
  auto *args = reinterpret_cast<uintptr_t *>(data + 256);
  auto lookup = [&](int family, uintptr_t buf_at, uintptr_t len) {
    for (size_t i = 0; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    args[0] = buf_at;
    args[1] = len;
    return rtos_module_kernel_call(0x102D1, at(name), static_cast<uintptr_t>(family), at(args));
  };
  std::strcpy(name, "10.1.2.3");
  std::memset(buf, 0xAA, kBuf);
  ASSERT_EQ(lookup(2, at(buf), kBuf), 0);
  dns_hostent he;
  std::memcpy(&he, buf, sizeof he);
  const auto inside = [&](const void *p) { return p >= buf + sizeof he && p < buf + kBuf; };
  ASSERT_TRUE(inside(he.h_name) && inside(he.h_aliases) && inside(he.h_addr_list));
  EXPECT_STREQ(he.h_name, "10.1.2.3");
  EXPECT_EQ(he.h_addrtype, 2);
  EXPECT_EQ(he.h_length, 4);
  EXPECT_EQ(he.h_aliases[0], nullptr);
  ASSERT_TRUE(inside(he.h_addr_list[0]));
  EXPECT_EQ(std::memcmp(he.h_addr_list[0], "\x0A\x01\x02\x03", 4), 0);
  EXPECT_EQ(he.h_addr_list[1], nullptr);
  const size_t used = static_cast<size_t>(he.h_name + std::strlen(he.h_name) + 1 - reinterpret_cast<char *>(buf));

  // Refused, nothing written: too small by one byte, a buffer running off
  // the module's end or in firmware memory, a family that is neither.
  std::memset(buf, 0xAA, kBuf);
  uint8_t firmware_buf[kBuf] = {};
  const struct {
    int family;
    uintptr_t buf_at, len;
  } refused[] = {
      {2, at(buf), used - 1},
      {2, m->data_end - 16, kBuf},
      {2, at(firmware_buf), kBuf},
      {4, at(buf), kBuf},
      {2, 0, kBuf},
  };
  for (const auto &r : refused) EXPECT_EQ(lookup(r.family, r.buf_at, r.len), -1) << r.family << " " << r.len;
  for (size_t i = 0; i < kBuf; i++) ASSERT_EQ(buf[i], 0xAA) << i;
  for (uint8_t b : firmware_buf) ASSERT_EQ(b, 0);
  // A name that needs a server and finds none: the resolver's failure.
  std::strcpy(name, "www.test");
  EXPECT_LT(lookup(3, at(buf), kBuf), 0);
  EXPECT_EQ(buf[0], 0xAA);
}

TEST(IpStackModuleRequests, TheDnsFamilyServesThePlatformCalls) {
  boot([] {
    static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
    auto *m = reinterpret_cast<rtos_module_instance *>(record);
    ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(kModuleId + 1, 16384), "dns",
                                             "/datatx/dns.bin"),
              0);
    ASSERT_TRUE(testsupport::run_on_module_thread(m, dns_body));
    ASSERT_TRUE(testsupport::run_on_module_thread(m, host_lookup_body));
    rtos_module_stop(m);
  });
}

TEST(IpStackModuleRequests, CallbackOptionsFromAModuleAreRefusedAndFirmwareOnesRun) {
  boot([] {
    ASSERT_EQ(testsupport::with_tiny_module(kModuleId + 2, "cbopt", "/datatx/cbopt.bin", callback_options_body), 0);

    const int32_t d = plix_socket(2, 2, 0);
    ASSERT_GT(d, 0);
    ASSERT_EQ(plix_setsockopt(d, PLIX_SOL_SOCKET, 0x1019, reinterpret_cast<const void *>(&firmware_datagram_callback),
                              4),
              0);
    plix_sockaddr_in a{};
    a.family = 2;
    a.port = static_cast<uint16_t>(7302 >> 8 | (7302 & 0xFF) << 8);
    a.addr = ip(127, 0, 0, 1);
    ASSERT_EQ(plix_bind(d, &a, sizeof a), 0);
    const int32_t s = plix_socket(2, 2, 0);
    EXPECT_EQ(plix_sendto(s, "fw", 2, 0, &a, sizeof a), 2);
    for (int i = 0; i < 100 && g_firmware_callbacks == 0; i++) time_sleep_ms(10);
    EXPECT_EQ(g_firmware_callbacks, 1);
    plix_socketclose(s);
    plix_socketclose(d);
  });
}

// The same from an application built with the SDK (examples/sockopt),
// started as the listed module: every option naming one of its functions
// or its data is refused with 16, its datagram to itself arrives as on any
// socket, nothing calls its function and it runs to its end.
TEST(IpStackModuleRequests, AnApplicationsAddressesAreNeverCalledThroughSocketOptions) {
  boot([] {
    testsupport::start_listed_module(SOCKOPT_MODULE_IMAGE, "sockopt.bin");
    const auto console = [] {
      std::string c(hw_console_snapshot(nullptr, 0) + 1, '\0');
      hw_console_snapshot(c.data(), c.size());
      return c;
    };
    for (int i = 0; i < 3000 && console().find("sockopt: done") == std::string::npos; i++) time_sleep_ms(10);
    const std::string log = console();
    for (const char *line : {"sockopt: upcall own function = -1 error 16", "sockopt: upcall trap = -1 error 16",
                             "sockopt: callback own function = -1 error 16", "sockopt: callback trap = -1 error 16",
                             "sockopt: datagram = 10 same", "sockopt: done"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("sockopt: CALLED"), std::string::npos) << log;
  });
}

TEST(IpStackModuleRequests, RecordsComeFromTheModulesOwnMemory) {
  boot([] {
    ASSERT_NE(rtos_module_object_pool(), nullptr);  // the image brought the module host up
    static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
    auto *m = reinterpret_cast<rtos_module_instance *>(record);
    ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(kModuleId, 16384), "net",
                                             "/datatx/net.bin"),
              0);
    ASSERT_TRUE(testsupport::run_on_module_thread(m, body));
    g_firmware_socket = plix_socket(2, 2, 0);
    ASSERT_GT(g_firmware_socket, 0);
    ASSERT_TRUE(testsupport::run_on_module_thread(m, socket_body));
    rtos_module_stop(m);
    EXPECT_EQ(plix_errno(g_firmware_socket), 0);
    EXPECT_EQ(plix_socketclose(g_firmware_socket), 0);
  });
}

}  // namespace
