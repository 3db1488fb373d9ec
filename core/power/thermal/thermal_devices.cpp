// The built-in mitigation devices' actions (devices_manager.h): the CPU
// ceiling, the MX and CX minimum levels, the VDD restriction's rail floors
// and the modem's mitigation levels.
#include <mutex>

#include "devices_internal.h"
#include "npa.h"
#include "therm_lock.h"
#include "thermal_config.h"
#include "thermal_log.h"

namespace {

constexpr npa_resource_state kRailMin = 2;     // the MX and CX minimum-level request
constexpr npa_resource_state kVddFloor = 256;  // both rail floors while cold

struct Cpu {
  ThermLock lock;
  npa_client_handle client = nullptr;
  bool ready = false;
} g_cpu;

// The MX or CX minimum device: enabled on some thermal targets only.
struct RailMin {
  const char *name, *resource, *client_name, *action_log, *device_log;
  int first_target, last_target;
  ThermLock lock;
  npa_client_handle client = nullptr;
  bool enabled = false, ready = false;
  int state = 0;
};
RailMin g_mx{"mx_min_request", "/vdd/mx", "THERM_MX_MIN_DEV_MGR", "ACTION: MX_MIN_REQUEST - Setting to %d",
             "Device ( mx_min_request:%d )", 2, 6};
RailMin g_cx{"cx_min_request", "/vdd/cx", "THERM_CX_MIN_DEV_MGR", "ACTION: CX_MIN_REQUEST - Setting to %d",
             "Device ( cx_min_request:%d )", 4, 4};

struct Vdd {
  ThermLock lock;
  npa_client_handle cx = nullptr, mx = nullptr;
  bool ready = false;
  int state = 0;
} g_vdd;

constexpr const char *kCxFloor = "/vdd/cx/active_floor";
constexpr const char *kMxFloor = "/vdd/mx/active_floor";

void rail_apply(RailMin &r) {
  if (r.state)
    npa_issue_required_request(r.client, kRailMin);
  else
    npa_complete_request(r.client);
}

void rail_init(RailMin &r) {
  const int target = thermal_target_id();
  r.enabled = target >= r.first_target && target <= r.last_target;
  if (!r.enabled) return;
  thermal_log_printf(THERM_LOG_STATS, 1, r.device_log, r.state);
  npa_resource_available_cb(
      r.resource,
      [](void *ctx, uint32_t, void *, uint32_t) {
        RailMin &m = *static_cast<RailMin *>(ctx);
        std::lock_guard<ThermLock> l(m.lock);
        m.client = npa_create_sync_client(m.resource, m.client_name, NPA_CLIENT_REQUIRED);
        if (!m.client) {
          thermal_log_printf(THERM_LOG_ERR, 2, "%s: NPA client create error for %s", m.name, m.resource);
          return;
        }
        if (m.state) npa_issue_required_request(m.client, kRailMin);
        m.ready = true;
      },
      &r);
}

int rail_request(RailMin &r, const tmd_device &d) {
  if (!r.enabled) return -1;
  int result = -1;
  {
    std::lock_guard<ThermLock> l(r.lock);
    r.state = d.current > 0;
    if (r.ready) {
      rail_apply(r);
      thermal_log_printf(THERM_LOG_INFO, 1, r.action_log, r.state);
      result = 0;
    }
  }
  thermal_log_printf(THERM_LOG_STATS, 1, r.device_log, r.state);
  // A level asked before the rail's client exists is applied when it is
  // made: not a failure.
  return r.ready ? result : 0;
}

void vdd_apply() {
  if (g_vdd.state) {
    npa_issue_required_request(g_vdd.cx, kVddFloor);
    npa_issue_required_request(g_vdd.mx, kVddFloor);
  } else {
    npa_complete_request(g_vdd.cx);
    npa_complete_request(g_vdd.mx);
  }
}

void vdd_npa_avail(void *, uint32_t, void *, uint32_t) {
  std::lock_guard<ThermLock> l(g_vdd.lock);
  g_vdd.cx = npa_create_sync_client(kCxFloor, "THERMAL_DEV_CX_MGR", NPA_CLIENT_REQUIRED);
  g_vdd.mx = npa_create_sync_client(kMxFloor, "THERMAL_DEV_MX_MGR", NPA_CLIENT_REQUIRED);
  if (!g_vdd.cx || !g_vdd.mx) {
    thermal_log_printf(THERM_LOG_ERR, 2, "%s: NPA client create error for %s", "vdd_rstr_npa_avail_cb",
                       g_vdd.cx ? kMxFloor : kCxFloor);
    return;
  }
  vdd_apply();
  g_vdd.ready = true;
}

// Level 0 or 1 of "cpuv_restriction_cold" to the modem's service (recorded
// until it registers).
int vdd_restrict_bxp_request(int level) {
  return tmd_service_request("cpuv_restriction_cold", level > 0 ? 1 : 0, "Vdd_restriction");
}

int modem_level(const tmd_device &d, const char *remote, const char *display) {
  const int32_t level = d.current < 0 ? 0 : d.current > 3 ? 3 : d.current;
  // The level is recorded either way and sent again when the service
  // (re)registers, so a failed send does not undo the device's value.
  (void)tmd_service_request(remote, level, display);
  return 0;
}

}  // namespace

