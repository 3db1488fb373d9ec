// The messaging framework end to end against the modem stand-in: G-Link
// comes up over shared memory, the routers exchange HELLO, the client finds
// the modem's device-management service and gets the identity back. Also
// a server that leaves and comes back, a request that times out, flow
// control when the modem withholds RESUME_TX or receive intents, bad input
// from the modem, and indications.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bxp_client.h"
#include "at_parser_svc_v01.h"
#include "bxp_csi.h"
#include "rtc_svc_v01.h"
#include "dms_service_v01.h"
#include "dsr.h"
#include "glink.h"
#include "ipc_router.h"
#include "kernel_harness.h"
#include "messaging_stack.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "smem.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Tap {
  std::mutex m;
  std::vector<std::pair<int, Bytes>> packets;
  static void fn(int dir, const uint8_t *b, uint32_t n, void *ctx) {
    auto *t = static_cast<Tap *>(ctx);
    std::lock_guard<std::mutex> l(t->m);
    t->packets.emplace_back(dir, Bytes(b, b + n));
  }
  std::vector<Bytes> of(int dir, uint32_t type) {
    std::lock_guard<std::mutex> l(m);
    std::vector<Bytes> out;
    for (auto &p : packets) {
      ipc_router_header_type h{};
      uint32_t n = 0;
      if (p.first == dir && ipc_router_wire_decode_header(p.second.data(), p.second.size(), &h, &n) == 0 &&
          h.type == type)
        out.push_back(p.second);
    }
    return out;
  }
};
// Never destroyed: the modem stand-in's host thread may still deliver into
// the tap while the process exits.
Tap &g_tap = *new Tap;

// Each case stands for a fresh boot with an empty tap; the modem its case
// started stops with it, and its service answers again (the stand-in keeps
// a hold over the whole process).
class BxpModem : public ktest::BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    std::lock_guard<std::mutex> l(g_tap.m);
    g_tap.packets.clear();
  }
  void TearDown() override {
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 0);
    modem_stop();
  }
};

constexpr uint64_t kTickCounts = hw::kCounterTicksPerKernelTick;

// Sleeps on virtual time, a kernel tick at a time, until pred holds.
template <typename P>
bool wait_for(P pred, uint32_t ms = 5000) {
  for (uint32_t i = 0; i < ms / 10; i++) {
    if (pred()) return true;
    zelt_sleep_timetick(kTickCounts);
  }
  return pred();
}

void boot(const modem_router_config *rc = nullptr, const char *state_dir = nullptr) {
  modem_config c;
  modem_config_default(&c);
  c.state_dir = state_dir;
  ASSERT_EQ(0, modem_start(&c));
  // The stand-in's router keeps its configuration over the process: a case
  // without one of its own gets the defaults, not the last case's.
  modem_router_config defaults;
  modem_router_config_default(&defaults);
  modem_router_configure(rc ? rc : &defaults);
  modem_router_set_tap(Tap::fn, &g_tap);
  testsupport::messaging_stack_init();
  bxp_fw_service_init();
}

bxp_client_handle dms_client(bxp_client_ind_cb ind = nullptr, void *data = nullptr) {
  bxp_client_handle h = 0;
  EXPECT_EQ(BXP_NO_ERR, bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, ind, data,
                                             nullptr, 5000, &h));
  return h;
}

int32_t identity(bxp_client_handle h, dms_get_device_identity_resp_msg_v01 *resp, uint32_t timeout_ms = 5000) {
  std::memset(resp, 0x5A, sizeof *resp);
  return bxp_client_send_msg_sync(h, DMS_GET_DEVICE_IDENTITY_REQ_V01, nullptr, 0, resp, sizeof *resp, timeout_ms);
}

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

