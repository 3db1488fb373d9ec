// The modem's AT parser on its own: commands and their answers, errors,
// the stored profile and its file, host commands of &F and Z, and the
// registration URCs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "modem/modem_at.h"
#include "temp_dir.h"

namespace {

constexpr uint32_t kCh = 0;

std::string at(const std::string &line, uint32_t ch = kCh) {
  char buf[8192];
  modem_at_execute(ch, line.c_str(), buf, sizeof buf);
  return buf;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ModemAt : public ::testing::Test {
 protected:
  void SetUp() override { modem_at_reset(nullptr); }
};

TEST_F(ModemAt, IdentityAndStatusCommands) {
  struct Case {
    const char *cmd;
    const char *answer;
  } cases[] = {
      {"AT", "\r\nOK\r\n"},
      {"at+cgmi", "\r\nYmra\r\n\r\nOK\r\n"},
      {"AT+CGMM", "\r\nYM-L1\r\n\r\nOK\r\n"},
      {"AT+CGMR", "\r\nYM-L1.01.002\r\n\r\nOK\r\n"},
      {"AT+CGSN", "\r\n356938035643809\r\n\r\nOK\r\n"},
      {"AT+CGSN=1", "\r\n+CGSN: \"356938035643809\"\r\n\r\nOK\r\n"},
      {"AT+GSN", "\r\n356938035643809\r\n\r\nOK\r\n"},
      {"AT+CIMI", "\r\n001010123456789\r\n\r\nOK\r\n"},
      {"AT+CCID", "\r\n+CCID: 89882806660004909182\r\n\r\nOK\r\n"},
      {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+CFUN?", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
      {"AT+CFUN=?", "\r\n+CFUN: (0,1,4,5),(0,1)\r\n\r\nOK\r\n"},
      {"AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
      {"AT+CEREG=2;+CEREG?", "\r\n+CEREG: 2,1,\"1A2B\",\"01A2B3C4\",7\r\n\r\nOK\r\n"},
      {"AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
      {"AT+CESQ", "\r\n+CESQ: 99,99,255,255,20,67\r\n\r\nOK\r\n"},
      {"AT+COPS?", "\r\n+COPS: 0,0,\"Sim Network\",7\r\n\r\nOK\r\n"},
      {"AT+CGDCONT?", "\r\n+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0\r\n\r\nOK\r\n"},
      {"AT+CMGF=1;+CMGF?", "\r\n+CMGF: 1\r\n\r\nOK\r\n"},
      {"AT+IPR?", "\r\n+IPR: 115200\r\n\r\nOK\r\n"},
      {"AT+IPR=57600;+IPR?", "\r\n+IPR: 57600\r\n\r\nOK\r\n"},
      {"AT&K0&D1&C0", "\r\nOK\r\n"},
      {"ATI", "\r\nYmra\r\n\r\nYM-L1\r\n\r\nRevision: YM-L1.01.002\r\n\r\nOK\r\n"},
      {"ATS3?", "\r\n013\r\n\r\nOK\r\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.answer, at(c.cmd)) << c.cmd;
}

TEST_F(ModemAt, ErrorsForUnknownAndBadCommands) {
  struct Case {
    const char *cmd;
    const char *answer;
  } cases[] = {
      {"AT+FOO", "\r\n+CME ERROR: 4\r\n"},    // unknown extended: operation not supported
      {"AT#XYZ=1", "\r\n+CME ERROR: 4\r\n"},
      {"ATX9", "\r\nERROR\r\n"},
      {"AT+CFUN=7", "\r\n+CME ERROR: 50\r\n"},
      {"AT+CREG=4", "\r\n+CME ERROR: 50\r\n"},
      {"AT+IPR=1234", "\r\n+CME ERROR: 50\r\n"},
      {"AT+CGDCONT=1,\"IP", "\r\nERROR\r\n"},       // unbalanced quote
      {"AT+CGDCONT=99,\"IP\",\"a\"", "\r\n+CME ERROR: 50\r\n"},
      {"AT+CGACT=1,7", "\r\n+CME ERROR: 21\r\n"},   // cid not defined
      {"AT+CGMI;+BAD", "\r\n+CME ERROR: 4\r\n"},    // the first failure ends the line
      {"AT&K2", "\r\nERROR\r\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.answer, at(c.cmd)) << c.cmd;
  EXPECT_EQ("\r\nOK\r\n", at("AT+CMEE=2"));
  EXPECT_EQ("\r\n+CME ERROR: Incorrect parameters\r\n", at("AT+CFUN=9"));
  EXPECT_EQ("\r\nOK\r\n", at("AT+CMEE=0"));
  EXPECT_EQ("\r\nERROR\r\n", at("AT+CFUN=9"));
  // Not a command line: no answer at all.
  EXPECT_EQ("", at("hello"));
  EXPECT_EQ("", at(std::string("\x01\xff\x80", 3)));
}

TEST_F(ModemAt, VerboseQuietAndRepeat) {
  EXPECT_EQ("0\r", at("ATV0"));
  EXPECT_EQ("Ymra\r\n0\r", at("AT+CGMI"));
  EXPECT_EQ("+CME ERROR: 4\r\n", at("AT+NOPE"));
  EXPECT_EQ("\r\nOK\r\n", at("ATV1"));
  EXPECT_EQ("", at("ATQ1"));
  EXPECT_EQ("\r\nOK\r\n", at("ATQ0"));
  EXPECT_EQ("\r\nYmra\r\n\r\nOK\r\n", at("AT+CGMI"));
  EXPECT_EQ("\r\nYmra\r\n\r\nOK\r\n", at("A/"));
}

TEST_F(ModemAt, FunctionalityLevelDrivesRegistrationAndContexts) {
  EXPECT_EQ("\r\nOK\r\n", at("AT+CEREG=1"));
  EXPECT_EQ("\r\nOK\r\n", at("AT+CGACT=1,1"));
  EXPECT_EQ("\r\n+CGPADDR: 1\r\n\r\nOK\r\n", at("AT+CGPADDR=1"));  // no call carries it: no address
  // The radio goes off: deregistered, the context drops, the URC follows.
  EXPECT_EQ("\r\nOK\r\n\r\n+CEREG: 0\r\n", at("AT+CFUN=0"));
  EXPECT_EQ("\r\n+CGACT: 1,0\r\n\r\nOK\r\n", at("AT+CGACT?"));
  EXPECT_EQ("\r\n+CME ERROR: 30\r\n", at("AT+CGACT=1,1"));
  EXPECT_EQ("\r\n+CSQ: 99,99\r\n\r\nOK\r\n", at("AT+CSQ"));
  EXPECT_EQ("\r\n+COPS: 0\r\n\r\nOK\r\n", at("AT+COPS?"));
  EXPECT_EQ("\r\nOK\r\n\r\n+CEREG: 1\r\n", at("AT+CFUN=1"));
}

TEST_F(ModemAt, FactoryResetAndStoredProfileReportHostCommands) {
  EXPECT_EQ("\r\nOK\r\n", at("ATE1&C0"));
  EXPECT_EQ("\r\nOK\r\n", at("AT&W"));
  EXPECT_EQ("\r\nOK\r\n", at("ATE0&C1"));
  EXPECT_EQ("\r\nOK\r\n", at("ATZ"));  // back to the stored profile
  EXPECT_NE(std::string::npos, at("AT&V").find("ACTIVE PROFILE:\r\n\r\nE1 Q0 V1 &C0"));
  EXPECT_EQ("\r\nOK\r\n", at("AT&F"));
  EXPECT_NE(std::string::npos, at("AT&V").find("ACTIVE PROFILE:\r\n\r\nE0 Q0 V1 &C1"));
  char buf[256];
  modem_at_host_commands(buf, sizeof buf);
  EXPECT_STREQ("soft-reset profile_00\nrestore profile_00\n", buf);
  EXPECT_EQ("\r\nERROR\r\n", at("ATZ5"));
}

// The host's answer to a host command comes back through threads that read
// the modem's state (the router delivers it): the command waits for it
// with the state free, so another channel's line runs meanwhile.
TEST_F(ModemAt, HostCommandsWaitForTheHostWithTheStateFree) {
  struct Seen {
    int sent = 0, answered_in_time = 0;
  } seen;
  modem_at_set_host_command_sink(
      [](const char *, void *user) {
        auto *s = static_cast<Seen *>(user);
        s->sent++;
        // Not joined: while the state stays locked it could never end.
        auto done = std::make_shared<std::promise<void>>();
        std::thread([done] {
          at("AT", 1);
          done->set_value();
        }).detach();
        if (done->get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready) s->answered_in_time++;
      },
      &seen);
  EXPECT_EQ("\r\nOK\r\n", at("ATZ"));
  EXPECT_EQ("\r\nOK\r\n", at("AT&F;E0"));
  modem_at_set_host_command_sink(nullptr, nullptr);
  EXPECT_EQ(seen.sent, 2);
  EXPECT_EQ(seen.answered_in_time, 2);
}

TEST_F(ModemAt, ClacListsWhatTheParserServes) {
  const std::string a = at("AT+CLAC");
  for (const char *name : {"+CGMI", "+CEREG", "+CGDCONT", "&F", "Z", "+CLAC"})
    EXPECT_NE(std::string::npos, a.find(std::string("\r\n") + name + "\r\n")) << name;
  EXPECT_EQ(0u, a.rfind("\r\n&C\r\n", 0));
  EXPECT_NE(std::string::npos, a.find("\r\nOK\r\n"));
}

TEST_F(ModemAt, ChannelsKeepTheirOwnSettings) {
  EXPECT_EQ("0\r", at("ATV0", 1));
  EXPECT_EQ("\r\nOK\r\n", at("AT", 0));
  EXPECT_EQ("0\r", at("AT", 1));
}

TEST(ModemAtProfile, StoredProfileAndContextsPersistInTheStateFolder) {
  const testsupport::TempDir tmp("modem_at_");
  const std::string &dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  modem_at_reset(dir.c_str());
  EXPECT_EQ("\r\nOK\r\n", at("AT+CGDCONT=3,\"IPV4V6\",\"iot.example\""));
  EXPECT_EQ("0\r", at("ATV0&D0+CEREG=2", 1));
  EXPECT_EQ("0\r", at("AT&W", 1));
  const std::string file = slurp(dir + "/modem_profile.ini");
  EXPECT_NE(std::string::npos, file.find("pdp.3=IPV4V6,iot.example"));
  EXPECT_NE(std::string::npos, file.find("profile.verbose=0"));

  // Read back at the next start: every channel starts from the stored profile.
  modem_at_reset(dir.c_str());
  EXPECT_EQ("+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0\r\n"
            "+CGDCONT: 3,\"IPV4V6\",\"iot.example\",\"\",0,0\r\n0\r",
            at("AT+CGDCONT?", 0));
  EXPECT_EQ("+CEREG: 2,1,\"1A2B\",\"01A2B3C4\",7\r\n0\r", at("AT+CEREG?", 2));
  EXPECT_EQ("\r\nOK\r\n", at("AT&F", 2));  // answered with the factory V1
}

// The GSM character set: the modem's texts go out in the default alphabet
// (extension characters escaped, a character it lacks as '?'), a text in
// it is read back, and one that is not GSM is refused.
TEST(ModemAtProfile, GsmCharacterSetConvertsBothWays) {
  const testsupport::TempDir tmp("modem_at_");
  {
    std::ofstream f(tmp.path() + "/modem_profile.ini");
    f << "operator_long=A_b[c]~$`\noperator_short=S{1}\n";
  }
  modem_at_reset(tmp.path().c_str());
  EXPECT_EQ("\r\nOK\r\n", at("AT+CSCS=\"GSM\""));
  EXPECT_EQ("\r\n+COPS: 0,0,\"A\x11" "b\x1B\x3C" "c\x1B\x3E\x1B\x3D\x02?\",7\r\n\r\nOK\r\n", at("AT+COPS?"));
  EXPECT_EQ("\r\nOK\r\n", at("AT+COPS=1,1,\"S\x1B\x28" "1\x1B\x29\""));
  EXPECT_EQ("\r\n+CME ERROR: 50\r\n", at("AT+COPS=1,1,\"S\xE9\""));     // not GSM
  EXPECT_EQ("\r\n+CME ERROR: 50\r\n", at("AT+COPS=1,1,\"S\x1B\x41\""));  // no such extension
  EXPECT_EQ("\r\n+CME ERROR: 50\r\n", at("AT+COPS=1,1,\"\x10\""));        // a Greek capital
  modem_at_reset(nullptr);
}

TEST(ModemAtProfile, BadOrMissingValuesKeepTheDefaults) {
  const testsupport::TempDir tmp("modem_at_");
  const std::string &dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  {
    std::ofstream f(dir + "/modem_profile.ini");
    f << "# edited by hand\nmanufacturer=Acme Modems\nimei=\nrssi=abc\nregistration=9\n"
         "profile.cmee=7\npdp.0=IP,x\npdp.2=BOGUS,x\npdp.4=IP,\nno equals sign\n\x01\xff=1\n";
  }
  modem_at_reset(dir.c_str());
  EXPECT_EQ("\r\nAcme Modems\r\n\r\nOK\r\n", at("AT+CGMI"));
  EXPECT_EQ("\r\n356938035643809\r\n\r\nOK\r\n", at("AT+CGSN"));
  EXPECT_EQ("\r\n+CSQ: 20,99\r\n\r\nOK\r\n", at("AT+CSQ"));
  EXPECT_EQ("\r\n+CREG: 0,1\r\n\r\nOK\r\n", at("AT+CREG?"));
  EXPECT_EQ("\r\n+CGDCONT: 4,\"IP\",\"\",\"\",0,0\r\n\r\nOK\r\n", at("AT+CGDCONT?"));
  EXPECT_EQ("\r\n+CME ERROR: 50\r\n", at("AT+CFUN=9"));
}

}  // namespace

namespace {

// Each unusable line of the profile is reported with its number and why;
// blanks around keys and values do not count.
TEST(ModemProfile, UnusableLinesAreReportedWithTheirNumber) {
  const testsupport::TempDir tmp("modem_profile_");
  ASSERT_FALSE(tmp.path().empty());
  {
    std::ofstream f(tmp.path() + "/modem_profile.ini");
    f << "# comment\n  model = AC-M2  \nrssi=abc\nno equals sign\ncolour=blue\npdp.2=BOGUS,x\n";
  }
  testing::internal::CaptureStderr();
  modem_at_reset(tmp.path().c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("\r\nAC-M2\r\n\r\nOK\r\n", at("AT+CGMM"));
  for (const char *want : {"modem_profile.ini:3: rssi: needs a number 0..99", "modem_profile.ini:4: not a key=value",
                           "modem_profile.ini:5: colour: unknown key", "modem_profile.ini:6: pdp.2: type must be"})
    EXPECT_NE(std::string::npos, err.find(want)) << want << " in " << err;
  EXPECT_EQ(std::string::npos, err.find(":2:")) << err;
}

}  // namespace

namespace {

// The SIM's lock and retry counts come from the profile and are written
// back as the card keeps them: a card locked at power-up asks for its PIN,
// and attempts used up stay used up across a restart.
TEST(ModemSim, PinStateAndRetriesComeFromAndGoBackToTheProfile) {
  const testsupport::TempDir tmp("modem_sim_");
  ASSERT_FALSE(tmp.path().empty());
  {
    std::ofstream f(tmp.path() + "/modem_profile.ini");
    f << "pin_enabled=1\npin=9876\npin_left=2\nregistration=3\nreject_cause=15\nmsisdn=\n";
  }
  modem_at_reset(tmp.path().c_str());
  EXPECT_EQ("\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", at("AT+CPIN?"));
  EXPECT_EQ("\r\n+CME ERROR: 16\r\n", at("AT+CPIN=1234"));
  modem_at_reset(tmp.path().c_str());  // one attempt left after the restart
  EXPECT_EQ("\r\n+CME ERROR: 16\r\n", at("AT+CPIN=\"1111\""));
  EXPECT_EQ("\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", at("AT+CPIN?"));
  EXPECT_NE(std::string::npos, slurp(tmp.path() + "/modem_profile.ini").find("pin_left=0"));
  EXPECT_EQ("\r\nOK\r\n", at("AT+CPIN=\"12345678\",\"2468\""));
  // Denied by the network: level 3 and 5 reports carry the cause.
  EXPECT_EQ("\r\n+CEREG: 5,3,,,,0,15\r\n\r\nOK\r\n", at("AT+CEREG=5;+CEREG?"));
  EXPECT_EQ("\r\n+CREG: 2,3\r\n\r\nOK\r\n", at("AT+CREG=2;+CREG?"));
  EXPECT_EQ("\r\nOK\r\n", at("AT+CNUM"));  // no own number on this card
  modem_at_reset(tmp.path().c_str());
  EXPECT_EQ("\r\nOK\r\n", at("AT+CPIN=2468"));
  EXPECT_EQ("\r\n+CPIN: READY\r\n\r\nOK\r\n", at("AT+CPIN?"));
}

// A card whose PUK attempts are used up is blocked for good.
TEST(ModemSim, UsedUpPukBlocksTheCard) {
  const testsupport::TempDir tmp("modem_sim_");
  ASSERT_FALSE(tmp.path().empty());
  {
    std::ofstream f(tmp.path() + "/modem_profile.ini");
    f << "pin_enabled=1\npin_left=0\npuk_left=1\n";
  }
  modem_at_reset(tmp.path().c_str());
  EXPECT_EQ("\r\n+CME ERROR: 16\r\n", at("AT+CPIN=\"87654321\",\"1234\""));
  EXPECT_EQ("\r\n+CME ERROR: 13\r\n", at("AT+CPIN?"));
  EXPECT_EQ("\r\n+CME ERROR: 13\r\n", at("AT+CIMI"));
  EXPECT_EQ("\r\n+CMS ERROR: 313\r\n", at("AT+CSCA?"));
}

}  // namespace

namespace {

// The addresses of an APN's calls are lines of its context: each bad one
// is reported and left out, the good ones are written back as read.
TEST(ModemProfile, CallAddressLinesOfAContext) {
  const testsupport::TempDir tmp("modem_profile_");
  ASSERT_FALSE(tmp.path().empty());
  {
    std::ofstream f(tmp.path() + "/modem_profile.ini");
    f << "pdp.7.v4=10.1.1.2/30\n"                     // 1: before its context
         "pdp.2=IP,iot\npdp.2.v4=10.1.1.2/30\npdp.2.dns=10.1.1.53,10.1.1.54\npdp.2.mtu=1280\n"
         "pdp.2.v4=10.1.1.300/30\npdp.2.v4=10.1.1.2\npdp.2.dns=1.2.3.4,x\npdp.2.v6=2001:db8::2/129\n"
         "pdp.2.mtu=100\npdp.2.colour=blue\npdp.2.gw6=2001:db8::1\n";
  }
  testing::internal::CaptureStderr();
  modem_at_reset(tmp.path().c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  const char *reported[] = {":1: pdp.7.v4: needs its context", ":6: pdp.2.v4: needs <IPv4", ":7: pdp.2.v4: needs <IPv4",
                            ":8: pdp.2.dns: needs one or two", ":9: pdp.2.v6: needs <IPv6", ":10: pdp.2.mtu: needs a number",
                            ":11: pdp.2.colour: unknown part"};
  for (const char *want : reported) EXPECT_NE(std::string::npos, err.find(want)) << want << " in " << err;
  for (const char *fine : {":2:", ":3:", ":4:", ":5:", ":12:"}) EXPECT_EQ(std::string::npos, err.find(fine)) << fine;
  EXPECT_EQ("\r\nOK\r\n", at("AT&W"));
  const std::string file = slurp(tmp.path() + "/modem_profile.ini");
  EXPECT_NE(std::string::npos,
            file.find("pdp.2=IP,iot\npdp.2.v4=10.1.1.2/30\npdp.2.dns=10.1.1.53,10.1.1.54\npdp.2.mtu=1280\n"
                      "pdp.2.gw6=2001:db8::1\n"))
      << file;
  modem_at_reset(nullptr);
}

}  // namespace
