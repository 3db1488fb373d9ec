// examples/fotaapp through router module 23: two handles, the result read
// once, the partition's information, the package written block by block,
// the check on the check task (the second handle answers 22 meanwhile, the
// end comes as event 2), the start and the state word, then the restart
// the application asks for, after which the agent applies the package.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_console.h"
#include "file_bytes.h"
#include "fota_board.h"
#include "fota_tools.h"
#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

TEST(FotaApp, WritesChecksAndArmsAPackageThatTheAgentThenApplies) {
  testsupport::TempDir tmp("fota_app_");
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  const std::vector<uint8_t> factory = testsupport::fota_factory_image(tmp.path());
  const std::vector<uint8_t> target = testsupport::fota_changed_target(tmp.path(), "APP-3.0", factory);
  ASSERT_FALSE(target.empty()) << "tools/fota did not run";
  testsupport::write_file_bytes(tmp.path() + "/f.bin", factory);
  testsupport::write_file_bytes(tmp.path() + "/t.bin", target);
  const std::vector<uint8_t> pkg =
      testsupport::fota_package(tmp.path(), "pkg.bin", "delta:1:" + tmp.path() + "/f.bin:" + tmp.path() + "/t.bin");
  ASSERT_FALSE(pkg.empty());
  auto r = testsupport::install_app(FSPUT_PATH, tmp.path(), state, FOTAAPP_MODULE_SIGNED_IMAGE, "fotaapp.bin");
  ASSERT_EQ(r.code, 0) << r.err;
  r = testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "put", tmp.path() + "/pkg.bin", "/mod/fotaapp.pkg"});
  ASSERT_EQ(r.code, 0) << r.err;
  testsupport::AppConsole app(state, "MODULE fotaapp.bin: fotaapp: ");
  {
    testsupport::ImageProcess img({"--state", state, "--virtual-time"});
    EXPECT_EQ(testsupport::kFotaResetExit, img.wait_exit(120000)) << app.text();
  }
  for (const char *step : {"two handles", "result 4 then 1", "partition block 131072 size 16777216", "wrote 1 blocks",
                           "second handle busy", "event 2 value 0 user 5a5a", "armed, state 0", "restarting"})
    EXPECT_EQ(1u, app.count(std::string("MODULE fotaapp.bin: fotaapp: ") + step)) << step << "\n" << app.text();
  EXPECT_EQ(0u, app.count("fotaapp: FAILED")) << app.text();
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state, target.size());
  ASSERT_TRUE(runs.trouble.empty()) << runs.trouble;
  EXPECT_EQ(testsupport::fota_sha256_hex(target), runs.sha256);
  EXPECT_TRUE(runs.status.find("\"boot\":\"apps APP-3.0 from apps\"") != std::string::npos) << runs.status;
}

}  // namespace
