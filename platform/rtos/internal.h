// Private state of the real-time kernel and the links between its files.
//
// The simulated CPU. Every kernel thread is a context of its own (a stack
// and the registers saved on it), plus one idle context: the host thread
// inside rtos_kernel_run, on its own stack. All of them run on that one host
// thread, and exactly one holds the CPU (K.cpu); a hand-over saves the
// running context's registers on its stack and loads the next one's
// (context.cpp), a few nanoseconds where a switch between host threads
// costs the host's scheduler microseconds. Kernel objects, the ready lists,
// the timer wheel and all other kernel state are touched only by the
// context that holds the CPU, so they need no lock of their own: holding
// the CPU *is* the kernel lock, as on a single core. K.lock (a host mutex)
// guards what outside host threads tell the idle context (K.wake and the
// condition variables it and a masked wait sleep on).
//
// Host CPU: the core's host thread runs on one host CPU, the one kept for
// the core (hw_host_core_cpu) or the one it runs on when the kernel starts.
// Device models' host threads are not kernel contexts and run anywhere
// (hw/host_thread.h undoes the placement a thread started from the core's
// host thread would inherit).
//
// Host thread storage: every kernel thread sees the core host thread's
// thread_local variables, so a value that must follow a kernel thread
// through its waits is a thread word (rtos_thread_word), which a hand-over
// switches with the context.
//
// Lock order: K.lock is a leaf. Nothing is called out of the kernel (hooks,
// handlers, hw_*) while it is held.
//
// Ownership: control blocks are the caller's. The kernel allocates one Host
// and its stack per thread in rtos_thread_create and frees them in
// rtos_thread_delete. Hosts still alive when the kernel stops are kept for
// the rest of the process in K.zombies with their stacks (an outside host
// thread may still read an object on one), and K itself is never destroyed.
#ifndef RTOS_INTERNAL_H
#define RTOS_INTERNAL_H

#include <pthread.h>
#include <sched.h>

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
  uint32_t posture = RTOS_INT_ENABLE;  // saved while another context runs
  rtos_thread *thread = nullptr;       // null for the idle context
  void *sp = nullptr;                  // saved stack pointer while another context runs
  uintptr_t words[RTOS_THREAD_WORDS] = {};  // its thread words
  // Its stack's usable bytes, for AddressSanitizer's view of the switch
  // (the idle context's are learnt at its first switch).
  const void *stack_lo = nullptr;
  size_t stack_bytes = 0;
  void *fake_stack = nullptr;  // AddressSanitizer's, while switched out
};

// The host side of a kernel thread: its context, its stack and its waits.
struct Host : Ctx {
  void *map = nullptr;  // the stack's mapping, guard page lowest
  size_t map_bytes = 0;
  rtos_timer_internal timer{};  // sleep and wait timeouts
  rtos_thread **wait_list = nullptr;  // suspension list the thread waits in
  uint32_t *wait_count = nullptr;
  rtos_status timeout_status = RTOS_SUCCESS;
  bool preempted = false;  // on K.preempted (see scheduler.cpp)
};

inline Host *host_of(rtos_thread *t) { return reinterpret_cast<Host *>(t->host); }

// ---- context.cpp ----
// Makes to the running context: saves the caller's registers on its stack
// (from->sp) and loads to's. Returns when a later switch comes back to
// from; from_done: from never runs again (its stack may be freed).
void context_switch(Ctx *from, Ctx *to, bool from_done);
// Lays out a new context on the stack [lo, lo + bytes) that enters
// entry(arg) at its first switch; entry never returns.
void context_prepare(Host *h, void *lo, size_t bytes, void (*entry)(void *), void *arg);
// The first call of a new context's entry, before anything else.
void context_started();
// Before h's stack is unmapped.
void context_release(Host *h);
// The calling host thread's own stack is scanned for live pointers (keep)
// or no longer, for the leak checker (nothing without it).
void context_host_stack(bool keep);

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
  std::condition_variable idle_cv;  // the idle context sleeps on it (K.lock)
  Ctx *switch_from = nullptr;       // the context the last switch left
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
  std::vector<Host *> zombies;  // Hosts of earlier runs, never run again
};

extern Kernel &K;
extern thread_local Ctx *tl_ctx;
// The thread words of the context running on this host thread (null: the
// host thread's own).
extern thread_local uintptr_t *tl_words;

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
// thread's context never runs again.
[[noreturn]] void exit_current(uint32_t state);
void preempted_forget(rtos_thread *t);
void wfi_wake_all();

// ---- thread.cpp ----
// h's thread has ended: its stack leaves the stack figures.
void thread_leaves(Host *h);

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
