// The #SSL commands on UART1 of appsimage booted in a network namespace
// with the far end of rmnet_data0 a TUN device (Linux 10.64.0.1, the
// module 10.64.0.2): against openssl s_server -rev (each line comes back
// reversed) under the name "server.test" that dnsmasq serves there and the
// certificate carries, and a small python peer for the endings a real
// server gives (a clean close after some bytes, a handshake that never
// completes). The settings kept across a restart on the same state folder.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "boot_and_type.h"
#include "host_pty.h"
#include "net_image.h"
#include "own_netns.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

#define ATSSL_DIR "/nv/item_files/ostrel/ssl_conf"

// "close PORT CERT KEY N": one TLS connection, N bytes of 'x' sent once a
// line came, then a clean close. "garbage PORT CERT KEY N": per connection,
// N random bytes straight onto the TCP stream once a line came, and the
// connection held. "silent PORT": accepts TCP and says nothing. "records
// PORT CERT KEY": one TLS connection, the length of each record received
// printed as "record N".
constexpr const char *kPeer = R"PY(
import os, socket, ssl, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", port))
l.listen(4)
print("ready", flush=True)
if mode == "silent":
    held = []
    while True:
        c, _ = l.accept()
        held.append(c)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
if mode == "garbage":
    held = []
    while True:
        s = ctx.wrap_socket(l.accept()[0], server_side=True)
        s.recv(100)
        os.write(s.fileno(), os.urandom(int(sys.argv[5])))
        held.append(s)
c, _ = l.accept()
s = ctx.wrap_socket(c, server_side=True)
if mode == "records":
    while True:
        b = s.recv(4096)
        if not b:
            break
        print("record", len(b), flush=True)
    time.sleep(5)
s.recv(100)
s.sendall(b"x" * int(sys.argv[5]))
time.sleep(0.5)
s.unwrap()
s.close()
time.sleep(5)
)PY";

class AtSslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = std::make_unique<testsupport::Certs>(tmp_.path());
    ASSERT_TRUE(certs_->ok) << testsupport::read_file(tmp_.path() + "/certs.log");
    net_ = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, files_);
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    // On the wildcard address: the TUN device, and 10.64.0.1 with it, goes
    // with the image at a restart and comes back with the next boot, and a
    // socket bound to the address itself (--bind-dynamic) is closed and
    // opened again some time after; a dial in between found no name.
    spawn("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
          "--listen-address=10.64.0.1 --local=/test/ "
          "--host-record=server.test,10.64.0.1 --host-record=other.test,10.64.0.1");
    // The cases dial server.test: a name asked before dnsmasq listens fails
    // the dial (a loaded host starts it late).
    ASSERT_TRUE(net_->ns().wait_listening("0.0.0.0:53", true)) << "dnsmasq did not start";
    open_pty();
  }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }
  void open_pty() {
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(at("AT\r", 500), "OK")) {
    }
    ASSERT_TRUE(has(at("AT+CMEE=1\r"), "OK"));
  }
  pid_t spawn(const std::string &cmd, const std::string &log = "/dev/null") {
    const pid_t p = net_->ns().spawn(cmd, log);
    spawned_.push_back(p);
    return p;
  }
  // openssl s_server -rev on port with the certificate's files; its log.
  std::string s_server(int port, const std::string &cert, const std::string &extra = "") {
    const std::string log = tmp_.path() + "/srv" + std::to_string(port) + ".log";
    spawn("openssl s_server -quiet -rev -accept " + std::to_string(port) + " -cert " + certs_->path(cert + ".pem") +
              " -key " + certs_->path(cert + ".key") + " " + extra,
          log);
    wait_listening(port);
    return log;
  }
  // Starts the python peer; its log.
  std::string peer(const std::string &args) {
    const std::string script = tmp_.path() + "/peer.py";
    testsupport::write_host(script, kPeer);
    const std::string log = tmp_.path() + "/peer.log";
    spawn("/usr/bin/python3 " + script + " " + args, log);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !has(testsupport::read_file(log), "ready"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return log;
  }
  void wait_listening(int port) {
    if (!net_->ns().wait_listening(":" + std::to_string(port))) ADD_FAILURE() << "nothing listens on port " << port;
  }

  std::string at(const std::string &line, int timeout_ms = 15000) { return pty_->command_final(line, timeout_ms); }
  // The line's reply must hold want; a reply without it comes with the
  // console's lines of the SSL engine, the name service and the key store.
  void expect(const std::string &line, const std::string &want, int timeout_ms = 15000) {
    const std::string r = at(line, timeout_ms);
    EXPECT_TRUE(has(r, want)) << line << " -> " << r << "\nconsole:\n" << console_clues();
  }
  std::string console_clues() const {
    return testsupport::last_bytes(
        testsupport::lines_with(testsupport::read_file(net_->state() + "/console.log"),
                                {"ssl", "SSL", "tls", "TLS", "dns", "DNS", "Morvane", "tee]", "key", "Key", "cert"}),
        8000);
  }
  void sgact() {
    const std::string r = at("AT#SGACT=1,1\r", 30000);
    ASSERT_TRUE(has(r, "#SGACT: 10.64.0.2\r\n") && has(r, "OK")) << r;
  }
  // Writes data after the prompt of a command that announced its size.
  std::string prompt(const std::string &line, const std::string &data, int timeout_ms = 15000) {
    pty_->clear();
    pty_->send(line);
    if (!pty_->read_until("> ", 5000)) return pty_->got();
    pty_->send(data);
    return wait_final(timeout_ms);
  }
  std::string wait_final(int timeout_ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string &g = pty_->got();
      const size_t e = g.find("ERROR");
      if (has(g, "\r\nOK\r\n") || (e != std::string::npos && g.find("\r\n", e) != std::string::npos)) break;
      pty_->drain(5);
    }
    return pty_->got();
  }
  void store(int index, int type, const std::string &file) {
    const std::string pem = certs_->text(file);
    const std::string r =
        prompt("AT#SSLSECDATA=" + std::to_string(index) + ",1," + std::to_string(type) + "," +
                   std::to_string(pem.size()) + "\r",
               pem + "\x1a");
    ASSERT_TRUE(has(r, "\r\nOK\r\n")) << file << ": " << r;
  }
  // SSL ID 1 enabled with the CA stored and checked against server.test.
  void setup_id1(const std::string &ca = "ca.pem") {
    sgact();
    expect("AT#SSLEN=1,1\r", "\r\nOK\r\n");
    store(1, 1, ca);
    expect("AT#SSLSECCFG2=1,4,1,1,0\r", "\r\nOK\r\n");
  }
  // Dials in online mode: true once CONNECT came.
  bool dial_online(const std::string &line) {
    pty_->clear();
    pty_->send(line);
    return pty_->read_until("CONNECT\r\n", 30000);
  }
  // Escape: a second of silence, +++, a second of silence.
  std::string escape() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    pty_->clear();
    pty_->send("+++");
    return wait_final(10000);
  }

  // Files laid into the module's file system before the boot.
  std::vector<std::pair<std::string, std::string>> files_;
  testsupport::TempDir tmp_{"atssl_"};
  std::unique_ptr<testsupport::Certs> certs_;
  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> pty_;
  std::vector<pid_t> spawned_;
};

