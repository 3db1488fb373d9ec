// #NTP and #NTPCFG on UART1 of appsimage booted in a network namespace
// with the far end of rmnet_data0 a TUN device (Linux 10.64.0.1, the
// module 10.64.0.2): against chronyd run as an unprivileged server on its
// own port with an MD5 key, and against a small python server whose
// answers are malformed, late, of the wrong mode or from the wrong place;
// the settings kept across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "boot_and_type.h"
#include "host_pty.h"
#include "net_image.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;

constexpr int kChronyPort = 11123;
constexpr long kZoneSeconds = 47L * 900;  // -47 quarter hours: 11 h 45 min behind UTC
// 2030-01-01 00:00:00 UTC, the python server's fixed time.
constexpr long kFixedUnix = 1893456000L;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// The python server. MODE PORT [DELAY]: for every request it answers as
// the mode says, printing "ready" once it listens and one line per
// request. "bad": a good answer from
// another port and from another address, then answers of mode 3, leap 3,
// stratum 0, no transmit time and another originate time; "badthengood":
// the same, then a good one; "badmac": a good one with the MAC of another
// key; "late": a good one after DELAY seconds.
constexpr const char *kServer = R"PY(
import hashlib, socket, struct, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0
def sock(addr, p):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, p))
    return s
s, other, alien = sock("10.64.0.1", port), sock("10.64.0.1", port + 1), sock("10.64.0.5", port)
print("ready", flush=True)
def answer(req, leap=0, mode=4, stratum=2, tx=1893456000 + 2208988800, origin=None):
    m = bytearray(48)
    m[0] = (leap << 6) | (4 << 3) | mode
    m[1] = stratum
    m[24:32] = req[40:48] if origin is None else origin
    if tx:
        struct.pack_into(">II", m, 40, tx, 0x80000000)
    return bytes(m)
while True:
    req, peer = s.recvfrom(512)
    print(mode, len(req), flush=True)
    good = answer(req)
    if mode in ("bad", "badthengood"):
        other.sendto(good, peer)
        alien.sendto(good, peer)
        for bad in (answer(req, mode=3), answer(req, leap=3), answer(req, stratum=0), answer(req, tx=0),
                    answer(req, origin=b"\x01" * 8)):
            s.sendto(bad, peer)
        if mode == "badthengood":
            time.sleep(0.2)
            s.sendto(good, peer)
    elif mode == "badmac":
        s.sendto(good + struct.pack(">I", 5) + hashlib.md5(b"otherkey" + good).digest(), peer)
    elif mode == "late":
        time.sleep(delay)
        s.sendto(good, peer)
)PY";

