// Non-IP data sockets over a non-IP data call of the modem stand-in,
// through the platform socket API: a socket of family 11 and type 4 binds
// to the call with option 0x10000, each send is one block the modem gets
// (with the flag of option 0x20000), and each block the modem delivers is
// one record; the refusals of creation, binding and sending as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_call_client.h"
#include "modem/modem_data.h"
#include "plix_socket.h"
#include "tiny_module.h"
#include "ymra_dss_api.h"
#include "zelt_txm.h"

namespace {

using dctest::Call;
using dctest::control;

constexpr int32_t kLevel = 0xFFFF;  // any level but 1 reaches the protocol
constexpr int32_t kBindCall = 0x10000, kSendFlag = 0x20000;

int32_t nonip_socket() { return plix_socket(PLIX_AF_NONIP, PLIX_SOCK_NONIP, 254); }

int32_t bind_call(int32_t s, uint32_t call) {
  return plix_setsockopt(s, kLevel, kBindCall, &call, sizeof call);
}

// Gives received data 5 s of virtual time before a receive fails.
void receive_timeout(int32_t s) {
  const int32_t tv[2] = {5, 0};
  plix_setsockopt(s, kLevel, 0x1006, tv, sizeof tv);
}

// Bytes queued for reading (option 0x1011).
uint32_t readable(int32_t s) {
  int32_t v = -1, len = sizeof v;
  plix_getsockopt(s, kLevel, 0x1011, &v, &len);
  return static_cast<uint32_t>(v);
}

// One request of a module thread whose argument words are laid into the
// module's memory at `at`.
int32_t module_request(uint32_t req, uintptr_t p0, uintptr_t p1, uint8_t *at,
                       std::initializer_list<uintptr_t> words = {}) {
  uintptr_t args[PLIX_ARG_WORDS] = {};
  size_t i = 0;
  for (uintptr_t w : words) args[i++] = w;
  std::memcpy(at, args, sizeof args);
  return rtos_module_kernel_call(req, p0, p1, reinterpret_cast<uintptr_t>(at));
}

// A non-IP call on "nidd" (the stand-in's non-IP APN), up.
void start_nonip(Call &c) {
  ASSERT_EQ(c.set(PLIX_DSS_CALL_INFO_EXT_TECH_E, 1), 0);
  ASSERT_EQ(c.set_text(PLIX_DSS_CALL_INFO_APN_NAME_E, "nidd"), 0);
  ASSERT_EQ(dss_start_data_call(c.h()), 0);
  ASSERT_EQ(c.next(), DSS_EVT_NET_CONN);
}

TEST(NipdSocket, BlocksGoBothWaysOneRecordEach) {
  svctest::in_image([] {
    Call c;
    start_nonip(c);
    const int32_t s = nonip_socket();
    ASSERT_GT(s, 0);
    ASSERT_EQ(bind_call(s, c.h()), 0);
    receive_timeout(s);

    const uint8_t block[3] = {1, 2, 3};
    EXPECT_EQ(plix_send(s, block, sizeof block, 0), 3);
    const uint8_t flag = 2;  // release assistance: the modem sees its flags set
    ASSERT_EQ(plix_setsockopt(s, kLevel, kSendFlag, &flag, 1), 0);
    std::vector<uint8_t> big(1358, 0x5A);  // the call's largest block
    EXPECT_EQ(plix_send(s, big.data(), static_cast<int32_t>(big.size()), 0), 1358);
    const auto sent = modem_data::nipd_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].len, 3u);
    EXPECT_EQ(sent[0].flag1, 0);
    EXPECT_EQ(sent[1].len, 1358u);
    EXPECT_EQ(sent[1].flag1, 1);

    // Two blocks from the modem: two records, the second cut to the
    // buffer it is read into and the rest of it gone.
    ASSERT_EQ(control("modem call nonip nidd 00017fff"), "{\"ok\":true,\"clients\":1}");
    ASSERT_EQ(control("modem call nonip nidd a1a2a3a4a5"), "{\"ok\":true,\"clients\":1}");
    uint8_t in[16] = {};
    ASSERT_EQ(plix_recv(s, in, sizeof in, 0), 4);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 4), (std::vector<uint8_t>{0x00, 0x01, 0x7F, 0xFF}));
    ASSERT_EQ(plix_recv(s, in, 2, 0), 2);
    EXPECT_EQ(in[0], 0xA1);
    EXPECT_EQ(in[1], 0xA2);
    EXPECT_EQ(plix_recv(s, in, sizeof in, PLIX_MSG_DONTWAIT), -1);
    EXPECT_EQ(plix_errno(s), 6);

    // Blocks beyond the 32,768-byte receive buffer are not queued: 24 of
    // 1358 bytes fit, the 25th and 26th are dropped. Each block reaches the
    // socket a moment after the modem sent it.
    const std::string hex(2 * 1358, 'c');
    for (uint32_t i = 1; i <= 26; ++i) {
      ASSERT_EQ(control("modem call nonip nidd " + hex), "{\"ok\":true,\"clients\":1}");
      const uint32_t want = std::min<uint32_t>(i, 24) * 1358;
      for (int waited = 0; readable(s) != want && waited < 500; ++waited) zelt_sleep(1);
      EXPECT_EQ(readable(s), want) << i;
    }
    zelt_sleep(50);
    EXPECT_EQ(readable(s), 24u * 1358);
    int records = 0;
    std::vector<uint8_t> rec(2000);
    while (plix_recv(s, rec.data(), static_cast<int32_t>(rec.size()), PLIX_MSG_DONTWAIT) == 1358) ++records;
    EXPECT_EQ(records, 24);

    // Once the socket is closed the call is free for another one, and a
    // block meanwhile goes nowhere.
    ASSERT_EQ(plix_socketclose(s), 0);
    EXPECT_EQ(control("modem call nonip nidd 01"), "{\"ok\":true,\"clients\":1}");
    zelt_sleep(50);
    const int32_t t = nonip_socket();
    ASSERT_GT(t, 0);
    EXPECT_EQ(bind_call(t, c.h()), 0);
    receive_timeout(t);
    ASSERT_EQ(control("modem call nonip nidd 02"), "{\"ok\":true,\"clients\":1}");
    ASSERT_EQ(plix_recv(t, in, sizeof in, 0), 1);
    EXPECT_EQ(in[0], 0x02);
    EXPECT_EQ(plix_socketclose(t), 0);
  });
}

