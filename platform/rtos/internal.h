// Private state of the real-time kernel and the links between its files.
//
// The simulated CPU. Every kernel thread is a host thread, plus one idle
// context: the host thread inside rtos_kernel_run. Exactly one context holds
// the CPU (K.cpu). Kernel objects, the ready lists, the timer wheel and all
// other kernel state are touched only by the context that holds the CPU, so
// they need no lock of their own: holding the CPU *is* the kernel lock, as
// on a single core. K.lock (a host mutex) guards the idle context's side of
// the hand-over (K.cpu towards it, K.wake and the condition variable it
// waits on); a thread's context parks on its own turn word (Host::turn).
//
// Host CPU: every context runs on one host CPU, the one the thread that
// starts the kernel runs on at that moment (the host placed the process
// there by its own load balance). A hand-over is then a switch on that CPU:
// handing the CPU to a thread parked on another host CPU costs a wake-up of
// that CPU (an interrupt between processors, which a virtual host delivers
// late), and start-up and the data path hand over thousands of times.
// Device models' host threads are not kernel contexts and run anywhere
// (hw/host_thread.h undoes the placement a thread started from a kernel
// thread would inherit).
//
// Lock order: K.lock is a leaf. Nothing is called out of the kernel (hooks,
// handlers, hw_*) while it is held.
//
// Ownership: control blocks are the caller's. The kernel allocates one Host
// per thread in rtos_thread_create and frees it in rtos_thread_delete after
// joining the host thread. Hosts still alive when the kernel stops are kept
// for the rest of the process in K.zombies (their host threads stay parked
// on their condition variables), and K itself is never destroyed, so no
// condition variable is torn down under a waiter.
#ifndef RTOS_INTERNAL_H
#define RTOS_INTERNAL_H

#include <pthread.h>
#include <sched.h>
#include <setjmp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hw/hw.h"
#include "rtos/rtos.h"

namespace rtos_internal {

constexpr uint32_t kThreadId = 0x54485244;     // "THRD"
constexpr uint32_t kMutexId = 0x4D555458;      // "MUTX"
constexpr uint32_t kSemaphoreId = 0x53454D41;  // "SEMA"
constexpr uint32_t kQueueId = 0x51554555;      // "QUEU"
constexpr uint32_t kEventsId = 0x45564E54;     // "EVNT"
constexpr uint32_t kBytePoolId = RTOS_BYTE_POOL_ID;
constexpr uint32_t kBlockPoolId = 0x424C4F43;  // "BLOC"
constexpr uint32_t kTimerId = RTOS_TIMER_ID;

constexpr uint64_t kTickCounterTicks = hw::kCounterTicksPerKernelTick;
constexpr uint32_t kPriorityWords = RTOS_MAX_PRIORITIES / 32;

// One context that can hold the CPU.
struct Ctx {
  std::condition_variable cv;
  uint32_t posture = RTOS_INT_ENABLE;  // saved while another context runs
  rtos_thread *thread = nullptr;       // null for the idle context
};

// The host side of a kernel thread. A parked thread waits on its own turn
// word (a host futex), not on the condition variable: a hand-over between
// two threads is then one store of K.cpu, one bump of the word and one
// wake, with no host mutex for the woken thread to queue on again.
struct Host : Ctx {
  pthread_t th{};
  bool started = false;  // pthread created (joinable)
  std::atomic<bool> killed{false};  // terminated while parked
  std::atomic<uint32_t> turn{0};    // bumped by unpark_host
  bool exited = false;   // the host thread is leaving; never parks again
  sigjmp_buf env;        // the trampoline's exit point
  rtos_timer_internal timer{};  // sleep and wait timeouts
  rtos_thread **wait_list = nullptr;  // suspension list the thread waits in
  uint32_t *wait_count = nullptr;
  rtos_status timeout_status = RTOS_SUCCESS;
  bool preempted = false;  // on K.preempted (see scheduler.cpp)
};

inline Host *host_of(rtos_thread *t) { return reinterpret_cast<Host *>(t->host); }

// Parks the calling thread's context h until K.cpu names it or it is
// killed; unpark_host wakes it to look again (after K.cpu or killed was
// set).
void park_host(Host *h);
void unpark_host(Host *h);

struct IsrEntry {
  rtos_isr isr = nullptr;
  uintptr_t arg = 0;
};

struct TraceState {
  uint8_t *buffer = nullptr;
  uint32_t size = 0;
  uint32_t registry_entries = 0;
  uint32_t records_start = 0;  // byte offset of the record area
  uint32_t write = 0;          // byte offset of the next record
  uint32_t filter = 0xFFFFFFFFu;
  void (*full)(void *) = nullptr;
};

struct Kernel {
  std::mutex lock;
  Ctx idle;
  std::atomic<Ctx *> cpu{nullptr};
  // The host CPU every context of the simulated core runs on (chosen when
  // the kernel starts; pinned false when the host could not say).
  cpu_set_t host_cpu{};
  bool host_cpu_pinned = false;
  // Set under K.lock: an interrupt or a stop arrived for the idle context
  // (read without it while the idle context watches before it sleeps).
  std::atomic<bool> wake{false};
  // K.lock: the idle context waits in its loop for work (not parked in a
  // hand-over), so a wake must notify it.
  bool idle_waiting = false;
  // K.lock: a thread holding the CPU in a masked wait for an interrupt
  // waits on its own host thread (scheduler.cpp, wfi_in_place).
  bool wfi_waiting = false;
  std::condition_variable wfi_cv;

