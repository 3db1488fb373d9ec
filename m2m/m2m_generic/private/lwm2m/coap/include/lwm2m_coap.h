/*
 * The CoAP seam of the LWM2M client: per agent task one CoAP instance
 * (its engine, its sockets, the ring of callback data of its requests, its
 * own Observe registrations) between the client core and the network seam
 * (lwm2m_network.h), with the codec of lwm2m_coap_codec.h.
 *
 *  - The engine (CoapEngineContext) reads one datagram at a time, decodes
 *    it, hands requests to the request handler and answers them in a
 *    transaction (piggy-backed; an empty confirmable message gets a
 *    reset), matches acknowledgements and responses to the transactions of
 *    the task's own messages by message id, and sends, retransmits and
 *    times out confirmable messages: ack_timeout (default 2 s) doubling
 *    without a random factor, max_retransmit (default 4), expiry times in
 *    whole seconds polled by the sweep after every processing step.
 *  - The instance (coap_Init) listens on the socket descriptions the client
 *    gives: 6001 plus the task's slot for IPv4, 6011 plus the slot for IPv6
 *    (COAP_IPV4_BASE_PORT, COAP_IPV6_BASE_PORT); the socket index picks one.
 *  - Client requests (coap_createCoapRequest): confirmable GET, POST, PUT,
 *    DELETE to a server URI; payloads past 1,024 bytes go up in Block1
 *    blocks, Block2 answers are fetched and joined (at most 6,143 bytes);
 *    the response handler is called once with the answer or, on time-out,
 *    with code 0.
 *  - Server requests (CoapServerRequestHandler): the request record of the
 *    core (lwm2m_request.h), answers past 1,024 bytes served in Block2
 *    blocks from a copy, Block1 uploads collected up to 6,144 bytes; the
 *    notification send path (coap_SendNotification) with its
 *    acknowledgement callback.
 *
 * Codes: between the core and this seam, class x 100 + detail (205), -2
 * for "send nothing"; on the wire the code byte (0x45).
 *
 * Threads: an engine, an instance and its sockets belong to the agent task
 * that made them, and every call on them runs there (the processing step,
 * the callbacks). Two records are shared by the agent tasks and live under
 * the agent mutex "myMtxCoapBw" (re-entrant for its owner): the
 * server-instance table (coapInstanceInfo) and the Observe registrations.
 * The address cache has its own leaf lock (lwm2m_network.h).
 *
 * Decisions:
 *  - Transactions are bounded per task (COAP_MAX_TRANSACTIONS): a
 *    confirmable request past the bound is answered 5.03 "NoFreeTraBuffer"
 *    with Max-Age COAP_BUSY_MAX_AGE_SECONDS, a non-confirmable one
 *    dropped, and a send of our own past it fails (0, "transaction NULL"),
 *    leaving the heap as it was.
 *  - An answer (acknowledgement or non-confirmable response) that cannot
 *    be sent, the network seam having found no buffer in its bounded wait,
 *    is dropped with its transaction and counted (coap_FloodFiguresGet):
 *    the server sends a confirmable request again, and answers kept for a
 *    later pass would hold the transactions while a flood holds the
 *    buffers. Only an answer waiting for a DTLS handshake is kept.
 *  - A GET whose Accept names a format the client cannot write (none of
 *    the core's codecs, nor link format for Discover) is answered 4.06.
 *  - A Uri-Path past 63 bytes or a Uri-Query past 127 is answered 4.14 and
 *    never copied; a request of the client whose path passes 127 bytes or
 *    whose query passes 255 is not sent (0, logged).
 *  - Observe registrations are bounded (COAP_MAX_OBSERVERS): past the
 *    bound an Observe is answered 5.03 "TooManyObservers".
 *  - Uploads and downloads are bytes, not texts: a Block1 block carries
 *    up to 1,024 bytes of the payload whatever they hold, a Block2 answer
 *    is joined by its length, and Size1 gives the whole upload's length.
 *  - A request whose sender has no Security instance is answered 4.01, a
 *    full server-instance table 5.03; a Block1 block past 0 without its
 *    upload begun 4.08.
 *  - Answers are matched by message id and by the peer they came from.
 *  - The path handed to a response handler holds "/" and up to
 *    COAP_LOCATION_MAX characters of the Location-Path (or of the request's
 *    path); a longer Location-Path is handed on cut to COAP_LOCATION_MAX + 1
 *    characters, which the registration answer refuses as too long (it then
 *    registers with an empty location).
 *  - A callback-data entry of the ring is reused only once its request is
 *    answered or given up; a fifth request while four are pending is not
 *    sent (0, "no free callback data").
 *  - The message id of a request that ends without response is kept in its
 *    callback-data entry and handed to the response handler.
 *  - Datagrams of a source other than a cached server address are dropped
 *    by the network seam.
 */
