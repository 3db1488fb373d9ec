/*
 * The FTP client of the module API: at most two handles in the whole
 * system (application modules and the AT FTP session together), each one
 * control connection at a time over a PDP context, transfers to and from
 * local files or the caller's buffers. Every operation runs to its end in
 * the calling task; progress reaches the handle's event callback while the
 * call runs. The client has no task, queue or lock of its own: the handle
 * list's lock is the only one, a leaf.
 *
 * Results: 1 success; 0 a protocol, socket or value failure; -1 a bad
 * argument, a handle that is not in the list or a missing control
 * connection.
 *
 * Decisions:
 *  - Control replies are bounded: the control socket takes the handle's
 *    time-out (10 s by default, option 4) as its receive time-out, so a
 *    silent server ends the call with 0 instead of holding it.
 *  - A passive reply's address is never obeyed: the data connection goes
 *    to the control connection's server with the reply's port; a reply
 *    naming another host is traced and its address ignored (so a server
 *    cannot point the module at a third host). The IP-ignore option is
 *    kept and shown; with this rule it changes nothing.
 *  - No password reaches a trace: USER/PASS lines are never traced, and a
 *    refused PASS traces the server's reply only.
 *  - The low-power vote: ymra_ftpc_DisableLPM issues 1 on
 *    "/core/cpu/latency" as "FTPC_client" with the first handle and
 *    ymra_ftpc_EnableLPM completes it with the last; the votes taken are
 *    also counted (ymra_ftpc_lpm_votes).
 */
#ifndef YMRA_FTPC_H
#define YMRA_FTPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_FTPC_HANDLES_MAX 2u
#define YMRA_FTPC_USER_MAX 57u
#define YMRA_FTPC_TIMEOUT_MIN_MS 10000u
#define YMRA_FTPC_TIMEOUT_MAX_MS 500000u

/* Data-connection modes. */
#define FTPC_MODE_PASV 1u
#define FTPC_MODE_PORT 2u
#define FTPC_MODE_EPSV 5u
#define FTPC_MODE_EPRT 6u

/* Options of ymra_ftpc_conf. */
#define YMRA_FTPC_OPT_CID_SET 0u
#define YMRA_FTPC_OPT_CID_GET 1u
#define YMRA_FTPC_OPT_SSL 2u
#define YMRA_FTPC_OPT_CONN_MODE 3u
#define YMRA_FTPC_OPT_TIMEOUT 4u
#define YMRA_FTPC_OPT_IP_IGNORE 5u
#define YMRA_FTPC_OPT_PORT 6u
#define YMRA_FTPC_OPT_PDP_TYPE 7u
#define YMRA_FTPC_OPT_PDP_HANDLE 8u
#define YMRA_FTPC_OPT_TCP_WINDOW 9u

/* Transfer events: (handle, event, size, payload, user data). */
#define YMRA_FTPC_EV_DOWNLOAD_START 1u
#define YMRA_FTPC_EV_DOWNLOAD_DATA 2u
#define YMRA_FTPC_EV_DOWNLOAD_END 3u
#define YMRA_FTPC_EV_UPLOAD_START 4u
#define YMRA_FTPC_EV_UPLOAD_DATA 5u
#define YMRA_FTPC_EV_UPLOAD_END 6u

#define YMRA_FTPC_XFER_FILE 0u
#define YMRA_FTPC_XFER_BUFFER 1u

typedef struct ymra_ftpc_handle_s *ymra_ftpc_handle;
typedef void (*ymra_ftpc_event_cb)(ymra_ftpc_handle h, uint32_t event, uint16_t size, void *payload, void *user);

typedef struct YMRA_FTPC_XFER_FILE_T {
  const char *path;   /* local file; null: downloads go to the standard output stream */
  uint32_t size;      /* expected size of a download, 0 unknown */
} YMRA_FTPC_XFER_FILE_T;

