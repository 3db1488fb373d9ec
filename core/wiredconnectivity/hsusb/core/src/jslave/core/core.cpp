// The device core: one record per controller, binding the controller
// driver and the function drivers of every configuration, keeping the
// core's state, and answering the controller driver's bus events.
//
// Ownership: the core owns its copies of the device information and the
// configuration parameters, its EP0 buffer (8,192 bytes of DMA memory) and
// its EP0 request (512 bytes); the function drivers' records (fd_t) and the
// interface slots belong to the configuration that lists them. All of it
// is used under the stack lock.
#include <cstring>

#include "core_internal.h"
#include "err.h"

namespace {

struct CoresList {
  uint8_t initialised;
  uint8_t count;
  core_t *cores;
};
CoresList g_cores{};

const char *const kCoreIsNull = "%s, CORE, core_is_null";
constexpr uint32_t kReconfigSettleMs = 100;

template <typename T>
T *copy_of(const T *src, uint32_t n, const char *fn) {
  if (src == nullptr || n == 0) return nullptr;
  auto *p = static_cast<T *>(jos_malloc(sizeof(T) * n, JOS_MEM_CLEAR, fn, __LINE__));
  if (p != nullptr) std::memcpy(p, src, sizeof(T) * n);
  return p;
}

void free_configs(config_param_t *cp, uint8_t n) {
  for (uint8_t i = 0; cp && i < n; i++)
    if (cp[i].fd_instances) JOS_FREE(cp[i].fd_instances);
  if (cp) JOS_FREE(cp);
}

void free_config_params(core_t *c) {
  free_configs(c->config_params, c->num_config_params);
  c->config_params = nullptr;
  c->num_config_params = 0;
}

// The core's own copy of a configuration array; *ok false when memory ran
// out (nothing is kept then).
config_param_t *copy_configs(const config_param_t *src, uint8_t n, bool *ok, const char *fn) {
  *ok = true;
  if (n == 0) return nullptr;
  config_param_t *cp = copy_of(src, n, fn);
  if (cp == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed_allocate_new config_param array", fn);
    *ok = false;
    return nullptr;
  }
  for (uint8_t i = 0; i < n; i++) {
    cp[i].attributes &= CONFIG_SELF_POWERED | CONFIG_REMOTE_WAKEUP;
    cp[i].fd_instances = copy_of(src[i].fd_instances, cp[i].num_of_fd_instances, fn);
    if (cp[i].num_of_fd_instances != 0 && cp[i].fd_instances == nullptr) {
      hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed_allocate_new fd_instance array", fn);
      for (uint8_t j = i; j < n; j++) cp[j].fd_instances = nullptr;
      free_configs(cp, n);
      *ok = false;
      return nullptr;
    }
  }
  return cp;
}

void keep_callbacks(core_t *c, const device_params_t *p) {
  c->full_speed_only = p->full_speed_only;
  c->callbacks = *p;
  c->callbacks.dev_info = nullptr;
  c->callbacks.config_param = nullptr;
}

int copy_params(core_t *c, const device_params_t *p) {
  if (p->dev_info != nullptr) {
    c->dev_info = copy_of(p->dev_info, 1, "core_init");
    if (c->dev_info == nullptr) return HSU_ENOMEM;
  }
  bool ok = true;
  c->config_params = copy_configs(p->config_param, p->num_of_configs, &ok, "core_init");
  if (!ok) return HSU_ENOMEM;
  c->num_config_params = p->num_of_configs;
  keep_callbacks(c, p);
  return 0;
}

// The parameters a reconfiguration installs, and what it restores.
struct Reconfig {
  void (*cb)(void *arg, int result);
  void *arg;
  device_info_t *dev_info;
  uint8_t num_configs;
  config_param_t *configs;
  device_params_t callbacks;
  uint8_t saved_state;
  bool handed_over;  // a core restart queued the rebuild; the waiting caller leaves it
};
Reconfig g_reconfig[1];

// The core a reconfiguration record exists for, or null.
core_t *reconfigurable(uint8_t core_index) {
  return core_index < sizeof g_reconfig / sizeof g_reconfig[0] ? core_get_by_idx(core_index) : nullptr;
}

bool vbus_high(core_t *) {
  // VBUS detection belongs to the bus layer; until it reports, a core that
  // is enabled counts as attached.
  return true;
}

}  // namespace

