// What host libraries probe of a modem, on the first UART of a booted
// image: a third-party phone tool identifies the module (manufacturer,
// model, revision, IMEI, IMSI), and the general, status, SIM and
// short-message commands answer their set, read and test forms, forwarded
// to the modem and rendered by the AT engine (verbose +CME texts under
// +CMEE=2 included).
#include <gtest/gtest.h>

#include "test_peer_required.h"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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
  REQUIRE_TEST_PEER(access(kGammu, X_OK) == 0 ? "" : std::string(kGammu) + " is not installed");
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
    if (r.contains) {
      EXPECT_NE(std::string::npos, got.find(r.answer)) << r.cmd << " got: " << got;
    }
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

// A row of a table: a command line and the whole answer the host reads
// (or text it must contain when `contains` is set). Rows run in order and
// may change the modem's state for the rows after them.
struct Row {
  std::string cmd, answer;
  bool contains = false;
};

void expect_rows(testsupport::HostPty &pty, const std::vector<Row> &rows) {
  for (const Row &r : rows) {
    const std::string got = answer(pty, r.cmd);
    if (r.contains) {
      EXPECT_NE(std::string::npos, got.find(r.answer)) << r.cmd << " got: " << got;
    }
    else
      EXPECT_EQ(r.answer, got) << r.cmd;
  }
}

const std::string kOk = "\r\nOK\r\n";
std::string cme(int code) { return "\r\n+CME ERROR: " + std::to_string(code) + "\r\n"; }