  // Run state.
  bool started = false;       // scheduling has begun
  bool initializing = true;   // define() is running (or the kernel is not running)
  std::atomic<bool> stop{false};
  int stop_code = 0;
  bool virtual_time = false;
  bool builtin_tick = false;
  uint64_t next_builtin_tick = 0;
  std::atomic<int> device_busy{0};
  uint32_t quick_points = 0;  // sched_point_quick calls since the last full point

  // CPU state.
  rtos_thread *current = nullptr;
  uint32_t posture = RTOS_INT_ENABLE;
  uint32_t nesting = 0;
  bool in_hook = false;

  // Ready lists: circular FIFO per priority, and a map of non-empty ones.
  rtos_thread *ready[RTOS_MAX_PRIORITIES] = {};
  uint32_t ready_map[kPriorityWords] = {};
  // Threads preempted while running under a preemption threshold below
  // their priority, most recent last.
  std::vector<rtos_thread *> preempted;

  // Timers.
  rtos_timer_internal *wheel[RTOS_TIMER_WHEEL_SLOTS] = {};
  uint32_t current_slot = 0;
  rtos_timer_internal *expired = nullptr;
  std::atomic<uint32_t> ticks{0};
  rtos_thread timer_thread{};

  // Threads in rtos_cpu_wait_for_interrupt.
  rtos_thread *wfi_list = nullptr;
  uint32_t wfi_count = 0;

  std::array<IsrEntry, HW_IRQ_LINES> isrs{};
  void (*switch_hook)(rtos_thread *, rtos_thread *) = nullptr;
  void (*exit_hook)(rtos_thread *, uint32_t) = nullptr;

  // Created objects, for duplicate checks and the trace registry.
  rtos_thread *threads = nullptr;
  rtos_mutex *mutexes = nullptr;
  rtos_semaphore *semaphores = nullptr;
  rtos_queue *queues = nullptr;
  rtos_event_flags *event_flags = nullptr;
  rtos_byte_pool *byte_pools = nullptr;
  rtos_block_pool *block_pools = nullptr;
  rtos_timer *timers = nullptr;

  TraceState trace;

