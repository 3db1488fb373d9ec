// The HTTP client in the booted image, its requests answered by a scripted
// server listening on the stack's own address: the request path picks the
// answer (and how it is cut into sends), so every read-side path runs over
// the real socket, select and task.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "httpc.h"
#include "httpc_answer.h"
#include "ipstack_fixture.h"
#include "net_port.h"
#include "plix_socket.h"
#include "timer.h"

namespace {

using namespace ipstack_fixture;

constexpr uint16_t kPort = 8080;

// The i / 251 term shifts the 26-letter cycle now and then, so data that is lost, repeated or
// moved by a multiple of 26 bytes can still be noticed. For example, index 0 gives 'a', 1 gives
// 'h' and 251 gives 'q', where 7 * i alone would give 'p'.
char pattern(size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

// ---- the server ----------------------------------------------------------

std::atomic<bool> g_serving;
// It has no lock: tests read it after wait_end has seen the answer finish and before they send
// another request.
std::string g_last_request;  // written by the server before it answers

// A send may take fewer bytes than offered, so the offset moves by the returned count. On an error
// the rest is dropped without a report, and the client sees a short answer.
void send_all(int32_t c, const std::string &s, size_t piece = 1 << 20, uint32_t pause_ms = 0) {
  for (size_t off = 0; off < s.size();) {
    const size_t n = std::min(piece, s.size() - off);
    const int32_t r = plix_send(c, s.data() + off, static_cast<int32_t>(n), 0);
    if (r <= 0) return;
    off += static_cast<size_t>(r);
    if (pause_ms) time_sleep_ms(pause_ms);
  }
}

// The size line is hexadecimal: 10000 bytes give "2710". Empty data would produce "0" and a blank
// line, which ends the whole body.
std::string chunk(const std::string &d) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", d.size());
  return size + d + "\r\n";
}

// The answer to one request; false when the connection is to be closed.
bool answer(int32_t c, const std::string &req) {
  // Takes what lies between the first two spaces. In "HEAD /len/500 HTTP/1.1" they are at 4 and
  // 13, so 8 characters are taken from position 5.
  const std::string path = req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
  const bool head = req.rfind("HEAD ", 0) == 0;
  if (path.rfind("/len/", 0) == 0) {
    const size_t n = std::stoul(path.substr(5));
    std::string body(n, 0);
    for (size_t i = 0; i < n; i++) body[i] = pattern(i);
    // HEAD gets the length of the body it would have had, but no body. Pieces of 3001 bytes keep
    // the cuts away from power-of-two buffer sizes.
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + (head ? "" : body), 3001);
    return true;
  }
  if (path == "/chunked") {
    std::string coded;
    size_t at = 0;
    // The offset at runs on across chunks, so the decoded body is one unbroken pattern of 1 + 15 +
    // 4096 + 10000 + 3 + 20000 = 34115 bytes.
    for (size_t n : {1, 15, 4096, 10000, 3, 20000}) {
      std::string d(n, 0);
      for (size_t i = 0; i < n; i++) d[i] = pattern(at + i);
      at += n;
      coded += chunk(d);
    }
    coded += "0\r\n\r\n";
    // Sends of 7 bytes then 1000: size lines and CRLFs cut across reads.
    send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1 << 20);
    // Offset 0 is even and sends 7 bytes; from then on the offset stays odd and each send is up to
    // 1000. The first chunk takes 6 bytes coded, so the first cut falls between the size digit "f"
    // of the second chunk and its CRLF.
    for (size_t off = 0; off < coded.size();) {
      const size_t n = std::min<size_t>(off % 2 ? 1000 : 7, coded.size() - off);
      send_all(c, coded.substr(off, n));
      off += n;
      time_sleep_ms(2);
    }
    return true;
  }
  if (path == "/echo") {
    const std::string body = req.substr(req.find("\r\n\r\n") + 4);
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return true;
  }
  if (path == "/status99") return send_all(c, "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n"), true;
  if (path == "/bigheader") return send_all(c, "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'h') + "\r\n\r\n"), true;
  if (path == "/badchunk")
    return send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext\r\nabcd\r\n0\r\n\r\n"), true;
  // Sends 9 of the 1000 promised bytes, and false makes the caller close the connection. "/stall"
  // also falls short but returns true, so the client there has to run into its own time-out.
  if (path == "/close") return send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this"), false;
  if (path == "/stall") return send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), true;
  send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  return true;
}

