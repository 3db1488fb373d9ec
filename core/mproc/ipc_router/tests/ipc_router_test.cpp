// IPC router on its own: the wire format, packet buffers, local ports with
// flow control, and a scripted link (a fake transport that records what
// the router sends and injects what a peer would send).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc_router.h"
#include "kernel_harness.h"

namespace {

// Each case stands for a fresh boot.
using IpcRouterCore = ktest::BootTest;
using IpcRouterPacket = ktest::BootTest;
using IpcRouterWire = ktest::BootTest;

using Bytes = std::vector<uint8_t>;

TEST_F(IpcRouterWire, NameOptionAndHelloChecksum) {
  ipc_router_header_type h{IPC_ROUTER_VERSION_3, IPC_ROUTER_MSG_DATA_TO_NAME, 2, 7, 0, 12, 0x10000, 1};
  uint8_t b[IPC_ROUTER_MAX_HEADER_SIZE];
  ASSERT_EQ(28u, ipc_router_wire_encode_header(&h, b));
  EXPECT_EQ(0xFFFF, ipcr_le16(b + 12));
  EXPECT_EQ(0xFFFF, ipcr_le16(b + 14));
  EXPECT_EQ(3, b[3]);
  ipc_router_header_type d{};
  uint32_t n = 0;
  ASSERT_EQ(IPC_ROUTER_WIRE_OK, ipc_router_wire_decode_header(b, 28, &d, &n));
  EXPECT_EQ(28u, n);
  EXPECT_EQ(0x10000u, d.dst_node);
  EXPECT_EQ(1u, d.dst_port);
  EXPECT_EQ(IPC_ROUTER_WIRE_SHORT, ipc_router_wire_decode_header(b, 20, &d, &n));
  b[16] = 0;  // an option of length 0
  EXPECT_EQ(IPC_ROUTER_WIRE_MALFORMED, ipc_router_wire_decode_header(b, 28, &d, &n));
  uint8_t hello[IPC_ROUTER_CONTROL_MSG_SIZE];
  ipc_router_hello_build(hello);
  EXPECT_EQ(IPC_ROUTER_HELLO_MAGIC, ipc_router_hello_checksum(hello));
  hello[12] ^= 1;
  EXPECT_FALSE(ipc_router_hello_intact(hello));
}

TEST_F(IpcRouterPacket, SegmentsReadPeekTrim) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    ipc_router_packet_type *p = nullptr;
    const uint8_t a[4] = {1, 2, 3, 4}, b[8] = {5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(4u, ipc_router_packet_copy_payload(&p, a, 4));
    p->room = p->length;  // the first segment is full
    ASSERT_EQ(8u, ipc_router_packet_copy_payload(&p, b, 8));
    ASSERT_NE(nullptr, p->next);
    EXPECT_EQ(12u, ipc_router_packet_length(p));
    EXPECT_EQ(nullptr, ipc_router_packet_peek(p, 6));  // long enough, but not in the first segment
    uint8_t out[10];
    EXPECT_EQ(10u, ipc_router_packet_read(&p, out, 10));
    EXPECT_EQ(nullptr, p->next);  // the first segment is gone
    EXPECT_EQ(2u, ipc_router_packet_length(p));
    EXPECT_EQ(11, *(uint8_t *)ipc_router_packet_peek(p, 2));
    ipc_router_packet_trim(&p, 0);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, ipc_router_packet_bad_frees());
  }));
}

struct Port {
  ipc_router_client_type h = nullptr;
  std::vector<Bytes> rx;
  std::vector<int> confirms;
  std::vector<uint32_t> events;
  ipc_router_address_type src{};
};
void rx_cb(ipc_router_client_type, void *d, ipc_router_packet_type *pkt, ipc_router_address_type *src, uint32_t len,
           int confirm) {
  auto *p = static_cast<Port *>(d);
  Bytes b(len);
  ipc_router_packet_read(&pkt, b.data(), len);
  ipc_router_packet_free(&pkt);
  p->rx.push_back(b);
  p->confirms.push_back(confirm);
  p->src = *src;
}
void ev_cb(ipc_router_client_type, void *d, uint32_t ev, ipc_router_event_info_type *) {
  static_cast<Port *>(d)->events.push_back(ev);
}
void open(Port &p, uint32_t id = 0) {
  ASSERT_EQ(0, ipc_router_core_open(&p.h, id, rx_cb, &p, ev_cb, &p));
}

