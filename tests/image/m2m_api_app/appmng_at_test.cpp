// The AT commands for applications on UART1 of the booted image: the
// manager's settings through +M2M, and #M2MRUN / #M2MARG refusing what
// they cannot act on.
#include <gtest/gtest.h>

#include <string>

#include "at_pty.h"
#include "ymra_appmng.h"


TEST(AppMngAt, RunModeAndDelayAreStoredInTheConfigurationFile) {
  {
    attest::AtPty at([] {
      while (ymra_appMng_initStatus() == 0) zelt_sleep(10);
    });
    ASSERT_TRUE(at.ok());
    ASSERT_NE(at.command("AT+CMEE=1\r").find("OK"), std::string::npos);
    EXPECT_NE(at.command("AT+M2M?\r").find("+M2M: 0,0"), std::string::npos) << "no file: run 0, delay 0";
    EXPECT_NE(at.command("AT+M2M=?\r").find("+M2M: (0,1,4),(0-60)"), std::string::npos);
    EXPECT_NE(at.command("AT+M2M=4,30\r").find("OK"), std::string::npos);
    // The read answer comes from the configuration file, read again.
    EXPECT_NE(at.command("AT+M2M?\r").find("+M2M: 4,30"), std::string::npos);
    for (const char *bad : {"AT+M2M=2\r", "AT+M2M=1,61\r", "AT+M2M=x\r", "AT+M2M=1,2,3\r"})
      EXPECT_NE(at.command(bad).find("+CME ERROR: 4"), std::string::npos) << bad;
    // No image "/mod/none.bin": nothing to run or configure.
    EXPECT_NE(at.command("AT#M2MRUN=1,\"none.bin\"\r").find("+CME ERROR: 100"), std::string::npos);
    EXPECT_NE(at.command("AT#M2MRUN=3,\"none.bin\"\r").find("+CME ERROR: 4"), std::string::npos);
    EXPECT_NE(at.command("AT#M2MARG=\"none.bin\",\"x\"\r").find("+CME ERROR: 100"), std::string::npos);
    const std::string list = at.command("AT#M2MRUN?\r");
    EXPECT_EQ(list.find("#M2MRUN: \""), std::string::npos) << list;
    EXPECT_NE(list.find("OK"), std::string::npos);
  }
}
