// The firmware update from outside: packages of tools/fota put into the
// update package area (served by nginx and fetched with #HTTPRCVOTA, or
// programmed before the boot), checked and armed with #OTAUP on UART1,
// applied by the update agent over the following runs; the boot loader's
// check of the image; bad packages and agents that fail; the filesystem
// agent; a state folder of the earlier NAND.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot_and_type.h"
#include "file_bytes.h"
#include "fota_board.h"
#include "fota_tools.h"
#include "fsput_tool.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "net_image.h"
#include "nginx_peer.h"
#include "temp_dir.h"

namespace {

using testsupport::fota_count;
using testsupport::HostPty;
using testsupport::ImageProcess;

constexpr const char *kPackageArea = "scrub@0x680000";

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }


// The images and packages of one case, in a folder of the test's.
struct Images {
  testsupport::TempDir dir{"fota_sys_"};
  std::vector<uint8_t> factory, target;

  explicit Images(const std::string &version = "TARGET-2.0") {
    factory = testsupport::fota_factory_image(dir.path());
    target = testsupport::fota_changed_target(dir.path(), version, factory);
    testsupport::write_file_bytes(path("factory.bin"), factory);
    testsupport::write_file_bytes(path("target.bin"), target);
  }
  bool ok() const { return !factory.empty() && !target.empty(); }
  std::string path(const std::string &name) const { return dir.path() + "/" + name; }
  // A package; {F} and {T} in args stand for the two images' files.
  std::string package(const std::string &name, std::string args) const {
    for (auto [w, p] : {std::pair{std::string("{F}"), path("factory.bin")}, std::pair{std::string("{T}"), path("target.bin")}})
      for (size_t at; (at = args.find(w)) != std::string::npos;) args.replace(at, w.size(), p);
    return testsupport::fota_package(dir.path(), name, args).empty() ? "" : path(name);
  }
};

// One boot on virtual time with UART1 ready for AT commands.
struct Boot {
  ImageProcess img;
  HostPty pty;
  explicit Boot(const std::vector<std::string> &args)
      : img(args), pty(testsupport::json_string(img.command("uart 1 info"), "host")) {}
  bool ready() { return pty.ok() && testsupport::fota_at_ready(pty); }
};

std::vector<std::string> boot_args(const std::string &state, const std::string &package = "") {
  std::vector<std::string> a{"--state", state, "--virtual-time"};
  if (!package.empty()) a.insert(a.end(), {"--program", std::string(kPackageArea) + "=" + package});
  return a;
}

int digest_lines(const std::string &s) { return (int)fota_count(s, "#OTAUP: [0x"); }

// Boots the folder with the package in the area and arms it with the
// #OTAUP line (mode 0): OK, then the reset.
void arm(const std::string &state, const std::string &package, const char *line) {
  Boot b(boot_args(state, package));
  ASSERT_TRUE(b.ready());
  EXPECT_TRUE(has(b.pty.command_final(line, 60000), "\r\nOK\r\n")) << line << b.pty.got();
  EXPECT_EQ(testsupport::kFotaResetExit, b.img.wait_exit(60000));
}

// The end of an update that went through: the new image from "apps", one
// upgrade line, the record idle and the success marker in the file system.
void expect_updated(const testsupport::FotaRuns &runs, const Images &im, const std::string &state,
                    const std::string &version) {
  ASSERT_TRUE(runs.trouble.empty()) << runs.trouble << "\n" << runs.uart;
  EXPECT_TRUE(runs.up);
  EXPECT_EQ(1u, fota_count(runs.uart, "#OTAEV: Module Upgraded To New Fw")) << runs.uart;
  EXPECT_EQ(testsupport::fota_sha256_hex(im.target), runs.sha256);
  ASSERT_FALSE(runs.boot_lines.empty());
  for (const std::string &l : runs.boot_lines) EXPECT_FALSE(has(l, "no bootable image")) << l;
  EXPECT_EQ("boot: apps " + version + " from apps", runs.boot_lines.back()) << testing::PrintToString(runs.boot_lines);
  EXPECT_TRUE(has(runs.status, "\"boot\":\"apps " + version + " from apps\"")) << runs.status;
  // The run that stayed up began in the last reporting state and ended the
  // update: its status shows the record idle without a reboot, and so does
  // the next boot's.
  EXPECT_EQ(65535, testsupport::json_number(runs.status, "update_state")) << runs.status;
  Boot next(boot_args(state));
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(65535, testsupport::json_number(next.img.command("status"), "update_state"));
  next.img.command("shutdown");
  EXPECT_EQ(0, next.img.wait_exit(60000));
  const std::string back = im.path("success.bin");
  EXPECT_EQ(0, testsupport::run_fsput(FSPUT_PATH, im.dir.path(), {"--state", state, "get", "/FOTA_SUCCESS", back}).code);
}

