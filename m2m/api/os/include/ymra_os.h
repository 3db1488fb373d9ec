/*
 * OS layer of the module API: semaphores, mutexes, event groups, message
 * queues, software timers, precise timers, tasks and memory pools on the
 * real-time kernel, for the maker's own services and (through the request
 * router, module id YMRA_OS_MODULE_ID) for application modules.
 *
 * Every object follows one pattern: an attribute record is built item by
 * item (`*_setAttrItem`), an init call turns it into a handle (and consumes
 * the attribute record on success), operations take the handle, and a
 * deinit call releases it. Handles and attribute records are records of the
 * module-API pool "OsHeapPriv" whose first 32-bit word is a type magic;
 * every call checks the magic before it touches the object, and every
 * deinit clears the magic before the record is freed.
 *
 * Results (YMRA_OS_RESULT_E): 0 success; a kernel status passes through
 * unchanged; the layer's own codes are listed below.
 *
 * Variadic builders: (pointer to the attribute handle, count n, n item ids,
 * then n values). Item ids are read as unsigned int; values are read as
 * pointer-sized words, so callers pass every value as uintptr_t
 * (YMRA_OS_V(x)); a plain int literal among the values is not read safely
 * on a 64-bit host.
 *
 * Tick arithmetic: a module-API tick counts as 10.185 ms in every
 * conversion of this layer (ymra_os_ms2ticks, the precise timer's
 * microseconds).
 */
#ifndef YMRA_OS_H
#define YMRA_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results --------------------------------------------------------------- */
typedef uint32_t YMRA_OS_RESULT_E;
#define YMRA_OS_SUCCESS 0u
#define YMRA_OS_ERR_PRECISE_ITEM_LIST 2u /* precise timer: item 1 followed by further pairs */
#define YMRA_OS_ERR_NULL 3u              /* null handle, attribute, argument or record */
#define YMRA_OS_ERR_POOL_AREA 5u         /* supplied pool area below 128 bytes */
#define YMRA_OS_ERR_SLEEP_SEM 12u        /* a generic sleep could not create its semaphore */
#define YMRA_OS_ERR_PRECISE_ITEM 14u     /* precise timer: unknown attribute item */
#define YMRA_OS_ERR_NO_MEMORY 16u
#define YMRA_OS_ERR_TIMER 21u            /* precise timer missing / not started / not stoppable */
#define YMRA_OS_ERR_NO_PERIOD 22u        /* software timer without period (or without precise timer) */
#define YMRA_OS_ERR_PRECISE_TIMEOUT 23u  /* precise timer timeout of 0 ticks */
#define YMRA_OS_ERR_NOT_STARTED 27u      /* precise timer never started */
#define YMRA_OS_ERR_ALREADY_STOPPED 28u  /* precise timer already stopped */
#define YMRA_OS_ERR_CEILING 0x21u        /* give refused: the count is at its ceiling */
#define YMRA_OS_ERR_BLOCK_SIZE 56u       /* byte pool given a block size */
#define YMRA_OS_ERR_MAGIC 254u           /* wrong magic word or unknown attribute item */

/* ---- magics (32-bit little-endian words) ------------------------------------- */
#define YMRA_OS_SEM_MAGIC 0x414D4553u      /* "SEMA" */
#define YMRA_OS_SEM_ATTR_MAGIC 0x54415F53u /* "S_AT" */
#define YMRA_OS_MTX_MAGIC 0x5F58544Du      /* "MTX_" */
#define YMRA_OS_MTX_ATTR_MAGIC 0x54415F4Du /* "M_AT" */
#define YMRA_OS_EV_MAGIC 0x5F455645u       /* "EVE_" */
#define YMRA_OS_EV_ATTR_MAGIC 0x54415645u  /* "EVAT" */
#define YMRA_OS_Q_MAGIC 0x55455551u        /* "QUEU" */
#define YMRA_OS_Q_ATTR_MAGIC 0x54415F51u   /* "Q_AT" */
#define YMRA_OS_TMR_MAGIC 0x5F524D54u      /* "TMR_" */
#define YMRA_OS_TMR_ATTR_MAGIC 0x54414D54u /* "TMAT" */
#define YMRA_OS_TASK_MAGIC 0x4B534154u     /* "TASK" */
#define YMRA_OS_TASK_ATTR_MAGIC 0x54415F54u /* "T_AT" */
#define YMRA_OS_POOL_MAGIC 0x504F4F4Cu
#define YMRA_OS_POOL_ATTR_MAGIC 0x505F4154u
#define YMRA_HWTMR_MAGIC 0x4857544Du
#define YMRA_HWTMR_ATTR_MAGIC 0x544D4857u