config_t *core_active_config(core_t *core) {
  if (core == nullptr || core->configuration == 0 || core->configuration > core->config_count)
    return nullptr;
  return &core->configs[core->configuration - 1];
}

extern "C" {

core_t *core_get_by_idx(uint8_t idx) {
  if (!g_cores.initialised || idx >= g_cores.count) return nullptr;
  return &g_cores.cores[idx];
}

static core_t *core_by_controller(uint8_t controller_index) {
  for (uint8_t i = 0; g_cores.initialised && i < g_cores.count; i++)
    if (g_cores.cores[i].controller_index == controller_index) return &g_cores.cores[i];
  return nullptr;
}

uint8_t core_get_index(void *core) {
  return static_cast<uint8_t>(static_cast<core_t *>(core) - g_cores.cores);
}

uint8_t core_get_state(core_t *core) { return core ? core->state : static_cast<uint8_t>(CORE_UNINIT); }

int core_init(const jcontroller_entry_t *entries, uint8_t count) {
  for (uint8_t i = 0; i < count; i++)
    for (uint8_t j = i + 1; j < count; j++)
      if (entries[i].core_index == entries[j].core_index) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, received_duplicated_controller_indices", "core_init");
        return HSU_EINVAL;
      }
  g_cores.cores = static_cast<core_t *>(jos_malloc(sizeof(core_t) * (count ? count : 1),
                                                   JOS_MEM_CLEAR, "core_init", __LINE__));
  if (g_cores.cores == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed_to_allocate_cores_list", "core_init");
    return HSU_ENOMEM;
  }
  g_cores.count = count;
  g_cores.initialised = 1;
  for (uint8_t i = 0; i < count; i++) {
    core_t *c = &g_cores.cores[i];
    c->controller_index = entries[i].core_index;
    c->bus_core_id = entries[i].core_index;
    c->speed = SPEED_UNKNOWN;
    if (entries[i].kind == 1 || entries[i].params == nullptr) continue;
    if (copy_params(c, static_cast<const device_params_t *>(entries[i].params)) != 0) {
      core_uninit();
      return HSU_ENOMEM;
    }
    if (jdma_alloc(kEp0BufferBytes, 0, &c->ep0_buf, &c->ep0_phys, JDMA_CLEAR, &c->ep0_handle) != 0)
      ERR_FATAL_AT("core", __LINE__, 0, 0, 0);
  }
  return 0;
}

void core_uninit(void) {
  for (uint8_t i = 0; i < g_cores.count; i++) {
    core_t *c = &g_cores.cores[i];
    free_config_params(c);
    if (c->dev_info) JOS_FREE(c->dev_info);
    if (c->ep0_handle) jdma_free(c->ep0_handle);
  }
  if (g_cores.cores) JOS_FREE(g_cores.cores);
  g_cores = {};
}

int core_register_dcd(jdevice_t dcd_dev, const dcd_ops_t *ops, void **core_out) {
  const char *const fn = "core_register_dcd";
  if (!g_cores.initialised) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, attempt_reg_DCD_at_wrong_core_state 0x%02X", fn, 0);
    return HSU_EFAIL;
  }
  core_t *c = nullptr;
  for (uint8_t i = 0; i < g_cores.count && c == nullptr; i++)
    if (g_cores.cores[i].ops == nullptr && g_cores.cores[i].ep0_handle != nullptr) c = &g_cores.cores[i];
  if (c == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, kCoreIsNull, fn);
    return HSU_EINVAL;
  }
  int rc = 0;
  c->dev_app = dev_app_t{};
  c->dev_app_hook = core_dev_app_hook;
  c->dev_app_ctx = &c->dev_app;
  c->ep0_req = core_request_alloc(kEp0RequestBytes, nullptr);
  if (c->ep0_req == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, cannot_allocte_mem_for_core_req", fn);
    rc = HSU_ENOMEM;
  }
  if (rc == 0 && (rc = jtask_init(&c->remote_wakeup_task, 0)) != 0)
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, cannot_init_remote_wakeup_task, rc %u", fn, static_cast<uint32_t>(rc));
  if (rc == 0 && (rc = jtask_init(&c->reconfig_task, 0)) != 0)
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, cannot_init_reconfig_task, rc %u", fn, static_cast<uint32_t>(rc));
  if (rc == 0 && (rc = jtask_init(&c->func_wake_task, 0)) != 0)
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, cannot_init_function_wake_tNotification_task, rc %u", fn,
               static_cast<uint32_t>(rc));
  if (rc == 0) {
    c->state = CORE_DCD_REGISTERED;
    c->unconfigured = 1;
    c->max_speed = SPEED_HIGH;
    c->uses_iad = 0;
    c->dcd = dcd_dev;
    c->ops = ops;
    rc = init_fds(c);
  }
  if (rc != 0) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed", fn);
    return rc;
  }
  static const core_callbacks_t kCallbacks = {core_handle_ep0, core_disconnect, nullptr,
                                              core_suspend,    core_resume,     nullptr,
                                              core_enable,     core_disable};
  if (ops->set_core_callbacks) ops->set_core_callbacks(dcd_dev, &kCallbacks);
  *core_out = c;
  return 0;
}

