// Assistance data and network time through the location engine, with
// appsimage booted in a network namespace (the far end of rmnet_data0 a
// TUN device: Linux 10.64.0.1, the module 10.64.0.2). GNSS is switched on
// over AT ($GPSP=1), which makes the engine and its assistance client, and
// the download outcomes come back as "$AGNSS:" lines ($AGNSSCFG); the
// modem stand-in names the servers and asks (`modem gnss pravo-servers`,
// `modem gnss request pravo|time`), and its record (`modem gnss show`)
// tells what reached the modem. dnsmasq names "pravo.test" and
// "server.test"; nginx serves the files over http and https (the tests'
// CA, certificates for server.test and other.test) with redirect
// locations; a scripted server cuts a body short; chronyd with a local
// stratum and a small python responder answer the time queries.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_console.h"
#include "file_bytes.h"
#include "held_data_call.h"
#include "host_pty.h"
#include "net_image.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

constexpr const char *kOk = "$AGNSS: GNSS Assistance successfully downloaded";
constexpr const char *kFailed = "$AGNSS: GNSS Assistance download failed";
constexpr int kStepMs = 60000;
constexpr size_t kFileBytes = 70 * 1024;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

std::string sha256_hex(const std::vector<uint8_t> &b) {
  uint8_t d[32];
  mbedtls_sha256_ret(b.data(), b.size(), d, 0);
  static const char *hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : d) s += {hex[c >> 4], hex[c & 15]};
  return s;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto &c : v) c = (uint8_t)g();
  return v;
}

// The time responder. MODE: "orig" (another originate), "mode3", "stratum0",
// "short" (40 bytes) or "flood" (5,000 good answers from another port, then
// one from its own); it answers every request as the mode says, prints
// "ready" once it listens and a line per request.
constexpr const char *kResponder = R"PY(
import socket, struct, sys
mode = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.64.0.1", 123))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("10.64.0.1", 124))
print("ready", flush=True)
while True:
    req, peer = s.recvfrom(512)
    print(mode, len(req), flush=True)
    m = bytearray(48)
    m[0] = (4 << 3) | (3 if mode == "mode3" else 4)
    m[1] = 0 if mode == "stratum0" else 2
    m[24:32] = b"\x01" * 8 if mode == "orig" else req[40:48]
    struct.pack_into(">II", m, 32, 1893456000 + 2208988800, 0)
    struct.pack_into(">II", m, 40, 1893456000 + 2208988800, 0)
    if mode == "flood":
        for i in range(5000):
            other.sendto(bytes(m), peer)
    s.sendto(bytes(m[:40] if mode == "short" else m), peer)
)PY";

