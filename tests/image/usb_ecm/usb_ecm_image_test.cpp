// The default composition's vendor network interface in the booted image,
// with the scenario as the PC on the controller model: a response queued
// on control port 0x307 is announced once with RESPONSE_AVAILABLE and
// fetched with GET_ENCAPSULATED_RESPONSE, in two reads when it is longer
// than the host's wLength; an encapsulated command reaches the port's
// owner. On the data side, the modem closing the multiplexer channel turns
// the receive flow off and ioctl 8 on the port turns it on again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsm.h"
#include "hsu_al_ecm.h"
#include "hw/usb_dcd.h"
#include "in_process_image.h"
#include "modem/modem_a2.h"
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

// Plugs the PC in, enumerates and finds the network function, enabled
// with both of its ports open, in multiplexer mode.
void plug_in(usbhost::Function &ecm, hsu_al_ecm_state &st) {
  hw_usb_host_vbus(1);
  hw_usb_dcd_info bus{};
  for (int i = 0; i < 5000 && !bus.on_bus; i++, zelt_sleep(1)) hw_usb_dcd_get_info(&bus);
  ASSERT_TRUE(bus.on_bus);
  usbhost::Device dev;
  std::string why;
  ASSERT_EQ(usbhost::enumerate(wait_ms, 7, dev, why, wait_ms), 0) << why;
  const usbhost::Function *found = nullptr;
  for (const usbhost::Function &f : dev.functions)
    if (f.cls == 0xFF && f.name == "ECM") found = &f;
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->notify_in, 0);
  ecm = *found;
  for (int i = 0; i < 200 && !st.enabled; i++, zelt_sleep(1)) hsu_al_ecm_state_get(&st);
  ASSERT_EQ(st.enabled, 1);
  ASSERT_EQ(st.state, 3);  // the control bridge has port 0x307 open
  ASSERT_EQ(st.stack_mode, 0);
}

TEST(UsbEcmImage, ALongResponseComesBackInTwoReadsAfterOneNotification) {
  const int rc = testsupport::run_in_process_image([] {
    usbhost::Function ecm;
    hsu_al_ecm_state st{};
    plug_in(ecm, st);
    if (testing::Test::HasFatalFailure()) return;
    const uint8_t iface = ecm.number, notify = ecm.notify_in;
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

// Frames from the PC go to the modem while the receive flow is on. The
// modem closing the channel turns it off: the read in progress is dropped
// and no further read is posted, so the PC's next frame is not taken.
// Ioctl 8 on the control port turns the flow on and posts a read at once;
// a second ioctl 8 changes nothing.
TEST(UsbEcmImage, InboundFlowOffStopsReceptionAndIoctlEightStartsItAgain) {
  const int rc = testsupport::run_in_process_image([] {
    usbhost::Function ecm;
    hsu_al_ecm_state st{};
    plug_in(ecm, st);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_NE(ecm.bulk_out, 0);
    for (int i = 0; i < 5000 && !st.flow; i++, zelt_sleep(1)) hsu_al_ecm_state_get(&st);
    ASSERT_EQ(st.flow, 1) << "the modem opens the channel";
    std::vector<uint8_t> frame(60);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i + 1);
    auto send = [&] {
      int r = HW_USB_NAK;
      for (int i = 0; i < 200 && r == HW_USB_NAK; i++, zelt_sleep(1))
        r = hw_usb_host_out(ecm.bulk_out, frame.data(), static_cast<uint32_t>(frame.size()), 0);
      return r;
    };
    auto to_modem = [] {
      modem_a2_stats a{};
      modem_a2_stats_get(&a);
      return a.tether_in + a.tether_drops;
    };
    const uint64_t before = to_modem();
    ASSERT_EQ(send(), static_cast<int>(frame.size()));
    for (int i = 0; i < 2000 && to_modem() == before; i++) zelt_sleep(1);
    EXPECT_EQ(to_modem(), before + 1);

    ASSERT_EQ(modem_a2_dmux_close(8), 0);
    for (int i = 0; i < 2000 && st.flow; i++, zelt_sleep(1)) hsu_al_ecm_state_get(&st);
    ASSERT_EQ(st.flow, 0);
    // The read posted before the close still takes frames, which are
    // dropped; then no read is posted and the PC's frames wait.
    const uint32_t drops = st.stats[HSU_AL_ECM_STAT_RX_DROP];
    int taken = 0;
    while (taken <= 8 && send() == static_cast<int>(frame.size())) taken++;
    EXPECT_GE(taken, 1);
    EXPECT_LE(taken, 8) << "no read is posted while the flow is off";
    const uint32_t dropped = drops + static_cast<uint32_t>(taken);
    for (int i = 0; i < 2000 && st.stats[HSU_AL_ECM_STAT_RX_DROP] != dropped; i++, zelt_sleep(1))
      hsu_al_ecm_state_get(&st);
    EXPECT_EQ(st.stats[HSU_AL_ECM_STAT_RX_DROP], dropped) << taken << " taken";
    EXPECT_EQ(st.flow, 0);

    const int16_t stream = ryx_rmnet_ctl_get_state()->periph_stream;
    ASSERT_GE(stream, 0);
    const uint32_t reads = st.stats[HSU_AL_ECM_STAT_RX_DONE];
    sio_ioctl_param_type p{};
    sio_control_ioctl(stream, SIO_IOCTL_RX_FLOW_ON, &p);
    hsu_al_ecm_state_get(&st);
    EXPECT_EQ(st.flow, 1);
    ASSERT_EQ(send(), static_cast<int>(frame.size())) << "ioctl 8 posted a read";
    for (int i = 0; i < 2000 && st.stats[HSU_AL_ECM_STAT_RX_DONE] == reads; i++, zelt_sleep(1))
      hsu_al_ecm_state_get(&st);
    EXPECT_EQ(st.stats[HSU_AL_ECM_STAT_RX_DONE], reads + 1);
    sio_control_ioctl(stream, SIO_IOCTL_RX_FLOW_ON, &p);
    hsu_al_ecm_state_get(&st);
    EXPECT_EQ(st.flow, 1);
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
