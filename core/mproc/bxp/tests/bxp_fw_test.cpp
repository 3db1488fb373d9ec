// The framework's start-up tables, driven through the client and service
// cores with transports of the test's own: the transport table (4 entries,
// unique ids, every client connected through each), the service transport
// table (10 entries, the slot rule) and the framework service's handler
// list (results, first node of an id wins, ids 30 and 31 pass requests on).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bxp_client.h"
#include "bxp_csi.h"
#include "kernel_harness.h"
#include "rtc_svc_v01.h"

namespace {

// Each case stands for a fresh boot.
using BxpFw = ktest::BootTest;

// Every case here works on the alarm service's object, for clients and for service registration
// alike.
const bxp_idl_service_object *rtc() {
  return bxp_rtc_svc_get_service_object(RTC_SVC_V01_IDL_MAJOR_VERS, RTC_SVC_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
}

// ---- client transports -------------------------------------------------------

struct ClientXport {
  // Reported by cx_lookup, so a listed service can be traced back to the context that offered it.
  uint8_t instance;
  int opens = 0;
};

// The open handle is the client; closing reports the port closed at once.
void *cx_open(void *d, bxp_client_struct *c, uint32_t, uint32_t, void *, uint32_t) {
  static_cast<ClientXport *>(d)->opens++;
  return c;
}
int cx_send(void *, const void *, const uint8_t *, uint32_t) { return 0; }
void cx_close(void *h) { bxp_cci_xport_closed(static_cast<bxp_client_struct *>(h)); }
// Each transport offers one instance of every service.
uint32_t cx_lookup(void *d, uint8_t xport, uint32_t, uint32_t version, uint32_t *n, bxp_service_info *info) {
  // The count is room on entry and entries written on return. With no room or no info array the
  // count becomes 0 and nothing is written.
  if (n && *n && info) {
    *info = bxp_service_info{};
    // The id comes from the transport table, so the list shows which slot asked.
    info->xport = xport;
    info->version = (uint8_t)version;
    info->instance = static_cast<ClientXport *>(d)->instance;
    *n = 1;
  } else if (n) {
    *n = 0;
  }
  return 1;
}
const bxp_client_xport_ops_type kClientOps = {cx_open, cx_send, cx_close, cx_lookup, nullptr};

std::vector<bxp_service_info> listed() {
  bxp_service_info info[8]{};
  // Room for 8 is twice the table's size, so a fifth transport accepted by mistake would show up
  // instead of being cut off.
  uint32_t n = 8, total = 0;
  bxp_client_get_service_list(rtc(), info, &n, &total);
  return {info, info + n};
}

TEST_F(BxpFw, TransportTableHoldsFourPairsWithUniqueIdsAndConnectsEveryClientThroughEach) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    static ClientXport x[5] = {{1}, {2}, {3}, {4}, {5}};
    bxp_fw_xport_register(&kClientOps, &x[0]);  // before the locks: ignored
    bxp_fw_client_locks_init();
    EXPECT_TRUE(listed().empty());
    // A null record must not use up a slot. If it did, x[0] would be listed with id 1 and the id
    // check below would fail.
    bxp_fw_xport_register(nullptr, &x[0]);
    for (ClientXport &e : x) bxp_fw_xport_register(&kClientOps, &e);
    bxp_fw_xport_register(&kClientOps, &x[1]);  // the same pair again
    const std::vector<bxp_service_info> l = listed();
    ASSERT_EQ(4u, l.size());
    for (uint32_t i = 0; i < 4; i++) {
      // Ids follow registration order from 0, and instance i + 1 proves that slot i holds x[i].
      EXPECT_EQ(i, l[i].xport);
      EXPECT_EQ(i + 1, l[i].instance);
    }
    bxp_client_handle h = 0;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_notifier_init(rtc(), nullptr, &h));
    for (int i = 0; i < 4; i++) EXPECT_EQ(1, x[i].opens) << i;
    EXPECT_EQ(0, x[4].opens);
    EXPECT_EQ(BXP_NO_ERR, bxp_client_release(h));
  }));
}

// ---- service transports ------------------------------------------------------

struct ServiceXport {
  int opens = 0;
  // Kept from the last open; refused() needs it to deliver requests into the service core.
  bxp_csi_xport_struct *xp = nullptr;
  std::vector<std::vector<uint8_t>> sent;
};

