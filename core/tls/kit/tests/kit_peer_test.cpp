// The kit adapter against real TLS 1.2 and DTLS servers (`openssl
// s_server`, a TLS 1.2-only `gnutls-serv`) in this process's own network
// namespace, the test's loopback socket standing in for the IP stack's:
// every version, small server records, session resumption with its stored
// status, option 9 against a server without extended_master_secret, and
// the hand-over of our TLS 1.3 hello.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "../../tls13/tests/tls13_test_util.h"
#include "kit_test_util.h"
#include "tls13_crypto_port.h"

using kt::Bytes;
using kt::Conn;

namespace {

constexpr uint8_t kClient = PLIX_SSL_ROLE_CLIENT;
constexpr uint8_t kTls = PLIX_SSL_TRANSPORT_TLS, kDtls = PLIX_SSL_TRANSPORT_DTLS;
// The servers and listening sockets in these tests all use this port, one after another. That
// works because each Server lives in a loop body or block of its own, so no two exist at once; a
// second one alive at the same time could not bind.
constexpr int kPort = 4455;
// The limit for a single wait, not for a test: each call of until starts a fresh 15 seconds.
constexpr int kWaitMs = 15000;

// A TCP connect is refused until the server listens, so it is tried up to 100 times, 50 ms apart,
// about 5 seconds in all. A UDP connect only fixes the peer's address and succeeds at once,
// whether or not a server is there. Gives -1 when every try failed.
int dial(bool dtls) {
  const int fd = socket(AF_INET, dtls ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    usleep(50000);
  }
  close(fd);
  return -1;
}

// The socket under a kit connection: what the connection sends goes out,
// what arrives is fed to it, a DTLS connection is stepped while it waits
// (its retransmissions), until done() holds or the wait ends.
struct Link {
  // Held by reference, so the Conn must be declared before its Link and outlive it.
  Conn &conn;
  int fd;
  bool dtls;
  Link(Conn &c, bool d) : conn(c), fd(dial(d)), dtls(d) {}
  // Takes over a socket that is already connected; the destructor closes it, so the caller must
  // not.
  Link(Conn &c, bool d, int accepted) : conn(c), fd(accepted), dtls(d) {}
  ~Link() {
    if (fd >= 0) close(fd);
  }
  // Each DTLS datagram needs a send of its own, because the peer relies on datagram boundaries,
  // while TLS bytes are one stream and go out together. MSG_NOSIGNAL keeps a peer that has already
  // closed from killing the test process with SIGPIPE. Send results are ignored: a failure shows
  // up as a wait that does not succeed.
  void flush() {
    if (dtls) {
      for (const Bytes &d : conn.side.datagrams) (void)!send(fd, d.data(), d.size(), 0);
    } else if (!conn.side.wire.empty()) {
      (void)!send(fd, conn.side.wire.data(), conn.side.wire.size(), MSG_NOSIGNAL);
    }
    conn.take_wire();
  }
  // Flushing comes before the check of done, so the bytes produced by the step that made done
  // true, such as a last Finished or an alert, still reach the peer. When the peer closes or time
  // runs out, the result is whatever done says then. With raw set, arriving bytes are collected
  // there and the connection neither sees them nor is stepped.
  bool until(const std::function<bool()> &done, Bytes *raw = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      flush();
      if (done()) return true;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        // 100 ms without input. Only DTLS needs a step here, since TCP resends lost data by
        // itself.
        if (dtls && !raw) conn.run(0);
        continue;
      }
      uint8_t buf[20000];
      // On UDP this is one whole datagram; on TCP it is any slice of the stream, so a record may
      // reach feed in pieces.
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return done();
      if (raw) {
        raw->insert(raw->end(), buf, buf + n);
      } else {
        conn.feed(buf, size_t(n));
      }
    }
    return done();
  }
};

// Call it before create. The name's length, 11, leaves out the terminating zero, and the cast only
// fits the field's type: the name is a literal and must not be written to.
void client_for(Conn &c) {
  c.side.ca = &kt::creds().ca_list;
  c.c.server_name = const_cast<char *>("server.test");
  c.c.server_name_len = 11;
}

