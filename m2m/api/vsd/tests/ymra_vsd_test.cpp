// The maker's VSD API over the real driver: a service opens the device's
// port through the serial I/O service, the API's handle does the AT
// engine's end. A fake physical port 0x0101 records what a link hands it.
#include "ymra_vsd.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "dsm.h"
#include "dsm_queue.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "sio.h"
#include "ymra_os.h"

namespace {

// Each case stands for a fresh boot.
using YmraVsd = ktest::BootTest;

constexpr sio_port_id_type kVsd0 = 0x1C00;

std::vector<sio_ioctl_cmd_type> g_phys;
uint32_t phys_open(sio_open_type *) { return 0; }
void phys_ioctl(sio_stream_id_type, sio_port_id_type, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *) {
  g_phys.push_back(cmd);
}
sio_driver_interface g_phys_iface = {phys_open, nullptr, phys_ioctl, nullptr, nullptr,
                                     nullptr,   nullptr, nullptr,    nullptr, nullptr};

std::vector<int> g_tx;
void tx_cb(uint8_t dev) { g_tx.push_back(dev); }
void other_tx_cb(uint8_t) {}
std::vector<sio_ioctl_cmd_type> g_ind;
int ind_cb(uint8_t, sio_ioctl_cmd_type cmd, uint32_t, sio_ioctl_param_type *) {
  g_ind.push_back(cmd);
  return 0;
}
int g_dtr = 0;
void dtr_cb() { g_dtr++; }
std::vector<std::pair<int, vsd_data_handler_type>> g_channel;
int channel_bind(int device, vsd_data_handler_type h) {
  g_channel.emplace_back(device, h);
  return 0;
}
int channel_handler(int, int) { return 0; }
void kept_cb(uint8_t) {}

struct Queue {
  q_type q{};
  dsm_watermark_type wm{};
  Queue() { dsm_queue_init(&wm, 1u << 20, &q); }
  ~Queue() { DSM_QUEUE_DESTROY(&wm); }
};

// Boots the serial service with the devices, the module-API memory, and
// opens device 0's port as the data bridge would.
void run(const std::function<void(sio_stream_id_type)> &body) {
  EXPECT_EQ(ktest::run_in_kernel([&] {
              hw_board_init();
              dsm_init();
              sio_init();
              m2m_vsd_driver_init(sio_register_device);
              sio_device_registration_type reg{};
              reg.port_id = SIO_PORT_UART_MAIN;
              reg.active = 1;
              reg.driver_interface = &g_phys_iface;
              ASSERT_EQ(sio_register_device(&reg), 1u);
              ASSERT_EQ(0, ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES));
              vsd_serial_ops ops{};
              ops.channel_bind = channel_bind;
              VSD_SetSerialOps(&ops);
              Queue rx, tx;
              sio_open_type o{};
              o.port_id = kVsd0;
              o.stream_mode = SIO_GENERIC_MODE;
              o.rx_queue = &rx.wm;
              o.tx_queue = &tx.wm;
              o.rx_bitrate = o.tx_bitrate = SIO_BITRATE_115200;
              const sio_stream_id_type s = sio_open(&o);
              ASSERT_NE(s, SIO_NO_STREAM_ID);
              body(s);
            }),
            0);
}

TEST_F(YmraVsd, HandlesAndRefusedRequests) {
  run([](sio_stream_id_type) {
    EXPECT_EQ(nullptr, ymra_vsd_init(M2M_VSD_DEV_COUNT));
    YMRA_VSD_HANDLE h = ymra_vsd_init(0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, ymra_vsd_init(0)) << "one handle per device";
    uint8_t byte = 0;
    EXPECT_EQ(-1, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_COUNT, &byte, 0));
    for (uint32_t r = 0; r < YMRA_VSD_IOCTL_COUNT; r++) {
      const bool needs = r <= 12 || r == 17 || r == 18;
      if (needs) {
        EXPECT_EQ(-1, ymra_vsd_ioctl(h, r, nullptr, 0)) << "request " << r;
      }
    }
    // No data-service bridge binds the device to a modem port here.
    for (uint32_t r : {12u, 13u, 15u, 16u}) EXPECT_EQ(-1, ymra_vsd_ioctl(h, r, &byte, 0)) << "request " << r;
    auto *forged = reinterpret_cast<YMRA_VSD_HANDLE>(&byte);
    EXPECT_EQ(-1, ymra_vsd_ioctl(forged, YMRA_VSD_IOCTL_GET_LINK, &byte, 0));
    EXPECT_EQ(0u, ymra_vsd_reserve(forged, 100));
    EXPECT_EQ(-1, ymra_vsd_deinit(forged));
    EXPECT_EQ(0, ymra_vsd_deinit(h));
    EXPECT_EQ(-1, ymra_vsd_deinit(h));
    EXPECT_EQ(-1, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_LINK, &byte, 0));
    EXPECT_NE(nullptr, ymra_vsd_init(0)) << "the device is free again";
  });
}

