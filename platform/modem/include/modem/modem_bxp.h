/*
 * The modem processor's router node and messaging services (stand-in).
 *
 * The router node (node 0) serves the G-Link channel "IPCRTR": it answers
 * the HELLO exchange, announces the modem's servers with NEW_SERVER,
 * confirms received data with RESUME_TX, and hands data for its ports to
 * the messaging services registered here. Services are tables of message
 * handlers over a service descriptor, encoded with the same element codec
 * as the image. All work runs on the router's own host thread; every call
 * here may be made from any host thread.
 */
#ifndef MODEM_MODEM_BXP_H
#define MODEM_MODEM_BXP_H

#include <stdint.h>

#include "bxp_idl.h"
#include "modem/modem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODEM_ROUTER_NODE 0u
#define MODEM_ROUTER_CHANNEL "IPCRTR"

/* ---- router node ---------------------------------------------------------- */
typedef struct modem_router_config {
  uint32_t intent_size;  /* intents the modem queues on "IPCRTR" */
  uint32_t intent_count; /* 0: withhold intents (flow-control tests) */
  int refuse_intent_req; /* refuse this processor's intent requests */
  int withhold_resume;   /* do not confirm received data with RESUME_TX */
} modem_router_config;

void modem_router_config_default(modem_router_config *c);
/* Applies a configuration; takes effect for the next channel open (intents)
 * or at once (resume). */
void modem_router_configure(const modem_router_config *c);
/* Sends the RESUME_TX messages that were withheld. */
void modem_router_release_resume(void);
/* Queues n intents of the given size on the open channel now. */
int modem_router_grant_intents(uint32_t size, uint32_t n);

int modem_router_hello_received(void);
uint32_t modem_router_tx_version(void); /* 1 until this processor offers 3 */
/* Waits (host time) for this processor's HELLO; 1 when seen. */
int modem_router_wait_hello(int timeout_ms);
/* Waits (host time) until every queued modem output has been written. */
int modem_router_wait_idle(int timeout_ms);

/* Every packet on the channel, as it crossed shared memory: dir 0 received
 * from this processor, 1 sent by the modem. */
typedef void (*modem_router_tap_fn)(int dir, const uint8_t *bytes, uint32_t len, void *ctx);
void modem_router_set_tap(modem_router_tap_fn fn, void *ctx);

/* Writes exact bytes as one packet on the channel (bad-input tests). */
int modem_router_send_raw(const void *bytes, uint32_t len);

/* Ports of the modem node. */
typedef void (*modem_router_rx_fn)(uint32_t port, uint32_t src_node, uint32_t src_port, const uint8_t *data,
                                   uint32_t len, void *ctx);
uint32_t modem_router_open_port(modem_router_rx_fn fn, void *ctx);
int modem_router_send(uint32_t src_port, uint32_t dst_node, uint32_t dst_port, const void *data, uint32_t len);
/* Packets sent to {node, port} that its router has not yet confirmed with
 * RESUME_TX: a sender that honours flow control waits while this reaches
 * the receiver's quota. */
uint32_t modem_router_unconfirmed(uint32_t dst_node, uint32_t dst_port);
/* Closes a port of the modem node; this processor hears REMOVE_CLIENT. */
int modem_router_close_port(uint32_t port);
/* This processor's servers as its router announced them: the address of a
 * server of the service with that instance (MODEM_ROUTER_ANY_INSTANCE: any).
 * 0, or -1 when none is known. */
#define MODEM_ROUTER_ANY_INSTANCE 0xFFFFFFFFu
int modem_router_find_remote(uint32_t service, uint32_t instance, uint32_t *node, uint32_t *port);
/* The same for a server announced with exactly that instance word (the
 * diagnostic service's servers carry no version byte). */
int modem_router_find_remote_exact(uint32_t service, uint32_t instance, uint32_t *node, uint32_t *port);
/* Server announcements to this processor (NEW_SERVER / REMOVE_SERVER). */
int modem_router_announce(uint32_t service, uint32_t instance, uint32_t port);
int modem_router_withdraw(uint32_t service, uint32_t instance, uint32_t port);

