/*
 * The LWM2M API: router module 25, for application modules and the
 * firmware's own callers (the LWM2M AT commands, the agent's start-up).
 *
 * Every call only posts a request to the addressed agent and answers at
 * once: 1 posted, 0 not posted (the agent cannot take work now, no
 * memory, a call-specific refusal), -1 invalid arguments, -2 the agent is
 * not valid (or, for the notify-acknowledgement, key and registration
 * calls, its queue is not live). The outcome comes later as an event on
 * the handle: the answer records below, each event id with its record.
 * ENABLE and DISABLE answer every open handle (events 0 and 1), so do the
 * indications 60 to 65; every other answer goes to the handle that asked.
 *
 * For an application module the calls go through the request router
 * (sub id = the call's number, YMRA_LWM2M_SUB_*), on the records
 * YMRA_LWM2M_REQ and YMRA_LWM2M_RSP: the handle in the request's handle
 * word, the call's arguments in its three words (pointers into the
 * module's own memory; argument records are copied at the call). Sub id 0
 * opens a handle: arg0 = the indication handler in the module's code,
 * arg1 = its receive area, arg2 = record bytes << 16 | records (ymra_rm.h
 * describes indications); the handle comes back in the response's value.
 * Events then arrive as indications of module 25: the 32-byte header, the
 * 20-byte pack {module handle (64 bits), event id, record size, offset}
 * and the answer record. Buffers a call names (read, get, lists, arrays,
 * the object-get text) are the module's: the firmware answers into
 * buffers of its own and copies each into the module's buffer when the
 * event is delivered, and the record then names the module's buffer. The
 * handles of a module that stops are released, and answers still due to
 * them dropped. A handle of another module, a closed handle or a buffer
 * outside the module's memory answers -1.
 */
#ifndef YMRA_LWM2M_API_H
#define YMRA_LWM2M_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_LWM2M_MODULE_ID 25u

/* Sub ids (the call's number in the module). */
enum {
  YMRA_LWM2M_SUB_INIT = 0,
  YMRA_LWM2M_SUB_DEINIT = 1,
  YMRA_LWM2M_SUB_ENABLE = 2,
  YMRA_LWM2M_SUB_DISABLE = 3,
  YMRA_LWM2M_SUB_ACK = 4,
  YMRA_LWM2M_SUB_READ = 5,
  YMRA_LWM2M_SUB_WRITE = 6,
  YMRA_LWM2M_SUB_EXEC = 7,
  YMRA_LWM2M_SUB_SET = 8,
  YMRA_LWM2M_SUB_GET = 9,
  YMRA_LWM2M_SUB_GET_STAT = 10,
  YMRA_LWM2M_SUB_STS = 11,
  YMRA_LWM2M_SUB_MON = 12,
  YMRA_LWM2M_SUB_NEWINST = 13,
  YMRA_LWM2M_SUB_NFYACK_STATUS = 14,
  YMRA_LWM2M_SUB_NFYACK_URI = 15,
  YMRA_LWM2M_SUB_NFYACK_LIST = 16,
  YMRA_LWM2M_SUB_AGENT_CONFIG = 17,
  YMRA_LWM2M_SUB_INJKEYS = 18,
  YMRA_LWM2M_SUB_ODIS_RESET = 19,
  YMRA_LWM2M_SUB_ODIS_CONFIG = 20,
  YMRA_LWM2M_SUB_ODIS_MANAGE = 21,
  YMRA_LWM2M_SUB_EXIST = 22,
  YMRA_LWM2M_SUB_GET_LIST_ENTRIES = 23,
  YMRA_LWM2M_SUB_LIST = 24,
  YMRA_LWM2M_SUB_CUST = 25,
  YMRA_LWM2M_SUB_FOTA_CFG = 26,
  YMRA_LWM2M_SUB_FOTA_CFG_READ = 27,
  YMRA_LWM2M_SUB_FOTA_ACK = 28,
  YMRA_LWM2M_SUB_REG = 29,
  YMRA_LWM2M_SUB_FOTA_STATUS = 30,
  YMRA_LWM2M_SUB_CIPHER_CFG = 31,
  YMRA_LWM2M_SUB_CIPHER_CFG_READ = 32,
  YMRA_LWM2M_SUB_OBJSET = 33,
  YMRA_LWM2M_SUB_CFG = 34,
  YMRA_LWM2M_SUB_OBJGET = 35,
  YMRA_LWM2M_SUB_ODIS_SET = 36,
  YMRA_LWM2M_SUB_GET_REG_ENTRIES = 37,
  YMRA_LWM2M_SUB_GET_RES_TYPE = 38,
  YMRA_LWM2M_SUB_COUNT = 39
};

