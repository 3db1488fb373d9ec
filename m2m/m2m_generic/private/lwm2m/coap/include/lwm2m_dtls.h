/*
 * The DTLS layer as the CoAP seam and the network seam call it: DTLS 1.2
 * with pre-shared keys over the platform TLS kit (lwm2m_dtls_kit.cpp), up
 * to eight sessions per agent task, one per server address, keyed with the
 * PSK the address cache holds for that address. Its header comment says
 * how handshakes are timed, what a bad datagram does and what the
 * handshake info record carries; lwm2m_dtls_timer.h has the timer task
 * that runs agent 0's handshakes with dtls_retrans 1.
 *
 * Threads: each call runs on the agent task that owns the session (the
 * timer task steps a timer-mode handshake under the layer's lock).
 */
#ifndef LWM2M_DTLS_H
#define LWM2M_DTLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct NetworkAddress;
struct NetworkSocket;
struct Lwm2mContext;

/* The DTLS library of the build: "KIT". */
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
/* 1 when the calling task may exchange data now (0 while the timer task
 * runs one of its handshakes). */
int32_t DTLS_CanSend(void);
int32_t DTLS_ForceFullHS(struct NetworkAddress *address);
int32_t DTLS_ForceHSResume(struct NetworkAddress *address);
int32_t DTLS_GetHandshakeInfo(struct NetworkAddress *address, uint8_t info[52]);
/* The master secret of the peer's completed session, for the connection
 * persistence alone (which seals it before it is written; the caller wipes
 * its buffer): 0, or -1 when there is no session. */
int32_t DTLS_GetSessionSecret(struct NetworkAddress *address, uint8_t master[48]);
/* Makes the calling task's session with the peer an accepting one (this
 * side the DTLS server; the peer must name the identity the address's PSK
 * holds): its datagrams then go through DTLS_Decrypt, which answers its
 * flights. 0, -1, -2. */
int32_t DTLS_AcceptSession(const struct NetworkAddress *peer, struct NetworkSocket *socket);
/* Suite codes 2 (0x008C), 54 (0xC0A8), 55 (0xC037), 56 (0xC0AC); others
 * skipped. The mode (4 codes: 1, else 0) goes to the agent's CipherList
 * file when it differs; that file decides new sessions' suites. 0, -1
 * (none usable, the file not written), -2 (negative count). */
int32_t DTLS_SetCipherSuites(const uint16_t *suites, int32_t count);
/* The suite codes of a cipher mode: {55, 56, 54, 2} extended, else
 * {54, 2} (DTLS_SetCipherSuites): 0, or -1. */
int32_t KiriStaticClient_SetCiphers(uint8_t extended);
/* The TLS clock: seconds since 1970 from the clock device "/dev/rtc0", 0
 * when it cannot be read. It stamps the start of each DTLS session. */
uint32_t Tls_CurrentTime(void);
/* Alerts from the peer (or from every peer of the calling task, peer
 * null) that ended a session or a handshake since the last reset: the
 * highest count. */
int32_t DTLS_GetAlertsReceived(const struct NetworkAddress *peer);
/* 0 when a count was cleared, else -1. */
int32_t DTLS_ResetAlerts(const struct NetworkAddress *peer);
/* Before a send to a server: resumes its DTLS session when it was silent
 * past the agent's DTLS timeout (the client's lwm2m_dtls_resume.cpp). 0
 * (resumed, skipped or too early), -1 failure, -2 no context or no Server
 * record, -3 no network. */
int32_t Lwm2mCore_checkForDTLSResume(struct Lwm2mContext *context, int32_t shortServerId, int32_t registration);
/* The server's address for a socket index (0 IPv4, 1 IPv6) into its
 * Security record: 0, -1 (no URI, or it does not resolve), -2. */
int32_t Lwm2mCore_ResolveSecurityAddress(struct Lwm2mContext *context, int32_t shortServerId, int32_t socketIndex);
/* The server's address on the socket in use, else on the last of the
 * agent's sockets it resolves on (which becomes the one in use; short
 * server id 0 is the bootstrap server): 0 with *socketIndex (may be null),
 * -1, -2. */
int32_t Lwm2mCore_ResolveServerAddress(struct Lwm2mContext *context, int32_t shortServerId, int16_t *socketIndex);
/* The server's PSK onto the address unless it holds one: 0, -1 no memory,
 * -2. */
int32_t Lwm2mCore_VerifyDTLSKeys(struct Lwm2mContext *context, int32_t shortServerId, struct NetworkAddress *address);
/* A resumed handshake on the next send (agents 0 to 2), a full one for
 * the others: 0, -1 (no address or the DTLS layer's refusal), -2. */
int32_t Lwm2mCore_ForceHSResume(struct Lwm2mContext *context, const char *uri, int32_t shortServerId, int32_t useSocket,
                                int32_t socketIndex);
/* The handshake info of the URI's session into an all-zero record: 0, -2,
 * or the DTLS layer's error. */
int32_t Lwm2mCore_GetHandshakeInfo(const char *uri, uint8_t info[52], int32_t socketIndex);
/* The master secret of the URI's session (DTLS_GetSessionSecret): 0, -2, or
 * the DTLS layer's error. */
int32_t Lwm2mCore_GetHandshakeSecret(const char *uri, uint8_t master[48], int32_t socketIndex);
/* Drops the cached address of a URI: 0 (also when none), -1 bad length,
 * -2. */
int32_t Lwm2mCore_ResetAddress(const char *uri, int32_t socketIndex);
/* Drops every session of the calling task (its CoAP instance goes). */
void DTLS_ForgetTask(void);
/* Starts the handshake timer task when agent 0's dtls_retrans is 1: 0, or
 * -1 (disabled, or the queue or task could not be made). */
int32_t DTLS_TimerInit(void);

/* A session as diagnostics and tests see it. */
typedef struct DtlsSessionState {
  uint8_t connected;
  uint8_t resumed; /* the last handshake was abbreviated */
  uint16_t suite;
  uint32_t alerts;
  uint32_t dropped; /* datagrams dropped by record processing */
  uint32_t restarts;
  uint8_t timerMode;
} DtlsSessionState;
/* 0, -1 no session for the peer on the calling task, -2. */
int32_t DTLS_GetSessionState(const struct NetworkAddress *peer, DtlsSessionState *state);

#ifdef __cplusplus
}
#endif

#endif
