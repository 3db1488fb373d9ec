// The MQTT-SN module API: instances, their configuration, the socket, the
// exchanges with retries, sleep and awake, the receive task per instance
// and the ping task shared by all instances. Status, ownership and
// decisions: ymra_mqttsn.h.
#include "ymra_mqttsn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mqtt_api_util.h"
#include "mqtt_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using namespace mqttapi;

constexpr uint32_t kAsyncPriority = 250, kPingPriority = 249;
constexpr uint32_t kErrorPauseMs = 100;
constexpr uint32_t kCreateRetryPauseMs = 2000;

using Client = ymra_mqttsn_client;

Family g_family;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_family.forget_for_boot(); });

void post_ping(Client *c) {
  if (g_family.post(c) != 0) MQTT_ERR("MQTT-SN ping  ymra_os_q_tx fail");
}

// Tries an exchange up to five times in all while it times out; `attempt`
// gets the try's number (0 first) to reset its object and set DUP.
template <typename F>
int32_t with_retries(F attempt) {
  int32_t rc = MQTT_CODE_ERROR_TIMEOUT;
  for (int i = 0; i < YMRA_MQTTSN_ATTEMPTS && rc == MQTT_CODE_ERROR_TIMEOUT; i++) rc = attempt(i);
  return rc;
}

bool status_in(const Client *c, std::initializer_list<uint32_t> allowed) {
  for (uint32_t s : allowed)
    if (c->status == s) return true;
  return false;
}

// The status moves to `to` from one of `from` only if no other task moved
// it first.
bool move_status(Client *c, std::initializer_list<uint32_t> from, uint32_t to) {
  return g_family.locked([&] {
    if (!status_in(c, from)) return false;
    c->status = to;
    return true;
  });
}

// A caller's exchange inside an instance in one of the allowed statuses:
// the disconnect waits for it to leave before it deletes the core's locks.
Use use_in(Client *c, std::initializer_list<uint32_t> allowed) {
  return Use(g_family, c, [&] { return status_in(c, allowed); });
}

// The refusal of a handle that is not an instance in such a status.
int32_t refused(const Client *c) {
  if (!c)
    MQTT_ERR("MQTT-SN context in NULL");
  else
    MQTT_ERR("MQTT-SN invalid status: %d", (int)c->status);
  return MQTT_CODE_ERROR_BAD_ARG;
}

// Deletes a receive task that ended (or ends it first when it does not
// within the bound): the kernel's state of the task found (reap_task).
int32_t reap_async(Client *c) { return reap_task(c->async_task, c->async_done); }

void clear_will(Client *c) {
  c->will_flag = 0;
  c->will_qos = 0;
  c->will_retain = 0;
  c->will_len = 0;
  release(c->will_topic);
  release(c->will_message);
}

// Frees an instance that is out of the list, and the shared ping task and
// queue with the last one.
void free_instance(Client *c) {
  for (uint8_t *b : {c->tx_buf, c->rx_buf})
    if (b) ymra_os_free(b);
  for (YMRA_OS_SEM_HANDLE s : {c->conn_sem, c->packetid_sem, c->async_done})
    if (s) ymra_os_sem_deinit(s);
  clear_will(c);
  release(c->client_id);
  release(c->topic);
  ymra_os_free(c);
  g_family.end_shared_when_empty();
}

// Closes the socket and tears the core down once no other task is inside
// it: status 0.
int32_t ymra_mqttsn_socket_close(Client *c) {
  const int32_t rc = MqttSocket_Disconnect(&c->core.client);
  if (rc != 0) MQTT_ERR("MQTT-SN Net Disconnect Failed : %d", (int)rc);
  reap_async(c);  // of a connect that ended while this disconnect waited
  g_family.wait_unused(c);
  MqttClient_DeInit(&c->core.client);
  MqttClientNet_DeInit(&c->net);
  c->status = YMRA_MQTTSN_STATUS_DISCONNECTED;
  return rc;
}

