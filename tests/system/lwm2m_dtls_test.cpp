// The maker's LWM2M agent over DTLS 1.2 with pre-shared keys: appsimage in
// a network namespace (rmnet0 on a TUN, the module 10.64.0.2, Linux
// 10.64.0.1), its factory tree naming coaps://10.64.0.1:5684 with identity
// "dev1" and key "secret1234", against the test LWM2M server's DTLS
// endpoint (key by identity) and against openssl s_server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr const char *kUri = "coaps://10.64.0.1:5684";
constexpr const char *kKey = "secret1234";
constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";

std::string ini(const std::string &lifetime, const std::string &general = "") {
  return "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\n" + general +
         "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=" + lifetime + "\n";
}

// A carrier setting file: one 32-bit little-endian word.
std::pair<std::string, std::string> setting(const std::string &name, uint32_t v) {
  return {"/lwm2m/VRK/config/" + name, std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}};
}

// The factory tree: one server over DTLS with PSK (security mode 0).
std::vector<std::pair<std::string, std::string>> agent_files(const std::string &key = kKey,
                                                             const std::string &lifetime = "20",
                                                             const std::string &identity = "dev1",
                                                             const std::string &general = "") {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini", ini(lifetime, general)},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0",
           std::string("0_0=") + kUri + "\r\n1_0=0\r\n2_0=0\r\n3_0=" + identity + "\r\n5_0=" + key + "\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=" + lifetime + "\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

// Every file below a folder of the module's file system, by path, read
// with fsput from a stopped image's state folder.
void read_tree(const std::string &dir, const std::string &state, const std::string &folder,
               std::vector<std::pair<std::string, std::string>> &files) {
  const auto ls = testsupport::run_fsput(FSPUT_PATH, dir, {"--state", state, "ls", folder});
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 14) continue;
    const std::string path = folder + "/" + line.substr(13);
    if (line[0] == 'd') read_tree(dir, state, path, files);
    if (line[0] == '-') files.emplace_back(path, testsupport::run_fsput(FSPUT_PATH, dir, {"--state", state, "cat", path}).out);
  }
}

// The paths of the agent's files that hold the factory identity or key in
// clear, as text or as hexadecimal digits of either case.
std::vector<std::string> files_in_clear(const std::string &dir, const std::string &state) {
  std::vector<std::pair<std::string, std::string>> files;
  read_tree(dir, state, "/lwm2m/VRK", files);
  std::vector<std::string> found;
  auto lower = [](std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
  };
  for (const auto &[path, text] : files)
    for (const char *secret : {"dev1", "secret1234", "64657631", "73656372657431323334"})
      if (lower(text).find(secret) != std::string::npos) found.push_back(path + " holds " + secret);
  if (files.empty()) found.push_back("no file read below /lwm2m/VRK");
  return found;
}

