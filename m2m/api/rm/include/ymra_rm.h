/*
 * Module API request router.
 *
 * An application module reaches the module API through one kernel call,
 * request 0x50000 (operation, word, record). Operation 0 routes a
 * YMRA_RM_REQUEST: the router checks that the caller handle is the calling
 * thread's own module instance and that the record, the request and the
 * response lie in that module's memory, normalises the request and
 * response sizes against the size table of the API module, copies both
 * into firmware buffers and calls the per-module dispatcher of the module
 * id. The dispatcher never sees application memory through the record
 * pointers: it gets firmware copies, and the router copies the response
 * back into the application when the dispatcher answered 0.
 *
 * Besides the entry the router keeps, per calling application:
 *  - the handle registry: for each API module id the pairs {module-side
 *    handle the application holds, internal firmware handle, word}; a
 *    dispatcher maps every handle an application passes through it, so a
 *    forged or foreign handle finds nothing;
 *  - the callback slots that carry firmware events into the application's
 *    callback thread (ymra_deliver_callback);
 *  - and, when the application stops, the teardown that closes every handle
 *    still bound (ymra_rm_dispatcher_deinitHandle_priv).
 *
 * It also runs the module API's background tasks: "utilTask" (deletes OS
 * objects on request), "TaskSrvc" (runs posted functions), "rmSuppDelete"
 * (frees dynamic callback slots) and "TaskSuppReqInd" (queued calls).
 *
 * Callers: ymra_rm_support_init, ymra_rm_util_init and ymra_rm_service_init
 * once from the main task's start-up, then ymra_rm_register_dispatcher (and
 * ymra_rm_register_sizes / ymra_rm_register_release) for each API module.
 * The registry calls, ymra_deliver_callback and the caller helpers may be
 * called from any kernel-layer thread (not from interrupts).
 */
#ifndef YMRA_RM_H
#define YMRA_RM_H

#include <stddef.h>
#include <stdint.h>

#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the request record ---------------------------------------------- */
/* Operations of request 0x50000. */
#define YMRA_RM_OP_ROUTE 0u
#define YMRA_RM_OP_NOTHING 1u
#define YMRA_RM_OP_STATUS 2u

#define YMRA_RM_MODULE_COUNT 37u /* API module ids 0..36 */
#define YMRA_RM_MODULE_OS 7u     /* the OS layer */

/* What the application passes (p2 of request 0x50000, operation 0). Words
 * that may carry a pointer are pointer-sized on this host. `caller` is the
 * application's own module instance, as its start entry received it. */
typedef struct YMRA_RM_REQUEST {
  uintptr_t caller;
  uint32_t module_id;
  uint32_t sub_id;
  void *request;  /* begins with its u16 size */
  void *response; /* begins with its u16 size */
} YMRA_RM_REQUEST;

/* Status record (operation 2): the application sets `size`; the router
 * fills the readiness word (bit n-1 for started component n) and the mask
 * of API module ids 0..31 that have a dispatcher. */
typedef struct YMRA_RM_STATUS {
  uint16_t size;
  uint16_t reserved;
  uint32_t ready;
  uint32_t modules;
} YMRA_RM_STATUS;

/* Router and dispatcher results (the API's own result goes into the
 * response record). */
#define YMRA_RM_OK 0
#define YMRA_RM_NO_MODULE 1        /* module id out of range or no dispatcher */
#define YMRA_RM_UNKNOWN_SUB 2      /* sub id unknown to the module */
#define YMRA_RM_BAD_CALLER 3       /* caller handle is not the calling module */
#define YMRA_RM_BAD_RECORD 4       /* a record outside the caller's memory */
#define YMRA_RM_MISSING_RECORD 11  /* null request or response */
#define YMRA_RM_FAILURE 16         /* close operation failed / no memory */
#define YMRA_RM_TOO_NEW 24         /* request or response larger than the firmware's */
#define YMRA_RM_BAD_OPERATION (-5) /* operation other than 0, 1, 2 */

/* The largest request or response the router copies (bytes). */
#define YMRA_RM_MAX_RECORD 512u