TEST_F(AtSslTest, OnlineAndCommandModeAgainstTheServerAndTheSettingsAfterARestart) {
  // The name sent must be the server's (SNI), or the server refuses.
  const std::string log = s_server(4433, "server",
                                   "-servername server.test -servername_fatal -cert2 " + certs_->path("server.pem") +
                                       " -key2 " + certs_->path("server.key"));
  setup_id1();
  expect("AT#SSLSECCFG=1,0,1\r", "\r\nOK\r\n");
  expect("AT#SSLCFG=1,1,300,90,100,5,1\r", "\r\nOK\r\n");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4433,\"server.test\",0,0\r")) << pty_->got() << testsupport::read_file(log);
  std::string r;
  pty_->clear();
  pty_->send("hello secure world\n");
  EXPECT_TRUE(pty_->read_until("dlrow eruces olleh\n", 10000)) << pty_->got();
  EXPECT_TRUE(has(escape(), "\r\nOK\r\n")) << pty_->got();
  r = at("AT#SSLI=1\r");
  EXPECT_TRUE(has(r, "#SSLI: 1,19,19,0,")) << r;
  expect("AT#SSLS=1\r", "#SSLS: 1,2,0\r\n");
  pty_->clear();
  pty_->send("AT#SSLO=1\r");
  ASSERT_TRUE(pty_->read_until("CONNECT\r\n", 10000)) << pty_->got();
  pty_->send("again\n");
  EXPECT_TRUE(pty_->read_until("niaga", 10000)) << pty_->got();
  EXPECT_TRUE(has(escape(), "\r\nOK\r\n")) << pty_->got();

  // Command mode: the reply is announced, then read.
  r = prompt("AT#SSLSEND=1\r", "abcdefghijklmnopqr\n\x1a");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_TRUE(pty_->read_until("SSLSRING: 1,19", 10000)) << pty_->got();
  r = at("AT#SSLRECV=1,100\r");
  EXPECT_TRUE(has(r, "#SSLRECV: 19\r\nrqponmlkjihgfedcba\n")) << r;
  r = prompt("AT#SSLSENDEXT=1,4\r", "w\x1a\x1b\n");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_TRUE(pty_->read_until("SSLSRING: 1,4", 10000)) << pty_->got();
  expect("AT#SSLH=1\r", "\r\nOK\r\n");
  expect("AT#SSLS=1\r", "#SSLS: 1,1\r\n");

  // The same state after a restart: the settings and the connection.
  pty_.reset();
  ASSERT_TRUE(net_->restart());
  ASSERT_TRUE(net_->wait_address(0, "10.64.0.2"));
  open_pty();
  expect("AT#SSLEN?\r", "#SSLEN: 1,1\r\n");
  expect("AT#SSLCFG?\r", "#SSLCFG: 1,1,300,90,100,5,1,0,0,0,0,0\r\n");
  expect("AT#SSLSECCFG?\r", "#SSLSECCFG: 1,0,1\r\n");
  expect("AT#SSLSECCFG2?\r", "#SSLSECCFG2: 1,4,1,1,0,3\r\n");
  expect("AT#SSLSECDATA?\r", "#SSLSECDATA: 1,0,1,0,,0\r\n");
  sgact();
  s_server(4434, "server");
  expect("AT#SSLD=1,4434,\"server.test\",0\r", "\r\nOK\r\n", 30000);
  expect("AT#SSLH=1\r", "\r\nOK\r\n");
}

// A client certificate and key stored with #SSLSECDATA (types 0 and 2)
// against a server that demands one, before and after a restart: the key
// file "KeyBlob" holds the key master's blob ("DKMK" and a zero format
// word), so the key read back after the restart opened under the key
// master. The blob is the firmware's: presented by teetest, a caller of its
// own, it is refused (-33) and the image goes on.
TEST_F(AtSslTest, TheStoredClientKeyHandshakesBeforeAndAfterARestart) {
  const std::string ca = " -Verify 1 -CAfile " + certs_->path("ca.pem");
  s_server(4491, "server", "-tls1_2" + ca);
  s_server(4492, "server", "-tls1_3" + ca);
  setup_id1();
  store(1, 0, "client.pem");
  store(1, 2, "client.key");
  expect("AT#SSLSECCFG=1,0,2\r", "\r\nOK\r\n");
  auto handshake = [&](int port) {
    SCOPED_TRACE(port);
    expect("AT#SSLD=1," + std::to_string(port) + ",\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
    const std::string r = prompt("AT#SSLSEND=1\r", "ping\n\x1a");
    EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
    const std::string got = at("AT#SSLRECV=1,100,50\r");  // waits up to 5 s for the reply
    EXPECT_TRUE(has(got, "#SSLRECV: 5\r\ngnip\n")) << got;
    expect("AT#SSLH=1\r", "\r\nOK\r\n");
  };
  handshake(4491);
  handshake(4492);
  pty_.reset();
  testsupport::write_host(tmp_.path() + "/teetest_on", "1");
  ASSERT_TRUE(net_->restart({"put", tmp_.path() + "/teetest_on", "/nv/item_files/test/teetest", "cat",
                             ATSSL_DIR "/KeyBlob"}));
  const std::string blob = net_->last_fsput().out;
  EXPECT_EQ(std::string("DKMK\0\0\0\0", 8), blob.substr(0, 8));
  EXPECT_EQ(427u, blob.size()) << "a whole AES-256 blob, so its refusal below is the caller's";
  std::string blob_hex;
  for (unsigned char c : blob) blob_hex += "0123456789abcdef"[c >> 4], blob_hex += "0123456789abcdef"[c & 15];
  for (const std::string &req : {"3 1024 " + blob_hex, "5 512 00000000 " + blob_hex + " a0 00"}) {
    const std::string out = net_->diag_output("teetest km " + req);
    EXPECT_NE(std::string::npos, out.find("\"result\": -33")) << req.substr(0, 8) << ": " << out;
  }
  ASSERT_TRUE(net_->wait_address(0, "10.64.0.2"));
  SCOPED_TRACE("after the restart");
  open_pty();
  sgact();
  handshake(4491);
  handshake(4492);
}

// Seconds of CPU a process has used, user and system.
double cpu_seconds(pid_t pid) {
  const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// An escape while the port cannot send (the host holds its RTS off with
// the server's answers queued on the port) waits for the port's room
// without work: no OK while held, the image idle meanwhile, and the OK
// once the host takes the bytes again.
TEST_F(AtSslTest, AnEscapeWaitsForThePortToDrainWithoutSpinning) {
  s_server(4435, "server");
  setup_id1();
  expect("AT&K3\r", "\r\nOK\r\n");
  expect("AT#SSLSECCFG=1,0,1\r", "\r\nOK\r\n");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4435,\"server.test\",0,0\r")) << pty_->got();
  pty_->send("ready\n");
  ASSERT_TRUE(pty_->read_until("ydaer\n", 10000)) << pty_->got();
  net_->img().command("uart 1 cts 0");
  for (int i = 0; i < 20; i++) pty_->send(std::string(100, char('a' + i % 26)) + "\n");
  // The guard time before the escape counts from the last byte on the
  // wire: 2,020 bytes take 175 ms at 115200.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  pty_->clear();
  pty_->send("+++");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the guard time after it
  const pid_t pid = net_->img().pid();
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = cpu_seconds(pid) - before;
  EXPECT_FALSE(has(pty_->got(), "OK")) << pty_->got();
  // A suspend that reposts itself keeps a core busy the whole time.
  EXPECT_LT(used, 0.5) << "CPU seconds while the escape waited";
  net_->img().command("uart 1 cts 1");
  EXPECT_TRUE(has(wait_final(15000), "\r\nOK\r\n")) << pty_->got();
  expect("AT#SSLS=1\r", "#SSLS: 1,2,0\r\n");
}

