// What host libraries probe of a modem, on the first UART of a booted
// image: a third-party phone tool identifies the module (manufacturer,
// model, revision, IMEI, IMSI), and the general, status, SIM and
// short-message commands answer their set, read and test forms, forwarded
// to the modem and rendered by the AT engine (verbose +CME texts under
// +CMEE=2 included).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 10000;
constexpr const char *kGammu = "/usr/bin/gammu";

void write_profile(const std::string &dir) {
  std::ofstream f(dir + "/modem_profile.ini", std::ios::trunc);
  f << "manufacturer=Acme Modems\nmodel=AC-M2\nrevision=AC-M2.07.001\nimei=490154203237518\n"
       "imsi=001019876543210\n";
}

// Runs a command and returns what it printed on stdout and stderr.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(SystemModemProbe, PhoneToolIdentifiesTheModule) {
  if (access(kGammu, X_OK) != 0) GTEST_SKIP() << kGammu << " is not installed (scripts/deps installs it)";
  const testsupport::TempDir state("modem_probe_");
  ASSERT_FALSE(state.path().empty());
  write_profile(state.path());
  ImageProcess img({"--state", state.path()});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string pty = json_string(img.command("uart 1 info"), "host");
  ASSERT_FALSE(pty.empty());
  const std::string rc = state.path() + "/gammurc";
  {
    std::ofstream f(rc);
    f << "[gammu]\nport = " << pty << "\nconnection = at\n";
  }
  const std::string out = run("timeout 60 " + std::string(kGammu) + " -c " + rc + " identify");
  for (const char *want : {"Manufacturer         : Acme Modems", "(AC-M2)", "Firmware             : AC-M2.07.001",
                           "IMEI                 : 490154203237518", "SIM IMSI             : 001019876543210"})
    EXPECT_NE(std::string::npos, out.find(want)) << want << " in:\n" << out;
}

// Sends a command line and reads its whole answer: up to the final result
// and the line end after it.
std::string answer(testsupport::HostPty &pty, const std::string &line) {
  pty.clear();
  pty.send(line + "\r");
  auto done = [&] {
    const std::string &g = pty.got();
    const bool ends = g.size() >= 2 && g.compare(g.size() - 2, 2, "\r\n") == 0;
    return ends && (g.find("\r\nOK\r\n") != std::string::npos || g.find("ERROR") != std::string::npos);
  };
  const auto t0 = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(kAnswerMs)) pty.drain(20);
  return pty.got();
}

// An image booted on a fresh state folder, its first UART open, echo off.
struct Booted {
  testsupport::TempDir state{"modem_probe_"};
  ImageProcess img{{"--state", state.path()}};
  bool booted = img.wait_status("\"all_groups_done\":true", kBootMs);
  testsupport::HostPty pty{json_string(img.command("uart 1 info"), "host")};
  bool ready() {
    if (!booted || !pty.ok()) return false;
    return answer(pty, "ATE0").find("OK") != std::string::npos;
  }
};

std::string ok(const std::string &info) { return "\r\n" + info + "\r\n\r\nOK\r\n"; }

