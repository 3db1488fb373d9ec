// What the AT FTP files share: the session record, the per-instance
// transfer records and the calls between the commands, the handle layer
// and the transfer tasks.
//
// Ownership: the session record is static and touched only on the AT FTP
// task, except that a running transfer task reads its data connection and
// handle (the busy flag keeps other commands off them while it runs) and
// the PDP callback closes the session. A transfer record is allocated by
// atftp_start_work on the AT task and freed there by atftp_end_work; its
// task only sets the record's state and signals.
#pragma once

#include <stdint.h>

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

// Event bits between a transfer task and its delegation.
constexpr uint32_t kAtftpAck = 1, kAtftpStop = 2, kAtftpError = 4, kAtftpTimeout = 8;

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
  int fd;                  /* #FTPGETF's local file */
  char *cmd[2];            /* #FTPCMD texts, first then second (or null) */
  uint8_t digit[2];
  uint8_t step;
  ymra_fota_writer ota;     /* #FTPGETOTA: the partition writer */
  uint32_t ota_start;      /* its first partition offset (the resume point) */
  uint32_t ota_size;       /* the file's size on the server */
  zelt_signal_t ev;
  YMRA_OS_TASK_HANDLE task;
  uint32_t timeout_ms;
};

// ---- handle layer (atftp_utils.cpp) ---------------------------------------
// 0 connected and logged in; 1 socket, greeting or login; 2 the handle
// list refused; 3 name not resolved; 4 AUTH TLS refused; 255 other.
int32_t atftp_utils_open_conn(ATFTPParam &p);
// Closes data connections, QUIT unless skip, releases the handle and the
// PDP handle, wipes the password; 1 when every step succeeded.
int32_t atftp_utils_ftpc_close_all(ATFTPParam &p, uint8_t skip);
const char *atftp_utils_ftpc_last_response(ATFTPParam &p);
// ABOR with a 2-second receive time-out on the control socket; 1 or 0.
int32_t atftp_utils_ftpc_abort(ATFTPParam &p);
// Closes the session's data connection slot: 1, 0 failure, -1 none.
int32_t atftp_utils_close_data_connection(ftpc_conn **slot);

// ---- transfers (atftp_xfer.cpp) --------------------------------------------
// Starts the work on its own task with the instance in its data mode; the
// command stays open and the delegation ends it. 1 started; otherwise the
// command has been ended with +CME ERROR: 618.
int32_t atftp_start_work(ymra_atp_handle_t h, uint8_t instance, AtftpWork work, uint8_t progress, int fd,
                         char *cmd1, uint8_t d1, char *cmd2, uint8_t d2);
void at_ftp_cmd_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_download_data_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_upload_data_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_download_f_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
void at_ftp_download_ota_delegation(ymra_atp_handle_t h, uint8_t instance, uint8_t ind, void *data);
// The update-partition download of the instance starts writing at offset
// (the resume point) of a file of size bytes.
void atftp_ota_setup(uint8_t instance, uint32_t offset, uint32_t size);