void *sx_open(void *d, bxp_csi_xport_struct *xp, uint32_t, bxp_client_os_params *) {
  auto *s = static_cast<ServiceXport *>(d);
  s->opens++;
  s->xp = xp;
  return d;
}
// Drops the options and shares the open counter, so a case need not care which open slot the
// framework used.
void *sx_open_limit(void *d, bxp_csi_xport_struct *xp, uint32_t max, bxp_client_os_params *os,
                    const bxp_csi_xport_options *) {
  return sx_open(d, xp, max, os);
}
// Fills both the reg and the unreg slot, which have the same signature; 0 reports success.
int sx_reg(void *, uint32_t, uint32_t) { return 0; }
int sx_send(void *h, const void *, const uint8_t *buf, uint32_t len) {
  static_cast<ServiceXport *>(h)->sent.emplace_back(buf, buf + len);
  return 0;
}
int sx_send_flags(void *h, const void *a, const uint8_t *buf, uint32_t len, uint32_t, void *) {
  return sx_send(h, a, buf, len);
}
// No case here calls bxp_csi_unregister, so nothing waits for bxp_csi_xport_closed.
void sx_close(void *) {}

// Builds a record from the four slots that decide acceptance. The slots not set here stay null.
bxp_csi_xport_ops_type service_ops(bool open, bool open_limit, bool send, bool send_flags) {
  bxp_csi_xport_ops_type o{};
  o.open = open ? sx_open : nullptr;
  o.open_with_options = open_limit ? sx_open_limit : nullptr;
  o.send = send ? sx_send : nullptr;
  o.send_with_flags = send_flags ? sx_send_flags : nullptr;
  o.reg = sx_reg;
  o.unreg = sx_reg;
  o.close = sx_close;
  return o;
}

int32_t connect_ok(bxp_client_handle_type, void *, void **conn) {
  *conn = nullptr;
  return BXP_CSI_CB_NO_ERR;
}
void disconnect(void *, void *) {}
// Returns an error, so a request that does reach the process callback cannot pass for an answered
// one.
int32_t never(void *, bxp_req_handle, uint32_t, void *, uint32_t, void *) { return BXP_CSI_CB_INTERNAL_ERR; }

// Without a table, options_set stays 0 and the service registers with no options in effect.
bxp_csi_service_handle register_rtc(const bxp_csi_msg_handler_tbl_type *table = nullptr, uint32_t n = 0) {
  bxp_csi_options opt{};
  if (table) {
    opt.options_set = BXP_CSI_OPT_MSG_HANDLERS;
    opt.msg_handlers = table;
    opt.msg_handler_count = n;
  }
  bxp_csi_service_handle h = 0;
  EXPECT_EQ(BXP_CSI_NO_ERR,
            bxp_csi_register_with_options(rtc(), connect_ok, disconnect, never, nullptr, nullptr, &opt, &h));
  return h;
}

TEST_F(BxpFw, ServiceTransportTableTakesRecordsThatCanOpenAndSendUpToTen) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    struct Case {
      bool open, open_limit, send, send_flags, accepted;
    };
    // The first four rows pair each way to open with each way to send. The last three lack a send,
    // an open, or both, and must be dropped.
    const Case cases[] = {
        {true, false, true, false, true},  {false, true, false, true, true},  {true, false, false, true, true},
        {false, true, true, false, true},  {true, false, false, false, false}, {false, false, true, true, false},
        {false, false, false, false, false},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    static ServiceXport xs[kCases + 6];
    static bxp_csi_xport_ops_type ops[kCases + 6];
    for (size_t i = 0; i < kCases; i++) {
      ops[i] = service_ops(cases[i].open, cases[i].open_limit, cases[i].send, cases[i].send_flags);
      bxp_fw_client_xport_register(&ops[i], &xs[i]);
    }
    // Four accepted so far; a repeated pair takes a fifth entry, five more
    // fill the table and the next is dropped.
    bxp_fw_client_xport_register(&ops[0], &xs[0]);
    for (size_t i = kCases; i < kCases + 6; i++) {
      ops[i] = service_ops(true, false, true, false);
      bxp_fw_client_xport_register(&ops[i], &xs[i]);
    }
    // Registration opens the service on every table entry, so the open counters reveal which
    // records were kept.
    register_rtc();
    // Starts at 1 because case 0 was registered twice and has its own expectation.
    for (size_t i = 1; i < kCases; i++) EXPECT_EQ(cases[i].accepted ? 1 : 0, xs[i].opens) << "case " << i;
    EXPECT_EQ(2, xs[0].opens);
    for (size_t i = kCases; i < kCases + 5; i++) EXPECT_EQ(1, xs[i].opens) << i;
    // With 7 cases, xs[7] to xs[11] bring the table from 5 entries to 10, and xs[12] finds it
    // full.
    EXPECT_EQ(0, xs[kCases + 5].opens);
  }));
}

