/*
 * IPC router: datagrams between ports addressed {node, port}. This
 * processor is node 2; other nodes are reached over links (one G-Link
 * channel "IPCRTR" to the modem in this system). Servers are ports
 * registered under a name {service, instance}.
 *
 * Packets (ipc_router_packet_type) are chains of segments. A packet handed
 * to a receive callback belongs to the callback, which frees it with
 * ipc_router_packet_free. A port handle is valid from open until its
 * IPC_ROUTER_EVENT_CLOSED event; its first word is the port id.
 */
#ifndef IPC_ROUTER_H
#define IPC_ROUTER_H

#include <stddef.h>
#include <stdint.h>

#include "ipc_router_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define IPC_ROUTER_STATUS_SUCCESS 0
#define IPC_ROUTER_STATUS_FAILURE 1
#define IPC_ROUTER_STATUS_INVALID_PARAM 2
#define IPC_ROUTER_STATUS_INVALID_MSG 4
#define IPC_ROUTER_STATUS_NO_MEM 5
#define IPC_ROUTER_STATUS_NO_LINK 6
#define IPC_ROUTER_STATUS_EXISTS 7
#define IPC_ROUTER_STATUS_BUSY 8
#define IPC_ROUTER_STATUS_DENIED 10
#define IPC_ROUTER_STATUS_UNKNOWN_DEST 11

/* Port events. */
#define IPC_ROUTER_EVENT_NEW_SERVER 1u
#define IPC_ROUTER_EVENT_REMOVE_SERVER 2u
#define IPC_ROUTER_EVENT_REMOVE_CLIENT 3u
#define IPC_ROUTER_EVENT_RESUME_TX 4u
#define IPC_ROUTER_EVENT_CLOSED 5u

#define IPC_ROUTER_DEFAULT_TX_QUOTA 10u
#define IPC_ROUTER_DEFAULT_CONFIRM_POINT 5u
#define IPC_ROUTER_DEFAULT_PRIORITY 2u
#define IPC_ROUTER_LABEL_NONE 0xFFFFFFFFu
#define IPC_ROUTER_PACKET_MAGIC 0xDEADBEEFu

typedef struct ipc_router_address_type {
  uint32_t node_id;
  uint32_t port_id;
} ipc_router_address_type;

typedef struct ipc_router_name_type {
  uint32_t service;
  uint32_t instance;
} ipc_router_name_type;

/* One entry of ipc_router_core_find_all_servers (16 bytes). */
typedef struct ipc_router_server_entry_type {
  ipc_router_name_type name;
  ipc_router_address_type addr;
} ipc_router_server_entry_type;

/* Event data: {service, instance, node, port} for server events, {node,
 * port} (in addr) for the others. */
typedef union ipc_router_event_info_type {
  ipc_router_server_entry_type server;
  ipc_router_address_type client;
} ipc_router_event_info_type;

/* Packet segment: one allocation, this record followed by its data area. */
typedef struct ipc_router_packet_type {
  struct ipc_router_packet_type *next;
  uint32_t length;
  uint8_t *data;
  uint8_t *buffer;
  uint32_t room;
  void (*free_cb)(void *buffer, void *cookie);
  void *cookie;
  struct ipc_router_packet_type *queue_next; /* link adapters' queues */
  uint32_t magic;
} ipc_router_packet_type;

typedef void (*ipc_router_free_cb_type)(void *buffer, void *cookie);

/* The port handle; its first word is the port id. */
typedef struct ipc_router_client_s *ipc_router_client_type;

typedef void (*ipc_router_rx_cb_type)(ipc_router_client_type handle, void *cb_data,
                                      ipc_router_packet_type *msg, ipc_router_address_type *src_addr,
                                      uint32_t len, int confirm_rx);
typedef void (*ipc_router_event_cb_type)(ipc_router_client_type handle, void *cb_data, uint32_t event,
                                         ipc_router_event_info_type *info);

#define IPC_ROUTER_CORE_PORT_OPTIONS_PRIORITY_VALID 0x1u
#define IPC_ROUTER_CORE_PORT_OPTIONS_LABELS_VALID 0x2u
typedef struct ipc_router_core_options_type {
  uint32_t options_set;
  uint32_t priority;
  uint32_t sec_label1;
  uint32_t sec_label2;
} ipc_router_core_options_type;

/* ---- packets ------------------------------------------------------------ */
ipc_router_packet_type *ipc_router_packet_new(uint32_t headroom, uint32_t size);
int ipc_router_packet_attach(ipc_router_packet_type **pkt, void *buf, uint32_t size,
                             ipc_router_free_cb_type free_cb, void *cookie);
uint32_t ipc_router_packet_copy_header(ipc_router_packet_type **pkt, const void *buf, uint32_t len);
uint32_t ipc_router_packet_copy_payload(ipc_router_packet_type **pkt, const void *buf, uint32_t len);
uint32_t ipc_router_packet_read(ipc_router_packet_type **pkt, void *buf, uint32_t len);
void *ipc_router_packet_peek(ipc_router_packet_type *pkt, uint32_t len);
uint32_t ipc_router_packet_length(const ipc_router_packet_type *pkt);
void ipc_router_packet_trim(ipc_router_packet_type **pkt, uint32_t len);
ipc_router_packet_type *ipc_router_packet_dup(const ipc_router_packet_type *pkt);
void ipc_router_packet_free(ipc_router_packet_type **pkt);
/* Copies up to len bytes from the front without consuming them. */
uint32_t ipc_router_packet_copy_out(const ipc_router_packet_type *pkt, void *buf, uint32_t len);
/* Frees of segments whose magic was wrong (tests, debug tools). */
uint32_t ipc_router_packet_bad_frees(void);
/* Packet header operations used by the router and its links: prepend the
 * header in its version's form (0; 5 when it cannot be prepended; 1 for an
 * unknown version), and read it off the front (0, 1, 4, 5). */
