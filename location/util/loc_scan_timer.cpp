// The location scan's time-out timer (loc_small_routines.h). The handle
// and handler are set on the engine's scan command task, one call at a
// time; atomics let the expiry and other readers see whole values.
#include <atomic>

#include "loc_small_routines.h"

namespace {

constexpr uintptr_t kScanTimerArg = 1;

std::atomic<zelt_timer_t> g_scan_timer{nullptr};
std::atomic<zelt_timer_cb_t> g_handler{nullptr};

// The engine's handler, read at expiry so that one installed later counts.
void expiry(uintptr_t arg) {
  if (zelt_timer_cb_t h = g_handler.load()) h(arg);
}

}  // namespace

void loc_scan_timer_set_handler(zelt_timer_cb_t handler) { g_handler.store(handler); }

int loc_scan_timer_start(uint32_t duration_ms) {
  if (g_scan_timer.load()) return 1;
  zelt_timer_t t = zelt_timer_create_oneshot_ms(duration_ms, expiry, kScanTimerArg);
  g_scan_timer.store(t);
  return t ? 0 : 2;
}

zelt_timer_t loc_scan_timer(void) { return g_scan_timer.load(); }
