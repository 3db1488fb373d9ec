// Modules loaded by the boot path from the flash file system: a first run
// of the image writes the SDK's signed hello image, a tampered copy and the
// module list file into the file system; a second run over the same flash
// (a process of its own: nothing survives but the flash) loads and starts
// the hello module at boot, its timer and callback run on its threads, and
// the tampered copy is refused by the secure world's image check.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "efs.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "image_child.h"
#include "image_console.h"
#include "in_process_image.h"
#include "rtos/rtos_module.h"
#include "secure/secure_auth.h"
#include "temp_dir.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint32_t kSignedImageOffset = 256;  // where the SDK's signer puts the flat image

std::vector<uint8_t> read_host_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool has(const std::string &log, const std::string &what) { return log.find(what) != std::string::npos; }

void write_file(const char *path, const std::vector<uint8_t> &data) {
  ASSERT_FALSE(data.empty()) << path;
  ASSERT_EQ(efs_write_file(path, data.data(), data.size()), 0) << path << " errno " << efs_errno;
}

// Boots the image in a child process over the flash image file and runs the
// scenario; -> the child's exit status (0: a clean run, no check failed).
int run_image_in_child(const std::string &flash, const std::function<void()> &scenario) {
  return testsupport::run_image_in_child(
      [&] { return hw_nand_open(flash.c_str(), nullptr) == 0; }, scenario);
}

class ModuleBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    if (getenv("MODULE_TEST_ECHO")) hw_console_set_echo(1);
  }
  testsupport::TempDir tmp_{"module_boot_"};
  std::string dir_;
};

TEST_F(ModuleBoot, ListedSignedModuleStartsAtTheNextBoot) {
  const std::string flash = dir_ + "/nand.img";
  const std::vector<uint8_t> hello = read_host_file(HELLO_MODULE_SIGNED_IMAGE);
  ASSERT_GT(hello.size(), kSignedImageOffset + RTOS_MODULE_PREAMBLE_SIZE);
  std::vector<uint8_t> tampered = hello;
  tampered[tampered.size() - 8] ^= 0x01;  // one bit of the signed code

  ASSERT_EQ(run_image_in_child(flash,
                               [&] {
                                 // A fresh flash: the boot found no list and started nothing.
                                 EXPECT_EQ(oem_app_started(ZELT_MODULE_SOURCE_FS), 0u);
                                 EXPECT_TRUE(has(console(), "oem_app_load: open /datatx/oem_app_path.ini failed"));
                                 const int made = efs_mkdir("/datatx", 0755);
                                 ASSERT_TRUE(made == 0 || efs_errno == EFS_EEXIST) << efs_errno;
                                 write_file("/datatx/hello.elf", hello);
                                 write_file("/datatx/tampered.elf", tampered);
                                 const std::string list = "hello.elf;tampered.elf";
                                 write_file(OEM_APP_LIST_FS, std::vector<uint8_t>(list.begin(), list.end()));
                               }),
            0)
      << "first run";

  EXPECT_EQ(run_image_in_child(flash,
                               [] {
                                 // Nothing but the boot path loaded anything: wait for the timer.
                                 zelt_sleep_timetick(1000 * kTicksPerMs);
                                 testsupport::console_wait("hello: timer fired 10 (data 42)", 2000);
                                 const std::string log = console();
                                 ASSERT_EQ(oem_app_started(ZELT_MODULE_SOURCE_FS), 1u) << log;
                                 rtos_module_instance *m = oem_app_instance(ZELT_MODULE_SOURCE_FS, 0);
                                 ASSERT_NE(m, nullptr);
                                 EXPECT_EQ(m->state, RTOS_MODULE_STARTED);
                                 EXPECT_TRUE(has(log, "MODULE hello.elf: hello: started")) << log;
                                 EXPECT_TRUE(has(log, "MODULE hello.elf: hello: timer fired 1 (data 42)")) << log;
                                 EXPECT_TRUE(has(log, "hello: timer fired 10 (data 42)")) << log;
                                 // The platform's callback ran on the module's callback thread.
                                 EXPECT_TRUE(has(log, "MODULE hello.elf: hello: callback words")) << log;
                                 EXPECT_GE(m->callbacks_run, 1u);
                                 // The tampered copy was loaded, then refused by the image check.
                                 EXPECT_TRUE(has(log, "Module[tampered.elf] file Integrity failed ret[-7]")) << log;
                                 EXPECT_EQ(oem_app_instance(ZELT_MODULE_SOURCE_FS, 1), nullptr);
                                 secure_auth_stats st{};
                                 secure_auth_stats_get(&st);
                                 EXPECT_EQ(st.passed, 1u);
                                 EXPECT_EQ(st.refused, 1u);
                               }),
            0)
      << "second run";
}

}  // namespace
