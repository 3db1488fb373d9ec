// The engine against a real TLS 1.3 server: `openssl s_server -tls1_3
// -rev` in this process's own network namespace, over a loopback TCP
// socket. Every suite with every group completes, the reversed line comes
// back, and the key log's secrets are the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "own_netns.h"
#include "temp_dir.h"
#include "tls13_cert_port.h"
#include "tls13_crypto_port.h"
#include "tls13_internal.h"
#include "tls13_test_util.h"

using namespace t13;

namespace {

// Drives the TLS client engine over loopback sockets against server processes that the tests
// start. Received bytes collect in a pending vector; the engine is called on it, reports how many
// bytes it used, and those are erased, while the records it produces leave through one output
// buffer and send_all. run_client makes a whole connection in one call; Session splits the same
// path into handshake, send_line and read_line, so a test can look at keys or tickets in between.
// The tests wait for the server's ready word before connecting, and offsets from this port number
// keep their servers apart.
constexpr int kPort = 4433;
// Limits one wait in recv_some, not a whole connection: the count starts again with the next read.
constexpr int kWaitMs = 10000;

// Time stands still at 1 ms for run_client's config. The certificate dates do not depend on it,
// because the verifier is given a clock of its own.
struct Clock : tls13_clock_cb {
  Clock() { op = [](tls13_clock_cb *) -> uint64_t { return 1; }; }
};
// Keyed by label, so a secret logged twice under one label would count once. The cast back in op
// holds because the engine gets a pointer to this object's base part.
struct KeyLog : tls13_key_log_cb {
  std::map<std::string, std::string> secrets;
  KeyLog() {
    op = [](tls13_key_log_cb *s, tls13_conn *, const char *label, const char *, const char *hex) {
      static_cast<KeyLog *>(s)->secrets[label] = hex;
    };
  }
};

// Tries up to 100 times with 50 ms between tries, about 5 seconds in all, then returns -1. A new
// socket is made for each try, since a socket whose connect failed cannot portably be used again.
int connect_to(int port) {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    usleep(50000);
  }
  return -1;
}

// send may take only part of the buffer, so the loop goes on from the first unsent byte. The
// length is reset only after everything went out; on failure it stays as it was and the caller
// gives up the connection. MSG_NOSIGNAL turns a connection closed by the server into an error
// return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, tls13_buf *out) {
  size_t at = 0;
  while (at < out->length) {
    const ssize_t n = send(fd, out->base + at, out->length - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  out->length = 0;
  return true;
}

// Waits for input and appends at most 4096 bytes to what is already pending. False covers a
// timeout, a poll or socket error and an orderly close (recv gives 0), so callers cannot tell
// these apart.
bool recv_some(int fd, Bytes *pending) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) return false;
  uint8_t buf[4096];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending->insert(pending->end(), buf, buf + n);
  return true;
}