// ---- received messages --------------------------------------------------------------
int32_t ymra_mqttsn_msg_cb(SN_Client *core, SN_Publish *m, uint8_t msg_new, uint8_t) {
  auto *c = reinterpret_cast<Client *>(core);
  c->ind = {};
  if (msg_new) {
    int n = 0;
    if (m->topic_type == SN_TOPIC_ID_TYPE_SHORT)
      n = std::snprintf(c->topic, YMRA_MQTTSN_TOPIC_TEXT_BYTES, "%.2s", m->topic_name);
    else
      n = std::snprintf(c->topic, YMRA_MQTTSN_TOPIC_TEXT_BYTES, "%u", (unsigned)m->topic_id);
    if (n < 0 || n >= (int)YMRA_MQTTSN_TOPIC_TEXT_BYTES) {
      MQTT_ERR("MQTT-SN Error in topic buffer");
      return MQTT_CODE_ERROR_MEMORY;
    }
    c->topic_len = static_cast<uint16_t>(n);
  }
  c->ind = {m->topic_type, c->topic, c->topic_len, m->buffer, m->buffer_len, 0};
  sock_event_deliver(c, YMRA_MQTTSN_EVENT_MESSAGE, sizeof c->ind, &c->ind);
  return 0;
}

// ---- the tasks -----------------------------------------------------------------------
void ymra_mqttsn_async_task(uintptr_t arg) {
  auto *c = reinterpret_cast<Client *>(arg);
  while (!c->closing) {
    const uint32_t asleep = c->status == YMRA_MQTTSN_STATUS_ASLEEP ? c->sleep_duration : 0;
    const int32_t wait_ms = static_cast<int32_t>((asleep ? asleep : c->keep_alive_sec) * 1000u);
    const int32_t rc = SN_Client_WaitMessage(&c->core, wait_ms);
    if (c->closing) break;  // a disconnect closed the socket
    if (rc == 0) continue;
    if (rc == MQTT_CODE_ERROR_TIMEOUT) {
      post_ping(c);
      continue;
    }
    c->last_error = rc;
    if (rc == MQTT_CODE_ERROR_NETWORK || rc == MQTT_CODE_ERROR_DISCONNECT) break;
    MQTT_ERR("MQTT-SN Message Wait: %s (%d)", MqttClient_ReturnCodeToString(rc), (int)rc);
    ymra_os_taskSleep(ymra_os_ms2ticks(kErrorPauseMs));
  }
  if (!c->closing &&
      move_status(c, {YMRA_MQTTSN_STATUS_CONNECTED, YMRA_MQTTSN_STATUS_ASLEEP}, YMRA_MQTTSN_STATUS_LOST))
    ymra_mqttsn_disconnect(c);
  ymra_os_sem_put(c->async_done);
}

void ymra_mqttsn_ping_task(uintptr_t) {
  for (;;) {
    void *item = nullptr;
    if (g_family.take(&item) != 0) {
      MQTT_ERR(" MQTT-SN Ping ymra_os_q_rx fail");
      return;
    }
    auto *c = static_cast<Client *>(item);
    if (!c) {
      MQTT_ERR("Client handle NULL");
      continue;
    }
    // Inside the instance until the ping and its disconnect are done: a
    // disconnect or deinit on another task waits for it.
    uint32_t st = 0;
    if (!g_family.enter(c, [&] {
          st = c->status;
          return st == YMRA_MQTTSN_STATUS_CONNECTED || st == YMRA_MQTTSN_STATUS_ASLEEP;
        })) {
      MQTT_INFO("MQTT-SN client not connected: %d", (int)st);
      continue;
    }
    // Asleep: the awake ping, after which the gateway delivers what it kept.
    SN_PingReq ping{};
    ping.clientId = st == YMRA_MQTTSN_STATUS_ASLEEP ? c->client_id : nullptr;
    const int32_t rc = SN_Client_Ping(&c->core, &ping);
    if (rc == 0) {
      c->missed_pings = 0;
    } else {
      MQTT_ERR("MQTT-SN Ping Keep Alive Error: %s (%d)", MqttClient_ReturnCodeToString(rc), (int)rc);
      if (++c->missed_pings == 1 && move_status(c, {YMRA_MQTTSN_STATUS_CONNECTED, YMRA_MQTTSN_STATUS_ASLEEP},
                                                YMRA_MQTTSN_STATUS_PING_FAILED)) {
        c->last_error = rc;
        ymra_mqttsn_disconnect(c);
      }
    }
    g_family.leave(c);
  }
}

int32_t set_u32(const void *v, uint32_t *slot, bool zero_ok, int32_t missing) {
  if (!v) return missing;
  const uint32_t x = *static_cast<const uint32_t *>(v);
  if (!zero_ok && x == 0) return MQTT_CODE_ERROR_BAD_ARG;
  *slot = x;
  return 0;
}

