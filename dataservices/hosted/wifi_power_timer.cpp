// The Wi-Fi chip driver's timer starts (hosted.h): the power-switch delay
// and the scan time-out, both in the link's one timer field, so that the
// driver never has two of its timers pending. The expiries run the link's
// completion routines, which release the timer and empty the field.
#include "hosted.h"

namespace {

void on_expiry(uintptr_t) { wifi_pos_on_timeout(); }
void off_expiry(uintptr_t) { wifi_pos_off_timeout(); }
void scan_expiry(uintptr_t) { wifi_pos_scan_timeout(); }

// 0 started, 1 a timer of the driver is already pending, 2 creation failed.
int start_in_field(uint32_t ms, zelt_timer_cb_t fn) {
  if (wifi_pos_link.timer) return 1;
  wifi_pos_link.timer = zelt_timer_create_oneshot_ms(ms, fn, 0);
  return wifi_pos_link.timer ? 0 : 2;
}

}  // namespace

extern "C" {

int wifi_power_timer_start(uint32_t on) {
  return (on & 0xFFu) ? start_in_field(WIFI_POWER_ON_DELAY_MS, on_expiry)
                      : start_in_field(WIFI_POWER_OFF_DELAY_MS, off_expiry);
}

int wifi_scan_timer_start(uint32_t ms) { return start_in_field(ms, scan_expiry); }

}  // extern "C"
