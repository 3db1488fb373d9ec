/*
 * Between the G-Link core and its transports: the transport's operations
 * (glink_transport_if, filled by the transport) and the core's entry points
 * (glink_core_if, reached through the transport's core_if field).
 */
#ifndef GLINK_CORE_IF_H
#define GLINK_CORE_IF_H

#include <stdint.h>

#include "glink.h"
#include "smem_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLINK_CAPABILITY_INTENTLESS 0x2u

typedef struct glink_transport_if glink_transport_if_type;
typedef struct glink_core_version glink_core_version_type;

struct glink_core_version {
  uint32_t version;
  uint32_t features;
  /* Receives the table entry it was called for, so one function can serve several versions. */
  uint32_t (*negotiate_features)(glink_transport_if_type *if_ptr,
                                 const glink_core_version_type *entry, uint32_t features);
};

typedef struct glink_core_transport_cfg {
  const char *name;
  const char *remote_ss;
  const glink_core_version_type *version;
  uint32_t version_count;
  uint32_t max_cid;
  uint32_t max_iid;
} glink_core_transport_cfg;

/* One segment of a glink_iovec. */
typedef struct glink_iovec_seg {
  struct glink_iovec_seg *next;
  void *data;
  uint32_t offset;
  uint32_t size;
} glink_iovec_seg;

/* Each of the two segment lists has its own head and tail pointer, so a segment can be added at
   the end without a walk. */
typedef struct glink_iovec {
  glink_iovec_seg *vlist;
  glink_iovec_seg *vlast;
  glink_iovec_seg *plist;
  glink_iovec_seg *plast;
} glink_iovec;

typedef struct glink_rx_intent {
  /* As the first member the link has offset 0, which is what smem_list_init assumes; moving it
     would need smem_list_init_at with the new offset. */
  smem_list_link_type link;
  void *data;            /* linear copy buffer (local) / sent data (remote in use) */
  const void *pkt_priv;
  uint32_t size;         /* intent size */
  uint32_t used;
  uint32_t pkt_sz;
  uint32_t iid;
  /* Untyped here: its layout is known to the provider functions stored beside it, which turn an
     offset into an address and a length. */
  void *iovec;
  uint8_t tracer_pkt;
  glink_buffer_provider_fn vprovider;
  glink_buffer_provider_fn pprovider;
  struct glink_channel_ctx *ch;
  uint32_t intent_cookie;
  /* Local intents: the transport that allocated the buffer, which gets it
   * back even when the channel is gone by the time the client is done. */
  struct glink_transport_if *owner;
} glink_rx_intent_type;

/* The record has no room for the payload itself. It points to it through data or iovec, so that
   memory must stay valid for as long as the record is in use. */
typedef struct glink_tx_pkt {
  smem_list_link_type link;
  const void *data;
  const void *pkt_priv;
  uint32_t iid;
  uint32_t size;
  uint32_t size_remaining;
  void *iovec;
  uint8_t tracer_pkt;
  glink_buffer_provider_fn vprovider;
  glink_buffer_provider_fn pprovider;
  uint32_t intent_cookie;
} glink_tx_pkt_type;

typedef struct glink_core_if glink_core_if_type;

/* Every operation takes the transport itself as its first argument, so one set of functions can
   serve several transports. */