TEST_F(BxpModem, BootFindsDeviceManagementAndReadsIdentity) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    bxp_client_handle h = dms_client();
    ASSERT_NE(0u, h);
    dms_get_device_identity_resp_msg_v01 r;
    ASSERT_EQ(BXP_NO_ERR, identity(h, &r));
    EXPECT_EQ(0, r.resp.result);
    EXPECT_EQ(1, r.manufacturer_valid);
    EXPECT_STREQ("Ymra", r.manufacturer);
    EXPECT_STREQ("YM-L1", r.model);
    EXPECT_STREQ("YM-L1.01.002", r.revision);
    EXPECT_STREQ("356938035643809", r.imei);

    // What crossed shared memory. This processor's HELLO: a version 1
    // header from the control port, versions 1 and 3 offered, checksum
    // intact.
    auto hellos = g_tap.of(0, IPC_ROUTER_MSG_HELLO);
    ASSERT_EQ(1u, hellos.size());
    const Bytes &hello = hellos[0];
    ASSERT_EQ(IPC_ROUTER_V1_HEADER_SIZE + IPC_ROUTER_CONTROL_MSG_SIZE, hello.size());
    EXPECT_EQ(1u, ipcr_le32(&hello[0]));
    EXPECT_EQ(2u, ipcr_le32(&hello[8]));
    EXPECT_EQ(IPC_ROUTER_CONTROL_PORT, ipcr_le32(&hello[12]));
    EXPECT_EQ(20u, ipcr_le32(&hello[20]));
    EXPECT_EQ(2u, ipcr_le32(&hello[32]));
    EXPECT_EQ(10u, ipcr_le32(&hello[40]));
    EXPECT_TRUE(ipc_router_hello_intact(&hello[32]));
    // The modem announced the service {2, version 1} at its port.
    auto news = g_tap.of(1, IPC_ROUTER_MSG_NEW_SERVER);
    ASSERT_FALSE(news.empty());
    const uint32_t port = modem_bxp_service_port(DMS_SERVICE_ID_V01);
    // Both offered version 3, so the request travels with the 16-byte header.
    auto reqs = g_tap.of(0, IPC_ROUTER_MSG_DATA);
    ASSERT_EQ(1u, reqs.size());
    const Bytes &q = reqs[0];
    ASSERT_EQ(16u + 8u, q.size());  // 7 message bytes padded to 8
    EXPECT_EQ(3, q[0]);
    EXPECT_EQ(IPC_ROUTER_MSG_DATA, q[1]);
    EXPECT_EQ(7u, ipcr_le32(&q[4]));
    EXPECT_EQ(2, le16(&q[8]));
    EXPECT_EQ(0, le16(&q[12]));
    EXPECT_EQ(port, le16(&q[14]));
    const uint8_t want_req[] = {0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(want_req, &q[16], sizeof want_req));
    auto resps = g_tap.of(1, IPC_ROUTER_MSG_DATA);
    ASSERT_EQ(1u, resps.size());
    const Bytes &a = resps[0];
    EXPECT_EQ(3, a[0]);
    EXPECT_EQ(port, le16(&a[10]));
    EXPECT_EQ(2, le16(&a[12]));
    const uint8_t *m = &a[16];
    EXPECT_EQ(BXP_CTL_RESPONSE, m[0]);
    EXPECT_EQ(1, le16(m + 1));
    EXPECT_EQ(DMS_GET_DEVICE_IDENTITY_RESP_V01, le16(m + 3));
    const uint8_t result_tlv[] = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(result_tlv, m + 7, sizeof result_tlv));
    const uint8_t manufacturer[] = {0x10, 4, 0, 'Y', 'm', 'r', 'a'};
    EXPECT_EQ(0, std::memcmp(manufacturer, m + 14, sizeof manufacturer));
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

// The identity service and the AT parser answer from the one profile in
// the state folder (each case is a start of its own, as after a reboot).
struct ProfileCase {
  const char *file;
  const char *manufacturer, *model, *revision, *imei;
};

