/*
 * The USB Ethernet adaptation layer: the composition's Ethernet function
 * as two ports of the serial I/O service (a control port carrying
 * encapsulated commands and responses, and a frame path), and the frame
 * path's two sources: the on-module IP stack (stack mode, compositions
 * 0x06 and 0x41, a standard CDC Ethernet function) or the modem's data
 * multiplexer (every other composition, a vendor-specific interface).
 *
 * Ownership: a frame handed to the transmit entry belongs to this layer
 * until it goes back to its source through the source's free function
 * (written, dropped, or cancelled at disable); a received frame belongs to
 * the source from the rx call until it calls the release entry.
 * Encapsulated commands are memory-item packets that belong to the control
 * port's owner once delivered; responses handed to control transmit belong
 * to this layer. Every operation takes the stack lock.
 *
 * Decisions:
 * - One instance: a second Ethernet function in one configuration is left
 *   out of the configuration and logged, so a composition with several
 *   network functions still enumerates its others.
 * - Enumeration is not held until the control port opens: the host sees
 *   the device whatever services open.
 * - The stack-mode MAC string's OUI is a product setting
 *   (hsu_al_ecm_set_oui), HSU_AL_ECM_OUI_PLACEHOLDER until set: a locally
 *   administered prefix that belongs to nobody.
 * - Writes the function driver refuses while the bus is suspended (-200)
 *   wait in the deferred queue and are written again in order when the bus
 *   resumes; at disable, every frame still held (pending, in flight,
 *   deferred) goes back to its source.
 */
#ifndef HSU_AL_ECM_H
#define HSU_AL_ECM_H

#include <stdint.h>

#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cdc_ctx;
struct cdc_app_cbs;
struct cdc_init_info;

/* The USB network port ids, and their registration with the serial I/O
 * service (the serial I/O start-up calls it). */
uint32_t sio_usb_net_port_registration(sio_register_device_func_type register_fn);

/* The function driver's init callback of an Ethernet function. */
int hsu_al_ecm_init(struct cdc_ctx *ctx, struct cdc_app_cbs *cbs, struct cdc_init_info *info, void **app_ctx);

/* Control ports' ioctl commands beyond the common ones. Parameters travel
 * in sio_ioctl_param_type.ptr unless said otherwise. */
enum {
  HSU_AL_ECM_IOCTL_NETWORK_CONNECTION = 0x34, /* byte: 1 connected */
  HSU_AL_ECM_IOCTL_CONNECTION_SPEED = 0x35,   /* ptr: two uint32_t, downstream, upstream */
  HSU_AL_ECM_IOCTL_PACKET_FILTER_CB = 0x36,   /* ptr: hsu_al_ecm_filter_reg */
  HSU_AL_ECM_IOCTL_SET_MAC = 0x37,            /* ptr: 13-byte MAC string */
  HSU_AL_ECM_IOCTL_IS_STACK_MODE = 0x38,      /* out_byte: 1 stack mode */
  HSU_AL_ECM_IOCTL_BUFFER_INFO = 0x4E,        /* ptr: byte 5, then a uint32_t 8 */
};
typedef void (*hsu_al_ecm_filter_cb)(uint16_t filter_bits, void *arg);
typedef struct {
  hsu_al_ecm_filter_cb cb;
  void *arg;
} hsu_al_ecm_filter_reg;

/* Stack mode's frame source (the IP stack's port layer):
 * - rx (frame, length): a received Ethernet frame, which the source hands
 *   back through the release entry once consumed;
 * - free (owner): a frame given to the transmit entry is done with.
 * The layer writes its release entry and its transmit entry into the two
 * slots. Null arguments stop the system. 1. */
typedef void (*hsu_al_ecm_rx_fn)(uint8_t *frame, uint32_t length);
typedef void (*hsu_al_ecm_free_fn)(void *owner);
typedef void (*hsu_al_ecm_release_fn)(uint8_t *frame);
typedef int (*hsu_al_ecm_transmit_fn)(uint8_t *frame, void *owner, uint32_t length);
int hsu_al_ecm_usb_iKorbel_cb_reg(hsu_al_ecm_rx_fn rx, hsu_al_ecm_release_fn *release_slot,
                                  hsu_al_ecm_transmit_fn *transmit_slot, hsu_al_ecm_free_fn free_fn);

/* Stack mode: where the host's enable and disable of the function and the
 * module's MAC address (the MAC string's bytes with the last bit set) are
 * reported, on "hsu_al_task" with no stack lock held. Any may be null. */
typedef struct hsu_al_ecm_link_cbs {
  void (*link_up)(void);
  void (*link_down)(void);
  void (*set_mac)(const uint8_t mac[6]);
} hsu_al_ecm_link_cbs;
void hsu_al_ecm_set_link_cbs(const hsu_al_ecm_link_cbs *cbs);
/* The module's address for a 12-digit MAC string: its bytes, the last bit
 * set (the host's end keeps the string's). 0 for a malformed string. */
int hsu_al_ecm_module_mac(const char *mac_string, uint8_t out[6]);

/* The stack-mode MAC string's OUI: six hexadecimal digits. */
#define HSU_AL_ECM_OUI_PLACEHOLDER "02A0C6"
void hsu_al_ecm_set_oui(const char *six_hex_digits);
/* The MAC string rule: fills out (at least 13 bytes) and returns 1, or 0
 * when out is too short. */
int hsu_al_ecm_mac_string(int stack_mode, char *out, uint32_t out_size);

/* The layer's counters, in order. */
enum {
  HSU_AL_ECM_STAT_RX_ZERO, HSU_AL_ECM_STAT_RX_BYTES, HSU_AL_ECM_STAT_RX_DONE, HSU_AL_ECM_STAT_RX_ERR,
  HSU_AL_ECM_STAT_TX_BYTES, HSU_AL_ECM_STAT_TX_HIGH, HSU_AL_ECM_STAT_TX_DROP, HSU_AL_ECM_STAT_TX_ERR,
  HSU_AL_ECM_STAT_TX_WRITES, HSU_AL_ECM_STAT_CTL_QUEUED_DISABLED, HSU_AL_ECM_STAT_RESP_DEFERRED,
  HSU_AL_ECM_STAT_RESP_ERR, HSU_AL_ECM_STAT_RESP_DROPPED, HSU_AL_ECM_STAT_PENDING_BUSY,
  HSU_AL_ECM_STAT_RESENDS, HSU_AL_ECM_STAT_CTL_RX_NOMEM, HSU_AL_ECM_STAT_RX_DROP,
  HSU_AL_ECM_STAT_CTL_RX, /* encapsulated commands handed to the control port's owner */
  HSU_AL_ECM_STAT_COUNT,
};
/* What `usb info` shows of the instance. Takes no lock (a snapshot). */
typedef struct {
  uint8_t state;      /* 0 unallocated, 1 allocated, 2 one side open, 3 both */
  uint8_t enabled;
  uint8_t stack_mode;
  uint8_t flow;
  char mac[13];
  uint32_t deferred;  /* writes waiting for the bus to resume */
  uint32_t stats[HSU_AL_ECM_STAT_COUNT];
} hsu_al_ecm_state;
void hsu_al_ecm_state_get(hsu_al_ecm_state *out);

#ifdef __cplusplus
}
#endif

#endif