// What a connection manager asks of a 3GPP module before it connects, and
// the answers 27.007 gives for an LTE-M/NB-IoT module: capabilities, radio
// technologies, the EPS mode, attach and its reports, the context's
// dynamic parameters, indicators, flow control, preferred operators, the
// call-related settings a data module keeps, time-zone settings, the own
// number in another character set and the profile with the engine's echo.
TEST(SystemModemProbe, ConnectionManagerQueriesAnswerAs27007Gives) {
  Booted b;
  ASSERT_TRUE(b.ready()) << b.img.console_log();
  const std::vector<Row> rows = {
      {"AT+CMEE=1", kOk},
      {"AT+GCAP", ok("+GCAP: +CGSM")},
      {"AT+WS46=?", ok("+WS46: (12,28,30)")},
      {"AT+WS46?", ok("+WS46: 28")},
      {"AT+WS46=22", cme(50)},  // no UTRAN on this module
      {"AT+CEMODE=?", ok("+CEMODE: (0-3)")},
      {"AT+CEMODE?", ok("+CEMODE: 2")},
      {"AT+CGATT=?", ok("+CGATT: (0,1)")},
      {"AT+CGATT?", ok("+CGATT: 1")},
      {"AT+CGEREP=?", ok("+CGEREP: (0-2),(0,1)")},
      {"AT+CGEREP?", ok("+CGEREP: 0,0")},
      {"AT+CGEREP=3", cme(50)},
      {"AT+CGEREP=1,0", kOk},
      // A context activated here has no call, so no address.
      {"AT+CGDCONT?", ok("+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0")},
      {"AT+CGACT=1,1", "\r\nOK\r\n", true},
  };
  expect_rows(b.pty, rows);
  // The reports +CGEREP asked for follow the OK.
  EXPECT_TRUE(b.pty.read_until("\r\n+CGEV: ME PDN ACT 1\r\n", kAnswerMs)) << b.pty.got();
  const std::vector<Row> attach = {
      {"AT+CGDCONT?", ok("+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0")},
      {"AT+CGPADDR", ok("+CGPADDR: 1")},
      {"AT+CGCONTRDP=?", ok("+CGCONTRDP: (1)")},
      {"AT+CGCONTRDP", ok("+CGCONTRDP: 1,5,\"internet\"")},
      {"AT+CGCONTRDP=16", cme(50)},
      // Detach: registration and the context go, the host is told.
      {"AT+CGATT=0", "\r\nOK\r\n", true},
  };
  expect_rows(b.pty, attach);
  EXPECT_TRUE(b.pty.read_until("\r\n+CGEV: ME DETACH\r\n", kAnswerMs)) << b.pty.got();
  const std::vector<Row> rest = {
      {"AT+CGATT?", ok("+CGATT: 0")},
      {"AT+CEREG?", ok("+CEREG: 0,0")},
      {"AT+CGACT?", ok("+CGACT: 1,0")},
      {"AT+CGATT=1", kOk},
      {"AT+CEREG?", ok("+CEREG: 0,1")},
      {"AT+CGEREP=0", kOk},
      {"AT+CIND=?",
       ok("+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0,1)),(\"message\",(0,1)),"
          "(\"call\",(0,1)),(\"roam\",(0,1)),(\"smsfull\",(0,1))")},
      {"AT+CIND?", ok("+CIND: 5,4,1,0,0,0,0")},
      {"AT+IFC=?", ok("+IFC: (0,2),(0,2)")},
      {"AT+IFC?", ok("+IFC: 2,2")},
      {"AT+IFC=2,0", cme(50)},
      {"AT+IFC=0,0", kOk},  // the port's flow control goes with it, as with &K0
      {"AT+IFC?", ok("+IFC: 0,0")},
      {"AT+IFC=2,2", kOk},
      {"AT+CPLS=?", ok("+CPLS: (0-2)")},
      {"AT+CPLS?", ok("+CPLS: 0")},
      {"AT+CPOL=?", ok("+CPOL: (1-4),(0-2)")},
      {"AT+CPOL?", ok("+CPOL: 1,2,\"00101\",0,0,1,0")},
      {"AT+CPOL=2,2,\"310260\",1,0,0,1", kOk},
      {"AT+CPOL=,0", kOk},
      {"AT+CPOL?", "\r\n+CPOL: 1,0,\"Sim Network\",0,0,1,0\r\n\r\n+CPOL: 2,0,\"310260\",1,0,0,1\r\n\r\nOK\r\n"},
      {"AT+CPOL=2", kOk},
      {"AT+CPOL=5", cme(50)},
      {"AT+CPOL=,2", kOk},
      {"AT+CLIP=?", ok("+CLIP: (0,1)")},
      {"AT+CLIP?", ok("+CLIP: 0,2")},
      {"AT+CRC=?", ok("+CRC: (0,1)")},
      {"AT+CRC?", ok("+CRC: 0")},
      {"AT+CCWA=?", ok("+CCWA: (0,1)")},
      {"AT+CCWA=1,2", ok("+CCWA: 0,7")},
      {"AT+CCWA?", ok("+CCWA: 1")},
      {"AT+CLCC=?", kOk},
      {"AT+CLCC", kOk},
      {"AT+CUSD=?", ok("+CUSD: (0-2)")},
      {"AT+CUSD?", ok("+CUSD: 0")},
      {"AT+CUSD=1,\"*100#\",15", cme(4)},
      {"AT+CTZU=?", ok("+CTZU: (0,1)")},
      {"AT+CTZU=1", kOk},
      {"AT+CTZU?", ok("+CTZU: 1")},
      {"ATX4", kOk},
      {"ATX5", "\r\nERROR\r\n", false},
      {"AT+CMER=?", ok("+CMER: (0-3),(0),(0),(0),(0)")},
      {"AT+CMER=3,0,0,0", kOk},
      {"AT+CMER?", ok("+CMER: 3,0,0,0,0")},
      {"AT+CMER=3,0,0,1", "\r\n+CME ERROR: 50\r\n", false},
      {"AT+CTZR=?", ok("+CTZR: (0-3)")},
      {"AT+CTZR=2", kOk},
      {"AT+CTZR?", ok("+CTZR: 2")},
      // The character set applies to the alpha field, not the number.
      {"AT+CSCS=\"UCS2\"", kOk},
      {"AT+CNUM", ok("+CNUM: ,\"+15550100123\",145")},
      {"AT+CSCS=\"IRA\"", kOk},
      // The profile shows the echo the engine gives the host.
      {"ATE1", kOk},
      {"AT&V", "\r\nE1 Q0 V1 &C1 &D2 &K3 S03:013 S04:010 S05:008 +CMEE: 1 ", true},
      {"ATE0", "ATE0\r\r\nOK\r\n"},
      {"AT&V", "\r\nE0 Q0 V1 &C1 &D2 &K3 S03:013 S04:010 S05:008 +CMEE: 1 ", true},
      {"AT+CLAC", "\r\n+CRSM\r\n", true},
  };
  expect_rows(b.pty, rest);
}