/* The entry of request 0x50000. */
int32_t ymra_rm_dispatcher_req_priv(uintptr_t operation, uintptr_t word, uintptr_t record);
/* Joins the router to the kernel: the entry of request 0x50000
 * (plix_router_set) and the handle teardown of a stopping module
 * (zelt_module_stopped_hook_add). The image composition calls it before
 * the kernel starts, since modules may call before the main task runs;
 * ymra_rm_support_init again. */
void ymra_rm_kernel_hooks_install(void);

/* ---- per-module dispatchers ---------------------------------------------- */
/* (sub id, firmware copy of the request, firmware copy of the response,
 * caller) -> YMRA_RM_OK dispatched, YMRA_RM_UNKNOWN_SUB, or
 * YMRA_RM_MISSING_RECORD. `caller` is the router's token of the calling
 * application (see the caller helpers below): never 0, and never given to
 * another application in the same boot, so a token kept after the
 * application stopped finds nothing. */
typedef int32_t (*ymra_rm_dispatch_fn)(uint32_t sub_id, void *request, void *response,
                                       uint32_t caller);
/* 0, or -1 for a module id beyond 36, a null function or one already set. */
int32_t ymra_rm_register_dispatcher(uint32_t module_id, ymra_rm_dispatch_fn fn);

/* Size tables. A module's function ids form ranges; each range has one
 * {request size, response size} pair per function id. Module 7 has seven
 * ranges (256, 512, 768, 1024, 1280, 1536, 1792, of 27, 7, 8, 9, 8, 7 and
 * 11 ids); every other module one range from 0 of the count the router
 * knows. A registration must give exactly that shape; 0 or -1. */
typedef struct ymra_rm_size_pair {
  uint16_t request;
  uint16_t response;
} ymra_rm_size_pair;
typedef void (*ymra_rm_convert_fn)(uint32_t function_id, void *new_buffer, uint32_t old_size,
                                   uint32_t new_size);
/* `pairs` holds the pairs of all ranges in order (module 7: 77 pairs) and
 * stays valid; sizes are 2..YMRA_RM_MAX_RECORD. */
int32_t ymra_rm_register_sizes(uint32_t module_id, const ymra_rm_size_pair *pairs, uint32_t count);
/* Function ids the module has (the sum of its ranges). */
uint32_t ymra_rm_function_count(uint32_t module_id);
/* Expected size, which 0 request / 1 response; 0 for a function id outside
 * the module's ranges or a module without a registered table. A module
 * with a dispatcher but no table gets its records at the application's
 * own size (2..YMRA_RM_MAX_RECORD). */
uint16_t ymra_rm_size_lookup(uint32_t module_id, uint32_t function_id, uint32_t which);

/* Close of one bound handle at teardown: (caller, internal handle,
 * module-side handle, word) -> 0 done, 11 no handle, 16 failure. */
typedef int32_t (*ymra_rm_release_fn)(uint32_t caller, uintptr_t internal, uintptr_t module_side,
                                      uintptr_t word);
int32_t ymra_rm_register_release(uint32_t module_id, ymra_rm_release_fn fn);
/* Teardown of an API module that tracks an application's objects itself
 * (the OS layer): called once per stopping application, before the bound
 * handles are closed; returns how many objects it released. */
typedef uint32_t (*ymra_rm_teardown_fn)(uint32_t caller);
int32_t ymra_rm_register_teardown(uint32_t module_id, ymra_rm_teardown_fn fn);

/* ---- the caller -------------------------------------------------------------- */
/* The module instance behind a caller token, null when it is no loaded
 * application the router knows (the signature of the OS layer's caller
 * lookup). */
rtos_module_instance *ymra_rm_caller_instance(uint32_t caller);
/* The token of a loaded application, 0 when the router does not know it. */
uint32_t ymra_rm_caller_of(const rtos_module_instance *instance);
/* 1 when [addr, addr + len) lies wholly in the caller's module memory
 * (code, data or shared window), else 0 (also for null or len 0). */
