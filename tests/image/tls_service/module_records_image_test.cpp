// The records a module hands the secure-socket requests in the chip's
// layout, with 32-bit address fields: the credential record of 0x102C1
// (deep-copied: the record, then every part it names) and the server name
// of the 0x102B5 configuration, both read from the module's own memory
// with their bounds checked; the same requests from firmware, which hand
// the service's own records. A module then connects with its server name
// to `openssl s_server -tls1_3 -servername` (a mismatch is fatal there)
// over the test's own network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "own_netns.h"
#include "plix.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "rtos/rtos_module.h"
#include "ssl_fixture.h"
#include "ssl_peer_util.h"
#include "temp_dir.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

using testsupport::Peer;

constexpr uint16_t kPort = 4435;
constexpr uint32_t kModuleId = 0x53534C33;  // "SSL3"

uint32_t low32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
uintptr_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }
void put32(uint8_t *b, uint32_t v) { std::memcpy(b, &v, 4); }
void put16(uint8_t *b, uint16_t v) { std::memcpy(b, &v, 2); }

// A request from firmware (a kernel caller): its words as they stand.
int32_t firmware_call(uint32_t request, uintptr_t p0, uintptr_t p1) {
  uintptr_t args[PLIX_ARG_WORDS] = {};
  return plix_dispatch(request - PLIX_REQUEST_BASE, p0, p1, at(args));
}

// The module's data as a bump area: argument words first, then whatever a
// step lays out (texts, records).
struct ModuleMemory {
  rtos_module_instance *m;
  uint8_t *base, *next;
  uintptr_t *args;
  explicit ModuleMemory(rtos_module_instance *mod)
      : m(mod), base(reinterpret_cast<uint8_t *>(mod->data_start)), next(base + 256),
        args(reinterpret_cast<uintptr_t *>(base)) {}
  uint8_t *take(size_t n) {
    uint8_t *p = next;
    next += (n + 15) & ~size_t(15);
    std::memset(p, 0, n);
    return p;
  }
  char *text(const std::string &s) {
    auto *p = reinterpret_cast<char *>(take(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  int32_t call(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0) {
    for (uint32_t i = 0; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    args[0] = a0;
    args[1] = a1;
    args[2] = a2;
    return rtos_module_kernel_call(request, p0, p1, at(args));
  }
  // The last byte of the module's memory.
  uint8_t *end() const { return reinterpret_cast<uint8_t *>(m->data_end); }
};

void run_module(const std::function<void(ModuleMemory &)> &body) {
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  auto *m = reinterpret_cast<rtos_module_instance *>(record);
  ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(kModuleId, 65536), "sslrec",
                                           "/datatx/sslrec.bin"),
            0);
  EXPECT_TRUE(testsupport::run_on_module_thread(m, [&](rtos_module_instance *mod) {
    ModuleMemory mem(mod);
    body(mem);
  }));
  rtos_module_stop(m);
}

// A 48-byte credential record in module memory.
uint8_t *record(ModuleMemory &mem, uint8_t type, std::initializer_list<std::pair<size_t, uint32_t>> words) {
  uint8_t *r = mem.take(48);
  r[0] = type;
  for (const auto &[offset, value] : words) put32(r + offset, value);
  return r;
}

class ModuleRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
    ASSERT_TRUE(certs_.ok) << testsupport::read_file(dir_.path() + "/certs.log");
  }
  testsupport::TempDir dir_{"ssl_records_"};
  testsupport::Certs certs_{dir_.path()};
  std::unique_ptr<Peer> server_;
};

