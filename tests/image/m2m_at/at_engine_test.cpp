// The AT engine driven through UART1's pseudo-terminal of an image booted
// in-process: local commands, echo, line assembly edge cases, splitting,
// error reports, a test feature module with its own AT task (registered
// commands, URCs held while a command runs, prompt and online-data modes
// with the escape sequence).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "at_pty.h"
#include "at_test_commands.h"
#include "ymra_atp.h"

namespace {

using attest::AtPty;

// ---- the test feature module ---------------------------------------------
atptask_handle_t g_task;

// "#TECHO": answers "#TECHO: <name>,<form>,<count>|p0|p1..." and OK.
void techo(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = nullptr;
  ymra_atp_get_input_data(h, inst, &req);
  if (!req) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 100, nullptr);
    return;
  }
  std::string line = std::string("#TECHO: ") + req->name + "," + std::to_string(req->type) + "," +
                     std::to_string(req->count);
  for (uint16_t i = 0; i < req->count; ++i) line += std::string("|") + req->params[i];
  ymra_atp_msgout(h, inst, line.c_str());
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TURC": queues a URC on its own instance while it runs.
void turc(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_unsolicited_add(inst, "+TURC: 1", 0);
  ymra_atp_msgout(h, inst, "#TURC: running");
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TFAIL": CME error 556 with or without a text of its own.
void tfail(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = nullptr;
  ymra_atp_get_input_data(h, inst, &req);
  const bool text = req && req->type == YMRA_ATP_CMD_SET;
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 556, text ? "own text" : nullptr);
}

// "#TDATA": online-data mode; echoes the host's data back until the escape.
using attest::tdata;
using attest::tdata_delegation;

// "#TPROMPT": prompt mode; counts bytes up to Ctrl-Z.
uint32_t g_prompt_count;
void tprompt(ymra_atp_handle_t h, uint8_t inst) {
  g_prompt_count = 0;
  ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_PROMPT);
}
void tprompt_delegation(ymra_atp_handle_t h, uint8_t inst, uint8_t ind, void *) {
  if (ind != YMRA_ATP_IND_DATA) return;
  uint8_t buf[64];
  int32_t n;
  while ((n = ymra_atp_rx(h, inst, buf, sizeof buf)) > 0) {
    for (int32_t i = 0; i < n; ++i) {
      if (buf[i] == 0x1A) {
        const std::string line = "#TPROMPT: " + std::to_string(g_prompt_count);
        ymra_atp_msgout(h, inst, line.c_str());
        ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
        return;
      }
      g_prompt_count++;
    }
  }
}

