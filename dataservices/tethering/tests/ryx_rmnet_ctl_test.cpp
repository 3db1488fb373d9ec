// The control bridge's port opens against a stand-in driver for the host's
// USB control port and the modem control channel: where each stream id
// lands, the host port's Ethernet-mode check (such a port goes to the
// mobile access point and gets no DTR callback), and a failed open.
#include <gtest/gtest.h>

#include <vector>

#include "dsm.h"
#include "kernel_harness.h"
#include "ryx_bridge.h"
#include "sio.h"
#include "sio_ioctl.h"

namespace {

constexpr sio_ioctl_cmd_type kEcmMode = 56;
constexpr uint32_t kEcmPortUp = 38;

struct Fake {
  uint8_t ecm = 0;
  uint32_t open_result = 0;
  std::vector<std::pair<sio_port_id_type, sio_ioctl_cmd_type>> ioctls;
} g_fake;

struct Post {
  uint32_t cmd;
  int16_t stream;
};
std::vector<Post> g_posts;

uint32_t op_open(sio_open_type *) { return g_fake.open_result; }
void op_close(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type done) {
  if (done) done();
}
void op_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  g_fake.ioctls.emplace_back(port, cmd);
  if (cmd == kEcmMode && p != nullptr && p->out_byte != nullptr) *p->out_byte = g_fake.ecm;
}
void op_transmit(sio_stream_id_type, sio_port_id_type, dsm_item_type *chain) { DSM_FREE_PACKET(&chain); }

sio_driver_interface g_ops = {op_open, op_close, op_ioctl, op_transmit, nullptr,
                              nullptr, op_open,  op_close, op_ioctl,    op_transmit};

void record_post(uint32_t cmd, int16_t stream, dsm_item_type *packet) {
  g_posts.push_back({cmd, stream});
  DSM_FREE_PACKET(&packet);
}

void boot() {
  g_fake = Fake{};
  g_posts.clear();
  dsm_init();
  sio_init();
  for (sio_port_id_type port : {RYX_RMNET_CTL_PERIPHERAL_PORT, RYX_RMNET_CTL_MODEM_PORT}) {
    sio_device_registration_type reg{};
    reg.port_id = port;
    reg.active = 1;
    reg.driver_interface = &g_ops;
    ASSERT_EQ(sio_register_device(&reg), 1u);
  }
  ryx_rmnet_ctl_set_post(record_post);
  ryx_ctx *c = ryx_rmnet_ctl_get_state();
  c->periph_stream = c->modem_stream = -1;
}

// Queues more than the high mark; the command its high callback posts.
uint32_t fill(dsm_watermark_type *wm) {
  g_posts.clear();
  std::vector<uint8_t> bytes(RYX_RMNET_CTL_HIGH_WM + 1, 0x5A);
  dsm_item_type *chain = nullptr;
  EXPECT_EQ(DSM_APPEND(&chain, bytes.data(), static_cast<uint32_t>(bytes.size()), DSM_LARGE_ITEM_POOL), bytes.size());
  DSM_ENQUEUE(wm, &chain);
  return g_posts.size() == 1 ? g_posts[0].cmd : 0;
}

bool asked(sio_port_id_type port, sio_ioctl_cmd_type cmd) {
  for (const auto &[p, c] : g_fake.ioctls)
    if (p == port && c == cmd) return true;
  return false;
}

TEST(RyxRmnetCtl, HostPortInEthernetModeGoesToTheAccessPointWithoutDtrCallback) {
  for (uint8_t ecm : {0, 1}) {
    SCOPED_TRACE(ecm);
    EXPECT_EQ(ktest::run_in_kernel([ecm] {
                boot();
                g_fake.ecm = ecm;
                ryx_rmnet_ctl_port_open(RYX_RMNET_CTL_PERIPHERAL_PORT);
                const ryx_ctx *c = ryx_rmnet_ctl_get_state();
                ASSERT_GE(c->periph_stream, 0);
                EXPECT_EQ(c->modem_stream, -1);
                EXPECT_EQ(c->tx_wm_live[0], 1);
                EXPECT_TRUE(asked(RYX_RMNET_CTL_PERIPHERAL_PORT, kEcmMode));
                EXPECT_EQ(asked(RYX_RMNET_CTL_PERIPHERAL_PORT, SIO_IOCTL_DTR_CB_ON), ecm == 0);
                if (ecm) {
                  ASSERT_EQ(g_posts.size(), 1u);
                  EXPECT_EQ(g_posts[0].cmd, kEcmPortUp);
                  EXPECT_EQ(g_posts[0].stream, c->periph_stream);
                } else {
                  EXPECT_TRUE(g_posts.empty());
                  // Above the host queue's high mark: the modem's inbound flow is to stop.
                  EXPECT_EQ(fill(&ryx_rmnet_ctl_get_state()->periph_tx_wm), 4u);
                }
              }),
              0);
  }
}

TEST(RyxRmnetCtl, ModemChannelKeepsItsStreamAndAFailedOpenDropsTheQueue) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              boot();
              ryx_rmnet_ctl_port_open(RYX_RMNET_CTL_MODEM_PORT);
              const ryx_ctx *c = ryx_rmnet_ctl_get_state();
              EXPECT_GE(c->modem_stream, 0);
              EXPECT_EQ(c->periph_stream, -1);
              EXPECT_EQ(c->tx_wm_live[1], 1);
              EXPECT_FALSE(asked(RYX_RMNET_CTL_MODEM_PORT, kEcmMode));
              // Above the modem queue's high mark: host messages are to be dropped.
              EXPECT_EQ(fill(&ryx_rmnet_ctl_get_state()->modem_tx_wm), 6u);
              g_posts.clear();

              g_fake.open_result = 1;
              ryx_rmnet_ctl_port_open(RYX_RMNET_CTL_PERIPHERAL_PORT);
              EXPECT_EQ(c->periph_stream, -1);
              EXPECT_EQ(c->tx_wm_live[0], 0);
              EXPECT_FALSE(asked(RYX_RMNET_CTL_PERIPHERAL_PORT, kEcmMode));
              EXPECT_TRUE(g_posts.empty());
            }),
            0);
}

}  // namespace
