// The FTP client from an application's side: examples/ftpapp in the booted
// image (link 0 on a TUN in the test's own namespace) connects through the
// router to pyftpdlib, fetches a file into its buffer and into the module
// file system, stores it back, lists, and finds a third handle refused;
// a protected local path is refused.
#include <gtest/gtest.h>

#include <string>

#include "hw/hw.h"
#include "listed_module.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tun_image.h"
#include "ymra_fs.h"
#include "ymra_ftpc.h"

namespace {

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool wait_console(const std::string &text, uint32_t ms = 45000) {
  for (uint32_t i = 0; i < ms / 10; i++) {
    if (console().find(text) != std::string::npos) return true;
    zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
  }
  return console().find(text) != std::string::npos;
}

TEST(FtpcModule, SampleApplicationMovesFilesThroughTheRouter) {
  testsupport::TempDir root("ftpapp_");
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919u) >> 3);
  testsupport::write_file(root.path() + "/f.bin", data);
  testsupport::Peer peer("/usr/bin/python3 " FTP_PEER " " + root.path(), root.path() + ".log");
  EXPECT_EQ(testsupport::run_in_tun_image([&] {
              // The application manager makes "/mod" when it starts, after the
              // start-up; the module stores its download there, so it starts
              // once the folder is there (a loaded run had it fetch first).
              struct efs_stat dir {};
              for (int i = 0; i < 4500 && ymra_fs_stat("/mod", &dir) != 0; i++)
                zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
              testsupport::start_listed_module(FTPAPP_MODULE_IMAGE, "ftpapp.bin");
              ASSERT_TRUE(wait_console("ftpapp: done") || console().find("ftpapp: FAILED") != std::string::npos)
                  << console();
              const std::string log = console();
              EXPECT_EQ(std::string::npos, log.find("ftpapp: FAILED")) << log;
              const std::string steps[] = {
                  "ftpapp: cid 1 up",        "ftpapp: connected",
                  "ftpapp: logged in",       "ftpapp: size 40000",
                  "ftpapp: got 40000",       "ftpapp: stored /mod/ftpapp.dat",
                  "ftpapp: protected path -1", "ftpapp: put 40000",
                  "ftpapp: list has put 1",  "ftpapp: second 1 third 0",
                  "ftpapp: done",
              };
              size_t at = 0;
              for (const std::string &s : steps) {
                const size_t p = log.find(s, at);
                EXPECT_NE(std::string::npos, p) << s << "\n" << log;
                if (p != std::string::npos) at = p;
              }
              struct efs_stat st {};
              EXPECT_EQ(ymra_fs_stat("/mod/ftpapp.dat", &st), 0);
              EXPECT_EQ((size_t)st.st_size, data.size());
              EXPECT_EQ(ymra_ftpc_handle_count(), 0u) << "the module's handles are gone";
            }),
            "");
  EXPECT_TRUE(testsupport::read_file(root.path() + "/ftpapp_put.bin") == data);
}

}  // namespace