// ---- over HTTP from nginx ----------------------------------------------------------------

// nginx on the namespace's side of the link, serving www.
pid_t serve(testsupport::NetImage &net, const std::string &www) {
  for (int i = 0; i < 100 && net.ns().run("ip -4 addr show | grep -q 'inet 10.64.0.1/'") != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return net.ns().spawn(testsupport::nginx_command(www, 8080), www + "/nginx.out");
}

// The data call, the HTTP profile and a GET of path answered 200, its
// ring line read: #HTTPRCVOTA may follow.
bool http_query(HostPty &pty, const std::string &path) {
  pty.command_final("AT+CMEE=1\r");
  if (!has(pty.command_final("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n")) return false;
  if (!has(pty.command_final("AT#HTTPCFG=0,\"10.64.0.1\",8080,0,,,0,10\r"), "\r\nOK\r\n")) return false;
  bool asked = false;
  for (int i = 0; i < 50 && !asked; i++) {
    asked = has(pty.command_final("AT#HTTPQRY=0,0,\"" + path + "\"\r", 20000), "\r\nOK\r\n") &&
            pty.read_until("#HTTPRING: 0,200,", 20000);
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (asked) pty.read_until("\r\n", 5000);
  return asked;
}

struct Kind {
  const char *name, *entry, *type_line;
  int digest_lines;  // AT#OTAUP=1,3: the header's and each checked partition's
};

class FotaOverHttp : public ::testing::TestWithParam<Kind> {};

// nginx serves pkg.bin; #HTTPRCVOTA puts it in the area; #OTAUP=1,3 shows
// the digests, #OTAUP=0,3 arms it and restarts; the agent applies it.
TEST_P(FotaOverHttp, PackageFromTheServerUpdatesTheModule) {
  const Kind k = GetParam();
  Images im("HTTP-" + std::string(k.name));
  ASSERT_TRUE(im.ok()) << "tools/fota did not run";
  const std::string www = im.path("www");
  ASSERT_EQ(0, std::system(("mkdir -p " + www).c_str()));
  const std::string pkg = im.package("pkg.bin", k.entry);
  ASSERT_FALSE(pkg.empty());
  ASSERT_EQ(0, std::system(("cp " + pkg + " " + www + "/pkg.bin").c_str()));
  testsupport::NetImage net({"--rmnet0", "tun:tun0"});
  ASSERT_TRUE(net.ok()) << net.why();
  const pid_t nginx = serve(net, www);
  HostPty pty(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok() && testsupport::fota_at_ready(pty));
  ASSERT_TRUE(http_query(pty, "/pkg.bin")) << pty.got();
  pty.read_until("\r\n", 5000);
  EXPECT_TRUE(has(pty.command_final("AT#HTTPRCVOTA=0\r", 120000), "\r\nOK\r\n")) << pty.got();
  const std::string check = pty.command_final("AT#OTAUP=1,3\r", 120000);
  EXPECT_TRUE(has(check, "\r\nOK\r\n")) << check;
  EXPECT_EQ(k.digest_lines, digest_lines(check)) << check;
  const std::string arm = pty.command_final("AT#OTAUP=0,3\r", 120000);
  EXPECT_TRUE(has(arm, "\r\nOK\r\n")) << arm;
  EXPECT_EQ(testsupport::kFotaResetExit, net.img().wait_exit(60000));
  testsupport::NetNamespace::stop(nginx);
  const std::string state = net.state();
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state, im.target.size());
  EXPECT_TRUE(has(runs.uart, k.type_line)) << runs.uart;
  EXPECT_TRUE(has(runs.uart, "[OTA] Phase 0"));
  EXPECT_TRUE(has(runs.boot_lines.front(), "FACTORY-1.0 from "));
  expect_updated(runs, im, state, "HTTP-" + std::string(k.name));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FotaOverHttp,
                         ::testing::Values(Kind{"raw", "raw:1:{T}", "[OTA] Updating partition 0x01, type 0x00", 1},
                                           Kind{"lzo", "lzo:1:{T}", "[OTA] Updating partition 0x01, type 0x01", 1},
                                           Kind{"delta", "delta:1:{F}:{T}", "[OTA] Updating partition 0x01, type 0x02", 2}),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(i.param.name); });

// A good package in the area, then a download whose body is empty (200,
// Content-Length 0): #HTTPRCVOTA answers OK, and the package before it is
// gone, so #OTAUP can neither check nor arm anything.
TEST(FotaOverHttpEmpty, AnEmptyDownloadLeavesNothingToArm) {
  Images im;
  ASSERT_TRUE(im.ok());
  const std::string www = im.path("www");
  ASSERT_EQ(0, std::system(("mkdir -p " + www + " && : > " + www + "/empty.bin").c_str()));
  const std::string pkg = im.package("pkg.bin", "raw:1:{T}");
  ASSERT_FALSE(pkg.empty());
  testsupport::NetImage net({"--rmnet0", "tun:tun0", "--program", std::string(kPackageArea) + "=" + pkg});
  ASSERT_TRUE(net.ok()) << net.why();
  const pid_t nginx = serve(net, www);
  HostPty pty(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok() && testsupport::fota_at_ready(pty));
  const std::string before = pty.command_final("AT#OTAUP=1,3\r", 120000);
  EXPECT_TRUE(has(before, "\r\nOK\r\n")) << before;
  ASSERT_TRUE(http_query(pty, "/empty.bin")) << pty.got();
  EXPECT_TRUE(has(pty.command_final("AT#HTTPRCVOTA=0\r", 120000), "\r\nOK\r\n")) << pty.got();
  for (const char *line : {"AT#OTAUP=1,3\r", "AT#OTAUP=0,3\r"}) {
    const std::string r = pty.command_final(line, 120000);
    EXPECT_TRUE(has(r, "#OTAUP: error 10\r\n")) << line << r;
    EXPECT_TRUE(has(r, "\r\nERROR\r\n")) << line << r;
  }
  testsupport::NetNamespace::stop(nginx);
}

// ---- packages programmed into the area ---------------------------------------------------

// A package that fails its check: the error line and ERROR, the refusal
// on the console, and the next boot finds nothing armed and "apps" as it
// was. Digests recomputed over a wrong inside (partition 99, an offset
// past the end, a raw image whose own digest is wrong), a package without
// a signature, one signed with another key and one changed after signing
// are refused like the plain faults.
TEST(FotaPackages, BadPackagesFailTheCheckAndNothingIsArmed) {
  Images im;
  ASSERT_TRUE(im.ok());
  ASSERT_EQ(0, std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + im.path("other.pem")).c_str()));
  struct Case {
    const char *name, *args;
    int error;
  };
  for (const Case &c : {Case{"no tag", "--bad tag raw:1:{T}", 10}, Case{"header", "--bad header raw:1:{T}", 21},
                        Case{"partition digest", "--bad digest delta:1:{F}:{T}", 21},
                        Case{"another source", "delta:1:{T}:{F}", 21},
                        Case{"partition 99", "--bad partition delta:1:{F}:{T}", 23},
                        Case{"offset past the end", "--bad offset raw:1:{T}", 23},
                        Case{"image's own digest", "--bad image raw:1:{T}", 21},
                        Case{"unsigned", "--unsigned raw:1:{T}", 24},
                        Case{"another key", "--key {K} raw:1:{T}", 25},
                        Case{"changed after signing", "--bad signature raw:1:{T}", 25}}) {
    std::string args = c.args;
    if (size_t at = args.find("{K}"); at != std::string::npos) args.replace(at, 3, im.path("other.pem"));
    const std::string pkg = im.package("bad.bin", args);
    ASSERT_FALSE(pkg.empty()) << c.name;
    testsupport::TempDir state("fota_bad_");
    {
      Boot b(boot_args(state.path(), pkg));
      ASSERT_TRUE(b.ready()) << c.name;
      for (const char *line : {"AT#OTAUP=1\r", "AT#OTAUP=0\r"}) {
        const std::string r = b.pty.command_final(line, 60000);
        EXPECT_TRUE(has(r, "#OTAUP: error " + std::to_string(c.error) + "\r\n")) << c.name << ": " << r;
        EXPECT_TRUE(has(r, "\r\nERROR\r\n")) << c.name << ": " << r;
      }
      // The failed check's event line is forced: it comes without the
      // extended setting.
      EXPECT_TRUE(b.pty.read_until("#OTAEV: \"INTEGRITY CHECK FAIL\"," + std::to_string(c.error), 5000)) << c.name;
      if (c.error >= 23) {
        EXPECT_TRUE(has(b.img.console_log(), "fota: package refused (" + std::to_string(c.error) + "): "))
            << c.name << b.img.console_log();
      }
      b.img.command("shutdown");
      EXPECT_EQ(0, b.img.wait_exit(60000)) << c.name;
    }
    Boot again(boot_args(state.path()));
    ASSERT_TRUE(again.ready());
    EXPECT_TRUE(has(again.img.command("status"), "\"boot\":\"apps FACTORY-1.0 from apps\"")) << c.name;
    EXPECT_FALSE(has(again.pty.got(), "[OTA]")) << c.name;
    again.img.command("shutdown");
    again.img.wait_exit(60000);
  }
}