TEST_F(IpcRouterCore, FlowControlQuotaConfirmAndResume) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    ipc_router_core_init(IPC_ROUTER_APPS_NODE);
    Port a, b;
    open(a);
    open(b);
    const ipc_router_address_type to_b{IPC_ROUTER_APPS_NODE, ipc_router_core_port_id(b.h)};
    const uint8_t msg[3] = {1, 2, 3};
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, ipc_router_core_send(a.h, &to_b, msg, 3));
    EXPECT_EQ(IPC_ROUTER_STATUS_BUSY, ipc_router_core_send(a.h, &to_b, msg, 3));
    EXPECT_EQ(IPC_ROUTER_STATUS_BUSY, ipc_router_core_send(a.h, &to_b, msg, 3));
    ASSERT_EQ(10u, b.rx.size());
    EXPECT_EQ(Bytes({1, 2, 3}), b.rx[0]);
    EXPECT_EQ(1, b.confirms[4]);
    EXPECT_EQ(0, b.confirms[3] + b.confirms[5]);
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(0, ipc_router_core_confirm_rx(b.h, &b.src));
    ASSERT_EQ(1u, a.events.size());  // listed once
    EXPECT_EQ(IPC_ROUTER_EVENT_RESUME_TX, a.events[0]);
    EXPECT_EQ(0, ipc_router_core_send(a.h, &to_b, msg, 3));
    const ipc_router_address_type nowhere{IPC_ROUTER_APPS_NODE, 0xBEEF};
    EXPECT_EQ(IPC_ROUTER_STATUS_UNKNOWN_DEST, ipc_router_core_send(a.h, &nowhere, msg, 3));
    EXPECT_EQ(IPC_ROUTER_STATUS_INVALID_PARAM, ipc_router_core_send(a.h, &to_b, nullptr, 3));
  }));
}

TEST_F(IpcRouterCore, PortIdsAndServers) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    ipc_router_core_init(IPC_ROUTER_APPS_NODE);
    Port fixed, autop, s;
    open(fixed, 2);
    open(autop);  // the counter's next id (1) is free
    EXPECT_EQ(1u, ipc_router_core_port_id(autop.h));
    Port next;
    open(next);  // 2 is taken: skipped
    EXPECT_EQ(3u, ipc_router_core_port_id(next.h));
    Port dup;
    EXPECT_EQ(IPC_ROUTER_STATUS_BUSY, ipc_router_core_open(&dup.h, 2, rx_cb, &dup, ev_cb, &dup));
    EXPECT_EQ(IPC_ROUTER_STATUS_INVALID_PARAM,
              ipc_router_core_open(&dup.h, IPC_ROUTER_CONTROL_PORT, rx_cb, &dup, ev_cb, &dup));
    open(s);
    const ipc_router_name_type name{0x42, 0x0301};
    ASSERT_EQ(0, ipc_router_core_reg_server(s.h, &name));
    EXPECT_EQ(IPC_ROUTER_STATUS_EXISTS, ipc_router_core_reg_server(s.h, &name));
    EXPECT_EQ(IPC_ROUTER_EVENT_NEW_SERVER, fixed.events.back());
    EXPECT_TRUE(s.events.empty());
    ipc_router_server_entry_type found[4];
    uint32_t n = 4, total = 0;
    const ipc_router_name_type lookup{0x42, 0x01};
    ASSERT_EQ(0, ipc_router_core_find_all_servers(nullptr, &lookup, found, &n, &total, 0xFF));
    EXPECT_EQ(1u, total);
    EXPECT_EQ(ipc_router_core_port_id(s.h), found[0].addr.port_id);
    // A server whose port closes is removed with it.
    ASSERT_EQ(0, ipc_router_core_close(s.h));
    EXPECT_EQ(IPC_ROUTER_STATUS_FAILURE, ipc_router_core_find_all_servers(nullptr, &lookup, found, &n, &total, 0xFF));
    EXPECT_EQ(IPC_ROUTER_EVENT_REMOVE_SERVER, fixed.events.back());
  }));
}

// A link whose transport records what the router hands it.
struct FakeLink {
  std::vector<Bytes> sent;
};
FakeLink g_link;
int fake_open(void *, ipc_router_xport_type *, void **h) {
  *h = &g_link;
  return 0;
}
int fake_close(void *) { return 0; }
int fake_send(void *h, ipc_router_packet_type *pkt) {
  Bytes b(ipc_router_packet_length(pkt));
  ipc_router_packet_copy_out(pkt, b.data(), (uint32_t)b.size());
  static_cast<FakeLink *>(h)->sent.push_back(b);
  ipc_router_packet_free(&pkt);
  return 0;
}
const ipc_router_xal_ops_type kFakeOps = {fake_open, fake_close, fake_send};

