// The modem's end of the packet pipe, driven as the module's driver drives
// it: frames with the 4-byte multiplexing header put on a link's transmit
// ring and the doorbell rung; what the bridge sends back arrives framed
// on the receive ring; the status block carries the link's plan.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "hw/hw.h"
#include "hw/pkt_pipe.h"
#include "hw/pkt_ring.h"
#include "modem/modem_net.h"
#include "modem_internal.h"

namespace {

constexpr uint32_t kLink = 1;

uint8_t *mem(uint32_t offset) {
  return static_cast<uint8_t *>(hw_phys_ptr(HW_PKT_PIPE_LINK_AREA(kLink) + offset, HW_PKT_RING_HEADER_BYTES));
}

void send_frame(const std::vector<uint8_t> &frame) {
  ASSERT_EQ(hw_pkt_ring_put(mem(HW_PKT_PIPE_TX_RING), frame.data(), static_cast<uint32_t>(frame.size())), 0);
  hw_write32(HW_PKT_PIPE_REG_BASE + HW_PKT_PIPE_DOORBELL, 1u << kLink);
}

std::vector<uint8_t> framed(uint8_t pad, uint8_t channel, uint16_t padded, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> f = {pad, channel, uint8_t(padded >> 8), uint8_t(padded)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The next record of the receive ring, waiting up to 5 s of host time.
std::vector<uint8_t> receive() {
  std::vector<uint8_t> buf(HW_PKT_PIPE_SLOT_BYTES);
  for (int i = 0; i < 500; i++) {
    const int32_t n = hw_pkt_ring_take(mem(HW_PKT_PIPE_RX_RING), buf.data(), static_cast<uint32_t>(buf.size()));
    if (n >= 0) return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST(ModemNetPipe, FramesBothWaysCarryTheMultiplexingHeaderAndBadOnesAreCounted) {
  std::string error;
  ASSERT_TRUE(modem_net::configure(static_cast<int>(kLink), "echo", error)) << error;
  modem_internal::net_pipe_start(true);
  ASSERT_EQ(modem_net::start(), 0);

  // Link up: the status block holds the echo backend's plan.
  const uint8_t *st = mem(HW_PKT_PIPE_STATUS);
  EXPECT_EQ(hw_pkt_ring_load(st + HW_PKT_PIPE_ST_STATE), 1u);
  EXPECT_EQ(hw_pkt_ring_load(st + HW_PKT_PIPE_ST_ADDRESS), 0x0A630102u);  // 10.99.1.2
  EXPECT_EQ(hw_pkt_ring_load(st + HW_PKT_PIPE_ST_MTU), 1500u);
  const uint32_t gen = hw_pkt_ring_load(st + HW_PKT_PIPE_ST_GENERATION);

  // A 1,499-byte packet travels with one pad byte and the length 1,500,
  // both ways; the bridge sees the packet without header or pad.
  std::vector<uint8_t> ip(1499);
  for (size_t i = 0; i < ip.size(); i++) ip[i] = uint8_t(i * 7);
  std::vector<uint8_t> padded = ip;
  padded.push_back(0);
  send_frame(framed(1, kLink + 1, 1500, padded));
  const std::vector<uint8_t> back = receive();
  ASSERT_EQ(back.size(), 1504u);
  EXPECT_EQ(back, framed(1, kLink + 1, 1500, padded));
  EXPECT_EQ(modem_net::stats(static_cast<int>(kLink)).tx_bytes, 1499u);

  // Frames whose header does not describe them are dropped and counted.
  const std::vector<uint8_t> body(8, 0x45);
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 2, 0},                           // shorter than a header
      framed(0, kLink + 2, 8, body),       // another link's channel
      framed(0, 0, 8, body),               // channel 0
      framed(0, kLink + 1, 12, body),      // longer than the frame
      framed(0, kLink + 1, 6, body),       // not a multiple of 4
      framed(4, kLink + 1, 8, body),       // more than 3 pad bytes
  };
  for (const auto &f : bad) send_frame(f);
  send_frame(framed(0, kLink + 1, 8, body));  // and a good one after them
  EXPECT_EQ(receive(), framed(0, kLink + 1, 8, body));
  EXPECT_EQ(modem_net::stats(static_cast<int>(kLink)).tx_drops, bad.size());

  // Down: the status block says so with a new generation.
  ASSERT_TRUE(modem_net::link_down(static_cast<int>(kLink), error));
  EXPECT_EQ(hw_pkt_ring_load(st + HW_PKT_PIPE_ST_STATE), 0u);
  EXPECT_EQ(hw_pkt_ring_load(st + HW_PKT_PIPE_ST_GENERATION), gen + 1);
  modem_net::stop();
}

}  // namespace