int32_t set_will(Client *c, const ymra_mqttsn_will *w) {
  if (!w) return MQTT_CODE_ERROR_MEMORY;
  if ((w->flag & 0xFF) == 0) {
    clear_will(c);
    return 0;
  }
  if (w->qos >= 3 || w->qos < 0 || !w->topic) return MQTT_CODE_ERROR_BAD_ARG;
  char *topic = dup(w->topic);
  char *message = nullptr;
  const uint16_t len = static_cast<uint16_t>(w->length & 0xFFFF);
  if (len) {
    message = w->message ? static_cast<char *>(ymra_os_malloc(len + 1u)) : nullptr;
    if (message) {
      std::memcpy(message, w->message, len);
      message[len] = '\0';
    }
  }
  if (!topic || (len && !message)) {
    release(topic);
    release(message);
    return MQTT_CODE_ERROR_MEMORY;
  }
  clear_will(c);
  c->will_flag = static_cast<uint8_t>(w->flag);
  c->will_qos = w->qos;
  c->will_retain = static_cast<uint8_t>(w->retain);
  c->will_topic = topic;
  c->will_message = message;
  c->will_len = len;
  return 0;
}

// The CONNECT of the configuration; the stored will goes with it unless
// the client returns from sleep (the gateway keeps the session's will).
void ymra_mqttsn_connect_params(const Client *c, SN_Connect *m, bool waking) {
  m->clean_session = c->clean_session;
  m->client_id = c->client_id;
  m->keep_alive_sec = c->keep_alive_sec;
  m->protocol_level = SN_PROTOCOL_ID;
  if (waking || !c->will_flag) return;
  m->enable_lwt = 1;
  m->will.qos = static_cast<uint8_t>(c->will_qos);
  m->will.retain = c->will_retain;
  m->will.willTopic = c->will_topic;
  m->will.willMsg = reinterpret_cast<const uint8_t *>(c->will_message);
  m->will.willMsgLen = c->will_len;
}

// The topic of SUBSCRIBE and UNSUBSCRIBE by its type.
bool fill_topic(SN_Subscribe &s, uint8_t type, const char *topic, uint16_t id) {
  if (type > SN_TOPIC_ID_TYPE_SHORT) return false;
  s.topic_type = type;
  if (type == SN_TOPIC_ID_TYPE_PREDEF) {
    s.topic_id = id;
    return true;
  }
  if (!topic || !*topic || (type == SN_TOPIC_ID_TYPE_SHORT && std::strlen(topic) != 2)) return false;
  s.topicNameId = topic;
  return true;
}

int32_t topic_op(Client *c, uint8_t qos, uint8_t type, const char *topic, uint16_t id, uint16_t *id_out,
                 uint8_t *code, bool subscribe) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  SN_Subscribe s{};
  if ((subscribe && qos > 2) || !fill_topic(s, type, topic, id)) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t pid = ymra_mqttsn_next_packet_id(c);
  if (pid < 0) return pid;
  s.packet_id = static_cast<uint16_t>(pid);
  s.qos = qos;
  const int32_t rc = with_retries([&](int i) {
    s.stat = MQTT_MSG_BEGIN;
    s.duplicate = i > 0;
    return subscribe ? SN_Client_Subscribe(&c->core, &s) : SN_Client_Unsubscribe(&c->core, &s);
  });
  if (rc != 0) {
    MQTT_ERR(subscribe ? "MQTT-SN Subscribe Failure : %s ( %d )" : "MQTT-SN Unsubscribe Failure : %s ( %d )",
             MqttClient_ReturnCodeToString(rc), (int)rc);
    return rc;
  }
  if (subscribe && s.subAck.return_code == 0 && type == SN_TOPIC_ID_TYPE_NORMAL && id_out) *id_out = s.subAck.topicId;
  if (code) *code = s.subAck.return_code;
  return 0;
}

}  // namespace

