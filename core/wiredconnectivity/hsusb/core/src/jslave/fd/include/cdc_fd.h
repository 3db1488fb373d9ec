/*
 * The communication-class function driver shared by every USB function the
 * module exposes (serial ports, network interfaces, vendor ports): the
 * function context, the adaptation layer's callback table, the descriptor
 * set, the bulk transfer chains, the control-endpoint requests, the
 * encapsulated command/response channel with its notifications, and the
 * ACM class entry point.
 *
 * Everything runs under the stack lock; callers outside the stack use the
 * hsu_cdc_fd_api_* entry points, which take it.
 */
#ifndef CDC_FD_H
#define CDC_FD_H

#include <stdint.h>

#include "hsusb_shared.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status handed to completion callbacks (cdc_get_iostatus). */
enum { CDC_IO_OK = 0, CDC_IO_CANCELLED = 1, CDC_IO_FAILED = -1 };

/* cdc_init_info.flags */
enum {
  CDC_INIT_BUFFER_DIRECT = 1u << 0,   /* transfers use the caller's (DMA) buffers */
  CDC_INIT_SINGLE_IFACE = 1u << 1,    /* interrupt and bulk pipes in one interface */
  CDC_INIT_VENDOR_SPECIFIC = 1u << 2, /* subclass/protocol from the info; class 255 */
  CDC_INIT_NO_CLASS_DESC = 1u << 3,   /* no functional descriptors */
  CDC_INIT_NO_ALT_SETTINGS = 1u << 4, /* the data interface has one setting only */
  CDC_INIT_NO_IAD = 1u << 5,          /* no interface association descriptor */
  CDC_INIT_ECM_NO_BULK = 1u << 9,     /* notifications go to the interrupt pipe's interface */
  CDC_INIT_TRACE = 1u << 10,          /* trace function */
  CDC_INIT_ECM_IN_ONLY = 1u << 12,
};

/* Bulk IN requests (with their zero-length packets) the controller's ring
 * holds at once; the function refuses a write that would overrun it. */
enum { CDC_IN_RING_SLOTS = 11 };

typedef struct cdc_ctx cdc_ctx;

typedef struct cdc_app_cbs {
  int (*enabled)(void *app);                                                         /* 0 */
  void (*disabled)(void *app);                                                       /* 1 */
  void (*uninit)(void *app);                                                         /* 2 */
  int (*encap_command)(void *buf, uint16_t len, void *app);                          /* 3 */
  void (*encap_response_done)(int status, uint32_t bytes_sent, void *app);           /* 4 */
  void (*read_done)(int status, void *buf, uint32_t bytes, int ended_short, void *app); /* 5 */
  void (*read_multi_done)(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count,
                          void *app);                                                /* 6 */
  void (*write_done)(int status, void *buf, void *app);                              /* 7 */
  void (*write_multi_done)(const int8_t *status, void **bufs, const uint32_t *sizes, uint32_t count,
                           void *app);                                               /* 8 */
  int (*resume)(void *app);                                                          /* 9 */
  /* Slots 10 to 17 by class: ACM's requests, or ECM's (multicast filters,
   * the power-management pattern filters, the packet filter, statistics and
   * the two reply completions). */
  union {
    int (*set_comm_feature)(uint8_t selector, const uint8_t *data, void *app);       /* 10 */
    int (*set_multicast_filters)(const uint8_t *filters, uint16_t count, void *app);
  };
  union {
    int (*get_comm_feature)(uint8_t selector, uint8_t *out, void *app);              /* 11 */
    int (*set_power_filter)(uint16_t filter, uint16_t length, uint16_t mask_size, const uint8_t *mask,
                            const uint8_t *pattern, uint16_t pattern_size, void *app);
  };
  union {
    int (*clear_comm_feature)(uint8_t selector, void *app);                          /* 12 */
    int (*get_power_filter)(uint16_t filter, uint32_t *active, void *app);
  };
  union {
    int (*set_line_coding)(const uint8_t *coding, void *app);                        /* 13 */
    int (*set_packet_filter)(uint16_t bitmap, void *app);
  };
  union {
    int (*get_line_coding)(uint8_t *out, void *app);                                 /* 14 */
    int (*get_statistic)(uint32_t statistic_bit, uint32_t *out, void *app);
  };
  int (*set_control_line_state)(uint16_t value, void *app);                          /* 15 */
  union {
    int (*send_break)(uint16_t value, void *app);                                    /* 16 */
    void (*get_power_filter_sent)(int status, void *app);
  };
  union {
    void (*get_comm_feature_sent)(int status, void *app);                            /* 17 */
    void (*get_statistic_sent)(int status, void *app);
  };
  /* Slots 18 and 19 by class: ACM's line-coding reply, ECM's two
   * notifications. */
  union {
    void (*get_line_coding_sent)(int status, void *app);                             /* 18 */
    void (*network_connection_sent)(int status, void *app);
  };
  union {
    void *slot19;                                                                    /* 19 */
    void (*speed_change_sent)(int status, void *app);
  };
  void (*serial_state_sent)(int status, void *app);                                  /* 20 */
  void *slot21;                                                                      /* 21 */
  void *slot22;                                                                      /* 22 */
} cdc_app_cbs;

