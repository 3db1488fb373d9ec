// The Ethernet adaptation layer's instance record, shared by its control
// side (hsu_al_ecm.cpp) and its frame path (hsu_al_ecm_data.cpp).
//
// One record, static, for the whole run. Everything in it is guarded by
// the stack lock; the frame sources' calls take it, the function driver's
// callbacks arrive with it held.
#ifndef HSU_AL_ECM_INTERNAL_H
#define HSU_AL_ECM_INTERNAL_H

#include <stdint.h>

#include "bam_dmux.h"
#include "cdc_fd.h"
#include "dsm_queue.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser.h"
#include "queue.h"

namespace hsu_al_ecm {

constexpr uint16_t kClosedStream = 0xFFFF;
constexpr uint32_t kRxBuffers = 8;
constexpr uint32_t kRxBufferBytes = 2048;
constexpr uint32_t kDmuxRxHeadBytes = 8;  // DMUX mode: the marker word's room before the frame
constexpr uint32_t kDmuxMarker = 0xF4520BAD;
constexpr uint32_t kTxBuffers = 5;
constexpr uint32_t kMaxFrameBytes = 16384;
constexpr uint32_t kTxCompleteMs = 50;
constexpr uint32_t kResponseBytes = 8192;
constexpr uint32_t kDmuxChannel = 8;

struct TxNode {
  hsu_al_mem_node node;  // virt = the source's frame, owner = the source's handle
  TxNode *q_next;        // pending, in-flight or deferred queue link
};

struct TxQueue {
  TxNode *head;
  TxNode *tail;
  uint32_t count;
};

struct Instance {
  cdc_ctx *fd;
  uint8_t state;
  uint8_t enabled;
  uint8_t stack_mode;
  sio_ioctl_callback_type dtr_cb;
  hsu_al_ecm_filter_cb filter_cb;
  void *filter_arg;
  uint16_t ctl_stream;
  dsm_watermark_type *ctl_rxq;
  dsm_watermark_type *ctl_txq;
  sio_rx_func_ptr_type ctl_rx_cb;
  q_type ctl_pending;  // responses waiting to be offered
  uint32_t resp_app_field;
  uint8_t resp_buf[4 + kResponseBytes];  // the app field, then the response
  uint32_t resp_len;
  dsm_item_type *resp_item;
  uint8_t resp_resend;
  uint16_t data_stream;
  uint8_t data_open;  // the frame path is open (control open, or the IP stack's registration in stack mode)
  uint8_t rx_flow;
  hsu_al_mem_node rx[kRxBuffers];
  hsu_al_mem_node *rx_head;
  uint8_t rx_made;
  uint32_t rx_handed_on;
  TxNode tx[kTxBuffers];
  uint8_t tx_made;
  uint32_t tx_outstanding;
  uint32_t tx_timer;
  uint8_t tx_timer_armed;
  TxQueue pending, in_flight, deferred;
  bam_dmux_handle dmux;  // DMUX mode: channel 8, opened once (the multiplexer has no close)
  uint8_t dmux_up;        // the modem opened its end (the multiplexer's open event)
  uint8_t dmux_held;      // bit i: receive buffer i is with the multiplexer until its transmit-done
  hsu_al_ecm_rx_fn stack_rx;
  hsu_al_ecm_free_fn stack_free;
  uint32_t speed[2];
  uint8_t speed_pending;
  uint32_t pending_speed[2];
  uint16_t port;
  uint8_t dte_ready;
  char mac[13];
  uint8_t mac_changes;
  uint8_t reported_mac[6];  // the module's address last handed to the link callbacks
  uint32_t stats[HSU_AL_ECM_STAT_COUNT];
  uint32_t ctl_seq;
  uint8_t last_bus_mode;
};

Instance &instance();
[[noreturn]] void fatal(uint32_t line, uintptr_t a = 0);

// ---- the frame path (hsu_al_ecm_data.cpp) --------------------------------
void open_data(Instance &in);
void setup_read(Instance &in);
void enable_inbound_flow(Instance &in);
// Returns every receive buffer to the free state and every held transmit
// frame to its source (disable and close).
void release_all_buffers(Instance &in, bool free_rx_memory);
// Puts the receive side's marks (read armed, oversize frame) back for a
// new boot.
void reset_receive();
void resend_deferred(Instance &in);
void stop_tx_timer(Instance &in);
void read_done(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count, void *app);
void tx_done(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count, void *app);
// The stack's entries, given out by the registration.
void release_rx_buffer(uint8_t *frame);
int tx_data(uint8_t *frame, void *owner, uint32_t length);

}  // namespace hsu_al_ecm

#endif
