// The transports over the IPC router, driven through the messaging framework
// by clients made of plain router sockets and ports on this node: a
// service with deferred connects holds a new client's first request back
// until its next pass, or refuses it; sends to a client that does not
// confirm its traffic queue in order behind the router's quota, indications
// up to the service's limit; the client side's lookup and send results.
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

// Each case stands for a fresh boot.
using BxpXportIpc = ktest::BootTest;

constexpr uint32_t kServiceSig = 0x1u;

const bxp_idl_service_object *rtc() {
  return bxp_rtc_svc_get_service_object(RTC_SVC_V01_IDL_MAJOR_VERS, RTC_SVC_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

std::atomic<int> g_connects{0}, g_notes{0};

std::atomic<uint32_t> g_client{0};
int32_t on_connect(bxp_client_handle_type c, void *, void **conn) {
  g_connects++;
  g_client = c;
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

std::atomic<int> g_resumes{0};
void on_resume(bxp_client_handle_type, void *, void *) { g_resumes++; }

// The framework with one service transport (the router's unless given) and
// the note service on it: with deferred connects, or without them and with
// a resume callback.
void boot(Service &s, bool deferred = true, const bxp_csi_xport_ops_type *ops = &bxp_ipc_service_xport) {
  g_connects = g_notes = g_resumes = 0;
  g_client = 0;
  ipc_router_core_init(IPC_ROUTER_APPS_NODE);
  ipc_router_locks_init();
  bxp_fw_registry_init();
  bxp_fw_client_xport_register(ops, nullptr);
  s.os.sig = kServiceSig;
  ASSERT_EQ(0, bxp_client_os_params_init(&s.os));
  bxp_csi_options opt{};
  opt.options_set = BXP_CSI_OPT_MSG_HANDLERS | (deferred ? BXP_CSI_OPT_DEFERRED_CONNECT : BXP_CSI_OPT_RESUME_IND);
  opt.msg_handlers = kHandlers;
  opt.msg_handler_count = 1;
  opt.resume_ind_cb = on_resume;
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

TEST_F(BxpXportIpc, DeferredConnectTakesTheRequestOnTheServicesNextPass) {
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

TEST_F(BxpXportIpc, ADeferredRequestStillWaitingWhenTheServiceGoesIsAnswered) {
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

// ---- router ports as clients ------------------------------------------------

// A client port that records what reaches it and confirms nothing, so that
// the router pushes back the service's sends after its quota.
struct Peer {
  ipc_router_client_type h{};
  std::vector<Answer> rx;
  ipc_router_address_type service{};
};
void peer_rx(ipc_router_client_type, void *d, ipc_router_packet_type *pkt, ipc_router_address_type *src,
             uint32_t size, int) {
  auto *p = static_cast<Peer *>(d);
  uint8_t b[64] = {};
  ipc_router_packet_read(&pkt, b, size < sizeof b ? size : sizeof b);
  ipc_router_packet_free(&pkt);
  Answer a;
  uint16_t len = 0;
  bxp_header_decode(b, &a.ctl, &a.txn, &a.msg_id, &len);
  if (a.ctl == BXP_CTL_RESPONSE) {
    std::memcpy(&a.result, b + 10, 2);
    std::memcpy(&a.error, b + 12, 2);
  }
  p->rx.push_back(a);
  p->service = *src;
}
void peer_ev(ipc_router_client_type, void *, uint32_t, ipc_router_event_info_type *) {}

void open_peer(Peer &p) {
  ASSERT_EQ(0, ipc_router_core_open(&p.h, 0, peer_rx, &p, peer_ev, &p));
  const ipc_router_name_type name{RTC_SVC_SERVICE_ID_V01, RTC_SVC_V01_IDL_MAJOR_VERS};
  ipc_router_server_entry_type e{};
  uint32_t n = 1, total = 0;
  ASSERT_EQ(0, ipc_router_core_find_all_servers(nullptr, &name, &e, &n, &total, 0xFF));
  p.service = e.addr;
}
void peer_note(Peer &p, uint16_t txn) {
  const std::vector<uint8_t> m = note_request(txn, txn);
  ASSERT_EQ(0, ipc_router_core_send(p.h, &p.service, m.data(), (uint32_t)m.size()));
}
// The peer lets the service send its next quota.
void peer_confirm(Peer &p) { ASSERT_EQ(0, ipc_router_core_confirm_rx(p.h, &p.service)); }

bxp_csi_error send_alarm() {
  rtc_svc_alarm_ind_msg_v01 ind{};
  return bxp_csi_send_ind(g_client, RTC_SVC_ALARM_IND_V01, &ind, sizeof ind);
}

TEST_F(BxpXportIpc, SendsToAPushedBackClientQueueInOrderIndicationsUpToTheLimitAndResumeOnce) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    Service s;
    boot(s, false);
    Peer p;
    open_peer(p);
    peer_note(p, 1);
    bxp_csi_handle_event(s.handle, &s.os);
    ASSERT_EQ(1u, p.rx.size());
    // The router takes 10 sends (the response and 9 indications); 30 more
    // wait; the indication that finds 30 waiting is refused.
    for (int i = 1; i <= 39; i++) ASSERT_EQ(BXP_CSI_NO_ERR, send_alarm()) << i;
    EXPECT_EQ(10u, p.rx.size());
    EXPECT_EQ(BXP_CSI_CONN_BUSY, send_alarm());
    // A response has no limit: it joins the queue behind the indications.
    peer_note(p, 2);
    bxp_csi_handle_event(s.handle, &s.os);
    EXPECT_EQ(10u, p.rx.size());
    // Each confirmation lets 10 more through; the last empties the queue.
    for (int i = 0; i < 4; i++) peer_confirm(p);
    ASSERT_EQ(41u, p.rx.size());
    EXPECT_EQ(0, g_resumes.load()) << "the resume reaches the service on its thread";
    bxp_csi_handle_event(s.handle, &s.os);
    EXPECT_EQ(1, g_resumes.load());
    peer_confirm(p);
    bxp_csi_handle_event(s.handle, &s.os);
    EXPECT_EQ(1, g_resumes.load()) << "once per blocking";
    // Everything arrived in the order it was sent.
    EXPECT_EQ(BXP_CTL_RESPONSE, p.rx[0].ctl);
    EXPECT_EQ(1, p.rx[0].txn);
    for (uint16_t i = 1; i <= 39; i++) {
      EXPECT_EQ(BXP_CTL_INDICATION, p.rx[i].ctl) << i;
      EXPECT_EQ(i, p.rx[i].txn) << "indication " << i;
    }
    EXPECT_EQ(BXP_CTL_RESPONSE, p.rx[40].ctl);
    EXPECT_EQ(2, p.rx[40].txn);
    // Unblocked, the next indication goes straight through.
    EXPECT_EQ(BXP_CSI_NO_ERR, send_alarm());
    EXPECT_EQ(42u, p.rx.size());
  }));
}

// The framework's record of the service's transport, caught at open so
// that the test can call the held-back slot itself.
void *g_svc_xport = nullptr;
void *open_catch(void *d, bxp_csi_xport_struct *xp, uint32_t max, bxp_client_os_params *os,
                 const bxp_csi_xport_options *o) {
  return g_svc_xport = bxp_ipc_service_xport.open_with_options(d, xp, max, os, o);
}

// A new client sends two requests; the first is held back on the service's
// first pass. Each framework process registers its transports once, so each
// case runs in a test of its own.
struct HeldCase {
  bool retry;
  uint16_t first_result, first_error;
};
void held_back(const HeldCase &c) {
  ASSERT_EQ(0, ktest::run_in_kernel([&c] {
      static bxp_csi_xport_ops_type ops;
      ops = bxp_ipc_service_xport;
      ops.open_with_options = open_catch;
      Service s;
      boot(s, true, &ops);
      ASSERT_NE(nullptr, g_svc_xport);
      Peer p;
      open_peer(p);
      peer_note(p, 1);
      peer_note(p, 2);
      const int notes = g_notes.load();
      bxp_csi_handle_event(s.handle, &s.os);  // connects; the first request is held back
      EXPECT_TRUE(p.rx.empty()) << "the request behind the held-back one waits";
      bxp_ipc_service_xport.deferred(nullptr, 0);
      if (!c.retry) {
        bxp_ipc_service_xport.deferred(g_svc_xport, 0);
        ASSERT_EQ(1u, p.rx.size());
        bxp_ipc_service_xport.deferred(g_svc_xport, 0);  // nothing held back now
        EXPECT_EQ(1u, p.rx.size());
      }
      bxp_csi_handle_event(s.handle, &s.os);
      ASSERT_EQ(2u, p.rx.size());
      EXPECT_EQ(1, p.rx[0].txn);
      EXPECT_EQ(c.first_result, p.rx[0].result);
      EXPECT_EQ(c.first_error, p.rx[0].error);
      EXPECT_EQ(2, p.rx[1].txn);
      EXPECT_EQ(0, p.rx[1].result);
      EXPECT_EQ(notes + (c.retry ? 2 : 1), g_notes.load());
  }));
}

TEST_F(BxpXportIpc, AHeldBackRequestIsDeliveredAgainWholeWithWhatWaitsBehindIt) { held_back({true, 0, 0}); }
TEST_F(BxpXportIpc, AHeldBackRequestIsRefusedAndWhatWaitsBehindItGoesOn) { held_back({false, 1, 3}); }

void open_named(ipc_router_client_type *h, uint32_t service, uint32_t instance) {
  ASSERT_EQ(0, ipc_router_core_open(h, 0, peer_rx, nullptr, peer_ev, nullptr));
  const ipc_router_name_type name{service, instance};
  ASSERT_EQ(0, ipc_router_core_reg_server(*h, &name));
}

TEST_F(BxpXportIpc, LookupFillsAtMostTheCapacityAndReportsEveryServerFound) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    ipc_router_core_init(IPC_ROUTER_APPS_NODE);
    ipc_router_client_type h[4];
    // Three instances of version 1, one of version 2.
    open_named(&h[0], 0x7001, 0x0101);
    open_named(&h[1], 0x7001, 0x0201);
    open_named(&h[2], 0x7001, 0x0301);
    open_named(&h[3], 0x7001, 0x0102);
    struct Case {
      uint32_t version, capacity;
      bool with_array;
      uint32_t found, copied;
    } const cases[] = {
        {1, 2, true, 3, 2}, {1, 8, true, 3, 3}, {2, 8, true, 1, 1}, {3, 8, true, 0, 0}, {1, 2, false, 3, 0},
    };
    for (const Case &c : cases) {
      bxp_service_info info[8];
      std::memset(info, 0xAA, sizeof info);
      uint32_t n = c.capacity;
      EXPECT_EQ(c.found, bxp_ipc_client_xport.lookup(nullptr, 9, 0x7001, c.version, &n, c.with_array ? info : nullptr))
          << c.version << "/" << c.capacity;
      EXPECT_EQ(c.copied, n);
      for (uint32_t i = 0; i < c.copied; i++) {
        EXPECT_EQ(9, info[i].xport);
        EXPECT_EQ(c.version, info[i].version);
        EXPECT_GE(info[i].instance, 1);
        EXPECT_EQ(0, info[i].reserved);
        EXPECT_EQ(IPC_ROUTER_APPS_NODE, ipcr_le32(info[i].addr));
      }
      if (c.copied < 8) {
        EXPECT_EQ(0xAA, info[c.copied].xport) << "nothing written past the copies";
      }
    }
    EXPECT_EQ(8u, bxp_ipc_client_xport.addr_len());
  }));
}

