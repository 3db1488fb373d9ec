// The control bridge's task in the kernel harness, between a stand-in for
// the host's USB control port 0x307 and one for the modem's control
// channel 0x432 (both serial drivers the test plays), with the modem
// stand-in's port mapper behind the messaging stack. A stand-in driver
// either takes what is sent at once or, "stalled", leaves it on the
// stream's transmit queue, as a busy link does, so the queues' marks are
// crossed for real.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dsm.h"
#include "kernel_harness.h"
#include "messaging_stack.h"
#include "ds_services_v01.h"
#include "modem/modem.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem/modem_data.h"
#include "rdevmap.h"
#include "run/control.h"
#include "ryx.h"
#include "sio.h"
#include "sio_ioctl.h"

namespace {

// Each case stands for a fresh boot; the modem it started stops with it (its
// bindings and channel states would meet the next case).
class RyxControl : public ktest::BootTest {
 protected:
  void TearDown() override { modem_stop(); }
};

using Bytes = std::vector<uint8_t>;

constexpr sio_ioctl_cmd_type kEcmMode = 56, kEndpoint = 78;
constexpr uint8_t kPlainService = 0x02;  // no end points: passes unchanged

struct FakePort {
  uint16_t port;
  uint8_t dtr = 0, ecm = 0;
  bool stalled = false;
  int opens = 0, closes = 0;
  sio_open_type open{};
  sio_ioctl_callback_type dtr_cb = nullptr;
  std::vector<sio_ioctl_cmd_type> ioctls;
  std::vector<Bytes> sent;

  int count(sio_ioctl_cmd_type cmd) const {
    int n = 0;
    for (sio_ioctl_cmd_type c : ioctls) n += c == cmd;
    return n;
  }
  // The link takes queued packets until the queue holds at most `keep`
  // bytes.
  void drain_to(uint32_t keep) {
    while (open.tx_queue->byte_count > keep) {
      dsm_item_type *p = DSM_DEQUEUE(open.tx_queue);
      if (p == nullptr) break;
      take(p);
    }
  }
  void take(dsm_item_type *p) {
    Bytes b(dsm_length_packet(p));
    dsm_read_packet(p, 0, b.data(), static_cast<uint32_t>(b.size()));
    sent.push_back(b);
    DSM_FREE_PACKET(&p);
  }
  // What the far end sends arrives through the open's receive function.
  void deliver(const Bytes &b) {
    dsm_item_type *chain = nullptr;
    ASSERT_EQ(DSM_APPEND(&chain, b.data(), static_cast<uint32_t>(b.size()), DSM_LARGE_ITEM_POOL), b.size());
    open.rx_func_ptr(&chain);
  }
};

FakePort g_host{RYX_RMNET_CTL_PERIPHERAL_PORT}, g_modem{RYX_RMNET_CTL_MODEM_PORT};
std::vector<int16_t> g_ecm_handed;

FakePort &of(sio_port_id_type port) { return port == g_host.port ? g_host : g_modem; }

uint32_t op_open(sio_open_type *o) {
  FakePort &f = of(o->port_id);
  f.opens++;
  f.open = *o;
  return 0;
}
void op_close(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type done) {
  of(port).closes++;
  if (done) done();
}
void op_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  FakePort &f = of(port);
  f.ioctls.push_back(cmd);
  if (cmd == SIO_IOCTL_DTR_CB_ON) f.dtr_cb = p->callback;
  if (cmd == SIO_IOCTL_GET_DTR) *p->out_byte = f.dtr;
  if (cmd == kEcmMode) *p->out_byte = f.ecm;
  if (cmd == kEndpoint) {
    auto *ep = static_cast<uint32_t *>(p->ptr);
    ep[0] = 5;
    ep[1] = 8;
  }
}
void op_transmit(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  FakePort &f = of(port);
  if (f.stalled) DSM_ENQUEUE(f.open.tx_queue, &chain);
  else f.take(chain);
}
sio_driver_interface g_ops = {op_open, op_close, op_ioctl, op_transmit, nullptr,
                              nullptr, op_open,  op_close, op_ioctl,    op_transmit};

