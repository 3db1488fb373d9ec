// Private parts of the G-Link serial bridge: the port context, the work
// queue and the channel-name table.
#pragma once

#include <cstdint>

#include "dsm.h"
#include "glink.h"
#include "glink_sio.h"
#include "sio.h"
#include "zelt_timer.h"

namespace glink_sio {

// The bridge's own ioctl numbers of the serial service's range.
constexpr sio_ioctl_cmd_type GLINK_SIO_IOCTL_SET_DROP_CLOSED = 39;
constexpr sio_ioctl_cmd_type GLINK_SIO_IOCTL_GET_DROP_CLOSED = 40;
constexpr sio_ioctl_cmd_type GLINK_SIO_IOCTL_SET_TX_DISABLED = 50;
constexpr sio_ioctl_cmd_type GLINK_SIO_IOCTL_GET_TX_DISABLED = 51;

constexpr int kMajors = 2;  // 4 and 7

struct CbData {
  sio_ioctl_data_callback_type fn;
  void *data;
};

// One per port and kind (data / control); see glink_sio.cpp for ownership.
struct glink_sio_port_ctx {
  sio_open_type open;          // copy of the client's open record
  glink_sio_open_param param;  // copy of its parameter block
  uint8_t param_given;
  uint8_t control;
  sio_port_id_type port;
  glink_handle_type handle;
  sio_vv_func_ptr_type close_cb;
  sio_vv_func_ptr_type flush_cb;
  sio_ioctl_callback_type dtr_cb;
  sio_ioctl_callback_type esc_cb;
  sio_ioctl_callback_type pkt_cb;  // recorded only
  CbData dtr_evt, cd_evt, ri_evt;
  uint8_t is_open;
  uint8_t opening;
  uint8_t close_pending;
  uint8_t esc_state;
  zelt_timer_t guard;
  uint8_t tx_disabled;
  uint8_t drop_closed;
  dsm_item_type *pending_tx;
  uint8_t flow_allowed;
  uint32_t local_sigs;
  // The client turned inbound flow off (its queue is full): receive
  // intents wait until it turns it on again.
  uint8_t inbound_off;
  uint32_t remote_sigs;
  uint32_t pending_intent;
  uint32_t outstanding;
  uint8_t coalesce;
};

enum class PostMode { kAlways, kUnique };
using WorkFn = void (*)(void *arg);

// Work queue (glink_sio_task.cpp). glink_sio_task_queue_call appends a
// deferred call (kUnique: unless an equal one is pending) and says whether
// it did; post also wakes the task when it did.
bool glink_sio_task_queue_call(WorkFn fn, void *arg, PostMode mode);
void post(WorkFn fn, void *arg, PostMode mode);
void wake_task();
void work_queue_init();
void start_task();

// Bridge (glink_sio.cpp).
void glink_sio_bridge_init();
bool link_down();
void ioctl_cmd(glink_sio_port_ctx *c, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p);
void change_mode(glink_sio_port_ctx *c, const sio_open_type *rec);

// Channel names (glink_sio_names.cpp); null for a minor not in the table.
const char *data_channel_name(uint32_t minor);
const char *control_channel_name(uint32_t minor);

}  // namespace glink_sio
