// An answer as the HTTP client's callback hands it over, gathered for the
// image tests: the body, the header, the states that ended answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "httpc.h"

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

}  // namespace httpc_test
