// Secure connections from the booted image to Linux TLS and DTLS servers
// in the test's own network namespace: openssl s_server (-rev answers each
// line reversed) and gnutls-serv, with the fixture's certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ssl_fixture.h"

namespace {

using ssltest::CaItem;
using ssltest::Certs;
using ssltest::Peer;

constexpr const char *kPskHex = "1a2b3c4d5e6f70819293a4b5c6d7e8f9";

std::string s_server(const Certs &c, int port, const std::string &cert, const std::string &extra) {
  return "openssl s_server -accept " + std::to_string(port) + " -naccept 1 -rev -cert " +
         c.path(cert + ".pem") + " -key " + c.path(cert + ".key") + " " + extra;
}

void close_all(ymra_ssl_conn_handle c, int32_t s) {
  if (c) {
    EXPECT_EQ(ymra_ssl_shutdown(c), 0);
  }
  if (s >= 0) ymra_socket_bsd_close(s);
}

// The fixture's client certificate and key as item "me" (the item keeps
// copies).
void store_client_item(const Certs &certs) {
  const std::string cert = certs.text("client.pem"), key = certs.text("client.key");
  YMRA_SSL_CERT_DATA d{};
  d.client = {reinterpret_cast<const uint8_t *>(cert.data()), (uint32_t)cert.size(),
              reinterpret_cast<const uint8_t *>(key.data()), (uint32_t)key.size()};
  ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CLIENT, d, "me"), 0);
}

// A line to a reversing server over socket s: the reply is read ahead and
// counted, then read from that buffer.
void read_ahead(ymra_ssl_conn_handle c, int32_t s) {
  ASSERT_EQ(ymra_ssl_write(c, "abc\n", 4), 4);
  int32_t n = 0;
  for (int i = 0; i < 200 && (n = ymra_ssl_get_pending_bytes(s, c)) <= 0; i++) ymra_os_taskSleep(2);
  EXPECT_EQ(n, 4);
  char b[8] = {};
  EXPECT_EQ(ymra_ssl_read(c, b, 2), 2);
  EXPECT_EQ(ymra_ssl_get_pending_bytes(s, c), 2);
  EXPECT_EQ(ymra_ssl_read(c, b + 2, 6), 2);
  EXPECT_STREQ(b, "cba\n");
}

// A configuration and a context of one client.
struct Client {
  ymra_ssl_config_handle cfg = nullptr;
  ymra_ssl_ctxt_handle ctx = nullptr;
  Client(uint32_t version, std::vector<uint8_t> suites, uint8_t auth = 1) {
    int32_t rc = -99;
    cfg = ymra_ssl_create_config(version, auth, suites.data(), (uint8_t)suites.size(), &rc);
    EXPECT_EQ(rc, 0);
    ctx = ymra_ssl_create_ctxt();
  }
  ~Client() {
    ymra_ssl_delete_config(cfg);
    ymra_ssl_delete_ctxt(ctx);
  }
  void names(const char *host) {
    EXPECT_EQ(ymra_ssl_config(cfg, YMRA_SSL_OPT_DOMAIN_NAME, (void *)host), 0);
    EXPECT_EQ(ymra_ssl_config(cfg, YMRA_SSL_OPT_SNI, (void *)host), 0);
  }
  // Connects over a new socket to port: the handshake's result; *conn and
  // *sock are left for the caller (conn null on failure).
  int32_t connect(uint16_t port, ymra_ssl_conn_handle *conn, int32_t *sock, bool nonblocking = false,
                  int32_t rcvtimeo_s = 0) {
    *conn = nullptr;
    *sock = ssltest::tcp_connect(port);
    if (*sock < 0) return -100;
    if (nonblocking) {
      const int32_t one = 1;
      ymra_socket_bsd_ioctl(*sock, YMRA_FIONBIO, &one);
    }
    if (rcvtimeo_s != 0) {
      const ymra_socket_timeval tv{rcvtimeo_s, 0};
      ymra_socket_bsd_set_sock_opt(*sock, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &tv, sizeof tv);
    }
    int32_t rc = -99;
    ymra_ssl_conn_handle c = ymra_ssl_secure_socket(cfg, ctx, *sock, &rc);
    if (c == nullptr) return rc;
    rc = ymra_ssl_connect(c);
    if (rc != 0) {
      ymra_ssl_shutdown(c);
      return rc;
    }
    *conn = c;
    return 0;
  }
  // Connects, sends a line, expects the reply and closes.
  void round_trip(uint16_t port, const std::string &line, const std::string &reply, const Peer &server) {
    ymra_ssl_conn_handle c;
    int32_t s;
    ASSERT_EQ(connect(port, &c, &s), 0) << server.output();
    EXPECT_EQ(ssltest::exchange(c, line, reply.size()), reply);
    close_all(c, s);
  }
};

