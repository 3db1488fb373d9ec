/*
 * Kernel layer: the interface through which every service uses the
 * real-time kernel. Calls return 0 for success and the negative codes below;
 * calls documented as returning the kernel status return the kernel's
 * status unchanged (0 is success). Times are 64-bit ticks of the 19.2 MHz
 * counter, converted to 10 ms kernel ticks rounding half up; a low word of
 * 0xFFFFFFFF with a high word of 0 waits for ever.
 */
#ifndef ZELT_H
#define ZELT_H

#include <stddef.h>
#include <stdint.h>

#include "rtos/rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZELT_EOK = 0,
  ZELT_EFAILED = -1,   /* failed query */
  ZELT_ENOMEM = -3,
  ZELT_EINVALID = -4,
  ZELT_ETIMEOUT = -5,  /* timeout or not available */
  ZELT_EFATAL = -7,    /* kernel call failed */
  ZELT_ENOKEY = -10,
  ZELT_EKEYUNUSED = -11,
  ZELT_EJOIN = -12,
};

#define ZELT_TICKS_PER_KERNEL_TICK ((uint32_t)HW_COUNTER_TICKS_PER_KERNEL_TICK)   /* 10 ms of the counter */
#define ZELT_TIME_FOREVER 0xFFFFFFFFull       /* low word all-ones, high word 0 */

/* Bit 31 of a kernel tick count: a wake-up that sleep must not defer. */
#define ZELT_NONDEFERRABLE_BIT 0x80000000u

/* Kernel ticks for a counter-tick timeout (round half up, low word only);
 * RTOS_WAIT_FOREVER for the forever value. */
uint32_t zelt_timetick_to_kernel_ticks(uint64_t counter_ticks);
/* The same with ZELT_NONDEFERRABLE_BIT set (forever stays forever). */
uint32_t zelt_timetick_to_kernel_ticks_nondeferrable(uint64_t counter_ticks);

/* ---- threads ----------------------------------------------------------- */
#define ZELT_THREAD_NAME_SIZE 20

typedef struct zelt_thread_attr_t {
  char name[ZELT_THREAD_NAME_SIZE];
  uint32_t priority;
  uint32_t stack_size;
  uintptr_t stack_addr; /* written by zelt_thread_create */
} zelt_thread_attr_t;

/* Thread object; the handle of a thread of this layer. The kernel control
 * block comes first so a kernel thread pointer is the handle. */
typedef struct zelt_thread_obj {
  rtos_thread tcb;
  void (*entry)(void *);
  void *arg;
  char name[ZELT_THREAD_NAME_SIZE];
  rtos_thread *joiner;
  void (*exit_cb)(struct zelt_thread_obj *t, int code);
  void *stack; /* the stack block this layer allocated, freed by the reaper */
} zelt_thread_obj;
typedef zelt_thread_obj *zelt_thread_t;

void zelt_thread_attr_init(zelt_thread_attr_t *a);
void zelt_thread_attr_set_name(zelt_thread_attr_t *a, const char *name);
void zelt_thread_attr_set_priority(zelt_thread_attr_t *a, uint32_t priority);
void zelt_thread_attr_set_stack_size(zelt_thread_attr_t *a, uint32_t size);
int zelt_thread_create(zelt_thread_t *handle, zelt_thread_attr_t *attr,
                       void (*entry)(void *), void *arg);
void zelt_thread_exit(void) __attribute__((noreturn));
int thread_exit_current(int status);
int zelt_thread_stop(zelt_thread_t t);
zelt_thread_t zelt_thread_get_id(void);
int zelt_thread_get_priority(zelt_thread_t t);
int zelt_thread_get_current_priority(void);
int zelt_thread_set_priority(zelt_thread_t t, uint32_t priority);
int zelt_thread_get_name(char *buf, size_t size);
int zelt_thread_suspend(zelt_thread_t t);
int zelt_thread_resume(zelt_thread_t t);
/* -12 also when the caller is not a thread of this layer (nothing could
 * wake it) or is the target itself. */
int zelt_thread_join(zelt_thread_t t, int *status);
void zelt_sleep(uint32_t kernel_ticks);
void zelt_sleep_timetick(uint64_t counter_ticks);
void zelt_sleep_timetick_nondeferrable(uint64_t counter_ticks);
/* Reaps the exited list (called by Idle): deletes each kernel thread and
 * frees stack, object and node. */
