// The MQTT-SN message codec: packet objects to messages in a caller's
// buffer and back. Pure: no I/O, no lock, no allocation. Every decoder
// checks the length field against the bytes received and the length of
// its message type, so a message that lies about its length is refused
// rather than read past its end.
#include <cstring>

#include "mqttsn_client.h"

namespace {

// Writes the high byte first, the order of every 16-bit field here: 0x0123 goes out as 01 23. The
// caller must have two bytes free at p; put_header has checked the room before it or any encoder
// calls this.
void put_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Length and type of a message with `fields` bytes behind the type: the
// offset of the fields, or -2 when the message does not fit. `short_only`
// keeps the one-byte form (CONNECT, PINGREQ).
int32_t put_header(uint8_t *buf, int32_t len, uint8_t type, int32_t fields, bool short_only = false) {
  // Counts the length byte, the type and the fields. A PUBLISH with 248 payload bytes makes 2 + 5
  // + 248 = 255 and still fits one length byte; with 249 it makes 256, takes the long form and
  // grows to 258.
  int32_t total = 2 + fields;
  const bool longform = total >= SN_LONG_LENGTH;
  if (longform && short_only) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  if (longform) total += 2;
  // Refuses before the first byte is written, so the buffer is untouched on failure. A null buffer
  // gives the same code as a full one, and 0xFFFF is the most the two-byte length can hold.
  if (!buf || total > len || total > 0xFFFF) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  if (longform) {
    // A first byte of 1 marks the long form. It cannot be mistaken for a one-byte length, because
    // the shortest message already counts 2.
    buf[0] = 0x01;
    put_u16(buf + 1, static_cast<uint16_t>(total));
    buf[3] = type;
    return 4;
  }
  buf[0] = static_cast<uint8_t>(total);
  buf[1] = type;
  return 2;
}

// The header of a received message: the total length, with the header's
// length (length field and type) handed out; -2 when the length field runs
// past the bytes received, -3 when it is below its own header, -4 for
// another type.
int32_t get_header(const uint8_t *buf, int32_t len, uint8_t type, int32_t *hdr) {
  if (!buf || len < 2) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  // The type is the last byte of either header, so buf[h - 1] finds it at offset 1 or 3.
  int32_t total = buf[0], h = 2;
  if (buf[0] == 0x01) {
    if (len < 4) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
    total = get_u16(buf + 1);
    h = 4;
  }
  // total may be below len, and bytes behind the message are ignored, so callers must bound their
  // reads by total. A length of 0 passes this test and is caught by the next one.
  if (total > len) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  if (total < h) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (buf[h - 1] != type) return MQTT_CODE_ERROR_PACKET_TYPE;
  *hdr = h;
  return total;
}

// A message of exactly `want` bytes (in the one-byte form): its total.
int32_t fixed(const uint8_t *buf, int32_t len, uint8_t type, int32_t want, int32_t *hdr) {
  const int32_t total = get_header(buf, len, type, hdr);
  if (total < 0) return total;
  // The long form is refused even when its total matches, since its fields would start at offset
  // 4. That is why the callers may read fields at fixed offsets from buf + 2.
  return total == want && *hdr == 2 ? total : MQTT_CODE_ERROR_MALFORMED_DATA;
}

// The mask keeps an oversized QoS from spilling into the DUP bit above. QoS 1 gives 0x20, 2 gives
// 0x40 and 3 gives 0x60.
uint8_t qos_bits(uint8_t qos) { return static_cast<uint8_t>((qos & 0x03) << SN_PACKET_FLAG_QOS_SHIFT); }

// The topic field of PUBLISH, SUBSCRIBE and UNSUBSCRIBE by its type; a
// normal id in SUBSCRIBE and UNSUBSCRIBE (`name`) is the topic name.
int32_t topic_len(uint8_t type, const char *text, bool name) {
  if (type == SN_TOPIC_ID_TYPE_NORMAL && name) return text ? static_cast<int32_t>(std::strlen(text)) : -1;
  // The characters are tested in order, so a one-character name is not read past its NUL. -1 tells
  // the caller that the text is unusable.
  if (type == SN_TOPIC_ID_TYPE_SHORT) return text && text[0] && text[1] ? 2 : -1;
  return 2;
}

// The shared body of SUBSCRIBE and UNSUBSCRIBE: flags, packet id, then the topic. Predefined id
// 0x0123 with packet id 2 and QoS 2 gives the fields 41 00 02 01 23.
int32_t topic_message(uint8_t *buf, int32_t len, uint8_t type, SN_Subscribe *s) {
  if (!s) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t n = topic_len(s->topic_type, s->topicNameId, true);
  // topic_len answers 2 for a type it does not know, so the range is checked here as well;
  // otherwise such a type would reach the memcpy below with a text nobody had checked.
  if (n < 0 || s->topic_type > SN_TOPIC_ID_TYPE_SHORT) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = put_header(buf, len, type, 3 + n);
  if (h < 0) return h;
  buf[h] = static_cast<uint8_t>((s->duplicate ? SN_PACKET_FLAG_DUP : 0) | qos_bits(s->qos) |
                                (s->topic_type & SN_PACKET_FLAG_TOPIC_TYPE_MASK));
  put_u16(buf + h + 1, s->packet_id);
  if (s->topic_type == SN_TOPIC_ID_TYPE_PREDEF)
    put_u16(buf + h + 3, s->topic_id);
  else
    std::memcpy(buf + h + 3, s->topicNameId, static_cast<size_t>(n));
  return h + 3 + n;
}

int32_t sub_ack(const uint8_t *buf, int32_t len, uint8_t type, int32_t want, SN_SubAck *a) {
  int32_t h = 0;
  const int32_t total = fixed(buf, len, type, want, &h);
  // A bad message is reported ahead of a null result. Unlike SN_Decode_RegAck, a null destination
  // is an error here even when the message is well-formed.
  if (total < 0 || !a) return total < 0 ? total : MQTT_CODE_ERROR_BAD_ARG;
  if (type == SN_MSG_TYPE_SUBACK) {
    a->flags = buf[2];
    a->topicId = get_u16(buf + 3);
    a->packet_id = get_u16(buf + 5);
    a->return_code = buf[7];
  } else {
    // UNSUBACK carries just the packet id; flags, topicId and return_code keep whatever the caller
    // had in them.
    a->packet_id = get_u16(buf + 2);
  }
  return total;
}

}  // namespace