TEST(NetSslPeers, TlsVersionsAndSuitesAgainstTheCaWithHostNameAndSni) {
  testsupport::TempDir dir("ssl_tls_");
  Certs certs(dir.path());
  ASSERT_TRUE(certs.ok) << ssltest::read_file(dir.path() + "/certs.log");
  struct Case {
    uint32_t version;
    std::vector<uint8_t> suites;
    const char *server;
    const char *reply;
  } cases[] = {
      {YMRA_SSL_TLS_1_2, {18}, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "olleh"},
      {YMRA_SSL_TLS_1_2, {0, 57, 40}, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "olleh"},
      {YMRA_SSL_TLS_1_3, {49}, "-tls1_3", "olleh"},
      {YMRA_SSL_ANY_VERSION, {50, 49, 41}, "", "olleh"},
  };
  const std::string sni = " -servername server.test -servername_fatal -cert2 " + certs.path("server.pem") +
                          " -key2 " + certs.path("server.key");
  std::vector<std::unique_ptr<Peer>> servers;
  for (size_t i = 0; i < std::size(cases); i++)
    servers.push_back(std::make_unique<Peer>(s_server(certs, 4433 + (int)i, "server", cases[i].server + sni),
                                             dir.path() + "/srv" + std::to_string(i) + ".log"));
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    CaItem ca(certs.text("ca.pem"));
    ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, ca.data, "ca"), 0);
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE("case " + std::to_string(i));
      Client cl(cases[i].version, cases[i].suites);
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, "ca"), 0);
      cl.names("server.test");
      cl.round_trip((uint16_t)(4433 + i), "hello\n", std::string(cases[i].reply) + "\n", *servers[i]);
      // The CA item went into the first library context only: later
      // contexts load it again themselves.
      ASSERT_EQ(ymra_ssl_cert_delete(YMRA_SSL_CERT_CA, "ca"), 0);
      ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, ca.data, "ca"), 0);
    }
  });
  EXPECT_NE(servers[3]->output().find("TLSv1.3"), std::string::npos) << servers[3]->output();
}

// A configured version is the highest offered: a server of a lower one
// is met at its version, unless the minimum-version option forbids it.
TEST(NetSslPeers, VersionsNegotiateDownToTheServers) {
  testsupport::TempDir dir("ssl_down_");
  Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  constexpr const char *kOld = " -cipher DEFAULT@SECLEVEL=0";  // the peer's TLS 1.1 needs its lowest level
  struct Case {
    uint32_t version;
    std::vector<uint8_t> suites;
    const char *server;
    int32_t min_version;  // -1: not set
    const char *negotiated;  // null: refused
  } cases[] = {
      {YMRA_SSL_TLS_1_3, {49, 40}, "-tls1_2", -1, "TLSv1.2"},
      {YMRA_SSL_TLS_1_2, {26}, "-tls1_1", -1, "TLSv1.1"},
      {YMRA_SSL_TLS_1_2, {26}, "-tls1_1", YMRA_SSL_TLS_1_2, nullptr},
      {YMRA_SSL_TLS_1_1, {26}, "-tls1_2", -1, nullptr},  // the version is the highest: never above it
      {YMRA_SSL_ANY_VERSION, {26}, "-tls1", YMRA_SSL_TLS_1_0, nullptr},  // TLS 1.0 only when asked for
  };
  std::vector<std::unique_ptr<Peer>> servers;
  for (size_t i = 0; i < std::size(cases); i++)
    servers.push_back(std::make_unique<Peer>(
        s_server(certs, 5033 + (int)i, "server", std::string(cases[i].server) + kOld),
        dir.path() + "/srv" + std::to_string(i) + ".log"));
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    CaItem ca(certs.text("ca.pem"));
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE("case " + std::to_string(i));
      const std::string name = "down" + std::to_string(i);
      ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, ca.data, name.c_str()), 0);
      Client cl(cases[i].version, cases[i].suites);
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, name.c_str()), 0);
      cl.names("server.test");
      if (cases[i].min_version >= 0) {
        uint32_t v = (uint32_t)cases[i].min_version;
        ASSERT_EQ(ymra_ssl_config(cl.cfg, YMRA_SSL_OPT_MIN_VERSION, &v), 0);
      }
      if (cases[i].negotiated) {
        cl.round_trip((uint16_t)(5033 + i), "hello\n", "olleh\n", *servers[i]);
      } else {
        ymra_ssl_conn_handle c;
        int32_t sock;
        EXPECT_EQ(cl.connect((uint16_t)(5033 + i), &c, &sock), -1) << servers[i]->output();
        close_all(c, sock);
      }
    }
  });
  for (size_t i = 0; i < std::size(cases); i++) {
    if (!cases[i].negotiated) continue;
    EXPECT_NE(servers[i]->output().find(cases[i].negotiated), std::string::npos) << servers[i]->output();
  }
}

