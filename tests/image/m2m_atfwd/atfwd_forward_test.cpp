// Forwarding end to end: the image booted in-process with the AT engine,
// the virtual serial devices, the G-Link serial bridge, the serial data
// bridge and this forwarding;
// AT commands typed on UART1's pseudo-terminal that the engine does not
// serve are answered by the modem stand-in's AT parser.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "at_pty.h"
#include "atfwd.h"
#include "glink_sio.h"
#include "hw/uart.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "modem/modem_control.h"
#include "run/control.h"
#include "rdevmap.h"
#include "ryx_bridge.h"
#include "ymra_atp.h"
#include "zelt.h"

namespace {

using attest::AtPty;

// Typed lines with echo off and a 200 ms escape guard time, on a call
// whose far end is on its line test (it returns every byte).
void dial(AtPty &pty) {
  modem_at_set_loopback(1);
  pty.command("ATE0\r");
  ASSERT_EQ(pty.command("ATS12=10\r"), "\r\nOK\r\n");
  pty.send("ATD*99#\r");
  ASSERT_EQ(pty.expect("\r\nCONNECT\r\n", 10000), "\r\nCONNECT\r\n");
}

// The escape sequence with its guard times before and after.
std::string escape(AtPty &pty) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pty.send("+++");
  return pty.expect("\r\nOK\r\n", 3000);
}

