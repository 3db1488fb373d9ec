// The thermal engine's devices manager (devices_manager.h): the device
// list, clients and their requests, and the combination that runs a
// device's action when its value changes.
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "devices_internal.h"
#include "therm_lock.h"
#include "thermal_log.h"

// One client's handle and its single request, linked into the list of the device it was registered
// on. The value takes part in the combination only while request_active is set; a cancel clears
// the flag and leaves the old number behind.
struct device_client {
  tmd_device *dev;
  bool request_active;
  int32_t value;
  device_client *next;
};

namespace {

using namespace thermal_devices;

ThermLock g_lock;  // every client list and request; actions run under it
tmd_device *g_devices = nullptr;
uint32_t g_count = 0;

struct GenericDev {
  const char *name;
  int32_t levels;
  uint8_t type;
  int (*action)(tmd_device *);
};
// Entries are pushed onto the head of the list one by one, so the last row, "cpu", ends up first.
// The levels column doubles as the maximum for an operating-value device: INT_MAX makes "cpu"
// start with no effective ceiling.
constexpr GenericDev kGeneric[] = {
    {"none", 0, DEVICE_NONE, nullptr},
    {"modem", 4, DEVICE_LEVEL, modem_request},
    {"modem_cx", 4, DEVICE_LEVEL, modem_cx_request},
    {"vdd_restriction", 2, DEVICE_LEVEL, vdd_restriction_request},
    {"mx_min_request", 2, DEVICE_LEVEL, mx_min_request},
    {"cx_min_request", 2, DEVICE_LEVEL, cx_min_request},
    {"modem_proc", 4, DEVICE_LEVEL, modem_proc_request},
    {"modem_proc_current", 4, DEVICE_LEVEL, modem_proc_current_request},
    {"cpu", INT_MAX, DEVICE_OP_VALUE, cpu_request},
};

int generic_dev_add(const GenericDev &g) {
  auto *d = new (std::nothrow) tmd_device{};
  if (!d) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: malloc failed.", __func__);
    return -60;
  }
  // The record is zeroed by the braces above, so copying at most 31 bytes keeps the last byte NUL.
  std::strncpy(d->info.name, g.name, sizeof d->info.name - 1);
  d->info.num_levels = g.levels;
  d->info.dev_type = g.type;
  d->info.op_value = g.type == DEVICE_OP_VALUE;
  d->info.max_value = g.type == DEVICE_OP_VALUE ? g.levels : 0;
  // This is the value device_combine computes with no active request, so combining an idle device
  // finds no change and does not run its action.
  d->current = d->info.op_value ? d->info.max_value : 0;
  d->action = g.action;
  d->next = g_devices;
  g_devices = d;
  g_count++;
  return 0;
}

// The caller holds g_lock, as the walk follows the shared list.
tmd_device *find_device(const char *name) {
  for (tmd_device *d = g_devices; d; d = d->next)
    if (std::strncmp(d->info.name, name, sizeof d->info.name) == 0) return d;
  return nullptr;
}

// Looks for the client's device in the device list, then for the client itself in that device's
// list, so a handle passes only while it is linked. Lock held.
int validate_clnt(const device_client *c) {
  if (!c) return -22;
  tmd_device *d = g_devices;
  while (d && d != c->dev) d = d->next;
  if (!d) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid dev.", __func__);
    return -14;
  }
  for (const device_client *k = d->clients; k; k = k->next)
    if (k == c) return 0;
  thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid clnt.", __func__);
  return -14;
}

// A null client (logged as fn's) or one validate_clnt refuses; lock held.
int check_clnt(const device_client *c, const char *fn) {
  if (!c) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", fn);
    return -22;
  }
  return validate_clnt(c);
}

// The most severe request wins: the highest level, the lowest value. A
// failed action leaves the device's value as it was. Lock held.
int device_combine(tmd_device &d) {
  if (d.info.dev_type != DEVICE_LEVEL && d.info.dev_type != DEVICE_OP_VALUE) return -14;
  const bool op = d.info.dev_type == DEVICE_OP_VALUE;
  // Starts from the least severe value, which is also the result when no request is active. Active
  // levels 1 and 3 give 3; active ceilings 1500000 and 1200000 give 1200000.
  int32_t v = op ? d.info.max_value : 0;
  for (const device_client *c = d.clients; c; c = c->next) {
    if (!c->request_active) continue;
    if (op ? c->value < v : c->value > v) v = c->value;
  }
  if (v == d.current) return 0;
  const int32_t before = d.current;
  // Stored before the call because the action reads the new value from the device. Only -1 counts
  // as a failure; any other result keeps the new value.
  d.current = v;
  if (d.action && d.action(&d) == -1) {
    d.current = before;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

void devices_manager_init(void) { thermal_log_printf(THERM_LOG_INFO, 1, "%s: Init", __func__); }
void devices_manager_release(void) { thermal_log_printf(THERM_LOG_INFO, 1, "%s: Release", __func__); }

// The set-ups run whatever devices_add_generic returned, and after it has released g_lock. The
// result is that of the device table alone.
int devices_init(int) {
  tmd_service_init();
  const int r = devices_add_generic();
  vdd_rstr_init();
  mx_min_request_init();
  cx_min_request_init();
  cpu_request_init();
  return r;
}

int devices_add_generic(void) {
  int r = 0;
  {
    std::lock_guard<ThermLock> l(g_lock);
    // A list that already has devices is left alone, so a repeated call adds no duplicates and
    // returns 0.
    if (!g_devices) {
      for (const GenericDev &g : kGeneric) {
        if ((r = generic_dev_add(g)) != 0) {
          thermal_log_printf(THERM_LOG_ERR, 2, "%s: failed to add %s device.", "init_generic_devs", g.name);
          thermal_log_printf(THERM_LOG_ERR, 2, "%s: Init generic TMDs failed %d", __func__, r);
          break;
        }
      }
    }
  }
  return r;
}

int devices_manager_get_list(device_info *info, uint32_t *count) {
  if (!count) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return -22;
  }
  std::lock_guard<ThermLock> l(g_lock);
  if (!info) {
    *count = g_count;
    return 0;
  }
  uint32_t n = 0;
  // On entry *count is the room in info, and it bounds the loop, so it is overwritten only
  // afterwards. Room for 3 gets "cpu", "modem_proc_current" and "modem_proc".
  for (const tmd_device *d = g_devices; d && n < *count; d = d->next) info[n++] = d->info;
  *count = n;
  return 0;
}

device_client *devices_manager_reg_clnt(const char *name) {
  if (!name) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return nullptr;
  }
  std::lock_guard<ThermLock> l(g_lock);
  tmd_device *d = find_device(name);
  if (!d) {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: Invalid dev %s.", __func__, name);
    return nullptr;
  }
  // The new client has no active request, so the device's value cannot change and no combination
  // is needed. Null is returned when memory runs out.
  auto *c = new (std::nothrow) device_client{d, false, 0, d->clients};
  if (c) d->clients = c;
  return c;
}