// ---- the framework service's handlers ----------------------------------------

int g_first = 0, g_second = 0, g_other = 0;
// The non-zero result sends the request on to the service.
int32_t first_passes(void *, bxp_req_handle, uint32_t, void *, uint32_t, void *) {
  g_first++;
  return BXP_CSI_CB_UNSUPPORTED_ERR;
}
// Zero ends the handling, and no response is sent from here, so refused() sees nothing. It also
// serves as the service's own handler for message 2.
int32_t second_answers(void *, bxp_req_handle, uint32_t, void *, uint32_t, void *) {
  g_second++;
  return BXP_CSI_CB_NO_ERR;
}
int32_t other_answers(void *, bxp_req_handle, uint32_t, void *, uint32_t, void *) {
  g_other++;
  return BXP_CSI_CB_NO_ERR;
}

TEST_F(BxpFw, HandlerAddResults) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    struct Case {
      uint32_t id;
      bxp_csi_process_req fn;
      int result;
    };
    // 31 is the last valid id and 32 the first refused. Adding 31 twice succeeds both times, since
    // a later node is kept without complaint, and a null handler fails even with the valid id 5.
    const Case cases[] = {
        {0, second_answers, 0}, {31, second_answers, 0}, {31, second_answers, 0},
        {32, second_answers, 8}, {0xFFFFFFFFu, second_answers, 8}, {5, nullptr, 8},
    };
    for (const Case &c : cases) EXPECT_EQ(c.result, bxp_fw_msg_handler_add(c.id, c.fn)) << c.id;
  }));
}

// A request of id `id` from the test's client; true when the service
// answered it with an error response.
bool refused(ServiceXport &x, uint16_t id, uint16_t txn) {
  uint8_t req[BXP_HEADER_SIZE];
  bxp_header_encode(req, BXP_CTL_REQUEST, txn, id, 0);
  // The same address each time makes all requests come from one client; only the transaction id
  // changes.
  const uint8_t addr[BXP_CLIENT_ADDR_LEN] = {7};
  const size_t before = x.sent.size();
  EXPECT_EQ(BXP_CSI_NO_ERR, bxp_csi_xport_recv(x.xp, addr, req, sizeof req));
  // The handlers used here send nothing themselves, so a longer list means an error response. It
  // must have been sent before bxp_csi_xport_recv returned, as the count is read straight after.
  return x.sent.size() > before;
}

TEST_F(BxpFw, FirstHandlerOfAnIdWinsAndUnansweredRequestsGoOnToTheService) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    bxp_fw_registry_init();
    static ServiceXport x;
    static const bxp_csi_xport_ops_type ops = service_ops(true, false, true, false);
    bxp_fw_client_xport_register(&ops, &x);
    for (const bxp_fw_msg_handler_entry &h : bxp_fw_msg_handlers) ASSERT_EQ(0, bxp_fw_msg_handler_add(h.msg_id, h.handler));
    ASSERT_EQ(0, bxp_fw_msg_handler_add(5, first_passes));
    // Added after first_passes for the same id, so it must stay unused for id 5 even though the
    // first one declines the request.
    ASSERT_EQ(0, bxp_fw_msg_handler_add(5, second_answers));
    ASSERT_EQ(0, bxp_fw_msg_handler_add(6, other_answers));
    // The service knows only message 2; everything else is refused unless a
    // framework handler answers.
    static const bxp_csi_msg_handler_tbl_type table[] = {{RTC_SVC_NOTE_V01, 0, second_answers}};
    register_rtc(table, 1);
    // refused() passes this pointer to the core, so the case stops here if the transport was not
    // opened.
    ASSERT_NE(nullptr, x.xp);
    // first_passes returns non-zero, the service has no entry for 5, and the request ends in an
    // error response. g_second staying 0 shows that the second node was not tried.
    EXPECT_TRUE(refused(x, 5, 1));
    EXPECT_EQ(1, g_first);
    EXPECT_EQ(0, g_second);
    EXPECT_FALSE(refused(x, 6, 2));
    EXPECT_EQ(1, g_other);
    // The framework's own handlers for 30 and 31 let the request through, and the service's table
    // has no entry for either.
    EXPECT_TRUE(refused(x, 30, 3));
    EXPECT_TRUE(refused(x, 31, 4));
    // 32 is beyond the ids a framework handler can have, so only the service could answer it.
    EXPECT_TRUE(refused(x, 32, 5));
    // Here the service's own table entry answers, which takes g_second from 0 to 1.
    EXPECT_FALSE(refused(x, RTC_SVC_NOTE_V01, 6));
    EXPECT_EQ(1, g_second);
  }));
}

}  // namespace
