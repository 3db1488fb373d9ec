// The AT MQTT family's state beside the module-API clients: the instance
// table, the thirty-slot received-message store under "mqtt_QSem", the
// joining of message pieces, and the unsolicited lines "#MQRING" and
// "#MQCONN: <n>,DISCONNECT". Rules and bounds: atmqtt.h.
#include <cstdio>
#include <cstring>

#include "atmqtt.h"
#include "atmqtt_internal.h"
#include "mqtt_trace.h"
#include "zelt.h"

namespace {

constexpr uint32_t kPieceGapMs = 10;
constexpr uint32_t kLineBytes = 256;

mqtt_at_instance *g_table[MQTT_AT_INSTANCES];
mqtt_at_msg g_store[MQTT_AT_STORE_SLOTS];
YMRA_OS_SEM_HANDLE g_sem = nullptr;
ymra_atp_handle_t g_atp = nullptr;

zelt_mutex_t &table_mutex() {
  static zelt_mutex_t m;
  static const bool inited = (zelt_pimutex_init(&m), true);
  (void)inited;
  return m;
}

bool sem_take() {
  if (!g_sem || ymra_os_sem_get(g_sem, YMRA_OS_WAIT_FOREVER) != 0) {
    MQTT_ERR("MQTT sem get failed");
    return false;
  }
  return true;
}

bool sem_give() {
  if (ymra_os_sem_put(g_sem) != 0) {
    MQTT_ERR("MQTT sem put failed");
    return false;
  }
  return true;
}

void free_slot(mqtt_at_msg &m) {
  if (m.topic) ymra_os_free(m.topic);
  if (m.payload) ymra_os_free(m.payload);
  m = {1, -1, 0xFF, nullptr, nullptr, 0};
}

// The instance whose record is rec (0 when none), under the table mutex.
int32_t instance_of_record(const mqtt_at_instance *rec) {
  zelt_lock_guard g(table_mutex());
  for (int32_t i = 0; i < MQTT_AT_INSTANCES; i++)
    if (rec && g_table[i] == rec) return i + 1;
  return 0;
}

int32_t instance_of_client(ymra_mqtt_handle h) {
  zelt_lock_guard g(table_mutex());
  for (int32_t i = 0; i < MQTT_AT_INSTANCES; i++)
    if (h && g_table[i] && g_table[i]->client == h) return i + 1;
  return 0;
}

void ring_notify(ymra_mqtt_handle h, const char *topic, uint16_t topic_len, const uint8_t *payload, uint32_t len) {
  const int32_t instance = instance_of_client(h);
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

}  // namespace

void mqtt_at_set_atp(ymra_atp_handle_t h) { g_atp = h; }

extern "C" {

int32_t mqtt_at_getClientHandle(uint8_t instance, mqtt_at_instance **out) {
  if (instance < 1 || instance > MQTT_AT_INSTANCES || !out) return 0;
  zelt_lock_guard g(table_mutex());
  *out = g_table[instance - 1];
  return 1;
}

int32_t mqtt_at_clientIsAvailable(uint8_t instance) {
  if (instance < 1 || instance > MQTT_AT_INSTANCES) return 0;
  zelt_lock_guard g(table_mutex());
  return g_table[instance - 1] ? 0 : 1;
}

int32_t mqtt_at_getEnabledCount(void) {
  zelt_lock_guard g(table_mutex());
  int32_t n = 0;
  for (mqtt_at_instance *r : g_table) n += r != nullptr;
  return n;
}

int32_t mqtt_at_clientInit(uint8_t instance) {
  if (instance < 1 || instance > MQTT_AT_INSTANCES) return 0;
  auto *r = static_cast<mqtt_at_instance *>(ymra_os_calloc(sizeof(mqtt_at_instance)));
  if (!r) return 0;
  if (ymra_mqtt_init(&r->client, mqtt_at_eventCallback, r) != 0) {
    if (r->client) ymra_mqtt_deinit(r->client);
    ymra_os_free(r);
    return 0;
  }
  zelt_lock_guard g(table_mutex());
  g_table[instance - 1] = r;
  return 1;
}

int32_t mqtt_at_clientDeinit(uint8_t instance) {
  mqtt_at_instance *r = nullptr;
  if (mqtt_at_getClientHandle(instance, &r) != 1 || !r) return -1;
  if (ymra_mqtt_deinit(r->client) != 0) return 0;
  {
    zelt_lock_guard g(table_mutex());
    g_table[instance - 1] = nullptr;
  }
  mqtt_at_MsgQFreeInstance(instance);
  if (r->host) ymra_os_free(r->host);
  if (r->reasm) ymra_os_free(r->reasm);
  ymra_os_free(r);
  return 1;
}

int32_t mqtt_at_MsgQInit(void) {
  if (!g_sem) {
    YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
    if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                                YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V("mqtt_QSem"),
                                YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(1)) != 0 ||
        ymra_os_sem_init(&g_sem, &a) != 0) {
      g_sem = nullptr;
      return 0;
    }
  }
  if (!sem_take()) return 0;
  for (mqtt_at_msg &m : g_store) free_slot(m);
  sem_give();
  return 1;
}

