// The #HTTP commands typed on UART1 of the in-process image against a real
// HTTP server (http_peer.py) in the test's own network namespace: the
// profile settings and their file, requests without and with a body,
// bodies whole, in portions and chunked, Basic authentication, and a table
// of faulty and odd server answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <chrono>
#include <sys/stat.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "at_test_commands.h"
#include "athttp.h"
#include "ftpbed.h"
#include "resource_counts.h"
#include "ymra_fs.h"

namespace {

using ftptest::has;

// "#THCFG=<n>": profile n's file as stored: "#THCFG: <size>,<server>,<port>,<pkt>".
void thcfg(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  char path[64];
  athttp_utils_generate_path((uint32_t)(r->params[0][0] - '0'), path, 63);
  uint8_t bytes[ATHTTP_CFG_BYTES + 8] = {};
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  const int32_t n = fd >= 0 ? ymra_fs_read(fd, bytes, sizeof bytes) : -1;
  if (fd >= 0) ymra_fs_close(fd);
  ATHTTP_cfg c{};
  athttp_cfg_decode(bytes, &c);
  char line[160];
  std::snprintf(line, sizeof line, "#THCFG: %d,%s,%u,%u", (int)n, c.server, (unsigned)c.port, (unsigned)c.pkt);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

class HttpBed {
 public:
  // With tls, the server also speaks TLS on 8443 with a certificate for
  // "server.test" (a test CA's), and names resolve on 10.64.0.1.
  explicit HttpBed(bool tls = false)
      : certs_(tls ? std::make_unique<testsupport::Certs>(root_.path()) : nullptr),
        at([] {
          attest::register_on_own_task("#THCFG", thcfg);
          attest::register_on_own_task("#TFOTA", ftptest::tfota);
          attest::register_on_own_task("#TRES", testsupport::tres);
        }),
        peer_("/usr/bin/python3 " HTTP_PEER " " + root_.path() +
                  (tls ? " " + certs_->path("server.pem") + " " + certs_->path("server.key") : ""),
              root_.path() + ".log") {
    if (tls)
      dns_ = std::make_unique<testsupport::Peer>(
          "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
          "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ "
          "--host-record=server.test,10.64.0.1 --host-record=other.test,10.64.0.1",
          root_.path() + ".dns.log");
  }

  // A command whose prompt "> " takes data.
  std::string prompt(const std::string &line, const std::string &data) {
    at.send(line);
    const std::string head = at.expect("> ", 10000);
    if (!has(head, "> ")) return "<no prompt: " + head + ">";
    return at.command(data, 15000);
  }
  std::string cert(const std::string &name) const { return certs_->text(name); }
  std::string cert_path(const std::string &name) const { return certs_->path(name); }

  // SSL ID 1 checking servers against the bed's CA with the #SSLSECCFG2
  // version (4 TLS 1.3, 3 TLS 1.2; set while #SSLEN holds the ID), with
  // or without the check of the server's name, then profile 1 on
  // host:port over TLS. True when every line answered OK.
  bool tls_profile(const std::string &host, int port, int version = 4, bool skip_host_check = false) {
    const std::string ca = cert("ca.pem");
    at.command("AT#HTTPCFG=1,,,,,,0\r");  // gives SSL ID 1 back when the profile holds it
    return has(at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n") &&
           (!skip_host_check || has(at.command("AT#SSLCFG=1,1,300,90,100,50,0,0,1\r"), "\r\nOK\r\n")) &&
           has(prompt("AT#SSLSECDATA=1,1,1," + std::to_string(ca.size()) + "\r", ca + "\x1a"), "\r\nOK\r\n") &&
           has(at.command("AT#SSLSECCFG2=1," + std::to_string(version) + ",1,1,0\r"), "\r\nOK\r\n") &&
           has(at.command("AT#SSLEN=1,0\r"), "\r\nOK\r\n") &&
           has(at.command("AT#HTTPCFG=1,\"" + host + "\"," + std::to_string(port) + ",0,,,1,10\r"), "\r\nOK\r\n");
  }

  // The context up and profile 0 on the server: true when both answered OK.
  bool open() {
    at.command("AT+CMEE=1\r");
    at.command("AT+IPR=921600\r", 10000);
    if (!peer_.wait_output("listening")) return false;
    if (!has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n")) return false;
    return has(at.command("AT#HTTPCFG=0,\"10.64.0.1\",8080,0,,,0,10\r"), "\r\nOK\r\n");
  }

  // A request's answer up to its #HTTPRING line (or whatever came).
  std::string ring(const std::string &line) {
    const std::string ok = at.command(line, 20000);
    if (!has(ok, "\r\nOK\r\n")) return "<" + ok + ">";
    return at.expect("\r\n", 20000) + at.expect("\r\n", 20000);
  }

  // #HTTPRCV's body: what came between the prompt and the final result;
  // the result is left in *result.
  std::string body(const std::string &line, std::string *result = nullptr, int timeout_ms = 30000) {
    at.send(line);
    const std::string head = at.expect("\r\n<<<", 20000);
    if (!has(head, "\r\n<<<")) return "<no prompt: " + head + ">";
    std::string rest = at.command("", timeout_ms);
    size_t end = rest.rfind("\r\nOK\r\n");
    if (end == std::string::npos) end = rest.rfind("\r\n+CME ERROR");
    if (end == std::string::npos) return "<no result: " + rest + ">";
    if (result) *result = rest.substr(end);
    return rest.substr(0, end);
  }

  std::string file(const std::string &name) const { return testsupport::read_file(root_.path() + "/" + name); }
  const std::string &root() const { return root_.path(); }
  void put_file(const std::string &name, const std::string &bytes) const {
    testsupport::write_file(root_.path() + "/" + name, bytes);
  }
  bool exists(const std::string &name) const {
    std::FILE *f = std::fopen((root_.path() + "/" + name).c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
  }

 private:
  ftptest::TunLink tun_;
  testsupport::TempDir root_{"athttp_"};
  std::unique_ptr<testsupport::Certs> certs_;

 public:
  attest::AtPty at;

 private:
  testsupport::Peer peer_;
  std::unique_ptr<testsupport::Peer> dns_;
};

// Settings and refusals that need no server: each line and its answer.
TEST(AtHttp, SettingsAndRefusalsWithoutAServer) {
  attest::AtPty at([] { attest::register_on_own_task("#THCFG", thcfg); });
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  const struct {
    const char *line, *answer;
  } cases[] = {
      {"AT#HTTPCFG=?\r", "#HTTPCFG: (0-2),63,(1-65535),(0,1),50,250,(0,1),(1-65535),(1-6),(0-1500),(0),(0)\r\n"},
      {"AT#HTTPCFG?\r", "#HTTPCFG: 0,\"\",80,0,\"\",\"******\",0,120,1,300,0,0\r\n"},
      {"AT#HTTPCFG?\r", "#HTTPCFG: 2,\"\",9978,0,\"\",\"******\",0,120,1,300,0,0\r\n"},
      {"AT#HTTPCFG=0,\"example.test\",8080,1,\"u\",\"topsecret\",0,30,1,1000\r", "\r\nOK\r\n"},
      {"AT#HTTPCFG?\r", "#HTTPCFG: 0,\"example.test\",8080,1,\"u\",\"******\",0,30,1,1000,0,0\r\n"},
      {"AT#THCFG=0\r", "#THCFG: 378,example.test,8080,1000\r\n"},
      {"AT#HTTPCFG=0,,,,,,,,,0\r", "\r\nOK\r\n"},
      {"AT#HTTPCFG?\r", "#HTTPCFG: 0,\"example.test\",8080,1,\"u\",\"******\",0,30,1,300,0,0\r\n"},
      {"AT#HTTPCFG=3\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=a\r", "+CME ERROR: 3"},
      {"AT#HTTPCFG=0,,0\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=0,,,2\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=0,,,,,,,,7\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=0,,,,,,,,,1501\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=0,,,,,,,,,,1\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=0,\"a\"b\"\r", "+CME ERROR: 3"},
      // The last failing check is the one reported (checks run backwards).
      {"AT#HTTPCFG=5,,,,,,,,,2000\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG=0,\"x\",,,,,,0\r", "+CME ERROR: 36"},
      {"AT#HTTPCFG?\r", "#HTTPCFG: 0,\"example.test\",8080,1,\"u\",\"******\",0,30,1,300,0,0\r\n"},
      {"AT#HTTPCFG=0\r", "\r\nOK\r\n"},
      {"AT#THCFG=0\r", "#THCFG: 378,,80,300\r\n"},
      {"AT#HTTPQRY=?\r", "#HTTPQRY: (0-2),(0-2),200,100\r\n"},
      {"AT#HTTPSND=?\r", "#HTTPSND: (0-2),(0,1),200,(0-4294967295),102,100\r\n"},
      {"AT#HTTPRCV=?\r", "#HTTPRCV: (0-2),(0,64-1500)\r\n"},
      {"AT#HTTPRCVOTA=?\r", "#HTTPRCVOTA: (0-2),(0,1)\r\n"},
      {"AT#HTTPQRY=0,3,\"/\"\r", "+CME ERROR: 36"},
      {"AT#HTTPQRY=0,0\r", "+CME ERROR: 4"},
      {"AT#HTTPQRY=0,0,\"/\"\r", "+CME ERROR: 556"},  // no context up
      {"AT#HTTPSND=0,1,\"/\",5,\"1\"\r", "+CME ERROR: 3"},
      {"AT#HTTPSND=0,0,\"/\",4294967296\r", "+CME ERROR: 3"},
      {"AT#HTTPRCV=0,63\r", "+CME ERROR: 36"},
      {"AT#HTTPRCV=0,1501\r", "+CME ERROR: 36"},
      {"AT#HTTPRCV=0\r", "+CME ERROR: 3"},  // no exchange
      {"AT#HTTPRCVOTA=0,2\r", "+CME ERROR: 36"},
      {"AT#HTTPRCVOTA=0\r", "+CME ERROR: 3"},
  };
  for (const auto &c : cases) EXPECT_TRUE(has(at.command(c.line), c.answer)) << c.line;
}

std::string random_bytes(size_t n, unsigned seed) { return ftptest::random_bytes(n, seed); }

TEST(AtHttp, GetHeadPutPostAndDeleteAgainstARealServer) {
  HttpBed bed;
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  const std::string data = random_bytes(100000, 7);
  bed.put_file("f.bin", data);

  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/f.bin\"\r"), "#HTTPRING: 0,200,\"application/octet-stream\",100000"));
  std::string result;
  EXPECT_EQ(bed.body("AT#HTTPRCV=0\r", &result), data);
  EXPECT_TRUE(has(result, "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.file("last_head.txt"), "GET /f.bin HTTP/1.1\r\nConnection: close\r\nHost: 10.64.0.1:8080"));

  // A 250-byte body in portions of 100: OK three times; the exchange then ends.
  const std::string small = random_bytes(250, 8);
  bed.put_file("p.bin", small);
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/p.bin\"\r"), "#HTTPRING: 0,200,\"application/octet-stream\",250"));
  std::string portions;
  for (int k = 0; k < 3; k++) portions += bed.body("AT#HTTPRCV=0,100\r");
  EXPECT_EQ(portions, small);
  EXPECT_TRUE(has(bed.at.command("AT#HTTPRCV=0,100\r"), "+CME ERROR: 3"));

  // HEAD: length 0 and no type; the head lines are read with #HTTPRCV.
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,1,\"/f.bin\"\r"), "#HTTPRING: 0,200,\"\",0"));
  EXPECT_TRUE(has(bed.body("AT#HTTPRCV=0\r"), "Content-Length: 100000\r\n"));

  // PUT with a body typed after the prompt, and bytes beyond its length dropped.
  const std::string upload = random_bytes(3000, 9);
  bed.at.send("AT#HTTPSND=0,1,\"/u.bin\",3000\r");
  EXPECT_TRUE(has(bed.at.expect("\r\n>>>", 20000), "\r\n>>>"));
  bed.at.send(upload + "extra");
  EXPECT_TRUE(has(bed.at.command("", 20000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.expect("\r\n", 20000) + bed.at.expect("\r\n", 20000), "#HTTPRING: 0,201,\"text/plain\",0"));
  EXPECT_EQ(bed.file("u.bin"), upload);

  // POST with a type index: the Content-Type line, the echo.
  bed.at.send("AT#HTTPSND=0,0,\"/echo\",5,\"3:boundary=x\",\"X-A: 1>>X-B: 2>>\"\r");
  EXPECT_TRUE(has(bed.at.expect("\r\n>>>", 20000), "\r\n>>>"));
  bed.at.send("hello");
  EXPECT_TRUE(has(bed.at.command("", 20000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.expect("\r\n", 20000) + bed.at.expect("\r\n", 20000), "#HTTPRING: 0,200,\"text/plain\",5"));
  const std::string head = bed.file("last_head.txt");
  EXPECT_TRUE(has(head, "\r\nContent-Type: multipart/form-data; boundary=x\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 5")) << head;
  EXPECT_EQ(bed.body("AT#HTTPRCV=0\r"), "hello");

  // POST of no bytes: OK without a prompt.
  EXPECT_TRUE(has(bed.ring("AT#HTTPSND=0,0,\"/echo\",0\r"), "#HTTPRING: 0,200,\"text/plain\",0"));

  // A second request after #HTTPRING replaces the first exchange.
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,2,\"/f.bin\"\r"), "#HTTPRING: 0,200,"));
  EXPECT_FALSE(bed.exists("f.bin"));
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,2,\"/f.bin\"\r"), "#HTTPRING: 0,404,"));
}

