/*
 * Ping: one echo per call, the caller blocks until the outcome is known.
 * Addresses in network order.
 */
#ifndef NET_PING_H
#define NET_PING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PING_INVALID (-20021)
/* Largest payload: 65,535 - 20 (IP) - 8 (ICMP). */
#define PING_MAX_SIZE 65507u

/* 0 reply, 1 time-out (1 s), -1 not started, -20021 invalid address or size. */
int ping4(uint32_t address, uint32_t size);

#define PING_P_ADDR 0x01u
#define PING_P_SOURCE 0x02u
#define PING_P_SIZE 0x04u
#define PING_P_TIMEOUT 0x08u
#define PING_P_TTL 0x10u
typedef struct ping4_params {
  uint32_t flags;
  uint32_t address;
  uint32_t source;
  uint32_t size;       /* default 64 */
  uint32_t timeout_ms; /* default 1000 */
  uint32_t ttl;        /* default 64 */
} ping4_params;

/* 140 bytes: type, code, text, TTL of the reply. */
typedef struct ping_outcome {
  int32_t type;
  int32_t code;
  char text[128];
  int32_t ttl;
} ping_outcome;

/* 0 "Ping Reply"; -1 otherwise (outcome says why); -20021 invalid. */
int ping4_ext(const ping4_params *params, ping_outcome *outcome);

#ifdef __cplusplus
}
#endif

#endif
