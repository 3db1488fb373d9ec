/*
 * The FTP client's connection layer: the connection record (control or
 * data), the reply reader, commands, log-in and quit on a control
 * connection, the data connections in passive, extended passive, active and
 * extended active mode, and the two transfer engines (file and buffer).
 * The module-API operations (ymra_ftpc.h) and the AT FTP session drive it;
 * the AT FTP session also creates its own handle records of the same type
 * and keeps them in the one handle list.
 *
 * Ownership: a control connection and its 8192-byte line buffer are
 * allocated by ftpc_socket_control_set and freed by the handle's quit (or
 * ftpc_close); a data connection (no line buffer) lives from ftpc_access to
 * ftpc_close, linked both ways with its control connection, at most one per
 * control connection. Nothing here takes a lock; a connection belongs to
 * one task at a time, except that ABOR may be written beside a transfer.
 */
#ifndef YMRA_FTPC_UTILITY_H
#define YMRA_FTPC_UTILITY_H

#include <stdint.h>

#include "ymra_ftpc.h"
#include "ymra_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FTPC_DIR_CONTROL 0u
#define FTPC_DIR_READ 1u
#define FTPC_DIR_WRITE 2u
#define FTPC_DIR_APPEND 3u
#define FTPC_DIR_READ_ASCII 4u
#define FTPC_DIR_WRITE_ASCII 5u
#define FTPC_DIR_APPEND_ASCII 6u

#define FTPC_TYPE_NLST 1u
#define FTPC_TYPE_LIST 2u
#define FTPC_TYPE_RETR 3u
#define FTPC_TYPE_STOR 4u
#define FTPC_TYPE_APPE 5u

#define FTPC_LINE_BUFFER_BYTES 8192u
#define FTPC_REPLY_MAX 1024u
#define FTPC_CMD_MAX 1021u
#define FTPC_PATH_MAX 1018u
#define FTPC_CHUNK_BYTES 8192u
#define FTPC_ACCEPT_WAIT_S 30u

typedef struct ftpc_conn ftpc_conn;
typedef int32_t (*ftpc_idle_cb)(ftpc_conn *c, uint32_t bytes, void *arg);

/* External TLS. The parameter record is the secure-socket service's: the
 * AT FTP layer fills it (interface 1, SSL ID 1, client 2, the server's name
 * for the certificate check). The configure callback makes a TLS object
 * that begins with a copy of it; the other callbacks act on that object,
 * and shutdown frees it (also an object whose connect failed). A data
 * connection of a TLS control connection gets an object of its own: the
 * control object's record with the data socket put in. */
typedef struct ftpc_ssl_param {
  uint8_t iface;
  int32_t socket;
  uint8_t ssl_id;
  uint8_t client;
  char host[201];
  void *config;  /* the client's own path (ftpc_tls.cpp): the handle's */
  void *context; /* module-API TLS configuration and context, else null */
} ftpc_ssl_param;

/* The six callbacks, by the id ftpc_ssl_config stores them under. */
#define FTPC_SSL_CB_CONFIG 0u
#define FTPC_SSL_CB_CONNECT 1u
#define FTPC_SSL_CB_WRITE 2u
#define FTPC_SSL_CB_READ 3u
#define FTPC_SSL_CB_SHUTDOWN 4u
#define FTPC_SSL_CB_PENDING 5u

typedef struct ftpc_ssl_cbs {
  int32_t (*config)(ftpc_ssl_param param, void **obj); /* 1 made */
  int32_t (*connect)(void *obj);                       /* 1 handshake done */
  int32_t (*write)(void *obj, const uint8_t *bytes, int32_t len);
  int32_t (*read)(void *obj, uint8_t *bytes, int32_t len); /* 0 closed */
  int32_t (*shutdown)(void *obj);                          /* 1 clean */
  int32_t (*pending)(void *obj);                           /* decrypted bytes held */
} ftpc_ssl_cbs;