void expect_same_identity(const ProfileCase &c) {
  const testsupport::TempDir tmp("bxp_modem_");
  ASSERT_FALSE(tmp.path().empty());
  {
    std::ofstream f(tmp.path() + "/modem_profile.ini", std::ios::trunc);
    f << c.file;
  }
  ASSERT_EQ(0, ktest::run_in_kernel([&] {
    boot(nullptr, tmp.path().c_str());
    bxp_client_handle h = dms_client();
    ASSERT_NE(0u, h);
    dms_get_device_identity_resp_msg_v01 r;
    ASSERT_EQ(BXP_NO_ERR, identity(h, &r));
    EXPECT_STREQ(c.manufacturer, r.manufacturer);
    EXPECT_STREQ(c.model, r.model);
    EXPECT_STREQ(c.revision, r.revision);
    EXPECT_STREQ(c.imei, r.imei);
    const std::pair<const char *, const char *> at[] = {
        {"AT+CGMI", r.manufacturer}, {"AT+CGMM", r.model}, {"AT+CGMR", r.revision}, {"AT+CGSN", r.imei}};
    for (const auto &q : at) {
      char out[128];
      modem_at_execute(0, q.first, out, sizeof out);
      EXPECT_EQ(std::string("\r\n") + q.second + "\r\n\r\nOK\r\n", out) << q.first;
    }
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

TEST_F(BxpModem, IdentityServiceAndAtAnswerFromTheWholeProfile) {
  expect_same_identity({"manufacturer=Acme Modems\nmodel=AC-M2\nrevision=AC-M2.07.001\nimei=490154203237518\n",
                        "Acme Modems", "AC-M2", "AC-M2.07.001", "490154203237518"});
}

TEST_F(BxpModem, IdentityServiceAndAtKeepTheSameDefaultsForMissingKeys) {
  expect_same_identity(
      {"model=ORW-9\nimei=353456789012348\n", "Ymra", "ORW-9", "YM-L1.01.002", "353456789012348"});
}

TEST_F(BxpModem, ServerThatLeavesAndComesBack) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    bxp_client_handle h = dms_client();
    bxp_client_handle h_quiet = dms_client();
    dms_get_device_identity_resp_msg_v01 r;
    ASSERT_EQ(BXP_NO_ERR, identity(h, &r));

    struct Seen {
      int errors = 0;
      int32_t last = 0;
      int appeared = 0, left = 0;
    } seen;
    bxp_client_handle notifier = 0;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_notifier_init(dms_get_service_object_v01(), nullptr, &notifier));
    ASSERT_EQ(BXP_NO_ERR, bxp_client_register_notify_cb(
                              notifier,
                              [](bxp_client_handle, const bxp_idl_service_object *, uint32_t ev, void *d) {
                                auto *s = static_cast<Seen *>(d);
                                (ev == BXP_CLIENT_SERVICE_NEW ? s->appeared : s->left)++;
                              },
                              &seen));
    EXPECT_EQ(1, seen.appeared);  // the service was already up
    ASSERT_EQ(BXP_NO_ERR, bxp_client_register_error_cb(
                              h,
                              [](bxp_client_handle, bxp_client_error e, void *d) {
                                auto *s = static_cast<Seen *>(d);
                                s->errors++;
                                s->last = e;
                              },
                              &seen));

    ASSERT_EQ(0, modem_bxp_service_remove(DMS_SERVICE_ID_V01));
    ASSERT_TRUE(wait_for([&] { return seen.errors == 1 && seen.left == 1; }));
    EXPECT_EQ(BXP_SERVICE_ERR, seen.last);
    EXPECT_EQ(BXP_SERVICE_ERR, identity(h, &r));
    bxp_service_info info{};
    EXPECT_EQ(BXP_SERVICE_ERR, bxp_client_get_any_service(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, &info));
    // A client without an error callback learns it when it registers one.
    int late = 0;
    EXPECT_EQ(BXP_SERVICE_ERR, bxp_client_register_error_cb(
                                   h_quiet, [](bxp_client_handle, bxp_client_error, void *d) { ++*(int *)d; }, &late));
    EXPECT_EQ(1, late);
    EXPECT_EQ(0, bxp_client_release(h));
    EXPECT_EQ(0, bxp_client_release(h_quiet));

    ASSERT_EQ(0, modem_bxp_service_restore(DMS_SERVICE_ID_V01));
    ASSERT_TRUE(wait_for([&] { return seen.appeared == 2; }));
    bxp_client_handle h2 = dms_client();
    ASSERT_EQ(BXP_NO_ERR, identity(h2, &r));
    EXPECT_STREQ("YM-L1", r.model);
    EXPECT_EQ(0, bxp_client_release(h2));
    EXPECT_EQ(0, bxp_client_release(notifier));
    EXPECT_EQ(BXP_CLIENT_INVALID_CLNT, bxp_client_release(notifier));
  }));
}