/* ---- messaging services ---------------------------------------------------- */
/* A handler fills the response structure and returns 0 to answer, a
 * positive error number to answer with an error response, or
 * MODEM_BXP_HOLD to leave the request unanswered. */
#define MODEM_BXP_HOLD (-1)
typedef int32_t (*modem_bxp_handler_fn)(void *ctx, uint16_t msg_id, const void *req, void *resp);

typedef struct modem_bxp_msg_handler {
  uint16_t msg_id;
  modem_bxp_handler_fn fn;
  /* Non-zero: after a successful answer, an empty indication of the same id
   * goes to every client of the service (a command's completion). */
  int ind_after;
} modem_bxp_msg_handler;

/* A handler of a message the service's descriptor does not describe: it
 * gets the request's elements as they came (TLVs) and returns as above (0
 * answers with the plain result {0, 0}). Answers with data are the
 * handler's own indications (modem_bxp_send_raw_ind_to). */
typedef int32_t (*modem_bxp_raw_fn)(void *ctx, uint16_t msg_id, const uint8_t *tlv, uint32_t len);
typedef struct modem_bxp_raw_handler {
  uint16_t msg_id;
  modem_bxp_raw_fn fn;
} modem_bxp_raw_handler;

typedef struct modem_bxp_service {
  const bxp_idl_service_object *svc;
  uint8_t instance;
  const modem_bxp_msg_handler *handlers;
  uint32_t handler_count;
  void *ctx;
  /* Taken before the decoded handlers, for the same ids too. */
  const modem_bxp_raw_handler *raw_handlers;
  uint32_t raw_handler_count;
} modem_bxp_service;

/* Registers (or re-registers) a service and announces it. 0 or -1. */
int modem_bxp_service_register(const modem_bxp_service *s);
/* The server leaves (REMOVE_SERVER) / comes back (NEW_SERVER). */
int modem_bxp_service_remove(uint32_t service_id);
int modem_bxp_service_restore(uint32_t service_id);
/* Leave every request of the service unanswered (1) or answer again (0). */
void modem_bxp_service_hold(uint32_t service_id, int hold);
/* Spoils the service's next answer to msg_id (bad-input tests): the last TLV cut one
 * byte short, an unknown mandatory TLV added, or 600 bytes of an unknown
 * optional TLV added (an answer longer than the message may be). */
#define MODEM_BXP_GARBLE_NONE 0u
#define MODEM_BXP_GARBLE_TRUNCATE 1u
#define MODEM_BXP_GARBLE_UNKNOWN_TLV 2u
#define MODEM_BXP_GARBLE_OVERSIZE 3u
void modem_bxp_service_garble_next(uint32_t service_id, uint16_t msg_id, uint32_t kind);
/* Answers that many more requests of the service, then holds the rest. */
void modem_bxp_service_hold_after(uint32_t service_id, uint32_t answered);
/* Sends an indication to every client that has talked to the service. */
int modem_bxp_send_ind(uint32_t service_id, uint16_t msg_id, const void *ind);
/* Inside a handler: the router address of the client being answered. */
void modem_bxp_current_client(uint32_t *node, uint32_t *port);
/* Sends an indication to one client (an address a handler saw). */
int modem_bxp_send_ind_to(uint32_t service_id, uint32_t node, uint32_t port, uint16_t msg_id, const void *ind);
/* Sends an indication made of exact element bytes (TLVs) to one client. */
int modem_bxp_send_raw_ind_to(uint32_t service_id, uint32_t node, uint32_t port, uint16_t msg_id,
                              const uint8_t *tlv, uint32_t len);
uint32_t modem_bxp_requests_seen(uint32_t service_id);
/* Requests of one message id a service received (other clients' traffic to
 * the same service does not count). */
uint32_t modem_bxp_message_requests_seen(uint32_t service_id, uint16_t msg_id);
/* The module maker's service: line reports (message 11) received, and the
 * last level reported for a line (0 the clear-to-send input, 1 DTR), -1
 * before the first. */
uint32_t modem_mkr_line_reports(void);
/* Size, read and write requests the maker's service received for one item
 * number, held ones included (other items' traffic does not count). */
