// The AT MQTT family's state beside the module-API clients (atmq_store.h):
// the instance table, the thirty-slot received-message store under
// "mqtt_QSem", the joining of message pieces, and the unsolicited lines
// "#MQRING" and "#MQCONN: <n>,DISCONNECT". Rules and bounds: atmqtt.h.
#include <cstdio>

#include "atmq_store.h"
#include "atmqtt.h"
#include "atmqtt_internal.h"
#include "zelt_boot.h"

namespace {

constexpr atmq::Names kNames{"atmqtt_commons", "atmqtt_commands", "atmqtt", "#MQCONN",
                             "mqtt_at_getClientHandle Failed", "Handle is null"};

}  // namespace

MqttFamily g_mqtt_at{kNames, "mqtt_QSem", "MQTT sem get failed", "MQTT sem put failed"};
// One boot's records, messages and semaphore.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_mqtt_at.forget_for_boot(); });

extern "C" {

ATMQ_STORE_API(mqtt_at, g_mqtt_at, ymra_mqtt_init, mqtt_at_eventCallback, ymra_mqtt_deinit)

void mqtt_at_ringNotify(ymra_mqtt_handle h, const char *topic, uint16_t topic_len, const uint8_t *payload,
                        uint32_t len) {
  g_mqtt_at.announce(
      h, topic_len, [&](int32_t id, int32_t instance) { return mqtt_at_MsgQPutItem(id, instance, topic, topic_len, payload, len); },
      [&](char *line, uint32_t size, int32_t instance, int32_t id) {
        std::snprintf(line, size, "#MQRING: %d,%u,%.*s,%lu", (int)instance, (unsigned)id, (int)topic_len, topic,
                      (unsigned long)len);
      });
}

void mqtt_at_disconnectNotify(const mqtt_at_instance *rec) { g_mqtt_at.disconnected(rec); }

int32_t mqtt_at_MsgQPutItem(int32_t id, int32_t instance, const char *topic, uint16_t topic_len,
                            const uint8_t *payload, uint32_t payload_len) {
  return g_mqtt_at.store.put(id, instance, topic, topic_len, payload, payload_len, [](mqtt_at_msg &) {});
}

void mqtt_at_eventCallback(ymra_mqtt_handle, uint32_t, uint32_t, void *, void *user) {
  mqtt_at_disconnectNotify(static_cast<const mqtt_at_instance *>(user));
}

void mqtt_at_messageCallback(ymra_mqtt_handle h, void *user, const char *topic, uint16_t topic_len,
                             const uint8_t *payload, uint32_t payload_len, uint8_t more) {
  if (!topic) return;
  atmq::join_piece(static_cast<mqtt_at_instance *>(user), payload, payload_len, more,
                   [&](const uint8_t *p, uint32_t n) { mqtt_at_ringNotify(h, topic, topic_len, p, n); });
}

}  // extern "C"