namespace thermal_devices {

void cpu_request_init() {
  thermal_log_printf(THERM_LOG_STATS, 1, "Device (cpu_request_init:%d )", 0);
  npa_resource_available_cb(
      "/clk/cpu",
      [](void *, uint32_t, void *, uint32_t) {
        std::lock_guard<ThermLock> l(g_cpu.lock);
        g_cpu.client = npa_create_sync_client("/clk/cpu", "THERM_CPU_FREQ_DEV_MGR", NPA_CLIENT_LIMIT_MAX);
        if (!g_cpu.client) {
          thermal_log_printf(THERM_LOG_ERR, 2, "%s: NPA client create error for %s", "cpu_req_npa_avail_cb",
                             "/clk/cpu");
          return;
        }
        g_cpu.ready = true;
      },
      nullptr);
}

int cpu_request(tmd_device *d) {
  thermal_log_printf(THERM_LOG_STATS, 1, "Device (cpu_request: %d )", d->current);
  std::lock_guard<ThermLock> l(g_cpu.lock);
  if (!g_cpu.ready) return -1;
  if (d->current == 0)
    npa_complete_request(g_cpu.client);
  else
    npa_issue_limit_max_request(g_cpu.client, (npa_resource_state)d->current);
  return 0;
}

void mx_min_request_init() { rail_init(g_mx); }
void cx_min_request_init() { rail_init(g_cx); }
int mx_min_request(tmd_device *d) { return rail_request(g_mx, *d); }
int cx_min_request(tmd_device *d) { return rail_request(g_cx, *d); }

void vdd_rstr_init() {
  thermal_log_printf(THERM_LOG_STATS, 1, "Device ( vdd_restriction:%d )", g_vdd.state);
  if (vdd_restrict_bxp_request(g_vdd.state) != 0)
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Error setting init BXP req", __func__);
  // Both floors must exist: the second is awaited once the first is there.
  npa_resource_available_cb(
      kCxFloor, [](void *, uint32_t, void *, uint32_t) { npa_resource_available_cb(kMxFloor, vdd_npa_avail, nullptr); },
      nullptr);
}

int vdd_restriction_request(tmd_device *d) {
  int result = -1;
  {
    std::lock_guard<ThermLock> l(g_vdd.lock);
    g_vdd.state = d->current > 0;
    if (vdd_restrict_bxp_request(g_vdd.state) != 0)
      thermal_log_printf(THERM_LOG_ERR, 1, "%s: Error making BXP req", __func__);
    if (g_vdd.ready) {
      vdd_apply();
      thermal_log_printf(THERM_LOG_INFO, 1, "ACTION: VDD_RESTRICTION - Setting to %d", g_vdd.state);
      result = 0;
    }
  }
  thermal_log_printf(THERM_LOG_STATS, 1, "Device ( vdd_restriction:%d )", g_vdd.state);
  // Not ready yet: the state is kept and applied when the floors appear.
  return g_vdd.ready ? result : 0;
}

int modem_request(tmd_device *d) { return modem_level(*d, "pa", "Modem"); }
int modem_cx_request(tmd_device *d) { return modem_level(*d, "cx_vdd_limit", "Modem_cx"); }
int modem_proc_request(tmd_device *d) { return modem_level(*d, "modem", "Modem_proc"); }
int modem_proc_current_request(tmd_device *d) { return modem_level(*d, "modem_current", "Modem_proc_current"); }

}  // namespace thermal_devices
