// The MQTT module API: instances, their configuration, connect and
// disconnect, the exchanges, the receive task per instance, the keep-alive
// timer and the ping task shared by all instances. Ownership, status and
// decisions: ymra_mqtt.h.
#include "ymra_mqtt.h"

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "mqtt_api_util.h"
#include "mqtt_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using namespace mqttapi;

constexpr uint32_t kAsyncPriority = 250, kPingPriority = 249;
// Pause after a receive error that leaves the connection up, so that an error which repeats at
// once does not keep the receive task spinning.
constexpr uint32_t kErrorPauseMs = 100;

// Shared by all instances: their list, its lock, the ping queue and the ping task. It also keeps
// track of who is inside an instance, which is what lets a disconnect wait before it takes the
// core apart.
Family g_family;
// The variable exists for its initializer, which registers the reset during static initialization;
// its value is not read.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_family.forget_for_boot(); });

// Hands the ping over to the ping task, so that neither the timer callback nor the receive task
// has to wait for the exchange. When the queue refuses the item, the failure is traced and this
// ping is dropped.
void post_ping(ymra_mqtt_client *c) {
  if (const uint32_t rc = g_family.post(c))
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_q_tx fail: %d", (int)rc);
}

// ---- keep-alive -------------------------------------------------------------------
void ymra_mqtt_timer_cb(uintptr_t arg) {
  auto *c = reinterpret_cast<ymra_mqtt_client *>(arg);
  // The timer stays stopped until a completed write starts it again (ymra_mqtt_write_done), so one
  // idle period asks for one ping.
  if (c->keepalive) ymra_os_tmr_stop(c->keepalive);
  MQTT_INFO("Keep-alive timeout, sending ping\n");
  post_ping(c);
}

// Makes the timer without starting it. The attribute names come first and their values follow in
// the same order. The period is the keep-alive in ticks, at least 1; the largest keep-alive, 65535
// s, is 65535000 ms and still fits 32 bits.
int32_t ymra_mqtt_create_timer(ymra_mqtt_client *c) {
  YMRA_OS_TMR_ATTR_HANDLE ta = nullptr;
  const uint32_t ticks = ymra_os_ms2ticks(static_cast<uint32_t>(c->keep_alive_sec) * 1000u);
  if (ymra_os_tmr_setAttrItem(&ta, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                              YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_V(0),
                              YMRA_OS_V("ymra_mqtt_timer"), YMRA_OS_V(ymra_mqtt_timer_cb), YMRA_OS_V(c),
                              YMRA_OS_V(ticks ? ticks : 1)) != 0 ||
      ymra_os_tmr_init(&c->keepalive, &ta) != 0) {
    // Null tells ymra_mqtt_start_timer and ymra_mqtt_delete_timer that there is nothing to act on.
    c->keepalive = nullptr;
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_mqtt_create_timer fail");
    return MQTT_CODE_ERROR_SYSTEM;
  }
  return 0;
}

// Stopping first makes this a restart with the full period, whether or not the timer was running.
int32_t ymra_mqtt_start_timer(ymra_mqtt_client *c) {
  if (!c->keepalive) return MQTT_CODE_ERROR_SYSTEM;
  ymra_os_tmr_stop(c->keepalive);
  if (ymra_os_tmr_start(c->keepalive) != 0) {
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_mqtt_start_timer fail");
    return MQTT_CODE_ERROR_SYSTEM;
  }
  return 0;
}

// Stops and deletes the keep-alive timer of a connection that ends.
void ymra_mqtt_delete_timer(ymra_mqtt_client *c) {
  // A failed connect gets here before any timer was made, so a missing one is no error.
  if (!c->keepalive) return;
  if (ymra_os_tmr_stop(c->keepalive) != 0) MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "ymra_mqtt_stop_timer fail");
  if (ymra_os_tmr_deinit(c->keepalive) != 0) MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_mqtt_delete_timer fail");
  c->keepalive = nullptr;
}

// Each write pushes the next keep-alive ping back by a full period, so a busy connection needs
// none from the timer. The CONNECT itself is written before the status is connected and starts
// nothing. The cast from the core to the instance, here and in ymra_mqtt_msg_cb, needs the core to
// stay the first member.
void ymra_mqtt_write_done(MqttClient *core, int32_t, void *) {
  auto *c = reinterpret_cast<ymra_mqtt_client *>(core);
  if (c->status == YMRA_MQTT_STATUS_CONNECTED)
    ymra_mqtt_start_timer(c);
  else
    MQTT_INFO("client is not connected");
}

