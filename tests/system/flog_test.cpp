// The flash log's host tool against appsimage: with "/datatx/plume_config"
// holding "1" the service listens on its USB function (serial port
// 0x021C). tools/flog/flog_tool.py pushes a file into "/datatx/", reads it
// back byte-exact and deletes it; names leading out of "/datatx/" are
// refused; examples/flogapp's handle log fills
// "/datatx/applog/applog.log" and every line is echoed to the tool; a
// signed module loads through code 30 and stops through 31, an unsigned
// one (nobody allowed it) and "../x" are refused. Images go into the
// board's spare flash partition only, page by page as pushed, and modules
// start from there through code 36.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app_console.h"
#include "hw/nand.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::AppConsole;
using testsupport::ImageProcess;

constexpr int kBootMs = 30000;

std::string run_tool(const std::string &port, const std::string &args) {
  const std::string cmd = std::string(FLOG_PYTHON) + " " + FLOG_TOOL_PATH + " --port " + port + " " + args;
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Flog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::filesystem::create_directories(state_);
    testsupport::write_host(tmp_.path() + "/plume_config", "1");
    const auto r = testsupport::install_app(FSPUT_PATH, tmp_.path(), state_, FLOGAPP_MODULE_SIGNED_IMAGE, "flogapp.bin");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto p = testsupport::run_fsput(FSPUT_PATH, tmp_.path(),
                                          {"--state", state_, "mkdir", "/datatx", "put", tmp_.path() + "/plume_config",
                                           "/datatx/plume_config", "put", HELLO_MODULE_SIGNED_IMAGE,
                                           "/datatx/hello.elf", "put", HELLO_MODULE_IMAGE, "/datatx/hello.bin"});
    ASSERT_EQ(p.code, 0) << p.err;
    // The composition with the flash log's functions (SER3, SER5).
    const auto c = testsupport::lay_in_usb_composition(FSPUT_PATH, tmp_.path(), state_, 0x56);
    ASSERT_EQ(c.code, 0) << c.err;
  }
  std::string local(const std::string &name) const { return tmp_.path() + "/" + name; }
  // "127.0.0.1:<port>" of the flash log's function, from the console.
  std::string flog_port() const {
    const std::string key = "hw: flog port tcp ";
    for (int i = 0; i < 200; i++) {
      const std::string log = app_.text();
      const size_t at = log.find(key);
      if (at != std::string::npos) return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  testsupport::TempDir tmp_{"flog_test_"};
  std::string state_ = tmp_.path() + "/state";
  AppConsole app_{state_, "MODULE flogapp.bin: flogapp: "};
};

TEST_F(Flog, FilesLogHandlesAndModulesOverTheLink) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string port = flog_port();
  ASSERT_FALSE(port.empty()) << app_.text();
  ASSERT_TRUE(app_.wait_line("opened", kBootMs)) << app_.text();

  // Every line the module logs, echoed while the tool listens.
  const std::string echo = run_tool(port, "echo 7");
  EXPECT_NE(echo.find("applog line 1 of flogapp"), std::string::npos) << echo;
  EXPECT_NE(echo.find("applog line 12 of flogapp"), std::string::npos) << echo;
  ASSERT_TRUE(app_.wait_line("done", kBootMs)) << app_.text();
  // The log file: ten lines flushed by the tenth, the last two by the
  // request for the file.
  EXPECT_NE(run_tool(port, "log applog " + local("applog.log")).find("\"ok\": true"), std::string::npos);
  const std::string log = read_file(local("applog.log"));
  std::string want;
  for (int n = 1; n <= 12; n++) want += "applog line " + std::to_string(n) + " of flogapp\x03";
  EXPECT_EQ(want, log);

  // A file in and out, byte-exact, then gone.
  std::string blob(1234, '\0');
  std::mt19937 rng(7);
  for (char &c : blob) c = (char)(rng() & 0xFF);
  testsupport::write_host(local("blob.bin"), blob);
  EXPECT_NE(run_tool(port, "push " + local("blob.bin") + " blob.bin").find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "get blob.bin " + local("back.bin")).find("\"bytes\": 1234"), std::string::npos);
  EXPECT_EQ(blob, read_file(local("back.bin")));
  EXPECT_NE(run_tool(port, "delete blob.bin").find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "get blob.bin " + local("gone.bin")).find("\"ok\": false"), std::string::npos);
  // A PSK table into the secure-socket store: taken, and its pushed file
  // gone; a table the store refuses is deleted all the same.
  testsupport::write_host(local("tbl.txt"), "dev1:00112233\n");
  testsupport::write_host(local("bad.txt"), "dev1:0");
  EXPECT_NE(run_tool(port, "cert psk keys/tbl " + local("tbl.txt")).find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "cert psk keys/bad " + local("bad.txt")).find("\"ok\": false"), std::string::npos);
  for (const char *gone : {"keys/tbl", "keys/bad"})
    EXPECT_NE(run_tool(port, std::string("get ") + gone + " " + local("k.out")).find("\"ok\": false"), std::string::npos)
        << gone;
  // Names that leave "/datatx/".
  for (const char *bad : {"push BLOB ../x", "get ../datatx/../nv/x OUT", "delete ../plume_config", "load ../x"}) {
    std::string args = bad;
    if (args.find("BLOB") != std::string::npos) args.replace(args.find("BLOB"), 4, local("blob.bin"));
    if (args.find("OUT") != std::string::npos) args.replace(args.find("OUT"), 3, local("out.bin"));
    EXPECT_NE(run_tool(port, args).find("\"ok\": false"), std::string::npos) << bad;
  }
  // Modules: the signed image runs and stops; the unsigned one is refused.
  EXPECT_NE(run_tool(port, "load hello.bin").find("\"ok\": false"), std::string::npos);
  EXPECT_NE(run_tool(port, "load hello.elf").find("\"ok\": true"), std::string::npos);
  EXPECT_NE(run_tool(port, "stop hello.elf").find("\"ok\": true"), std::string::npos);

  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