/* Event ids. */
enum {
  YMRA_LWM2M_ENABLE_RES = 0,
  YMRA_LWM2M_DISABLE_RES = 1,
  YMRA_LWM2M_ACK_RES = 2,
  YMRA_LWM2M_READ_RES = 3,
  YMRA_LWM2M_WRITE_RES = 4,
  YMRA_LWM2M_EXEC_RES = 5,
  YMRA_LWM2M_SET_RES = 6,
  YMRA_LWM2M_GET_RES = 7,
  YMRA_LWM2M_GET_STAT_RES = 8,
  YMRA_LWM2M_STS_RES = 9,
  YMRA_LWM2M_MON_RES = 10,
  YMRA_LWM2M_NEW_INST_RES = 11,
  YMRA_LWM2M_NFYACK_STATUS_RES = 12,
  YMRA_LWM2M_NFYACK_URI_RES = 13,
  YMRA_LWM2M_NFYACK_LIST_RES = 14,
  YMRA_LWM2M_GET_TYPE_RES = 15,
  YMRA_LWM2M_CIPHER_CFG_RES = 16,
  YMRA_LWM2M_FOTA_CFG_RES = 17,
  YMRA_LWM2M_CIPHER_CFG_READ_RES = 18,
  YMRA_LWM2M_FOTA_CFG_READ_RES = 19,
  YMRA_LWM2M_FOTA_ACK_RES = 20,
  YMRA_LWM2M_FOTA_STATUS_RES = 21,
  YMRA_LWM2M_INJKEYS_RES = 22,
  YMRA_LWM2M_ODIS_RES = 23,
  YMRA_LWM2M_EXIST_RES = 24,
  YMRA_LWM2M_GET_LIST_NUM_RES = 25,
  YMRA_LWM2M_LIST_RES = 26,
  YMRA_LWM2M_CUST_RES = 27,
  YMRA_LWM2M_GET_REG_RES = 28,
  YMRA_LWM2M_REG_RES = 29,
  YMRA_LWM2M_CONN_REQ_IND = 60,    /* ring: {code, context id, 6 zero bytes} */
  YMRA_LWM2M_END_SESSION_IND = 61, /* {reason, state} */
  YMRA_LWM2M_INFO_EV = 62,
  YMRA_LWM2M_SRV_INFO_EV = 63,
  YMRA_LWM2M_MON_INFO_IND = 64, /* YMRA_LWM2M_MON_INFO */
  YMRA_LWM2M_NFYACK_INFO_IND = 65, /* YMRA_LWM2M_NFYACK_INFO */
  YMRA_LWM2M_OBJSET_RES = 90,
  YMRA_LWM2M_OBJGET_RES = 91,
  YMRA_LWM2M_CFG_RES = 92
};

/* ---- argument records -------------------------------------------------------------- */
typedef struct YMRA_LWM2M_RES_PATH {
  uint8_t levels; /* 3 object/instance/resource, 4 with a resource instance */
  uint16_t object;
  uint16_t instance;
  uint16_t resource;
  uint16_t resourceInstance;
} YMRA_LWM2M_RES_PATH;

typedef struct YMRA_LWM2M_ENABLE_PARAMS {
  uint8_t flag;     /* acknowledgement mode 0 or 1 */
  uint8_t cid;      /* PDP context 1 to 6 */
  uint8_t timeout1; /* acknowledgement window, s (1 to 100, else 5) */
  uint8_t timeout2; /* session idle time-out, s (1 to 100, else 5) */
  uint8_t kind;     /* 0 enable, 1 read the enable state */
} YMRA_LWM2M_ENABLE_PARAMS;