TEST_F(BxpModem, UnansweredRequestTimesOutAndLateStateIsUntouched) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    bxp_client_handle h = dms_client();
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 1);
    dms_get_device_identity_resp_msg_v01 r;
    EXPECT_EQ(BXP_TIMEOUT_ERR, identity(h, &r, 1000));
    EXPECT_EQ(0x5A, (uint8_t)r.model[0]);  // nothing was written
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 0);
    EXPECT_EQ(BXP_NO_ERR, identity(h, &r));
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

TEST_F(BxpModem, WaitingForAServiceThatNeverComesTimesOut) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    if (!wait_for([] { return modem_router_hello_received() != 0; })) {
      modem_channel *ch = modem_channel_find("IPCRTR");
      fprintf(stderr, "link %d ch %p open %d packets %zu remote intents %u\n", modem_glink_link_up(), (void *)ch,
              modem_channel_is_open(ch), g_tap.packets.size(), modem_channel_remote_intents(ch));
      for (auto &p : g_tap.packets) fprintf(stderr, " dir %d len %zu\n", p.first, p.second.size());
      FAIL();
    }
    ASSERT_EQ(0, modem_bxp_service_remove(DMS_SERVICE_ID_V01));
    bxp_client_handle h = 0;
    zelt_sleep_timetick(hw::ms_to_ticks(50));
    EXPECT_EQ(BXP_TIMEOUT_ERR, bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr,
                                                    nullptr, nullptr, 500, &h));
    EXPECT_EQ(0u, h);
  }));
}

struct Async {
  int calls = 0;
  int32_t last = 1;
  uint32_t len = 0;
};
void async_cb(bxp_client_handle, uint32_t, void *, uint32_t len, void *d, bxp_client_error e) {
  auto *a = static_cast<Async *>(d);
  a->calls++;
  a->last = e;
  a->len = len;
}

TEST_F(BxpModem, WithheldResumeHoldsRequestsUntilTheModemConfirms) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    modem_router_config rc;
    modem_router_config_default(&rc);
    rc.withhold_resume = 1;
    boot(&rc);
    bxp_client_handle h = dms_client();
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 1);
    // The modem stand-in counts requests over the whole process.
    const uint32_t seen = modem_bxp_requests_seen(DMS_SERVICE_ID_V01);
    static dms_get_device_identity_resp_msg_v01 resp[12];
    Async a;
    for (auto &r : resp)
      ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_async(h, DMS_GET_DEVICE_IDENTITY_REQ_V01, nullptr, 0, &r, sizeof r,
                                                      async_cb, &a, nullptr));
    // Ten go out (the router's quota); the fifth asked for a confirmation.
    ASSERT_TRUE(wait_for([&] { return modem_bxp_requests_seen(DMS_SERVICE_ID_V01) - seen == 10; }));
    zelt_sleep_timetick(hw::ms_to_ticks(100));
    EXPECT_EQ(10u, modem_bxp_requests_seen(DMS_SERVICE_ID_V01) - seen);
    auto data = g_tap.of(0, IPC_ROUTER_MSG_DATA);
    ASSERT_GE(data.size(), 5u);
    EXPECT_EQ(1, data[4][2] & 1);
    EXPECT_EQ(0, data[3][2] & 1);
    modem_router_release_resume();
    ASSERT_TRUE(wait_for([&] { return modem_bxp_requests_seen(DMS_SERVICE_ID_V01) - seen == 12; }));
    EXPECT_EQ(0, a.calls);
    // Releasing completes the twelve pending transactions with -1.
    EXPECT_EQ(0, bxp_client_release(h));
    EXPECT_EQ(12, a.calls);
    EXPECT_EQ(BXP_INTERNAL_ERR, a.last);
  }));
}

