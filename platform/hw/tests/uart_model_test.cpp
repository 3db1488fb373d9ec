// UART core model: registers, FIFOs, flow control, break, loopback and the
// host side, driven through the register window as firmware would.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host_pty.h"
#include "hw/bam.h"
#include "hw/clock_ctrl.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "hw/uart.h"
#include "run/control.h"

namespace {

constexpr uint32_t kBase = HW_UART0_BASE;
constexpr int kPort = 1;

uint32_t rd(uint32_t off) { return hw_read32(kBase + off); }
void wr(uint32_t off, uint32_t v) { hw_write32(kBase + off, v); }
void cmd(uint32_t code) { wr(HW_UART_CMD, code); }

hw_uart_info info() {
  hw_uart_info i{};
  hw_uart_get_info(kPort, &i);
  return i;
}
uint32_t rx_count() { return info().rx_count; }
uint32_t tx_count() { return info().tx_count; }
uint32_t fill_words(uint32_t v) { return (v & 0x7Fu) | (v >> 14) << 7; }

// One byte into the transmit FIFO: a one-byte transfer of one word.
void put(uint8_t b) {
  wr(HW_UART_TX_XFER, 1);
  wr(HW_UART_TX_FIFO, b);
}

// The receive FIFO's ready words, as bytes (a short word counts the bytes
// the snapshot says are left).
std::string take_words(uint32_t bytes) {
  std::string got;
  for (uint32_t w = fill_words(rd(HW_UART_RX_FILL)); w && got.size() < bytes; w--) {
    const uint32_t v = rd(HW_UART_RX_FIFO);
    for (uint32_t i = 0; i < 4 && got.size() < bytes; i++) got += (char)(v >> (8 * i));
  }
  return got;
}

bool wait_until(const std::function<bool()> &cond, int ms = 2000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class UartModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    // 115200 bits per second from the 7.3728 MHz fixed clock.
    wr(HW_UART_BAUD, 64);
  }
  void TearDown() override { hw_uart_shutdown(); }
  // Both directions on, with flow control and loopback as HW_UART_CTRL_*
  // name them; the automatic RFR level in bytes.
  void enable(uint32_t extra, uint32_t rfr_level = HW_UART_FIFO_WORDS * 2) {
    wr(HW_UART_FLOW, ((extra & HW_UART_CTRL_CTS_FLOW) ? HW_UART_FLOW_CTS : 0) |
                         ((extra & HW_UART_CTRL_AUTO_RFR) ? HW_UART_FLOW_AUTO_RFR : 0) | (rfr_level / 4 - 1));
    wr(HW_UART_FORMAT, (extra & HW_UART_CTRL_LOOPBACK) ? HW_UART_FORMAT_LOOPBACK : 0);
    if (extra & HW_UART_CTRL_RFR) cmd(HW_UART_CMD_RFR_ASSERT);
    cmd(HW_UART_CMD_RX_ENABLE);
    cmd(HW_UART_CMD_TX_ENABLE);
  }
};

TEST_F(UartModel, RegistersReadBackAndFifoSizes) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "tcp:0"), 0);  // no pty needed for this one
  wr(HW_UART_FORMAT, 0x30);
  wr(HW_UART_RX_WM, 11);
  wr(HW_UART_TX_WM, 2);
  wr(0x1A4, 0x1234);  // a register that only keeps its value
  EXPECT_EQ(rd(HW_UART_FORMAT), 0x30u);
  EXPECT_EQ(rd(HW_UART_RX_WM), 11u);
  EXPECT_EQ(rd(0x1A4), 0x1234u);
  EXPECT_EQ(rd(HW_UART_FIFO_SIZE), HW_UART_FIFO_WORDS_LOG2);
  EXPECT_EQ(rd(HW_UART_TX_DEPTH), HW_UART_TX_DEPTH_DEFAULT);
  wr(HW_UART_VIEWPORT, 0x4201);
  EXPECT_EQ(rd(HW_UART_VIEWPORT), 0x4200u) << "a viewport write completes at once";
  hw_uart_info i{};
  ASSERT_EQ(hw_uart_get_info(kPort, &i), 0);
  EXPECT_EQ(i.rate, 115200u);
  // Empty transmitter: ready and empty, TXLEV level-true.
  EXPECT_TRUE(rd(HW_UART_SR) & HW_UART_SR_TXEMT);
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_TXLEV);
  EXPECT_EQ(hw_uart_get_info(0, &i), -1);
  EXPECT_EQ(hw_uart_configure_host(HW_UART_COUNT + 1, "pty"), -1);
  EXPECT_EQ(hw_uart_configure_host(kPort, "serial"), -1);
  EXPECT_EQ(hw_uart_configure_host(kPort, "tcp:notaport"), -1);
}

