// The serial data bridge with the G-Link serial bridge, the virtual serial
// devices and the modem stand-in started in the test: the port map's
// start-up opens give the five devices to the bridge, and the devices' far
// end carries a command to the modem's AT parser and the answer and line
// changes back; the command queue's priority order; the do-not-exceed
// setting file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsr.h"
#include "file_seam.h"
#include "glink.h"
#include "glink_sio.h"
#include "bridge_harness.h"
#include "kernel_harness.h"
#include "m2m_vsd.h"
#include "memheap.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "rdevmap.h"
#include "ryx_bridge.h"
#include "sio.h"
#include "smem.h"

namespace {

// Each case stands for a fresh boot.
using RyxBridge = bridge_harness::BridgeTest;

using namespace bridge_harness;

TEST_F(RyxBridge, VirtualDevicesReachTheModemParserOnTheirOwnChannels) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(0x040C, ryx_bridge_record(3)->modem_port);  // "DATA2"
    // The devices learn which modem data port their record joins them to.
    sio_port_id_type smd = 0;
    ASSERT_TRUE(m2m_vsd_vsd2smd(3, &smd));
    EXPECT_EQ(0x040C, smd);
    uint8_t dev = 0xFF;
    ASSERT_TRUE(m2m_vsd_smd2vsd(0x0415, &dev));
    EXPECT_EQ(1, dev);
    EXPECT_FALSE(m2m_vsd_smd2vsd(0x0402, &dev));
    write(0, "ATV0\r");
    write(3, "AT+CGSN\r");
    ASSERT_TRUE(eventually([] { return g_rx[0] == "0\r" && g_rx[3].find("OK\r\n") != std::string::npos; }))
        << g_rx[0] << "|" << g_rx[3];
    EXPECT_EQ("\r\n356938035643809\r\n\r\nOK\r\n", g_rx[3]);  // record 3's channel kept V1
    // The modem's carrier reaches the device's far end as a line command.
    g_lines.clear();
    write(3, "AT&C0\r");
    ASSERT_TRUE(eventually([] {
      for (auto &l : g_lines)
        if (l.first == 3 && l.second == SIO_IOCTL_DCD_ON) return true;
      return false;
    }));
    // The far end's DTR reaches the modem on the device's channel only.
    modem_channel *data2 = modem_channel_find("DATA2");
    EXPECT_EQ(0u, modem_channel_remote_sigs(data2) & GLINK_SIO_SIG_DTR);
    m2m_vsd_rx_dtr_ind(3, 1);
    EXPECT_TRUE(eventually([&] { return (modem_channel_remote_sigs(data2) & GLINK_SIO_SIG_DTR) != 0; }));
    m2m_vsd_rx_dtr_ind(3, 0);
    EXPECT_TRUE(eventually([&] { return (modem_channel_remote_sigs(data2) & GLINK_SIO_SIG_DTR) == 0; }));
    EXPECT_EQ(0u, modem_channel_remote_sigs(modem_channel_find("DS")) & GLINK_SIO_SIG_DTR);
  }));
}

TEST_F(RyxBridge, UnsolicitedCodeFollowsTheFinalResult) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    write(1, "AT+CEREG=1\r");
    ASSERT_TRUE(eventually([] { return g_rx[1].find("OK") != std::string::npos; }));
    g_rx[1].clear();
    modem_channel *ch = modem_channel_find("DATA11");
    const uint32_t before = modem_channel_rx_packets(ch);
    write(1, "AT+CLAC\r");
    // Raised once the modem has the command: it comes after the answer.
    ASSERT_TRUE(eventually([&] { return modem_channel_rx_packets(ch) > before; }));
    eventually([] { return false; }, 20);  // the packet counts before it is queued
    modem_at_set_registration(5);
    ASSERT_TRUE(eventually([] {
      return g_rx[1].find("+CEREG: 5") != std::string::npos && g_rx[1].find("\r\nOK\r\n") != std::string::npos;
    }));
    const size_t first = g_rx[1].find("\r\n&C\r\n"), ok = g_rx[1].find("\r\nOK\r\n"),
                 urc = g_rx[1].find("\r\n+CEREG: 5\r\n");
    EXPECT_EQ(0u, first);
    EXPECT_LT(ok, urc);
  }));
}

// Dials a data call on device 0 and sends a block of `bytes` through it;
// the modem's far end is its line test, which echoes. The block must come back whole and in order
// (each item's place shows: the bytes are a pseudo-random sequence),
// however the bridge batched it. Leaves the call up and the block in g_rx[0].
void echo_through_call(size_t bytes) {
  modem_at_set_loopback(1);
  write(0, "ATD*99#\r");
  ASSERT_TRUE(eventually([] { return g_rx[0].find("CONNECT") != std::string::npos; })) << g_rx[0];
  g_rx[0].clear();
  std::string block(bytes, '\0');
  uint32_t seed = 1;
  for (char &b : block) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>('a' + (seed >> 16) % 26);  // no escape character
  }
  // The device takes what its pool holds; the rest is offered again as
  // the bridge frees items.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t at = 0; at < block.size() && std::chrono::steady_clock::now() < end;) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(block.size() - at, 4096));
    const uint32_t n = m2m_vsd_rx_usr_data(0, reinterpret_cast<const uint8_t *>(block.data() + at), want);
    at += n;
    if (n < want) zelt_sleep_timetick(kTicksPerMs);
  }
  ASSERT_TRUE(eventually([&] { return g_rx[0].size() >= block.size(); }, 30000)) << g_rx[0].size();
  ASSERT_EQ(block.size(), g_rx[0].size());
  const auto diff = std::mismatch(block.begin(), block.end(), g_rx[0].begin());
  EXPECT_TRUE(diff.first == block.end()) << "first difference at byte " << (diff.first - block.begin());
}

