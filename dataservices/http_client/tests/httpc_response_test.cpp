// The HTTP client's response reader on a session without socket: answers
// fed in reads of chosen sizes, what the callback gets checked against what
// the server meant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "httpc_internal.h"
#include "kernel_harness.h"
#include "net_port.h"

namespace {

struct Delivery {
  int32_t state;
  uint32_t length;
  uint32_t code;
  std::string data;
  std::string header;
};

struct Recorder {
  std::vector<Delivery> d;
  std::string body() const {
    std::string b;
    for (const auto &x : d)
      if (x.state >= 0) b += x.data;
    return b;
  }
  // The callbacks that ended the answer (state 0 or negative).
  std::vector<int32_t> ends() const {
    std::vector<int32_t> e;
    for (const auto &x : d)
      if (x.state <= 0) e.push_back(x.state);
    return e;
  }
};

void record(void *arg, int32_t state, const httpc_response *r) {
  Delivery x{state, r->length, r->code, {}, {}};
  if (r->data) x.data.assign(static_cast<const char *>(r->data), r->length);
  if (r->header) x.header.assign(static_cast<const char *>(r->header), r->header_length);
  static_cast<Recorder *>(arg)->d.push_back(std::move(x));
}

// Run on a kernel thread: a pending session of the given method, fed the answer in reads cut at
// the given sizes (the rest in one last read).
struct Fed {
  Recorder rec;
  uint32_t status = 0;
  uint8_t pending_after = 0;
};

Fed feed(const std::string &answer, const std::vector<size_t> &cuts, uint32_t command = HTTPC_GET) {
  Fed f;
  {
    auto *s = static_cast<httpc::httpc_session *>(NP_ALLOC(sizeof(httpc::httpc_session)));
    s->sock = -1;
    s->command = command;
    s->cb = record;
    s->cb_arg = &f.rec;
    s->resp_cap = HTTPC_RESPONSE_BUFFER;
    s->resp = static_cast<uint8_t *>(NP_ALLOC(s->resp_cap));
    s->body_cap = 16;
    s->body = static_cast<uint8_t *>(NP_ALLOC(s->body_cap));
    s->pending = 1;
    size_t at = 0;
    std::vector<size_t> sizes = cuts;
    sizes.push_back(answer.size());
    for (size_t n : sizes) {
      n = std::min(n, answer.size() - at);
      if (n == 0) continue;
      // Each read ends with a zero byte, as the read buffer gives it.
      std::string piece = answer.substr(at, n);
      httpc::httpc_parse_response(s, reinterpret_cast<const uint8_t *>(piece.c_str()), static_cast<uint32_t>(n));
      at += n;
    }
    f.status = s->status;
    f.pending_after = s->pending;
    httpc::end_response(s, 0);
    NP_FREE(s->resp);
    NP_FREE(s->body);
    NP_FREE(s);
  }
  return f;
}

std::string chunk(const std::string &data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

TEST(HttpcResponse, LengthDelimitedBodies) {
  ktest::run_in_kernel([&] {
    const std::string body = "0123456789abcdefghij";
    const std::string head = kOk + "Content-Length: 20\r\n\r\n";
    // All in one read, with bytes behind the announced length.
    Fed one = feed(head + body + "EXTRA", {});
    ASSERT_EQ(one.rec.d.size(), 1u);
    EXPECT_EQ(one.rec.d[0].state, 0);
    EXPECT_EQ(one.rec.d[0].data, body);
    EXPECT_EQ(one.rec.d[0].header, head);
    EXPECT_EQ(one.rec.d[0].code, 200u);
    // Header alone first, then the body over reads; the last read carries
    // bytes past the body, which are not delivered.
    Fed split = feed(head + body + "NEXT", {head.size() - 3, 3, 5, 7});
    EXPECT_EQ(split.rec.body(), body);
    EXPECT_EQ(split.rec.ends(), std::vector<int32_t>{0});
    EXPECT_EQ(split.rec.d.front().header, head) << "the header comes with the first delivery";
    for (size_t i = 1; i < split.rec.d.size(); i++) EXPECT_TRUE(split.rec.d[i].header.empty());
    EXPECT_EQ(split.pending_after, 0);
  });
}

TEST(HttpcResponse, HeaderValuesAndMethods) {
  ktest::run_in_kernel([&] {
    struct Case {
      const char *name;
      std::string answer;
      uint32_t command;
      std::string body;  // what the callbacks carry in all
      uint32_t last_length;
    } cases[] = {
        {"length with spaces", kOk + "content-length: 3  \r\n\r\nabc", HTTPC_GET, "abc", 3},
        {"length with letters is absent", kOk + "Content-Length: 3x\r\n\r\nabc", HTTPC_GET, "", 0},
        {"length of 2^31 is absent", kOk + "Content-Length: 2147483648\r\n\r\nabc", HTTPC_GET, "", 0},
        {"name inside a line is no header", kOk + "X-Content-Length: 3\r\n\r\nabc", HTTPC_GET, "", 0},
        {"HEAD gives the length, no data", kOk + "Content-Length: 500\r\n\r\n", HTTPC_HEAD, "", 500},
        {"interim status completes", "HTTP/1.1 100 Continue\r\n\r\n", HTTPC_GET, "", 0},
        {"CHUNKED with spaces", kOk + "Transfer-Encoding: CHUNKED  \r\n\r\n" + chunk("xy") + "0\r\n\r\n", HTTPC_GET,
         "xy", 0},
        {"another coding first is not chunked", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nxy", HTTPC_GET, "",
         0},
    };
    for (const Case &c : cases) {
      Fed f = feed(c.answer, {}, c.command);
      EXPECT_EQ(f.rec.body(), c.body) << c.name;
      ASSERT_EQ(f.rec.ends(), std::vector<int32_t>{0}) << c.name;
      EXPECT_EQ(f.rec.d.back().length, c.last_length) << c.name;
      EXPECT_EQ(f.pending_after, 0) << c.name;
    }
  });
}

// A chunked body cut at every position: size lines and the CRLF behind a
// chunk split across reads are carried over, and the body arrives whole.
TEST(HttpcResponse, ChunkedSplitAnywhere) {
  ktest::run_in_kernel([&] {
    std::string big(3000, 'q');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
    const std::string body = "hello" + std::string("world!") + big + "x";
    const std::string head = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string coded = chunk("hello") + "6   \r\nworld!\r\n" + chunk(big) + "000001\r\nx\r\n" + "0\r\n\r\n";
    const std::string answer = head + coded;
    for (size_t cut = head.size() - 2; cut < answer.size(); cut++) {
      for (size_t second : {size_t{1}, size_t{2}, size_t{9}}) {
        Fed f = feed(answer, {cut, second});
        ASSERT_EQ(f.rec.body(), body) << "cut at " << cut << " then " << second;
        ASSERT_EQ(f.rec.ends(), std::vector<int32_t>{0}) << "cut at " << cut << " then " << second;
      }
    }
    // Every byte in its own read.
    std::vector<size_t> ones(answer.size(), 1);
    Fed f = feed(answer, ones);
    EXPECT_EQ(f.rec.body(), body);
    EXPECT_EQ(f.rec.ends(), std::vector<int32_t>{0});
  });
}

TEST(HttpcResponse, ChunkedEndsAtSizeZero) {
  ktest::run_in_kernel([&] {
    Fed f = feed(kOk + "Transfer-Encoding: chunked\r\n\r\n" + chunk("ab") + "0\r\ntrailer: x\r\n\r\nGARBAGE", {});
    EXPECT_EQ(f.rec.body(), "ab");
    EXPECT_EQ(f.rec.ends(), std::vector<int32_t>{0});
    EXPECT_TRUE(f.rec.d.back().data.empty());
  });
}

// Each failure reaches the callback once, with no data, and ends the answer.
TEST(HttpcResponse, FailuresOnce) {
  ktest::run_in_kernel([&] {
    const std::string chunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
      const char *name;
      std::string answer;
      std::vector<size_t> cuts;
      int32_t code;
    } cases[] = {
        {"status 99", "HTTP/1.1 099 Low\r\n\r\n", {}, -5},
        {"status 1000", "HTTP/1.1 1000 High\r\n\r\n", {}, -5},
        {"status without number", "HTTP/1.1 OK\r\n\r\n", {}, -5},
        {"header over the buffer", kOk + "X: " + std::string(8400, 'h') + "\r\n\r\n", {4000, 4000}, -6},
        {"header filling the buffer exactly", kOk + std::string(HTTPC_RESPONSE_BUFFER - kOk.size(), 'h'), {}, -6},
        {"chunk extension", chunked + "2;name=v\r\nab\r\n0\r\n\r\n", {}, -7},
        {"not hexadecimal", chunked + "zz\r\nab\r\n0\r\n\r\n", {}, -7},
        {"size line of 16 characters", chunked + std::string(16, '0') + "2\r\nab\r\n0\r\n\r\n", {}, -7},
        {"size line of 16 over two reads", chunked + std::string(16, '0') + "2\r\nab\r\n0\r\n\r\n",
         {chunked.size() + 10}, -7},
        {"size of 2^31", chunked + "80000000\r\n", {}, -7},
        {"chunk data longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", {}, -7},
    };
    for (const Case &c : cases) {
      Fed f = feed(c.answer, c.cuts);
      ASSERT_EQ(f.rec.ends(), std::vector<int32_t>{c.code}) << c.name;
      EXPECT_TRUE(f.rec.d.back().data.empty()) << c.name;
      EXPECT_EQ(f.pending_after, 0) << c.name;
    }
  });
}

// A size line cut by a read and completed by a short next read is kept
// until its CRLF.
TEST(HttpcResponse, SizeLineCompletedByShortRead) {
  ktest::run_in_kernel([&] {
    const std::string head = kOk + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string answer = head + "1";
    Fed f = feed(head + "1\r\na\r\n0\r\n\r\n", {head.size() + 1, 1, 1});
    EXPECT_EQ(f.rec.body(), "a");
    EXPECT_EQ(f.rec.ends(), std::vector<int32_t>{0});
  });
}

}  // namespace
