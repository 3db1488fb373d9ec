// Waits in the booted image for what the modem stand-in sends, bounded on
// the host's clock: the stand-in answers on host threads, and virtual time
// can run past a kernel time-out while such a thread is still at work.
#pragma once

#include <chrono>

#include "zelt.h"

namespace svctest {

template <class Ready>
bool host_wait(Ready ready, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    zelt_sleep(1);
  }
  return true;
}

}  // namespace svctest