/* ---- handles and attribute records (opaque; first word the magic) ------------- */
typedef void *YMRA_OS_SEM_HANDLE;
typedef void *YMRA_OS_SEM_ATTR_HANDLE;
typedef void *YMRA_OS_MTX_HANDLE;
typedef void *YMRA_OS_MTX_ATTR_HANDLE;
typedef void *YMRA_OS_EV_HANDLE;
typedef void *YMRA_OS_EV_ATTR_HANDLE;
typedef void *YMRA_OS_Q_HANDLE;
typedef void *YMRA_OS_Q_ATTR_HANDLE;
typedef void *YMRA_OS_TMR_HANDLE;
typedef void *YMRA_OS_TMR_ATTR_HANDLE;
typedef void *YMRA_OS_TASK_HANDLE;
typedef void *YMRA_OS_TASK_ATTR_HANDLE;
typedef void *YMRA_OS_MEM_POOL_HANDLE;
typedef void *YMRA_OS_MEM_POOL_ATTR_HANDLE;
typedef void *YMRA_HWTMR_HANDLE;
typedef void *YMRA_HWTMR_ATTR_HANDLE;

/* One {id, value} pair of a per-type attribute setter. */
typedef struct YMRA_OS_ATTR_PAIR {
  uint32_t id;
  uintptr_t value;
} YMRA_OS_ATTR_PAIR;

#define YMRA_OS_V(x) ((uintptr_t)(x))

/* ---- attribute items ------------------------------------------------------------ */
#define YMRA_OS_ATTR_CREATE 0u
#define YMRA_OS_ATTR_DESTROY 1u
#define YMRA_OS_ATTR_NAME 2u
#define YMRA_OS_ATTR_USER_NAME 3u
/* semaphore */
#define YMRA_OS_SEM_ATTR_TYPE 4u       /* 0 counting, 1 binary, 2 counting with ceiling */
#define YMRA_OS_SEM_ATTR_CEILING 5u
#define YMRA_OS_SEM_ATTR_PRIORITISE 6u
#define YMRA_OS_SEM_ATTR_INITIAL 7u
#define YMRA_OS_SEM_COUNTING 0u
#define YMRA_OS_SEM_BINARY 1u
#define YMRA_OS_SEM_CEILING 2u
/* mutex */
#define YMRA_OS_MTX_ATTR_INHERIT 4u
/* queue */
#define YMRA_OS_Q_ATTR_MSG_WORDS 4u
#define YMRA_OS_Q_ATTR_AREA 5u
#define YMRA_OS_Q_ATTR_AREA_SIZE 6u
/* software timer */
#define YMRA_OS_TMR_ATTR_CALLBACK 4u
#define YMRA_OS_TMR_ATTR_ARG 5u
#define YMRA_OS_TMR_ATTR_PERIOD 6u     /* kernel ticks */
#define YMRA_OS_TMR_ATTR_REMAINING 7u  /* get-attribute only */
#define YMRA_OS_TMR_ATTR_PERIODIC 8u
#define YMRA_OS_TMR_ATTR_START 9u
#define YMRA_OS_TMR_ATTR_STATE 10u     /* get-attribute only */
#define YMRA_OS_TMR_STATE_RUNNING 1u
#define YMRA_OS_TMR_STATE_STOPPED 2u
/* task */
#define YMRA_OS_TASK_ATTR_STACK 4u
#define YMRA_OS_TASK_ATTR_STACK_SIZE 5u
#define YMRA_OS_TASK_ATTR_PRIORITY 6u
#define YMRA_OS_TASK_ATTR_THRESHOLD 7u
#define YMRA_OS_TASK_ATTR_SLICE 8u
#define YMRA_OS_TASK_ATTR_AUTOSTART 9u
/* memory pool */
#define YMRA_OS_POOL_ATTR_KIND 4u      /* 0 byte pool, else block pool */
#define YMRA_OS_POOL_ATTR_BLOCK_SIZE 5u
#define YMRA_OS_POOL_ATTR_SIZE 6u
#define YMRA_OS_POOL_ATTR_AREA 7u
/* precise timer */
#define YMRA_HWTMR_ATTR_CALLBACK 4u
#define YMRA_HWTMR_ATTR_ARG 5u
#define YMRA_HWTMR_ATTR_TICKS 6u
#define YMRA_HWTMR_ATTR_USEC 8u
#define YMRA_HWTMR_ATTR_PERIODIC 9u
#define YMRA_HWTMR_ATTR_START 10u
#define YMRA_HWTMR_ATTR_FLAG12 12u