void register_test_module() {
  ymra_atp_handle_t h = nullptr;
  ASSERT_EQ(ymra_atp_get_atp_handle(&h), 1);
  ASSERT_EQ(atptask_init(&g_task, 0, 0), 1);
  atptask_handle_t again = g_task;
  EXPECT_EQ(atptask_init(&again, 0, 0), 1);
  EXPECT_EQ(again, g_task);  // reused
  EXPECT_EQ(atptask_register(h, "#TECHO", 0, techo, nullptr, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TURC", 0, turc, nullptr, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TFAIL", 0, tfail, nullptr, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TDATA", 0, tdata, tdata_delegation, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TPROMPT", 0, tprompt, tprompt_delegation, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TNONE", 0, techo, nullptr, nullptr), -1);
}

// ---- tests -------------------------------------------------------------------

TEST(AtEngine, AtAnswersOkAndAte0StopsTheEcho) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at.command("AT\r"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(at.command("ATE0\r"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(at.command("AT\r"), "\r\nOK\r\n");
  EXPECT_EQ(at.command("ate1\r"), "\r\nOK\r\n");
  EXPECT_EQ(at.command("AT\r"), "AT\r\r\nOK\r\n");
}

TEST(AtEngine, ErrorReportsFollowCmee) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  // A command neither the engine nor the modem knows, +CMEE 0: plain ERROR.
  EXPECT_EQ(at.command("AT+XYZ\r"), "\r\nERROR\r\n");
  EXPECT_EQ(at.command("AT+CMEE=2\r"), "\r\nOK\r\n");
  EXPECT_EQ(at.command("AT+XYZ\r"), "\r\n+CME ERROR: operation not supported\r\n");
  EXPECT_EQ(at.command("AT+CMEE=1\r"), "\r\nOK\r\n");
  EXPECT_EQ(at.command("AT+XYZ\r"), "\r\n+CME ERROR: 4\r\n");
  EXPECT_EQ(at.command("AT+CMEE?\r"), "\r\n+CMEE: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(at.command("AT+CMEE=?\r"), "\r\n+CMEE: (0-2)\r\n\r\nOK\r\n");
  EXPECT_EQ(at.command("AT+CMEE=3\r"), "\r\n+CME ERROR: 4\r\n");
}

TEST(AtEngine, RegisteredCommandRunsOnItsAtTaskWithParsedParameters) {
  AtPty at(register_test_module);
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  struct Case {
    const char *line;
    const char *answer;
  } cases[] = {
      {"AT#TECHO\r", "\r\n#TECHO: #TECHO,3,0\r\n\r\nOK\r\n"},
      {"at#techo?\r", "\r\n#TECHO: #TECHO,1,0\r\n\r\nOK\r\n"},
      {"AT#TECHO=?\r", "\r\n#TECHO: #TECHO,2,0\r\n\r\nOK\r\n"},
      {"AT#TECHO=\r", "\r\n#TECHO: #TECHO,4,0\r\n\r\nOK\r\n"},
      {"AT#TECHO=1, \"a, b\",,7\r", "\r\n#TECHO: #TECHO,0,4|1|\"a, b\"||7\r\n\r\nOK\r\n"},
      {"AT#TFAIL\r", "\r\nERROR\r\n"},
      {"AT+CMEE=2;#TFAIL\r", "\r\n+CME ERROR: context not opened\r\n"},
      {"AT#TFAIL=1\r", "\r\n+CME ERROR: own text\r\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(at.command(c.line), c.answer) << c.line;
}

TEST(AtEngine, CommandsOfOneLineSplitAtSemicolons) {
  AtPty at(register_test_module);
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  EXPECT_EQ(at.command("AT+CMEE=2;+CMEE?\r"), "\r\n+CMEE: 2\r\n\r\nOK\r\n");
  // Basic commands run together; a ';' inside quotes does not split.
  EXPECT_EQ(at.command("ATV1Q0;#TECHO=\"x;y\";+CMEE?\r"),
            "\r\n#TECHO: #TECHO,0,1|\"x;y\"\r\n\r\n+CMEE: 2\r\n\r\nOK\r\n");
  // The first failing command ends the line: the rest does not run.
  EXPECT_EQ(at.command("AT+CMEE=1;+CMEE=9;+CMEE=0\r"), "\r\n+CME ERROR: 4\r\n");
  EXPECT_EQ(at.command("AT+CMEE?\r"), "\r\n+CMEE: 1\r\n\r\nOK\r\n");
  // A forwarded command in the middle of a line ends it with its error.
  EXPECT_EQ(at.command("AT+CMEE=0;+XYZ;+CMEE=2\r"), "\r\nERROR\r\n");
  EXPECT_EQ(at.command("AT+CMEE?\r"), "\r\n+CMEE: 0\r\n\r\nOK\r\n");
}

TEST(AtEngine, LineAssemblyEdgeCases) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  // A line of only CR gets no answer; bytes without a terminator neither.
  at.send("\r");
  EXPECT_EQ(at.drain(300), "");
  at.send("AT+CMEE");
  EXPECT_EQ(at.drain(300), "");
  EXPECT_EQ(at.command("=1\r"), "\r\nOK\r\n");
  // Backspace removes the character before it.
  EXPECT_EQ(at.command("AT+CMEX\b\bEE?\r"), "\r\n+CMEE: 1\r\n\r\nOK\r\n");
  // Overlong line: discarded whole, ERROR at its terminator, then normal.
  EXPECT_EQ(at.command("AT+CMEE=0;" + std::string(AT_LINE_MAX + 100, 'A') + "\r"), "\r\nERROR\r\n");
  EXPECT_EQ(at.command("AT+CMEE?\r"), "\r\n+CMEE: 1\r\n\r\nOK\r\n");
  // Binary garbage (a fixed pseudo-random stream with terminators in it):
  // whatever it produces, the engine still answers afterwards.
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 6000; ++i) {
    x = x * 1103515245u + 12345u;
    junk.push_back(static_cast<char>((x >> 16) & 0xFF));
  }
  at.send(junk + "\r");
  // The port paces the garbage: wait for an answer no garbage can make.
  at.send("\rATE0V1Q0+CMEE=1;+CMEE?\r");
  const std::string after = at.expect("+CMEE: 1\r\n\r\nOK\r\n", 15000);
  EXPECT_NE(after.find("+CMEE: 1\r\n\r\nOK\r\n"), std::string::npos);
  EXPECT_EQ(at.command("AT\r"), "\r\nOK\r\n");
  // Characters before "AT" are ignored; a line without "AT" gets nothing.
  EXPECT_EQ(at.command("xyAT\r"), "\r\nOK\r\n");
  at.send("HELLO\r");
  EXPECT_EQ(at.drain(300), "");
}

TEST(AtEngine, ResultFormatsFollowVQAndSRegisters) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  at.send("ATV0\r");
  EXPECT_EQ(at.expect("0\r", 3000), "0\r");
  at.send("AT+XYZ\r");
  EXPECT_EQ(at.expect("4\r", 3000), "4\r");
  at.send("ATS3?\r");
  EXPECT_EQ(at.expect("0\r", 3000), "013\r\n0\r");
  at.send("ATV1Q1\r");
  EXPECT_EQ(at.drain(300), "");
  at.send("ATQ0\r");
  EXPECT_EQ(at.expect("OK\r\n", 3000), "\r\nOK\r\n");
  // S3 changes the terminator of the next line and the framing.
  at.send("ATS3=64\r");
  EXPECT_EQ(at.expect("OK@\n", 3000), "@\nOK@\n");
  at.send("ATS3=13@");
  EXPECT_EQ(at.expect("OK\r\n", 3000), "\r\nOK\r\n");
  EXPECT_EQ(at.command("ATS5=200\r"), "\r\nERROR\r\n");
  EXPECT_EQ(at.command("ATS12?\r"), "\r\n050\r\n\r\nOK\r\n");
}

TEST(AtEngine, UnsolicitedCodeWaitsForTheFinalResult) {
  AtPty at(register_test_module);
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  at.send("AT#TURC\r");
  EXPECT_EQ(at.expect("+TURC: 1\r\n"), "\r\n#TURC: running\r\n\r\nOK\r\n\r\n+TURC: 1\r\n");
}

TEST(AtEngine, PromptModeHandsBytesToTheDelegation) {
  AtPty at(register_test_module);
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  at.send("AT#TPROMPT\r");
  EXPECT_EQ(at.expect("> "), "> ");
  at.send("AT\rabc\x1a");
  EXPECT_EQ(at.expect("OK\r\n"), "\r\n#TPROMPT: 6\r\n\r\nOK\r\n");
  EXPECT_EQ(at.command("AT\r"), "\r\nOK\r\n");
}

TEST(AtEngine, OnlineDataModeCarriesCommandsAsDataUntilTheGuardedEscape) {
  AtPty at(register_test_module);
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  // Guard time 200 ms to keep the test short.
  EXPECT_EQ(at.command("ATS12=10\r"), "\r\nOK\r\n");
  at.send("AT#TDATA\r");
  EXPECT_EQ(at.expect("CONNECT\r\n"), "CONNECT\r\n");
  // Commands typed now are data: they come back unanswered.
  at.send("AT\rAT+CMEE?\r");
  EXPECT_EQ(at.expect("AT+CMEE?\r"), "AT\rAT+CMEE?\r");
  EXPECT_EQ(at.drain(400), "");
  // Escape characters without the guard before them are data.
  at.send("a+++");
  EXPECT_EQ(at.expect("a+++"), "a+++");
  EXPECT_EQ(at.drain(500), "");
  // Guard before, but a byte right after: the held characters are data.
  at.send("+++b");
  EXPECT_EQ(at.expect("+++b"), "+++b");
  EXPECT_EQ(at.drain(500), "");
  // Two escape characters, then silence: data after the guard time.
  at.send("++");
  EXPECT_EQ(at.expect("++", 2000), "++");
  EXPECT_EQ(at.drain(500), "");
  // The sequence with its guard times: the command ends with OK.
  at.send("+++");
  EXPECT_EQ(at.expect("\r\nOK\r\n", 3000), "\r\nOK\r\n");
  EXPECT_EQ(at.command("AT\r"), "\r\nOK\r\n");
}

TEST(AtEngine, ApiRefusesBadArguments) {
  AtPty at([] {
    ymra_atp_request_t *req = reinterpret_cast<ymra_atp_request_t *>(1);
    EXPECT_EQ(ymra_atp_get_input_data(nullptr, 5, &req), -1);
    EXPECT_EQ(ymra_atp_get_input_data(nullptr, 0, nullptr), -1);
    EXPECT_EQ(ymra_atp_get_input_data(nullptr, 0, &req), 1);
    EXPECT_EQ(req, nullptr);  // no command running
    EXPECT_EQ(ymra_atp_release(nullptr, 0, 0, -1, std::string(61, 'x').c_str()), -1);
    EXPECT_EQ(ymra_atp_release(nullptr, 0, -1, 3, nullptr), -1);
    EXPECT_EQ(ymra_atp_release(nullptr, 0, 7, 0, nullptr), -1);
    EXPECT_EQ(ymra_atp_release(nullptr, 0, 0, -1, nullptr), 0);  // nothing to end
    EXPECT_EQ(ymra_atp_msgout(nullptr, 0, nullptr), -1);
    EXPECT_EQ(ymra_atp_change_input_mode(nullptr, 0, 8), -1);
    EXPECT_EQ(ymra_atp_change_input_mode(nullptr, 5, 0), -1);
    EXPECT_EQ(ymra_atp_unsolicited_add(5, "x", 0), -1);
    EXPECT_EQ(ymra_atp_unsolicited_add(0, nullptr, 0), -1);
    EXPECT_EQ(ymra_atp_unsolicited_broadcast(nullptr, nullptr, 0), 0);
    EXPECT_EQ(ymra_atp_tx(nullptr, 0, nullptr, 3), -1);
    EXPECT_EQ(atport_rx_count(0), -1);
    EXPECT_EQ(atport_rx_count(7), -1);
    EXPECT_EQ(atport_rx_count(5), -2);  // no device on AT port 5
    EXPECT_EQ(at_forward_final(0, "OK"), 0);  // nothing forwarded
    EXPECT_EQ(at_forward_reply(9, "x"), -1);
    uint8_t port = 0;
    EXPECT_EQ(ymra_atp_get_instance(0, &port, nullptr), 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(AT_PORT_TABLE[1].port_type, AT_PORT_CODE_UART1);
  });
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at.command("AT\r"), "AT\r\r\nOK\r\n");
}

}  // namespace
