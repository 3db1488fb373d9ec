// Short messages for the host: the modem's message commands forwarded from
// the first UART (the prompt "> " of +CMGS and +CMGW passed through), the
// store shared with the modem's short-message service, new messages
// announced by +CMTI and +CMT, and gammu driving it all as a phone tool
// would. python3-gammu reads the PDUs the modem keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "host_command.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

using testsupport::ImageProcess;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;
constexpr int kAnswerMs = 10000;
constexpr const char *kGammu = "/usr/bin/gammu";
constexpr const char *kPython = "/usr/bin/python3";

// "hello" to +15550100002, no service centre given: 19 bytes after it.
const std::string kSubmit = "0011000B915155100000F2000000" "05E8329BFD06";
// "hello" from +15550100002 through +15550100001, 2026-01-02 03:04:05.
const std::string kDeliver = "07915155100000F1040B915155100000F20000621020304050000" "5E8329BFD06";

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// What DecodePDU of python3-gammu reads in a PDU: "<type> <number> <text>".
std::string decode(const std::string &hex) {
  return testsupport::run_host(std::string(kPython) +
                               " -c \"import gammu,binascii,sys; x=gammu.DecodePDU(binascii.unhexlify(sys.argv[1])); "
                               "print(x['Type'], x['Number'], x['Text'])\" " +
                               hex + " 2>&1");
}

// Reads until a final result (or the prompt) has come whole.
std::string wait_final(testsupport::HostPty &pty, int ms = kAnswerMs) {
  static const std::regex final_result("\r\n(OK|ERROR|\\+CM[ES] ERROR: [0-9]+)\r\n|\r\n> $");
  const auto t0 = std::chrono::steady_clock::now();
  while (!std::regex_search(pty.got(), final_result)) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) break;
    pty.drain(20);
  }
  return pty.got();
}

std::string at(testsupport::HostPty &pty, const std::string &line) {
  pty.clear();
  pty.send(line + "\r");
  return wait_final(pty);
}

// A command with a prompt: its line, then the text and the key that ends it.
std::string prompted(testsupport::HostPty &pty, const std::string &line, const std::string &text, char end = 0x1A) {
  const std::string prompt = at(pty, line);
  if (!has(prompt, "\r\n> ")) return "no prompt: " + prompt;
  pty.clear();
  pty.send(text + std::string(1, end));
  return wait_final(pty);
}

struct Booted {
  testsupport::TempDir state{"sms_test_"};
  std::unique_ptr<ImageProcess> img;
  std::unique_ptr<testsupport::HostPty> pty;
  std::string pty_path;

  // slots: the card's room for messages.
  bool boot(int slots) {
    std::ofstream(state.path() + "/modem_profile.ini") << "sms_slots=" << slots << "\n";
    img = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state.path()});
    if (!img->wait_status("\"all_groups_done\":true", kBootMs)) return false;
    pty_path = json_string(img->command("uart 1 info"), "host");
    return open();
  }
  bool open() {
    pty = std::make_unique<testsupport::HostPty>(pty_path);
    return pty->ok() && has(at(*pty, "ATE0"), "OK") && has(at(*pty, "AT+CMEE=1"), "OK");
  }
  std::string show() { return img->command("modem sms show"); }
};

// The last PDU of the sent list in `modem sms show`.
std::string last_sent(const std::string &show) {
  static const std::regex sent("\"sent\":\\[(\"[0-9A-F]*\",)*\"([0-9A-F]*)\"\\]");
  std::smatch m;
  return std::regex_search(show, m, sent) ? m[2].str() : "";
}