// Ordinary exchanges one after another (LONG_RUN_CYCLES of them, 200 by
// default), each answered whole: after each the timer records and sockets
// are at once within the closing connection's own of what a first plain
// and a first TLS exchange left, and every tenth, once settled, nothing
// of the image's shared resources is held beyond it. Then a tenth as many
// over TLS, judged the same once the last connections have left
// TIME_WAIT (the module may close first when a body is whole, and
// TIME_WAIT holds a timer and the connection for 4 s). The TLS exchanges
// go by address with the name check off: a name lookup runs the file
// system on the exchange's task, and every task that does leaves its
// 4-byte file-system error slot behind when it ends.
TEST(AtHttp, ExchangesInARowLeaveNothingBehind) {
  using testsupport::ResourceCounts;
  constexpr int kTimeWaitMs = 4500;
  const int rounds = testsupport::long_run_cycles();
  HttpBed bed(true);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  ASSERT_TRUE(bed.tls_profile("10.64.0.1", 8443, 4, true));
  const std::string data = random_bytes(100, 5);
  bed.put_file("b.bin", data);
  auto exchange = [&](bool tls) {
    const std::string p = tls ? "1" : "0";
    const std::string cfg = tls ? "AT#HTTPCFG=1,\"10.64.0.1\",8443,0,,,1,10\r"
                                : "AT#HTTPCFG=0,\"10.64.0.1\",8080,0,,,0,10\r";
    std::string result;
    return has(bed.at.command(cfg), "\r\nOK\r\n") &&
           has(bed.ring("AT#HTTPQRY=" + p + ",0,\"/b.bin\"\r"),
               "#HTTPRING: " + p + ",200,\"application/octet-stream\",100") &&
           bed.body("AT#HTTPRCV=" + p + "\r", &result) == data && has(result, "\r\nOK\r\n");
  };
  ASSERT_TRUE(exchange(true));  // what a first exchange of each kind makes once stays
  ASSERT_TRUE(exchange(false));
  const ResourceCounts start = testsupport::stable_resources(bed.at);
  ASSERT_TRUE(start.read()) << "no #TRES answer";
  for (int k = 0; k < rounds; k++) {
    ASSERT_TRUE(exchange(false)) << "exchange " << k;
    ResourceCounts now = testsupport::read_resources(bed.at);
    ASSERT_LE(now.timers, start.timers + 2) << "after exchange " << k << ": " << now.text();
    ASSERT_LE(now.sockets, start.sockets + 1) << "after exchange " << k << ": " << now.text();
    if (k % 10 != 9 && k != rounds - 1) continue;
    now = testsupport::settle_resources(bed.at, start);
    ASSERT_TRUE(now.holds_no_more_than(start)) << "after exchange " << k << ": " << now.text() << "\nat the start: "
                                               << start.text();
  }
  for (int k = 0; k < rounds / 10; k++) ASSERT_TRUE(exchange(true)) << "TLS exchange " << k;
  const ResourceCounts now = testsupport::settle_resources(bed.at, start, kTimeWaitMs + 20000);
  EXPECT_TRUE(now.holds_no_more_than(start)) << "after the TLS exchanges: " << now.text() << "\nat the start: "
                                             << start.text();
}