class PravoTest : public ::testing::Test {
 protected:
  // Boots with the extra location settings lines; with app, examples/locapp
  // runs beside the held call's module and logs the engine statuses.
  void boot(const std::string &settings, const std::string &ca = "", bool app = false) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/location/location.conf", "PRAVO_URL_DURATION_UPDATE_ENABLED = 0\nNTP_SERVER = 10.64.0.1\n" + settings},
        {"/location/dss.conf", "APN = internet\n"}};
    if (!ca.empty()) files.push_back({"/location/security/cacerts/pravo_ca_list.bin", ca});
    if (app) {
      files.push_back({"/mod/locapp.bin", testsupport::read_host(LOCAPP_MODULE_SIGNED_IMAGE)});
      files.push_back({"/mod/appcfg.ini", std::string(testsupport::kHeldCallAppConfig) +
                                              "\r\n[exe]\r\nname=locapp.bin\r\nrun=1\r\ndelay=0\r\n"});
    }
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files);
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    www_ = net_->dir() + "/www";
    ASSERT_EQ(0, net_->ns().run("mkdir -p " + www_));
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(pty_->command_final("AT\r", 500), "OK")) {
    }
    // The download outcomes as "$AGNSS:" lines.
    ASSERT_TRUE(has(pty_->command_final("AT$AGNSSCFG=0,1,1\r", 15000), "OK"));
    ASSERT_TRUE(has(pty_->command_final("AT$GPSP=1\r", 15000), "OK"));
  }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }
  void spawn(const std::string &cmd, const std::string &log) { spawned_.push_back(net_->ns().spawn(cmd, log)); }

  void names() {
    spawn("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
          "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=pravo.test,10.64.0.1 "
          "--host-record=server.test,10.64.0.1 --log-queries",
          www_ + "/dnsmasq.log");
    bool named = false;
    for (int i = 0; i < 100 && !named; i++) {
      named = net_->ns().run("dig +time=1 +tries=1 @10.64.0.1 pravo.test +short | grep -q 10.64.0.1") == 0;
      if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(named) << testsupport::read_host(www_ + "/dnsmasq.log");
  }
  // nginx on port 80 (and on 443 over TLS with the named certificate):
  // the files of www, five-step (/r1 .. /r5) and six-step (/s1 .. /s6)
  // redirect chains to /pravo3.bin, and /tohttps/ redirecting to https.
  void nginx(const std::string &tls_cert = "") {
    std::string loc;
    for (int i = 1; i <= 5; i++)
      loc += " location = /r" + std::to_string(i) + "/pravo3.bin { return 302 http://pravo.test/" +
             (i < 5 ? "r" + std::to_string(i + 1) + "/" : std::string()) + "pravo3.bin; }\n";
    for (int i = 1; i <= 6; i++)
      loc += " location = /s" + std::to_string(i) + "/pravo3.bin { return 301 http://pravo.test/" +
             (i < 6 ? "s" + std::to_string(i + 1) + "/" : std::string()) + "pravo3.bin; }\n";
    loc += " location = /tohttps/pravo3.bin { return 302 https://server.test/pravo3.bin; }\n";
    std::string conf = "user root root; daemon off; master_process off; pid " + www_ + "/nginx.pid; error_log " +
                       www_ + "/nginx.err;\nevents {}\nhttp { access_log " + www_ + "/access.log;";
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string(" ") + t + "_temp_path " + www_ + "/" + t + ";";
    conf += "\n server { listen 10.64.0.1:80; root " + www_ + ";\n" + loc + " }\n";
    if (!tls_cert.empty())
      conf += " server { listen 10.64.0.1:443 ssl; root " + www_ + "; ssl_certificate " + tls_cert +
              ".pem; ssl_certificate_key " + tls_cert + ".key; ssl_protocols TLSv1.2; }\n";
    conf += "}\n";
    testsupport::write_host(www_ + "/nginx.conf", conf);
    spawn("nginx -c " + www_ + "/nginx.conf -p " + www_, www_ + "/nginx.out");
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = net_->ns().run("curl -s -o /dev/null http://10.64.0.1/") == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << testsupport::read_host(www_ + "/nginx.err");
  }
  std::vector<uint8_t> put_file(const std::string &name, size_t n, unsigned seed = 1) {
    const auto b = random_bytes(n, seed);
    testsupport::write_file_bytes(www_ + "/" + name, b);
    return b;
  }
  // Names the servers and asks for assistance data; the URC that follows
  // (or "" when none within the wait).
  std::string ask(const std::string &urls, int wait_ms = kStepMs) {
    EXPECT_TRUE(has(net_->img().command("modem gnss pravo-servers " + urls), "\"servers\""));
    pty_->clear();
    EXPECT_TRUE(has(net_->img().command("modem gnss request pravo"), "\"asked\":1"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
      pty_->drain(100);
      if (has(pty_->got(), kOk)) return kOk;
      if (has(pty_->got(), kFailed)) return kFailed;
    }
    return "";
  }
  std::string show() { return net_->img().command("modem gnss show"); }
  std::string injected_sha() { return testsupport::json_string(show(), "sha256"); }
  std::string logs() {
    std::string console = net_->img().console_log();
    if (console.size() > 6000) console = console.substr(console.size() - 6000);
    return show() + "\n" + testsupport::read_host(www_ + "/nginx.err") + testsupport::read_host(www_ + "/access.log") +
           console;
  }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> pty_;
  std::string www_;
  std::vector<pid_t> spawned_;
};

TEST_F(PravoTest, HttpFileFetchedOverItsOwnCallAndInjected) {
  boot("");
  names();
  const auto file = put_file("pravo3.bin", kFileBytes);
  nginx();
  ASSERT_EQ(ask("http://pravo.test/pravo3.bin"), kOk) << logs();
  const std::string s = show();
  EXPECT_EQ(testsupport::json_string(s, "sha256"), sha256_hex(file)) << s;
  EXPECT_TRUE(has(s, "\"injected\":" + std::to_string(kFileBytes))) << s;
  EXPECT_TRUE(has(s, "\"parts\":" + std::to_string((kFileBytes + 1023) / 1024))) << s;
}

// An integrity file is due at once (no throttle): after a data download
// (which names the servers), a position session's start is held back while
// the engine fetches "pravo3int.bin" beside the data file and injects it.
TEST_F(PravoTest, IntegrityFileFetchedWhenASessionStarts) {
  boot("PRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 0\nPRAVO_INTEGRITY_DOWNLOAD_ENABLED = 1\n");
  names();
  const auto file = put_file("pravo3int.bin", 3000, 7);
  put_file("pravo3.bin", kFileBytes);
  nginx();
  ASSERT_EQ(ask("http://pravo.test/pravo3.bin"), kOk) << logs();
  ASSERT_TRUE(has(pty_->command_final("AT$GPSP=0\r", 15000), "OK"));
  ASSERT_TRUE(has(pty_->command_final("AT$GPSP=1\r", 15000), "OK"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
  while (std::chrono::steady_clock::now() < end && injected_sha() != sha256_hex(file))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(injected_sha(), sha256_hex(file)) << logs();
  EXPECT_TRUE(has(show(), "\"injected\":3000")) << logs();
  const std::string access = testsupport::read_host(www_ + "/access.log");
  EXPECT_TRUE(has(access, "GET /pravo3int.bin")) << access;
}

// The engine statuses at an application: 5 for a failed download, then 3
// and 4 for one that is injected. The application keeps its tracking
// client while it waits for a fix, which the test never gives.
TEST_F(PravoTest, EngineStatusesReachAnApplication) {
  boot("PRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 0\n", "", true);
  const testsupport::AppConsole app(net_->state(), "MODULE locapp.bin: locapp: ");
  ASSERT_TRUE(app.wait_line("waiting for a fix", kStepMs)) << app.text();
  names();
  const auto file = put_file("pravo3.bin", kFileBytes);
  nginx();
  ASSERT_EQ(ask("http://pravo.test/s1/pravo3.bin"), kFailed) << logs();
  EXPECT_TRUE(app.wait_line("status 5\n", 5000)) << app.text();
  const size_t mark = app.text().size();
  ASSERT_EQ(ask("http://pravo.test/pravo3.bin"), kOk) << logs();
  EXPECT_EQ(injected_sha(), sha256_hex(file));
  std::string after;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    after = app.text().substr(mark);
  } while (!has(after, "locapp: status 4\n") && std::chrono::steady_clock::now() < end &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
  const size_t started = after.find("locapp: status 3\n");
  ASSERT_NE(started, std::string::npos) << after;
  EXPECT_NE(after.find("locapp: status 4\n", started), std::string::npos) << after;
  EXPECT_FALSE(has(after, "locapp: status 5\n")) << after;
}

TEST_F(PravoTest, RedirectsAndBadAnswersInjectNoData) {
  boot("PRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 0\n");
  names();
  const auto file = put_file("pravo3.bin", kFileBytes);
  ASSERT_EQ(0, net_->ns().run("mkdir -p " + www_ + "/big"));
  put_file("big/pravo3.bin", 5 * 1024 * 1024 + 1, 2);
  nginx();
  spawn("/usr/bin/python3 " + std::string(HTTP_SCRIPT_SERVER) + " 10.64.0.1 8081", www_ + "/script.log");
  // Six redirects end the download; an http-to-https redirect is refused;
  // a body cut short, a body over 4 MiB and a missing file fail.
  struct Case {
    const char *url;
  } const failing[] = {{"http://pravo.test/s1/pravo3.bin"}, {"http://pravo.test/tohttps/pravo3.bin"},
                       {"http://pravo.test:8081/close"},    {"http://pravo.test/big/pravo3.bin"},
                       {"http://pravo.test/missing/pravo3.bin"}};
  for (const Case &c : failing) {
    EXPECT_EQ(ask(c.url), kFailed) << c.url << "\n" << logs();
    EXPECT_NE(injected_sha(), sha256_hex(file)) << c.url;
  }
  // The missing file blocked data files until the long retry: five
  // redirects would be followed, but nothing is asked for now.
  EXPECT_EQ(ask("http://pravo.test/r1/pravo3.bin", 5000), "") << logs();
  EXPECT_FALSE(has(testsupport::read_host(www_ + "/access.log"), "/r1/pravo3.bin"));
  EXPECT_TRUE(has(pty_->command_final("AT\r", 5000), "OK")) << "the image keeps answering";
}

TEST_F(PravoTest, FiveRedirectsAreFollowed) {
  boot("PRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 0\n");
  names();
  const auto file = put_file("pravo3.bin", kFileBytes);
  nginx();
  ASSERT_EQ(ask("http://pravo.test/r1/pravo3.bin"), kOk) << logs();
  EXPECT_EQ(injected_sha(), sha256_hex(file));
}

TEST_F(PravoTest, SecondDownloadOfTheDayIsThrottled) {
  boot("PRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 1\n");
  names();
  put_file("pravo3.bin", kFileBytes);
  nginx();
  ASSERT_EQ(ask("http://pravo.test/pravo3.bin"), kOk) << logs();
  const std::string first = injected_sha();
  EXPECT_EQ(ask("http://pravo.test/pravo3.bin"), kFailed) << logs();
  size_t gets = 0;
  const std::string access = testsupport::read_host(www_ + "/access.log");
  for (size_t p = access.find("GET /pravo3.bin"); p != std::string::npos; p = access.find("GET /pravo3.bin", p + 1))
    gets++;
  EXPECT_EQ(gets, 1u) << "the second is not asked for: " << access;
}

struct TlsCase {
  const char *name;
  const char *ca;    // the stored CA list
  const char *cert;  // the server's certificate; "" a server that drops the handshake
  bool through;
};

class PravoHttps : public PravoTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(PravoHttps, ServerCheckedAgainstTheCaListAndTheName) {
  const TlsCase c = GetParam();
  testsupport::TempDir certs_dir("pravo_certs_");
  const testsupport::Certs certs(certs_dir.path());
  ASSERT_TRUE(certs.ok) << testsupport::read_host(certs_dir.path() + "/certs.log");
  boot("", testsupport::read_host(certs.path(c.ca)));
  names();
  const auto file = put_file("pravo3c.bin", kFileBytes);
  if (c.cert[0] != '\0') {
    nginx(certs.path(c.cert));
  } else {
    nginx();
    // Accepts and closes at once: the handshake never completes.
    spawn("/usr/bin/python3 -c \"import socket\ns=socket.socket(); s.setsockopt(socket.SOL_SOCKET, "
          "socket.SO_REUSEADDR, 1); s.bind(('10.64.0.1', 443)); s.listen(4)\nwhile True: s.accept()[0].close()\"",
          www_ + "/drop.log");
  }
  const std::string urc = ask("https://server.test/pravo3c.bin");
  if (c.through) {
    EXPECT_EQ(urc, kOk) << logs();
    EXPECT_EQ(injected_sha(), sha256_hex(file));
  } else {
    EXPECT_EQ(urc, kFailed) << logs();
    EXPECT_NE(injected_sha(), sha256_hex(file));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PravoHttps,
                         ::testing::Values(TlsCase{"Verified", "ca.pem", "server", true},
                                           TlsCase{"WrongCa", "ca2.pem", "server", false},
                                           TlsCase{"OtherName", "ca.pem", "other", false},
                                           TlsCase{"HandshakeDropped", "ca.pem", "", false}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- network time -----------------------------------------------------------------------

// The stand-in's count of time injections and the last time injected.
long long json_number(const std::string &s, const std::string &key) {
  const size_t in = s.find("\"injections\":{\"time\":");
  if (in == std::string::npos) return -1;
  const size_t p = s.find("\"" + key + "\":", in);
  return p == std::string::npos ? -1 : std::atoll(s.c_str() + p + key.size() + 3);
}

TEST_F(PravoTest, TimeFromChronydIsInjected) {
  boot("");
  const std::string cfg = net_->dir() + "/chrony.conf";
  testsupport::write_host(cfg, "port 123\nbindaddress 10.64.0.1\nallow all\nlocal stratum 8\npidfile " + net_->dir() +
                                   "/chronyd.pid\ncmdport 0\nbindcmdaddress /\n");
  spawn("chronyd -d -x -u root -f " + cfg, net_->dir() + "/chronyd.log");
  const long long before = json_number(show(), "time");
  long long last = -1;
  for (int attempt = 0; attempt < 50 && last <= 0; attempt++) {
    // chronyd may take a moment to listen: the engine retries only later,
    // so the test asks again.
    net_->img().command("modem gnss request time");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end && json_number(show(), "time") <= before)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (json_number(show(), "time") > before) last = json_number(show(), "last_time");
  }
  ASSERT_GT(last, 0) << show() << testsupport::read_host(net_->dir() + "/chronyd.log");
  // chronyd serves the host's clock; the stand-in notes the host's clock
  // as the time arrives.
  EXPECT_LE(std::llabs(last - json_number(show(), "last_time_host")), 100) << show();
}

class PravoBadTime : public PravoTest, public ::testing::WithParamInterface<const char *> {};

// A flood from another port may cost the query, never the image.
TEST_F(PravoTest, FloodOfDatagramsFromElsewhere) {
  boot("");
  const std::string script = net_->dir() + "/responder.py", log = net_->dir() + "/responder.log";
  testsupport::write_host(script, kResponder);
  spawn("/usr/bin/python3 " + script + " flood", log);
  const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < up && !has(testsupport::read_host(log), "ready"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(has(testsupport::read_host(log), "ready")) << testsupport::read_host(log);
  // Three requests at least, and more until one has reached the responder
  // (on a loaded host the first may go out after the third's AT).
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 3 || (std::chrono::steady_clock::now() < asked &&
                            !has(testsupport::read_host(log), "flood 48"));
       i++) {
    net_->img().command("modem gnss request time");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(has(pty_->command_final("AT\r", 5000), "OK")) << i;
  }
  EXPECT_TRUE(has(testsupport::read_host(log), "flood 48")) << testsupport::read_host(log);
  EXPECT_TRUE(has(show(), "\"ok\":true"));
}

TEST_P(PravoBadTime, AnswerThatDoesNotCountInjectsNothing) {
  boot("");
  const std::string script = net_->dir() + "/responder.py", log = net_->dir() + "/responder.log";
  testsupport::write_host(script, kResponder);
  spawn("/usr/bin/python3 " + script + " " + GetParam(), log);
  const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < up && !has(testsupport::read_host(log), "ready"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(has(testsupport::read_host(log), "ready")) << testsupport::read_host(log);
  const long long before = json_number(show(), "time");
  net_->img().command("modem gnss request time");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end && !has(testsupport::read_host(log), " 48"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(has(testsupport::read_host(log), std::string(GetParam()) + " 48")) << testsupport::read_host(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(json_number(show(), "time"), before) << show();
  EXPECT_TRUE(has(pty_->command_final("AT\r", 5000), "OK"));
}

INSTANTIATE_TEST_SUITE_P(Answers, PravoBadTime, ::testing::Values("orig", "mode3", "stratum0", "short"),
                         [](const auto &i) { return std::string(i.param); });

}  // namespace
