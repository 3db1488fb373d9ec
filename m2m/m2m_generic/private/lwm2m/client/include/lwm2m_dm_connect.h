/*
 * A device-management server given to an agent as "URI,kind" (the
 * user-inserted connection): the URI (1 to 255 characters, scheme "coaps"),
 * one comma, a kind character ("1" a bootstrap server, "0" a DM server;
 * others are kept and treated as "0" for the keys, without CUR_DM/).
 *
 * Lwm2mCore_DMConnectSetup rebuilds the agent's first Security instance of
 * its working tree with the new URI and kind and leaves it as the pending
 * status file "0_0_STS_NC" (and, for kind "0", a CUR_DM/ copy of DEF/ with
 * the rebuilt instance), which the next start commits. For kind "0" the
 * identity and secret are the keys injected for the agent, stored sealed
 * under the credential cipher for every agent (never in clear).
 *
 * Decisions:
 *  - The text and its URI are checked before anything persisted is
 *    touched: a malformed text or a URI that is not coaps changes nothing.
 *  - An old instance without its "2_0=" (security mode) or "10_0=" (short
 *    server id) line refuses the set-up (-1); so does a secret that is not
 *    an even count of hexadecimal digits.
 *
 * Results: 0, -1, -2 (no DEF/, BST/ or CUR/ tree, or a null argument).
 * Runs on the agent task of the context.
 */
#ifndef LWM2M_DM_CONNECT_H
#define LWM2M_DM_CONNECT_H

#include <stdint.h>

#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the injected identity and secret come from (the agent's key store:
 * 0 with both filled in new blocks the caller resets). */
typedef int32_t (*Lwm2mInjectedKeysReader)(uint32_t agent, LwM2MGenericData *identity, LwM2MGenericData *secret);
void Lwm2mCore_SetInjectedKeysReader(Lwm2mInjectedKeysReader reader);

int32_t Lwm2mCore_DMConnectSetup(Lwm2mContext *context, const char *text, uint32_t length);
/* The same set-up on the client's core context from a NUL-terminated
 * text: 0 accepted, 1 rejected (or a null client). */
int32_t KiriStaticClient_SetServerFromText(KiriStaticClient *client, const char *text);
/* The server record entered for the agent applied to the client; the
 * factory bootstrap is then used for a DM server, not for a bootstrap
 * server. KiriStaticClient_ApplyServerRecord's result. */
int32_t Lwm2mCore_ApplyServerRecord(Lwm2mContext *context, const KiriServerRecord *record, int32_t option);
/* The bootstrap server the user inserted earlier ("0_0_STS" marking a
 * bootstrap server) put into the client's bootstrap account, with the
 * agent's bootstrap PSK: 0; -1 when there is none (a DM server's status
 * file included) or it cannot be placed; -2 for a null context. The
 * bootstrap request calls it before each attempt. */
int32_t Lwm2mCore_SetCustomBootstrap(Lwm2mContext *context);
/* Removes the agent's CUR/, CUR_DM/ and BST/ and its FOTA sync files. */
void Lwm2mCore_ResetPersistencyData(const char *agentDir);

#ifdef __cplusplus
}
#endif
#endif