// The host's DTR on UART1, given time to pass the 25 ms debounce.
void set_dtr(int asserted) {
  hw_uart_set_dtr(1, asserted);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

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

// A forwarded command the modem never answers ends with ERROR after the
// time-out, and the instance takes the next line. Each command has its
// own: one the modem answers from its memory gives up in seconds, not the
// five minutes of a command that waits for the network.
TEST(AtForward, UnansweredCommandTimesOutWithError) {
  AtPty pty([] { atfwd_set_command_timeout(300); });
  ASSERT_TRUE(pty.ok());
  pty.command("ATE0\r");
  ASSERT_NE(std::string::npos, pty.command("AT+CSQ\r").find("OK"));
  modem_at_stop();
  pty.send("AT+CSQ\r");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ("\r\nERROR\r\n", pty.expect("ERROR\r\n", 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ("\r\nOK\r\n", pty.command("AT\r"));
  atfwd_set_command_timeout(0);
  pty.send("AT+CGMI\r");
  EXPECT_EQ("\r\nERROR\r\n", pty.expect("ERROR\r\n", 15000));

  struct Case {
    const char *line;
    uint32_t ms;
  };
  for (const Case &c : {Case{"AT+cgmi", 5000}, Case{"AT+COPS=?", 180000}, Case{"ATH", 180000},
                        Case{"AT&F", 20000}, Case{"ATD*99#", ATFWD_COMMAND_TIMEOUT_MS},
                        Case{"AT+NOSUCH=1", ATFWD_COMMAND_TIMEOUT_MS}})
    EXPECT_EQ(atfwd_command_timeout_ms(c.line), c.ms) << c.line;
}

// The modem's prompt of a message command: what the host types up to
// Ctrl-Z goes to the modem; one the host never ends is cancelled at the
// command's time-out, and the modem takes the next command as a command.
TEST(AtForward, MessagePromptPassesTheTextAndIsCancelledAtTheTimeOut) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  pty.command("ATE0\r");
  pty.send("AT+CMGW=19\r");
  EXPECT_EQ("\r\n> ", pty.expect("> ", 10000));
  pty.send("0011000B915155100000F200000005E8329BFD06\x1A");
  EXPECT_EQ("\r\n+CMGW: 1\r\n\r\nOK\r\n", pty.expect("OK\r\n", 10000));
  // The short time-out only once the prompt is there, left unanswered:
  // neither the first command nor the modem's way to the second prompt
  // may run out on a loaded machine (the time-out is read at each check).
  pty.send("AT+CMGW=19\r");
  EXPECT_EQ("\r\n> ", pty.expect("> ", 10000));
  atfwd_set_command_timeout(300);
  EXPECT_EQ("\r\nERROR\r\n", pty.expect("ERROR\r\n", 10000));
  atfwd_set_command_timeout(0);
  EXPECT_EQ("\r\n+CMGR: 2,,19\r\n\r\n0011000B915155100000F200000005E8329BFD06\r\n\r\nOK\r\n",
            pty.command("AT+CMGR=1\r"));
}

TEST(AtForward, UnsolicitedCodeFromTheControlSocketAfterTheFinalResult) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  modem_register_control_commands();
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

// A dialled call carries bytes both ways; commands typed in online data
// are data; the guarded escape gives online command state with the call
// kept (the engine and the modem both answer), ATO goes back, and the
// network ending the call gives NO CARRIER.
TEST(AtForward, DataCallCarriesBytesBothWaysAcrossEscapeAndBack) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  modem_register_control_commands();
  dial(pty);
  if (HasFatalFailure()) return;
  pty.send("hello AT\rAT+CGMI\r");
  EXPECT_EQ(pty.expect("AT+CGMI\r", 5000), "hello AT\rAT+CGMI\r");
  EXPECT_EQ(pty.drain(300), "");  // nobody answered the "commands"
  EXPECT_EQ(escape(pty), "\r\nOK\r\n");
  EXPECT_EQ(pty.command("AT\r"), "\r\nOK\r\n");
  EXPECT_NE(std::string::npos, pty.command("AT+CGMI\r", 10000).find("\r\nYmra\r\n\r\nOK\r\n"));
  pty.send("ATO\r");
  ASSERT_EQ(pty.expect("\r\nCONNECT\r\n", 10000), "\r\nCONNECT\r\n");
  const std::string big(3000, 'x');
  pty.send(big);
  EXPECT_EQ(pty.expect(big, 10000), big);
  const std::string r = control::execute("modem hangup");
  EXPECT_NE(std::string::npos, r.find("\"ok\":true")) << r;
  EXPECT_EQ(pty.expect("\r\nNO CARRIER\r\n", 5000), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(pty.drain(300), "");  // the modem's own NO CARRIER is not repeated
  EXPECT_EQ(pty.command("AT\r"), "\r\nOK\r\n");
  // No call: ATO is the modem's error, and an escape is just data in
  // command mode (no answer).
  EXPECT_EQ(pty.command("ATO\r", 10000), "\r\nERROR\r\n");
}

// The host dropping DTR acts by the instance's &D; &D values the engine
// does not know are refused.
TEST(AtForward, DtrDropFollowsAmpD) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  set_dtr(1);
  EXPECT_EQ(pty.command("AT&D3\r"), "AT&D3\r\r\nERROR\r\n");

  // &D0: nothing happens; the call goes on.
  ASSERT_EQ(pty.command("AT&D0\r", 10000), "AT&D0\r\r\nOK\r\n");
  dial(pty);
  if (HasFatalFailure()) return;
  set_dtr(0);
  set_dtr(1);
  pty.send("still here");
  EXPECT_EQ(pty.expect("still here", 5000), "still here");
  EXPECT_EQ(escape(pty), "\r\nOK\r\n");
  EXPECT_EQ(pty.command("ATH\r", 10000), "\r\nOK\r\n");

  // &D1: online command state, the call kept.
  ASSERT_EQ(pty.command("AT&D1\r", 10000), "\r\nOK\r\n");
  pty.send("ATD*99#\r");
  ASSERT_EQ(pty.expect("\r\nCONNECT\r\n", 10000), "\r\nCONNECT\r\n");
  set_dtr(0);
  EXPECT_EQ(pty.expect("\r\nOK\r\n", 3000), "\r\nOK\r\n");
  set_dtr(1);
  pty.send("ATO\r");
  ASSERT_EQ(pty.expect("\r\nCONNECT\r\n", 10000), "\r\nCONNECT\r\n");
  pty.send("back");
  EXPECT_EQ(pty.expect("back", 5000), "back");

  // &D2 (from online command state): the call ends.
  EXPECT_EQ(escape(pty), "\r\nOK\r\n");
  ASSERT_EQ(pty.command("AT&D2\r", 10000), "\r\nOK\r\n");
  set_dtr(0);
  EXPECT_EQ(pty.expect("\r\nNO CARRIER\r\n", 3000), "\r\nNO CARRIER\r\n");
  set_dtr(1);
  EXPECT_EQ(pty.command("ATO\r", 10000), "\r\nERROR\r\n");  // the modem hung up too
  // &D2 in online data.
  pty.send("ATD*99#\r");
  ASSERT_EQ(pty.expect("\r\nCONNECT\r\n", 10000), "\r\nCONNECT\r\n");
  set_dtr(0);
  EXPECT_EQ(pty.expect("\r\nNO CARRIER\r\n", 3000), "\r\nNO CARRIER\r\n");
  set_dtr(1);
  EXPECT_EQ(pty.command("AT\r"), "\r\nOK\r\n");
}

// A dial string the modem cannot dial is an error, not a call: random host
// bytes that begin with ATD leave the port in command mode.
TEST(AtForward, DialStringsTheModemCannotDialAreErrors) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  pty.command("ATE0\r");
  const struct {
    const char *line, *answer;
  } cases[] = {
      {"ATD7YUNIGRE+ST?Y4\r", "\r\nERROR\r\n"},  // from random host input
      {"ATD12\"34\r", "\r\nERROR\r\n"},
      {"ATDTW,\r", "\r\nERROR\r\n"},  // modifiers, no number
      {"ATD+4930 1234;\r", "\r\nNO CARRIER\r\n"},  // a voice call: none here
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pty.command(c.line, 10000), c.answer) << c.line;
    EXPECT_EQ(pty.command("AT\r", 10000), "\r\nOK\r\n") << "after " << c.line;
  }
  ASSERT_EQ(pty.command("ATS12=10\r"), "\r\nOK\r\n");
  modem_at_set_loopback(1);
  pty.send("ATDT*99#,1\r");
  EXPECT_EQ(pty.expect("\r\nCONNECT\r\n", 10000), "\r\nCONNECT\r\n");
  EXPECT_EQ(escape(pty), "\r\nOK\r\n");
  EXPECT_EQ(pty.command("ATH\r", 10000), "\r\nOK\r\n");
}

