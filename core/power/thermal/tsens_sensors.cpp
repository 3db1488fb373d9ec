// The TSENS back end of the sensors manager (tsens_sensors.h).
#include "tsens_sensors.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "sensors_manager.h"
#include "thermal_log.h"
#include "tsens.h"

namespace {

struct Entry {
  char name[32];
  uint32_t index;
  tsens_range range;
};
Entry g_entries[5];
int g_ctx = -1;
std::mutex g_lock;  // serialises the back end's driver calls

int32_t get_temperature(void *ctx) {
  auto *e = static_cast<Entry *>(ctx);
  int32_t deg = 0;
  std::lock_guard<std::mutex> l(g_lock);
  if (tsens_get_temp(e->index, &deg) != TSENS_OK) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Get Temp failed", e->name);
    return 0;
  }
  thermal_log_printf(THERM_LOG_STATS, 2, "Temperature ( %s:%d )", e->name, deg);
  return deg * 1000;
}

void update_thresholds(void *ctx, const thresh_level *high, const thresh_level *low) {
  auto *e = static_cast<Entry *>(ctx);
  std::lock_guard<std::mutex> l(g_lock);
  tsens_set_enable_thresholds(g_ctx, 0);
  const int32_t hi = high->valid ? std::min(high->level / 1000, e->range.max_c) : TSENS_DISARM;
  const int32_t lo = low->valid ? std::max(low->level / 1000, e->range.min_c) : TSENS_DISARM;
  tsens_set_threshold(g_ctx, e->index, TSENS_UPPER, hi, nullptr, e);
  const int r = tsens_set_threshold(g_ctx, e->index, TSENS_LOWER, lo, nullptr, e);
  if (r != TSENS_OK) thermal_log_printf(THERM_LOG_ERR, 3, "%s: %s error %d", __func__, e->name, r);
  tsens_set_enable_thresholds(g_ctx, 1);
}

}  // namespace

extern "C" int tsens_sensors_setup(void) {
  if (tsens_init() != TSENS_OK || (g_ctx = tsens_attach()) < 0) {
    thermal_log_printf(THERM_LOG_ERR, 0, "FAILED to attach to TSENS DAL");
    return -14;
  }
  uint32_t count = 0;
  if (tsens_get_num_sensors(&count) != TSENS_OK) {
    thermal_log_printf(THERM_LOG_ERR, 0, "FAILED to get number of TSENS sensors");
    return -14;
  }
  for (uint32_t n = 0; n < std::min<uint32_t>(count, 5); n++) {
    Entry &e = g_entries[n];
    std::snprintf(e.name, sizeof e.name, "tsens_tz_sensor%u", n);
    e.index = n;
    if (tsens_get_temp_range(n, &e.range) != TSENS_OK) {
      thermal_log_printf(THERM_LOG_ERR, 1, "%s: can't get temp range", e.name);
      return -14;
    }
    const sensor_ops ops{get_temperature, update_thresholds, &e};
    if (sensors_manager_add_sensor(e.name, &ops) != 0) return -14;
  }
  return 0;
}