// The body's size for the nginx road: seconds in a sanitizer build;
// ATHTTP_TEST_BYTES makes it larger (10485760 for the 10 MiB run, about
// two minutes over the port at 921600 bit/s).
size_t nginx_bytes() {
  const char *e = std::getenv("ATHTTP_TEST_BYTES");
  return e ? std::strtoul(e, nullptr, 10) : 200000;
}

// nginx on 10.64.0.1:8081 over the bed's folder: files as application
// octet streams, PUT and DELETE, "/moved" answered 301, "/private/"
// behind Basic authentication for user "u" with password "pw".
std::string nginx_for(const std::string &dir) {
  std::string hash;
  if (std::FILE *p = popen("openssl passwd -apr1 pw", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p)) hash = buf;
    pclose(p);
  }
  testsupport::write_file(dir + "/htpasswd", "u:" + hash);
  std::string conf = "user root root; daemon off; master_process off; pid " + dir + "/nginx.pid; error_log " + dir +
                     "/nginx.err;\nevents {}\nhttp { access_log off; default_type application/octet-stream;";
  for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string(" ") + t + "_temp_path " + dir + "/" + t + ";";
  conf += "\n server { listen 10.64.0.1:8081; root " + dir +
          "; location / { dav_methods PUT DELETE; create_full_put_path on; }"
          " location = /moved { return 301 /f.bin; }"
          " location /private/ { auth_basic \"test\"; auth_basic_user_file " + dir + "/htpasswd; } } }\n";
  testsupport::write_file(dir + "/nginx.conf", conf);
  ::mkdir((dir + "/private").c_str(), 0755);
  return "nginx -c " + dir + "/nginx.conf -p " + dir;
}