// ATZ and AT&F go to the modem and also put the engine's own settings
// back (echo, verbose, +CMEE).
TEST(AtForward, ResetCommandsAlsoResetTheEngineSettings) {
  AtPty pty;
  ASSERT_TRUE(pty.ok());
  for (const std::string reset : {"ATZ\r", "AT&F\r"}) {
    SCOPED_TRACE(reset);
    pty.send("ATE0V0+CMEE=2\r");
    EXPECT_EQ(pty.expect("0\r"), "ATE0V0+CMEE=2\r0\r");
    pty.send("AT+NOSUCH\r");
    EXPECT_EQ(pty.expect("supported\r\n", 10000), "+CME ERROR: operation not supported\r\n");
    pty.send(reset);
    EXPECT_EQ(pty.expect("OK\r\n", 10000), "\r\nOK\r\n");
    EXPECT_EQ(pty.command("AT+NOSUCH\r", 10000), "AT+NOSUCH\r\r\nERROR\r\n");
  }
}

// ---- a feature module that passes commands on to the modem --------------
// "+CGMM" is taken over and passed on unchanged; "#TFWD=<line>" passes the
// quoted line on instead ("long": one above the limit, refused).
void pass_on(ymra_atp_handle_t h, uint8_t inst) { ymra_atp_forward_parser(h, inst, nullptr); }
void tfwd(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = nullptr;
  ymra_atp_get_input_data(h, inst, &req);
  std::string line = req && req->count == 1 ? req->params[0] : "";
  if (line.size() >= 2 && line.front() == '"') line = line.substr(1, line.size() - 2);
  if (line == "long") line = "AT+CGMI" + std::string(AT_LINE_MAX, ' ');
  if (ymra_atp_forward_parser(h, inst, line.c_str()) != 1)
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 24, nullptr);
}
void register_forwarders() {
  ymra_atp_handle_t h = nullptr;
  ASSERT_EQ(ymra_atp_get_atp_handle(&h), 1);
  atptask_handle_t task = nullptr;
  ASSERT_EQ(atptask_init(&task, 0, 0), 1);
  ASSERT_EQ(atptask_register(h, "+CGMM", 0, pass_on, nullptr, task), 1);
  ASSERT_EQ(atptask_register(h, "#TFWD", 0, tfwd, nullptr, task), 1);
  // Outside a handler there is nothing to pass on.
  EXPECT_EQ(ymra_atp_forward_parser(h, 0, "AT"), 0);
  EXPECT_EQ(ymra_atp_forward_parser(h, 5, "AT"), -1);
}

