// The inter-processor paths of a booted image, driven from outside: the
// named logs G-Link writes, the modem's loopback channel and its state bits.
#include <gtest/gtest.h>

#include <string>

#include "image_process.h"

using testsupport::ImageProcess;

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

TEST(SystemIpc, NamedLogsAreReadByName) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string names = img.command("ulog");
  EXPECT_NE(names.find("G-LINK ULOG\\n"), std::string::npos) << names;
  EXPECT_NE(names.find("G-LINK ERROR ULOG\\n"), std::string::npos) << names;
  const std::string lines = img.command("ulog G-LINK ULOG");
  ASSERT_TRUE(ok(lines)) << lines;
  // Event lines read [event, channel, transport, host, value].
  EXPECT_NE(lines.find(", SMEM, mpss, "), std::string::npos) << lines;
  EXPECT_FALSE(ok(img.command("ulog no such log")));
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

}  // namespace
