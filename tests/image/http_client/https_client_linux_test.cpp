// Secure sessions of the HTTP client in the image booted in-process with
// data link 0 on a TUN of the test's own network namespace, against Linux
// servers at 10.64.0.1 with certificates made at test time: nginx over
// TLS 1.3 and over TLS 1.2 (a file by Content-Length), the script server
// over each (a form POST echoed, a chunked body cut across reads), and
// handshakes the session must refuse; and sessions through a proxy's
// CONNECT tunnel (the plain script server), secure and plain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "httpc.h"
#include "httpc_answer.h"
#include "httpc_tun_image.h"
#include "net_port.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "ssl_peer_util.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

using httpc_test::Answer;
using httpc_test::on_answer;
using httpc_test::script_pattern;
using httpc_test::wait_ended;
using testsupport::Peer;

constexpr uint16_t kPlainPort = 8080, kProxy = 8081, kNginx13 = 8443, kNginx12 = 8444, kScript13 = 8445, kScript12 = 8446,
                   kOtherName = 8447, kSilent = 8448;
constexpr size_t kFileBytes = 256 * 1024;

// The checks a careful caller asks for: the chain, the name (server.test
// unless given) and the validity, on TLS 1.3 with the hand-over to TLS 1.2.
plix_ssl_config checked(const char *name = "server.test", uint16_t protocol = 0x34) {
  plix_ssl_config c{};
  c.protocol = protocol;
  c.policy[0] = 1;  // domain check
  c.policy[1] = 1;  // validity
  std::strncpy(reinterpret_cast<char *>(c.policy + 3), name, 63);
  return c;
}

// A secure session on obj, configured with cfg (none: null) and connected
// to Linux's port (retried while the server starts listening): the
// session, with the connect's result in *rc.
uint32_t secure_session(Answer &a, uint32_t obj, const plix_ssl_config *cfg, uint16_t port, int32_t *rc,
                        uint32_t timeout_ms = 20000) {
  const uint32_t h = plix_Net_HTTPc_New_Session(timeout_ms, obj, on_answer, &a, 512, 256);
  EXPECT_NE(h, 0u);
  if (cfg) {
    EXPECT_EQ(plix_Net_HTTPc_Configure_SSL(h, cfg), 0);
  }
  for (int i = 0; i < 100; i++) {
    *rc = plix_Net_HTTPc_Connect(h, "10.64.0.1", port);
    if (*rc != -3) break;  // -3: nothing listens yet
    zelt_sleep(10);
  }
  return h;
}

class HttpsClientLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
    ASSERT_TRUE(certs_.ok) << testsupport::read_file(dir_.path() + "/certs.log");
    const std::string d = dir_.path();
    file_.resize(kFileBytes);
    uint32_t x = 99;
    for (char &c : file_) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    testsupport::write_file(d + "/big.bin", file_);
    const std::string cert = certs_.path("server.pem"), key = certs_.path("server.key");
    nginx_ = std::make_unique<Peer>(
        testsupport::nginx_command(d, kPlainPort,
                                   testsupport::nginx_tls_server(d, kNginx13, cert, key, "TLSv1.3") +
                                       testsupport::nginx_tls_server(d, kNginx12, cert, key, "TLSv1.2")),
        d + "/nginx.log");
    auto script = [&](uint16_t port, const std::string &name, const char *version) {
      auto p = std::make_unique<Peer>("/usr/bin/python3 " HTTP_SCRIPT_SERVER " 0.0.0.0 " + std::to_string(port) + " --tls " +
                                          certs_.path(name + ".pem") + " " + certs_.path(name + ".key") + " " +
                                          version,
                                      d + "/script" + std::to_string(port) + ".log");
      EXPECT_TRUE(p->wait_output("listening")) << p->output();
      return p;
    };
    scripts_.push_back(script(kScript13, "server", "1.3"));
    scripts_.push_back(script(kScript12, "server", "1.2"));
    scripts_.push_back(script(kOtherName, "other", ""));
    scripts_.push_back(std::make_unique<Peer>("/usr/bin/python3 " HTTP_SCRIPT_SERVER " 0.0.0.0 " + std::to_string(kProxy),
                                              d + "/proxy.log"));
    EXPECT_TRUE(scripts_.back()->wait_output("listening")) << scripts_.back()->output();
  }

  static void in_image(const std::function<void()> &body) { httpc_test::in_tun_image(body); }

  // A client object holding the CA list of ca_file, stored as name (the
  // service keeps its session tickets beside that name).
  uint32_t object_with_ca(const std::string &ca_file, const char *name) {
    EXPECT_EQ(sslpeer::store_ca(name, certs_.text(ca_file)), 0);
    const uint32_t obj = plix_Net_SSL_Obj_New(PLIX_SSL_ROLE_CLIENT);
    EXPECT_NE(obj, 0u);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_TYPE_CA, name), 0);
    return obj;
  }

  testsupport::TempDir dir_{"https_linux_"};
  testsupport::Certs certs_{dir_.path()};
  std::string file_;
  std::unique_ptr<Peer> nginx_;
  std::vector<std::unique_ptr<Peer>> scripts_;
};