// The card's commands: +CRSM reads the files a host reads (ICCID, SPN,
// AD, IMSI, the own number), writes what the modem lets it write, and
// answers a missing file or a locked one with the card's status words;
// +CSIM passes APDUs (the PIN and PUK attempts left, a SELECT and its
// GET RESPONSE). Lengths that do not add up are the MT's +CME ERROR 50,
// lengths the card refuses its 6700 or 6Cxx; nothing wedges the port.
TEST(SystemModemProbe, CardCommandsPassApdusAndRefuseBadLengths) {
  Booted b;
  ASSERT_TRUE(b.ready()) << b.img.console_log();
  const std::string long_apdu = "00D6000000" + std::string(600, 'F');
  const std::vector<Row> rows = {
      {"AT+CMEE=1", kOk},
      {"AT+CRSM=176,12258,0,0,10", ok("+CRSM: 144,0,\"98888260660040091928\"")},
      {"AT+CRSM=176,28486,0,0,17", ok("+CRSM: 144,0,\"0053696D204E6574776F726BFFFFFFFFFF\"")},
      {"AT+CRSM=176,28589,0,0,4", ok("+CRSM: 144,0,\"00000002\"")},
      {"AT+CRSM=176,28423,0,0,9", ok("+CRSM: 144,0,\"080910101032547698\"")},
      {"AT+CRSM=176,28486,0,0,17,,\"3F007F20\"", ok("+CRSM: 144,0,\"0053696D204E6574776F726BFFFFFFFFFF\"")},
      {"AT+CRSM=178,28480,1,4,28", ok("+CRSM: 144,0,\"FFFFFFFFFFFFFFFFFFFFFFFFFFFF07915155100021F3FFFFFFFFFFFF\"")},
      {"AT+CRSM=178,28480,2,4,28", ok("+CRSM: 106,131")},  // no second record
      {"AT+CRSM=178,28480,1,4,20", ok("+CRSM: 108,28")},   // the record is 28 bytes
      {"AT+CRSM=192,12258", ok("+CRSM: 144,0,\"62168202412183022FE28A01058B036F06018002000A8800\"")},
      {"AT+CRSM=176,12258,0,12,10", ok("+CRSM: 107,0")},  // beyond the file
      {"AT+CRSM=176,12258,0,8,10", ok("+CRSM: 98,130,\"1928\"")},  // the end of the file came first
      {"AT+CRSM=176,12345,0,0,10", ok("+CRSM: 106,130")},
      {"AT+CRSM=214,28539,0,0,3,\"02F810\"", ok("+CRSM: 144,0")},
      {"AT+CRSM=176,28539,0,0,3", ok("+CRSM: 144,0,\"02F810\"")},
      {"AT+CRSM=214,28539,0,10,3,\"02F810\"", ok("+CRSM: 107,0")},
      {"AT+CRSM=214,28423,0,0,1,\"00\"", ok("+CRSM: 105,130")},  // the operator's file
      {"AT+CRSM=214,28539,0,0,3,\"02F8\"", cme(50)},
      {"AT+CRSM=214,28539,0,0,3,\"02F81\"", cme(50)},
      {"AT+CRSM=176,12258,0,0", cme(50)},
      {"AT+CRSM=176,12258,0,0,256", cme(50)},
      {"AT+CRSM=176,70000,0,0,10", cme(50)},
      {"AT+CRSM=99,12258", cme(50)},
      {"AT+CRSM=176,12258,0,0,10,,\"3F007F207F20AABB\"", ok("+CRSM: 106,130")},
      {"AT+CRSM=176,12258,0,0,10,,\"3F007F207F20AABBCC00\"", cme(50)},
      {"AT+CSIM=10,\"0020000100\"", ok("+CSIM: 4,\"9000\"")},
      {"AT+CSIM=10,\"002C000100\"", ok("+CSIM: 4,\"63CA\"")},
      {"AT+CSIM=14,\"00A40004022FE2\"", ok("+CSIM: 4,\"6118\"")},
      {"AT+CSIM=10,\"00C0000010\"", ok("+CSIM: 4,\"6C18\"")},
      {"AT+CSIM=10,\"00C0000018\"", ok("+CSIM: 52,\"62168202412183022FE28A01058B036F06018002000A88009000\"")},
      {"AT+CSIM=10,\"00B000000A\"", ok("+CSIM: 24,\"988882606600400919289000\"")},
      {"AT+CSIM=10,\"00A4000402\"", ok("+CSIM: 4,\"6700\"")},    // Lc with no data
      {"AT+CSIM=12,\"00A40004023F\"", ok("+CSIM: 4,\"6700\"")},  // one byte short
      {"AT+CSIM=8,\"01B00000\"", ok("+CSIM: 4,\"6881\"")},       // logical channel 1
      {"AT+CSIM=8,\"0012000000\"", cme(50)},
      {"AT+CSIM=9,\"0020000100\"", cme(50)},
      {"AT+CSIM=6,\"002000\"", cme(50)},
      {"AT+CSIM=12,\"0020000100ZZ\"", cme(50)},
      {"AT+CSIM=" + std::to_string(long_apdu.size()) + ",\"" + long_apdu + "\"", cme(50)},
      {"AT+CSIM", cme(50)},
      // The PIN through the card: enabled, then wrong once, then right.
      {"AT+CLCK=\"SC\",1,\"1234\"", kOk},
      {"AT+CFUN=0", kOk},
      {"AT+CFUN=1", kOk},
      {"AT+CSIM=10,\"0020000100\"", ok("+CSIM: 4,\"63C3\"")},
      {"AT+CRSM=176,28423,0,0,9", ok("+CRSM: 105,130")},  // the IMSI is behind the PIN
      {"AT+CRSM=176,12258,0,0,10", ok("+CRSM: 144,0,\"98888260660040091928\"")},
      {"AT+CSIM=26,\"00200001083131313131FFFFFF\"", ok("+CSIM: 4,\"63C2\"")},
      {"AT+CSIM=26,\"0020000108313233FF34FFFFFF\"", ok("+CSIM: 4,\"6B00\"")},  // a digit after the padding
      {"AT+CSIM=26,\"0020000108313233FFFFFFFFFF\"", ok("+CSIM: 4,\"6B00\"")},  // too short for a PIN
      {"AT+CSIM=26,\"002000010831323334FFFFFFFF\"", ok("+CSIM: 4,\"9000\"")},
      {"AT+CPIN?", ok("+CPIN: READY")},
      {"AT+CEREG?", ok("+CEREG: 0,1")},
      {"AT+CLCK=\"SC\",0,\"1234\"", kOk},
  };
  expect_rows(b.pty, rows);
}

