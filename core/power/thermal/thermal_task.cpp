// The thermal start-up task (thermal.h).
#include "thermal.h"

#include <atomic>

#include "rcinit.h"
#include "sensors_manager.h"
#include "thermal_log.h"
#include "tsens_sensors.h"
#include "zelt.h"

namespace {

setting_list g_settings;
std::atomic<const setting_list *> g_ready{nullptr};
zelt_signal_t g_stop;
constexpr uint32_t kStopBit = 1u;

}  // namespace

extern "C" {

void thermal_task(uintptr_t) {
  thermal_log_init();
  sensors_manager_init();
  rcinit_handshake_startup();
  if (tsens_sensors_setup() != 0) thermal_log_printf(THERM_LOG_ERR, 1, "%s: Error adding TSENS TS", __func__);
  init_settings(&g_settings);
  thermal_monitor_init_data(&g_settings);
  // Without a file (or with one that is refused) the built-in sections run
  // alone; the result needs no further handling.
  (void)load_config(&g_settings, nullptr);
  g_ready.store(&g_settings, std::memory_order_release);
  zelt_signal_init(&g_stop);
  zelt_signal_wait(&g_stop, kStopBit, ZELT_SIGNAL_ANY);
  zelt_signal_clear(&g_stop, kStopBit);
}

const setting_list *thermal_settings(void) { return g_ready.load(std::memory_order_acquire); }

}  // extern "C"