// With its branch clock running, the core takes its input clock from the
// clock controller (sampled when the divider is written); with the branch
// off it falls back to the board's fixed clock.
TEST_F(UartModel, RateFollowsTheBranchClock) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "tcp:0"), 0);
  const uint32_t cbcr = HW_GCC_BASE + 0x203C, cmd = HW_GCC_BASE + 0x2044;
  hw_write32(cmd + 4, 1);  // crystal, divide by one: 19.2 MHz
  hw_write32(cmd, 1);
  hw_write32(cbcr, 1);
  hw_clock_state s{};
  ASSERT_EQ(hw_clock_get("gcc_blsp1_uart1_apps_clk", &s), 0);
  ASSERT_TRUE(s.on);
  ASSERT_EQ(s.hz, 19200000u);
  hw_uart_info i{};
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.rate, 115200u) << "the branch is taken when the divider is written";
  wr(HW_UART_BAUD, 16);
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.clock_hz, 19200000u);
  EXPECT_EQ(i.rate, 1200000u);
  hw_uart_register_control_commands();
  const std::string out = control::execute("uart 1 info");
  EXPECT_NE(out.find("\"rate\":1200000,\"clock_hz\":19200000"), std::string::npos) << out;
  hw_write32(cbcr, 0);
  wr(HW_UART_BAUD, 64);
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.rate, 115200u);
}

TEST_F(UartModel, LoopbackReturnsTransmittedBytesAndRaisesWatermark) {
  enable(HW_UART_CTRL_LOOPBACK | HW_UART_CTRL_AUTO_RFR);
  wr(HW_UART_RX_WM, 1);  // above one word
  // A stale timeout of 10000 characters: nothing goes stale until it is cut.
  wr(HW_UART_STALE, (10000u & 0x1Fu) | (10000u >> 5) << 7);
  wr(HW_UART_IMR, HW_UART_IRQ_RXLEV);
  const uint32_t raised = hw_intc_raise_count(HW_UART0_IRQ);
  wr(HW_UART_TX_XFER, 9);
  for (const char *w : {"hell", "o wo", "r"}) {
    uint32_t v = 0;
    for (uint32_t i = 0; w[i]; i++) v |= (uint32_t)(uint8_t)w[i] << (8 * i);
    wr(HW_UART_TX_FIFO, v);
  }
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_TXREADY) << "the transfer's bytes are all in";
  ASSERT_TRUE(wait_until([] { return rx_count() == 9; }));
  EXPECT_GT(hw_intc_raise_count(HW_UART0_IRQ), raised);
  EXPECT_EQ(fill_words(rd(HW_UART_RX_FILL)), 2u) << "the ninth byte still packs";
  // The stale event pushes the short word and freezes the snapshot.
  wr(HW_UART_STALE, 4);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_ISR) & HW_UART_IRQ_RXSTALE) != 0; }));
  EXPECT_EQ(fill_words(rd(HW_UART_RX_FILL)), 3u);
  EXPECT_EQ(rd(HW_UART_SNAP), 9u);
  EXPECT_EQ(take_words(9), "hello wor");
  EXPECT_EQ(rx_count(), 0u);
  EXPECT_FALSE(rd(HW_UART_ISR) & HW_UART_IRQ_RXLEV);
  EXPECT_EQ(rd(HW_UART_RX_FIFO), 0u) << "an empty FIFO reads 0";
}