// Version 0 asks for TLS 1.0 and offers it alone: with the CA (DER or
// PEM), host name, server name, client certificate and minimum version of
// any other version, or a pre-shared key over a non-blocking socket; a
// server of TLS 1.2 alone, of a certificate for another host or of one
// another CA signed refuses it cleanly.
TEST(NetSslPeers, Tls10WhenAskedFor) {
  testsupport::TempDir dir("ssl_tls10_");
  Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  ASSERT_EQ(std::system(("openssl x509 -in " + certs.path("ca.pem") + " -outform DER -out " + certs.path("ca.der"))
                            .c_str()),
            0);
  const std::string tls1 = " -tls1 -cipher DEFAULT:@SECLEVEL=0";
  Peer full(s_server(certs, 5133, "server",
                     tls1 + " -servername server.test -servername_fatal -cert2 " + certs.path("server.pem") +
                         " -key2 " + certs.path("server.key") + " -Verify 1 -CAfile " + certs.path("ca.pem")),
            dir.path() + "/full.log");
  Peer newer(s_server(certs, 5134, "server", "-tls1_2"), dir.path() + "/newer.log");
  Peer other(s_server(certs, 5135, "other", tls1), dir.path() + "/other.log");
  Peer unknown(s_server(certs, 5137, "server", tls1), dir.path() + "/unknown.log");
  Peer psk("openssl s_server -accept 5136 -naccept 1 -rev -nocert -psk " + std::string(kPskHex) +
               " -psk_identity dev1" + tls1,
           dir.path() + "/psk.log");
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    CaItem ca(certs.text("ca.pem")), der(certs.text("ca.der")), ca2(certs.text("ca2.pem"));
    store_client_item(certs);
    ymra_ssl_conn_handle c;
    int32_t s;
    {
      ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, der.data, "ca"), 0);
      Client cl(YMRA_SSL_TLS_1_0, {40, 26, 8});  // a TLS 1.2 suite drops out of the offer
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, "ca"), 0);
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CLIENT, "me"), 0);
      cl.names("server.test");
      uint32_t lowest = YMRA_SSL_TLS_1_0;
      ASSERT_EQ(ymra_ssl_config(cl.cfg, YMRA_SSL_OPT_MIN_VERSION, &lowest), 0);
      ASSERT_EQ(cl.connect(5133, &c, &s), 0) << full.output();
      read_ahead(c, s);
      EXPECT_EQ(ssltest::exchange(c, "hello\n", 6), "olleh\n");
      close_all(c, s);
    }
    const struct {
      uint16_t port;
      const Peer *server;
      const CaItem *ca;
    } refused[] = {{5134, &newer, &ca}, {5135, &other, &ca}, {5137, &unknown, &ca2}};
    for (const auto &k : refused) {
      SCOPED_TRACE(k.port);
      const std::string name = "ca" + std::to_string(k.port);
      ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, k.ca->data, name.c_str()), 0);
      Client cl(YMRA_SSL_TLS_1_0, {26});
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, name.c_str()), 0);
      cl.names("server.test");
      EXPECT_EQ(cl.connect(k.port, &c, &s), -1) << k.server->output();
      close_all(c, s);
      EXPECT_EQ(k.server->output().find("olleh"), std::string::npos);
    }
    {
      ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_PSK, ssltest::psk_data(std::string("dev1:") + kPskHex), "psk"), 0);
      Client cl(YMRA_SSL_TLS_1_0, {2}, 0);
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_PSK, "psk"), 0);
      // The library wants to read again and again on the way.
      ASSERT_EQ(cl.connect(5136, &c, &s, true), 0) << psk.output();
      EXPECT_EQ(ssltest::exchange(c, "key\n", 4), "yek\n");
      close_all(c, s);
    }
  });
  const std::string out = full.output();
  EXPECT_NE(out.find("Protocol version: TLSv1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Ciphersuite: ECDHE-RSA-AES128-SHA"), std::string::npos) << out;
  EXPECT_NE(out.find("client.test"), std::string::npos) << out;
  EXPECT_NE(psk.output().find("Protocol version: TLSv1\n"), std::string::npos) << psk.output();
}

