// The DTLS sessions kept across restarts (lwm2m_dtls_store.cpp), for the
// DTLS layer alone: one record per agent and server address, the kit's
// exported session sealed under the credential cipher's session-secret
// key in "/lwm2m/<code>/config/dtls_<address>". After a restart the first
// handshake with that server offers the kept session (an abbreviated
// handshake when the server still holds it).
#ifndef LWM2M_DTLS_STORE_H
#define LWM2M_DTLS_STORE_H

#include <stdint.h>

#include "tls_kit.h"
#include "ymra_socket.h"

/* Seals and writes the session of the kit's last handshake: 0, -1. */
int32_t DTLS_StoreSession(int32_t agent, const ymra_socket_addr *peer, const kit_dtls *kit);
/* Offers the kept session of the peer on the kit's next handshake: 0, or
 * -1 (none, or it does not open or load: then it is removed). */
int32_t DTLS_LoadSession(int32_t agent, const ymra_socket_addr *peer, kit_dtls *kit);
/* Removes the peer's kept session (it ended or was refused). */
void DTLS_ForgetStoredSession(int32_t agent, const ymra_socket_addr *peer);

#endif