// The requests against nginx: a large body whole and in 1500-byte
// portions, HEAD, PUT, DELETE, a 301 with its head, and Basic
// authentication refused then accepted.
TEST(AtHttp, NginxServesLargeBodiesAndTheOtherMethods) {
  HttpBed bed;
  ASSERT_TRUE(bed.at.ok());
  const std::string data = random_bytes(nginx_bytes(), 17);
  bed.put_file("f.bin", data);
  testsupport::Peer nginx(nginx_for(bed.root()), bed.root() + "/nginx.out");
  ASSERT_TRUE(bed.open());
  ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=1,\"10.64.0.1\",8081,0,,,0,120,1\r"), "\r\nOK\r\n"));
  const std::string size = std::to_string(data.size());
  std::string ring;
  for (int i = 0; i < 50 && !has(ring, "#HTTPRING: 1,200,"); i++) {  // nginx may take a moment to listen
    ring = bed.ring("AT#HTTPQRY=1,0,\"/f.bin\"\r");
    if (!has(ring, "#HTTPRING: 1,200,")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(ring, "#HTTPRING: 1,200,\"application/octet-stream\"," + size))
      << ring << bed.file("nginx.err") << nginx.output();
  EXPECT_TRUE(bed.body("AT#HTTPRCV=1\r", nullptr, 300000) == data) << "the whole body, unchanged";

  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,0,\"/f.bin\"\r"), "#HTTPRING: 1,200,"));
  std::string portions;
  for (size_t k = 0; k < data.size() / 1500 + 1; k++) portions += bed.body("AT#HTTPRCV=1,1500\r");
  EXPECT_TRUE(portions == data) << portions.size();

  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,1,\"/f.bin\"\r"), "#HTTPRING: 1,200,\"\",0"));
  EXPECT_TRUE(has(bed.body("AT#HTTPRCV=1\r"), "Content-Length: " + size + "\r\n"));

  const std::string upload = random_bytes(3000, 18);
  bed.at.send("AT#HTTPSND=1,1,\"/u.bin\",3000\r");
  EXPECT_TRUE(has(bed.at.expect("\r\n>>>", 20000), "\r\n>>>"));
  bed.at.send(upload);
  EXPECT_TRUE(has(bed.at.command("", 20000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.expect("\r\n", 20000) + bed.at.expect("\r\n", 20000), "#HTTPRING: 1,201,"));
  EXPECT_EQ(bed.file("u.bin"), upload);
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,2,\"/u.bin\"\r"), "#HTTPRING: 1,204,"));
  EXPECT_FALSE(bed.exists("u.bin"));

  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,0,\"/moved\"\r"), "#HTTPRING: 1,301,"));
  EXPECT_TRUE(has(bed.body("AT#HTTPRCV=1\r"), "301 Moved Permanently"));

  bed.put_file("private/s.txt", "secret text");
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,0,\"/private/s.txt\"\r"), "#HTTPRING: 1,401,"));
  ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=1,\"10.64.0.1\",8081,1,\"u\",\"pw\",0,120,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,0,\"/private/s.txt\"\r"), "#HTTPRING: 1,200,\"application/octet-stream\",11"));
  EXPECT_EQ(bed.body("AT#HTTPRCV=1\r"), "secret text");
}

