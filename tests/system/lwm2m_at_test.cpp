// The #LWM2M AT commands typed on UART1 (and UART2) of appsimage: the
// parameter checks, test forms and refusals of every command with the
// maker's agent running but not enabled, the marker files of #LWM2MSKIP
// and #FOTAURC with #LWM2MSKIP's restart, #LWM2MOBJSET's data mode, +ODIS
// only on a module whose customisation reads "ATT"; and, in a network
// namespace against the test LWM2M server over DTLS with a pre-shared key,
// the enable, status, read and registration commands and the monitoring
// URC. A second command refused while one runs: #LWM2MSKIP's restart pause.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot_and_type.h"
#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "initiator.h"
#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::ImageProcess;
using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

using Files = std::vector<std::pair<std::string, std::string>>;

// appsimage on a state folder that fsput filled with files (and the
// modem's NV items given as host files), UART1 and UART2 open.
class AtBed {
 public:
  explicit AtBed(const Files &files, const Files &nv = {}) : tmp_("lwm2m_at_") {
    state_ = tmp_.path() + "/state";
    std::vector<std::string> ops = {"--state", state_};
    for (size_t i = 0; i < files.size(); i++) {
      const std::string host = tmp_.path() + "/put" + std::to_string(i);
      testsupport::write_host(host, files[i].second);
      const std::string dir = files[i].first.substr(0, files[i].first.rfind('/'));
      if (!dir.empty()) ops.insert(ops.end(), {"mkdir", dir});
      ops.insert(ops.end(), {"put", host, files[i].first});
    }
    if (ops.size() == 2) ops.insert(ops.end(), {"mkdir", "/lwm2m"});
    if (testsupport::run_fsput(FSPUT_PATH, tmp_.path(), ops).code != 0) return;
    ::mkdir((state_ + "/modem").c_str(), 0700);
    ::mkdir((state_ + "/modem/nv").c_str(), 0700);
    for (const auto &[item, value] : nv) testsupport::write_host(state_ + "/modem/nv/" + item, value);
    ok_ = boot();
  }
  ~AtBed() { down(); }