int ymra_rm_caller_owns(uint32_t caller, const void *addr, size_t len);
/* 1 when addr is in the caller's code (handlers it names). */
int ymra_rm_caller_code(uint32_t caller, uintptr_t addr);
/* Checked copies between the caller's memory and the firmware: 0, or
 * YMRA_RM_BAD_RECORD when the module range does not hold the whole span. */
int32_t ymra_rm_copy_from_caller(uint32_t caller, void *dst, const void *src_module, size_t len);
int32_t ymra_rm_copy_to_caller(uint32_t caller, void *dst_module, const void *src, size_t len);
/* A dispatcher's request and response records, each opening with its
 * 16-bit size: YMRA_RM_OK when both are there and at least the bytes the
 * dispatcher reads, YMRA_RM_MISSING_RECORD for a null one, else
 * YMRA_RM_BAD_RECORD. */
int32_t ymra_rm_check_records(const void *request, size_t request_bytes, const void *response,
                              size_t response_bytes);

/* Router's list of loaded application modules: a module joins when it
 * first routes a request (or when the application manager names it) and
 * leaves at teardown. */
int ymra_rm_module_is_loaded(const rtos_module_instance *instance);
/* Names an application (the application manager may, before its first
 * request): 0, 3 for no instance, 16 no memory. */
int32_t ymra_rm_module_loaded(rtos_module_instance *instance);

/* ---- handle registry --------------------------------------------------------- */
/* Lookup and removal kinds. */
#define YMRA_RM_BY_MODULE_SIDE 1u /* unbind: match the application's handle */
#define YMRA_RM_BY_INTERNAL 2u    /* unbind: match the firmware's handle */

/* Records {internal, module-side} for the caller under the module id:
 * 1 added, 0 not (unknown caller, id beyond 36, a 0 handle, either handle
 * already bound there, no memory). */
int ymra_rm_bind_handle(uint32_t caller, uint32_t module_id, uintptr_t internal,
                        uintptr_t module_side);
int ymra_rm_bind_handle_ex(uint32_t caller, uint32_t module_id, uintptr_t internal,
                           uintptr_t module_side, uintptr_t word);
/* Removes the pair found by the module-side (1) or internal (2) handle:
 * 1 removed, 0 not. */
int ymra_rm_unbind_handle(uint32_t caller, uint32_t module_id, uint32_t kind, uintptr_t handle);
/* kind 2: module-side handle -> internal handle; kind 1: internal ->
 * module-side; 0 when the caller has no such pair. The word is stored
 * through `word` when not null. */
uintptr_t ymra_rm_get_handle(uint32_t caller, uint32_t module_id, uint32_t kind,
                             uintptr_t handle, uintptr_t *word);
/* Number of pairs the caller holds under the module id (tests, teardown). */
uint32_t ymra_rm_bound_count(uint32_t caller, uint32_t module_id);

/* The router's handle-table lock: 0, -1 before the lock exists, -ENOENT
 * when the mutex call fails. */
int ymra_rm_lock(void);
int ymra_rm_unlock(void);

/* Application stopped: every handle bound under ids 0..36 is closed through
 * the module's release function (a nonzero answer is traced), the pairs are
 * dropped, the callback slots detached and the module leaves the loaded
 * list. Called by the module manager after a module's threads are gone. */
void ymra_rm_dispatcher_deinitHandle_priv(rtos_module_instance *instance);

/* ---- events into applications -------------------------------------------------- */
typedef struct ymra_rm_event {
  uintptr_t words[5];
  uintptr_t handler;               /* in the application's code */
  rtos_module_instance *instance;  /* the application */
} ymra_rm_event;

/* Hands the event to a callback slot, whose task passes it to the
 * application's callback thread. Nothing for a null record, a module that
 * is not loaded or a handler outside its code. It may wait for a free slot:
 * call it from a thread, not from an interrupt or a kernel timer's
 * expiry (post it through ymra_rm_service_post from there). */
void ymra_deliver_callback(const ymra_rm_event *event);

#define YMRA_RM_SLOTS_MAX 8u      /* slot semaphore: slots in use at a time */
#define YMRA_RM_PREPARED_SLOTS 3u /* "Qsupp%d" / "Tsupp%d" */
typedef struct ymra_rm_slot ymra_rm_slot;
/* A slot bound to the module, or null (no unit of the slot semaphore within
 * the time-out in ticks, RTOS_WAIT_FOREVER to wait, or no memory). */
