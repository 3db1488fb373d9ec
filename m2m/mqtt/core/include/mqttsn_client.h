/*
 * MQTT-SN 1.2 in the protocol core: the message formats (mqttsn_packet.cpp)
 * and the exchanges with one gateway over UDP (mqttsn_client.cpp), on the
 * client record, locks, pending-response list, result codes and write path
 * of the MQTT core (mqtt_client.h). The gateway is configured: no SEARCHGW
 * is sent and no gateway list kept.
 *
 * Message header: byte 0 the whole length; a message of 256 bytes or more
 * has 01 and the 16-bit length (most significant byte first) instead, two
 * bytes longer. Then the type byte; 16-bit fields most significant first.
 *
 * An SN_Client is the MQTT core's client record followed by what MQTT-SN
 * adds: the scratch message that receives what nobody waits for, the
 * message and REGISTER callbacks and the will-exchange-done flag (one per
 * client, so two clients connecting at once do not skip each other's will
 * exchange).
 *
 * Decisions:
 *  - Every decoder checks the length field against the bytes received
 *    (-2) and the length of its message type (-3); acknowledgements of the
 *    wrong length are refused. A REGISTER that leaves no room in the
 *    receive buffer for the terminator behind its topic name is refused
 *    (-2).
 *  - SN_Packet_Read discards a datagram whose length field is below its
 *    header or beyond the datagram (or the buffer), so it is not peeked
 *    again for ever; the read gives 0 (nothing) and the wait goes on.
 *  - A DISCONNECT that arrives while a sleep request waits for it is that
 *    request's confirmation: the request's wait ends with 0 and, when the
 *    receive task read it, the receive task goes on. Any other DISCONNECT
 *    ends the wait that read it with -15.
 *  - An unsolicited GWINFO is decoded and ignored.
 */
#ifndef MQTTSN_CLIENT_H
#define MQTTSN_CLIENT_H

#include <stdint.h>

#include "mqtt_client.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SN_MSG_TYPE_ADVERTISE = 0,
  SN_MSG_TYPE_SEARCHGW = 1,
  SN_MSG_TYPE_GWINFO = 2,
  SN_MSG_TYPE_CONNECT = 4,
  SN_MSG_TYPE_CONNACK = 5,
  SN_MSG_TYPE_WILLTOPICREQ = 6,
  SN_MSG_TYPE_WILLTOPIC = 7,
  SN_MSG_TYPE_WILLMSGREQ = 8,
  SN_MSG_TYPE_WILLMSG = 9,
  SN_MSG_TYPE_REGISTER = 10,
  SN_MSG_TYPE_REGACK = 11,
  SN_MSG_TYPE_PUBLISH = 12,
  SN_MSG_TYPE_PUBACK = 13,
  SN_MSG_TYPE_PUBCOMP = 14,
  SN_MSG_TYPE_PUBREC = 15,
  SN_MSG_TYPE_PUBREL = 16,
  SN_MSG_TYPE_SUBSCRIBE = 18,
  SN_MSG_TYPE_SUBACK = 19,
  SN_MSG_TYPE_UNSUBSCRIBE = 20,
  SN_MSG_TYPE_UNSUBACK = 21,
  SN_MSG_TYPE_PING_REQ = 22,
  SN_MSG_TYPE_PING_RESP = 23,
  SN_MSG_TYPE_DISCONNECT = 24,
  SN_MSG_TYPE_WILLTOPICUPD = 26,
  SN_MSG_TYPE_WILLTOPICRESP = 27,
  SN_MSG_TYPE_WILLMSGUPD = 28,
  SN_MSG_TYPE_WILLMSGRESP = 29,
  SN_MSG_TYPE_ENCAPMSG = 254,
  SN_MSG_TYPE_ANY = 255, /* the wait pseudo-type */
};
const char *SN_Packet_TypeDesc(uint8_t type);

/* Flags byte. */
#define SN_PACKET_FLAG_DUP 0x80u
#define SN_PACKET_FLAG_QOS_SHIFT 5
#define SN_PACKET_FLAG_RETAIN 0x10u
#define SN_PACKET_FLAG_WILL 0x08u
#define SN_PACKET_FLAG_CLEAN_SESSION 0x04u
#define SN_PACKET_FLAG_TOPIC_TYPE_MASK 0x03u

/* QoS -1 (publishing without a connection) is QoS value 3 on the wire. */
#define SN_QOS_MINUS_ONE 3u

