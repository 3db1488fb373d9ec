// The threshold monitor (thermal_monitor.h).
#include "thermal_monitor.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "devices_manager.h"
#include "sensors_manager.h"
#include "therm_lock.h"
#include "thermal_log.h"
#include "zelt.h"

namespace {

constexpr uint32_t kPendingBit = 1u;

struct TmState {
  setting_info *setting;
  uint32_t level;
  uint32_t acted;  // bit d: an action went to device d
  bool alarm[THERMAL_THRESHOLDS_MAX];
  device_client *dev_clnt[THERMAL_MONITOR_DEVICES];
  const device_info *dev_info[THERMAL_MONITOR_DEVICES];
  char dev_names[THERMAL_MONITOR_DEVICES][THERMAL_NAME_MAX];
  uint32_t ndevs;
  sensor_client *sensor;
  bool disabled;
};

TmState g_tm[THERMAL_MONITOR_MAX];
uint32_t g_tm_cnt = 0;
ThermLock g_lock;  // the pending mask
uint32_t g_pending = 0;
zelt_signal_t g_sig;
device_info *device_info_arr = nullptr;
uint32_t g_dev_count = 0;
device_client *g_initial[4];
zelt_thread_t g_thread = nullptr;
std::atomic<uint32_t> g_passes{0};
std::atomic<bool> g_stop{false};

constexpr const char *kInitialDevices[] = {"vdd_restriction", "mx_min_request", "cx_min_request", "cpr_cold"};

const device_info *find_device_info(const char *name) {
  for (uint32_t i = 0; i < g_dev_count; i++)
    if (std::strncmp(device_info_arr[i].name, name, THERMAL_NAME_MAX) == 0) return &device_info_arr[i];
  return nullptr;
}

// The index of name in the section's device list, adding it (with its
// record and a client) when new; -1 when it cannot be added.
int add_device_to_list(TmState &s, const char *name) {
  for (uint32_t i = 0; i < s.ndevs; i++)
    if (std::strncmp(s.dev_names[i], name, THERMAL_NAME_MAX) == 0) return (int)i;
  if (s.ndevs >= THERMAL_MONITOR_DEVICES) {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: No room for device %s", __func__, name);
    return -1;
  }
  const device_info *info = find_device_info(name);
  device_client *c = info ? devices_manager_reg_clnt(name) : nullptr;
  if (!info || !c) return -1;
  std::strncpy(s.dev_names[s.ndevs], name, THERMAL_NAME_MAX - 1);
  s.dev_info[s.ndevs] = info;
  s.dev_clnt[s.ndevs] = c;
  return (int)s.ndevs++;
}

int create_device_clnts(TmState &s) {
  tm_setting &tm = s.setting->data.tm;
  for (uint32_t j = 0; j < tm.num_thresholds; j++)
    for (uint32_t k = 0; k < tm.t[j].num_actions; k++) {
      tm_action &a = tm.t[j].actions[k];
      const int idx = add_device_to_list(s, a.device);
      if (idx < 0) {
        thermal_log_printf(THERM_LOG_ERR, 2, "%s: Error adding device %s", __func__, a.device);
        return -14;
      }
      a.device_idx = idx;
    }
  return 0;
}

void sensor_thresh_notify(sensor_client *c, int event, int32_t reading, uint32_t idx) {
  if (!c) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: unexpected NULL", __func__);
    return;
  }
  if (idx >= g_tm_cnt) {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: unexpected idx %d", __func__, (int)idx);
    return;
  }
  thermal_log_printf(THERM_LOG_DEBUG, 3, "%s: Update recieved %s %d", __func__, g_tm[idx].setting->sensor, reading);
  (void)event;
  std::lock_guard<ThermLock> l(g_lock);
  g_pending |= 1u << idx;
  zelt_signal_set(&g_sig, kPendingBit);
}

int sensors_setup() {
  thermal_log_printf(THERM_LOG_INFO, 2, "%s: tm_cnt %d", __func__, (int)g_tm_cnt);
  int ok = 0;
  for (uint32_t i = 0; i < g_tm_cnt; i++) {
    TmState &s = g_tm[i];
    thermal_log_printf(THERM_LOG_INFO, 4, "%s: TM Id %s Sensor %s num_thresholds %d", __func__, s.setting->desc,
                       s.setting->sensor, (int)s.setting->data.tm.num_thresholds);
    s.sensor = sensors_manager_reg_clnt(s.setting->sensor);
    if (!s.sensor) {
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Can't create client for %s.\n", __func__, s.setting->sensor);
      s.disabled = true;
      continue;
    }
    if (create_device_clnts(s) != 0) {
      s.disabled = true;
      continue;
    }
    ok++;
  }
  return ok;
}

// Readings in milli-degrees, logged as degrees and tenths.
int32_t deg(int32_t m) { return m / 1000; }
int32_t tenths(int32_t m) { return (m < 0 ? -m : m) % 1000 / 100; }