// Bytes gather in buf until a whole request is there, so one split over several reads works, and
// so do several arriving in one read.
void serve_connection(int32_t c) {
  std::string buf;
  char tmp[4096];
  while (g_serving) {
    const int32_t n = plix_recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    for (;;) {
      const size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) break;
      size_t len = 0;
      // The search is case-sensitive and relies on the client's spelling of the field. A match
      // past the blank line belongs to the body and is ignored; without the field the length is 0.
      const size_t cl = buf.find("Content-length: ");
      if (cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16));
      if (buf.size() < end + 4 + len) break;
      const std::string req = buf.substr(0, end + 4 + len);
      buf.erase(0, end + 4 + len);
      g_last_request = req;
      if (!answer(c, req)) {
        plix_socketclose(c);
        return;
      }
    }
  }
  plix_socketclose(c);
}

// Serves one connection at a time: the next is accepted after the current one has ended. A client
// that reconnects must therefore drop its old connection first, or its new request gets no answer.
void server_task(void *) {
  const int32_t l = plix_socket(PLIX_AF_INET, PLIX_SOCK_STREAM, 0);
  plix_sockaddr_in a{};
  a.family = PLIX_AF_INET;
  // Swaps the bytes into network order: 0x1F90 becomes 0x901F, the cast cutting off the bits
  // shifted above 16.
  a.port = static_cast<uint16_t>((kPort >> 8) | (kPort << 8));
  a.addr = kOurs;
  if (l < 0 || plix_bind(l, &a, sizeof a) != 0 || plix_listen(l, 2) != 0) return;
  while (g_serving) {
    const int32_t c = plix_accept(l, nullptr, nullptr);
    if (c < 0) break;
    serve_connection(c);
  }
  plix_socketclose(l);
}

// ---- the client side -----------------------------------------------------

using httpc_test::Answer;
using httpc_test::on_answer;

// Waits (bounded) for the answer's end; false on time-out.
bool wait_end(Answer &a, int n = 1, uint32_t limit_ms = 30000) {
  // ends is a running total for the Answer, so the second request on the same one waits for 2.
  for (uint32_t t = 0; t < limit_ms && a.ends < n; t += 10) time_sleep_ms(10);
  return a.ends >= n;
}

struct Server {
  Server() {
    link_up();
    // Set before the task starts, because its accept loop leaves at once when the flag is false.
    // The pause below gives the task time to listen before a test connects.
    g_serving = true;
    zelt_thread_t t;
    net_task_create(server_task, 16384, "http_srv", 120, 0, nullptr, &t);
    time_sleep_ms(50);
  }
  ~Server() { g_serving = false; }
};

uint32_t session(Answer &a, uint32_t timeout_ms = 0) {
  const uint32_t h = plix_Net_HTTPc_New_Session(timeout_ms, 0, on_answer, &a, 512, 256);
  // ASSERT needs a void function, so a failure here is recorded and the handle is still returned.
  // The session keeps the address of a, which must outlive it.
  EXPECT_NE(h, 0u);
  EXPECT_EQ(plix_Net_HTTPc_Connect(h, "10.64.0.2", kPort), 0);
  return h;
}

TEST(HttpClientImage, FetchesByLengthAndChunked) {
  boot([] {
    Server srv;
    Answer a;
    const uint32_t h = session(a);
    const size_t n = 1 << 20;
    // The path has no leading slash, yet the server matches "/len/", so the client has to add it.
    ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, ("len/" + std::to_string(n)).c_str()), 0);
    ASSERT_TRUE(wait_end(a, 1, 60000)) << a.body.size() << " bytes so far";
    EXPECT_EQ(a.codes, std::vector<int32_t>{0});
    ASSERT_EQ(a.body.size(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(a.body[i], pattern(i)) << "byte " << i;
    EXPECT_EQ(a.status, 200u);
    EXPECT_NE(a.header.find("Content-Length: 1048576"), std::string::npos);

    // The same session, a chunked answer whose framing the server cuts.
    Answer &b = a;
    // Body and header are cleared but not codes and ends, hence the wait for 2 and the two zeros
    // expected below.
    b.body.clear();
    b.header.clear();
    ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/chunked"), 0);
    ASSERT_TRUE(wait_end(b, 2));
    EXPECT_EQ(b.codes, (std::vector<int32_t>{0, 0}));
    ASSERT_EQ(b.body.size(), 34115u);
    for (size_t i = 0; i < b.body.size(); i++) ASSERT_EQ(b.body[i], pattern(i)) << "byte " << i;
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
  });
}