enum { SN_TOPIC_ID_TYPE_NORMAL = 0, SN_TOPIC_ID_TYPE_PREDEF = 1, SN_TOPIC_ID_TYPE_SHORT = 2 };

/* Return codes of acknowledgements. */
enum { SN_RC_ACCEPTED = 0, SN_RC_CONGESTION = 1, SN_RC_INVTOPICNAME = 2, SN_RC_NOTSUPPORTED = 3 };

#define SN_CLIENT_ID_MAX 23u
#define SN_PROTOCOL_ID 1u
#define SN_LONG_LENGTH 256 /* messages this long use the three-byte length */

typedef struct SN_RespCode {
  uint8_t stat;
  uint8_t return_code;
} SN_RespCode;

typedef struct SN_Will {
  uint8_t stat;
  MqttPendResp pend;
  uint8_t qos;
  uint8_t retain;
  const char *willTopic;
  const uint8_t *willMsg;
  uint16_t willMsgLen;
  SN_RespCode resp;
} SN_Will;

typedef struct SN_Connect {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t keep_alive_sec;
  uint8_t clean_session;
  const char *client_id;
  uint8_t protocol_level;
  uint8_t enable_lwt;
  SN_Will will;
  SN_RespCode ack;
} SN_Connect;

typedef struct SN_RegAck {
  uint8_t stat;
  uint16_t topicId;
  uint16_t packet_id;
  uint8_t return_code;
} SN_RegAck;

typedef struct SN_Register {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t topicId;
  uint16_t packet_id;
  const char *topicName;
  SN_RegAck regack;
} SN_Register;

typedef struct SN_PublishResp {
  uint8_t stat;
  uint16_t packet_id;
  uint16_t topicId;
  uint8_t return_code;
} SN_PublishResp;

typedef struct SN_Publish {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t packet_id;
  uint8_t qos; /* 0 to 2, or 3 for QoS -1 */
  uint8_t retain;
  uint8_t duplicate;
  uint8_t topic_type;
  uint8_t return_code;
  /* Normal and predefined ids: the 16-bit value in topic_id; short names:
   * the two characters in topic_name. A received message points topic_name
   * at the two topic bytes of the receive buffer. */
  uint16_t topic_id;
  const char *topic_name;
  uint16_t topic_name_len;
  uint32_t total_len;
  const uint8_t *buffer;
  uint32_t buffer_len;
  uint32_t buffer_pos;
  void *ctx;
  SN_PublishResp resp;
} SN_Publish;

typedef struct SN_SubAck {
  uint8_t stat;
  uint8_t flags;
  uint16_t topicId;
  uint16_t packet_id;
  uint8_t return_code;
} SN_SubAck;

typedef struct SN_Subscribe {
  uint8_t stat;
  MqttPendResp pend;
  uint8_t duplicate;
  uint8_t qos;
  uint16_t packet_id;
  uint8_t topic_type;
  const char *topicNameId; /* type 0: a name; type 2: two characters */
  uint16_t topic_id;       /* type 1 */
  SN_SubAck subAck;
} SN_Subscribe;
typedef SN_Subscribe SN_Unsubscribe;

typedef struct SN_Disconnect {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t sleepTmr;
} SN_Disconnect;

typedef struct SN_PingReq {
  uint8_t stat;
  MqttPendResp pend;
  const char *clientId; /* or none */
} SN_PingReq;

typedef struct SN_GwInfo {
  uint8_t stat;
  uint8_t gwId;
  uint8_t *gwAddr; /* filled only when given, up to gwAddrLen bytes */
  uint16_t gwAddrLen;
} SN_GwInfo;

struct SN_Client;
/* A received PUBLISH (always whole): 0 goes on; anything else is returned. */
typedef int32_t (*SN_MsgCb)(struct SN_Client *client, SN_Publish *msg, uint8_t msg_new, uint8_t msg_done);
/* A topic the gateway registers: negative refuses it. */
typedef int32_t (*SN_RegisterCb)(uint16_t topicId, const char *topicName, void *ctx);

typedef struct SN_Client {
  MqttClient client; /* first */
  SN_Publish msg;    /* receives messages nobody waits for */
  SN_MsgCb msg_cb;
  SN_RegisterCb reg_cb;
  void *reg_ctx;
  uint8_t will_done;
} SN_Client;