TEST_F(AtSslTest, SuitesVersionsAndTheClientCertificate) {
  s_server(4441, "server", "-tls1_2");
  s_server(4442, "server", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256");
  s_server(4443, "server", "-tls1_2 -Verify 1 -CAfile " + certs_->path("ca.pem"));
  s_server(4444, "server", "-tls1_3 -servername server.test -servername_fatal -cert2 " + certs_->path("server.pem") + " -key2 " + certs_->path("server.key"));
  setup_id1();
  store(1, 0, "client.pem");
  store(1, 2, "client.key");
  struct Case {
    const char *seccfg, *seccfg2;
    int port;
  } cases[] = {
      {"AT#SSLSECCFG=1,0,1\r", "AT#SSLSECCFG2=1,3,1,1,0\r", 4441},       // the server picks from the offer
      {"AT#SSLSECCFG=1,0xC02F,1\r", "AT#SSLSECCFG2=1,4,1,1,0\r", 4442},  // one suite: TLS 1.2
      {"AT#SSLSECCFG=1,0,2\r", "AT#SSLSECCFG2=1,3,1,1,0\r", 4443},       // client certificate
      {"AT#SSLSECCFG=1,0,1\r", "AT#SSLSECCFG2=1,4,1,1,0\r", 4444},       // TLS 1.3
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    expect(c.seccfg, "\r\nOK\r\n");
    expect(c.seccfg2, "\r\nOK\r\n");
    expect("AT#SSLD=1," + std::to_string(c.port) + ",\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
    std::string r = prompt("AT#SSLSEND=1\r", "ping\n\x1a");
    EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = at("AT#SSLRECV=1,100,50\r");
    EXPECT_TRUE(has(r, "#SSLRECV: 5\r\ngnip\n")) << r;
    expect("AT#SSLH=1\r", "\r\nOK\r\n");
  }
  // The key is never shown: its MD5 digest is.
  const std::string r = at("AT#SSLSECDATA=1,2,2\r");
  const size_t p = r.find("#SSLSECDATA: 1,2\r\n");
  ASSERT_NE(p, std::string::npos) << r;
  EXPECT_EQ(r.find("PRIVATE KEY"), std::string::npos) << r;
  const size_t ok = r.find("\r\nOK\r\n", p);
  EXPECT_EQ(ok - (p + std::string("#SSLSECDATA: 1,2\r\n").size()), 16u) << r;
}

// A second TLS stack (gnutls-serv echoes each line as it is) and an ECDSA
// server certificate under the same CA, over TLS 1.3 and one TLS 1.2
// ECDSA suite.
TEST_F(AtSslTest, AnotherServerStackAndAnEcdsaCertificate) {
  const std::string glog = tmp_.path() + "/gnutls.log";
  spawn("gnutls-serv --echo -p 4445 --x509certfile " + certs_->path("server.pem") + " --x509keyfile " +
            certs_->path("server.key"),
        glog);
  wait_listening(4445);
  s_server(4446, "ecserver", "-tls1_3");
  s_server(4447, "ecserver", "-tls1_2");
  setup_id1();
  struct Case {
    const char *seccfg;
    int port;
    const char *reply;
  } cases[] = {
      {"AT#SSLSECCFG=1,0,1\r", 4445, "#SSLRECV: 5\r\nping\n"},       // gnutls, its own choice
      {"AT#SSLSECCFG=1,0,1\r", 4446, "#SSLRECV: 5\r\ngnip\n"},       // ECDSA over TLS 1.3
      {"AT#SSLSECCFG=1,0xC02B,1\r", 4447, "#SSLRECV: 5\r\ngnip\n"},  // ECDHE-ECDSA over TLS 1.2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.port);
    expect(c.seccfg, "\r\nOK\r\n");
    expect("AT#SSLD=1," + std::to_string(c.port) + ",\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
    std::string r = prompt("AT#SSLSEND=1\r", "ping\n\x1a");
    EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = at("AT#SSLRECV=1,100,50\r");
    EXPECT_TRUE(has(r, c.reply)) << r << testsupport::read_file(glog);
    expect("AT#SSLH=1\r", "\r\nOK\r\n");
  }
}

// A modem that keeps the secure-socket application locked: enabling an SSL
// ID fails with 1003 and leaves it disabled, until the modem lets it go.
TEST_F(AtSslTest, ALockedModemRefusesTheEnable) {
  net_->img().command("modem applock ssl 1");
  ASSERT_TRUE(has(net_->img().command("modem applock"), "\"ssl_locked\":1")) << net_->img().command("modem applock");
  expect("AT#SSLEN=1,1\r", "+CME ERROR: 1003\r\n");
  expect("AT#SSLEN?\r", "#SSLEN: 1,0\r\n");
  net_->img().command("modem applock ssl 0");
  expect("AT#SSLEN=1,1\r", "\r\nOK\r\n");
  expect("AT#SSLEN?\r", "#SSLEN: 1,1\r\n");
}

TEST_F(AtSslTest, RingModeTwoPushesTheDataAndClosuresShowTheirCause) {
  s_server(4451, "server");
  setup_id1();
  expect("AT#SSLSECCFG=1,0,1\r", "\r\nOK\r\n");
  expect("AT#SSLCFG=1,1,300,90,100,50,2,2\r", "\r\nOK\r\n");
  expect("AT#SSLD=1,4451,\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
  const std::string line(1999, 'z');
  std::string r = prompt("AT#SSLSENDEXT=1,1000\r", line.substr(0, 1000));
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  r = prompt("AT#SSLSENDEXT=1,1000\r", line.substr(1000) + "\n");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_TRUE(pty_->read_until("SSLSRING: 1,700,", 20000)) << pty_->got().size();
  EXPECT_TRUE(has(pty_->got(), "SSLSRING: 1,1300," + std::string(1300, 'z'))) << pty_->got().substr(0, 200);
  expect("AT#SSLRECV=1,100\r", "+CME ERROR: 4\r\n");
  expect("AT#SSLH=1\r", "\r\nOK\r\n");

  // The server's close after its bytes: the bytes, then the cause 5.
  peer("close 4452 " + certs_->path("server.pem") + " " + certs_->path("server.key") + " 50");
  expect("AT#SSLCFG=1,1,300,90,100,50,0,2\r", "\r\nOK\r\n");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4452,\"server.test\",0,0\r")) << pty_->got();
  pty_->send("go\n");
  EXPECT_TRUE(pty_->read_until(std::string(50, 'x') + "\r\nNO CARRIER:SSL,1,5\r\n", 20000)) << pty_->got();

  // Inactivity for maxTo: the cause 2.
  expect("AT#SSLCFG=1,1,300,2,100,50,0,2\r", "\r\nOK\r\n");
  s_server(4453, "server");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4453,\"server.test\",0,0\r")) << pty_->got();
  EXPECT_TRUE(pty_->read_until("NO CARRIER:SSL,1,2\r\n", 20000)) << pty_->got();
  expect("AT#SSLS=1\r", "#SSLS: 1,1\r\n");
}

