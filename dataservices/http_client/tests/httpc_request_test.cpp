// The request text the HTTP client sends: URL forms, Host lines, the
// content-length rule, queries and form encoding; and the refusals of bad
// input before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "httpc_internal.h"

namespace {

struct Req {
  httpc::httpc_session s{};
  uint8_t body[64] = {};
  char hdr[128] = {};
  Req(uint32_t command, const char *server, uint32_t port, bool v6 = false) {
    s.command = command;
    std::strcpy(s.server, server);
    s.port = port;
    s.ipv6_literal = v6;
    s.body = body;
    s.body_cap = sizeof body;
    s.hdr = hdr;
    s.hdr_cap = sizeof hdr;
  }
  std::string text(const char *url) {
    char u[300], out[1024];
    const int32_t n = httpc::normalise_url(s.command, url, u, sizeof u);
    if (n < 0) return "error " + std::to_string(n);
    const int32_t r = httpc::build_request(&s, u, out, sizeof out);
    return r < 0 ? "error " + std::to_string(r) : std::string(out, static_cast<size_t>(r));
  }
};

std::string line(const std::string &req, size_t i) {
  size_t p = 0;
  for (; i > 0; i--) p = req.find("\r\n", p) + 2;
  return req.substr(p, req.find("\r\n", p) - p);
}

TEST(HttpcRequest, RequestLineAndHost) {
  struct Case {
    uint32_t command;
    const char *server;
    uint32_t port;
    bool v6;
    const char *url;
    const char *request_line;
    const char *host;
  } cases[] = {
      {HTTPC_GET, "example.test", 80, false, "a/b", "GET /a/b HTTP/1.1", "Host: example.test"},
      {HTTPC_GET, "example.test", 0, false, nullptr, "GET / HTTP/1.1", "Host: example.test"},
      {HTTPC_GET, "example.test", 443, false, "http://x/y", "GET http://x/y HTTP/1.1", "Host: example.test"},
      {HTTPC_HEAD, "example.test", 8080, false, "https://x", "HEAD https://x HTTP/1.1", "Host: example.test:8080"},
      {HTTPC_PUT, "2001:db8::1", 8080, true, " a b", "PUT /%20a%20b HTTP/1.1", "Host: [2001:db8::1]:8080"},
      {HTTPC_DELETE, "h", 80, false, "/x", "DELETE /x HTTP/1.1", "Host: h"},
      {HTTPC_CONNECT, "h", 80, false, "t:443", "CONNECT t:443 HTTP/1.1", "Host: h"},
  };
  for (const Case &c : cases) {
    Req r(c.command, c.server, c.port, c.v6);
    const std::string t = r.text(c.url);
    EXPECT_EQ(line(t, 0), c.request_line) << t;
    EXPECT_EQ(line(t, 1), c.host) << t;
  }
}

TEST(HttpcRequest, ContentLengthRule) {
  struct Case {
    uint32_t command;
    bool body;
    const char *want;  // the content-length line, or "" for none
  } cases[] = {
      {HTTPC_GET, false, "Content-length: 0"}, {HTTPC_GET, true, ""},     {HTTPC_POST, true, "Content-length: 5"},
      {HTTPC_HEAD, false, ""},                 {HTTPC_CONNECT, false, ""}, {HTTPC_DELETE, false, ""},
  };
  for (const Case &c : cases) {
    for (bool own_headers : {false, true}) {
      Req r(c.command, "h", 80);
      if (c.body) {
        ASSERT_EQ(httpc::append_form(&r.s, "a", "1 2"), 0);
      }
      if (own_headers) {
        std::strcpy(r.hdr, "X-A: b\r\n");
        r.s.hdr_len = 8;
      }
      const std::string t = r.text("/p");
      const size_t at = t.find("Content-length:");
      const std::string got = at == std::string::npos ? "" : t.substr(at, t.find("\r\n", at) - at);
      EXPECT_EQ(got, c.want) << t;
      EXPECT_EQ(t.find("User-Agent: DAV Client") == std::string::npos, own_headers) << t;
      if (own_headers) {
        EXPECT_NE(t.find("X-A: b\r\n\r\n"), std::string::npos) << t;
      }
      if (c.command == HTTPC_POST) {
        EXPECT_EQ(t.substr(t.size() - 9), "\r\n\r\na=1+2") << t;
      }
    }
  }
}

TEST(HttpcRequest, QueryAndFormEncoding) {
  Req r(HTTPC_GET, "h", 80);
  ASSERT_EQ(httpc::append_form(&r.s, "a", "1"), 0);
  ASSERT_EQ(httpc::append_form(&r.s, "b", "x y"), 0);
  EXPECT_EQ(line(r.text("/q"), 0), "GET /q?a=1&b=x+y HTTP/1.1");
  Req e(HTTPC_POST, "h", 80);
  ASSERT_EQ(httpc::append_form(&e.s, "k~-_.", "\n&=\xff"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(e.body), e.s.body_len), "k~-_.=%0a%26%3d%ff");
  // An encoding that would pass the end of the body buffer is refused and
  // leaves the body as it was.
  const uint32_t before = e.s.body_len;
  EXPECT_EQ(httpc::append_form(&e.s, "long", std::string(40, '/').c_str()), -7);
  EXPECT_EQ(e.s.body_len, before);
  EXPECT_EQ(e.body[before], 0);
}

TEST(HttpcRequest, RefusedUrls) {
  char out[16];
  EXPECT_EQ(httpc::normalise_url(HTTPC_GET, "/a\r\nX: y", out, sizeof out), -7);
  EXPECT_EQ(httpc::normalise_url(HTTPC_GET, "/a\n", out, sizeof out), -7);
  // Spaces take three bytes each: the copy stops at the buffer's end.
  EXPECT_EQ(httpc::normalise_url(HTTPC_GET, "/     ", out, sizeof out), -5);
  EXPECT_EQ(httpc::normalise_url(HTTPC_GET, "/    ", out, sizeof out), 13);
}

}  // namespace
