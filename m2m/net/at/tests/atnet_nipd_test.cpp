// The non-IP data commands typed on UART1 of the in-process image over a
// non-IP call of the modem stand-in: the settings and their refused forms,
// connecting, uplink blocks with their release assistance as the modem
// sees them, downlink blocks announced and read across block boundaries.
#include <gtest/gtest.h>

#include <string>

#include "at_pty.h"
#include "atnet_test.h"

namespace {

using atnettest::has;
using atnettest::modem;

TEST(AtNipd, SettingsAndTheirRefusedForms) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  EXPECT_TRUE(has(at.command("AT#NIPDCFG=?\r"), "#NIPDCFG: (0,1),(1-6),127,127,(0),(0)\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDCFG?\r"), "#NIPDCFG: 0,1,\"\",0,0\r\n"));
  struct Case {
    const char *line;
    const char *answer;
  } cases[] = {
      {"AT#NIPDCFG=0,2,\"user\",\"pw\"\r", "\r\nOK\r\n"},
      {"AT#NIPDCFG=1,3\r", "\r\nOK\r\n"},                        // the stored pair stays
      {"AT#NIPDCFG=0,2,\"other\",\"\"\r", "+CME ERROR: 4"},       // a user needs a password
      {"AT#NIPDCFG=0,2,\"user\",\"pw\",0,1\r", "+CME ERROR: 4"},  // p6 must be empty or 0
      {"AT#NIPDCFG=0,7\r", "+CME ERROR: 4"},
      {"AT#NIPDCFG=0,12\r", "+CME ERROR: 4"},
      {"AT#NIPDCFG=0\r", "+CME ERROR: 4"},
      {"AT#NIPDCONN=2\r", "+CME ERROR: 4"},
      {"AT#NIPDSEND?\r", "+CME ERROR: 4"},
      {"AT#NIPDSEND=0,\"x\",3\r", "+CME ERROR: 3"},
      {"AT#NIPDRECV=1025\r", "+CME ERROR: 4"},
      {"AT#NIPDRECV=5\r", "+CME ERROR: 3"},  // nothing queued
      {"AT#NIPDRECV=x\r", "+CME ERROR: 4"},
      {"AT#NIPDRECV=0\r", "#NIPDRECV: 0,0,0\r\n"},
      {"AT#NIPDSEND=0,\"x\"\r", "+CME ERROR: 3"},  // no call
  };
  for (const Case &c : cases) EXPECT_TRUE(has(at.command(c.line), c.answer)) << c.line;
  const std::string r = at.command("AT#NIPDCFG?\r");
  EXPECT_TRUE(has(r, "#NIPDCFG: 1,3,\"user\",0,0\r\n")) << r;
  EXPECT_FALSE(has(r, "pw")) << r;
}

TEST(AtNipd, BlocksBothWaysOverTheCall) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  // Context 2 a non-IP profile of the modem.
  ASSERT_TRUE(has(at.command("AT+CGDCONT=2,\"Non-IP\",\"nidd\"\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#NIPDCFG=0,2\r"), "\r\nOK\r\n"));
  std::string r = at.command("AT#NIPDCONN=1\r", 20000);
  ASSERT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_TRUE(has(at.command("AT#NIPDCONN?\r"), "#NIPDCONN: 1\r\n"));

  // Up: ten hex digits are five bytes; the release assistance is for one
  // block only.
  EXPECT_TRUE(has(at.command("AT#NIPDSEND=1,\"0102030405\",2\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDSEND=,\"hi\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDSEND=1,\"ABC\"\r"), "\r\nOK\r\n"));  // the odd digit goes
  r = modem("modem nipd");
  EXPECT_TRUE(has(r, "{\"len\":5,\"data\":\"0102030405\",\"rai\":2},{\"len\":2,\"data\":\"6869\",\"rai\":0},"
                     "{\"len\":1,\"data\":\"AB\",\"rai\":0}"))
      << r;

  // Down: each block is announced; a read goes across blocks.
  EXPECT_EQ(modem("modem nipd nidd 48656C6C6F"), "{\"ok\":true}");
  EXPECT_TRUE(has(at.expect("#NIPDSRING: 5\r\n"), "#NIPDSRING: 5"));
  EXPECT_EQ(modem("modem nipd nidd 576F726C64"), "{\"ok\":true}");
  EXPECT_TRUE(has(at.expect("#NIPDSRING: 5\r\n"), "#NIPDSRING: 5"));
  EXPECT_TRUE(has(at.command("AT#NIPDRECV=8\r"), "#NIPDRECV: 8,HelloWor\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDRECV=0\r"), "#NIPDRECV: 10,8,2\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDRECV=5,1\r"), "#NIPDRECV: 2,6C64\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDRECV=5\r"), "+CME ERROR: 3"));

  // Off and on again: a fresh call, the counters from zero.
  EXPECT_TRUE(has(at.command("AT#NIPDCONN=0\r"), "\r\nOK\r\n"));
  for (int i = 0; i < 50 && !has(at.command("AT#NIPDCONN?\r"), "#NIPDCONN: 0"); i++) at.drain(100);
  EXPECT_TRUE(has(at.command("AT#NIPDCONN?\r"), "#NIPDCONN: 0\r\n"));
  r = at.command("AT#NIPDCONN=1\r", 20000);
  ASSERT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_TRUE(has(at.command("AT#NIPDRECV=0\r"), "#NIPDRECV: 0,0,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#NIPDSEND=0,\"again\"\r"), "\r\nOK\r\n"));
}

}  // namespace
