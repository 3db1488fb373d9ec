/*
 * OS layer of the module API for application modules: tasks, semaphores,
 * mutexes, event groups, queues and timers in the firmware, reached through
 * the request router (request 0x50000, API module id 7).
 *
 * An application never holds a firmware pointer: every init answers a
 * handle number that is valid only for the application that received it,
 * until its deinit. Attribute records are built the same way (sub id
 * *_SETATTR with the item ids and values of the firmware's OS layer) and
 * consumed by the init. Names (items 2 and 3) are texts in the
 * application's memory, copied by the firmware (at most 31 characters).
 * Queue areas are always the firmware's: an item that names one is
 * ignored. A task stack (item 4, with its size in item 5) must lie in the
 * application's own data: the task's code runs on it, so its locals are
 * application memory that requests may point at. Without one the task
 * runs on a stack outside the application's memory, and buffers it hands
 * the firmware must then be static data. A timer callback (item 4) and a task
 * entry run as the application's own code: the timer callback on the
 * application's callback thread with (argument, timer handle, 0, ...).
 *
 * Every request and response record begins with its own u16 size. All
 * pointers the records carry must point into the application's memory.
 * Sizes: words that may carry a pointer are pointer-sized on this host, so
 * the records are larger than on a 32-bit chip.
 */
#ifndef YMRA_OS_API_H
#define YMRA_OS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_OS_API_MODULE_ID 7u
#define YMRA_OS_API_ROUTER_REQUEST 0x50000u

/* Sub ids: seven ranges, one per kind of object. */
#define YMRA_OS_SUB_TASK_BASE 256u /* 256..282 */
#define YMRA_OS_SUB_TASK_SETATTR 256u
#define YMRA_OS_SUB_TASK_CREATE 257u  /* handle = attribute, w1 = entry, w2 = argument */
#define YMRA_OS_SUB_TASK_DELETE 258u  /* terminates and deletes */
#define YMRA_OS_SUB_TASK_SLEEP 259u   /* w1 = ticks */
#define YMRA_OS_SUB_MS2TICKS 260u     /* w1 = ms; value = ticks */
#define YMRA_OS_SUB_TRACE 261u        /* w1 = text, w2 = class, w3 = level; value 0 sent, 1 class off */
#define YMRA_OS_SUB_TASK_ARGS 262u    /* w1 = buffer, w2 = its size; value = the arguments' length */
#define YMRA_OS_SUB_TASK_COUNT 27u
#define YMRA_OS_SUB_SEM_BASE 512u /* 512..518 */
#define YMRA_OS_SUB_SEM_SETATTR 512u
#define YMRA_OS_SUB_SEM_INIT 513u /* handle = attribute */
#define YMRA_OS_SUB_SEM_DEINIT 514u
#define YMRA_OS_SUB_SEM_GET 515u  /* w1 = timeout ticks */
#define YMRA_OS_SUB_SEM_PUT 516u
#define YMRA_OS_SUB_SEM_COUNT 7u
#define YMRA_OS_SUB_MTX_BASE 768u /* 768..775 */
#define YMRA_OS_SUB_MTX_SETATTR 768u
#define YMRA_OS_SUB_MTX_INIT 769u
#define YMRA_OS_SUB_MTX_DEINIT 770u
#define YMRA_OS_SUB_MTX_GET 771u  /* w1 = timeout ticks */
#define YMRA_OS_SUB_MTX_PUT 772u
#define YMRA_OS_SUB_MTX_COUNT 8u
#define YMRA_OS_SUB_EV_BASE 1024u /* 1024..1032 */
#define YMRA_OS_SUB_EV_SETATTR 1024u
#define YMRA_OS_SUB_EV_INIT 1025u
#define YMRA_OS_SUB_EV_DEINIT 1026u
#define YMRA_OS_SUB_EV_SET 1027u  /* w1 = bits, w2 = mode (2 clears) */
#define YMRA_OS_SUB_EV_GET 1028u  /* w1 = bits, w2 = option, w3 = timeout; value = bits received */
#define YMRA_OS_SUB_EV_COUNT 9u
#define YMRA_OS_SUB_Q_BASE 1280u /* 1280..1287 */
#define YMRA_OS_SUB_Q_SETATTR 1280u
#define YMRA_OS_SUB_Q_INIT 1281u
#define YMRA_OS_SUB_Q_DEINIT 1282u
#define YMRA_OS_SUB_Q_TX 1283u   /* w1 = message, w2 = timeout, w3 = front */
#define YMRA_OS_SUB_Q_RX 1284u   /* w1 = message buffer, w2 = timeout */
#define YMRA_OS_SUB_Q_COUNT 8u
#define YMRA_OS_SUB_MEM_BASE 1536u /* 1536..1542 */
#define YMRA_OS_SUB_MEM_INFO 1536u /* w1 = item; value = the pool's property */
#define YMRA_OS_SUB_MEM_COUNT 7u
#define YMRA_OS_SUB_TMR_BASE 1792u /* 1792..1802 */
#define YMRA_OS_SUB_TMR_SETATTR 1792u
#define YMRA_OS_SUB_TMR_INIT 1793u
#define YMRA_OS_SUB_TMR_DEINIT 1794u
#define YMRA_OS_SUB_TMR_START 1795u
#define YMRA_OS_SUB_TMR_STOP 1796u
#define YMRA_OS_SUB_TMR_GETATTR 1797u /* w1 = item (4..10 but 7 is remaining ticks); value = the value */
#define YMRA_OS_SUB_TMR_COUNT 11u

