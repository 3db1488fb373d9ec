// The thermal start-up task (thermal.h).
#include "thermal.h"

#include <atomic>

#include "devices_manager.h"
#include "rcinit.h"
#include "sensors_manager.h"
#include "thermal_log.h"
#include "thermal_monitor.h"
#include "tsens.h"
#include "adc_sensors.h"
#include "tsens_sensors.h"
#include "zelt.h"

namespace {

setting_list g_settings;
std::atomic<const setting_list *> g_ready{nullptr};
zelt_signal_t g_stop;
constexpr uint32_t kStopBit = 1u;
// Held at level 1 from start-up until the monitor has its own clients.
constexpr const char *kStartDevices[] = {"vdd_restriction", "mx_min_request", "cx_min_request"};

}  // namespace

extern "C" {

void thermal_task(uintptr_t) {
  thermal_log_init();
  thermal_log_enable(THERM_LOG_STATS);
  // Start-up goes on at once: the devices below may wait for the modem's
  // answers, which need tasks of later groups.
  rcinit_handshake_startup();
  devices_manager_init();
  devices_init(0);
  device_client *start[3] = {};
  const int32_t one = 1;
  for (int i = 0; i < 3; i++) {
    start[i] = devices_manager_reg_clnt(kStartDevices[i]);
    if (!start[i])
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Error creating client to %s", __func__, kStartDevices[i]);
    else
      device_clnt_request(start[i], &one);
  }
  sensors_manager_init();
  // The analog sensors come after TSENS; without the sensors a table could
  // not add the engine still runs: the sections on them are left out by the
  // monitor.
  sensors_adc_table_register(adc_sensors_setup);
  (void)sensors_init(0);
  if (tsens_interrupt_init() != 0) thermal_log_printf(THERM_LOG_ERR, 1, "%s: TSENS interrupt not wired", __func__);
  init_settings(&g_settings);
  thermal_monitor_init_data(&g_settings);
  // Without a file (or with one that is refused) the built-in sections run
  // alone; the result needs no further handling.
  (void)load_config(&g_settings, nullptr);
  thermal_monitor(&g_settings);
  for (device_client *c : start)
    if (c) devices_manager_dereg_clnt(c);
  g_ready.store(&g_settings, std::memory_order_release);
  zelt_signal_init(&g_stop);
  zelt_signal_wait(&g_stop, kStopBit, ZELT_SIGNAL_ANY);
  zelt_signal_clear(&g_stop, kStopBit);
  tmd_service_release();
  devices_manager_release();
}

const setting_list *thermal_settings(void) { return g_ready.load(std::memory_order_acquire); }

}  // extern "C"