TEST_F(UartModel, BurstPastFifoDepthOverrunsOnlyWithoutRfrFlow) {
  // RFR held asserted by hand: the far end keeps sending into a full FIFO.
  enable(HW_UART_CTRL_RFR);
  constexpr uint32_t kFifo = (HW_UART_FIFO_WORDS - HW_UART_TX_DEPTH_DEFAULT) * 4;
  constexpr uint32_t kBurst = kFifo + 36;
  std::string burst(kBurst, 'x');
  ASSERT_EQ(hw_uart_inject_rx(kPort, burst.data(), burst.size()), 0);
  ASSERT_TRUE(wait_until([] {
    hw_uart_info i{};
    hw_uart_get_info(kPort, &i);
    return i.rx_bytes == kBurst;
  }));
  EXPECT_EQ(rx_count(), kFifo);
  EXPECT_TRUE(rd(HW_UART_SR) & HW_UART_SR_RXFULL);
  EXPECT_EQ(rd(HW_UART_SNAP), kFifo) << "the snapshot counts the bytes kept";
  EXPECT_TRUE(rd(HW_UART_SR) & HW_UART_SR_OVERRUN);
  EXPECT_EQ(info().overruns, 36u);
  wr(HW_UART_CMD, HW_UART_CMD_RESET_ERROR);
  EXPECT_FALSE(rd(HW_UART_SR) & HW_UART_SR_OVERRUN);

  // Automatic RFR: the far end stops at the threshold and nothing is lost.
  wr(HW_UART_CMD, HW_UART_CMD_RESET_RX);
  enable(HW_UART_CTRL_AUTO_RFR, 60);
  ASSERT_EQ(hw_uart_inject_rx(kPort, burst.data(), burst.size()), 0);
  ASSERT_TRUE(wait_until([] { return rx_count() == 60; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rx_count(), 60u);
  EXPECT_FALSE(rd(HW_UART_SR) & HW_UART_SR_RFR);
  uint32_t taken = 0;
  ASSERT_TRUE(wait_until([&] {
    taken += (uint32_t)take_words(UINT32_MAX).size();
    return taken == kBurst;
  }));
  EXPECT_EQ(info().overruns, 36u);  // unchanged since the first burst
}

TEST_F(UartModel, StaleTimerFiresWhenTheLineGoesIdleBelowWatermark) {
  enable(HW_UART_CTRL_AUTO_RFR);
  wr(HW_UART_RX_WM, 11);
  wr(HW_UART_IMR, HW_UART_IRQ_RXSTALE | HW_UART_IRQ_RXLEV);
  hw_uart_inject_rx(kPort, "abc", 3);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_ISR) & HW_UART_IRQ_RXSTALE) != 0; }));
  EXPECT_FALSE(rd(HW_UART_ISR) & HW_UART_IRQ_RXLEV);
  EXPECT_EQ(rd(HW_UART_SNAP), 3u);
  EXPECT_EQ(rd(HW_UART_MISR), HW_UART_IRQ_RXSTALE | (rd(HW_UART_ISR) & HW_UART_IRQ_RXLEV));
  // Bytes after the stale event belong to the next transfer: the short
  // word stays as it was and the snapshot stays frozen.
  hw_uart_inject_rx(kPort, "de", 2);
  ASSERT_TRUE(wait_until([] { return rx_count() == 5; }));
  EXPECT_EQ(rd(HW_UART_SNAP), 3u);
  EXPECT_EQ(take_words(3), "abc");
  cmd(HW_UART_CMD_RESET_STALE);
  EXPECT_EQ(rd(HW_UART_SNAP), 2u);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_ISR) & HW_UART_IRQ_RXSTALE) != 0; }))
      << "the next transfer's bytes arm a new timeout";
  EXPECT_EQ(take_words(2), "de");
  cmd(HW_UART_CMD_RESET_STALE);
  EXPECT_FALSE(rd(HW_UART_ISR) & HW_UART_IRQ_RXSTALE);
  EXPECT_EQ(rd(HW_UART_SNAP), 0u);
}

TEST_F(UartModel, CtsFlowHoldsTheTransmitter) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "tcp:0"), 0);
  enable(HW_UART_CTRL_CTS_FLOW);
  hw_uart_set_cts(kPort, 0);
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_CTS_CHANGE);
  for (int k = 0; k < 10; k++) put('a' + k);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tx_count(), 10u);
  EXPECT_FALSE(rd(HW_UART_SR) & HW_UART_SR_CTS);
  hw_uart_set_cts(kPort, 1);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_SR) & HW_UART_SR_TXEMT) != 0; }));
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_TXEMPTY);
  hw_uart_info i{};
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.tx_bytes, 10u);
}