// 0x102C1 from a module: every part is read from the module's memory (an
// address or a length that leaves it is refused and nothing is stored);
// from firmware the service's own record is taken as it stands.
TEST_F(ModuleRecords, CredentialRecordIsDeepCopiedFromTheModule) {
  const std::string ca = certs_.text("ca.pem"), ca2 = certs_.text("ca2.pem");
  const std::string cert = certs_.text("client.pem"), key = certs_.text("client.key");
  ssltest::in_image([&] {
    run_module([&](ModuleMemory &mem) {
      char *ca_text = mem.text(ca), *ca2_text = mem.text(ca2);
      char *cert_text = mem.text(cert), *key_text = mem.text(key);
      char *psk_text = mem.text("modid:00112233445566778899aabbccddeeff");
      auto *pairs = mem.take(16);
      put32(pairs, low32(ca_text));
      put32(pairs + 4, uint32_t(ca.size()));
      put32(pairs + 8, low32(ca2_text));
      put32(pairs + 12, uint32_t(ca2.size()));
      auto *outside = mem.take(8);  // a pair naming bytes past the module's end
      put32(outside, low32(mem.end() - 10));
      put32(outside + 4, 100);
      struct Case {
        const char *what;
        uint8_t *rec;
        const char *name;
        uint32_t type;   // checked with 0x102C3 after a store
        int32_t status;
      } cases[] = {
          {"two CA certificates", record(mem, 2, {{4, 2}, {8, low32(pairs)}}), "m.ca", 2, 0},
          {"certificate and key", record(mem, 1, {{4, low32(cert_text)}, {8, uint32_t(cert.size())},
                                                  {12, low32(key_text)}, {16, uint32_t(key.size())}}),
           "m.crt", 1, 0},
          {"PSK text", record(mem, 3, {{4, uint32_t(std::strlen(psk_text))}, {8, low32(psk_text)}}), "m.psk", 3, 0},
          {"a CA part past the module's end", record(mem, 2, {{4, 1}, {8, low32(outside)}}), "x.ca", 2, -1},
          {"pairs past the module's end", record(mem, 2, {{4, 2}, {8, low32(mem.end() - 8)}}), "y.ca", 2, -1},
          {"eleven CA certificates", record(mem, 2, {{4, 11}, {8, low32(pairs)}}), "z.ca", 2, -2},
          {"no CA certificate", record(mem, 2, {{4, 0}, {8, low32(pairs)}}), "w.ca", 2, -2},
          {"a key past the module's end", record(mem, 1, {{4, low32(cert_text)}, {8, uint32_t(cert.size())},
                                                          {12, low32(mem.end())}, {16, 64}}),
           "x.crt", 1, -1},
          {"a part too long", record(mem, 3, {{4, 40000}, {8, low32(psk_text)}}), "x.psk", 3, -2},
          {"an unknown type", record(mem, 9, {{4, 4}, {8, low32(psk_text)}}), "x.bin", 3, -8},
      };
      for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        char *name = mem.text(k.name);
        EXPECT_EQ(mem.call(0x102C1, at(k.rec), at(name)), k.status);
        EXPECT_EQ(mem.call(0x102C3, at(name), k.type), k.status == 0 ? 0 : -1) << "stored only when copied";
      }
      char *name = mem.text("v.ca");
      static const uint8_t firmware_record[48] = {2};
      EXPECT_EQ(mem.call(0x102C1, at(firmware_record), at(name)), -1) << "a record in firmware memory";
      EXPECT_EQ(mem.call(0x102C1, at(cases[0].rec), at(&kPort)), -1) << "a name in firmware memory";
      // The stored CA list is usable: an object loads it.
      const auto obj = uint32_t(mem.call(0x102B3, PLIX_SSL_ROLE_CLIENT, 0));
      EXPECT_EQ(mem.call(0x102B8, obj, SSL_CERT_TYPE_CA, at(mem.text("m.ca"))), 0);
      EXPECT_EQ(mem.call(0x102BE, obj, 0), 0);
    });
    // Firmware: the service's own conversion record, as it stands.
    plix_ssl_blob blob{reinterpret_cast<const uint8_t *>(ca.data()), uint32_t(ca.size())};
    const plix_ssl_blob *list[1] = {&blob};
    plix_ssl_cert_info info{};
    info.type = SSL_CERT_TYPE_CA;
    info.u.ca.count = 1;
    info.u.ca.certs = list;
    EXPECT_EQ(firmware_call(0x102C1, at(&info), at("fw.ca")), 0);
    EXPECT_EQ(Is_SSL_cert_file_exist("fw.ca", SSL_CERT_TYPE_CA), 0);
  });
}