void core_unregister_dcd(void *core) {
  auto *c = static_cast<core_t *>(core);
  if (c == nullptr) return;
  chp9_handle_set_configuration(c, 0);
  uninit_fds(c);
  jtask_uninit(c->remote_wakeup_task);
  jtask_uninit(c->reconfig_task);
  jtask_uninit(c->func_wake_task);
  c->remote_wakeup_task = c->reconfig_task = c->func_wake_task = nullptr;
  if (c->ep0_req) core_request_free(c->ep0_req);
  c->ep0_req = nullptr;
  c->ops = nullptr;
  c->dcd = nullptr;
  c->state = CORE_UNINIT;
}

int core_register_fd(core_t *c, const fd_ops *ops, void *ctx) {
  const char *const fn = "core_register_fd";
  if (c->state != CORE_DCD_REGISTERED) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, reg_FD_at_wrong_core_state 0x%02X", fn, c->state);
    return HSU_EFAIL;
  }
  auto *fd = static_cast<fd_t *>(jos_malloc(sizeof(fd_t), JOS_MEM_CLEAR, fn, __LINE__));
  if (fd == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, cannot_alloc_memory_for_FD_structure", fn);
    return HSU_ENOMEM;
  }
  fd->inactive = 1;
  fd->ops = ops;
  fd->ctx = ctx;
  fd->desc = ops->get_pipe_config ? ops->get_pipe_config(ctx) : nullptr;
  if (fd->desc == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, get_no_pipe_config_from_FD", fn);
    JOS_FREE(fd);
    return HSU_EINVAL;
  }
  config_t &cfg = c->configs[c->building_config - 1];
  for (uint8_t i = 0; i < fd->desc->interface_count; i++) {
    fd_iface_desc &ifc = fd->desc->ifaces[i];
    const uint8_t number = ifc.number == kIfaceAssign ? static_cast<uint8_t>(cfg.iface_count + i) : ifc.number;
    for (uint8_t a = 0; a < ifc.alt_if_num; a++) {
      for (uint8_t p = 0; p < ifc.alt_ifs[a].pipe_count; p++) {
        fd_pipe_desc *pipe = &ifc.alt_ifs[a].pipes[p];
        const int rc = c->ops->alloc_pipe(c->dcd, pipe, static_cast<uint8_t>(c->building_config - 1),
                                          number, a);
        if (rc != 0) {
          hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, error_allocating_pipe_for_FD, rc %u", fn, static_cast<uint32_t>(rc));
          JOS_FREE(fd);
          return rc;
        }
        pipe->req_queue = nullptr;
        pipe->req_tail = &pipe->req_queue;
      }
    }
  }
  cfg.iface_count = static_cast<uint8_t>(cfg.iface_count + fd->desc->interface_count);
  if (fd->desc->speed < c->max_speed) c->max_speed = fd->desc->speed;
  if (fd->desc->iad != nullptr) c->uses_iad = 1;
  fd_t **tail = &cfg.fd_list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = fd;
  return 0;
}

uint8_t core_get_func_count(core_t *c) {
  if (c == nullptr || c->building_config == 0) ERR_FATAL_AT("core", __LINE__, 0, 0, 0);
  return c->configs[c->building_config - 1].iface_count;
}

