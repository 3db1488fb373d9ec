/*
 * The empty forms of the services that are still to come, in one file
 * (ostrel_lwm2m_forms.cpp) where one look shows what the agents do without
 * them: each does nothing and answers as its comment says. The service,
 * once built, replaces its form; the callers stay as they are.
 *
 *  - The critical resources of object 33211: none.
 *  - The maker's objects still to come: their connection persistence
 *    answers "not stored" (-3), their refresh periods are 0.
 */
#ifndef OSTREL_LWM2M_FORMS_H
#define OSTREL_LWM2M_FORMS_H

#include <stdint.h>

#include "lwm2m_types.h"
#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

struct LwM2MStateMachine;

/* ---- DTLS ----------------------------------------------------------------------------------- */
int32_t KiriStaticClient_SetPskOnEndpoints(void *client, const char *identity, const uint8_t *key,
                                           uint32_t keyLength);

/* ---- observations (task/ostrel_lwm2m_observations.cpp) and what is still to come --------------- */
int32_t KiriStaticClient_HasObsQueue(void *client);
int32_t ostrel_lwm2m_polling_check(void *client, uint8_t pdpChanged);
/* The reload of stored connections at activation: 0 loaded. */
int32_t ostrel_lwm2m_load_conn_info(void *client, uint8_t resume); /* task/ostrel_lwm2m_conn_info.cpp */
/* The critical resources of instance 0 of object 33211: count entries of
 * {object, instance, resource, 0}, or null. */
const uint16_t *ostrel_lwm2m_service_mgmt_get_critical(void *client, uint32_t *count);

/* ---- the maker's objects still to come ------------------------------------------------------------------ */
/* The connection persistence's three calls, to put in in place of "not
 * stored" (-3) for every call (null: "not stored" again). */
typedef struct Lwm2mConnStore {
  int32_t (*load)(uint32_t agent, uint32_t feature, Lwm2mList *list, int32_t *error);
  int32_t (*update)(uint32_t agent, uint32_t feature, const void *data, int32_t *error);
  int32_t (*reset)(uint32_t agent, uint32_t feature);
} Lwm2mConnStore;
void ostrel_conn_persistency_set_store(const Lwm2mConnStore *store);
int32_t ostrel_conn_persistency_load_cfg(uint32_t agent, uint32_t feature, Lwm2mList *list, int32_t *error);
int32_t ostrel_conn_persistency_update_cfg(uint32_t agent, uint32_t feature, const void *data, int32_t *error);
int32_t ostrel_conn_persistency_reset_cfg(uint32_t agent, uint32_t feature);
int32_t ostrel_firmware_object_get_refresh_period(void *client, uint32_t *seconds);
int32_t ostrel_firmware_object_refresh_state(void *client);
int32_t ostrel_sw_mgmt_object_get_refresh_period(void *client, uint32_t *seconds);
int32_t Ostrel_SwMgmObject_refreshState(void *client);
int32_t ostrel_lwm2m_firmware_object_has_client(void);

#ifdef __cplusplus
}
#endif
#endif