TEST(AtHttp, BasicAuthenticationAndChunkedBodies) {
  HttpBed bed;
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/auth\"\r"), "#HTTPRING: 0,401,\"\",0"));
  ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=0,,,1,\"tester\",\"secret\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/auth\"\r"), "#HTTPRING: 0,200,\"text/plain\",7"));
  EXPECT_EQ(bed.body("AT#HTTPRCV=0\r"), "welcome");
  EXPECT_TRUE(has(bed.file("last_head.txt"), "Authorization: Basic dGVzdGVyOnNlY3JldA=="));

  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/chunked\"\r"), "#HTTPRING: 0,200,\"text/plain\",0"));
  EXPECT_EQ(bed.body("AT#HTTPRCV=0\r"), "hello world, chunked");
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/noclen\"\r"), "#HTTPRING: 0,200,\"text/plain\",0"));
  EXPECT_EQ(bed.body("AT#HTTPRCV=0\r"), "no length here");
}

// Faulty and odd answers: the unsolicited head and the body each gives,
// the image answering the next request as ever.
TEST(AtHttp, FaultyAndOddServerAnswers) {
  HttpBed bed;
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  const struct {
    const char *path, *ring, *body, *result;
  } cases[] = {
      {"/close", "#HTTPRING: 0,0,\"\",0", nullptr, nullptr},
      {"/moved", "#HTTPRING: 0,301,\"\",0", "Location: /f.bin\r\n", "\r\nOK\r\n"},
      {"/odd1", "#HTTPRING: 0,200,\"text/odd\",5", "abcde", "\r\nOK\r\n"},
      {"/odd2", "#HTTPRING: 0,200,\"\",0", "abcdefg", "\r\nOK\r\n"},
      {"/odd3", "#HTTPRING: 0,200,\"\",2", "ok", "\r\nOK\r\n"},
      {"/odd4", "#HTTPRING: 0,0,\"\",0", nullptr, nullptr},
      {"/stall", "#HTTPRING: 0,200,\"\",100", "0123456789", "+CME ERROR: 562"},  // after the 10 s time-out
  };
  for (const auto &c : cases) {
    const std::string line = std::string("AT#HTTPQRY=0,0,\"") + c.path + "\"\r";
    EXPECT_TRUE(has(bed.ring(line), c.ring)) << c.path;
    if (!c.body) continue;
    std::string result;
    EXPECT_TRUE(has(bed.body("AT#HTTPRCV=0\r", &result, 40000), c.body)) << c.path;
    EXPECT_TRUE(has(result, c.result)) << c.path << ": " << result;
  }
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/echo\"\r"), "#HTTPRING: 0,200,\"text/plain\",0"));
}