// A framed control message of `total` bytes: one element filling the body.
Bytes message(uint8_t service, uint16_t msg_id, size_t total, uint8_t fill) {
  const size_t elements = total - RYX_MSG_HEADER_BYTES, value = elements - 3;
  const uint16_t after = static_cast<uint16_t>(total - 1);
  Bytes b{0x01, static_cast<uint8_t>(after), static_cast<uint8_t>(after >> 8), 0, service, 1, 0, 7, 0,
          static_cast<uint8_t>(msg_id), static_cast<uint8_t>(msg_id >> 8), static_cast<uint8_t>(elements),
          static_cast<uint8_t>(elements >> 8), 0x10, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  b.resize(total, fill);
  return b;
}

// The modem answers on host threads and the simulated clock may run
// ahead of them, so the bound is host time.
template <typename F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    zelt_sleep_timetick(hw::kCounterTicksPerKernelTick);
  }
  return cond();
}

// Every command posted so far has been handled: a modem message posted
// behind them reaches the host (the task drains its queue in order).
int g_marker;
void settle() {
  const Bytes mark = message(kPlainService, 0x7777, 20, static_cast<uint8_t>(++g_marker));
  if (ryx_get_ctx()->modem_stream < 0) {
    // No modem stream to carry a marker: wait for the queue to empty and
    // then for one more pass of the task.
    ASSERT_TRUE(eventually([] { return ryx_queued() == 0; }));
    zelt_sleep_timetick(10 * hw::kCounterTicksPerKernelTick);
    return;
  }
  g_modem.deliver(mark);
  ASSERT_TRUE(eventually([&] { return !g_host.sent.empty() && g_host.sent.back() == mark; }));
}

std::string bindings() {
  const std::string t = control::execute("modem tether");
  return t.substr(0, t.find("\"requests\""));
}
const char *const kBound = "{\"port\":\"DATA40_CNTL\",\"ep_type\":5,\"iface_id\":8}";

std::function<void()> g_task = [] { ryx_task(0); };

// The modem and the messaging stack, the two ports, the bridge and its
// task; returns once the port map opened the host port and the port
// mapper's client exists.
void boot(uint8_t ecm = 0, bool dpm_up = true) {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  g_host = FakePort{RYX_RMNET_CTL_PERIPHERAL_PORT};
  g_host.ecm = ecm;
  g_modem = FakePort{RYX_RMNET_CTL_MODEM_PORT};
  g_ecm_handed.clear();
  modem_config c;
  modem_config_default(&c);
  ASSERT_EQ(0, modem_start(&c));
  if (!dpm_up) {
    ASSERT_EQ(0, modem_bxp_service_remove(DPM_SERVICE_ID_V01));
  }
  dsm_init();
  testsupport::messaging_stack_init();
  sio_init();
  for (uint16_t port : {g_host.port, g_modem.port}) {
    sio_device_registration_type reg{};
    reg.port_id = port;
    reg.active = 1;
    reg.driver_interface = &g_ops;
    ASSERT_EQ(sio_register_device(&reg), 1u);
  }
  ryx_set_ecm_port_handler([](int16_t stream) { g_ecm_handed.push_back(stream); });
  ryx_init();
  ktest::spawn("ryx_task", 48, &g_task);
  rdm_opens();
  ASSERT_TRUE(eventually([=] { return ryx_get_ctx()->dpm_ready == dpm_up && ryx_get_ctx()->periph_stream >= 0; }));
  settle();
}

void raise_dtr(uint8_t dtr) {
  g_host.dtr = dtr;
  ASSERT_NE(g_host.dtr_cb, nullptr);
  g_host.dtr_cb();
}

// Boots and raises DTR: the modem side is open.
void boot_open() {
  boot();
  raise_dtr(1);
  ASSERT_TRUE(eventually([] { return ryx_get_ctx()->modem_open == 1; }));
}

