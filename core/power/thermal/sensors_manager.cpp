// The thermal sensors manager (sensors_manager.h).
#include "sensors_manager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hw/hw.h"
#include "therm_lock.h"
#include "thermal_log.h"
#include "tsens_sensors.h"
#include "zelt.h"

// Keeps a fixed registry of sensors, each with a linked list of clients that hold at most one
// threshold request apiece. When requests change or fire, the sensor's remaining ones are
// recombined into a single tightest set of levels, which goes to the driver hook and can wake an
// idle monitor thread. Readings come from that thread, from a sample on demand or from a value the
// caller supplies, and all three end in the same notification pass. One lock guards the lists and
// the combined levels; validation, recombination and notification run with it held.
struct sensor_client {
  struct sensor_info *sensor;
  bool request_active;
  sensor_thresh_req req;
  sensor_client *next;
};

struct sensor_info {
  char name[32];
  sensor_ops ops;
  // INT_MIN from registration until the monitor or a sample stores a first reading.
  int32_t last_reading;
  sensor_active active;
  sensor_client *clients;
  // Whether some client's request was active at the last recombination; the monitor takes no
  // readings while it is false.
  bool has_requests;
  zelt_signal_t sig;  // kRequestBit: requests appeared; kWakeBit: a wait ends early
  zelt_thread_t thread;
  bool exit;
};

namespace {

constexpr uint32_t kMaxSensors = 16;
constexpr uint32_t kRequestBit = 1u, kWakeBit = 2u;
constexpr int32_t kDefaultPollMs = 10000;
constexpr uint32_t kThreadStack = 4096;
ThermLock g_lock;  // the registry: client lists and active thresholds
// Slots are filled in order and never given back, so the pointers that clients and monitor threads
// hold into this array stay valid.
sensor_info g_sensors[kMaxSensors];
uint32_t g_count = 0;
bool g_threads = false;      // set by sensors_manager_init
uint8_t g_thread_names = 0;  // the number of the next "sensorMon" thread
std::atomic<sensors_table_setup_fn> g_adc_table{nullptr};

sensor_info *find_sensor(const char *name) {
  for (uint32_t i = 0; i < g_count; i++)
    if (std::strncmp(g_sensors[i].name, name, 32) == 0) return &g_sensors[i];
  return nullptr;
}

// The caller holds g_lock. The sensor pointer must fall within the registered slots before its
// list is walked, and the client must then be found on that list.
int validate_clnt(const sensor_client *c) {
  if (!c || !c->sensor) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return -24;
  }
  if (c->sensor < g_sensors || c->sensor >= g_sensors + g_count) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid sensor.", __func__);
    return -14;
  }
  for (const sensor_client *k = c->sensor->clients; k; k = k->next)
    if (k == c) return 0;
  thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid clnt.", __func__);
  return -14;
}

// Combines the active requests into the narrowest window: the lowest high, the highest low and the
// shortest interval. Requests of 95000/80000 and 90000/85000 give 90000/85000.
void update_active_thresh(sensor_info &s) {
  // The extreme starting levels lose to any ordinary request, and valid stays 0 for a kind of
  // level that no client asked for.
  sensor_active a{{0, INT_MAX}, {0, INT_MIN}, {0, INT_MAX}, 0};
  bool any = false;
  for (const sensor_client *c = s.clients; c; c = c->next) {
    if (!c->request_active) continue;
    any = true;
    const sensor_thresh_req &r = c->req;
    if (r.high.valid && r.high.level < a.high.level) a.high = {1, r.high.level};
    if (r.low.valid && r.low.level > a.low.level) a.low = {1, r.low.level};
    if (r.interval.valid && r.interval.level < a.interval.level) a.interval = {1, r.interval.level};
  }
  // An interval alone does not make the sensor active, nor do crossed levels: a high of 40000 from
  // one client and a low of 50000 from another give 50000 < 40000, which is false.
  a.active = a.low.level < a.high.level && (a.high.valid || a.low.valid);
  s.active = a;
  thermal_log_printf(THERM_LOG_DEBUG, 8, "%s: %s Active(%d), Hi(%d) %d, Lo(%d) %d, Interval(%d) %d", __func__, s.name,
                     a.active, a.high.valid, a.high.level, a.low.valid, a.low.level, a.interval.valid,
                     a.interval.level);
  if (a.active && s.ops.update_thresholds) s.ops.update_thresholds(s.ops.ctx, &a.high, &a.low);
  // Only the change from no requests to some needs the signal, because a monitor that already has
  // requests is not waiting on kRequestBit.
  const bool woke = any && !s.has_requests;
  s.has_requests = any;
  if (woke && s.thread) zelt_signal_set(&s.sig, kRequestBit);
}