// The output that start leaves behind is handed to svc_send here, and until then carries the
// exchange. Waiting for unusable as well as complete ends a failed handshake at once instead of
// after the full wait; the last check tells the two apart.
bool connect_kit(Conn &c, Link &l) {
  if (l.fd < 0 || !c.create() || c.ops.start(&c.c) != PLIX_SSL_IN_PROGRESS) return false;
  kt::svc_send(&c.c, c.c.socket, c.ops.out(&c.c), c.ops.out_len(&c.c));
  return l.until([&] { return c.ops.complete(&c.c) || c.ops.unusable(&c.c); }) && c.ops.complete(&c.c);
}

// Returns all the plain data received so far, not just one line, so it suits the first exchange on
// a connection. If no newline comes in time, the partial text is returned and the caller's
// comparison shows it. The write is checked with EXPECT because gtest's ASSERT macros need a
// function returning void.
std::string line_back(Conn &c, Link &l, const std::string &line) {
  EXPECT_EQ(c.ops.write(&c.c, c.c.socket, reinterpret_cast<const uint8_t *>(line.data()), uint32_t(line.size())),
            int32_t(line.size()));
  l.until([&] { return std::find(c.plain.begin(), c.plain.end(), '\n') != c.plain.end(); });
  return std::string(c.plain.begin(), c.plain.end());
}

struct Server {
  testsupport::Peer peer;
  // The counter gives each server its own log, so the ready text of an earlier server cannot be
  // taken for this one's. A constructor cannot use ASSERT, so the outcome is left in ok for the
  // test to check.
  Server(const std::string &cmd, const std::string &ready)
      : peer(cmd, kt::creds().dir.path() + "/server" + std::to_string(++count) + ".log") {
    ok = peer.wait_output(ready);
  }
  bool ok;
  static inline int count = 0;
};

std::string s_server(const std::string &flags) {
  const auto &c = kt::creds().certs;
  return "openssl s_server -accept 127.0.0.1:" + std::to_string(kPort) + " -cert " + c.path("ecserver.pem") +
         " -key " + c.path("ecserver.key") + " " + flags;
}

TEST(KitPeer, TlsVersionsAndSmallRecordsAgainstRealServers) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  ASSERT_TRUE(kt::creds().ok);
  const auto &certs = kt::creds().certs;
  // The protocol value must match the version the server is limited to: 0x33 goes with TLS 1.2,
  // 0x32 with 1.1 and 0x31 with 1.0. With -rev the server sends each line back reversed, the
  // newline staying at the end; gnutls-serv with --echo returns it unchanged. Security level 0 is
  // there because newer OpenSSL releases refuse the two older versions at higher levels.
  struct Case {
    std::string server;
    uint16_t protocol;
    std::string answer;  // to "hello from the kit\n"
  } cases[] = {
      {s_server("-tls1_2 -rev"), 0x33, "tik eht morf olleh\n"},
      {s_server("-tls1_2 -rev -max_send_frag 512"), 0x33, "tik eht morf olleh\n"},
      {s_server("-tls1_1 -rev -cipher DEFAULT:@SECLEVEL=0"), 0x32, "tik eht morf olleh\n"},
      {s_server("-tls1 -rev -cipher DEFAULT:@SECLEVEL=0"), 0x31, "tik eht morf olleh\n"},
      {"openssl s_server -accept 127.0.0.1:" + std::to_string(kPort) + " -tls1_2 -rev -cert " +
           certs.path("server.pem") + " -key " + certs.path("server.key"),
       0x33, "tik eht morf olleh\n"},
      {"gnutls-serv --echo -p " + std::to_string(kPort) + " --x509certfile " + certs.path("ecserver.pem") +
           " --x509keyfile " + certs.path("ecserver.key") + " --priority NORMAL:-VERS-ALL:+VERS-TLS1.2",
       0x33, "hello from the kit\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.server);
    // rfind with position 0 matches only at the start, so this asks whether the command begins
    // with gnutls; the two programs announce readiness with different texts.
    Server srv(k.server, k.server.rfind("gnutls", 0) == 0 ? "Echo Server" : "ACCEPT");
    ASSERT_TRUE(srv.ok) << srv.peer.output();
    Conn cli(kClient, kTls, k.protocol);
    client_for(cli);
    Link link(cli, false);
    ASSERT_TRUE(connect_kit(cli, link)) << srv.peer.output();
    EXPECT_GE(cli.side.chain_seen, 1u);
    EXPECT_EQ(line_back(cli, link, "hello from the kit\n"), k.answer);
  }
}

