/*
 * The end of a bootstrap. Lwm2mCore_CheckBootstrapStatus runs from the
 * static client's periodic check and moves the context's bootstrap
 * completion:
 *  - 2 (the server sent Bootstrap-Finish): with at least one Security
 *    instance other than a bootstrap account whose URI is valid, the
 *    marker "Certificated" is written into BST/, the written instances are
 *    stored into the working tree (with BST/'s access-control instances
 *    when the server wrote none), completion 3. Without one the result is
 *    invalid: DM accounts dropped, CUR/ and BST/ removed, completion 0,
 *    bootstrap status 6 (the hold-off, then a new Bootstrap-Request).
 *  - 3: the client is reloaded from the working tree, the bootstrap
 *    server's address is dropped, status 5 and every server not registered
 *    goes to "register".
 * A restart with a certified BST/ starts registered servers directly; one
 * without the marker loses BST/ and CUR/ at the agent's start.
 *
 * Results: 0, -1 (storing the bootstrap data failed; the completion still
 * becomes 3), -2 null arguments. Runs on the agent task of the context.
 */
#ifndef LWM2M_BOOTSTRAP_COMPLETION_H
#define LWM2M_BOOTSTRAP_COMPLETION_H

#include <stdint.h>

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t Lwm2mCore_CheckBootstrapStatus(Lwm2mContext *context);
int32_t ClientInitiatedBootstrapRequest(Lwm2mContext *context);
int32_t Lwm2mCore_HasValidServerUri(Lwm2mContext *context, uint8_t *valid);
int32_t Lwm2mCore_StoreBootstrapEntries(Lwm2mContext *context);
int32_t Lwm2mCore_LoadFromFiles(Lwm2mContext *context);
int32_t Lwm2mCore_ResetBootstrapData(Lwm2mContext *context);
/* The Server instance of an agent's default DM server: always 1 for agent
 * 1, else the first Server record with a short server id; 0, -2 bad
 * arguments or agent, -5 none (the output stays -1). */
int32_t Lwm2mCore_GetDefaultDMInstance(uint32_t agent, Lwm2mContext *context, int32_t *instance);

#ifdef __cplusplus
}
#endif
#endif