extern "C" {

int32_t ymra_mqttsn_init(ymra_mqttsn_handle *out, ymra_mqttsn_event_cb cb, void *user) {
  if (!out || *out) return MQTT_CODE_ERROR_BAD_ARG;
  auto *c = static_cast<Client *>(ymra_os_calloc(sizeof(Client)));
  if (!c) {
    MQTT_ERR("MQTT-SN Malloc Failed ");
    return MQTT_CODE_ERROR_MEMORY;
  }
  c->reserved1 = 1;
  c->cmd_timeout_ms = YMRA_MQTTSN_DEFAULT_TIMEOUT_MS;
  c->keep_alive_sec = YMRA_MQTTSN_DEFAULT_KEEPALIVE_S;
  c->clean_session = 1;
  c->event_cb = cb;
  c->user = user;
  int32_t rc = 0;
  c->topic = static_cast<char *>(ymra_os_calloc(YMRA_MQTTSN_TOPIC_TEXT_BYTES));
  c->tx_buf = static_cast<uint8_t *>(ymra_os_malloc(YMRA_MQTTSN_BUFFER_BYTES));
  c->rx_buf = static_cast<uint8_t *>(ymra_os_malloc(YMRA_MQTTSN_BUFFER_BYTES));
  if (!c->topic || !c->tx_buf || !c->rx_buf) {
    MQTT_ERR("MQTT-SN Malloc Failed ");
    rc = MQTT_CODE_ERROR_MEMORY;
  }
  uint32_t attr_rc = 0, init_rc = 0;
  if (rc == 0 && !g_family.make_queue(&attr_rc, &init_rc)) {
    if (attr_rc)
      MQTT_ERR("ymra_os_q_setAttrItem fail");
    else
      MQTT_ERR("ymra_os_q_init fail: %d", (int)init_rc);
    rc = -100;
  }
  if (rc == 0 && !g_family.make_ping_task("MQTTSN_Ping", kPingPriority, ymra_mqttsn_ping_task)) {
    ymra_os_taskSleep(ymra_os_ms2ticks(kCreateRetryPauseMs));
    MQTT_ERR("MQTT-SN Unable to create MQTT-SN async task. ");
    rc = -16;
  }
  if (rc == 0) {
    const char *attr_fail = "MQTT-SN sem attr set failed", *init_fail = "MQTT-SN sem init failed";
    c->packetid_sem = make_sem("mqttsn_packetid_sem", 1, attr_fail, init_fail);
    c->conn_sem = make_sem("mqttsn_conn_sem", 1, attr_fail, init_fail);
    c->async_done = make_sem("mqttsn_async_done", 0, attr_fail, init_fail);
    if (!c->packetid_sem || !c->conn_sem || !c->async_done) rc = MQTT_CODE_ERROR_SYSTEM;
  }
  if (rc == 0 && !g_family.add(c)) rc = -100;
  if (rc != 0) {
    free_instance(c);
    return rc;
  }
  *out = c;
  return 0;
}

int32_t ymra_mqttsn_conf(ymra_mqttsn_handle c, uint32_t, uint32_t option, void *v) {
  if (!c) {
    MQTT_ERR("MQTT-SN invalid handle");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  switch (option) {
    case YMRA_MQTTSN_OPT_CLIENT_ID: return replace(c->client_id, static_cast<const char *>(v));
    case YMRA_MQTTSN_OPT_CMD_TIMEOUT: return set_u32(v, &c->cmd_timeout_ms, false, MQTT_CODE_ERROR_MEMORY);
    case YMRA_MQTTSN_OPT_KEEPALIVE: {
      const uint16_t ka = v ? static_cast<uint16_t>(*static_cast<const uint32_t *>(v) & 0xFFFF) : 0;
      if (ka == 0) return MQTT_CODE_ERROR_BAD_ARG;
      c->keep_alive_sec = ka;
      return 0;
    }
    case YMRA_MQTTSN_OPT_CLEAN_SESSION: {
      if (!v) return MQTT_CODE_ERROR_MEMORY;
      const uint32_t x = *static_cast<const uint32_t *>(v);
      if (x > 1) return MQTT_CODE_ERROR_BAD_ARG;
      c->clean_session = static_cast<uint8_t>(x);
      return 0;
    }
    case YMRA_MQTTSN_OPT_WILL: return set_will(c, static_cast<const ymra_mqttsn_will *>(v));
    case YMRA_MQTTSN_OPT_PDP_CID: {
      if (!v || *static_cast<const int32_t *>(v) < 0) return MQTT_CODE_ERROR_BAD_ARG;
      c->pdp_cid = static_cast<uint8_t>(*static_cast<const int32_t *>(v));
      return 0;
    }
    case YMRA_MQTTSN_OPT_GET_CLIENT_ID: {
      auto **out = static_cast<const char **>(v);
      if (!out || *out) return MQTT_CODE_ERROR_BAD_ARG;
      *out = c->client_id;
      return 0;
    }
    case YMRA_MQTTSN_OPT_GET_CMD_TIMEOUT:
      if (!v) return MQTT_CODE_ERROR_BAD_ARG;
      *static_cast<uint32_t *>(v) = c->cmd_timeout_ms;
      return 0;
    case YMRA_MQTTSN_OPT_GET_KEEPALIVE:
      if (!v) return MQTT_CODE_ERROR_BAD_ARG;
      *static_cast<uint16_t *>(v) = c->keep_alive_sec;
      return 0;
    case YMRA_MQTTSN_OPT_GET_CLEAN_SESSION:
      if (!v) return MQTT_CODE_ERROR_BAD_ARG;
      *static_cast<uint8_t *>(v) = c->clean_session;
      return 0;
    case YMRA_MQTTSN_OPT_GET_WILL: {
      if (!v) return MQTT_CODE_ERROR_BAD_ARG;
      *static_cast<ymra_mqttsn_will *>(v) = {c->will_flag, c->will_qos, c->will_retain, c->will_topic,
                                             c->will_message, c->will_len};
      return 0;
    }
    case YMRA_MQTTSN_OPT_GET_PDP_CID:
      if (!v) return MQTT_CODE_ERROR_BAD_ARG;
      *static_cast<uint8_t *>(v) = c->pdp_cid;
      return 0;
    case YMRA_MQTTSN_OPT_PDP_HANDLE:
      if (!v) {
        MQTT_INFO("pdp handle is NULL");
        return MQTT_CODE_ERROR_BAD_ARG;
      }
      c->pdp = static_cast<ymra_pdp_handle>(v);
      MQTT_INFO("pdp handle set");
      return 0;
    default: return MQTT_CODE_ERROR_BAD_ARG;  // 2: no TLS for MQTT-SN
  }
}

int32_t ymra_mqttsn_next_packet_id(ymra_mqttsn_handle c) {
  if (!c || ymra_os_sem_get(c->packetid_sem, YMRA_OS_WAIT_FOREVER) != 0) {
    MQTT_ERR("MQTT-SN packet id sem get failed");
    return MQTT_CODE_ERROR_SYSTEM;
  }
  if (c->packet_id == 0xFFFF) c->packet_id = 0;
  const int32_t id = ++c->packet_id;
  if (ymra_os_sem_put(c->packetid_sem) != 0) {
    MQTT_ERR("MQTT-SN packet id put failed");
    return MQTT_CODE_ERROR_SYSTEM;
  }
  return id;
}

int32_t ymra_mqttsn_socket(ymra_mqttsn_handle c, const char *host, uint16_t port) {
  if (!c || !status_in(c, {YMRA_MQTTSN_STATUS_DISCONNECTED})) return refused(c);
  if (!host) return MQTT_CODE_ERROR_BAD_ARG;
  std::memset(&c->net, 0, sizeof c->net);
  c->net.pdp_cid = c->pdp_cid;
  int32_t rc = SN_ClientNet_Init(&c->net, c);
  if (rc != 0) {
    MQTT_ERR("MQTT-SN SN_ClientNet_Init failed: %d", (int)rc);
    return rc;
  }
  rc = MqttClient_Init(&c->core.client, &c->net, nullptr, c->tx_buf, YMRA_MQTTSN_BUFFER_BYTES, c->rx_buf,
                       YMRA_MQTTSN_BUFFER_BYTES, static_cast<int32_t>(c->cmd_timeout_ms));
  if (rc != 0) {
    MQTT_ERR("MQTT-SN Client Init failed : %d", (int)rc);
    MqttClientNet_DeInit(&c->net);
    return rc;
  }
  c->core.msg = {};
  c->core.msg_cb = ymra_mqttsn_msg_cb;
  c->core.reg_cb = nullptr;
  c->core.will_done = 0;
  c->core.client.ctx = c;
  rc = MqttSocket_Connect(&c->core.client, host, port ? port : MQTT_DEFAULT_PORT,
                          static_cast<int32_t>(c->cmd_timeout_ms), 0);
  if (rc != 0) {
    MQTT_ERR("MQTT-SN Net Connect Failed : %d", (int)rc);
    MqttClient_DeInit(&c->core.client);
    MqttClientNet_DeInit(&c->net);
    return rc;
  }
  c->status = YMRA_MQTTSN_STATUS_SOCKET;
  return 0;
}

int32_t ymra_mqttsn_connect(ymra_mqttsn_handle c, uint8_t *return_code) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_SOCKET, YMRA_MQTTSN_STATUS_ASLEEP});
  if (!use.inside()) return refused(c);
  c->core.client.ctx = c;
  if (ymra_os_sem_get(c->conn_sem, YMRA_OS_WAIT_FOREVER) != 0) {
    MQTT_ERR("MQTT-SN conn sem get failed");
    return MQTT_CODE_ERROR_SYSTEM;
  }
  const bool waking = c->status == YMRA_MQTTSN_STATUS_ASLEEP;
  SN_Connect m{};
  ymra_mqttsn_connect_params(c, &m, waking);
  int32_t rc = with_retries([&](int) {
    m.stat = MQTT_MSG_BEGIN;
    return SN_Client_Connect(&c->core, &m);
  });
  if (rc != 0) {
    MQTT_ERR("MQTT-SN Connect Failed : %d", (int)rc);
    ymra_os_sem_put(c->conn_sem);
    return rc;
  }
  if (return_code) *return_code = m.ack.return_code;
  if (m.ack.return_code != 0) {
    MQTT_ERR("MQTT-SN connection refused: %d", (int)m.ack.return_code);
    ymra_os_sem_put(c->conn_sem);
    return 0;
  }
  if (waking) {
    c->sleep_duration = 0;
  } else {
    // The receive task of an earlier connection has ended: this
    // connection's task starts afresh.
    const int32_t state = reap_async(c);
    if (state != RTOS_COMPLETED && state != RTOS_TERMINATED && state != RTOS_SUSPENDED)
      MQTT_ERR("MQTT-SN Unexpected Async task state : %d", (int)state);
    c->closing = 0;
    c->async_task =
        make_task("MQTTSN_Async", kAsyncPriority, ymra_mqttsn_async_task, reinterpret_cast<uintptr_t>(c));
    if (!c->async_task) {
      MQTT_ERR("MQTT-SN Unable to create MQTT-SN async task. ");
      SN_Client_Disconnect(&c->core, nullptr);
      ymra_os_sem_put(c->conn_sem);
      return -16;
    }
  }
  c->missed_pings = 0;
  move_status(c, {YMRA_MQTTSN_STATUS_SOCKET, YMRA_MQTTSN_STATUS_ASLEEP}, YMRA_MQTTSN_STATUS_CONNECTED);
  ymra_os_sem_put(c->conn_sem);
  return 0;
}