TEST_F(Flog, ImagesGoIntoTheSparePartitionOnly) {
  std::string image(4097, '\0');
  std::mt19937 rng(11);
  for (char &c : image) c = (char)(rng() & 0xFF);
  testsupport::write_host(local("img.bin"), image);
  {
    ImageProcess img({"--state", state_});
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
    const std::string port = flog_port();
    ASSERT_FALSE(port.empty()) << app_.text();
    // Every partition in use, an unknown one, and names without a
    // partition or too short for one.
    for (const char *part : {"0:SBL", "0:MIBIB", "0:EFS2", "0:TZ", "0:APPS", "ico", "efs2apps", "0:NONE", "ab", ""})
      EXPECT_NE(run_tool(port, "--timeout 1 flash " + local("img.bin") + " '" + part + "' img.bin").find("\"ok\": false"),
                std::string::npos)
          << part;
    // The file system lives on: nothing of it was erased.
    EXPECT_NE(run_tool(port, "get hello.elf " + local("hello.elf")).find("\"ok\": true"), std::string::npos);
    // A page that fails to program fails the push; the next one succeeds.
    EXPECT_NE(img.command("nand fail program " + std::to_string(HW_NAND_SPARE_START) + " 1").find("\"open\":true"),
              std::string::npos);
    EXPECT_NE(run_tool(port, "flash " + local("img.bin") + " " HW_NAND_SPARE_PARTITION).find("\"ok\": false"),
              std::string::npos);
    const std::string ok = run_tool(port, "flash " + local("img.bin") + " " HW_NAND_SPARE_PARTITION " img.bin");
    EXPECT_NE(ok.find("\"ok\": true"), std::string::npos) << ok;
    // The pushed image is no module; a name without a partition is refused.
    for (const char *bad : {HW_NAND_SPARE_PARTITION ":img.bin", "img.bin"})
      EXPECT_NE(run_tool(port, std::string("loadpart ") + bad).find("\"ok\": false"), std::string::npos) << bad;
    EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(img.wait_exit(kBootMs), 0);
  }
  // The cells: pages 0, 1 and a zero-padded page 2 at the partition's
  // start, each 516 octets of user data per codeword.
  ASSERT_EQ(0, hw_nand_open((state_ + "/nand.img").c_str(), nullptr));
  const hw_nand_chip *chip = hw_nand_chip_info();
  std::vector<uint8_t> raw(hw_nand_raw_page_size());
  std::string padded = image + std::string(3 * chip->page_size - image.size(), '\0');
  constexpr uint32_t kUser = 516, kCodeword = 528;
  for (uint32_t p = 0; p < 3; p++) {
    ASSERT_EQ(0, hw_nand_raw_read(HW_NAND_SPARE_START * chip->pages_per_block + p, raw.data()));
    for (uint32_t k = 0; k + 1 < chip->page_size / 512; k++)
      EXPECT_EQ(0, std::memcmp(raw.data() + k * kCodeword, padded.data() + p * chip->page_size + k * kUser, kUser))
          << "page " << p << " codeword " << k;
  }
  ASSERT_EQ(0, hw_nand_raw_read(HW_NAND_SPARE_START * chip->pages_per_block + 3, raw.data()));
  EXPECT_EQ(std::vector<uint8_t>(raw.size(), HW_NAND_ERASED), raw);
  hw_nand_close();
}

// A module starts from the spare partition through code 36, authenticated
// as through code 30: the unsigned image is refused, the signed one runs.
// While it runs, the partition holds its code and takes no new image; once
// stopped it does. Other partitions are no module source.
TEST_F(Flog, ModulesStartFromTheSparePartitionAndHoldIt) {
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string port = flog_port();
  ASSERT_FALSE(port.empty()) << app_.text();
  const auto flash = [&](const char *image) {
    return run_tool(port, std::string("flash ") + image + " " HW_NAND_SPARE_PARTITION " hello").find("\"ok\": true") !=
           std::string::npos;
  };
  const auto loadpart = [&](const char *where) {
    return run_tool(port, std::string("loadpart ") + where).find("\"ok\": true") != std::string::npos;
  };
  ASSERT_TRUE(flash(HELLO_MODULE_IMAGE));
  EXPECT_FALSE(loadpart(HW_NAND_SPARE_PARTITION ":hello"));
  ASSERT_TRUE(flash(HELLO_MODULE_SIGNED_IMAGE));
  EXPECT_FALSE(loadpart("0:APPS:hello"));
  EXPECT_TRUE(loadpart(HW_NAND_SPARE_PARTITION ":hello"));
  EXPECT_FALSE(flash(HELLO_MODULE_SIGNED_IMAGE));
  EXPECT_NE(run_tool(port, "stop hello").find("\"ok\": true"), std::string::npos);
  EXPECT_TRUE(flash(HELLO_MODULE_SIGNED_IMAGE));
  EXPECT_EQ(img.command("crash").find("\"crash\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

}  // namespace