TEST_F(BxpXportIpc, ClientSendMapsTheRoutersResults) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    ipc_router_core_init(IPC_ROUTER_APPS_NODE);
    Peer dest;
    ASSERT_EQ(0, ipc_router_core_open(&dest.h, 0, peer_rx, &dest, peer_ev, &dest));
    void *x = bxp_ipc_client_xport.open(nullptr, nullptr, 0xE5, 1, nullptr, 0);
    ASSERT_NE(nullptr, x);
    uint8_t to[BXP_CLIENT_ADDR_LEN] = {}, nowhere[BXP_CLIENT_ADDR_LEN] = {};
    ipcr_put32(to, IPC_ROUTER_APPS_NODE);
    ipcr_put32(to + 4, ipc_router_core_port_id(dest.h));
    ipcr_put32(nowhere, IPC_ROUTER_APPS_NODE);
    ipcr_put32(nowhere + 4, 0xBEEF);
    const std::vector<uint8_t> m = note_request(1, 1);
    for (int i = 0; i < 10; i++) ASSERT_EQ(BXP_NO_ERR, bxp_ipc_client_xport.send(x, to, m.data(), (uint32_t)m.size()));
    struct Case {
      const uint8_t *addr;
      const uint8_t *msg;
      int result;
    } const cases[] = {
        {to, m.data(), BXP_XPORT_BUSY_ERR},        // the destination's quota is used up
        {nowhere, m.data(), BXP_SERVICE_ERR},      // no such destination
        {to, nullptr, BXP_CLIENT_TRANSPORT_ERR},   // any other refusal
    };
    for (const Case &c : cases) EXPECT_EQ(c.result, bxp_ipc_client_xport.send(x, c.addr, c.msg, (uint32_t)m.size()));
    EXPECT_EQ(10u, dest.rx.size());
    bxp_ipc_client_xport.close(x);
  }));
}

}  // namespace