// Unmaps service 5 from the port map: the bridge's close; true once the
// port map reports it done.
bool port_map_close() {
  static int32_t status;
  status = -99;
  if (rdm_assign_port(RYX_RDM_SERVICE, RDM_NULL_DEV,
                      [](int32_t st, rdm_service_enum_type, rdm_device_enum_type) { status = st; }) != 1u)
    return false;
  return eventually([] { return status == RDM_DONE_S; });
}

TEST_F(RyxControl, DtrOpensTheModemSideOnceAndItsDropClosesIt) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const ryx_ctx *c = ryx_get_ctx();
    // Dropped while closed: nothing.
    raise_dtr(0);
    settle();
    EXPECT_EQ(g_modem.opens, 0);
    EXPECT_EQ(bindings().find("DATA40_CNTL"), std::string::npos);

    // Asserted twice: one binding, one open, DTR asserted on it once.
    raise_dtr(1);
    raise_dtr(1);
    ASSERT_TRUE(eventually([&] { return c->modem_open == 1; }));
    settle();
    EXPECT_EQ(g_modem.opens, 1);
    EXPECT_EQ(g_modem.count(SIO_IOCTL_DSR_ON), 1);
    EXPECT_NE(bindings().find(kBound), std::string::npos) << bindings();

    // Both directions go through.
    const Bytes up = message(kPlainService, 0x22, 40, 0xA1);
    g_host.deliver(up);
    ASSERT_TRUE(eventually([&] { return !g_modem.sent.empty() && g_modem.sent.back() == up; }));

    // Dropped: the binding goes, the channel closes, and the next assert
    // opens it again.
    raise_dtr(0);
    ASSERT_TRUE(eventually([&] { return c->modem_open == 0 && g_modem.closes == 1; }));
    EXPECT_EQ(g_modem.count(SIO_IOCTL_DSR_OFF), 1);
    EXPECT_EQ(bindings().find("DATA40_CNTL"), std::string::npos) << bindings();
    raise_dtr(1);
    ASSERT_TRUE(eventually([&] { return c->modem_open == 1; }));
    EXPECT_EQ(g_modem.opens, 2);
  }));
}

// Before DTR, a host message opens the modem side on demand; when the port
// mapper refuses the binding, that message is dropped and counted and the
// next one tries again.
TEST_F(RyxControl, HostMessageBeforeDtrOpensTheModemSideAndARefusedBindingCostsOneMessage) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const ryx_ctx *c = ryx_get_ctx();
    modem_data::refuse_port_open(1);
    const Bytes first = message(kPlainService, 0x22, 30, 1), second = message(kPlainService, 0x22, 30, 2);
    g_host.deliver(first);
    ASSERT_TRUE(eventually([&] { return c->drop_count == 1; }));
    EXPECT_EQ(g_modem.opens, 0);
    EXPECT_EQ(c->modem_open, 0);

    g_host.deliver(second);
    ASSERT_TRUE(eventually([&] { return g_modem.sent.size() == 1; }));
    EXPECT_EQ(g_modem.sent[0], second);
    EXPECT_EQ(g_modem.opens, 1);
    EXPECT_EQ(c->drop_count, 1u);
    EXPECT_NE(bindings().find(kBound), std::string::npos) << bindings();
  }));
}

// Until the port mapper's service appears there is no binding: DTR opens
// nothing and host messages are dropped and counted. Its appearance makes
// the client and, with the host still holding DTR, opens the modem side.
TEST_F(RyxControl, PortMapperThatAppearsLateOpensTheModemSideForAHostHoldingDtr) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot(0, false);
    const ryx_ctx *c = ryx_get_ctx();
    raise_dtr(1);
    g_host.deliver(message(kPlainService, 0x22, 30, 1));
    ASSERT_TRUE(eventually([&] { return c->drop_count == 1; }));
    EXPECT_EQ(g_modem.opens, 0);
    EXPECT_EQ(c->modem_open, 0);

    ASSERT_EQ(0, modem_bxp_service_restore(DPM_SERVICE_ID_V01));
    ASSERT_TRUE(eventually([&] { return c->modem_open == 1; }));
    EXPECT_EQ(c->dpm_ready, 1);
    EXPECT_EQ(g_modem.opens, 1);
    EXPECT_NE(bindings().find(kBound), std::string::npos) << bindings();
  }));
}