// One connection: handshake, one line each way. Returns the reversed line.
std::string run_client(const tls13_group *group, const tls13_suite *suite, KeyLog *log,
                       Bytes *client_random, int port = kPort, tls13_check_chain_cb *check = nullptr,
                       int *handshake = nullptr) {
  Clock clock;
  const tls13_group *groups[2] = {group, nullptr};
  const tls13_suite *suites[2] = {suite, nullptr};
  tls13_config cfg{};
  cfg.clock_ms = &clock;
  cfg.groups = groups;
  cfg.suites = suites;
  cfg.key_log = log;
  cfg.check_server_chain = check;
  tls13_hello_options opts{};
  tls13_conn *c = tls13_conn_create(&cfg, 0);
  const tls13_bytes cr = tls13_conn_client_random(c);
  // A copy is taken because the connection is destroyed before this function returns, and the
  // caller needs the random afterwards to find its lines in the server's key log.
  client_random->assign(cr.ptr, cr.ptr + cr.len);
  // The name sent is the same for every caller; the chain test varies only the host that its
  // verifier expects.
  tls13_set_sni_name(c, "server.test", 0);
  uint8_t small[256];
  tls13_buf out;
  tls13_buf_setup(&out, small, sizeof small);
  std::string result;
  const int fd = connect_to(port);
  Bytes pending;
  size_t none = 0;
  // With no input the first call only produces the ClientHello, which send_all then writes out. If
  // there is no socket, r stays at TLS13_IN_PROGRESS and is reported as such below.
  int r = tls13_drive_handshake(c, &out, nullptr, &none, &opts);
  bool ok = fd >= 0 && r == TLS13_IN_PROGRESS && send_all(fd, &out);
  while (ok && r == TLS13_IN_PROGRESS) {
    ok = recv_some(fd, &pending);
    // On the way in n is the number of bytes offered, on the way out the number used. After a
    // failed receive the engine is not called, n keeps the full size and the erase empties the
    // vector.
    size_t n = pending.size();
    if (ok) r = tls13_drive_handshake(c, &out, pending.data(), &n, &opts);
    pending.erase(pending.begin(), pending.begin() + long(n));
    // Runs after a failed handshake call too, so that an alert still reaches the server. On
    // success this sends the client's last flight before the loop ends.
    if (out.length) ok = ok && send_all(fd, &out);
  }
  // A caller that expects a refusal passes a pointer and judges the value itself; without one,
  // anything but 0 fails the test here.
  if (handshake) {
    *handshake = r;
  } else {
    EXPECT_EQ(r, 0) << "handshake result";
  }
  if (ok && r == 0) {
    const std::string line = "hello from the module\n";
    tls13_write_data(c, &out, reinterpret_cast<const uint8_t *>(line.data()), line.size());
    ok = send_all(fd, &out);
    // Tickets come first; read until the answer line is whole.
    while (ok && result.find('\n') == std::string::npos) {
      // One read call may use only part of the input, for example a ticket without data, so the
      // bytes in hand are worked through before the socket is waited on again.
      while (ok && !pending.empty() && result.find('\n') == std::string::npos) {
        size_t n = pending.size();
        r = tls13_read_records(c, &out, pending.data(), &n);
        pending.erase(pending.begin(), pending.begin() + long(n));
        result.append(reinterpret_cast<char *>(out.base), out.length);
        // The buffer also carries outgoing records, so the plaintext is dropped once it has been
        // copied to result.
        out.length = 0;
        // A call that uses no bytes counts as failure; otherwise this loop would repeat on the
        // same input.
        ok = r == 0 && n > 0;
      }
      if (ok && result.find('\n') == std::string::npos) ok = recv_some(fd, &pending);
    }
  }
  if (fd >= 0) close(fd);
  tls13_conn_destroy(c);
  tls13_buf_wipe_free(&out);
  return result;
}

// One server process serves the 3 x 4 = 12 connections one after the other, so it also has to come
// through each of them ready for the next.
TEST(OpensslPeer, EverySuiteWithEveryGroup) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("tls13_peer");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  const std::string keylog = dir.path() + "/server.keylog";
  testsupport::Peer server("openssl s_server -tls1_3 -rev -accept 127.0.0.1:" + std::to_string(kPort) +
                               " -cert " + certs.path("server.pem") + " -key " + certs.path("server.key") +
                               " -ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256 -groups X25519:P-256:P-384:P-521"
                               " -keylogfile " + keylog,
                           dir.path() + "/server.log");
  // The server prints this word once it listens. Asserting on it puts the server's own output in
  // the failure message, for example when a certificate could not be loaded.
  ASSERT_TRUE(server.wait_output("ACCEPT")) << server.output();
  for (const tls13_suite *suite : {&tls13_suite_aes128_gcm_sha256, &tls13_suite_aes256_gcm_sha384,
                                   &tls13_suite_chacha20_poly1305_sha256}) {
    for (const tls13_group *group : {&tls13_group_x25519, &tls13_group_secp256r1, &tls13_group_secp384r1,
                                     &tls13_group_secp521r1}) {
      SCOPED_TRACE(testing::Message() << "suite " << std::hex << suite->id << " group " << group->id);
      KeyLog log;
      Bytes random;
      // The server reverses the text but leaves the newline at the end, which is what lets
      // run_client recognise a whole line.
      EXPECT_EQ(run_client(group, suite, &log, &random), "eludom eht morf olleh\n");
      // The server's key log holds the same four secrets for our random.
      const std::string server_log = testsupport::read_file(keylog);
      ASSERT_EQ(log.secrets.size(), 4u);
      // A log line has the form label, client random, secret. Searching with our random ties the
      // match to this connection and not to an earlier one with the same label.
      for (const auto &[label, secret] : log.secrets)
        EXPECT_NE(server_log.find(label + " " + to_hex(random) + " " + secret), std::string::npos) << label;
    }
  }
}