TEST_F(YmraVsd, CallbacksReachTheDeviceAndTheConfigurationKeepsThem) {
  run([](sio_stream_id_type s) {
    YMRA_VSD_HANDLE h = ymra_vsd_init(0);
    ASSERT_NE(nullptr, h);
    // Transmit callback: the opener's chain is announced with the device.
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_TX_CB, reinterpret_cast<void *>(tx_cb), 0));
    dsm_item_type *c = nullptr;
    ASSERT_EQ(3u, DSM_APPEND(&c, "abc", 3, DSM_SMALL_ITEM_POOL));
    sio_transmit(s, c);
    EXPECT_EQ(std::vector<int>{0}, g_tx);
    uint8_t out[3] = {};
    EXPECT_EQ(3u, m2m_vsd_tx_usr_data(0, out, 3));
    // The ioctl-indication callback hears the opener's line commands.
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_IOCTL_IND_CB, reinterpret_cast<void *>(ind_cb), 0));
    sio_ioctl_param_type p{};
    sio_ioctl(s, SIO_IOCTL_DSR_ON, &p);
    EXPECT_EQ(std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_DSR_ON}, g_ind);
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_IOCTL_IND_CB, nullptr, 0));
    // A DTR change injected with the argument's first byte reaches the
    // opener's DTR callback.
    p.callback = dtr_cb;
    sio_ioctl(s, SIO_IOCTL_DTR_CB_ON, &p);
    const uint8_t level = 1;
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_DTR, const_cast<uint8_t *>(&level), 0));
    EXPECT_EQ(1, g_dtr);
    // The second callback goes to the engine's channel of the device; the
    // third and fourth are kept.
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_CHANNEL_CB, reinterpret_cast<void *>(channel_handler), 0));
    ASSERT_EQ(1u, g_channel.size());
    EXPECT_EQ(0, g_channel[0].first);
    EXPECT_EQ(channel_handler, g_channel[0].second);
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_THIRD_CB, reinterpret_cast<void *>(kept_cb), 0));
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_FOURTH_CB, reinterpret_cast<void *>(kept_cb), 0));
    YMRA_VSD_CFG cfg{};
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_CFG, &cfg, 0));
    EXPECT_EQ(tx_cb, cfg.tx_cb);
    EXPECT_EQ(channel_handler, cfg.channel_cb);
    EXPECT_EQ(kept_cb, cfg.third_cb);
    EXPECT_EQ(kept_cb, cfg.fourth_cb);
    EXPECT_EQ(nullptr, cfg.ioctl_ind_cb);
    m2m_vsd_tx_cb_type got = nullptr;
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_TX_CB, &got, 0));
    EXPECT_EQ(tx_cb, got);
    // Overwriting the configuration registers nothing: the device still
    // announces to the callback it was given.
    cfg.tx_cb = other_tx_cb;
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_CFG, &cfg, 0));
    c = nullptr;
    ASSERT_EQ(1u, DSM_APPEND(&c, "d", 1, DSM_SMALL_ITEM_POOL));
    sio_transmit(s, c);
    EXPECT_EQ((std::vector<int>{0, 0}), g_tx);
  });
}

TEST_F(YmraVsd, LinkFlowControlAndReserve) {
  run([](sio_stream_id_type s) {
    YMRA_VSD_HANDLE h = ymra_vsd_init(0);
    ASSERT_NE(nullptr, h);
    // Not linked: flow control cannot be set.
    uint8_t value = 1;
    EXPECT_EQ(-1, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_SET_FLOWCTRL, &value, 0));
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_FLOWCTRL, &value, 0));
    EXPECT_EQ(0, value);
    // A command given before the link reaches the port the selector names.
    sio_ioctl_param_type p{};
    sio_ioctl(s, SIO_IOCTL_DSR_ON, &p);
    uint8_t selector = 9;
    EXPECT_EQ(-1, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_LINK, &selector, 0x55)) << "no such port";
    selector = 1;
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_LINK, &selector, 0x55));
    sio_port_id_type port = 0;
    uint32_t word = 0;
    ASSERT_TRUE(m2m_vsd_get_linked_phy_dev(0, &port, &word));
    EXPECT_EQ(SIO_PORT_UART_MAIN, port);
    EXPECT_EQ(0x55u, word);
    EXPECT_EQ(std::vector<sio_ioctl_cmd_type>{SIO_IOCTL_DSR_ON}, g_phys);
    uint8_t read = 0;
    ASSERT_EQ(0, ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_LINK, &read, 0));
    EXPECT_EQ(1, read);
    // Reserve: the request, never more than the pool has free.
    const uint32_t free_bytes = m2m_vsd_get_pool_free_size(0);
    ASSERT_GT(free_bytes, 100u);
    EXPECT_EQ(100u, ymra_vsd_reserve(h, 100));
    EXPECT_LE(ymra_vsd_reserve(h, free_bytes * 4), free_bytes);
  });
}

}  // namespace