// The bytes http_peer.py's /cut/ sends: i % 251.
std::string cut_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i % 251);
  return s;
}

struct CutCase {
  const char *path;
  const char *ring;     // the unsolicited code's length field
  size_t relayed;       // at most these bytes reach the port, a prefix of what was sent
  bool whole;           // exactly them
  const char *result;
};

// A body is bounded by its length, and one that ends before its length
// or its last chunk is an error (the bytes that came, then +CME ERROR
// 562); each case through the bed's port and connection.
void expect_cuts(HttpBed &bed, int profile, const std::vector<CutCase> &cases) {
  for (const CutCase &c : cases) {
    const std::string p = std::to_string(profile);
    EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=" + p + ",0,\"" + c.path + "\"\r"),
                    "#HTTPRING: " + p + ",200,\"\"," + c.ring)) << c.path;
    std::string result;
    const std::string got = bed.body("AT#HTTPRCV=" + p + "\r", &result, 60000);
    const std::string want = cut_pattern(c.relayed);
    EXPECT_TRUE(c.whole ? got == want : got.size() <= want.size() && want.compare(0, got.size(), got) == 0)
        << c.path << ": " << got.size() << " bytes";
    EXPECT_TRUE(has(result, c.result)) << c.path << ": " << result;
  }
}

TEST(AtHttp, ABodyEndsAtItsLengthAndOneCutShortIsAnError) {
  HttpBed bed;
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  expect_cuts(bed, 0,
              {
                  {"/cut/10/1048576/fin", "10", 10, true, "\r\nOK\r\n"},  // a megabyte beyond the length
                  {"/cut/100000/10/fin", "100000", 10, true, "+CME ERROR: 562"},
                  {"/cut/1000000/21911/rst", "1000000", 21911, false, "+CME ERROR: 562"},
                  {"/cut/5000/5000/fin", "5000", 5000, true, "\r\nOK\r\n"},
              });
  // In portions: the length ends the last portion, whatever follows it.
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/cut/100/1048576/fin\"\r"), "#HTTPRING: 0,200,\"\",100"));
  std::string result;
  EXPECT_EQ(bed.body("AT#HTTPRCV=0,64\r"), cut_pattern(64));
  EXPECT_EQ(bed.body("AT#HTTPRCV=0,64\r", &result), cut_pattern(100).substr(64));
  EXPECT_TRUE(has(result, "\r\nOK\r\n")) << result;
  EXPECT_TRUE(has(bed.at.command("AT#HTTPRCV=0,64\r"), "+CME ERROR: 3"));  // the exchange ended
  // A chunked body closed before its last chunk.
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/chunkcut\"\r"), "#HTTPRING: 0,200,\"\",0"));
  EXPECT_EQ(bed.body("AT#HTTPRCV=0\r", &result), "hello ");
  EXPECT_TRUE(has(result, "+CME ERROR: 562")) << result;
}

