// The AT MQTT-SN family's state beside the module-API clients
// (atmq_store.h): the instance table, the thirty-slot received-message
// store under "mqttsn_QSem", the joining of message pieces, and the
// unsolicited lines "#MQSNRING" and "#MQSNCONN: <n>,DISCONNECT". Rules and
// bounds: atmqttsn.h.
#include <cstdio>

#include "atmq_store.h"
#include "atmqttsn.h"
#include "atmqttsn_internal.h"
#include "zelt_boot.h"

namespace {

constexpr atmq::Names kNames{"atmqttsn_commons", "atmqttsn_commands", "atmqttsn", "#MQSNCONN", nullptr, nullptr};

}  // namespace

MqttsnFamily g_mqttsn_at{kNames, "mqttsn_QSem", "MQTTSN sem get failed", "MQTTSN sem put failed"};
// One boot's records, messages and semaphore.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_mqttsn_at.forget_for_boot(); });

extern "C" {

ATMQ_STORE_API(mqttsn_at, g_mqttsn_at, ymra_mqttsn_init, ymra_mqttsn_ind_cb, ymra_mqttsn_deinit)

void mqttsn_at_ringNotify(ymra_mqttsn_handle h, uint8_t type, const char *topic, uint16_t topic_len,
                          const uint8_t *payload, uint32_t len) {
  g_mqttsn_at.announce(
      h, topic_len,
      [&](int32_t id, int32_t instance) {
        return mqttsn_at_MsgQPutItem(id, instance, type, topic, topic_len, payload, len);
      },
      [&](char *line, uint32_t size, int32_t instance, int32_t id) {
        std::snprintf(line, size, "#MQSNRING: %d,%u,%d,%.*s,%u", (int)instance, (unsigned)id, (int)type,
                      (int)topic_len, topic, (unsigned)len);
      });
}

int32_t mqttsn_at_MsgQPutItem(int32_t id, int32_t instance, uint8_t topic_type, const char *topic, uint16_t topic_len,
                              const uint8_t *payload, uint32_t payload_len) {
  return g_mqttsn_at.store.put(id, instance, topic, topic_len, payload, payload_len,
                               [&](mqttsn_at_msg &m) { m.topic_type = topic_type; });
}

void ymra_mqttsn_ind_cb(ymra_mqttsn_handle h, uint32_t event, uint32_t, void *data, void *user) {
  auto *rec = static_cast<mqttsn_at_instance *>(user);
  if (event == YMRA_MQTTSN_EVENT_MESSAGE) {
    const auto *m = static_cast<const ymra_mqttsn_msg_ind *>(data);
    if (!h || !rec || !m || !m->topic) return;
    atmq::join_piece(rec, m->payload, m->payload_len, m->more, [&](const uint8_t *p, uint32_t n) {
      mqttsn_at_ringNotify(h, m->topic_type, m->topic, m->topic_len, p, n);
    });
    return;
  }
  if (event != YMRA_MQTTSN_EVENT_DISCONNECT) {
    MQTT_TRACE_AS(g_mqttsn_at.names.store_source, TC_SOCKET, YMRA_TRACE_LEVEL_INFO, "ymra_mqttsn_ind_cb event default");
    return;
  }
  if (rec) {
    rec->socket = 0;
    rec->awake = 0;
    rec->sleep_duration = 0;
  }
  g_mqttsn_at.disconnected(rec);
}

}  // extern "C"
