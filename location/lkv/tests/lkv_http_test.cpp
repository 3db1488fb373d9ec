// The LKV server's HTTP answers as the client reads them: status, the
// Retry-After value (one space after the colon, any case), the body cut to
// Content-Length, and answers cut short or not HTTP at all.
#include <gtest/gtest.h>

#include <string>

#include "lkv_client.h"

namespace {

TEST(LkvHttp, AnswersAndTheirRetryAfter) {
  const struct {
    const char *what;
    std::string text;
    int ok, status;
    long retry;
    std::string body;
  } cases[] = {
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 1, 200, -1, "abc"},
      {"body cut to its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", 1, 200, -1, "ab"},
      {"no length: to the close", "HTTP/1.1 200 OK\r\n\r\nxyz", 1, 200, -1, "xyz"},
      {"503 Retry-After 120", "HTTP/1.1 503 Busy\r\nretry-after: 120\r\nContent-Length: 0\r\n\r\n", 1, 503, 120, ""},
      {"no space after the colon", "HTTP/1.1 503 Busy\r\nRetry-After:120\r\n\r\n", 1, 503, -1, ""},
      {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 0, 0, -1, ""},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", 0, 0, -1, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 0, 0, -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    long retry = -1;
    const uint8_t *body = nullptr;
    uint32_t n = 0;
    const int ok = lkv_parse_http_answer(reinterpret_cast<const uint8_t *>(c.text.data()), (uint32_t)c.text.size(),
                                         &status, &retry, &body, &n);
    EXPECT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(retry, c.retry);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(body), n), c.body);
  }
}

}  // namespace