/* Event-group options: set (mode 2 clears the bits, anything else sets
 * them) and get (kernel options: 0 or, 1 or+consume, 2 and, 3 and+consume). */
#define YMRA_OS_EV_SET 0u
#define YMRA_OS_EV_CLEAR 2u
#define YMRA_OS_EV_OR 0u
#define YMRA_OS_EV_OR_CLEAR 1u
#define YMRA_OS_EV_AND 2u
#define YMRA_OS_EV_AND_CLEAR 3u

#define YMRA_OS_WAIT_FOREVER 0xFFFFFFFFu
#define YMRA_OS_NO_WAIT 0u

/* Callback types. Arguments are pointer-sized words. */
typedef void (*YMRA_OS_TMR_CB)(uintptr_t arg);
typedef void (*YMRA_OS_TASK_ENTRY)(uintptr_t arg);
typedef void (*YMRA_HWTMR_CB)(uintptr_t arg);

/* ---- attribute builders ------------------------------------------------------ */
YMRA_OS_RESULT_E ymra_os_sem_setAttrItem(YMRA_OS_SEM_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_os_mtx_setAttrItem(YMRA_OS_MTX_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_os_ev_setAttrItem(YMRA_OS_EV_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_os_q_setAttrItem(YMRA_OS_Q_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_os_tmr_setAttrItem(YMRA_OS_TMR_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_os_taskSetAttrItem(YMRA_OS_TASK_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_os_memPool_setAttrItem(YMRA_OS_MEM_POOL_ATTR_HANDLE *attr, uint8_t n, ...);
YMRA_OS_RESULT_E ymra_hwTmr_setAttrItem(YMRA_HWTMR_ATTR_HANDLE *attr, uint8_t n, ...);

/* Per-type setters behind the builders: (attribute handle, n, n pairs). */
YMRA_OS_RESULT_E ymra_os_sem_setAttr(YMRA_OS_SEM_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_os_mtx_setAttr(YMRA_OS_MTX_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_os_ev_setAttr(YMRA_OS_EV_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_os_q_setAttr(YMRA_OS_Q_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_os_tmr_setAttr(YMRA_OS_TMR_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_os_task_setAttr(YMRA_OS_TASK_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_os_memPool_setAttr(YMRA_OS_MEM_POOL_ATTR_HANDLE *attr, uint8_t n,
                                         const YMRA_OS_ATTR_PAIR *pairs);
YMRA_OS_RESULT_E ymra_hwTmr_setAttr(YMRA_HWTMR_ATTR_HANDLE *attr, uint8_t n, const YMRA_OS_ATTR_PAIR *pairs);

/* ---- semaphores ------------------------------------------------------------------ */
YMRA_OS_RESULT_E ymra_os_sem_init(YMRA_OS_SEM_HANDLE *handle, YMRA_OS_SEM_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_os_sem_get(YMRA_OS_SEM_HANDLE handle, uint32_t timeout_ticks);
YMRA_OS_RESULT_E ymra_os_sem_put(YMRA_OS_SEM_HANDLE handle);
YMRA_OS_RESULT_E ymra_os_sem_deinit(YMRA_OS_SEM_HANDLE handle);
/* One property of a semaphore into out (size bytes): item
 * YMRA_OS_SEM_ITEM_COUNT gives its current count (4 bytes). 0, or 254 for
 * an unknown item or a place too small. */
#define YMRA_OS_SEM_ITEM_COUNT 7u
YMRA_OS_RESULT_E ymra_os_sem_getItem(YMRA_OS_SEM_HANDLE handle, uint32_t item, void *out, uint32_t size);

/* ---- mutexes --------------------------------------------------------------------- */
YMRA_OS_RESULT_E ymra_os_mtx_init(YMRA_OS_MTX_HANDLE *handle, YMRA_OS_MTX_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_os_mtx_get(YMRA_OS_MTX_HANDLE handle, uint32_t timeout_ticks);
YMRA_OS_RESULT_E ymra_os_mtx_put(YMRA_OS_MTX_HANDLE handle);
YMRA_OS_RESULT_E ymra_os_mtx_deinit(YMRA_OS_MTX_HANDLE handle);

/* ---- event groups ---------------------------------------------------------------- */
YMRA_OS_RESULT_E ymra_os_ev_init(YMRA_OS_EV_HANDLE *handle, YMRA_OS_EV_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_os_ev_set(YMRA_OS_EV_HANDLE handle, uint32_t bits, uint32_t mode);
YMRA_OS_RESULT_E ymra_os_ev_get(YMRA_OS_EV_HANDLE handle, uint32_t requested, uint32_t option,
                                uint32_t *received, uint32_t timeout_ticks);
YMRA_OS_RESULT_E ymra_os_ev_deinit(YMRA_OS_EV_HANDLE handle);

/* ---- message queues (messages of item 4 32-bit words) ---------------------------- */
YMRA_OS_RESULT_E ymra_os_q_init(YMRA_OS_Q_HANDLE *handle, YMRA_OS_Q_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_os_q_tx(YMRA_OS_Q_HANDLE handle, const void *msg, uint32_t timeout_ticks,
                              uint8_t front);
YMRA_OS_RESULT_E ymra_os_q_rx(YMRA_OS_Q_HANDLE handle, void *msg, uint32_t timeout_ticks);
YMRA_OS_RESULT_E ymra_os_q_deinit(YMRA_OS_Q_HANDLE handle);
/* Message size of a queue in bytes (0 for a bad handle). */
uint32_t ymra_os_q_msg_bytes(YMRA_OS_Q_HANDLE handle);

/* ---- software timers (on precise timers) ------------------------------------------ */
YMRA_OS_RESULT_E ymra_os_tmr_init(YMRA_OS_TMR_HANDLE *handle, YMRA_OS_TMR_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_os_tmr_start(YMRA_OS_TMR_HANDLE handle);
YMRA_OS_RESULT_E ymra_os_tmr_stop(YMRA_OS_TMR_HANDLE handle);
YMRA_OS_RESULT_E ymra_os_tmr_deinit(YMRA_OS_TMR_HANDLE handle);
/* Items 2..10 (see above); strings copied into out (size bytes) when size
 * is nonzero, else the pointer is written to *(uintptr_t *)out; other
 * values are written to *(uint32_t *)out, the callback and argument to
 * *(uintptr_t *)out. */
YMRA_OS_RESULT_E ymra_os_tmr_getAttrItem(YMRA_OS_TMR_HANDLE handle, uint32_t item, void *out,
                                         uint32_t size);
/* Creates and starts a one-shot timer of ms milliseconds / stops and deletes it. */
YMRA_OS_RESULT_E ymra_os_utils_tmr_create(YMRA_OS_TMR_HANDLE *out, uint32_t ms, YMRA_OS_TMR_CB callback,
                                          uintptr_t arg);
YMRA_OS_RESULT_E ymra_os_utils_tmr_delete(YMRA_OS_TMR_HANDLE handle);

/* ---- precise timers (microseconds, over the timer service) ------------------------- */
YMRA_OS_RESULT_E ymra_hwTmr_init(YMRA_HWTMR_HANDLE *handle, YMRA_HWTMR_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_hwTmr_setTimeout64(YMRA_HWTMR_ATTR_HANDLE attr, uint64_t usec);
YMRA_OS_RESULT_E ymra_hwTmr_start(YMRA_HWTMR_HANDLE handle);
YMRA_OS_RESULT_E ymra_hwTmr_stop(YMRA_HWTMR_HANDLE handle);
YMRA_OS_RESULT_E ymra_hwTmr_deinit(YMRA_HWTMR_HANDLE handle);
/* Timeout of a precise-timer attribute record in microseconds (tests, 0 for a bad record). */
uint64_t ymra_hwTmr_attrTimeout(YMRA_HWTMR_ATTR_HANDLE attr);

/* ---- sleeping and ticks ----------------------------------------------------------- */
YMRA_OS_RESULT_E ymra_os_genSleep(uint32_t ticks);
YMRA_OS_RESULT_E ymra_os_taskSleep(uint32_t ticks);
uint32_t ymra_os_ms2ticks(uint32_t ms);
float ymra_os_tick_scale(void);
/* Microseconds of a tick count: (t x 10.185 truncated) x 1000. */
uint64_t ymra_os_ticks2us(uint32_t ticks);

/* ---- tasks ----------------------------------------------------------------------- */
YMRA_OS_RESULT_E ymra_os_taskCreate(YMRA_OS_TASK_HANDLE *handle, YMRA_OS_TASK_ATTR_HANDLE *attr,
                                    YMRA_OS_TASK_ENTRY entry, uintptr_t arg);
YMRA_OS_RESULT_E ymra_os_taskTerminate(YMRA_OS_TASK_HANDLE handle);
YMRA_OS_RESULT_E ymra_os_taskDelete(YMRA_OS_TASK_HANDLE handle);
/* 0 when the handle is a valid task handle, 1 otherwise. */
uint32_t ymra_os_taskCheckHandle(YMRA_OS_TASK_HANDLE handle);
/* The calling task's handle; null when the caller is no module-API task. */
YMRA_OS_TASK_HANDLE ymra_os_taskGetId(void);
/* A task's priority and its preemption threshold (the kernel's numbers,
 * lower runs first): YMRA_OS_SUCCESS or the kernel's refusal. */
YMRA_OS_RESULT_E ymra_os_taskSetPriority(YMRA_OS_TASK_HANDLE handle, uint32_t priority);
YMRA_OS_RESULT_E ymra_os_taskSetThreshold(YMRA_OS_TASK_HANDLE handle, uint32_t threshold);
/* Last error word of the calling thread: a module-API task's record, or
 * the thread's own word for any other thread (0 until something sets it). */
void ymra_os_set_task_error(uint32_t code);
uint32_t ymra_os_get_task_error(void);
/* 1 = disable, else restore; returns the previous posture. */
uint32_t ymra_os_interruptControl(uint32_t disable);

/* ---- memory pools ---------------------------------------------------------------- */
#define YMRA_OS_HEAP_DEFAULT_BYTES 0xFB400u /* 1,029,120 */
#define YMRA_OS_HEAP_SMALL_BYTES 0x3E800u   /* 256,000 */
#define YMRA_OS_HEAP_NAME "OsHeapPriv"
#define YMRA_OS_POOL_MIN_AREA 128u
YMRA_OS_RESULT_E ymra_os_memInit(uint32_t size);
YMRA_OS_RESULT_E ymra_os_memDeinit(void);
YMRA_OS_RESULT_E ymra_os_memPoolInit(YMRA_OS_MEM_POOL_HANDLE *handle, YMRA_OS_MEM_POOL_ATTR_HANDLE *attr);
YMRA_OS_RESULT_E ymra_os_memPoolDeinit(YMRA_OS_MEM_POOL_HANDLE pool);
/* Allocation from a pool (null = the module-API pool); block pools ignore size. */
void *ymra_os_memPoolAlloc(YMRA_OS_MEM_POOL_HANDLE pool, uint32_t size);
YMRA_OS_RESULT_E ymra_os_memPoolFree(YMRA_OS_MEM_POOL_HANDLE pool, void *ptr);
/* 0 when ptr lies in [pool start, start + usable size), 3 outside or null, 254 bad pool. */
YMRA_OS_RESULT_E ymra_os_memPoolCheckAddr(YMRA_OS_MEM_POOL_HANDLE pool, const void *ptr);
/* Usable range of a pool (null = the module-API pool): 0, 3 or 254. */
YMRA_OS_RESULT_E ymra_os_memPoolRange(YMRA_OS_MEM_POOL_HANDLE pool, uintptr_t *start, uint32_t *size);
void *ymra_os_malloc(uint32_t size);
void *ymra_os_calloc(uint32_t size);
YMRA_OS_RESULT_E ymra_os_free(void *ptr);
/* Items: 0 fragments, 1 available bytes, 2 size, 6 maximum occupation
 * (3..5 read 0); 7 and above give 254. */
#define YMRA_OS_MEM_INFO_FRAGMENTS 0u
#define YMRA_OS_MEM_INFO_AVAILABLE 1u
#define YMRA_OS_MEM_INFO_SIZE 2u
#define YMRA_OS_MEM_INFO_MAX_USED 6u
YMRA_OS_RESULT_E ymra_os_memGetInfo(uint32_t item, uint32_t *value);
/* Blocks of the module-API pool allocated and not yet freed (diagnostics
 * and tests: unlike the free bytes it does not move as blocks split and
 * merge). */
uint32_t ymra_os_mem_blocks_in_use(void);
/* The module-API pool handle (null before ymra_os_memInit). */
YMRA_OS_MEM_POOL_HANDLE ymra_os_heap(void);

/* ---- application requests (request router, module id 7) ----------------------------- */
#define YMRA_OS_MODULE_ID 7u
/* The per-module dispatcher the router calls: 0 dispatched, 2 unknown sub
 * id, 11 missing request or response; the API result is in the response.
 * Request and response records and their sub ids are in the SDK header
 * ymra_os_api.h. */
int32_t ymra_os_dispatcher(uint32_t sub_id, void *request, void *response, uint32_t caller);
/* Expected size of a request (which 0) or response (which 1) record of a
 * sub id, 0 for an unknown sub id: the router's size table of module 7. */
uint16_t ymra_os_param_size(uint32_t sub_id, uint32_t which);
/* Releases every object and attribute record an application holds (the
 * router calls it when the application stops). Returns the count released. */
uint32_t ymra_os_release_caller(uint32_t caller);
/* Objects and attribute records an application holds (tests). */
uint32_t ymra_os_caller_count(uint32_t caller);
/* Registers the dispatcher, its size table, the teardown and the caller
 * lookup with the request router (main task, once): 0 or the router's -1. */
int32_t ymra_os_api_register(void);
/* How the dispatcher finds the module instance of a caller, to check the
 * pointers in its records and to run its tasks and timer callbacks as
 * module code. Default: the module of the calling thread; a caller on a
 * kernel thread counts as firmware (pointers taken as they are). */
struct rtos_module_instance;
typedef struct rtos_module_instance *(*ymra_os_caller_lookup_fn)(uint32_t caller);
void ymra_os_set_caller_lookup(ymra_os_caller_lookup_fn fn);
/* Where an application's arguments come from (the application manager
 * installs it): the text given to the module instance at its start,
 * copied with its terminator into out (cut to size - 1 characters); the
 * whole text's length, or -1 when the instance has none. */
typedef int32_t (*ymra_os_args_lookup_fn)(const struct rtos_module_instance *m, char *out, uint32_t size);
void ymra_os_set_args_lookup(ymra_os_args_lookup_fn fn);

#ifdef __cplusplus
}
#endif
#endif
