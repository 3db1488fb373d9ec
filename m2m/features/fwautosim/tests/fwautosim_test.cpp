// #FWAUTOSIM typed on UART1 of the in-process image, answered through the
// internal AT channel by the modem stand-in's own #FWAUTOSIM.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "at_pty.h"
#include "modem/modem_bxp.h"
#include "mkr_service_v01.h"

namespace {

bool has(const std::string &reply, const char *text) { return reply.find(text) != std::string::npos; }

TEST(FwAutoSim, FormsAndTheModemsValue) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  std::string r = at.command("AT#FWAUTOSIM=?\r");
  EXPECT_TRUE(has(r, "#FWAUTOSIM: (0,1)\r\n")) << r;
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;

  r = at.command("AT#FWAUTOSIM=1\r");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  r = at.command("AT#FWAUTOSIM?\r");
  EXPECT_TRUE(has(r, "#FWAUTOSIM: 1\r\n")) << r;
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  r = at.command("AT#FWAUTOSIM=0\r");
  r = at.command("AT#FWAUTOSIM?\r");
  EXPECT_TRUE(has(r, "#FWAUTOSIM: 0\r\n")) << r;
}

TEST(FwAutoSim, BadSetFormsAreRefusedWithoutAskingTheModem) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT#FWAUTOSIM?\r");  // the channel is up: later requests would be counted
  // The low-power service asks the modem's mode once at start-up, on a
  // task of its own: wait until the service's count has settled.
  uint32_t before = modem_bxp_requests_seen(MKR_SERVICE_ID_V01);
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t now = modem_bxp_requests_seen(MKR_SERVICE_ID_V01);
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  for (const char *line : {"AT#FWAUTOSIM=2\r", "AT#FWAUTOSIM=01\r", "AT#FWAUTOSIM=1,1\r", "AT#FWAUTOSIM=\r",
                           "AT#FWAUTOSIM=a\r", "AT#FWAUTOSIM\r"}) {
    const std::string r = at.command(line);
    EXPECT_TRUE(has(r, "ERROR")) << line << r;
    EXPECT_FALSE(has(r, "\r\nOK\r\n")) << line << r;
  }
  EXPECT_EQ(before, modem_bxp_requests_seen(MKR_SERVICE_ID_V01));
}

TEST(FwAutoSim, ReadFailsWhileTheModemServiceIsDown) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(has(at.command("AT#FWAUTOSIM?\r"), "OK"));
  ASSERT_EQ(0, modem_bxp_service_remove(MKR_SERVICE_ID_V01));
  std::string r = at.command("AT#FWAUTOSIM?\r");
  EXPECT_TRUE(has(r, "ERROR")) << r;
  EXPECT_FALSE(has(r, "#FWAUTOSIM:")) << r;
  ASSERT_EQ(0, modem_bxp_service_restore(MKR_SERVICE_ID_V01));
}

}  // namespace