// allow_unsigned, the setting that lets unsigned modules start, lets an
// unsigned package be checked, armed and applied.
TEST(FotaPackages, AnUnsignedPackageAppliesWhereAllowUnsignedSaysSo) {
  Images im("UNSIGNED-2.0");
  ASSERT_TRUE(im.ok());
  const std::string pkg = im.package("unsigned.bin", "--unsigned raw:1:{T}");
  ASSERT_FALSE(pkg.empty());
  testsupport::TempDir state("fota_unsigned_");
  testsupport::write_file_bytes(im.path("one"), {'1'});
  ASSERT_EQ(0, testsupport::run_fsput(FSPUT_PATH, im.dir.path(),
                                      {"--state", state.path(), "mkdir", "/nv/item_files/modules", "put", im.path("one"),
                                       "/nv/item_files/modules/allow_unsigned"}).code);
  arm(state.path(), pkg, "AT#OTAUP=0,1\r");
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state.path(), im.target.size());
  expect_updated(runs, im, state.path(), "UNSIGNED-2.0");
}

// The #OTAUP forms other than a check.
TEST(FotaPackages, OtaupFormsAndModes) {
  testsupport::TempDir state("fota_forms_");
  Boot b(boot_args(state.path()));
  ASSERT_TRUE(b.ready());
  struct Case {
    const char *line, *want;
  };
  for (const Case &c : {Case{"AT#OTAUP=?\r", "\r\nOK\r\n"}, Case{"AT#OTAUP?\r", "ERROR"}, Case{"AT#OTAUP\r", "ERROR"},
                        Case{"AT#OTAUP=3\r", "ERROR"}, Case{"AT#OTAUP=0,4\r", "ERROR"}, Case{"AT#OTAUP=x\r", "ERROR"},
                        Case{"AT#OTAUP=1,2,3\r", "ERROR"}, Case{"AT#OTAUP=1,a\r", "#OTAUP: error 10"}}) {
    const std::string r = b.pty.command_final(c.line, 60000);
    EXPECT_TRUE(has(r, c.want)) << c.line << r;
    if (std::string(c.line) == "AT#OTAUP=0,4\r") {
      EXPECT_FALSE(has(r, "#OTAUP: error")) << "nothing was checked";
    }
  }
  // Mode 2: the version report, then the record erased.
  EXPECT_TRUE(has(b.pty.command_final("AT#OTAUP=2,1\r", 60000), "\r\nOK\r\n"));
  EXPECT_EQ(testsupport::kFotaResetExit, b.img.wait_exit(60000));
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state.path(), 64);
  EXPECT_TRUE(runs.trouble.empty()) << runs.trouble;
  EXPECT_TRUE(has(runs.uart, "[OTA] Ver.3.1, UPI ver.10.6.2.1")) << runs.uart;
  EXPECT_EQ(2u, runs.exits.size()) << "one reboot after the report";
}

