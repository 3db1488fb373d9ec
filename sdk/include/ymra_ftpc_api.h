/*
 * The FTP client for application modules (router module id 36): a handle
 * counts against the client's two handles of the whole module (the AT FTP
 * session holds one while open). Every call takes the router's generic
 * request record (ymra_svc_api.h) and runs to its end in the firmware; a
 * handle is the application's own and is released when it stops.
 *
 *   0 open      value: the handle
 *   1 close     (quits first when still connected)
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
 *               passes the file API's checks; value: bytes written
 *  14 put       buffer/length = the name NUL then the bytes to store
 *  15 list      as get, with the path (may be empty) at the buffer's start
 *  16 secure    AUTH TLS and the handshake with option 2's configuration
 *               and context, then PBSZ 0 and PROT P: every later data
 *               connection makes its own handshake with them. A failed
 *               handshake ends the connection. The configuration decides
 *               how the server is checked; deleting it or the context
 *               while the handle uses them refuses the next transfer (-1).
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
#define YMRA_FTPC_OPT_TLS 2u
#define YMRA_FTPC_API_BUFFER_MAX (1024u * 1024u)

#endif
