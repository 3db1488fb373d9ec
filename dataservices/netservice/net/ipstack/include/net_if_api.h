/*
 * Interface configuration and statistics calls for the rest of the firmware
 * and, through the kernel's interface family (requests 0x10295 on,
 * plix_net.h), application modules.
 * Interfaces are named ("rmnet_data0".."rmnet_data3", "lo0", "ecm5"); every
 * call takes lock 4 while it reads or changes the interface table.
 * Addresses are IPv4 words in network order.
 *
 * Decisions:
 *  - A valid IPv4 host address is neither 0, 255.255.255.255, a loopback
 *    (127/8) nor a multicast or reserved (224/3) address.
 *  - The route list record holds as many 44-byte records as its length
 *    allows; the count is of the records written.
 */
#ifndef NET_IF_API_H
#define NET_IF_API_H

#include <stdint.h>

#include "net_if.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Command 0 reads each non-zero value of the interface into the given
 * pointers; 1 writes address and mask (both required) and a gateway,
 * each replacing only a value the interface already holds (-20021 for an
 * invalid address, or the address equal to the gateway). 0, or 1 when the
 * interface does not exist or the command is neither. */
int plix_Net_IPv4_Config(const char *name, int command, uint32_t *address, uint32_t *mask, uint32_t *gateway);

/* Route list record: u32 count, then records of 44 bytes at byte 4 + 44 x i
 * (destination at +4, mask at +8, next hop at +12, interface name of 20
 * characters at +24 of each record, so at 8, 12, 16 and 28 + 44 x i from
 * the start). */
#define NET_ROUTE_RECORD_BYTES 44u
/* Command 0 adds a route (protocol 2), 1 deletes the interface's matching
 * routes, 2 lists every entry with an interface and a destination into
 * list (list_len bytes). 0, or 1 for a command above 2, a null argument,
 * an unknown interface or an add or delete that did nothing. */
int plix_Net_IPv4_Route(const char *name, int command, const uint32_t *dest, const uint32_t *mask,
                        const uint32_t *gateway, uint8_t *list, uint32_t list_len);

/* Copies the addresses the interface has (first global, link-local,
 * default router, second global) and their prefix lengths: 0, or 1 when
 * the interface does not exist or has no IPv6. Null pointers are skipped. */
int plix_Net_IPv6_Config(const char *name, uint8_t global1[16], uint8_t link_local[16], uint8_t router[16],
                         uint8_t global2[16], uint32_t prefix_len[4]);

/* 0 with the interface's number (its position in the interface list + 1),
 * -2 for a name no interface has. */
int net_if_number(const char *name, int *number);

/* Counter blocks of an interface by kind: 1 IPv4 (84 bytes), 2 IPv6 (88),
 * 3 TCP (64), 4 UDP (24), 5 ICMP (104), 6 ICMPv6 (136). A reset clears the
 * block as the kind's rule says (IPv4 keeps forwarding, default TTL and
 * reassembly time-out; TCP keeps its first four words and the table word)
 * and then copies it. The block's size in bytes, or -1 for an unknown
 * interface or kind, a missing buffer or one shorter than the block. */
int net_if_stats(const char *name, int kind, int reset, void *out, uint32_t out_len);

#ifdef __cplusplus
}
#endif

#endif