// A GET of a file from nginx, then a form POST and a chunked GET on one
// keep-alive session of the script server, over each protocol. Each row
// has objects (and so tickets) of its own: a TLS 1.3 ticket from one
// server offered to another that picks a different suite ends the
// handshake (the TLS 1.3 engine binds the suite of an offered ticket even
// when the server takes none). The script server is not reached through
// the TLS 1.3 hello's hand-over to TLS 1.2: that handshake fails against
// Python's TLS 1.2 server (an illegal_parameter alert from our side),
// while nginx's TLS 1.2 and the service's own TLS 1.2 serve it.
TEST_F(HttpsClientLinux, GetPostAndChunkedOverTls13AndTls12) {
  in_image([&] {
    const plix_ssl_config cfg = checked();
    struct Row {
      const char *what;
      uint16_t nginx, script;  // 0: none
      const plix_ssl_config *cfg;
    } rows[] = {
        {"TLS 1.3", kNginx13, kScript13, &cfg},
        {"TLS 1.2 after the TLS 1.3 hello", kNginx12, 0, &cfg},
        {"TLS 1.2 without a configuration", kNginx12, kScript12, nullptr},
    };
    int row = 0;
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      const uint32_t obj = object_with_ca("ca.pem", ("httpsca" + std::to_string(row++)).c_str());
      Answer a;
      int32_t rc = 0;
      uint32_t h = secure_session(a, obj, r.cfg, r.nginx, &rc);
      ASSERT_EQ(rc, 0);
      httpc_test::expect_get(h, a, "/big.bin", file_);
      if (!r.script) {
        // A POST on the same session: nginx refuses it for a file (405),
        // an answer that still comes whole through the secure connection.
        a.clear();
        ASSERT_EQ(plix_Net_HTTPc_Set_Param(h, "a", "1"), 0);
        ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_POST, "/big.bin"), 0);
        ASSERT_TRUE(wait_ended(a));
        EXPECT_EQ(a.codes, std::vector<int32_t>{0});
        EXPECT_EQ(a.status, 405u);
      }
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
      EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
      if (!r.script) continue;

      const uint32_t script_obj = object_with_ca("ca.pem", ("httpsca" + std::to_string(row++)).c_str());
      a.clear();
      h = secure_session(a, script_obj, r.cfg, r.script, &rc);
      ASSERT_EQ(rc, 0) << scripts_[r.script == kScript13 ? 0 : 1]->output();
      ASSERT_EQ(plix_Net_HTTPc_Set_Param(h, "name", "a b&c"), 0);
      ASSERT_EQ(plix_Net_HTTPc_Set_Param(h, "n", "\n"), 0);
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_POST, "/echo"), 0);
      ASSERT_TRUE(wait_ended(a));
      EXPECT_EQ(a.codes, std::vector<int32_t>{0});
      EXPECT_EQ(a.body, "name=a+b%26c&n=%0a");

      a.clear();
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/chunked"), 0);
      ASSERT_TRUE(wait_ended(a));
      EXPECT_EQ(a.codes, std::vector<int32_t>{0});
      EXPECT_TRUE(a.body == script_pattern(34115)) << a.body.size() << " bytes";
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
      EXPECT_EQ(plix_Net_SSL_Obj_Free(script_obj), 0);
    }
  });
}