// ---- received messages --------------------------------------------------------------
int32_t ymra_mqtt_msg_cb(MqttClient *core, MqttPublish *m, uint8_t msg_new, uint8_t done) {
  auto *c = reinterpret_cast<ymra_mqtt_client *>(core);
  // Only the first piece of a message brings the topic. It is kept in the instance for the later
  // pieces and replaced when the next message starts.
  if (msg_new) {
    release(c->topic);
    // One byte more for the terminator, which topic_len does not count: "a/b" takes 4 bytes and
    // has length 3.
    c->topic = static_cast<char *>(ymra_os_malloc(m->topic_name_len + 1u));
    if (!c->topic) {
      MQTT_ERR(" MQTT Msg Cb: Malloc failed\n");
      c->topic_len = 0;
      // The message is dropped but the connection goes on: its later pieces find no topic and
      // return below.
      return 0;
    }
    std::memcpy(c->topic, m->topic_name, m->topic_name_len);
    c->topic[m->topic_name_len] = '\0';
    c->topic_len = m->topic_name_len;
  }
  if (!c->topic) return 0;
  // The generic callback takes precedence; while it is set, the event callback gets no messages.
  // The last argument says whether more follows: a payload in three pieces arrives with 1, 1 and
  // 0.
  if (c->generic_cb) {
    MQTT_INFO("Call generic message CB\n");
    c->generic_cb(c, c->generic_ctx, c->topic, c->topic_len, m->buffer, m->buffer_len, done ? 0 : 1);
  } else if (c->event_cb) {
    // The record lies in the instance, not on this stack, and the next piece overwrites it.
    c->ind = {c->topic, c->topic_len, m->buffer, m->buffer_len, static_cast<uint8_t>(done ? 0 : 1)};
    MQTT_INFO("Calling MQTT indication callback: %d\n", (int)m->buffer_len);
    sock_event_deliver(c, YMRA_MQTT_EVENT_MESSAGE, 20, &c->ind);
  } else {
    MQTT_INFO("No message cb is registered\n");
    release(c->topic);
  }
  return 0;
}

// ---- the tasks -----------------------------------------------------------------------
bool ends_connection(int32_t rc) {
  // After these errors the stream is gone or can no longer be split into packets. Other errors are
  // noted, and the receive task waits for messages again.
  return rc == MQTT_CODE_ERROR_NETWORK || rc == MQTT_CODE_ERROR_MALFORMED_DATA || rc == MQTT_CODE_ERROR_PACKET_TYPE ||
         rc == MQTT_CODE_ERROR_OUT_OF_BUFFER;
}

// The status moves from `from` to `to` only if no other task moved it first.
bool move_status(ymra_mqtt_client *c, uint8_t from, uint8_t to) {
  // The test and the change share one lock. When the receive task and the ping task both see the
  // connection fail, one finds it connected and runs the disconnect; the other gets false and
  // leaves it alone.
  return g_family.locked([&] {
    if (c->status != from) return false;
    c->status = to;
    return true;
  });
}

bool connected(const ymra_mqtt_client *c) { return c->status == YMRA_MQTT_STATUS_CONNECTED; }

// Runs for one connection and ends with it; each connect makes a new one.
void ymra_mqtt_async_task(uintptr_t arg) {
  auto *c = reinterpret_cast<ymra_mqtt_client *>(arg);
  for (;;) {
    const int32_t rc = MqttClient_WaitMessage(&c->core, YMRA_MQTT_ASYNC_WAIT_MS);
    if (rc == MQTT_CODE_ERROR_TIMEOUT) {
      // Nothing arrived for the whole wait. The ping task checks the link while this task goes
      // back to reading.
      post_ping(c);
      continue;
    }
    // A disconnect changes the status before it closes the socket, so the error that wakes this
    // task is expected then and is not recorded.
    if (c->status != YMRA_MQTT_STATUS_CONNECTED) break;  // a disconnect closed the socket
    MQTT_ERR("MQTT Message Wait: %s (%d)\n", MqttClient_ReturnCodeToString(rc), (int)rc);
    c->last_error = rc;
    if (ends_connection(rc)) break;
    ymra_os_taskSleep(ymra_os_ms2ticks(kErrorPauseMs));
  }
  // Only a loss found here is cleaned up here. If another task has already changed the status,
  // that task does the disconnect and this one just ends.
  if (move_status(c, YMRA_MQTT_STATUS_CONNECTED, YMRA_MQTT_STATUS_LOST)) {
    MQTT_INFO("MQTT task: DIconnect returns : %d\n", (int)ymra_mqtt_disconnect(c));
  }
  // Must stay the last use of the instance: reap_async waits for this semaphore, and a deinit
  // frees the instance after it.
  ymra_os_sem_put(c->async_done);
}

// Serves the instances one after another, so a ping that waits for its answer delays those queued
// behind it. A failed read of the queue ends the task.
void ping_Task(uintptr_t) {
  for (;;) {
    void *item = nullptr;
    if (const uint32_t rc = g_family.take(&item)) {
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Ping_Task ymra_os_q_rx fail: %d", (int)rc);
      return;
    }
    // A request can still be queued when its connection has ended; enter then refuses it and the
    // loop moves on.
    auto *c = static_cast<ymra_mqtt_client *>(item);
    // Inside the instance until the ping and its disconnect are done: a
    // disconnect or deinit on another task waits for it.
    if (!g_family.enter(c, [c] { return connected(c); })) continue;
    MqttPing ping{};
    const int32_t r = MqttClient_Ping(&c->core, &ping);
    if (r == 0) {
      c->missed_pings = 0;
    } else {
      MQTT_ERR("MQTT Ping Keep Alive Error: %s (%d)\n", MqttClient_ReturnCodeToString(r), (int)r);
      // The first failed ping already ends the connection. The count goes back to 0 with a ping
      // that succeeds and with a new connect.
      if (++c->missed_pings == 1 && move_status(c, YMRA_MQTT_STATUS_CONNECTED, YMRA_MQTT_STATUS_PING_FAILED)) {
        // The disconnect reports this as the reason in its event.
        c->last_error = r;
        ymra_mqtt_disconnect(c);
      }
    }
    g_family.leave(c);
  }
}

