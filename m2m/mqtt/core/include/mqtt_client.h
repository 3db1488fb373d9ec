/*
 * The MQTT protocol core: the packet codec (mqtt_packet.cpp), the client
 * record with its exchanges (mqtt_client.cpp) and the socket layer with
 * the packet reader (mqtt_socket.cpp). MQTT 3.1.1 (protocol level 4) over
 * TCP or TLS on the module's sockets.
 *
 * Results: a byte count or 0 on success, MQTT_CODE_* (-1 to -15) on
 * failure; MqttClient_ReturnCodeToString gives the trace text of each.
 *
 * Ownership. The client record belongs to its user (the module API embeds
 * it first in its instance), which zeroes it with MqttClient_Init on every
 * connection attempt and deletes its locks (MqttClient_DeInit) when the
 * connection is torn down. Packet objects belong to the caller of each
 * operation and must live until it returns: their pending-response node
 * is linked into the client's list meanwhile, and always unlinked before
 * the operation returns.
 *
 * Locks (semaphores of the module API's OS layer, each starting free):
 *  - send lock: the transmit buffer, from encoding until the packet's last
 *    byte is written (across the header and payload writes of a PUBLISH),
 *    and the acknowledgements the dispatch sends;
 *  - receive lock: reading and handling one packet at a time, so a task
 *    waiting for a response and the receive task take turns packet by
 *    packet; a response read by another task is stored in the waiter's
 *    pending-response node, which it finds done on its next turn;
 *  - client lock: the pending-response list and its nodes' flags only,
 *    never held across I/O.
 * Order: receive before client, receive before send, send before client.
 *
 * Decisions:
 *  - A CONNECT of protocol level 5 keeps the level-4 layout: no property
 *    fields are written or read.
 *  - A malformed packet from the broker ends the connection: a remaining
 *    length that does not decode (four or more length bytes), a packet
 *    other than PUBLISH longer than the receive buffer, a topic, packet id
 *    or variable header running past the remaining length, or an
 *    acknowledgement of the wrong length. The wait reports it (-3, or -4
 *    for a packet a client never receives) and the receive task drops the
 *    connection; nothing is read past the received bytes.
 *  - A write that ends early without a negative code is a network failure
 *    (-8), not a success.
 */
#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include <stdint.h>

#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"
#include "ymra_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ------------------------------------------------------------ */
#define MQTT_CODE_SUCCESS 0
#define MQTT_CODE_ERROR_BAD_ARG (-1)
#define MQTT_CODE_ERROR_OUT_OF_BUFFER (-2)
#define MQTT_CODE_ERROR_MALFORMED_DATA (-3)
#define MQTT_CODE_ERROR_PACKET_TYPE (-4)
#define MQTT_CODE_ERROR_PACKET_ID (-5)
#define MQTT_CODE_ERROR_TLS_CONNECT (-6)
#define MQTT_CODE_ERROR_TIMEOUT (-7)
#define MQTT_CODE_ERROR_NETWORK (-8)
#define MQTT_CODE_ERROR_MEMORY (-9)
#define MQTT_CODE_ERROR_STAT (-10)
#define MQTT_CODE_ERROR_PROPERTY (-11)
#define MQTT_CODE_ERROR_SERVER_PROP (-12)
#define MQTT_CODE_ERROR_CALLBACK (-13)
#define MQTT_CODE_ERROR_SYSTEM (-14)
#define MQTT_CODE_ERROR_DISCONNECT (-15)
#define MQTT_CODE_CONTINUE (-101)
#define MQTT_CODE_STDIN_WAKE (-102)
#define MQTT_CODE_PUB_CONTINUE (-103)

const char *MqttClient_ReturnCodeToString(int32_t rc);

