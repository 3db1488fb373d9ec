// The TSENS back end of the sensors manager (tsens_sensors.h).
#include "tsens_sensors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "sensors_manager.h"
#include "thermal_log.h"
#include "tsens.h"
#include "zelt.h"

namespace {

constexpr uint32_t kEventBit = 1u;

// Entry addresses go to the sensors manager as context and to the driver as callback data, so
// entries must stay in place.
struct Entry {
  char name[32];
  uint32_t index;
  tsens_range range;
  zelt_signal_t event;  // set by the driver's worker when a threshold fires
};
Entry g_entries[5];
int g_ctx = -1;
zelt_lazy_pimutex g_lock;  // serialises the back end's driver calls

// Called from tsens_worker with the driver's lock released. It only sets the signal, so the waiter
// has to read the temperature to learn which threshold fired.
void tsens_thresh_cb(const tsens_event *ev, void *data) {
  auto *e = static_cast<Entry *>(data);
  thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: %s", __func__, e->name);
  (void)ev;
  zelt_signal_set(&e->event, kEventBit);
}

void tsens_sensor_interrupt_wait(void *ctx) {
  auto *e = static_cast<Entry *>(ctx);
  thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: WAIT %s", __func__, e->name);
  // g_lock is not held while waiting, so readings and threshold updates go on. Both thresholds
  // share one bit, so two firings before the wait wake it once.
  zelt_signal_wait(&e->event, kEventBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: RCVD %s", __func__, e->name);
}

int32_t tsens_sensor_get_temperature(void *ctx) {
  auto *e = static_cast<Entry *>(ctx);
  int32_t deg = 0;
  zelt_pimutex_guard l(g_lock.get());
  if (tsens_get_temp(e->index, &deg) != TSENS_OK) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Get Temp failed", e->name);
    return 0;
  }
  therm_sensor_diag_log_reading(1, e->index, e->name, deg);
  // The driver works in whole degrees, the caller gets thousandths: 45 becomes 45000.
  return deg * 1000;
}

void tsens_sensor_update_thresholds(void *ctx, const thresh_level *high, const thresh_level *low) {
  auto *e = static_cast<Entry *>(ctx);
  zelt_pimutex_guard l(g_lock.get());
  // The context is disabled while both limits are replaced, so a new upper limit is not programmed
  // beside the old lower one.
  tsens_set_enable_thresholds(g_ctx, 0);
  // Levels are in thousandths of a degree and the division truncates: 95500 gives 95. A level
  // above the range is lowered to max_c, as the driver refuses values outside it.
  const int32_t hi = high->valid ? std::min(high->level / 1000, e->range.max_c) : TSENS_DISARM;
  const int32_t lo = low->valid ? std::max(low->level / 1000, e->range.min_c) : TSENS_DISARM;
  tsens_set_threshold(g_ctx, e->index, TSENS_UPPER, hi, tsens_thresh_cb, e);
  const int r = tsens_set_threshold(g_ctx, e->index, TSENS_LOWER, lo, tsens_thresh_cb, e);
  if (r != TSENS_OK) thermal_log_printf(THERM_LOG_ERR, 3, "%s: %s error %d", __func__, e->name, r);
  tsens_set_enable_thresholds(g_ctx, 1);
}

}  // namespace

// The reading's record: words {version 1, 1, subsystem, sensor index,
// degrees Celsius}, then the sensor's name (32 bytes), the rest zero.
extern "C" void therm_sensor_diag_log_reading(uint32_t subsystem, uint32_t index, const char *name, int32_t deg) {
  thermal_log_printf(THERM_LOG_DEBUG, 5, "%s read ss_id %d %s, sensor_id %d, TEMP %d C", __func__, (int)subsystem, name,
                     (int)index, deg);
  thermal_log_printf(THERM_LOG_STATS, 2, "Temperature ( %s:%d )", name, deg);
  // This gates only the binary record; the two text lines above are logged either way.
  if (!log_status(THERM_DIAG_LOG_CODE)) return;
  auto *rec = static_cast<uint8_t *>(log_alloc(THERM_DIAG_LOG_CODE, THERM_DIAG_LOG_BYTES));
  if (!rec) return;
  uint8_t *b = rec + LOG_HDR_SIZE;
  std::memset(b, 0, THERM_DIAG_LOG_BYTES - LOG_HDR_SIZE);
  const uint32_t words[5] = {1, 1, subsystem, index, (uint32_t)deg};
  std::memcpy(b, words, sizeof words);
  // Copying at most 31 bytes leaves the last of the name's 32 at the zero memset wrote, so it
  // stays terminated.
  std::strncpy(reinterpret_cast<char *>(b + sizeof words), name, 31);
  log_commit(rec);
}

extern "C" int tsens_sensors_setup(void) {
  // tsens_init clears every context, so it has to come before tsens_attach or the new context
  // would be lost.
  if (tsens_init() != TSENS_OK || (g_ctx = tsens_attach()) < 0) {
    thermal_log_printf(THERM_LOG_ERR, 0, "FAILED to attach to TSENS DAL");
    return -14;
  }
  uint32_t count = 0;
  if (tsens_get_num_sensors(&count) != TSENS_OK) {
    thermal_log_printf(THERM_LOG_ERR, 0, "FAILED to get number of TSENS sensors");
    return -14;
  }
  // The cap of 5 is the size of g_entries.
  for (uint32_t n = 0; n < std::min<uint32_t>(count, 5); n++) {
    Entry &e = g_entries[n];
    std::snprintf(e.name, sizeof e.name, "tsens_tz_sensor%u", n);
    e.index = n;
    if (tsens_get_temp_range(n, &e.range) != TSENS_OK) {
      thermal_log_printf(THERM_LOG_ERR, 1, "%s: can't get temp range", e.name);
      return -14;
    }
    // The signal has to be ready before the sensor is added, since the ops let the manager wait on
    // it.
    zelt_signal_init(&e.event);
    const sensor_ops ops{tsens_sensor_get_temperature, tsens_sensor_update_thresholds, &e, tsens_sensor_interrupt_wait};
    if (sensors_manager_add_sensor(e.name, &ops) != 0) return -14;
  }
  return 0;
}
