// What the AT FTP files share: the session record, the per-instance
// transfer records and the calls between the commands, the handle layer
// and the transfer tasks.
//
// Ownership: the session record is static and touched only on the AT FTP
// task, except that a running transfer task reads its data connection and
// handle (the busy flag keeps other commands off them while it runs) and
// the PDP callback closes the session. A transfer record is allocated by
// atftp_utils_init_sync on the AT task and freed there by
// atftp_utils_deinit_sync; its task only sets the record's state and
// signals.
#pragma once

#include <stdint.h>

#include "ftpc_local_file.h"
#include "ymra_ftpc_utility.h"
#include "ymra_atp.h"
#include "ymra_fota.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "memheap.h"
#include "zelt.h"

#define ATFTP_DATA_NONE 255u
#define ATFTP_PKT_NONE 0u
#define ATFTP_PKT_DONE 1u
#define ATFTP_PKT_OPEN 2u

struct ATFTPParam {
  char host[201];
  char user[201];
  char password[201];
  char pkt_name[201];
  uint8_t mode;
  uint32_t restart;
  uint16_t port;
  uint16_t timeout;
  uint8_t cid;
  uint8_t ip_ignore;
  uint8_t ssl;
  uint8_t ext_off;      /* 1 plain PASV/PORT, 0 EPSV/EPRT */
  uint8_t data_state;   /* #FTPAPPEXT connection: 255 none, 0 open, 1 close after the next block */
  uint8_t view;
  uint32_t rep;         /* 'I' or 'A' */
  uint8_t pkt_state;
  ymra_ftpc_handle ftp;
  ymra_pdp_handle pdp;
  uint8_t ip_version;
  uint32_t pkt_total;   /* buffered download: expected bytes, 0 unknown */
  ftpc_conn *data;
  uint32_t received;
  uint8_t busy;         /* a transfer or #FTPCMD runs */
  uint8_t busy_instance;
  volatile uint8_t pdp_down;  /* the session's context went down */
};

ATFTPParam &atftp_param();

// Transfer kinds.
enum class AtftpWork : uint8_t { Cmd, Download, Upload, File, Ota };

// Event bits between a transfer task and its delegation (kAtftpRoom: the
// port's transmit queue made room, YMRA_ATP_IND_SENT).
constexpr uint32_t kAtftpAck = 1, kAtftpStop = 2, kAtftpError = 4, kAtftpRoom = 8;

// Frees the block *slot holds and clears it: 1 freed, 0 already empty, -1
// no slot. Releasing twice is harmless.
template <typename T>
int32_t utils_free_and_clear(T **slot) {
  if (!slot) return -1;
  if (!*slot) return 0;
  ymra_os_free(*slot);
  *slot = nullptr;
  return 1;
}

// #FTPCMD's exchange: the command texts (first, then the second or null),
// each with the first digit its reply must have, and the step running.
struct atftp_cmd_rec {
  char *cmd[2];
  uint8_t digit[2];
  uint8_t step;
};

struct atftp_sync {
  ymra_atp_handle_t h;
  uint8_t instance;
  AtftpWork work;
  uint8_t progress;        /* file download: print '#' every 4096 bytes */
  volatile uint8_t done;
  volatile uint8_t error;
  volatile uint16_t code;
  uint8_t block[1501];     /* one block towards the host (1500) or the server (1220) */
  volatile uint32_t len;   /* bytes of the block in flight; 0 at the end */
  volatile uint8_t final;  /* the task's last request */
  volatile uint8_t mark;   /* the request is a progress mark */
  uint32_t total;          /* bytes moved */
  uint32_t marks;          /* progress marks printed */
  ftpc_local_file file;    /* #FTPGETF's local file, written beside it */
  atftp_cmd_rec *cmd_rec;  /* #FTPCMD's exchange */
  ymra_fota_writer ota_session; /* #FTPGETOTA: the partition writer */
  uint32_t ota_start;      /* its first partition offset (the resume point) */
  uint32_t ota_size;       /* the file's size on the server */
  zelt_signal_t ev;
  YMRA_OS_TASK_HANDLE task;
  uint32_t timeout_ms;
  YMRA_OS_TMR_HANDLE timer; /* "ATFTP_Timer": the inactivity time-out */
  uint32_t timer_gen;       /* what the timer's expiry writes for this work */
};

