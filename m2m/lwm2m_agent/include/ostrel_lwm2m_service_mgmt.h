/*
 * The module services a device-management server may switch for an agent
 * (ostrel_lwm2m_utils_service_mgmt.cpp): 0 positioning, 1 bootstrap
 * finished, 2 PDP context managed by the user. Each has a status and an
 * enable byte, both taking the new value when a switch is carried out;
 * the enable values persist in "/lwm2m/<code>/config/serviceMgmt" ("%u=%u"
 * CR LF lines for ids 0 to 2) and are applied again when the agent's list
 * is set up at activation.
 *
 * Results: 0, -1 failure, -2 bad arguments (agent 5 or more, service above
 * 2, a null out), -5 no file. Called on the agent's task.
 */
#ifndef OSTREL_LWM2M_SERVICE_MGMT_H
#define OSTREL_LWM2M_SERVICE_MGMT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SERVICE_COUNT 3u

int32_t ostrel_lwm2m_service_list_init(uint32_t agent);
int32_t ostrel_lwm2m_service_list_load(uint32_t agent);
int32_t ostrel_lwm2m_service_list_save(uint32_t agent);
int32_t ostrel_lwm2m_service_apply(uint32_t agent, uint32_t service, uint8_t value, uint8_t *changed);
/* Apply, then save when something changed; done = 1 when the apply
 * answered 0. */
int32_t ostrel_lwm2m_service_set(uint32_t agent, uint32_t service, uint8_t value, uint8_t *done);
int32_t ostrel_lwm2m_service_get_enable(uint32_t agent, uint32_t service, uint8_t *value);
int32_t ostrel_lwm2m_service_get_status(uint32_t agent, uint32_t service, uint32_t *value);

/* The list of the client's agent set up at its client setup (its file
 * applied); at activation an interactive agent's user-managed PDP context
 * (service 2) is cleared, the file left as it is. 0, -1, -2. */
int32_t ostrel_lwm2m_service_mgmt_init(void *client);
int32_t ostrel_lwm2m_service_mgmt_pdp_user_disable(void *client);

/* The client's switch and read of a service (index 0 to 2, else 3): the
 * services-management object's resource when it has an instance of the
 * index, else the agent's list directly. 0 or 3. */
int32_t KiriStaticClient_SetService(void *client, uint32_t service, uint8_t on);
int32_t KiriStaticClient_ServiceStatus(void *client, uint32_t service, uint32_t *out);

#ifdef __cplusplus
}
#endif
#endif