int32_t ymra_mqttsn_register(ymra_mqttsn_handle c, const char *topic, uint16_t *topic_id, uint8_t *return_code) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  if (!topic || !*topic || !topic_id) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t pid = ymra_mqttsn_next_packet_id(c);
  if (pid < 0) return pid;
  SN_Register r{};
  r.topicName = topic;
  r.packet_id = static_cast<uint16_t>(pid);
  const int32_t rc = with_retries([&](int) {
    r.stat = MQTT_MSG_BEGIN;
    return SN_Client_Register(&c->core, &r);
  });
  if (rc == 0 && r.regack.return_code == 0)
    *topic_id = r.regack.topicId;
  else
    MQTT_ERR(" MQTT-SN Register Failed ");
  if (rc == 0 && return_code) *return_code = r.regack.return_code;
  return rc;
}

int32_t ymra_mqttsn_publish(ymra_mqttsn_handle c, uint8_t qos, uint8_t retain, uint8_t topic_type, uint16_t topic_id,
                            const char *short_name, const char *payload, uint32_t, uint8_t *return_code) {
  const bool no_connection = qos == SN_QOS_MINUS_ONE;
  const Use use = no_connection ? use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED, YMRA_MQTTSN_STATUS_SOCKET})
                                : use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  if (qos > SN_QOS_MINUS_ONE || topic_type > SN_TOPIC_ID_TYPE_SHORT || !payload) return MQTT_CODE_ERROR_BAD_ARG;
  if (no_connection && topic_type == SN_TOPIC_ID_TYPE_NORMAL) {
    MQTT_ERR("MQTT-SN Normal topic type not allowed with QoS -1");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (topic_type == SN_TOPIC_ID_TYPE_SHORT && (!short_name || std::strlen(short_name) != 2))
    return MQTT_CODE_ERROR_BAD_ARG;
  SN_Publish p{};
  p.qos = qos;
  p.retain = retain ? 1 : 0;
  p.topic_type = topic_type;
  p.topic_id = topic_id;
  p.topic_name = short_name;
  p.buffer = reinterpret_cast<const uint8_t *>(payload);
  p.total_len = static_cast<uint16_t>(std::strlen(payload));
  if (qos == 1 || qos == 2) {
    const int32_t pid = ymra_mqttsn_next_packet_id(c);
    if (pid < 0) return pid;
    p.packet_id = static_cast<uint16_t>(pid);
  }
  const int32_t rc = with_retries([&](int i) {
    p.stat = MQTT_MSG_BEGIN;
    p.duplicate = i > 0;
    return SN_Client_Publish(&c->core, &p);
  });
  if (rc != 0) MQTT_ERR("MQTT-SN Publish Failed : ( %d )", (int)rc);
  if (rc == 0 && return_code) *return_code = p.return_code;
  return rc;
}