// An entry of a type the agent refuses, and an LZO chunk that does not
// decode after the blocks before it were written: each passes the check
// and fails in the agent; the third failed attempt puts the backups back,
// says "UPDATE FAILED" and the module goes on with its old image.
TEST(FotaPackages, AgentFailuresGiveTheUpdateUpAfterThreeAttempts) {
  Images im;
  ASSERT_TRUE(im.ok());
  // The second case has the extended event lines on: its passed check
  // says so, the first one's does not.
  for (const char *args : {"--type 0=6 raw:1:{T}", "--bad lzo lzo:1:{T}"}) {
    const bool ext = std::string(args).find("lzo") != std::string::npos;
    const std::string pkg = im.package("fail.bin", args);
    ASSERT_FALSE(pkg.empty()) << args;
    testsupport::TempDir state("fota_fail_");
    if (ext) {
      testsupport::write_file_bytes(im.path("ext"), {'1'});
      ASSERT_EQ(0, testsupport::run_fsput(FSPUT_PATH, im.dir.path(),
                                          {"--state", state.path(), "mkdir", "/config", "put", im.path("ext"),
                                           "/config/extUrcEn"}).code);
    }
    {
      Boot b(boot_args(state.path(), pkg));
      ASSERT_TRUE(b.ready());
      EXPECT_TRUE(has(b.pty.command_final("AT#OTAUP=0,1\r", 60000), "\r\nOK\r\n")) << args;
      // What the port carries is read before the reboot takes it away.
      // With the extended lines on, the check's line comes before the
      // reboot however late a loaded host lets it be written; without
      // them none comes in the time the check takes.
      const int urc_wait_ms = ext ? 60000 : 1500;
      EXPECT_EQ(ext, b.pty.read_until("#OTAEV: \"INTEGRITY CHECK PASS\"", urc_wait_ms)) << args << b.pty.got();
      EXPECT_EQ(testsupport::kFotaResetExit, b.img.wait_exit(60000));
    }
    const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state.path(), im.factory.size());
    ASSERT_TRUE(runs.trouble.empty()) << runs.trouble;
    EXPECT_EQ(3u, fota_count(runs.uart, "[OTA] FW Update...")) << args << runs.uart;
    EXPECT_EQ(1u, fota_count(runs.uart, "#OTAEV: \"UPDATE FAILED\"")) << args;
    EXPECT_EQ(0u, fota_count(runs.uart, "Module Upgraded")) << args;
    EXPECT_EQ(testsupport::fota_sha256_hex(im.factory), runs.sha256) << args;
    Boot next(boot_args(state.path()));
    ASSERT_TRUE(next.ready());
    const std::string st = next.img.command("status");
    EXPECT_TRUE(has(st, "\"boot\":\"apps FACTORY-1.0 from apps\",\"update_state\":65535")) << st;
    next.img.command("shutdown");
    next.img.wait_exit(60000);
  }
}

