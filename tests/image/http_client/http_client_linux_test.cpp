// The HTTP client in the image booted in-process with data link 0 on a TUN
// of the test's own network namespace (tun_image.h), against Linux
// servers at 10.64.0.1: nginx (a 1 MiB file by Content-Length, HEAD,
// keep-alive) and tests/support/http_script_server.py (chunked framing cut
// across reads, and each failure it can provoke).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "httpc.h"
#include "httpc_answer.h"
#include "httpc_tun_image.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "zelt.h"

namespace {

using testsupport::Peer;

constexpr uint16_t kNginxPort = 8080, kScriptPort = 8081;
constexpr size_t kFileBytes = 1 << 20;

using httpc_test::Answer;
using httpc_test::on_answer;
using httpc_test::wait_ended;
using httpc_test::script_pattern;

// A session connected to Linux's port (the server may take a moment).
uint32_t session(Answer &a, uint16_t port, uint32_t timeout_ms = 0) {
  const uint32_t h = plix_Net_HTTPc_New_Session(timeout_ms, 0, on_answer, &a, 512, 256);
  for (int i = 0; h && i < 100; i++) {
    if (plix_Net_HTTPc_Connect(h, "10.64.0.1", port) == 0) return h;
    zelt_sleep(10);
  }
  ADD_FAILURE() << "no connection to port " << port;
  return h;
}

class HttpClientLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::g_in_namespace) << "no network namespace";
    const std::string d = dir_.path();
    std::string file(kFileBytes, 0);
    uint32_t x = 7;
    for (char &c : file) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    file_ = file;
    testsupport::write_file(d + "/big.bin", file);
    nginx_ = std::make_unique<Peer>(testsupport::nginx_command(d, kNginxPort), d + "/nginx.log");
    script_ = std::make_unique<Peer>("/usr/bin/python3 " HTTP_SCRIPT_SERVER " 0.0.0.0 " + std::to_string(kScriptPort),
                                     d + "/script.log");
    ASSERT_TRUE(script_->wait_output("listening")) << script_->output();
  }

  static void in_image(const std::function<void()> &body) { httpc_test::in_tun_image(body); }

  testsupport::TempDir dir_{"httpc_linux_"};
  std::string file_;
  std::unique_ptr<Peer> nginx_, script_;
};

TEST_F(HttpClientLinux, FetchesFromNginxAndChunkedFromTheScript) {
  in_image([&] {
    Answer a;
    uint32_t h = session(a, kNginxPort);
    httpc_test::expect_get(h, a, "/big.bin", file_);

    // The same connection (keep-alive): HEAD gives the length, no body.
    a.clear();
    ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_HEAD, "/big.bin"), 0);
    ASSERT_TRUE(wait_ended(a));
    EXPECT_EQ(a.codes, std::vector<int32_t>{0});
    EXPECT_EQ(a.last_length, kFileBytes);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);

    a.clear();
    h = session(a, kScriptPort);
    ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/chunked"), 0);
    ASSERT_TRUE(wait_ended(a));
    EXPECT_EQ(a.codes, std::vector<int32_t>{0});
    EXPECT_TRUE(a.body == script_pattern(34115)) << a.body.size() << " bytes";
    EXPECT_EQ(a.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.header;
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
  });
}

// Each failure reaches the callback once; the client serves the next
// request on a fresh connection.
TEST_F(HttpClientLinux, ScriptFailuresReachTheCallbackOnce) {
  in_image([] {
    struct Case {
      const char *path;
      int32_t code;
    } cases[] = {{"/status99", -5}, {"/status1000", -5}, {"/bigheader", -6},
                 {"/badchunk", -7}, {"/close", -8},      {"/stall", -4}};
    for (const Case &c : cases) {
      Answer a;
      const uint32_t h = session(a, kScriptPort, 3000);
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, c.path), 0) << c.path;
      ASSERT_TRUE(wait_ended(a)) << c.path;
      zelt_sleep(30);
      EXPECT_EQ(a.codes, std::vector<int32_t>{c.code}) << c.path;
      plix_Net_HTTPc_Disconnect(h);
      a.clear();
      ASSERT_EQ(plix_Net_HTTPc_Connect(h, "10.64.0.1", kScriptPort), 0) << c.path;
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/len/5"), 0) << c.path;
      ASSERT_TRUE(wait_ended(a)) << c.path;
      EXPECT_EQ(a.codes, std::vector<int32_t>{0}) << c.path;
      EXPECT_EQ(a.body, script_pattern(5)) << c.path;
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    }
  });
}

}  // namespace