/* ---- packet types (upper nibble of byte 0) ------------------------------------ */
enum {
  MQTT_PACKET_TYPE_RESERVED = 0,
  MQTT_PACKET_TYPE_CONNECT = 1,
  MQTT_PACKET_TYPE_CONNECT_ACK = 2,
  MQTT_PACKET_TYPE_PUBLISH = 3,
  MQTT_PACKET_TYPE_PUBLISH_ACK = 4,
  MQTT_PACKET_TYPE_PUBLISH_REC = 5,
  MQTT_PACKET_TYPE_PUBLISH_REL = 6,
  MQTT_PACKET_TYPE_PUBLISH_COMP = 7,
  MQTT_PACKET_TYPE_SUBSCRIBE = 8,
  MQTT_PACKET_TYPE_SUBSCRIBE_ACK = 9,
  MQTT_PACKET_TYPE_UNSUBSCRIBE = 10,
  MQTT_PACKET_TYPE_UNSUBSCRIBE_ACK = 11,
  MQTT_PACKET_TYPE_PING_REQ = 12,
  MQTT_PACKET_TYPE_PING_RESP = 13,
  MQTT_PACKET_TYPE_DISCONNECT = 14,
  MQTT_PACKET_TYPE_AUTH = 15,
  MQTT_PACKET_TYPE_ANY = 16, /* a wait pseudo-type, never on the wire */
};
const char *MqttPacket_TypeDesc(uint8_t type);

/* Packet-object states (the first byte of every packet object). */
enum {
  MQTT_MSG_BEGIN = 0,
  MQTT_MSG_WAIT = 1,
  MQTT_MSG_WRITE = 2,
  MQTT_MSG_WRITE_PAYLOAD = 3,
  MQTT_MSG_READ = 4,
  MQTT_MSG_READ_PAYLOAD = 5,
};

#define MQTT_PEND_DONE 0x0001u
#define MQTT_PEND_IN_USE 0x0002u
#define MQTT_SUBACK_CODES 12
#define MQTT_CONNECT_BUFFER_BYTES 2048u
#define MQTT_DEFAULT_PORT 1883u
#define MQTT_TLS_PORT 8883u

typedef struct MqttPendResp {
  uint16_t packet_id;
  uint8_t packet_type;
  int32_t result;
  void *packet_obj;
  uint16_t flags;
  struct MqttPendResp *next, *prev;
} MqttPendResp;

/* The response object of a PUBLISH's acknowledgement. */
typedef struct MqttPublishResp {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t packet_id;
} MqttPublishResp;

typedef struct MqttPublish {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t packet_id;
  uint8_t type;
  uint8_t qos;
  uint8_t retain;
  uint8_t duplicate;
  const char *topic_name; /* received: points into the receive buffer, not terminated */
  uint16_t topic_name_len;
  uint32_t total_len;  /* the whole payload */
  uint8_t *buffer;     /* payload bytes at hand */
  uint32_t buffer_len; /* payload bytes in the buffer */
  uint32_t buffer_pos; /* payload position of the buffer's first byte */
  uint8_t buffer_new;  /* the first piece, with the topic */
  uint32_t intBuf_len; /* payload bytes the encoder copied behind the header */
  uint32_t intBuf_pos;
  void *ctx;
  MqttPublishResp resp;
} MqttPublish;

typedef struct MqttConnectAck {
  uint8_t stat;
  MqttPendResp pend;
  uint8_t flags;
  uint8_t return_code;
} MqttConnectAck;

typedef struct MqttConnect {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t keep_alive_sec;
  uint8_t clean_session;
  const char *client_id;
  uint8_t protocol_level; /* 0 means 4 */
  uint8_t enable_lwt;
  MqttPublish *lwt_msg;
  const char *username;
  const char *password;
  MqttConnectAck ack;
} MqttConnect;

typedef struct MqttTopic {
  const char *topic_filter;
  uint8_t qos;
  uint8_t return_code;
} MqttTopic;

typedef struct MqttSubscribeAck {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t packet_id;
  uint8_t return_codes[MQTT_SUBACK_CODES];
} MqttSubscribeAck;

typedef struct MqttSubscribe {
  uint8_t stat;
  MqttPendResp pend;
  uint16_t packet_id;
  int32_t topic_count;
  MqttTopic *topics;
  MqttSubscribeAck ack;
} MqttSubscribe;
typedef MqttSubscribe MqttUnsubscribe;

typedef struct MqttPing {
  uint8_t stat;
  MqttPendResp pend;
} MqttPing;

