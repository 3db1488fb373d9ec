// AT#FPLMN typed on UART1 of the in-process image, with the SIM's
// forbidden-networks file held by the modem stand-in: the forms, the
// refused ones, reading and clearing the list, and the cleaning setting.
#include <gtest/gtest.h>

#include <string>

#include "at_pty.h"
#include "atnet_test.h"

namespace {

using atnettest::has;
using atnettest::modem;

TEST(AtFplmn, FormsReadClearAndSetting) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  std::string r = at.command("AT#FPLMN=?\r");
  EXPECT_TRUE(has(r, "#FPLMN: (0-3),(1-60)\r\n")) << r;
  r = at.command("AT#FPLMN?\r");
  EXPECT_TRUE(has(r, "#FPLMN: 0,60\r\n")) << r;  // first boot: no settings files
  // An empty list reads as OK alone.
  r = at.command("AT#FPLMN=3\r");
  EXPECT_FALSE(has(r, "#FPLMN: ")) << r;
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  ASSERT_EQ(modem("modem fplmn FFFFFF214365FFFFFF21F354"), "{\"ok\":true}");
  r = at.command("AT#FPLMN=3\r");
  EXPECT_TRUE(has(r, "#FPLMN: 2,\"123564\"")) << r;
  EXPECT_TRUE(has(r, "#FPLMN: 4,\"12345\"")) << r;
  r = at.command("AT#FPLMN=2\r");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  r = at.command("AT#FPLMN=3\r");
  EXPECT_FALSE(has(r, "#FPLMN: ")) << r;
  // Cleaning on with a period, then off.
  EXPECT_TRUE(has(at.command("AT#FPLMN=1,5\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FPLMN?\r"), "#FPLMN: 1,5\r\n"));
  EXPECT_TRUE(has(at.command("AT#FPLMN=1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FPLMN?\r"), "#FPLMN: 1,60\r\n"));
  EXPECT_TRUE(has(at.command("AT#FPLMN=0\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FPLMN?\r"), "#FPLMN: 0,60\r\n"));
  // A card that fails: error 13.
  ASSERT_EQ(modem("modem fplmn error 93"), "{\"ok\":true}");
  EXPECT_TRUE(has(at.command("AT#FPLMN=3\r"), "+CME ERROR: 13")) << r;
  EXPECT_TRUE(has(at.command("AT#FPLMN=2\r"), "+CME ERROR: 13")) << r;
}

TEST(AtFplmn, MalformedFormsAreError4AndChangeNothing) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  for (const char *line : {"AT#FPLMN=1,0\r", "AT#FPLMN=1,61\r", "AT#FPLMN=1,123\r", "AT#FPLMN=1,5a\r",
                           "AT#FPLMN=0,5\r", "AT#FPLMN=2,1\r", "AT#FPLMN=3,1\r", "AT#FPLMN=12\r", "AT#FPLMN=4\r",
                           "AT#FPLMN=\r", "AT#FPLMN=1,5,5\r", "AT#FPLMN\r"}) {
    const std::string r = at.command(line);
    EXPECT_TRUE(has(r, "+CME ERROR: 4")) << line << r;
  }
  EXPECT_TRUE(has(at.command("AT#FPLMN?\r"), "#FPLMN: 0,60\r\n"));
}

}  // namespace
