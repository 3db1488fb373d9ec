/*
 * The USB serial adaptation layer: the USB functions of the active
 * composition as ports of the serial I/O service (major 2), and the
 * adaptation layers' shared pieces (memory-item chains, the transmit copy
 * buffer, memory nodes, the receive queue of "hsu_al_task").
 *
 * Ownership: a chain handed to a port's transmit belongs to this layer
 * from the call on; a received chain belongs to the stream's owner once it
 * is delivered (receive callback or receive queue). Every operation takes
 * the stack lock; the function driver's callbacks arrive with it held.
 *
 * Decisions:
 * - The interface-name tables hold "MODEM" and "CSVT" for the two ACM
 *   functions and "DIAG", "NMEA", "SER3" to "SER6", "DCI" and "VORX" for
 *   the eight data-type functions, in the kind order of the composition;
 *   they go to the host as interface strings, so hosts name the ports.
 * - A failed open always gives its slot back, whatever the port: a taken
 *   slot nobody holds would refuse every later open of that port.
 * - The DCI port refuses an open without parameter block or without a pool
 *   in it (result 1), as the other ports that take their pool from it do.
 * - Memory items of the system pools are not in the controller's DMA
 *   window, so the serial functions use the function driver's own DMA
 *   buffers (flag bit 0 of the init info clear); the data is copied once
 *   there rather than handed over in place.
 * - A received chain whose owner takes no chain (neither callback nor
 *   queue) is freed and counted, never a stop.
 * - A transmit without a chain, or on a port that is not open, is logged
 *   and ignored (the chain freed), and so is an ioctl a port does not know:
 *   a stream owner's slip never stops the system.
 * - Empty items of a transmit chain are dropped before it is cut into
 *   transfers, so every transfer carries data.
 */
#ifndef HSU_AL_SER_H
#define HSU_AL_SER_H

#include <stdint.h>

#include "dsm.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cdc_ctx;
struct cdc_app_cbs;
struct cdc_init_info;

/* ---- serial I/O device interface (the driver list's USB slot) ---------- */
/* Registers the USB serial port ids with the serial I/O service. */
uint32_t sio_usb_dev_init(sio_register_device_func_type register_fn);

/* Open results. */
enum { HSU_AL_SER_OPEN_OK = 0, HSU_AL_SER_OPEN_REFUSED = 1, HSU_AL_SER_OPEN_SLOT_TAKEN = 2,
       HSU_AL_SER_OPEN_NOT_INIT = 3 };
uint32_t hsu_al_ser_open(sio_open_type *open);
void hsu_al_ser_close(sio_stream_id_type stream, sio_port_id_type port, sio_vv_func_ptr_type close_cb);
void hsu_al_ser_ioctl(sio_stream_id_type stream, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                      sio_ioctl_param_type *param);
void hsu_al_ser_transmit(sio_stream_id_type stream, sio_port_id_type port, dsm_item_type *chain);
void hsu_al_ser_flush_tx(sio_stream_id_type stream, sio_port_id_type port, sio_vv_func_ptr_type flush_cb);

/* The function drivers' init callbacks (ACM and OBEX families). */
int hsu_al_ser_acm_init(struct cdc_ctx *ctx, struct cdc_app_cbs *cbs, struct cdc_init_info *info,
                        void **app_ctx);
int hsu_al_ser_obex_init(struct cdc_ctx *ctx, struct cdc_app_cbs *cbs, struct cdc_init_info *info,
                         void **app_ctx);
/* Start-up: the common pieces' records; 0. */
int hsu_al_ser_init(void);
/* Interface kind of a port id (serial and Ethernet ports), 0 for others. */
uint8_t hsu_al_ser_port_to_iface(sio_port_id_type port);

/* What `usb info` shows of a modem-type port (0x0201 or 0x021B). */
typedef struct {
  uint8_t bound;       /* a function is bound to the port's slot */
  uint8_t open;        /* a stream is open on it */
  uint8_t enabled;     /* the function is configured */
  uint8_t dtr, rts;    /* the host's last SET_CONTROL_LINE_STATE */
  uint8_t dcd, dsr, ri;
  uint8_t stream_mode;
} hsu_al_ser_port_state;
/* 1 and the state, or 0 for a port id that is no modem-type port. Takes
 * no lock (a snapshot for the control side). */
int hsu_al_ser_port_state_get(sio_port_id_type port, hsu_al_ser_port_state *out);