// Deletes a receive task that ended (or ends it first when it does not
// within the bound): the kernel's state of the task found (reap_task).
int32_t reap_async(ymra_mqtt_client *c) { return reap_task(c->async_task, c->async_done); }

// Makes "MQTT_Ping", which serves the keep-alive of every instance.
bool ymra_ping_createTask() {
  MQTT_INFO("MQTT inside ymra_ping_createTask");
  return g_family.make_ping_task("MQTT_Ping", kPingPriority, ping_Task);
}

// Frees the record only. The topic and message it points to belong to the configuration and are
// released by free_instance.
void free_will(ymra_mqtt_client *c) {
  if (c->will) ymra_os_free(c->will);
  c->will = nullptr;
}

// The CONNECT of the configuration; with a will, the will record of this
// connection, owned by the instance (it replaces the previous one): 0, or
// -9 when it cannot be allocated.
int32_t ymra_mqtt_connect_params(ymra_mqtt_client *c, MqttConnect *m) {
  // Nothing is copied: the CONNECT points at the instance's own strings, which must not be
  // replaced until the exchange is over.
  m->clean_session = c->clean_session;
  m->client_id = c->client_id;
  m->keep_alive_sec = c->keep_alive_sec;
  m->protocol_level = c->protocol_version;
  m->username = c->username;
  m->password = c->password;
  // Done before the flag is looked at, so a will that was switched off leaves no record from the
  // previous connection.
  free_will(c);
  if (!c->will_flag) return 0;
  c->will = static_cast<MqttPublish *>(ymra_os_calloc(sizeof(MqttPublish)));
  if (!c->will) return MQTT_CODE_ERROR_MEMORY;
  c->will->qos = c->will_qos;
  c->will->retain = c->will_retain;
  c->will->topic_name = c->will_topic;
  c->will->buffer = reinterpret_cast<uint8_t *>(c->will_message);
  // The message counts as text and ends at its first zero byte. ymra_mqtt_conf raises will_flag
  // only after both strings are stored.
  c->will->total_len = static_cast<uint32_t>(std::strlen(c->will_message));
  m->enable_lwt = 1;
  m->lwt_msg = c->will;
  return 0;
}

// Frees an instance that is out of the list, and the shared ping task and
// queue with the last one.
void free_instance(ymra_mqtt_client *c) {
  // Also clears up after an init that stopped halfway, which is why each buffer and semaphore is
  // tested first.
  if (c->tx_buf) ymra_os_free(c->tx_buf);
  if (c->rx_buf) ymra_os_free(c->rx_buf);
  if (c->conn_sem) ymra_os_sem_deinit(c->conn_sem);
  if (c->async_done) ymra_os_sem_deinit(c->async_done);
  free_will(c);
  for (char **s : {&c->username, &c->password, &c->client_id, &c->will_topic, &c->will_message, &c->topic})
    release(*s);
  ymra_os_free(c);
  g_family.end_shared_when_empty();
}

// A caller's exchange inside a connected instance: the disconnect waits
// for it to leave before it deletes the core's locks.
Use use_connected(ymra_mqtt_client *c) {
  // The Use object keeps the caller counted inside until it goes out of scope, so the early
  // returns of the exchanges need no cleanup of their own.
  return Use(g_family, c, [c] { return connected(c); });
}

// The refusal of a handle that is not a connected instance.
int32_t refused(const ymra_mqtt_client *c) {
  // Both cases return the same code; only the log tells a null handle from a wrong status.
  if (!c)
    MQTT_ERR("Invalid client handle");
  else
    MQTT_ERR("Unexpected MQTT client status : %d\n", (int)c->status);
  return MQTT_CODE_ERROR_BAD_ARG;
}

// Results pass through a signed byte: -9 stays -9, while a code outside -128 to 127 changes, as
// 200 becomes -56.
int32_t as8(int32_t rc) { return static_cast<int8_t>(rc); }

