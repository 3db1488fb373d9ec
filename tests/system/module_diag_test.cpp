// An application module's own diagnostic commands, seen from the tool:
// examples/diagcmd registers a table for subsystem 250 through 0x10096
// after the tables the platform must refuse, answers its rows through
// 0x10098 and removes the table through 0x10099, after which the
// subsystem is unknown again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_console.h"
#include "diag_tool.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::diag_line;
using testsupport::diag_tool;

constexpr int kBootMs = 30000;

TEST(ModuleDiag, ModuleRegistersAnswersAndRemovesItsCommands) {
  testsupport::TempDir tmp("module_diag_test_");
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, DIAGCMD_MODULE_SIGNED_IMAGE, "diagcmd.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app(state, "MODULE diagcmd.bin: diagcmd: ");
  testsupport::ImageProcess img({"--state", state});
  // The console goes to the state folder.
  std::string port;
  const std::string key = "hw: diag port tcp ";
  for (int i = 0; i < 600 && port.empty(); i++) {
    const std::string log = app.text();
    const size_t at = log.find(key);
    if (at != std::string::npos) port = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(port.empty()) << app.text();
  ASSERT_TRUE(app.wait_line("registered 0", kBootMs)) << app.text();
  EXPECT_EQ(1u, app.count("MODULE diagcmd.bin: diagcmd: refused 9 of 9")) << app.text();

  // The echo row: the module's answer carries the request's data.
  EXPECT_NE("", diag_line(diag_tool(port, "raw 4bfa0100a1b2c3"),
                          "\"subsys\": 250, \"cmd\": 1, \"data\": \"706f6e67a1b2c3\""));
  EXPECT_TRUE(app.wait_line("request 1 7", kBootMs)) << app.text();
  // A code no row covers, and a request longer than the module's buffer.
  EXPECT_NE("", diag_line(diag_tool(port, "raw 4bfa0300"), "\"error\": \"bad command\""));
  EXPECT_NE("", diag_line(diag_tool(port, "raw 4bfa0100" + std::string(2 * 64, 'e')), "\"error\": \"bad length\""));
  // The firmware's own commands stay the firmware's.
  EXPECT_NE("", diag_line(diag_tool(port, "raw 00"), "\"kind\": \"version\""));

  // Removal: answered with 0, then the subsystem is gone.
  EXPECT_NE("", diag_line(diag_tool(port, "raw 4bfa0200"), "\"subsys\": 250, \"cmd\": 2, \"data\": \"00000000\""));
  EXPECT_NE("", diag_line(diag_tool(port, "raw 4bfa0100"), "\"error\": \"bad command\""));
  EXPECT_EQ(1u, app.count("MODULE diagcmd.bin: diagcmd: request 1 ")) << app.text();
}

}  // namespace