  std::vector<Host *> hosts;    // every Host of the current run
  std::vector<Host *> zombies;  // Hosts of earlier runs, parked for good
};

extern Kernel &K;
extern thread_local Ctx *tl_ctx;

// Who is calling a kernel service.
enum class Caller {
  Outside,  // a host thread that does not hold the CPU: refused
  Init,     // define() of rtos_kernel_run
  Isr,      // an interrupt handler, a hook, or the idle context
  Thread,   // a kernel thread at nesting 0
};
Caller caller();
inline bool on_cpu() { return tl_ctx && K.cpu.load(std::memory_order_relaxed) == tl_ctx; }

// ---- scheduler.cpp ----
void ready_insert(rtos_thread *t, bool at_head);
void ready_remove(rtos_thread *t);
void make_ready(rtos_thread *t);  // state READY at the tail of its priority
// Scheduling point of a kernel thread: takes pending interrupts when the
// posture allows, then gives the CPU to a more urgent thread (or any ready
// one when the caller is no longer ready). Returns when the caller holds the
// CPU and is ready again. No effect outside a kernel thread at nesting 0.
void sched_point();
// A scheduling point of a kernel call that made no thread ready and changed
// no priority (an uncontended mutex get or put, tens of them per packet on
// a data path): interrupts raised meanwhile are taken at once, as at every
// scheduling point, but the timer frames' deadlines are polled only at
// every kQuickPointsPerPoll-th such call (a clock read each).
void sched_point_quick();
// Moves the running thread behind its equals and lets the next one run.
void yield_current();
// Ends the calling thread (COMPLETED or TERMINATED); the CPU goes on and the
// call returns on the dying host thread, which must not touch kernel state.
void exit_current(uint32_t state);
void preempted_forget(rtos_thread *t);
void wfi_wake_all();

// ---- wait.cpp ----
// Suspension lists: circular, doubly linked through susp_next/susp_prev.
void susp_append(rtos_thread **list, rtos_thread *t);
void susp_remove(rtos_thread **list, rtos_thread *t);
void susp_to_front(rtos_thread **list, rtos_thread *t);
rtos_thread *susp_most_urgent(rtos_thread *list);
// Blocks the calling kernel thread (state, object, list may be null) for at
// most wait ticks; returns the status given by its waker, or timeout_status.
rtos_status wait_on(uint32_t state, void *object, rtos_thread **list, uint32_t *count,
                    uint32_t wait, rtos_status timeout_status);
// Ends the wait of t with status (removes it from its list and timer).
void wake(rtos_thread *t, rtos_status status);
// Unlinks t from its wait without readying it (terminate).
void abandon_wait(rtos_thread *t);
// Wakes every waiter of a list with status (object deleted).
void wake_all(rtos_thread **list, uint32_t *count, rtos_status status);
bool is_waiting_state(uint32_t state);
void timeout_expired(uintptr_t thread);

// ---- mutex.cpp ----
void recompute_priority(rtos_thread *t);
void set_priority(rtos_thread *t, uint32_t p);
void release_owned_mutexes(rtos_thread *t);

// ---- pools.cpp ----
void byte_pools_carry();

// ---- timer.cpp ----
void timers_reset();
void timer_thread_create();
bool is_timeout_timer(const rtos_timer_internal *ti);

// ---- trace.cpp ----
enum TraceKind : uint32_t {
  kTraceThread = RTOS_TRACE_OBJ_THREAD,
  kTraceTimer = RTOS_TRACE_OBJ_TIMER,
  kTraceQueue = RTOS_TRACE_OBJ_QUEUE,
  kTraceSemaphore = RTOS_TRACE_OBJ_SEMAPHORE,
  kTraceEventFlags = RTOS_TRACE_OBJ_EVENT_FLAGS,
  kTraceBlockPool = RTOS_TRACE_OBJ_BLOCK_POOL,
  kTraceBytePool = RTOS_TRACE_OBJ_BYTE_POOL,
  kTraceMutex = RTOS_TRACE_OBJ_MUTEX,
};
void trace_created(uint32_t kind, const void *object, const char *name);
void trace_deleted(const void *object);
void trace_reset();
// Synchronisation objects in static storage made in this run (kept apart
// so the stop can leave them free: see quiesce_objects).
void note_static_object(rtos_mutex *m);
void note_static_object(rtos_semaphore *s);
void note_static_object(rtos_event_flags *g);
void note_static_object(rtos_queue *q);
// In the static storage of the program or of one of its libraries.
bool in_static_storage(const void *o);

// Created lists: circular, doubly linked through created_next/created_prev.
template <typename T>
void created_add(T *&head, T *o) {
  if (!head) {
    o->created_next = o->created_prev = o;
    head = o;
  } else {
    o->created_prev = head->created_prev;
    o->created_next = head;
    head->created_prev->created_next = o;
    head->created_prev = o;
  }
}
// An object made in an earlier run and kept in static storage is in no
// list of this run (null links): removing it leaves the list alone.
template <typename T>
void created_remove(T *&head, T *o) {
  if (!o->created_next) return;
  if (o->created_next == o) {
    head = nullptr;
  } else {
    o->created_prev->created_next = o->created_next;
    o->created_next->created_prev = o->created_prev;
    if (head == o) head = o->created_next;
  }
  o->created_next = o->created_prev = nullptr;
}
template <typename T>
bool created_contains(T *head, const T *o) {
  if (!head) return false;
  T *p = head;
  do {
    if (p == o) return true;
    p = p->created_next;
  } while (p != head);
  return false;
}
// Services check the marker only (one compare per call); create checks the
// created list too, so stale memory carrying a marker is not taken as live.
template <typename T>
bool valid_object(const T *o, uint32_t id) {
  return o && o->id == id;
}
template <typename T>
bool already_created(T *head, const T *o) {
  return o->id != 0 && created_contains(head, o);
}

}  // namespace rtos_internal

#endif
