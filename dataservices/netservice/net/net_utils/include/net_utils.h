/*
 * Address text conversion and the stack's copy routine. Addresses are in
 * network order. Family 2 is IPv4 (4 bytes), family 3 IPv6 (16 bytes).
 * Reentrant except for the failure-reason word of inet_pton.
 */
#ifndef NET_UTILS_H
#define NET_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_AF_INET 2
#define NET_AF_INET6 3

/* Null on success, else a constant error text. */
const char *ipv4_str_parse(uint8_t address_out[4], uint32_t *prefix_out, const char *text);
/* Network-order address, 0 when the text does not parse. */
uint32_t ipv4_addr_from_text(const char *text);
/* 0 success, 1 failure, -1 unsupported family. */
int inet_pton(int family, const char *text, void *out);
/* The reason of the last inet_pton failure. */
const char *inet_pton_error(void);
char *inet_ntop(int family, const void *source, char *dest, size_t size);
char hex_digit(uint32_t value);
void ip_memcpy(void *dest, const void *source, uint32_t length);
/* Decimal settings text: every byte up to the first zero counts as a digit. */
int32_t net_atoi(const char *text);

uint16_t byte_swap16(uint16_t v);
uint32_t byte_swap32(uint32_t v);
int strncasecmp_ascii(const char *a, const char *b, size_t length);
int strcasecmp_ascii(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