TEST(AtForward, HandlerPassesItsCommandOnToTheModem) {
  AtPty pty(register_forwarders);
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(pty.command("AT+CGMM\r", 10000), "AT+CGMM\r\r\nYM-L1\r\n\r\nOK\r\n");
  EXPECT_EQ(pty.command("AT#TFWD=\"AT+CGSN\"\r", 10000), "AT#TFWD=\"AT+CGSN\"\r\r\n356938035643809\r\n\r\nOK\r\n");
  // The modem's error ends the command as the engine renders it; the next
  // command of the line does not run.
  EXPECT_EQ(pty.command("AT+CMEE=1;#TFWD=\"AT+NOSUCH\";+CGMM\r", 10000),
            "AT+CMEE=1;#TFWD=\"AT+NOSUCH\";+CGMM\r\r\n+CME ERROR: 4\r\n");
  EXPECT_EQ(pty.command("AT#TFWD=\"long\"\r", 10000), "AT#TFWD=\"long\"\r\r\n+CME ERROR: 24\r\n");
}

// ---- the internal AT interface and easy-AT ---------------------------------
struct AtiEvents {
  std::atomic<int> data{0}, busy{0}, idle{0};
};
AtiEvents g_ev;
void ati_cb(ymra_ati_handle_t, uint32_t event, void *user) {
  auto *ev = static_cast<AtiEvents *>(user);
  if (event == YMRA_ATI_EVENT_DATA) ev->data++;
  if (event == YMRA_ATI_EVENT_BUSY) ev->busy++;
  if (event == YMRA_ATI_EVENT_IDLE) ev->idle++;
}

// Sends a line and collects the answer up to its final result.
std::string ati_run(ymra_ati_handle_t h, const std::string &line) {
  EXPECT_EQ(ymra_ati_send_cmd(h, reinterpret_cast<const uint8_t *>(line.data()),
                              static_cast<uint32_t>(line.size())),
            1);
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    uint8_t buf[256];
    int32_t n;
    while ((n = ymra_ati_rcv_resp(h, buf, sizeof buf)) > 0) got.append(reinterpret_cast<char *>(buf), n);
    if (got.find("OK\r\n") != std::string::npos || got.find("ERROR") != std::string::npos) {
      zelt_sleep(20);
      while ((n = ymra_ati_rcv_resp(h, buf, sizeof buf)) > 0) got.append(reinterpret_cast<char *>(buf), n);
      return got;
    }
    zelt_sleep(10);
  }
  return got;
}

void teasy(ymra_atp_handle_t h, uint8_t inst) {
  const easy_at_cmd_ref ref{h, inst};
  easy_at_send_cme_error(h, &ref, 556, nullptr);
}

std::string g_ati_answer, g_ati_forwarded, g_easy_answer;
int32_t g_ati_taken, g_ati_instance, g_ati_second, g_ati_reattach;
bool g_easy_ok, g_easy_refused;

// Instance 3 is the USB modem port's once the USB stack has opened it; on a
// loaded host that comes after the engine is up, so the picks below wait
// for it.
bool usb_modem_instance_taken() {
  uint8_t port = 0, flow = 0;
  return ymra_atp_get_instance(3, &port, &flow) == 0 && AT_PORT_TABLE[port].port_type != AT_PORT_NONE;
}

