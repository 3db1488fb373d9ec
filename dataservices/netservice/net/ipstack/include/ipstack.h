/*
 * The IP stack: its start-up entry and the figures its diagnostics read.
 *
 * data_rudavudidazorad is the start-up init function (group 2). It creates
 * the stack's tasks, the six interfaces and the packet pools (profile 1:
 * 16 x 128, 30 x 512, 32 x 2020 = 82,048 bytes), opens the links
 * (net_link.h), registers the module-request ranges, reads the settings
 * under "/datatx/" and ends by raising stack_up, after which "netmain"
 * drains the receive queue.
 *
 * Decisions:
 *  - The buffer profile reads 1 at start, the table actually built.
 *  - A failed open of the data links (step 8) or of the USB Ethernet
 *    function (step 9) marks those interfaces down and start-up goes on;
 *    any other failed step is a net_panic naming it, since the stack cannot
 *    run without its locks or pools.
 */
#ifndef IPSTACK_H
#define IPSTACK_H

#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The data path's memory-item pools (start-up steps 15 and 17; 5000-byte
 * items, 50,000 bytes each) and their watermark queues: 1 the modem data
 * links' (rmnet's packet-log copies), 2 the packet-to-item conversion's
 * (net_pkt_to_items). Null for another number or before start-up made them. */
dsm_pool_mgmt_table_type *net_data_pool(int which);
dsm_watermark_type *net_data_queue(int which);

struct plix_net_calls;
/* The stack's calls behind the kernel's socket and DNS request families,
 * for the composition root to install (plix_net_calls_set). */
const struct plix_net_calls *net_plix_calls(void);
/* Where the stack takes the applications' local port range from (the
 * network manager's, which sits above the stack, so the composition root
 * installs it): 0 with start and count, -1 or -2 when none applies. Until
 * one is installed each protocol draws from its own range. */
typedef int (*net_apps_port_range_fn)(uint16_t *start, uint16_t *count);
void net_apps_port_range_source_set(net_apps_port_range_fn source);

int data_rudavudidazorad(void);
/* The start-up table's entry (group 2): data_rudavudidazorad, result dropped. */
void data_rudavudidazorad_init(void);
int net_stack_is_up(void);

/* ---- counters (per interface slot 0..5) ---- */
#define IP_MIB_WORDS 21
enum ip_mib_word {
  ipForwarding, ipDefaultTTL, ipInReceives, ipInHdrErrors, ipInAddrErrors, ipForwDatagrams,
  ipInUnknownProtos, ipInDiscards, ipInDelivers, ipOutRequests, ipOutDiscards, ipOutNoRoutes,
  ipReasmTimeout, ipReasmReqds, ipReasmOKs, ipReasmFails, ipFragOKs, ipFragFails, ipFragCreates,
  ipMibSpare, ipFilterDrops
};
#define ICMP_MIB_WORDS 26
enum icmp_mib_word {
  icmpInMsgs, icmpInErrors, icmpInDestUnreachs, icmpInTimeExcds, icmpInParmProbs,
  icmpInSrcQuenchs, icmpInRedirects, icmpInEchos, icmpInEchoReps, icmpInTimestamps,
  icmpInTimestampReps, icmpInAddrMasks, icmpInAddrMaskReps, icmpOutMsgs, icmpOutErrors,
  icmpOutDestUnreachs, icmpOutTimeExcds, icmpOutParmProbs, icmpOutSrcQuenchs, icmpOutRedirects,
  icmpOutEchos, icmpOutEchoReps, icmpOutTimestamps, icmpOutTimestampReps, icmpOutAddrMasks,
  icmpOutAddrMaskReps
};
/* Copy of a slot's block: 0, or -1 for a slot outside 0..5. */
int ip_mib_get(int slot, uint32_t out[IP_MIB_WORDS]);
int icmp_mib_get(int slot, uint32_t out[ICMP_MIB_WORDS]);
void ip_mib_reset(int slot);
void icmp_mib_reset(int slot);

/* IPv6 counters of an interface (net_if.ip6_mib): the words the IPv6
 * layer counts, and those of reassembly and fragmentation. */
enum ip6_mib_word {
  ip6InReceives = 0, ip6InHdrErrors = 1, ip6InAddrErrors = 4, ip6InUnknownProtos = 5,
  ip6InTruncatedPkts = 6, ip6InDiscards = 7, ip6InDelivers = 8, ip6OutNoRoutes = 9,
  ip6OutRequests = 11, ip6OutDiscards = 12, ip6ReasmReqds = 13, ip6ReasmOKs = 14,
  ip6ReasmFails = 15, ip6FragOKs = 16, ip6FragFails = 17, ip6FragCreates = 18,
  ip6InMcastPkts = 19, ip6OutMcastPkts = 20, ip6FilterDrops = 21
};

/* ARP counters: requests received, requests sent, replies received,
 * replies sent, requests and replies whose sender equals the target. */
#define ARP_STAT_WORDS 6
void arp_stats_get(uint32_t out[ARP_STAT_WORDS]);

/* ---- listings ---- */
typedef struct net_if_info {
  char name[20];
  uint32_t if_type, admin, oper;
  uint32_t ip_addr, netmask, gateway; /* network order */
  uint32_t mtu, flags;
  uint8_t mac[6];
  uint32_t in_ucast, in_nucast, in_discards, in_unknown, out_ucast, out_octets, in_octets;
} net_if_info;
/* 0 with the slot's interface, -1 when the slot is empty or out of range. */
int net_if_info_get(int slot, net_if_info *out);

typedef struct ipv4_route_info {
  uint32_t dest, mask, next_hop; /* network order */
  uint32_t if_index;             /* position in the interface list + 1 */
  uint32_t type, proto, age;
  char if_name[20];
} ipv4_route_info;
/* Routing table entry 0..15: 0 when used, -1 when free or out of range. */
int ipv4_route_info_get(int index, ipv4_route_info *out);
int ipv4_route_add(uint32_t dest, uint32_t mask, uint32_t next_hop, int if_index, int proto);
int ipv4_route_delete(uint32_t dest, uint32_t mask, int if_index);

/* Settings in force. */
extern uint8_t icmp_err_enable;
uint32_t net_num_filters(void);
uint32_t net_tcp_tick_sleep(void);

#ifdef __cplusplus
}
#endif

#endif