// Real time is needed where certificate dates are checked. It moves in whole seconds, scaled to
// the milliseconds that the clock interface returns.
struct WallClock : tls13_clock_cb {
  WallClock() {
    op = [](tls13_clock_cb *) -> uint64_t { return uint64_t(time(nullptr)) * 1000; };
  }
};

// Server authentication against real certificates: the RSA-PSS and ECDSA
// CertificateVerify checked with the leaf's key, then each refusal.
TEST(OpensslPeer, ChainNameAndDatesAreChecked) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("tls13_chain");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  // The commands are joined with &&, so a failure of either gives a non-zero status. The key is
  // P-256 and the certificate is signed by the same CA as the RSA one, which lets both cases
  // verify against ca.pem.
  const std::string ec = "cd " + dir.path() +
                         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key"
                         " -out ec.csr -subj /CN=server.test && openssl x509 -req -in ec.csr -CA ca.pem"
                         " -CAkey ca.key -CAcreateserial -out ec.pem -days 30 -extfile server.ext >/dev/null 2>&1";
  ASSERT_EQ(std::system(ec.c_str()), 0);
  WallClock clock;
  // The expected values are TLS alert numbers: 42 bad_certificate for a wrong name, 45
  // certificate_expired, 48 unknown_ca for a CA that did not sign the chain. The upper-case host
  // shows that names compare without regard to case, and x.server.test that a subdomain does not
  // match its parent's certificate.
  struct Case {
    const char *cert, *ca, *host;
    int expect;
  } cases[] = {
      {"server", "ca.pem", "server.test", 0},  {"ec", "ca.pem", "SERVER.test", 0},
      {"other", "ca.pem", "server.test", 42},  {"expired", "ca.pem", "server.test", 45},
      {"server", "ca2.pem", "server.test", 48}, {"server", "ca.pem", "x.server.test", 42},
  };
  // Each case starts its own server with another certificate, and a new port spares it from
  // waiting until the last one is free again.
  int port = kPort + 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.cert << " / " << k.ca << " / " << k.host);
    testsupport::Peer server("openssl s_server -tls1_3 -rev -accept 127.0.0.1:" + std::to_string(port) +
                                 " -cert " + certs.path(std::string(k.cert) + ".pem") + " -key " +
                                 certs.path(std::string(k.cert) + ".key"),
                             dir.path() + "/server" + std::to_string(port) + ".log");
    ASSERT_TRUE(server.wait_output("ACCEPT")) << server.output();
    const std::string ca = certs.text(k.ca);
    tls13_port_verifier v;
    ASSERT_EQ(tls13_port_verifier_init(&v, reinterpret_cast<const uint8_t *>(ca.data()), ca.size(), k.host,
                                       &clock),
              0);
    KeyLog log;
    Bytes random;
    // Passing the address of result makes run_client hand the outcome back instead of expecting 0.
    int result = -1;
    const std::string echoed = run_client(&tls13_group_x25519, &tls13_suite_aes128_gcm_sha256, &log, &random,
                                          port, &v.head, &result);
    EXPECT_EQ(result, k.expect);
    // A refused server gets no line from run_client, so there is no answer to compare in those
    // cases.
    if (k.expect == 0) {
      EXPECT_EQ(echoed, "eludom eht morf olleh\n");
    }
    // Comes after run_client has destroyed its connection, whose config pointed at v.head.
    tls13_port_verifier_release(&v);
    ++port;
  }
}

// Stores a copy of each ticket in order of arrival, and returns 0 to the engine for success.
struct Tickets : tls13_store_ticket_cb {
  std::vector<Bytes> blobs;
  Tickets() {
    op = [](tls13_store_ticket_cb *self, tls13_conn *, const uint8_t *b, size_t n) {
      static_cast<Tickets *>(self)->blobs.emplace_back(b, b + n);
      return 0;
    };
  }
};

// One connection driven step by step, for the tests that act between steps.
class Session {
 public:
  WallClock clock;
  // cfg.groups points at this array, so entries changed before handshake take effect. A null entry
  // ends the list.
  const tls13_group *groups[3] = {&tls13_group_x25519, &tls13_group_secp256r1, nullptr};
  tls13_config cfg{};
  tls13_hello_options opts{};
  tls13_conn *c = nullptr;