ymra_rm_slot *ymra_rm_get_callback_slot(rtos_module_instance *instance, uint32_t timeout);
/* Dynamic slots allocated now, and the most seen at once. */
uint32_t ymra_rm_dynamic_slots(void);
uint32_t ymra_rm_dynamic_slots_peak(void);
/* Events handed to application callback threads / dropped since boot. */
uint32_t ymra_rm_events_delivered(void);
uint32_t ymra_rm_events_dropped(void);

/* ---- background tasks ------------------------------------------------------------ */
/* Creates the support objects ("rmSuppMtx", the slot semaphore,
 * "rmSuppQDelete", "rmSuppDelete", the three prepared slots, "rmReqSuppMtx",
 * "taskSupReq_Q", "taskSupRBack_Q", "TaskSuppReqInd") and the router's
 * handle-table lock. Once per boot; later calls do nothing. */
void ymra_rm_support_init(void);
/* "utilQ" / "utilTask": 1 running (also when it already ran), 0 failed. */
int ymra_rm_util_init(void);
/* "taskSrvQ" / "TaskSrvc": 1, 0 failed. */
int ymra_rm_service_init(void);

/* Utility kinds: the OS-layer object the utility task destroys. */
#define YMRA_UTIL_TASK 0u
#define YMRA_UTIL_SEM 1u
#define YMRA_UTIL_MTX 2u
#define YMRA_UTIL_TMR 3u
#define YMRA_UTIL_QUEUE 4u
#define YMRA_UTIL_HWTMR 5u
/* Posts a destroy request without time-out and clears *handle: 0 posted,
 * -1 for a kind above 5 or a null pointer, 1 when it could not be posted
 * (the handle is left as it was). */
int32_t ymra_rm_destroy_request(uint32_t kind, void **handle);
/* Posts function(arg1, arg2) to "TaskSrvc": 1 queued, 0 queue stayed full
 * within the time-out (ticks), -1 null function. */
int32_t ymra_rm_service_post(void (*fn)(uintptr_t, uintptr_t), uintptr_t arg1, uintptr_t arg2,
                             uint32_t timeout);

/* Queued calls: "TaskSuppReqInd" runs fn(h, w1, w2, w0) and answers its
 * result. One requester at a time ("rmReqSuppMtx"). 0 with *result set,
 * -1 before the support tasks exist or for a null function. */
typedef int32_t (*ymra_rm_support_fn)(uint16_t h, uintptr_t w1, uintptr_t w2, uintptr_t w0);
int32_t ymra_rm_queued_call(ymra_rm_support_fn fn, uint16_t h, uintptr_t w1, uintptr_t w2,
                            uintptr_t w0, int32_t *result);
/* The empty copy-back of a queued call: 0. */
int32_t ymra_rm_copyback_none(void);
/* The error group of the router's queued calls. */
#define YMRA_RM_ERROR_GROUP 0x30000u
/* Stores the group | code in the calling task's error word (the OS
 * layer's): 0, or 254 when the caller is no module-API task. */
int32_t ymra_rm_set_task_error(int32_t code);

/* Readiness word: component n (1..32) sets bit n - 1; the main task marks
 * component 2 once the support tasks exist. */
void ymra_rm_ready_mark(uint32_t component);
uint32_t ymra_rm_ready_word(void);

/* ---- registry by name ------------------------------------------------------------ */
/* The registry of a caller is addressed by its token. Insert records
 * {internal, module-side, word} at the front (front != 0) or at the end:
 * 1 added, 0 not (as ymra_rm_bind_handle_ex). Add is insert at the end,
 * remove is ymra_rm_unbind_handle (mode 1 module-side, 2 internal) and
 * lookup is ymra_rm_get_handle (mode 1 internal -> module-side, 2
 * module-side -> internal). */
int ymra_rm_registry_insert(uint32_t caller, uint32_t module_id, uintptr_t internal, uintptr_t module_side,
                            uintptr_t word, int front);
