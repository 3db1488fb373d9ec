// Secure sockets against real servers: the image booted in-process with
// data link 0 on a TUN of the test's own network namespace, and
// `openssl s_server -tls1_3 -rev` or `gnutls-serv --echo` at 10.64.0.1.
// Connections run through the service's own path (socket, object, CA
// list, configuration, Connect, Write, Read, Shutdown).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "own_netns.h"
#include "plix_socket.h"
#include "plix_ssl.h"
#include "ssl_fixture.h"
#include "ssl_peer_util.h"
#include "ssl_test_util.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

using testsupport::Peer;

constexpr uint16_t kPort = 4433;

using sslpeer::store_ca;

struct Options {
  uint16_t suite = 0;
  uint8_t group = 0;        // option 5, 0: none
  char lowest = 0;          // option 4
  const char *host = "server.test";
  bool sni = true;  // send host as the server name, not only check it
  uint8_t alert_on_failure = 0;
  uint8_t domain_check = 1;
  uint8_t no_key_share = 0;  // option 6
  uint32_t lifetime = 86400;
  const char *base = nullptr;  // option 0
  uint32_t timeout_s = 0;      // option 2, 0: the default
};

// One connection on an object holding the CA list "ca": the Connect
// status, and the echo of line in *echo when connected.
int32_t connect_once(uint32_t obj, const Options &o, const std::string &line, std::string *echo) {
  const int32_t s = sslpeer::dial(kPort);
  EXPECT_GE(s, 0) << "no TCP connection";
  if (s < 0) return 1;
  const uint32_t con = plix_Net_SSL_Con_New(obj, PLIX_SSL_TRANSPORT_TLS);
  EXPECT_NE(con, 0u);
  EXPECT_EQ(plix_Net_SSL_Fd_Set(con, s), 0);
  plix_ssl_config cfg{};
  cfg.protocol = 0x34;
  cfg.suites[0] = o.suite;
  cfg.policy[0] = o.domain_check;
  cfg.policy[1] = 1;  // validity check
  cfg.policy[2] = o.alert_on_failure;
  std::strncpy(reinterpret_cast<char *>(cfg.policy + 3), o.host, 63);
  cfg.server_name = o.sni ? o.host : nullptr;
  cfg.server_name_len = o.sni ? uint16_t(std::strlen(o.host)) : 0;
  EXPECT_EQ(plix_Net_SSL_Configure(con, &cfg), 0);
  if (o.lowest) {
    EXPECT_EQ(plix_Net_SSL_Option_Set(con, 4, &o.lowest, 1), 0);
  }
  if (o.group) {
    EXPECT_EQ(plix_Net_SSL_Option_Set(con, 5, &o.group, 1), 0);
  }
  EXPECT_EQ(plix_Net_SSL_Option_Set(con, 1, &o.lifetime, 4), 0);
  if (o.no_key_share) {
    EXPECT_EQ(plix_Net_SSL_Option_Set(con, 6, &o.no_key_share, 1), 0);
  }
  if (o.base) {
    EXPECT_EQ(plix_Net_SSL_Option_Set(con, 0, o.base, uint32_t(std::strlen(o.base) + 1)), 0);
  }
  if (o.timeout_s) {
    EXPECT_EQ(plix_Net_SSL_Option_Set(con, 2, &o.timeout_s, 4), 0);
  }
  const int32_t st = plix_Net_SSL_Connect(con);
  if (st <= -20007 && st >= -20010 && echo) {
    EXPECT_EQ(plix_Net_SSL_Write(con, line.data(), int32_t(line.size())), int32_t(line.size()));
    *echo = sslpeer::read_line(con);
  }
  EXPECT_EQ(plix_Net_SSL_Shutdown(con), 0);
  plix_socketclose(s);
  return st;
}

class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
    ASSERT_TRUE(certs_.ok) << testsupport::read_file(dir_.path() + "/certs.log");
  }
  void serve(const std::string &args, const std::string &cert = "server") {
    server_.reset();
    server_ = std::make_unique<Peer>("openssl s_server -tls1_3 -rev -accept 0.0.0.0:" + std::to_string(kPort) +
                                         " -cert " + certs_.path(cert + ".pem") + " -key " +
                                         certs_.path(cert + ".key") + " " + args,
                                     dir_.path() + "/server.log");
    ASSERT_TRUE(sslpeer::wait_output(*server_, "ACCEPT")) << server_->output();
  }
  static void in_image(const std::function<void()> &body) {
    ssltest::in_image([&] {
      ssltest::Context cid1;
      ASSERT_TRUE(cid1.up());
      body();
    });
  }
  uint32_t client_with_ca(const std::string &ca = "ca.pem") {
    EXPECT_EQ(store_ca("ca", certs_.text(ca)), 0);
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CA, "ca"), 0);
    return obj;
  }

  testsupport::TempDir dir_{"tls_peer_"};
  testsupport::Certs certs_{dir_.path()};
  std::unique_ptr<Peer> server_;
};