typedef struct YMRA_FTPC_XFER_BUFFER_T {
  uint8_t *data;
  uint32_t length;    /* bytes per read / bytes to send per write */
  uint32_t total;     /* bytes expected / to send, 0 until the server or the caller ends */
} YMRA_FTPC_XFER_BUFFER_T;

typedef struct YMRA_FTPC_XFER_T {
  uint32_t kind;      /* YMRA_FTPC_XFER_FILE or YMRA_FTPC_XFER_BUFFER */
  union {
    YMRA_FTPC_XFER_FILE_T file;
    YMRA_FTPC_XFER_BUFFER_T buffer;
  } u;
} YMRA_FTPC_XFER_T;

int32_t ymra_ftpc_init(ymra_ftpc_handle *out, ymra_ftpc_event_cb cb, void *user);
int32_t ymra_ftpc_deinit(ymra_ftpc_handle h);
/* Option values: (option, value) or, for option 2, (2, config, context). */
int32_t ymra_ftpc_conf(ymra_ftpc_handle h, uint32_t count, uint32_t option, uintptr_t value, uintptr_t value2);
int32_t ymra_ftpc_connect(ymra_ftpc_handle h, const char *host);
int32_t ymra_ftpc_login(ymra_ftpc_handle h, const char *user, const char *password);
int32_t ymra_ftpc_quit(ymra_ftpc_handle h, uint8_t skip_quit);
/* AUTH TLS and the handshake with the handle's TLS configuration and
 * context (option 2): 1 secured (also when already), 0 refused or failed
 * (a failed handshake ends the control connection), -1 not connected or no
 * configuration. Then PBSZ 0 and PROT P: 1, 0 refused, -1 not connected. */
int32_t ymra_ftpc_auth_tls(ymra_ftpc_handle h);
int32_t ymra_ftpc_send_pbsz_prot_pair(ymra_ftpc_handle h);
int32_t ymra_ftpc_chdir(ymra_ftpc_handle h, const char *path);
int32_t ymra_ftpc_cdup(ymra_ftpc_handle h);
int32_t ymra_ftpc_mkdir(ymra_ftpc_handle h, const char *path);
int32_t ymra_ftpc_rmdir(ymra_ftpc_handle h, const char *path);
int32_t ymra_ftpc_dele(ymra_ftpc_handle h, const char *path);
int32_t ymra_ftpc_rename(ymra_ftpc_handle h, const char *from, const char *to);
int32_t ymra_ftpc_mod_date(ymra_ftpc_handle h, const char *path, char *out, uint32_t size);
int32_t ymra_ftpc_size(ymra_ftpc_handle h, const char *path, uint32_t *size, char type);
int32_t ymra_ftpc_pwd(ymra_ftpc_handle h, char *out, uint32_t size);
int32_t ymra_ftpc_pwd_verbose(ymra_ftpc_handle h, char *out);
/* ABOR and its replies (1, 0 refused). Beside a running transfer of the
 * handle (another task) it only asks that transfer to end: 1 at once; the
 * transfer drops its data connection, sends ABOR, reads both replies on
 * its own task and reports 0. */
int32_t ymra_ftpc_abort(ymra_ftpc_handle h);
const char *ymra_ftpc_last_response(ymra_ftpc_handle h);
int32_t ymra_ftpc_get(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *target, const char *remote, char type);
int32_t ymra_ftpc_put(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *target, const char *remote, char type);
int32_t ymra_ftpc_append(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *target, const char *remote, char type);
int32_t ymra_ftpc_list(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *target, const char *remote, char type);
int32_t ymra_ftpc_nlst(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *target, const char *remote);
/* Release of a stopped application's handle: 11 none, 16 deinit failed, 0. */
int32_t ymra_ftpc_release_handle(ymra_ftpc_handle h);

/* Registers router module 36, the client for application modules. */
int32_t ymra_ftpc_api_register(void);

/* Handles alive now and votes taken so far (the low-power vote's stand-in). */
uint32_t ymra_ftpc_handle_count(void);
uint32_t ymra_ftpc_lpm_votes(void);

#ifdef __cplusplus
}
#endif
#endif