int ymra_rm_registry_add(uint32_t caller, uint32_t module_id, uintptr_t internal, uintptr_t module_side,
                         uintptr_t word);
int ymra_rm_registry_remove(uint32_t caller, uint32_t module_id, uint32_t mode, uintptr_t handle);
uintptr_t ymra_rm_registry_lookup(uint32_t caller, uint32_t module_id, uint32_t mode, uintptr_t handle,
                                  uintptr_t *word);

struct YMRA_HANDLE_LIST;
/* Under the list's lock: the first item the list's compare callback
 * matches with key (pointer identity without one). 1 and *item set, or 0
 * and *item null (also for a list that is not live); item may not be
 * null. */
int ymra_rm_find_and_get(struct YMRA_HANDLE_LIST *list, void *key, void **item);

/* ---- handle table of an application's service handles -------------------------- */
/* Handles a service created for an application and that need its own
 * release call when the application stops (the SSL contexts, configurations
 * and connections: kinds 0, 1, 2). Recorded per caller; released newest
 * first at teardown, before the bound handles are closed, through the
 * release function registered here ((handle, kind) -> 0, 11 null handle,
 * 15 unknown kind, 16 failure; a nonzero answer is traced). A service
 * records a handle either here or in the registry with a release
 * function, not both, and removes it when the application closes it. */
#define YMRA_RM_SSL_CTXT 0u
#define YMRA_RM_SSL_CONFIG 1u
#define YMRA_RM_SSL_CONNECTION 2u
typedef int32_t (*ymra_rm_handle_release_fn)(uintptr_t handle, uint32_t kind);
/* 0, or -1 for a null function or one already set. */
int32_t ymra_rm_register_handle_release(ymra_rm_handle_release_fn fn);
/* 1 recorded, 0 not (unknown caller, null handle, handle already recorded
 * for the caller, no memory). */
int rm_handle_table_add(uint32_t caller, uintptr_t handle, uint32_t kind);
/* 1 removed, 0 not recorded for the caller. */
int rm_handle_table_remove(uint32_t caller, uintptr_t handle);
uint32_t rm_handle_table_count(uint32_t caller);

/* ---- indications into applications ------------------------------------------------ */
/* An indication is a 32-byte header followed by a payload and a second
 * part (both optional), little-endian:
 *   0 u16 header size (32)   2 u8 kind (3)      3 u8 status
 *   4 u32 API module id      8 u16 event id    10 u16 payload size
 *  12 u16 second size       14 u16 reserved    16 u32 target (caller token)
 *  20 u32 sequence number   24 reserved (8 bytes, zero)
 * It reaches the application as a copy in a receive area the application
 * named for that module id (through the module's open request): an array
 * of records of record_bytes each, a record being a u32 busy word and the
 * indication. The router takes a record whose busy word is 0, copies the
 * indication into it, sets the busy word to 1 and hands the handler a
 * callback with the words {record address, module id, event id, indication
 * bytes, sequence number}; the application clears the busy word when it
 * is done with the record. */
#define YMRA_RM_IND_HEADER_BYTES 32u
#define YMRA_RM_IND_KIND 3u
#define YMRA_RM_IND_BUSY_BYTES 4u
#define YMRA_RM_IND_NO_TARGET 3 /* no such caller, or no handler for the module id */
/* deliver results besides 0 and 3: YMRA_RM_BAD_RECORD (header not of kind
 * 3, sizes too large for a record, the area no longer the caller's),
 * YMRA_RM_FAILURE (every record busy, no callback slot). */

/* Names the caller's indication handler (in its code) and receive area (in
 * its memory; records of record_bytes, a multiple of 4 and at least
 * 4 + 32) for a module id; a null handler removes it. 0, 3 unknown caller,
 * 4 a handler, area or shape the caller does not own, -1 a module id
 * beyond 36 or no memory. */
int32_t ymra_rm_set_indication_handler(uint32_t caller, uint32_t module_id, uintptr_t handler, void *area,
                                       uint32_t record_bytes, uint32_t records);
/* Fills the header: size, module id, event id, sizes; kind, status,
 * target and sequence cleared. */
