/*
 * Rmnet control bridge: relays a USB host's control messages between the
 * host's control port 0x307 and the modem's control channel "DATA40_CNTL"
 * (port 0x432). The modem side is open only while the host holds DTR, and
 * then the modem's port mapper binds the channel to the host's USB data
 * end point. Wireless-data (0x01) and data-format (0x1A) messages have
 * their end-point elements rewritten on the way: the modem always sees the
 * end point the USB function reported, the host the one it named itself.
 * Everything runs in "ryx_task", fed by a command queue; the port map's
 * service 5 on device 11 opens and closes the host port.
 *
 * Message framing (little-endian words): byte 0 marker 0x01, 1-2 the
 * length of what follows byte 0, 4 the service type, 9-10 the message id,
 * 11-12 the length of the elements, which begin at byte 13 and are
 * {u8 type, u16 length, value}.
 *
 * Decisions:
 *  - A message under 13 bytes, one without the marker, one whose header
 *    length passes the packet or whose elements pass that length, and one
 *    over 8 KiB is dropped and counted (short, overlong, bad). A message
 *    spread over several memory items is read whole (at most 8 KiB) before
 *    it is examined; a rewrite is written back over the same bytes.
 *  - At most RYX_CMD_QUEUE_MAX host or modem messages wait in the command
 *    queue; a further one is dropped and counted in drop_count, as is one
 *    that finds the modem queue above its high mark. A command record that
 *    cannot be allocated is logged and counted, never a stop.
 *  - End-point elements: data-format 0x20 element 0x17, data-format 0x21,
 *    0x2B, 0x2C and wireless-data 0xA2 element 0x10 (requests);
 *    wireless-data 0x20 element 0x3B and 0xA4 element 0x10 (answers). An
 *    end point is 8 bytes {u32 type, u32 interface id}. The 0xA4 list is
 *    {u8 count, count entries of 9 bytes: u32 type, u32 interface id,
 *    u8 link}, at most RYX_BOUND_PORTS_MAX entries. Elements that do not
 *    tile the body, or an end point or list of another size, are a decode
 *    failure: the message is dropped and counted as bad.
 *  - When the port mapper's client cannot be created after its ten
 *    attempts, the notifier stays registered, so the service's next
 *    appearance tries again. When the client is made while the host holds
 *    DTR, the modem side opens then (the DTR change found no client). When the port mapper refuses the binding, the
 *    modem side stays closed; the host message that asked for it is
 *    dropped (drop_count) and the next one tries again.
 *  - A host port found in Ethernet mode goes to the access point (the
 *    handler set by ryx_set_ecm_port_handler gets its stream) and is the
 *    access point's from then on: the bridge registers no DTR callback on
 *    it, never opens the modem side for it, and frees what arrives on it,
 *    counting it in ecm_count. The port map's close still closes the
 *    stream.
 *  - A DTR assert that arrives while the modem side is still closing is
 *    acted on when the close completes; a host message that arrives then
 *    is dropped and counted in drop_count (there is no stream to send on).
 */
#ifndef RYX_H
#define RYX_H

#include <stdint.h>

#include "ryx_bridge.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RYX_MSG_HEADER_BYTES 13u
#define RYX_MSG_MAX_BYTES 8192u
#define RYX_CMD_QUEUE_MAX 64u
#define RYX_BOUND_PORTS_MAX 50u
#define RYX_BOUND_PORT_ENTRY_BYTES 9u
#define RYX_SIG_CMD 0x1u
#define RYX_RDM_SERVICE 5
#define RYX_RDM_DEVICE 11u
#define RYX_MODEM_CHANNEL_NAME "DATA40_CNTL"

/* Service types and message ids with end points. */
#define RYX_SVC_WDS 0x01u
#define RYX_SVC_WDA 0x1Au
#define RYX_WDA_SET_FORMAT 0x20u
#define RYX_WDA_GET_FORMAT 0x21u
#define RYX_WDA_MSG_2B 0x2Bu
#define RYX_WDA_MSG_2C 0x2Cu
#define RYX_WDS_START 0x20u
#define RYX_WDS_BIND_MUX 0xA2u
#define RYX_WDS_BOUND_PORTS 0xA4u

/* Commands (ids 0..10; 8 is posted by nothing). */
enum {
  RYX_CMD_DPM_UP = 0,
  RYX_CMD_DTR = 1,
  RYX_CMD_RX = 2,
  RYX_CMD_PERIPH_LOW = 3,
  RYX_CMD_PERIPH_HIGH = 4,
  RYX_CMD_MODEM_LOW = 5,
  RYX_CMD_MODEM_HIGH = 6,
  RYX_CMD_MODEM_CLOSED = 7,
  RYX_CMD_PORT_OPEN = 9,
  RYX_CMD_PORT_CLOSE = 10,
  RYX_CMD_ECM_PORT_UP = 38, /* the host port runs in Ethernet mode */
};

/* Start-up init function "ryx": the context, the command queue, the port
 * map's callbacks for service 5. */
void ryx_init(void);
/* Start-up task "ryx_task". */
void ryx_task(uintptr_t arg);
/* The bridge's context (tests, diagnostics). */
ryx_ctx *ryx_get_ctx(void);
/* Posts a command (any context); what the port callbacks call. */
void ryx_post(uint32_t cmd, int16_t stream, dsm_item_type *packet);
/* Commands waiting in the queue. */
uint32_t ryx_queued(void);

/* Who takes a host port the bridge finds in Ethernet mode (the mobile
 * access point, set by the image; kept across ryx_init); called in
 * "ryx_task" with the port's stream. Without one the port stays unbridged
 * and unserved. */
typedef void (*ryx_ecm_port_fn)(int16_t stream);
void ryx_set_ecm_port_handler(ryx_ecm_port_fn fn);

/* The modules' init calls: keep the context; 0, or 4 for a null one. */
uint32_t ryx_rewrite_init(ryx_ctx *ctx);
uint32_t ryx_dpm_init(ryx_ctx *ctx);

/* End-point rewriting over a message's elements (body, its length, the
 * message id), in place; 0 done or nothing to do, -1 decode failure. */
int ryx_rewrite_request(uint8_t *body, uint32_t len, uint16_t msg_id);      /* data format, to the modem */
int ryx_rewrite_wds_request(uint8_t *body, uint32_t len, uint16_t msg_id);  /* wireless data, to the modem */
int ryx_rewrite_wds_response(uint8_t *body, uint32_t len, uint16_t msg_id); /* wireless data, to the host */

/* The port mapper's client. */
int ryx_dpm_start(ryx_ctx *ctx);
int ryx_dpm_client_create(void);
int ryx_dpm_open(void);
int ryx_dpm_close(void);

#ifdef __cplusplus
}
#endif
#endif