void zelt_thread_reap_exited(void);
/* Number of threads on the active list (tests, status). */
uint32_t zelt_thread_active_count(void);
/* Creates the key-table mutex and clears the thread lists (zelt_init). */
void zelt_thread_layer_init(void);
/* Thread-switch accounting; zelt_thread_layer_init installs it as the
 * kernel's thread-switch hook. */
void zelt_thread_switch_hook(rtos_thread *out, rtos_thread *in);
/* Time source of the run-time accounting (64-bit counter ticks); the
 * hardware counter by default, null turns the accounting off. */
void zelt_thread_set_time_source(uint64_t (*now)(void));
/* Starts a thread's run-time accounting afresh: switch-in time now, total 0. */
void zelt_thread_runtime_reset(rtos_thread *t);

/* ---- thread-local storage ---------------------------------------------- */
#define ZELT_TLS_KEYS 16
typedef int zelt_tls_key_t;
int zelt_tls_create_key(zelt_tls_key_t *key, void (*destructor)(void *));
int zelt_tls_delete_key(zelt_tls_key_t key);
int zelt_tls_set_specific(zelt_tls_key_t key, void *value);
/* Null for a bad key or outside a thread. */
void *zelt_tls_get_specific(zelt_tls_key_t key);
/* The calling thread's storage word of a key itself, in its thread record
 * (null for a bad key or outside a thread): a value of up to a word kept
 * there goes with the thread, so nothing has to be freed when it ends (the
 * kernel layer runs no destructor). */
uintptr_t *zelt_tls_slot(zelt_tls_key_t key);

/* ---- mutexes ------------------------------------------------------------- */
/* 64 bytes on the chip; here it holds the kernel mutex, which is larger on a
 * 64-bit host. Caller-owned, must not move while in use. */
typedef struct zelt_mutex_t {
  rtos_mutex m;
} zelt_mutex_t;
int zelt_pimutex_init(zelt_mutex_t *m);
int zelt_pimutex_lock(zelt_mutex_t *m);
int zelt_pimutex_lock_timed(zelt_mutex_t *m, uint64_t timeout);
int zelt_pimutex_lock_timed_ext(zelt_mutex_t *m, uint64_t timeout);
int zelt_pimutex_unlock(zelt_mutex_t *m);
int zelt_pimutex_destroy(zelt_mutex_t *m);

/* ---- signals (32 event bits) ------------------------------------------- */
typedef struct zelt_signal_t {
  rtos_event_flags g;
} zelt_signal_t;
#define ZELT_SIGNAL_ANY 1u
#define ZELT_SIGNAL_ALL 2u
#define ZELT_SIGNAL_CLEAR 4u
int zelt_signal_init(zelt_signal_t *s);
int zelt_signal_destroy(zelt_signal_t *s);
int zelt_signal_set(zelt_signal_t *s, uint32_t mask);
int zelt_signal_clear(zelt_signal_t *s, uint32_t mask);
uint32_t zelt_signal_get(zelt_signal_t *s);
uint32_t zelt_signal_wait(zelt_signal_t *s, uint32_t mask, uint32_t options);
int zelt_signal_wait_timed(zelt_signal_t *s, uint32_t mask, uint32_t options, uint32_t *bits,
                           uint64_t timeout);
int zelt_signal_wait_timed_ext(zelt_signal_t *s, uint32_t mask, uint32_t options,
                               uint32_t *bits, uint64_t timeout);

/* ---- kernel state --------------------------------------------------------- */
int zelt_in_isr_context(void);
int zelt_irq_masked(void);

/* ---- semaphores, pipes, spinlocks ---------------------------------------- */
typedef struct zelt_sem_t {
  rtos_semaphore s;
  uint32_t created;
} zelt_sem_t;
int zelt_sem_init(zelt_sem_t *s);
int zelt_sem_wait_mutex(zelt_sem_t *s, zelt_mutex_t *m);
/* Releases the semaphore once, waking the most urgent waiter first. */
int zelt_sem_signal(zelt_sem_t *s);
int zelt_sem_release(zelt_sem_t *s); /* same as zelt_sem_signal */
int zelt_sem_destroy(zelt_sem_t *s);
typedef struct zelt_sem_mutex_t {
  zelt_sem_t sem;
  zelt_mutex_t mutex;
} zelt_sem_mutex_t;
int zelt_sem_signal_mutex(zelt_sem_mutex_t *sm);

