/*
 * The empty forms of the services that are still to come, in one file
 * (ostrel_lwm2m_forms.cpp) where one look shows what the agents do without
 * them: each does nothing and answers as its comment says. The service,
 * once built, replaces its form; the callers stay as they are.
 *
 *  - The critical resources of object 33211: none.
 *  - Custom objects, the services-management object, the debug lines,
 *    the firmware-update synchronisation files, the APN fallback: nothing
 *    to do (0); no debug line is sent.
 *  - The send gate: sending is allowed (1).
 *  - SMS push: no slot.
 *  - The maker's objects (subsystem 16): their definitions define nothing
 *    (the Device object's initialisation whitelists the values it keeps
 *    in the shared group), their refresh periods are 0.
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

/* ---- custom objects, whitelists, services -------------------------------------------------------- */
int32_t ostrel_lwm2m_custom_objects_load(void *client, Lwm2mList *failedFiles);
int32_t ostrel_lwm2m_service_mgmt_init(void *client);
int32_t ostrel_lwm2m_service_mgmt_pdp_user_disable(void *client);

/* ---- send gate ------------------------------------------------------------------------------------ */
int32_t ostrel_lwm2m_send_allowed(void);

/* ---- debug lines, per-task services, firmware update ---------------------------------------------- */
int32_t ostrel_lwm2m_utils_debug_urc(const char *event, int32_t shortServerId);
int32_t ostrel_lwm2m_utils_debug_urc_agent(const char *event, int32_t code, uint32_t agent);
int32_t ostrel_lwm2m_agent_optional_services(uint32_t customMode, uint8_t enabled);
int32_t ostrel_lwm2m_utils_fota_clear_sync(uint32_t kind);
int32_t ostrel_lwm2m_apn_fallback_check(void *client);
uintptr_t ostrel_lwm2m_sms_push_register(void);
int32_t ostrel_lwm2m_sms_push_pending(void);

/* ---- the maker's objects (subsystem 16) -------------------------------------------------------------- */
/* The definition and initialisation of an object of the table of the
 * client setup that subsystem 16 defines. */
int32_t ostrel_lwm2m_maker_object_define(void *client, uint32_t objectId);
int32_t ostrel_lwm2m_maker_object_init(void *client, uint32_t objectId);
int32_t ostrel_firmware_object_get_refresh_period(void *client, uint32_t *seconds);
int32_t ostrel_firmware_object_refresh_state(void *client);
int32_t ostrel_sw_mgmt_object_get_refresh_period(void *client, uint32_t *seconds);
int32_t Ostrel_SwMgmObject_refreshState(void *client);
int32_t ostrel_att_conn_ext_update_apn_retry(void *client, uint16_t instance, uint8_t cid, uint8_t *flag,
                                             uint32_t *word);
int32_t ostrel_att_conn_ext_reset_apn_retry(void *client, uint16_t instance, uint8_t cid);
/* The Connectivity Extension's APN retry selection for object 10308. */
int32_t ostrel_lwm2m_firmware_object_has_client(void);

#ifdef __cplusplus
}
#endif
#endif