TEST(SystemModemProbe, GeneralStatusSimAndSmsCommandsAnswerEveryForm) {
  Booted b;
  ASSERT_TRUE(b.ready()) << b.img.console_log();
  testsupport::HostPty &pty = b.pty;
  const std::string okay = "\r\nOK\r\n";
  const std::string cops_test = ok("+COPS: (2,\"Sim Network\",\"SimNet\",\"00101\",7),,(0-4),(0-2)");
  const std::string cereg4 = ok("+CEREG: 4,1,\"1A2B\",\"01A2B3C4\",7,,,\"00100100\",\"00100001\"");
  const std::string cpms_read = ok("+CPMS: \"SM\",0,20,\"SM\",0,20,\"SM\",0,20");
  const std::string cpms_set = ok("+CPMS: 0,20,0,20,0,20");
  const std::string ucs2_cops = ok("+COPS: 0,0,\"00530069006D0020004E006500740077006F0072006B\",7");
  // One row: a command line and the answer the host reads (exactly, or
  // containing `answer` when `contains` is set), in order: the rows change
  // the modem's state as they go.
  const struct {
    std::string cmd, answer;
    bool contains;
  } rows[] = {
      {"AT+CMEE=1", okay, false},
      // General: identity with its test forms, character sets.
      {"AT+CGMI=?", okay, false},
      {"AT+CGMM=?", okay, false},
      {"AT+CGMR=?", okay, false},
      {"AT+CGSN=?", ok("+CGSN: (0-3)"), false},
      {"AT+GMI", ok("Ymra"), false},
      {"AT+GMI=?", okay, false},
      {"AT+GMM", ok("YM-L1"), false},
      {"AT+GMM=?", okay, false},
      {"AT+GMR", ok("YM-L1.01.002"), false},
      {"AT+GMR=?", okay, false},
      {"AT+GSN", ok("356938035643809"), false},
      {"AT+GSN=?", okay, false},
      {"AT+CIMI", ok("001010123456789"), false},
      {"AT+CIMI=?", okay, false},
      {"AT+CNUM", ok("+CNUM: ,\"+15550100123\",145"), false},
      {"AT+CNUM=?", okay, false},
      {"AT+CSCS=?", ok("+CSCS: (\"IRA\",\"GSM\",\"UCS2\")"), false},
      {"AT+CSCS?", ok("+CSCS: \"IRA\""), false},
      {"AT+CSCS=\"UCS2\"", okay, false},
      {"AT+CSCS?", ok("+CSCS: \"UCS2\""), false},
      {"AT+COPS?", ucs2_cops, false},
      {"AT+CSCS=\"KOI8\"", "\r\n+CME ERROR: 50\r\n", false},
      {"AT+CSCS=\"GSM\"", okay, false},
      {"AT+CSCS?", ok("+CSCS: \"GSM\""), false},
      {"AT+CSCS=\"IRA\"", okay, false},
      // Status.
      {"AT+CPAS", ok("+CPAS: 0"), false},
      {"AT+CPAS=?", ok("+CPAS: (0-5)"), false},
      {"AT+CCLK=\"24/02/29,23:59:30+08\"", okay, false},
      {"AT+CCLK?", "\r\n+CCLK: \"24/02/29,23:59:", true},
      {"AT+CCLK=\"23/02/29,10:00:00+00\"", "\r\n+CME ERROR: 50\r\n", false},
      {"AT+CCLK=?", okay, false},
      {"AT+CLAC=?", okay, false},
      {"AT+CLAC", "\r\n+CPWD\r\n", true},
      {"AT+CMEE=?", ok("+CMEE: (0-2)"), false},
      {"AT+CFUN?", ok("+CFUN: 1"), false},
      {"AT+CFUN=?", ok("+CFUN: (0,1,4,5),(0,1)"), false},
      {"AT+CREG=?", ok("+CREG: (0-3)"), false},
      {"AT+CGREG=?", ok("+CGREG: (0-5)"), false},
      {"AT+CEREG=?", ok("+CEREG: (0-5)"), false},
      {"AT+CREG?", ok("+CREG: 0,1"), false},
      {"AT+CREG=3", okay, false},
      {"AT+CREG?", ok("+CREG: 3,1,\"1A2B\",\"01A2B3C4\",7"), false},
      {"AT+CREG=4", "\r\n+CME ERROR: 50\r\n", false},
      {"AT+CGREG=2", okay, false},
      {"AT+CGREG?", ok("+CGREG: 2,1,\"1A2B\",\"01A2B3C4\",7,\"01\""), false},
      {"AT+CGREG=5", okay, false},
      {"AT+CGREG?", ok("+CGREG: 5,1,\"1A2B\",\"01A2B3C4\",7,\"01\",,,\"00100100\",\"00100001\""), false},
      {"AT+CEREG=1", okay, false},
      {"AT+CEREG?", ok("+CEREG: 1,1"), false},
      {"AT+CEREG=4", okay, false},
      {"AT+CEREG?", cereg4, false},
      {"AT+COPS=?", cops_test, false},
      {"AT+COPS?", ok("+COPS: 0,0,\"Sim Network\",7"), false},
      {"AT+COPS=3,2", okay, false},
      {"AT+COPS?", ok("+COPS: 0,2,\"00101\",7"), false},
      {"AT+COPS=1,2,\"99999\"", "\r\n+CME ERROR: 30\r\n", false},
      {"AT+COPS=1,2,\"00101\",7", okay, false},
      {"AT+COPS?", ok("+COPS: 1,2,\"00101\",7"), false},
      {"AT+COPS=0", okay, false},
      {"AT+CSQ", ok("+CSQ: 20,99"), false},
      {"AT+CSQ=?", ok("+CSQ: (0-31,99),(0-7,99)"), false},
      {"AT+CESQ=?", ok("+CESQ: (0-63,99),(0-7,99),(0-96,255),(0-49,255),(0-34,255),(0-97,255)"), false},
      // SIM: lock, change and the PIN and PUK flow.
      {"AT+CPIN=?", okay, false},
      {"AT+CPIN?", ok("+CPIN: READY"), false},
      {"AT+CPIN=\"1234\"", "\r\n+CME ERROR: 3\r\n", false},
      {"AT+CLCK=?", ok("+CLCK: (\"SC\")"), false},
      {"AT+CLCK=\"SC\",2", ok("+CLCK: 0"), false},
      {"AT+CLCK=\"AO\",2", "\r\n+CME ERROR: 4\r\n", false},
      {"AT+CPWD=\"SC\",\"1234\",\"4321\"", "\r\n+CME ERROR: 3\r\n", false},  // PIN not enabled
      {"AT+CLCK=\"SC\",1,\"0000\"", "\r\n+CME ERROR: 16\r\n", false},
      {"AT+CLCK=\"SC\",1,\"1234\"", okay, false},
      {"AT+CLCK=\"SC\",2", ok("+CLCK: 1"), false},
      {"AT+CPWD=?", ok("+CPWD: (\"SC\",8)"), false},
      {"AT+CPWD=\"SC\",\"1234\",\"4321\"", okay, false},
      {"AT+CREG=0;+CGREG=0;+CEREG=0", okay, false},  // no codes between the rows below
      {"AT+CFUN=0", okay, false},
      {"AT+CFUN=1", okay, false},  // the SIM powered up again: it asks for its PIN
      {"AT+CPIN?", ok("+CPIN: SIM PIN"), false},
      {"AT+CIMI", "\r\n+CME ERROR: 11\r\n", false},
      {"AT+CPMS?", "\r\n+CMS ERROR: 311\r\n", false},
      {"AT+CEREG?", ok("+CEREG: 0,0"), false},  // not registered with a locked SIM
      {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n", false},
      {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n", false},
      {"AT+CPIN?", ok("+CPIN: SIM PIN"), false},
      {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n", false},
      {"AT+CPIN?", ok("+CPIN: SIM PUK"), false},
      {"AT+CPIN=\"4321\"", "\r\n+CME ERROR: 50\r\n", false},  // the PUK and a new PIN are due
      {"AT+CPIN=\"00000000\",\"5678\"", "\r\n+CME ERROR: 16\r\n", false},
      {"AT+CPIN=\"12345678\",\"5678\"", okay, false},
      {"AT+CPIN?", ok("+CPIN: READY"), false},
      {"AT+CEREG?", ok("+CEREG: 0,1"), false},
      {"AT+CLCK=\"SC\",0,\"5678\"", okay, false},
      // Short messages: what a host reads before it sends one.
      {"AT+CSMS=?", ok("+CSMS: (0,1)"), false},
      {"AT+CSMS?", ok("+CSMS: 0,1,1,1"), false},
      {"AT+CSMS=1", ok("+CSMS: 1,1,1"), false},
      {"AT+CSMS=2", "\r\n+CMS ERROR: 303\r\n", false},
      {"AT+CPMS=?", ok("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")"), false},
      {"AT+CPMS?", cpms_read, false},
      {"AT+CPMS=\"SM\",\"SM\"", cpms_set, false},
      {"AT+CPMS=\"ME\"", "\r\n+CMS ERROR: 303\r\n", false},
      {"AT+CMGF=?", ok("+CMGF: (0,1)"), false},
      {"AT+CMGF=1", okay, false},
      {"AT+CMGF?", ok("+CMGF: 1"), false},
      {"AT+CSCA=?", okay, false},
      {"AT+CSCA?", ok("+CSCA: \"+15550100001\",145"), false},
      {"AT+CSCA=\"0123456\"", okay, false},
      {"AT+CSCA?", ok("+CSCA: \"0123456\",129"), false},
      {"AT+CSCA=\"12ab\"", "\r\n+CMS ERROR: 303\r\n", false},
      {"AT+CNMI=?", ok("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"), false},
      {"AT+CNMI?", ok("+CNMI: 0,0,0,0,0"), false},
      {"AT+CNMI=2,1,,1", okay, false},
      {"AT+CNMI?", ok("+CNMI: 2,1,0,1,0"), false},
      {"AT+CNMI=3", "\r\n+CMS ERROR: 303\r\n", false},
      // Verbose texts: the engine renders the modem's numbers with the
      // standard texts.
      {"AT+CMEE=2", okay, false},
      {"AT+CFUN=9", "\r\n+CME ERROR: Incorrect parameters\r\n", false},
      {"AT+CPIN=\"1234\"", "\r\n+CME ERROR: operation not allowed\r\n", false},
      {"AT+CLCK=\"SC\",1,\"0000\"", "\r\n+CME ERROR: incorrect password\r\n", false},
      {"AT+CLCK=\"AO\",2", "\r\n+CME ERROR: operation not supported\r\n", false},
      {"AT+COPS=1,2,\"99999\"", "\r\n+CME ERROR: no network service\r\n", false},
      {"AT+CMEE=1", okay, false},
  };
  for (const auto &r : rows) {
    const std::string got = answer(pty, r.cmd);
    if (r.contains)
      EXPECT_NE(std::string::npos, got.find(r.answer)) << r.cmd << " got: " << got;
    else
      EXPECT_EQ(r.answer, got) << r.cmd;
  }
}

// The registration reports of every level as unsolicited codes when the
// network changes the modem's registration.
TEST(SystemModemProbe, RegistrationUrcsCarryTheFieldsOfTheirLevel) {
  Booted b;
  ASSERT_TRUE(b.ready()) << b.img.console_log();
  testsupport::HostPty &pty = b.pty;
  ASSERT_EQ("\r\nOK\r\n", answer(pty, "AT+CREG=3;+CGREG=2;+CEREG=5"));
  pty.clear();
  b.img.command("modem creg 3");  // the network denies registration
  for (const char *want : {"\r\n+CREG: 3,,,,0,11\r\n", "\r\n+CGREG: 3\r\n", "\r\n+CEREG: 3,,,,0,11\r\n"})
    EXPECT_TRUE(pty.read_until(want, kAnswerMs)) << want << " got: " << pty.got();
  pty.clear();
  b.img.command("modem creg 1");
  for (const char *want : {"\r\n+CREG: 1,\"1A2B\",\"01A2B3C4\",7\r\n", "\r\n+CGREG: 1,\"1A2B\",\"01A2B3C4\",7,\"01\"\r\n",
                           "\r\n+CEREG: 1,\"1A2B\",\"01A2B3C4\",7,,,\"00100100\",\"00100001\"\r\n"})
    EXPECT_TRUE(pty.read_until(want, kAnswerMs)) << want << " got: " << pty.got();
}

}  // namespace