/* Condition variables over a counting semaphore (zelt_sem_init makes one;
 * the owner embeds it). The caller holds the mutex while it tests its
 * predicate and waits; a signal or broadcast with nobody waiting changes
 * nothing. Results: 0; -4 for a null or uninitialised condition (or a null
 * mutex); -7 on a kernel error or timeout. A wait that fails returns
 * without the mutex.
 *  - zelt_cond_wait: no time limit.
 *  - zelt_cond_wait_timed(_ext): timeout in 19.2 MHz ticks (0xFFFFFFFF: no
 *    limit), rounded to 10 ms kernel ticks half up (95,999 ticks wait 0
 *    kernel ticks, 96,000 one); _ext waits non-deferrably.
 *  - zelt_cond_signal wakes the most urgent waiter; zelt_cond_broadcast
 *    every thread that waits when it is called.
 *  - zelt_cond_destroy clears the initialised flag, then deletes. */
typedef zelt_sem_t zelt_cond;
int zelt_cond_wait(zelt_cond *c, zelt_mutex_t *m);
int zelt_cond_wait_timed(zelt_cond *c, zelt_mutex_t *m, uint32_t timeout);
int zelt_cond_wait_timed_ext(zelt_cond *c, zelt_mutex_t *m, uint32_t timeout);
/* The same with a 64-bit tick count, for waits of 224 s and more (the
 * 32-bit form stops at about 223 s); no forever value; at most about 248 days. */
int zelt_cond_wait_timed64(zelt_cond *c, zelt_mutex_t *m, uint64_t timeout);
int zelt_cond_signal(zelt_cond *c);
int zelt_cond_broadcast(zelt_cond *c);
int zelt_cond_destroy(zelt_cond *c);

/* Pipe elements are 4 to 256 bytes; a size that is not a whole number of
 * words is carried in whole words and copied in and out at its exact size. */
#define ZELT_PIPE_MIN_ELEMENT 4u
#define ZELT_PIPE_MAX_ELEMENT 256u
typedef struct zelt_pipe_attr_t {
  uint32_t elements;
  uint32_t element_size;
} zelt_pipe_attr_t;
typedef struct zelt_pipe_obj *zelt_pipe_t;
void zelt_pipe_attr_init(zelt_pipe_attr_t *a);
void zelt_pipe_attr_set_elements(zelt_pipe_attr_t *a, uint32_t n);
void zelt_pipe_attr_set_element_size(zelt_pipe_attr_t *a, uint32_t bytes);
int zelt_pipe_create(zelt_pipe_t *pipe, const zelt_pipe_attr_t *a);
void zelt_pipe_delete(zelt_pipe_t pipe);
int zelt_pipe_send(zelt_pipe_t pipe, const void *element);
int zelt_pipe_send_timed(zelt_pipe_t pipe, const void *element, uint64_t timeout);
int zelt_pipe_send_timed_ext(zelt_pipe_t pipe, const void *element, uint64_t timeout);
int zelt_pipe_try_send(zelt_pipe_t pipe, const void *element);
int zelt_pipe_receive(zelt_pipe_t pipe, void *buffer);
int zelt_pipe_receive_timed(zelt_pipe_t pipe, void *buffer, uint64_t timeout);
int zelt_pipe_receive_timed_ext(zelt_pipe_t pipe, void *buffer, uint64_t timeout);
int zelt_pipe_try_receive(zelt_pipe_t pipe, void *buffer);
int zelt_pipe_flush(zelt_pipe_t pipe);

typedef struct zelt_spinlock_driver {
  uint32_t count;
  void (*lock)(uint32_t index);
  void (*release)(uint32_t index);
  int (*held)(uint32_t index);
} zelt_spinlock_driver;
/* Installs (copies) the driver table; the shared-memory code calls it once. */
void zelt_spinlock_set_driver(const zelt_spinlock_driver *d);
void spin_lock(uint32_t index);
void spin_unlock(uint32_t index);

/* ---- atomics --------------------------------------------------------------- */
uint32_t zelt_atomic_inc_return(volatile uint32_t *w);
uint32_t zelt_atomic_dec_return(volatile uint32_t *w);
void zelt_atomic_inc(volatile uint32_t *w);
void zelt_atomic_dec(volatile uint32_t *w);
int zelt_atomic_compare_and_set(volatile uint32_t *w, uint32_t expected, uint32_t value);
uint32_t zelt_atomic_set(volatile uint32_t *w, uint32_t value);

