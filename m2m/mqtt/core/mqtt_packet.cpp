// The MQTT packet codec: packet objects to control packets in a caller's
// buffer and back. Pure: no I/O, no lock, no allocation. Every decoder
// checks each field against both the bytes at hand and the packet's
// remaining length, so a packet that lies about its lengths is refused
// (-3) rather than read past its end.
#include <cstring>

#include "mqtt_client.h"
#include "mqtt_trace.h"

namespace {

constexpr int32_t kMinHeaderRoom = 5;
constexpr int32_t kMaxRemainMultiplier = 128 * 128 * 128;  // past the third length byte
constexpr uint8_t kProtocolName[] = {0x00, 0x04, 'M', 'Q', 'T', 'T'};

int32_t put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return 2;
}
uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int32_t put_string(uint8_t *p, const char *s) {
  const uint16_t n = static_cast<uint16_t>(std::strlen(s));
  put_u16(p, n);
  std::memcpy(p + 2, s, n);
  return 2 + n;
}

int32_t str_field(const char *s) { return 2 + static_cast<int32_t>(std::strlen(s)); }

// Byte 0 and the remaining length; -2 for a buffer below 5 bytes.
int32_t encode_header(uint8_t *buf, int32_t len, uint8_t type, uint8_t flags, uint8_t qos, int32_t remain) {
  if (len < kMinHeaderRoom) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  buf[0] = static_cast<uint8_t>((type << 4) | (flags & 0x09) | ((qos & 0x03) << 1));
  return 1 + MqttEncode_RemainLen(buf + 1, remain);
}

// The fixed header of a received packet: its length, with the remaining
// length, QoS, RETAIN and DUP bits handed out; -4 for another type.
int32_t decode_header(const uint8_t *buf, int32_t len, uint8_t type, int32_t *remain, uint8_t *qos = nullptr,
                      uint8_t *retain = nullptr, uint8_t *dup = nullptr) {
  if (len < 2) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  const int32_t n = MqttDecode_RemainLen(buf + 1, len - 1, remain);
  if (n < 0) return n;
  if ((buf[0] >> 4) != type) return MQTT_CODE_ERROR_PACKET_TYPE;
  if (qos) *qos = static_cast<uint8_t>((buf[0] >> 1) & 0x03);
  if (retain) *retain = buf[0] & 0x01;
  if (dup) *dup = (buf[0] >> 3) & 0x01;
  return 1 + n;
}

// An acknowledgement whose remaining length is exactly `want` and wholly
// at hand: the header length, else -3 or -2.
int32_t ack_header(const uint8_t *buf, int32_t len, uint8_t type, int32_t want, bool at_least = false) {
  int32_t remain = 0;
  const int32_t h = decode_header(buf, len, type, &remain);
  if (h < 0) return h;
  if (at_least ? remain < want : remain != want) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (h + remain > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  return h;
}

}  // namespace