  explicit Session(int port) : port_(port) {
    cfg.clock_ms = &clock;
    cfg.groups = groups;
    cfg.suites = tls13_builtin_suites;
    tls13_buf_setup(&out_, small_, sizeof small_);
  }
  ~Session() {
    if (fd_ >= 0) close(fd_);
    tls13_conn_destroy(c);
    tls13_buf_wipe_free(&out_);
  }
  // Returns the engine's result, or -1 when the socket failed, so a transport problem is not
  // mistaken for an alert.
  int handshake() {
    c = tls13_conn_create(&cfg, 0);
    fd_ = connect_to(port_);
    size_t none = 0;
    int r = tls13_drive_handshake(c, &out_, nullptr, &none, &opts);
    bool ok = fd_ >= 0 && send_all(fd_, &out_);
    while (ok && r == TLS13_IN_PROGRESS) {
      ok = recv_some(fd_, &pending_);
      size_t n = pending_.size();
      if (ok) r = tls13_drive_handshake(c, &out_, pending_.data(), &n, &opts);
      // Bytes behind the last handshake message, such as tickets in the same read, stay in
      // pending_ for read_line to start with.
      pending_.erase(pending_.begin(), pending_.begin() + long(n));
      if (out_.length) ok = ok && send_all(fd_, &out_);
    }
    return ok ? r : -1;
  }
  bool send_line(const std::string &line) {
    return tls13_write_data(c, &out_, reinterpret_cast<const uint8_t *>(line.data()), line.size()) == 0 &&
           send_all(fd_, &out_);
  }
  // Reads records until a whole line came, or (want empty) until the input
  // in hand is used up.
  std::string read_line() {
    // On a failure the part received so far is returned, and the caller's comparison then shows
    // how far the line got.
    std::string got;
    bool ok = true;
    while (ok && got.find('\n') == std::string::npos) {
      // The socket is only waited on when nothing is left in hand; waiting with the answer already
      // in pending_ could run into the timeout.
      if (pending_.empty()) ok = recv_some(fd_, &pending_);
      while (ok && !pending_.empty() && got.find('\n') == std::string::npos) {
        size_t n = pending_.size();
        ok = tls13_read_records(c, &out_, pending_.data(), &n) == 0 && n > 0;
        pending_.erase(pending_.begin(), pending_.begin() + long(n));
        got.append(reinterpret_cast<char *>(out_.base), out_.length);
        out_.length = 0;
      }
    }
    return got;
  }

 private:
  int port_;
  int fd_ = -1;
  Bytes pending_;
  uint8_t small_[256];
  tls13_buf out_;
};

// The caller owns the returned process. A server that does not come up is reported with
// ADD_FAILURE, since the ASSERT macros need a function that returns void, and the pointer is
// returned all the same.
testsupport::Peer *start_server(testsupport::TempDir &dir, testsupport::Certs &certs, int port,
                                const std::string &extra, bool rev = true) {
  auto *p = new testsupport::Peer(std::string("openssl s_server -tls1_3 ") + (rev ? "-rev " : "") +
                                      "-accept 127.0.0.1:" + std::to_string(port) +
                                      " -cert " + certs.path("server.pem") + " -key " +
                                      certs.path("server.key") + " " + extra,
                                  dir.path() + "/s" + std::to_string(port) + ".log");
  if (!p->wait_output("ACCEPT")) ADD_FAILURE() << p->output();
  return p;
}