int32_t ymra_mqttsn_subscribe(ymra_mqttsn_handle c, uint8_t qos, uint8_t topic_type, const char *topic,
                              uint16_t topic_id, uint16_t *topic_id_out, uint8_t *return_code) {
  return topic_op(c, qos, topic_type, topic, topic_id, topic_id_out, return_code, true);
}

int32_t ymra_mqttsn_unsubscribe(ymra_mqttsn_handle c, uint8_t topic_type, const char *topic, uint16_t topic_id) {
  return topic_op(c, 0, topic_type, topic, topic_id, nullptr, nullptr, false);
}

int32_t ymra_mqttsn_willTopicUpdate(ymra_mqttsn_handle c, const ymra_mqttsn_will *will, uint8_t *return_code) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  if (!c->will_flag) {
    MQTT_ERR("MQTT-SN will is not already set. Returning error");
    return -100;
  }
  if (will && (will->qos < 0 || will->qos > 2 || !will->topic)) return MQTT_CODE_ERROR_BAD_ARG;
  SN_Will w{};
  if (will) {
    w.qos = static_cast<uint8_t>(will->qos);
    w.retain = static_cast<uint8_t>(will->retain);
    w.willTopic = will->topic;
  }
  const int32_t rc = with_retries([&](int) {
    w.stat = MQTT_MSG_BEGIN;
    return SN_Client_WillTopicUpdate(&c->core, will ? &w : nullptr);
  });
  if (rc != 0) return rc;
  if (return_code) *return_code = w.resp.return_code;
  if (w.resp.return_code != 0) return 0;
  if (!will) {
    clear_will(c);
    return 0;
  }
  char *topic = dup(will->topic);
  if (!topic) return MQTT_CODE_ERROR_MEMORY;
  release(c->will_topic);
  c->will_topic = topic;
  c->will_qos = will->qos;
  c->will_retain = static_cast<uint8_t>(will->retain);
  return 0;
}

