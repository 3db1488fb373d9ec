/*
 * The request router's networking modules for application modules: PDP
 * contexts (module id 4) and sockets (module id 5), their requests and
 * records in sdk/include/ymra_net_api.h.
 */
#ifndef YMRA_NET_DISPATCH_H
#define YMRA_NET_DISPATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the dispatchers, their release and teardown: 0, -1. */
int32_t ymra_net_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