TEST_F(UartModel, TransferCountRaisesTxReadyAndFullFifoDropsWrites) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "tcp:0"), 0);
  enable(HW_UART_CTRL_CTS_FLOW);
  hw_uart_set_cts(kPort, 0);
  wr(HW_UART_TX_XFER, 9);
  for (int k = 0; k < 2; k++) wr(HW_UART_TX_FIFO, 0x61616161u);
  EXPECT_FALSE(rd(HW_UART_ISR) & HW_UART_IRQ_TXREADY);
  wr(HW_UART_TX_FIFO, 0x61u);  // the transfer's last byte, alone in its word
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_TXREADY);
  // Each word of an unarmed transfer carries four bytes; a full FIFO drops
  // the words written past its depth.
  wr(HW_UART_TX_DEPTH, 16);
  for (uint32_t k = 0; k < 20; k++) wr(HW_UART_TX_FIFO, 0x62626262u);
  EXPECT_EQ(fill_words(rd(HW_UART_TX_FILL)), 16u);
  EXPECT_EQ(tx_count(), 9 + 13 * 4u);
  EXPECT_FALSE(rd(HW_UART_SR) & HW_UART_SR_TXRDY);
  wr(HW_UART_CMD, HW_UART_CMD_RESET_TX);
  EXPECT_EQ(tx_count(), 0u);
}

TEST_F(UartModel, BreakBothWays) {
  enable(HW_UART_CTRL_AUTO_RFR);
  wr(HW_UART_IMR, HW_UART_IRQ_RXBREAK_START | HW_UART_IRQ_RXBREAK_END);
  const uint32_t raised = hw_intc_raise_count(HW_UART0_IRQ);
  hw_uart_set_break(kPort, 1);
  EXPECT_TRUE(rd(HW_UART_SR) & HW_UART_SR_RX_BREAK);
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_RXBREAK_START);
  EXPECT_EQ(hw_intc_raise_count(HW_UART0_IRQ), raised + 1);
  // Bytes from the far end wait while it holds the line in break.
  hw_uart_inject_rx(kPort, "z", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rx_count(), 0u);
  hw_uart_set_break(kPort, 0);
  EXPECT_TRUE(rd(HW_UART_ISR) & HW_UART_IRQ_RXBREAK_END);
  ASSERT_TRUE(wait_until([] { return rx_count() == 1; }));

  wr(HW_UART_CMD, HW_UART_CMD_BREAK_START);
  put('q');
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  hw_uart_info i{};
  hw_uart_get_info(kPort, &i);
  EXPECT_TRUE(i.tx_break);
  EXPECT_EQ(i.breaks_sent, 1u);
  EXPECT_EQ(i.tx_count, 1u);  // the transmitter holds its byte during a break
  wr(HW_UART_CMD, HW_UART_CMD_BREAK_STOP);
  ASSERT_TRUE(wait_until([] { return tx_count() == 0; }));
}

TEST_F(UartModel, PtyCarriesBytesBothWays) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "pty"), 0);
  const std::string path = hw_uart_host_path(kPort);
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  int fd = testsupport::open_raw_pty(path.c_str(), 0);
  ASSERT_GE(fd, 0);
  enable(HW_UART_CTRL_AUTO_RFR);

  ASSERT_EQ(write(fd, "ping", 4), 4);
  ASSERT_TRUE(wait_until([] { return rx_count() == 4; }));
  EXPECT_EQ(take_words(4), "ping");

  for (char ch : std::string("pong\r\n")) put((uint8_t)ch);
  std::string back;
  ASSERT_TRUE(wait_until([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) back.append(buf, (size_t)n);
    }
    return back.size() >= 6;
  }));
  EXPECT_EQ(back, "pong\r\n");
  close(fd);
}