/* ---- codec (pure) ----------------------------------------------------------------- */
int32_t SN_Encode_Connect(uint8_t *buf, int32_t len, SN_Connect *c);
int32_t SN_Encode_WillTopic(uint8_t *buf, int32_t len, SN_Will *w, uint8_t type); /* 7 or 26; w may be none */
int32_t SN_Encode_WillMsg(uint8_t *buf, int32_t len, SN_Will *w, uint8_t type);   /* 9 or 28 */
int32_t SN_Encode_Register(uint8_t *buf, int32_t len, SN_Register *r);
int32_t SN_Encode_RegAck(uint8_t *buf, int32_t len, SN_RegAck *a);
int32_t SN_Encode_Publish(uint8_t *buf, int32_t len, SN_Publish *p);
int32_t SN_Encode_PublishResp(uint8_t *buf, int32_t len, uint8_t type, SN_PublishResp *r);
int32_t SN_Encode_Subscribe(uint8_t *buf, int32_t len, SN_Subscribe *s);
int32_t SN_Encode_Unsubscribe(uint8_t *buf, int32_t len, SN_Unsubscribe *u);
int32_t SN_Encode_Ping(uint8_t *buf, int32_t len, SN_PingReq *p);
int32_t SN_Encode_Disconnect(uint8_t *buf, int32_t len, SN_Disconnect *d);

/* Each returns the message's total length; len is the bytes received. */
int32_t SN_Decode_Header(const uint8_t *buf, int32_t len, uint8_t *type, uint16_t *packet_id);
int32_t SN_Decode_ConnectAck(const uint8_t *buf, int32_t len, SN_RespCode *a);
int32_t SN_Decode_WillTopicReq(const uint8_t *buf, int32_t len);
int32_t SN_Decode_WillMsgReq(const uint8_t *buf, int32_t len);
int32_t SN_Decode_WillResp(const uint8_t *buf, int32_t len, uint8_t type, SN_RespCode *r);
/* cap: the receive buffer's size, for the terminator behind the name. */
int32_t SN_Decode_Register(uint8_t *buf, int32_t len, int32_t cap, SN_Register *r);
int32_t SN_Decode_RegAck(const uint8_t *buf, int32_t len, SN_RegAck *a);
int32_t SN_Decode_Publish(const uint8_t *buf, int32_t len, SN_Publish *p);
int32_t SN_Decode_PublishResp(const uint8_t *buf, int32_t len, uint8_t type, SN_PublishResp *r);
int32_t SN_Decode_SubscribeAck(const uint8_t *buf, int32_t len, SN_SubAck *a);
int32_t SN_Decode_UnsubscribeAck(const uint8_t *buf, int32_t len, SN_SubAck *a);
int32_t SN_Decode_Ping(const uint8_t *buf, int32_t len, uint8_t type);
int32_t SN_Decode_Disconnect(const uint8_t *buf, int32_t len);
int32_t SN_Decode_GWInfo(const uint8_t *buf, int32_t len, SN_GwInfo *g);

/* ---- the exchanges ---------------------------------------------------------------- */
int32_t SN_Client_Connect(SN_Client *client, SN_Connect *c);
int32_t SN_Client_Register(SN_Client *client, SN_Register *r);
int32_t SN_Client_Publish(SN_Client *client, SN_Publish *p);
int32_t SN_Client_Subscribe(SN_Client *client, SN_Subscribe *s);
int32_t SN_Client_Unsubscribe(SN_Client *client, SN_Unsubscribe *u);
int32_t SN_Client_WillTopicUpdate(SN_Client *client, SN_Will *w);
int32_t SN_Client_WillMsgUpdate(SN_Client *client, SN_Will *w);
int32_t SN_Client_Ping(SN_Client *client, SN_PingReq *p);
int32_t SN_Client_Disconnect(SN_Client *client, SN_Disconnect *d);
int32_t SN_Client_WaitMessage(SN_Client *client, int32_t timeout_ms);
int32_t SN_Client_WaitType(SN_Client *client, void *obj, uint8_t wait_type, uint16_t wait_id, int32_t timeout_ms);
int32_t SN_Client_HandlePacket(SN_Client *client, uint8_t type, void *obj, int32_t timeout_ms);

/* ---- socket layer (mqtt_socket.cpp) -------------------------------------------- */
int32_t SN_ClientNet_Init(MqttNet *net, void *owner);
int32_t MqttSocket_Peek(MqttClient *client, uint8_t *buf, int32_t len, int32_t timeout_ms);
/* One datagram into buf: its length, 0 when a datagram was discarded. */
int32_t SN_Packet_Read(MqttClient *client, uint8_t *buf, int32_t buf_len, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* MQTTSN_CLIENT_H */