// Tickets from the first connection resume the next (pre_shared_key
// accepted), with and without key exchange; a retry request for the
// server's only group is answered; after the server's KeyUpdate ('k') the
// receiving key is the next one, and after its update request ('K') our
// KeyUpdate leads the next write.
TEST(OpensslPeer, ResumptionRetryAndKeyUpdates) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("tls13_resume");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  const int port = kPort + 20;
  // The server is told to send two tickets per full handshake, which the count below relies on,
  // and to allow resumption without a key exchange, which it otherwise refuses.
  std::unique_ptr<testsupport::Peer> server(
      start_server(dir, certs, port, "-num_tickets 2 -allow_no_dhe_kex -groups P-256:X25519"));
  for (bool dhe : {true, false}) {
    SCOPED_TRACE(dhe ? "psk_dhe_ke" : "psk_ke");
    // Declared before both sessions because their configs point at it and the second one's options
    // point into a stored blob.
    Tickets tickets;
    {
      Session first(port);
      first.cfg.store_ticket = &tickets;
      if (dhe) first.cfg.flags |= psk_with_dhe_only;
      ASSERT_EQ(first.handshake(), 0);
      ASSERT_TRUE(first.send_line("one\n"));
      // Tickets follow the handshake and come before the answer, so reading the line is also what
      // gets them stored.
      EXPECT_EQ(first.read_line(), "eno\n");
      EXPECT_FALSE(tls13_used_psk(first.c));
    }
    ASSERT_EQ(tickets.blobs.size(), 2u);
    Session again(port);
    again.cfg.store_ticket = &tickets;
    if (dhe) again.cfg.flags |= psk_with_dhe_only;
    // Only a pointer and a length are set here; the bytes stay in tickets.
    again.opts.session_ticket = {tickets.blobs[0].data(), tickets.blobs[0].size()};
    ASSERT_EQ(again.handshake(), 0);
    EXPECT_TRUE(tls13_used_psk(again.c));
    ASSERT_TRUE(again.send_line("two\n"));
    EXPECT_EQ(again.read_line(), "owt\n");
  }
  {
    Session retry(port);
    retry.opts.skip_key_share = 1;  // no share at all: the server must ask again
    ASSERT_EQ(retry.handshake(), 0);
    ASSERT_TRUE(retry.send_line("three\n"));
    EXPECT_EQ(retry.read_line(), "eerht\n");
  }
  // s_server reads its commands only without -rev; that server sends the
  // lines of its input and prints what it receives.
  std::unique_ptr<testsupport::Peer> plain(start_server(dir, certs, port + 1, "", false));
  Session s(port + 1);
  ASSERT_EQ(s.handshake(), 0);
  // Copies the whole secret field, so the values taken before an update can be compared after the
  // engine has overwritten it.
  auto secret = [](const tls13_direction_keys &d) { return Bytes(d.secret, d.secret + sizeof d.secret); };
  const Bytes receiving = secret(s.c->dec), sending = secret(s.c->enc);
  auto server_says = [&](const char *cmd, const char *line) {
    plain->feed(cmd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a command is a read of its own
    plain->feed(line);
    return s.read_line();
  };
  // The server's KeyUpdate is read on the way to this line. That the line decrypts shows that both
  // sides moved to the same next key.
  EXPECT_EQ(server_says("k\n", "one\n"), "one\n");
  EXPECT_NE(secret(s.c->dec), receiving);
  EXPECT_EQ(secret(s.c->enc), sending) << "no update was asked for";
  // Here the update asks for one in return, which goes out with the next write; the sending key is
  // therefore checked only after send_line.
  EXPECT_EQ(server_says("K\n", "two\n"), "two\n");
  ASSERT_TRUE(s.send_line("after update\n"));
  EXPECT_NE(secret(s.c->enc), sending);
  // The server can print this text only if it followed our KeyUpdate and decrypted with the new
  // key.
  EXPECT_TRUE(plain->wait_output("after update")) << plain->output();
}

// Client certificates against -Verify 1: RSA (RSA-PSS) and P-256 (ECDSA)
// complete; a P-256 key against a server that takes only 0x0804 ends in
// handshake_failure.
TEST(OpensslPeer, ClientCertificates) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("tls13_client_cert");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  // The certificates are also converted to DER, the form in which the chain is handed to the
  // engine, while the signer below reads the PEM key.
  const std::string make = "cd " + dir.path() +
                           " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ecc.key"
                           " -out ecc.csr -subj /CN=client.test && openssl x509 -req -in ecc.csr -CA ca.pem"
                           " -CAkey ca.key -CAcreateserial -out ecc.pem -days 30"
                           " && openssl x509 -in ecc.pem -outform der -out ecc.der"
                           " && openssl x509 -in client.pem -outform der -out client.der >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Case {
    const char *name, *server_extra;
    int expect;
  } cases[] = {
      {"client", "", 0},
      {"ecc", "", 0},
      {"ecc", "-client_sigalgs rsa_pss_rsae_sha256", 40},
  };
  int port = kPort + 40;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.name << " " << k.server_extra);
    std::unique_ptr<testsupport::Peer> server(
        start_server(dir, certs, port, std::string("-Verify 1 -CAfile ") + certs.path("ca.pem") + " " + k.server_extra));
    const std::string der = testsupport::read_file(certs.path(std::string(k.name) + ".der"));
    const std::string key = certs.text(std::string(k.name) + ".key");
    tls13_port_signer signer;
    ASSERT_EQ(tls13_port_signer_init(&signer, reinterpret_cast<const uint8_t *>(key.data()), key.size()), 0);
    // The entry points into der, which therefore has to outlive the session below.
    const tls13_bytes chain[1] = {{reinterpret_cast<const uint8_t *>(der.data()), der.size()}};
    {
      // The inner block ends the session before the signer that its config points at is released.
      Session s(port);
      s.cfg.client_chain = chain;
      s.cfg.client_chain_count = 1;
      s.cfg.sign_client_verify = &signer.head;
      EXPECT_EQ(s.handshake(), k.expect);
      if (k.expect == 0) {
        ASSERT_TRUE(s.send_line("signed\n"));
        // A TLS 1.3 client is done once it has sent its Finished, before the server has judged its
        // certificate. The answer is what shows that the server accepted it.
        EXPECT_EQ(s.read_line(), "dengis\n");
      }
    }
    tls13_port_signer_release(&signer);
    ++port;
  }
}

