/*
 * Object 33207 "Ostrel IDs": the module's and its SIM's identities, read
 * only, one instance. Object 33209 "Cell Based Location": a position from
 * the serving cells, written by whoever computes it and read back, one
 * instance (ostrel_cell_location_object.cpp). Handlers answer CoAP codes.
 */
#ifndef OSTREL_IDS_OBJECT_H
#define OSTREL_IDS_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void Ostrel_IdsObject_Define(void *client);
int32_t Ostrel_IdsObject_Init(void *client, uint16_t objectId);
int32_t Ostrel_IdsObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                 int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                 bool *changed);

/* The agent's define function of 33209 (ostrel_lwm2m_static.h), over this
 * handler and its instance record. */
void ostrel_cell_based_location_object_define(void *client);
int32_t Ostrel_CellLocationObject_Init(void *client, uint16_t objectId);
int32_t Ostrel_CellLocationObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                          int32_t *length, bool *changed);

#ifdef __cplusplus
}
#endif
#endif