void sensor_update_thresholds(TmState &s, int event, uint32_t level, uint32_t idx) {
  const tm_setting &tm = s.setting->data.tm;
  const uint32_t n = tm.num_thresholds;
  thermal_log_printf(THERM_LOG_DEBUG, 5, "%s: TM Id %s Sensor %s threshold_type %d, level %d", __func__,
                     s.setting->desc, s.setting->sensor, event, (int)level);
  sensor_thresh_req req{};
  req.notify = sensor_thresh_notify;
  req.data = idx;
  req.interval = {1, tm.sampling_period_ms};
  // Toward the next threshold: its trigger; back toward the last: the
  // clear level of the threshold below the current level.
  const thresh_level toward{(uint8_t)(level < n), level < n ? tm.t[level].lvl_trig : tm.t[n - 1].lvl_trig};
  const thresh_level back{(uint8_t)(level >= 1), level >= 1 ? tm.t[level - 1].lvl_clr : tm.t[0].lvl_clr};
  if (tm.descending) {
    req.low = toward;
    req.high = back;
  } else {
    req.high = toward;
    req.low = back;
  }
  sensors_manager_set_thresh_lvl(s.sensor, &req);
}

void request_action(TmState &s, uint32_t j, uint32_t i, int32_t reading, bool raised_now) {
  const tm_threshold &t = s.setting->data.tm.t[j];
  for (uint32_t k = 0; k < t.num_actions; k++) {
    const tm_action &a = t.actions[k];
    if (a.device_idx < 0 || (uint32_t)a.device_idx >= s.ndevs) continue;
    const device_info *info = s.dev_info[a.device_idx];
    thermal_log_printf(THERM_LOG_INFO, 6, "j=%d i=%d TM Id %s Sensor %s: Action %s value %d", (int)j, (int)i,
                       s.setting->desc, s.setting->sensor, a.device, a.info);
    s.acted |= 1u << a.device_idx;
    switch (info->dev_type) {
      case DEVICE_LEVEL:
      case DEVICE_OP_VALUE: device_clnt_request(s.dev_clnt[a.device_idx], &a.info); break;
      case DEVICE_DIRECT_ACTION:
        // No built-in device takes direct actions; the request carries the
        // value as a word.
        (void)raised_now;
        (void)reading;
        device_clnt_request(s.dev_clnt[a.device_idx], &a.info);
        break;
      case DEVICE_NONE: break;
      default: thermal_log_printf(THERM_LOG_ERR, 1, "Unknown action %s", a.device); break;
    }
  }
}

void clear_all_alarms(TmState &s) {
  for (uint32_t d = 0; d < s.ndevs; d++) {
    if (!s.dev_clnt[d] || !(s.acted & (1u << d))) continue;
    const uint8_t type = s.dev_info[d]->dev_type;
    if (type == DEVICE_LEVEL || type == DEVICE_OP_VALUE)
      device_clnt_cancel_request(s.dev_clnt[d]);
    else
      thermal_log_printf(THERM_LOG_INFO, 2, "%s: No clearing of action %s", __func__, s.dev_names[d]);
  }
  s.acted = 0;
}

void evaluate(TmState &s, uint32_t i) {
  const tm_setting &tm = s.setting->data.tm;
  const uint32_t n = tm.num_thresholds;
  const int32_t r = sensors_manager_read(s.sensor);
  thermal_log_printf(THERM_LOG_DEBUG, 4, "TM Id %s Sensor %s Reading %d.%d", s.setting->desc, s.setting->sensor,
                     deg(r), tenths(r));
  thermal_log_printf(THERM_LOG_DEBUG, 4, "%s: TM Id %s Sensor %s Temp %d", __func__, s.setting->desc,
                     s.setting->sensor, r);
  int raised = -1, cleared = -1, highest_trig = -1;
  for (int j = (int)n - 1; j >= 0; j--) {
    const tm_threshold &t = tm.t[j];
    const bool trig = tm.descending ? r <= t.lvl_trig : r >= t.lvl_trig;
    const bool clr = tm.descending ? r >= t.lvl_clr : r <= t.lvl_clr;
    if (trig) {
      if (highest_trig < j) highest_trig = j;
      if (!s.alarm[j]) {
        thermal_log_printf(THERM_LOG_INFO, 5, "TM Id '%s' Sensor '%s' - alarm raised %d at %d.%d degC", s.setting->desc,
                           s.setting->sensor, j + 1, deg(r), tenths(r));
        s.alarm[j] = true;
        raised = j;
      }
    } else if (clr && s.alarm[j]) {
      thermal_log_printf(THERM_LOG_INFO, 5, "TM Id '%s' Sensor '%s' - alarm cleared %d at %d.%d degC", s.setting->desc,
                         s.setting->sensor, j + 1, deg(r), tenths(r));
      s.alarm[j] = false;
      cleared = j;  // walking down: the last one is the lowest
    }
  }
  int event = 0;
  if (raised >= 0) {
    s.level = (uint32_t)highest_trig + 1;
    event = 1;
  } else if (cleared >= 0) {
    s.level = (uint32_t)cleared;
    event = -1;
  }
  {
    std::lock_guard<ThermLock> l(g_lock);
    g_pending &= ~(1u << i);
  }
  sensor_update_thresholds(s, event, s.level, i);
  if (raised < 0 && cleared < 0) return;
  for (int j = (int)n - 1; j >= 0; j--)
    if (s.alarm[j]) {
      request_action(s, (uint32_t)j, i, r, raised >= 0);
      break;
    }
  if (cleared == 0) {
    thermal_log_printf(THERM_LOG_INFO, 0, "Clearing all alarms");
    clear_all_alarms(s);
  }
}

