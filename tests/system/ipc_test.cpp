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
  // Event lines read [event, channel, transport, host, value]. The modem's
  // side opens its channels beside the start-up, so the first may still be
  // on its way when the last group is done.
  EXPECT_TRUE(img.wait_reply("ulog G-LINK ULOG", ", SMEM, mpss, ", 10000)) << img.command("ulog G-LINK ULOG");
  EXPECT_FALSE(ok(img.command("ulog no such log")));
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

TEST(SystemIpc, LoopbackEchoesInOrderInChunksOfAtMost512) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string r = img.command("modem smd loopback 1000");
  ASSERT_TRUE(ok(r)) << r;
  EXPECT_EQ(1000, testsupport::json_number(r, "echoed")) << r;
  EXPECT_NE(r.find("\"in_order\":true"), std::string::npos) << r;
  EXPECT_LE(testsupport::json_number(r, "max_chunk"), 512) << r;
  EXPECT_GE(testsupport::json_number(r, "chunks"), 2) << r;
  for (const char *bad : {"modem smd loopback", "modem smd loopback 0", "modem smd loopback x", "modem smd echo 5",
                          "modem smp2p", "modem smp2p 0x100000000", "modem smp2p 1 2"})
    EXPECT_FALSE(ok(img.command(bad))) << bad;
  EXPECT_TRUE(ok(img.command("modem smp2p 0")));
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

TEST(SystemIpc, PowerProcessorCommands) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string show = img.command("rpm show");
  ASSERT_TRUE(ok(show)) << show;
  EXPECT_NE(show.find("\"channel_open\":true"), std::string::npos) << show;  // the client opened rpm_requests
  for (const char *good : {"rpm hold", "rpm release", "rpm v0", "rpm v0 off", "rpm nack clka 1 4", "rpm wake 4 41"})
    EXPECT_TRUE(ok(img.command(good))) << good;
  for (const char *bad : {"rpm", "rpm nack clka 1", "rpm nack clka 5000 1", "rpm release x", "rpm release 99",
                          "rpm wake", "rpm wake 64", "rpm v0 maybe", "rpm show more"})
    EXPECT_FALSE(ok(img.command(bad))) << bad;
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

}  // namespace