// TLS through SSL ID 1: the server is checked against its stored CA and
// the profile's server name; SSL ID 1 held by another client is refused.
TEST(AtHttp, TlsProfilesCheckTheServerAgainstSslIdOne) {
  HttpBed bed(true);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  ASSERT_TRUE(has(bed.at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.command("AT#HTTPCFG=1,,,,,,1\r"), "+CME ERROR: 1003"));
  EXPECT_TRUE(has(bed.at.command("AT#HTTPCFG?\r"), "#HTTPCFG: 1,\"\",80,0,\"\",\"******\",0,"));
  ASSERT_TRUE(has(bed.at.command("AT#SSLEN=1,0\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(bed.tls_profile("server.test", 8443));

  const std::string data = random_bytes(20000, 11);
  bed.put_file("f.bin", data);
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=1,0,\"/f.bin\"\r"), "#HTTPRING: 1,200,\"application/octet-stream\",20000"));
  EXPECT_EQ(bed.body("AT#HTTPRCV=1\r"), data);

  // The same server under another name: its certificate does not match.
  ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=1,\"other.test\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.command("AT#HTTPQRY=1,0,\"/f.bin\"\r", 30000), "+CME ERROR: 562"));
  // SSL off gives SSL ID 1 back.
  ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=1,,,,,,0\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));
}

// Over TLS the same bounds hold, and neither a reset nor the server's
// close_notify (nor its close without one) completes a body short of its
// length; a whole body followed by close_notify does.
TEST(AtHttp, OverTlsACutBodyIsAnErrorToo) {
  HttpBed bed(true);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  ASSERT_TRUE(bed.tls_profile("server.test", 8443));
  expect_cuts(bed, 1,
              {
                  {"/cut/10/1048576/fin", "10", 10, true, "\r\nOK\r\n"},
                  {"/cut/1000000/50000/rst", "1000000", 50000, false, "+CME ERROR: 562"},
                  {"/cut/1000000/50000/notify", "1000000", 50000, true, "+CME ERROR: 562"},
                  {"/cut/1000000/50000/fin", "1000000", 50000, true, "+CME ERROR: 562"},
                  {"/cut/20000/20000/notify", "20000", 20000, true, "\r\nOK\r\n"},
              });
}

// TLS 1.3 and TLS 1.2 handshakes whose server records come re-cut into
// records of 1, 3, 4, 100 and 16384 bytes (tls_record_splitter.py between
// the module and the server): the handshake messages are whole again
// however they were cut (the library refuses a message header cut over
// records), and the body follows.
TEST(AtHttp, TlsHandshakesOverServerRecordsOfAnySize) {
  HttpBed bed(true);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  const std::string data = random_bytes(20000, 13);
  bed.put_file("f.bin", data);
  int port = 9000;
  for (const int server : {8443, 8444}) {
    ASSERT_TRUE(bed.tls_profile("server.test", 8443, server == 8443 ? 4 : 3));
    for (const int size : {1, 3, 4, 100, 16384}) {
      SCOPED_TRACE(testing::Message() << "server " << server << ", records of " << size);
      const std::string listen = std::to_string(++port);
      testsupport::Peer splitter("/usr/bin/python3 " TLS_SPLITTER " 10.64.0.1 " + listen + " 10.64.0.1 " +
                                     std::to_string(server) + " " + std::to_string(size),
                                 bed.root() + ".split" + listen + ".log");
      ASSERT_TRUE(splitter.wait_output("listening"));
      ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=1,," + listen + "\r"), "\r\nOK\r\n"));
      const std::string ring = bed.ring("AT#HTTPQRY=1,0,\"/f.bin\"\r");
      EXPECT_TRUE(has(ring, "#HTTPRING: 1,200,\"application/octet-stream\",20000")) << ring;
      if (has(ring, "#HTTPRING: 1,200,")) {
        EXPECT_TRUE(bed.body("AT#HTTPRCV=1\r") == data);
      }
    }
  }
}