typedef struct YMRA_LWM2M_STS_PARAMS {
  uint8_t type; /* 0 built-in server, 1 and 2 the URI given, 5 no server data */
  const char *uri;
  uint32_t uriLength;
  uint8_t flag;
  uint32_t key; /* type 0: 0, 10, 11 or 20 */
} YMRA_LWM2M_STS_PARAMS;

typedef struct YMRA_LWM2M_CFG_PARAMS {
  uint16_t agent;
  uint32_t param;
  uint32_t action; /* 0 set, 1 get */
  uint32_t value;
} YMRA_LWM2M_CFG_PARAMS;

typedef struct YMRA_LWM2M_CUST_PARAMS {
  uint32_t action;
  const void *data;
  uint8_t option;
  uint32_t length;
} YMRA_LWM2M_CUST_PARAMS;

typedef struct YMRA_LWM2M_OBJSET_PARAMS {
  uint16_t object;
  uint16_t instance;
  const char *text; /* LWM2M JSON */
  uint32_t length;
} YMRA_LWM2M_OBJSET_PARAMS;

typedef struct YMRA_LWM2M_OBJGET_PARAMS {
  uint16_t object;
  uint32_t instance; /* 65535 none */
  uint32_t resource; /* 65535 none */
  uint16_t levels;   /* 1 to 3 */
} YMRA_LWM2M_OBJGET_PARAMS;

typedef struct YMRA_LWM2M_REG_PARAMS {
  uint16_t agent;                 /* replaced by the bound agent */
  const uint16_t *shortServerId; /* optional */
  uint32_t action;                /* 0 deregister, 1 register, 2 update, 3 list */
} YMRA_LWM2M_REG_PARAMS;

#define YMRA_LWM2M_KEY_FIELD 65u
typedef struct YMRA_LWM2M_KEYS_T {
  char endpointName[YMRA_LWM2M_KEY_FIELD];
  char publicKey[YMRA_LWM2M_KEY_FIELD]; /* the PSK identity */
  char psk[YMRA_LWM2M_KEY_FIELD];
} YMRA_LWM2M_KEYS_T;

typedef struct YMRA_LWM2M_FOTA_CFG_ENTRY {
  uint16_t agent;
  uint32_t mode;
  uint32_t option;
} YMRA_LWM2M_FOTA_CFG_ENTRY;
typedef struct YMRA_LWM2M_CIPHER_CFG_ENTRY {
  uint16_t agent;
  uint32_t mode;
} YMRA_LWM2M_CIPHER_CFG_ENTRY;

/* An entry of the list of object instances (LIST) and of the registered
 * servers (REG action 3). */
typedef struct YMRA_LWM2M_LIST_ENTRY {
  uint16_t object;
  uint16_t instance; /* 65535 for an object without instances */
} YMRA_LWM2M_LIST_ENTRY;
typedef struct YMRA_LWM2M_REG_ENTRY {
  uint16_t shortServerId;
  uint32_t state; /* 2 registered, 1 suspended, 0 otherwise */
  uint64_t registered;
  uint64_t nextUpdate;
  uint64_t lastActivity;
} YMRA_LWM2M_REG_ENTRY;

/* ---- answer records ----------------------------------------------------------------- */
/* The path part that opens the resource answers. */
typedef struct YMRA_LWM2M_PATH_PART {
  uint8_t result; /* 0 done, 1 failed, 4 refused in this state, 5 invalid, 6 not found */
  uint8_t zero;
  uint8_t levels;
  uint8_t zero2;
  uint16_t object, instance, resource, resourceInstance;
} YMRA_LWM2M_PATH_PART;

typedef struct YMRA_LWM2M_ENABLE_RES_T {
  uint8_t result;
  uint8_t state;
  uint8_t ackMode;
  uint8_t cid;
  uint8_t ackWindow;
  uint8_t sessionTimeout;
  char status[10]; /* e.g. "\"IDLE\"" */
  uint8_t zero;
} YMRA_LWM2M_ENABLE_RES_T;