class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_unique<NetImage>(
        std::vector<std::string>{"--rmnet0", "tun:tun0"},
        std::vector<std::pair<std::string, std::string>>{
            {"/settings/sntp/keys.txt", "# the key chronyd knows, and one it does not\n5 MD5 secretkey5\n6 MD5 wrongkey\n"}});
    ASSERT_TRUE(net_->ok()) << net_->why();
    ASSERT_TRUE(net_->wait_address(0, "10.64.0.2")) << net_->nettest("interface 0");
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_->img().command("uart 1 info"), "host"));
    ASSERT_TRUE(pty_->ok());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(at("AT\r", 500), "OK")) {
    }
    ASSERT_TRUE(has(at("AT+CMEE=1\r"), "OK"));
  }
  void TearDown() override {
    for (pid_t p : spawned_) testsupport::NetNamespace::stop(p);
  }

  std::string at(const std::string &line, int timeout_ms = 15000) { return pty_->command_final(line, timeout_ms); }
  void sgact() {
    const std::string r = at("AT#SGACT=1,1\r", 30000);
    ASSERT_TRUE(has(r, "#SGACT: 10.64.0.2\r\n") && has(r, "OK")) << r;
  }
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = net_->dir() + "/" + name;
    testsupport::write_host(path, text);
    return path;
  }
  pid_t spawn(const std::string &cmd, const std::string &log = "/dev/null") {
    const pid_t p = net_->ns().spawn(cmd, log);
    spawned_.push_back(p);
    return p;
  }
  void chronyd() {
    const std::string keys = write("chrony.keys", "5 MD5 secretkey5\n");
    ::chmod(keys.c_str(), 0600);
    const std::string cfg = write("chrony.conf", "port " + std::to_string(kChronyPort) +
                                                     "\nbindaddress 10.64.0.1\nallow all\nlocal stratum 8\n"
                                                     "keyfile " + keys + "\npidfile " + net_->dir() +
                                                     "/chronyd.pid\ncmdport 0\nbindcmdaddress /\n");
    spawn("chronyd -d -x -u root -f " + cfg, net_->dir() + "/chronyd.log");
    // Ready once it answers a plain request from Linux's side.
    const std::string probe = write("probe.py", R"PY(
import socket, sys, time
for i in range(100):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
    s.sendto(bytes([0x23]) + bytes(47), ("10.64.0.1", int(sys.argv[1])))
    try:
        s.recvfrom(100); print("ready"); break
    except OSError: time.sleep(0.1)
)PY");
    std::string out;
    net_->ns().run("/usr/bin/python3 " + probe + " " + std::to_string(kChronyPort), &out, 30000);
    ASSERT_TRUE(has(out, "ready")) << testsupport::read_host(net_->dir() + "/chronyd.log");
  }
  // The python server in MODE on PORT; its log's path.
  std::string server(const std::string &mode, int port, const std::string &delay = "") {
    static bool written = false;
    const std::string script = net_->dir() + "/server.py";
    if (!written) testsupport::write_host(script, kServer);
    written = true;
    net_->ns().run("ip addr add 10.64.0.5/32 dev tun0 2>/dev/null; true");
    const std::string log = net_->dir() + "/server" + std::to_string(port) + ".txt";
    spawn("/usr/bin/python3 " + script + " " + mode + " " + std::to_string(port) + " " + delay, log);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && !has(testsupport::read_host(log), "ready"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(has(testsupport::read_host(log), "ready")) << testsupport::read_host(log);
    return log;
  }
  // The seconds since 1970 of a "#NTP: yy/mm/dd, hh:mm:ss+tz" line, read as
  // UTC; -1 without one.
  static long line_time(const std::string &r) {
    const size_t p = r.find("#NTP: ");
    if (p == std::string::npos) return -1;
    std::tm t{};
    if (std::sscanf(r.c_str() + p, "#NTP: %d/%d/%d, %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec) != 6)
      return -1;
    t.tm_year += 100;
    t.tm_mon -= 1;
    return (long)timegm(&t);
  }
  // The module's time of day (base 1 of the time service, as the modem
  // was last told it): seconds since 1970.
  long module_time() {
    const std::string r = net_->img().command("modem time");
    const size_t p = r.find("\"bases\":[");
    if (p == std::string::npos) return -1;
    const size_t q = r.find(',', p);
    return std::atol(r.c_str() + q + 1) / 1000 + 315964800L;
  }

  std::unique_ptr<NetImage> net_;
  std::unique_ptr<HostPty> pty_;
  std::vector<pid_t> spawned_;
};

TEST_F(NtpTest, AgainstChronyd) {
  chronyd();
  EXPECT_TRUE(has(at("AT#NTP=10.64.0.1,11123\r"), "+CME ERROR: 30015\r\n")) << "no #SGACT context yet";
  sgact();
  for (const char *bad : {"AT#NTP=10.64.0.1,0\r", "AT#NTP=10.64.0.1,65536\r", "AT#NTP=10.64.0.1,11123,2\r",
                          "AT#NTP=10.64.0.1,11123,1,0\r", "AT#NTP=10.64.0.1,11123,1,11\r",
                          "AT#NTP=10.64.0.1,11123,1,10,49\r", "AT#NTP=10.64.0.1\r", "AT#NTP?\r", "AT#NTP\r"})
    EXPECT_TRUE(has(at(bad), "+CME ERROR: 3\r\n")) << bad;
  EXPECT_TRUE(has(at("AT#NTP=?\r"), "#NTP: 64,(1-65535),(0-1),(1-10),(-47-48)\r\n"));
  // The clock set 11 h 45 min behind UTC.
  std::string r = at("AT#NTP=10.64.0.1,11123,1,10,-47\r");
  ASSERT_TRUE(has(r, "+-47\r\n") && has(r, "\r\nOK\r\n")) << r;
  const long now = (long)std::time(nullptr);
  EXPECT_LE(std::labs(line_time(r) - (now - kZoneSeconds)), 5) << r;
  EXPECT_LE(std::labs(module_time() - (now - kZoneSeconds)), 5) << net_->img().command("modem time");
  // Authenticated with the key chronyd has.
  EXPECT_TRUE(has(at("AT#NTPCFG=1,1,5,\"keys.txt\"\r"), "\r\nOK\r\n"));
  r = at("AT#NTP=10.64.0.1,11123\r");
  EXPECT_TRUE(has(r, "+00\r\n") && has(r, "\r\nOK\r\n")) << r;
  EXPECT_LE(std::labs(line_time(r) - (long)std::time(nullptr)), 5) << r;
  // A key chronyd does not have: it does not answer.
  EXPECT_TRUE(has(at("AT#NTPCFG=1,1,6,\"keys.txt\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#NTP=10.64.0.1,11123,0,1\r"), "+CME ERROR: 30011\r\n"));
  EXPECT_TRUE(has(at("AT#NTPCFG=1,1,5,\"nokeys.txt\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#NTP=10.64.0.1,11123,0,1\r"), "+CME ERROR: 30031\r\n"));
  // No server on the port.
  EXPECT_TRUE(has(at("AT#NTPCFG=1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#NTP=10.64.0.1,11124,0,1\r"), "+CME ERROR: 30011\r\n"));
}

TEST_F(NtpTest, AnswersThatDoNotCountAreIgnored) {
  sgact();
  // Every bad answer is passed over: the query times out...
  const std::string bad = server("bad", 12000);
  EXPECT_TRUE(has(at("AT#NTP=10.64.0.1,12000,0,2\r"), "+CME ERROR: 30011\r\n"));
  EXPECT_TRUE(has(testsupport::read_host(bad), "bad 48")) << "the server was asked: " << testsupport::read_host(bad);
  // ...and the good answer after them counts.
  server("badthengood", 12010);
  std::string r = at("AT#NTP=10.64.0.1,12010,1,5,-47\r");
  EXPECT_TRUE(has(r, "#NTP: 29/12/31, 12:15:00+-47\r\n") && has(r, "\r\nOK\r\n")) << r;
  EXPECT_EQ(module_time() / 60, (kFixedUnix - kZoneSeconds) / 60) << net_->img().command("modem time");
  // A MAC of another key: authentication failed.
  server("badmac", 12020);
  EXPECT_TRUE(has(at("AT#NTPCFG=1,1,5,\"keys.txt\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at("AT#NTP=10.64.0.1,12020,0,2\r"), "+CME ERROR: 30030\r\n"));
  EXPECT_TRUE(has(at("AT#NTPCFG=1\r"), "\r\nOK\r\n"));
  // An answer after the limit: the command answers once, with the time-out.
  server("late", 12030, "2.5");
  r = at("AT#NTP=10.64.0.1,12030,0,1\r");
  EXPECT_TRUE(has(r, "+CME ERROR: 30011\r\n")) << r;
  pty_->clear();
  pty_->drain(3000);
  EXPECT_EQ(pty_->got(), "") << "a second answer";
  EXPECT_TRUE(has(at("AT\r"), "\r\nOK\r\n"));
}

using testsupport::boot_and_type;

TEST(SystemNtpSettings, KeptAcrossARestartAndABadFileIgnored) {
  testsupport::TempDir tmp("ntp_settings_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  EXPECT_TRUE(has(boot_and_type(state, {"AT#NTPCFG=1,1,5,\"keys.txt\"\r", "AT#NTPCFG?\r"}),
                  "#NTPCFG: 1,1,5,keys.txt\r\n"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#NTPCFG?\r"}), "#NTPCFG: 1,1,5,keys.txt\r\n"));
  // The cid alone turns authentication off, and that is kept too.
  EXPECT_TRUE(has(boot_and_type(state, {"AT#NTPCFG=2\r", "AT#NTPCFG=3,1\r", "AT#NTPCFG?\r"}), "#NTPCFG: 2,0\r\n"));
  EXPECT_TRUE(has(boot_and_type(state, {"AT#NTPCFG?\r"}), "#NTPCFG: 2,0\r\n"));
  // A file with cid 9 is not taken.
  const std::string host = tmp.path() + "/bad.cfg";
  testsupport::write_host(host, "9,1,5,\"keys.txt\"");
  ASSERT_EQ(testsupport::run_fsput(FSPUT_PATH, tmp.path(), {"--state", state, "put", host, "/settings/sntp/ntp.cfg"}).code,
            0);
  EXPECT_TRUE(has(boot_and_type(state, {"AT#NTPCFG?\r"}), "#NTPCFG: 1,0\r\n"));
}

}  // namespace
