// Bus notifications of the device core and the controller driver: each is
// written to the bus log by name and turned into the bus layer's suspend,
// resume and low-power actions, enumeration control, a core restart on a
// plug-in, and event counts. Listeners hear of them through the table
// below.
#include <array>

#include "diag.h"
#include "err.h"
#include "hsusb_shared.h"

namespace {
constexpr uint32_t kListeners = 4;
struct Listener {
  hsu_bus_listener_fn fn;
  void *ctx;
};
std::array<Listener, kListeners> g_listeners{};
void (*g_restart_core)(uintptr_t) = nullptr;
hsu_notify_bus_ops_t g_bus{};

// A bus-layer call, left out while the bus layer has not lent it.
template <typename R, typename... P, typename... A>
R bus(R (*fn)(P...), A... args) {
  if (fn) return fn(args...);
  return R();
}

constexpr uint32_t kEvtSuspend = 0x15, kEvtResume = 0x16, kEvtReset = 0x17;
constexpr uint16_t kDiagResumeCompleted = 0x586;

// On "hsu_al_task" under the stack lock, when no restart is set: the core
// is disabled and enabled again for the cable that came back, and
// enumeration is allowed again. Nothing of the session before the plug
// carries over: no enumeration while the core restarts, no remote wake-up
// or function wake still in progress, no low-power entry still scheduled.
void restart_core(uintptr_t core) {
  const auto idx = static_cast<uint8_t>(core);
  core_disallow_enumeration(idx);
  hsu_ulog_2(HSU_LOG_BUS, "%s, core_index %u", "hsu_conf_sel_stack_utils_device_restart_core", idx);
  core_stop_wakeups(idx);
  bus(g_bus.cancel_scheduled_lpm_entry, idx);
  core_disable_by_idx(idx);
  if (const int rc = core_enable_by_idx(idx)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, core_enable_failed, rc %d", "hsu_conf_sel_stack_utils_device_restart_core",
               static_cast<uintptr_t>(rc));
    return;
  }
  core_allow_enumeration(idx);
}

int handle(uint32_t core, uint32_t event) {
  switch (event) {
    case NOTIFY_DEVICE_CONNECT:
      hsu_al_task_enqueue_cmd_ex(g_restart_core != nullptr ? g_restart_core : restart_core, core, 1);
      bus(g_bus.mode_set, core, HSU_OS_BUS_MODE_CONNECTED);
      return 0;
    case NOTIFY_DEVICE_DISCONNECT:
      bus(g_bus.stop_startup_timer, core);
      core_disallow_enumeration(static_cast<uint8_t>(core));
      bus(g_bus.schedule_lpm_entry, core);
      bus(g_bus.mode_set, core, HSU_OS_BUS_MODE_DISCONNECTED);
      return 0;
    case NOTIFY_DEVICE_SUSPEND: {
      if (!bus(g_bus.resumed, core)) return 0;
      const int rc = bus(g_bus.suspend, core, 1);
      bus(g_bus.set_resumed, core, 0);
      hsu_event_record(kEvtSuspend, core);
      return rc;
    }
    case NOTIFY_DEVICE_RESUME: {
      const int rc = bus(g_bus.resume, core, 1);
      bus(g_bus.set_resumed, core, 1);
      hsu_event_record(kEvtResume, core);
      return rc;
    }
    case NOTIFY_DEVICE_RESUME_COMPLETED: {
      const uint16_t payload = 1;
      event_report_payload(kDiagResumeCompleted, 2, &payload);
      bus(g_bus.mode_set, core, HSU_OS_BUS_MODE_RESUME_COMPLETED);
      return 0;
    }
    case NOTIFY_DEVICE_REMOTE_WAKEUP:
      return bus(g_bus.remote_wakeup_check, core);
    case NOTIFY_DEVICE_CONFIGURED:
      bus(g_bus.mode_set, core, HSU_OS_BUS_MODE_CONFIGURED);
      return 0;
    case NOTIFY_DEVICE_UNCONFIGURED:
      bus(g_bus.mode_set, core, HSU_OS_BUS_MODE_UNCONFIGURED);
      return 0;
    case NOTIFY_DEVICE_RESET:
      hsu_event_record(kEvtReset, core);
      bus(g_bus.mode_set, core, HSU_OS_BUS_MODE_RESET);
      return 0;
    default:
      return 0;
  }
}
}  // namespace

extern "C" {

void hsu_os_notify_set_restart_core(void (*restart)(uintptr_t core)) { g_restart_core = restart; }

void hsu_os_notify_set_bus_ops(const hsu_notify_bus_ops_t *ops) { g_bus = ops ? *ops : hsu_notify_bus_ops_t{}; }

int hsu_register_bus_listener(hsu_bus_listener_fn fn, void *ctx) {
  for (auto &l : g_listeners) {
    if (l.fn == nullptr) {
      l = {fn, ctx};
      return 0;
    }
  }
  return HSU_ENOMEM;
}

void hsu_unregister_bus_listener(hsu_bus_listener_fn fn, void *ctx) {
  for (auto &l : g_listeners)
    if (l.fn == fn && l.ctx == ctx) l = {};
}

int hsu_os_notify(uint32_t bus_core_id, uint32_t event) {
  const uint32_t core = bus_core_id & 0xFFFF;
  hsu_ulog_enum(HSU_LOG_BUS, "%s, hsu_os_notify_entry, core_index %u", event, HSU_NAME_NOTIFY, 1, core, 0, 0);
  if (core != 0) ERR_FATAL_AT("hsu_os_notify", __LINE__, core, event, 0);
  const int rc = handle(core, event);
  for (const auto &l : g_listeners)
    if (l.fn != nullptr) l.fn(l.ctx, bus_core_id, event);
  return rc;
}

}  // extern "C"