#ifndef LWM2M_COAP_H
#define LWM2M_COAP_H

#include <stdint.h>

#include "lwm2m_coap_codec.h"
#include "lwm2m_network.h"
#include "lwm2m_request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- limits --------------------------------------------------------------------------- */
#define COAP_IPV4_BASE_PORT 6001u
#define COAP_IPV6_BASE_PORT 6011u
#define COAP_RECEIVE_BUFFER_BYTES 1148u
#define COAP_TRANSACTION_MESSAGE_BYTES 6144u
#define COAP_MAX_TRANSACTIONS 16u
#define COAP_BUSY_MAX_AGE_SECONDS 2u /* Max-Age of a 5.03 "NoFreeTraBuffer": one ack_timeout */
#define COAP_DEFAULT_ACK_TIMEOUT 2u
#define COAP_DEFAULT_MAX_RETRANSMIT 4u
#define COAP_MAX_TRANSMIT_SPAN 90u   /* seconds: ack_timeout x (2^(max_retransmit+1) - 1) at most */
#define COAP_SEND_RETRY_SECONDS 5u
#define COAP_SEND_FAILURES_MAX 10u
#define COAP_GIVE_UP_SECONDS 120u
#define COAP_BLOCK_SIZE 1024u
#define COAP_BLOCK_BUFFER_BYTES 6144u
#define COAP_CALLBACK_DATA_ENTRIES 4u
#define COAP_CLIENT_OBSERVATIONS 5u
#define COAP_PATH_BYTES 64u          /* a request record's path, "/" included */
#define COAP_QUERY_BYTES 128u        /* a request record's query, "?" included */
#define COAP_REQUEST_PATH_BYTES 128u /* a client request's path */
#define COAP_REQUEST_QUERY_BYTES 256u
#define COAP_LOCATION_MAX 128u       /* characters of a response handler's path past its "/" */
#define COAP_SERVER_INSTANCES 10u
#define COAP_OBSERVER_PATH_BYTES 20u
#define COAP_MAX_OBSERVERS 32u        /* Observe registrations of the system */
#define COAP_NOTIFY_URI_BYTES 128u
#define COAP_NO_CONTENT_FORMAT 0xFFFFu

/* Engine status codes beside the CoAP codes. */
#define COAP_STATUS_ENCODE_FAILED 0xC1
#define COAP_STATUS_PING 0xC3

/* Methods of coap_createCoapRequest (the request codes). */
#define COAP_METHOD_GET 1
#define COAP_METHOD_POST 2
#define COAP_METHOD_PUT 3
#define COAP_METHOD_DELETE 4

/* Observe flags of a client request. */
#define COAP_OBSERVE_NONE 0
#define COAP_OBSERVE_REGISTER 1
#define COAP_OBSERVE_CANCEL 2

/* Results handed to the notification result of the core. */
#define COAP_NOTIFY_NO_ANSWER 0
#define COAP_NOTIFY_ACKNOWLEDGED 1
#define COAP_NOTIFY_RESET 2

struct CoapInstance;
struct CoapHandle;

/* A socket and the address of the peer. */
typedef struct CoapEndpoint {
  NetworkSocket *socket;
  CoapEndpointAddress address;
} CoapEndpoint;

/* ---- engine ------------------------------------------------------------------------------ */
typedef void (*CoapTransactionCallback)(void *callbackData, CoapMessage *response);

typedef struct CoapTransaction {
  Lwm2mList link;
  uint16_t messageId;
  uint64_t lastRetransmission; /* seconds when the counter reached max_retransmit, 0 before */
  uint64_t expiry;             /* seconds; 0 when not armed */
  uint32_t timeoutMs;
  uint8_t retransmissions;
  uint8_t sendFailures;
  uint64_t lastFailure; /* seconds */
  uint8_t ackTimeout;
  uint8_t maxRetransmit;
  CoapEndpoint endpoint;
  uint8_t sent;
  CoapTransactionCallback callback;
  void *callbackData;
  uint8_t ownsCallbackData; /* freed with the transaction */
  struct CoapEngineContext *engine;
  uint16_t messageLength;
  uint8_t message[COAP_TRANSACTION_MESSAGE_BYTES];
} CoapTransaction;

/* The request handler the engine calls: (request, response, payload buffer,
 * room, &block offset) -> non-zero when handled. */
