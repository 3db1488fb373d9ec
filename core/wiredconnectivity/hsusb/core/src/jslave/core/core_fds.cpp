// Creation and removal of the function drivers of every configuration of a
// core. Runs under the stack lock, from the controller driver's
// registration and from a reconfiguration.
#include "core_internal.h"
#include "err.h"

namespace {

// The CDC function drivers' initialisers (ACM, ECM, OBEX), handed in by the
// stack start; a kind without one fails to build.
fd_init_cb g_cdc_init[3] = {};

// Runs the entry's initialiser count times and stops at the first failure. Instances built before
// that failure are left in place, and init_fds removes them through uninit_fds. A count of 0
// returns 0 without looking at the type.
int init_fd(core_t *c, const fd_instance_t &e) {
  for (uint8_t i = 0; i < e.count; i++) {
    int rc;
    switch (e.type) {
      case FD_ACM:
      case FD_ECM:
      case FD_OBEX: {
        // The subtraction makes FD_ACM index 0, so the three CDC kinds must stay consecutive and
        // in the order of the table.
        const fd_init_cb init = g_cdc_init[e.type - FD_ACM];
        if (init == nullptr) {
          hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, unknown_FD_type %u", "init_fd", e.type);
          return HSU_EINVAL;
        }
        rc = init(c);
        break;
      }
      case FD_VENDOR:
        if (e.init == nullptr) {
          hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, got_DEVICE_TYPE_VENDOR_with_no_init_callback", "init_fd");
          return HSU_EINVAL;
        }
        rc = e.init(c);
        break;
      default:
        hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, unknown_FD_type %u", "init_fd", e.type);
        rc = HSU_EINVAL;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// Gives back the name strings before the array that holds their indices. A second call does
// nothing, because the pointer is null and the count 0 by then; the failure path of init_fds
// relies on that.
void free_config_list(core_t *c) {
  for (uint8_t k = 0; k < c->config_count; k++) {
    if (c->configs[k].string_index != 0) core_string_free(c, c->configs[k].string_index);
    c->configs[k].string_index = 0;
  }
  if (c->configs) JOS_FREE(c->configs);
  c->configs = nullptr;
  c->config_count = 0;
}

}  // namespace

int init_fds(core_t *c) {
  const char *const fn = "init_fds";
  // At least one record is allocated even with no configurations, so a null result can only mean
  // that memory ran out.
  c->configs = static_cast<config_t *>(jos_malloc(
      sizeof(config_t) * (c->num_config_params ? c->num_config_params : 1), JOS_MEM_CLEAR, fn, __LINE__));
  if (c->configs == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, failed_allocating_config_list", fn);
    return HSU_ENOMEM;
  }
  c->config_count = c->num_config_params;
  int rc = 0;
  for (uint8_t k = 0; rc == 0 && k < c->num_config_params; k++) {
    // An initialiser receives only the core, so this 1-based number tells it which configuration
    // is being built: 1 for configs[0], and 0 again once the loop ends.
    c->building_config = static_cast<uint8_t>(k + 1);
    const config_param_t &cp = c->config_params[k];
    for (uint8_t e = 0; rc == 0 && e < cp.num_of_fd_instances; e++) {
      rc = init_fd(c, cp.fd_instances[e]);
      if (rc != 0) hsu_ulog_2(HSU_LOG_ERR, "%s, CORE, failed_init_FD, type %u", fn, cp.fd_instances[e].type);
    }
    if (rc == 0 && cp.config_name != nullptr) c->configs[k].string_index = core_string_alloc(c, cp.config_name, 255);
  }
  c->building_config = 0;
  if (rc == 0) {
    // The state moves on before register_finish runs; if that fails, uninit_fds sets it back to
    // CORE_DCD_REGISTERED.
    c->state = CORE_FD_CONFIGURED;
    rc = register_finish(c);
    if (rc != 0) hsu_ulog_1(HSU_LOG_ERR, "%s, CORE, register_finish_failed", fn);
  }
  if (rc != 0) {
    uninit_fds(c);
    free_config_list(c);
  }
  return rc;
}

// Pipes go back to the controller driver before the function driver's own uninit runs, since they
// are reached through its descriptor. Copes with a partly built core: null configs, descriptors
// and operations are skipped.
void uninit_fds(core_t *c) {
  for (uint8_t k = 0; c->configs && k < c->config_count; k++) {
    config_t &cfg = c->configs[k];
    for (fd_t *fd = cfg.fd_list; fd != nullptr;) {
      // Read now because fd is freed before the loop moves on.
      fd_t *next = fd->next;
      for (uint8_t i = 0; fd->desc && i < fd->desc->interface_count; i++) {
        fd_iface_desc &ifc = fd->desc->ifaces[i];
        for (uint8_t a = 0; a < ifc.alt_if_num; a++)
          for (uint8_t p = 0; p < ifc.alt_ifs[a].pipe_count; p++)
            if (c->ops && c->ops->free_pipe) c->ops->free_pipe(c->dcd, &ifc.alt_ifs[a].pipes[p]);
      }
      if (fd->ops && fd->ops->uninit) fd->ops->uninit(fd->ctx);
      JOS_FREE(fd);
      fd = next;
    }
    cfg.fd_list = nullptr;
    if (cfg.ifaces) JOS_FREE(cfg.ifaces);
    cfg.ifaces = nullptr;
    cfg.iface_count = 0;
  }
  free_config_list(c);
  c->building_config = 0;
  c->state = CORE_DCD_REGISTERED;
}

// Copies the table, so the caller's array need not outlive the call; a null table clears all three
// entries.
extern "C" void core_set_cdc_initialisers(const fd_init_cb init[3]) {
  for (int i = 0; i < 3; i++) g_cdc_init[i] = init ? init[i] : nullptr;
}

extern "C" dev_app_t *core_dev_app_hook(void *context, uint8_t configured) {
  auto *rec = static_cast<dev_app_t *>(context);
  rec->called = 1;
  rec->configured = configured;
  return rec;
}

extern "C" void core_string_free(core_t *c, uint8_t index) {
  core_string_set(c, index, nullptr);
}
