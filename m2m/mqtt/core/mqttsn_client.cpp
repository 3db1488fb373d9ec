// The MQTT-SN exchanges with one gateway: CONNECT with the will exchange,
// REGISTER, PUBLISH, SUBSCRIBE, UNSUBSCRIBE, will updates, PINGREQ and
// DISCONNECT with an optional sleep duration; the wait loop and dispatch
// of received messages, and the datagram reader. The locks, the
// pending-response list and the write path are the MQTT core's
// (mqtt_client_internal.h). Formats and decisions: mqttsn_client.h.
#include <cstring>

#include "mqtt_client_internal.h"
#include "mqtt_trace.h"
#include "mqttsn_client.h"

namespace {

using namespace mqttcore;

// Encodes into the transmit buffer and writes under the send lock, with a
// pending response linked first when a node is given.
template <typename Encode>
int32_t send_locked(SN_Client *sn, MqttPendResp *pend, uint8_t resp_type, uint16_t id, void *resp_obj,
                    Encode encode) {
  // The send lock covers encoding as well as writing, because all senders share tx_buf: without it
  // a second task could overwrite the message before it has left.
  MqttClient *c = &sn->client;
  if (wm_SemLock(c->lock_send) != 0) return MQTT_CODE_ERROR_BAD_ARG;
  // The encoder returns the message length; anything below 1 skips both the node and the write.
  int32_t rc = encode(c->tx_buf, c->tx_buf_len);
  if (rc >= 1) {
    const int32_t len = rc;
    // The node must be in the list before the bytes leave. The answer may be read by another task
    // at once, and without a node it would be handled as one nobody waits for.
    rc = pend ? pend_add(c, pend, resp_type, id, resp_obj) : 0;
    if (rc == 0) {
      rc = write_all(c, c->tx_buf, len);
      if (rc < 0 && pend) pend_remove(c, pend);
    }
  }
  wm_SemUnlock(c->lock_send);
  // A count of 0, from the encoder or the write, means nothing was sent and is reported as a
  // network error, so callers only need to test for non-zero.
  if (rc < 1) return rc == 0 ? MQTT_CODE_ERROR_NETWORK : rc;
  return 0;
}

// The request-response exchange: send, wait for the answer with the
// command time-out, unlink the node.
template <typename Encode>
int32_t exchange(SN_Client *sn, void *obj, MqttPendResp *pend, uint8_t resp_type, uint16_t id, void *resp_obj,
                 Encode encode) {
  // The first byte of obj is used as its state, here and in SN_Client_WaitType, so a message
  // object passed in must begin with its stat field.
  auto *stat = static_cast<uint8_t *>(obj);
  int32_t rc = send_locked(sn, pend, resp_type, id, resp_obj, encode);
  if (rc != 0) return rc;
  *stat = MQTT_MSG_WAIT;
  rc = SN_Client_WaitType(sn, obj, resp_type, id, sn->client.cmd_timeout_ms);
  // Runs whatever the wait returned. The node is part of the caller's object, so a link left
  // behind after a time-out would point into memory the caller may reuse.
  pend_remove(&sn->client, pend);
  *stat = MQTT_MSG_BEGIN;
  return rc;
}

int32_t send_ack(SN_Client *sn, uint8_t type, uint16_t topic_id, uint16_t id, uint8_t code) {
  SN_PublishResp r{};
  r.packet_id = id;
  r.topicId = topic_id;
  r.return_code = code;
  // No node is linked, since this call waits for nothing: if the peer answers, the wait loop
  // handles that answer like any other message.
  return send_locked(sn, nullptr, 0, 0, nullptr,
                     [&](uint8_t *b, int32_t n) { return SN_Encode_PublishResp(b, n, type, &r); });
}

// One step of the will exchange: wait for the gateway's request, then
// answer it with the will's topic or message.
int32_t will_step(SN_Client *sn, SN_Connect *m, uint8_t req, uint8_t answer) {
  MqttClient *c = &sn->client;
  // The node lives on this stack frame, so it has to be off the list before any return that
  // follows a successful pend_add.
  MqttPendResp node{};
  int32_t rc = pend_add(c, &node, req, 0, nullptr);
  if (rc != 0) return rc;
  m->will.stat = MQTT_MSG_BEGIN;
  // The wait runs on the will's own state byte, which leaves the CONNECT's stat at MQTT_MSG_WAIT.
  // The gateway's request is matched by type alone, with id 0.
  rc = SN_Client_WaitType(sn, &m->will, req, 0, c->cmd_timeout_ms);
  pend_remove(c, &node);
  m->will.stat = MQTT_MSG_BEGIN;
  if (rc != 0) return rc;
  return send_locked(sn, nullptr, 0, 0, nullptr, [&](uint8_t *b, int32_t n) {
    return answer == SN_MSG_TYPE_WILLTOPIC ? SN_Encode_WillTopic(b, n, &m->will, answer)
                                           : SN_Encode_WillMsg(b, n, &m->will, answer);
  });
}

}  // namespace

