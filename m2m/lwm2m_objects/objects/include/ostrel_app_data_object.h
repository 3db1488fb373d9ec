/*
 * Object 33205 "Ostrel Application Data": opaque data between an
 * application on the module and a server, up to ten instances. Uplink
 * Data (0) lives in the agent's whitelist store (/33205/<instance>/0, so
 * applications set it with the LWM2M API); Downlink Data (1, at most 1024
 * bytes) and Application ID (2) live in the instance record.
 */
#ifndef OSTREL_APP_DATA_OBJECT_H
#define OSTREL_APP_DATA_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_APP_DATA_MAX_INSTANCES 10u
#define OSTREL_APP_DATA_DOWNLINK_MAX 1024u

void Ostrel_AppDataObject_Define(void *client);
/* The instance-creation callback: instance 0. */
int32_t Ostrel_AppDataObject_Init(void *client, uint16_t objectId);
int32_t Ostrel_AppDataObject_CreateInstance(void *client, uint16_t instanceId);
int32_t Ostrel_AppDataObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                     int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                     bool *changed);

#ifdef __cplusplus
}
#endif
#endif
