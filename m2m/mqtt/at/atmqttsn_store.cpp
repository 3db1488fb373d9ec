// The AT MQTT-SN family's state beside the module-API clients: the
// instance table, the thirty-slot received-message store under
// "mqttsn_QSem", the joining of message pieces, and the unsolicited lines
// "#MQSNRING" and "#MQSNCONN: <n>,DISCONNECT". Rules and bounds:
// atmqttsn.h.
#include <cstdio>
#include <cstring>

#include "atmq_store.h"
#include "atmqttsn.h"

namespace {

constexpr const char *kSource = "atmqttsn_commons";

atmq::InstanceTable<mqttsn_at_instance, MQTTSN_AT_INSTANCES> g_table;
atmq::MsgStore<mqttsn_at_msg, MQTTSN_AT_STORE_SLOTS> g_store{"mqttsn_QSem", kSource, "MQTTSN sem get failed",
                                                             "MQTTSN sem put failed"};
ymra_atp_handle_t g_atp = nullptr;

}  // namespace

extern "C" {

void mqttsn_at_ringNotify(ymra_mqttsn_handle h, uint8_t type, const char *topic, uint16_t topic_len,
                          const uint8_t *payload, uint32_t len) {
  const int32_t instance = g_table.find([&](const mqttsn_at_instance &r) { return h && r.client == h; });
  if (instance == 0) return;
  const int32_t id = mqttsn_at_MsgQGetFreeId();
  if (id < 0) {
    ymra_atp_unsolicited_broadcast(g_atp, "#MQRING: 0", 0);
    return;
  }
  const uint32_t size = topic_len + 100u;
  auto *line = static_cast<char *>(ymra_os_malloc(size));
  if (!line) return;
  if (mqttsn_at_MsgQPutItem(id, instance, type, topic, topic_len, payload, len) == 1) {
    std::snprintf(line, size, "#MQSNRING: %d,%u,%d,%.*s,%u", (int)instance, (unsigned)id, (int)type, (int)topic_len,
                  topic, (unsigned)len);
    ymra_atp_unsolicited_broadcast(g_atp, line, 0);
  }
  ymra_os_free(line);
}

void mqttsn_at_set_atp(ymra_atp_handle_t h) { g_atp = h; }

int32_t mqttsn_at_getClientHandle(uint8_t instance, mqttsn_at_instance **out) { return g_table.get(instance, out); }

int32_t mqttsn_at_setClientHandle(uint8_t instance, mqttsn_at_instance *rec) { return g_table.set(instance, rec); }

int32_t mqttsn_at_clearClientHandle(uint8_t instance) { return g_table.set(instance, nullptr); }

int32_t mqttsn_at_getInstanceCount(void) { return MQTTSN_AT_INSTANCES; }

int32_t mqttsn_at_clientIsAvailable(uint8_t instance) { return g_table.available(instance); }

int32_t mqttsn_at_getEnabledCount(void) { return g_table.enabled(); }

int32_t mqttsn_at_clientInit(uint8_t instance) {
  return atmq::client_init<mqttsn_at_instance>(
      instance, mqttsn_at_getInstanceCount(),
      [](ymra_mqttsn_handle *out, mqttsn_at_instance *r) { return ymra_mqttsn_init(out, ymra_mqttsn_ind_cb, r); },
      ymra_mqttsn_deinit, mqttsn_at_setClientHandle);
}

int32_t mqttsn_at_clientDeinit(uint8_t instance) {
  return atmq::client_deinit<mqttsn_at_instance>(instance, mqttsn_at_getClientHandle, ymra_mqttsn_deinit,
                                                 mqttsn_at_clearClientHandle, mqttsn_at_MsgQFreeInstance);
}

int32_t mqttsn_at_MsgQInit(void) { return g_store.init(); }

int32_t mqttsn_at_MsgQGetFreeId(void) { return g_store.free_id(); }

int32_t mqttsn_at_MsgQPutItem(int32_t id, int32_t instance, uint8_t topic_type, const char *topic, uint16_t topic_len,
                              const uint8_t *payload, uint32_t payload_len) {
  return g_store.put(id, instance, topic, topic_len, payload, payload_len,
                     [&](mqttsn_at_msg &m) { m.topic_type = topic_type; });
}

mqttsn_at_msg *mqttsn_at_MsgQGetItem(int32_t id) { return g_store.get(id); }

int32_t mqttsn_at_MsgQFreeMsg(mqttsn_at_msg *slot) { return g_store.free_msg(slot); }

int32_t mqttsn_at_MsgQGetUnreadCount(int32_t instance) { return g_store.unread(instance); }

void mqttsn_at_MsgQFreeInstance(int32_t instance) { g_store.free_instance(instance); }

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
    MQTT_TRACE_AS(kSource, TC_SOCKET, YMRA_TRACE_LEVEL_INFO, "ymra_mqttsn_ind_cb event default");
    return;
  }
  if (rec) {
    rec->socket = 0;
    rec->awake = 0;
    rec->sleep_duration = 0;
  }
  atmq::disconnect_line(g_atp, kSource, "#MQSNCONN",
                        g_table.find([&](const mqttsn_at_instance &r) { return &r == rec; }));
}

}  // extern "C"
