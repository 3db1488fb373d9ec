/*
 * The acknowledged remote transport (rspcom): carries the packets of the
 * debugger's remote serial protocol between a host debugger and the one
 * client that speaks it here (the remote debug agent), over one byte
 * transport (the serial port of the remote-debug service, rspcom_sio.cpp).
 *
 * Framing: a packet goes out as '$' payload '#' and two lowercase hex
 * digits of the modulo-256 sum of the bytes on the wire; the reserved bytes
 * '$', '#', '}' and '*' are escaped as 0x7D and the byte XOR 0x20. Every
 * reply is preceded by the acknowledgement '+' of the request it answers
 * (not in no-acknowledgement mode; a packet whose answer comes later, as a
 * continue's stop does, is acknowledged at once with rspcom_send_ack, and
 * a packet sent on the target's own initiative carries no '+', so the
 * debugger sees exactly one '+' per packet it sent and does not send it
 * again); a framing or checksum error is answered
 * with '-' and the rest of the bytes received with it are dropped.
 * Received packets are handed to the client without '$', '#' and the
 * checksum; escapes are decoded only in binary packets (first byte 'X').
 *
 * Gate: the whole path exists for the debug agent only, and the agent
 * runs only while "/nv/item_files/debug/agent_enable" holds 1 (default 0:
 * the agent reads and writes module memory, so it is off unless the
 * owner turns it on). The serial transport opens its port only then, so
 * with the setting 0 the port answers nothing.
 *
 * Results: 0 success, -1 bad argument, -2 core missing or not initialised,
 * -3 not connected (transport), -4 out of memory, -5 not enabled, already
 * registered, or unsupported configuration.
 *
 * Logs "RSPCOM_INFO" and "RSPCOM_DBG" (16 KB each); every line starts with
 * a level and an area ("ERR:CORE", "INFO:XPRT", ...), then the source line
 * and the calling thread's identity.
 */
#ifndef RSPCOM_H
#define RSPCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSPCOM_OK 0
#define RSPCOM_EARG (-1)
#define RSPCOM_ENOCORE (-2)
#define RSPCOM_ENOTCONN (-3)
#define RSPCOM_ENOMEM (-4)
#define RSPCOM_EREFUSED (-5)

#define RSPCOM_RX_BUF_DEFAULT 2048u
#define RSPCOM_CFG_NO_ACK 1u
#define RSPCOM_AGENT_ENABLE_FILE "/nv/item_files/debug/agent_enable"

/* 1 when the item file enables the debug agent (its first byte '1' or 1). */
int debug_agent_is_enabled(void);

/* ---- transports ---------------------------------------------------------- */
typedef struct rspcom_xport_handle rspcom_xport_handle;
typedef struct rspcom_xport_ops {
  int (*send_three)(void *ctx, const uint8_t *p1, uint32_t l1, const uint8_t *p2, uint32_t l2,
                    const uint8_t *p3, uint32_t l3);
  int (*send_one)(void *ctx, const uint8_t *p, uint32_t len);
} rspcom_xport_ops;
/* What the core hands back: the transport reports its connection (1 or 0)
 * and delivers received bytes, in any chunks. */
typedef struct rspcom_xport_callbacks {
  void (*conn_state)(rspcom_xport_handle *h, uint8_t state);
  void (*receive)(rspcom_xport_handle *h, const uint8_t *bytes, uint32_t len);
} rspcom_xport_callbacks;
int rspcom_xport_register(const char *name, void *ctx, const rspcom_xport_ops *ops,
                          rspcom_xport_handle **out, rspcom_xport_callbacks *cbs);

/* ---- the client ------------------------------------------------------------ */
typedef struct rspcom_client_handle rspcom_client_handle;
typedef struct rspcom_client_cfg {
  void *ctx;
  const char *name;
  void (*state_cb)(rspcom_client_handle *h, void *ctx, uint8_t state);
  void (*rx_cb)(rspcom_client_handle *h, void *ctx, const uint8_t *packet, uint32_t len);
  uint32_t reserved;     /* not read */
  uint32_t rx_buf_size;  /* the longest payload taken; 0: 2048 */
} rspcom_client_cfg;
int rspcom_client_register(const rspcom_client_cfg *cfg, rspcom_client_handle **out);
int rspcom_send_packet(rspcom_client_handle *h, const uint8_t *payload, uint32_t len);
int rspcom_send_notification(rspcom_client_handle *h, const uint8_t *payload, uint32_t len);
int rspcom_client_config(rspcom_client_handle *h, uint32_t option);
/* The '+' of the last good packet now, when it has not gone out yet. */
int rspcom_send_ack(rspcom_client_handle *h);

/* ---- start-up entries ------------------------------------------------------ */
void rspcom_init(void);      /* "rspcom": the core record, its locks and logs */
void rspcom_xport_sio(void); /* "rspcom_xport_sio": the serial transport, port 0x21D */

/* The logs' newest text (tests). */
uint32_t rspcom_log_read(char *buf, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