// A module's socket binds to the module's own non-IP call: its blocks go
// both ways though the call's events go to the module's callback thread.
TEST(NipdSocket, AModuleSocketBindsTheModulesOwnCall) {
  svctest::in_image([] {
    static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *m = testsupport::tiny_module_started(0x4E495044, "nipdmod", record);
    ASSERT_NE(m, nullptr);
    auto *data = reinterpret_cast<uint8_t *>(m->data_start);
    dss_hndl h = 0;
    ASSERT_TRUE(testsupport::run_on_module_thread(m, [&](rtos_module_instance *mod) {
      const uintptr_t handler = mod->code_start + testsupport::kTinyModuleEntryOffset;  // returns at once
      auto *out = reinterpret_cast<dss_hndl *>(data);
      EXPECT_EQ(module_request(DSS_REQ_GET_HANDLE, (uintptr_t)out, 0, data + 256, {handler, handler}), 0);
      h = *out;
      char *apn = reinterpret_cast<char *>(data + 16);
      std::strcpy(apn, "nidd");
      auto *value = reinterpret_cast<dss_call_param_value_t *>(data + 64);
      *value = {nullptr, 1};
      EXPECT_EQ(module_request(DSS_REQ_SET_PARAM, h, PLIX_DSS_CALL_INFO_EXT_TECH_E, data + 256, {(uintptr_t)value}), 0);
      *value = {apn, 4};
      EXPECT_EQ(module_request(DSS_REQ_SET_PARAM, h, PLIX_DSS_CALL_INFO_APN_NAME_E, data + 256, {(uintptr_t)value}), 0);
      EXPECT_EQ(module_request(DSS_REQ_START, h, 0, data + 256), 0);
    }));
    ASSERT_NE(h, 0u);
    // Up once the modem has a client for a block on "nidd"; the probing
    // blocks reach the call (and the module) a moment later, not the socket.
    for (int i = 0; i < 500 && control("modem call nonip nidd 00").find("\"clients\":1") == std::string::npos; i++)
      zelt_sleep(10);
    zelt_sleep(100);
    int32_t s = -1;
    ASSERT_TRUE(testsupport::run_on_module_thread(m, [&](rtos_module_instance *) {
      s = module_request(0x10277, PLIX_AF_NONIP, PLIX_SOCK_NONIP, data + 256, {254});
      ASSERT_GT(s, 0);
      std::memcpy(data + 64, &h, sizeof h);
      EXPECT_EQ(module_request(0x1027C, s, kLevel, data + 256, {kBindCall, (uintptr_t)(data + 64), 4}), 0);
      const int32_t tv[2] = {5, 0};
      std::memcpy(data + 64, tv, sizeof tv);
      EXPECT_EQ(module_request(0x1027C, s, kLevel, data + 256, {0x1006, (uintptr_t)(data + 64), sizeof tv}), 0);
      const uint8_t block[2] = {7, 8};
      std::memcpy(data + 64, block, sizeof block);
      EXPECT_EQ(module_request(0x10283, s, (uintptr_t)(data + 64), data + 256, {2, 0}), 2);
    }));
    const auto sent = modem_data::nipd_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().len, 2u);
    ASSERT_EQ(control("modem call nonip nidd 0a0b0c"), "{\"ok\":true,\"clients\":1}");
    ASSERT_TRUE(testsupport::run_on_module_thread(m, [&](rtos_module_instance *) {
      EXPECT_EQ(module_request(0x10281, s, (uintptr_t)(data + 64), data + 256, {16, 0}), 3);
      EXPECT_EQ(std::vector<uint8_t>(data + 64, data + 67), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
      EXPECT_EQ(module_request(0x1027E, s, 0, data + 256), 0);
    }));
    rtos_module_stop(m);
  });
}