typedef struct cdc_init_info {
  uint32_t flags;            /* CDC_INIT_* */
  uint16_t max_segment_size; /* largest transfer buffer; 0 no limit */
  uint32_t zlp_policy;       /* non-zero: every write ends with a zero-length packet */
  uint8_t interface_number;  /* 255: the next free one */
  const char *comm_string;
  const char *data_string;
  uint8_t subclass;
  uint8_t protocol;
  uint32_t acm_capabilities; /* bits 0-3 ACM, 4-5 call management */
  /* An Ethernet function's class part: the MAC address string (twelve
   * hexadecimal digits and a terminating zero; the iMACAddress string),
   * the statistics it keeps, its filter counts, and the string index the
   * descriptors took for the MAC string (0 while none). */
  struct {
    char mac_string[16];
    uint32_t statistics;
    uint8_t power_filters;
    uint16_t mc_filters;
    uint8_t mac_string_index;
  } ecm;
} cdc_init_info;

/* A class's functional-descriptor builder: byte count, writing only when
 * buf is not null. */
typedef uint32_t (*cdc_func_desc_builder)(cdc_ctx *ctx, uint8_t *buf, int single_iface, uint8_t comm_iface);

typedef struct cdc_desc_params {
  fd_request_handler handler;
  uint8_t subclass;
  uint8_t protocol;
  uint8_t intr_pipe;
  uint8_t bulk_in_pipe;
  uint8_t bulk_out_pipe;
  uint8_t two_alt_settings;
  cdc_func_desc_builder builder;
  uint8_t single_iface;
  uint8_t interface_number;
} cdc_desc_params;

/* Encapsulated channel states. */
enum { CDC_ENCAP_READY = 0, CDC_ENCAP_PENDING = 1 };

struct cdc_ctx {
  core_t *core;
  void *app_ctx;
  fd_ops ops;
  fd_desc *desc;
  fd_pipe_desc *in_pipe;
  uint16_t in_iface;
  fd_pipe_desc *out_pipe;
  uint16_t out_iface;
  fd_pipe_desc *intr_pipe;
  uint16_t intr_iface;
  request_t *ep0_read;
  request_t *ep0_write;
  uint8_t app_enabled;
  uint16_t bulk_mps;
  usb_ctrlrequest saved_setup;
  struct {
    uint8_t state;
    uint32_t notify_in_flight;
    uint32_t zlp_reply;
    uint8_t *buf;
    uint32_t size;
    uint32_t sent;
    uint32_t seq;
  } encap;
  /* Bulk IN ring use: requests outstanding and the request counts still
   * owed by each submitted chain, oldest first (each chain may end in a
   * zero-length packet of its own). */
  uint32_t in_reqs;
  uint8_t in_chain_left[CDC_IN_RING_SLOTS];
  uint8_t in_chain_head;
  uint8_t in_chains;
  cdc_app_cbs cbs;
  cdc_init_info info;
};

/* The adaptation layer's init for a new function: fills the callbacks, the
 * init info and its own context; 0 or negative. */
typedef int (*cdc_app_init_fn)(cdc_ctx *ctx, cdc_app_cbs *cbs, cdc_init_info *info, void **app_ctx);
/* The init called by cdc_init_acm (the serial adaptation layer's). An
 * Ethernet function's init may answer a positive value: the layer serves
 * no further function, and this one is left out of the configuration. */
void cdc_set_acm_app_init(cdc_app_init_fn fn);

/* Class entry point of an ACM function (function type 6). */
int cdc_init_acm(core_t *core);
/* The init called by cdc_init_obex, and the OBEX class entry point
 * (function type 8). Slot 10 of an OBEX function's callbacks is its class
 * request handler: (app, bRequest, wValue, wIndex, wLength). */
void cdc_set_obex_app_init(cdc_app_init_fn fn);
int cdc_init_obex(core_t *core);
uint32_t obex_get_functional_descriptors(cdc_ctx *ctx, uint8_t *buf, int single_iface, uint8_t comm_iface);
int obex_handle_request(void *ctx, const usb_ctrlrequest *setup);

int cdc_alloc_descriptors(cdc_ctx *ctx, const cdc_desc_params *params);
void cdc_free_descriptors(cdc_ctx *ctx);
int cdc_init(cdc_ctx *ctx);

fd_desc *cdc_get_pipe_config(void *ctx);
int cdc_enable(void *ctx);
void cdc_disable(void *ctx);
int default_cdc_suspend(void *ctx);
int cdc_resume(void *ctx);
int cdc_uninit(void *ctx);