int register_finish(core_t *c) {
  if (c->state != CORE_FD_CONFIGURED) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, called_before_CORE_FD_CONFIGURED, state %u", "register_finish", c->state);
    return HSU_EFAIL;
  }
  const bool fixed = c->callbacks.static_interface_number != 0;
  for (uint8_t k = 0; k < c->config_count; k++) {
    config_t &cfg = c->configs[k];
    cfg.ifaces = static_cast<iface_slot_t *>(
        jos_malloc(sizeof(iface_slot_t) * (cfg.iface_count ? cfg.iface_count : 1), JOS_MEM_CLEAR,
                   "register_finish", __LINE__));
    if (cfg.ifaces == nullptr) {
      for (uint8_t j = 0; j < k; j++) {
        JOS_FREE(c->configs[j].ifaces);
        c->configs[j].ifaces = nullptr;
      }
      return HSU_ENOMEM;
    }
    uint8_t slot = 0;
    for (fd_t *fd = cfg.fd_list; fd != nullptr; fd = fd->next) {
      for (uint8_t i = 0; i < fd->desc->interface_count; i++, slot++) {
        if (slot >= cfg.iface_count) ERR_FATAL_AT("core", __LINE__, slot, 0, 0);
        fd_iface_desc &ifc = fd->desc->ifaces[i];
        iface_slot_t &s = cfg.ifaces[slot];
        s.fd = fd;
        s.index_in_fd = i;
        s.alt = ifc.alt_ifs;
        s.iface = &ifc;
        s.handler = ifc.handler;
        ifc.alt_if_curr = 0;
        if (ifc.number == kIfaceAssign) {
          if (fixed) ERR_FATAL_AT("core", __LINE__, slot, 0, 0);
          ifc.number = slot;
        } else if (!fixed) {
          ERR_FATAL_AT("core", __LINE__, slot, ifc.number, 0);
        }
        s.number = ifc.number;
      }
    }
  }
  c->state = CORE_CONFIGURED;
  return 0;
}

int core_enable(void *core) {
  auto *c = static_cast<core_t *>(core);
  const char *const fn = "core_enable";
  if (c == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, kCoreIsNull, fn);
    return HSU_EINVAL;
  }
  switch (c->state) {
    case CORE_CONFIGURED:
      if (c->uses_iad && c->dev_info) {
        c->dev_info->dev_class = 0xEF;
        c->dev_info->dev_sub_class = 0x02;
        c->dev_info->dev_protocol = 0x01;
      }
      core_assign_device_strings(c);
      c->state = CORE_ENABLED;
      return c->ops->enable(c->dcd, c->full_speed_only);
    case CORE_DCD_REGISTERED:
      hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, enable_core_before_FDs_registerd", fn);
      return HSU_EFAIL;
    case CORE_FD_CONFIGURED:
      hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, enable_core_before_register_finish_was_called", fn);
      return HSU_EFAIL;
    case CORE_ENABLED:
      return 0;
    default:
      hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, enable_core_at_unknown_state", fn);
      return HSU_EFAIL;
  }
}

void core_disable(void *core) {
  auto *c = static_cast<core_t *>(core);
  if (c == nullptr) return;
  if (c->state == CORE_CONFIGURED || c->state == CORE_ENABLED || c->state == CORE_SUSPENDED) {
    chp9_handle_set_configuration(c, 0);
    c->ops->disable(c->dcd);
    c->state = CORE_CONFIGURED;
  }
}

// A restart of the core begins a new session: a remote wake-up or a
// function wake of the old one must neither hold back the new session's
// IN transfers (they queue while one is in progress) nor fire its
// watchdog into them.
void core_stop_wakeups(uint8_t idx) {
  core_t *c = core_get_by_idx(idx);
  if (c == nullptr) ERR_FATAL_AT("core", __LINE__, idx, 0, 0);
  if (c->remote_wakeup_in_progress) {
    if (c->remote_wakeup_task) jtask_stop(c->remote_wakeup_task);
    c->remote_wakeup_in_progress = 0;
  }
  if (c->func_wake_pending) {
    if (c->func_wake_task) jtask_stop(c->func_wake_task);
    c->func_wake_pending = 0;
  }
}

uint8_t core_get_speed(uint8_t idx) {
  core_t *c = core_get_by_idx(idx);
  return c != nullptr ? c->speed : static_cast<uint8_t>(SPEED_UNKNOWN);
}

