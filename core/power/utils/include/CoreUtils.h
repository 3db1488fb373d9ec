/*
 * Building blocks of the power code (the resource graph, the clock and the
 * sleep code): locks with one global lockless mode (`CoreMutex`), element
 * pools that grow in blocks and never shrink (`CorePool`), and work queues
 * whose items are handled on the kernel's work-loop routines
 * (`CoreObjectQueue`).
 *
 * Every broken precondition (a null pool, an item that cannot be wrapped,
 * an exhausted heap where the caller cannot go on) stops the system through
 * err_fatal with the module name ("CoreMutex", "CorePool",
 * "CoreObjectQueue").
 *
 * Locks: a pool has one lock of its own (kind 0), skipped while the
 * lockless mode is on. The work queues share two kernel mutexes that are
 * never skipped: the worker-list mutex (guards every queue's workers) and
 * the handler mutex (at most one item of any queue is handled at a time).
 *
 * Ownership: a posted item must come from the kernel heap (zelt_malloc);
 * the worker frees it after the handler has run.
 */
#ifndef CORE_UTILS_H
#define CORE_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- CoreMutex --------------------------------------------------------- */
#define CORE_MUTEX_KIND_OS 0u      /* a priority-inheritance kernel mutex */
#define CORE_MUTEX_KIND_NONE 1u    /* the one shared do-nothing lock */
#define CORE_MUTEX_KIND_OS_ALT 2u  /* made like kind 0 */
#define CORE_MUTEX_ATTR_UNSUPPORTED 0x2u

typedef struct CoreMutexOps {
  int (*lock)(void *impl);
  int (*try_lock)(void *impl); /* 0 taken, -7 busy, -4 null */
  int (*unlock)(void *impl);
  int (*destroy)(void *impl);
} CoreMutexOps;

typedef struct CoreMutex {
  void *impl;
  const CoreMutexOps *ops;
  uint8_t attributes;
} CoreMutex;

/* A new lock, or the shared handle for kind 1; null when the kernel mutex
 * cannot be made. */
CoreMutex *CoreMutex_Create(uint32_t kind, uint32_t attributes);
/* Null and the shared handle are ignored. */
void CoreMutex_Destroy(CoreMutex *m);
/* Take and release; both do nothing while the lockless mode is on. */
void Core_MutexLock(CoreMutex *m);
void Core_MutexUnlock(CoreMutex *m);
/* 0 taken (or lockless), -7 busy, -4 null. */
int Core_MutexTryLock(CoreMutex *m);
void CoreMutex_LocklessModeEnable(void);
void CoreMutex_LocklessModeDisable(void);
int CoreMutex_LocklessMode(void);

/* ---- CorePool ---------------------------------------------------------- */
typedef struct CorePoolConfig {
  uint32_t element_size;  /* at least 4 */
  uint32_t initial_count;
  uint32_t growth_count;  /* 0: the pool never grows */
} CorePoolConfig;

typedef struct CorePool {
  void *blocks;           /* each block starts with {next block, size} */
  uint32_t growth_bytes;  /* 0: never grows */
  uint32_t block_count;
  void *free_list;        /* through the first word of each free element */
  uint32_t element_size;
  uint32_t element_count;
  void *(*alloc)(uint32_t bytes);
  CoreMutex *lock;
} CorePool;

void CorePool_Init(CorePool *pool, const CorePoolConfig *config);
/* An element (not cleared), or null when the pool is empty and cannot grow. */
void *CorePool_Alloc(CorePool *pool);
void CorePool_Free(CorePool *pool, void *element);

/* ---- CoreObjectQueue --------------------------------------------------- */
#define CORE_QUEUE_WORKER_BATCH 10u

typedef struct CoreObjectQueue CoreObjectQueue;
/* handler(item): 0 on success (anything else is fatal). */
typedef int (*CoreObjectQueueHandler)(void *item);

void CoreObjectQueue_Create(CoreObjectQueue **out, CoreObjectQueueHandler handler);
/* 0, or -1 when the item could not be handed to a worker. */
int CoreObjectQueue_Post(CoreObjectQueue *q, void *item);
/* Worker counters: ever created, now, free, destroyed. */
void CoreObjectQueue_Counts(const CoreObjectQueue *q, uint32_t out[4]);

/* ---- CoreEventNotification: prioritised subscriber lists per event id --- */
typedef void (*CoreEventCallback)(uint32_t event_id, void *data, void *context);
typedef struct CoreEventNotification CoreEventNotification;
/* ids 0..count-1, one subscriber record per list (no growth); null for 0
 * ids or no memory. */
CoreEventNotification *CoreEventNotification_Init(CoreEventNotification *unused, uint32_t count);
/* 1 when added at the front of that id's list of that priority (so the
 * latest of a priority is called first); 0 for a null object or callback,
 * priority 3 or more, an unknown id, the pair already listed, or no
 * record left. */
int CoreEventNotification_Register(CoreEventNotification *o, uint32_t id, CoreEventCallback cb, uint32_t priority,
                                   void *context);
/* Calls the id's subscribers, priorities 0, 1, 2 in turn, under the
 * object's mutex: how many were called (0 for an unknown id). */
uint32_t CoreEventNotification_Notify(CoreEventNotification *o, uint32_t id, void *data);

/* ---- CoreConfig: a read function as the object's first word ------------- */
typedef struct CoreConfig {
  int (*read)(struct CoreConfig *config, const char *section, const char *key, uint32_t *out);
} CoreConfig;
/* On a successful read stores whether the value is non-zero; else leaves
 * *out alone. A null config is fatal. */
void CoreConfig_GetBool(CoreConfig *config, const char *section, const char *key, uint32_t *out);

/* ---- thread priorities (Core priorities run upwards, 255 highest) ------ */
void CoreThread_SetPriority(void *thread, uint32_t core_priority);
uint32_t CoreThread_GetPriority(void);

#ifdef __cplusplus
}
#endif
#endif
