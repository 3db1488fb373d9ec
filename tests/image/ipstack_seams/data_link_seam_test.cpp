// The data-link driver over the packet pipe in the booted image: a data
// call the modem puts on link 2 brings "rmnet_data1" up with the link's
// plan and down again; frames the modem puts on the receive ring are checked as the
// multiplexing header says (short ones and channels naming no data link
// are dropped and counted); the module's answers leave framed so the
// modem's end finds the exact packet (a 1,499-byte one with one pad byte).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/pkt_pipe.h"
#include "in_process_image.h"
#include "inet_checksum.h"
#include "ipstack.h"
#include "dss.h"
#include "modem/modem_control.h"
#include "modem/modem_net.h"
#include "run/control.h"
#include "net_if.h"
#include "net_link_seams.h"
#include "timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLink = 1;  // the echo backend's plan: 10.99.1.2/30, gateway 10.99.1.1

uint32_t net_order(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, x, 4);
  return v;
}

// An echo request of `total` bytes from the gateway to the module.
Bytes echo_request(size_t total) {
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 1;
  const uint8_t src[4] = {10, 99, 1, 1}, dst[4] = {10, 99, 1, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint16_t c = testsupport::inet_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  p[20] = 8;
  for (size_t i = 28; i < total; i++) p[i] = uint8_t(i);
  c = testsupport::inet_checksum(p.data() + 20, total - 20);
  p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
  return p;
}

int put(const Bytes &header, const Bytes &body) {
  return hw_pkt_pipe_far_put(kLink, header.data(), static_cast<uint32_t>(header.size()), body.data(),
                             static_cast<uint32_t>(body.size()));
}

void on_event(dss_hndl, void *, int, dss_evt_payload_t *) {}

TEST(DataLinkSeam, CallFramesAndAnswersOverThePacketPipe) {
  std::string error;
  ASSERT_TRUE(modem_net::configure(static_cast<int>(kLink), "echo", error)) << error;
  modem_register_control_commands();
  ASSERT_EQ(testsupport::run_in_process_image([] {
              // A call on the link: its plan is the interface's.
              ASSERT_EQ(control::execute("modem apn link seam 2"), "{\"ok\":true}");
              dss_hndl h = 0;
              for (int i = 0; i < 200 && dss_get_data_srvc_hndl(on_event, nullptr, &h) != 0; i++) time_sleep_ms(10);
              ASSERT_NE(h, 0u);
              const char apn[] = "seam";
              dss_call_param_value_t v{apn, sizeof apn - 1};
              ASSERT_EQ(dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_APN_NAME_E, &v), 0);
              ASSERT_EQ(dss_start_data_call(h), 0);
              net_if_info info{};
              for (int i = 0; i < 100 && (net_if_info_get(kLink, &info) != 0 || info.oper != 1); i++)
                time_sleep_ms(10);
              EXPECT_EQ(info.oper, 1u);
              EXPECT_EQ(info.ip_addr, net_order(10, 99, 1, 2));
              EXPECT_EQ(info.gateway, net_order(10, 99, 1, 1));

              // Short records and channels that name no data link: dropped.
              const uint32_t drops = rmnet_rx_drops();
              const Bytes ip = echo_request(1499);
              EXPECT_EQ(put({0, 2, 0}, {0}), 0);           // 4 bytes
              EXPECT_EQ(put({1, 0, 0x05, 0xDC}, ip), 0);   // channel 0
              EXPECT_EQ(put({1, 6, 0x05, 0xDC}, ip), 0);   // channel 6
              time_sleep_ms(50);
              EXPECT_EQ(rmnet_rx_drops() - drops, 3u);

              // A 1,499-byte echo with its pad byte: answered, and the answer
              // reaches the bridge as exactly 1,499 bytes. (The echo backend
              // sends the answer back; the module forwards it to the gateway
              // again until its TTL runs out, each time the same 1,499 bytes.)
              Bytes padded = ip;
              padded.push_back(0);
              EXPECT_EQ(put({1, kLink + 1, 0x05, 0xDC}, padded), 0);
              for (int i = 0; i < 100 && modem_net::stats(kLink).tx_packets == 0; i++) time_sleep_ms(10);
              const modem_net::Stats st = modem_net::stats(kLink);
              EXPECT_GE(st.tx_packets, 1u);
              EXPECT_EQ(st.tx_bytes, 1499u * st.tx_packets);
              EXPECT_EQ(st.tx_drops, 0u);

              // Down: the interface's IPv4 configuration goes.
              EXPECT_EQ(control::execute("modem call drop seam"), "{\"ok\":true}");
              for (int i = 0; i < 100 && (net_if_info_get(kLink, &info), info.ip_addr != 0); i++) time_sleep_ms(10);
              EXPECT_EQ(info.ip_addr, 0u);
              dss_rel_data_srvc_hndl(h);
            }),
            0);
  modem_net::stop();
}

}  // namespace