void ymra_rm_set_indication_header(uint8_t header[YMRA_RM_IND_HEADER_BYTES], uint32_t module_id,
                                   uint16_t event_id, uint16_t payload_size, uint16_t second_size);
/* Marks the header as an indication (kind 3) for the caller token. */
void ymra_rm_set_indication_target(uint8_t header[YMRA_RM_IND_HEADER_BYTES], uint32_t app);
/* Delivers the indication with its payload and second part (null when the
 * size is 0): 0 handed to a callback slot, 3 no target, 4, 16. It may wait
 * for a callback slot: call it from a thread. */
int32_t ymra_rm_deliver_indication(uint8_t header[YMRA_RM_IND_HEADER_BYTES], const void *payload,
                                   const void *second);
/* Stores the sizes through the pointers when not null, builds the header
 * for the module id, event id and sizes, marks it for the application,
 * clears its status and delivers it: the result of the delivery. */
int32_t ymra_rm_send_indication(uint32_t module_id, uint16_t event_id, uint16_t *payload_size_out,
                                const void *payload, uint16_t payload_size, uint16_t *second_size_out,
                                const void *second, uint16_t second_size, uint32_t app);
/* Indications handed on / refused since boot. */
uint32_t ymra_rm_indications_sent(void);
uint32_t ymra_rm_indications_refused(void);

/* Module event as services forward it to the application that opened the
 * handle: a 20-byte payload {u64 module-side handle (pointer-sized here),
 * u32 event id, u32 response size, u32 response offset} with the response
 * record as the second part. The offset counts from the start of the
 * payload (20 when there is a response, 0 without), since the application
 * reads its own copy. */
#define YMRA_RM_EVENT_PACK_BYTES 20u
void ymra_rm_pack_event(uint8_t out[YMRA_RM_EVENT_PACK_BYTES], uintptr_t module_side, uint32_t event_id,
                        uint32_t response_size);
/* The callback forwarder of a service handle: maps the internal handle to
 * the caller's module-side handle under the module id, packs the event and
 * sends it as an indication of that module id with the event id. The
 * result of ymra_rm_send_indication, or 3 when the caller holds no such
 * handle. */
int32_t ymra_rm_forward_event(uint32_t caller, uint32_t module_id, uintptr_t internal, uint16_t event_id,
                              const void *response, uint16_t response_size);

/* ---- per-task answer queues ----------------------------------------------------------- */
/* Module-API tasks that wait for answers of the router each have a record
 * {task, number, queue}; records are grouped in entries by owner (0 the
 * firmware, else the caller token of the application), the entries in one
 * list. The queue "QsuppDyn<number>" is created on the first
 * ymra_dynq_get of the task and deleted with its record. */
typedef struct ymra_dynq_record {
  void *task; /* YMRA_OS_TASK_HANDLE */
  uint32_t owner;
  uint32_t number;
  void *queue; /* YMRA_OS_Q_HANDLE, null until first asked */
} ymra_dynq_record;
typedef struct ymra_dynq_entry ymra_dynq_entry;

/* Records a task under the owner: 1, 0 for a null task, a task already
 * recorded, or no memory. */
int ymra_dynq_attach(uint32_t owner, void *task);
/* Drops the task's record and deletes its queue: 1, 0 not recorded. */
int ymra_dynq_detach(void *task);
/* Drops every record of the owner (application teardown): how many. */
uint32_t ymra_dynq_release_owner(uint32_t owner);
uint32_t ymra_dynq_list_count(void);
/* Entry at the index, null beyond the count or from 32768. */
ymra_dynq_entry *ymra_dynq_list_get(uint32_t index);
void ymra_dynq_list_lock(void);
void ymra_dynq_list_unlock(void);
/* The calling task's record in the entry, null when none. */
ymra_dynq_record *ymra_dynq_find_own(ymra_dynq_entry *entry);
/* The calling task's queue of messages of msg_bytes (rounded up to whole
 * 32-bit words; two messages deep), created on first use: the queue
 * handle, or 0 when the caller has no record or the queue cannot be made. */
void *ymra_dynq_get(uint32_t msg_bytes);

#ifdef __cplusplus
}
#endif
#endif