uint16_t usb_bulk_mps_for_speed(uint8_t speed);

request_t *cdc_create_ep0_read(cdc_ctx *ctx, uint32_t size);
request_t *cdc_create_ep0_write(cdc_ctx *ctx, const void *data, uint32_t size, uint16_t wLength);
int cdc_send_status(cdc_ctx *ctx);
int cdc_get_iostatus(const request_t *req, int check_size);

int cdc_read_multiple(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx);
int cdc_write_multiple(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx);
/* As cdc_write_multiple, for a writer that waits on the completion: the
 * controller reports the last buffer's completion itself (an interrupt once
 * the host has taken it) instead of leaving it to the next poll. */
int cdc_write_multiple_notify(cdc_ctx *ctx, void **bufs, const uint32_t *sizes, uint32_t count, void *caller_ctx);
int cdc_handle_tx_completion(cdc_ctx *ctx);
int cdc_abort_read(cdc_ctx *ctx);
int cdc_abort_write(cdc_ctx *ctx);

/* Encapsulated channel and notifications. */
int cdc_send_encap_response(cdc_ctx *ctx, const void *response, uint32_t size);
int cdc_resend_response_available(cdc_ctx *ctx);
int cdc_handle_encapsulated_command(cdc_ctx *ctx, const usb_ctrlrequest *setup);
int cdc_handle_encapsulated_response(cdc_ctx *ctx, const usb_ctrlrequest *setup);
int notify_response_available(cdc_ctx *ctx);
void reset_encap_state(cdc_ctx *ctx, int notify, int status);
request_t *cdc_create_notification(cdc_ctx *ctx, uint8_t code, uint16_t value, uint16_t index, uint16_t len,
                                   const void *data);

/* ACM. */
uint32_t acm_get_functional_descriptors(cdc_ctx *ctx, uint8_t *buf, int single_iface, uint8_t comm_iface);
int acm_handle_request(void *ctx, const usb_ctrlrequest *setup);
int acm_notify_serial_state(cdc_ctx *ctx, uint16_t bitmap);

/* The Ethernet-control-model function (function type 7): the init its
 * adaptation layer gives, the class entry point, the functional
 * descriptors (23 bytes) and the class-request dispatcher. */
void cdc_set_ecm_app_init(cdc_app_init_fn fn);
int cdc_init_ecm(core_t *core);
uint32_t ecm_get_functional_descriptors(cdc_ctx *ctx, uint8_t *buf, int single_iface, uint8_t comm_iface);
int ecm_handle_request(void *ctx, const usb_ctrlrequest *setup);
/* One interrupt endpoint shared by every Ethernet function: while sharing
 * is on only the first function built gets one, and the others' notices
 * go out on the owner's (the function the owner query names). */
void ecm_set_int_ep_sharing(int on, cdc_ctx *(*owner)(void));
int ecm_int_ep_sharing_enabled(void);
cdc_ctx *ecm_int_ep_owner(void);

/* ECM notifications: the network connection (1 connected, 0 not) and the
 * connection speed (rates: downstream, upstream bit rates), addressed to
 * the function's communication interface. 0, -6 without the bulk IN pipe
 * or an interrupt pipe (its own, or the owner's while sharing), -12 when
 * no request could be made, or the send's failure. Their completions call
 * slots 18 and 19. */
int ecm_notify_network_connection(cdc_ctx *ctx, int connected);
int ecm_notify_conn_speed_change(cdc_ctx *ctx, const uint32_t *rates);

/* The hardware path of a trace function: its bulk IN pipe goes on the
 * DBM as DBM endpoint dbm_ep with the data FIFO at fifo (size bytes), for
 * the BAM connection conn; 0, or the core's code. Stack lock held. */
int cdc_set_dbm_pipe(cdc_ctx *ctx, void *conn, uint8_t dbm_ep, uint32_t fifo, uint32_t size);
/* Starts the endless transfer: one hardware-served request on the bulk IN
 * pipe, whose TRBs the controller driver points at the DBM's FIFO; it
 * completes only when the pipe is aborted (suspend, disable), and is freed
 * then. The pipe numbers and flags are the BAM connection's (the DBM
 * endpoints, set up by cdc_set_dbm_pipe). 0, or a code. Stack lock held. */
int cdc_sps_read_write_infinite(cdc_ctx *ctx, uint8_t producer_pipe, uint8_t producer_on, uint8_t consumer_pipe,
                                uint8_t consumer_on);

/* Locked entry points for callers outside the stack. */
int hsu_cdc_fd_api_abort_read(cdc_ctx *ctx);
int hsu_cdc_fd_api_abort_write(cdc_ctx *ctx);
int hsu_cdc_fd_api_send_encap_response(cdc_ctx *ctx, const void *response, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
