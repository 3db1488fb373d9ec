// Function wake at SuperSpeed, the core's half: the four function-wake
// flags of every interface slot, the function-wake notification task, and
// the requests that make the controller driver send a notification.
//
// The controller driver owns the sending (a device notification on the
// link, repeated until the host addresses the interface); the core keeps
// the flags and the task the driver re-arms. The task's scheduled flag is
// cleared when it runs, so each run may arm it again, and by whoever stops
// the task (the function leaving suspend, a restart of the core). All of
// it runs under the stack lock.
#include "core_internal.h"
#include "err.h"

namespace {

iface_slot_t *slot_of(void *core, uint8_t iface) {
  config_t *cfg = core_active_config(static_cast<core_t *>(core));
  return cfg != nullptr && iface < cfg->iface_count ? &cfg->ifaces[iface] : nullptr;
}

void func_wake_run(void *core) {
  auto *c = static_cast<core_t *>(core);
  c->func_wake_pending = 0;
  if (c->func_wake_cb) c->func_wake_cb(c->func_wake_arg);
}

}  // namespace

extern "C" {

uint8_t core_iface_count(void *core) {
  config_t *cfg = core_active_config(static_cast<core_t *>(core));
  return cfg != nullptr ? cfg->iface_count : 0;
}

uint32_t core_iface_func_wake_flags(void *core, uint8_t iface) {
  const iface_slot_t *s = slot_of(core, iface);
  if (s == nullptr) return 0;
  return (s->func_suspended ? CORE_IFACE_FUNC_SUSPENDED : 0u) |
         (s->func_wake_pending ? CORE_IFACE_FUNC_WAKE_PENDING : 0u) |
         (s->func_remote_wakeup ? CORE_IFACE_FUNC_RWAKE_ENABLED : 0u) | (s->iface_request ? CORE_IFACE_REQUEST : 0u);
}

void core_iface_request_func_wake(void *core, uint8_t iface) {
  if (iface_slot_t *s = slot_of(core, iface)) s->func_wake_pending = s->iface_request = 1;
}

void core_clear_func_wake_flags(void *core) {
  auto *c = static_cast<core_t *>(core);
  if (c == nullptr || c->configs == nullptr || c->config_count == 0) return;
  config_t &cfg = c->configs[0];
  for (uint8_t i = 0; cfg.ifaces != nullptr && i < cfg.iface_count; i++) {
    iface_slot_t &s = cfg.ifaces[i];
    s.func_suspended = s.func_wake_pending = s.func_remote_wakeup = s.iface_request = 0;
  }
}

int core_any_iface_func_wakeup_enabled(void *core) {
  config_t *cfg = core_active_config(static_cast<core_t *>(core));
  for (uint8_t i = 0; cfg != nullptr && i < cfg->iface_count; i++)
    if (cfg->ifaces[i].func_remote_wakeup) return 1;
  return 0;
}

int core_remote_wakeup_in_progress(void *core) {
  return core != nullptr && static_cast<core_t *>(core)->remote_wakeup_in_progress ? 1 : 0;
}

int core_schedule_function_wake(void *core, uint32_t delay_ms, jthread_func cb, void *arg) {
  auto *c = static_cast<core_t *>(core);
  if (c == nullptr || c->func_wake_task == nullptr) return HSU_ENOTSUP;
  if (c->func_wake_pending) return 0;
  c->func_wake_cb = cb;
  c->func_wake_arg = arg;
  if (const int rc = jtask_schedule(c->func_wake_task, delay_ms, func_wake_run, c)) return rc;
  c->func_wake_pending = 1;
  return 1;
}

int core_function_wake_scheduled(uint8_t idx) {
  core_t *c = core_get_by_idx(idx);
  return c != nullptr && c->func_wake_pending ? 1 : 0;
}

// At SuperSpeed a suspended function wakes the host with a function wake
// notification of its own: every function-suspended interface asks the
// controller driver for one, when the host enabled function remote wake-up
// on some interface of the configuration.
void core_function_request_remote_wakeup_all_iface(uint8_t idx) {
  core_t *c = core_get_by_idx(idx);
  if (c == nullptr || c->speed != SPEED_SUPER || c->ops == nullptr || c->ops->function_wakeup_request == nullptr)
    return;
  if (!core_any_iface_func_wakeup_enabled(c)) return;
  config_t *cfg = core_active_config(c);
  for (uint8_t i = 0; i < cfg->iface_count; i++) {
    if (!cfg->ifaces[i].func_suspended) continue;
    hsu_ulog_2(HSU_LOG_BUS, "%s, calling_function_rm_wk_req, iface %u", "core_function_request_remote_wakeup_all_iface",
               i);
    c->ops->function_wakeup_request(c->dcd, i);
  }
}

}  // extern "C"
