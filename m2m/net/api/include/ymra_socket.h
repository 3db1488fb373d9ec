/*
 * Module-API sockets: a BSD-style socket interface over the platform
 * socket API of the IP stack, for application modules and the maker's own
 * services. The layer keeps no state: handles are the stack's, every call
 * translates addresses, option names and error codes and after the call
 * stores the socket's error in the calling task's error word, which
 * ymra_socket_errno reads.
 *
 * Addresses (ymra_socket_addr): the BSD layout with a length byte, family
 * 2 (16 bytes) or 10 (28 bytes); the stack's form has one 16-bit family
 * (2 or 3) in the first two bytes.
 *
 * Host texts and names (ymra_socket_parse_addr_and_port,
 * ymra_socket_check_ip_or_domain, ymra_socket_host_to_sockaddr,
 * ymra_socket_bsd_get_host_by_name_2_r_cid): literal addresses and host
 * names resolved over one PDP context, with the context's own servers or
 * the custom pair of "/nv/item_files/ostrel/socket_conf/custom_dns", through
 * the IP stack's DNS client.
 */
#ifndef YMRA_SOCKET_H
#define YMRA_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "plix_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_AF_INET 2
#define YMRA_AF_INET6 10
#define YMRA_SOL_SOCKET 0xFFFF
#define YMRA_IPPROTO_TCP 6
#define YMRA_SO_SNDBUF 0x1001
#define YMRA_SO_RCVBUF 0x1002
#define YMRA_SO_RCVTIMEO 0x1006
#define YMRA_SO_ERROR 0x1007
#define YMRA_SO_TXDATA 0x1009
#define YMRA_SO_RXDATA 0x1010
#define SO_NONBLOCK 0x1011
#define YMRA_SO_TCPSACK 0x1012
#define YMRA_FIONBIO 1
/* The error the send cap stores when nothing fits (the code of stack code 1). */
#define YMRA_SOCKET_ERR_NOSPACE 24
/* A connect still under way (the code of stack code 22). */
#define YMRA_SOCKET_ERR_INPROGRESS 15
/* The module id stored with the task's socket error. */
#define YMRA_SOCKET_MODULE_ID 5u

typedef struct ymra_socket_addr {
  uint8_t len;
  uint8_t family;
  uint16_t port; /* network order */
  union {
    struct {
      uint32_t addr; /* network order */
      uint8_t zero[8];
    } v4;
    struct {
      uint32_t flowinfo;
      uint8_t addr[16];
      uint32_t scope_id;
    } v6;
  } u;
} ymra_socket_addr;

typedef plix_fd_set_t ymra_socket_fd_set;
typedef plix_timeval ymra_socket_timeval;

int32_t ymra_socket_bsd_socket(int32_t domain, int32_t type, int32_t protocol);
int32_t ymra_socket_bsd_bind(int32_t s, const ymra_socket_addr *addr, int32_t len);
int32_t ymra_socket_bsd_connect(int32_t s, const ymra_socket_addr *addr, int32_t len);
int32_t ymra_socket_bsd_listen(int32_t s, int32_t backlog);
int32_t ymra_socket_bsd_accept(int32_t s, ymra_socket_addr *addr, int32_t *len);
int32_t ymra_socket_bsd_get_peer_name(int32_t s, ymra_socket_addr *addr, int32_t *len);
int32_t ymra_socket_bsd_get_sock_name(int32_t s, ymra_socket_addr *addr, int32_t *len);
int32_t ymra_socket_bsd_recv(int32_t s, void *buf, int32_t len, int32_t flags);
int32_t ymra_socket_bsd_recv_from(int32_t s, void *buf, int32_t len, int32_t flags, ymra_socket_addr *from,
                                  int32_t *fromlen);
int32_t ymra_socket_bsd_send(int32_t s, const void *buf, int32_t len, int32_t flags);
int32_t ymra_socket_bsd_send_to(int32_t s, const void *buf, int32_t len, int32_t flags, const ymra_socket_addr *to,
                                int32_t tolen);
int32_t ymra_socket_bsd_set_sock_opt(int32_t s, int32_t level, int32_t name, const void *value, int32_t len);
int32_t ymra_socket_bsd_get_sock_opt(int32_t s, int32_t level, int32_t name, void *value, int32_t *len);
int32_t ymra_socket_bsd_ioctl(int32_t s, int32_t request, const void *arg);
int32_t ymra_socket_bsd_select(int32_t count, ymra_socket_fd_set *rd, ymra_socket_fd_set *wr,
                               ymra_socket_fd_set *ex, const ymra_socket_timeval *tv);
int32_t ymra_socket_bsd_fd_zero(ymra_socket_fd_set *set);
int32_t ymra_socket_bsd_fd_set(int32_t s, ymra_socket_fd_set *set);
int32_t ymra_socket_bsd_fd_clr(int32_t s, ymra_socket_fd_set *set);
int32_t ymra_socket_bsd_fd_isset(int32_t s, ymra_socket_fd_set *set);
int32_t ymra_socket_bsd_close(int32_t s);
/* The datagram calls by the names the NTP client uses (the same calls as
 * ymra_socket_bsd_send_to and ymra_socket_bsd_recv_from). */
int32_t ymra_socket_sendto(int32_t s, const void *buf, int32_t len, int32_t flags, const ymra_socket_addr *to,
                           int32_t tolen);
int32_t ymra_socket_recvfrom(int32_t s, void *buf, int32_t len, int32_t flags, ymra_socket_addr *from,
                             int32_t *fromlen);