// Every suite with every group completes with the CA, the host-name check
// and SNI, and the reversed line comes back.
TEST_F(TlsPeer, EverySuiteWithEveryGroupEchoes) {
  serve("-ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
        " -groups X25519:P-256:P-384:P-521 -num_tickets 0");
  in_image([&] {
    const uint32_t obj = client_with_ca();
    for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
      for (uint8_t group : {29, 23, 24, 25}) {
        SCOPED_TRACE(testing::Message() << "suite " << std::hex << suite << " group " << std::dec << int(group));
        Options o;
        o.suite = suite;
        o.group = group;
        o.lowest = '4';  // X25519 is offered only without a TLS 1.2 fallback
        std::string echo;
        EXPECT_EQ(connect_once(obj, o, "hello from the module\n", &echo), -20007);
        EXPECT_EQ(echo, "eludom eht morf olleh\n");
      }
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A first ClientHello without key shares (option 6) draws a retry
// request, answered with the server's group; the same with a stateless
// server.
TEST_F(TlsPeer, RetryRequestAfterAHelloWithoutKeyShares) {
  in_image([&] {
    const uint32_t obj = client_with_ca();
    for (const char *extra : {"", " -stateless"}) {
      SCOPED_TRACE(extra);
      serve(std::string("-num_tickets 0 -groups P-384") + extra);
      Options o;
      o.no_key_share = 1;
      std::string echo;
      EXPECT_EQ(connect_once(obj, o, "retry\n", &echo), -20007);
      EXPECT_EQ(echo, "yrter\n");
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// An external PSK from the object's stored table: no certificate is sent
// or asked for, and the handshake completes.
TEST_F(TlsPeer, ExternalPskFromTheStoredTable) {
  serve("-nocert -psk_identity module1 -psk 00112233445566778899aabbccddeeff -num_tickets 0"
        " -ciphersuites TLS_AES_128_GCM_SHA256", "server");
  in_image([&] {
    ASSERT_EQ(ssl_test::store_psk("psk", "module1:00112233445566778899aabbccddeeff"), 0);
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_PSK, "psk"), 0);
    Options o;
    o.suite = 0x1301;
    std::string echo;
    EXPECT_EQ(connect_once(obj, o, "psk\n", &echo), -20007);
    EXPECT_EQ(echo, "ksp\n");
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A second stack: gnutls-serv --echo, TLS 1.3 only, with each group; the
// line comes back as sent.
TEST_F(TlsPeer, GnutlsEchoesOverEveryGroup) {
  server_ = std::make_unique<Peer>("gnutls-serv --echo -p " + std::to_string(kPort) + " --x509certfile " +
                                       certs_.path("server.pem") + " --x509keyfile " + certs_.path("server.key") +
                                       " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3:+GROUP-ALL",
                                   dir_.path() + "/gnutls.log");
  ASSERT_TRUE(sslpeer::wait_output(*server_, "listening")) << server_->output();
  in_image([&] {
    const uint32_t obj = client_with_ca();
    for (uint8_t group : {29, 23, 24, 25}) {
      SCOPED_TRACE(testing::Message() << "group " << int(group));
      Options o;
      o.group = group;
      o.lowest = '4';
      o.lifetime = 0;
      std::string echo;
      EXPECT_EQ(connect_once(obj, o, "to gnutls and back\n", &echo), -20007);
      EXPECT_EQ(echo, "to gnutls and back\n");
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// The policy's answers: a wrong name or an expired certificate is
// reported, or ends the handshake with its alert; a chain no CA list
// vouches for is refused.
TEST_F(TlsPeer, VerificationPolicyReportsOrRefuses) {
  struct Case {
    const char *cert, *ca, *host;
    uint8_t alert;
    int32_t expect;
  } cases[] = {
      {"server", "ca.pem", "SERVER.test", 0, -20007}, {"other", "ca.pem", "server.test", 0, -20009},
      {"expired", "ca.pem", "server.test", 0, -20008}, {"expired", "ca.pem", "server.test", 1, -20005},
      {"other", "ca.pem", "server.test", 1, -20005},  {"server", "ca2.pem", "server.test", 0, -20005},
      {"ecserver", "ca.pem", "server.test", 0, -20007},
  };
  // One image (it boots once a process); the server changes per case.
  in_image([&] {
    for (const Case &k : cases) {
      SCOPED_TRACE(testing::Message() << k.cert << " / " << k.ca << " / alert " << int(k.alert));
      serve("-num_tickets 0", k.cert);
      const uint32_t obj = client_with_ca(k.ca);
      Options o;
      o.host = k.host;
      o.alert_on_failure = k.alert;
      std::string echo;
      EXPECT_EQ(connect_once(obj, o, "x\n", &echo), k.expect);
      if (k.expect == -20007) {
        EXPECT_EQ(echo, "x\n");
      }
      EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
    }
  });
}

// Tickets: a resumed connection reports the status stored with its
// ticket (-20009 from the first connection's name check, where a full
// handshake without the check would give -20007). No ticket file is left
// by a session lifetime of 0, or by a server name that is not a plain
// file name.
TEST_F(TlsPeer, TicketsResumeWithTheirStatusAndUnsafeNamesLeaveNone) {
  serve("-num_tickets 2", "other");
  in_image([&] {
    const uint32_t obj = client_with_ca();
    struct Case {
      const char *what, *host, *base;
      uint32_t lifetime;
      int32_t second;
    } cases[] = {
        {"resumed", "server.test", "a", 86400, -20009},
        {"lifetime 0", "server.test", "b", 0, -20007},
        {"server name ../x", "../x", "c", 86400, -20007},
        {"base ..", "server.test", "..", 86400, -20007},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      Options o;
      o.host = k.host;
      o.base = k.base;
      o.lifetime = k.lifetime;
      std::string echo;
      EXPECT_EQ(connect_once(obj, o, "ab\n", &echo), -20009);
      EXPECT_EQ(echo, "ba\n");
      o.domain_check = 0;
      EXPECT_EQ(connect_once(obj, o, "cd\n", &echo), k.second);
      EXPECT_EQ(echo, "dc\n");
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// Without a server name sent, a ticket is kept by the name it was checked
// against: a ticket whose check failed for server.test (the certificate
// names other.test) does not answer for a connection checking other.test,
// which makes a full handshake and passes; each name then resumes its own.
TEST_F(TlsPeer, TicketsAnswerOnlyForTheNameTheyWereCheckedAgainst) {
  serve("-num_tickets 2", "other");
  in_image([&] {
    const uint32_t obj = client_with_ca();
    struct Step {
      const char *host;
      bool sni;
      int32_t expect;
    } steps[] = {
        {"server.test", false, -20009},  // full handshake, its ticket kept for server.test
        {"other.test", false, -20007},   // not resumed from server.test's ticket
        {"other.test", false, -20007},   // resumed from its own
        {"server.test", false, -20009},  // resumed from its own
    };
    for (const Step &k : steps) {
      SCOPED_TRACE(k.host);
      Options o;
      o.host = k.host;
      o.sni = k.sni;
      o.base = "names";
      std::string echo;
      EXPECT_EQ(connect_once(obj, o, "ab\n", &echo), k.expect);
      EXPECT_EQ(echo, "ba\n");
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// The client certificate is chosen when the server asks for one: of an
// RSA and a P-256 item, the one whose key fits the schemes the server
// takes; with none fitting none is sent and the server refuses.
TEST_F(TlsPeer, ClientCertificateFitsTheServersSchemes) {
  in_image([&] {
    ASSERT_EQ(sslpeer::store_cert("rsacli", certs_.text("client.pem"), certs_.text("client.key")), 0);
    ASSERT_EQ(sslpeer::store_cert("eccli", certs_.text("ecserver.pem"), certs_.text("ecserver.key")), 0);
    const uint32_t obj = client_with_ca();
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CERT, "rsacli"), 0);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CERT, "eccli"), 0);
    struct Case {
      const char *sigalgs, *subject;  // subject null: refused
    } cases[] = {
        {"ecdsa_secp256r1_sha256", "depth=0 CN = server.test"},  // the second item
        {"rsa_pss_rsae_sha256", "depth=0 CN = client.test"},
        {"ecdsa_secp384r1_sha384", nullptr},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.sigalgs);
      serve("-num_tickets 0 -Verify 1 -CAfile " + certs_.path("ca.pem") + " -client_sigalgs " + k.sigalgs);
      Options o;
      o.lowest = '4';
      std::string echo;
      const int32_t st = connect_once(obj, o, "ab\n", &echo);
      if (k.subject) {
        EXPECT_EQ(st, -20007) << server_->output();
        EXPECT_EQ(echo, "ba\n");
        EXPECT_TRUE(sslpeer::wait_output(*server_, k.subject)) << server_->output();
      } else {
        EXPECT_TRUE(st > -20007 || st < -20010) << st;
      }
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A peer that ends the stream while Connect waits for its answer (a FIN,
// then a reset, each after reading the hello) ends the handshake with
// -20012, not at the handshake time-out.
TEST_F(TlsPeer, PeerEndingTheStreamEndsTheHandshake) {
  const std::string script = dir_.path() + "/ender.py";
  ASSERT_TRUE(testsupport::write_file(script, R"(import socket, struct, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", int(sys.argv[1])))
l.listen(4)
print("listening", flush=True)
for how in ("fin", "reset"):
    c, _ = l.accept()
    c.recv(4096)
    if how == "reset":
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
    print(how, "sent", flush=True)
)"));
  server_ = std::make_unique<Peer>("/usr/bin/python3 " + script + " " + std::to_string(kPort), dir_.path() + "/ender.log");
  ASSERT_TRUE(sslpeer::wait_output(*server_, "listening")) << server_->output();
  in_image([&] {
    const uint32_t obj = client_with_ca();
    for (const char *how : {"fin", "reset"}) {
      SCOPED_TRACE(how);
      Options o;
      o.timeout_s = 20;
      EXPECT_EQ(connect_once(obj, o, "", nullptr), -20012);
      EXPECT_TRUE(sslpeer::wait_output(*server_, std::string(how) + " sent")) << server_->output();
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

}  // namespace
