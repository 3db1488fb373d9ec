/*
 * The LAN's DNS proxy and its local host table (names LAN hosts announced
 * in their DHCP requests).
 *
 * The proxy answers A and AAAA queries arriving on the USB Ethernet LAN on
 * UDP port 53, once the mobile access point has switched the family on,
 * from the local host table first and else through the DNS client on
 * "rmnet_data0". Answers carry the query's identifier, flags 0x8100, one
 * answer pointing at the question name and a TTL of 271 s.
 *
 * Decisions:
 *  - Queries arriving on any other interface are dropped: the module
 *    offers no resolver on its data calls.
 *  - The queue to "dns_proxy" holds at most 16 requests; more are dropped.
 *  - Names containing "." are never recorded (a LAN host could otherwise
 *    answer for any real domain); a query matches a recorded name exactly
 *    or as the name, ".", the local domain. An entry goes with its lease
 *    (local_name_remove_addr).
 *  - An AAAA query is resolved upstream with an AAAA query (and an A query
 *    with an A query), so a name with both records is answered for both.
 *  - Entries carry no IPv6 address; an AAAA query for a local name is
 *    resolved upstream rather than answered with the unspecified address.
 */
#ifndef IPSTACK_DNS_PROXY_H
#define IPSTACK_DNS_PROXY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dns_proxy_stats {
  uint32_t queued;     /* queries taken into the queue */
  uint32_t dropped;    /* refused on arrival or for a full queue */
  uint32_t answered;   /* answers sent */
  uint32_t unanswered; /* no address found */
  uint32_t waiting;    /* requests in the queue now */
} dns_proxy_stats;

/* Opens the IPv4 listener, then the IPv6 one: 0, or -22. */
int dns_proxy_start(void);
void dns_proxy_a_set(int flag);
void dns_proxy_aaaa_set(int flag);
int dns_proxy_a_enabled(void);
int dns_proxy_aaaa_enabled(void);
void dns_proxy_stats_get(dns_proxy_stats *out);
/* dropped, read without lock 8 (a host-side look). */
uint32_t dns_proxy_drops_peek(void);

/* The local host table (five entries). Addresses: local_name_add takes
 * host order, the others network order. */
void local_name_add(const char *name, uint32_t length, uint32_t address_host);
int local_name_blocked(const char *name, uint32_t length);
void local_name_remove_addr(uint32_t address_net);
/* Entry 0..4: 0 with its name (256 bytes) and address, -1 when free. */
int local_name_get(int index, char *name, uint32_t *address_net);
/* The local domain the DHCP server hands out (empty: none). */
void dns_proxy_local_domain_set(const char *domain);
/* Copies it into out (256 bytes). */
void dns_proxy_local_domain_get(char *out);

#ifdef __cplusplus
}
#endif

#endif