#define YMRA_OS_API_MAX_ITEMS 16u

/* Attribute items (the firmware OS layer's ids). */
#define YMRA_OS_API_ITEM_CREATE 0u
#define YMRA_OS_API_ITEM_DESTROY 1u
#define YMRA_OS_API_ITEM_NAME 2u
#define YMRA_OS_API_ITEM_USER_NAME 3u
#define YMRA_OS_API_SEM_TYPE 4u       /* 0 counting, 1 binary, 2 counting with ceiling */
#define YMRA_OS_API_SEM_CEILING 5u
#define YMRA_OS_API_SEM_INITIAL 7u
#define YMRA_OS_API_MTX_INHERIT 4u
#define YMRA_OS_API_Q_MSG_WORDS 4u    /* 32-bit words per message */
#define YMRA_OS_API_Q_AREA_SIZE 6u    /* bytes of messages the queue holds */
#define YMRA_OS_API_TMR_CALLBACK 4u
#define YMRA_OS_API_TMR_ARG 5u
#define YMRA_OS_API_TMR_PERIOD 6u     /* kernel ticks */
#define YMRA_OS_API_TMR_PERIODIC 8u
#define YMRA_OS_API_TMR_START 9u
#define YMRA_OS_API_TASK_STACK 4u
#define YMRA_OS_API_TASK_STACK_SIZE 5u
#define YMRA_OS_API_TASK_PRIORITY 6u

/* Event-group wait options and time-outs (kernel ticks). */
#define YMRA_OS_API_EV_OR 0u
#define YMRA_OS_API_EV_OR_CLEAR 1u
#define YMRA_OS_API_EV_AND 2u
#define YMRA_OS_API_EV_AND_CLEAR 3u
#define YMRA_OS_API_WAIT_FOREVER 0xFFFFFFFFu
#define YMRA_OS_API_NO_WAIT 0u

/* Trace call: the text (at most 511 characters are traced) goes to the
 * firmware's trace formatter under one of the 27 trace classes (5 is the
 * applications' own) at a level 1..5 (2 error, 3 information). A class
 * out of range or a bad level gives 254; a text outside the application's
 * memory gives 3. */
#define YMRA_OS_TRACE_CLASS_USER 5u
#define YMRA_OS_TRACE_CLASS_COUNT 27u
#define YMRA_OS_TRACE_LEVEL_ERROR 2u
#define YMRA_OS_TRACE_LEVEL_INFO 3u
#define YMRA_OS_TRACE_TEXT_MAX 511u

/* The application's arguments: the text "/mod/appcfg.ini" held for it
 * (AT#M2MARG) when the application manager started it, "" for none. It is
 * copied with its terminator, cut to the buffer's size less one; the
 * length is the whole text's. A buffer outside the application's memory
 * or of size 0 gives 3. */
#define YMRA_OS_API_ARGS_MAX 128u

/* Attribute request: `attr` is 0 when item 0 creates the record; ids and
 * values point at `count` entries each. The response's value is the
 * attribute handle afterwards (0 once destroyed). */
typedef struct YMRA_OS_REQ_ATTR {
  uint16_t size;
  uint8_t count;
  uint8_t reserved;
  uint32_t attr;
  const uint32_t *ids;
  const uintptr_t *values;
} YMRA_OS_REQ_ATTR;

/* Every other request: a handle (or an attribute handle for an init) and
 * up to three words. */
typedef struct YMRA_OS_REQ_OP {
  uint16_t size;
  uint16_t reserved;
  uint32_t handle;
  uintptr_t w1;
  uintptr_t w2;
  uintptr_t w3;
} YMRA_OS_REQ_OP;