/* ---- dial-up packet log ----------------------------------------------- */
/* The last 64 buffers sent and received on the modem-type ports: a time
 * stamp, the direction, the full length and a copy of the first 128 bytes.
 * Each direction has its own switch, taken from item `dun_log_enabled` at
 * the stack's start: receive on for 1, 3, 5 and 7, transmit on for 1, 4,
 * 6 and 7; with both off nothing is kept. */
#define HSU_DUN_LOG_ENTRIES 64u
#define HSU_DUN_LOG_COPY_BYTES 128u
enum { HSU_DUN_LOG_TX = 1, HSU_DUN_LOG_RX = 2 };
typedef struct hsu_dun_log_entry {
  uint64_t timestamp;
  uint8_t direction; /* HSU_DUN_LOG_TX or HSU_DUN_LOG_RX */
  uint32_t length;   /* the buffer's full length */
  uint32_t copied;   /* bytes in data: at most HSU_DUN_LOG_COPY_BYTES */
  uint8_t data[HSU_DUN_LOG_COPY_BYTES];
} hsu_dun_log_entry;
void hsu_dun_log_init(uint32_t item_value);
void hsu_dun_log_record(uint8_t direction, const void *buf, uint32_t len);
/* Copies out up to `max` entries, oldest first; returns how many. */
uint32_t hsu_dun_log_read(hsu_dun_log_entry *out, uint32_t max);

/* ---- memory-item chains ----------------------------------------------- */
dsm_item_type *hsu_al_dsm_utils_alloc_chain(dsm_pool_mgmt_table_type *pool, uint32_t size);
uint32_t hsu_al_dsm_utils_chain_capacity(const dsm_item_type *chain);
uint32_t hsu_al_dsm_utils_copy_buf_to_chain(const void *buf, uint32_t len, dsm_item_type *chain);
uint32_t hsu_al_dsm_utils_copy_chain_to_buf(const dsm_item_type *chain, uint32_t len, void *buf,
                                            uint32_t buf_size);
/* Cuts *chain after the last whole item that keeps it within max bytes;
 * the rest goes to *tail. 1. */
uint32_t hsu_al_dsm_utils_split_chain(dsm_pool_mgmt_table_type *pool, dsm_item_type **chain,
                                      uint32_t chain_len, dsm_item_type **tail, uint32_t max);
/* Drops empty items; large-pool items below limit bytes move to small items. */
void hsu_al_dsm_utils_compact_chain(dsm_item_type **chain, uint32_t limit);

/* Pool tracking of the serial layer's receive pools. */
void hsu_al_ser_base_watch_pool(dsm_pool_mgmt_table_type *pool);
void hsu_al_ser_base_unwatch_pool(dsm_pool_mgmt_table_type *pool);
uint8_t hsu_al_dsm_utils_pool_is_low(const dsm_pool_mgmt_table_type *pool);
void hsu_al_dsm_utils_pool_few_cb(dsm_pool_mgmt_table_type *pool, int32_t level, int32_t op);
void hsu_al_dsm_utils_pool_many_cb(dsm_pool_mgmt_table_type *pool, int32_t level, int32_t op);
/* Who restarts reads when a watched pool refills (the serial layer). */
void hsu_al_dsm_utils_set_refill_handler(void (*fn)(dsm_pool_mgmt_table_type *pool));

/* The transmit copy buffer: one of 2,048 bytes for the whole system. */
#define HSU_AL_TX_GATHER_BYTES 2048u
void *hsu_al_tx_gather_buf_get(void);
void hsu_al_tx_gather_buf_release(void *buf);
uint32_t hsu_al_tx_gather_buf_free_count(void);

/* ---- memory nodes ------------------------------------------------------- */
typedef struct hsu_al_mem_node {
  void *link;               /* the owner's queue link */
  uint32_t phys;
  void *virt;
  uint32_t length;
  uint8_t free;
  uint8_t filled;
  struct hsu_al_mem_node *next;
  uintptr_t owner;          /* the owner's tag; not touched here */
} hsu_al_mem_node;
uint32_t rb_queue_init(hsu_al_mem_node *nodes, uint32_t buf_size, uint32_t count, uint32_t alloc_buffers);
hsu_al_mem_node *hsu_al_mem_get_free_node(hsu_al_mem_node *first, uint32_t count);
uint32_t hsu_al_mem_all_nodes_free(hsu_al_mem_node *first, uint32_t count);
void hsu_al_mem_release_node(hsu_al_mem_node *node, uint32_t free_memory);
void hsu_al_mem_release_nodes(hsu_al_mem_node *first, uint32_t free_memory);
uint32_t usb_free_memory(void *buf);

#ifdef __cplusplus
}
#endif

#endif
