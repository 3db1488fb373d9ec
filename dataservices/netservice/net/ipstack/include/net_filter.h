/*
 * Receive filters: IPv4 sources, IPv6 sources, local port ranges, each
 * entry allow (1) or deny (0). Tables of num_filters entries each (default
 * 10, "/datatx/config_num_filters" 1..99); one shared count of entries in
 * use. A packet is dropped only when the count is above 0 and the first
 * matching entry denies. IPv4 addresses in network order.
 */
#ifndef NET_FILTER_H
#define NET_FILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILTER_DENY 0
#define FILTER_ALLOW 1

int filter_init(uint32_t capacity);
int add_filter_ipv4(const uint8_t address[4], int action);
int remove_filter_ipv4(const uint8_t address[4]);
int add_filter_ipv6(const uint8_t address[16], int action);
int remove_filter_ipv6(const uint8_t address[16]);
int add_filter_port(uint16_t first, uint16_t range, int action);
int remove_filter_port(uint16_t first, uint16_t range);
/* 0 allowed, -1 denied, -2 no match. */
int filter_check_ipv4(const uint8_t address[4]);
int filter_check_ipv6(const uint8_t address[16]);
int filter_check_port(uint16_t port);
uint32_t filter_count(void);

/* The 40-byte request record of module requests 0x102AD (add) and 0x102AE
 * (remove), little-endian: kind u64 @0 (0 address allow, 1 ports allow,
 * 3 address deny, 4 ports deny), first port u16 @8, range u16 @10, family
 * u64 @16 (0 IPv4, 1 IPv6), address @24 (4 or 16 bytes). 0 or -1. */
#define FILTER_RECORD_BYTES 40u
#define FILTER_REQ_ADD 0x102ADu
#define FILTER_REQ_REMOVE 0x102AEu
int filter_record_apply(uint32_t request, const uint8_t *record, size_t length);

#ifdef __cplusplus
}
#endif

#endif
