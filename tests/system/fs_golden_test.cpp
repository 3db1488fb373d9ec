// The golden copy from outside: a booted appsimage is given two of the
// listed configuration items and a file that is not listed over its
// diagnostic port, and makes its golden copy there (subsystem 62, command
// 57, image kind 2); the test then overwrites every superblock copy in
// the state folder's nand.img, and the next boot formats the damaged file
// system loudly and puts the listed files back, while the unlisted one is
// gone with the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diag_tool.h"
#include "fsput_tool.h"
#include "image_process.h"
#include "nand_cells.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr const char *kDtr = "/nv/item_files/ostrel/gpiodtrcfg";
constexpr const char *kRing = "/nv/item_files/ostrel/gpioringcfg";
constexpr const char *kUnlisted = "/golden/not_listed";

testsupport::FsputResult fsput(const std::string &dir, const std::vector<std::string> &args) {
  return testsupport::run_fsput(FSPUT_PATH, dir, args);
}

// The diagnostic tool's JSON lines for one command on the port of the
// image running on the state folder.
std::string diag(const std::string &state, const std::string &args) {
  const std::string port =
      testsupport::diag_port_in([&state] { return read_host(state + "/console.log"); }, "hw: diag port pty ");
  if (port.empty()) return "no diagnostic port";
  std::string all;
  for (const std::string &l : testsupport::diag_tool(port, args + " 2>&1"))
    all += l;
  return all;
}

void shut_down(ImageProcess &img) {
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

TEST(SystemFsGolden, AFileSystemFormattedOverDamageGetsTheListedFilesBack) {
  TempDir tmp("fs_golden_test_");
  const std::string state = tmp.path() + "/state";
  std::filesystem::create_directories(state);
  {
    ImageProcess img({"--state", state, "--diag", "pty"});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << read_host(state + "/console.log");
    for (const char *dir : {"/nv", "/nv/item_files", "/nv/item_files/ostrel", "/golden"})
      diag(state, std::string("fs mkdir ") + dir);
    const struct {
      const char *path, *data;
    } puts[] = {{kDtr, "\x07"}, {kRing, "\x09"}, {kUnlisted, "kept by nothing"}};
    for (const auto &p : puts) {
      const std::string host = tmp.path() + "/put";
      write_host(host, p.data);
      const std::string r = diag(state, "fs put " + host + " " + p.path);
      ASSERT_NE(r.find("\"result\": 0"), std::string::npos) << p.path << ": " << r;
    }
    // Make image, tag 7, kind 2 (the golden copy of list 0), path "/": done
    // (1) with result 0.
    const std::string r = diag(state, "raw 4b3e3900" "0700" "02" + testsupport::diag_hex_path("/"));
    EXPECT_NE(r.find("\"data\": \"07000100000000\""), std::string::npos) << r;
    shut_down(img);
  }
  const std::string port_map = fsput(tmp.path(), {"--state", state, "cat", "/rdm_config.csv"}).out;
  ASSERT_FALSE(port_map.empty());

  testsupport::NandCells cells(state + "/nand.img");
  ASSERT_TRUE(cells.ok());
  ASSERT_TRUE(cells.overwrite_every_superblock_copy());
  cells.save();
  {
    ImageProcess img({"--state", state});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << read_host(state + "/console.log");
    EXPECT_NE(img.command("status").find("\"fs_formatted_after_damage\":true"), std::string::npos);
    shut_down(img);
    EXPECT_NE(read_host(state + "/console.log").find("EFS: file system damaged"), std::string::npos);
  }
  EXPECT_EQ(fsput(tmp.path(), {"--state", state, "cat", kDtr}).out, "\x07");
  EXPECT_EQ(fsput(tmp.path(), {"--state", state, "cat", kRing}).out, "\x09");
  EXPECT_EQ(fsput(tmp.path(), {"--state", state, "cat", "/rdm_config.csv"}).out, port_map);
  EXPECT_NE(fsput(tmp.path(), {"--state", state, "cat", kUnlisted}).code, 0)
      << "a file that is not listed is still there: the file system was not lost";
}

}  // namespace
