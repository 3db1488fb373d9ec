/*
 * The network seam under the LWM2M client's CoAP and DTLS layers: the
 * socket pair of a client (one UDP socket for IPv4, one for IPv6, on the
 * client's local port, bound to the agent's PDP context), the addresses of
 * the servers (resolved from their URIs, reference-counted, kept in a cache
 * of ten entries with the DTLS pre-shared identity and key used with each)
 * and the datagram glue the DTLS layer sends and receives through. Socket
 * calls go to the module API's sockets (ymra_socket.h); DTLS calls to the
 * DTLS layer (lwm2m_dtls.h).
 *
 * Results: 0 (or the documented positive codes) on success, -2 for a
 * missing argument, -1 otherwise; every refusal is logged.
 *
 * Ownership: a NetworkAddress belongs to its holders (reference count);
 * the cache holds it without a reference and loses it when it is freed.
 * NetworkAddress_Copy shares the PSK and URI texts of its source and is not
 * in the cache: release it before its source.
 *
 * Threads: the cache and the address records are shared by every agent
 * task; one leaf lock of this file guards the cache slots, the reference
 * counts and the PSK fields (nothing else is taken while it is held, and a
 * name resolution runs outside it). A NetworkSocket belongs to the client
 * that made it.
 *
 * Decisions:
 *  - DTLS output goes into a buffer of the sending call (1,400 bytes on
 *    its stack), so the two agent tasks never share one.
 *  - sendUDP pauses 10 ms only after a failed attempt (a pause after every
 *    datagram would cap block-wise reads), and waits for the stack's
 *    buffers NETWORK_SEND_WAIT_MS at most in all: a datagram that finds
 *    none by then is dropped and counted (NetworkSocket_SendsDropped). A
 *    flood of requests that holds the buffers must not hold the sending
 *    task too: the peer of a confirmable message sends it again.
 *  - Datagrams from a source that is not in the cache are dropped
 *    ("Received UDP from unknown address: SKIP IT").
 *  - A socket's local address carries the client's endpoint PSK (the
 *    client info's identity and key): a DTLS session takes its peer
 *    address's PSK (the server's Security instance) first and the
 *    socket's only when the peer has none. Keys are wiped before their
 *    memory goes back to the pool.
 */
#ifndef LWM2M_NETWORK_H
#define LWM2M_NETWORK_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ymra_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETWORK_ADDRESS_CACHE_SLOTS 10u
#define NETWORK_SOCKADDR_BYTES 28u
#define NETWORK_PSK_MAX 127u
#define NETWORK_DTLS_BUFFER_BYTES 1400u
#define NETWORK_SEND_WAIT_MS 200u /* the longest a datagram waits for a buffer */
#define NETWORK_SEND_PAUSE_MS 10u /* between attempts while it waits */
#define NETWORK_URI_HOST_MAX 255u

/* Socket flags. */
#define NETWORK_SOCKET_COAP 1u   /* set for every socket the CoAP layer makes; needed to send */
#define NETWORK_SOCKET_TCP 2u
#define NETWORK_SOCKET_SECURE 4u

/* Socket status (the last failure). */
#define NETWORK_STATUS_NONE 0u
#define NETWORK_STATUS_BAD_REQUEST 2u
#define NETWORK_STATUS_RECEIVE 3u
#define NETWORK_STATUS_FATAL_SEND 4u
#define NETWORK_STATUS_CLOSED 5u

/* NetworkSocket_Send results. */
#define NETWORK_SEND_OK 0
#define NETWORK_SEND_PENDING 1 /* DTLS handshake under way: nothing sent yet */
#define NETWORK_SEND_FAILED 2
#define NETWORK_SEND_NO_SOCKET 3

typedef struct NetworkAddress {
  ymra_socket_addr address; /* 28 bytes: length 0, family 2 or 10, port (network order), address */
  uint8_t secure;           /* "coaps" */
  uint32_t referenceCount;  /* holders; the cache does not count */
  char *pskIdentity;
  uint8_t pskIdentityLength;
  char *pskKey;
  uint8_t pskKeyLength;
  char *uriKey; /* the cache key, "scheme://host" */
} NetworkAddress;

/* The 36-byte form in which an address travels with messages and
 * observations. */
typedef struct CoapEndpointAddress {
  uint32_t size; /* 28 */
  ymra_socket_addr address;
  uint32_t secure;
} CoapEndpointAddress;

typedef struct NetworkSocket {
  int32_t socketIPv4; /* -1 absent */
  int32_t socketIPv6;
  NetworkAddress *localAddress; /* null: any */
  uint8_t flags;
  uint8_t status;
  uint16_t port;
} NetworkSocket;

/* ---- addresses -------------------------------------------------------------------- */
/* Only "0.0.0.0" and "::" (the any-addresses). */
NetworkAddress *NetworkAddress_FromIPAddress(const char *text, uint16_t port);
/* One more reference; null when the URI does not resolve. */
NetworkAddress *NetworkAddress_FromUri(const char *uri, int32_t uriLength, int32_t ipv6);
/* The cached address of a URI, no reference taken. */
NetworkAddress *NetworkAddress_Lookup(const char *uri, int32_t uriLength, int32_t ipv6);
/* The URI of a Server object instance of the calling task's client. */
void NetworkAddress_FromServerIndex(NetworkAddress **out, int32_t serverInstance, int32_t ipv6);
int32_t NetworkAddress_Copy(const NetworkAddress *source, NetworkAddress **destination);
int32_t NetworkAddress_Reset(NetworkAddress **slot, int32_t force);
void NetworkAddress_Free(NetworkAddress **slot);
/* Takes the address out of the cache: its holders keep it (it is freed
 * with the last reference) and the next resolution makes a fresh one. */