int devices_manager_dereg_clnt(device_client *c) {
  std::lock_guard<ThermLock> l(g_lock);
  const int r = check_clnt(c, __func__);
  if (r != 0) return r;
  tmd_device &d = *c->dev;
  // Walking the links rather than the nodes lets the head of the list be removed like any other
  // entry.
  for (device_client **p = &d.clients; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  delete c;
  // Runs after the unlinking so that only the remaining requests count: if this client held level
  // 3 and another holds 1, the device drops to 1.
  device_combine(d);
  return 0;
}

int device_clnt_request(device_client *c, const int32_t *value) {
  if (!c || !value) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", __func__);
    return -24;
  }
  std::lock_guard<ThermLock> l(g_lock);
  const int r = validate_clnt(c);
  if (r != 0) return r;
  tmd_device &d = *c->dev;
  int32_t v = *value;
  switch (d.info.dev_type) {
    case DEVICE_LEVEL:
      if (v < 0) {
        thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", "devices_manager_set_lvl");
        return -22;
      }
      // Levels run from 0 to num_levels - 1, so a request for 7 on a four-level device becomes 3
      // and is not refused.
      if (v >= d.info.num_levels) v = d.info.num_levels - 1;
      thermal_log_printf(THERM_LOG_INFO, 3, "%s: DEV %s, lvl %d", "devices_manager_set_lvl", d.info.name, v);
      break;
    case DEVICE_OP_VALUE:
      if (v < 0) {
        thermal_log_printf(THERM_LOG_ERR, 1, "%s: Invalid args.", "devices_manager_set_op_value");
        return -24;
      }
      if (v > d.info.max_value) v = d.info.max_value;
      thermal_log_printf(THERM_LOG_INFO, 3, "%s: DEV %s, op_value %d", "devices_manager_set_op_value", d.info.name,
                         v);
      break;
    // The word goes straight to the action: it is neither combined with other clients' requests
    // nor recorded in the client, and the action's result does not affect the 0 returned.
    case DEVICE_DIRECT_ACTION:
      d.current = v;
      thermal_log_printf(THERM_LOG_INFO, 2, "%s: DEV %s", "devices_manager_set_direct_action", d.info.name);
      if (d.action) d.action(&d);
      return 0;
    // The "none" device ends here: its request is logged and dropped, yet the caller gets 0.
    default:
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Unhandled dev_type %d", __func__, d.info.dev_type);
      return 0;
  }
  // Kept so that a failed action can be undone in the client too; otherwise the next combination,
  // perhaps started by another client, would pick up the refused value.
  const bool was_active = c->request_active;
  const int32_t was = c->value;
  c->value = v;
  c->request_active = true;
  if (device_combine(d) != 0) {
    c->request_active = was_active;
    c->value = was;
    return -1;
  }
  // This is the combined value, not necessarily the one asked for: a client asking for level 1
  // while another holds 3 gets 3.
  return d.current;
}

// Returning 0 means the request was withdrawn; the device's value may stay the same when another
// client's request is as severe.
int device_clnt_cancel_request(device_client *c) {
  std::lock_guard<ThermLock> l(g_lock);
  const int r = check_clnt(c, __func__);
  if (r != 0) return r;
  c->request_active = false;
  thermal_log_printf(THERM_LOG_INFO, 2, "%s: DEV %s", __func__, c->dev->info.name);
  device_combine(*c->dev);
  return 0;
}

int devices_manager_value(const char *name, int32_t *out) {
  std::lock_guard<ThermLock> l(g_lock);
  // A null name is treated like an unknown one and ends in -14, as does a null out.
  const tmd_device *d = name ? find_device(name) : nullptr;
  if (!d || !out) return -14;
  *out = d->current;
  return 0;
}

}  // extern "C"