TEST(SystemSms, MessageCommandsOverTheSharedStore) {
  Booted b;
  ASSERT_TRUE(b.boot(2)) << b.img->console_log();
  testsupport::HostPty &pty = *b.pty;
  const std::string ok = "\r\nOK\r\n";
  const struct {
    const char *what;
    std::string line, text;
    std::string answer;
    char end;
  } rows[] = {
      {"PDU mode", "AT+CMGF=0", "", ok, 0},
      {"store a SUBMIT", "AT+CMGW=19", kSubmit, "\r\n+CMGW: 1\r\n\r\nOK\r\n", 0x1A},
      {"a length its PDU does not have", "AT+CMGW=18", kSubmit, "\r\n+CMS ERROR: 304\r\n", 0x1A},
      {"no hexadecimal PDU", "AT+CMGS=5", "0011ZZ00", "\r\n+CMS ERROR: 304\r\n", 0x1A},
      {"cut short", "AT+CMGS=19", kSubmit.substr(0, 30), "\r\n+CMS ERROR: 304\r\n", 0x1A},
      {"ESC cancels", "AT+CMGW=19", kSubmit, ok, 0x1B},
      {"send", "AT+CMGS=19", kSubmit, "\r\n+CMGS: 1\r\n\r\nOK\r\n", 0x1A},
      {"read it back", "AT+CMGR=1", "", "\r\n+CMGR: 2,,19\r\n\r\n" + kSubmit + "\r\n\r\nOK\r\n", 0},
      {"no such index", "AT+CMGR=7", "", "\r\n+CMS ERROR: 321\r\n", 0},
      {"index 0", "AT+CMGR=0", "", "\r\n+CMS ERROR: 321\r\n", 0},
      {"send from the store", "AT+CMSS=1", "", "\r\n+CMSS: 2\r\n\r\nOK\r\n", 0},
      {"now sent", "AT+CMGL=4", "", "\r\n+CMGL: 1,3,,19\r\n\r\n" + kSubmit + "\r\n\r\nOK\r\n", 0},
      {"a second", "AT+CMGW=19,2", kSubmit, "\r\n+CMGW: 2\r\n\r\nOK\r\n", 0x1A},
      {"the card is full", "AT+CMGW=19", kSubmit, "\r\n+CMS ERROR: 322\r\n", 0x1A},
      {"delete one", "AT+CMGD=1", "", ok, 0},
      {"gone", "AT+CMGD=1", "", "\r\n+CMS ERROR: 321\r\n", 0},
      {"the unsent ones", "AT+CMGL=2", "", "\r\n+CMGL: 2,2,,19\r\n\r\n" + kSubmit + "\r\n\r\nOK\r\n", 0},
      {"delete all", "AT+CMGD=1,4", "", ok, 0},
      {"empty", "AT+CMGL=4", "", ok, 0},
      {"text mode", "AT+CMGF=1", "", ok, 0},
      {"text send", "AT+CMGS=\"+15550100002\"", "hi there", "\r\n+CMGS: 3\r\n\r\nOK\r\n", 0x1A},
      {"no number", "AT+CMGS=\"12x\"", "", "\r\n+CMS ERROR: 305\r\n", 0},
  };
  for (const auto &r : rows) {
    const std::string got = r.end ? prompted(pty, r.line, r.text, r.end) : at(pty, r.line);
    EXPECT_EQ(got, r.answer) << r.what << ": " << r.line;
  }
  const std::string shown = b.show();
  EXPECT_EQ(decode(last_sent(shown)), "Submit +15550100002 hi there\n") << shown;
  EXPECT_TRUE(has(shown, "\"sent\":[\"" + kSubmit + "\",\"" + kSubmit + "\",")) << shown;

  // New messages: stored ones as +CMTI, routed ones as +CMT, as +CNMI asks.
  EXPECT_EQ(at(pty, "AT+CMGF=0"), ok);
  EXPECT_EQ(at(pty, "AT+CNMI=2,1"), ok);
  pty.clear();
  EXPECT_EQ(b.img->command("modem sms store 0 " + kDeliver), "{\"ok\":true,\"index\":0}");
  EXPECT_TRUE(pty.read_until("+CMTI: \"SM\",1\r\n", kAnswerMs)) << pty.got();
  EXPECT_EQ(at(pty, "AT+CMGL=0"), "\r\n+CMGL: 1,0,,24\r\n\r\n" + kDeliver + "\r\n\r\nOK\r\n");
  EXPECT_EQ(at(pty, "AT+CMGL=0"), ok);  // listed: read now
  EXPECT_EQ(at(pty, "AT+CMGF=1"), ok);
  EXPECT_EQ(at(pty, "AT+CMGR=1"), "\r\n+CMGR: \"REC READ\",\"+15550100002\",\r\n\r\nhello\r\n\r\nOK\r\n");
  EXPECT_EQ(at(pty, "AT+CNMI=2,2"), ok);
  pty.clear();
  EXPECT_EQ(b.img->command("modem sms deliver " + kDeliver), "{\"ok\":true}");
  EXPECT_TRUE(pty.read_until(kDeliver + "\r\n", kAnswerMs)) << pty.got();
  // The header and the PDU: two lines with nothing between them.
  EXPECT_TRUE(has(pty.got(), "\r\n+CMT: ,24\r\n" + kDeliver + "\r\n")) << pty.got();
  EXPECT_TRUE(has(b.show(), "\"awaiting_ack\":[1]")) << b.show();
}