TEST(NetSslPeers, RefusedPeersGiveAnErrorAndNoData) {
  testsupport::TempDir dir("ssl_bad_");
  Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  struct Case {
    const char *what;
    const char *cert;
    const char *ca;
    const char *host;
    const char *server;
  } cases[] = {
      {"wrong CA", "server", "ca2.pem", "server.test", "-tls1_2"},
      {"wrong host", "other", "ca.pem", "server.test", "-tls1_2"},
      {"expired", "expired", "ca.pem", "server.test", "-tls1_3"},
      {"no client certificate", "server", "ca.pem", "server.test", "-tls1_2 -Verify 1"},
  };
  std::vector<std::unique_ptr<Peer>> servers;
  for (size_t i = 0; i < std::size(cases); i++)
    servers.push_back(std::make_unique<Peer>(
        s_server(certs, 4533 + (int)i, cases[i].cert, std::string(cases[i].server) + " -CAfile " + certs.path("ca.pem")),
        dir.path() + "/srv" + std::to_string(i) + ".log"));
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].what);
      CaItem ca(certs.text(cases[i].ca));
      const std::string name = "ca" + std::to_string(i);
      ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, ca.data, name.c_str()), 0);
      Client cl(YMRA_SSL_ANY_VERSION, {49, 40, 18});
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, name.c_str()), 0);
      cl.names(cases[i].host);
      ymra_ssl_conn_handle c;
      int32_t s;
      const int32_t rc = cl.connect((uint16_t)(4533 + i), &c, &s);
      if (rc == 0) {
        // TLS 1.3 learns of a refused client certificate only from the
        // server's alert after its own Finished: no data may come.
        char b[16];
        ymra_ssl_write(c, "hello\n", 6);
        EXPECT_LE(ymra_ssl_read(c, b, sizeof b), 0);
      } else {
        EXPECT_TRUE(rc == -1 || rc == -13) << rc;
      }
      close_all(c, s);
      EXPECT_EQ(servers[i]->output().find("olleh"), std::string::npos);
    }
  });
}

TEST(NetSslPeers, ClientCertificateAgainstVerify) {
  testsupport::TempDir dir("ssl_cli_");
  Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  Peer server(s_server(certs, 4633, "server", "-tls1_2 -Verify 1 -CAfile " + certs.path("ca.pem")),
              dir.path() + "/srv.log");
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    CaItem ca(certs.text("ca.pem"));
    ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, ca.data, "ca"), 0);
    store_client_item(certs);
    Client cl(YMRA_SSL_TLS_1_2, {40});
    ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, "ca"), 0);
    ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CLIENT, "me"), 0);
    cl.names("server.test");
    ymra_ssl_conn_handle c;
    int32_t s;
    ASSERT_EQ(cl.connect(4633, &c, &s), 0) << server.output();
    read_ahead(c, s);
    close_all(c, s);
  });
  EXPECT_NE(server.output().find("client.test"), std::string::npos) << server.output();
}