/* Every response: the OS layer's result and one value (the new handle of
 * an init, the bits of an event wait, ...). */
typedef struct YMRA_OS_RSP {
  uint16_t size;
  uint16_t reserved;
  uint32_t result;
  uintptr_t value;
} YMRA_OS_RSP;

#ifndef YMRA_FIRMWARE_SIDE
#include "zelt_module.h"

/* The router's request record (request 0x50000, operation 0). */
typedef struct YMRA_OS_ROUTED {
  uintptr_t caller;
  uint32_t module_id;
  uint32_t sub_id;
  void *request;
  void *response;
} YMRA_OS_ROUTED;

/* Sends one request; answers the router's code (0 dispatched). The API
 * result is rsp->result. */
static inline int32_t ymra_os_api_call(uint32_t sub_id, void *req, YMRA_OS_RSP *rsp) {
  static YMRA_OS_ROUTED rec; /* in module memory, as the router requires */
  rsp->size = (uint16_t)sizeof(*rsp);
  rec.caller = zm_instance;
  rec.module_id = YMRA_OS_API_MODULE_ID;
  rec.sub_id = sub_id;
  rec.request = req;
  rec.response = rsp;
  return zm_call(YMRA_OS_API_ROUTER_REQUEST, 0, 0, (uintptr_t)&rec);
}

/* Thin wrappers: each answers the OS layer's result (the router's code
 * when the request was not dispatched). Handles are kept in *out. */
static inline uint32_t ymra_os_api_op(uint32_t sub_id, uint32_t handle, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                                      uintptr_t *value) {
  static YMRA_OS_REQ_OP req;
  static YMRA_OS_RSP rsp;
  req.size = (uint16_t)sizeof(req);
  req.handle = handle;
  req.w1 = w1;
  req.w2 = w2;
  req.w3 = w3;
  const int32_t rc = ymra_os_api_call(sub_id, &req, &rsp);
  if (rc != 0) return (uint32_t)rc;
  if (value) *value = rsp.value;
  return rsp.result;
}

static inline uint32_t ymra_os_api_attr(uint32_t sub_id, uint32_t *attr, uint8_t count, const uint32_t *ids,
                                        const uintptr_t *values) {
  static YMRA_OS_REQ_ATTR req;
  static YMRA_OS_RSP rsp;
  req.size = (uint16_t)sizeof(req);
  req.count = count;
  req.attr = *attr;
  req.ids = ids;
  req.values = values;
  const int32_t rc = ymra_os_api_call(sub_id, &req, &rsp);
  if (rc != 0) return (uint32_t)rc;
  *attr = (uint32_t)rsp.value;
  return rsp.result;
}

static inline uint32_t ymra_os_api_init(uint32_t sub_id, uint32_t *handle, uint32_t *attr) {
  uintptr_t v = 0;
  const uint32_t r = ymra_os_api_op(sub_id, *attr, 0, 0, 0, &v);
  if (r == 0) {
    *handle = (uint32_t)v;
    *attr = 0;
  }
  return r;
}

static inline uint32_t ymra_os_api_task_create(uint32_t *handle, uint32_t *attr, void (*entry)(uintptr_t),
                                               uintptr_t arg) {
  uintptr_t v = 0;
  const uint32_t r = ymra_os_api_op(YMRA_OS_SUB_TASK_CREATE, *attr, (uintptr_t)entry, arg, 0, &v);
  if (r == 0) {
    *handle = (uint32_t)v;
    *attr = 0;
  }
  return r;
}

/* Traces one text line; answers the OS layer's result (0 also when the
 * class is switched off: *sent, when given, is then 0). */
static inline uint32_t ymra_os_api_trace(uint32_t trace_class, uint32_t level, const char *text, uint32_t *sent) {
  uintptr_t v = 1;
  const uint32_t r = ymra_os_api_op(YMRA_OS_SUB_TRACE, 0, (uintptr_t)text, trace_class, level, &v);
  if (sent) *sent = (r == 0 && v == 0) ? 1u : 0u;
  return r;
}
/* Reads the application's arguments into buf (size bytes, terminated);
 * *length, when given, gets the whole text's length. Answers the OS
 * layer's result. */
static inline uint32_t ymra_os_api_args(char *buf, uint32_t size, uint32_t *length) {
  uintptr_t v = 0;
  const uint32_t r = ymra_os_api_op(YMRA_OS_SUB_TASK_ARGS, 0, (uintptr_t)buf, size, 0, &v);
  if (length) *length = r == 0 ? (uint32_t)v : 0u;
  return r;
}
#endif /* YMRA_FIRMWARE_SIDE */

#ifdef __cplusplus
}
#endif
#endif
