/*
 * The DNS client the module API's name queries run on: per data interface
 * ("rmnet_data0".."rmnet_data3") four server slots, a query time-out and a
 * resolve call. The IP stack's DNS client installs its operations with
 * ymra_dns_client_set; until then every query answers -1 (client not
 * running) and server changes are refused.
 */
#ifndef YMRA_DNS_CLIENT_H
#define YMRA_DNS_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_DNS_SERVER_SLOTS 4
#define YMRA_DNS_FIRST_FREE_SLOT 0xFFFF

/* {u16 family 2 or 3 (0 for an empty slot); address} */
typedef struct ymra_dns_addr {
  uint16_t family;
  uint8_t addr[16];
} ymra_dns_addr;

typedef struct ymra_dns_client_ops {
  int32_t (*is_started)(void);
  int32_t (*command)(int32_t cmd); /* 1 start, 2 stop */
  int32_t (*set_timeout)(uint32_t ms);
  int32_t (*add_server)(const char *text, uint32_t slot, const char *ifname);
  int32_t (*del_server)(uint32_t slot, const char *ifname);
  int32_t (*server_list)(uint32_t ifindex, ymra_dns_addr list[YMRA_DNS_SERVER_SLOTS]);
  /* out->family selects A (2) or AAAA (3): 0 on success. */
  int32_t (*reshost)(const char *name, ymra_dns_addr *out, const char *ifname);
} ymra_dns_client_ops;

void ymra_dns_client_set(const ymra_dns_client_ops *ops);
const ymra_dns_client_ops *ymra_dns_client_get(void);

#ifdef __cplusplus
}
#endif
#endif
