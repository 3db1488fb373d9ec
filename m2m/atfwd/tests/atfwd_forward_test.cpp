// Forwarding end to end: the image booted in-process with the AT engine,
// the G-Link serial bridge, the serial data bridge and this forwarding;
// AT commands typed on UART1's pseudo-terminal that the engine does not
// serve are answered by the modem stand-in's AT parser.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "at_pty.h"
#include "atfwd.h"
#include "glink_sio.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "run/control.h"
#include "ryx_bridge.h"

namespace {

// Pull the real start-up entries in ahead of the start-up table's weak
// stand-ins.
void (*volatile g_entries[])(void) = {glink_sio_init, ryx_bridge_init};
void (*volatile g_tasks[])(uintptr_t) = {ryx_bridge_task, atfwd_daemon_task, glink_sio_task};

using attest::AtPty;

TEST(AtForward, ManufacturerLineFromTheModem) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  pty.send("AT+CGMI\r");
  const std::string out = pty.expect("OK\r\n", 10000);
  EXPECT_NE(std::string::npos, out.find("\r\nYmra\r\n")) << out;
  pty.send("AT+CGSN;+CGMM\r");
  const std::string two = pty.expect("OK\r\n", 10000);
  EXPECT_NE(std::string::npos, two.find("356938035643809")) << two;
  EXPECT_NE(std::string::npos, two.find("YM-L1")) << two;
  // A command the modem does not know.
  pty.send("AT+NOSUCH\r");
  EXPECT_NE(std::string::npos, pty.expect("ERROR\r\n", 10000).find("ERROR"));
}

TEST(AtForward, UnsolicitedCodeFromTheControlSocketAfterTheFinalResult) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  modem_at_register_control_commands();
  pty.send("AT+CEREG=1\r");
  ASSERT_NE(std::string::npos, pty.expect("OK\r\n", 10000).find("OK"));
  modem_channel *ch = nullptr;
  for (const char *name : {"DS", "DATA11", "DATA1", "DATA2", "DATA3"}) {
    modem_channel *c = modem_channel_find(name);
    if (c && modem_channel_rx_packets(c) > 0) ch = c;
  }
  ASSERT_NE(nullptr, ch);
  const uint32_t before = modem_channel_rx_packets(ch);
  pty.send("AT+CLAC\r");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (modem_channel_rx_packets(ch) == before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string reply = control::execute("modem creg 5");
  EXPECT_NE(std::string::npos, reply.find("\"ok\":true")) << reply;
  const std::string out = pty.expect("+CEREG: 5", 10000);
  const size_t ok = out.find("\r\nOK\r\n"), urc = out.find("+CEREG: 5");
  ASSERT_NE(std::string::npos, ok) << out;
  ASSERT_NE(std::string::npos, urc) << out;
  EXPECT_LT(ok, urc) << out;
  EXPECT_NE(std::string::npos, out.find("+CGDCONT")) << out;
}

}  // namespace
