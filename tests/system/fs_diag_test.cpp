// The file-system diagnostic commands from outside: tools/diag/diag_tool.py
// on the image's diagnostic port moves whole files (subsystem 62 and the
// plain command 89), and a table of requests runs the edge cases, bad
// lengths and paths included.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "diag_tool.h"
#include "fsput_tool.h"
#include "host_command.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;

namespace {

// Upper bound in milliseconds both for an image to report its groups done and, in the last test,
// for it to exit after the shutdown command.
constexpr int kBootMs = 30000;

std::string run(const std::string &cmd) { return testsupport::run_host(cmd); }

// One running image and the way to talk to it. Members initialise in declaration order, so img
// starts the process before up waits for its status; moving up above img would wait on an object
// not yet built. Tests check up, then pty(), before sending anything.
struct Booted {
  Booted() = default;
  // On a state folder of the test's own, which holds the console file then.
  explicit Booted(const std::string &state) : img{{"--state", state, "--diag", "pty"}}, console{state + "/console.log"} {}
  ImageProcess img{{"--diag", "pty"}};
  std::string console;
  bool up = img.wait_status("\"all_groups_done\":true", kBootMs);
  // Looks the port up in the console text on each call. An empty console path means the default
  // constructor was used, and the text comes from the image object; otherwise it is read from the
  // state folder's file.
  std::string pty() const {
    return testsupport::diag_port_in(
        [this] { return console.empty() ? img.console_log() : testsupport::read_host(console); },
        "hw: diag port pty ");
  }
  // The tool's JSON lines for one command.
  std::string tool(const std::string &args) const {
    // The line goes through a shell with args pasted in as they are, so an argument holding spaces
    // needs its own quotes. Folding stderr into the output puts the tool's own error text into the
    // failure messages.
    return run("/usr/bin/python3 " DIAG_TOOL_PATH " --port " + pty() + " --json --timeout 10 " + args + " 2>&1");
  }
  std::string file(const std::string &name) const { return img.state_dir() + "/" + name; }
};

// The cut drops the file name and substr the newline, leaving the bare digest, which can then be
// compared between files in different places.
std::string md5sum(const std::string &path) { return run("md5sum " + path + " | cut -c1-32").substr(0, 32); }

void write_pattern(const std::string &path, size_t n) {
  std::ofstream f(path, std::ios::binary);
  // 131 is odd, so i * 131 alone would repeat every 256 bytes. Adding i / 977 steps the cycle by
  // one every 977 bytes, so 1024-byte pieces at different places differ: byte 256 is 0x00 again,
  // but byte 1024 is 0x01. A misplaced piece then changes the digest.
  for (size_t i = 0; i < n; i++) f.put(static_cast<char>((i * 131 + i / 977) & 0xFF));
}

// A subsystem-62 request in hex: the header, then body bytes given in hex.
std::string fs62(unsigned cmd, const std::string &body_hex) {
  char h[16];
  // 3e is subsystem 62, and the command follows as 16 bits, low byte first: command 37 gives
  // 4b3e2500. Commands up to 65535 fit the two digits of the high byte.
  std::snprintf(h, sizeof h, "4b3e%02x%02x", cmd & 0xFF, cmd >> 8);
  return h + body_hex;
}

// A path as hex with its terminator.
std::string hexpath(const std::string &p) {
  std::string out;
  char h[3];
  // The unsigned type matters: a plain char above 0x7f could be negative and print as eight
  // digits, which h would cut short. "/ab" comes out as 2f616200.
  for (unsigned char c : p) {
    std::snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out + "00";
}

TEST(SystemFsDiag, WholeFilesMoveBothWaysAndTheirDigestsMatch) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  ASSERT_FALSE(b.pty().empty()) << b.img.console_log();
  const std::string local = b.file("big.bin"), back = b.file("back.bin");
  // 307200 bytes, the number the get and stat answers are checked for below.
  write_pattern(local, 300 * 1024);
  const std::string sum = md5sum(local);
  // Without a full digest here, two failed md5sum runs could compare equal and the round trip
  // would pass on nothing.
  ASSERT_EQ(sum.size(), 32u);
  std::string r = b.tool("fs put " + local + " /big.bin");
  ASSERT_NE(r.find("\"result\": 0"), std::string::npos) << r;
  r = b.tool("fs get /big.bin " + back);
  ASSERT_NE(r.find("\"bytes\": 307200"), std::string::npos) << r;
  EXPECT_EQ(md5sum(back), sum);
  r = b.tool("fs md5 /big.bin");
  EXPECT_NE(r.find("\"md5\": \"" + sum + "\""), std::string::npos) << r;
  r = b.tool("fs stat /big.bin");
  EXPECT_NE(r.find("\"size\": 307200"), std::string::npos) << r;
  r = b.tool("fs ls /");
  EXPECT_NE(r.find("\"name\": \"big.bin\", \"type\": 0"), std::string::npos) << r;

  // Command 89: a 1000-byte file takes four packets, 256 + 256 + 256 + 232.
  const std::string small = b.file("small.bin"), small_back = b.file("small_back.bin");
  write_pattern(small, 1000);
  r = b.tool("fs89 put " + small + " /small.bin");
  ASSERT_NE(r.find("\"status\": 0"), std::string::npos) << r;
  r = b.tool("fs89 get /small.bin " + small_back);
  EXPECT_NE(r.find("\"packets\": 4"), std::string::npos) << r;
  EXPECT_EQ(md5sum(small_back), md5sum(small));
  r = b.tool("fs89 info /small.bin");
  EXPECT_NE(r.find("\"size\": 1000"), std::string::npos) << r;
  r = b.tool("fs89 ls /");
  EXPECT_NE(r.find("\"/small.bin\""), std::string::npos) << r;
}

TEST(SystemFsDiag, RequestsAnswerTheirEdgeCases) {
  Booted b;
  ASSERT_TRUE(b.up) << b.img.console_log();
  ASSERT_FALSE(b.pty().empty()) << b.img.console_log();
  const std::string small = b.file("f.bin");
  // Longer than 1024 bytes, so the read case below is stopped by the limit on one read and not by
  // the end of the file.
  write_pattern(small, 3000);
  ASSERT_NE(b.tool("fs put " + small + " /f.bin").find("\"result\": 0"), std::string::npos);
  ASSERT_NE(b.tool("fs mkdir /public").find("\"result\": 0"), std::string::npos);
  ASSERT_NE(b.tool("fs mkdir /public/t").find("\"result\": 0"), std::string::npos);

  // Two zero 32-bit words come before the path in an open request.
  const std::string open_f = fs62(2, "00000000" "00000000" + hexpath("/f.bin"));
  const std::string open_big = fs62(2, "00000000" "00000000" + hexpath("/big.none"));
  struct Case {
    const char *what;
    std::vector<std::string> requests;  // sent in one connection; the last answer is checked
    // Searched for as a substring. Where the closing quote is included the answer must end there;
    // where it is left out, as in the read case, further bytes may follow.
    std::string expect;                 // a piece of the last JSON line
  };
  // Numbers in the hex are little-endian: 16000000 is 22, 88130000 asks for 5000 and 00040000
  // answers 1024. The order of the rows matters, since they share one image: the row after the
  // double open begins by naming handle 0, and the last row looks for the file of the write
  // refused just before it.
  const std::vector<Case> cases = {
      {"unlink of a missing file", {fs62(8, hexpath("/nope"))}, "\"data\": \"00000000\""},
      {"rmdir of a missing folder", {fs62(10, hexpath("/nodir"))}, "\"data\": \"00000000\""},
      {"access always 22", {fs62(20, "00" + hexpath("/f.bin"))}, "\"data\": \"16000000\""},
      {"the same open twice: one slot", {open_f, open_f}, "\"data\": \"0000000000000000\""},
      {"another request between: a new open", {fs62(3, "00000000"), open_f, fs62(1, ""), open_f},
       "\"data\": \"0100000000000000\""},
      {"read of 5000 bytes gives 1024", {fs62(0, std::string(80, '0')), open_f, fs62(4, "00000000" "88130000" "00000000")},
       "\"data\": \"000000000000000000040000"},
      {"readdir sequence 0", {fs62(0, std::string(80, '0')), fs62(11, hexpath("/")), fs62(12, "01000000" "00000000")},
       "\"data\": \"010000000000000002000040"},
      {"closedir of a bad handle", {fs62(13, "03000000")}, "\"data\": \"03000040\""},
      {"open of a missing file", {fs62(0, std::string(80, '0')), open_big}, "\"data\": \"ffffffff02000000\""},
      {"remove tree below /public/", {fs62(37, "0700" + hexpath("/public/t"))}, "\"data\": \"070000000000\""},
      {"remove tree of /public/ itself", {fs62(37, "0700" + hexpath("/public/"))}, "\"data\": \"070001000000\""},
      {"remove tree elsewhere", {fs62(37, "0700" + hexpath("/f.bin"))}, "\"data\": \"070001000000\""},
      {"item put reaching the end: bad length", {fs62(26, "08000000" "00000000" "0102030405060708")},
       "\"code\": 21"},
      {"limits with a byte too many", {fs62(1, "00")}, "\"code\": 21"},
      {"a path without its terminator", {fs62(15, "2f66")}, "\"code\": 20"},
      {"a command the subsystem lacks", {fs62(22, "")}, "\"code\": 19"},
      {"a path of 300 characters", {fs62(15, hexpath("/" + std::string(300, 'a')))}, "\"code\": 19"},
      {"89: sub-command 9", {"5909"}, "\"code\": 20"},
      {"89: a length byte that does not match", {"5900" "05" + hexpath("/ab")}, "\"code\": 20"},
      {"89: a request longer than its fields", {"5900" "04" + hexpath("/ab") + "00"}, "\"code\": 21"},
      {"89: more data than announced", {"5905" "00" "00" "01" "04000000" "00000000" "07" + hexpath("/w.bin") + "0800" "0102030405060708"},
       "\"data\": \"59050b\""},
      {"89: the refused write left no file", {fs62(15, hexpath("/w.bin"))}, "\"data\": \"02000000"},
  };
  for (const Case &c : cases) {
    std::string args;
    // Every request but the last becomes a --pre option, quoted so that the shell keeps "raw" and
    // its hex together as one argument. Writing i + 1 < size() avoids the wrap that size() - 1
    // would have on an empty list.
    for (size_t i = 0; i + 1 < c.requests.size(); i++) args += "--pre 'raw " + c.requests[i] + "' ";
    const std::string r = b.tool(args + "raw " + c.requests.back());
    // The last opening brace starts the last answer, as long as that answer holds no nested
    // object. Searching from there keeps an earlier request's answer from satisfying the check.
    const size_t last = r.rfind('{');
    ASSERT_NE(last, std::string::npos) << c.what << ": " << r;
    EXPECT_NE(r.substr(last).find(c.expect), std::string::npos) << c.what << ": " << r;
  }
  // The image still answers.
  EXPECT_NE(b.tool("fs stat /f.bin").find("\"size\": 3000"), std::string::npos);
}

// The protected paths from the diagnostic port: the HTTP profile (its
// password in clear) is neither read nor changed, the module gating and the
// debug agent's switch are read but never written, by any command that
// would reach them (a folder above moved away included); the neighbours
// stay open. After a restart the gating is as fsput laid it down.
TEST(SystemFsDiag, ProtectedPathsAreRefusedWithError19) {
  testsupport::TempDir tmp("fsdiag_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state", profile = "/nv/item_files/ostrel/http_conf/httpcfg_00",
                    allow = "/nv/item_files/modules/allow_unsigned", agent = "/nv/item_files/debug/agent_enable";
  testsupport::write_host(tmp.path() + "/profile", "host,user,secretpw");
  testsupport::write_host(tmp.path() + "/zero", "0");
  testsupport::write_host(tmp.path() + "/one", "1");
  // Laid down before any image runs on the folder. The agent's switch is left out on purpose of
  // the check at the end: if it exists then, a command on the port created it.
  auto laid = testsupport::run_fsput(
      FSPUT_PATH, tmp.path(),
      {"--state", state, "mkdir", "/nv/item_files/ostrel/http_conf", "mkdir", "/nv/item_files/modules", "mkdir",
       "/nv/item_files/debug", "put", tmp.path() + "/profile", profile, "put", tmp.path() + "/zero", allow});
  ASSERT_EQ(laid.code, 0) << laid.err;
  {
    // The inner scope ends this image before fsput opens the same state folder again.
    Booted b(state);
    ASSERT_TRUE(b.up) << b.img.console_log();
    ASSERT_FALSE(b.pty().empty()) << b.img.console_log();
    // The refused reads and the one allowed read share this host file. The allowed one fetches the
    // gating's single byte, so the file must hold "0" at the end.
    const std::string one = tmp.path() + "/one", back = tmp.path() + "/back";
    const struct {
      std::string args, expect;
    } cases[] = {
        {"fs get " + profile + " " + back, "\"code\": 19"},
        {"fs item get " + profile, "\"code\": 19"},
        {"fs md5 " + profile, "\"code\": 19"},
        {"fs89 get " + profile + " " + back, "\"code\": 19"},
        {"fs put " + one + " " + profile, "\"code\": 19"},
        {"fs mv /nv/item_files/ostrel /ostrel", "\"code\": 19"},
        {"fs mv /nv/item_files/ostrel/http_conf /http_conf", "\"code\": 19"},
        {"fs put " + one + " " + allow, "\"code\": 19"},
        {"fs rm " + allow, "\"code\": 19"},
        {"fs put " + one + " " + agent, "\"code\": 19"},
        {"fs item put " + agent + " 31", "\"code\": 19"},
        {"fs89 put " + one + " " + agent, "\"code\": 19"},
        {"fs mv /nv/item_files /items", "\"code\": 19"},
        // A link made in the debug folder would stand for the switch.
        {"raw " + fs62(6, hexpath("/public") + hexpath(agent)), "\"code\": 19"},
        // Reading the gating is allowed; the neighbours stay writable.
        {"fs get " + allow + " " + back, "\"result\": 0, \"bytes\": 1"},
        {"fs put " + one + " /nv/item_files/ostrel/other", "\"result\": 0"},
        {"fs mkdir /nv/item_files/debugger", "\"result\": 0"},
    };
    // The rows run in order on one image, so the allowed read of the gating comes after the
    // attempts to overwrite and remove it.
    for (const auto &c : cases) {
      const std::string r = b.tool(c.args);
      EXPECT_NE(r.find(c.expect), std::string::npos) << c.args << ": " << r;
    }
    // The refused read wrote no host file with the password in it.
    EXPECT_EQ(testsupport::read_host(back), "0");
    EXPECT_NE(b.img.command("shutdown").find("\"ok\":true"), std::string::npos);
    // An exit code of 0 shows the run ended in order, so what fsput reads next is the state left
    // by a finished shutdown.
    EXPECT_EQ(0, b.img.wait_exit(kBootMs));
  }
  // Still the "0" from before the boot; a write that got through would have left the "1" of the
  // host file.
  const auto after = testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "cat", allow});
  EXPECT_EQ(after.out, "0") << after.err;
  // A non-zero code means the switch cannot be read, so neither the puts, the item put nor the
  // link brought it into being.
  EXPECT_NE(testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "cat", agent}).code, 0);
  // Reading the profile at its old path covers the moves too: had a folder above it gone
  // elsewhere, this would find nothing.
  EXPECT_EQ(testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "cat", profile}).out,
            "host,user,secretpw");
}

}  // namespace
