/*
 * The DHCP server of the USB Ethernet LAN ("ecm5"): leases from a
 * configured range, the module as router and DNS server, the local domain
 * of the DNS proxy (dns_proxy.h). A listener on port 67 for remote port 68
 * opens at stack start-up; the server answers only while switched on.
 *
 * Locks: the configuration and the lease table are under lock 4 (messages
 * are handled inside UDP input, configuration takes it).
 *
 * Decisions:
 *  - Only requests arriving on the ecm interface are answered.
 *  - A lease not renewed within its lease time is free again (with its
 *    local host name), so a host cycling hardware addresses cannot hold
 *    the ten entries for good. An offer makes a lease for one lease time.
 *  - A RELEASE frees a lease only for the hardware address holding it.
 *  - A NAK carries only the message type and the server identifier
 *    (RFC 2131 4.3.2); the domain-name option is left out while the local
 *    domain is empty (RFC 2132 gives it at least one byte).
 *  - Addresses in the calls are host order.
 */
#ifndef IPSTACK_DHCP_SERVER_H
#define IPSTACK_DHCP_SERVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DHCPS_LEASES 10

typedef struct dhcps_lease_info {
  uint32_t address; /* host order */
  uint8_t chaddr[16];
  uint32_t state;    /* 0 free, 1 in use */
  uint32_t left_s;   /* seconds until it expires */
} dhcps_lease_info;

/* Opens (start) or closes (stop) the listener: 0, or -22. */
int dhcps_start(void);
void dhcps_stop(void);
/* Sets ecm5's address and netmask, the range and the lease time (seconds)
 * and clears the lease table: 0, or -1 without ecm5 or for a range outside
 * the subnet. */
int dhcps_config(uint32_t address, uint32_t netmask, uint32_t first, uint32_t last, uint32_t lease_s);
void dhcps_range(uint32_t first, uint32_t last, uint32_t lease_s);
int dhcps_enable(void);
int dhcps_disable(void);
int dhcps_enabled(void);
/* Lease entry 0..9: 0 with its record, -1 outside. */
int dhcps_lease_get(int index, dhcps_lease_info *out);
/* Sets the state of every lease holding the address (network order). */
void dhcps_lease_set_state(uint32_t address_net, uint32_t state);
/* Counters: DISCOVERs, OFFERs, REQUESTs, ACKs, NAKs, RELEASEs, dropped. */
#define DHCPS_STAT_WORDS 7
void dhcps_stats_get(uint32_t out[DHCPS_STAT_WORDS]);
/* Frees leases whose time ran out (and their local host names). */
void dhcps_expire(void);

#ifdef __cplusplus
}
#endif

#endif