TEST(NetSslPeers, PreSharedKeysOverTls12AndTls13) {
  testsupport::TempDir dir("ssl_psk_");
  const std::string psk = std::string(" -nocert -psk ") + kPskHex + " -psk_identity dev1 -naccept 1 -rev ";
  Peer tls12("openssl s_server -accept 4733 -tls1_2 -cipher ECDHE-PSK-AES128-CBC-SHA256" + psk,
             dir.path() + "/a.log");
  Peer tls13("openssl s_server -accept 4734 -tls1_3" + psk, dir.path() + "/b.log");
  Peer none("openssl s_server -accept 4735 -tls1_2 -cipher ECDHE-PSK-AES128-CBC-SHA256" + psk,
            dir.path() + "/c.log");
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ymra_ssl_conn_handle c;
    int32_t s;
    ASSERT_TRUE(pdp.up());
    {
      // No PSK item: there is no built-in key, so the handshake fails.
      Client cl(YMRA_SSL_TLS_1_2, {55}, 0);
      EXPECT_EQ(cl.connect(4735, &c, &s), -1);
      close_all(c, s);
    }
    const std::string text = std::string("dev1:") + kPskHex;
    ASSERT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_PSK, ssltest::psk_data(text), "psk"), 0);
    const struct {
      uint32_t version;
      uint8_t suite;
      uint16_t port;
      const Peer *server;
    } cases[] = {{YMRA_SSL_TLS_1_2, 55, 4733, &tls12}, {YMRA_SSL_TLS_1_3, 49, 4734, &tls13}};
    for (const auto &k : cases) {
      SCOPED_TRACE(k.port);
      Client cl(k.version, {k.suite}, 0);
      ASSERT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_PSK, "psk"), 0);
      cl.round_trip(k.port, "key\n", "yek\n", *k.server);
    }
  });
}

TEST(NetSslPeers, DtlsAndGnutlsServers) {
  testsupport::TempDir dir("ssl_dtls_");
  Certs certs(dir.path());
  ASSERT_TRUE(certs.ok);
  Peer dtls("openssl s_server -dtls1_2 -accept 4833 -naccept 1 -cert " + certs.path("server.pem") +
                " -key " + certs.path("server.key"),
            dir.path() + "/dtls.log");
  const std::string keys =
      " --x509certfile " + certs.path("server.pem") + " --x509keyfile " + certs.path("server.key");
  Peer gudp("gnutls-serv --udp --echo -p 4834" + keys, dir.path() + "/gudp.log");
  Peer gtcp("gnutls-serv --echo -p 4835" + keys, dir.path() + "/gtcp.log");
  Peer dtls10("openssl s_server -dtls1 -cipher DEFAULT@SECLEVEL=0 -accept 4836 -naccept 1 -cert " +
                  certs.path("server.pem") + " -key " + certs.path("server.key"),
              dir.path() + "/dtls10.log");
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    // An item reaches only the first library context it is loaded into:
    // each context gets a CA item of its own.
    CaItem ca(certs.text("ca.pem"));
    auto attach_ca = [&](Client &cl, const std::string &name) {
      EXPECT_EQ(ymra_ssl_cert_store(YMRA_SSL_CERT_CA, ca.data, name.c_str()), 0);
      EXPECT_EQ(ymra_ssl_cert_load(cl.ctx, YMRA_SSL_CERT_CA, name.c_str()), 0);
    };
    // Over UDP: the peer given with the option, a socket bound to a known
    // port so Linux can send to it from elsewhere.
    auto dtls_conn = [&](Client &cl, uint16_t port, uint16_t local, int32_t *sock) -> ymra_ssl_conn_handle {
      *sock = ssltest::udp_socket();
      ymra_socket_addr here{};
      here.family = YMRA_AF_INET;
      here.port = ymra_socket_bsd_htons(local);
      EXPECT_EQ(ymra_socket_bsd_bind(*sock, &here, 16), 0);
      ymra_socket_addr peer = ssltest::linux_addr(port);
      EXPECT_EQ(ymra_ssl_config(cl.cfg, YMRA_SSL_OPT_DTLS_PEER, &peer), 0);
      attach_ca(cl, "ca" + std::to_string(port));
      cl.names("server.test");
      int32_t rc = -99;
      ymra_ssl_conn_handle c = ymra_ssl_secure_socket(cl.cfg, cl.ctx, *sock, &rc);
      EXPECT_NE(c, nullptr);
      if (c == nullptr) return nullptr;
      for (int i = 0; i < 50 && (rc = ymra_ssl_connect(c)) != 0; i++) {
        // The server may not listen yet: a fresh connection each try.
        ymra_ssl_shutdown(c);
        ymra_os_taskSleep(ymra_os_ms2ticks(100));
        EXPECT_EQ(ymra_ssl_config(cl.cfg, YMRA_SSL_OPT_DTLS_PEER, &peer), 0);
        c = ymra_ssl_secure_socket(cl.cfg, cl.ctx, *sock, &rc);
      }
      EXPECT_EQ(rc, 0);
      return rc == 0 ? c : nullptr;
    };
    // Writes a line and waits until the openssl server printed it. Waits in
    // the kernel, not on the host's clock: a host sleep keeps the simulated
    // core, so the stack could not send what is waited for and the watchdog
    // would go unpetted.
    auto reaches = [](ymra_ssl_conn_handle c, Peer &server, const std::string &line) {
      ASSERT_EQ(ymra_ssl_write(c, line.data(), (uint32_t)line.size()), (int32_t)line.size());
      for (int i = 0; i < 500 && server.output().find(line) == std::string::npos; i++)
        ymra_os_taskSleep(ymra_os_ms2ticks(20));
      EXPECT_NE(server.output().find(line), std::string::npos) << server.output();
    };
    {
      Client cl(YMRA_SSL_DTLS_1_2, {40, 26});
      int32_t s;
      ymra_ssl_conn_handle c = dtls_conn(cl, 4833, 40001, &s);
      ASSERT_NE(c, nullptr) << dtls.output();
      reaches(c, dtls, "ping\n");
      dtls.feed("pong\n");
      char b[32] = {};
      int32_t n = -13;
      for (int i = 0; i < 100 && (n = ymra_ssl_read(c, b, sizeof b)) == -13; i++) ymra_os_taskSleep(2);
      EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0), "pong\n");
      close_all(c, s);
    }
    {
      Client cl(YMRA_SSL_DTLS_1_2, {40});
      int32_t s;
      ymra_ssl_conn_handle c = dtls_conn(cl, 4834, 40002, &s);
      ASSERT_NE(c, nullptr) << gudp.output();
      EXPECT_EQ(ssltest::exchange(c, "first\n", 6), "first\n");
      // A datagram to the module's port from another Linux port: dropped,
      // and the session goes on.
      {
        Peer stray("sh -c 'echo stray | socat - UDP4-SENDTO:10.64.0.2:40002,sourceport=4999'", "/dev/null");
        ymra_os_taskSleep(ymra_os_ms2ticks(500));
      }
      EXPECT_EQ(ssltest::exchange(c, "second\n", 7), "second\n");
      EXPECT_EQ(ymra_ssl_dtls_dropped(c), 1u);
      close_all(c, s);
    }
    {
      // DTLS 1.2 offered, a DTLS 1.0 server: met at its version.
      Client cl(YMRA_SSL_DTLS_1_2, {26});
      int32_t s;
      ymra_ssl_conn_handle c = dtls_conn(cl, 4836, 40003, &s);
      ASSERT_NE(c, nullptr) << dtls10.output();
      reaches(c, dtls10, "down\n");
      close_all(c, s);
    }
    {
      Client cl(YMRA_SSL_TLS_1_3, {49, 50});
      attach_ca(cl, "ca4835");
      cl.names("server.test");
      cl.round_trip(4835, "echo me\n", "echo me\n", gtcp);
    }
  });
}