TEST_F(BxpModem, WithheldIntentsDelayTrafficUntilGranted) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    modem_router_config rc;
    modem_router_config_default(&rc);
    rc.intent_count = 0;
    rc.refuse_intent_req = 1;
    boot(&rc);
    // The modem's HELLO reaches this side; ours waits for an intent, and
    // the modem announces its servers only once it has heard our HELLO.
    zelt_sleep_timetick(hw::ms_to_ticks(1500));
    EXPECT_FALSE(modem_router_hello_received());
    bxp_service_info info{};
    EXPECT_EQ(BXP_SERVICE_ERR, bxp_client_get_any_service(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, &info));
    ASSERT_EQ(0, modem_router_grant_intents(2048, 8));
    bxp_client_handle h = dms_client();
    EXPECT_TRUE(modem_router_hello_received());
    dms_get_device_identity_resp_msg_v01 r;
    EXPECT_EQ(BXP_NO_ERR, identity(h, &r));
    EXPECT_STREQ("356938035643809", r.imei);
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

// Finds the client port and transaction id of the last request the modem saw.
void last_request(uint32_t *port, uint16_t *txn) {
  auto reqs = g_tap.of(0, IPC_ROUTER_MSG_DATA);
  ASSERT_FALSE(reqs.empty());
  const Bytes &q = reqs.back();
  *port = le16(&q[10]);
  *txn = le16(&q[17]);
}

Bytes v3_data(uint32_t src_port, uint32_t dst_port, const Bytes &payload, uint32_t size_field) {
  ipc_router_header_type h{IPC_ROUTER_VERSION_3, IPC_ROUTER_MSG_DATA, 0, src_port, 0, size_field, 2, dst_port};
  Bytes b(IPC_ROUTER_V3_HEADER_SIZE);
  ipc_router_wire_encode_header(&h, b.data());
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

TEST_F(BxpModem, MalformedInputFromTheModemIsRefused) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    bxp_client_handle h = dms_client();
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 1);
    const uint32_t seen = modem_bxp_requests_seen(DMS_SERVICE_ID_V01);
    dms_get_device_identity_resp_msg_v01 r{};
    Async a;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_async(h, DMS_GET_DEVICE_IDENTITY_REQ_V01, nullptr, 0, &r, sizeof r,
                                                    async_cb, &a, nullptr));
    ASSERT_TRUE(wait_for([&] { return modem_bxp_requests_seen(DMS_SERVICE_ID_V01) - seen == 1; }));
    uint32_t port = 0;
    uint16_t txn = 0;
    last_request(&port, &txn);
    const uint32_t svc_port = modem_bxp_service_port(DMS_SERVICE_ID_V01);

    // Router level: a cut header, an unknown version, a payload longer
    // than its size allows, a control message cut short.
    const uint8_t cut[] = {1, 0, 0, 0, 1, 0, 0, 0};
    const uint8_t bad_version[] = {7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, modem_router_send_raw(cut, sizeof cut));
    ASSERT_EQ(0, modem_router_send_raw(bad_version, sizeof bad_version));
    Bytes longer = v3_data(svc_port, port, Bytes(16, 0), 8);
    ASSERT_EQ(0, modem_router_send_raw(longer.data(), (uint32_t)longer.size()));
    ipc_router_header_type ch{IPC_ROUTER_VERSION_3, IPC_ROUTER_MSG_NEW_SERVER, 0, IPC_ROUTER_CONTROL_PORT, 0, 8, 2,
                              IPC_ROUTER_CONTROL_PORT};
    Bytes ctl(IPC_ROUTER_V3_HEADER_SIZE + 8, 0);
    ipc_router_wire_encode_header(&ch, ctl.data());
    ASSERT_EQ(0, modem_router_send_raw(ctl.data(), (uint32_t)ctl.size()));
    // Messaging level: a 3-byte message, a response of the wrong kind.
    Bytes tiny = v3_data(svc_port, port, Bytes{2, 1, 0}, 3);
    ASSERT_EQ(0, modem_router_send_raw(tiny.data(), (uint32_t)tiny.size()));
    // A response to the pending transaction whose TLV runs past the end.
    Bytes bad_tlv(7 + 5);
    bxp_header_encode(bad_tlv.data(), BXP_CTL_RESPONSE, txn, DMS_GET_DEVICE_IDENTITY_RESP_V01, 5);
    const uint8_t tlv[] = {0x02, 0x40, 0x00, 0x00, 0x00};
    std::memcpy(&bad_tlv[7], tlv, sizeof tlv);
    Bytes resp = v3_data(svc_port, port, bad_tlv, (uint32_t)bad_tlv.size());
    ASSERT_EQ(0, modem_router_send_raw(resp.data(), (uint32_t)resp.size()));
    ASSERT_TRUE(wait_for([&] { return a.calls == 1; }));
    EXPECT_EQ(BXP_IDL_LIB_LENGTH_INCONSISTENCY, a.last);

    // The link and the client still work.
    modem_bxp_service_hold(DMS_SERVICE_ID_V01, 0);
    dms_get_device_identity_resp_msg_v01 ok;
    EXPECT_EQ(BXP_NO_ERR, identity(h, &ok));
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