typedef int32_t (*CoapRequestDispatch)(CoapMessage *request, CoapMessage *response, uint8_t *buffer, int32_t room,
                                       int32_t *offset);

typedef struct CoapEngineContext {
  uint16_t nextMessageId;
  uint8_t status;
  const char *errorMessage;
  uint8_t receiveBuffer[COAP_RECEIVE_BUFFER_BYTES + 1];
  CoapMessage incoming;
  CoapMessage response;
  CoapEndpointAddress currentRemote; /* the source of the last datagram */
  Lwm2mList transactions;
  uint32_t transactionCount;
  uint8_t ackTimeout;
  uint8_t maxRetransmit;
  struct CoapInstance *instance; /* the owner, for the handlers */
} CoapEngineContext;

CoapEngineContext *coap_NewEngine(struct CoapInstance *instance);
void coap_DestroyEngine(CoapEngineContext *engine);
/* One message at most: the bytes read, 0 when nothing was read. */
int32_t coap_Receive(CoapEngineContext *engine, NetworkSocket *socket, int32_t socketIndex, int32_t smsServerInstance);
/* The client's CoAP processing step: 0, -1 without instance or sockets, -2 without handle. */
int32_t coap_HandleMessages(struct CoapHandle *handle, int32_t maximumPerSocket, int32_t smsServerInstance);
void coap_transactions_sweep(CoapEngineContext *engine);
/* What floods cost since start-up, all tasks together. */
typedef struct CoapFloodFigures {
  uint32_t repliesDropped; /* answers dropped: no buffer to send them */
  uint32_t busyAnswers;    /* 5.03 "NoFreeTraBuffer" answers */
  uint32_t sendsDropped;   /* datagrams the network seam dropped (NetworkSocket_SendsDropped) */
} CoapFloodFigures;
void coap_FloodFiguresGet(CoapFloodFigures *out);
/* None at the bound or without memory. */
CoapTransaction *coap_NewTransaction(CoapEngineContext *engine, uint16_t messageId, const CoapEndpoint *endpoint);
int32_t coap_SendTransaction(CoapTransaction *transaction);
void coap_ClearTransaction(CoapTransaction **transaction);
CoapTransaction *coap_GetTransactionByMid(CoapEngineContext *engine, uint16_t messageId);
void coap_ClearAllTransactions(CoapEngineContext *engine);
/* The length sent; COAP_SEND_HANDSHAKE while the peer's DTLS handshake is
 * under way (nothing sent: send again on a later pass); -4 the handshake
 * failed; -3, -1 other failures. */
#define COAP_SEND_HANDSHAKE (-5)
int32_t coap_SendMessage(const CoapEndpoint *endpoint, const uint8_t *data, int32_t length);
uint16_t coap_NextMid(CoapEngineContext *engine);
uint16_t coap_PeekMid(const CoapEngineContext *engine);
void coap_SetMid(CoapEngineContext *engine, uint16_t messageId);
/* 0 when the pair is allowed: ack_timeout x (2^(max_retransmit+1) - 1) at most 90. */
int32_t coap_CheckParams(uint8_t ackTimeout, uint8_t maxRetransmit);
/* The client's clock in whole seconds (the core port's clock). */
uint64_t coap_NowSeconds(void);

/* ---- instance and sockets ------------------------------------------------------------------ */
/* One socket to open: localIp "0.0.0.0" (IPv4) or "::" (IPv6) or null (both). */
typedef struct CoapSocketDescription {
  const char *localIp;
  uint32_t reserved;
  uint16_t port;
  uint8_t secure;
} CoapSocketDescription;

typedef struct CoapSocketList {
  NetworkSocket **sockets;
  uint8_t count;
} CoapSocketList;

typedef int32_t (*CoapResponseHandler)(uint16_t messageId, void *server, void *callbackData, const char *path,
                                       int32_t code, int16_t contentFormat, const uint8_t *payload, int32_t length);

typedef struct CoapCallbackData {
  CoapEndpointAddress endpoint;
  char path[COAP_REQUEST_PATH_BYTES];
  CoapResponseHandler handler;
  void *server; /* the core's Lwm2mServerInfo, or null */
  CoapTransaction *transaction;
  NetworkAddress *address; /* a reference held while the request is pending: its answers are let in */
  uint16_t messageId;
  uint8_t pending;
} CoapCallbackData;

typedef struct CoapClientObservation {
  CoapEndpointAddress address;
  char path[COAP_PATH_BYTES];
  uint32_t token; /* 0: free */
  CoapResponseHandler handler;
  void *server;
} CoapClientObservation;

