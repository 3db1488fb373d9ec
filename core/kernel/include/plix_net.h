/*
 * The network request families: sockets (0x10277 to 0x10294), interfaces
 * (0x10295 to 0x102B2) and the DNS client (0x102C7 to 0x102DA), for
 * application modules and kernel callers.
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
#define PLIX_NET_IF_FIRST 0x10295u
#define PLIX_NET_IF_COUNT 30u
#define PLIX_NET_DNS_FIRST 0x102C7u
#define PLIX_NET_DNS_COUNT 20u

/* Records that cross the boundary whole. */
#define PLIX_NET_FD_SET_BYTES 68u    /* the socket API's set */
#define PLIX_NET_WS_SET_BYTES 604u   /* the stack's own working set */
#define PLIX_NET_ADDR_REC_BYTES 20u  /* {u16 family, u16 pad, address} */
#define PLIX_NET_SERVER_LIST_BYTES 80u
#define PLIX_NET_DNS_NAME_BYTES 256u
#define PLIX_NET_DNS_MAX_ADDRS 5u
#define PLIX_NET_IF_NAME_BYTES 20u       /* an interface name, terminator aside */
#define PLIX_NET_IP6_CONFIG_BYTES 80u    /* four 16-byte addresses, four u32 prefix lengths */
#define PLIX_NET_STATS_BLOCK_BYTES 160u  /* room for the largest counter block */
#define PLIX_NET_PING_PARAMS_BYTES 24u
#define PLIX_NET_PING_OUTCOME_BYTES 140u
#define PLIX_NET_FILTER_RECORD_BYTES 40u
#define PLIX_NET_FILTER_ADD 0x102ADu
#define PLIX_NET_FILTER_REMOVE 0x102AEu
#define PLIX_NET_POOLS_MAX 3u            /* pairs {count, size} of the buffer profile */
#define PLIX_NET_ADDR_TEXT_BYTES 48u     /* an address as text, terminator included */
#define PLIX_NET_FAMILY_INET 2
#define PLIX_NET_FAMILY_INET6 3
#define PLIX_NET_ERR_INVALID_ADDR (-20021)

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

/* The interface calls; names are at most PLIX_NET_IF_NAME_BYTES. */
typedef struct plix_net_if_calls {
  /* command 0 reads what the interface has, 1 sets address, mask and
   * (when given) gateway. */
  int32_t (*ipv4_config)(const char *name, int32_t command, uint32_t *address, uint32_t *mask, uint32_t *gateway);
  /* The record of PLIX_NET_IP6_CONFIG_BYTES: global, link-local, router,
   * second global, then their prefix lengths. */
  int32_t (*ipv6_config)(const char *name, uint8_t *record);
  /* 0 with the number (index may be null), -2 for an unknown name. */
  int32_t (*number)(const char *name, int32_t *index);
  /* The counter block of a kind 1..6 (reset first when asked): its bytes,
   * or -1. */
  int32_t (*stats)(const char *name, int32_t kind, int32_t reset, void *out, uint32_t out_len);
  int32_t (*ping4)(uint32_t address, uint32_t size);
  /* Records of PLIX_NET_PING_PARAMS_BYTES and PLIX_NET_PING_OUTCOME_BYTES. */
  int32_t (*ping4_ext)(const void *params, void *outcome);
  /* A filter record of PLIX_NET_FILTER_RECORD_BYTES, added or removed. */
  int32_t (*filter)(uint32_t request, const uint8_t *record, uint32_t length);
  int32_t (*pton)(int32_t family, const char *text, void *out);
  /* 0 with the text in text (size bytes at most), or -1. */
  int32_t (*ntop)(int32_t family, const void *address, char *text, uint32_t size);
  uint32_t (*ipv4_from_text)(const char *text);
  /* The pools in force as little-endian u32 pairs {count, size}, at most
   * PLIX_NET_POOLS_MAX, their number and the profile. */
  void (*buffer_profile)(uint8_t *pairs, int32_t *entries, int32_t *profile);
} plix_net_if_calls;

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

  plix_net_if_calls interfaces;
} plix_net_calls;

/* The composition root, before boot; the table lives for the program. */
void plix_net_calls_set(const plix_net_calls *calls);

/* ---- secure sockets, requests 0x102B3 to 0x102C6 ----
 * The secure-socket service's entry points (plix_ssl.h) as the family
 * calls them. A module caller's object or connection handle is checked
 * first (owned_by: kind 0 object, 1 connection; -1 when it fails); the
 * configuration record crosses as PLIX_NET_SSL_CONFIG_BYTES (its server
 * name's length at byte 90, the name copied in after it). */