struct glink_transport_if {
  smem_list_link_type link;
  glink_err_type (*tx_cmd_version)(glink_transport_if_type *t, uint32_t version, uint32_t features);
  glink_err_type (*tx_cmd_version_ack)(glink_transport_if_type *t, uint32_t version, uint32_t features);
  uint32_t (*set_version)(glink_transport_if_type *t, uint32_t version, uint32_t features);
  glink_err_type (*tx_cmd_ch_open)(glink_transport_if_type *t, uint32_t lcid, const char *name,
                                   uint32_t prio);
  /* Migration calls this with the host mutex and the channel mutexes of both transports held. An
     implementation that waited here for a thread needing one of them would deadlock. */
  glink_err_type (*tx_cmd_ch_close)(glink_transport_if_type *t, uint32_t lcid);
  /* Takes the far side's id, as it answers the far side's open. prio names the transport the
     channel is to use, which need not be the one carrying the ack: migration sends it on the old
     transport with the new one's priority. */
  glink_err_type (*tx_cmd_ch_remote_open_ack)(glink_transport_if_type *t, uint32_t rcid, uint32_t prio);
  glink_err_type (*tx_cmd_ch_remote_close_ack)(glink_transport_if_type *t, uint32_t rcid);
  glink_err_type (*allocate_rx_intent)(glink_transport_if_type *t, uint32_t size,
                                       glink_rx_intent_type *intent);
  glink_err_type (*deallocate_rx_intent)(glink_transport_if_type *t, glink_rx_intent_type *intent);
  glink_err_type (*tx_cmd_local_rx_intent)(glink_transport_if_type *t, uint32_t lcid, uint32_t size,
                                           uint32_t liid);
  glink_err_type (*tx_cmd_local_rx_done)(glink_transport_if_type *t, uint32_t lcid, uint32_t liid,
                                         int reuse);
  glink_err_type (*tx)(glink_transport_if_type *t, uint32_t lcid, glink_tx_pkt_type *pkt);
  glink_err_type (*tx_cmd_rx_intent_req)(glink_transport_if_type *t, uint32_t lcid, uint32_t size);
  glink_err_type (*tx_cmd_remote_rx_intent_req_ack)(glink_transport_if_type *t, uint32_t lcid,
                                                    int granted);
  glink_err_type (*tx_cmd_set_sigs)(glink_transport_if_type *t, uint32_t lcid, uint32_t sigs);
  glink_err_type (*ssr)(glink_transport_if_type *t);
  glink_err_type (*poll)(glink_transport_if_type *t);
  glink_err_type (*mask_rx_irq)(glink_transport_if_type *t, int mask);
  /* Migration follows this pointer for each transport in the host's list without a null check, so
     it must be set before the transport is listed there. */
  struct glink_core_xport_ctx *glink_core_priv;
  const glink_core_if_type *glink_core_if_ptr;
  /* The value travels to the far side and is looked up there, so both ends must number their
     transports alike, with no duplicates within a host. For a channel that may migrate, the larger
     number wins: an own best of 10 against a proposed 20 selects 20, and 30 against 20 selects 30. */
  uint32_t glink_priority;
};

struct glink_core_if {
  void (*link_up)(glink_transport_if_type *t);
  void (*link_down)(glink_transport_if_type *t);
  void (*rx_cmd_version)(glink_transport_if_type *t, uint32_t version, uint32_t features);
  void (*rx_cmd_version_ack)(glink_transport_if_type *t, uint32_t version, uint32_t features);
  void (*rx_cmd_ch_remote_open)(glink_transport_if_type *t, uint32_t rcid, const char *name,
                                uint32_t prio);
  /* Carries lcid, the id this side assigned, because it answers this side's own open; the same
     holds for the close ack. Commands that the far side starts carry rcid instead. */
  void (*rx_cmd_ch_open_ack)(glink_transport_if_type *t, uint32_t lcid, uint32_t prio);
  void (*rx_cmd_ch_close_ack)(glink_transport_if_type *t, uint32_t lcid);
  void (*rx_cmd_ch_remote_close)(glink_transport_if_type *t, uint32_t rcid);
  void (*rx_cmd_remote_rx_intent_put)(glink_transport_if_type *t, uint32_t rcid, uint32_t riid,
                                      uint32_t size);
  void (*rx_cmd_remote_rx_intent_put_cookie)(glink_transport_if_type *t, uint32_t rcid,
                                             uint32_t riid, uint32_t size, uint32_t cookie);
  /* Hands out the intent record itself, and rx_put_pkt_ctx takes it back with a flag for whether
     the packet is complete. */
  glink_rx_intent_type *(*rx_get_pkt_ctx)(glink_transport_if_type *t, uint32_t rcid, uint32_t liid);
  void (*rx_put_pkt_ctx)(glink_transport_if_type *t, uint32_t rcid, glink_rx_intent_type *intent,
                         int complete);
  /* riid names an intent of the far side, the one a packet was sent into; reuse tells whether that
     intent can take another packet. */
  void (*rx_cmd_tx_done)(glink_transport_if_type *t, uint32_t rcid, uint32_t riid, int reuse);
  void (*rx_cmd_remote_rx_intent_req)(glink_transport_if_type *t, uint32_t rcid, uint32_t size);
  void (*rx_cmd_rx_intent_req_ack)(glink_transport_if_type *t, uint32_t rcid, int granted);
  void (*rx_cmd_remote_sigs)(glink_transport_if_type *t, uint32_t rcid, uint32_t sigs);
  void (*tx_resume)(glink_transport_if_type *t);
};

glink_err_type glink_core_register_transport(glink_transport_if_type *if_ptr,
                                             glink_core_transport_cfg *cfg);

#ifdef __cplusplus
}
#endif
#endif