int ipc_router_protocol_encode(const ipc_router_header_type *h, ipc_router_packet_type **pkt);
int ipc_router_protocol_decode(ipc_router_packet_type **pkt, ipc_router_header_type *h);

/* ---- client operations ---------------------------------------------------- */
int ipc_router_core_open(ipc_router_client_type *out, uint32_t port_id, ipc_router_rx_cb_type rx_cb,
                         void *rx_cb_data, ipc_router_event_cb_type event_cb, void *event_cb_data);
int ipc_router_core_open_with_options(ipc_router_client_type *out, uint32_t port_id,
                                      ipc_router_rx_cb_type rx_cb, void *rx_cb_data,
                                      ipc_router_event_cb_type event_cb, void *event_cb_data,
                                      const ipc_router_core_options_type *options);
int ipc_router_core_close(ipc_router_client_type handle);
int ipc_router_core_send(ipc_router_client_type handle, const ipc_router_address_type *dest,
                         const void *buf, uint32_t len);
int ipc_router_core_send_to_name(ipc_router_client_type handle, const ipc_router_name_type *name,
                                 const void *buf, uint32_t len);
int ipc_router_core_confirm_rx(ipc_router_client_type handle, const ipc_router_address_type *addr);
int ipc_router_core_reg_server(ipc_router_client_type handle, const ipc_router_name_type *name);
int ipc_router_core_dereg_server(ipc_router_client_type handle, const ipc_router_name_type *name);
int ipc_router_core_find_all_servers(void *unused, const ipc_router_name_type *name,
                                     ipc_router_server_entry_type *servers, uint32_t *num_entries,
                                     uint32_t *num_servers, uint32_t instance_mask);
/* The port id of a handle (its first word). */
uint32_t ipc_router_core_port_id(ipc_router_client_type handle);

/* ---- link side -------------------------------------------------------------- */
typedef struct ipc_router_xport_type ipc_router_xport_type;

typedef struct ipc_router_xal_ops_type {
  int (*xal_open)(void *xport_params, ipc_router_xport_type *xport, void **handle);
  int (*xal_close)(void *handle);
  int (*xal_send)(void *handle, ipc_router_packet_type *pkt);
} ipc_router_xal_ops_type;

extern uint32_t ipc_router_local_node_id;

int ipc_router_core_init(uint32_t local_node);
/* Flags: bits 0-7 mask, 8-9 priority, 12-15 version, 16-31 label id. */
ipc_router_xport_type *ipc_router_xal_start_xport(const ipc_router_xal_ops_type *ops, void *xport_params,
                                                  uint32_t flags, const char *label);
/* Called by the link with every packet it receives (the router takes it). */
void ipc_router_xal_recv(ipc_router_packet_type *pkt, ipc_router_xport_type *xport);
/* The link's HELLO: sends ours on it (0) unless one went already. */
int ipc_router_xal_send_hello(ipc_router_xport_type *xport);
/* The remote side went away: forgets every node and port behind the link
 * (only when a HELLO had been received). */
void ipc_router_xal_down(ipc_router_xport_type *xport);
/* Removes a link from the router (the link adapter's close). */
void ipc_router_xal_remove_xport(ipc_router_xport_type *xport);
/* HELLO flags and version of a link (the adapter and tests). */
int ipc_router_xal_hello_received(const ipc_router_xport_type *xport);
int ipc_router_xal_hello_sent(const ipc_router_xport_type *xport);
void ipc_router_xal_set_hello_sent(ipc_router_xport_type *xport, int sent);
uint32_t ipc_router_xal_version(const ipc_router_xport_type *xport);
/* The first link registered (tests, diagnostics). */
ipc_router_xport_type *ipc_router_xal_first_xport(void);

/* ---- link over G-Link ----------------------------------------------------- */
typedef struct ipc_router_xal_glink_intent_cfg {
  uint32_t size;
  uint32_t count;
} ipc_router_xal_glink_intent_cfg;

typedef struct ipc_router_xal_glink_config_type {
  const char *xport_name;
  const char *remote_ss;
  const char *channel_name;
  uint32_t options;
  uint32_t priority;
  uint32_t stack_size;
  ipc_router_xal_glink_intent_cfg intents[4];
} ipc_router_xal_glink_config_type;

extern const ipc_router_xal_ops_type ipc_router_xal_glink_ops;
int ipc_router_xal_glink_open(void *xport_params, ipc_router_xport_type *xport, void **handle);
int ipc_router_xal_glink_close(void *handle);
int ipc_router_xal_glink_send(void *handle, ipc_router_packet_type *pkt);

/* Socket layer built on the router (ipc_router_socket.h). Its two locks
 * are made once, guarded by a flag word that stays set for the life of the
 * system; the router's start-up entry calls it. */
void ipc_router_locks_init(void);
/* The locks (as above), and the socket lists emptied: a boot that starts
 * over without the router's sockets of an earlier one (tests). */
void ipc_router_socket_init(void);

/* Start-up entry "ipc_router". */
void ipc_router_init(void);

#ifdef __cplusplus
}
#endif
#endif