TEST(NipdSocket, RefusalsOfCreationBindingAndSending) {
  svctest::in_image([] {
    EXPECT_EQ(plix_socket(PLIX_AF_NONIP, PLIX_SOCK_STREAM, 0), -1);
    EXPECT_EQ(plix_socket(PLIX_AF_INET6, PLIX_SOCK_NONIP, 254), -1);
    Call c;
    start_nonip(c);
    const int32_t s = nonip_socket(), other = nonip_socket();
    ASSERT_GT(s, 0);
    ASSERT_GT(other, 0);
    const uint8_t b[4] = {};
    const uint16_t short_value = 1;
    const uint32_t zero = 0;
    std::vector<uint8_t> over(1359), huge(70000);
    struct Case {
      const char *what;
      int32_t socket;
      std::function<int32_t()> call;
      int32_t error;
    };
    const Case cases[] = {
        {"send before binding", s, [&] { return plix_send(s, b, sizeof b, 0); }, 7},
        {"binding value of 2 bytes", s, [&] { return plix_setsockopt(s, kLevel, kBindCall, &short_value, 2); }, 11},
        {"binding to handle 0", s, [&] { return plix_setsockopt(s, kLevel, kBindCall, &zero, 4); }, 11},
        {"binding to an unknown handle", s, [&] { return bind_call(s, 0x1234567u); }, 23},
        {"flag of 4 bytes", s, [&] { return plix_setsockopt(s, kLevel, kSendFlag, &zero, 4); }, 11},
        {"reading the binding", s,
         [&] {
           uint32_t v = c.h();
           int32_t len = sizeof v;
           return plix_getsockopt(s, kLevel, kBindCall, &v, &len);
         },
         16},
        {"listen", s, [&] { return plix_listen(s, 1); }, 4},
        {"binding", s, [&] { return bind_call(s, c.h()); }, 0},
        {"a second socket on the same call", other, [&] { return bind_call(other, c.h()); }, 28},
        {"a block past the call's capability", s,
         [&] { return plix_send(s, over.data(), static_cast<int32_t>(over.size()), 0); }, 23},
        {"a block past the packet memory", s,
         [&] { return plix_send(s, huge.data(), static_cast<int32_t>(huge.size()), 0); }, 12},
    };
    for (const Case &k : cases) {
      EXPECT_EQ(k.call(), k.error ? -1 : 0) << k.what;
      EXPECT_EQ(plix_errno(k.socket), k.error) << k.what;
    }
    EXPECT_EQ(plix_socketclose(s), 0);
    EXPECT_EQ(plix_socketclose(other), 0);
  });
}

}  // namespace