void inject(ipc_router_xport_type *x, const ipc_router_header_type &h, const Bytes &payload) {
  uint8_t hdr[IPC_ROUTER_MAX_HEADER_SIZE];
  const uint32_t n = ipc_router_wire_encode_header(&h, hdr);
  ipc_router_packet_type *p = ipc_router_packet_new(0, n + (uint32_t)payload.size());
  ipc_router_packet_copy_payload(&p, hdr, n);
  if (!payload.empty()) ipc_router_packet_copy_payload(&p, payload.data(), (uint32_t)payload.size());
  ipc_router_xal_recv(p, x);
}
Bytes control(uint32_t cmd, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Bytes m(IPC_ROUTER_CONTROL_MSG_SIZE);
  ipc_router_control_encode(m.data(), cmd, a, b, c, d);
  return m;
}
ipc_router_header_type ctl_hdr(uint32_t type) {
  return {IPC_ROUTER_VERSION_1, type, 0, IPC_ROUTER_CONTROL_PORT, 0, IPC_ROUTER_CONTROL_MSG_SIZE, 2,
          IPC_ROUTER_CONTROL_PORT};
}

TEST_F(IpcRouterCore, LinkHelloAnnouncementsBadInputAndCleanup) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    ipc_router_core_init(IPC_ROUTER_APPS_NODE);
    Port client, server;
    open(client);
    open(server);
    const ipc_router_name_type local_name{0x77, 1};
    ASSERT_EQ(0, ipc_router_core_reg_server(server.h, &local_name));
    ipc_router_xport_type *x = ipc_router_xal_start_xport(&kFakeOps, nullptr, 0, "TEST");
    ASSERT_NE(nullptr, x);
    EXPECT_TRUE(g_link.sent.empty());  // nothing but HELLO before the peer's HELLO
    // A HELLO with a bad checksum: still taken, the version stays 1.
    Bytes hello(IPC_ROUTER_CONTROL_MSG_SIZE);
    ipc_router_hello_build(hello.data());
    hello[4] ^= 0xFF;
    inject(x, ctl_hdr(IPC_ROUTER_MSG_HELLO), hello);
    EXPECT_TRUE(ipc_router_xal_hello_received(x));
    EXPECT_EQ(1u, ipc_router_xal_version(x));
    ASSERT_EQ(2u, g_link.sent.size());  // our HELLO, then the local server
    EXPECT_EQ(IPC_ROUTER_MSG_HELLO, ipcr_le32(&g_link.sent[0][4]));
    EXPECT_EQ(IPC_ROUTER_MSG_NEW_SERVER, ipcr_le32(&g_link.sent[1][4]));
    EXPECT_EQ(0x77u, ipcr_le32(&g_link.sent[1][36]));
    // The peer announces a server behind the link.
    inject(x, ctl_hdr(IPC_ROUTER_MSG_NEW_SERVER), control(4, 0x99, 1, 0, 0x4000));
    EXPECT_EQ(IPC_ROUTER_EVENT_NEW_SERVER, client.events.back());
    // Data: padding up to 4 bytes is accepted, 5 is not; bad headers are dropped.
    ipc_router_header_type d{IPC_ROUTER_VERSION_1, IPC_ROUTER_MSG_DATA, 0, 0x4000, 0, 3, 2,
                             ipc_router_core_port_id(client.h)};
    inject(x, d, Bytes{1, 2, 3, 0});
    inject(x, d, Bytes{1, 2, 3, 0, 0, 0, 0, 0});
    d.size = 1;
    inject(x, d, Bytes{9});
    d.size = 40;
    inject(x, d, Bytes{9});
    ipc_router_packet_type *junk = ipc_router_packet_new(0, 8);
    const uint8_t j[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ipc_router_packet_copy_payload(&junk, j, 8);
    ipc_router_xal_recv(junk, x);
    inject(x, ctl_hdr(IPC_ROUTER_MSG_NEW_SERVER), Bytes{4, 0, 0, 0});  // control cut short
    ASSERT_EQ(2u, client.rx.size());
    EXPECT_EQ(Bytes({1, 2, 3}), client.rx[0]);
    EXPECT_EQ(Bytes({9}), client.rx[1]);
    // The client talks to the remote server; its close is announced on the link.
    const ipc_router_address_type remote{0, 0x4000};
    ASSERT_EQ(0, ipc_router_core_send(client.h, &remote, "hi", 2));
    EXPECT_EQ(IPC_ROUTER_MSG_DATA, ipcr_le32(&g_link.sent.back()[4]));
    // The peer goes away: its server and port vanish.
    ipc_router_xal_down(x);
    EXPECT_EQ(IPC_ROUTER_EVENT_REMOVE_SERVER, client.events.back());
    ipc_router_server_entry_type f[2];
    uint32_t n = 2, total = 0;
    const ipc_router_name_type gone{0x99, 1};
    EXPECT_EQ(1, ipc_router_core_find_all_servers(nullptr, &gone, f, &n, &total, 0xFF));
    EXPECT_EQ(IPC_ROUTER_STATUS_UNKNOWN_DEST, ipc_router_core_send(client.h, &remote, "hi", 2));
  }));
}

}  // namespace