// A block far past every queue and hold bound; the call's end then reaches
// the device as carrier off before the NO CARRIER that follows it.
TEST_F(RyxBridge, OnlineDataComesBackWholeAndInOrderThenTheCallEnds) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    const size_t bytes = 256 * 1024;
    echo_through_call(bytes);
    if (testing::Test::HasFatalFailure()) return;
    g_lines.clear();
    g_line_at.clear();
    ASSERT_EQ(0, modem_at_hangup());
    ASSERT_TRUE(eventually([] { return g_rx[0].find("NO CARRIER") != std::string::npos; })) << g_rx[0].substr(bytes);
    const size_t no_carrier = g_rx[0].find("NO CARRIER", bytes);
    bool carrier_off = false;
    for (size_t k = 0; k < g_lines.size(); k++)
      if (g_lines[k] == std::make_pair(uint8_t{0}, SIO_IOCTL_DCD_OFF)) {
        carrier_off = true;
        EXPECT_LE(g_line_at[k], no_carrier);
      }
    EXPECT_TRUE(carrier_off);
  }));
}

// A do-not-exceed setting below one large item's worth of packets: data
// still flows (nothing is queued past the limit and dropped).
TEST_F(RyxBridge, OnlineDataFlowsUnderALowDoNotExceedSetting) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    file_seam_mem_put(RYX_BRIDGE_DNE_FILE, "900", 3);
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(900u, ryx_bridge_dne_count());
    echo_through_call(32 * 1024);
  }));
}

TEST_F(RyxBridge, PriorityCommandsOvertakePlainOnesInPostingOrder) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    q_type q;
    q_init(&q);
    std::vector<ryx_bridge_cmd> cmds(7);
    const uint8_t ids[] = {2, 3, 2, 3, 2, RYX_BRIDGE_CMD_PHYS_TX_HIGH, RYX_BRIDGE_CMD_PHYS_TX_LOW};
    for (size_t i = 0; i < cmds.size(); i++) {
      cmds[i] = ryx_bridge_cmd{};
      cmds[i].id = ids[i];
      cmds[i].index = static_cast<uint32_t>(i);
      ryx_bridge_enqueue_prio_cmd(&q, &cmds[i]);
    }
    std::vector<uint32_t> order;
    while (auto *c = static_cast<ryx_bridge_cmd *>(q_get(&q))) order.push_back(c->index);
    EXPECT_EQ((std::vector<uint32_t>{5, 6, 0, 1, 2, 3, 4}), order);
    q_destroy(&q);
  }));
}

TEST_F(RyxBridge, DoNotExceedSettingAndPortIndexes) {
  struct Case {
    const char *file;
    uint32_t expect;
  } cases[] = {{nullptr, 30720}, {"0", 30720}, {"text", 30720}, {"12000\n", 12000}, {"-5", 30720}};
  for (const Case &c : cases) {
    EXPECT_EQ(0, ktest::run_in_kernel([&] {
      dsr_init();
      dsm_init();
      sio_init();
      if (c.file) file_seam_mem_put(RYX_BRIDGE_DNE_FILE, c.file, std::strlen(c.file));
      else file_seam_mem_remove(RYX_BRIDGE_DNE_FILE);
      ryx_bridge_init();
      EXPECT_EQ(c.expect, ryx_bridge_dne_count()) << (c.file ? c.file : "(none)");
    }));
  }
  EXPECT_EQ(6u, ryx_bridge_app_smd_index(0x0401));
  EXPECT_EQ(11u, ryx_bridge_app_smd_index(0x0415));
  EXPECT_EQ(0u, ryx_bridge_app_smd_index(0x0402));
  EXPECT_EQ(0x040Du, ryx_bridge_app_smd_port(9));
  EXPECT_EQ(0u, ryx_bridge_app_smd_port(12));
}

}  // namespace

namespace {

std::vector<std::pair<uint32_t, uint32_t>> g_rts;
void rts_forwarder(uint32_t record, uint32_t asserted) { g_rts.emplace_back(record, asserted); }

TEST_F(RyxBridge, HostRtsReachesTheForwardingClientForARecordOnUart1Only) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    if (testing::Test::HasFatalFailure()) return;
    ryx_bridge_set_rts_forwarder(rts_forwarder);
    // Record 1 is a virtual device not linked to UART1: nothing to forward.
    ryx_bridge_rts_changed(1, 1);
    zelt_sleep_timetick(20 * kTicksPerMs);
    EXPECT_TRUE(g_rts.empty());
    // Linked to UART1, record 0's RTS changes go to the client in order.
    ASSERT_TRUE(m2m_vsd_link_phy_dev(0, SIO_PORT_UART_MAIN, 1));
    ryx_bridge_rts_changed(0, 1);
    ASSERT_TRUE(eventually([] { return g_rts.size() == 1; }));
    ryx_bridge_rts_changed(0, 0);
    ASSERT_TRUE(eventually([] { return g_rts.size() == 2; }));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 0}}), g_rts);
    EXPECT_EQ(2u, ryx_bridge_rts_forwarded());
    // Without a client the change is dropped; records beyond 4 are refused.
    ryx_bridge_set_rts_forwarder(nullptr);
    ryx_bridge_rts_changed(0, 1);
    ryx_bridge_rts_changed(RYX_BRIDGE_RECORDS, 1);
    zelt_sleep_timetick(20 * kTicksPerMs);
    EXPECT_EQ(2u, g_rts.size());
  }));
}

}  // namespace
