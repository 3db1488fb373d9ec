/*
 * Object get and set in LWM2M JSON for the agent (the host's object-get
 * and object-set commands): a whole object, instance or resource of the
 * local client read as one JSON document with a line end behind every
 * entry, and an object instance written from such a document. Objects 0,
 * 1, 2 and 5 (Security, Server, Access Control, Firmware Update) are never
 * reachable this way.
 *
 * Both answer 0 or -1 (-2 for arguments out of range) and write a
 * CoAP-style code: 200 read, 204 written, 400, 401 protected object, 404
 * nothing at the path, 500. Failures of a set also go to the host as the
 * agent's debug lines.
 *
 * Decisions:
 *  - A set whose write fails for one resource answers that failure and
 *    reports it; the safe instance write puts the instance's previous
 *    values back, so the other resources of the document are not kept.
 */
#ifndef LWM2M_OBJGET_H
#define LWM2M_OBJGET_H

#include <stdint.h>

#include "lwm2m_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* depth 1 object, 2 instance, 3 resource; the text is terminated and
 * needs capacity above its length. */
int32_t Lwm2mCore_atObjGet(Lwm2mContext *context, int32_t objectId, int32_t instanceId, int32_t resourceId,
                           int32_t depth, char *output, int32_t capacity, uint16_t *code);
int32_t Lwm2mCore_atObjSet(Lwm2mContext *context, int32_t objectId, int32_t instanceId, const char *payload,
                           int32_t length, uint16_t *code);
/* 1 for the objects the object get and set never reach (0, 1, 2, 5). */
int32_t ostrel_lwm2m_is_protected_object(int32_t objectId);

#ifdef __cplusplus
}
#endif

#endif
