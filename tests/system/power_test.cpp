// Power votes of a booted image seen from outside: the resource graph's
// log names the nodes start-up created and the rails keep their log.
#include <gtest/gtest.h>

#include <string>

#include "image_process.h"

using testsupport::ImageProcess;

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }
bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

TEST(SystemPower, StartUpNodesAreLoggedAndTheRailsAreUp) {
  ImageProcess img({"--virtual-time"});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", 30000)) << img.console_log();
  const std::string npa = img.command("ulog NPA Log");
  ASSERT_TRUE(ok(npa)) << npa;
  for (const char *node : {"/dev/null", "/core/mutex/lockless_mode", "/protocol/rpm/rpm", "/vdd/cx", "/vdd/mx"})
    EXPECT_TRUE(has(npa, std::string("npa_create_node (node: 0x") ) && has(npa, std::string("(node_name: \\\"") + node + "\\\")"))
        << node << "\n" << npa.substr(0, 4000);
  EXPECT_TRUE(ok(img.command("ulog VCS Log")));
  EXPECT_TRUE(ok(img.command("rpm show")));
  EXPECT_TRUE(ok(img.command("shutdown")));
  EXPECT_EQ(0, img.wait_exit(30000));
}

}  // namespace