typedef struct YMRA_LWM2M_STATE_RES_T { /* events 1 and 2 */
  uint8_t result;
  uint8_t state;
} YMRA_LWM2M_STATE_RES_T;

typedef struct YMRA_LWM2M_READ_RES_T {
  YMRA_LWM2M_PATH_PART path;
  uintptr_t data; /* the caller's buffer */
  uint32_t length;
  uint8_t type;
} YMRA_LWM2M_READ_RES_T;

typedef struct YMRA_LWM2M_WRITE_RES_T {
  YMRA_LWM2M_PATH_PART path;
  uintptr_t data; /* the request's copy during the callback (0 for modules) */
  uint16_t length;
  uint8_t type;
} YMRA_LWM2M_WRITE_RES_T;

typedef struct YMRA_LWM2M_SET_RES_T {
  uint8_t result;
  uintptr_t data; /* as for write */
  uint16_t length;
  uint8_t levels;
  uint16_t object, instance, resource, resourceInstance;
} YMRA_LWM2M_SET_RES_T;

typedef struct YMRA_LWM2M_GET_RES_T {
  YMRA_LWM2M_PATH_PART path;
  uintptr_t data; /* the caller's buffer */
  uint16_t length;
} YMRA_LWM2M_GET_RES_T;

typedef struct YMRA_LWM2M_GET_STAT_RES_T {
  uint8_t result, state, serverStatus, zero;
  uint32_t updateInS;
  uint32_t updateInMs;
} YMRA_LWM2M_GET_STAT_RES_T;

#define YMRA_LWM2M_MON_LIST_BYTES 60u
typedef struct YMRA_LWM2M_MON_RES_T {
  uint8_t result;
  uint8_t mode;
  uintptr_t list; /* mode 1: 6 entries of 10 bytes (object at byte 2); for a
                     module the list follows the record */
} YMRA_LWM2M_MON_RES_T;

typedef struct YMRA_LWM2M_RESULT_T { /* events 9, 11, 20, 22, 23, 27, 90 */
  uint8_t result;
} YMRA_LWM2M_RESULT_T;

typedef struct YMRA_LWM2M_NFYACK_RES_T { /* events 12, 13, 14 */
  uint8_t result;
  uint8_t zero;
  uint16_t agent;
  uint8_t status;  /* event 12 */
  uintptr_t list;  /* event 14: the caller's list */
  uint8_t entries; /* event 14 */
} YMRA_LWM2M_NFYACK_RES_T;

typedef struct YMRA_LWM2M_GET_TYPE_RES_T {
  YMRA_LWM2M_PATH_PART path;
  uint8_t type;
} YMRA_LWM2M_GET_TYPE_RES_T;

typedef struct YMRA_LWM2M_CFG_ENTRY_RES_T { /* events 16 to 19, 21 */
  uint8_t result;
  uint32_t mode;    /* 16, 17: the mode asked */
  uint32_t option;  /* 17 */
  uintptr_t array;  /* 18, 19: the caller's array; 21: the status record */
  uint16_t entries; /* 18, 19 */
} YMRA_LWM2M_CFG_ENTRY_RES_T;

typedef struct YMRA_LWM2M_EXIST_RES_T {
  YMRA_LWM2M_PATH_PART path;
  uint16_t agent;
  uint8_t exists;
} YMRA_LWM2M_EXIST_RES_T;

typedef struct YMRA_LWM2M_COUNT_RES_T { /* events 25 and 28 */
  uint8_t result;
  uint8_t zero;
  uint16_t count;
} YMRA_LWM2M_COUNT_RES_T;

typedef struct YMRA_LWM2M_LIST_RES_T {
  uint8_t result;
  uintptr_t list; /* the caller's buffer of YMRA_LWM2M_LIST_ENTRY */
  uint16_t capacity;
  uint16_t entries;
  uint8_t more;
} YMRA_LWM2M_LIST_RES_T;

