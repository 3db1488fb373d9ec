// An answer as the HTTP client's callback hands it over, gathered for the
// image tests: the body, the header, the states that ended answers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "httpc.h"
#include "zelt.h"

namespace httpc_test {

struct Answer {
  std::mutex m;
  std::atomic<int> ends{0};
  std::vector<int32_t> codes;
  std::string body, header;
  uint32_t status = 0, last_length = 0;
  void clear() {
    std::lock_guard<std::mutex> g(m);
    ends = 0;
    codes.clear();
    body.clear();
    header.clear();
  }
};

inline void on_answer(void *arg, int32_t state, const httpc_response *r) {
  auto *a = static_cast<Answer *>(arg);
  std::lock_guard<std::mutex> g(a->m);
  if (r->header) a->header.assign(static_cast<const char *>(r->header), r->header_length);
  if (r->data) a->body.append(static_cast<const char *>(r->data), r->length);
  a->status = r->code;
  a->last_length = r->length;
  if (state <= 0) {
    a->codes.push_back(state);
    a->ends++;
  }
}

// Waits (on the caller's thread) until an answer ended: false after limit_ms.
inline bool wait_ended(Answer &a, uint32_t limit_ms = 60000) {
  for (uint32_t t = 0; t < limit_ms && a.ends == 0; t += 10) zelt_sleep(1);
  return a.ends > 0;
}

// A GET of path on session h whose answer must be status 200 with want as
// its whole body.
inline void expect_get(uint32_t h, Answer &a, const char *path, const std::string &want) {
  ASSERT_EQ(plix_Net_HTTPc_Request(h, HTTPC_GET, path), 0);
  ASSERT_TRUE(wait_ended(a)) << a.body.size() << " bytes so far";
  EXPECT_EQ(a.codes, std::vector<int32_t>{0});
  EXPECT_EQ(a.status, 200u);
  ASSERT_EQ(a.body.size(), want.size());
  EXPECT_TRUE(a.body == want) << "the body differs";
}

// The script server's pattern (tests/support/http_script_server.py).
inline std::string script_pattern(size_t n) {
  std::string p(n, 0);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>('a' + (7 * i + i / 251) % 26);
  return p;
}

}  // namespace httpc_test