// A TLS 1.3 server that takes only P-384 answers the module's first
// ClientHello (its key share is for P-256) with a HelloRetryRequest and a
// ChangeCipherSpec; its second ServerHello, cut into records of 1 or 3
// bytes after that ChangeCipherSpec (or not cut), is whole again too.
TEST(AtHttp, TlsHandshakeAfterARetryRequestOverServerRecordsOfAnySize) {
  HttpBed bed(true);
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  const std::string data = random_bytes(20000, 17);
  bed.put_file("f.http", "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 20000\r\n\r\n" +
                             data);
  testsupport::Peer server("/bin/sh -c 'cd " + bed.root() + " && exec openssl s_server -HTTP -tls1_3 -groups P-384 -cert " +
                               bed.cert_path("server.pem") + " -key " + bed.cert_path("server.key") +
                               " -accept 10.64.0.1:8445'",
                           bed.root() + ".retry.log");
  ASSERT_TRUE(server.wait_output("ACCEPT"));
  ASSERT_TRUE(bed.tls_profile("server.test", 8443, 4));
  int port = 9100;
  for (const int size : {1, 3, 16384}) {
    SCOPED_TRACE(testing::Message() << "records of " << size);
    const std::string listen = std::to_string(++port);
    testsupport::Peer splitter("/usr/bin/python3 " TLS_SPLITTER " 10.64.0.1 " + listen + " 10.64.0.1 8445 " +
                                   std::to_string(size),
                               bed.root() + ".split" + listen + ".log");
    ASSERT_TRUE(splitter.wait_output("listening"));
    ASSERT_TRUE(has(bed.at.command("AT#HTTPCFG=1,," + listen + "\r"), "\r\nOK\r\n"));
    const std::string ring = bed.ring("AT#HTTPQRY=1,0,\"/f.http\"\r");
    EXPECT_TRUE(splitter.wait_output("retry"));  // the case this is about
    EXPECT_TRUE(has(ring, "#HTTPRING: 1,200,\"application/octet-stream\",20000")) << ring;
    if (has(ring, "#HTTPRING: 1,200,")) {
      EXPECT_TRUE(bed.body("AT#HTTPRCV=1\r") == data);
    }
  }
}

// #HTTPRCVOTA: a body into the update partition with a mark per 4096
// bytes; a body short of its length or of its last chunk, and a stalled
// one, fail with 562; an empty or failed download leaves the area's
// package erased.
TEST(AtHttp, BodiesIntoTheUpdatePartition) {
  HttpBed bed;
  ASSERT_TRUE(bed.at.ok());
  ASSERT_TRUE(bed.open());
  const std::string image = random_bytes(300000, 41);
  bed.put_file("img.bin", image);
  EXPECT_TRUE(has(bed.at.command("AT#HTTPRCVOTA=0,1\r"), "+CME ERROR: 3"));  // no exchange
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/img.bin\"\r"), "#HTTPRING: 0,200,\"application/octet-stream\",300000"));
  const std::string r = bed.at.command("AT#HTTPRCVOTA=0,1\r", 60000);
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_EQ(std::count(r.begin() + (long)r.find('\r'), r.end(), '#'), (long)(image.size() / 4096)) << r;  // after the echo
  EXPECT_TRUE(has(bed.at.command("AT#TFOTA=300000\r"), ftptest::tfota_line(image)));
  // A chunked body of unknown length is whole at its last chunk.
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/chunked\"\r"), "#HTTPRING: 0,200,"));
  EXPECT_TRUE(has(bed.at.command("AT#HTTPRCVOTA=0\r", 30000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.command("AT#TFOTA=20\r"), ftptest::tfota_line("hello world, chunked")));
  // An empty body delivers nothing, and leaves nothing of the package
  // before it: the area's start is erased when the download starts.
  const std::string erased(20, '\xff');
  bed.put_file("empty.bin", "");
  EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/empty.bin\"\r"), "#HTTPRING: 0,200,"));
  EXPECT_TRUE(has(bed.at.command("AT#HTTPRCVOTA=0\r", 30000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.command("AT#TFOTA=20\r"), ftptest::tfota_line(erased)));
  for (const char *path : {"/short", "/stall", "/chunkcut"}) {
    // A good body first: the failed download must not leave it behind.
    EXPECT_TRUE(has(bed.ring("AT#HTTPQRY=0,0,\"/chunked\"\r"), "#HTTPRING: 0,200,")) << path;
    EXPECT_TRUE(has(bed.at.command("AT#HTTPRCVOTA=0\r", 30000), "\r\nOK\r\n")) << path;
    EXPECT_TRUE(has(bed.ring(std::string("AT#HTTPQRY=0,0,\"") + path + "\"\r"), "#HTTPRING: 0,200,\"\",")) << path;
    EXPECT_TRUE(has(bed.at.command("AT#HTTPRCVOTA=0\r", 40000), "+CME ERROR: 562")) << path;
    EXPECT_TRUE(has(bed.at.command("AT#TFOTA=20\r"), ftptest::tfota_line(erased))) << path;
  }
}

}  // namespace