/* Any one of the six, as ftpc_ssl_config takes it: converted back to the
 * type of its id when stored. */
typedef void (*ftpc_ssl_cb)(void);

struct ftpc_conn {
  uint8_t *put;
  uint8_t *get;
  int32_t socket;        /* -1 none */
  int32_t available;
  int32_t free_space;
  uint8_t *line;         /* control connections only */
  uint32_t direction;
  ftpc_conn *control;    /* data: its control connection */
  ftpc_conn *data;       /* control: the open data connection */
  uint32_t mode;
  ymra_socket_timeval idle_time;
  ftpc_idle_cb idle_cb;
  void *idle_arg;
  uint32_t bytes;
  uint32_t cb_period;
  uint32_t since_cb;
  int8_t cid;
  uint8_t ip_ignore;
  uint8_t tls;
  uint8_t eof;
  uint32_t tcp_window;
  const YMRA_SOCKET_HOST_ADDR *server;
  ymra_socket_timeval rcv_timeout;
  void *ssl_config;      /* module-API TLS configuration and context for */
  void *ssl_context;     /* AUTH TLS (the handle's, copied in), else null */
  void *ssl_obj;         /* external TLS object while tls is on */
  uint8_t peeked;        /* TLS: 1 when `peek` holds the next byte (ftpc_socket_wait) */
  uint8_t peek;
  uint8_t tls_closed;    /* TLS: the peer's close notification came; reads give 0 */
  uint8_t out_of_step;   /* control: a reply did not come in time (it may still come) */
  ftpc_ssl_cbs ext;      /* external TLS callbacks */
  char last[FTPC_REPLY_MAX];
};

struct ymra_ftpc_handle_s {
  ymra_ftpc_event_cb cb;
  void *user;
  ftpc_conn *control;
  int8_t cid;
  uint8_t ip_ignore;
  uint8_t tls;
  uint16_t port;
  uint8_t connected;
  uint8_t pdp_type;
  void *pdp;
  uint32_t mode;
  YMRA_SOCKET_HOST_ADDR server;
  ymra_socket_timeval timeout;
  void *ssl_config;
  void *ssl_context;
  char server_name[201];
  uint32_t tcp_window;
  /* A transfer of the module API runs on the handle (xfer), and another
   * task asked for its abort (abort_req): both read and written with the
   * atomic builtins, as ymra_ftpc_abort may run beside the transfer. */
  uint8_t xfer;
  uint8_t abort_req;
};

/* The context of one engine run. */
typedef struct ftpc_xfer_ctx {
  ymra_ftpc_handle owner;
  ftpc_conn *control;
  ymra_ftpc_event_cb cb;
  void *user;
  uint8_t type;       /* FTPC_TYPE_* */
  char rep;           /* 'A' or 'I' */
  uint32_t restart;   /* buffer engine: offset of the first RETR */
} ftpc_xfer_ctx;

/* ---- the handle list ------------------------------------------------------ */
/* The one list of the system's FTP handles (two slots, a leaf lock). */
typedef struct ftpc_handle_list ftpc_handle_list;
/* A zeroed handle with the defaults (cid 1, port 21, PASV, 10 s). */
void ftpc_handle_defaults(ymra_ftpc_handle h);
/* Hands out the list: 1, -1 for no place to put it. */
int32_t ftpc_get_handle_list(ftpc_handle_list **out);
/* Handles in the list; the caller holds the list's lock. */
uint32_t ftpc_handle_list_count(const ftpc_handle_list *l);
/* 1 added, 0 the list holds two already, -1 no record. The first handle
 * takes the low-power vote. */
int32_t ftpc_add_to_list(ymra_ftpc_handle h);
/* 1 removed, 0 not in the list. The last handle drops the vote; the
 * record stays the caller's, to free with ftpc_list_free_cb. */
