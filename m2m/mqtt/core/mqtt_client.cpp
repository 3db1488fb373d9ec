// The MQTT client core: the exchanges of one broker connection over the
// codec and the socket layer, the pending-response list through which a
// response read by one task reaches the task waiting for it, and the
// piecewise delivery of received payloads through the receive buffer.
// Locks and ownership: mqtt_client.h.
#include <cstring>
#include <initializer_list>

#include "mqtt_client.h"
#include "mqtt_client_internal.h"
#include "mqtt_trace.h"

namespace mqttcore {

// ---- the three locks ----------------------------------------------------------------
int32_t sem_create(YMRA_OS_SEM_HANDLE *out, const char *name) {
  YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
  if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(YMRA_OS_SEM_BINARY),
                              YMRA_OS_V(0)) != 0 ||
      ymra_os_sem_init(out, &a) != 0) {
    *out = nullptr;
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  if (ymra_os_sem_put(*out) != 0) {
    MQTT_ERR("wm_SemUnlock failed");
    ymra_os_sem_deinit(*out);
    *out = nullptr;
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  return 0;
}

int32_t wm_SemLock(YMRA_OS_SEM_HANDLE s) {
  if (!s || ymra_os_sem_get(s, YMRA_OS_WAIT_FOREVER) != 0) {
    MQTT_ERR("private Mqtt wm_SemLock");
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  return 0;
}

int32_t wm_SemLock_timer(YMRA_OS_SEM_HANDLE s, int32_t ms) {
  const uint32_t rc = s ? ymra_os_sem_get(s, ymra_os_ms2ticks(ms > 0 ? static_cast<uint32_t>(ms) : 0)) : 1;
  if (rc != 0) {
    MQTT_ERR("wm_SemLock_timer osRes is not success: %d", (int)rc);
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  return 0;
}

void wm_SemUnlock(YMRA_OS_SEM_HANDLE s) {
  const uint32_t rc = s ? ymra_os_sem_put(s) : 1;
  if (rc != 0) MQTT_ERR("wm_SemUnlock osRes is not success: %d", (int)rc);
}

// ---- the pending-response list (under the client lock) -------------------------------
int32_t pend_add(MqttClient *c, MqttPendResp *p, uint8_t type, uint16_t id, void *obj) {
  if (wm_SemLock(c->lock_client) != 0) return MQTT_CODE_ERROR_BAD_ARG;
  std::memset(p, 0, sizeof *p);
  p->packet_type = type;
  p->packet_id = id;
  p->packet_obj = obj;
  p->prev = c->last_pend;
  if (c->last_pend)
    c->last_pend->next = p;
  else
    c->first_pend = p;
  c->last_pend = p;
  wm_SemUnlock(c->lock_client);
  return 0;
}

void pend_unlink(MqttClient *c, MqttPendResp *p) {
  for (MqttPendResp *q = c->first_pend; q; q = q->next) {
    if (q != p) continue;
    if (p->prev) p->prev->next = p->next; else c->first_pend = p->next;
    if (p->next) p->next->prev = p->prev; else c->last_pend = p->prev;
    p->next = p->prev = nullptr;
    return;
  }
}

void pend_remove(MqttClient *c, MqttPendResp *p) {
  if (wm_SemLock(c->lock_client) != 0) return;
  pend_unlink(c, p);
  wm_SemUnlock(c->lock_client);
}

MqttPendResp *pend_find(MqttClient *c, uint8_t type, uint16_t id) {
  for (MqttPendResp *p = c->first_pend; p; p = p->next)
    if (p->packet_type == type && p->packet_id == id) return p;
  return nullptr;
}

bool is_ack(uint8_t t) { return t >= MQTT_PACKET_TYPE_PUBLISH_ACK && t <= MQTT_PACKET_TYPE_PUBLISH_COMP; }

// Writes an encoded packet in full: a short write without a negative code
// is a network failure.
int32_t write_all(MqttClient *c, const uint8_t *buf, int32_t len) {
  const int32_t rc = MqttPacket_Write(c, buf, len);
  if (rc < 0) return rc;
  return rc == len ? rc : MQTT_CODE_ERROR_NETWORK;
}

}  // namespace mqttcore

namespace {

using namespace mqttcore;

// An acknowledgement of a received packet, under the send lock.
int32_t send_ack(MqttClient *c, uint8_t type, uint16_t id) {
  if (wm_SemLock(c->lock_send) != 0) return MQTT_CODE_ERROR_BAD_ARG;
  MqttPublishResp r{};
  r.packet_id = id;
  int32_t rc = MqttEncode_PublishResp(c->tx_buf, c->tx_buf_len, type, &r);
  if (rc > 0) rc = write_all(c, c->tx_buf, rc);
  wm_SemUnlock(c->lock_send);
  return rc;
}

// The request-response exchange of CONNECT, SUBSCRIBE, UNSUBSCRIBE and
// PINGREQ: encode and write under the send lock, then wait for the answer.
template <typename Encode>
int32_t exchange(MqttClient *c, uint8_t *stat, MqttPendResp *pend, uint8_t resp_type, uint16_t id, void *resp_obj,
                 void *wait_obj, Encode encode, bool own_buffer = false) {
  if (wm_SemLock(c->lock_send) != 0) return MQTT_CODE_ERROR_BAD_ARG;
  uint8_t *buf = c->tx_buf;
  int32_t cap = c->tx_buf_len;
  if (own_buffer) {
    buf = static_cast<uint8_t *>(ymra_os_malloc(MQTT_CONNECT_BUFFER_BYTES));
    cap = MQTT_CONNECT_BUFFER_BYTES;
    if (!buf) {
      wm_SemUnlock(c->lock_send);
      return MQTT_CODE_ERROR_MEMORY;
    }
  }
  int32_t rc = encode(buf, cap);
  if (rc >= 1) {
    const int32_t len = rc;
    rc = pend_add(c, pend, resp_type, id, resp_obj);
    if (rc == 0) {
      rc = write_all(c, buf, len);
      if (rc < 0) pend_remove(c, pend);
    }
  }
  if (own_buffer) ymra_os_free(buf);
  wm_SemUnlock(c->lock_send);
  if (rc < 1) return rc == 0 ? MQTT_CODE_ERROR_NETWORK : rc;
  *stat = MQTT_MSG_WAIT;
  rc = MqttClient_WaitType(c, wait_obj, resp_type, id, c->cmd_timeout_ms);
  pend_remove(c, pend);
  *stat = MQTT_MSG_BEGIN;
  return rc;
}

// Payload delivery of a received PUBLISH, one receive buffer at a time.
int32_t deliver(MqttClient *c, MqttPublish *m, int32_t timeout_ms) {
  bool done = m->buffer_len + m->buffer_pos >= m->total_len;
  int32_t rc = 0;
  if (m->buffer_new && c->msg_cb) {
    if (m == &c->msg && !m->ctx) m->ctx = c->ctx;
    rc = c->msg_cb(c, m, 1, done ? 1 : 0);
  }
  m->topic_name = nullptr;
  m->topic_name_len = 0;
  m->buffer_new = 0;
  while (rc == 0 && !done) {
    m->buffer_pos += m->buffer_len;
    m->stat = MQTT_MSG_READ_PAYLOAD;
    const uint32_t left = m->total_len - m->buffer_pos;
    const int32_t n = static_cast<int32_t>(left < static_cast<uint32_t>(c->rx_buf_len) ? left : c->rx_buf_len);
    const int32_t got = MqttSocket_Read(c, c->rx_buf, n, timeout_ms);
    if (got != n) return got < 0 ? got : MQTT_CODE_ERROR_NETWORK;
    m->buffer = c->rx_buf;
    m->buffer_len = static_cast<uint32_t>(n);
    done = m->buffer_len + m->buffer_pos >= m->total_len;
    if (c->msg_cb) rc = c->msg_cb(c, m, 0, done ? 1 : 0);
  }
  return rc;
}

}  // namespace

extern "C" {

int32_t MqttClient_Init(MqttClient *c, MqttNet *net, MqttMsgCb msg_cb, uint8_t *tx_buf, int32_t tx_len,
                        uint8_t *rx_buf, int32_t rx_len, int32_t cmd_timeout_ms) {
  if (!c || !tx_buf || !rx_buf || tx_len <= 0 || rx_len <= 0) return MQTT_CODE_ERROR_BAD_ARG;
  std::memset(c, 0, sizeof *c);
  c->tx_buf = tx_buf;
  c->tx_buf_len = tx_len;
  c->rx_buf = rx_buf;
  c->rx_buf_len = rx_len;
  c->msg_cb = msg_cb;
  c->cmd_timeout_ms = cmd_timeout_ms;
  if (sem_create(&c->lock_send, "mqtt_send") != 0 || sem_create(&c->lock_recv, "mqtt_recv") != 0 ||
      sem_create(&c->lock_client, "mqtt_client") != 0) {
    MqttClient_DeInit(c);
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  c->net = net;
  c->flags &= ~(MQTT_CLIENT_FLAG_IS_CONNECTED | MQTT_CLIENT_FLAG_IS_TLS);
  c->tls = nullptr;
  c->io_timeout_ms = cmd_timeout_ms;
  if (!net || !net->connect || !net->read || !net->write || !net->disconnect) {
    MqttClient_DeInit(c);
    return MQTT_CODE_ERROR_BAD_ARG;
  }
  return 0;
}

void MqttClient_DeInit(MqttClient *c) {
  if (!c) return;
  for (YMRA_OS_SEM_HANDLE *s : {&c->lock_send, &c->lock_recv, &c->lock_client}) {
    if (*s) ymra_os_sem_deinit(*s);
    *s = nullptr;
  }
}

int32_t MqttClient_SetNetErrorCb(MqttClient *c, MqttResultCb cb, void *ctx) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  c->net_error_cb = cb;
  c->net_error_ctx = ctx;
  return 0;
}

int32_t MqttClient_SetWriteDoneCb(MqttClient *c, MqttResultCb cb, void *ctx) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  c->write_done_cb = cb;
  c->write_done_ctx = ctx;
  return 0;
}

int32_t MqttPacket_Write(MqttClient *c, const uint8_t *buf, int32_t len) {
  const int32_t rc = MqttSocket_Write(c, buf, len, c->cmd_timeout_ms);
  if (rc < 0 && c->net_error_cb) c->net_error_cb(c, rc, c->net_error_ctx);
  if (c->write_done_cb) c->write_done_cb(c, rc, c->write_done_ctx);
  return rc;
}

int32_t MqttClient_Connect(MqttClient *c, MqttConnect *m) {
  if (!c || !m) return MQTT_CODE_ERROR_BAD_ARG;
  return exchange(
      c, &m->stat, &m->pend, MQTT_PACKET_TYPE_CONNECT_ACK, 0, &m->ack, &m->ack,
      [&](uint8_t *b, int32_t n) { return MqttEncode_Connect(b, n, m); }, true);
}

int32_t MqttClient_Subscribe(MqttClient *c, MqttSubscribe *s) {
  if (!c || !s) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t rc = exchange(c, &s->stat, &s->pend, MQTT_PACKET_TYPE_SUBSCRIBE_ACK, s->packet_id, &s->ack, &s->ack,
                              [&](uint8_t *b, int32_t n) { return MqttEncode_Subscribe(b, n, s); });
  if (rc == 0)
    for (int32_t i = 0; i < s->topic_count && i < MQTT_SUBACK_CODES; i++)
      s->topics[i].return_code = s->ack.return_codes[i];
  return rc;
}

int32_t MqttClient_Unsubscribe(MqttClient *c, MqttUnsubscribe *u) {
  if (!c || !u) return MQTT_CODE_ERROR_BAD_ARG;
  return exchange(c, &u->stat, &u->pend, MQTT_PACKET_TYPE_UNSUBSCRIBE_ACK, u->packet_id, &u->ack, &u->ack,
                  [&](uint8_t *b, int32_t n) { return MqttEncode_Unsubscribe(b, n, u); });
}

int32_t MqttClient_Ping(MqttClient *c, MqttPing *p) {
  if (!c || !p) return MQTT_CODE_ERROR_BAD_ARG;
  return exchange(c, &p->stat, &p->pend, MQTT_PACKET_TYPE_PING_RESP, 0, p, p,
                  [&](uint8_t *b, int32_t n) { return MqttEncode_Ping(b, n); });
}

int32_t MqttClient_Disconnect(MqttClient *c) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  if (wm_SemLock(c->lock_send) != 0) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t rc = MqttEncode_Disconnect(c->tx_buf, c->tx_buf_len);
  if (rc > 0) rc = write_all(c, c->tx_buf, rc);
  wm_SemUnlock(c->lock_send);
  return rc < 0 ? rc : 0;
}

int32_t MqttClient_Publish(MqttClient *c, MqttPublish *p) {
  if (!c || !p) return MQTT_CODE_ERROR_BAD_ARG;
  if (p->stat != MQTT_MSG_BEGIN) {
    MQTT_ERR("MqttClient_Publish: Invalid state %d!\n", (int)p->stat);
    return MQTT_CODE_ERROR_STAT;
  }
  const uint8_t resp = p->qos == 1 ? MQTT_PACKET_TYPE_PUBLISH_ACK : MQTT_PACKET_TYPE_PUBLISH_COMP;
  if (wm_SemLock(c->lock_send) != 0) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t rc = MqttEncode_Publish(c->tx_buf, c->tx_buf_len, p);
  if (rc < 1) {
    wm_SemUnlock(c->lock_send);
    return rc == 0 ? MQTT_CODE_ERROR_BAD_ARG : rc;
  }
  c->write_len = rc;
  if (p->qos > 0 && (rc = pend_add(c, &p->resp.pend, resp, p->packet_id, &p->resp)) != 0) {
    wm_SemUnlock(c->lock_send);
    return rc;
  }
  p->stat = MQTT_MSG_WRITE;
  rc = write_all(c, c->tx_buf, c->write_len);
  // The rest of the payload, one transmit buffer at a time.
  if (rc > 0 && p->buffer) {
    p->stat = MQTT_MSG_WRITE_PAYLOAD;
    uint32_t pos = p->intBuf_len;
    while (rc > 0 && pos < p->total_len) {
      const uint32_t left = p->total_len - pos;
      const uint32_t n = left < static_cast<uint32_t>(c->tx_buf_len) ? left : static_cast<uint32_t>(c->tx_buf_len);
      std::memcpy(c->tx_buf, p->buffer + pos, n);
      rc = write_all(c, c->tx_buf, static_cast<int32_t>(n));
      pos += n;
    }
  }
  wm_SemUnlock(c->lock_send);
  if (rc < 0 || p->qos == 0) {
    if (p->qos > 0) pend_remove(c, &p->resp.pend);
    p->stat = MQTT_MSG_BEGIN;
    return rc < 0 ? rc : 0;
  }
  p->stat = MQTT_MSG_WAIT;
  rc = MqttClient_WaitType(c, p, resp, p->packet_id, c->cmd_timeout_ms);
  pend_remove(c, &p->resp.pend);
  p->stat = MQTT_MSG_BEGIN;
  return rc < 0 ? rc : 0;
}

int32_t MqttClient_WaitMessage(MqttClient *c, int32_t timeout_ms) {
  if (!c) return MQTT_CODE_ERROR_BAD_ARG;
  return MqttClient_WaitType(c, &c->msg, MQTT_PACKET_TYPE_ANY, 0, timeout_ms);
}

int32_t MqttClient_WaitType(MqttClient *c, void *obj, uint8_t wait_type, uint16_t wait_id, int32_t timeout_ms) {
  if (!c || !obj) return MQTT_CODE_ERROR_BAD_ARG;
  auto *stat = static_cast<uint8_t *>(obj);
  for (;;) {
    if (*stat != MQTT_MSG_BEGIN && *stat != MQTT_MSG_WAIT) {
      MQTT_ERR("MqttClient_WaitType: Invalid state %d!\n", (int)*stat);
      return MQTT_CODE_ERROR_STAT;
    }
    if (wm_SemLock_timer(c->lock_recv, timeout_ms) != 0) {
      MQTT_ERR("!!!!LOCK ERROR!!!!\n\n");
      return MQTT_CODE_ERROR_TIMEOUT;
    }
    // The packet-read state belongs to the holder of the receive lock: a
    // wait that starts afresh clears it only once it holds the lock, as
    // another task may be part-way through a packet until then.
    if (*stat == MQTT_MSG_BEGIN) {
      c->read_stat = 0;
      c->read_pos = 0;
    }
    // A response another task read for this wait.
    if (wm_SemLock(c->lock_client) == 0) {
      MqttPendResp *p = wait_type == MQTT_PACKET_TYPE_ANY ? nullptr : pend_find(c, wait_type, wait_id);
      if (p && (p->flags & MQTT_PEND_DONE)) {
        const int32_t result = p->result;
        pend_unlink(c, p);
        wm_SemUnlock(c->lock_client);
        wm_SemUnlock(c->lock_recv);
        *stat = MQTT_MSG_BEGIN;
        return result;
      }
      wm_SemUnlock(c->lock_client);
    }
    *stat = MQTT_MSG_WAIT;
    int32_t rc = MqttPacket_Read(c, c->rx_buf, c->rx_buf_len, timeout_ms);
    bool complete = false;
    if (rc > 0) {
      uint8_t type = 0, qos = 0;
      uint16_t id = 0;
      const int32_t len = rc;
      rc = MqttClient_DecodePacket(c, c->rx_buf, len, nullptr, &type, &qos, &id);
      void *target = &c->msg;
      if (rc >= 0) {
        if ((wait_type == MQTT_PACKET_TYPE_ANY || wait_type == type || (is_ack(type) && is_ack(wait_type))) &&
            (wait_id == 0 || wait_id == id)) {
          target = obj;
          complete = type == wait_type;
        }
        MqttPendResp *used = nullptr;
        uint8_t handle_type = type;
        if (wm_SemLock(c->lock_client) == 0) {
          used = pend_find(c, type, id);
          if (used) {
            used->flags |= MQTT_PEND_IN_USE;
            target = used->packet_obj;
            handle_type = used->packet_type;
            complete = type == wait_type && id == wait_id;
          }
          wm_SemUnlock(c->lock_client);
        }
        // A PUBLISH for the receive task's scratch message, or an
        // acknowledgement, is decoded into the object the dispatch picks.
        if (target == obj && type == MQTT_PACKET_TYPE_PUBLISH && obj != &c->msg) target = &c->msg;
        rc = MqttClient_HandlePacket(c, handle_type, target, timeout_ms);
        if (rc > 0) rc = 0;
        if (target == &c->msg) std::memset(&c->msg, 0, sizeof c->msg);
        if (used && wm_SemLock(c->lock_client) == 0) {
          used->flags |= MQTT_PEND_DONE;
          used->result = rc;
          wm_SemUnlock(c->lock_client);
        }
      }
    } else if (rc == 0) {
      rc = MQTT_CODE_ERROR_NETWORK;
    }
    if (rc == MQTT_CODE_ERROR_OUT_OF_BUFFER || rc == MQTT_CODE_ERROR_MALFORMED_DATA ||
        rc == MQTT_CODE_ERROR_PACKET_TYPE)
      if (!c->fault) c->fault = rc;
    wm_SemUnlock(c->lock_recv);
    *stat = MQTT_MSG_BEGIN;
    if (rc < 0) {
      MQTT_ERR("MqttClient_WaitType: Failure: %s (%d)\n", MqttClient_ReturnCodeToString(rc), (int)rc);
      return rc;
    }
    if (complete) return 0;
  }
}

int32_t MqttClient_HandlePacket(MqttClient *c, uint8_t type, void *obj, int32_t timeout_ms) {
  if (!c || !obj) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t rc;
  uint8_t qos = 0;
  uint16_t id = 0;
  const int32_t len = c->last_len;
  switch (type) {
    case MQTT_PACKET_TYPE_CONNECT_ACK:
      rc = MqttDecode_ConnectAck(c->rx_buf, len, static_cast<MqttConnectAck *>(obj));
      break;
    case MQTT_PACKET_TYPE_SUBSCRIBE_ACK:
      rc = MqttDecode_SubscribeAck(c->rx_buf, len, static_cast<MqttSubscribeAck *>(obj));
      break;
    case MQTT_PACKET_TYPE_UNSUBSCRIBE_ACK:
      rc = MqttDecode_UnsubscribeAck(c->rx_buf, len, static_cast<MqttSubscribeAck *>(obj));
      break;
    case MQTT_PACKET_TYPE_PING_RESP:
      rc = MqttDecode_Ping(c->rx_buf, len);
      break;
    case MQTT_PACKET_TYPE_PUBLISH: {
      auto *m = static_cast<MqttPublish *>(obj);
      m->stat = MQTT_MSG_READ;
      rc = MqttDecode_Publish(c->rx_buf, len, m);
      if (rc < 0) break;
      qos = m->qos;
      id = m->packet_id;
      rc = deliver(c, m, timeout_ms);
      m->stat = MQTT_MSG_BEGIN;
      if (rc == 0 && qos > 0)
        rc = send_ack(c, qos == 1 ? MQTT_PACKET_TYPE_PUBLISH_ACK : MQTT_PACKET_TYPE_PUBLISH_REC, id);
      break;
    }
    case MQTT_PACKET_TYPE_PUBLISH_ACK:
    case MQTT_PACKET_TYPE_PUBLISH_REC:
    case MQTT_PACKET_TYPE_PUBLISH_REL:
    case MQTT_PACKET_TYPE_PUBLISH_COMP: {
      // The received type is the packet's own, whatever node it answers.
      const uint8_t wire = c->rx_buf[0] >> 4;
      MqttPublishResp r{};
      rc = MqttDecode_PublishResp(c->rx_buf, len, wire, &r);
      id = r.packet_id;
      if (rc >= 0 && wire == MQTT_PACKET_TYPE_PUBLISH_REC) rc = send_ack(c, MQTT_PACKET_TYPE_PUBLISH_REL, id);
      if (rc >= 0 && wire == MQTT_PACKET_TYPE_PUBLISH_REL) rc = send_ack(c, MQTT_PACKET_TYPE_PUBLISH_COMP, id);
      break;
    }
    default:
      rc = MQTT_CODE_ERROR_PACKET_TYPE;
      break;
  }
  if (rc < 0)
    MQTT_ERR("MqttClient_HandlePacket: Rc %d, Type %s (%d), QoS %d, ID %d\n", (int)rc, MqttPacket_TypeDesc(type),
             (int)type, (int)qos, (int)id);
  return rc;
}

}  // extern "C"