extern "C" {

// Returns string literals, so the result is never null and must not be freed. Numbers without a
// case, such as 3, 17 and 25, come out as "Unknown".
const char *SN_Packet_TypeDesc(uint8_t type) {
  switch (type) {
    case 0: return "Advertise";
    case 1: return "Search gateway";
    case 2: return "Gateway info";
    case 4: return "Connect";
    case 5: return "Connect Ack";
    case 6: return "Will topic request";
    case 7: return "Will topic set";
    case 8: return "Will message request";
    case 9: return "Will message set";
    case 10: return "Register";
    case 11: return "Register Ack";
    case 12: return "Publish";
    case 13: return "Publish Ack";
    case 14: return "Publish complete";
    case 15: return "Publish Received";
    case 16: return "Publish Release";
    case 18: return "Subscribe";
    case 19: return "Subscribe Ack";
    case 20: return "Unsubscribe";
    case 21: return "Unsubscribe Ack";
    case 22: return "Ping Req";
    case 23: return "Ping Resp";
    case 24: return "Disconnect";
    case 26: return "Will topic update";
    case 27: return "WIll topic response";
    case 28: return "Will message update";
    case 29: return "Will message response";
    case 254: return "Encapsulated message";
    case 255: return "Any";
    default: return "Unknown";
  }
}

int32_t SN_Encode_Connect(uint8_t *buf, int32_t len, SN_Connect *c) {
  // A zeroed SN_Connect is refused: the caller has to set both the client id and a protocol level.
  if (!c || !c->client_id || c->protocol_level == 0) return MQTT_CODE_ERROR_BAD_ARG;
  size_t n = std::strlen(c->client_id);
  // A longer id is cut, not refused, so two ids that share their first 23 characters look the same
  // to the gateway. The longest message is therefore 6 + 23 = 29 bytes, well within the one-byte
  // form.
  if (n > SN_CLIENT_ID_MAX) n = SN_CLIENT_ID_MAX;
  const int32_t h = put_header(buf, len, SN_MSG_TYPE_CONNECT, 4 + static_cast<int32_t>(n), true);
  if (h < 0) return h;
  // The will flag only announces a will; its topic and payload travel in messages of their own,
  // built by SN_Encode_WillTopic and SN_Encode_WillMsg.
  buf[h] = static_cast<uint8_t>((c->enable_lwt ? SN_PACKET_FLAG_WILL : 0) |
                                (c->clean_session ? SN_PACKET_FLAG_CLEAN_SESSION : 0));
  buf[h + 1] = c->protocol_level;
  put_u16(buf + h + 2, c->keep_alive_sec);
  std::memcpy(buf + h + 4, c->client_id, n);
  return h + 4 + static_cast<int32_t>(n);
}

int32_t SN_Encode_WillTopic(uint8_t *buf, int32_t len, SN_Will *w, uint8_t type) {
  if (!w || !w->willTopic) return put_header(buf, len, type, 0);  // the empty message: delete the will
  // An empty string is not the same as a null topic: it still sends the flags byte, 3 bytes in
  // all, and so does not delete the will.
  const int32_t n = static_cast<int32_t>(std::strlen(w->willTopic));
  const int32_t h = put_header(buf, len, type, 1 + n);
  if (h < 0) return h;
  buf[h] = static_cast<uint8_t>(qos_bits(w->qos) | (w->retain ? SN_PACKET_FLAG_RETAIN : 0));
  std::memcpy(buf + h + 1, w->willTopic, static_cast<size_t>(n));
  return h + 1 + n;
}

int32_t SN_Encode_WillMsg(uint8_t *buf, int32_t len, SN_Will *w, uint8_t type) {
  // An empty will message is valid and goes out as a bare header. A null will is an error here,
  // whereas SN_Encode_WillTopic gives it a meaning.
  if (!w || (w->willMsgLen && !w->willMsg)) return MQTT_CODE_ERROR_BAD_ARG;
  const int32_t h = put_header(buf, len, type, w->willMsgLen);
  if (h < 0) return h;
  if (w->willMsgLen) std::memcpy(buf + h, w->willMsg, w->willMsgLen);
  return h + w->willMsgLen;
}

int32_t SN_Encode_Register(uint8_t *buf, int32_t len, SN_Register *r) {
  if (!r || !r->topicName) return MQTT_CODE_ERROR_BAD_ARG;
  // The name is sent without its NUL; the receiver derives its length from the message length.
  const int32_t n = static_cast<int32_t>(std::strlen(r->topicName));
  const int32_t h = put_header(buf, len, SN_MSG_TYPE_REGISTER, 4 + n);
  if (h < 0) return h;
  put_u16(buf + h, r->topicId);
  put_u16(buf + h + 2, r->packet_id);
  std::memcpy(buf + h + 4, r->topicName, static_cast<size_t>(n));
  return h + 4 + n;
}

int32_t SN_Encode_RegAck(uint8_t *buf, int32_t len, SN_RegAck *a) {
  if (!a) return MQTT_CODE_ERROR_BAD_ARG;
  // Five field bytes make a message of 7, the exact size SN_Decode_RegAck demands.
  const int32_t h = put_header(buf, len, SN_MSG_TYPE_REGACK, 5);
  if (h < 0) return h;
  put_u16(buf + h, a->topicId);
  put_u16(buf + h + 2, a->packet_id);
  buf[h + 4] = a->return_code;
  return h + 5;
}

int32_t SN_Encode_Publish(uint8_t *buf, int32_t len, SN_Publish *p) {
  if (!p || (p->total_len && !p->buffer) || p->topic_type > SN_TOPIC_ID_TYPE_SHORT) return MQTT_CODE_ERROR_BAD_ARG;
  if (p->topic_type == SN_TOPIC_ID_TYPE_SHORT && topic_len(p->topic_type, p->topic_name, false) < 0)
    return MQTT_CODE_ERROR_BAD_ARG;
  // Has to come before the cast: a total_len of 0x80000000 would turn negative and slip past the
  // size test in put_header. The bound also keeps 5 + n from overflowing.
  if (p->total_len > 0xFFFF) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  const int32_t n = static_cast<int32_t>(p->total_len);
  // The whole payload must fit; a PUBLISH is never encoded in part.
  const int32_t h = put_header(buf, len, SN_MSG_TYPE_PUBLISH, 5 + n);
  if (h < 0) return h;
  // topic_type needs no mask, its range was checked above. DUP, QoS bits 3, retain and a short
  // name give 0x80 | 0x60 | 0x10 | 0x02 = 0xF2.
  buf[h] = static_cast<uint8_t>((p->duplicate ? SN_PACKET_FLAG_DUP : 0) | qos_bits(p->qos) |
                                (p->retain ? SN_PACKET_FLAG_RETAIN : 0) | p->topic_type);
  if (p->topic_type == SN_TOPIC_ID_TYPE_SHORT)
    std::memcpy(buf + h + 1, p->topic_name, 2);
  else
    put_u16(buf + h + 1, p->topic_id);
  // Written at every QoS, because the field has a fixed place in front of the payload.
  put_u16(buf + h + 3, p->packet_id);
  if (n) std::memcpy(buf + h + 5, p->buffer, static_cast<size_t>(n));
  return h + 5 + n;
}

int32_t SN_Encode_PublishResp(uint8_t *buf, int32_t len, uint8_t type, SN_PublishResp *r) {
  if (!r) return MQTT_CODE_ERROR_BAD_ARG;
  if (type == SN_MSG_TYPE_PUBACK) {
    const int32_t h = put_header(buf, len, type, 5);
    if (h < 0) return h;
    put_u16(buf + h, r->topicId);
    put_u16(buf + h + 2, r->packet_id);
    buf[h + 4] = r->return_code;
    return h + 5;
  }
  // PUBACK was handled above with topic id and return code; these three carry the packet id alone.
  // Any other type is refused before the buffer is touched.
  if (type != SN_MSG_TYPE_PUBREC && type != SN_MSG_TYPE_PUBREL && type != SN_MSG_TYPE_PUBCOMP)
    return MQTT_CODE_ERROR_PACKET_TYPE;
  const int32_t h = put_header(buf, len, type, 2);
  if (h < 0) return h;
  put_u16(buf + h, r->packet_id);
  return h + 2;
}

int32_t SN_Encode_Subscribe(uint8_t *buf, int32_t len, SN_Subscribe *s) {
  return topic_message(buf, len, SN_MSG_TYPE_SUBSCRIBE, s);
}

int32_t SN_Encode_Unsubscribe(uint8_t *buf, int32_t len, SN_Unsubscribe *u) {
  // The flags byte is built as for SUBSCRIBE, so a QoS or duplicate mark set in u goes out here
  // too.
  return topic_message(buf, len, SN_MSG_TYPE_UNSUBSCRIBE, u);
}

int32_t SN_Encode_Ping(uint8_t *buf, int32_t len, SN_PingReq *p) {
  const char *id = p ? p->clientId : nullptr;
  const int32_t n = id ? static_cast<int32_t>(std::strlen(id)) : 0;
  // Without an id, or with an empty one, this is the two-byte ping. An id of more than 253
  // characters would need the long form and is refused.
  const int32_t h = put_header(buf, len, SN_MSG_TYPE_PING_REQ, n, true);
  if (h < 0) return h;
  if (n) std::memcpy(buf + h, id, static_cast<size_t>(n));
  return h + n;
}

int32_t SN_Encode_Disconnect(uint8_t *buf, int32_t len, SN_Disconnect *d) {
  // A duration of 0 counts as none and gives the plain two-byte message; 600 seconds give 04 18 02
  // 58.
  const bool timed = d && d->sleepTmr != 0;
  const int32_t h = put_header(buf, len, SN_MSG_TYPE_DISCONNECT, timed ? 2 : 0);
  if (h < 0) return h;
  if (timed) put_u16(buf + h, d->sleepTmr);
  return h + (timed ? 2 : 0);
}

int32_t SN_Decode_Header(const uint8_t *buf, int32_t len, uint8_t *type, uint16_t *packet_id) {
  if (!buf || len < 2) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  int32_t h = buf[0] == 0x01 ? 4 : 2;
  if (len < h) return MQTT_CODE_ERROR_OUT_OF_BUFFER;
  const uint8_t t = buf[h - 1];
  // The message's own type is passed as the expected one, so the type test always passes and only
  // the length checks can fail.
  const int32_t total = get_header(buf, len, t, &h);
  if (total < 0) return total;
  uint16_t id = 0;
  // Reads an id at an offset behind the header, bounded by total and not by len. A message too
  // short for its id yields 0 instead of an error; the decoder for its type is the one to refuse
  // it.
  auto at = [&](int32_t off) { return h + off + 2 <= total ? get_u16(buf + h + off) : 0; };
  switch (t) {
    case SN_MSG_TYPE_REGACK:
    case SN_MSG_TYPE_PUBACK: id = at(2); break;
    case SN_MSG_TYPE_PUBCOMP:
    case SN_MSG_TYPE_PUBREC:
    case SN_MSG_TYPE_PUBREL:
    case SN_MSG_TYPE_UNSUBACK: id = at(0); break;
    case SN_MSG_TYPE_SUBACK: id = at(3); break;
    // Other types report id 0. That includes PUBLISH and REGISTER, whose ids come from their own
    // decoders.
    default: break;
  }
  // Both results are optional and are written only on success.
  if (type) *type = t;
  if (packet_id) *packet_id = id;
  return total;
}

int32_t SN_Decode_ConnectAck(const uint8_t *buf, int32_t len, SN_RespCode *a) {
  int32_t h = 0;
  const int32_t total = fixed(buf, len, SN_MSG_TYPE_CONNACK, 3, &h);
  if (total < 0) return total;
  if (a) a->return_code = buf[total - 1];
  return total;
}

int32_t SN_Decode_WillTopicReq(const uint8_t *buf, int32_t len) {
  int32_t h = 0;
  return fixed(buf, len, SN_MSG_TYPE_WILLTOPICREQ, 2, &h);
}

int32_t SN_Decode_WillMsgReq(const uint8_t *buf, int32_t len) {
  int32_t h = 0;
  return fixed(buf, len, SN_MSG_TYPE_WILLMSGREQ, 2, &h);
}

int32_t SN_Decode_WillResp(const uint8_t *buf, int32_t len, uint8_t type, SN_RespCode *r) {
  int32_t h = 0;
  const int32_t total = fixed(buf, len, type, 3, &h);
  if (total < 0) return total;
  if (r) r->return_code = buf[2];
  return total;
}

int32_t SN_Decode_Register(uint8_t *buf, int32_t len, int32_t cap, SN_Register *r) {
  int32_t h = 0;
  const int32_t total = get_header(buf, len, SN_MSG_TYPE_REGISTER, &h);
  if (total < 0) return total;
  // Two ids and at least one character of the name.
  if (total < h + 5) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (total >= cap) return MQTT_CODE_ERROR_OUT_OF_BUFFER;  // no room for the terminator
  if (!r) return MQTT_CODE_ERROR_BAD_ARG;
  r->topicId = get_u16(buf + h);
  r->packet_id = get_u16(buf + h + 2);
  // Overwrites the byte right behind the message, which is why buf is not const and cap must
  // exceed total. The name is not copied: it points into buf and lasts until the buffer is reused.
  buf[total] = '\0';
  r->topicName = reinterpret_cast<const char *>(buf + h + 4);
  return total;
}

int32_t SN_Decode_RegAck(const uint8_t *buf, int32_t len, SN_RegAck *a) {
  int32_t h = 0;
  const int32_t total = fixed(buf, len, SN_MSG_TYPE_REGACK, 7, &h);
  if (total < 0) return total;
  if (a) {
    a->topicId = get_u16(buf + 2);
    a->packet_id = get_u16(buf + 4);
    a->return_code = buf[6];
  }
  return total;
}

int32_t SN_Decode_Publish(const uint8_t *buf, int32_t len, SN_Publish *p) {
  int32_t h = 0;
  const int32_t total = get_header(buf, len, SN_MSG_TYPE_PUBLISH, &h);
  if (total < 0) return total;
  // Flags, topic and packet id; nothing behind them is a valid empty payload.
  if (total < h + 5) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (!p) return MQTT_CODE_ERROR_BAD_ARG;
  const uint8_t f = buf[h];
  p->duplicate = f & SN_PACKET_FLAG_DUP;
  p->qos = (f >> SN_PACKET_FLAG_QOS_SHIFT) & 0x03;
  p->retain = f & SN_PACKET_FLAG_RETAIN;
  p->topic_type = f & SN_PACKET_FLAG_TOPIC_TYPE_MASK;
  // The same two topic bytes are handed out as text and as a number, and topic_type tells which
  // one applies. The text has no NUL, so use topic_name_len.
  p->topic_name = reinterpret_cast<const char *>(buf + h + 1);
  p->topic_name_len = 2;
  p->topic_id = get_u16(buf + h + 1);
  p->packet_id = get_u16(buf + h + 3);
  p->buffer = buf + h + 5;
  // The payload stays in buf as well. In the long form 258 - 4 - 5 leaves 249 bytes.
  p->total_len = p->buffer_len = static_cast<uint32_t>(total - h - 5);
  p->buffer_pos = 0;
  return total;
}

int32_t SN_Decode_PublishResp(const uint8_t *buf, int32_t len, uint8_t type, SN_PublishResp *r) {
  int32_t h = 0;
  const bool puback = type == SN_MSG_TYPE_PUBACK;
  const int32_t total = fixed(buf, len, type, puback ? 7 : 4, &h);
  if (total < 0) return total;
  if (!r) return total;
  if (puback) {
    r->topicId = get_u16(buf + 2);
    r->packet_id = get_u16(buf + 4);
    r->return_code = buf[6];
  } else {
    // topicId and return_code are left as they were; only a PUBACK fills them.
    r->packet_id = get_u16(buf + 2);
  }
  return total;
}

int32_t SN_Decode_SubscribeAck(const uint8_t *buf, int32_t len, SN_SubAck *a) {
  return sub_ack(buf, len, SN_MSG_TYPE_SUBACK, 8, a);
}

int32_t SN_Decode_UnsubscribeAck(const uint8_t *buf, int32_t len, SN_SubAck *a) {
  return sub_ack(buf, len, SN_MSG_TYPE_UNSUBACK, 4, a);
}

int32_t SN_Decode_Ping(const uint8_t *buf, int32_t len, uint8_t type) {
  int32_t h = 0;
  if (type == SN_MSG_TYPE_PING_RESP) return fixed(buf, len, type, 2, &h);
  return get_header(buf, len, type, &h);  // a PINGREQ may carry a client id
}

int32_t SN_Decode_Disconnect(const uint8_t *buf, int32_t len) {
  int32_t h = 0;
  // Accepts only the bare form; a DISCONNECT with a duration is refused as malformed.
  return fixed(buf, len, SN_MSG_TYPE_DISCONNECT, 2, &h);
}

int32_t SN_Decode_GWInfo(const uint8_t *buf, int32_t len, SN_GwInfo *g) {
  int32_t h = 0;
  const int32_t total = get_header(buf, len, SN_MSG_TYPE_GWINFO, &h);
  if (total < 0) return total;
  if (total < h + 1) return MQTT_CODE_ERROR_MALFORMED_DATA;
  if (g) {
    g->gwId = buf[h];
    const int32_t n = total - h - 1;
    if (g->gwAddr && g->gwAddrLen) {
      // gwAddrLen is the room on entry and the bytes copied on return, so reset it before reusing
      // the struct. A longer address is cut, and a message without one sets it to 0.
      const int32_t k = n < g->gwAddrLen ? n : g->gwAddrLen;
      std::memcpy(g->gwAddr, buf + h + 1, static_cast<size_t>(k));
      g->gwAddrLen = static_cast<uint16_t>(k);
    }
  }
  return total;
}

}  // extern "C"