int core_enable_by_idx(uint8_t idx) { return core_enable(core_get_by_idx(idx)); }
void core_disable_by_idx(uint8_t idx) { core_disable(core_get_by_idx(idx)); }

void core_disconnect(void *core) {
  auto *c = static_cast<core_t *>(core);
  if (c->state != CORE_CONFIGURED && c->state != CORE_ENABLED && c->state != CORE_SUSPENDED)
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, usb_disconnect_at_wrong_core_state 0x%02X", "core_disconnect", c->state);
  c->remote_wakeup_enabled = 0;
  chp9_handle_set_configuration(c, 0);
  core_abort_pipe(c, nullptr);
  c->state = CORE_ENABLED;
}

int core_suspend(void *core) {
  auto *c = static_cast<core_t *>(core);
  c->state = CORE_SUSPENDED;
  if (c->ep0_req) c->ep0_req->status = REQUEST_IDLE;
  if (config_t *cfg = core_active_config(c)) {
    uint8_t n = 0;
    for (fd_t *fd = cfg->fd_list; fd != nullptr; fd = fd->next, n++) {
      if (n < cfg->iface_count && cfg->ifaces[n].func_suspended) {
        hsu_ulog_3(HSU_LOG_BUS, "%s, skip_already_func_susp, fd 0x%X, fd_context 0x%x", "core_suspend",
                   reinterpret_cast<uintptr_t>(fd), reinterpret_cast<uintptr_t>(fd->ctx));
        continue;
      }
      if (fd->ops->suspend) fd->ops->suspend(fd->ctx);
    }
  }
  hsu_os_notify(c->bus_core_id, NOTIFY_DEVICE_SUSPEND);
  return 0;
}

int core_resume(void *core) {
  auto *c = static_cast<core_t *>(core);
  hsu_os_notify(c->bus_core_id, NOTIFY_DEVICE_RESUME);
  c->state = CORE_ENABLED;
  config_t *cfg = core_active_config(c);
  if (c->remote_wakeup_in_progress) {
    jtask_stop(c->remote_wakeup_task);
    c->remote_wakeup_in_progress = 0;
    hsu_ulog_1(HSU_LOG_BUS, "%s, remote_wakeup", "core_resume");
    for (uint8_t i = 0; cfg && i < cfg->iface_count; i++) {
      if (cfg->ifaces[i].func_suspended) {
        hsu_ulog_2(HSU_LOG_BUS, "%s, function_suspend, pipe_not_restore, iface %u", "core_resume", i);
        continue;
      }
      const int rc = core_resend_interface_pipe(cfg->ifaces[i].alt, c);
      if (rc != 0) return rc;
    }
  }
  if (cfg) {
    uint8_t n = 0;
    for (fd_t *fd = cfg->fd_list; fd != nullptr; fd = fd->next, n++) {
      if (n < cfg->iface_count && cfg->ifaces[n].func_suspended) {
        hsu_ulog_3(HSU_LOG_BUS, "%s, skip_FD_resume, due_to_function_suspend, FD 0x%08X, fd_context 0x%08X",
                   "core_resume", reinterpret_cast<uintptr_t>(fd), reinterpret_cast<uintptr_t>(fd->ctx));
        continue;
      }
      if (fd->ops->resume) fd->ops->resume(fd->ctx);
    }
  }
  hsu_os_notify(c->bus_core_id, NOTIFY_DEVICE_RESUME_COMPLETED);
  return 0;
}

int core_allow_enumeration(uint8_t controller_index) {
  core_t *c = core_by_controller(controller_index);
  if (c == nullptr || c->ops == nullptr || c->ops->allow_enumeration == nullptr) return 0;
  if (!vbus_high(c)) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, vbus_not_high", "core_allow_enumeration");
    return 0;
  }
  hsu_ulog_2(HSU_LOG_BUS, "%s, core_number %u", "core_allow_enumeration", controller_index);
  return c->ops->allow_enumeration(c->dcd);
}

void core_disallow_enumeration(uint8_t controller_index) {
  core_t *c = core_by_controller(controller_index);
  if (c != nullptr && c->ops != nullptr && c->ops->disallow_enumeration != nullptr)
    c->ops->disallow_enumeration(c->dcd);
}

int core_get_curr_configuration(uint8_t controller_index) {
  core_t *c = core_by_controller(controller_index);
  if (c == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, kCoreIsNull, "core_get_curr_configuration");
    return 0;
  }
  return c->configuration;
}