int32_t ymra_mqttsn_willMsgUpdate(ymra_mqttsn_handle c, const char *message, uint16_t length, uint8_t *return_code) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  if (!c->will_flag) {
    MQTT_ERR("MQTT-SN will is not already set. Returning error");
    return -100;
  }
  if (!message && length) return MQTT_CODE_ERROR_BAD_ARG;
  SN_Will w{};
  w.qos = static_cast<uint8_t>(c->will_qos);
  w.retain = c->will_retain;
  w.willTopic = c->will_topic;
  w.willMsg = reinterpret_cast<const uint8_t *>(message);
  w.willMsgLen = length;
  const int32_t rc = with_retries([&](int) {
    w.stat = MQTT_MSG_BEGIN;
    return SN_Client_WillMsgUpdate(&c->core, &w);
  });
  if (rc != 0) return rc;
  if (return_code) *return_code = w.resp.return_code;
  if (w.resp.return_code != 0) return 0;
  auto *copy = static_cast<char *>(ymra_os_malloc(length + 1u));
  if (!copy) return MQTT_CODE_ERROR_MEMORY;
  if (length) std::memcpy(copy, message, length);
  copy[length] = '\0';
  release(c->will_message);
  c->will_message = copy;
  c->will_len = length;
  return 0;
}

int32_t ymra_mqttsn_ping(ymra_mqttsn_handle c) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  SN_PingReq p{};
  const int32_t rc = with_retries([&](int) {
    p.stat = MQTT_MSG_BEGIN;
    return SN_Client_Ping(&c->core, &p);
  });
  if (rc != 0) MQTT_ERR("MQTT-SN Ping repnse not received: %s ( %d )", MqttClient_ReturnCodeToString(rc), (int)rc);
  return rc;
}

int32_t ymra_mqttsn_sleep(ymra_mqttsn_handle c, uint16_t duration_s) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_CONNECTED});
  if (!use.inside()) return refused(c);
  SN_Disconnect d{};
  d.sleepTmr = duration_s;
  const int32_t rc = with_retries([&](int) {
    d.stat = MQTT_MSG_BEGIN;
    return SN_Client_Disconnect(&c->core, &d);
  });
  if (rc != 0)
    MQTT_ERR("MQTT-SN enter sleep not successful: %s ( %d )", MqttClient_ReturnCodeToString(rc), (int)rc);
  c->sleep_duration = duration_s;
  move_status(c, {YMRA_MQTTSN_STATUS_CONNECTED}, YMRA_MQTTSN_STATUS_ASLEEP);
  return rc;
}