// A module's configuration record carries its server name by a 32-bit
// address: the name is read from the module and sent, so a server that
// refuses other names accepts this one and refuses a wrong one; names that leave the module's memory, are too long or are
// address literals are refused. Firmware configures with the service's
// own record through the same request.
TEST_F(ModuleRecords, ServerNameComesFromTheModulesRecord) {
  server_ = std::make_unique<Peer>(
      "openssl s_server -tls1_3 -rev -num_tickets 0 -accept 0.0.0.0:" + std::to_string(kPort) + " -cert " +
          certs_.path("other.pem") + " -key " + certs_.path("other.key") +
          " -servername server.test -servername_fatal -cert2 " + certs_.path("server.pem") + " -key2 " +
          certs_.path("server.key"),
      dir_.path() + "/server.log");
  ASSERT_TRUE(sslpeer::wait_output(*server_, "ACCEPT")) << server_->output();
  const std::string ca = certs_.text("ca.pem");
  ssltest::in_image([&] {
    ssltest::Context cid1;
    ASSERT_TRUE(cid1.up());
    const int32_t firmware_socket = plix_socket(2, 1, 0);
    run_module([&](ModuleMemory &mem) {
      char *ca_text = mem.text(ca);
      auto *pair = mem.take(8);
      put32(pair, low32(ca_text));
      put32(pair + 4, uint32_t(ca.size()));
      char *ca_name = mem.text("sni.ca");
      ASSERT_EQ(mem.call(0x102C1, at(record(mem, 2, {{4, 1}, {8, low32(pair)}})), at(ca_name)), 0);
      const auto obj = uint32_t(mem.call(0x102B3, PLIX_SSL_ROLE_CLIENT, 0));
      ASSERT_NE(obj, 0u);
      ASSERT_EQ(mem.call(0x102B8, obj, SSL_CERT_TYPE_CA, at(ca_name)), 0);
      auto *to = mem.take(36);
      const plix_sockaddr_in peer = sslpeer::linux_addr(kPort);
      std::memcpy(to, &peer, sizeof peer);

      // A configuration naming `name` (address and length as given).
      auto config = [&](uint32_t name_at, uint16_t name_len) {
        uint8_t *cfg = mem.take(96);
        put16(cfg, 0x34);
        cfg[18] = 1;  // name check
        cfg[19] = 1;  // validity check
        std::strcpy(reinterpret_cast<char *>(cfg + 21), "server.test");
        put16(cfg + 90, name_len);
        put32(cfg + 92, name_at);
        return cfg;
      };
      struct Step {
        std::string name;
        int32_t connect;  // 0: the configuration is refused
      } steps[] = {{"server.test", -20007}, {"other.test", -20005}};
      for (const Step &k : steps) {
        SCOPED_TRACE(k.name);
        const int32_t s = mem.call(0x10277, 2, 1, 0);
        ASSERT_GT(s, 0);
        ASSERT_EQ(mem.call(0x1027B, uintptr_t(s), at(to), 16), 0);
        auto *tv = mem.take(sizeof(plix_timeval));
        const plix_timeval five{5, 0};  // bounds the reads
        std::memcpy(tv, &five, sizeof five);
        ASSERT_EQ(mem.call(0x1027C, uintptr_t(s), 0xFFFF, 0x1006, at(tv), sizeof five), 0);
        const auto con = uint32_t(mem.call(0x102B4, obj, PLIX_SSL_TRANSPORT_TLS));
        ASSERT_NE(con, 0u);
        EXPECT_EQ(mem.call(0x102BA, con, uintptr_t(firmware_socket)), -1) << "a socket the module does not own";
        ASSERT_EQ(mem.call(0x102BA, con, uintptr_t(s)), 0);
        char *name = mem.text(k.name);
        EXPECT_EQ(mem.call(0x102B5, con, at(config(low32(mem.end() - 4), 11))), -1) << "a name past the end";
        const std::string long_name(256, 'a');
        EXPECT_EQ(mem.call(0x102B5, con, at(config(low32(mem.text(long_name)), 256))), -2);
        char *literal = mem.text("10.64.0.1");
        EXPECT_EQ(mem.call(0x102B5, con, at(config(low32(literal), 9))), -2) << "an address literal";
        ASSERT_EQ(mem.call(0x102B5, con, at(config(low32(name), uint16_t(k.name.size())))), 0);
        EXPECT_EQ(mem.call(0x102BC, con, 0), k.connect) << server_->output();
        if (k.connect == -20007) {
          char *line = mem.text("hello sni\n");
          EXPECT_EQ(mem.call(0x102C0, con, at(line), 10), 10);
          auto *back = reinterpret_cast<char *>(mem.take(64));
          int32_t got = 0;
          while (got < 10) {
            const int32_t n = mem.call(0x102BF, con, at(back + got), uintptr_t(63 - got));
            if (n <= 0) break;
            got += n;
          }
          EXPECT_EQ(std::string(back, size_t(got > 0 ? got : 0)), "ins olleh\n");
        }
        EXPECT_EQ(mem.call(0x102BD, con, 0), 0);
        mem.call(0x1027E, uintptr_t(s), 0);
      }
      EXPECT_EQ(mem.call(0x102BE, obj, 0), 0);
    });
    plix_socketclose(firmware_socket);
    // The server refused one name: the wrong one.
    const std::string log = server_->output();
    const size_t refused = log.find("final_server_name:callback failed");
    EXPECT_NE(refused, std::string::npos) << log;
    EXPECT_EQ(log.find("final_server_name:callback failed", refused + 1), std::string::npos) << log;

    // Firmware: the service's own configuration, through the same request.
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    EXPECT_NE(SSL_cert_load(obj, SSL_CERT_TYPE_CA, "sni.ca"), 0) << "the module's store folder is its own";
    EXPECT_EQ(sslpeer::store_ca("fw.ca", ca), 0);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CA, "fw.ca"), 0);
    const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
    plix_ssl_config cfg{};
    cfg.protocol = 0x34;
    cfg.server_name = "server.test";
    cfg.server_name_len = 11;
    EXPECT_EQ(firmware_call(0x102B5, con, at(&cfg)), 0);
    cfg.server_name = "10.64.0.1";
    cfg.server_name_len = 9;
    EXPECT_EQ(firmware_call(0x102B5, con, at(&cfg)), -2);
    EXPECT_EQ(firmware_call(0x102B5, con, 0), -2);
    EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

}  // namespace