void NetworkAddress_Uncache(const NetworkAddress *address);
void NetworkAddress_SetPSK(NetworkAddress *address, const char *identity, int32_t identityLength, const char *key,
                           int32_t keyLength);
const char *NetworkAddress_GetPSKIdentity(const NetworkAddress *address);
const char *NetworkAddress_GetPSKKey(const NetworkAddress *address);
int32_t NetworkAddress_GetPSKKeyLength(const NetworkAddress *address);
/* The PSK identity and key of the cached address of peer, copied under the
 * cache's lock (the rooms given in *identityLength and *keyLength, the
 * lengths back): 0, -1 when there is none or it does not fit, -2. */
int32_t NetworkAddress_CopyCachedPSK(const ymra_socket_addr *peer, uint8_t *identity, int32_t *identityLength,
                                     uint8_t *key, int32_t *keyLength);
/* *has 1 when the address holds both a PSK identity and a key: 0, -2. */
int32_t NetworkAddress_HasPSK(const NetworkAddress *address, int32_t *has);
int32_t NetworkAddress_VerifySetup(const NetworkAddress *address, int32_t *ready);
int32_t NetworkAddress_GetHostLength(const char *uri, int32_t uriLength);
NetworkAddress *NetworkAddress_CacheLookupByKey(const char *key, int32_t keyLength, int32_t ipv6);
NetworkAddress *NetworkAddress_CacheLookup(const NetworkAddress *address, const char *key, int32_t keyLength);
void NetworkAddress_CacheAdd(NetworkAddress *address, const char *key, int32_t keyLength, int32_t ipv6);
/* Same family, address bytes and port. */
int32_t NetworkAddress_Equal(const ymra_socket_addr *a, const ymra_socket_addr *b);
/* Addresses cached now (tests and diagnostics). */
uint32_t NetworkAddress_CacheCount(void);
/* The core's form of an address (family, host-order port, bytes). */
void NetworkAddress_ToLwm2m(const ymra_socket_addr *address, Lwm2mAddress *out);
/* A temporary address record of an endpoint address (no PSK, no key,
 * not cached): what a send needs. */
void NetworkAddress_FromEndpoint(const CoapEndpointAddress *endpoint, NetworkAddress *out);
int32_t NetworkAddress_ForceFullHandshake(NetworkAddress *address);
int32_t NetworkAddress_ForceDTLSResume(NetworkAddress *address);
int32_t NetworkAddress_GetHandshakeInfo(NetworkAddress *address, uint8_t info[52]);

/* ---- sockets ------------------------------------------------------------------------ */
NetworkSocket *NetworkSocket_New(const char *localIp, uint8_t flags, uint16_t port);
/* 1 when at least one socket was bound. */
int32_t NetworkSocket_Open(NetworkSocket *socket);
/* The PSK of the socket's local endpoint (NetworkAddress_SetPSK on its
 * localAddress), which a DTLS session on the socket takes when its peer's
 * address holds none; copied under the cache's lock as
 * NetworkAddress_CopyCachedPSK does: 0, -1 none or too long, -2. */
int32_t NetworkSocket_CopyPSK(const NetworkSocket *socket, uint8_t *identity, int32_t *identityLength, uint8_t *key,
                              int32_t *keyLength);
void NetworkSocket_Free(NetworkSocket **slot);
int32_t NetworkSocket_Send(NetworkSocket *socket, const NetworkAddress *destination, const uint8_t *buffer,
                           int32_t length);
int32_t NetworkSocket_RefreshCID(NetworkSocket *socket, uint8_t cid);
int32_t NetworkSocket_SetCipherSuites(const uint16_t *suites, int32_t count);
/* 1 when every byte went out. */
int32_t sendUDP(NetworkSocket *socket, const NetworkAddress *destination, const uint8_t *buffer, int32_t length);
/* Datagrams sendUDP dropped for want of a buffer, since start-up. */
uint32_t NetworkSocket_SendsDropped(void);
/* 1 with *received bytes (0 when nothing arrived) and, for a datagram, a
 * copy of its cached source address in *source (taken under the cache's
 * lock, so it stays valid whatever another task frees); 0 on a failure
 * (*received 0) or for a source that is not cached (the datagram dropped,
 * *received its length). */
int32_t receiveUDP(NetworkSocket *socket, int32_t descriptor, uint8_t *buffer, int32_t size,
                   CoapEndpointAddress *source, int32_t *received);
/* The DTLS layer's network callbacks. */
int32_t SendDTLS(const NetworkAddress *destination, const uint8_t *buffer, int32_t length, NetworkSocket *socket);
int32_t ReadDTLS(void *session, uint8_t *buffer, int32_t size, int32_t *received, NetworkSocket *socket,
                 int32_t timeoutSeconds);

/* ---- small functions that sit here ------------------------------------------------------ */
int32_t Lwm2mUtil_IsPrintable(const uint8_t *data, int32_t length);
int32_t Lwm2mUtil_IsSupportedBearer(uint32_t bearer);

#ifdef __cplusplus
}
#endif

#endif
