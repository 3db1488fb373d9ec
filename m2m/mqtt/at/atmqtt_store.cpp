// The AT MQTT family's state beside the module-API clients: the instance
// table, the thirty-slot received-message store under "mqtt_QSem", the
// joining of message pieces, and the unsolicited lines "#MQRING" and
// "#MQCONN: <n>,DISCONNECT". Rules and bounds: atmqtt.h.
#include <cstdio>
#include <cstring>

#include "atmq_store.h"
#include "atmqtt.h"
#include "atmqtt_internal.h"

namespace {

constexpr const char *kSource = "atmqtt_commons";

atmq::InstanceTable<mqtt_at_instance, MQTT_AT_INSTANCES> g_table;
atmq::MsgStore<mqtt_at_msg, MQTT_AT_STORE_SLOTS> g_store{"mqtt_QSem", kSource, "MQTT sem get failed",
                                                         "MQTT sem put failed"};
ymra_atp_handle_t g_atp = nullptr;

}  // namespace

void mqtt_at_set_atp(ymra_atp_handle_t h) { g_atp = h; }

extern "C" {

void mqtt_at_ringNotify(ymra_mqtt_handle h, const char *topic, uint16_t topic_len, const uint8_t *payload,
                        uint32_t len) {
  const int32_t instance = g_table.find([&](const mqtt_at_instance &r) { return h && r.client == h; });
  if (instance == 0) return;
  const int32_t id = mqtt_at_MsgQGetFreeId();
  if (id < 0) {
    ymra_atp_unsolicited_broadcast(g_atp, "#MQRING: 0", 0);
    return;
  }
  const uint32_t size = topic_len + 100u;
  auto *line = static_cast<char *>(ymra_os_malloc(size));
  if (!line) return;
  if (mqtt_at_MsgQPutItem(id, instance, topic, topic_len, payload, len) == 1) {
    std::snprintf(line, size, "#MQRING: %d,%u,%.*s,%lu", (int)instance, (unsigned)id, (int)topic_len, topic,
                  (unsigned long)len);
    ymra_atp_unsolicited_broadcast(g_atp, line, 0);
  }
  ymra_os_free(line);
}

void mqtt_at_disconnectNotify(const mqtt_at_instance *rec) {
  atmq::disconnect_line(g_atp, kSource, "#MQCONN", g_table.find([&](const mqtt_at_instance &r) { return &r == rec; }));
}

int32_t mqtt_at_getClientHandle(uint8_t instance, mqtt_at_instance **out) { return g_table.get(instance, out); }

int32_t mqtt_at_setClientHandle(uint8_t instance, mqtt_at_instance *rec) { return g_table.set(instance, rec); }

int32_t mqtt_at_clearClientHandle(uint8_t instance) { return g_table.set(instance, nullptr); }

int32_t mqtt_at_getInstanceCount(void) { return MQTT_AT_INSTANCES; }

int32_t mqtt_at_clientIsAvailable(uint8_t instance) { return g_table.available(instance); }

int32_t mqtt_at_getEnabledCount(void) { return g_table.enabled(); }

int32_t mqtt_at_clientInit(uint8_t instance) {
  return atmq::client_init<mqtt_at_instance>(
      instance, mqtt_at_getInstanceCount(),
      [](ymra_mqtt_handle *out, mqtt_at_instance *r) { return ymra_mqtt_init(out, mqtt_at_eventCallback, r); },
      ymra_mqtt_deinit, mqtt_at_setClientHandle);
}

int32_t mqtt_at_clientDeinit(uint8_t instance) {
  return atmq::client_deinit<mqtt_at_instance>(instance, mqtt_at_getClientHandle, ymra_mqtt_deinit,
                                               mqtt_at_clearClientHandle, mqtt_at_MsgQFreeInstance);
}

int32_t mqtt_at_MsgQInit(void) { return g_store.init(); }

int32_t mqtt_at_MsgQGetFreeId(void) { return g_store.free_id(); }

int32_t mqtt_at_MsgQPutItem(int32_t id, int32_t instance, const char *topic, uint16_t topic_len,
                            const uint8_t *payload, uint32_t payload_len) {
  return g_store.put(id, instance, topic, topic_len, payload, payload_len, [](mqtt_at_msg &) {});
}

mqtt_at_msg *mqtt_at_MsgQGetItem(int32_t id) { return g_store.get(id); }

int32_t mqtt_at_MsgQFreeMsg(mqtt_at_msg *slot) { return g_store.free_msg(slot); }

int32_t mqtt_at_MsgQGetUnreadCount(int32_t instance) { return g_store.unread(instance); }

void mqtt_at_MsgQFreeInstance(int32_t instance) { g_store.free_instance(instance); }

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