TEST(HttpClientImage, HeadAndPost) {
  boot([] {
    Server srv;
    Answer a;
    const uint32_t h = session(a);
    ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_HEAD, "/len/500"), 0);
    ASSERT_TRUE(wait_end(a));
    EXPECT_EQ(a.codes, std::vector<int32_t>{0});
    EXPECT_EQ(a.last_length, 500u);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(g_last_request.rfind("HEAD /len/500 HTTP/1.1\r\nHost: 10.64.0.2:8080\r\n", 0), 0u) << g_last_request;

    ASSERT_EQ(plix_Net_HTTPc_Set_Param(h, "name", "a b&c"), 0);
    ASSERT_EQ(plix_Net_HTTPc_Set_Param(h, "n", "\n"), 0);
    ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_POST, "/echo"), 0);
    ASSERT_TRUE(wait_end(a, 2));
    // The space becomes "+", "&" becomes "%26" and the newline "%0a", which makes 12 + 1 + 5 = 18
    // bytes, the length checked below.
    EXPECT_EQ(a.body, "name=a+b%26c&n=%0a");
    EXPECT_NE(g_last_request.find("Content-length: 18\r\n"), std::string::npos) << g_last_request;

    // Refused before anything is sent.
    EXPECT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/a\r\nX: 1"), -7);
    EXPECT_EQ(plix_Net_HTTPc_Add_Header_Field(h, "X-A", "v\r\nX-B: w"), -7);
    EXPECT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, nullptr), -1);
    EXPECT_EQ(plix_Net_HTTPc_Request(0, HTTPC_GET, "/"), -1);
    EXPECT_EQ(plix_Net_HTTPc_Request(h + 1, HTTPC_GET, "/"), -7);
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
  });
}

TEST(HttpClientImage, SessionLimits) {
  boot([] {
    Server srv;
    Answer a;
    // One below the smallest time-out accepted here: 3000 works in the loop below, and so does 0
    // elsewhere.
    EXPECT_EQ(plix_Net_HTTPc_New_Session(2999, 0, on_answer, &a, 16, 16), 0u);
    EXPECT_EQ(plix_Net_HTTPc_New_Session(0, 0, nullptr, &a, 16, 16), 0u);
    uint32_t hs[4];
    for (uint32_t &h : hs) {
      h = plix_Net_HTTPc_New_Session(3000, 0, on_answer, &a, 16, 16);
      EXPECT_NE(h, 0u);
    }
    EXPECT_EQ(plix_Net_HTTPc_New_Session(0, 0, on_answer, &a, 16, 16), 0u) << "a fifth session";
    // A session with no connection cannot send.
    EXPECT_EQ(plix_Net_HTTPc_Request(hs[0], HTTPC_GET, "/"), -3);
    // A secure session cannot complete its handshake without the
    // secure-socket service.
    for (uint32_t h : hs) EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    // Possible only because the four sessions above were freed. The non-zero second argument makes
    // the session a secure one.
    const uint32_t s = plix_Net_HTTPc_New_Session(0, 77, on_answer, &a, 16, 16);
    EXPECT_EQ(plix_Net_HTTPc_Connect(s, "10.64.0.2", kPort), -8);
    EXPECT_EQ(plix_Net_HTTPc_Request(s, HTTPC_GET, "/"), -3) << "the failed connect left it idle";
    EXPECT_EQ(plix_Net_HTTPc_Free_Session(s), 0);
  });
}

// Each failure the server provokes reaches the callback once; the session
// serves the next request.
TEST(HttpClientImage, FailuresReachTheCallbackOnce) {
  boot([] {
    Server srv;
    struct Case {
      const char *path;
      int32_t code;
    } cases[] = {{"/status99", -5}, {"/bigheader", -6}, {"/badchunk", -7}, {"/close", -8}, {"/stall", -4}};
    for (const Case &c : cases) {
      Answer a;
      // The shortest accepted time-out lets "/stall" fail well within wait_end's limit.
      const uint32_t h = session(a, 3000);
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, c.path), 0) << c.path;
      ASSERT_TRUE(wait_end(a)) << c.path;
      // Leaves time for a second report of the same failure, which would show up as an extra entry
      // in codes.
      time_sleep_ms(300);
      EXPECT_EQ(a.codes, std::vector<int32_t>{c.code}) << c.path;
      // The client runs on: a good request on a fresh connection (what
      // is left of a failed answer may still be in the old one).
      plix_Net_HTTPc_Disconnect(h);
      ASSERT_EQ(plix_Net_HTTPc_Connect(h, "10.64.0.2", kPort), 0) << c.path;
      ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, "/len/5"), 0) << c.path;
      ASSERT_TRUE(wait_end(a, 2)) << c.path;
      EXPECT_EQ(a.codes.back(), 0) << c.path;
      EXPECT_EQ(plix_Net_HTTPc_Free_Session(h), 0);
    }
  });
}

}  // namespace
