/*
 * The FTP client for application modules (router module id 36): a handle
 * counts against the client's two handles of the whole module (the AT FTP
 * session holds one while open). Every call takes the router's generic
 * request record (ymra_svc_api.h) and runs to its end in the firmware; a
 * handle is the application's own and is released when it stops.
 *
 *   0 open      buffer = the event handler (in the module's code) or null
 *               for no events, value = a word handed back with every
 *               event; value: the handle
 *   1 close     (quits first when still connected); refused while another
 *               call runs on the handle
 *   2 option    value = option (0 cid, 3 mode, 4 time-out in ms, 5 IP
 *               ignoring, 6 port, 7 IP version, 9 TCP window), value2 = its value;
 *               option 2 (TLS): handle = the FTP handle, value2 = a TLS
 *               configuration and length = a TLS context of module 6
 *               (ymra_net_api.h), both the application's own
 *   3 connect   buffer/length = "host[:port]"
 *   4 login     buffer/length = "user" NUL "password"
 *   5 quit
 *   6 cwd, 7 delete, 8 mkdir, 9 rmdir   buffer/length = the remote path
 *  10 size      buffer/length = the path, value = 'I' or 'A'; value: the size
 *  11 pwd       buffer/length receives the directory (terminated)
 *  12 get       buffer/length receives the file; value = 'I' or 'A',
 *               value2 = bytes of the remote name at the buffer's start
 *               (the name is overwritten); value: bytes received.
 *               A binary file whose SIZE is larger than the buffer is
 *               refused (-1) before any byte moves; a file that outgrows
 *               the buffer anyway fails (0)
 *  13 get file  buffer/length = "remote" NUL "/local/path"; the local path
 *               must be one the file API lets the module write; value2 = 0
 *               the file (value = 'I' or 'A'), 1 the listing (LIST) of the
 *               remote path, 2 its names (NLST; the remote path may be
 *               empty for both); value: bytes the local file holds
 *  14 put       value2 = 0: buffer/length = the name NUL then the bytes to
 *               store; value2 = 1: buffer/length = "remote" NUL
 *               "/local/path", a module file the file API lets it read;
 *               value = 'I' or 'A'; value: bytes sent
 *  15 list      as get, with the path (may be empty) at the buffer's start
 *  16 secure    AUTH TLS and the handshake with option 2's configuration
 *               and context, then PBSZ 0 and PROT P: every later data
 *               connection makes its own handshake with them. A failed
 *               handshake ends the connection. The configuration decides
 *               how the server is checked; deleting it or the context
 *               while the handle uses them refuses the next transfer (-1).
 *  17 cdup
 *  18 rename    buffer/length = "old" NUL "new"
 *  19 mdtm      the path at the buffer's start (value2 bytes); the server's
 *               time text ("YYYYMMDDhhmmss") replaces it, terminated;
 *               value: its bytes
 *  20 abort     while a transfer of the handle runs (called from another of
 *               the module's threads or from its event handler): asks it to
 *               end, 1; the transfer drops its data connection, sends ABOR,
 *               reads both replies and answers 0. Without a transfer: ABOR
 *               on the control connection. -1 while another call runs.
 *  21 last response  buffer/length receives the last reply line (terminated)
 *  22 pwd verbose    buffer/length receives the whole PWD reply line
 *  23 append    as put, with APPE
 *  24 nlst      as list, the names only
 * Texts a call writes back come without their line end, terminated and
 * cut to the buffer.
 *
 * Events reach the open's handler on the module's callback thread as
 * (handle, event, bytes, word, so far): 1 download start, 2 download data,
 * 3 download end, 4 upload start, 5 upload data, 6 upload end. `bytes` is
 * what a data event covers (data events gather at least 4096 bytes each,
 * the last one before the end the rest), `so far` the transfer's bytes up
 * to it (at an end: all of them). Events come in order; none follows
 * close or the module's stop.
 *
 * Results: the client's 1 done, 0 failed, -1 refused; the control
 * connection waits at most the handle's time-out (10 s by default) for a
 * reply.
 */
#ifndef YMRA_FTPC_API_H
#define YMRA_FTPC_API_H

#include <stdint.h>

#include "ymra_svc_api.h"

#define YMRA_FTPC_MODULE_ID 36u

#define YMRA_FTPC_REQ_OPEN 0u
#define YMRA_FTPC_REQ_CLOSE 1u
#define YMRA_FTPC_REQ_OPTION 2u
#define YMRA_FTPC_REQ_CONNECT 3u
#define YMRA_FTPC_REQ_LOGIN 4u
#define YMRA_FTPC_REQ_QUIT 5u
#define YMRA_FTPC_REQ_CWD 6u
#define YMRA_FTPC_REQ_DELETE 7u
#define YMRA_FTPC_REQ_MKDIR 8u
#define YMRA_FTPC_REQ_RMDIR 9u
#define YMRA_FTPC_REQ_SIZE 10u
#define YMRA_FTPC_REQ_PWD 11u
#define YMRA_FTPC_REQ_GET 12u
#define YMRA_FTPC_REQ_GET_FILE 13u
#define YMRA_FTPC_REQ_PUT 14u
#define YMRA_FTPC_REQ_LIST 15u
#define YMRA_FTPC_REQ_SECURE 16u
#define YMRA_FTPC_REQ_CDUP 17u
#define YMRA_FTPC_REQ_RENAME 18u
#define YMRA_FTPC_REQ_MDTM 19u
#define YMRA_FTPC_REQ_ABORT 20u
#define YMRA_FTPC_REQ_LAST_RESPONSE 21u
#define YMRA_FTPC_REQ_PWD_VERBOSE 22u
#define YMRA_FTPC_REQ_APPEND 23u
#define YMRA_FTPC_REQ_NLST 24u
#define YMRA_FTPC_REQ_LAST YMRA_FTPC_REQ_NLST
/* value2 of get file, and of put and append. */
#define YMRA_FTPC_GET_FILE_RETR 0u
#define YMRA_FTPC_GET_FILE_LIST 1u
#define YMRA_FTPC_GET_FILE_NAMES 2u
#define YMRA_FTPC_UPLOAD_BYTES 0u
#define YMRA_FTPC_UPLOAD_FILE 1u
/* Events. */
#define YMRA_FTPC_API_EV_DOWNLOAD_START 1u
#define YMRA_FTPC_API_EV_DOWNLOAD_DATA 2u
#define YMRA_FTPC_API_EV_DOWNLOAD_END 3u
#define YMRA_FTPC_API_EV_UPLOAD_START 4u
#define YMRA_FTPC_API_EV_UPLOAD_DATA 5u
#define YMRA_FTPC_API_EV_UPLOAD_END 6u
typedef void (*ymra_ftpc_api_handler)(uintptr_t handle, uintptr_t event, uintptr_t bytes, uintptr_t word,
                                      uintptr_t so_far, uintptr_t w5, uintptr_t w6, uintptr_t w7);
#define YMRA_FTPC_OPT_TLS 2u
#define YMRA_FTPC_API_BUFFER_MAX (1024u * 1024u)

#endif