TEST(KitPeer, DtlsAgainstOpensslServers) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  ASSERT_TRUE(kt::creds().ok);
  for (const auto &[flags, protocol] : {std::pair<std::string, uint16_t>{"-dtls1_2", 0xED},
                                        {"-dtls1 -cipher DEFAULT:@SECLEVEL=0", 0xEF}}) {
    SCOPED_TRACE(flags);
    Server srv(s_server(flags), "ACCEPT");
    ASSERT_TRUE(srv.ok) << srv.peer.output();
    Conn cli(kClient, kDtls, protocol);
    client_for(cli);
    Link link(cli, true);
    ASSERT_TRUE(connect_kit(cli, link)) << srv.peer.output() << " step " << cli.last << " alert "
                                        << int(cli.alert_level) << "/" << int(cli.alert_desc);
    const std::string up = "datagram from the kit\n";
    ASSERT_EQ(cli.ops.write(&cli.c, cli.c.socket, reinterpret_cast<const uint8_t *>(up.data()), uint32_t(up.size())),
              int32_t(up.size()));
    // The next wait watches the server's log and does not touch the socket, so the datagram has to
    // be sent by hand first.
    link.flush();
    EXPECT_TRUE(srv.peer.wait_output(up)) << srv.peer.output();
    srv.peer.feed("and one back\n");
    link.until([&] { return !cli.plain.empty(); });
    EXPECT_EQ(std::string(cli.plain.begin(), cli.plain.end()), "and one back\n");
  }
}

TEST(KitPeer, ASessionResumesWithItsStoredStatusAndOption9NeedsEms) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  ASSERT_TRUE(kt::creds().ok);
  {
    Server srv(s_server("-tls1_2 -rev"), "ACCEPT");
    ASSERT_TRUE(srv.ok) << srv.peer.output();
    // Outlives the Conn of either round: the first round's full handshake fills it and the second
    // resumes from it.
    std::map<std::string, Bytes> sessions;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Conn cli(kClient, kTls, 0x33);
      client_for(cli);
      cli.side.sessions = &sessions;
      // Set in both rounds, yet no chain is seen in the second, so the -20009 reported there comes
      // from the stored session and not from a new check.
      cli.side.verify_result = -20009;
      cli.c.opt9 = 1;  // the server sends extended_master_secret
      Link link(cli, false);
      ASSERT_TRUE(connect_kit(cli, link)) << srv.peer.output();
      EXPECT_EQ(cli.ops.resumed(&cli.c), round == 1);
      EXPECT_EQ(cli.ops.stored_status(&cli.c), round == 1 ? -20009 : 0);
      EXPECT_EQ(cli.side.chain_seen, round == 0 ? 1u : 0u);  // no chain in a resumed handshake
      EXPECT_EQ(line_back(cli, link, "hello from the kit\n"), "tik eht morf olleh\n");
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions.begin()->second[PLIX_SSL_SES_EMS], 1);
      cli.ops.send_alert(&cli.c, cli.c.socket, 1, 0);  // close_notify keeps the session
      // The Link's destructor closes the socket without flushing, so the alert would be lost
      // without this.
      link.flush();
    }
  }
  const auto &certs = kt::creds().certs;
  // %NO_SESSION_HASH turns off extended_master_secret in GnuTLS. Without option 9 the handshake
  // completes and the session is stored with its flag at 0; with it the kit sends alert 40,
  // handshake_failure, and stores nothing.
  Server srv("gnutls-serv --echo -p " + std::to_string(kPort) + " --x509certfile " + certs.path("ecserver.pem") +
                 " --x509keyfile " + certs.path("ecserver.key") +
                 " --priority NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH",
             "Echo Server");
  ASSERT_TRUE(srv.ok) << srv.peer.output();
  for (uint8_t opt9 : {0, 1}) {
    SCOPED_TRACE(int(opt9));
    // New for each value, so the second connection cannot find the session stored by the first.
    std::map<std::string, Bytes> sessions;
    Conn cli(kClient, kTls, 0x33);
    client_for(cli);
    cli.side.sessions = &sessions;
    cli.c.opt9 = opt9;
    Link link(cli, false);
    EXPECT_EQ(connect_kit(cli, link), opt9 == 0) << srv.peer.output() << " step " << cli.last << " alert "
                                                 << int(cli.alert_level) << "/" << int(cli.alert_desc);
    if (opt9) {
      EXPECT_TRUE(cli.alert_sent);
      EXPECT_EQ(cli.alert_desc, 40);
      EXPECT_TRUE(sessions.empty());
    } else {
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions.begin()->second[PLIX_SSL_SES_EMS], 0);
    }
  }
}

