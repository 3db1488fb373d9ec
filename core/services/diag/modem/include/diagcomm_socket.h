/*
 * Socket transport of the diagnostic service's modem-side connections: a
 * connection record carried over IPC-router sockets, opened as a server
 * (bound to a service name, answering peers by address) or as a client
 * (connected to the server it looked up), and the receive thread
 * "diagcomm_udp" that polls every open record.
 *
 * Ownership: the caller owns the connection record and keeps it in place
 * from open to close. The receive buffer is the record's (allocated at open
 * when the caller gave none, freed at close). Received bytes stay in the
 * buffer until the consumer takes them (diagcomm_io_socket_take); the
 * thread does not read a record again before that, so a consumer that
 * stops taking leaves the packets queued at the socket, where the router's
 * flow control holds the sender.
 *
 * Lock order: a record's mutex is a leaf (held only to hand the received
 * length between the thread and the consumer); the poll table's mutex is
 * taken alone.
 *
 * Decisions:
 * - A client whose server is not there yet is not waited for: the open
 *   answers DIAGCOMM_SOCKET_PENDING and the record is opened by the receive
 *   thread when the router announces the server (a server notification on
 *   its control socket), so the diagnostic task never blocks on a modem
 *   that has no diagnostic service.
 * - The three modem-side records use service 0x1001: data (server,
 *   instance 2), control (server, instance 0), command (client of
 *   instance 1).
 */
#ifndef DIAGCOMM_SOCKET_H
#define DIAGCOMM_SOCKET_H

#include <stdint.h>

#include "ipc_router_socket.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGCOMM_SOCKET_MAX 6u
#define DIAG_MODEM_SERVICE 0x1001u
#define DIAG_MODEM_INSTANCE_CTRL 0u
#define DIAG_MODEM_INSTANCE_CMD 1u
#define DIAG_MODEM_INSTANCE_DATA 2u
#define DIAGCOMM_SOCKET_SEND_TIMEOUT_MS 5000

/* open results */
#define DIAGCOMM_SOCKET_OK 0
#define DIAGCOMM_SOCKET_FULL (-1)    /* six sockets open already */
#define DIAGCOMM_SOCKET_FAILED (-2)  /* a socket call failed (named in a message) */
#define DIAGCOMM_SOCKET_PENDING (-3) /* client: opened once its server appears */

typedef enum diagcomm_channel_type {
  DIAGCOMM_CHANNEL_CTRL = 0,
  DIAGCOMM_CHANNEL_DATA = 1,
  DIAGCOMM_CHANNEL_CMD = 2,
} diagcomm_channel_type;

typedef struct diagcomm_io_conn diagcomm_io_conn;
/* Called on the receive thread; may take the data or leave it for later. */
typedef void (*diagcomm_io_notify_cb)(diagcomm_io_conn *conn);

struct diagcomm_io_conn {
  diagcomm_channel_type channel;
  uint8_t is_server;
  uint8_t no_rx_timeout;  /* nonzero: no send time-out option is set */
  uint32_t service, instance;
  uint8_t peer[IPCR_ADDR_SIZE]; /* server: the last sender; client: its server */
  int32_t sock;           /* -1 while closed */
  uint8_t open;
  uint8_t connected;
  uint8_t flow_on;
  uint8_t blocked;        /* a send would block; cleared by the resume */
  uint8_t owns_buf;
  uint8_t *buf;
  uint32_t buf_size;
  uint32_t used;          /* received length, guarded by m */
  uint32_t short_sends;
  uint32_t resumes;
  zelt_mutex_t m;
  diagcomm_io_notify_cb data_ready;
  diagcomm_io_notify_cb resumed; /* the record became writable again */
  diagcomm_io_notify_cb opened;  /* a pending client was opened */
};

/* Fills a record for one of the modem-side channels (closed, no buffer). */
void diagcomm_io_socket_conn_init(diagcomm_io_conn *conn, diagcomm_channel_type channel,
                                  uint32_t buf_size);
int diagcomm_io_socket_open(diagcomm_io_conn *conn);
/* Starts the receive thread once (any record with a buffer size). */
int diagcomm_io_socket_start(diagcomm_io_conn *conn);
/* Bytes sent, or a negative router error; a would-block marks the record
 * blocked and turns flow off. */
int32_t diagcomm_io_socket_send(diagcomm_io_conn *conn, const void *data, uint32_t length);
void diagcomm_io_socket_close(diagcomm_io_conn *conn);
/* Tells the record's consumer that received data waits (its data_ready
 * callback, on the receive thread). */
void diagcomm_io_data_ready(diagcomm_io_conn *conn);
/* Copies out and releases what the record received; 0 when nothing. */
uint32_t diagcomm_io_socket_take(diagcomm_io_conn *conn, void *out, uint32_t cap);
/* Sockets in the poll table (tests, status). */
uint32_t diagcomm_io_socket_count(void);
/* Forgets the poll table (each kernel start; the thread is started anew). */
void diagcomm_io_socket_reset(void);

#ifdef __cplusplus
}
#endif
#endif