void handle_thresh_sig() {
  for (uint32_t i = 0; i < g_tm_cnt; i++) {
    TmState &s = g_tm[i];
    {
      std::lock_guard<ThermLock> l(g_lock);
      if (!(g_pending & (1u << i))) continue;
      if (s.disabled || s.setting->data.tm.num_thresholds == 0) {
        g_pending &= ~(1u << i);
        continue;
      }
    }
    evaluate(s, i);
  }
  g_passes.fetch_add(1, std::memory_order_relaxed);
}

void mark_all_pending() {
  std::lock_guard<ThermLock> l(g_lock);
  g_pending = g_tm_cnt >= 32 ? 0xFFFFFFFFu : (1u << g_tm_cnt) - 1;
}

// The first pass evaluates every section, then drops the start-up levels
// (kept only where a section asked for them).
void first_pass() {
  mark_all_pending();
  handle_thresh_sig();
  for (device_client *&c : g_initial)
    if (c) {
      devices_manager_dereg_clnt(c);
      c = nullptr;
    }
}

void monitor_thread(void *) {
  first_pass();
  while (!g_stop.load()) {
    thermal_log_printf(THERM_LOG_DEBUG, 1, "%s: Wait for EV", "thermal_monitor");
    bool empty;
    {
      std::lock_guard<ThermLock> l(g_lock);
      empty = g_pending == 0;
      if (empty) zelt_signal_clear(&g_sig, kPendingBit);
    }
    // A section marked between the test and the wait sets the bit again.
    if (empty) zelt_signal_wait(&g_sig, kPendingBit, ZELT_SIGNAL_ANY);
    thermal_log_printf(THERM_LOG_DEBUG, 1, "%s: Thresh EVT", "thermal_monitor");
    handle_thresh_sig();
  }
}

}  // namespace

extern "C" {

int thermal_monitor_setup(setting_list *list) {
  if (devices_manager_get_list(nullptr, &g_dev_count) != 0) {
    thermal_log_printf(THERM_LOG_ERR, 0, "Failed to get device list length");
    return -1;
  }
  // The list of the last setup (an earlier boot in this process) goes first.
  delete[] device_info_arr;
  device_info_arr = new device_info[g_dev_count ? g_dev_count : 1];
  if (devices_manager_get_list(device_info_arr, &g_dev_count) != 0) {
    thermal_log_printf(THERM_LOG_ERR, 0, "Failed to get device list");
    return -1;
  }
  g_tm_cnt = 0;
  for (setting_info *s = list ? list->list : nullptr; s && g_tm_cnt < THERMAL_MONITOR_MAX; s = s->next) {
    if (s->algo_type != ALGO_MONITOR || s->disable) continue;
    thermal_log_printf(THERM_LOG_INFO, 2, "%s: Import %s", __func__, s->desc);
    g_tm[g_tm_cnt] = TmState{};
    g_tm[g_tm_cnt].setting = s;
    g_tm_cnt++;
  }
  if (sensors_setup() == 0) {
    thermal_log_printf(THERM_LOG_ERR, 0, "Failed to setup at least one sensor for monitoring");
    return -1;
  }
  zelt_signal_init(&g_sig);
  const int32_t one = 1;
  for (uint32_t k = 0; k < 4; k++) {
    g_initial[k] = devices_manager_reg_clnt(kInitialDevices[k]);
    if (!g_initial[k])
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Error creating client to %s", __func__, kInitialDevices[k]);
    else
      device_clnt_request(g_initial[k], &one);
  }
  return 0;
}

void thermal_monitor_pass(int all) {
  if (all)
    first_pass();
  else
    handle_thresh_sig();
}

int thermal_monitor(setting_list *list) {
  if (thermal_monitor_setup(list) != 0) return -1;
  zelt_thread_attr_t attr;
  thermal_thread_attr_init(&attr, "thermMon");
  if (zelt_thread_create(&g_thread, &attr, monitor_thread, nullptr) != 0) {
    thermal_log_printf(THERM_LOG_ERR, 0, "Error initializing thermal monitor");
    thermal_fatal("thermMon");
  }
  return 0;
}

uint32_t thermal_monitor_passes(void) { return g_passes.load(std::memory_order_relaxed); }

int thermal_monitor_state(const char *desc, uint32_t *level, int *disabled) {
  for (uint32_t i = 0; i < g_tm_cnt; i++) {
    if (!desc || std::strncmp(g_tm[i].setting->desc, desc, THERMAL_NAME_MAX) != 0) continue;
    if (level) *level = g_tm[i].level;
    if (disabled) *disabled = g_tm[i].disabled;
    return 0;
  }
  return -14;
}

}  // extern "C"
