// For the module-API tests on a task of the booted image: PDP context 1
// brought up (its address on the TUN link), waited for at most 10 s.
#pragma once

#include "ymra_os.h"
#include "ymra_pdp.h"

namespace mqtttest {

inline bool cid1_up() {
  ymra_pdp_handle pdp = nullptr;
  if (ymra_pdp_init(&pdp, nullptr, nullptr) != 1 || ymra_pdp_activate(pdp, 1, "internet", nullptr, nullptr, 0) != 1)
    return false;
  for (int i = 0; i < 100; i++) {
    uint8_t up = 0;
    if (ymra_pdp_status_get(pdp, 1, &up) == 1 && up) return true;
    ymra_os_taskSleep(ymra_os_ms2ticks(100));
  }
  return false;
}

}  // namespace mqtttest
