// The remote debug agent, from outside: a real gdb attaches to the
// debugger's port (USB SER6) of a booted appsimage running examples/hello,
// selects the module by the instance `module list` gives, breaks in the
// module's timer callback, reads registers and memory, steps, continues to
// the breakpoint again and detaches; the module stops as a whole while AT
// still answers, and runs on after the detach. The agent's packets and the
// transport's bad-input answers run as a table over a raw socket; with the
// setting 0 the port answers nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr const char *kAppConfig = "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=hello.bin\r\nrun=1\r\ndelay=0\r\n";
constexpr const char *kTimerLine = "MODULE hello.bin: hello: timer fired";

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// The offset of a symbol of the hello module's image (its ELF beside the
// image, linked at 0), from nm.
uint64_t symbol_offset(const std::string &name) {
  std::string elf = HELLO_MODULE_IMAGE;
  elf.replace(elf.size() - 4, 4, ".elf");
  FILE *p = popen(("nm " + elf).c_str(), "r");
  if (!p) return 0;
  char line[256];
  uint64_t v = 0;
  while (fgets(line, sizeof line, p)) {
    char sym[128] = {};
    unsigned long long a = 0;
    char kind = 0;
    if (std::sscanf(line, "%llx %c %127s", &a, &kind, sym) == 3 && name == sym) v = a;
  }
  pclose(p);
  return v;
}

uint64_t hex_member(const std::string &json, const std::string &key) {
  return std::strtoull(testsupport::json_string(json, key).c_str(), nullptr, 16);
}

// A client of the remote protocol over the port's TCP side.
class Rsp {
 public:
  explicit Rsp(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Rsp() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void raw(const std::string &bytes) {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += (size_t)n;
    }
  }

  static std::string frame(const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char t[4];
    std::snprintf(t, sizeof t, "#%02x", sum & 0xFF);
    return "$" + payload + t;
  }

  // What arrives within ms (all of it, until a quiet stretch after a whole
  // packet, or the time is up).
  std::string read(int ms) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        const size_t h = got.rfind('#');
        if (h != std::string::npos && h + 3 == got.size()) break;
        continue;
      }
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
    return got;
  }

  // Sends a packet; returns the reply's payload ("" for an empty reply),
  // or "<no reply>".
  std::string request(const std::string &payload, int ms = 5000) {
    raw(frame(payload));
    const std::string got = read(ms);
    const size_t d = got.find('$'), h = got.rfind('#');
    if (got.rfind("+", 0) != 0 || d == std::string::npos || h == std::string::npos || h < d)
      return "<no reply>" + got;
    return got.substr(d + 1, h - d - 1);
  }

 private:
  int fd_ = -1;
};

