// The service transport over router ports with a service that asks for
// deferred connects, driven by clients made of plain router sockets on this
// node: a new client's first request is taken on the next pass of the
// service's own thread, and one still waiting when the service goes is
// answered with an error response.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "bxp_client.h"
#include "bxp_csi.h"
#include "ipc_router.h"
#include "ipc_router_socket.h"
#include "kernel_harness.h"
#include "rtc_svc_v01.h"

namespace {

constexpr uint32_t kServiceSig = 0x1u;

const bxp_idl_service_object *rtc() {
  return bxp_rtc_svc_get_service_object(RTC_SVC_V01_IDL_MAJOR_VERS, RTC_SVC_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

std::atomic<int> g_connects{0}, g_notes{0};

int32_t on_connect(bxp_client_handle_type, void *, void **conn) {
  g_connects++;
  *conn = nullptr;
  return BXP_CSI_CB_NO_ERR;
}
void on_disconnect(void *, void *) {}
int32_t on_note(void *, bxp_req_handle req, uint32_t msg_id, void *, uint32_t, void *) {
  g_notes++;
  rtc_svc_note_resp_msg_v01 resp{};
  return bxp_csi_send_resp(req, msg_id, &resp, sizeof resp) == BXP_CSI_NO_ERR ? BXP_CSI_CB_NO_ERR
                                                                               : BXP_CSI_CB_INTERNAL_ERR;
}
const bxp_csi_msg_handler_tbl_type kHandlers[] = {{RTC_SVC_NOTE_V01, 1, on_note}};

struct Service {
  bxp_client_os_params os{};
  bxp_csi_service_handle handle = 0;
};

void boot(Service &s) {
  ipc_router_core_init(IPC_ROUTER_APPS_NODE);
  ipc_router_locks_init();
  bxp_fw_registry_init();
  bxp_fw_client_xport_register(&bxp_csi_xport_ipc_router_ops, nullptr);
  s.os.sig = kServiceSig;
  ASSERT_EQ(0, bxp_client_os_params_init(&s.os));
  bxp_csi_options opt{};
  opt.options_set = BXP_CSI_OPT_DEFERRED_CONNECT | BXP_CSI_OPT_MSG_HANDLERS;
  opt.msg_handlers = kHandlers;
  opt.msg_handler_count = 1;
  ASSERT_EQ(BXP_CSI_NO_ERR,
            bxp_csi_register_with_options(rtc(), on_connect, on_disconnect, nullptr, nullptr, &s.os, &opt, &s.handle));
}

// A note request {value} as the wire carries it.
std::vector<uint8_t> note_request(uint16_t txn, uint32_t value) {
  std::vector<uint8_t> m(BXP_HEADER_SIZE + 7);
  bxp_header_encode(m.data(), BXP_CTL_REQUEST, txn, RTC_SVC_NOTE_V01, 7);
  m[7] = 0x01;
  m[8] = 4;
  m[9] = 0;
  std::memcpy(&m[10], &value, 4);
  return m;
}

int32_t client() {
  const int32_t s = ipcr_socket(IPCR_AF, IPCR_SOCK_DGRAM, 0);
  EXPECT_GE(s, 0);
  return s;
}

int32_t send_note(int32_t sock, uint16_t txn) {
  const std::vector<uint8_t> m = note_request(txn, txn);
  uint8_t a[IPCR_ADDR_SIZE];
  ipcr_addr_name(a, RTC_SVC_SERVICE_ID_V01, RTC_SVC_V01_IDL_MAJOR_VERS);
  return ipcr_sendto(sock, m.data(), (uint32_t)m.size(), 0, a, IPCR_ADDR_SIZE);
}

struct Answer {
  uint8_t ctl = 0xFF;
  uint16_t txn = 0, msg_id = 0, result = 0xFFFF, error = 0xFFFF;
};
// The next answer on the socket, waiting at most ms (kernel time); ctl
// 0xFF when none came.
Answer answer(int32_t sock, int32_t ms) {
  ipcr_setsockopt(sock, IPCR_SOL_SOCKET, IPCR_SO_RCVTIMEO, &ms, 4);
  uint8_t b[64];
  Answer a;
  if (ipcr_recv(sock, b, sizeof b, 0) < 14) return a;
  uint16_t len = 0;
  bxp_header_decode(b, &a.ctl, &a.txn, &a.msg_id, &len);
  std::memcpy(&a.result, b + 10, 2);
  std::memcpy(&a.error, b + 12, 2);
  return a;
}

TEST(BxpXportIpc, DeferredConnectTakesTheRequestOnTheServicesNextPass) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    Service s;
    boot(s);
    std::atomic<bool> stop{false};
    std::function<void()> task = [&] {
      while (!stop) {
        bxp_client_os_signal_wait(&s.os, 0);
        bxp_client_os_signal_clear(&s.os);
        bxp_csi_handle_event(s.handle, &s.os);
      }
    };
    ktest::spawn("service", ktest::kBodyPriority - 1, &task);
    const int32_t a = client(), b = client();
    ASSERT_GT(send_note(a, 1), 0);
    ASSERT_GT(send_note(b, 2), 0);
    // Each new client is connected first and its request taken on a later
    // pass, with nothing else arriving meanwhile.
    const Answer first = answer(a, 1000), second = answer(b, 1000);
    EXPECT_EQ(BXP_CTL_RESPONSE, first.ctl);
    EXPECT_EQ(1, first.txn);
    EXPECT_EQ(0, first.result);
    EXPECT_EQ(BXP_CTL_RESPONSE, second.ctl);
    EXPECT_EQ(2, second.txn);
    EXPECT_EQ(2, g_connects.load());
    // A known client's request needs no second pass.
    ASSERT_GT(send_note(a, 3), 0);
    EXPECT_EQ(3, answer(a, 1000).txn);
    EXPECT_EQ(3, g_notes.load());
    EXPECT_EQ(2, g_connects.load());
    stop = true;
    bxp_client_os_signal_set(&s.os);
  }));
}

TEST(BxpXportIpc, ADeferredRequestStillWaitingWhenTheServiceGoesIsAnswered) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    Service s;
    boot(s);
    const int32_t a = client();
    ASSERT_GT(send_note(a, 7), 0);
    bxp_client_os_signal_clear(&s.os);
    ASSERT_EQ(BXP_CSI_NO_ERR, bxp_csi_handle_event(s.handle, &s.os));  // connects, puts the request back
    EXPECT_EQ(1, g_connects.load());
    EXPECT_EQ(kServiceSig, zelt_signal_get(bxp_client_os_signal_obj(&s.os)) & kServiceSig)
        << "the service is told to come again";
    ASSERT_EQ(BXP_CSI_NO_ERR, bxp_csi_unregister(s.handle));
    const Answer e = answer(a, 1000);
    EXPECT_EQ(BXP_CTL_RESPONSE, e.ctl);
    EXPECT_EQ(7, e.txn);
    EXPECT_EQ(RTC_SVC_NOTE_V01, e.msg_id);
    EXPECT_EQ(1, e.result);
    EXPECT_EQ(3, e.error);
    EXPECT_EQ(0, g_notes.load());
  }));
}

}  // namespace