int core_reconfig(uint8_t core_index, const device_params_t *params, void (*cb)(void *, int), void *arg) {
  const char *const fn = "core_reconfig";
  core_t *c = reconfigurable(core_index);
  if (c == nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, core_is_null, core_index %u", fn, core_index);
    return HSU_EINVAL;
  }
  if (c->reconfig_in_progress || g_reconfig[core_index].handed_over) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, reconfig_already_in_progress", fn);
    return HSU_EINVAL;
  }
  Reconfig &r = g_reconfig[core_index];
  bool ok = true;
  config_param_t *configs = copy_configs(params->config_param, params->num_of_configs, &ok, fn);
  if (!ok) return HSU_ENOMEM;
  device_info_t *info = params->dev_info ? copy_of(params->dev_info, 1, fn) : nullptr;
  if (params->dev_info != nullptr && info == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed_allocate_new device_info", fn);
    free_configs(configs, params->num_of_configs);
    return HSU_ENOMEM;
  }
  r = {cb, arg, info, params->num_of_configs, configs, *params, c->state, false};
  c->reconfig_in_progress = 1;
  c->ep0_override = nullptr;
  if (c->ops && c->ops->vbus_disconnect) c->ops->vbus_disconnect(c->dcd);
  // The host sees the device leave before the new composition is built.
  hsu_os_delay_ms(kReconfigSettleMs);
  // A core restart during the wait clears the flag and queues the rebuild
  // itself; it then runs there, once. The check and the rebuild hold the
  // stack lock so that a restart cannot take the work in between.
  HSU_LOCK();
  if (c->reconfig_in_progress) core_reconfig_task(c);
  HSU_UNLOCK();
  return 0;
}

int core_reconfig_take_pending(uint8_t core_index) {
  core_t *c = reconfigurable(core_index);
  if (c == nullptr) return 0;
  HSU_LOCK();
  const int taken = c->reconfig_in_progress != 0;
  if (taken) {
    c->reconfig_in_progress = 0;
    g_reconfig[core_index].handed_over = true;
  }
  HSU_UNLOCK();
  return taken;
}

void core_reconfig_run_pending(uint8_t core_index) {
  core_t *c = reconfigurable(core_index);
  if (c == nullptr) return;
  HSU_LOCK();
  if (g_reconfig[core_index].handed_over) core_reconfig_task(c);
  HSU_UNLOCK();
}

void core_reconfig_task(core_t *c) {
  Reconfig &r = g_reconfig[core_get_index(c)];
  free_config_params(c);
  c->config_params = r.configs;
  c->num_config_params = r.num_configs;
  keep_callbacks(c, &r.callbacks);
  r.configs = nullptr;
  chp9_handle_set_configuration(c, 0);
  for (auto &s : c->strings) s = nullptr;
  c->i_product = c->i_manufacturer = c->i_serial = 0;
  uninit_fds(c);
  const int rc = init_fds(c);
  if (rc == 0) {
    if (c->dev_info) JOS_FREE(c->dev_info);
    c->dev_info = r.dev_info;
    c->state = r.saved_state;
    if (c->state == CORE_ENABLED) core_assign_device_strings(c);
    if (c->ops && c->ops->vbus_connect) c->ops->vbus_connect(c->dcd);
  } else if (r.dev_info != nullptr) {
    JOS_FREE(r.dev_info);  // the core stays without function drivers
  }
  r.dev_info = nullptr;
  r.handed_over = false;
  c->reconfig_in_progress = 0;
  if (r.cb) r.cb(r.arg, rc);
}

int jslave_wakeup_host(uint8_t controller_index) {
  core_t *c = core_by_controller(controller_index);
  if (c == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, trying_to_wakeup_dcd, core_is_null", "jslave_wakeup_host");
    return HSU_EINVAL;
  }
  if (c->ops == nullptr || c->ops->wake_the_host == nullptr) return HSU_ENOTSUP;
  if (!c->remote_wakeup_enabled && !core_any_iface_func_wakeup_enabled(c)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, remote_wakeup_not_enabled_by_host", "jslave_wakeup_host");
    return HSU_EINVAL;
  }
  return c->ops->wake_the_host(c->dcd);
}

}  // extern "C"
