// The device core's records, shared by its files (core, requests, chapter
// 9, function-driver set-up). Everything here is touched under the stack
// lock only.
#ifndef CORE_INTERNAL_H
#define CORE_INTERNAL_H

#include <stdint.h>

#include "hsusb_shared.h"

enum CoreState : uint8_t {
  CORE_UNINIT = 0,
  CORE_DCD_REGISTERED = 2,
  CORE_FD_CONFIGURED = 3,
  CORE_CONFIGURED = 4,
  CORE_ENABLED = 5,
  CORE_SUSPENDED = 6,
};

constexpr uint32_t kEp0BufferBytes = 8192;
constexpr uint32_t kEp0RequestBytes = 512;
constexpr uint32_t kStringSlots = 32;
constexpr uint8_t kIfaceAssign = 0xFF;

struct fd_t {
  fd_t *next;
  uint8_t inactive;
  const fd_ops *ops;
  fd_desc *desc;
  void *ctx;
};

struct iface_slot_t {
  fd_request_handler handler;
  uint8_t number;
  uint8_t index_in_fd;
  fd_t *fd;
  fd_iface_desc *iface;
  fd_alt_desc *alt;
  uint8_t func_suspended;
  uint8_t func_wake_pending;
  uint8_t func_remote_wakeup;
  uint8_t iface_request;
};

// What the device-application hook has been told: whether it was called
// and the last state (1 a configuration became active, 0 it ended).
struct dev_app_t {
  uint8_t called;
  uint8_t configured;
};

struct config_t {
  fd_t *fd_list;
  iface_slot_t *ifaces;
  uint8_t iface_count;
  uint8_t string_index;
};

struct core_t {
  uint8_t bus_core_id;
  uint8_t unconfigured;
  uint8_t state;
  uint8_t configuration;
  uint8_t speed;
  uint8_t max_speed;
  uint32_t uses_iad;
  jdevice_t dcd;
  const dcd_ops_t *ops;
  config_t *configs;
  uint8_t config_count;
  request_t *ep0_req;
  uint8_t ep0_seq;
  const char *strings[kStringSlots];
  uint8_t os_desc_vendor_code;
  uint32_t os_desc_enable;
  uint8_t i_product;
  uint8_t i_manufacturer;
  uint8_t i_serial;
  uint32_t remote_wakeup_enabled;
  uint32_t remote_wakeup_in_progress;
  jtask_t *remote_wakeup_task;
  uint32_t u1_enable;
  uint32_t u2_enable;
  uint32_t ltm_enable;
  uint16_t isoch_delay;
  jtask_t *reconfig_task;
  uint32_t reconfig_in_progress;
  uint32_t full_speed_only;
  device_info_t *dev_info;
  uint8_t num_config_params;
  config_param_t *config_params;
  device_params_t callbacks;  // the request callbacks copied from the parameters
  uint8_t controller_index;
  // The device-application hook, told of every configuration change, and
  // its context (the core's own record).
  dev_app_t *(*dev_app_hook)(void *context, uint8_t configured);
  void *dev_app_ctx;
  dev_app_t dev_app;
  int (*ep0_override)(core_t *core, const usb_ctrlrequest *setup);
  // The function-wake notification task, its scheduled flag, and what the
  // controller driver asked it to run.
  jtask_t *func_wake_task;
  uint32_t func_wake_pending;
  jthread_func func_wake_cb;
  void *func_wake_arg;
  void *ep0_buf;
  uint32_t ep0_phys;
  jdma_handle ep0_handle;
  // Configuration records used while the function drivers are set up.
  uint8_t building_config;  // 1-based while init_fds runs
  uint8_t last_bcd_usb_hi;
  uint16_t last_bcd_usb;
};

extern "C" {
// Function-driver set-up of every configuration.
int init_fds(core_t *core);
void uninit_fds(core_t *core);
int register_finish(core_t *core);
// The device-application hook: records the call and the state in the
// record that is its context, and returns that record.
dev_app_t *core_dev_app_hook(void *context, uint8_t configured);

int chp9_handle_set_configuration(core_t *core, uint8_t value);
void core_assign_device_strings(core_t *core);
int send_io_request(core_t *core, fd_pipe_desc *pipe, request_t *chain);
void core_remote_wakeup_task(void *core);
void core_reconfig_task(core_t *core);
int core_resend_interface_pipe(fd_alt_desc *alt, core_t *core);

// The active configuration's record, or null.
config_t *core_active_config(core_t *core);
}

#endif