int32_t ftpc_remove_from_list(ymra_ftpc_handle h);
/* Returns a handle record taken out of the list to the module-API pool. */
void ftpc_list_free_cb(void *item);
int32_t ftpc_handle_known(ymra_ftpc_handle h);

/* ---- the low-power vote (ymra_ftpc_if.cpp) ---------------------------------- */
/* Called by the list under its lock. Disable: takes the vote when the list
 * holds exactly one handle (just added), 1; else 0. Enable: drops it when
 * the list holds exactly one handle (about to go), 1; else 0. */
int32_t ymra_ftpc_DisableLPM(ftpc_handle_list *l);
int32_t ymra_ftpc_EnableLPM(ftpc_handle_list *l);

/* ---- control connection ---------------------------------------------------- */
/* Resolves host[:port] on the handle's cid into its server record and makes
 * a TCP socket of that family bound to the cid; 1, 0 failure. *socket_out
 * receives the socket. */
int32_t ymra_ftpc_associate_cid(ymra_ftpc_handle h, const char *host, int32_t *socket_out);
int32_t ftpc_socket_bsd_socket_global_cid(int32_t family, int8_t cid);
int32_t ftpc_configure_socket(int32_t s, uint32_t tcp_window);
int32_t ftpc_set_timeouts(int32_t s, const ymra_socket_timeval *tv);
int32_t ymra_ftpc_socket_connect(const YMRA_SOCKET_HOST_ADDR *server, int32_t s);
int32_t ftpc_socket_control_set(ftpc_conn **out, int32_t s);
/* Copies the handle's settings into its control connection, marks it connected. */
void ftpc_control_adopt(ymra_ftpc_handle h, ftpc_conn *c);
int32_t ftpc_read_line(char *text, int32_t max, ftpc_conn *c);
int32_t ftpc_read_resp(int32_t expected, ftpc_conn *c);
/* The passive replies' parts, from the reply's text: PASV's
 * "(h1,h2,h3,h4,p1,p2)" gives the address bytes (network order, each cut
 * to 8 bits: only the port is used) and the port; EPSV's "(|||port|)" the port. 1, or 0 for a reply without them. */
int32_t ftpc_pasv_reply(const char *reply, uint8_t addr[4], uint16_t *port);
int32_t ftpc_epsv_reply(const char *reply, uint16_t *port);
/* Drains late input, writes the command and reads its reply. A reply that
 * did not come in time leaves the connection out of step: the next command
 * first sends NOOP and skips the replies before NOOP's 200, and fails when
 * they do not come either. */
int32_t ftpc_send_cmd(const char *cmd, int32_t expected, ftpc_conn *c);
void ftpc_flush(ftpc_conn *c);
/* The connection's raw I/O: the plain socket, or its TLS object when TLS
 * is on. Writes go on until all is sent (busy, out-of-buffers and
 * would-block pause 200 ms, at most 300 times): the count, or -1. */
int32_t ftpc_net_write(ftpc_conn *c, const uint8_t *bytes, int32_t len);
int32_t ftpc_net_read(ftpc_conn *c, uint8_t *bytes, int32_t len, int32_t flags);
/* One read or write through the TLS object's callbacks, the path common to
 * the client's own TLS and the AT layer's; a read first hands out the byte
 * a readiness check took. */
int32_t ftpc_net_common_ssl_read(ftpc_conn *c, uint8_t *bytes, int32_t len);
int32_t ftpc_net_common_ssl_write(ftpc_conn *c, const uint8_t *bytes, int32_t len);
int32_t ftpc_login(ftpc_conn *c, const char *user, const char *password);
int32_t ftpc_chdir(ftpc_conn *c, const char *path);
int32_t ftpc_dele(ftpc_conn *c, const char *path);
int32_t ftpc_size(ftpc_conn *c, const char *path, uint32_t *size, char type);
int32_t ftpc_pwd_verbose(ftpc_conn *c, char *out, uint32_t size);
int32_t ftpc_abort(ftpc_conn *c);
/* Sends QUIT (unless skip is 1) and closes the socket; the record stays. */
int32_t ftpc_quit(ftpc_conn *c, uint8_t skip);
/* Frees a control connection's line buffer and record (after ftpc_quit). */
void ftpc_conn_free(ftpc_conn *c);
/* Stores one external TLS callback under its id (FTPC_SSL_CB_*): 1; -1
 * for no connection, no callback or an unknown id. */