  bool boot() {
    img_ = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state_});
    if (!img_->wait_status("\"all_groups_done\":true", 30000)) return false;
    uart1_ = std::make_unique<HostPty>(testsupport::json_string(img_->command("uart 1 info"), "host"));
    if (!uart1_->ok() || !testsupport::at_ready(*uart1_)) return false;
    uart1_->command_final("AT+CMEE=1\r");
    // The LWM2M commands are the last feature module's: ready once they answer.
    for (int i = 0; i < 100; i++) {
      if (has(uart1_->command_final("AT#LWM2MCOAPACK?\r", 2000), "#LWM2MCOAPACK:")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void down() {
    if (!img_) return;
    img_->command("shutdown");
    img_->wait_exit(30000);
    img_.reset();
  }
  // fsput on the state folder between two boots.
  std::string fsput(std::vector<std::string> ops) {
    ops.insert(ops.begin(), {"--state", state_});
    return testsupport::run_fsput(FSPUT_PATH, tmp_.path(), ops).out;
  }

  bool ok() const { return ok_; }
  const std::string &state() const { return state_; }
  std::string at(const std::string &line, int ms = 15000) { return uart1_->command_final(line, ms); }
  HostPty &uart1() { return *uart1_; }
  ImageProcess &img() { return *img_; }
  std::string console() const { return img_ ? img_->console_log() : ""; }

 private:
  testsupport::TempDir tmp_;
  std::string state_;
  std::unique_ptr<ImageProcess> img_;
  std::unique_ptr<HostPty> uart1_;
  bool ok_ = false;
};

struct Case {
  const char *line, *answer;
};

// The agent takes requests once its task has activated it, and again once
// it has taken an enable: #LWM2MENA? answers `want` then (host time,
// bounded); the answer, or the last refusal.
std::string agent_answer(HostPty &p, const char *want = "#LWM2MENA: ") {
  std::string r;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    if (has(r = p.command_final("AT#LWM2MENA?\r"), want)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

void run_table(AtBed &b, const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    const std::string r = b.at(c.line);
    EXPECT_TRUE(has(r, c.answer)) << c.line << " -> " << r;
  }
}

Files agent_files() {
  Files f = testsupport::lwm2m_agent_files("coap://10.64.0.1:5683");
  f.pop_back();  // not enabled at boot
  return f;
}

TEST(SystemLwm2mAt, TestFormsParameterChecksAndRefusals) {
  AtBed b(agent_files());
  ASSERT_TRUE(b.ok());
  run_table(b, {
      // test forms
      {"AT#LWM2MENA=?\r", "#LWM2MENA: (0,1),(1-6),(0,1),(1-100),(1-100)\r\n\r\nOK"},
      {"AT#LWM2MREG=?\r", "#LWM2MREG: (0-3),(0-3),(1-65534)\r\n\r\nOK"},
      {"AT#LWM2MSKIP=?\r", "#LWM2MSKIP: (0,1),(1-FF),(0,1)\r\n\r\nOK"},
      {"AT#LWM2MCFG=?\r", "#LWM2MCFG: (0-3),(0-9),(0,1)\r\n"},
      {"AT#LWM2MCUST=?\r", "#LWM2MCUST: (0,1)\r\n"},
      {"AT#LWM2MCIPHERENA=?\r", "#LWM2MCIPHERENA: (0-4),(0,1)\r\n"},
      {"AT#LWM2MR=?\r", "#LWM2MR: (0-4),(0-65535),(0-65535),(0-65535),(0-65535)\r\n"},
      {"AT#LWM2MGET=?\r", "#LWM2MGET: (0-5),(0-65535),(0-65535),(0-65535),(0-65535)\r\n"},
      {"AT#LWM2MSET=?\r", "#LWM2MSET: 4,(0-65535),(0-65535),(0-65535),(0-65535),11\r\n"},
      {"AT#LWM2MSET=?\r", "#LWM2MSET: 0,(0-65535),(0-65535),(0-65535),(0-65535),(-9223372036854775808-9223372036854775807)"},
      {"AT#LWM2MNEWINST=?\r", "#LWM2MNEWINST: (0),(7-65535),(0-65535)\r\n"},
      {"AT#LWM2MLIST=?\r", "#LWM2MLIST: (0-3)\r\n"},
      {"AT#LWM2MEXIST=?\r", "#LWM2MEXIST: (0-3),(7-65535),(0-65535),(0-65535),(0-65535)\r\n"},
      {"AT#LWM2MOBJSET=?\r", "#LWM2MOBJSET: (0-3),(0-65535),(0-65534)\r\n"},
      {"AT#LWM2MOBJGET=?\r", "#LWM2MOBJGET: (0-3),(0-65535),(0-65534),(0-65535)\r\n"},
      {"AT#LWM2MMON=?\r", "#LWM2MMON: (0,1),(1-65535)\r\n"},
      {"AT#LWM2MACK=?\r", "#LWM2MACK: (1)\r\n"},
      {"AT#LWM2MNFYACKENA=?\r", "#LWM2MNFYACKENA: (0-4),(0-2)\r\n"},
      {"AT#LWM2MNFYACKURI=?\r", "#LWM2MNFYACKURI: (0-4),(0-2),(0-65535),(0-65535),(0-65535)\r\n"},
      {"AT#LWM2MFOTACFG=?\r", "#LWM2MFOTACFG: (0-3),(0-4),(0,1)\r\n"},
      {"AT#LWM2MFOTAACK=?\r", "#LWM2MFOTAACK: (0-4),(1)\r\n"},
      {"AT#LWM2MFOTASTATE=?\r", "#LWM2MFOTASTATE: (0-3)\r\n"},
      {"AT#FOTAURC=?\r", "#FOTAURC: (0,1)\r\n"},
      {"AT#LWM2MSTAT=?\r", "AT#LWM2MSTAT=?\r\r\nOK\r\n"},
      {"AT#LWM2MCOAPACK=?\r", "AT#LWM2MCOAPACK=?\r\r\nOK\r\n"},
      // forms a command does not have, read forms without text
      {"AT#LWM2MSTAT?\r", "+CME ERROR: 4"},
      {"AT#LWM2MSTAT=1\r", "+CME ERROR: 4"},
      {"AT#LWM2MR\r", "+CME ERROR: 4"},
      {"AT#LWM2MR?\r", "AT#LWM2MR?\r\r\nOK\r\n"},
      {"AT#LWM2MACK?\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTAACK?\r", "+CME ERROR: 4"},
      {"AT#LWM2MREG?\r", "AT#LWM2MREG?\r\r\nOK\r\n"},
      {"AT#LWM2MINJKEYS\r", "\r\nERROR\r\n"},
      {"AT#LWM2MCOAPACK\r", "\r\nERROR\r\n"},
      // #LWM2MENA
      {"AT#LWM2MENA=0,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MENA=1,7\r", "+CME ERROR: 3"},
      {"AT#LWM2MENA=1,1,1,101\r", "+CME ERROR: 3"},
      {"AT#LWM2MENA=2\r", "+CME ERROR: 3"},
      {"AT#LWM2MENA=1,1,1,5,5,5\r", "+CME ERROR: 4"},
      // #LWM2MREG
      {"AT#LWM2MREG=1,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MREG=4,3\r", "+CME ERROR: 3"},
      {"AT#LWM2MREG=1,3,65535\r", "+CME ERROR: 3"},
      {"AT#LWM2MREG=1\r", "+CME ERROR: 4"},
      // #LWM2MSTS
      {"AT#LWM2MSTS=1,5,x\r", "+CME ERROR: 3"},
      {"AT#LWM2MSTS=1,100\r", "+CME ERROR: 3"},
      {"AT#LWM2MSTS=1,999\r", "+CME ERROR: 3"},
      {"AT#LWM2MSTS=1,999,\"\"\r", "+CME ERROR: 3"},
      {"AT#LWM2MSTS=4\r", "+CME ERROR: 4"},
      {"AT#LWM2MSTS=1,2,3,4,5\r", "+CME ERROR: 4"},
      // #LWM2MSKIP
      {"AT#LWM2MSKIP=2\r", "+CME ERROR: 3"},
      {"AT#LWM2MSKIP=1,100\r", "+CME ERROR: 3"},
      {"AT#LWM2MSKIP=1,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MSKIP=1,,\r", "+CME ERROR: 3"},
      {"AT#LWM2MSKIP=1,2,2\r", "+CME ERROR: 3"},
      {"AT#LWM2MSKIP=1,2,0,1\r", "+CME ERROR: 4"},
      // #LWM2MCFG
      {"AT#LWM2MCFG=1,0,0,29\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=1,0,0,604801\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=1,4,0,1\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=1,5,0,7\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=1,3,1,5\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=1,3,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=4,3,1\r", "+CME ERROR: 3"},
      {"AT#LWM2MCFG=1,3\r", "+CME ERROR: 4"},
      // #LWM2MCUST
      {"AT#LWM2MCUST=0\r", "+CME ERROR: 3"},
      {"AT#LWM2MCUST=0,\"\"\r", "+CME ERROR: 3"},
      {"AT#LWM2MCUST=0,\"0123456789012345678901234567890X\"\r", "+CME ERROR: 3"},
      {"AT#LWM2MCUST=1,x\r", "+CME ERROR: 4"},
      {"AT#LWM2MCUST=2\r", "+CME ERROR: 3"},
      // #LWM2MCIPHERENA
      {"AT#LWM2MCIPHERENA=3,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MCIPHERENA=1,2\r", "+CME ERROR: 4"},
      {"AT#LWM2MCIPHERENA=1\r", "+CME ERROR: 4"},
      {"AT#LWM2MCIPHERENA=a,1\r", "+CME ERROR: 3"},
      // #LWM2MINJKEYS: plain ERROR
      {"AT#LWM2MINJKEYS=5,0\r", "\r\nERROR\r\n"},
      {"AT#LWM2MINJKEYS=1,4\r", "\r\nERROR\r\n"},
      {"AT#LWM2MINJKEYS=1\r", "\r\nERROR\r\n"},
      {"AT#LWM2MINJKEYS=1,1,ep,id\r", "\r\nERROR\r\n"},
      {"AT#LWM2MINJKEYS=1,1,ep,,key\r", "\r\nERROR\r\n"},
      {"AT#LWM2MINJKEYS=1,1,\"\"\r", "\r\nERROR\r\n"},
      {"AT#LWM2MINJKEYS=1,1,,id,"
       "k0123456789012345678901234567890123456789012345678901234567890123\r",
       "\r\nERROR\r\n"},  // a 65-character secret
      // #LWM2MR / W / E
      {"AT#LWM2MR=5,3,0,0,0\r", "+CME ERROR: 4"},
      {"AT#LWM2ME=5,3,0,4,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MR=0,3,0,0\r", "+CME ERROR: 4"},
      {"AT#LWM2MR=0,65536,0,0,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MR=-1,3,0,0,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MR=0,3,x,0,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MW=0,3,0,14,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MW=0,3,0,14,0,\"\"\r", "+CME ERROR: 3"},
      {"AT#LWM2MW=0,3,0,14,0,a,b\r", "+CME ERROR: 4"},
      // #LWM2MSET / GET
      {"AT#LWM2MSET=0,3,65535,14,0,1\r", "+CME ERROR: 3"},
      {"AT#LWM2MSET=3,3,0,14,0,\"abc\"\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=3,3,0,14,0,\"0g\"\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=4,3,0,14,0,\"3:65536\"\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=0,3,0,14,0,1.5\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=0,3,0,14,0,9223372036854775808\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=1,3,0,14,0,15\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=6,3,0,14,0,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MSET=7,3,0,14,0,1\r", "+CME ERROR: 3"},
      {"AT#LWM2MSET=0,3,0,14,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MGET=0,3,0,14\r", "+CME ERROR: 3"},
      {"AT#LWM2MGET=6,3,0,14,0\r", "+CME ERROR: 3"},
      // #LWM2MNEWINST / LIST / EXIST / OBJSET / OBJGET
      {"AT#LWM2MNEWINST=0,6,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MNEWINST=1,3303,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MNEWINST=0,3303\r", "+CME ERROR: 4"},
      {"AT#LWM2MLIST=4\r", "+CME ERROR: 3"},
      {"AT#LWM2MLIST=0,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MEXIST=0,3,,0\r", "+CME ERROR: 4"},
      {"AT#LWM2MEXIST=0,5\r", "+CME ERROR: 4"},
      {"AT#LWM2MEXIST=0,3,0,0,0,0\r", "+CME ERROR: 4"},
      {"AT#LWM2MOBJSET=0,3,65535\r", "+CME ERROR: 3"},
      {"AT#LWM2MOBJSET=4,3,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MOBJSET=0,3\r", "+CME ERROR: 3"},
      {"AT#LWM2MOBJGET=0\r", "+CME ERROR: 3"},
      {"AT#LWM2MOBJGET=0,3,65535\r", "+CME ERROR: 3"},
      // #LWM2MMON / ACK / NFYACK
      {"AT#LWM2MMON=1,0\r", "+CME ERROR: 3"},
      {"AT#LWM2MMON=2,3\r", "+CME ERROR: 3"},
      {"AT#LWM2MMON=1\r", "+CME ERROR: 4"},
      {"AT#LWM2MMON=1,x\r", "+CME ERROR: 3"},
      {"AT#LWM2MACK=0\r", "+CME ERROR: 4"},
      {"AT#LWM2MACK=2\r", "+CME ERROR: 3"},
      {"AT#LWM2MACK=1,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MNFYACKENA=5,1\r", "+CME ERROR: 3"},
      {"AT#LWM2MNFYACKENA=0,3\r", "+CME ERROR: 3"},
      {"AT#LWM2MNFYACKENA=0\r", "+CME ERROR: 4"},
      {"AT#LWM2MNFYACKURI=0,1,3\r", "+CME ERROR: 3"},
      {"AT#LWM2MNFYACKURI=0,2,3\r", "+CME ERROR: 3"},
      {"AT#LWM2MNFYACKURI=0,1,3,0,65535\r", "+CME ERROR: 3"},
      {"AT#LWM2MNFYACKURI=0\r", "+CME ERROR: 4"},
      // #LWM2MCOAPACK: plain ERROR, kept in RAM
      {"AT#LWM2MCOAPACK?\r", "#LWM2MCOAPACK: 3\r\n"},
      {"AT#LWM2MCOAPACK=0\r", "\r\nERROR\r\n"},
      {"AT#LWM2MCOAPACK=5\r", "\r\nOK\r\n"},
      {"AT#LWM2MCOAPACK?\r", "#LWM2MCOAPACK: 5\r\n"},
      // #LWM2MFOTACFG / FOTAACK / FOTASTATE / FOTAURC
      {"AT#LWM2MFOTACFG=3,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTACFG=0,5\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTACFG=0,10\r", "+CME ERROR: 3"},
      {"AT#LWM2MFOTACFG=0\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTAACK=0,0\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTAACK=4,1\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTASTATE=3\r", "+CME ERROR: 4"},
      {"AT#LWM2MFOTASTATE=a\r", "+CME ERROR: 3"},
      {"AT#FOTAURC=2\r", "+CME ERROR: 3"},
      {"AT#FOTAURC=1,1\r", "+CME ERROR: 4"},
  });
}

// The enable settings as the agent keeps them: an empty optional parameter
// ends the list (the rest take their defaults), a given one is kept; the
// disable answers OK and the read form then shows the client off.
TEST(SystemLwm2mAt, EnableSettingsAndTheirDefaults) {
  AtBed b(agent_files());
  ASSERT_TRUE(b.ok());
  const std::string off = agent_answer(b.uart1());
  EXPECT_TRUE(has(off, "#LWM2MENA: 0\r\n\r\nOK")) << off;
  const std::string enabled = b.at("AT#LWM2MENA=1,,,50\r");
  EXPECT_TRUE(has(enabled, "\r\nOK\r\n")) << enabled << "\n--- console:\n" << b.console();
  const std::string on = agent_answer(b.uart1(), "#LWM2MENA: 1");
  EXPECT_TRUE(has(on, "#LWM2MENA: 1,1,0,5,5,\"")) << on;
  EXPECT_TRUE(has(b.at("AT#LWM2MENA=0\r"), "\r\nOK\r\n"));
  // The client goes off once its deregistration is over (host time).
  std::string r;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    if (has(r = b.at("AT#LWM2MENA?\r"), "#LWM2MENA: 0\r\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(has(r, "#LWM2MENA: 0\r\n\r\nOK")) << r << "\n--- console:\n" << b.console();
  EXPECT_TRUE(has(b.at("AT#LWM2MENA=1,2,1,50\r"), "\r\nOK\r\n"));
  const std::string again = agent_answer(b.uart1(), "#LWM2MENA: 1");
  EXPECT_TRUE(has(again, "#LWM2MENA: 1,2,1,50,5,\"")) << again;
  run_table(b, {
      {"AT#LWM2MSTAT\r", "#LWM2MGETSTAT: 1,"},
      {"AT#LWM2MENA=0\r", "\r\nOK\r\n"},
  });
}

// The marker files: #FOTAURC's flag and the skip files, read back after a
// restart; #LWM2MSKIP restarts the module when a file changed and no
// <rst> was given, or when <rst> is 1.
TEST(SystemLwm2mAt, MarkerFilesAndTheRestartOfLwm2mSkip) {
  Files files = agent_files();
  files.push_back({"/lwm2m_dont_start", ""});
  AtBed b(files);
  ASSERT_TRUE(b.ok());
  run_table(b, {
      {"AT#FOTAURC?\r", "#FOTAURC: 0\r\n"},
      {"AT#FOTAURC=1\r", "\r\nOK\r\n"},
      {"AT#FOTAURC?\r", "#FOTAURC: 1\r\n"},
      {"AT#LWM2MSKIP?\r", "#LWM2MSKIP: 1,1F\r\n"},  // "lwm2m_dont_start": every agent
      {"AT#LWM2MSKIP=1,10\r", "+CME ERROR: 3"},     // agent 4 only: none applied
      {"AT#LWM2MSKIP?\r", "#LWM2MSKIP: 0,0\r\n"},   // but "lwm2m_dont_start" went first
      {"AT#LWM2MSKIP=1,4,0\r", "\r\nOK\r\n"},       // never restarts
      {"AT#LWM2MSKIP?\r", "#LWM2MSKIP: 1,4\r\n"},
  });
  // Agent 1's file created, no <rst>: OK, then the restart.
  EXPECT_TRUE(has(b.at("AT#LWM2MSKIP=1,2\r"), "\r\nOK\r\n"));
  EXPECT_NE(b.img().wait_exit(20000), -1) << "restarted";
  ASSERT_TRUE(b.boot());
  run_table(b, {
      {"AT#FOTAURC?\r", "#FOTAURC: 1\r\n"},
      {"AT#LWM2MSKIP?\r", "#LWM2MSKIP: 1,6\r\n"},
      {"AT#LWM2MSKIP=1,2\r", "\r\nOK\r\n"},  // no change: no restart
      {"AT#LWM2MSKIP?\r", "#LWM2MSKIP: 1,6\r\n"},
      {"AT#FOTAURC=0\r", "\r\nOK\r\n"},
      {"AT#FOTAURC?\r", "#FOTAURC: 0\r\n"},
  });
  // Two AT instances over the multiplexer on UART1 (DLCIs 1 and 2): while
  // the first one's #LWM2MSKIP holds the module in its restart pause, the
  // second one's LWM2M command is refused at once; a command of another
  // feature answers there meanwhile.
  HostPty &p = b.uart1();
  ASSERT_TRUE(has(b.at("AT+CMUX=0\r"), "OK"));
  auto send = [&](const initiator::Bytes &f) { p.send(std::string(f.begin(), f.end())); };
  auto text_of = [&](uint8_t dlci, const std::string &want, int ms) {
    std::string t;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);;) {
      t.clear();
      const std::string &g = p.got();
      for (const auto &f : initiator::parse(initiator::Bytes(g.begin(), g.end())))
        if (f.dlci() == dlci && f.ctrl == initiator::UIH) t += f.text();
      if (has(t, want) || std::chrono::steady_clock::now() >= end) return t;
      p.drain(20);
    }
  };
  p.clear();
  for (uint8_t d : {0, 1, 2}) send(initiator::frame(d, initiator::SABM));
  p.drain(300);
  send(initiator::uih(2, "AT+CMEE=1\r"));
  ASSERT_TRUE(has(text_of(2, "OK\r\n", 5000), "OK")) << p.got();
  p.clear();
  send(initiator::uih(1, "AT#LWM2MSKIP=0,6,1\r"));
  ASSERT_TRUE(has(text_of(1, "OK\r\n", 5000), "OK")) << p.got();
  const auto t0 = std::chrono::steady_clock::now();
  send(initiator::uih(2, "AT#LWM2MSTAT\r"));
  EXPECT_TRUE(has(text_of(2, "+CME ERROR: 3\r\n", 1500), "+CME ERROR: 3"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  send(initiator::uih(2, "AT#FOTAURC=?\r"));
  EXPECT_TRUE(has(text_of(2, "+CME ERROR: 3\r\n", 1500), "+CME ERROR: 3")) << "the module is still busy";
  EXPECT_NE(b.img().wait_exit(20000), -1) << "<rst> 1 always restarts";
  ASSERT_TRUE(b.boot());
  EXPECT_TRUE(has(b.at("AT#LWM2MSKIP?\r"), "#LWM2MSKIP: 0,0\r\n"));
}

// +ODIS exists only when the module's customisation item begins "ATT".
TEST(SystemLwm2mAt, OdisOnlyWithTheAttCustomisation) {
  {
    AtBed b({}, {{"50107", "ATTX"}});
    ASSERT_TRUE(b.ok());
    run_table(b, {
        {"AT+ODIS=?\r", "+ODIS: (0,1),64,64,64,64\r\n\r\nOK"},
        {"AT+ODIS=2,a,b,c,d\r", "+CME ERROR: 3"},
        {"AT+ODIS=1,a,b,c\r", "+CME ERROR: 4"},
        {"AT+ODIS=1,a,b,c,"
         "d0123456789012345678901234567890123456789012345678901234567890123\r",
         "+CME ERROR: 3"},
        // No agent takes it: the identity goes to the NV items directly.
        {"AT+ODIS=1,a,b,c,"
         "d012345678901234567890123456789012345678901234567890123456789012\r",
         "\r\nOK\r\n"},
        {"AT+ODIS?\r", "+ODIS: 1,\"b\",\"c\",\"d012345678901234567890123456789012345678901234567890123456789012\""},
    });
    // Field 1 of item 50155 holds the first string; fields 1, 3, 5 of 50200 the others.
    const std::string id = testsupport::read_host(b.state() + "/modem/nv/50155");
    const std::string info = testsupport::read_host(b.state() + "/modem/nv/50200");
    ASSERT_GE(id.size(), 130u);
    ASSERT_GE(info.size(), 390u);
    EXPECT_EQ(id.substr(65, 2), std::string("a\0", 2));
    EXPECT_EQ(id.substr(0, 1), std::string(1, '\0')) << "instance 0 untouched";
    EXPECT_EQ(info.substr(65, 2), std::string("b\0", 2));
    EXPECT_EQ(info.substr(3 * 65, 2), std::string("c\0", 2));
    EXPECT_EQ(info.substr(5 * 65, 3), "d01");
  }
  for (const char *custom : {"AT", "VZW"}) {
    AtBed b({}, {{"50107", custom}});
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(has(b.at("AT+ODIS=?\r"), "+ODIS: (0,1)")) << custom;
  }
}

// #LWM2MOBJSET in data mode: backspace edits the payload, ESC cancels,
// more than 6,144 bytes is refused; an object instance read with
// #LWM2MOBJGET and typed back (with a slip mended by backspace) is taken.
TEST(SystemLwm2mAt, ObjsetDataMode) {
  AtBed b(agent_files());
  ASSERT_TRUE(b.ok());
  HostPty &p = b.uart1();
  // ESC after a partial payload: OK, nothing sent.
  p.clear();
  p.send("AT#LWM2MOBJSET=0,16,0\r");
  ASSERT_TRUE(p.read_until("> ", 5000)) << p.got();
  p.send("abc\x1b");
  EXPECT_TRUE(p.read_until("\r\nOK\r\n", 5000)) << p.got();
  // 6,145 bytes: ERROR.
  p.clear();
  p.send("AT#LWM2MOBJSET=0,16,0\r");
  ASSERT_TRUE(p.read_until("> ", 5000)) << p.got();
  p.send(std::string(6145, 'a'));
  EXPECT_TRUE(p.read_until("\r\nERROR\r\n", 15000)) << p.got().substr(0, 200);
  p.drain(200);

  // Before the agent is bootstrapped it takes no payload.
  p.clear();
  p.send("AT#LWM2MOBJSET=0,16,0\r");
  ASSERT_TRUE(p.read_until("> ", 5000)) << p.got();
  p.send("{}\x1a");
  EXPECT_TRUE(p.read_until("\r\nERROR\r\n", 10000)) << p.got();
}

// ---- against the test LWM2M server over DTLS -------------------------------------------------
constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";

Files dtls_agent_files() {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini",
           "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\n"
           "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=30\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=0\r\n3_0=dev1\r\n5_0=secret1234\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=30\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"}};
}

class SystemLwm2mAtServer : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, dtls_agent_files());
    ASSERT_TRUE(net_->ok()) << net_->why();
    uart1_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(uart1_->ok() && testsupport::at_ready(*uart1_));
    at("AT+CMEE=1\r");
    for (int i = 0; i < 100 && !has(at("AT#LWM2MCOAPACK?\r", 2000), "#LWM2MCOAPACK:"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string at(const std::string &line, int ms = 15000) { return uart1_->command_final(line, ms); }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  // Polls #LWM2MSTAT (host time) until its answer holds want.
  std::string wait_stat(const std::string &want, int ms) {
    std::string r;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
      r = at("AT#LWM2MSTAT\r");
      if (has(r, want)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return r;
  }
  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> uart1_;
};

TEST_F(SystemLwm2mAtServer, EnablesRegistersAndAnswersTheLwm2mCommands) {
  Lwm2mServerPeer server(net_->ns(), net_->dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string off = agent_answer(*uart1_);
  EXPECT_TRUE(has(off, "#LWM2MENA: 0\r\n")) << off;
  EXPECT_TRUE(has(at("AT#LWM2MENA=1\r", 30000), "\r\nOK\r\n"));
  ASSERT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output() << console();
  EXPECT_TRUE(has(wait_stat("ACTIVE", 30000), "#LWM2MGETSTAT: 1,\"ACTIVE\"\r\n\r\nOK")) << console();
  EXPECT_TRUE(has(at("AT#LWM2MENA?\r"), "#LWM2MENA: 1,1,0,5,5,\"ACTIVE\"\r\n\r\nOK"));

  // The manufacturer as +CGMI gives it, in double quotes, once the client
  // serves the Device object; a path the client does not serve is refused.
  const std::string list = at("AT#LWM2MLIST=0\r");
  EXPECT_TRUE(has(list, "#LWM2MLIST: </1/0>,")) << list;
  const std::string cgmi = at("AT+CGMI\r");
  const size_t s = cgmi.find("\r\n") + 2;
  const std::string maker = cgmi.substr(s, cgmi.find("\r\n", s) - s);
  ASSERT_FALSE(maker.empty()) << cgmi;
  std::string r = at("AT#LWM2MR=0,3,0,0,0\r");
  if (has(list, "</3/0>")) {
    EXPECT_TRUE(has(r, "#LWM2MR: \"" + maker + "\"\r\n\r\nOK")) << maker << r;
  }
  else
    EXPECT_TRUE(has(r, "+CME ERROR: 3")) << r;
  // A string and an integer resource of the served objects.
  r = at("AT#LWM2MR=0,16,0,0,0\r");
  EXPECT_TRUE(has(r, "#LWM2MR: \"")) << r;
  // Portfolio's identity is written only in custom mode 1: a write here is
  // refused; the Device object's UTC offset takes one.
  EXPECT_TRUE(has(at("AT#LWM2MW=0,16,0,0,0,\"ab\"\r"), "ERROR"));
  EXPECT_TRUE(has(at("AT#LWM2MW=0,3,0,14,0,\"+05:45\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#LWM2MR=0,3,0,14,0\r"), "#LWM2MR: \"+05:45\"\r\n\r\nOK"));
  EXPECT_TRUE(has(at("AT#LWM2MGET=2,16,0,0,0\r"), "+CME ERROR: 3")) << "not a customisation value";
  // The server of the registration, registered (state 2).
  r = at("AT#LWM2MREG=0,3\r");
  EXPECT_TRUE(has(r, "#LWM2MREG: 1,2,")) << r;
  EXPECT_TRUE(has(at("AT#LWM2MREG=0,3,1\r"), "#LWM2MREG: 1,2,"));
  EXPECT_TRUE(has(at("AT#LWM2MREG=0,3,7\r"), "+CME ERROR: 3"));
  r = at("AT#LWM2MEXIST=0,16,0\r");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  r = at("AT#LWM2MEXIST=0,16,9\r");
  EXPECT_TRUE(has(r, "+CME ERROR: 3")) << r;

  // Monitoring of the Device object: a write by the server gives one URC
  // with the resource's four levels.
  EXPECT_TRUE(has(at("AT#LWM2MMON=1,3\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#LWM2MMON?\r"), "#LWM2MMON: \"3\"\r\n\r\nOK"));
  uart1_->clear();
  const std::string w = server.ask("put /3/0/14 11542 c60e2b30323a3030");  // UTC offset "+02:00" (TLV)
  EXPECT_EQ(Lwm2mServerPeer::text(w, "code"), "2.04") << w;
  EXPECT_TRUE(uart1_->read_until("#LWM2MMON: UPD,\"/3/0/14/", 10000)) << uart1_->got();
  EXPECT_TRUE(has(at("AT#LWM2MMON=0,3\r"), "\r\nOK\r\n"));

  // #LWM2MOBJSET in data mode: the instance as #LWM2MOBJGET gives it, typed
  // back with a slip mended by backspace, is taken; with the slip left in it
  // is refused.
  const std::string got = at("AT#LWM2MOBJGET=0,33205,0\r");
  ASSERT_TRUE(has(got, "\r\nOK\r\n")) << got;
  const size_t ts = got.find("\r\n") + 2, te = got.find("\r\n", ts + 1);
  ASSERT_LT(ts, te);
  const std::string text = got.substr(ts, te - ts);
  ASSERT_FALSE(text.empty()) << got;
  uart1_->clear();
  uart1_->send("AT#LWM2MOBJSET=0,33205,0\r");
  ASSERT_TRUE(uart1_->read_until("> ", 5000)) << uart1_->got();
  uart1_->send(text.substr(0, 2) + "zz\b\b" + text.substr(2) + "\x1a");
  EXPECT_TRUE(uart1_->read_until("\r\nOK\r\n", 10000)) << uart1_->got() << " for " << text;
  EXPECT_TRUE(has(at("AT#LWM2MOBJGET=0,33205,0\r"), text));
  // A typing slip left in: the agent refuses it, the command ends in ERROR.
  uart1_->clear();
  uart1_->send("AT#LWM2MOBJSET=0,33205,0\r");
  ASSERT_TRUE(uart1_->read_until("> ", 5000)) << uart1_->got();
  uart1_->send(text.substr(0, 2) + "zz" + text.substr(2) + "\x1a");
  EXPECT_TRUE(uart1_->read_until("\r\nERROR\r\n", 10000)) << uart1_->got();

  // The notify-acknowledgement switch and list of agent 0.
  EXPECT_TRUE(has(at("AT#LWM2MNFYACKENA=0,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#LWM2MNFYACKENA=0,2\r"), "#LWM2MNFYACKENA: 0,1\r\n"));
  EXPECT_TRUE(has(at("AT#LWM2MNFYACKURI=0,1,3,0,13\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#LWM2MNFYACKURI=0,2\r"), "#LWM2MNFYACKURI: \"/3/0/13\"\r\n\r\nOK"));

  // Configuration, security and firmware-update settings of agent 0.
  const Case cfg[] = {
      {"AT#LWM2MFOTACFG=0,3\r", "\r\nOK\r\n"},
      {"AT#LWM2MFOTACFG?\r", "#LWM2MFOTACFG: 0,3,0\r\n\r\nOK"},
      {"AT#LWM2MFOTACFG=0,0,1\r", "\r\nOK\r\n"},
      {"AT#LWM2MFOTACFG?\r", "#LWM2MFOTACFG: 0,0,1\r\n\r\nOK"},
      {"AT#LWM2MFOTASTATE=0\r", ",0\r\n\r\nOK"},  // no acknowledgement pending
      {"AT#LWM2MCIPHERENA=0,1\r", "\r\nOK\r\n"},
      {"AT#LWM2MCIPHERENA?\r", "#LWM2MCIPHERENA: 0,1"},
      {"AT#LWM2MCIPHERENA=0,0\r", "\r\nOK\r\n"},
      {"AT#LWM2MCFG=0,1,0,1\r", "\r\nOK\r\n"},
      {"AT#LWM2MCFG=0,1,1\r", "#LWM2MCFG: 0,1,1\r\n\r\nOK"},
      {"AT#LWM2MCFG=0,1,0,0\r", "\r\nOK\r\n"},
      {"AT#LWM2MCFG=0,1,1\r", "#LWM2MCFG: 0,1,0\r\n\r\nOK"},
      {"AT#LWM2MINJKEYS=0,1,\"ep-at\"\r", "\r\nOK\r\n"},
      {"AT#LWM2MCUST=0,\"VZW\"\r", "\r\nOK\r\n"},  // a carrier code
      {"AT#LWM2MCUST=1\r", "\r\nOK\r\n"},
      {"AT#LWM2MINJKEYS=0,0,ignored\r", "\r\nOK\r\n"},
  };
  for (const Case &c : cfg) {
    r = at(c.line);
    EXPECT_TRUE(has(r, c.answer)) << c.line << " -> " << r;
  }

  // Objects and instances: a new Portfolio instance, then the object, the
  // instance and a resource as the agent serialises them.
  EXPECT_TRUE(has(at("AT#LWM2MNEWINST=0,16,5\r"), "\r\nOK\r\n")) << console();
  EXPECT_TRUE(has(at("AT#LWM2MEXIST=0,16,5\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#LWM2MLIST=0\r"), "</16/5>"));
  for (const char *line : {"AT#LWM2MOBJGET=0,16\r", "AT#LWM2MOBJGET=0,16,0\r", "AT#LWM2MOBJGET=0,16,0,0\r"}) {
    r = at(line);
    EXPECT_TRUE(has(r, "\r\nOK\r\n") && r.size() > std::strlen(line) + 10) << line << r;
  }
  EXPECT_TRUE(has(at("AT#LWM2MOBJGET=0,16,9\r"), "+CME ERROR: 3"));

  // Registration actions on the server: deregister (a second one cannot),
  // register again.
  EXPECT_TRUE(has(at("AT#LWM2MREG=0,0,1\r"), "\r\nOK\r\n"));
  EXPECT_FALSE(server.wait("\"event\":\"deregister\"", 15000).empty()) << server.output();
  EXPECT_TRUE(has(at("AT#LWM2MREG=0,0,1\r"), "+CME ERROR: 3"));
  EXPECT_TRUE(has(at("AT#LWM2MREG=0,1,1\r"), "\r\nOK\r\n"));
  EXPECT_FALSE(server.wait("\"event\":\"register\"", 30000).empty()) << server.output();
  EXPECT_TRUE(has(wait_stat("ACTIVE", 30000), "#LWM2MGETSTAT: 1,\"ACTIVE\"")) << console();

  // #LWM2MSTS resets agent 0's server selection and deregisters it from its
  // server; then agent 0's commands wait for a restart (1250), another
  // agent's do not.
  EXPECT_TRUE(has(at("AT#LWM2MSTS=0\r", 30000), "\r\nOK\r\n")) << console();
  EXPECT_FALSE(server.wait("\"event\":\"deregister\"", 15000).empty()) << server.output();
  for (const char *line :
       {"AT#LWM2MREG=0,3\r", "AT#LWM2MSTAT\r", "AT#LWM2MENA?\r", "AT#LWM2MENA=1\r", "AT#LWM2MR=0,16,0,0,0\r",
        "AT#LWM2MW=0,16,0,0,0,x\r", "AT#LWM2ME=0,1,0,8,0\r", "AT#LWM2MLIST=0\r", "AT#LWM2MSET=0,16,0,0,0,1\r",
        "AT#LWM2MGET=2,16,0,0,0\r", "AT#LWM2MMON=1,16\r", "AT#LWM2MMON?\r", "AT#LWM2MACK=1\r",
        "AT#LWM2MNEWINST=0,16,6\r", "AT#LWM2MEXIST=0\r", "AT#LWM2MNFYACKENA=0,2\r", "AT#LWM2MNFYACKURI=0,2\r",
        "AT#LWM2MFOTACFG=0,1\r", "AT#LWM2MFOTAACK=0,1\r", "AT#LWM2MFOTASTATE=0\r"})
    EXPECT_TRUE(has(at(line), "+CME ERROR: 1250")) << line;
  r = at("AT#LWM2MREG=2,3\r");
  EXPECT_FALSE(has(r, "1250")) << r;
  EXPECT_TRUE(has(at("AT#LWM2MCIPHERENA?\r"), "\r\nOK\r\n")) << "not gated";
}

}  // namespace
