// Inside the protocol core: the locks, the pending-response list and the
// whole-packet write of mqtt_client.cpp, shared with the MQTT-SN exchanges
// (mqttsn_client.cpp). Rules: mqtt_client.h.
#pragma once

#include "mqtt_client.h"

namespace mqttcore {

int32_t sem_create(YMRA_OS_SEM_HANDLE *out, const char *name);
int32_t wm_SemLock(YMRA_OS_SEM_HANDLE s);
int32_t wm_SemLock_timer(YMRA_OS_SEM_HANDLE s, int32_t ms);
void wm_SemUnlock(YMRA_OS_SEM_HANDLE s);
// Under the client lock: link a node for (type, id) answering into obj.
int32_t pend_add(MqttClient *c, MqttPendResp *p, uint8_t type, uint16_t id, void *obj);
// The caller holds the client lock.
void pend_unlink(MqttClient *c, MqttPendResp *p);
void pend_remove(MqttClient *c, MqttPendResp *p);
// The caller holds the client lock.
MqttPendResp *pend_find(MqttClient *c, uint8_t type, uint16_t id);
// A short write without a negative code is -8.
int32_t write_all(MqttClient *c, const uint8_t *buf, int32_t len);

}  // namespace mqttcore
