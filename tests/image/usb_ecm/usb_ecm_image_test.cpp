// The default composition's vendor network interface in the booted image,
// with the scenario as the PC on the controller model: a response queued
// on control port 0x307 is announced once with RESPONSE_AVAILABLE and
// fetched with GET_ENCAPSULATED_RESPONSE, in two reads when it is longer
// than the host's wLength; an encapsulated command reaches the port's
// owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsm.h"
#include "hsu_al_ecm.h"
#include "hw/usb_dcd.h"
#include "in_process_image.h"
#include "ryx_bridge.h"
#include "sio.h"
#include "usbhost/usb_host.h"
#include "zelt.h"

namespace {

constexpr uint8_t kResponseAvailable = 0x01;
constexpr uint8_t kGetEncapsulatedResponse = 0x01;
constexpr uint8_t kSendEncapsulatedCommand = 0x00;

bool wait_ms() {
  zelt_sleep(1);
  return true;
}

// Everything the notification endpoint holds now (8-byte notifications).
std::vector<std::vector<uint8_t>> notifications(uint8_t ep) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 50; i++) {
    uint8_t n[16];
    int done = 0;
    const int r = hw_usb_host_in(ep, n, sizeof n, &done);
    if (r >= 8) out.emplace_back(n, n + r);
    zelt_sleep(1);
  }
  return out;
}

TEST(UsbEcmImage, ALongResponseComesBackInTwoReadsAfterOneNotification) {
  const int rc = testsupport::run_in_process_image([] {
    hw_usb_host_vbus(1);
    hw_usb_dcd_info bus{};
    for (int i = 0; i < 5000 && !bus.on_bus; i++, zelt_sleep(1)) hw_usb_dcd_get_info(&bus);
    ASSERT_TRUE(bus.on_bus);
    usbhost::Device dev;
    std::string why;
    ASSERT_EQ(usbhost::enumerate(wait_ms, 7, dev, why, wait_ms), 0) << why;
    const usbhost::Function *ecm = nullptr;
    for (const usbhost::Function &f : dev.functions)
      if (f.cls == 0xFF && f.name == "ECM") ecm = &f;
    ASSERT_NE(ecm, nullptr);
    ASSERT_NE(ecm->notify_in, 0);
    const uint8_t iface = ecm->number, notify = ecm->notify_in;
    hsu_al_ecm_state st{};
    for (int i = 0; i < 200 && !st.enabled; i++, zelt_sleep(1)) hsu_al_ecm_state_get(&st);
    ASSERT_EQ(st.enabled, 1);
    ASSERT_EQ(st.state, 3);  // the control bridge has port 0x307 open
    ASSERT_EQ(st.stack_mode, 0);
    const int16_t stream = ryx_rmnet_ctl_get_state()->periph_stream;
    ASSERT_GE(stream, 0);

    // A command from the PC reaches the port's owner.
    const uint32_t commands = st.stats[HSU_AL_ECM_STAT_CTL_RX];
    uint8_t cmd[6] = {1, 2, 3, 4, 5, 6};
    uint32_t len = 0;
    ASSERT_EQ(usbhost::control(wait_ms, 0x21, kSendEncapsulatedCommand, 0, iface, sizeof cmd, cmd, &len), 0);
    for (int i = 0; i < 200 && st.stats[HSU_AL_ECM_STAT_CTL_RX] == commands; i++, zelt_sleep(1))
      hsu_al_ecm_state_get(&st);
    EXPECT_EQ(st.stats[HSU_AL_ECM_STAT_CTL_RX], commands + 1);

    // A 300-byte response from the port's owner.
    std::vector<uint8_t> response(300);
    for (size_t i = 0; i < response.size(); i++) response[i] = static_cast<uint8_t>(i * 7 + 1);
    dsm_item_type *pkt = nullptr;
    ASSERT_EQ(dsm_append(&pkt, response.data(), response.size(), DSM_LARGE_ITEM_POOL, __FILE__, __LINE__),
              response.size());
    (void)notifications(notify);  // whatever came before
    sio_control_transmit(stream, pkt);
    const auto seen = notifications(notify);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][0], 0xA1);
    EXPECT_EQ(seen[0][1], kResponseAvailable);
    EXPECT_EQ(seen[0][4], iface);

    // wLength 200: the first 200 bytes, then the last 100.
    std::vector<uint8_t> got(200), rest(200);
    ASSERT_EQ(usbhost::control(wait_ms, 0xA1, kGetEncapsulatedResponse, 0, iface, 200, got.data(), &len), 0);
    ASSERT_EQ(len, 200u);
    ASSERT_EQ(usbhost::control(wait_ms, 0xA1, kGetEncapsulatedResponse, 0, iface, 200, rest.data(), &len), 0);
    ASSERT_EQ(len, 100u);
    got.insert(got.end(), rest.begin(), rest.begin() + 100);
    EXPECT_EQ(got, response);
    // Nothing more is announced, and a further read finds no response.
    EXPECT_TRUE(notifications(notify).empty());
    ASSERT_EQ(usbhost::control(wait_ms, 0xA1, kGetEncapsulatedResponse, 0, iface, 200, rest.data(), &len), 0);
    EXPECT_EQ(len, 0u);
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