// Entries that are skipped or only counted still move the state word and
// keep their flags: entry 0 (apply flag 0) asks for a reboot after it and
// for the skip-backup-restore marker, so the next run starts at entry 1
// and the reporting chain takes its short way (one reset fewer); entry 1
// is conditional on a source the module does not hold and is skipped;
// entry 2 is of type 1000 (counted, nothing applied); entry 3 is
// conditional on the factory image and applied.
TEST(FotaPackages, SkippedConditionalAndCountedEntriesMoveTheStateWord) {
  Images im("ENTRIES-2.0");
  ASSERT_TRUE(im.ok());
  std::vector<uint8_t> body(im.factory.begin() + 64, im.factory.end());
  body[100] ^= 0x01;
  testsupport::write_file_bytes(im.path("other.bin"), testsupport::fota_app_image(im.dir.path(), "OTHER-1", body));
  // Entries 0-2 are in neither check; 1 and 3 are conditional.
  const std::string pkg = im.package(
      "entries.bin", "--word 0:232=0 --word 0:234=1 --word 0:242=0xCCDD --word 0:230=0 --word 1:228=0 --word 1:230=0 "
                     "--word 1:244=1 --type 2=1000 --word 2:230=0 --word 3:244=1 raw:1:{T} delta:1:" +
                         im.path("other.bin") + ":{T} raw:1:{T} delta:1:{F}:{T}");
  ASSERT_FALSE(pkg.empty());
  testsupport::TempDir state("fota_entries_");
  arm(state.path(), pkg, "AT#OTAUP=0,2\r");
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state.path(), im.target.size());
  ASSERT_TRUE(runs.trouble.empty()) << runs.trouble;
  const std::string &u = runs.uart;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Phase 0\r")) << u;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Skipping partition 0x01, type 0x00")) << u;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Rebooting...")) << u;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Phase 1\r")) << u;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Skipping partition 0x01, type 0x02")) << u;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Updating partition 0x01, type 0x3E8")) << u;
  EXPECT_EQ(1u, fota_count(u, "[OTA] Updating partition 0x01, type 0x02")) << u;
  // The update's two runs, the short chain's one, then the run that stays.
  EXPECT_EQ((std::vector<int>{testsupport::kFotaResetExit, testsupport::kFotaResetExit, testsupport::kFotaResetExit, -1}),
            runs.exits);
  expect_updated(runs, im, state.path(), "ENTRIES-2.0");
}