uint32_t modem_mkr_nv_item_requests(uint32_t item);
/* The maker's service answers `answered` more size, read and write requests
 * for item, then leaves every later one for it unanswered (other items and
 * other messages go on); item 0 ends the hold. */
void modem_mkr_nv_hold_after(uint32_t item, uint32_t answered);
/* The data-port service: a port's state (0 closed, 1 open, 3 held; 0 for
 * a port the service does not know) and the modem setting it itself. */
uint8_t modem_dport_state(uint32_t port);
void modem_dport_set_state(uint32_t port, uint8_t state);
int32_t modem_mkr_line_level(uint32_t line);
/* Told when a client of this processor goes away (its router sent
 * REMOVE_CLIENT); it leaves every service's client list first. Called on
 * the router thread with the registry's lock held: a listener may take the
 * state record's lock and must not send. At most 8 listeners. */
typedef void (*modem_bxp_client_gone_fn)(uint32_t node, uint32_t port);
void modem_bxp_add_client_gone(modem_bxp_client_gone_fn fn);
/* The router's side: a client of this processor left. */
void modem_bxp_client_removed(uint32_t node, uint32_t port);
/* The link to the other processor opened afresh (that processor booted):
 * every client not on own_node left, as if each had been removed. */
void modem_bxp_remote_clients_removed(uint32_t own_node);
uint32_t modem_bxp_service_port(uint32_t service_id);

/* ---- clients of this processor's services ----------------------------------- */
/* A client is one port of the modem node talking to one service that this
 * processor hosts (found through the servers its router announced). Calls
 * wait in host time; indications are kept until taken. */
typedef struct modem_bxp_client modem_bxp_client;
typedef struct modem_bxp_reply {
  uint16_t result; /* the response's result TLV */
  uint16_t error;
} modem_bxp_reply;
/* Opens a client of the service (instance as announced, or
 * MODEM_ROUTER_ANY_INSTANCE); null when the router node is not running. */
modem_bxp_client *modem_bxp_client_open(const bxp_idl_service_object *svc, uint32_t instance);
/* Closes the port (this processor hears REMOVE_CLIENT) and frees it. */
void modem_bxp_client_close(modem_bxp_client *c);
/* Sends request msg_id (req: its C structure, null for an empty body) and
 * waits for the response: the result TLV in reply and, when the
 * descriptor knows the message and resp is given, the decoded response.
 * 0 answered, -1 no server or bad arguments, -2 not sent, -3 no answer in
 * timeout_ms. */
int modem_bxp_client_call(modem_bxp_client *c, uint16_t msg_id, const void *req, void *resp, uint32_t resp_size,
                          int timeout_ms, modem_bxp_reply *reply);
/* Called on the router thread for each indication as it arrives (null:
 * none); it must not call back into the client. */
typedef void (*modem_bxp_client_ind_fn)(modem_bxp_client *c, uint16_t msg_id, void *ctx);
void modem_bxp_client_set_ind_fn(modem_bxp_client *c, modem_bxp_client_ind_fn fn, void *ctx);
/* Indications received so far (all ids, or msg_id only with only_id). */
uint32_t modem_bxp_client_indications(modem_bxp_client *c, int only_id, uint16_t msg_id);
/* Waits (host time) until count indications of msg_id have arrived; 1 when
 * they have. */
int modem_bxp_client_wait_indications(modem_bxp_client *c, uint16_t msg_id, uint32_t count, int timeout_ms);
/* Takes every indication received so far, in order of arrival, into ids
 * (at most max entries); the count taken. */
uint32_t modem_bxp_client_take_indications(modem_bxp_client *c, uint16_t *ids, uint32_t max);

/* The remote-SIM service's wait (host time) for the card's answer to each
 * command APDU before the command ends as unanswered; 10000 ms unless set. */
void modem_rsim_set_answer_timeout(uint32_t ms);

/* The modem's own services (identity and others) are rows of its service
 * table and start with modem_start; they answer from the modem's state
 * record. */

#ifdef __cplusplus
}
#endif
#endif