// Notifies the clients a reading reaches; the registry lock is held.
void notify_locked(sensor_info &s, int32_t reading) {
  for (sensor_client *c = s.clients; c; c = c->next) {
    if (!c->request_active) continue;
    const sensor_thresh_req &r = c->req;
    // Both bounds are inclusive and the high is tested first. A request with only an interval
    // matches neither and stays active.
    const int ev = r.high.valid && reading >= r.high.level ? THERM_EVENT_HIGH
                   : r.low.valid && reading <= r.low.level ? THERM_EVENT_LOW
                                                           : THERM_EVENT_NONE;
    if (ev == THERM_EVENT_NONE) continue;
    // Disarmed before the callback, so each accepted request fires at most once; the client must
    // set a new one to hear again.
    c->request_active = false;
    r.notify(c, ev, reading, r.data);
  }
  // Runs even when nothing fired, so the driver hook is given the remaining levels again after
  // each reading.
  update_active_thresh(s);
}

// A sensor with a threshold event waits for it; any other waits for its
// active interval (10000 ms without one) or an early wake.
void sensor_wait(sensor_info &s) {
  if (s.ops.interrupt_wait) {
    s.ops.interrupt_wait(s.ops.ctx);
    return;
  }
  int32_t ms = kDefaultPollMs;
  {
    // The interval is copied under the lock and the lock released before the wait, so clients can
    // change requests meanwhile.
    std::lock_guard<ThermLock> l(g_lock);
    if (s.active.interval.valid) ms = s.active.interval.level;
  }
  thermal_log_printf(THERM_LOG_DEBUG, 3, "%s: %s Wait start. %dms", __func__, s.name, ms);
  uint32_t bits = 0;
  zelt_signal_wait_timed(&s.sig, kWakeBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks((uint64_t)ms));
  thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: %s Wait done.", __func__, s.name);
}

// One thread per sensor: it sleeps until a request exists, then repeats wait, read and notify
// until no request is left.
void sensor_monitor(void *arg) {
  sensor_info &s = *static_cast<sensor_info *>(arg);
  while (!s.exit) {
    bool idle;
    {
      std::lock_guard<ThermLock> l(g_lock);
      idle = !s.has_requests;
      // Testing has_requests and clearing the bit under one lock keeps a wakeup from being lost: a
      // request can only come before the test, which then sees it, or after the clear, which then
      // sets the bit.
      if (idle) zelt_signal_clear(&s.sig, kRequestBit);
    }
    if (idle) {
      thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: %s Wait for client request.", __func__, s.name);
      // A request made between the test and the wait sets the bit again.
      zelt_signal_wait(&s.sig, kRequestBit, ZELT_SIGNAL_ANY);
      continue;
    }
    thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: %s Sensor wait.", __func__, s.name);
    sensor_wait(s);
    // Read without the registry lock, so a slow driver does not hold up the other sensors'
    // clients.
    const int32_t reading = s.ops.get_temperature(s.ops.ctx);
    std::lock_guard<ThermLock> l(g_lock);
    s.last_reading = reading;
    thermal_log_printf(THERM_LOG_DEBUG, 3, "%s: %s Reading %d.", __func__, s.name, reading);
    notify_locked(s, reading);
  }
}

// The signal must be initialised before the thread exists, since the thread uses it at once when
// idle.
void start_monitor(sensor_info &s) {
  zelt_signal_init(&s.sig);
  char name[ZELT_THREAD_NAME_SIZE];
  std::snprintf(name, sizeof name, "sensorMon%u", (unsigned)g_thread_names++);
  zelt_thread_attr_t attr;
  thermal_thread_attr_init(&attr, name);
  if (zelt_thread_create(&s.thread, &attr, sensor_monitor, &s) != 0) thermal_fatal("sensorMon");
}

}  // namespace

extern "C" {

void sensors_adc_table_register(sensors_table_setup_fn setup) { g_adc_table.store(setup); }

// A failure in one table does not stop the other from being set up; the result is -14 if either
// failed.
int sensors_init(int) {
  int r = 0;
  if (tsens_sensors_setup() != 0) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Error adding TSENS TS", __func__);
    r = -14;
  }
  const sensors_table_setup_fn adc = g_adc_table.load();
  if (adc && adc() != 0) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Error adding ADC TS", __func__);
    r = -14;
  }
  return r;
}

void sensors_manager_init(void) {
  std::lock_guard<ThermLock> l(g_lock);
  g_threads = true;
  thermal_log_printf(THERM_LOG_INFO, 1, "%s: Init", __func__);
}

int sensors_manager_add_sensor(const char *name, const sensor_ops *ops) {
  if (!name || !ops || !ops->get_temperature) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return -22;
  }
  std::lock_guard<ThermLock> l(g_lock);
  if (g_count >= kMaxSensors) return -24;
  sensor_info &s = g_sensors[g_count++];
  s = sensor_info{};
  // Copies at most 31 characters; the slot was zeroed just above, so the name is always
  // terminated.
  std::strncpy(s.name, name, sizeof s.name - 1);
  s.ops = *ops;
  s.last_reading = INT_MIN;
  // Sensors added before sensors_manager_init get no thread; their clients hear only through
  // sensors_manager_sample and sensor_notify_clients.
  if (g_threads) start_monitor(s);
  return 0;
}