void use_internal_interface() {
  ymra_ati_handle_t h = nullptr, h2 = nullptr;
  for (int i = 0; i < 3000 && !usb_modem_instance_taken(); i++) zelt_sleep(10);
  ASSERT_TRUE(usb_modem_instance_taken());
  g_ati_taken = ymra_ati_init(&h, 0, ati_cb, &g_ev);  // UART1 has instance 0
  EXPECT_EQ(ymra_ati_init(nullptr, YMRA_ATI_ANY, ati_cb, &g_ev), -1);
  EXPECT_EQ(ymra_ati_init(&h, 7, ati_cb, &g_ev), -1);
  ASSERT_EQ(ymra_ati_init(&h, YMRA_ATI_ANY, ati_cb, &g_ev), 1);
  g_ati_instance = ymra_ati_instance(h);
  ASSERT_EQ(ymra_ati_init(&h2, YMRA_ATI_ANY, nullptr, nullptr), 1);
  g_ati_second = ymra_ati_instance(h2);
  EXPECT_EQ(ymra_ati_deinit(h2), 1);
  EXPECT_EQ(ymra_ati_send_cmd(h, nullptr, 3), -1);
  EXPECT_EQ(ymra_ati_rcv_resp(h, nullptr, 3), -1);

  g_ati_answer = ati_run(h, "AT\r");
  g_ati_forwarded = ati_run(h, "AT+CGMI\r");

  const easy_at_entry table[] = {{"#TEASY", 0, teasy}};
  g_easy_ok = easy_at_init("test", table, 1) != nullptr;
  const easy_at_entry bad[] = {{"#TEASY2", 0, nullptr}};
  g_easy_refused = easy_at_init("bad", bad, 1) == nullptr;
  g_easy_answer = ati_run(h, "AT+CMEE=2;#TEASY\r");

  EXPECT_EQ(ymra_ati_deinit(h), 1);
  EXPECT_EQ(ymra_ati_deinit(h), -1);
  g_ati_reattach = ymra_ati_init(&h, static_cast<uint32_t>(g_ati_instance), nullptr, nullptr);
  if (g_ati_reattach == 1) ymra_ati_deinit(h);
}

TEST(AtInternal, InterfaceRunsLinesOnAFreeInstanceAndEasyAtRegisters) {
  AtPty pty(use_internal_interface);
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(g_ati_taken, 0);
  EXPECT_EQ(g_ati_instance, 4);  // the highest free instance
  EXPECT_EQ(g_ati_second, 2);    // 3 is the USB modem port's
  EXPECT_EQ(g_ati_answer, "AT\r\r\nOK\r\n");  // echo as typed, then the result
  EXPECT_EQ(g_ati_forwarded, "AT+CGMI\r\r\nYmra\r\n\r\nOK\r\n");
  EXPECT_TRUE(g_easy_ok);
  EXPECT_TRUE(g_easy_refused);
  EXPECT_EQ(g_easy_answer, "AT+CMEE=2;#TEASY\r\r\n+CME ERROR: context not opened\r\n");
  EXPECT_EQ(g_ati_reattach, 1);
  EXPECT_GE(g_ev.busy.load(), 3);
  EXPECT_EQ(g_ev.busy.load(), g_ev.idle.load());
  EXPECT_GE(g_ev.data.load(), 3);
  // The host's port was never involved.
  EXPECT_EQ(pty.drain(200), "");
}

}  // namespace
namespace {

// The start-up opens of the port map include the dial-up service on the
// five virtual serial devices; each must be answered (the bridge opens
// them, and the forwarding above talks through them), or the map stays
// busy for good and refuses every later change. A change is asked for until it is taken
// (here: a service onto the device it already holds, done at once).
int32_t g_assign_status = 99;
void assign_done(int32_t status, rdm_service_enum_type, rdm_device_enum_type) { g_assign_status = status; }

TEST(PortMap, ChangesAreTakenOnceTheStartupOpensHaveReported) {
  AtPty pty([] {
    for (int i = 0; i < 30; ++i) {
      g_assign_status = 99;
      rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_SER1_DEV, assign_done);
      if (g_assign_status != 1) return;  // not busy
      zelt_sleep(100);
    }
  });
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(g_assign_status, 0);
}

}  // namespace