int32_t topic_op(ymra_mqtt_client *c, uint16_t id, int32_t count, const ymra_mqtt_topic *topics, bool subscribe) {
  const Use use = use_connected(c);
  if (!use.inside()) return refused(c);
  if (count < 1 || !topics) return MQTT_CODE_ERROR_BAD_ARG;
  // Checked before anything is allocated or sent, so one bad entry refuses the whole list. Only
  // the low byte counts: 0x102 would pass as 2, while 3 is refused. An unsubscribe ignores the
  // QoS.
  for (int32_t i = 0; i < count; i++)
    if (subscribe && (topics[i].qos & 0xFF) > 2) return MQTT_CODE_ERROR_BAD_ARG;
  // The core works on its own records, which borrow the caller's topic strings and are freed once
  // the exchange returns. The caller gets the overall result, not one per topic.
  auto *t = static_cast<MqttTopic *>(ymra_os_calloc(static_cast<uint32_t>(sizeof(MqttTopic) * count)));
  if (!t) {
    MQTT_ERR("MQTT Memmory allocation failed\n");
    return subscribe ? MQTT_CODE_ERROR_MEMORY : MQTT_CODE_ERROR_BAD_ARG;
  }
  for (int32_t i = 0; i < count; i++) t[i] = {topics[i].topic, static_cast<uint8_t>(topics[i].qos & 0xFF), 0};
  MqttSubscribe s{};
  s.packet_id = id;
  s.topic_count = count;
  s.topics = t;
  const int32_t rc = subscribe ? MqttClient_Subscribe(&c->core, &s) : MqttClient_Unsubscribe(&c->core, &s);
  if (rc != 0) MQTT_ERR(subscribe ? "MQTT Subscribe Failure : %d\n" : "MQTT Unsubscribe Failure : %d\n", (int)rc);
  ymra_os_free(t);
  return as8(rc);
}

}  // namespace

extern "C" {

// The reference must be null on entry, so that a live handle is not overwritten, and it is set
// only on success. The first failing step leaves its code in rc, the later ones are skipped, and a
// single exit frees what was made.
int32_t ymra_mqtt_init(ymra_mqtt_handle *out, ymra_mqtt_event_cb cb, void *user) {
  if (!out || *out) return MQTT_CODE_ERROR_BAD_ARG;
  auto *c = static_cast<ymra_mqtt_client *>(ymra_os_calloc(sizeof(ymra_mqtt_client)));
  if (!c) {
    MQTT_ERR("MQTT Malloc Failed \n");
    return MQTT_CODE_ERROR_MEMORY;
  }
  c->reserved = 1;
  // Level 4 is MQTT 3.1.1; ymra_mqtt_conf also accepts 5.
  c->protocol_version = 4;
  c->cmd_timeout_ms = YMRA_MQTT_DEFAULT_TIMEOUT_MS;
  c->keep_alive_sec = YMRA_MQTT_DEFAULT_KEEPALIVE_S;
  c->clean_session = 1;
  ymra_pdp_handle pdp = nullptr;
  uint8_t cid = 0;
  // These calls report success as 1, not 0. Failing to read the default context is not fatal: the
  // instance then starts with context 0.
  if (ymra_pdp_init(&pdp, nullptr, nullptr) != 1 || ymra_pdp_default_cid_get(pdp, &cid) != 1) {
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_pdp_default_cid_get ERROR");
    cid = 0;
  }
  if (pdp) ymra_pdp_deinit(pdp);
  c->pdp_cid = cid;
  c->event_cb = cb;
  c->user = user;
  int32_t rc = 0;
  // Starts at 1, free to take: it lets one connect or disconnect run at a time. The next one
  // starts at 0 because the receive task gives it when it ends.
  c->conn_sem = make_sem("mqtt_conn_sem", 1, "MQTT sem attr set failed", "MQTT sem init failed");
  c->async_done = make_sem("mqtt_async_done", 0, "MQTT sem attr set failed", "MQTT sem init failed");
  if (!c->conn_sem || !c->async_done) rc = MQTT_CODE_ERROR_SYSTEM;
  uint32_t attr_rc = 0, init_rc = 0;
  // The queue has to exist before the ping task, which reads from it as soon as it runs.
  if (rc == 0 && !g_family.make_queue(&attr_rc, &init_rc)) {
    if (attr_rc)
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_q_setAttrItem fail: %d", (int)attr_rc);
    else
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_q_init fail: %d", (int)init_rc);
    rc = -17;
  }
  if (rc == 0) {
    c->tx_buf = static_cast<uint8_t *>(ymra_os_malloc(YMRA_MQTT_BUFFER_BYTES));
    c->rx_buf = static_cast<uint8_t *>(ymra_os_malloc(YMRA_MQTT_BUFFER_BYTES));
    if (!c->tx_buf || !c->rx_buf) {
      MQTT_ERR("MQTT Malloc Failed \n");
      rc = MQTT_CODE_ERROR_MEMORY;
    }
  }
  // The first instance makes the task and later ones share it.
  if (rc == 0 && !g_family.has_ping_task() && !ymra_ping_createTask()) {
    MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "MQTT Unable to create MQTT_Ping task. \n");
    rc = -16;
  }
  // Listed last, so that ymra_mqtt_instance_count and the handle checks see complete instances
  // only.
  if (rc == 0 && !g_family.add(c)) rc = MQTT_CODE_ERROR_SYSTEM;
  if (rc != 0) {
    free_instance(c);
    return rc;
  }
  *out = c;
  return 0;
}

