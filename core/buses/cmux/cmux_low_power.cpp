// The multiplexer's low-power check and the names of its guard timers.
//
// The check runs in the lower port's event context. It reads the DLCs'
// transmit indices and V.24 octets without the transmit mutex: a writer
// holding it may be the one whose transmit progress brought us here, and
// the flag only holds back transmit-space events until the next progress.
#include <atomic>

#include "cmux_internal.h"
#include "msg.h"

using namespace cmux;

namespace {

std::atomic<cmux_low_power_mode_fn> g_query{nullptr};
std::atomic<bool> g_failed_logged{false};
constexpr int kFirstCheckedDlci = 1, kLastCheckedDlci = 3;
constexpr const char *kGuardNames[CMUX_DLC_COUNT] = {"CmxT0", "CmxT1", "CmxT2", "CmxT3", "CmxT4"};

}  // namespace

extern "C" {

void CMUX_SetLowPowerModeQuery(cmux_low_power_mode_fn fn) { g_query.store(fn); }

void CMUX_LowPowerCheck(void) {
  const cmux_low_power_mode_fn query = g_query.load();
  uint32_t mode = 0;
  if (!query || query(&mode) != 0) {
    if (!g_failed_logged.exchange(true))
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "low power init Failed");
    return;
  }
  g_failed_logged = false;
  if (mode != CMUX_LOW_POWER_MODE_SLEEP) return;
  uint8_t busy = 0;
  for (int i = kFirstCheckedDlci; i <= kLastCheckedDlci; i++) {
    const Dlc &d = g_dlc[i];
    if (d.tx_write != d.tx_read || (d.local_v24 & CMUX_V24_IC)) busy = 1;
  }
  g.low_power_busy = busy;
}

int CMUX_LowPowerBusy(void) { return g.low_power_busy; }

const char *CMUX_GuardTimerName(int dlci) {
  return dlci >= 0 && dlci < static_cast<int>(CMUX_DLC_COUNT) ? kGuardNames[dlci] : nullptr;
}

}  // extern "C"
