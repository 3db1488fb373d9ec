// The booted image's USB stack with no cable: it starts at its start-up
// row, sees VBUS low and enters low power about a second later, letting go
// of its clock, crystal and rail votes. Tests of idle power wait for that
// entry before they judge what the votes add up to; on a loaded host the
// stack's start-up can come late, so the wait is bounded on the host clock.
#pragma once

#include <chrono>

#include "hsu_lpm.h"
#include "zelt.h"

inline bool wait_for_usb_low_power() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!hsu_lpm_status()->in_low_power_mode) {
    if (std::chrono::steady_clock::now() > end) return false;
    zelt_sleep(10);
  }
  return true;
}