// ---- handle layer (atftp_utils.cpp) ---------------------------------------
// Every call on a handle refuses one that is not in the FTP client's list
// (-1); one that is not connected gives 0.
// A new handle with the client's defaults, in the list, into *ref (which
// must be empty): 1; 0 no memory or the list is full; -1 bad reference.
int32_t atftp_utils_ftpc_init(ymra_ftpc_handle *ref, ymra_ftpc_event_cb cb, void *user);
// Options: 0 cid, 2 TLS on with the server's host name (a text), 3 mode,
// 4 time-out in ms (10000..500000), 5 IP ignoring, 6 port, 7 IP version,
// 8 PDP handle. 1 set; 0 a refused value or an unknown option.
int32_t atftp_utils_ftpc_conf(ymra_ftpc_handle h, uint32_t option, intptr_t value);
// 0 connected and logged in; 1 no handle (the list is full), socket,
// greeting or login; 3 name not resolved; 4 AUTH TLS refused; 255 other.
int32_t atftp_utils_open_conn(ATFTPParam &p);
// Resolves, connects, reads the greeting, secures (TLS flag) and logs in
// the handle with the session's host, port and credentials: the results
// of atftp_utils_open_conn. The handle stays allocated either way.
int32_t atftp_utils_connect(ymra_ftpc_handle h, ATFTPParam &p);
// The handle's time-outs and TCP settings on socket s, then the connect:
// 1; 0 with the socket closed.
int32_t atftp_utils_socket_connect(int32_t s, ymra_ftpc_handle h);
// The control connection's TLS callbacks: 1; 0 refused; -1 no connection.
int32_t atftp_utils_ftpc_ssl_init(ftpc_conn *c);
// SSL ID 1's settings that a TLS session needs (reloaded first when the
// secure-socket commands marked them shared): 1 all present, else 0.
int32_t atftp_utils_config_ssl_param(void);
int32_t atftp_utils_ftpc_login(ymra_ftpc_handle h, const char *user, const char *password);
// QUIT (unless skip) and the control connection freed; ftpc_quit's result.
int32_t atftp_utils_ftpc_quit(ymra_ftpc_handle h, uint8_t skip);
// ABOR with a 2-second receive time-out on the control socket; 1 or 0.
int32_t atftp_utils_ftpc_abort(ymra_ftpc_handle h);
// The session's transfer aborted: its data connection let go, then ABOR;
// 1 or 0.
int32_t atftp_utils_download_abort_connection(ATFTPParam &p);
// One command answered 2xx: 1; 0 another answer.
int32_t atftp_utils_ftpc_chdir(ymra_ftpc_handle h, const char *dir);
int32_t atftp_utils_ftpc_dele(ymra_ftpc_handle h, const char *file);
int32_t atftp_utils_ftpc_pwd_verbose(ymra_ftpc_handle h, char *out, uint32_t len);
// TYPE, then SIZE: 1 and the size.
int32_t atftp_utils_ftpc_size(ymra_ftpc_handle h, const char *file, uint32_t *size, char rep);
const char *atftp_utils_ftpc_last_response(ATFTPParam &p);
// Closes the session's data connection slot: 1, 0 failure, -1 none.
int32_t atftp_utils_close_data_connection(ftpc_conn **slot);
// Closes data connections, QUIT unless skip, releases the handle and the
// PDP handle, wipes the password; 1 when every step succeeded.
int32_t atftp_utils_ftpc_close_all(ATFTPParam &p, uint8_t skip);
// The session's handle released and its reference cleared: 1, or 0 when
// the list would not let it go (it is freed all the same).
int32_t atftp_utils_ftpc_deinit(ATFTPParam &p);
int32_t atftp_utils_ftpc_do_deinit(ymra_ftpc_handle h);
// The session's context deactivated and its PDP handle released: 1 when
// the handle went (a failed deactivation is only traced), else 0.
int32_t atftp_utils_pdp_deinit(ATFTPParam &p);
// PDP type (0 IPv4, 2 IPv6, 3 IPv4v6) to the session's IP version (0, 1,
// 2): 1, or 0 for another type.
int32_t atftp_utils_set_pdp_type(uint8_t pdp_type, uint8_t *ip_version);

// ---- transfers (atftp_xfer.cpp) --------------------------------------------
// Each starter runs its work on a task of its own with the instance in its
// data mode; the command stays open and the delegation ends it. 1 started;
// otherwise the command has been ended with +CME ERROR: 618 (what the work
// was given has been let go).
int32_t atftp_utils_exec_cmd(ymra_atp_handle_t h, uint8_t instance, atftp_cmd_rec *cmd);
int32_t atftp_utils_online_data_download(ymra_atp_handle_t h, uint8_t instance);
int32_t atftp_utils_online_data_upload(ymra_atp_handle_t h, uint8_t instance);
// The work owns file from here on (renamed over the local file once the
// download is complete, dropped otherwise).
int32_t atftp_utils_file_download(ymra_atp_handle_t h, uint8_t instance, uint8_t progress, ftpc_local_file *file);
// Writes into the update partition from offset (the resume point) on, of
// a file of size bytes on the server.
int32_t atftp_utils_ota_download(ymra_atp_handle_t h, uint8_t instance, uint8_t progress, uint32_t offset,
                                 uint32_t size);
// Frees the exchange with both texts.
void atftp_utils_free_cmd(atftp_cmd_rec *cmd);
// The instance's work record; null for none or an instance out of range.
atftp_sync *atftp_currentSync(uint8_t instance);
// Restarts the work's "ATFTP_Timer" (stopped first when running): 1, or 0
// when a step fails.
int32_t atftp_startTimer(atftp_sync *r);
// The timer's expiry: marks the instance's work as timed out (643).
void atftp_timerCallBack(uintptr_t arg);
// Ends the instance's task and frees its record: 1, -1 none.
int32_t atftp_utils_deinit_sync(uint8_t instance);
void at_ftp_cmd_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_download_data_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_upload_data_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_download_f_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_download_ota_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
