// Counting the messages a test's calls send to the trusted OS, in a booted
// image whose own tasks may be talking to it too.
#pragma once

#include <cstdint>
#include <functional>

#include "lorn_invoke.h"

namespace testsupport {

// Whether `calls` sends exactly n messages to the trusted OS. The count is
// the whole image's, and the main task's feature start-up (the secure
// store's preparation, after the ports answer) still talks to the trusted
// OS once a scenario runs: a try that counted one of its messages is tried
// again. Calls that always send more than n never pass.
inline bool sends_only(uint32_t n, const std::function<void()> &calls) {
  for (int attempt = 0; attempt < 50; attempt++) {
    const uint32_t before = lorn_invoke_count();
    calls();
    if (lorn_invoke_count() - before == n) return true;
  }
  return false;
}

}  // namespace testsupport
