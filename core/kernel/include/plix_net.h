/*
 * The network request families: sockets (0x10277 to 0x10294) and the DNS
 * client (0x102C7 to 0x102DA), for application modules and kernel callers.
 *
 * The kernel checks and copies a module's arguments here and calls the
 * platform network functions through one table. The kernel sits below the
 * IP stack, so the composition root installs the stack's table before boot
 * (plix_net_calls_set); the stack's start-up registers the families'
 * rows (plix_net_families_register). A request that finds no table
 * answers -1.
 *
 * A kernel caller's words reach the platform function unchanged. For a
 * module every record the function reads is first copied from the
 * module's memory into a kernel buffer and every record it writes is
 * copied back after it, so the platform function only sees kernel memory;
 * a refused copy answers -1 (after the call, when a result cannot be
 * copied back). Which sockets a module may name is the socket API's own
 * check: its own module's only.
 */
#ifndef PLIX_NET_H
#define PLIX_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_NET_SOCKET_FIRST 0x10277u
#define PLIX_NET_SOCKET_COUNT 30u
#define PLIX_NET_DNS_FIRST 0x102C7u
#define PLIX_NET_DNS_COUNT 20u

/* Records that cross the boundary whole. */
#define PLIX_NET_FD_SET_BYTES 68u    /* the socket API's set */
#define PLIX_NET_WS_SET_BYTES 604u   /* the stack's own working set */
#define PLIX_NET_ADDR_REC_BYTES 20u  /* {u16 family, u16 pad, address} */
#define PLIX_NET_SERVER_LIST_BYTES 80u
#define PLIX_NET_DNS_NAME_BYTES 256u
#define PLIX_NET_DNS_MAX_ADDRS 5u

/* The host entry a lookup lays into the module's buffer. */
typedef struct plix_net_hostent {
  char *h_name;
  char **h_aliases;
  int32_t h_addrtype; /* 2 or 3 */
  int32_t h_length;   /* 4 or 16 */
  char **h_addr_list; /* null-terminated */
} plix_net_hostent;

/* One set kind's calls; the set is a record of the kind's size. */
typedef struct plix_net_set_calls {
  int32_t (*select)(void *rd, void *wr, void *ex, int32_t timeout_ms);
  int32_t (*zero)(void *set);
  int32_t (*clr)(int32_t handle, void *set);
  int32_t (*set)(int32_t handle, void *set);
  int32_t (*isset)(int32_t handle, void *set);
} plix_net_set_calls;

typedef struct plix_net_calls {
  /* The platform socket API. */
  int32_t (*socket)(int32_t family, int32_t type, int32_t protocol);
  int32_t (*bind)(int32_t handle, const void *address, int32_t length);
  int32_t (*listen)(int32_t handle, int32_t backlog);
  int32_t (*accept)(int32_t handle, void *address, int32_t *length);
  int32_t (*connect)(int32_t handle, const void *address, int32_t length);
  int32_t (*setsockopt)(int32_t handle, int32_t level, int32_t name, const void *value, int32_t length);
  int32_t (*getsockopt)(int32_t handle, int32_t level, int32_t name, void *value, int32_t *length);
  int32_t (*close)(int32_t handle);
  int32_t (*error)(int32_t handle);
  int32_t (*recvfrom)(int32_t handle, void *buffer, int32_t length, int32_t flags, void *from, int32_t *from_len);
  int32_t (*recv)(int32_t handle, void *buffer, int32_t length, int32_t flags);
  int32_t (*sendto)(int32_t handle, const void *data, int32_t length, int32_t flags, const void *to, int32_t to_len);
  int32_t (*send)(int32_t handle, const void *data, int32_t length, int32_t flags);
  int32_t (*getsockname)(int32_t handle, void *address, int32_t *length);
  int32_t (*getpeername)(int32_t handle, void *address, int32_t *length);
  int32_t (*shutdown)(int32_t handle, int32_t how);
  plix_net_set_calls fd_sets; /* PLIX_NET_FD_SET_BYTES */
  plix_net_set_calls ws_sets; /* PLIX_NET_WS_SET_BYTES */

  /* The DNS client; a null interface name is the default, rmnet_data0.
   * Address records are PLIX_NET_ADDR_REC_BYTES, the server list
   * PLIX_NET_SERVER_LIST_BYTES. */
  int32_t (*dns_is_started)(void);
  int32_t (*dns_command)(int32_t command);
  int32_t (*dns_reshost)(const char *name, void *record, const char *if_name);
  int32_t (*dns_server_list)(void *list, int32_t family);
  int32_t (*dns_add_server)(const char *text, uint32_t slot, const char *if_name);
  int32_t (*dns_del_server)(uint32_t slot, const char *if_name);
  int32_t (*dns_server_index)(const char *text, uint32_t *slot, const char *if_name);
  int32_t (*dns_set_timeout)(uint32_t ms);
  /* Up to PLIX_NET_DNS_MAX_ADDRS addresses (4 or 16 bytes each) of `name`
   * in family 2 or 3: 0 with *count set, else the resolver's result. A
   * dotted quad of family 2 is answered without a query. */
  int32_t (*dns_lookup)(const char *name, int32_t family, uint8_t *addresses, uint32_t *count);
} plix_net_calls;

/* The composition root, before boot; the table lives for the program. */
void plix_net_calls_set(const plix_net_calls *calls);
/* The IP stack's start-up: fills the families' rows of the handler table. */
void plix_net_families_register(void);

#ifdef __cplusplus
}
#endif

#endif /* PLIX_NET_H */