// Files of a filesystem entry land in the module's file system; a record
// whose path climbs is refused (the entry fails, the update goes on).
TEST(FotaFiles, FilesystemEntriesWriteFilesAndRefuseAClimbingPath) {
  Images im;
  ASSERT_TRUE(im.ok());
  const std::string tree = im.path("tree");
  ASSERT_EQ(0, std::system(("mkdir -p " + tree + "/cfg/deep").c_str()));
  testsupport::write_file_bytes(tree + "/cfg/deep/a.txt", {'a', 'b', 'c'});
  std::vector<uint8_t> big(20000);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 13);
  testsupport::write_file_bytes(tree + "/top.bin", big);
  testsupport::write_file_bytes(im.path("x.txt"), {'x'});
  const std::string pkg = im.package("fs.bin", "fs:" + tree + " fsfile:/cfg/../climbed.txt:" + im.path("x.txt"));
  ASSERT_FALSE(pkg.empty());
  testsupport::TempDir state("fota_fs_");
  arm(state.path(), pkg, "AT#OTAUP=0,1\r");
  const testsupport::FotaRuns runs = testsupport::fota_run_until_up(state.path(), im.factory.size());
  ASSERT_TRUE(runs.trouble.empty()) << runs.trouble;
  EXPECT_TRUE(has(runs.uart, "[OTA] Agent filesystem Error")) << runs.uart;
  EXPECT_EQ(1u, fota_count(runs.uart, "#OTAEV: Module Upgraded To New Fw"));
  const std::string back = im.path("back");
  EXPECT_EQ(0, testsupport::run_fsput(FSPUT_PATH, im.dir.path(), {"--state", state.path(), "get", "/cfg/deep/a.txt", back}).code);
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c'}), testsupport::read_file_bytes(back));
  EXPECT_EQ(0, testsupport::run_fsput(FSPUT_PATH, im.dir.path(), {"--state", state.path(), "get", "/top.bin", back}).code);
  EXPECT_EQ(big, testsupport::read_file_bytes(back));
  EXPECT_NE(0, testsupport::run_fsput(FSPUT_PATH, im.dir.path(), {"--state", state.path(), "get", "/climbed.txt", back}).code);
}

// ---- the boot loader and older state folders --------------------------------------------

TEST(FotaBoot, AnImageThatDoesNotVerifyEndsTheRun) {
  testsupport::TempDir state("fota_boot_");
  const std::string junk = state.path() + "/junk.bin";
  testsupport::write_file_bytes(junk, std::vector<uint8_t>(4096, 0x42));
  ImageProcess img({"--state", state.path() + "/s", "--virtual-time", "--program", "apps=" + junk});
  EXPECT_EQ(testsupport::kFotaNoImageExit, img.wait_exit(60000));
  EXPECT_EQ(std::vector<std::string>{"boot: no bootable image"}, testsupport::fota_console_boot_lines(state.path() + "/s", 0));
}

// A state folder made before the board had the update's partitions keeps
// its NAND and gets the factory image; the update has nowhere to go.
TEST(FotaBoot, EarlierStateFoldersKeepTheirNandAndHaveNoUpdatePartitions) {
  testsupport::TempDir state("fota_old_");
  hw_board_init();
  hw_nand_chip earlier;
  hw_nand_chip_earlier(&earlier);
  ASSERT_EQ(0, hw_nand_open((state.path() + "/nand.img").c_str(), &earlier));
  hw_nand_close();
  Boot b(boot_args(state.path()));
  ASSERT_TRUE(b.ready());
  const std::string info = b.img.command("flash info");
  EXPECT_EQ(512, testsupport::json_number(info, "blocks")) << info;
  EXPECT_FALSE(has(info, "scrub"));
  EXPECT_TRUE(has(b.img.command("status"), "\"boot\":\"apps FACTORY-1.0 from apps\""));
  const std::string r = b.pty.command_final("AT#OTAUP=1\r", 60000);
  EXPECT_TRUE(has(r, "#OTAUP: error 3\r\n")) << r;
  b.img.command("shutdown");
  EXPECT_EQ(0, b.img.wait_exit(60000));
}

}  // namespace