TEST_F(UartModel, ControlCommandsSetLinesAndReport) {
  hw_uart_register_control_commands();
  enable(HW_UART_CTRL_AUTO_RFR);
  std::string r = control::execute("uart 1 cts 0");
  EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("\"cts\":0"), std::string::npos) << r;
  r = control::execute("uart 1 dtr 1");
  EXPECT_NE(r.find("\"dtr\":1"), std::string::npos) << r;
  EXPECT_EQ(hw_gpio_level(49), 0);  // DTR asserted: its pin reads low
  control::execute("uart 1 dtr 0");
  EXPECT_EQ(hw_gpio_level(49), 1);
  // The third core's far end has a DTR wire of its own, asserted from
  // power-on; the first core's pins are not touched by it.
  EXPECT_EQ(hw_gpio_level(53), 0);
  r = control::execute("uart 3 dtr 0");
  EXPECT_NE(r.find("\"dtr\":0"), std::string::npos) << r;
  EXPECT_EQ(hw_gpio_level(53), 1);
  EXPECT_EQ(hw_gpio_level(49), 1);
  control::execute("uart 3 dtr 1");
  EXPECT_EQ(hw_gpio_level(53), 0);
  r = control::execute("uart 1 break 1");
  EXPECT_TRUE(rd(HW_UART_SR) & HW_UART_SR_RX_BREAK);
  control::execute("uart 1 break 0");
  r = control::execute("uart 1 send AT");
  EXPECT_NE(r.find("\"sent\":3"), std::string::npos) << r;
  ASSERT_TRUE(wait_until([] { return rx_count() == 3; }));
  r = control::execute("uart 1 info");
  EXPECT_NE(r.find("\"rx_bytes\":3"), std::string::npos) << r;
  for (const char *bad : {"uart", "uart 9 info", "uart 1 dtr 7", "uart 1 jump", "gpio 500"}) {
    r = control::execute(bad);
    EXPECT_NE(r.find("\"ok\":false"), std::string::npos) << bad << " -> " << r;
  }
  r = control::execute("gpio 28 1");
  EXPECT_NE(r.find("\"level\":1"), std::string::npos) << r;
}

// Bytes move by wire time, not by the host thread's wakes: whoever looks
// after the wire time has passed finds every byte due, both ways, and the
// rate the firmware programs is the rate of the wire.
TEST_F(UartModel, EveryByteDueByWireTimeHasMoved) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "tcp:0"), 0);  // no far end: output is not heard
  enable(HW_UART_CTRL_AUTO_RFR);
  const std::string in(40, 'r');
  ASSERT_EQ(hw_uart_inject_rx(kPort, in.data(), in.size()), 0);
  for (int k = 0; k < 64; k++) put('t');
  // 64 characters are 5.6 ms at 115200 bits per second.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rx_count(), 40u);
  EXPECT_EQ(tx_count(), 0u);
  hw_uart_info i{};
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.tx_bytes, 64u);
  EXPECT_EQ(i.rx_bytes, 40u);

  wr(HW_UART_BAUD, 8);  // 921,600 bits per second
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.rate, 921600u);
}

// A host that stops reading holds the transmitter once the bytes waiting
// for it reach their bound: nothing the firmware sent is lost, and all of
// it arrives in order once the host reads again.
TEST_F(UartModel, ASlowHostReaderHoldsTheTransmitterAndLosesNothing) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "pty"), 0);
  int fd = testsupport::open_raw_pty(hw_uart_host_path(kPort), O_NONBLOCK);
  ASSERT_GE(fd, 0);
  wr(HW_UART_BAUD, 8);  // 921,600 bits per second
  enable(0);
  std::string sent(192 * 1024, '\0');
  for (size_t k = 0; k < sent.size(); k++) sent[k] = (char)(k * 7 + k / 251);
  std::thread firmware([&] {
    size_t k = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (k < sent.size() && std::chrono::steady_clock::now() < end) {
      if (rd(HW_UART_SR) & HW_UART_SR_TXRDY)
        put((uint8_t)sent[k++]);
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // The wire would carry all of it in 2.1 s; the host's buffers hold far
  // less, so the transmitter comes to hold bytes it does not move (however
  // slowly the firmware's thread gets to run on a loaded machine).
  hw_uart_info i{};
  uint64_t before = ~uint64_t{0};
  EXPECT_TRUE(wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hw_uart_get_info(kPort, &i);
        const bool held = i.tx_bytes == before && !(rd(HW_UART_SR) & HW_UART_SR_TXEMT);
        before = i.tx_bytes;
        return held;
      },
      15000));
  EXPECT_LT(i.tx_bytes, sent.size());
  EXPECT_FALSE(rd(HW_UART_SR) & HW_UART_SR_TXEMT);
  std::string got;
  ASSERT_TRUE(wait_until(
      [&] {
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        return got.size() >= sent.size();
      },
      20000));
  firmware.join();
  EXPECT_TRUE(got == sent) << got.size();
  close(fd);
}

