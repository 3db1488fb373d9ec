/*
 * The DTLS layer as the CoAP seam and the network seam call it. This
 * build carries its empty form (lwm2m_dtls_empty.cpp): the library name is
 * "None", so requests to a "coaps" server are refused before they are
 * built ("not built with DTLS support"); encryption reports a failed
 * handshake, decryption gives nothing, and every control answers -1. The
 * DTLS layer, once built, replaces that file.
 *
 * Threads: each call runs on the agent task that owns the session.
 */
#ifndef LWM2M_DTLS_H
#define LWM2M_DTLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct NetworkAddress;
struct NetworkSocket;

/* The DTLS library of the build: "WOLFSSL", or "None" without DTLS. */
const char *DTLS_LibraryName(void);

typedef int32_t (*DtlsNetworkSend)(const struct NetworkAddress *destination, const uint8_t *buffer, int32_t length,
                                   struct NetworkSocket *socket);
typedef int32_t (*DtlsNetworkRead)(void *session, uint8_t *buffer, int32_t size, int32_t *received,
                                   struct NetworkSocket *socket, int32_t timeoutSeconds);

/* 0 set. */
int32_t DTLS_SetNetworkSendCallback(DtlsNetworkSend send);
int32_t DTLS_SetNetworkReadCallback(DtlsNetworkRead read);
void DTLS_Init(void);
void DTLS_Reset(const struct NetworkAddress *address);
/* 1 encrypted into out, 0 nothing to send yet (handshake), 2 handshake failed, -1 bad arguments. */
int32_t DTLS_Encrypt(const struct NetworkAddress *destination, const uint8_t *plain, int32_t length, uint8_t *out,
                     int32_t size, int32_t *outLength, struct NetworkSocket *socket);
/* Non-zero with *outLength > 0 when plain data came out. */
int32_t DTLS_Decrypt(const struct NetworkAddress *source, const uint8_t *datagram, int32_t length, uint8_t *out,
                     int32_t size, int32_t *outLength, struct NetworkSocket *socket);
/* 1 when the calling task may exchange data now. */
int32_t DTLS_MayExchange(void);
int32_t DTLS_ForceFullHS(struct NetworkAddress *address);
int32_t DTLS_ForceHSResume(struct NetworkAddress *address);
int32_t DTLS_GetHandshakeInfo(struct NetworkAddress *address, uint8_t info[52]);
int32_t DTLS_SetCipherSuites(const uint16_t *suites, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