// Fragment lengths both ways: negotiated 512 to 4096, the server's own
// 512-byte records, and full 16,384-byte records; a long line each time.
TEST(OpensslPeer, FragmentLengthsHoldBothWays) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("tls13_frag");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  // The lines are longer than the fragment in the limited cases: 3000 bytes at 512 each need at
  // least six records. The last case, 16000 bytes, fits into one record of the usual maximum size.
  struct Case {
    uint16_t mfl;  // 0: not offered
    const char *server_extra;
    size_t line;
  } cases[] = {{512, "", 3000},   {1024, "", 3000}, {2048, "", 5000},
               {4096, "", 9000},  {0, "-max_send_frag 512", 3000}, {0, "", 16000}};
  int port = kPort + 60;
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "mfl " << k.mfl << " " << k.server_extra);
    std::unique_ptr<testsupport::Peer> server(start_server(dir, certs, port, k.server_extra));
    Session s(port);
    s.cfg.max_fragment_length = k.mfl;
    ASSERT_EQ(s.handshake(), 0);
    std::string line(k.line - 1, 'a');
    // A repeating alphabet makes lost or swapped fragments visible: 512 mod 26 is 18, so the
    // second 512-byte piece begins with 's' and not with 'a'. The line has k.line - 1 letters, and
    // the newline makes up the full count.
    for (size_t i = 0; i < line.size(); ++i) line[i] = char('a' + i % 26);
    ASSERT_TRUE(s.send_line(line + "\n"));
    std::string back(line.rbegin(), line.rend());
    EXPECT_EQ(s.read_line(), back + "\n");
    // The limit in the caller's config must come out of the connection as it was set.
    EXPECT_EQ(s.cfg.max_fragment_length, k.mfl);
    ++port;
  }
}

// A second stack: gnutls-serv --echo, TLS 1.3 only.
TEST(OpensslPeer, GnutlsEchoServer) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  testsupport::TempDir dir("tls13_gnutls");
  testsupport::Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  const int port = kPort + 80;
  // The priority string first removes every protocol version and then adds TLS 1.3 alone, so there
  // is no older version to fall back to.
  testsupport::Peer server("gnutls-serv --echo -p " + std::to_string(port) + " --x509certfile " +
                               certs.path("server.pem") + " --x509keyfile " + certs.path("server.key") +
                               " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3",
                           dir.path() + "/gnutls.log");
  ASSERT_TRUE(server.wait_output("listening")) << server.output();
  WallClock clock;
  const std::string ca = certs.text("ca.pem");
  for (const tls13_group *g : {&tls13_group_x25519, &tls13_group_secp256r1, &tls13_group_secp384r1}) {
    SCOPED_TRACE(g->id);
    tls13_port_verifier v;
    ASSERT_EQ(tls13_port_verifier_init(&v, reinterpret_cast<const uint8_t *>(ca.data()), ca.size(),
                                       "server.test", &clock),
              0);
    {
      Session s(port);
      // Offers a single group, so that the handshake cannot complete with another one than the
      // loop is testing.
      s.groups[0] = g;
      s.groups[1] = nullptr;
      s.cfg.check_server_chain = &v.head;
      ASSERT_EQ(s.handshake(), 0);
      ASSERT_TRUE(s.send_line("echo me\n"));
      // This server returns the line as it came, not reversed.
      EXPECT_EQ(s.read_line(), "echo me\n");
    }
    // The session's block has ended by now, so nothing uses the verifier any more.
    tls13_port_verifier_release(&v);
  }
}

}  // namespace