class Gdb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    state_ = tmp_.path() + "/state";
  }

  void install(const char *enable, const char *app_config = kAppConfig) {
    write_host(tmp_.path() + "/appcfg.ini", app_config);
    write_host(tmp_.path() + "/enable", enable);
    auto r = testsupport::run_fsput(
        FSPUT_PATH, tmp_.path(),
        {"--state", state_, "mkdir", "/mod", "mkdir", "/nv/item_files/debug", "put", HELLO_MODULE_SIGNED_IMAGE,
         "/mod/hello.bin", "put", tmp_.path() + "/appcfg.ini", "/mod/appcfg.ini", "put", tmp_.path() + "/enable",
         "/nv/item_files/debug/agent_enable"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The composition with the debugger's function (SER6).
    const auto c = testsupport::lay_in_usb_composition(FSPUT_PATH, tmp_.path(), state_, 0x56);
    ASSERT_EQ(c.code, 0) << c.err;
  }

  // The debug port's TCP side, from its console line (printed once the
  // host has enumerated the device).
  void find_port() {
    const std::string key = "hw: debug port tcp 127.0.0.1:";
    wait_console(key, 1);
    const std::string log = console();
    const size_t p = log.find(key);
    ASSERT_NE(p, std::string::npos) << log;
    port_ = (uint16_t)std::atoi(log.c_str() + p + key.size());
  }

  // Boots until the module's timer has fired; fills the module's figures.
  void boot(ImageProcess &img) {
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
    ASSERT_TRUE(wait_console(kTimerLine, 1)) << console();
    modules_ = img.command("module list");
    find_port();
    instance_ = hex_member(modules_, "instance");
    code_start_ = hex_member(modules_, "code_start");
    data_start_ = hex_member(modules_, "data_start");
    ASSERT_NE(instance_, 0u) << modules_;
    ASSERT_NE(modules_.find("\"name\":\"hello.bin\""), std::string::npos) << modules_;
  }

  // The image's debug console (its state folder is ours, not the fixture's).
  std::string console() const { return read_host(state_ + "/console.log"); }

  bool wait_console(const std::string &text, size_t n, int ms = kBootMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (count_of(console(), text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
  }

  TempDir tmp_{"gdb_test_"};
  std::string state_, modules_;
  uint16_t port_ = 0;
  uint64_t instance_ = 0, code_start_ = 0, data_start_ = 0;
};

TEST_F(Gdb, RealGdbBreaksStepsAndDetachesWhileAtAnswers) {
  install("1");
  ImageProcess img({"--state", state_});
  boot(img);
  const uint64_t off = symbol_offset("on_timer");
  ASSERT_NE(off, 0u);
  const std::string addr = "0x" + hex(code_start_ + off);
  const std::string stopped_flag = tmp_.path() + "/stopped";
  const std::string go_flag = tmp_.path() + "/go";
  // gdb waits, stopped at the breakpoint, until the test has looked at the
  // module and at AT.
  const std::string cmd = "timeout 120 gdb -batch -nx -ex 'target remote 127.0.0.1:" + std::to_string(port_) +
                          "' -ex 'maint packet S" + hex(instance_) + "' -ex 'break *" + addr +
                          "' -ex continue -ex 'info registers rip' -ex 'x/8xb " + addr + "' -ex 'shell touch " +
                          stopped_flag + "; while [ ! -e " + go_flag +
                          " ]; do sleep 0.1; done' -ex stepi -ex 'info registers rip' -ex continue -ex detach > " +
                          tmp_.path() + "/gdb.out 2>&1";
  std::thread gdb([&] { std::system(cmd.c_str()); });
  bool stopped = false;
  for (int i = 0; i < 600 && !stopped; i++) {
    stopped = !read_host(stopped_flag).empty() || access(stopped_flag.c_str(), F_OK) == 0;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stopped) << read_host(tmp_.path() + "/gdb.out");
  // Stopped: the module's timer lines stop, the rest of the image answers.
  const size_t fired = count_of(console(), kTimerLine);
  HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  EXPECT_NE(pty.command("AT\r").find("OK"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(count_of(console(), kTimerLine), fired) << "the module ran while stopped";
  write_host(go_flag, "1");
  gdb.join();

  const std::string out = read_host(tmp_.path() + "/gdb.out");
  EXPECT_EQ(count_of(out, "Breakpoint 1, " + std::string("0x0000") + addr.substr(2)), 2u) << out;
  const size_t rip1 = out.find("rip            " + addr);
  EXPECT_NE(rip1, std::string::npos) << out;
  // stepi moved on by one instruction: rip is past the breakpoint, and
  // within the first bytes x/8xb showed.
  const size_t rip2 = out.find("rip            0x", rip1 + 1);
  ASSERT_NE(rip2, std::string::npos) << out;
  const uint64_t after = std::strtoull(out.c_str() + rip2 + 15, nullptr, 16);
  EXPECT_GT(after, code_start_ + off) << out;
  EXPECT_LE(after, code_start_ + off + 8) << out;
  EXPECT_NE(out.find(addr + ":\t0x"), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;
  // Detached: the module runs on.
  EXPECT_TRUE(wait_console(kTimerLine, count_of(console(), kTimerLine) + 1, 10000)) << console();
  EXPECT_EQ(console().find("ERR_FATAL"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

TEST_F(Gdb, PacketsAndBadInputAsATable) {
  install("1");
  ImageProcess img({"--state", state_});
  boot(img);
  Rsp rsp(port_);
  ASSERT_TRUE(rsp.ok());
  // Bad framing, bad checksums and packets longer than the agent takes get
  // '-' and lose nothing: the next good packet is answered.
  const struct {
    const char *what;
    std::string bytes;
  } bad[] = {
      {"garbage", "hello"},
      {"bad checksum", "$?#00"},
      {"checksum not hex", "$?#zz"},
      {"2000-byte packet", Rsp::frame("M" + hex(data_start_) + ",3e8:" + std::string(1980, '0'))},
      {"bad escape in binary", "$X0,1:}A#00"},
  };
  for (const auto &b : bad) {
    rsp.raw(b.bytes);
    const std::string got = rsp.read(1000);
    EXPECT_FALSE(got.empty()) << b.what;
    EXPECT_EQ(got.find_first_not_of('-'), std::string::npos) << b.what << ": " << got;
    EXPECT_EQ(rsp.request("?").rfind("T05", 0), 0u) << b.what;
  }

  // The deep end of the start thread's stack, which hello never reaches:
  // module memory nothing else writes.
  const std::string code = hex(code_start_), data = hex(data_start_ + 0x100);
  const struct {
    std::string packet, reply;
  } rows[] = {
      {"M" + data + ",1:00", "No module selected."},
      {"Z0," + code + ",1", "No module selected."},
      {"S1234", "Invalid Module specified"},
      {"S" + hex(instance_ + 8), "Invalid Module specified"},
      {"S" + hex(instance_), "OK.Module selected."},
      {"qRegisterInfo0",
       "name:rax;bitsize:64;offset:0;encoding:uint;format:hex;set:General Purpose Registers;ehframe:0;dwarf:0;generic:;"},
      {"qRegisterInfo5",
       "name:rdi;bitsize:64;offset:40;encoding:uint;format:hex;set:General Purpose Registers;ehframe:5;dwarf:5;"
       "generic:arg1;"},
      {"qRegisterInfo18", "E45"},
      {"qRegisterInfo", "E45"},
      {"qAttached", "0x1"},
      {"qOffsets", "Text=0;Data=0;Bss=0"},
      {"qSupported", "QNonStop+;qXfer:features:read+;qXfer:osdata:read+"},
      {"qXfer:osdata:read:threads:0,10", "E00"},
      {"qXfer:osdata:read:processes:0", "E00"},
      {"Z0,10,1", "E04"},
      {"z0," + hex(code_start_ + 0x10) + ",1", "E01"},
      {"Z1," + code + ",1", ""},
      {"M" + data + ",2:abcd", "OK"},
      {"m" + data + ",2", "abcd"},
      {"X" + data + ",1:}\x03", "OK"},
      {"m" + data + ",1", "23"},
      {"M" + data + ",0:", "OK"},
      {"M" + data + ",1", "E01"},
      {"M" + data + "1:00", "E00"},
      {"M" + hex(code_start_ - 16) + ",1:00", "E02"},
      {"M" + data + ",1:zz", "E02"},
      {"m0,4", "E00"},
      {"m" + std::string(17, '1') + ",4", "E00"},
      {"k", ""},
      {"vCont?", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(rsp.request(r.packet), r.reply) << r.packet;
  // A read of 500 bytes gives 445.
  EXPECT_EQ(rsp.request("m" + code + ",1f4").size(), 890u);
  // The operating-system data: the table of tables, and the processes
  // table read in parts, a row per loaded module with its instance.
  const std::string types = rsp.request("qXfer:osdata:read::0,3e7");
  EXPECT_EQ(types.rfind("l<?xml", 0), 0u) << types;
  EXPECT_NE(types.find("<column name=\"Type\">processes</column>"), std::string::npos) << types;
  std::string table;
  for (int part = 0; part < 20; part++) {
    const std::string r = rsp.request("qXfer:osdata:read:processes:" + hex(table.size()) + ",40");
    ASSERT_FALSE(r.empty()) << table;
    ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
    table += r.substr(1);
    if (r[0] == 'l') break;
  }
  EXPECT_NE(table.find("<osdata type=\"processes\">"), std::string::npos) << table;
  EXPECT_NE(table.find("<column name=\"pid\">" + std::to_string(instance_) + "</column>"), std::string::npos) << table;
  EXPECT_NE(table.find("<column name=\"command\">hello.bin</column>"), std::string::npos) << table;
  EXPECT_EQ(table.size() - table.rfind("</osdata>\n"), 10u) << table;
  EXPECT_EQ(rsp.request("D"), "OK");
  // The image and the module run on.
  HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  EXPECT_NE(pty.command("AT\r").find("OK"), std::string::npos);
  const size_t fired = count_of(console(), kTimerLine);
  EXPECT_TRUE(wait_console(kTimerLine, fired + 1, 10000));
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

// A module that starts while a debugger is connected, waiting in a
// continue, with no module selected, is started under debug: it stops
// before its first instruction, the stop reply names its entry, and the
// next continue lets it run.
TEST_F(Gdb, AModuleStartedWhileTheDebuggerWaitsStopsAtItsEntry) {
  install("1", "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=hello.bin\r\nrun=1\r\ndelay=3\r\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  find_port();
  Rsp rsp(port_);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp.request("?").rfind("T05", 0), 0u);
  rsp.raw(Rsp::frame("c"));
  const std::string stop = rsp.read(20000);
  modules_ = img.command("module list");
  const uint64_t entry = hex_member(modules_, "entry");
  ASSERT_NE(entry, 0u) << modules_;
  std::string rip;
  for (int i = 0; i < 8; i++) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", (unsigned)((entry >> (8 * i)) & 0xFF));
    rip += b;
  }
  EXPECT_NE(stop.find("$T0510:" + rip + ";"), std::string::npos) << stop << " entry " << hex(entry);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(console().find("MODULE hello.bin: "), std::string::npos) << "the module ran before the continue";
  // The entry's own instruction shows through the trap.
  const std::string first = rsp.request("m" + hex(entry) + ",1");
  EXPECT_NE(first, "cc");
  EXPECT_EQ(first.size(), 2u) << first;
  rsp.raw(Rsp::frame("c"));
  EXPECT_TRUE(wait_console(kTimerLine, 1)) << console();
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

// The port is connected as soon as the host has configured the device;
// a module that starts while a debugger is on it but not in a continue
// runs as usual, and the debugger can select it afterwards.
TEST_F(Gdb, AModuleStartedWhileTheDebuggerIsNotInAContinueRuns) {
  install("1", "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=hello.bin\r\nrun=1\r\ndelay=3\r\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  find_port();
  Rsp rsp(port_);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp.request("?").rfind("T05", 0), 0u);
  EXPECT_TRUE(wait_console(kTimerLine, 1)) << console();
  modules_ = img.command("module list");
  EXPECT_EQ(rsp.request("S" + hex(hex_member(modules_, "instance"))), "OK.Module selected.") << modules_;
  EXPECT_EQ(rsp.request("D"), "OK");
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

TEST_F(Gdb, WithTheSettingZeroThePortAnswersNothing) {
  install("0");
  ImageProcess img({"--state", state_});
  boot(img);
  Rsp rsp(port_);
  ASSERT_TRUE(rsp.ok());
  rsp.raw(Rsp::frame("?") + "garbage" + Rsp::frame("S" + hex(instance_)));
  EXPECT_EQ(rsp.read(1500), "");
  EXPECT_NE(img.command("status").find("\"all_groups_done\":true"), std::string::npos);
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0);
}

}  // namespace