// With names null, count receives the number of sensors. Otherwise count is the capacity on entry
// and the number written on return: room for 4 with 6 registered gives 4.
int sensors_manager_get_list(char (*names)[32], uint32_t *count) {
  if (!count) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return -22;
  }
  std::lock_guard<ThermLock> l(g_lock);
  if (!names) {
    *count = g_count;
    return 0;
  }
  uint32_t n = 0;
  for (; n < *count && n < g_count; n++) std::memcpy(names[n], g_sensors[n].name, 32);
  *count = n;
  return 0;
}

// The new client goes to the head of the list, so the newest is notified first. The handle lives
// until sensors_manager_dereg_clnt deletes it.
sensor_client *sensors_manager_reg_clnt(const char *name) {
  if (!name) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return nullptr;
  }
  std::lock_guard<ThermLock> l(g_lock);
  sensor_info *s = find_sensor(name);
  if (!s) {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: Invalid sensor %s.", __func__, name);
    return nullptr;
  }
  auto *c = new sensor_client{s, false, {}, s->clients};
  s->clients = c;
  return c;
}

int sensors_manager_dereg_clnt(sensor_client *c) {
  if (!c) return -22;
  std::lock_guard<ThermLock> l(g_lock);
  const int r = validate_clnt(c);
  if (r != 0) return r;
  for (sensor_client **p = &c->sensor->clients; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  // The client is already unlinked here, so the recombination leaves its request out.
  if (c->request_active) update_active_thresh(*c->sensor);
  delete c;
  return 0;
}

// Reads the driver directly: it stores no last reading and notifies nobody. INT_MIN means the
// client was not valid.
int32_t sensors_manager_read(sensor_client *c) {
  std::lock_guard<ThermLock> l(g_lock);
  if (validate_clnt(c) != 0) return INT_MIN;
  return c->sensor->ops.get_temperature(c->sensor->ops.ctx);
}

// Equal levels are refused too, since one reading would then reach both. A request with neither
// level passes, which allows one with an interval only.
int thresh_req_valid(const sensor_thresh_req *req) {
  if (!req || !req->notify) return -22;
  if (req->high.valid && req->low.valid && req->low.level >= req->high.level) return -22;
  if (req->interval.valid && req->interval.level <= 0) return -22;
  return 0;
}

// A null request clears the current one. A request that fails thresh_req_valid is not stored, so
// an earlier one stays in force.
int sensors_manager_set_thresh_lvl(sensor_client *c, const sensor_thresh_req *req) {
  std::lock_guard<ThermLock> l(g_lock);
  const int r = validate_clnt(c);
  if (r != 0) return r;
  if (!req) {
    c->request_active = false;
    thermal_log_printf(THERM_LOG_DEBUG, 2, "%s: %s clear threshold request", __func__, c->sensor->name);
  } else if (thresh_req_valid(req) == 0) {
    c->req = *req;
    c->request_active = true;
    thermal_log_printf(THERM_LOG_DEBUG, 8, "%s: %s Hi(%d) %d, Lo(%d) %d, Interval(%d) %d", __func__, c->sensor->name,
                       req->high.valid, req->high.level, req->low.valid, req->low.level, req->interval.valid,
                       req->interval.level);
  }
  update_active_thresh(*c->sensor);
  return 0;
}

// Takes a reading in the caller's thread and handles it as the monitor would, so it can fire and
// disarm requests.
int32_t sensors_manager_sample(const char *name) {
  std::lock_guard<ThermLock> l(g_lock);
  sensor_info *s = name ? find_sensor(name) : nullptr;
  if (!s) return INT_MIN;
  const int32_t reading = s->ops.get_temperature(s->ops.ctx);
  s->last_reading = reading;
  thermal_log_printf(THERM_LOG_DEBUG, 3, "%s: %s Reading %d.", __func__, s->name, reading);
  notify_locked(*s, reading);
  return reading;
}

// Passes the caller's value through the threshold check without reading the sensor or changing
// last_reading.
int sensor_notify_clients(const char *name, int32_t value) {
  std::lock_guard<ThermLock> l(g_lock);
  sensor_info *s = name ? find_sensor(name) : nullptr;
  if (!s) return -14;
  notify_locked(*s, value);
  return 0;
}

int sensors_manager_active(const char *name, sensor_active *out) {
  std::lock_guard<ThermLock> l(g_lock);
  sensor_info *s = name ? find_sensor(name) : nullptr;
  if (!s || !out) return -14;
  *out = s->active;
  return 0;
}

}  // extern "C"