TEST_F(BxpModem, IndicationsReachTheClientCallback) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    struct Ind {
      int n = 0;
      uint32_t msg = 0;
      Bytes body;
    } ind;
    bxp_client_handle h = dms_client(
        [](bxp_client_handle, uint32_t msg, const void *b, uint32_t len, void *d) {
          auto *i = static_cast<Ind *>(d);
          i->n++;
          i->msg = msg;
          i->body.assign(static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(b) + len);
        },
        &ind);
    dms_get_device_identity_resp_msg_v01 r;
    ASSERT_EQ(BXP_NO_ERR, identity(h, &r));
    dms_event_report_ind_msg_v01 ev{0x01020304};
    ASSERT_EQ(0, modem_bxp_send_ind(DMS_SERVICE_ID_V01, DMS_EVENT_REPORT_IND_V01, &ev));
    ASSERT_TRUE(wait_for([&] { return ind.n == 1; }));
    EXPECT_EQ(DMS_EVENT_REPORT_IND_V01, ind.msg);
    const Bytes want = {0x01, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(want, ind.body);
    dms_event_report_ind_msg_v01 out{};
    EXPECT_EQ(0, bxp_msg_decode(h, BXP_IDL_IND, DMS_EVENT_REPORT_IND_V01, ind.body.data(),
                                           (uint32_t)ind.body.size(), &out, sizeof out));
    EXPECT_EQ(0x01020304u, out.event);
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

// The services hosted for the modem accept only the modem's router node:
// a client on this processor (as a module would reach one) is refused at
// connect with error 5, whatever it asks.
TEST_F(BxpModem, HostedServicesRefuseClientsThatAreNotTheModem) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const bxp_idl_service_object *at = bxp_at_parser_svc_get_service_object(1, 1, 6);
    const bxp_idl_service_object *rtc = bxp_rtc_svc_get_service_object(1, 0, 6);
    ASSERT_NE(nullptr, at);
    ASSERT_NE(nullptr, rtc);
    EXPECT_EQ(nullptr, bxp_at_parser_svc_get_service_object(1, 0, 6));
    EXPECT_EQ(nullptr, bxp_rtc_svc_get_service_object(1, 0, 5));
    bxp_client_handle h = 0;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_init_wait(at, 1, nullptr, nullptr, nullptr, 5000, &h));
    at_parser_svc_invoke_req_msg_v01 req{};
    std::memcpy(req.command, "AT", 2);
    at_parser_svc_invoke_resp_msg_v01 resp{};
    bxp_client_send_msg_sync(h, AT_PARSER_SVC_INVOKE_V01, &req, sizeof req, &resp, sizeof resp, 5000);
    EXPECT_EQ(1, resp.resp.result);
    EXPECT_EQ(5, resp.resp.error);
    EXPECT_EQ(0u, resp.answer_len);
    EXPECT_EQ(0, bxp_client_release(h));
    ASSERT_EQ(BXP_NO_ERR, bxp_client_init_wait(rtc, 1, nullptr, nullptr, nullptr, 5000, &h));
    rtc_svc_set_alarm_req_msg_v01 arm{5};
    rtc_svc_set_alarm_resp_msg_v01 armed{};
    bxp_client_send_msg_sync(h, RTC_SVC_SET_ALARM_V01, &arm, sizeof arm, &armed, sizeof armed, 5000);
    EXPECT_EQ(1, armed.resp.result);
    EXPECT_EQ(5, armed.resp.error);
    EXPECT_EQ(0, armed.outcome);
    EXPECT_EQ(0, bxp_client_release(h));
  }));
}

}  // namespace