int32_t ymra_socket_errno(void);
uint16_t ymra_socket_bsd_htons(uint16_t v);
uint16_t ymra_socket_bsd_ntohs(uint16_t v);
uint32_t ymra_socket_bsd_htonl(uint32_t v);
uint32_t ymra_socket_bsd_ntohl(uint32_t v);
int32_t ymra_socket_bsd_inet_pton(int32_t family, const char *text, void *out);
const char *ymra_socket_bsd_inet_ntop(int32_t family, const void *addr, char *text, uint32_t size);
/* Binds the socket to the PDP context's own address of the socket's
 * family: the bind result, -1 when the context has no such address. */
int32_t ymra_socket_set_cid(int32_t s, uint8_t cid);

/* Makes a select call socket s writable only when the send cap lets a
 * byte through (the stack's send low-water mark); done for every socket
 * this layer makes or accepts and after each SO_SNDBUF. */
void ymra_socket_match_writable(int32_t s);
/* The stack's error code translated to the module API's (-1 when absent). */
int32_t ymra_socket_errno_translate(int32_t stack_code);
/* The module-API error of the last failed call on socket s: the caller's
 * task error, or, for a firmware task that has none (it reads 0 there),
 * the socket's own pending error. */
int32_t ymra_socket_call_errno(int32_t s);
/* Option name at a level to the stack's name; 0 for an unsupported one. */
int32_t ymra_socket_opt_translate(int32_t level, int32_t name);

/* ---- host texts and names -------------------------------------------------------- */
#define YMRA_PDP_TYPE_IPV4 0
#define YMRA_PDP_TYPE_IPV6 1
#define YMRA_PDP_TYPE_IPV4V6 2

typedef struct YMRA_SOCKET_HOST_ADDR {
  uint8_t family; /* 0 none, 2, 10 */
  ymra_socket_addr addr;
} YMRA_SOCKET_HOST_ADDR;

typedef struct YMRA_SOCKET_BSD_HOSTENT {
  char *h_name;
  char **h_aliases;
  int32_t h_addrtype; /* 2 or 10 */
  int32_t h_length;   /* 4 or 16 */
  char **h_addr_list;
} YMRA_SOCKET_BSD_HOSTENT;

#define YMRA_DNS_ERR_NO_IFACE 4
#define YMRA_DNS_ERR_ARGS 17
#define YMRA_DNS_ERR_NOT_RESOLVED 210
#define YMRA_DNS_ERR_BUFFER 214

#define YMRA_SOCKET_DNS_TEXT 129
#pragma pack(push, 1)
typedef struct YMRA_SOCKET_CUSTOM_DNS {
  uint8_t family; /* 0 IPv4, 1 IPv6 */
  char primary[YMRA_SOCKET_DNS_TEXT];
  char secondary[YMRA_SOCKET_DNS_TEXT];
} YMRA_SOCKET_CUSTOM_DNS;
#pragma pack(pop)
#define YMRA_SOCKET_CUSTOM_DNS_DIR "/nv/item_files/ostrel/socket_conf/"
#define YMRA_SOCKET_CUSTOM_DNS_FILE YMRA_SOCKET_CUSTOM_DNS_DIR "custom_dns"
#define YMRA_SOCKET_CUSTOM_DNS_CIDS 6
#define YMRA_SOCKET_CUSTOM_DNS_BYTES (YMRA_SOCKET_CUSTOM_DNS_CIDS * 259)

/* Splits host[:port], [v6] and [v6]:port: 1 ok, 0 malformed, -1 bad
 * arguments. Works on a copy of text; host receives at most 256 bytes,
 * always terminated. */
int32_t ymra_socket_parse_addr_and_port(const char *text, uint32_t len, char *host, uint32_t *host_len,
                                        uint16_t *port, uint8_t *port_given, uint8_t *bracket);
/* 0 literal written to out, 1 host name, 2 out of range, 3 malformed or
 * of the wrong family, 4 bad arguments. */
int32_t ymra_socket_check_ip_or_domain(const char *text, uint32_t len, YMRA_SOCKET_HOST_ADDR *out, int32_t pdp_type);
/* 0 ok, 2 invalid or incompatible address, 3 not resolved, 255 null. */
int32_t ymra_socket_host_to_sockaddr(const char *host, uint32_t len, uint8_t cid, uint16_t port, int32_t *pdp_type,
                                     YMRA_SOCKET_HOST_ADDR *out);
/* Name query on the context's interface (a literal needs no query). The
 * entry points into buf: from its first pointer-aligned byte three
 * pointers (address list, its end, the empty alias list), the address, the
 * name; buf needs the name length plus 36 (IPv4) or 48 (IPv6) bytes here
 * (214 otherwise). 0 ok, -1 with the error word. */
int32_t ymra_socket_bsd_get_host_by_name_2_r_cid(const char *name, int32_t family, YMRA_SOCKET_BSD_HOSTENT *ret,
                                                 char *buf, uint32_t buflen, YMRA_SOCKET_BSD_HOSTENT **result,
                                                 int32_t *err, uint8_t cid);
int32_t ymra_socket_get_custom_DNS(uint8_t cid, YMRA_SOCKET_CUSTOM_DNS *out);
int32_t ymra_socket_cust_DNS_delete_file(void);
int32_t ymra_socket_fs_read_file(const char *path, uint32_t size, void *buffer);
int32_t ymra_socket_cid_ifname(uint8_t cid, char *name, uint32_t size);
int32_t ymra_socket_cid_dns_add(uint8_t cid);
int32_t ymra_socket_cid_dns_clean(uint8_t cid);
int32_t ymra_socket_find_dns_cid(uint8_t *cid);
int32_t ymra_socket_default_dns_add(uint8_t cid);
int32_t ymra_socket_default_dns_clean(void);
/* The query time-out chosen for a name query now (7000 or 2000 ms). */
uint32_t ymra_socket_dns_timeout_ms(void);

#ifdef __cplusplus
}
#endif
#endif