int32_t ymra_mqttsn_awake(ymra_mqttsn_handle c) {
  const Use use = use_in(c, {YMRA_MQTTSN_STATUS_ASLEEP});
  if (!use.inside()) return refused(c);
  SN_PingReq p{};
  p.clientId = c->client_id;
  const int32_t rc = with_retries([&](int) {
    p.stat = MQTT_MSG_BEGIN;
    return SN_Client_Ping(&c->core, &p);
  });
  if (rc != 0) MQTT_ERR("MQTT-SN Ping repnse not received: %s ( %d )", MqttClient_ReturnCodeToString(rc), (int)rc);
  return rc;
}

int32_t ymra_mqttsn_disconnect(ymra_mqttsn_handle c) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  uint32_t was = 0;
  if (!g_family.begin_disconnect(c->status, YMRA_MQTTSN_STATUS_DISCONNECTED, YMRA_MQTTSN_STATUS_DISCONNECTING, was)) {
    MQTT_ERR("Client status: %d. Could not process disconnect", (int)was);
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (ymra_os_sem_get(c->conn_sem, YMRA_OS_WAIT_FOREVER) != 0) {
    MQTT_ERR("MQTT-SN conn sem get failed");
    c->status = was;
    return MQTT_CODE_ERROR_SYSTEM;
  }
  if (was == YMRA_MQTTSN_STATUS_SOCKET) {
    // A socket without a session: a QoS -1 publish may still be inside.
    c->closing = 1;
    const int32_t rc = ymra_mqttsn_socket_close(c);
    ymra_os_sem_put(c->conn_sem);
    return rc;
  }
  const bool on_async = c->async_task && ymra_os_taskGetId() == c->async_task;
  if (was != YMRA_MQTTSN_STATUS_LOST) {
    const int32_t d = SN_Client_Disconnect(&c->core, nullptr);
    if (d != 0) MQTT_ERR("MQTT-SN Client Disconnect Failed : %d\n", (int)d);
  }
  // Closing the socket wakes the receive task out of its wait.
  c->closing = 1;
  const int32_t rc = MqttSocket_Disconnect(&c->core.client);
  if (rc != 0) MQTT_ERR("MQTT-SN Net Disconnect Failed : %d\n", (int)rc);
  if (!on_async) MQTT_INFO("MQTT-SN ymra_os_task state: %d", (int)reap_async(c));
  // The ping task or a caller's exchange may still be inside the core on
  // another task: its locks go only once they are out.
  g_family.wait_unused(c);
  MqttClient_DeInit(&c->core.client);
  MqttClientNet_DeInit(&c->net);
  int32_t reason = c->last_error;
  c->last_error = 0;
  c->sleep_duration = 0;
  c->status = YMRA_MQTTSN_STATUS_DISCONNECTED;
  // The event goes out once the instance can open its socket again.
  if ((was == YMRA_MQTTSN_STATUS_LOST || was == YMRA_MQTTSN_STATUS_PING_FAILED) && c->event_cb) {
    MQTT_INFO("Calling Client Disconnect callback: %d", (int)reason);
    sock_event_deliver(c, YMRA_MQTTSN_EVENT_DISCONNECT, 4, &reason);
  }
  if (ymra_os_sem_put(c->conn_sem) != 0) MQTT_ERR("MQTT-SN conn sem put failed");
  return rc;
}

int32_t ymra_mqttsn_deinit(ymra_mqttsn_handle c) {
  if (!c || !g_family.listed(c)) return MQTT_CODE_ERROR_BAD_ARG;
  // A disconnect running on the receive or ping task ends first.
  if (ymra_os_sem_get(c->conn_sem, YMRA_OS_WAIT_FOREVER) == 0) ymra_os_sem_put(c->conn_sem);
  if (c->status != YMRA_MQTTSN_STATUS_DISCONNECTED) {
    MQTT_ERR("MQTT-SN invalid status: %d", (int)c->status);
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  reap_async(c);  // a receive task that disconnected itself
  g_family.remove(c);
  free_instance(c);
  return 0;
}

int32_t ymra_mqttsn_getClientStatus(ymra_mqttsn_handle c, uint8_t *status) {
  if (!c || !status) {
    MQTT_ERR("Status or handle is NULL\n");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (!g_family.listed(c)) {
    MQTT_ERR("ymra_mqttsn_getClientStatus bad handle\n");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  *status = static_cast<uint8_t>(c->status);
  return 0;
}

uint32_t ymra_mqttsn_instance_count(void) { return g_family.count(); }

}  // extern "C"