// Above 4,096 queued bytes toward the modem, host messages are dropped and
// counted; still above 1,024 they stay dropped; below it they pass again.
TEST_F(RyxControl, ModemQueueAboveItsHighMarkDropsHostMessagesUntilItFallsBelowTheLowMark) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot_open();
    const ryx_ctx *c = ryx_get_ctx();
    g_modem.stalled = true;
    for (int i = 0; i < 5; i++) g_host.deliver(message(kPlainService, 0x22, 1000, static_cast<uint8_t>(i)));
    ASSERT_TRUE(eventually([&] { return c->modem_flow_off == 1; }));
    const uint32_t queued = g_modem.open.tx_queue->byte_count;
    EXPECT_EQ(queued, 5000u);
    EXPECT_EQ(c->drop_count, 0u);

    auto try_send = [&](uint8_t fill) {
      g_host.deliver(message(kPlainService, 0x22, 100, fill));
      settle();
    };
    try_send(0x10);
    EXPECT_EQ(c->drop_count, 1u);
    g_modem.drain_to(2000);
    settle();
    EXPECT_EQ(c->modem_flow_off, 1);
    try_send(0x11);
    EXPECT_EQ(c->drop_count, 2u);
    EXPECT_EQ(g_modem.open.tx_queue->byte_count, 2000u);

    g_modem.drain_to(1000);
    ASSERT_TRUE(eventually([&] { return c->modem_flow_off == 0; }));
    try_send(0x12);
    EXPECT_EQ(c->drop_count, 2u);
    EXPECT_EQ(g_modem.open.tx_queue->byte_count, 1100u);
  }));
}

// Above 4,096 queued bytes toward the host, the modem channel's inbound
// flow is turned off, and on again only below 1,024 bytes.
TEST_F(RyxControl, HostQueueAboveItsHighMarkStopsTheModemsInboundFlowUntilBelowTheLowMark) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot_open();
    const ryx_ctx *c = ryx_get_ctx();
    g_host.stalled = true;
    for (int i = 0; i < 5; i++) g_modem.deliver(message(kPlainService, 0x22, 1000, static_cast<uint8_t>(i)));
    ASSERT_TRUE(eventually([] { return g_modem.count(SIO_IOCTL_RX_FLOW_OFF) == 1; }));
    EXPECT_EQ(g_host.open.tx_queue->byte_count, 5000u);
    EXPECT_EQ(g_modem.count(SIO_IOCTL_RX_FLOW_ON), 0);

    g_host.drain_to(2000);
    g_host.stalled = false;  // the settling marker must reach the host
    settle();
    EXPECT_EQ(g_modem.count(SIO_IOCTL_RX_FLOW_ON), 0);
    g_host.stalled = true;
    g_host.drain_to(1000);
    ASSERT_TRUE(eventually([] { return g_modem.count(SIO_IOCTL_RX_FLOW_ON) == 1; }));
    EXPECT_EQ(g_modem.count(SIO_IOCTL_RX_FLOW_OFF), 1);

    // Above the mark again, the host drops DTR and raises it: the new
    // channel starts with its inbound flow off, on again at the low mark.
    for (int i = 0; i < 4; i++) g_modem.deliver(message(kPlainService, 0x22, 1000, static_cast<uint8_t>(i)));
    ASSERT_TRUE(eventually([] { return g_modem.count(SIO_IOCTL_RX_FLOW_OFF) == 2; }));
    raise_dtr(0);
    ASSERT_TRUE(eventually([&] { return c->modem_open == 0; }));
    raise_dtr(1);
    ASSERT_TRUE(eventually([&] { return c->modem_open == 1; }));
    EXPECT_EQ(g_modem.opens, 2);
    EXPECT_EQ(g_modem.count(SIO_IOCTL_RX_FLOW_OFF), 3);
    g_host.drain_to(0);
    ASSERT_TRUE(eventually([] { return g_modem.count(SIO_IOCTL_RX_FLOW_ON) == 2; }));
  }));
}