TEST(NetSslPeers, SpentBudgetEndsTheHandshake) {
  testsupport::TempDir dir("ssl_mute_");
  // A server that accepts and never answers.
  Peer mute("socat TCP4-LISTEN:4933,reuseaddr,fork EXEC:'sleep 60'", dir.path() + "/mute.log");
  ssltest::in_image([&] {
    ssltest::Context pdp;
    ASSERT_TRUE(pdp.up());
    const struct {
      bool nonblocking;
      uint32_t budget_ms;
    } cases[] = {{true, 600}, {false, 1500}};
    for (const auto &k : cases) {
      SCOPED_TRACE(k.nonblocking);
      Client cl(YMRA_SSL_TLS_1_2, {40}, 0);
      uint32_t budget = k.budget_ms;
      ASSERT_EQ(ymra_ssl_config(cl.cfg, YMRA_SSL_OPT_HS_TIMEOUT, &budget), 0);
      // The blocking socket has a long receive time-out, which the
      // handshake lowers to a second less than the budget.
      ymra_ssl_conn_handle c;
      int32_t s;
      const int32_t rc = cl.connect(4933, &c, &s, k.nonblocking, k.nonblocking ? 0 : 60);
      EXPECT_TRUE(rc == -1 || rc == -13) << rc;
      close_all(c, s);
    }
  });
}

}  // namespace