// The option decides how many arguments are read and of which type, so the caller must pass
// exactly those. The status is not checked: timeout, keep-alive, will, TLS and PDP settings are
// picked up by the next connect.
int32_t ymra_mqtt_conf(ymra_mqtt_handle c, uint32_t, uint32_t option, ...) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  va_list ap;
  va_start(ap, option);
  int32_t rc = 0;
  switch (option) {
    case YMRA_MQTT_OPT_CLIENT_ID: rc = replace(c->client_id, va_arg(ap, const char *)); break;
    case YMRA_MQTT_OPT_USERNAME: rc = replace(c->username, va_arg(ap, const char *)); break;
    case YMRA_MQTT_OPT_PASSWORD: rc = replace(c->password, va_arg(ap, const char *)); break;
    case YMRA_MQTT_OPT_CMD_TIMEOUT: {
      const auto *v = va_arg(ap, const uint32_t *);
      // A null pointer gives the memory code and 0 a bad argument; otherwise the comma expression
      // stores the value and yields 0.
      rc = !v ? MQTT_CODE_ERROR_MEMORY : *v == 0 ? MQTT_CODE_ERROR_BAD_ARG : (c->cmd_timeout_ms = *v, 0);
      break;
    }
    case YMRA_MQTT_OPT_SSL: {
      auto cfg = va_arg(ap, ymra_ssl_config_handle);
      auto ctx = va_arg(ap, ymra_ssl_ctxt_handle);
      // Both handles are needed. They are stored but not freed with the instance, so the caller
      // keeps them valid while it connects. No option switches TLS off again.
      if (!cfg || !ctx) {
        rc = MQTT_CODE_ERROR_BAD_ARG;
      } else {
        c->tls_config = cfg;
        c->tls_ctxt = ctx;
        c->tls = 1;
      }
      break;
    }
    case YMRA_MQTT_OPT_KEEPALIVE: {
      // The caller's variable must be 16 bits wide, unlike the 32-bit timeout. Null is a bad
      // argument here, not a memory error.
      const auto *v = va_arg(ap, const uint16_t *);
      rc = !v || *v == 0 ? MQTT_CODE_ERROR_BAD_ARG : (c->keep_alive_sec = *v, 0);
      break;
    }
    case YMRA_MQTT_OPT_CLEAN_SESSION: {
      const auto *v = va_arg(ap, const uint32_t *);
      rc = !v ? MQTT_CODE_ERROR_MEMORY : *v > 1 ? MQTT_CODE_ERROR_BAD_ARG : (c->clean_session = (uint8_t)*v, 0);
      break;
    }
    case YMRA_MQTT_OPT_PROTOCOL: {
      const auto *v = va_arg(ap, const uint32_t *);
      rc = !v ? MQTT_CODE_ERROR_MEMORY
              : (*v != 4 && *v != 5) ? MQTT_CODE_ERROR_BAD_ARG : (c->protocol_version = (uint8_t)*v, 0);
      break;
    }
    case YMRA_MQTT_OPT_WILL: {
      const auto *flag = va_arg(ap, const int32_t *);
      if (!flag) {
        rc = MQTT_CODE_ERROR_MEMORY;
        break;
      }
      // With flag 0 no further arguments are read, so the caller may leave them out. The stored
      // topic and message stay.
      if (*flag == 0) {
        c->will_flag = 0;
        break;
      }
      const auto *qos = va_arg(ap, const int32_t *);
      const auto *retain = va_arg(ap, const int32_t *);
      const char *topic = va_arg(ap, const char *);
      const char *message = va_arg(ap, const char *);
      if (!qos || !retain) {
        rc = MQTT_CODE_ERROR_MEMORY;
      } else if (*qos < 0 || *qos > 2 || *retain < 0 || !topic || !message) {
        rc = MQTT_CODE_ERROR_BAD_ARG;
      } else if ((rc = replace(c->will_topic, topic)) == 0 && (rc = replace(c->will_message, message)) == 0) {
        // Set only after both strings are stored; a refused or failed call leaves the flag as it
        // was.
        c->will_qos = (uint8_t)*qos;
        c->will_retain = (uint8_t)*retain;
        c->will_flag = 1;
      }
      break;
    }
    case YMRA_MQTT_OPT_PDP_CID: {
      const auto *v = va_arg(ap, const int32_t *);
      if (!v) {
        MQTT_INFO("pdp context NULL");
        rc = MQTT_CODE_ERROR_BAD_ARG;
      } else if (*v < 0) {
        MQTT_INFO("pdp context < 0");
        rc = MQTT_CODE_ERROR_BAD_ARG;
      } else {
        c->pdp_cid = (uint8_t)*v;
        MQTT_INFO("pdp context = %d", (int)*v);
      }
      break;
    }
    case YMRA_MQTT_OPT_GET_CLIENT_ID: {
      auto **out = va_arg(ap, const char **);
      // The pointer to be filled must be null beforehand. It receives the instance's own string,
      // which must not be freed by the caller and does not outlast the instance.
      rc = !out || *out ? MQTT_CODE_ERROR_BAD_ARG : (*out = c->client_id, 0);
      break;
    }
    case YMRA_MQTT_OPT_GET_CMD_TIMEOUT: {
      auto *out = va_arg(ap, uint32_t *);
      rc = !out ? MQTT_CODE_ERROR_BAD_ARG : (*out = c->cmd_timeout_ms, 0);
      break;
    }
    case YMRA_MQTT_OPT_GET_KEEPALIVE: {
      auto *out = va_arg(ap, uint16_t *);
      rc = !out ? MQTT_CODE_ERROR_BAD_ARG : (*out = c->keep_alive_sec, 0);
      break;
    }
    case YMRA_MQTT_OPT_GET_CLEAN_SESSION: {
      auto *out = va_arg(ap, uint8_t *);
      rc = !out ? MQTT_CODE_ERROR_BAD_ARG : (*out = c->clean_session, 0);
      break;
    }
    case YMRA_MQTT_OPT_NONE: break;
    case YMRA_MQTT_OPT_GET_WILL: {
      auto *flag = va_arg(ap, uint8_t *);
      if (!flag) {
        rc = MQTT_CODE_ERROR_BAD_ARG;
        break;
      }
      *flag = c->will_flag;
      // Without a will the remaining arguments are neither read nor written.
      if (!c->will_flag) break;
      // Each argument is taken from the list even when it is null, so a caller can skip one value
      // and still get the next in its place.
      if (auto *q = va_arg(ap, uint8_t *)) *q = c->will_qos;
      if (auto *r = va_arg(ap, uint8_t *)) *r = c->will_retain;
      if (auto **t = va_arg(ap, const char **)) *t = c->will_topic;
      if (auto **m = va_arg(ap, const char **)) *m = c->will_message;
      break;
    }
    case YMRA_MQTT_OPT_GET_PDP_CID: {
      auto *out = va_arg(ap, uint8_t *);
      rc = !out ? MQTT_CODE_ERROR_BAD_ARG : (*out = c->pdp_cid, 0);
      break;
    }
    case YMRA_MQTT_OPT_PDP_HANDLE: {
      auto h = va_arg(ap, ymra_pdp_handle);
      if (!h) {
        MQTT_INFO("pdp handle is NULL");
        rc = MQTT_CODE_ERROR_BAD_ARG;
      } else {
        c->pdp = h;
        MQTT_INFO("pdp handle set");
      }
      break;
    }
    default: rc = MQTT_CODE_ERROR_BAD_ARG; break;
  }
  // The cases leave with break instead of return so that this runs on every path.
  va_end(ap);
  return rc;
}