int32_t mqtt_at_MsgQGetFreeId(void) {
  if (!sem_take()) return -1;
  int32_t id = -1;
  for (int32_t i = 0; i < MQTT_AT_STORE_SLOTS && id < 0; i++)
    if (g_store[i].free) id = i + 1;
  return sem_give() ? id : -1;
}

int32_t mqtt_at_MsgQPutItem(int32_t id, int32_t instance, const char *topic, uint16_t topic_len,
                            const uint8_t *payload, uint32_t payload_len) {
  if (id < 1 || id > MQTT_AT_STORE_SLOTS || instance < 1 || !topic || !payload || topic_len == 0 ||
      payload_len == 0)
    return 0;
  if (!sem_take()) return 0;
  mqtt_at_msg &m = g_store[id - 1];
  m.free = 0;
  m.instance = static_cast<int8_t>(instance);
  m.id = static_cast<uint8_t>(id);
  m.topic = static_cast<char *>(ymra_os_malloc(topic_len + 1u));
  m.payload = static_cast<uint8_t *>(ymra_os_malloc(payload_len + 1u));
  int32_t rc = 1;
  if (!m.topic || !m.payload) {
    free_slot(m);
    rc = 0;
  } else {
    std::memcpy(m.topic, topic, topic_len);
    m.topic[topic_len] = '\0';
    std::memcpy(m.payload, payload, payload_len);
    m.payload[payload_len] = 0;
    m.payload_len = payload_len;
  }
  return sem_give() ? rc : 0;
}

mqtt_at_msg *mqtt_at_MsgQGetItem(int32_t id) {
  if (id < 1 || id > MQTT_AT_STORE_SLOTS || !sem_take()) return nullptr;
  mqtt_at_msg *m = g_store[id - 1].free ? nullptr : &g_store[id - 1];
  return sem_give() ? m : nullptr;
}

int32_t mqtt_at_MsgQFreeMsg(mqtt_at_msg *slot) {
  if (!slot || !sem_take()) return 0;
  free_slot(*slot);
  return sem_give() ? 1 : 0;
}

int32_t mqtt_at_MsgQGetUnreadCount(int32_t instance) {
  if (!sem_take()) return -1;
  int32_t n = 0;
  for (const mqtt_at_msg &m : g_store) n += !m.free && m.instance == instance;
  return sem_give() ? n : -1;
}

void mqtt_at_MsgQFreeInstance(int32_t instance) {
  for (mqtt_at_msg &m : g_store) {
    if (!sem_take()) return;
    if (!m.free && m.instance == instance) free_slot(m);
    sem_give();
  }
}

void mqtt_at_eventCallback(ymra_mqtt_handle, uint32_t, uint32_t, void *, void *user) {
  const int32_t instance = instance_of_record(static_cast<mqtt_at_instance *>(user));
  auto *line = static_cast<char *>(ymra_os_malloc(kLineBytes));
  if (!line) {
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Malloc failed");
    return;
  }
  std::snprintf(line, kLineBytes, "#MQCONN: %d,DISCONNECT", instance ? (int)instance : -1);
  ymra_atp_unsolicited_broadcast(g_atp, line, 0);
  ymra_os_free(line);
}

void mqtt_at_messageCallback(ymra_mqtt_handle h, void *user, const char *topic, uint16_t topic_len,
                             const uint8_t *payload, uint32_t payload_len, uint8_t more) {
  if (!topic) return;
  ymra_os_taskSleep(ymra_os_ms2ticks(kPieceGapMs));
  if (!payload) return;
  auto *r = static_cast<mqtt_at_instance *>(user);
  if (!r || (r->reasm_len == 0 && more != 1)) {
    ring_notify(h, topic, topic_len, payload, payload_len);
    return;
  }
  auto *grown = static_cast<uint8_t *>(ymra_os_malloc(r->reasm_len + payload_len + 1));
  if (!grown) {
    if (r->reasm) ymra_os_free(r->reasm);
    r->reasm = nullptr;
    r->reasm_len = 0;
    return;
  }
  if (r->reasm) {
    std::memcpy(grown, r->reasm, r->reasm_len);
    ymra_os_free(r->reasm);
  }
  std::memcpy(grown + r->reasm_len, payload, payload_len);
  r->reasm = grown;
  r->reasm_len += payload_len;
  r->reasm[r->reasm_len] = 0;
  if (more == 1) return;
  ring_notify(h, topic, topic_len, r->reasm, r->reasm_len);
  ymra_os_free(r->reasm);
  r->reasm = nullptr;
  r->reasm_len = 0;
}

}  // extern "C"