// The first core's DMA through the serial block's BAM, driven as the BAM
// driver would: received bytes stream into the posted buffers in order and
// complete each full one; with every posted buffer full they wait in the
// FIFO (RFR drops at its threshold), a newly posted buffer takes them, and
// the flush ends a partly filled transfer (EOT, its size written back).
// Transmit buffers are fed into the FIFO, a second one waiting until the
// first is in, and transmit-ready counts the bytes fed.
class UartDma : public UartModel {
 protected:
  static constexpr uint32_t kPipeRegs = 0x13000, kStride = 0x1000;
  static constexpr uint32_t kDescPa = HW_RAM_BASE + 0x100000, kBufPa = kDescPa + 0x1000;
  void bam_wr(uint32_t pipe, uint32_t r, uint32_t v) { hw_write32(HW_BAM_BLSP_BASE + kPipeRegs + pipe * kStride + r, v); }
  uint32_t bam_rd(uint32_t pipe, uint32_t r) { return hw_read32(HW_BAM_BLSP_BASE + kPipeRegs + pipe * kStride + r); }
  uint32_t desc_pa(uint32_t pipe) { return kDescPa + pipe * 0x100; }
  void pipe_on(uint32_t pipe, bool rx) {
    bam_wr(pipe, 0x81C, desc_pa(pipe));
    bam_wr(pipe, 0x820, 64);
    bam_wr(pipe, 0x000, 0x2 | (rx ? 0x8 : 0));
    posted_[pipe] = 0;
  }
  // Queues a descriptor {pa, size, INT} and rings the doorbell (eight
  // descriptors in the ring).
  void post(uint32_t pipe, uint32_t pa, uint32_t size, bool ring = true) {
    uint32_t *d = static_cast<uint32_t *>(hw_phys_ptr(desc_pa(pipe) + posted_[pipe] % 8 * 8, 8));
    d[0] = pa;
    d[1] = size | 0x80000000u;
    posted_[pipe]++;
    if (ring) bam_wr(pipe, 0x818, posted_[pipe] % 8 * 8);
  }
  uint32_t done_size(uint32_t pipe, uint32_t k) {
    return static_cast<uint32_t *>(hw_phys_ptr(desc_pa(pipe) + k * 8, 8))[1] & 0xFFFFu;
  }
  uint8_t *buf(uint32_t k) { return static_cast<uint8_t *>(hw_phys_ptr(kBufPa + k * 0x100, 0x100)); }
  uint32_t posted_[2] = {0, 0};
};

