/*
 * The LWM2M module API on the firmware side (source ymra_lwm2m.cpp): the
 * one front through which anything outside an agent reaches it: the
 * request router's module 25 (ymra_lwm2m_dispatch.cpp), the LWM2M AT
 * commands and the agent's own start-up code. The argument and answer
 * records are those of sdk/include/ymra_lwm2m_api.h.
 *
 * Every call checks its arguments and the addressed agent, copies what it
 * needs into a payload of the module-API pool and posts one primitive;
 * it answers 1 posted, 0 not (queue not live, no memory, a refusal), -1
 * invalid arguments, -2 an agent that is not valid or (nfyack, injkeys,
 * reg) a queue that is not live. The agent answers on its own task
 * through the handle's callback (ostrel_lwm2m_sm_response.cpp).
 *
 * Handles: one list under its own leaf lock. A handle counts the requests
 * it has posted that the agent has not yet retired; ymra_lwm2m_deinit
 * takes it out of the list at once (no further event reaches it) but its
 * record stays until the last of them is retired, so an answer in flight
 * never finds freed memory or another handle at the same address. The
 * release hook of ymra_lwm2m_init_ex then runs (the router's binding
 * frees its answer buffers there).
 *
 * Output buffers (read, get, lists, arrays, status record, object get,
 * resource type) are written by the agent task before the answer event:
 * they must stay valid until it came (or the handle is released).
 */
#ifndef YMRA_LWM2M_H
#define YMRA_LWM2M_H

#include <stdint.h>

#ifndef YMRA_FIRMWARE_SIDE
#define YMRA_FIRMWARE_SIDE 1
#endif
#include "ymra_lwm2m_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ymra_lwm2m_cb)(void *handle, uint32_t event, uint32_t size, void *record, uintptr_t user);
/* Called once when a closed handle's record goes. */
typedef void (*ymra_lwm2m_release_cb)(void *handle, uintptr_t user);

#define YMRA_LWM2M_ODIS_ITEMS 4u
#define YMRA_LWM2M_ODIS_BYTES 66u

typedef struct ymra_lwm2m_handle {
  uint32_t reserved;
  ymra_lwm2m_cb callback;
  uint32_t defaultAgent;
  uintptr_t user;
  struct ymra_lwm2m_handle *self;
  uint32_t boundAgent;
  char *odis[YMRA_LWM2M_ODIS_ITEMS];
  uint8_t odisInstance;
  /* kept by the list's lock */
  uint32_t pending;
  uint8_t closed;
  ymra_lwm2m_release_cb release;
} ymra_lwm2m_handle;

/* The 28-byte resource payload of the resource operations (25 to 34). */
typedef struct Lwm2mResourcePayload {
  ymra_lwm2m_handle *handle;
  uint8_t levels;
  uint16_t object, instance, resource, resourceInstance;
  void *data;
  uint32_t length;
  uint8_t flag;
  uint16_t agent;
} Lwm2mResourcePayload;

/* The payloads the agent reads (each begins with the handle). */
typedef struct Lwm2mHandleWord {
  ymra_lwm2m_handle *handle;
  uint32_t word;
  uint32_t word2;
} Lwm2mHandleWord;
typedef struct Lwm2mNfyackStatusPayload {
  ymra_lwm2m_handle *handle;
  uint32_t agent;
  uint8_t set;
  uint8_t value;
} Lwm2mNfyackStatusPayload;
typedef struct Lwm2mNfyackUriPayload {
  ymra_lwm2m_handle *handle;
  uint32_t agent;
  uint8_t selector;
  uint16_t object, instance, resource;
} Lwm2mNfyackUriPayload;
typedef struct Lwm2mBufferPayload { /* NFYACK_LIST, LIST, *_CFG_READ, FOTA_STATUS */
  ymra_lwm2m_handle *handle;
  uint32_t agent;
  void *buffer;
  uint16_t capacity;
} Lwm2mBufferPayload;
typedef struct Lwm2mModePayload { /* FOTA_CFG_REQ, CIPHER_CFG_REQ, FOTA_ACK_REQ */
  ymra_lwm2m_handle *handle;
  int32_t mode;
  int32_t option;
} Lwm2mModePayload;
typedef struct Lwm2mInjkeysPayload {
  ymra_lwm2m_handle *handle;
  uint32_t agent;
  uint8_t action;
  YMRA_LWM2M_KEYS_T *keys; /* a copy owned by the payload, wiped when it goes */
} Lwm2mInjkeysPayload;
typedef struct Lwm2mOdisPayload {
  ymra_lwm2m_handle *handle;
  char *items[YMRA_LWM2M_ODIS_ITEMS];
  uint8_t instance;
} Lwm2mOdisPayload;
typedef struct Lwm2mRecordPayload { /* CUST, CFG, REG, OBJSET, OBJGET */
  ymra_lwm2m_handle *handle;
  void *record;
  void *buffer;
  uint16_t capacity;
} Lwm2mRecordPayload;
typedef struct Lwm2mRegRecord {
  uint16_t agent;
  uint16_t shortServerId;
  uint8_t hasServer;
  uint32_t action;
} Lwm2mRegRecord;
typedef struct Lwm2mObjsetRecord {
  uint16_t object, instance;
  char *text;
  uint32_t length;
} Lwm2mObjsetRecord;
typedef struct Lwm2mCustRecord {
  uint32_t action;
  void *data;
  uint8_t option;
  uint32_t length;
} Lwm2mCustRecord;