extern "C" {

int32_t SN_Packet_Read(MqttClient *c, uint8_t *buf, int32_t buf_len, int32_t timeout_ms) {
  // Four bytes are the long header: the 0x01 marker, two length bytes and the type.
  if (!c || !buf || buf_len < 4) return MQTT_CODE_ERROR_BAD_ARG;
  c->read_stat = 0;
  // Peek refuses a position at or beyond its length, and the exact read continues from this
  // position, so a leftover value would shift or reject the datagram.
  c->read_pos = 0;
  // One peek shows the datagram (up to the buffer's size) without taking it.
  const int32_t seen = MqttSocket_Peek(c, buf, buf_len, timeout_ms);
  if (seen < 0) return seen;
  // The length stays -1 when the datagram is too short to hold its length field, which makes the
  // check below drop it.
  int32_t len = -1, header = 2;
  if (seen >= 2 && buf[0] == 0x01) {
    header = 4;
    // The length is big-endian and counts the header: 01 01 2C gives 0x012C = 300 bytes. The
    // one-byte form ends at 255.
    if (seen >= 4) len = (buf[1] << 8) | buf[2];
  } else if (seen >= 2) {
    len = buf[0];
  }
  // This also keeps the read inside the buffer, because seen is at most buf_len: with a buffer of
  // 256, a datagram of 300 bytes shows 256, and 300 > 256 drops it.
  if (len < header || len > seen) {
    // Below its own header or beyond the datagram: taken off the socket
    // and dropped, so the next peek sees the next datagram.
    MQTT_ERR("SN_Packet_Read: datagram of %d bytes with length %d dropped\n", (int)seen, (int)len);
    uint8_t byte = 0;
    c->read_pos = 0;
    // One byte is enough: a receive on a datagram socket consumes the whole datagram and discards
    // what does not fit.
    MqttSocket_Read(c, &byte, 1, timeout_ms);
    c->read_pos = 0;
    // Zero is no error: SN_Client_WaitType goes on to the next datagram.
    return 0;
  }
  // The length may be below what was seen, as with a length of 7 in a datagram of 10; the 3
  // trailing bytes are discarded with the receive.
  const int32_t rc = MqttSocket_Read(c, buf, len, timeout_ms);
  c->read_pos = 0;
  if (rc < 0 && c->net_error_cb) c->net_error_cb(c, rc, c->net_error_ctx);
  // SN_Client_HandlePacket has no length parameter and takes the message's length from here.
  if (rc > 0) c->last_len = rc;
  return rc;
}

int32_t SN_Client_WaitMessage(SN_Client *sn, int32_t timeout_ms) {
  if (!sn) return MQTT_CODE_ERROR_BAD_ARG;
  // With SN_MSG_TYPE_ANY the wait looks for no earlier result and ends after the first message it
  // could decode, whoever that message was for.
  return SN_Client_WaitType(sn, &sn->msg, SN_MSG_TYPE_ANY, 0, timeout_ms);
}

// Any waiting task may read for the others. The holder of lock_recv reads one datagram, fills the
// object of the matching node and marks the node done; the owner finds the result when it gets the
// lock. The time-out applies to each lock wait and each datagram, not to the whole call: with 5000
// ms, unrelated messages arriving every 4 s keep the loop running past 5 s.
int32_t SN_Client_WaitType(SN_Client *sn, void *obj, uint8_t wait_type, uint16_t wait_id, int32_t timeout_ms) {
  if (!sn || !obj) return MQTT_CODE_ERROR_BAD_ARG;
  MqttClient *c = &sn->client;
  auto *stat = static_cast<uint8_t *>(obj);
  for (;;) {
    if (*stat != MQTT_MSG_BEGIN && *stat != MQTT_MSG_WAIT) {
      MQTT_ERR("SN_Client_WaitType: Invalid state %d!\n", (int)*stat);
      return MQTT_CODE_ERROR_STAT;
    }
    // Failing here means other tasks held the receive side for the whole time-out, so the caller
    // sees an ordinary time-out.
    if (wm_SemLock_timer(c->lock_recv, timeout_ms) != 0) {
      MQTT_ERR("!!!!LOCK ERROR!!!!\n");
      return MQTT_CODE_ERROR_TIMEOUT;
    }
    // The read state is the receive lock holder's (as in MqttClient_WaitType).
    if (*stat == MQTT_MSG_BEGIN) {
      c->read_stat = 0;
      c->read_pos = 0;
    }
    // A response another task read for this wait.
    if (wait_type != SN_MSG_TYPE_ANY && wm_SemLock(c->lock_client) == 0) {
      // Checked with lock_recv held: a reader sets the done flag before it releases that lock, so
      // an answer is either already marked here or still to be read. Without this check the task
      // would wait for a datagram that has already been consumed.
      MqttPendResp *p = pend_find(c, wait_type, wait_id);
      if (p && (p->flags & MQTT_PEND_DONE)) {
        const int32_t result = p->result;
        // pend_unlink is called with lock_client held; pend_remove is called in this code without
        // it.
        pend_unlink(c, p);
        wm_SemUnlock(c->lock_client);
        wm_SemUnlock(c->lock_recv);
        *stat = MQTT_MSG_BEGIN;
        return result;
      }
      wm_SemUnlock(c->lock_client);
    }
    *stat = MQTT_MSG_WAIT;
    // rx_buf and last_len belong to the holder of lock_recv, so the lock is kept until the message
    // has been decoded and handled.
    int32_t rc = SN_Packet_Read(c, c->rx_buf, c->rx_buf_len, timeout_ms);
    bool complete = false;
    if (rc > 0) {
      uint8_t type = 0;
      uint16_t id = 0;
      rc = SN_Decode_Header(c->rx_buf, rc, &type, &id);
      if (rc >= 0) {
        MqttPendResp *used = nullptr;
        void *target = nullptr;
        if (wm_SemLock(c->lock_client) == 0) {
          used = pend_find(c, type, id);
          if (used) {
            // The handler fills the node's object after lock_client has been released; the flag
            // marks the node as being worked on during that time.
            used->flags |= MQTT_PEND_IN_USE;
            target = used->packet_obj;
          }
          wm_SemUnlock(c->lock_client);
        }
        if (wait_type == SN_MSG_TYPE_ANY)
          complete = true;
        else
          complete = used && type == wait_type && (wait_id == 0 || wait_id == id);
        // Handling may send an acknowledgement, which takes lock_send while lock_recv is held.
        // Code that holds lock_send must therefore not wait for lock_recv, or the two tasks would
        // block each other.
        rc = SN_Client_HandlePacket(sn, type, target, timeout_ms);
        // A DISCONNECT that a sleep request waits for confirms it.
        if (type == SN_MSG_TYPE_DISCONNECT && used) rc = 0;
        if (rc > 0) rc = 0;
        if (used && wm_SemLock(c->lock_client) == 0) {
          // The result is stored together with the flag under lock_client, so the owner cannot see
          // a done node with an old result.
          used->flags |= MQTT_PEND_DONE;
          used->result = rc;
          wm_SemUnlock(c->lock_client);
        }
      }
    }
    wm_SemUnlock(c->lock_recv);
    *stat = MQTT_MSG_BEGIN;
    // An error ends this wait whichever message caused it: a gateway's DISCONNECT that no node
    // expects also ends a wait for a SUBACK.
    if (rc < 0) {
      MQTT_ERR("SN_Client_WaitType: Failure: %s (%d)\n", MqttClient_ReturnCodeToString(rc), (int)rc);
      return rc;
    }
    if (complete) return rc;
  }
}

// A null obj means no node matched. The message is still decoded, into a local object, so that a
// malformed one is reported and the protocol's replies still go out.
int32_t SN_Client_HandlePacket(SN_Client *sn, uint8_t type, void *obj, int32_t) {
  if (!sn) return MQTT_CODE_ERROR_BAD_ARG;
  MqttClient *c = &sn->client;
  uint8_t *rx = c->rx_buf;
  const int32_t len = c->last_len;
  int32_t rc = 0;
  switch (type) {
    case SN_MSG_TYPE_GWINFO: {
      SN_GwInfo g{};
      rc = SN_Decode_GWInfo(rx, len, obj ? static_cast<SN_GwInfo *>(obj) : &g);
      break;
    }
    case SN_MSG_TYPE_CONNACK: {
      SN_RespCode a{};
      rc = SN_Decode_ConnectAck(rx, len, obj ? static_cast<SN_RespCode *>(obj) : &a);
      if (rc > 0) rc = 0;
      break;
    }
    case SN_MSG_TYPE_WILLTOPICREQ: rc = SN_Decode_WillTopicReq(rx, len); break;
    case SN_MSG_TYPE_WILLMSGREQ: rc = SN_Decode_WillMsgReq(rx, len); break;
    case SN_MSG_TYPE_PING_RESP: rc = SN_Decode_Ping(rx, len, type); break;
    case SN_MSG_TYPE_REGISTER: {
      SN_Register r{};
      rc = SN_Decode_Register(rx, len, c->rx_buf_len, &r);
      if (rc < 0) break;
      SN_RegAck a{};
      a.topicId = r.topicId;
      a.packet_id = r.packet_id;
      // Without a registration callback the gateway is told the registration is not supported;
      // with one, a negative result rejects the topic name and any other accepts it.
      a.return_code = SN_RC_NOTSUPPORTED;
      if (sn->reg_cb)
        a.return_code = sn->reg_cb(r.topicId, r.topicName, sn->reg_ctx) < 0 ? SN_RC_INVTOPICNAME : SN_RC_ACCEPTED;
      rc = send_locked(sn, nullptr, 0, 0, nullptr, [&](uint8_t *b, int32_t n) { return SN_Encode_RegAck(b, n, &a); });
      break;
    }
    case SN_MSG_TYPE_REGACK: {
      SN_RegAck a{};
      rc = SN_Decode_RegAck(rx, len, obj ? static_cast<SN_RegAck *>(obj) : &a);
      break;
    }
    case SN_MSG_TYPE_SUBACK:
    case SN_MSG_TYPE_UNSUBACK: {
      SN_SubAck a{};
      auto *t = obj ? static_cast<SN_SubAck *>(obj) : &a;
      rc = type == SN_MSG_TYPE_SUBACK ? SN_Decode_SubscribeAck(rx, len, t) : SN_Decode_UnsubscribeAck(rx, len, t);
      break;
    }
    case SN_MSG_TYPE_WILLTOPICRESP:
    case SN_MSG_TYPE_WILLMSGRESP: {
      SN_RespCode r{};
      rc = SN_Decode_WillResp(rx, len, type, obj ? static_cast<SN_RespCode *>(obj) : &r);
      break;
    }
    case SN_MSG_TYPE_PUBLISH: {
      SN_Publish scratch{};
      auto *m = obj ? static_cast<SN_Publish *>(obj) : &scratch;
      if (!obj) scratch.ctx = c->ctx;
      rc = SN_Decode_Publish(rx, len, m);
      if (rc < 0) break;
      m->stat = MQTT_MSG_READ_PAYLOAD;
      // Copied before the callback, which receives m by pointer and may change it; the
      // acknowledgement must carry the values that arrived.
      const uint8_t qos = m->qos;
      const uint16_t topic = m->topic_id, id = m->packet_id;
      // Without a callback the message counts as delivered and is still acknowledged.
      rc = sn->msg_cb ? sn->msg_cb(sn, m, 1, 1) : 0;
      m->stat = MQTT_MSG_BEGIN;
      // A non-zero callback result withholds the acknowledgement. Only a negative one is passed on
      // as an error; a positive one becomes 0 at the end.
      if (rc != 0) break;
      // QoS -1 messages are not acknowledged.
      if (qos == 1) rc = send_ack(sn, SN_MSG_TYPE_PUBACK, topic, id, SN_RC_ACCEPTED);
      // For QoS 2 the message was delivered above, on PUBLISH. The PUBREL that follows is only
      // answered with PUBCOMP and delivers nothing.
      if (qos == 2) rc = send_ack(sn, SN_MSG_TYPE_PUBREC, 0, id, 0);
      break;
    }
    case SN_MSG_TYPE_PUBACK:
    case SN_MSG_TYPE_PUBCOMP:
    case SN_MSG_TYPE_PUBREC:
    case SN_MSG_TYPE_PUBREL: {
      SN_PublishResp r{};
      auto *t = obj ? static_cast<SN_PublishResp *>(obj) : &r;
      rc = SN_Decode_PublishResp(rx, len, type, t);
      // The reading task continues the QoS 2 handshake itself, so a publisher waits only for the
      // last step. For id 5: PUBREC 5 arrives, PUBREL 5 goes out, and PUBCOMP 5 completes the
      // publisher's node.
      if (rc >= 0 && type == SN_MSG_TYPE_PUBREC) rc = send_ack(sn, SN_MSG_TYPE_PUBREL, 0, t->packet_id, 0);
      if (rc >= 0 && type == SN_MSG_TYPE_PUBREL) rc = send_ack(sn, SN_MSG_TYPE_PUBCOMP, 0, t->packet_id, 0);
      break;
    }
    case SN_MSG_TYPE_PING_REQ:
      rc = SN_Decode_Ping(rx, len, type);
      if (rc >= 0)
        rc = send_locked(sn, nullptr, 0, 0, nullptr, [](uint8_t *b, int32_t n) {
          if (n < 2) return (int32_t)MQTT_CODE_ERROR_OUT_OF_BUFFER;
          // The length byte counts itself: 2 is this byte plus the type.
          b[0] = 2;
          b[1] = SN_MSG_TYPE_PING_RESP;
          return (int32_t)2;
        });
      break;
    case SN_MSG_TYPE_DISCONNECT:
      rc = SN_Decode_Disconnect(rx, len);
      MQTT_INFO("SN_Decode_Disconnect rc = %d\n", (int)rc);
      // Returned whatever the decoder said, so a waiting task learns that the session ended;
      // SN_Client_WaitType turns it into 0 when a sleep request expected it.
      return MQTT_CODE_ERROR_DISCONNECT;
    default:
      MQTT_ERR("SN_Client_HandlePacket: Invalid client packet type %u!\n", (unsigned)type);
      // An unknown type is logged and not treated as an error, so it cannot break off a wait for
      // something else.
      return 0;
  }
  if (rc < 0) MQTT_ERR("SN_Client_HandlePacket: Rc %d, Type %s (%d)\n", (int)rc, SN_Packet_TypeDesc(type), (int)type);
  return rc < 0 ? rc : 0;
}

int32_t SN_Client_Connect(SN_Client *sn, SN_Connect *m) {
  if (!sn || !m) return MQTT_CODE_ERROR_BAD_ARG;
  MqttClient *c = &sn->client;
  int32_t rc = 0;
  if (m->stat == MQTT_MSG_BEGIN) {
    sn->will_done = 0;
    // The CONNACK node is linked before the will exchange. A CONNACK read while a will step is
    // waiting is kept in m->ack, and the final wait finds the node done.
    rc = send_locked(sn, &m->pend, SN_MSG_TYPE_CONNACK, 0, &m->ack,
                     [&](uint8_t *b, int32_t n) { return SN_Encode_Connect(b, n, m); });
    if (rc != 0) return rc;
    m->stat = MQTT_MSG_WAIT;
  }
  if (m->enable_lwt && !sn->will_done) {
    rc = will_step(sn, m, SN_MSG_TYPE_WILLTOPICREQ, SN_MSG_TYPE_WILLTOPIC);
    if (rc != 0) MQTT_ERR("SN_WillTopic failed\n");
    if (rc == 0) {
      rc = will_step(sn, m, SN_MSG_TYPE_WILLMSGREQ, SN_MSG_TYPE_WILLMSG);
      if (rc != 0) MQTT_ERR("SN_WillMessage failed\n");
    }
    if (rc != 0) {
      // The CONNACK node is part of m and would stay linked after this early return; resetting
      // stat lets the next call send a new CONNECT.
      pend_remove(c, &m->pend);
      m->stat = MQTT_MSG_BEGIN;
      return rc;
    }
    sn->will_done = 1;
  }
  rc = SN_Client_WaitType(sn, m, SN_MSG_TYPE_CONNACK, 0, c->cmd_timeout_ms);
  pend_remove(c, &m->pend);
  m->stat = MQTT_MSG_BEGIN;
  return rc;
}

int32_t SN_Client_Register(SN_Client *sn, SN_Register *r) {
  if (!sn || !r) return MQTT_CODE_ERROR_BAD_ARG;
  // The REGACK is matched by packet_id, so the id must differ from that of any other REGISTER
  // still waiting.
  return exchange(sn, r, &r->pend, SN_MSG_TYPE_REGACK, r->packet_id, &r->regack,
                  [&](uint8_t *b, int32_t n) { return SN_Encode_Register(b, n, r); });
}

int32_t SN_Client_Subscribe(SN_Client *sn, SN_Subscribe *s) {
  if (!sn || !s) return MQTT_CODE_ERROR_BAD_ARG;
  return exchange(sn, s, &s->pend, SN_MSG_TYPE_SUBACK, s->packet_id, &s->subAck,
                  [&](uint8_t *b, int32_t n) { return SN_Encode_Subscribe(b, n, s); });
}

int32_t SN_Client_Unsubscribe(SN_Client *sn, SN_Unsubscribe *u) {
  if (!sn || !u) return MQTT_CODE_ERROR_BAD_ARG;
  return exchange(sn, u, &u->pend, SN_MSG_TYPE_UNSUBACK, u->packet_id, &u->subAck,
                  [&](uint8_t *b, int32_t n) { return SN_Encode_Unsubscribe(b, n, u); });
}

int32_t SN_Client_WillTopicUpdate(SN_Client *sn, SN_Will *w) {
  if (!sn) return MQTT_CODE_ERROR_BAD_ARG;
  SN_Will none{};
  // A null will still needs a state byte and a node for the wait, which the local object supplies.
  // The encoder is given w itself and so sees the null. The local node is safe to use because
  // exchange unlinks it before returning.
  SN_Will *obj = w ? w : &none;
  return exchange(sn, obj, &obj->pend, SN_MSG_TYPE_WILLTOPICRESP, 0, &obj->resp,
                  [&](uint8_t *b, int32_t n) { return SN_Encode_WillTopic(b, n, w, SN_MSG_TYPE_WILLTOPICUPD); });
}

int32_t SN_Client_WillMsgUpdate(SN_Client *sn, SN_Will *w) {
  if (!sn || !w) return MQTT_CODE_ERROR_BAD_ARG;
  return exchange(sn, w, &w->pend, SN_MSG_TYPE_WILLMSGRESP, 0, &w->resp,
                  [&](uint8_t *b, int32_t n) { return SN_Encode_WillMsg(b, n, w, SN_MSG_TYPE_WILLMSGUPD); });
}

int32_t SN_Client_Ping(SN_Client *sn, SN_PingReq *p) {
  if (!sn) return MQTT_CODE_ERROR_BAD_ARG;
  SN_PingReq none{};
  SN_PingReq *obj = p ? p : &none;
  return exchange(sn, obj, &obj->pend, SN_MSG_TYPE_PING_RESP, 0, nullptr,
                  [&](uint8_t *b, int32_t n) { return SN_Encode_Ping(b, n, obj); });
}

int32_t SN_Client_Disconnect(SN_Client *sn, SN_Disconnect *d) {
  if (!sn) return MQTT_CODE_ERROR_BAD_ARG;
  // Without an object or a sleep duration the DISCONNECT is only sent, and no answer is awaited.
  const bool timed = d && d->sleepTmr != 0;
  if (!timed)
    return send_locked(sn, nullptr, 0, 0, nullptr, [&](uint8_t *b, int32_t n) { return SN_Encode_Disconnect(b, n, d); });
  // This node marks the gateway's DISCONNECT as expected; without it the wait would return
  // MQTT_CODE_ERROR_DISCONNECT instead of 0.
  int32_t rc = send_locked(sn, &d->pend, SN_MSG_TYPE_DISCONNECT, 0, nullptr,
                           [&](uint8_t *b, int32_t n) { return SN_Encode_Disconnect(b, n, d); });
  if (rc != 0) return rc;
  MQTT_INFO("Waiting for diconnect response: %d \n", (int)rc);
  d->stat = MQTT_MSG_WAIT;
  rc = SN_Client_WaitType(sn, d, SN_MSG_TYPE_DISCONNECT, 0, sn->client.cmd_timeout_ms);
  pend_remove(&sn->client, &d->pend);
  d->stat = MQTT_MSG_BEGIN;
  return rc;
}

int32_t SN_Client_Publish(SN_Client *sn, SN_Publish *p) {
  if (!sn || !p) return MQTT_CODE_ERROR_BAD_ARG;
  MqttClient *c = &sn->client;
  const bool acked = p->qos == 1 || p->qos == 2;
  // The last message of the handshake: PUBACK for QoS 1, PUBCOMP for QoS 2. For other levels the
  // value goes unused, as no node is linked.
  const uint8_t resp = p->qos == 1 ? SN_MSG_TYPE_PUBACK : SN_MSG_TYPE_PUBCOMP;
  if (p->stat == MQTT_MSG_WRITE_PAYLOAD || p->stat == MQTT_MSG_READ || p->stat == MQTT_MSG_READ_PAYLOAD) {
    MQTT_ERR("SN_Client_Publish: Invalid state %d!\n", (int)p->stat);
    return MQTT_CODE_ERROR_STAT;
  }
  if (p->stat == MQTT_MSG_BEGIN) {
    p->buffer_pos = 0;
    const int32_t rc = send_locked(sn, acked ? &p->pend : nullptr, resp, p->packet_id, &p->resp,
                                   [&](uint8_t *b, int32_t n) { return SN_Encode_Publish(b, n, p); });
    if (rc != 0) return rc;
    // Without an acknowledgement a successful write is the whole result, and stat stays at
    // MQTT_MSG_BEGIN for the next publish.
    if (!acked) return 0;
    p->stat = MQTT_MSG_WAIT;
  }
  const int32_t rc = SN_Client_WaitType(sn, p, resp, p->packet_id, c->cmd_timeout_ms);
  pend_remove(c, &p->pend);
  p->stat = MQTT_MSG_BEGIN;
  // Copied only when the answer arrived; after a failed wait p->return_code keeps its earlier
  // value, so callers must look at the function's result first.
  if (rc == 0) p->return_code = p->resp.return_code;
  return rc;
}

}  // extern "C"