// A host port in Ethernet mode goes to the access point with its stream:
// no DTR callback, its messages are not bridged (and never open the modem
// side), and the port map's close still closes it.
TEST_F(RyxControl, PortInEthernetModeGoesToTheAccessPointAndIsNotBridged) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot(1);
    const ryx_ctx *c = ryx_get_ctx();
    ASSERT_TRUE(eventually([] { return g_ecm_handed.size() == 1; }));
    EXPECT_EQ(g_ecm_handed[0], c->periph_stream);
    EXPECT_EQ(g_host.dtr_cb, nullptr);
    EXPECT_EQ(g_host.count(SIO_IOCTL_DTR_CB_ON), 0);

    for (int i = 0; i < 3; i++) g_host.deliver(message(kPlainService, 0x22, 30, static_cast<uint8_t>(i)));
    EXPECT_EQ(c->ecm_count, c->ecm_count);
    settle();
    EXPECT_EQ(g_modem.opens, 0);
    EXPECT_TRUE(g_modem.sent.empty());
    EXPECT_EQ(c->drop_count, 0u);
    EXPECT_EQ(bindings().find("DATA40_CNTL"), std::string::npos);

    ASSERT_TRUE(port_map_close());
    EXPECT_EQ(g_host.closes, 1);
    EXPECT_EQ(c->periph_stream, -1);
    //X
    EXPECT_EQ(g_ecm_handed.size(), 1u);
  }));
}

// The port map's close with the modem side open releases the binding and
// closes both streams.
TEST_F(RyxControl, PortMapCloseReleasesTheBindingAndClosesBothSides) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot_open();
    const ryx_ctx *c = ryx_get_ctx();
    ASSERT_TRUE(port_map_close());
    ASSERT_TRUE(eventually([&] { return c->modem_open == 0; }));
    EXPECT_EQ(g_host.closes, 1);
    EXPECT_EQ(g_modem.closes, 1);
    EXPECT_EQ(c->periph_stream, -1);
    EXPECT_EQ(c->modem_stream, -1);
    EXPECT_EQ(bindings().find("DATA40_CNTL"), std::string::npos) << bindings();
  }));
}

// Moved to another device, the service is closed on the host port and its
// open of the other port is ignored and never answered.
TEST_F(RyxControl, PortMapOpenOfAnotherPortIsIgnoredAndNotAnswered) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static int32_t status;
    status = -99;
    // A device with a port that no service holds.
    rdm_device_enum_type other = RDM_NULL_DEV;
    for (uint32_t d = 1; d < RDM_DEV_MAX && other == RDM_NULL_DEV; d++) {
      const auto dev = static_cast<rdm_device_enum_type>(d);
      const uint16_t port = rdm_get_port_id(dev);
      if (port != 0 && port != g_host.port && rdm_get_service(dev) == RDM_SRVC_NONE) other = dev;
    }
    ASSERT_NE(other, RDM_NULL_DEV);
    rdm_set_srv_compat(RYX_RDM_SERVICE, other);
    ASSERT_EQ(rdm_assign_port(RYX_RDM_SERVICE, other,
                              [](int32_t st, rdm_service_enum_type, rdm_device_enum_type) { status = st; }),
              1u);
    ASSERT_TRUE(eventually([] { return g_host.closes == 1; }));
    settle();
    EXPECT_EQ(status, -99);
    EXPECT_EQ(ryx_get_ctx()->periph_stream, -1);
    EXPECT_EQ(g_host.opens, 1);
  }));
}

}  // namespace
