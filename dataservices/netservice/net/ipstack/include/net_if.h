/*
 * The stack's network interfaces: at most six, one per slot.
 *   slot 0-3  "rmnet_data0".."rmnet_data3"  modem data links, no link header
 *   slot 4    "lo0"                          loopback, 127.0.0.1
 *   slot 5    "ecm5"                         USB Ethernet LAN, 192.168.225.1/24
 * The six records are made at start-up and never freed. Lock 4 guards the
 * slot array, the list and the configuration fields at run time.
 *
 * Decisions:
 *  - net_if_set_addresses for IPv4 also sets ifAdminStatus and ifOperStatus
 *    to 1: the receive path and routing read them, and the data links start
 *    at 2 (down). net_if_cfg_down of the last configured family sets both
 *    back to 2.
 *  - Broadcast (net_ip4_is_broadcast) is 255.255.255.255 or the interface's
 *    directed broadcast, not any address ending in .255: in a /16,
 *    10.0.1.255 is a host.
 */
#ifndef NET_IF_H
#define NET_IF_H

#include <stdint.h>

#include "pkt_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_IF_SLOTS 6
#define NET_IF_SLOT_LOOPBACK 4
#define NET_IF_SLOT_ECM 5
#define NET_IF_NAME_MAX 20

/* ifType values. */
#define NET_IFTYPE_ETHERNET 6u
#define NET_IFTYPE_DATA_LINK 209u

/* flags */
#define NET_IF_F_ARP 0x01u
#define NET_IF_F_MCAST 0x02u
#define NET_IF_F_DYNAMIC 0x04u
#define NET_IF_F_NOLINKHDR 0x08u /* the driver sets the packet type; no link header */
#define NET_IF_F_CHAIN_OK 0x10u  /* pkt_send takes multi-buffer chains */
#define NET_IF_F_IPV6 0x80u

/* An IPv4 group the stack has joined on an interface: the group in network
 * order (0: the entry is free) and the number of joins that hold it. */
typedef struct net_mc_group {
  uint32_t addr;
  uint32_t refs;
} net_mc_group;
#define NET_IF_MC4_GROUPS 32 /* a socket's twenty and the stack's own */

/* Embedded MIB-II interface entry and its counters. */
typedef struct net_if_mib {
  uint32_t ifIndex;
  uint32_t ifType;
  const uint8_t *ifPhysAddress;
  uint32_t ifAdminStatus; /* 1 up, 2 down */
  uint32_t ifOperStatus;
  uint32_t ifLastChange;
  uint32_t ifInOctets, ifInUcastPkts, ifInNUcastPkts, ifInDiscards, ifInErrors,
      ifInUnknownProtos;
  uint32_t ifOutOctets, ifOutUcastPkts, ifOutNUcastPkts, ifOutDiscards, ifOutErrors;
} net_if_mib;

typedef struct net_if {
  struct net_if *q_next;
  char name[NET_IF_NAME_MAX];
  int (*drv_init)(int slot);
  int (*raw_send)(struct net_if *net, const uint8_t *frame, uint32_t length);
  /* Sends a packet; always consumes it. */
  int (*pkt_send)(pkt_buf *p);
  int (*type_register)(uint16_t type, struct net_if *net);
  void (*poll)(int slot);
  uint32_t hdr_len;
  uint32_t mtu; /* includes the link header on Ethernet */
  uint32_t ip_addr, netmask, gateway; /* network order */
  uint32_t bcast_ones, net_addr, bcast_addr;
  uint32_t ll_addr_len;
  uint8_t mac[6];
  net_if_mib mib;
  net_if_mib *mib_ptr;
  uint32_t flags;
  uint32_t ip4_admin, ip4_oper; /* IPv4 configuration present (1) or down (2) */
  uint8_t ip6_cfg_addr[16];
  uint8_t ip6_cfg_valid;
  uint8_t ip6_global[16];
  uint8_t ip6_addr_ll[16];
  uint8_t ip6_records; /* the two IPv6 address records exist */
  uint8_t ip6_configured;
  uint32_t ip6_mtu;
  uint32_t ip6_admin; /* 1 up, 2 down */
  uint32_t ip6_mib[22]; /* IPv6 counters of the interface (ipstack.h) */
  /* Tells the link driver that a group was added to the interface (joined
   * 1) or finally removed (0): family 2 with 4 bytes, 3 with 16. Null when
   * the driver keeps no group filter. Called with lock 4 held. */
  void (*mc_update)(struct net_if *net, int family, const uint8_t *group, int joined);
  net_mc_group mc_groups[NET_IF_MC4_GROUPS]; /* IPv4 groups (net_mcast.h) */
} net_if;

/* Address record the network manager hands over (IPv4 in the first 4
 * bytes of addr and gateway). */
typedef struct net_if_addr_record {
  uint16_t family; /* 2 IPv4, 3 IPv6 */
  uint8_t addr[16];
  uint8_t gateway[16];
  uint8_t mask[4];
} net_if_addr_record;

#define NET_FAMILY_IPV4 2
#define NET_FAMILY_IPV6 3
#define NET_ERR_INVALID_ADDR (-20021)

/* 0; -1 when no interface has the name; -20021 for an invalid address. */
int net_if_set_addresses(const char *name, net_if_addr_record *record, uint32_t mtu);
int net_if_cfg_down(const char *name, int family);
int net_if_set_ip6(const char *name, const uint8_t address[16]);
int net_if_clear_ip6(const char *name);

net_if *net_if_at(int slot); /* null when the slot is empty */

/* The USB Ethernet link ("ecm5"), from the USB layer (lock 4 taken; never
 * called holding a USB stack lock):
 *  - ecm_set_mac: the module's address; the host's (peer) address is it
 *    with the last byte one lower, and the IPv6 link-local address is made
 *    again from it.
 *  - ecm_link_up / ecm_link_down: the host enabled / disabled the
 *    function: "ecm5" up (1) or down (2), and the LAN-to-WAN IPv6 bridge on
 *    or off; down also forgets the peer address.
 *  - ecm_clear_lan_ipv6: forgets the LAN host's IPv6 addresses the stack
 *    learned and the prefix beside them.
 *  - ecm_peer_mac: 1 and the peer address while it is known, else 0. */
void ecm_set_mac(const uint8_t mac[6]);
void ecm_link_up(void);
void ecm_link_down(void);
void ecm_clear_lan_ipv6(void);
int ecm_peer_mac(uint8_t out[6]);
net_if *net_if_find(const char *name);
int net_if_slot(const net_if *net);
int net_proto_register(uint16_t type_net_order);

/* 255.255.255.255 or the interface's directed broadcast (net may be null:
 * then only the limited broadcast). Addresses in network order. */
int net_ip4_is_broadcast(const net_if *net, uint32_t addr);
int net_ip4_is_multicast(uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