int32_t ftpc_ssl_config(ftpc_conn *c, uint32_t id, ftpc_ssl_cb cb);
/* Stores the six callbacks of a table, each under its id: 1, -1 refused. */
int32_t ftpc_ssl_config_all(ftpc_conn *c, const ftpc_ssl_cbs *cbs);
/* Makes the connection's TLS object from param and runs the handshake; the
 * caller turns tls on. 1 secured; 0 (no object is left behind). */
int32_t ftpc_ssl_connect(ftpc_ssl_param param, ftpc_conn *c);
/* Ends a connection's TLS (close notification, object freed); 1 clean. */
int32_t ftpc_ssl_end(ftpc_conn *c);
/* AUTH TLS and the handshake with the connection's module-API TLS
 * configuration and context (ftpc_tls.cpp): 1 secured (also when already);
 * 0 refused, the connection stays as it was; 0 after a failed handshake,
 * the connection ended without QUIT (its socket is gone, the record is the
 * caller's); -1 no connection or no configuration or context. */
int32_t ftpc_auth_tls(ftpc_conn *c);
/* PBSZ 0 then PROT P on a control connection: 1; 0 refused; -1 none. */
int32_t ftpc_send_pbsz_and_prot(ftpc_conn *c);
/* Copies an error text into the control connection's last reply. */
void ftpc_set_last(ftpc_conn *c, const char *text);

/* ---- data connections and transfers ---------------------------------------- */
int32_t ftpc_access(const char *path, uint8_t type, char rep, ftpc_conn *control, ftpc_conn **data,
                    uint32_t restart, uint8_t skip_type);
int32_t ftpc_read(uint8_t *bytes, int32_t max, ftpc_conn *data);
int32_t ftpc_write(const uint8_t *bytes, int32_t len, ftpc_conn *data);
int32_t ftpc_get_pending_data(ftpc_conn *data);
/* Waits at most ms for a connection (data, or control for a late reply)
 * to have something to read: 1 ready, 0 not. The transfer loops wait here
 * before each read, so that an abort or a stalled server is noticed. */
int32_t ftpc_socket_wait(ftpc_conn *c, uint32_t ms);
/* A TLS connection has something to read now: decrypted bytes, a byte or
 * the close notification taken by a read that does not wait (kept for the
 * next ftpc_net_read). 0 for a plain connection or nothing yet. */
int32_t ftpc_tls_ready(ftpc_conn *c);
/* Data connection: closes it and reads the final reply (1 or 0); control: 1. */
int32_t ftpc_close(ftpc_conn **c);
/* Closes a data connection without reading a reply. */
void ftpc_release_data(ftpc_conn **c);
/* The engines end a transfer whose handle (the context's owner) was asked
 * to abort: the data connection is dropped, ABOR sent and both its replies
 * read on the engine's own task, and the transfer reports failure. */
int32_t ftpc_xfer_buffer(YMRA_FTPC_XFER_BUFFER_T *buf, const char *path, ftpc_xfer_ctx *ctx);
int32_t ftpc_xfer_file(YMRA_FTPC_XFER_FILE_T *file, const char *path, ftpc_xfer_ctx *ctx);

/* 1 when the IPv4 address (network order) is a private one (10/8, 172/8,
 * 192.168/16). */
int32_t ftpc_is_private_v4(uint32_t addr);

#ifdef __cplusplus
}
#endif
#endif
