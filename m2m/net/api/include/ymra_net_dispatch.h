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

/* The TLS configuration or context behind an application's handle of
 * module 6, for another module service that uses it on the application's
 * behalf (the object stays the application's); null when the caller holds
 * no such handle. */
#define YMRA_NET_SSL_KIND_CONTEXT 0u
#define YMRA_NET_SSL_KIND_CONFIG 1u
void *ymra_net_ssl_object(uint32_t caller, uintptr_t side, uint32_t kind);

#ifdef __cplusplus
}
#endif
#endif