// Bad messages from the network and from the host: each gets its error
// and the module answers on.
TEST(SystemSms, BrokenMessagesAreRefusedAndTheModuleRunsOn) {
  Booted b;
  ASSERT_TRUE(b.boot(5)) << b.img->console_log();
  testsupport::HostPty &pty = *b.pty;
  // A DELIVER whose user-data length is more than it holds.
  const std::string cut = kDeliver.substr(0, kDeliver.size() - 4);
  EXPECT_EQ(b.img->command("modem sms store 0 " + cut), "{\"ok\":true,\"index\":0}");
  EXPECT_EQ(at(pty, "AT+CMGR=1"), "\r\n+CMGR: 0,,22\r\n\r\n" + cut + "\r\n\r\nOK\r\n");
  EXPECT_EQ(at(pty, "AT+CMGF=1"), "\r\nOK\r\n");
  EXPECT_TRUE(has(at(pty, "AT+CMGL=\"ALL\""), "\r\nOK\r\n"));
  EXPECT_EQ(at(pty, "AT+CMGF=0"), "\r\nOK\r\n");
  // A PDU typed past what any message holds, and one with no end: the
  // first is refused at Ctrl-Z, the second by ESC.
  EXPECT_EQ(prompted(pty, "AT+CMGS=19", std::string(1200, '0')), "\r\n+CMS ERROR: 304\r\n");
  EXPECT_EQ(prompted(pty, "AT+CMGS=200", std::string(40, 'F'), 0x1B), "\r\nOK\r\n");
  EXPECT_EQ(at(pty, "AT+CMGS=300"), "\r\n+CMS ERROR: 304\r\n");
  EXPECT_EQ(at(pty, "AT+CMGS"), "\r\nERROR\r\n");
  EXPECT_EQ(at(pty, "AT+CSQ"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
  // With echo on, the text typed at the prompt comes back once.
  EXPECT_EQ(at(pty, "ATE1"), "\r\nOK\r\n");
  EXPECT_EQ(prompted(pty, "AT+CMGS=19", kSubmit), kSubmit + "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

TEST(SystemSms, PhoneToolSendsListsAndDeletes) {
  ASSERT_EQ(0, access(kGammu, X_OK)) << kGammu << " is missing: scripts/deps installs it";
  Booted b;
  ASSERT_TRUE(b.boot(20)) << b.img->console_log();
  b.pty.reset();  // gammu has the port between our own lines
  const std::string rc = b.state.path() + "/gammurc";
  std::ofstream(rc) << "[gammu]\nport = " << b.pty_path << "\nconnection = at\n";
  auto gammu = [&](const std::string &args) {
    return testsupport::run_host("timeout 60 " + std::string(kGammu) + " -c " + rc + " " + args + " 2>&1");
  };
  const std::string id = gammu("identify");
  EXPECT_TRUE(has(id, "IMEI                 : 356938035643809")) << id;
  EXPECT_TRUE(has(id, "SIM IMSI             : 001010123456789")) << id;
  EXPECT_TRUE(has(gammu("getsecuritystatus"), "Nothing to enter"));
  const std::string sent = gammu("sendsms TEXT +15550100002 -text \"hello\"");
  EXPECT_TRUE(has(sent, "OK, message reference=")) << sent;
  const std::string shown = b.show();
  EXPECT_EQ(decode(last_sent(shown)), "Submit +15550100002 hello\n") << shown;

  ASSERT_TRUE(b.open());
  EXPECT_EQ(at(*b.pty, "AT+CNMI=2,1"), "\r\nOK\r\n");
  b.pty->clear();
  EXPECT_EQ(b.img->command("modem sms store 0 " + kDeliver), "{\"ok\":true,\"index\":0}");
  EXPECT_TRUE(b.pty->read_until("+CMTI: \"SM\",1\r\n", kAnswerMs)) << b.pty->got();
  b.pty.reset();
  const std::string all = gammu("getallsms");
  EXPECT_TRUE(has(all, "+15550100002")) << all;
  EXPECT_TRUE(has(all, "hello")) << all;
  const std::string del = gammu("deletesms 1 1");
  EXPECT_TRUE(has(b.show(), "\"store\":[[],[]]")) << del << b.show();
}

}  // namespace