#define PLIX_NET_SSL_FIRST 0x102B3u
#define PLIX_NET_SSL_COUNT 20u
#define PLIX_NET_SSL_CONFIG_BYTES 96u
#define PLIX_NET_SSL_NAME_MAX 64u
#define PLIX_NET_SSL_ID_BYTES 65u
#define PLIX_NET_SSL_IO_MAX 16384u /* a read or write of one request */
#define PLIX_NET_SSL_SNI_MAX 255u   /* a server name of the configuration */
/* Request 0x102C1's module record (PLIX_NET_SSL_CERT_BYTES, u32 words;
 * addresses are 32-bit fields, as in the configuration record): byte 0
 * the credential type; types 1 and 5: certificate address and length,
 * key address and length, password address (0: none) and length; type 2:
 * count (1..10) and the address of that many {address, length} pairs;
 * types 3 and 4: length and data address. The kernel copies every part
 * in (each at most PLIX_NET_SSL_PART_MAX bytes) and hands them over as: */
#define PLIX_NET_SSL_CERT_BYTES 48u
#define PLIX_NET_SSL_PART_MAX 32768u
#define PLIX_NET_SSL_CERT_PARTS 10u
typedef struct plix_net_ssl_part {
  const uint8_t *data;
  uint32_t len;
} plix_net_ssl_part;
typedef struct plix_net_ssl_cert {
  uint8_t type;
  uint32_t count; /* parts used: types 1, 5 certificate, key and password
                   * (text with its terminator; len 0: none); type 2 the
                   * certificates; types 3, 4 the data */
  plix_net_ssl_part part[PLIX_NET_SSL_CERT_PARTS];
} plix_net_ssl_cert;
typedef struct plix_net_ssl_calls {
  int (*owned_by)(uint32_t kind, uint32_t handle, uint32_t module_id);
  uint32_t (*obj_new)(uint32_t role);
  int32_t (*obj_free)(uint32_t obj);
  uint32_t (*con_new)(uint32_t obj, uint32_t transport);
  /* protocol, suites[8], policy[67], fragment, negotiation off, the name. */
  int32_t (*configure)(uint32_t con, uint16_t protocol, const uint16_t *suites, const uint8_t *policy,
                       uint16_t fragment, uint16_t negotiation_off, const char *name, uint16_t name_len);
  int32_t (*cert_store)(const char *name, uint32_t type, const uint8_t *data, uint32_t len);
  int32_t (*cert_load)(uint32_t obj, uint32_t type, const char *name);
  int32_t (*cert_list)(uint32_t type, char (*names)[PLIX_NET_SSL_NAME_MAX]);
  int32_t (*cert_exists)(const char *name, uint32_t type);
  int32_t (*cert_identifier)(uint32_t obj, char *id, const char *name);
  int32_t (*fd_set)(uint32_t con, int32_t socket);
  int32_t (*accept)(uint32_t con);
  int32_t (*connect)(uint32_t con);
  int32_t (*shutdown)(uint32_t con);
  int32_t (*read)(uint32_t con, void *buf, int32_t len);
  int32_t (*write)(uint32_t con, const void *data, int32_t len);
  int32_t (*option_set)(uint32_t con, uint32_t id, const void *value, uint32_t len);
  /* Kernel callers of 0x102B5 and 0x102C1 hand the service's own records
   * (plix_ssl_config, plix_ssl_cert_info), passed on unchanged. */
  int32_t (*configure_record)(uint32_t con, const void *config);
  int32_t (*cert_convert_record)(const void *info, const char *name);
  /* A module's 0x102C1 record after its deep copy (kernel memory). */
  int32_t (*cert_convert)(const struct plix_net_ssl_cert *cert, const char *name);
  /* 0 when the IP-stack socket is the module's own, else -1. */
  int32_t (*sock_owned_by)(int32_t socket, uint32_t module_id);
} plix_net_ssl_calls;
void plix_net_ssl_calls_set(const plix_net_ssl_calls *calls);
/* The family's rows of the handler table (the IP stack's start-up). */
void plix_net_ssl_register(void);
/* The IP stack's start-up: fills the families' rows of the handler table. */
void plix_net_families_register(void);

#ifdef __cplusplus
}
#endif

#endif /* PLIX_NET_H */