// Returns once the server has answered the CONNECT or a step has failed. On success the receive
// task and the keep-alive timer are running; on failure all of it is taken down again and the
// instance can be connected anew.
int32_t ymra_mqtt_connect(ymra_mqtt_handle c, const char *host, uint16_t port) {
  if (!c) {
    MQTT_ERR("Invalid client handle");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (c->status == YMRA_MQTT_STATUS_CONNECTED) {
    MQTT_ERR("MQTT Client already connected");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (ymra_os_sem_get(c->conn_sem, YMRA_OS_WAIT_FOREVER) != 0) {
    MQTT_ERR("MQTT conn sem get failed");
    return MQTT_CODE_ERROR_SYSTEM;
  }
  // Has to come before the network and core records are set up again, since the old task worked on
  // them.
  const int32_t async_state = reap_async(c);  // a receive task that ended with its connection
  std::memset(&c->net, 0, sizeof c->net);
  c->net.pdp_cid = c->pdp_cid;
  c->net.pdp = c->pdp;
  int32_t rc = MqttClientNet_Init(&c->net, c);
  if (rc != 0) {
    MQTT_ERR("MQTT Net Init Failed : %d\n", (int)rc);
    // Nothing is open yet, so these two early exits only undo their own step and give the
    // semaphore back.
    ymra_os_sem_put(c->conn_sem);
    return rc;
  }
  rc = MqttClient_Init(&c->core, &c->net, ymra_mqtt_msg_cb, c->tx_buf, YMRA_MQTT_BUFFER_BYTES, c->rx_buf,
                       YMRA_MQTT_BUFFER_BYTES, (int32_t)c->cmd_timeout_ms);
  if (rc != 0) {
    MQTT_ERR("MQTT Client Init failed : %d\n", (int)rc);
    MqttClientNet_DeInit(&c->net);
    ymra_os_sem_put(c->conn_sem);
    return rc;
  }
  c->core.ctx = c;
  // Registered before the socket opens; the callback does nothing until the status says connected.
  MqttClient_SetWriteDoneCb(&c->core, ymra_mqtt_write_done, c);
  if (c->tls) {
    c->core.tls_config = c->tls_config;
    c->core.tls_ctxt = c->tls_ctxt;
  }
  rc = MqttSocket_Connect(&c->core, host, port, (int32_t)c->cmd_timeout_ms, c->tls ? 1 : 0);
  if (rc != 0) MQTT_ERR("MQTT Net Connect Failed : %d\n", (int)rc);
  if (rc == 0) {
    MqttConnect m{};
    rc = ymra_mqtt_connect_params(c, &m);
    if (rc == 0) {
      rc = MqttClient_Connect(&c->core, &m);
      MQTT_INFO("Mqtt Client Connect : %d, %d\n", (int)rc, (int)m.ack.return_code);
      // The exchange worked but the server said no. Return codes 1 to 5 become -51 to -55, so 5
      // (not authorized) gives -55; a higher one counts as malformed data.
      if (rc == 0 && m.ack.return_code != 0)
        rc = m.ack.return_code <= 5 ? -50 - m.ack.return_code : MQTT_CODE_ERROR_MALFORMED_DATA;
    }
  }
  if (rc == 0) {
    // Must be set before the task starts, because the task ends at its first error if the status
    // is not connected.
    c->status = YMRA_MQTT_STATUS_CONNECTED;
    c->missed_pings = 0;
    // The receive task of the previous connection has ended and is gone:
    // this connection's task starts it again afresh.
    MQTT_INFO("MQTT ymra_os_task state  : %d\n", (int)async_state);
    uint32_t start_rc = 0;
    c->async_task =
        make_task("MQTT_Async", kAsyncPriority, ymra_mqtt_async_task, reinterpret_cast<uintptr_t>(c), &start_rc);
    if (async_state == RTOS_COMPLETED || async_state == RTOS_TERMINATED)
      MQTT_INFO("MQTT ymra_os_taskRestart returned : %d\n", (int)start_rc);
    if (!c->async_task) {
      MQTT_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "MQTT Unable to create MQTT async task. \n");
      // The server has accepted the session by now, so it is told before the socket closes below.
      MqttClient_Disconnect(&c->core);
      rc = -16;
    } else if ((rc = ymra_mqtt_create_timer(c)) == 0) {
      rc = ymra_mqtt_start_timer(c);
    }
  }
  if (rc != 0) {
    MQTT_ERR("MQTT Connect Failed : %d\n", (int)rc);
    // The status goes first: it keeps new exchanges out and stops the receive task from starting a
    // disconnect of its own. Then the socket closes, the task is reaped and callers leave, and
    // only after that is the core taken apart.
    g_family.locked([c] { c->status = YMRA_MQTT_STATUS_DISCONNECTING; });
    ymra_mqtt_delete_timer(c);
    free_will(c);
    MqttSocket_Disconnect(&c->core);
    reap_async(c);
    g_family.wait_unused(c);
    MqttClient_DeInit(&c->core);
    MqttClientNet_DeInit(&c->net);
    c->status = YMRA_MQTT_STATUS_DISCONNECTED;
  }
  ymra_os_sem_put(c->conn_sem);
  return as8(rc);
}

// Called by the user, by the receive task after a loss and by the ping task after a failed ping;
// the previous status, kept in `was`, tells these apart.
int32_t ymra_mqtt_disconnect(ymra_mqtt_handle c) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  uint8_t was = 0;
  if (!g_family.begin_disconnect(c->status, YMRA_MQTT_STATUS_DISCONNECTED, YMRA_MQTT_STATUS_DISCONNECTING, was)) {
    MQTT_ERR("Client status: %d. Could not process disconnect", (int)was);
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (ymra_os_sem_get(c->conn_sem, YMRA_OS_WAIT_FOREVER) != 0) {
    // Nothing has been torn down yet, so the old status is put back and the call can be repeated.
    c->status = was;
    return MQTT_CODE_ERROR_SYSTEM;
  }
  // First, so that the timer queues no ping while the connection is being taken down.
  ymra_mqtt_delete_timer(c);
  // The receive task cannot wait for its own end, so the reaps below are skipped when it is the
  // caller.
  const bool on_async = c->async_task && ymra_os_taskGetId() == c->async_task;
  // A lost connection can carry no DISCONNECT packet; after a failed ping it is still tried.
  if (was != YMRA_MQTT_STATUS_LOST) {
    const int32_t d = MqttClient_Disconnect(&c->core);
    if (d != 0) MQTT_ERR("MQTT Client Disconnect Failed : %d\n", (int)d);
  }
  // The socket's disconnect frees a TLS connection, which the receive task
  // must have left first: the server's close after the DISCONNECT ends its
  // read (the reap bounds the wait). A plain socket's close wakes the task
  // out of its wait.
  if (!on_async && c->core.tls) reap_async(c);
  const int32_t rc = MqttSocket_Disconnect(&c->core);
  if (rc != 0) MQTT_ERR("MQTT Net Disconnect Failed : %d\n", (int)rc);
  // On the receive task itself the task record is reaped by the next
  // connect or the deinit; its wait has returned, so the core can go.
  if (!on_async) reap_async(c);
  // The ping task or a caller's exchange may still be inside the core on
  // another task: its locks go only once they are out.
  g_family.wait_unused(c);
  MqttClient_DeInit(&c->core);
  MqttClientNet_DeInit(&c->net);
  // The event goes out once the instance can connect again, so a caller
  // that reconnects on it is not refused.
  // A deinit waits on "mqtt_conn_sem" for this to end.
  int32_t reason = c->last_error;
  c->status = YMRA_MQTT_STATUS_DISCONNECTED;
  c->last_error = 0;
  // Only an end the user did not ask for is reported. The reason is the error noted by the receive
  // or ping task, copied before last_error was cleared.
  if (was == YMRA_MQTT_STATUS_LOST || was == YMRA_MQTT_STATUS_PING_FAILED)
    sock_event_deliver(c, YMRA_MQTT_EVENT_DISCONNECT, 4, &reason);
  ymra_os_sem_put(c->conn_sem);
  MQTT_INFO("mqtt disconnect exit");
  // This is the result of closing the socket; a DISCONNECT that could not be sent is only logged.
  return rc;
}

int32_t ymra_mqtt_deinit(ymra_mqtt_handle c) {
  if (!c) {
    MQTT_ERR("ymra_mqtt_deinit bad argument");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  // The handle is looked up in the list before anything is read through it, so one that was
  // already freed gets a refusal.
  if (!g_family.listed(c)) return MQTT_CODE_ERROR_BAD_ARG;
  // A disconnect running on the receive or ping task ends first.
  if (ymra_os_sem_get(c->conn_sem, YMRA_OS_WAIT_FOREVER) == 0) ymra_os_sem_put(c->conn_sem);
  if (c->status != YMRA_MQTT_STATUS_DISCONNECTED) ymra_mqtt_disconnect(c);
  reap_async(c);  // a receive task that disconnected itself
  // Off the list before the memory goes, so that lookups no longer find it and free_instance can
  // tell whether it was the last one.
  g_family.remove(c);
  free_instance(c);
  return 0;
}

// The caller chooses the packet id. The connection is checked before the arguments, so a bad topic
// on a closed connection is reported as a wrong status.
int32_t ymra_mqtt_publish(ymra_mqtt_handle c, uint8_t qos, uint8_t retain, uint16_t packet_id, const char *topic,
                          const uint8_t *payload, uint32_t len) {
  const Use use = use_connected(c);
  if (!use.inside()) return refused(c);
  if (qos > 2 || !topic) return MQTT_CODE_ERROR_BAD_ARG;
  MqttPublish p{};
  p.qos = qos;
  p.retain = retain;
  p.packet_id = packet_id;
  p.topic_name = topic;
  p.buffer = const_cast<uint8_t *>(payload);
  // A null payload is sent as an empty message, whatever length was given.
  p.total_len = payload ? len : 0;
  const int32_t rc = MqttClient_Publish(&c->core, &p);
  if (rc != 0) MQTT_ERR("MQTT Publish Failed : (%d)\n", (int)rc);
  return as8(rc);
}

int32_t ymra_mqtt_subscribe(ymra_mqtt_handle c, uint16_t id, int32_t count, const ymra_mqtt_topic *topics) {
  return topic_op(c, id, count, topics, true);
}

int32_t ymra_mqtt_unsubscribe(ymra_mqtt_handle c, uint16_t id, int32_t count, const ymra_mqtt_topic *topics) {
  return topic_op(c, id, count, topics, false);
}

// Unlike the ping task, a failure here is only returned: it does not count as a missed ping and
// does not end the connection.
int32_t ymra_mqtt_ping(ymra_mqtt_handle c) {
  const Use use = use_connected(c);
  if (!use.inside()) return refused(c);
  MqttPing ping{};
  const int32_t rc = MqttClient_Ping(&c->core, &ping);
  if (rc != 0) MQTT_ERR("MQTT Ping repnse not received : %d\n", (int)rc);
  return as8(rc);
}

// Compares the full contents, not the addresses. Two instances differ at least in their own
// buffers and semaphores, so 0 in practice means the same one. Either argument null gives -1.
int ymra_mqtt_handle_compare(void *a, void *b) {
  return a && b && std::memcmp(a, b, sizeof(ymra_mqtt_client)) == 0 ? 0 : -1;
}

int32_t ymra_mqtt_getClientStatus(ymra_mqtt_handle c, uint8_t *status) {
  if (!c || !status) {
    MQTT_ERR("ymra_mqtt_getClientStatus status or handle is NULL\n");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  // Refuses a handle that is no longer listed instead of reading a freed instance.
  if (!g_family.listed(c)) {
    MQTT_ERR("ymra_mqtt_getClientStatus bad handle\n");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  *status = c->status;
  return 0;
}

// Changes the field and nothing else: no socket, task or timer follows. Exchanges, the receive
// task and the disconnect all act on this value.
int32_t ymra_mqtt_setClientStatus(ymra_mqtt_handle c, uint8_t status) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  c->status = status;
  return 0;
}

int32_t ymra_mqtt_setGenericMsgCb(ymra_mqtt_handle c, void *, void *, ymra_mqtt_generic_msg_cb cb, void *ctx) {
  if (!c) {
    MQTT_ERR("Invalid client handle");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  // A null callback hands the messages back to the event callback given to init.
  c->generic_cb = cb;
  c->generic_ctx = ctx;
  MQTT_INFO("Generic message callback is set\n");
  return 0;
}

uint32_t ymra_mqtt_instance_count(void) { return g_family.count(); }

}  // extern "C"
