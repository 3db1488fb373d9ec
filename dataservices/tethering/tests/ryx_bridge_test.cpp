// The serial data bridge with the G-Link serial bridge and the modem
// stand-in started in the test: a client record carries a command to the
// modem's AT parser and the answer and line changes back; the command
// queue's priority order; the do-not-exceed setting file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsr.h"
#include "file_seam.h"
#include "glink.h"
#include "glink_sio.h"
#include "kernel_harness.h"
#include "memheap.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "ryx_bridge.h"
#include "sio.h"
#include "smem.h"

namespace {

constexpr uint64_t kTicksPerMs = 19200;
std::string g_rx[RYX_BRIDGE_RECORDS];
std::vector<std::pair<uint32_t, uint32_t>> g_lines;

void client_rx(uint32_t i, const uint8_t *d, uint32_t n) { g_rx[i].append(reinterpret_cast<const char *>(d), n); }
void client_line(uint32_t, uint32_t which, uint32_t level) { g_lines.emplace_back(which, level); }
const ryx_bridge_client_ops kOps = {client_rx, client_line};

// The modem answers on host threads; the simulated clock may run ahead
// of them, so the bound is host time.
template <typename F>
bool eventually(F cond, int host_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    zelt_sleep_timetick(kTicksPerMs);
  }
  return cond();
}

std::function<void()> g_task_fn = [] { ryx_bridge_task(0); };

void bring_up() {
  modem_config c;
  modem_config_default(&c);
  ASSERT_EQ(0, modem_start(&c));
  ASSERT_EQ(0, modem_at_start(nullptr));
  smem_init();
  dsr_init();
  dsm_init();
  sio_init();
  glink_init();
  glink_sio_init();
  xport_smem_init();
  ryx_bridge_init();
  ktest::spawn("ryx_bridge_task", 49, &g_task_fn);
}

void write(uint32_t i, const std::string &s) {
  ASSERT_EQ(0, ryx_bridge_client_write(i, reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size())));
}

TEST(RyxBridge, ClientRecordsReachTheModemParserOnTheirOwnChannels) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    ASSERT_EQ(0, ryx_bridge_client_open(0, &kOps));
    ASSERT_EQ(0, ryx_bridge_client_open(3, &kOps));
    EXPECT_EQ(-1, ryx_bridge_client_open(3, &kOps));  // in use
    EXPECT_EQ(-1, ryx_bridge_client_open(5, &kOps));
    write(0, "ATV0\r");
    write(3, "AT+CGSN\r");
    ASSERT_TRUE(eventually([] { return g_rx[0] == "0\r" && g_rx[3].find("OK\r\n") != std::string::npos; }))
        << g_rx[0] << "|" << g_rx[3];
    EXPECT_EQ("\r\n356938035643809\r\n\r\nOK\r\n", g_rx[3]);  // record 3's channel kept V1
    EXPECT_EQ(0x040B + 1, ryx_bridge_record(3)->modem_port);  // "DATA2"
    EXPECT_EQ(1, ryx_bridge_client_ready(0));
    // The modem's carrier reaches the client as a line change.
    g_lines.clear();
    write(3, "AT&C0\r");
    ASSERT_TRUE(eventually([] {
      for (auto &l : g_lines)
        if (l.first == SIO_IOCTL_DCD_ON && l.second == 1) return true;
      return false;
    }));
    // The modem saw the client's DTR.
    EXPECT_NE(0u, modem_channel_remote_sigs(modem_channel_find("DATA2")) & GLINK_SIO_SIG_DTR);
  }));
}

TEST(RyxBridge, UnsolicitedCodeFollowsTheFinalResult) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    bring_up();
    ASSERT_EQ(0, ryx_bridge_client_open(1, &kOps));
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

TEST(RyxBridge, PriorityCommandsOvertakePlainOnesInPostingOrder) {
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

TEST(RyxBridge, DoNotExceedSettingAndPortIndexes) {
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