/* The core's request handler (Lwm2mCore_HandleRequest). */
typedef int32_t (*CoapCoreRequestHandler)(const Lwm2mRequest *request, Lwm2mResponse *response);

typedef struct CoapInstance {
  uint8_t nextCallbackData;
  CoapCallbackData callbackData[COAP_CALLBACK_DATA_ENTRIES];
  CoapClientObservation observations[COAP_CLIENT_OBSERVATIONS];
  CoapSocketList *socketDeets;
  CoapEngineContext *engine;
  CoapCoreRequestHandler requestHandler;
  Lwm2mContext *clientContext;
} CoapInstance;

/* The task's handle (curInfo): the last word points to its instance. */
typedef struct CoapHandle {
  uintptr_t task;
  uintptr_t slot;
  CoapInstance *instance;
} CoapHandle;

CoapHandle *coap_Init(const CoapSocketDescription *descriptions, int32_t count);
void coap_Destroy(CoapHandle *handle);
CoapHandle *coap_GetTaskHandle(void);
CoapHandle *coap_GetOrCreateTaskHandle(void);
void coap_SetClientContext(CoapHandle *handle, Lwm2mContext *context);
void coap_SetRequestHandler(CoapHandle *handle, CoapCoreRequestHandler handler);
int32_t coap_NetworkSocketSwitch(uint32_t taskId, int32_t *socketIndex, int32_t checkFlag);
NetworkSocket *coap_GetSocket(int32_t index);
int32_t coap_RefreshSockets(uint8_t cid);
int32_t coap_SetCipherSuites(const uint16_t *suites, int32_t count);
void coap_NotifySockets(CoapHandle *handle, uint32_t a, uint32_t b);
void coap_ServerCountChanged(void);
int32_t coap_EndpointRemoved(const CoapEndpoint *endpoint);
/* 0 equal, 1 / -1 ordered; -1 also for a missing one or other families. */
int32_t coap_CompareAddresses(const ymra_socket_addr *a, const ymra_socket_addr *b);
int32_t coap_EndpointDiffers(const CoapEndpointAddress *a, const CoapEndpointAddress *b);
void coap_AddressToEndpoint(const NetworkAddress *address, CoapEndpointAddress *endpoint);
uint32_t coap_AddressWord(const NetworkAddress *address);
int32_t coap_IsSecure(const NetworkAddress *address);
/* The two socket descriptions of a task's slot: IPv4 on 6001 + slot, IPv6 on 6011 + slot. */
void coap_TaskSocketDescriptions(uint32_t slot, uint8_t secure, CoapSocketDescription out[2]);

/* ---- parameters and message ids of a task ---------------------------------------------------- */
int32_t coap_get_param(CoapHandle *handle, uint8_t *ackTimeout, uint8_t *maxRetransmit);
int32_t coap_set_param(CoapHandle *handle, uint8_t ackTimeout, uint8_t maxRetransmit);
int32_t coap_GetTransactionTimeout(CoapHandle *handle, uint32_t *seconds);
void coap_SetMsgID(CoapHandle *handle, uint16_t messageId);
int32_t coap_reset_mid(CoapHandle *handle, uint16_t messageId);
void coap_ClearTaskTransactions(CoapHandle *handle);
void coap_UpdateSmsWakeUpTime(int32_t serverInstance);
/* Transactions the task's engine holds now (tests and diagnostics). */
uint32_t coap_TransactionCount(const CoapHandle *handle);

/* ---- client requests ---------------------------------------------------------------------- */
typedef struct CoapInstanceInfo {
  uint32_t addressWord;
  int32_t shortServerId;
  int32_t block1Method; /* 1 POST, 2 PUT */
  uint8_t *readBuffer;
  uint8_t *reassembly;
  uint32_t reassemblyLength;
  uint32_t readLength;
  uint8_t *observeBuffer;
  uint32_t observeLength;
  uint8_t *notificationBuffer;
  uint32_t notificationLength;
  uint8_t notificationPending;
  uint8_t readInProgress;
  uint8_t serving;
  uint8_t downloading;
  uint8_t lastBlockServed;
  char *uri;
  int32_t responseCode;
  int32_t responseFormat;
  uint16_t requestFormat;
  uint8_t observeFlag;
  CoapResponseHandler handler;
  uint8_t *uploadBuffer;
  uint8_t *putContentBuffer;
  uint32_t putLength;
  uint32_t uploadLength;
  uint8_t uploading;
  void *server;
} CoapInstanceInfo;

/* The system's table (COAP_SERVER_INSTANCES slots); use it under "myMtxCoapBw". */
CoapInstanceInfo *coap_InstanceTable(void);
int32_t getIndexFromSrvInstance(const CoapInstanceInfo *table, int32_t size, uint32_t addressWord,
                                int32_t shortServerId);