/* ---- the network interface (mqtt_socket.cpp) ---------------------------------- */
typedef int32_t (*MqttNetConnectCb)(void *ctx, const char *host, uint16_t port, int32_t timeout_ms);
typedef int32_t (*MqttNetReadCb)(void *ctx, uint8_t *buf, int32_t len, int32_t timeout_ms);
typedef int32_t (*MqttNetWriteCb)(void *ctx, const uint8_t *buf, int32_t len, int32_t timeout_ms);
typedef int32_t (*MqttNetDisconnectCb)(void *ctx);

typedef struct MqttNet {
  void *context; /* MqttSocketCtx */
  MqttNetConnectCb connect;
  MqttNetReadCb read;
  MqttNetWriteCb write;
  MqttNetDisconnectCb disconnect;
  MqttNetReadCb peek;
  uintptr_t reserved;
  uint8_t pdp_cid;
  ymra_pdp_handle pdp;
} MqttNet;

#define MQTT_READ_AHEAD_BYTES 512u
typedef struct MqttSocketCtx {
  int32_t fd; /* -1 when there is none */
  uint8_t stat; /* 0 no socket, 1 socket created */
  ymra_socket_addr addr;
  uint8_t pdp_cid;
  ymra_pdp_handle pdp;
  void *owner;
  uint8_t datagram; /* 1: MQTT-SN's UDP socket (a send waits briefly for a buffer, then drops) */
  /* Stream bytes received ahead of the reads that want them: a receive
   * takes what the socket holds (up to the area), so the small packets
   * that arrive together are read with one select and one receive. */
  uint16_t ahead_pos, ahead_len;
  uint8_t ahead[MQTT_READ_AHEAD_BYTES];
} MqttSocketCtx;

struct MqttClient;
/* Per piece of a received PUBLISH; 0 goes on, anything else stops the
 * delivery and becomes the result. */
typedef int32_t (*MqttMsgCb)(struct MqttClient *client, MqttPublish *msg, uint8_t msg_new, uint8_t msg_done);
typedef void (*MqttResultCb)(struct MqttClient *client, int32_t result, void *ctx);

#define MQTT_CLIENT_FLAG_IS_CONNECTED 0x01u
#define MQTT_CLIENT_FLAG_IS_TLS 0x02u

typedef struct MqttClient {
  uint32_t flags;
  int32_t cmd_timeout_ms;
  uint8_t *tx_buf;
  int32_t tx_buf_len;
  uint8_t *rx_buf;
  int32_t rx_buf_len;
  MqttNet *net;
  ymra_ssl_conn_handle tls;
  ymra_ssl_config_handle tls_config;
  ymra_ssl_ctxt_handle tls_ctxt;
  uintptr_t reserved;
  int32_t io_timeout_ms;
  /* packet reader */
  uint8_t read_stat; /* 0 header, 1 length bytes, 2 body */
  int32_t header_len, remain_len, last_len, read_pos;
  uintptr_t reserved2;
  int32_t write_pos, write_len;
  MqttMsgCb msg_cb;
  MqttPublish msg; /* receives packets nobody waits for */
  void *ctx;       /* handed to the message callback's user */
  MqttResultCb net_error_cb;
  void *net_error_ctx;
  YMRA_OS_SEM_HANDLE lock_send, lock_recv, lock_client;
  MqttPendResp *first_pend, *last_pend;
  MqttResultCb write_done_cb;
  void *write_done_ctx;
  /* The first protocol fault read from the broker (-2, -3 or -4): the
   * stream cannot be trusted past it, so every later read returns it and
   * nothing more is read. */
  int32_t fault;
} MqttClient;