int32_t ymra_lwm2m_init(ymra_lwm2m_handle **out, ymra_lwm2m_cb callback, uintptr_t user);
int32_t ymra_lwm2m_init_ex(ymra_lwm2m_handle **out, ymra_lwm2m_cb callback, uintptr_t user,
                           ymra_lwm2m_release_cb release);
int32_t ymra_lwm2m_deinit(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_enable(ymra_lwm2m_handle *handle, const YMRA_LWM2M_ENABLE_PARAMS *params);
int32_t ymra_lwm2m_disable(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_ack(ymra_lwm2m_handle *handle, uint8_t value);
int32_t ymra_lwm2m_read(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, void *buffer, uint32_t size);
int32_t ymra_lwm2m_write(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, const void *data,
                         uint32_t length);
int32_t ymra_lwm2m_exec(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path);
int32_t ymra_lwm2m_set(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, const void *data, uint32_t length);
int32_t ymra_lwm2m_get(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, void *buffer, uint32_t size);
int32_t ymra_lwm2m_get_stat(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_sts(ymra_lwm2m_handle *handle, const YMRA_LWM2M_STS_PARAMS *params);
int32_t ymra_lwm2m_mon(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, const uint16_t *value);
int32_t ymra_lwm2m_newinst(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, const uint16_t *instance);
int32_t ymra_lwm2m_nfyack_status(ymra_lwm2m_handle *handle, uint8_t set, uint8_t value);
int32_t ymra_lwm2m_nfyack_uri(ymra_lwm2m_handle *handle, uint8_t selector, const YMRA_LWM2M_RES_PATH *path);
int32_t ymra_lwm2m_nfyack_list(ymra_lwm2m_handle *handle, YMRA_LWM2M_RES_PATH *list, uint8_t capacity);
int32_t ymra_lwm2m_agent_config(ymra_lwm2m_handle *handle, uint16_t agent);
int32_t ymra_lwm2m_injkeys(ymra_lwm2m_handle *handle, uint8_t action, const YMRA_LWM2M_KEYS_T *keys);
int32_t ymra_lwm2m_odis_reset(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_odis_config(ymra_lwm2m_handle *handle, int32_t index, const char *text);
int32_t ymra_lwm2m_odis_manage(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_exist(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path);
int32_t ymra_lwm2m_get_list_entries(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_list(ymra_lwm2m_handle *handle, YMRA_LWM2M_LIST_ENTRY *buffer, uint16_t capacity);
int32_t ymra_lwm2m_cust(ymra_lwm2m_handle *handle, const YMRA_LWM2M_CUST_PARAMS *params);
int32_t ymra_lwm2m_fota_cfg(ymra_lwm2m_handle *handle, int32_t mode, int32_t option);
int32_t ymra_lwm2m_fota_cfg_read(ymra_lwm2m_handle *handle, YMRA_LWM2M_FOTA_CFG_ENTRY *entries, uint16_t count);
int32_t ymra_lwm2m_fota_ack(ymra_lwm2m_handle *handle, const uint8_t *value);
int32_t ymra_lwm2m_reg(ymra_lwm2m_handle *handle, const YMRA_LWM2M_REG_PARAMS *params, YMRA_LWM2M_REG_ENTRY *entries,
                       uint16_t capacity);
int32_t ymra_lwm2m_fota_status(ymra_lwm2m_handle *handle, uint32_t *status);
int32_t ymra_lwm2m_cipher_cfg(ymra_lwm2m_handle *handle, int32_t mode);
int32_t ymra_lwm2m_cipher_cfg_read(ymra_lwm2m_handle *handle, YMRA_LWM2M_CIPHER_CFG_ENTRY *entries, uint16_t count);
int32_t ymra_lwm2m_objset(ymra_lwm2m_handle *handle, const YMRA_LWM2M_OBJSET_PARAMS *params);
int32_t ymra_lwm2m_cfg(ymra_lwm2m_handle *handle, const YMRA_LWM2M_CFG_PARAMS *params);
int32_t ymra_lwm2m_objget(ymra_lwm2m_handle *handle, const YMRA_LWM2M_OBJGET_PARAMS *params, char *buffer,
                          uint16_t size);
int32_t ymra_lwm2m_odis_set(ymra_lwm2m_handle *handle, uint8_t instance);
int32_t ymra_lwm2m_get_reg_entries(ymra_lwm2m_handle *handle);
int32_t ymra_lwm2m_get_res_type(ymra_lwm2m_handle *handle, const YMRA_LWM2M_RES_PATH *path, uint16_t *type);

/* The built-in server entries of ymra_lwm2m_sts type 0 (keys 0, 10, 11,
 * 20): settings of "/lwm2m/config/sts_servers", lines "key=URI", empty
 * by default (the key then answers "server specified not existent"). */
#define YMRA_LWM2M_STS_SERVERS_FILE "lwm2m/config/sts_servers"

/* ---- for the agent -------------------------------------------------------------------- */
/* Calls the callback of one open handle, or of every open handle (null)
 * newest first; a closed handle gets nothing. */
void ostrel_lwm2m_api_send_event(ymra_lwm2m_handle *handle, uint32_t event, void *record, uint32_t size);
/* The agent took a request of the handle off its queue and is done with
 * it (answered or not). */
void ymra_lwm2m_request_retired(ymra_lwm2m_handle *handle);
/* 1 when the handle is open (in the list). */
int32_t ymra_lwm2m_handle_is_open(const ymra_lwm2m_handle *handle);
/* Router module 25 with the request router: 0, or -1. */
int32_t ymra_lwm2m_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
