/*
 * The platform socket API: what everything outside the IP stack uses to
 * talk through TCP, UDP, raw IP and non-IP data sockets.
 *
 * Every call names a socket by its handle: a random positive 32-bit value,
 * unique among open sockets, valid from plix_socket/plix_accept until
 * plix_socketclose. Results: 1 for an argument refused before the socket
 * is touched; -1 for a handle that matches no open socket, or a failed call
 * whose reason plix_errno gives; 0 or a count for success. Calls block
 * unless the socket is non-blocking (option 0x1014/0x1016) or the flags
 * carry PLIX_MSG_DONTWAIT; any task may call them.
 *
 * Address records: 16 bytes for IPv4, 28 for IPv6 (ports and addresses in
 * network order).
 *
 * Select: the caller's set holds up to 16 sockets (68 bytes); the stack's
 * working set up to 150 (604 bytes). The kernel-call layer passes working
 * sets it prepared itself through plix_select_ws and the plix_ws_* calls.
 * A select borrows the wake signals of its sockets; two selects on the
 * same socket at once are not supported (the second one's signal wins).
 */
#ifndef PLIX_SOCKET_H
#define PLIX_SOCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_AF_INET 2
#define PLIX_AF_INET6 3
#define PLIX_AF_NONIP 11
#define PLIX_SOCK_STREAM 1
#define PLIX_SOCK_DGRAM 2
#define PLIX_SOCK_RAW 3
#define PLIX_SOCK_NONIP 4

/* Flags of send and receive. */
#define PLIX_MSG_OOB 0x1
#define PLIX_MSG_PEEK 0x2
#define PLIX_MSG_DONTROUTE 0x4
#define PLIX_MSG_DONTWAIT 0x20
#define PLIX_MSG_ZEROCOPY 0x1000 /* data is a pkt_buf the stack takes over */

/* Levels: 1 the IP level; any other value the socket, multicast and TCP
 * options. */
#define PLIX_SOL_IP 1
#define PLIX_SOL_SOCKET 0xFFFF
#define PLIX_IPPROTO_TCP 6

typedef struct plix_sockaddr_in {
  uint16_t family; /* 2 */
  uint16_t port;   /* network order */
  uint32_t addr;   /* network order */
  uint8_t zero[8];
} plix_sockaddr_in;

typedef struct plix_sockaddr_in6 {
  uint16_t family; /* 3 */
  uint16_t port;   /* network order */
  uint32_t flowinfo;
  uint8_t addr[16];
  uint32_t scope_id;
} plix_sockaddr_in6;

typedef struct plix_linger {
  int32_t on;
  int32_t seconds;
} plix_linger;

typedef struct plix_timeval {
  int32_t sec;
  int32_t usec;
} plix_timeval;

#define PLIX_FD_SETSIZE 16
#define PLIX_WS_SETSIZE 150
typedef struct plix_fd_set_t {
  uint32_t count;
  uint32_t fd[PLIX_FD_SETSIZE]; /* opaque: the stack's references */
} plix_fd_set_t;
/* The stack's working set (604 bytes). */
typedef struct plix_ws_set_t {
  uint32_t count;
  uint32_t fd[PLIX_WS_SETSIZE];
} plix_ws_set_t;

int32_t plix_socket(int32_t family, int32_t type, int32_t protocol);
int32_t plix_bind(int32_t handle, const void *address, int32_t length);
int32_t plix_listen(int32_t handle, int32_t backlog);
int32_t plix_accept(int32_t handle, void *address, int32_t *length);
int32_t plix_connect(int32_t handle, const void *address, int32_t length);
int32_t plix_setsockopt(int32_t handle, int32_t level, int32_t name, const void *value,
                        int32_t length);
int32_t plix_getsockopt(int32_t handle, int32_t level, int32_t name, void *value,
                        int32_t *length);
int32_t plix_socketclose(int32_t handle);
int32_t plix_errno(int32_t handle);
int32_t plix_recvfrom(int32_t handle, void *buffer, int32_t length, int32_t flags, void *from,
                      int32_t *fromlen);
int32_t plix_recv(int32_t handle, void *buffer, int32_t length, int32_t flags);
int32_t plix_sendto(int32_t handle, const void *data, int32_t length, int32_t flags,
                    const void *to, int32_t tolen);
int32_t plix_send(int32_t handle, const void *data, int32_t length, int32_t flags);
int32_t plix_getpeername(int32_t handle, void *address, int32_t *length);
int32_t plix_getsockname(int32_t handle, void *address, int32_t *length);
int32_t plix_shutdown(int32_t handle, int32_t how);

int32_t plix_fd_zero(plix_fd_set_t *set);
int32_t plix_fd_clr(int32_t handle, plix_fd_set_t *set);
int32_t plix_fd_set(int32_t handle, plix_fd_set_t *set);
int32_t plix_fd_isset(int32_t handle, plix_fd_set_t *set);
/* Sets may be null; timeout_ms -1 waits for ever, 0 polls for one tick. */
int32_t plix_select(plix_fd_set_t *rd, plix_fd_set_t *wr, plix_fd_set_t *ex, int32_t timeout_ms);

/* The kernel-call layer's entries over working sets. */
int32_t plix_ws_zero(plix_ws_set_t *set);
int32_t plix_ws_clr(int32_t handle, plix_ws_set_t *set);
int32_t plix_ws_set(int32_t handle, plix_ws_set_t *set);
int32_t plix_ws_isset(int32_t handle, plix_ws_set_t *set);
int32_t plix_select_ws(plix_ws_set_t *rd, plix_ws_set_t *wr, plix_ws_set_t *ex,
                       int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