/* ---- codec (pure: no I/O, no lock, no allocation) -------------------------------- */
int32_t MqttEncode_Connect(uint8_t *buf, int32_t len, MqttConnect *c);
int32_t MqttEncode_Publish(uint8_t *buf, int32_t len, MqttPublish *p);
int32_t MqttEncode_PublishResp(uint8_t *buf, int32_t len, uint8_t type, MqttPublishResp *r);
int32_t MqttEncode_Subscribe(uint8_t *buf, int32_t len, MqttSubscribe *s);
int32_t MqttEncode_Unsubscribe(uint8_t *buf, int32_t len, MqttUnsubscribe *u);
int32_t MqttEncode_Ping(uint8_t *buf, int32_t len);
int32_t MqttEncode_Disconnect(uint8_t *buf, int32_t len);
/* The remaining-length field: bytes written (at most 4). */
int32_t MqttEncode_RemainLen(uint8_t *buf, int32_t value);
/* Bytes of the field, or -2 when cut off, -3 past three length bytes. */
int32_t MqttDecode_RemainLen(const uint8_t *buf, int32_t len, int32_t *value);
int32_t MqttDecode_ConnectAck(const uint8_t *buf, int32_t len, MqttConnectAck *a);
int32_t MqttDecode_Publish(const uint8_t *buf, int32_t len, MqttPublish *p);
int32_t MqttDecode_PublishResp(const uint8_t *buf, int32_t len, uint8_t type, MqttPublishResp *r);
int32_t MqttDecode_SubscribeAck(const uint8_t *buf, int32_t len, MqttSubscribeAck *a);
int32_t MqttDecode_UnsubscribeAck(const uint8_t *buf, int32_t len, MqttSubscribeAck *a);
int32_t MqttDecode_Ping(const uint8_t *buf, int32_t len);
/* Type and QoS of byte 0; with an object or an id output, the packet
 * decoded into it (or a scratch object) and its packet id. */
int32_t MqttClient_DecodePacket(MqttClient *client, const uint8_t *buf, int32_t len, void *obj, uint8_t *type,
                                uint8_t *qos, uint16_t *packet_id);

/* ---- client core ------------------------------------------------------------------- */
int32_t MqttClient_Init(MqttClient *client, MqttNet *net, MqttMsgCb msg_cb, uint8_t *tx_buf, int32_t tx_len,
                        uint8_t *rx_buf, int32_t rx_len, int32_t cmd_timeout_ms);
/* Deletes the three locks. */
void MqttClient_DeInit(MqttClient *client);
int32_t MqttClient_SetNetErrorCb(MqttClient *client, MqttResultCb cb, void *ctx);
int32_t MqttClient_SetWriteDoneCb(MqttClient *client, MqttResultCb cb, void *ctx);
int32_t MqttPacket_Write(MqttClient *client, const uint8_t *buf, int32_t len);
int32_t MqttClient_Connect(MqttClient *client, MqttConnect *c);
int32_t MqttClient_Publish(MqttClient *client, MqttPublish *p);
int32_t MqttClient_Subscribe(MqttClient *client, MqttSubscribe *s);
int32_t MqttClient_Unsubscribe(MqttClient *client, MqttUnsubscribe *u);
int32_t MqttClient_Ping(MqttClient *client, MqttPing *p);
int32_t MqttClient_Disconnect(MqttClient *client);
int32_t MqttClient_WaitMessage(MqttClient *client, int32_t timeout_ms);
int32_t MqttClient_WaitType(MqttClient *client, void *obj, uint8_t wait_type, uint16_t wait_id, int32_t timeout_ms);
int32_t MqttClient_HandlePacket(MqttClient *client, uint8_t type, void *obj, int32_t timeout_ms);

/* ---- socket layer ---------------------------------------------------------------- */
int32_t MqttClientNet_Init(MqttNet *net, void *owner);
int32_t MqttClientNet_DeInit(MqttNet *net);
int32_t MqttSocket_Connect(MqttClient *client, const char *host, uint16_t port, int32_t timeout_ms, int32_t use_tls);
int32_t MqttSocket_Disconnect(MqttClient *client);
int32_t MqttSocket_Read(MqttClient *client, uint8_t *buf, int32_t len, int32_t timeout_ms);
int32_t MqttSocket_Write(MqttClient *client, const uint8_t *buf, int32_t len, int32_t timeout_ms);
int32_t MqttPacket_Read(MqttClient *client, uint8_t *buf, int32_t buf_len, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_CLIENT_H */