// AT+CFUN=1,1 resets the module: the OK leaves, the image ends as a reset
// ends it (exit code 3, which scripts/run boots again), and the state
// folder boots again.
TEST(SystemModemProbe, CfunWithResetRestartsTheModule) {
  Booted b;
  ASSERT_TRUE(b.ready()) << b.img.console_log();
  EXPECT_EQ(kOk, answer(b.pty, "AT+CMEE=1"));
  EXPECT_EQ(cme(50), answer(b.pty, "AT+CFUN=4,1"));  // a reset is to full functionality only
  EXPECT_EQ(kOk, answer(b.pty, "AT+CFUN=1,1"));
  constexpr int kResetExitCode = 3;
  EXPECT_EQ(kResetExitCode, b.img.wait_exit(kBootMs)) << b.img.console_log();
  EXPECT_NE(std::string::npos, b.img.console_log().find("sys_m: restarting")) << b.img.console_log();
  ImageProcess again({"--state", b.state.path()});
  ASSERT_TRUE(again.wait_status("\"all_groups_done\":true", kBootMs)) << again.console_log();
  testsupport::HostPty pty(json_string(again.command("uart 1 info"), "host"));
  ASSERT_TRUE(pty.ok());
  EXPECT_NE(std::string::npos, answer(pty, "AT+CFUN?").find("+CFUN: 1")) << pty.got();
}

// The address of a context is the one its call got from the network, the
// same in +CGDCONT?, +CGPADDR, #SGACT and +CGCONTRDP, and none once the
// call has ended.
TEST(SystemModemProbe, ContextAddressIsTheCallsAndGoesWithIt) {
  Booted b;
  ASSERT_TRUE(b.ready()) << b.img.console_log();
  const std::string act = answer(b.pty, "AT#SGACT=1,1");
  const size_t at = act.find("#SGACT: ");
  ASSERT_NE(std::string::npos, at) << act;
  const std::string addr = act.substr(at + 8, act.find("\r\n", at) - at - 8);
  ASSERT_FALSE(addr.empty());
  const std::vector<Row> rows = {
      {"AT+CGDCONT?", ok("+CGDCONT: 1,\"IP\",\"internet\",\"" + addr + "\",0,0")},
      {"AT+CGPADDR=1", ok("+CGPADDR: 1,\"" + addr + "\"")},
      {"AT+CGCONTRDP=1", "\r\n+CGCONTRDP: 1,5,\"internet\",\"" + addr + ".", true},
      {"AT#SGACT=1,0", kOk},
      {"AT+CGDCONT?", ok("+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0")},
      {"AT+CGPADDR=1", ok("+CGPADDR: 1")},
      {"AT+CGCONTRDP", kOk},
  };
  expect_rows(b.pty, rows);
}

TEST(SystemModemProbe, PhoneToolReadsTheNetwork) {
  REQUIRE_TEST_PEER(access(kGammu, X_OK) == 0 ? "" : std::string(kGammu) + " is not installed");
  const testsupport::TempDir state("modem_probe_");
  ImageProcess img({"--state", state.path()});
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
  const std::string rc = state.path() + "/gammurc";
  {
    std::ofstream f(rc);
    f << "[gammu]\nport = " << json_string(img.command("uart 1 info"), "host") << "\nconnection = at\n";
  }
  const std::string out = run("timeout 60 " + std::string(kGammu) + " -c " + rc + " networkinfo");
  for (const char *want : {"Network state", "home network", "Network", "001 01", "1A2B", "01A2B3C4"})
    EXPECT_NE(std::string::npos, out.find(want)) << want << " in:\n" << out;
}

}  // namespace