/* ---- shared checksums and bounded copy ---------------------------------- */
uint16_t crc_16_l_calc(const uint8_t *data, uint32_t bits);
uint16_t crc_16_l_step(uint16_t prev, const void *data, uint32_t bytes);
uint32_t crc_30_calc(const uint8_t *data, uint32_t bits);
uint32_t crc_32_calc(const uint8_t *data, uint32_t bits, uint32_t seed);
size_t memscpy(void *dst, size_t dst_size, const void *src, size_t src_size);
/* Clears n bytes at p, writing only where they do not read as zero already:
 * memory that is still as the power-on left it is not dirtied. */
void zelt_mem_clear(void *p, size_t n);
typedef struct md5_ctx {
  uint32_t state[4];
  uint64_t bits;
  uint8_t block[64];
} md5_ctx;
void md5_init(md5_ctx *c);
void md5_update(md5_ctx *c, const void *data, size_t len);
void md5_final(uint8_t digest[16], md5_ctx *c);
/* SHA-256 (FIPS 180-4): the eight state words, the message length in bits,
 * the block buffer (104 bytes); final writes the digest, most significant
 * byte of each word first, and clears the context. */
typedef struct sha256_ctx {
  uint32_t state[8];
  uint64_t bits;
  uint8_t block[64];
} sha256_ctx;
void sha256_init(sha256_ctx *c);
void sha256_update(sha256_ctx *c, const void *data, size_t len);
void sha256_final(uint8_t digest[32], sha256_ctx *c);
uint16_t swap16(uint16_t v);
int return_zero_stub(void);

#ifdef __cplusplus
}

/* How the one lock guard below takes and releases each kind of kernel lock:
 * the kernel-layer mutex (which the OS wrappers use too) and the kernel's own
 * mutex, for the few places below the kernel layer. */
template <typename Mutex>
struct zelt_lock_kind;
template <>
struct zelt_lock_kind<zelt_mutex_t> {
  static bool lock(zelt_mutex_t *m) { return zelt_pimutex_lock(m) == 0; }
  static void unlock(zelt_mutex_t *m) { zelt_pimutex_unlock(m); }
};
template <>
struct zelt_lock_kind<rtos_mutex> {
  static bool lock(rtos_mutex *m) { return rtos_mutex_get(m, RTOS_WAIT_FOREVER) == RTOS_SUCCESS; }
  static void unlock(rtos_mutex *m) { rtos_mutex_put(m); }
};

/* Holds a kernel lock for the scope of the object (C++ callers): the one lock
 * guard of the firmware. `take` false leaves the lock alone (a lock that does
 * not exist yet, or a caller that runs alone); the lock is released only when
 * it was taken, at the end of the scope or at an earlier unlock(). */
template <typename Mutex>
class zelt_lock_guard {
 public:
  explicit zelt_lock_guard(Mutex *m, bool take = true) : m_(take && zelt_lock_kind<Mutex>::lock(m) ? m : nullptr) {}
  explicit zelt_lock_guard(Mutex &m, bool take = true) : zelt_lock_guard(&m, take) {}
  ~zelt_lock_guard() { unlock(); }
  void unlock() {
    if (m_ != nullptr) zelt_lock_kind<Mutex>::unlock(m_);
    m_ = nullptr;
  }
  bool held() const { return m_ != nullptr; }
  zelt_lock_guard(const zelt_lock_guard &) = delete;
  zelt_lock_guard &operator=(const zelt_lock_guard &) = delete;

 private:
  Mutex *m_;
};
using zelt_pimutex_guard = zelt_lock_guard<zelt_mutex_t>;
using zelt_rtos_mutex_guard = zelt_lock_guard<rtos_mutex>;

extern "C" uint32_t zelt_cold_start_count(void);
/* A priority-inheritance mutex made on first use by whichever thread comes
 * first (interrupts masked around the creation), for a service with no
 * start-up entry of its own to make it. Static storage only: never
 * destroyed. It belongs to one boot: the first use after a cold start makes
 * it afresh, so a lock a thread of the last boot held at power-off (that
 * thread never runs again) does not wedge the next boot. */
class zelt_lazy_pimutex {
 public:
  zelt_mutex_t *get() {
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    const uint32_t boot = zelt_cold_start_count();
    if (!ready_ || boot_ != boot) {
      // Outside the kernel (a host or test thread) the creation fails: the
      // next use tries again rather than taking an unmade mutex for made.
      m_ = zelt_mutex_t{};
      ready_ = zelt_pimutex_init(&m_) == 0;
      boot_ = boot;
    }
    rtos_interrupt_control(prev);
    return &m_;
  }

 private:
  zelt_mutex_t m_{};
  bool ready_ = false;
  uint32_t boot_ = 0;
};
#endif
#endif