int32_t addRemoteSrvIpToSrvInstance(CoapInstanceInfo *table, int32_t size, uint32_t addressWord,
                                    int32_t shortServerId);
int32_t addRequestParam(CoapInstanceInfo *table, int32_t size, uint32_t addressWord, int32_t shortServerId,
                        int32_t contentFormat, uint8_t observeFlag, CoapResponseHandler handler, void *server,
                        const char *uri, int32_t uriLength);

/* The message id handed to the engine, 0 when nothing was sent. */
uint16_t coap_createCoapRequest(int32_t method, const char *uri, int32_t contentFormat, uint8_t observeFlag,
                                const uint8_t *payload, int32_t payloadLength, CoapResponseHandler handler,
                                void *server, int32_t socketIndex);
uint16_t coap_createCoapDeleteRequest(void *server, const char *uri, CoapResponseHandler handler, int32_t socketIndex);
uint16_t coap_createCoapPostRequest(void *server, const char *uri, int32_t contentFormat, const uint8_t *payload,
                                    int32_t payloadLength, CoapResponseHandler handler, int32_t socketIndex);
int32_t coap_createCoapRequestBlkPUT(int32_t method, uint32_t addressWord, int32_t shortServerId,
                                     uint32_t blockNumber, uint8_t more, uint16_t blockSize, int32_t socketIndex);
void coap_createCoapRequestBlkGET(int32_t method, uint32_t addressWord, int32_t shortServerId, uint32_t blockNumber,
                                  uint8_t more, uint16_t blockSize, int32_t socketIndex);
void CoapRequestCallback(void *callbackData, CoapMessage *response);
int32_t coap_ResolveUriToEndpoint(const char *uri, CoapEndpointAddress *endpoint, int32_t socketIndex);
void coap_ResetServerInstance(const char *uri, int32_t socketIndex);

/* ---- server requests, Observe registrations, notifications ----------------------------------------- */
int32_t CoapServerRequestHandler(CoapMessage *request, CoapMessage *response, uint8_t *buffer, int32_t room,
                                 int32_t *offset);
int32_t coap_Block1Collect(const CoapMessage *request, CoapMessage *response, uint8_t *buffer, uint32_t *collected,
                           uint32_t room);

typedef struct CoapObserver {
  Lwm2mList link;
  char path[COAP_OBSERVER_PATH_BYTES];
  CoapEndpoint endpoint;
  uint8_t tokenLength;
  uint8_t token[COAP_MAX_TOKEN];
  uint16_t messageId;
  uint32_t sequence; /* within 24 bits */
} CoapObserver;

typedef struct CoapNotifyData {
  char uri[COAP_NOTIFY_URI_BYTES];
  CoapHandle *handle;
  CoapEndpointAddress address;
  uint16_t messageId;
} CoapNotifyData;

void coap_ObserveHandler(const CoapMessage *request, CoapMessage *response);
CoapObserver *coap_AddObserver(const CoapEndpoint *endpoint, const uint8_t *token, uint8_t tokenLength,
                               const char *path, uint32_t pathLength);
int32_t coap_RemoveObserverByToken(const CoapEndpoint *endpoint, const uint8_t *token, uint8_t tokenLength);
int32_t coap_RemoveObserverByUri(const CoapEndpoint *endpoint, const char *path);
int32_t coap_RemoveObserverByEndpoint(const CoapEndpointAddress *endpoint);
/* Observe registrations of the system now (tests and diagnostics). */
uint32_t coap_ObserverCount(void);
/* What a destroyed instance leaves: the registrations of its sockets and
 * the server records of its client in the server-instance table. */
void coap_RemoveObserversOfSocket(const NetworkSocket *socket);
void coap_ForgetClient(Lwm2mContext *context);
int32_t coap_ResetObserveByMid(const CoapEndpointAddress *address, uint16_t messageId);
int32_t Lwm2m_CancelObserveByMid(Lwm2mContext *context, const CoapEndpointAddress *endpoint, uint16_t messageId);
/* The message id, 0 when nothing was sent, -1 when a long notification was not stored. */
int32_t coap_SendNotification(const CoapEndpointAddress *observer, const char *serverUri, const uint8_t *token,
                              uint8_t tokenLength, int32_t contentFormat, const uint8_t *payload,
                              uint32_t payloadLength, uint32_t observeValue, int32_t socketIndex);
void CoapNotifyCallback(void *callbackData, CoapMessage *response);

#ifdef __cplusplus
}
#endif

#endif
