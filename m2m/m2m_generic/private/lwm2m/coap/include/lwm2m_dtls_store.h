// The DTLS sessions kept across restarts (lwm2m_dtls_store.cpp), for the
// DTLS layer and the connection reload. The one kept copy of a session is
// the server's DTLS part of "srv_cfg" (its master secret sealed there by
// the connection persistence); after a restart the reload hands it here
// for the server's address, and the first handshake with that address
// offers it to the kit (an abbreviated handshake when the server still
// holds it). The offer lives in memory only, its secret wiped when it is
// used or forgotten.
#ifndef LWM2M_DTLS_STORE_H
#define LWM2M_DTLS_STORE_H

#include <stdint.h>

#include "tls_kit.h"
#include "ymra_socket.h"

/* A kept session of the agent's server at peer, offered by the next
 * handshake with it: a session id of 1-32 bytes, the 48-byte master
 * secret, the suite, the session's start (seconds). 0, or -1. */
int32_t DTLS_KeepSession(int32_t agent, const ymra_socket_addr *peer, const uint8_t *id, uint32_t idLength,
                         const uint8_t master[48], int32_t suite, int64_t start);
/* Offers the session kept for the peer on the kit's next handshake (once):
 * 0, or -1 (none, or the kit refused it). */
int32_t DTLS_LoadSession(int32_t agent, const ymra_socket_addr *peer, kit_dtls *kit);
/* Drops what is kept for the peer (the session ended or was refused). */
void DTLS_ForgetStoredSession(int32_t agent, const ymra_socket_addr *peer);

#endif