// Our TLS 1.3 hello to TLS 1.2-only servers: the engine meets a TLS 1.2
// ServerHello, the kit takes the hello, our random and the server's bytes,
// and the handshake completes from that one ClientHello.
TEST(KitPeer, ATls12ServerAnsweringOurTls13HelloCompletesOnTheKit) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  ASSERT_TRUE(kt::creds().ok);
  const auto &certs = kt::creds().certs;
  struct Case {
    std::string server, ready, answer;
  } cases[] = {
      {s_server("-tls1_2 -rev"), "ACCEPT", "tik eht morf olleh\n"},
      // An RSA key: the server must sign its key exchange with PKCS#1,
      // which the hello lists first for that reason.
      {"openssl s_server -accept 127.0.0.1:" + std::to_string(kPort) + " -tls1_2 -rev -cert " +
           certs.path("server.pem") + " -key " + certs.path("server.key"),
       "ACCEPT", "tik eht morf olleh\n"},
      {"gnutls-serv --echo -p " + std::to_string(kPort) + " --x509certfile " + certs.path("ecserver.pem") +
           " --x509keyfile " + certs.path("ecserver.key") + " --priority NORMAL:-VERS-ALL:+VERS-TLS1.2",
       "Echo Server", "hello from the kit\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.server);
    Server srv(k.server, k.ready);
    ASSERT_TRUE(srv.ok) << srv.peer.output();
    struct Clock : tls13_clock_cb {
      Clock() { op = [](tls13_clock_cb *) -> uint64_t { return uint64_t(time(nullptr)) * 1000; }; }
    } clock;
    const tls13_group *groups[] = {&tls13_group_secp256r1, &tls13_group_secp384r1, nullptr};
    tls13_config cfg{};
    cfg.clock_ms = &clock;
    cfg.groups = groups;
    cfg.suites = tls13_builtin_suites;
    cfg.max_fragment_length = 1024;  // offered as the service's port offers it
    tls13_hello_options opts{};
    // Both versions are offered, TLS 1.3 first; without 0x0303 a TLS 1.2-only server would have
    // nothing to select.
    opts.versions[0] = 0x0304;
    opts.versions[1] = 0x0303;
    tls13_conn *t13c = tls13_conn_create(&cfg, 0);
    tls13_set_sni_name(t13c, "server.test", 0);
    uint8_t small[64];
    tls13_buf out;
    tls13_buf_setup(&out, small, sizeof small);
    size_t none = 0;
    ASSERT_EQ(tls13_drive_handshake(t13c, &out, nullptr, &none, &opts), 514);
    const Bytes hello(out.base, out.base + out.length);
    // The hello has been copied, so the buffer can be reused from its start by the second drive
    // call.
    out.length = 0;

    Conn cli(kClient, kTls, 0x33);
    client_for(cli);
    Link link(cli, false);
    ASSERT_GE(link.fd, 0);
    // Sent straight to the socket, as the kit connection is not created until the server has
    // answered.
    ASSERT_EQ(send(link.fd, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    Bytes answer;
    // The shortest ServerHello: 5 bytes of record header, 4 of handshake header, then version 2,
    // random 32, session id length 1, suite 2 and compression 1, which makes 38. More of the
    // server's flight may already have come along with it.
    link.until([&] { return answer.size() >= 5 + 4 + 38; }, &answer);
    size_t n = answer.size();
    const int r = tls13_drive_handshake(t13c, &out, answer.data(), &n, &opts);
    EXPECT_EQ(r, 70);  // protocol_version: the fallback's cue
    const tls13_bytes cr = tls13_conn_client_random(t13c);
    ASSERT_TRUE(cli.create());
    // The hello goes in without its 5-byte record header, the server's bytes with theirs. The full
    // answer.size() is passed, not n, which the drive call was free to change. This must come
    // before t13c is destroyed, since the random was obtained from it.
    ASSERT_EQ(plix_ssl_kit_take_over(&cli.c, cr.ptr, hello.data() + 5, hello.size() - 5, answer.data(),
                                     answer.size()),
              0);
    tls13_conn_destroy(t13c);
    tls13_buf_wipe_free(&out);
    // The server's whole flight may already be in answer, after which it waits for us. For TLS,
    // until steps the connection only when new bytes arrive, so this step has to start things off.
    cli.run(0);
    ASSERT_TRUE(link.until([&] { return cli.ops.complete(&cli.c) || cli.ops.unusable(&cli.c); }) &&
                cli.ops.complete(&cli.c))
        << srv.peer.output();
    EXPECT_EQ(cli.side.chain_seen, 1u);  // the servers send their leaf alone
    EXPECT_EQ(line_back(cli, link, "hello from the kit\n"), k.answer);
  }
}

// The kit as a server: `openssl s_client -tls1_2` and `-dtls1_2` connect
// to a socket of the test, whose bytes the kit server's slots take.
TEST(KitPeer, AKitServerAcceptsOpensslClients) {
  ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
  ASSERT_TRUE(kt::creds().ok);
  const auto &certs = kt::creds().certs;
  for (bool dtls : {false, true}) {
    SCOPED_TRACE(dtls);
    const int lfd = socket(AF_INET, dtls ? SOCK_DGRAM : SOCK_STREAM, 0);
    const int one = 1;
    // Connections of earlier cases on this port may linger in TIME_WAIT, which would make the bind
    // fail.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound, and for TLS listening, before the client starts, so its first packet is queued
    // however early it comes.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (!dtls) {
      ASSERT_EQ(listen(lfd, 1), 0);
    }
    testsupport::Peer client(std::string("openssl s_client ") + (dtls ? "-dtls1_2" : "-tls1_2") +
                                 " -connect 127.0.0.1:" + std::to_string(kPort) + " -CAfile " +
                                 certs.path("ca.pem") + " -servername server.test -verify_return_error",
                             kt::creds().dir.path() + "/client" + std::to_string(dtls) + ".log");
    int fd = -1;
    Bytes first;
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1) << client.output();
    if (dtls) {
      // The first datagram tells the peer; the socket is then connected to it.
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(lfd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      ASSERT_GT(n, 0);
      first.assign(buf, buf + n);
      ASSERT_EQ(connect(lfd, reinterpret_cast<sockaddr *>(&from), fl), 0);
      // The one UDP socket serves as both listener and connection, while TLS closes its listener
      // after accept; either way a single descriptor is left for the Link to own.
      fd = lfd;
    } else {
      fd = accept(lfd, nullptr, nullptr);
      close(lfd);
    }
    Conn srv(PLIX_SSL_ROLE_SERVER, dtls ? kDtls : kTls, dtls ? 0xED : 0x33);
    srv.side.cert_item = &kt::creds().cert_item;
    srv.side.ca = &kt::creds().ca_list;
    ASSERT_TRUE(srv.create());
    srv.run(0);  // Accept's first step
    ASSERT_EQ(srv.last, PLIX_SSL_STEP_NEED_INPUT);
    // recvfrom has already taken this datagram off the socket, so the Link will not see it. The
    // kit's reply waits in the connection until the first flush.
    if (!first.empty()) srv.feed(first.data(), first.size());
    Link link(srv, dtls, fd);
    ASSERT_TRUE(link.until([&] { return srv.ops.complete(&srv.c) || srv.ops.unusable(&srv.c); }) &&
                srv.ops.complete(&srv.c))
        << client.output();
    client.feed("from the client\n");
    ASSERT_TRUE(link.until([&] { return !srv.plain.empty(); }));
    EXPECT_EQ(std::string(srv.plain.begin(), srv.plain.end()), "from the client\n");
    const std::string down = "from the kit server\n";
    ASSERT_EQ(srv.ops.write(&srv.c, srv.c.socket, reinterpret_cast<const uint8_t *>(down.data()),
                            uint32_t(down.size())),
              int32_t(down.size()));
    link.flush();
    EXPECT_TRUE(client.wait_output(down)) << client.output();
    // The client was given the CA and told to stop on a verification error, so this line confirms
    // that it accepted the chain the kit sent.
    EXPECT_NE(client.output().find("Verify return code: 0 (ok)"), std::string::npos);
  }
}

}  // namespace