typedef struct YMRA_LWM2M_REG_RES_T {
  uint32_t status; /* 0 success, 1 failure */
  uint32_t reason;
  uintptr_t entries; /* the caller's buffer of YMRA_LWM2M_REG_ENTRY */
  uint16_t count;
} YMRA_LWM2M_REG_RES_T;

typedef struct YMRA_LWM2M_OBJGET_RES_T {
  uint32_t status;  /* 0 success, 1 failure */
  uintptr_t buffer; /* the caller's buffer: NUL-terminated LWM2M JSON */
  uint32_t length;  /* with the NUL */
} YMRA_LWM2M_OBJGET_RES_T;

typedef struct YMRA_LWM2M_CFG_RES_T {
  uint8_t result;
  uint8_t zero;
  uint16_t agent;
  uint32_t param;
  uint32_t read;
  uint32_t value;
} YMRA_LWM2M_CFG_RES_T;

/* Event 64: a server wrote a resource of a monitored object. */
typedef struct YMRA_LWM2M_MON_INFO {
  uint8_t code; /* 4 */
  uint8_t zero;
  uint16_t object, instance, resource, resourceInstance;
  uint16_t zero2;
  uintptr_t owner; /* the handle that asked it (a module: its own handle) */
} YMRA_LWM2M_MON_INFO;

/* Event 65: a notification of a listed resource was acknowledged (1) or
 * given up (0). */
typedef struct YMRA_LWM2M_NFYACK_INFO {
  uint8_t code; /* 3 */
  uint8_t zero;
  uint16_t object, instance, resource;
  uint16_t zero2;
  uint16_t agent, shortServerId;
  uint8_t acknowledged;
  uint8_t zero3;
} YMRA_LWM2M_NFYACK_INFO;

/* ---- the router's records -------------------------------------------------------------- */
typedef struct YMRA_LWM2M_REQ {
  uint16_t size;
  uint16_t reserved;
  uint32_t handle;
  uintptr_t arg[3];
} YMRA_LWM2M_REQ;

typedef struct YMRA_LWM2M_RSP {
  uint16_t size;
  uint16_t reserved;
  int32_t result;
  uint32_t value; /* sub id 0: the handle */
} YMRA_LWM2M_RSP;

#ifndef YMRA_FIRMWARE_SIDE
#include "zelt_module.h"

typedef struct YMRA_LWM2M_ROUTED {
  uintptr_t caller;
  uint32_t module_id;
  uint32_t sub_id;
  void *request;
  void *response;
} YMRA_LWM2M_ROUTED;

/* One call: the call's result, or -1000 - the router's code when it was
 * not dispatched. One caller thread at a time (the records are static). */
static inline int32_t ymra_lwm2m_api_call(uint32_t sub, uint32_t handle, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                                          uint32_t *value) {
  static YMRA_LWM2M_ROUTED rec;
  static YMRA_LWM2M_REQ req;
  static YMRA_LWM2M_RSP rsp;
  req.size = (uint16_t)sizeof req;
  req.handle = handle;
  req.arg[0] = a0;
  req.arg[1] = a1;
  req.arg[2] = a2;
  rsp.size = (uint16_t)sizeof rsp;
  rsp.result = -1;
  rsp.value = 0;
  rec.caller = zm_instance;
  rec.module_id = YMRA_LWM2M_MODULE_ID;
  rec.sub_id = sub;
  rec.request = &req;
  rec.response = &rsp;
  const int32_t rc = zm_call(0x50000u, 0, 0, (uintptr_t)&rec);
  if (rc != 0) return -1000 - rc;
  if (value) *value = rsp.value;
  return rsp.result;
}

/* The indication as it lies in a record of the receive area (after the
 * busy word): its event id, the answer record and its size. */
static inline const void *ymra_lwm2m_api_record(const uint8_t *indication, uint32_t *event, uint32_t *size) {
  const uint8_t *pack = indication + 32;
  if (event) *event = (uint32_t)pack[8] | ((uint32_t)pack[9] << 8);
  if (size) *size = (uint32_t)pack[12] | ((uint32_t)pack[13] << 8);
  return pack + 20;
}
#endif

#ifdef __cplusplus
}
#endif
#endif
