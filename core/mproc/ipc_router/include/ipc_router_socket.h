/*
 * Sockets over the IPC router: numbered sockets, each bound to one router
 * port, with datagram send and receive, blocking calls with time-outs,
 * server lookup, server notifications on control sockets and poll.
 *
 * Results are 0 or a byte count (or a socket number) on success and one of
 * the negative IPCR_E* numbers on failure.
 *
 * Addresses are 44-byte little-endian records (IPCR_ADDR_SIZE), built and
 * read with ipcr_addr_port / ipcr_addr_name / ipcr_addr_decode:
 *   u16 family (IPCR_AF), u8 kind (0 port address, 1 service name),
 *   3 bytes, u32 node or service at 8, u32 port or instance at 12, the rest 0.
 *
 * Decisions:
 * - Both socket types (1 and 2) carry datagrams: the router has no streams.
 * - A control socket keeps its own router port; the marker is a flag of the
 *   socket, since the router reserves the ids at the top of the range.
 * - A notification is 20 bytes {u32 event, service, instance, node, port}
 *   with IPC_ROUTER_EVENT_NEW_SERVER or _REMOVE_SERVER as the event; its
 *   source is {this node, IPC_ROUTER_CONTROL_PORT}.
 * - Poll reports writable (2) for a connected socket too while its peer is
 *   there: a sender's only wait is the send call's own, so a poll that never
 *   said writable for a connected socket would stall a poll-driven sender.
 * - A send that finds its destination flow-controlled waits at most the send
 *   time-out for the router's resume event and gives IPCR_ETIMEDOUT; with
 *   the no-wait flag it gives IPCR_EAGAIN at once.
 * - ipcr_lookup reports every instance of the service; its flags are
 *   reserved.
 */
#ifndef IPC_ROUTER_SOCKET_H
#define IPC_ROUTER_SOCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPCR_AF 27u
#define IPCR_ADDR_SIZE 44u
#define IPCR_ADDR_PORT 0u
#define IPCR_ADDR_NAME 1u
#define IPCR_NOTIFY_SIZE 20u

#define IPCR_SOCK_DGRAM 1u
#define IPCR_SOCK_SEQPACKET 2u

/* recvfrom/sendto flags */
#define IPCR_MSG_PEEK 0x1u
#define IPCR_MSG_DONTWAIT 0x2u
#define IPCR_MSG_TRUNC 0x4u

/* poll events */
#define IPCR_POLLIN 0x1u
#define IPCR_POLLOUT 0x2u
#define IPCR_POLLERR 0x4u
#define IPCR_POLLNVAL 0x8u

/* setsockopt: level 0 (router), level 1 (socket) */
#define IPCR_SOL_ROUTER 0
#define IPCR_SO_CONTROL_PORT 1   /* level 0: become a control socket */
#define IPCR_SO_SERVICE_FILTER 2 /* level 0: notify only about this service */
#define IPCR_SOL_SOCKET 1
#define IPCR_SO_RCVTIMEO 1 /* ms; negative waits for ever */
#define IPCR_SO_SNDTIMEO 2

/* shutdown */
#define IPCR_SHUT_RD 0
#define IPCR_SHUT_WR 1
#define IPCR_SHUT_RDWR 2

/* error numbers */
#define IPCR_EBADF (-1)       /* unknown socket */
#define IPCR_EPIPE (-2)       /* the connected peer has gone */
#define IPCR_ENOROUTE (-3)    /* no such destination */
#define IPCR_EINVAL (-5)      /* bad argument or address length */
#define IPCR_EISCONN (-6)     /* already connected */
#define IPCR_EMSGSIZE (-7)    /* packet longer than the buffer */
#define IPCR_ENOMEM (-9)
#define IPCR_EFAILED (-12)    /* the router refused */
#define IPCR_EEXIST (-13)     /* server name taken */
#define IPCR_EAFNOSUPPORT (-14)
#define IPCR_EOPNOTSUPP (-15) /* wrong type, kind, option or state */
#define IPCR_ETIMEDOUT (-16)
#define IPCR_EAGAIN (-19)     /* nothing now and told not to wait */

typedef struct ipcr_pollfd {
  int32_t socket; /* negative entries are skipped */
  uint32_t events;
  uint32_t revents;
} ipcr_pollfd;

void ipcr_addr_port(uint8_t out[IPCR_ADDR_SIZE], uint32_t node, uint32_t port);
void ipcr_addr_name(uint8_t out[IPCR_ADDR_SIZE], uint32_t service, uint32_t instance);
/* Reads family, kind and the two words; 0, or IPCR_EINVAL for a short record. */
int ipcr_addr_decode(const uint8_t *addr, uint32_t len, uint32_t *family, uint32_t *kind, uint32_t *a,
                     uint32_t *b);

int32_t ipcr_socket(uint32_t family, uint32_t type, uint32_t protocol);
int32_t ipcr_bind(int32_t sock, const uint8_t *addr, uint32_t len);
int32_t ipcr_connect(int32_t sock, const uint8_t *addr, uint32_t len);
int32_t ipcr_setsockopt(int32_t sock, int32_t level, int32_t name, const void *value, uint32_t len);
int32_t ipcr_shutdown(int32_t sock, int32_t how);
int32_t ipcr_close(int32_t sock);
int32_t ipcr_recvfrom(int32_t sock, void *buf, uint32_t len, uint32_t flags, uint8_t *addr, uint32_t *addr_len);
int32_t ipcr_recv(int32_t sock, void *buf, uint32_t len, uint32_t flags);
int32_t ipcr_sendto(int32_t sock, const void *buf, uint32_t len, uint32_t flags, const uint8_t *addr,
                    uint32_t addr_len);
int32_t ipcr_send(int32_t sock, const void *buf, uint32_t len, uint32_t flags);
int32_t ipcr_poll(ipcr_pollfd *entries, uint32_t count, int32_t timeout_ms);
/* Fills up to *count port addresses (IPCR_ADDR_SIZE bytes each) and
 * instances of the servers of a service; *count becomes the number filled,
 * the result is the number found. */
int32_t ipcr_lookup(uint32_t service, uint8_t *addrs, uint32_t *instances, uint32_t *count, uint32_t flags);
/* The router port id of a socket, 0 when unknown (diagnostics, tests). */
uint32_t ipcr_port_id(int32_t sock);
/* Sockets open now (tests, status). */
uint32_t ipcr_socket_count(void);

#ifdef __cplusplus
}
#endif
#endif