TEST_F(UartDma, ReceiveStreamsIntoPostedBuffersAndTransmitFeedsTheFifo) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "tcp:0"), 0);  // transmitted bytes leave unheard
  wr(HW_UART_BAUD, 8);  // 921,600 bits per second
  constexpr uint32_t kRx = HW_UART0_BAM_RX_PIPE, kTx = HW_UART0_BAM_TX_PIPE;
  pipe_on(kRx, true);
  pipe_on(kTx, false);
  post(kRx, kBufPa, 100);
  post(kRx, kBufPa + 0x100, 100);
  wr(HW_UART_DMA, HW_UART_DMA_RX | HW_UART_DMA_TX);
  wr(HW_UART_IMR, HW_UART_IRQ_RXSTALE);
  enable(HW_UART_CTRL_AUTO_RFR, 40);
  std::string in(260, '\0');
  for (size_t k = 0; k < in.size(); k++) in[k] = (char)(k * 13 + 5);
  ASSERT_EQ(hw_uart_inject_rx(kPort, in.data(), in.size()), 0);
  // Both buffers fill; the far end stops at the threshold with the rest held.
  ASSERT_TRUE(wait_until([&] { return bam_rd(kRx, 0x800) == 16 && rx_count() == 40; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rx_count(), 40u);
  EXPECT_FALSE(rd(HW_UART_SR) & HW_UART_SR_RFR);
  EXPECT_EQ(done_size(kRx, 0), 100u);
  EXPECT_EQ(done_size(kRx, 1), 100u);
  EXPECT_EQ(std::memcmp(buf(0), in.data(), 100), 0);
  EXPECT_EQ(std::memcmp(buf(1), in.data() + 100, 100), 0);
  EXPECT_TRUE(bam_rd(kRx, 0x010) & HW_BAM_PIPE_IRQ_DESC);
  bam_wr(kRx, 0x014, ~0u);
  // A new buffer takes the FIFO's bytes and the rest of the line. (The
  // line went quiet while held back: the stale timer fired meanwhile.)
  wr(HW_UART_CMD, HW_UART_CMD_RESET_STALE);
  post(kRx, kBufPa + 0x200, 100);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_ISR) & HW_UART_IRQ_RXSTALE) != 0; }));
  EXPECT_EQ(rx_count(), 0u);
  EXPECT_EQ(bam_rd(kRx, 0x800), 16u);  // partly filled: not complete yet
  wr(HW_UART_CMD, HW_UART_CMD_RX_DMA_FLUSH);
  EXPECT_EQ(bam_rd(kRx, 0x800), 24u);
  EXPECT_EQ(done_size(kRx, 2), 60u);
  EXPECT_TRUE(bam_rd(kRx, 0x010) & HW_BAM_PIPE_IRQ_EOT);
  EXPECT_EQ(std::memcmp(buf(2), in.data() + 200, 60), 0);
  wr(HW_UART_CMD, HW_UART_CMD_RX_DMA_FLUSH);  // nothing in the transfer: nothing ends
  EXPECT_EQ(bam_rd(kRx, 0x800), 24u);
  hw_uart_info i{};
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.overruns, 0u);

  // Two 150-byte transmit buffers at once: the second waits for the first.
  for (uint32_t k = 0; k < 300; k++) buf(4)[k % 0x100] = (uint8_t)k;
  cmd(HW_UART_CMD_RESET_TX_IRQ);
  wr(HW_UART_TX_XFER, 300);
  post(kTx, kBufPa + 0x400, 150, false);
  post(kTx, kBufPa + 0x400, 150);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_ISR) & HW_UART_IRQ_TXREADY) != 0; }));
  EXPECT_EQ(bam_rd(kTx, 0x800), 16u);
  ASSERT_TRUE(wait_until([] { return (rd(HW_UART_SR) & HW_UART_SR_TXEMT) != 0; }));
  hw_uart_get_info(kPort, &i);
  EXPECT_EQ(i.tx_bytes, 300u);
}

// Every transmit buffer handed over reaches the host, with nothing else
// going on. At 4 Mbit/s a short buffer may be all on the wire by the time
// the core has taken it: the host thread, asleep with no deadline, must
// still be woken for the bytes, or they wait for the next traffic (the
// last answer of a session would never arrive).
TEST_F(UartDma, EveryTransmitBufferReachesAnIdleHost) {
  ASSERT_EQ(hw_uart_configure_host(kPort, "pty"), 0);
  int fd = testsupport::open_raw_pty(hw_uart_host_path(kPort), O_NONBLOCK);
  ASSERT_GE(fd, 0);
  wr(HW_UART_BAUD, 2);  // 3,686,400 bits per second
  constexpr uint32_t kTx = HW_UART0_BAM_TX_PIPE;
  pipe_on(kTx, false);
  wr(HW_UART_DMA, HW_UART_DMA_TX);
  enable(0);
  std::memcpy(buf(0), "\r\nOK\r\n", 6);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    post(kTx, kBufPa, 6);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < 6 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char b[64];
      const ssize_t n = read(fd, b, sizeof b);
      if (n > 0) got.append(b, (size_t)n);
    }
    ASSERT_EQ(got, "\r\nOK\r\n");
  }
  close(fd);
}

}  // namespace