// A partial packet goes txTo after the host's last byte, whatever passes
// of the engine come between. With equalizeTx the transmit kick (every
// txTo) paces the packets: 310 bytes typed at once leave as 300, then the
// 10 at the kick after it, txTo after the 300 were taken; a byte typed
// half a txTo after that kick is a record of its own. A deadline restarted
// by the kick would hold the 10 a whole txTo longer and send them together
// with that byte. txTo is a second, so that half of it is a margin a
// loaded host keeps.
TEST_F(AtSslTest, APartialPacketGoesTxToAfterTheHostsLastByte) {
  const std::string log = peer("records 4454 " + certs_->path("server.pem") + " " + certs_->path("server.key"));
  setup_id1();
  expect("AT#SSLSECCFG=1,0,1\r", "\r\nOK\r\n");
  expect("AT#SSLCFG=1,1,300,90,100,10,0,0,1,1\r", "\r\nOK\r\n");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4454,\"server.test\",0,0\r")) << pty_->got();
  pty_->send(std::string(310, 'p'));
  const auto records = [&] { return testsupport::read_file(log); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end && !has(records(), "record 300\n"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(has(records(), "record 300\n")) << records();
  // The 10 are due at the next kick, txTo (1 s) after the 300 left; the
  // byte comes 500 ms after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pty_->send("q");
  const auto end2 = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end2 && !has(records(), "record 1\n") && !has(records(), "record 11\n"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(has(records(), "record 300\nrecord 10\nrecord 1\n")) << records();
  EXPECT_TRUE(has(escape(), "\r\nOK\r\n")) << pty_->got();
  expect("AT#SSLH=1\r", "\r\nOK\r\n");
}

// The default TLS 1.2 offer (cipher suite 0) reaches an ECDSA server and
// a DHE-only one with a 2,048-bit group, and refuses a 1,024-bit group.
TEST_F(AtSslTest, TheDefaultOfferReachesEcdsaAndRefusesASmallDhGroup) {
  ASSERT_EQ(net_->ns().run("openssl dhparam -out " + tmp_.path() + "/dh1024.pem 1024", nullptr, 60000), 0);
  s_server(4471, "ecserver", "-tls1_2");
  s_server(4472, "server", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256");
  s_server(4473, "server",
           "-tls1_2 -dhparam " + tmp_.path() + "/dh1024.pem -cipher DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0");
  setup_id1();
  expect("AT#SSLSECCFG=1,0,1\r", "\r\nOK\r\n");
  expect("AT#SSLSECCFG2=1,3,1,1,0\r", "\r\nOK\r\n");
  for (int port : {4471, 4472}) {
    SCOPED_TRACE(port);
    expect("AT#SSLD=1," + std::to_string(port) + ",\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
    const std::string r = prompt("AT#SSLSEND=1\r", "ping\n\x1a");
    EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    expect("AT#SSLRECV=1,100,50\r", "#SSLRECV: 5\r\ngnip\n");
    expect("AT#SSLH=1\r", "\r\nOK\r\n");
  }
  expect("AT#SSLD=1,4473,\"server.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
  expect("AT#SSLS=1\r", "#SSLS: 1,1\r\n");
}

// Bytes that are no TLS record end the session with a TLS error's cause,
// at once rather than after maxTo; and a server's close after more than
// the AT port holds comes after every byte, also at once.
TEST_F(AtSslTest, ASessionEndsOnGarbageAndOnACloseBehindItsData) {
  peer("garbage 4481 " + certs_->path("server.pem") + " " + certs_->path("server.key") + " 3000");
  setup_id1();
  expect("AT#SSLSECCFG=1,0,1\r", "\r\nOK\r\n");
  // maxTo 20 s, txTo 0 (the line goes at once), NoCarrierMode 2.
  expect("AT#SSLCFG=1,1,300,20,100,0,0,2\r", "\r\nOK\r\n");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4481,\"server.test\",0,0\r")) << pty_->got();
  auto t0 = std::chrono::steady_clock::now();
  pty_->send("go\n");
  EXPECT_TRUE(pty_->read_until("\r\nNO CARRIER:SSL,1,1\r\n", 20000)) << pty_->got();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  expect("AT#SSLS=1\r", "#SSLS: 1,1\r\n");
  // Command mode: the read that meets the garbage ends the session.
  expect("AT#SSLD=1,4481,\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
  EXPECT_TRUE(has(prompt("AT#SSLSEND=1\r", "go\n\x1a"), "\r\nOK\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expect("AT#SSLRECV=1,100,20\r", "+CME ERROR: 4\r\n");
  expect("AT#SSLS=1\r", "#SSLS: 1,1\r\n");

  // 20,000 bytes, five times what the port holds, then the close-notify.
  peer("close 4482 " + certs_->path("server.pem") + " " + certs_->path("server.key") + " 20000");
  wait_listening(4482);
  expect("AT#SSLCFG=1,1,300,90,100,0,0,2\r", "\r\nOK\r\n");
  ASSERT_TRUE(dial_online("AT#SSLD=1,4482,\"server.test\",0,0\r")) << pty_->got();
  pty_->clear();
  t0 = std::chrono::steady_clock::now();
  pty_->send("go\n");
  EXPECT_TRUE(pty_->read_until("\r\nNO CARRIER:SSL,1,5\r\n", 30000)) << pty_->got().size();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(pty_->got(), std::string(20000, 'x') + "\r\nNO CARRIER:SSL,1,5\r\n");
}

TEST_F(AtSslTest, RefusedServersAndConnectionsFailClosed) {
  s_server(4461, "server");
  s_server(4462, "other");
  s_server(4463, "expired");
  s_server(4464, "server", "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  peer("silent 4465");
  sgact();
  expect("AT#SSLEN=1,1\r", "\r\nOK\r\n");
  // No CA stored: nothing connects with the defaults.
  expect("AT#SSLD=1,4461,\"server.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
  store(1, 1, "ca2.pem");
  expect("AT#SSLSECCFG2=1,4,1,1,0\r", "\r\nOK\r\n");
  expect("AT#SSLD=1,4461,\"server.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
  store(1, 1, "ca.pem");
  struct Case {
    int port;
    const char *why;
  } refused[] = {{4462, "wrong host"}, {4463, "expired"}, {4464, "TLS 1.1"}};
  for (const Case &c : refused)
    expect("AT#SSLD=1," + std::to_string(c.port) + ",\"server.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
  // The same set-up connects to the right server.
  expect("AT#SSLD=1,4461,\"server.test\",0,1\r", "\r\nOK\r\n", 30000);
  expect("AT#SSLD=1,4461,\"server.test\",0,1\r", "+CME ERROR: 1002\r\n");  // already connected
  expect("AT#SSLH=1\r", "\r\nOK\r\n");
  expect("AT#SSLD=1,4461,\"nowhere.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
  // connTo 1 s against a listener that never answers the hello.
  expect("AT#SSLCFG=1,1,300,90,100,50,0,0,0,0,10\r", "\r\nOK\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  expect("AT#SSLD=1,4465,\"server.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  expect("AT#SGACT=1,0\r", "\r\nOK\r\n", 30000);
  expect("AT#SSLD=1,4461,\"server.test\",0,1\r", "+CME ERROR: 1002\r\n", 30000);
}

TEST_F(AtSslTest, RefusedFormsGetTheirErrorsAndTheImageKeepsRunning) {
  expect("AT#SSLCFG?\r", "+CME ERROR: 1000\r\n");
  expect("AT#SSLEN?\r", "#SSLEN: 1,0\r\n");
  expect("AT#SSLSECDATA?\r", "+CME ERROR: 1000\r\n");
  expect("AT#SSLD=1,4433,\"server.test\",0\r", "+CME ERROR: 1000\r\n");
  expect("AT#SSLEN=1,1\r", "\r\nOK\r\n");
  const std::string long_host(201, 'a');
  struct Case {
    std::string line, want;
  } cases[] = {
      {"AT#SSLEN=11,1\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLEN=1,2\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECCFG=1,0x1306,1\r", "+CME ERROR: 3\r\n"},
      {"AT#SSLSECCFG=1,0x0001,1\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECCFG=1,14,1\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECCFG=1,0x,1\r", "+CME ERROR: 3\r\n"},
      {"AT#SSLSECCFG=1,0\r", "+CME ERROR: 3\r\n"},
      {"AT#SSLSECCFG2=1,3,0,7,1\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECCFG2=1,3,0,1,1,4\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECCFG2=2,3,0\r", "+CME ERROR: 1000\r\n"},
      {"AT#SSLCFG=1,1,300,90,100,50,0,0,0,0,5\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLCFG=1,1,300,90,100,50,0,0,0,0,0,1\r", "+CME ERROR: 36\r\n"},
      {"AT#SSLCFG=1,1,1501,90,100,50\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECDATA=2,1,0,100\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECDATA=1,3,0,100\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECCA=1,1,1,100,1\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLD=1,0,\"server.test\",0\r", "\r\nERROR\r\n"},
      {"AT#SSLD=1,65536,\"server.test\",0\r", "\r\nERROR\r\n"},
      {"AT#SSLD=1,443,\"server.test\",1\r", "\r\nERROR\r\n"},
      {"AT#SSLD=11,443,\"server.test\",0\r", "\r\nERROR\r\n"},
      {"AT#SSLD=1,443,\"" + long_host + "\",0\r", "\r\nERROR\r\n"},
      {"AT#SSLD=1,443,\"server.test\",0\r", "+CME ERROR: 1002\r\n"},  // no #SGACT context
      {"AT#SSLH=1,1\r", "\r\nERROR\r\n"},
      {"AT#SSLO=1\r", "\r\nERROR\r\n"},
      {"AT#SSLSEND=1\r", "\r\nERROR\r\n"},
      {"AT#SSLRECV=1,100\r", "\r\nERROR\r\n"},
      {"AT#SSLI?\r", "+CME ERROR: 4\r\n"},
      {"AT#SSLSECDATA=1,2,1\r", "#SSLSECDATA: 1,1\r\nNo data stored\r\n"},
      {"AT#SSLH=1\r", "\r\nOK\r\n"},
      {"AT#SSLS=1\r", "#SSLS: 1,1\r\n"},
      {"AT#SSLS=2\r", "#SSLS: 2,0\r\n"},
  };
  for (const Case &c : cases) expect(c.line, c.want);
  // Prompt input: one byte over the size, a short one, and ESC.
  std::string r = prompt("AT#SSLSECDATA=1,1,1,10\r", std::string(11, 'c'));
  EXPECT_TRUE(has(r, "+CME ERROR: 3\r\n")) << r;
  r = prompt("AT#SSLSECDATA=1,1,1,10\r", std::string(9, 'c') + "\x1a");
  EXPECT_TRUE(has(r, "+CME ERROR: 4\r\n")) << r;
  r = prompt("AT#SSLSECDATA=1,1,1,10\r", "abc\x1b");
  EXPECT_TRUE(has(r, "+CME ERROR: 4\r\n")) << r;
  r = prompt("AT#SSLSECDATA=1,1,1,10\r", "abc\x08\x08\x08\x08\x08\x08\x08\x1a");
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;  // backspace is data here
  expect("AT#SSLSECDATA?\r", "#SSLSECDATA: 1,0,1,0,,0\r\n");
  expect("AT#SSLSECCFG=1,0x1301,1\r", "\r\nOK\r\n");
  expect("AT#SSLSECCFG?\r", "#SSLSECCFG: 1,0x1301,1\r\n");
  expect("AT#SSLSECCFG2=1,1,0\r", "\r\nOK\r\n");
  expect("AT#SSLSECCFG2?\r", "#SSLSECCFG2: 1,3,0,1,1,3\r\n");
  expect("AT#SSLCFG=1,1,0,90,100,50\r", "\r\nOK\r\n");
  expect("AT#SSLCFG?\r", "#SSLCFG: 1,1,300,90,100,50,0,0,0,0,0,0\r\n");
  expect("AT#SSLEN=1,0\r", "\r\nOK\r\n");
  expect("AT#SSLEN?\r", "#SSLEN: 1,0\r\n");
  expect("AT\r", "\r\nOK\r\n");
}

// Files an older image left: a short #SSLSECCFG2 record of SSL ID 2 (head,
// version 3, SNI 1), an oversized #SSLCFG record of SSL ID 1, SSL ID 5
// enabled.
class AtSslOldFilesTest : public AtSslTest {
 protected:
  AtSslOldFilesTest() {
    const std::string dir = ATSSL_DIR;
    files_ = {{dir + "/sslseccfg2_conf_02", std::string("\x01\x02\x03\x00\x01\x00", 6)},
              {dir + "/sslcfg_conf_01", std::string(30, '\x07')},
              {dir + "/sslen_conf_05", std::string("\x04\x05\x01\x00", 4)}};
  }
};

TEST_F(AtSslOldFilesTest, ShortFilesTakeDefaultsForWhatTheyLackAndBadOnesAreReplaced) {
  expect("AT#SSLEN?\r", "#SSLEN: 5,1\r\n");
  expect("AT#SSLEN=1,1\r", "\r\nOK\r\n");
  expect("AT#SSLEN=2,1\r", "\r\nOK\r\n");
  expect("AT#SSLSECCFG2?\r", "#SSLSECCFG2: 2,3,1,1,1,3\r\n");
  expect("AT#SSLCFG?\r", "#SSLCFG: 1,1,300,90,100,50,0,0,0,0,0,0\r\n");
}

}  // namespace