// openssl s_server as the DTLS peer on the server's address: it prints
// the suite it agreed and the plain data it received (the CoAP Register).
class OpensslServer {
 public:
  OpensslServer(testsupport::NetNamespace &ns, const std::string &dir, const std::string &cipher)
      : log_(dir + "/s_server_" + cipher + ".log") {
    pid_ = ns.spawn("sleep 600 | openssl s_server -dtls1_2 -accept 10.64.0.1:5684 -nocert -psk 73656372657431323334"
                    " -psk_identity dev1 -cipher " + cipher,
                    log_);
  }
  ~OpensslServer() {
    if (pid_ > 0) testsupport::NetNamespace::stop(pid_);
  }
  std::string wait(const std::string &text, int ms) const {
    for (int waited = 0; waited < ms; waited += 100) {
      const std::string out = testsupport::read_host(log_);
      if (out.find(text) != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  std::string output() const { return testsupport::read_host(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class SystemLwm2mDtls : public ::testing::Test {
 protected:
  void boot(const std::vector<std::pair<std::string, std::string>> &files = agent_files()) {
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
  }
  std::string console() const { return testsupport::read_host(net_->state() + "/console.log"); }
  std::unique_ptr<NetImage> net_;
};

TEST_F(SystemLwm2mDtls, RegistersOverDtlsWithPskAndAnswersOverTheSession) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // tshark on the module's link: the suite the ServerHello carries.
  const std::string capture = net_->dir() + "/dtls.pcap";
  const pid_t tshark = net_->ns().spawn("tshark -q -i tun0 -f 'udp port 5684' -w " + capture, net_->dir() + "/tshark.log");
  for (int i = 0; i < 100 && testsupport::read_host(net_->dir() + "/tshark.log").find("Capturing") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Lwm2mServerPeer server(net_->ns(), net_->dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string psk = server.wait("\"event\":\"psk\"", 60000);
  EXPECT_NE(psk.find("\"identity\":\"dev1\",\"known\":true"), std::string::npos) << psk << server.output();
  const std::string reg = server.wait("\"event\":\"register\"", 60000);
  ASSERT_FALSE(reg.empty()) << server.output() << console();
  EXPECT_NE(Lwm2mServerPeer::text(reg, "query").find("&lt=20&b=U&lwm2m=1.0"), std::string::npos) << reg;
  const std::string r = server.ask("get /1/0 11542");
  EXPECT_EQ(Lwm2mServerPeer::text(r, "code"), "2.05") << r;
  EXPECT_FALSE(server.wait("\"event\":\"update\"", 30000).empty()) << server.output();
  testsupport::NetNamespace::stop(tshark);
  std::string suites;
  net_->ns().run("tshark -r " + capture + " -Y 'dtls.handshake.type == 2' -T fields -e dtls.handshake.ciphersuite",
                 &suites);
  EXPECT_NE(suites.find("0xc0a8"), std::string::npos) << "TLS_PSK_WITH_AES_128_CCM_8: " << suites;
}

// A factory server without credentials of its own (no identity or key in
// its Security instance): the module's personalised keys (the secondary
// identifier of type 1 and the credential manager's record) are the
// client's endpoint PSK, which the DTLS session to that server takes; the
// agent's files hold neither in clear.
TEST_F(SystemLwm2mDtls, AServerWithoutCredentialsGetsTheEndpointPskOfThePersonalisedKeys) {
  auto files = agent_files();
  for (auto &f : files)
    if (f.first == "/lwm2m/VRK/DEF/0_0") f.second = std::string("0_0=") + kUri + "\r\n1_0=0\r\n2_0=0\r\n10_0=1\r\n";
  ASSERT_NO_FATAL_FAILURE(boot(files));
  testsupport::write_host(net_->state() + "/modem_profile.ini", "tid=" + std::string(32, 'a') + ",1\n");
  const std::string r = net_->img().command("secure lwm2m-keys dev1 73656372657431323334 " + std::string(32, 'B'));
  ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  ASSERT_TRUE(net_->restart()) << net_->why();
  Lwm2mServerPeer server(net_->ns(), net_->dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string psk = server.wait("\"event\":\"psk\"", 60000);
  EXPECT_NE(psk.find("\"identity\":\"dev1\",\"known\":true"), std::string::npos) << psk << server.output();
  ASSERT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output() << console();
  EXPECT_NE(console().find("the endpoint PSK serves"), std::string::npos) << console();
  const std::string got = server.ask("get /1/0 11542");
  EXPECT_EQ(Lwm2mServerPeer::text(got, "code"), "2.05") << got;
  net_->stop();
  EXPECT_EQ(files_in_clear(net_->dir(), net_->state()), std::vector<std::string>{});
}

// With dtls_timeout 30 a server silent for more than 20 s gets its session
// resumed before the next Update: an abbreviated handshake (no PSK asked).
TEST_F(SystemLwm2mDtls, AServerSilentPastTheDtlsTimeoutGetsAResumedSessionOnTheNextUpdate) {
  auto files = agent_files(kKey, "60");
  files.push_back(setting("dtls_timeout", 30));
  ASSERT_NO_FATAL_FAILURE(boot(files));
  Lwm2mServerPeer server(net_->ns(), net_->dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  ASSERT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output() << console();
  const std::string up = server.wait("\"event\":\"update\"", 45000);
  ASSERT_FALSE(up.empty()) << server.output() << console();
  const std::string out = server.output();
  size_t handshakes = 0;
  for (size_t p = out.find("\"event\":\"psk\""); p != std::string::npos; p = out.find("\"event\":\"psk\"", p + 1))
    handshakes++;
  EXPECT_EQ(handshakes, 1u) << "the Update's handshake asked no key: " << out;
  EXPECT_NE(console().find("Forcing HSResume for coaps://10.64.0.1:5684"), std::string::npos);
  EXPECT_NE(console().find("(resumed)"), std::string::npos) << console();
}

// The hexadecimal text of a string, as the server's commands take values.
std::string hex_of(const std::string &t) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

// The fields of a persistence file's data line "keys=values" whose key is
// the given one, split at ","; empty when there is none.
std::vector<std::string> persisted_values(const std::string &file, const std::string &section, const std::string &key) {
  const size_t s = file.find("[" + section + "]");
  if (s == std::string::npos) return {};
  const size_t line = file.find("\r\n" + key + "=", s);
  const size_t next = file.find("\r\n[", s + 1);
  if (line == std::string::npos || (next != std::string::npos && line > next)) return {};
  const size_t from = line + 2 + key.size() + 1, to = file.find("\r\n", from);
  std::vector<std::string> out;
  std::string v = file.substr(from, to - from) + ",";
  for (size_t p = 0, q; (q = v.find(',', p)) != std::string::npos; p = q + 1) out.push_back(v.substr(p, q - p));
  return out;
}

// A restart on the same state folder keeps the connection: the client
// sends an Update (its registration restored), the first handshake after
// the restart resumes the kept session (the server asks no key), and the
// observation of /1/0/1 made before the restart notifies with its token,
// its Observe number above the last one notified before the restart.
// "srv_cfg" keeps the registration and the session, its master secret
// sealed (a fresh nonce each write), never in the clear.
TEST_F(SystemLwm2mDtls, ARestartKeepsTheRegistrationTheSessionAndTheObservation) {
  ASSERT_NO_FATAL_FAILURE(boot(agent_files(kKey, "60")));
  Lwm2mServerPeer server(net_->ns(), net_->dir(), std::string(kServerArgs) + " --idle 2");
  ASSERT_TRUE(server.ok()) << server.output();
  ASSERT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output() << console();
  const std::string observed = server.ask("observe /1/0/1");
  ASSERT_EQ(Lwm2mServerPeer::text(observed, "code"), "2.05") << observed;
  // A change notified before the restart: the sequence after the restart
  // goes on from this notification, not from the first response.
  const std::string before = server.ask("put /1/0/1 0 " + hex_of("65"), "\"op\":\"put\"");
  ASSERT_EQ(Lwm2mServerPeer::text(before, "code"), "2.04") << before << server.output() << console();
  const std::string last = server.wait("\"payload\":\"c10141\"", 20000);
  ASSERT_FALSE(last.empty()) << "the lifetime 65 in TLV: " << server.output() << console();
  ASSERT_GT(Lwm2mServerPeer::number(last, "observe"), Lwm2mServerPeer::number(observed, "observe")) << last;
  const size_t updates = count(server.output(), "\"event\":\"update\"");
  // The module goes silent; meanwhile the server lets the association go
  // (what it sends then reaches no one), as a server does that outlives a
  // module's restart.
  net_->stop();
  ASSERT_FALSE(server.ask("drop", "\"event\":\"dropped\"").empty()) << server.output();
  ASSERT_FALSE(server.wait("\"state\":\"gone\"", 10000).empty()) << server.output();
  const std::string marker = net_->dir() + "/marker";
  testsupport::write_host(marker, "");
  // The connection files as the first run left them; "srv_cfg" holds the
  // one kept copy of the session (no file of the DTLS layer beside it).
  const std::string srv = net_->dir() + "/srv_cfg", obs = net_->dir() + "/obs_cfg";
  const auto config =
      testsupport::run_fsput(FSPUT_PATH, net_->dir(), {"--state", net_->state(), "ls", "/lwm2m/VRK/config"});
  EXPECT_EQ(config.out.find(" dtls_0"), std::string::npos) << config.out;
  // The factory Security instance came in clear: from its first load on,
  // no file of the agent (the factory tree, the working tree, the
  // connection files) holds the identity or the key in clear.
  EXPECT_EQ(files_in_clear(net_->dir(), net_->state()), std::vector<std::string>{});
  ASSERT_TRUE(net_->restart({"get", "/lwm2m/VRK/config/srv_cfg", srv, "get", "/lwm2m/VRK/config/obs_cfg", obs, "put",
                             marker, "/lwm2m_b01_enabled"}))
      << net_->last_fsput().err;

  const std::string file = testsupport::read_host(srv);
  const std::vector<std::string> reg = persisted_values(file, "REGISTRATION_STATUS", "1");
  ASSERT_EQ(reg.size(), 8u) << file;
  EXPECT_EQ(reg[0], "1") << "registered";
  EXPECT_EQ(reg[1], "5");
  EXPECT_EQ(reg[2], "2F72642F31") << "the location the server gave, /rd/1";
  const std::vector<std::string> dtls = persisted_values(file, "DTLS_INFO", "1");
  ASSERT_EQ(dtls.size(), 13u) << file;
  EXPECT_EQ(dtls[6], "48") << "the secret's own length";
  // 48 bytes sealed: version, nonce, four blocks and the tag, as hex text;
  // 96 characters would be the secret in the clear.
  EXPECT_EQ(dtls[7].size(), 2u * (29 + 64)) << file;
  EXPECT_EQ(dtls[7].substr(0, 2), "01");
  EXPECT_NE(testsupport::read_host(obs).find("[NOTIFY_DEETS]\r\n1_1_0_1="), std::string::npos)
      << testsupport::read_host(obs);

  for (int i = 0; i < 600 && count(server.output(), "\"event\":\"update\"") == updates; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string out = server.output();
  EXPECT_NE(out.find("\"event\":\"update\",\"location\":\"/rd/1\""), std::string::npos) << out << console();
  EXPECT_EQ(count(out, "\"event\":\"register\""), 1u) << "no second Register: " << out;
  EXPECT_EQ(count(out, "\"event\":\"psk\""), 1u) << "the handshake after the restart asked no key: " << out;
  EXPECT_NE(console().find("Kept DTLS session offered"), std::string::npos) << console();
  EXPECT_NE(console().find("(resumed)"), std::string::npos) << console();

  // The restored observation notifies a change under the token the server
  // gave before the restart (the server names a notification by the
  // request whose token it carries), its sequence going on from the last
  // one; an unchanged value is not notified before its period.
  const std::string put = server.ask("put /1/0/1 0 " + hex_of("70"), "\"op\":\"put\"");
  EXPECT_EQ(Lwm2mServerPeer::text(put, "code"), "2.04") << put << server.output() << console();
  const std::string changed = server.wait("\"payload\":\"c10146\"", 20000);
  ASSERT_FALSE(changed.empty()) << "the lifetime 70 in TLV: " << server.output() << console();
  EXPECT_EQ(Lwm2mServerPeer::text(changed, "op"), "observe") << changed;
  EXPECT_GT(Lwm2mServerPeer::number(changed, "observe"), Lwm2mServerPeer::number(last, "observe")) << changed;
  EXPECT_EQ(count(server.output(), "\"op\":\"observe\""), 3u) << "nothing notified before the change: "
                                                                   << server.output();
  // Nor after the restart and the saves it made.
  net_->stop();
  EXPECT_EQ(files_in_clear(net_->dir(), net_->state()), std::vector<std::string>{});
}

// The suite by the cipher mode: the default list offers
// TLS_PSK_WITH_AES_128_CCM_8 first; mode 1 (CipherList) adds
// TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA256, which a server limited to it
// agrees; either way the Register reaches the server's output.
TEST_F(SystemLwm2mDtls, TheCipherModeDecidesTheSuitesOfferedToOpensslServer) {
  struct Case {
    bool extended;
    const char *cipher;
  } cases[] = {{false, "PSK-AES128-CCM8"}, {true, "ECDHE-PSK-AES128-CBC-SHA256"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cipher);
    auto files = agent_files();
    if (c.extended) files.push_back(setting("CipherList", 1));
    ASSERT_NO_FATAL_FAILURE(boot(files));
    OpensslServer server(net_->ns(), net_->dir(), c.cipher);
    const std::string out = server.wait("ep=", 60000);
    EXPECT_NE(out.find(std::string("CIPHER is ") + c.cipher), std::string::npos) << server.output() << console();
    EXPECT_NE(out.find("rd"), std::string::npos) << out;
    net_.reset();
  }
}

// With dtls_retrans 1 the handshake timer task runs agent 0's handshakes:
// a first flight the server's answer to was lost goes again and the
// module registers.
TEST_F(SystemLwm2mDtls, WithDtlsRetransALostFirstFlightIsSentAgain) {
  auto files = agent_files();
  files.push_back(setting("dtls_retrans", 1));
  ASSERT_NO_FATAL_FAILURE(boot(files));
  Lwm2mServerPeer server(net_->ns(), net_->dir(), std::string(kServerArgs) + " --loss 1 --log 7");
  ASSERT_TRUE(server.ok()) << server.output();
  ASSERT_FALSE(server.wait("\"event\":\"register\"", 60000).empty()) << server.output() << console();
  const std::string out = server.output();
  EXPECT_GE(count(out, "DTLS: received 103 bytes"), 2u) << "the ClientHello twice: " << out;
  EXPECT_NE(console().find("DTLS TIMER: task DTLS_Handshake_Retrans started"), std::string::npos) << console();
  EXPECT_NE(console().find("DTLS session set up (handshake on the timer task)"), std::string::npos);
}

// The server refuses an identity it does not know with a fatal alert: each
// refused handshake counts one (up to DTLS_MAX_ALERTS, which ends the
// agent's attempts while it is enabled), and each failure holds the next
// handshake off longer (5, 10, 20 s ...), so the server sees few.
TEST_F(SystemLwm2mDtls, RefusedHandshakesCountAlertsAndHoldTheNextOneOff) {
  ASSERT_NO_FATAL_FAILURE(boot(agent_files(kKey, "20", "dev9", "DTLS_MAX_ALERTS=2\n")));
  Lwm2mServerPeer server(net_->ns(), net_->dir(), kServerArgs);
  ASSERT_TRUE(server.ok()) << server.output();
  EXPECT_FALSE(server.wait("\"identity\":\"dev9\",\"known\":false", 60000).empty()) << server.output();
  EXPECT_FALSE(server.wait("\"identity\":\"dev9\",\"known\":false", 60000).empty()) << server.output();
  const auto second = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_NE(console().find("alert 2/115"), std::string::npos) << "unknown_psk_identity, fatal: " << console();
  EXPECT_NE(console().find("alerts 2)"), std::string::npos) << console();
  EXPECT_EQ(count(server.output(), "\"event\":\"psk\""), 2u) << "the third waits 10 s: " << server.output();
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(10));
  EXPECT_EQ(server.output().find("\"event\":\"register\""), std::string::npos);
}

// The credential manager's record set from outside: kept owner-only in
// the state folder's secure part, never echoed; bad values refused.
TEST_F(SystemLwm2mDtls, TheControlCommandKeepsThePersonalisationRecordInTheSecureWorld) {
  ASSERT_NO_FATAL_FAILURE(boot());
  const std::string sms(32, 'B');
  std::string r = net_->img().command("secure lwm2m-keys dev1 73656372657431323334 " + sms);
  EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  EXPECT_EQ(r.find("7365637265"), std::string::npos) << "no key in the reply: " << r;
  const std::string path = net_->state() + "/secure/lwm2m_keys";
  EXPECT_EQ(testsupport::read_host(path), "dev1\n73656372657431323334\n" + sms + "\n");
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string &bad : {"secure lwm2m-keys dev1 xyz " + sms, std::string("secure lwm2m-keys dev1 00 12"),
                                 std::string("secure lwm2m-keys"), std::string("secure other")}) {
    r = net_->img().command(bad);
    EXPECT_NE(r.find("\"ok\":false"), std::string::npos) << bad << ": " << r;
  }
  EXPECT_NE(testsupport::read_host(path).find("dev1"), std::string::npos) << "a refused one changes nothing";
  r = net_->img().command("secure lwm2m-keys clear");
  EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "removed";
}

}  // namespace
