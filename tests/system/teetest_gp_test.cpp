// The GP TEE Internal Core API from outside: appsimage booted with teetest
// enabled, the check TA gpcheck loaded from /firmware/image/ and run by
// tools/diag/teetest_gp.py --quick over the diagnostic port ("teetest gp"),
// on a state folder that has been powered off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_command.h"
#include "lwm2m_image.h"

namespace {

using testsupport::Lwm2mImage;

TEST(TeeTestGp, CheckTaRunsEveryFamily) {
  Lwm2mImage img(std::vector<std::pair<std::string, std::string>>{{"/nv/item_files/test/teetest", "1"}});
  ASSERT_TRUE(img.ok()) << img.console();
  // The folder powered off for longer than the REE-time check allows: the
  // module's clock has run on meanwhile.
  img.shut_down();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(img.boot_again()) << img.console();
  int status = -1;
  const std::string out =
      testsupport::run_host("/usr/bin/python3 " TEETEST_GP_PATH " --quick --port " + img.diag_port() + " 2>&1", &status);
  EXPECT_EQ(0, status) << out << img.console();
  EXPECT_NE(std::string::npos, out.find(" passed, 0 failed")) << out;
  // The session steps answer for themselves: no session after a close, and
  // an image that is not there does not load.
  EXPECT_EQ(-1, Lwm2mImage::field(img.tool("teetest gp invoke 1 00 out:1"), "result"));
  EXPECT_EQ(-2, Lwm2mImage::field(img.tool("teetest gp load /firmware/image/none.mbn"), "result"));
  EXPECT_EQ(-1, Lwm2mImage::field(img.tool("teetest gp open"), "result")) << "no TA after a failed load";
}

}  // namespace