extern "C" {

const char *MqttClient_ReturnCodeToString(int32_t rc) {
  switch (rc) {
    case 0: return "Success";
    case -1: return "Error (Bad argument)";
    case -2: return "Error (Out of buffer)";
    case -3: return "Error (Malformed Remaining Length)";
    case -4: return "Error (Packet Type Mismatch)";
    case -5: return "Error (Packet Id Mismatch)";
    case -6: return "Error (TLS Connect)";
    case -7: return "Error (Timeout)";
    case -8: return "Error (Network)";
    case -9: return "Error (Memory)";
    case -10: return "Error (State)";
    case -11: return "Error (Property)";
    case -12: return "Error (Server Property)";
    case -13: return "Error (Error in Callback)";
    case -14: return "Error (System resource failed)";
    case -15: return "Error (Received Disconnect Request)";
    case -101: return "Continue";
    case -102: return "STDIN Wake";
    case -103: return "Continue calling publish";
    default: return "Unknown";
  }
}

const char *MqttPacket_TypeDesc(uint8_t type) {
  static const char *const kNames[] = {
      "Reserved",   "Connect",         "Connect Ack",      "Publish",         "Publish Ack",
      "Publish Received", "Publish Release", "Publish Complete", "Subscribe", "Subscribe Ack",
      "Unsubscribe", "Unsubscribe Ack", "Ping Req",         "Ping Resp",       "Disconnect",
      "Auth",       "Any"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "Unknown";
}

int32_t MqttEncode_RemainLen(uint8_t *buf, int32_t value) {
  int32_t n = 0;
  uint32_t v = static_cast<uint32_t>(value);
  do {
    uint8_t b = v % 128;
    v /= 128;
    if (v) b |= 0x80;
    buf[n++] = b;
  } while (v && n < 4);
  return n;
}

int32_t MqttDecode_RemainLen(const uint8_t *buf, int32_t len, int32_t *value) {
  int32_t v = 0, mult = 1, n = 0;
  for (;;) {
    if (n >= len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
    const uint8_t b = buf[n++];
    v += (b & 0x7F) * mult;
    mult *= 128;
    if (mult > kMaxRemainMultiplier) return MQTT_CODE_ERROR_MALFORMED_DATA;
    if (!(b & 0x80)) break;
  }
  *value = v;
  return n;
}

int32_t MqttEncode_Connect(uint8_t *buf, int32_t len, MqttConnect *c) {
  if (!buf || !c || !c->client_id) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t remain = 10 + str_field(c->client_id);
  if (c->enable_lwt) {
    MqttPublish *w = c->lwt_msg;
    if (!w || !w->topic_name || (!w->buffer && w->total_len != 0)) return MQTT_CODE_ERROR_BAD_ARG;
    remain += str_field(w->topic_name) + 2 + static_cast<int32_t>(w->total_len);
  }
  if (c->username) remain += str_field(c->username);
  if (c->password) remain += str_field(c->password);
  const int32_t h = encode_header(buf, len, MQTT_PACKET_TYPE_CONNECT, 0, 0, remain);
  if (h < 0) return h;
  if (h + remain > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  uint8_t *p = buf + h;
  std::memcpy(p, kProtocolName, sizeof kProtocolName);
  p += sizeof kProtocolName;
  *p++ = c->protocol_level ? c->protocol_level : 4;
  uint8_t flags = 0;
  if (c->clean_session) flags |= 0x02;
  if (c->enable_lwt) {
    flags |= 0x04;
    flags |= static_cast<uint8_t>((c->lwt_msg->qos << 3) & 0x18);
    if (c->lwt_msg->retain) flags |= 0x20;
  }
  if (c->password) flags |= 0x40;
  if (c->username) flags |= 0x80;
  *p++ = flags;
  p += put_u16(p, c->keep_alive_sec);
  p += put_string(p, c->client_id);
  if (c->enable_lwt) {
    p += put_string(p, c->lwt_msg->topic_name);
    p += put_u16(p, static_cast<uint16_t>(c->lwt_msg->total_len));
    if (c->lwt_msg->total_len) std::memcpy(p, c->lwt_msg->buffer, c->lwt_msg->total_len);
    p += c->lwt_msg->total_len;
  }
  if (c->username) p += put_string(p, c->username);
  if (c->password) p += put_string(p, c->password);
  return static_cast<int32_t>(p - buf);
}

int32_t MqttDecode_ConnectAck(const uint8_t *buf, int32_t len, MqttConnectAck *a) {
  if (!buf || !a) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = ack_header(buf, len, MQTT_PACKET_TYPE_CONNECT_ACK, 2);
  if (h < 0) return h;
  a->flags = buf[h];
  a->return_code = buf[h + 1];
  return h + 2;
}

int32_t MqttEncode_Publish(uint8_t *buf, int32_t len, MqttPublish *p) {
  if (!buf || !p || !p->topic_name) return MQTT_CODE_ERROR_BAD_ARG;
  if (p->qos > 0 && p->packet_id == 0) return MQTT_CODE_ERROR_PACKET_ID;
  const int32_t payload = p->buffer ? static_cast<int32_t>(p->total_len) : 0;
  const int32_t var = str_field(p->topic_name) + (p->qos > 0 ? 2 : 0);
  p->type = MQTT_PACKET_TYPE_PUBLISH;
  const int32_t h = encode_header(buf, len, MQTT_PACKET_TYPE_PUBLISH,
                                  static_cast<uint8_t>((p->duplicate ? 0x08 : 0) | (p->retain ? 0x01 : 0)), p->qos,
                                  var + payload);
  if (h < 0) return h;
  if (h + var > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  uint8_t *q = buf + h;
  q += put_string(q, p->topic_name);
  if (p->qos > 0) q += put_u16(q, p->packet_id);
  int32_t copied = 0;
  if (payload) {
    const int32_t room = len - static_cast<int32_t>(q - buf);
    copied = payload < room ? payload : room;
    std::memcpy(q, p->buffer, static_cast<size_t>(copied));
    q += copied;
  }
  p->intBuf_len = static_cast<uint32_t>(copied);
  if (p->buffer_len == 0) p->buffer_len = p->total_len;
  return static_cast<int32_t>(q - buf);
}

int32_t MqttDecode_Publish(const uint8_t *buf, int32_t len, MqttPublish *p) {
  if (!buf || !p) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t remain = 0;
  uint8_t qos = 0, retain = 0, dup = 0;
  const int32_t h = decode_header(buf, len, MQTT_PACKET_TYPE_PUBLISH, &remain, &qos, &retain, &dup);
  if (h < 0) return h;
  const int32_t end = h + remain;  // the packet's end, which may lie past the buffer
  int32_t at = h;
  if (at + 2 > end) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (at + 2 > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  const uint16_t tlen = get_u16(buf + at);
  at += 2;
  if (at + tlen > end) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (at + tlen > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  p->type = MQTT_PACKET_TYPE_PUBLISH;
  p->qos = qos;
  p->retain = retain;
  p->duplicate = dup;
  p->topic_name = reinterpret_cast<const char *>(buf + at);
  p->topic_name_len = tlen;
  at += tlen;
  if (qos > 0) {
    if (at + 2 > end) return MQTT_CODE_ERROR_MALFORMED_DATA;
    if (at + 2 > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
    p->packet_id = get_u16(buf + at);
    at += 2;
  } else {
    p->packet_id = 0;
  }
  p->total_len = static_cast<uint32_t>(end - at);
  p->buffer = const_cast<uint8_t *>(buf + at);
  const int32_t have = len - at;
  p->buffer_len = static_cast<uint32_t>(have < end - at ? have : end - at);
  p->buffer_pos = 0;
  p->buffer_new = 1;
  return at + static_cast<int32_t>(p->buffer_len);
}

int32_t MqttEncode_PublishResp(uint8_t *buf, int32_t len, uint8_t type, MqttPublishResp *r) {
  if (!buf || !r) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = encode_header(buf, len, type, 0, type == MQTT_PACKET_TYPE_PUBLISH_REL ? 1 : 0, 2);
  if (h < 0) return h;
  if (h + 2 > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  put_u16(buf + h, r->packet_id);
  return h + 2;
}

int32_t MqttDecode_PublishResp(const uint8_t *buf, int32_t len, uint8_t type, MqttPublishResp *r) {
  if (!buf || !r) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = ack_header(buf, len, type, 2);
  if (h < 0) return h;
  r->packet_id = get_u16(buf + h);
  return h + 2;
}

int32_t MqttEncode_Subscribe(uint8_t *buf, int32_t len, MqttSubscribe *s) {
  if (!buf || !s || (s->topic_count > 0 && !s->topics)) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t remain = 2;
  for (int32_t i = 0; i < s->topic_count; i++) {
    if (!s->topics[i].topic_filter) return MQTT_CODE_ERROR_BAD_ARG;
    remain += str_field(s->topics[i].topic_filter) + 1;
  }
  const int32_t h = encode_header(buf, len, MQTT_PACKET_TYPE_SUBSCRIBE, 0, 1, remain);
  if (h < 0) return h;
  if (h + remain > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  uint8_t *p = buf + h;
  p += put_u16(p, s->packet_id);
  for (int32_t i = 0; i < s->topic_count; i++) {
    p += put_string(p, s->topics[i].topic_filter);
    *p++ = s->topics[i].qos;
  }
  return static_cast<int32_t>(p - buf);
}

int32_t MqttDecode_SubscribeAck(const uint8_t *buf, int32_t len, MqttSubscribeAck *a) {
  if (!buf || !a) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = ack_header(buf, len, MQTT_PACKET_TYPE_SUBSCRIBE_ACK, 3, true);
  if (h < 0) return h;
  int32_t remain = 0;
  MqttDecode_RemainLen(buf + 1, len - 1, &remain);
  a->packet_id = get_u16(buf + h);
  const int32_t codes = remain - 2;
  std::memcpy(a->return_codes, buf + h + 2, static_cast<size_t>(codes < MQTT_SUBACK_CODES ? codes : MQTT_SUBACK_CODES));
  return h + remain;
}

int32_t MqttEncode_Unsubscribe(uint8_t *buf, int32_t len, MqttUnsubscribe *u) {
  if (!buf || !u || (u->topic_count > 0 && !u->topics)) return MQTT_CODE_ERROR_BAD_ARG;
  int32_t remain = 2;
  for (int32_t i = 0; i < u->topic_count; i++) {
    if (!u->topics[i].topic_filter) return MQTT_CODE_ERROR_BAD_ARG;
    remain += str_field(u->topics[i].topic_filter);
  }
  const int32_t h = encode_header(buf, len, MQTT_PACKET_TYPE_UNSUBSCRIBE, 0, 1, remain);
  if (h < 0) return h;
  if (h + remain > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  uint8_t *p = buf + h;
  p += put_u16(p, u->packet_id);
  for (int32_t i = 0; i < u->topic_count; i++) p += put_string(p, u->topics[i].topic_filter);
  return static_cast<int32_t>(p - buf);
}

int32_t MqttDecode_UnsubscribeAck(const uint8_t *buf, int32_t len, MqttSubscribeAck *a) {
  if (!buf || !a) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = ack_header(buf, len, MQTT_PACKET_TYPE_UNSUBSCRIBE_ACK, 2);
  if (h < 0) return h;
  a->packet_id = get_u16(buf + h);
  return h + 2;
}

int32_t MqttEncode_Ping(uint8_t *buf, int32_t len) {
  if (!buf) return MQTT_CODE_ERROR_BAD_ARG;
  return encode_header(buf, len, MQTT_PACKET_TYPE_PING_REQ, 0, 0, 0);
}

int32_t MqttEncode_Disconnect(uint8_t *buf, int32_t len) {
  if (!buf) return MQTT_CODE_ERROR_BAD_ARG;
  return encode_header(buf, len, MQTT_PACKET_TYPE_DISCONNECT, 0, 0, 0);
}

int32_t MqttDecode_Ping(const uint8_t *buf, int32_t len) {
  if (!buf) return MQTT_CODE_ERROR_BAD_ARG;
  return ack_header(buf, len, MQTT_PACKET_TYPE_PING_RESP, 0);
}

int32_t MqttClient_DecodePacket(MqttClient *client, const uint8_t *buf, int32_t len, void *obj, uint8_t *type,
                                uint8_t *qos, uint16_t *packet_id) {
  (void)client;
  if (!buf || len < 2) return MQTT_CODE_ERROR_BAD_ARG;
  const uint8_t t = buf[0] >> 4;
  const uint8_t q = (buf[0] >> 1) & 0x03;
  if (type) *type = t;
  if (qos) *qos = q;
  if (!obj && !packet_id) return 0;
  int32_t rc;
  uint16_t id = 0;
  union {
    MqttConnectAck connack;
    MqttPublish publish;
    MqttPublishResp resp;
    MqttSubscribeAck suback;
  } scratch;
  std::memset(&scratch, 0, sizeof scratch);
  switch (t) {
    case MQTT_PACKET_TYPE_CONNECT_ACK:
      rc = MqttDecode_ConnectAck(buf, len, obj ? static_cast<MqttConnectAck *>(obj) : &scratch.connack);
      break;
    case MQTT_PACKET_TYPE_PUBLISH: {
      MqttPublish *p = obj ? static_cast<MqttPublish *>(obj) : &scratch.publish;
      rc = MqttDecode_Publish(buf, len, p);
      id = p->packet_id;
      break;
    }
    case MQTT_PACKET_TYPE_PUBLISH_ACK:
    case MQTT_PACKET_TYPE_PUBLISH_REC:
    case MQTT_PACKET_TYPE_PUBLISH_REL:
    case MQTT_PACKET_TYPE_PUBLISH_COMP: {
      MqttPublishResp *r = obj ? static_cast<MqttPublishResp *>(obj) : &scratch.resp;
      rc = MqttDecode_PublishResp(buf, len, t, r);
      id = r->packet_id;
      break;
    }
    case MQTT_PACKET_TYPE_SUBSCRIBE_ACK: {
      MqttSubscribeAck *a = obj ? static_cast<MqttSubscribeAck *>(obj) : &scratch.suback;
      rc = MqttDecode_SubscribeAck(buf, len, a);
      id = a->packet_id;
      break;
    }
    case MQTT_PACKET_TYPE_UNSUBSCRIBE_ACK: {
      MqttSubscribeAck *a = obj ? static_cast<MqttSubscribeAck *>(obj) : &scratch.suback;
      rc = MqttDecode_UnsubscribeAck(buf, len, a);
      id = a->packet_id;
      break;
    }
    case MQTT_PACKET_TYPE_PING_RESP:
      rc = MqttDecode_Ping(buf, len);
      break;
    default:
      rc = MQTT_CODE_ERROR_PACKET_TYPE;
      break;
  }
  if (packet_id) *packet_id = id;
  MQTT_TRACE(TC_SOCKET, 3, "MqttClient_DecodePacket: Rc %d, Len %d, Type %s (%d), ID %d, QoS %d\n", (int)rc,
             (int)len, MqttPacket_TypeDesc(t), (int)t, (int)id, (int)q);
  return rc;
}

}  // extern "C"