// A handshake whose checks fail connects nothing (-8), a configuration the
// service refuses gives -10; the session is left idle and can be freed.
TEST_F(HttpsClientLinux, RefusedHandshakes) {
  in_image([&] {
    const uint32_t obj = object_with_ca("ca.pem", "refusedca");
    const plix_ssl_config named = checked(), unnamed = checked(""), bad_protocol = checked("server.test", 0x20);
    struct Row {
      const char *what;
      bool other_ca;
      const plix_ssl_config *cfg;
      uint16_t port;
      int32_t rc;
    } rows[] = {
        {"a certificate for another name", false, &named, kOtherName, -8},
        // Without a name the check is against the server connected to, an
        // address, which no certificate's DNS name matches.
        {"the domain check without a name", false, &unnamed, kScript13, -8},
        {"a chain from an unknown CA", true, &named, kNginx13, -8},
        {"a protocol the service refuses", false, &bad_protocol, kNginx13, -10},
    };
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      const uint32_t o = r.other_ca ? object_with_ca("ca2.pem", "otherca") : obj;
      Answer a;
      int32_t rc = 0;
      const uint32_t h = secure_session(a, o, r.cfg, r.port, &rc);
      EXPECT_EQ(rc, r.rc);
      EXPECT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/len/5"), -3) << "the session stays unconnected";
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
      EXPECT_EQ(a.ends, 0);
      if (o != obj) {
        EXPECT_EQ(plix_Net_SSL_Obj_Free(o), 0) << "the connection was shut down";
      }
    }
    // The same object still connects where the checks pass.
    Answer a;
    int32_t rc = 0;
    const plix_ssl_config cfg = checked();
    const uint32_t h = secure_session(a, obj, &cfg, kScript13, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// Failures of a secure answer reach the callback once, as a plain one's
// do: the server's close (no close_notify) is -8, a stall -4, a bad chunk
// -7; the session connects again and serves the next request.
TEST_F(HttpsClientLinux, SecureAnswerFailuresReachTheCallbackOnce) {
  in_image([&] {
    const uint32_t obj = object_with_ca("ca.pem", "failca");
    const plix_ssl_config cfg = checked();
    struct Case {
      const char *path;
      int32_t code;
    } cases[] = {{"/close", -8}, {"/stall", -4}, {"/badchunk", -7}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      Answer a;
      int32_t rc = 0;
      const uint32_t h = secure_session(a, obj, &cfg, kScript13, &rc, 3000);
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, c.path), 0);
      ASSERT_TRUE(wait_ended(a));
      zelt_sleep(30);
      EXPECT_EQ(a.codes, std::vector<int32_t>{c.code});
      // After the server's close the next request connects again by
      // itself, handshake included; otherwise the caller reconnects.
      if (c.code != -8) {
        plix_Net_HTTPc_Disconnect(h);
        ASSERT_EQ(plix_Net_HTTPc_Connect(h, "10.64.0.1", kScript13), 0);
      }
      a.clear();
      httpc_test::expect_get(h, a, "/len/5", script_pattern(5));
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

// A session whose handshake waits for a silent server holds up neither
// another session's requests nor the task that reads its answers.
TEST_F(HttpsClientLinux, AHandshakeHoldsUpNoOtherSession) {
  // Takes each connection and answers nothing for 3 s, then a plain-text
  // refusal that no handshake takes.
  const std::string silent_py = dir_.path() + "/silent.py";
  testsupport::write_file(silent_py,
                          "import socket, time\n"
                          "s = socket.socket()\n"
                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                          "s.bind(('0.0.0.0', " + std::to_string(kSilent) + "))\n"
                          "s.listen(4)\n"
                          "print('listening', flush=True)\n"
                          "while True:\n"
                          "    c = s.accept()[0]\n"
                          "    time.sleep(3)\n"
                          "    c.sendall(b'HTTP/1.1 400 Bad Request\\r\\n\\r\\n')\n"
                          "    c.close()\n");
  Peer silent("/usr/bin/python3 " + silent_py, dir_.path() + "/silent.log");
  ASSERT_TRUE(silent.wait_output("listening")) << silent.output();
  in_image([&] {
    const uint32_t obj = object_with_ca("ca.pem", "holdca"), held_obj = object_with_ca("ca.pem", "heldca");
    const plix_ssl_config cfg = checked();
    Answer a;
    int32_t rc = 0;
    const uint32_t h = secure_session(a, obj, &cfg, kScript13, &rc);
    ASSERT_EQ(rc, 0);
    struct Held {
      uint32_t h;
      std::atomic<int32_t> rc{1};
    } held;
    Answer held_answer;
    held.h = plix_Net_HTTPc_New_Session(0, held_obj, on_answer, &held_answer, 512, 256);
    ASSERT_NE(held.h, 0u);
    ASSERT_EQ(plix_Net_HTTPc_Configure_SSL(held.h, &cfg), 0);
    zelt_thread_t t = nullptr;
    ASSERT_EQ(net_task_create(
                  [](void *arg) {
                    auto *k = static_cast<Held *>(arg);
                    k->rc = plix_Net_HTTPc_Connect(k->h, "10.64.0.1", kSilent);
                  },
                  16384, "httpc_held", 150, 0, &held, &t),
              0);
    net_task_resume(t);
    zelt_sleep(50);  // the held connect is under way
    httpc_test::expect_get(h, a, "/len/5000", script_pattern(5000));
    EXPECT_EQ(held.rc, 1) << "the other session's answer came after the handshake";
    for (int i = 0; i < 2000 && held.rc == 1; i++) zelt_sleep(1);
    EXPECT_EQ(held.rc, -8) << "the refusal ends the handshake";
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(held.h), 0);
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
    EXPECT_EQ(plix_Net_SSL_Obj_Free(held_obj), 0);
  });
}

// Through a proxy: the TCP connection to the proxy first (state 2). A
// secure session sends its CONNECT request in plain text, then the second
// proxy connect runs the handshake inside the tunnel; a plain session's
// second proxy connect only names the target, and its requests go to the
// proxy with absolute URLs.
TEST_F(HttpsClientLinux, SessionsThroughAProxy) {
  in_image([&] {
    const uint32_t obj = object_with_ca("ca.pem", "proxyca");
    const plix_ssl_config cfg = checked();
    struct Row {
      const char *what;
      uint32_t tls;
      uint16_t target;
      const char *prefix;  // of the request URLs
    } rows[] = {{"secure, through a tunnel", obj, kScript13, ""},
                {"plain, absolute URLs", 0, kProxy, "http://10.64.0.1:8081"}};
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      Answer a;
      const uint8_t secure = r.tls ? 1 : 0;
      const uint32_t h = plix_Net_HTTPc_New_Session(20000, r.tls, on_answer, &a, 512, 256);
      ASSERT_NE(h, 0u);
      if (r.tls) {
        EXPECT_EQ(plix_Net_HTTPc_Configure_SSL(h, &cfg), 0);
      }
      EXPECT_EQ(plix_Net_HTTPc_Proxy_Connect(h, "10.64.0.1", kProxy, secure ^ 1), -7) << "the flag and the context differ";
      int32_t rc = -3;
      for (int i = 0; i < 100 && rc == -3; i++) {
        rc = plix_Net_HTTPc_Proxy_Connect(h, "10.64.0.1", kProxy, secure);
        if (rc == -3) zelt_sleep(10);
      }
      ASSERT_EQ(rc, 0);
      if (r.tls) {
        const std::string target = "10.64.0.1:" + std::to_string(r.target);
        ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_CONNECT, target.c_str()), 0);
        ASSERT_TRUE(wait_ended(a));
        EXPECT_EQ(a.codes, std::vector<int32_t>{0});
        EXPECT_EQ(a.status, 200u);
        a.clear();
      } else {
        EXPECT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/len/5"), -3) << "a plain session waits for its target";
      }
      ASSERT_EQ(plix_Net_HTTPc_Proxy_Connect(h, "10.64.0.1", r.target, secure), 0);
      httpc_test::expect_get(h, a, (r.prefix + std::string("/len/5000")).c_str(), script_pattern(5000));
      a.clear();
      httpc_test::expect_get(h, a, (r.prefix + std::string("/chunked")).c_str(), script_pattern(34115));
      EXPECT_EQ(plix_Net_HTTPc_Proxy_Connect(h, "10.64.0.1", r.target, secure), -6) << "already through";
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    }
    EXPECT_EQ(plix_Net_SSL_Obj_Free(obj), 0);
  });
}

}  // namespace
