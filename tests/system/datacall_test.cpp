// examples/datacall in "/mod/appcfg.ini" of appsimage: the module's call
// comes up on the link the modem chose, and what it prints of the call
// (addresses, mask, gateway, DNS servers, MTU, device) is what the modem
// stand-in lists and what AT+CGPADDR on the UART shows; a hundred cycles
// leave the handles, links and the stand-in's clients as one cycle does.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using testsupport::ImageProcess;
using testsupport::read_host;
using testsupport::TempDir;
using testsupport::write_host;

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 5000;
constexpr const char *kConfig = "[m2m]\r\nrun=1\r\ndelay=0\r\n\r\n[exe]\r\nname=datacall.bin\r\nrun=1\r\ndelay=0\r\n";
// The trailing space is part of the prefix: wait_line looks for a step directly behind it, so a
// step must begin with the first word the module prints.
constexpr const char *kApp = "MODULE datacall.bin: datacall: ";

// The fixture prepares the state folder but boots nothing. Each test calls put() first, may add
// host files to the folder, and only then constructs its ImageProcess, so the boot finds
// everything in place.
class DataCallModule : public ::testing::Test {
 protected:
  // Sets state_ and has fsput lay the module, its start configuration and args, as datacall.cfg,
  // under /mod. state_ is empty until this has run, so neither console() nor an ImageProcess can
  // be pointed at the folder earlier.
  void put(const std::string &args) {
    ASSERT_FALSE(tmp_.path().empty());
    state_ = tmp_.path() + "/state";
    write_host(tmp_.path() + "/appcfg.ini", kConfig);
    write_host(tmp_.path() + "/datacall.cfg", args);
    const auto r = testsupport::run_fsput(
        FSPUT_PATH, tmp_.path(),
        {"--state", state_, "mkdir", "/mod", "put", DATACALL_MODULE_SIGNED_IMAGE, "/mod/datacall.bin", "put",
         tmp_.path() + "/appcfg.ini", "/mod/appcfg.ini", "put", tmp_.path() + "/datacall.cfg", "/mod/datacall.cfg"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Reads the log anew from the state folder on each call rather than through the image object, so
  // it also serves after the image has exited.
  std::string console() const { return read_host(state_ + "/console.log"); }
  // The first console line of the module that starts with step.
  std::string wait_line(const std::string &step, int ms = kBootMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string log = console();
      const size_t p = log.find(kApp + step);
      // A line counts only once its newline is in the log; otherwise a poll could return half an
      // address. The result drops kApp but keeps step itself, as in "nonip 1 6 00c0ffee1234".
      if (p != std::string::npos && log.find('\n', p) != std::string::npos)
        return log.substr(p + std::strlen(kApp), log.find('\n', p) - p - std::strlen(kApp));
      // A failure reported by the module ends the wait early with "". The step is looked for
      // first, so a line logged before the failure is still returned. The search starts at the top
      // of the log, so lines may be awaited in any order, and a repeated step gives its first
      // occurrence.
      if (log.find(std::string(kApp) + "FAILED") != std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  TempDir tmp_{"datacall_test_"};
  std::string state_;
};

// The word after key in a line of words.
std::string word_after(const std::string &line, const std::string &key, int skip = 0) {
  size_t p = line.find(" " + key + " ");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  for (; skip > 0; skip--) p = line.find(' ', p) + 1;
  // For the last word the inner find gives npos, and substr then cuts at the end of the line.
  return line.substr(p, line.find(' ', p) - p);
}

// The module prints every group; the stand-in compresses zero runs.
std::string v6_canonical(const std::string &text) {
  uint8_t a[16];
  char b[INET6_ADDRSTRLEN];
  const std::string addr = text.substr(0, text.find('/'));
  // inet_pton takes no prefix length, hence the cut at '/' above. Text that is no address comes
  // back with "?" in front, so that an absent word cannot become an empty string, which a search
  // would find in any list.
  if (inet_pton(AF_INET6, addr.c_str(), a) != 1) return "?" + text;
  return inet_ntop(AF_INET6, a, b, sizeof b);
}

TEST_F(DataCallModule, Ipv4CallIsWhatTheModemAndTheUartShow) {
  put("internet 4 1 4\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  const std::string up = wait_line("up 1 ");
  ASSERT_FALSE(up.empty()) << console();
  // The list is taken while the call is up; the module ends the call by itself, as the "down 1
  // reason" line awaited below shows.
  const std::string list = img.command("modem call list");
  for (const std::string &field : {word_after(up, "v4"), word_after(up, "gw"), word_after(up, "dns"),
                                   word_after(up, "dns", 1), word_after(up, "mask")})
    EXPECT_NE(list.find("\"" + field + "\""), std::string::npos) << field << "\n" << up << "\n" << list;
  EXPECT_NE(list.find("\"mtu\":" + word_after(up, "mtu")), std::string::npos) << list;
  EXPECT_NE(list.find("\"device\":\"" + word_after(up, "dev") + "\""), std::string::npos) << list;
  testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  pty.send("AT+CGPADDR\r");
  EXPECT_TRUE(pty.read_until("\"" + word_after(up, "v4") + "\"", kAnswerMs)) << pty.got();
  // Without this the ",1" looked for next could be found in what the port sent for AT+CGPADDR. In
  // the +CGACT answer it is the state of an active context.
  pty.clear();
  pty.send("AT+CGACT?\r");
  EXPECT_TRUE(pty.read_until(",1\r\n", kAnswerMs)) << pty.got();
  EXPECT_FALSE(wait_line("down 1 reason").empty()) << console();
  EXPECT_FALSE(wait_line("done 1").empty()) << console();
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

TEST_F(DataCallModule, DualCallFamiliesShowOnTheModem) {
  put("dual 10 1 3\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  const std::string up = wait_line("up 1 ");
  ASSERT_FALSE(up.empty()) << console();
  const std::string list = img.command("modem call list");
  EXPECT_NE(list.find(v6_canonical(word_after(up, "v6"))), std::string::npos) << up << "\n" << list;
  EXPECT_NE(list.find("\"families\":[\"v4\",\"v6\"]"), std::string::npos) << list;
  // The console is read once here, without waiting: event 4 must be in the log by the time the
  // modem's list has been checked.
  EXPECT_NE(console().find(std::string(kApp) + "event 4"), std::string::npos) << console();
  EXPECT_FALSE(wait_line("done 1").empty()) << console();
}

// The modem profile's lines for the APN's context give the call its
// addresses; what the module prints is what the profile says.
TEST_F(DataCallModule, TheProfileGivesTheApnsAddresses) {
  put("internet 10\n");
  // The profile goes in after put(), which sets state_, and before the boot. Its context names the
  // APN "internet", the same as in the module's arguments; the /24 must come out as mask
  // 255.255.255.0.
  write_host(state_ + "/modem_profile.ini",
             "pdp.1=IPV4V6,internet\npdp.1.v4=10.20.30.40/24\npdp.1.gw=10.20.30.1\npdp.1.dns=10.20.0.53,10.20.0.54\n"
             "pdp.1.v6=2001:db8:77::40/64\npdp.1.gw6=2001:db8:77::1\npdp.1.dns6=2001:db8:77::53\npdp.1.mtu=1400\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  const std::string up = wait_line("up 1 ");
  ASSERT_FALSE(up.empty()) << console();
  EXPECT_EQ(word_after(up, "v4"), "10.20.30.40") << up;
  EXPECT_EQ(word_after(up, "mask"), "255.255.255.0") << up;
  EXPECT_EQ(word_after(up, "gw"), "10.20.30.1") << up;
  EXPECT_EQ(word_after(up, "dns"), "10.20.0.53") << up;
  EXPECT_EQ(word_after(up, "dns", 1), "10.20.0.54") << up;
  EXPECT_EQ(word_after(up, "mtu"), "1400") << up;
  EXPECT_EQ(v6_canonical(word_after(up, "v6")), "2001:db8:77::40") << up;
  // The module prints the prefix length joined to the IPv6 address, so it is checked in the raw
  // line; v6_canonical has cut it off above.
  EXPECT_NE(up.find("/64 gw "), std::string::npos) << up;
  EXPECT_FALSE(wait_line("done 1").empty()) << console();
}

// Non-IP data the modem receives for the module's non-IP call comes to the
// module as event 6, its bytes fetched into the module's memory.
TEST_F(DataCallModule, NonIpDataReachesTheModule) {
  put("nidd 0\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  // The call has to be up before the data is injected, or there would be no client to receive it.
  ASSERT_FALSE(wait_line("up 1 ").empty()) << console();
  const std::string r = img.command("modem call nonip nidd 00c0ffee1234");
  EXPECT_NE(r.find("\"clients\":1"), std::string::npos) << r;
  // The data begins with a zero byte, so a copy that stopped at a NUL could not produce this line.
  EXPECT_EQ(wait_line("nonip 1 "), "nonip 1 6 00c0ffee1234") << console();
  EXPECT_FALSE(wait_line("done 1").empty()) << console();
}

TEST_F(DataCallModule, HundredCyclesLeaveNothingBehind) {
  put("internet 4 100\n");
  ImageProcess img({"--state", state_});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << console();
  // Two minutes cover all hundred cycles in place of the usual kBootMs. A cycle that logs FAILED
  // ends the wait at once.
  ASSERT_FALSE(wait_line("done 100", 120000).empty()) << console();
  const std::string list = img.command("modem call list");
  // The list is asked for once, with no retry, so calls, links and clients must all be released by
  // the time the module has logged its last line.
  EXPECT_NE(list.find("\"calls\":[]"), std::string::npos) << list;
  EXPECT_NE(list.find("\"links\":[]"), std::string::npos) << list;
  EXPECT_NE(list.find("\"live_clients\":0"), std::string::npos) << list;
  EXPECT_NE(img.command("shutdown").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(img.wait_exit(kBootMs), 0) << console();
}

}  // namespace
