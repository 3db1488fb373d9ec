// The simulated CPU: who runs, the hand-over between contexts, interrupt
// intake, the idle context and rtos_kernel_run / rtos_kernel_stop.
//
// Hand-over: the context holding the CPU picks the next one, stores it in
// K.cpu and switches to it (context.cpp); it goes on when a later hand-over
// switches back to it. Every context but the running one is suspended in
// such a switch, so the order of execution depends only on the kernel calls
// made, never on the host scheduler.
//
// Preemption: the running thread stays at the head of its ready list. A
// ready thread takes the CPU from it at a scheduling point when it is more
// urgent than the running thread's preemption threshold, and only while the
// interrupt posture is enabled (a disabled posture defers preemption as it
// defers interrupts). A thread preempted while running under a threshold
// below its priority is remembered and gets the CPU back before threads
// that its threshold kept out.
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "hw/host_thread.h"
#include "hw/hw.h"
#include "internal.h"

namespace rtos_internal {

Kernel &K = *new Kernel;
thread_local Ctx *tl_ctx = nullptr;
thread_local uintptr_t *tl_words = nullptr;

namespace {

enum class Leave { Park, Exit, Forever };

rtos_thread *highest_ready() {
  for (uint32_t w = 0; w < kPriorityWords; w++)
    if (K.ready_map[w]) return K.ready[w * 32 + (uint32_t)__builtin_ctz(K.ready_map[w])];
  return nullptr;
}

// The thread that should hold the CPU after the caller's change of state.
rtos_thread *pick(rtos_thread *cur) {
  rtos_thread *h = highest_ready();
  if (cur && cur->state == RTOS_READY) {
    if (h == cur || !h) return cur;
    return h->priority < cur->preempt_threshold ? h : cur;
  }
  while (!K.preempted.empty()) {
    rtos_thread *p = K.preempted.back();
    if (p->state != RTOS_READY || p->preempt_threshold >= p->priority) {
      K.preempted.pop_back();
      host_of(p)->preempted = false;
      continue;
    }
    if (h->priority >= p->preempt_threshold) return p;
    break;
  }
  return h;
}

// Gives the CPU from self to next (null: the idle context). Park: returns
// when self holds the CPU again. Exit and Forever: never returns (self has
// ended; the kernel stopped).
void switch_to(Ctx *self, rtos_thread *next, Leave how) {
  rtos_thread *out = self->thread;
  Ctx *to = next ? static_cast<Ctx *>(host_of(next)) : &K.idle;
  if (out && how == Leave::Park && out->state == RTOS_READY && out->preempt_threshold < out->priority &&
      !host_of(out)->preempted) {
    host_of(out)->preempted = true;
    K.preempted.push_back(out);
  }
  if (next && host_of(next)->preempted) preempted_forget(next);
  if (K.switch_hook && out != next) {
    K.in_hook = true;
    K.switch_hook(out, next);
    K.in_hook = false;
  }
  self->posture = K.posture;
  K.posture = to->posture;
  K.current = next;
  if (next) next->run_count++;
  K.cpu.store(to);
  tl_ctx = to;
  tl_words = to->words;
  context_switch(self, to, how != Leave::Park);
  if (how != Leave::Park) __builtin_trap();  // never switched back to
}

void run_isr(rtos_isr isr, uintptr_t arg) {
  uint32_t saved = K.posture;
  K.posture = RTOS_INT_DISABLE;
  K.nesting++;
  if (isr) isr(arg);
  K.nesting--;
  K.posture = saved;
  wfi_wake_all();
}

void builtin_tick_isr(uintptr_t) { rtos_timer_tick(); }

// Takes every pending interrupt (the caller's posture is enabled).
void take_interrupts() {
  hw_poll_deadlines();
  int line;
  while ((line = hw_intc_take_pending()) >= 0) {
    const IsrEntry &e = K.isrs[(uint32_t)line];
    run_isr(e.isr, e.arg);
  }
  if (K.builtin_tick) {
    uint64_t now = hw_clock_now();
    while (now >= K.next_builtin_tick) {
      K.next_builtin_tick += kTickCounterTicks;
      run_isr(builtin_tick_isr, 0);
    }
  }
}

bool builtin_tick_due() { return K.builtin_tick && hw_clock_now() >= K.next_builtin_tick; }

// A thread waits for an interrupt with its posture disabled (the kernel
// layer's Idle in its sleep). Holding the CPU in WFI with interrupts masked,
// it keeps every handler out: a pending line only ends its wait, and is
// taken when the thread unmasks.
bool masked_wfi_waiting() {
  rtos_thread *head = K.wfi_list;
  if (!head) return false;
  rtos_thread *t = head;
  do {
    if (host_of(t)->posture == RTOS_INT_DISABLE) return true;
    t = t->susp_next;
  } while (t != head);
  return false;
}

uint64_t next_deadline() {
  uint64_t d = hw_next_deadline();
  if (K.builtin_tick) d = std::min(d, K.next_builtin_tick);
  return d;
}

// An interrupt raised or a device gone idle. Only a context sleeping on
// host time is notified (the idle context or a masked wait in place); one
// that runs sees K.wake before it sleeps.
void kernel_wake() {
  std::lock_guard<std::mutex> g(K.lock);
  K.wake = true;
  if (K.idle_waiting) K.idle_cv.notify_one();
  if (K.wfi_waiting) K.wfi_cv.notify_one();
}

// Before it sleeps on host time, the idle context watches K.wake for a
// while (kIdleWatch, never past the next deadline): the next interrupt of a
// transfer (a device model's packet, a peer's answer) mostly comes within
// it and is then taken without the host's wake-up of a sleeping thread,
// which costs more than the watch on a loaded or virtual machine. Only the
// simulated core's own host CPU watches, and only when nothing on it can
// run. true when a wake came.
constexpr auto kIdleWatch = std::chrono::microseconds(50);

// Counter ticks to host nanoseconds: 1e9 / 19.2e6 = 625 / 12, rounded up.
// A deadline years away would overflow the product: such a wait is cut to
// an hour and the caller looks again.
constexpr uint64_t kLongestWaitTicks = 3600ull * HW_COUNTER_HZ;
std::chrono::nanoseconds ticks_to_host_wait(uint64_t ticks) {
  ticks = std::min(ticks, kLongestWaitTicks);
  return std::chrono::nanoseconds((ticks * 625 + 11) / 12);
}

bool watch_for_wake(uint64_t now, uint64_t deadline) {
  using Clock = std::chrono::steady_clock;
  auto span = std::chrono::duration_cast<Clock::duration>(kIdleWatch);
  if (deadline != UINT64_MAX)
    span = std::min(span, std::chrono::duration_cast<Clock::duration>(ticks_to_host_wait(deadline - now)));
  const Clock::time_point end = Clock::now() + span;
  for (;;) {
    for (int i = 0; i < 32; i++) {
      if (K.wake.load(std::memory_order_acquire) || K.stop.load()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (Clock::now() >= end) return false;
  }
}

// Sleeps on cv under K.lock, `waiting` set meanwhile (so that kernel_wake
// notifies it), until a wake or a stop, or on host time until the deadline
// d (now: the counter's reading it was taken against).
void sleep_until_wake(std::condition_variable &cv, bool &waiting, uint64_t now, uint64_t d) {
  constexpr auto kStuckWait = std::chrono::milliseconds(1);
  std::unique_lock<std::mutex> lk(K.lock);
  auto woken = [] { return K.wake || K.stop.load(); };
  waiting = true;
  if (d <= now) cv.wait_for(lk, kStuckWait, woken);  // due but not raised (masked at the controller): no spin
  else if (d == UINT64_MAX) cv.wait(lk, woken);
  else cv.wait_for(lk, ticks_to_host_wait(d - now), woken);
  waiting = false;
}

// A thread waiting for an interrupt with its posture disabled holds the CPU
// and keeps every handler out (see masked_wfi_waiting). When no other
// thread is ready either, it waits in place the way the idle context
// would, and goes on once a line is pending: the suspension in the wait
// list, the hand-over to the idle context, its pass and the hand-over back
// are spared for every idle spell of a transfer. false: it must wait the
// ordinary way (another thread is ready, virtual time, a stop).
bool wfi_in_place() {
  rtos_thread *cur = K.current;
  if (K.virtual_time || K.posture != RTOS_INT_DISABLE || K.wfi_list || !cur || cur->state != RTOS_READY) return false;
  ready_remove(cur);
  const bool alone = highest_ready() == nullptr;
  ready_insert(cur, true);
  if (!alone) return false;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(K.lock);
      K.wake = false;
    }
    if (K.stop) return false;
    hw_poll_deadlines();
    if (hw_intc_any_pending() || builtin_tick_due()) return true;
    const uint64_t now = hw_clock_now();
    const uint64_t d = next_deadline();
    if (d > now && watch_for_wake(now, d)) continue;
    sleep_until_wake(K.wfi_cv, K.wfi_waiting, now, d);
  }
}

// The idle context: runs whenever no thread is ready. Returns the stop code.
int idle_loop() {
  Ctx *self = &K.idle;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(K.lock);
      K.wake = false;
    }
    if (K.stop) break;
    if (masked_wfi_waiting()) {
      hw_poll_deadlines();
      if (hw_intc_any_pending() || builtin_tick_due()) wfi_wake_all();
    } else {
      take_interrupts();
    }
    if (K.stop) break;
    if (rtos_thread *next = pick(nullptr)) {
      switch_to(self, next, Leave::Park);
      continue;
    }
    if (hw_intc_any_pending()) continue;
    uint64_t now = hw_clock_now();
    uint64_t d = next_deadline();
    if (!K.virtual_time && d > now && watch_for_wake(now, d)) continue;
    if (!K.virtual_time || d <= now) {
      sleep_until_wake(K.idle_cv, K.idle_waiting, now, d);
      continue;
    }
    // Virtual time: the clock jumps to the deadline once no device is busy.
    std::unique_lock<std::mutex> lk(K.lock);
    if (K.device_busy.load() <= 0 && d != UINT64_MAX) {
      lk.unlock();
      hw_clock_advance_to(d);
    } else {
      K.idle_waiting = true;
      K.idle_cv.wait(lk, [] { return K.wake || K.stop.load(); });
      K.idle_waiting = false;
    }
  }
  return K.stop_code;
}

// The writable segments (data and zeroed data) of the program and of the
// libraries it was started with, read once.
struct Segment {
  uintptr_t start, end;
};
const std::vector<Segment> &static_segments() {
  static const auto *segs = [] {
    auto *v = new std::vector<Segment>;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *arg) {
          auto *out = static_cast<std::vector<Segment> *>(arg);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto &ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
            const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            out->push_back({start, start + ph.p_memsz});
          }
          return 0;
        },
        v);
    return v;
  }();
  return *segs;
}

// In the static storage of the program or of one of its libraries (not on
// a stack, not in the host's heap).
bool static_storage_holds(const void *o) {
  const auto at = reinterpret_cast<uintptr_t>(o);
  for (const Segment &s : static_segments())
    if (at >= s.start && at < s.end) return true;
  return false;
}

struct StaticObjects {
  std::vector<rtos_mutex *> mutexes;
  std::vector<rtos_semaphore *> semaphores;
  std::vector<rtos_event_flags *> event_flags;
  std::vector<rtos_queue *> queues;
};
StaticObjects &statics() {
  static auto *s = new StaticObjects;  // never destroyed: threads may outlive exit
  return *s;
}

template <typename T>
void note(std::vector<T *> &v, T *o) {
  if (static_storage_holds(o) && std::find(v.begin(), v.end(), o) == v.end()) v.push_back(o);
}

// Calls f for each noted object still live and forgets those deleted since.
// A live one stays noted for the next stops: a service that made it in an
// earlier run and not again uses it in this one too.
template <typename T, typename F>
void each_static(std::vector<T *> &v, uint32_t id, F f) {
  std::erase_if(v, [id](T *o) { return o->id != id; });
  for (T *o : v) {
    f(o);
    // The run's created lists are dropped: the object is in none of the
    // next run's, and its links would lead into this run's objects.
    o->created_next = o->created_prev = nullptr;
  }
}

// At the stop the run's threads are parked for good, but a service's
// object in static storage outlives the run, and a service that does not
// make it again at the next boot would find it held by, or waited on by,
// a thread that never runs again. Every such object made in this run or an
// earlier one and not deleted is left free and empty instead: no owner, no
// waiter, no flags, no messages (a semaphore keeps its count). Objects on
// stacks and in heaps are gone with the run and are not touched.
void quiesce_objects() {
  StaticObjects &s = statics();
  each_static(s.mutexes, kMutexId, [](rtos_mutex *m) {
    m->owner = nullptr;
    m->ownership_count = 0;
    m->owned_next = m->owned_prev = nullptr;
    m->susp_list = nullptr;
    m->susp_count = 0;
  });
  each_static(s.semaphores, kSemaphoreId, [](rtos_semaphore *o) {
    o->susp_list = nullptr;
    o->susp_count = 0;
  });
  each_static(s.event_flags, kEventsId, [](rtos_event_flags *g) {
    g->current = 0;
    g->susp_list = nullptr;
    g->susp_count = 0;
  });
  each_static(s.queues, kQueueId, [](rtos_queue *q) {
    q->enqueued = 0;
    q->read = q->write = q->start;
    q->susp_list = nullptr;
    q->susp_count = 0;
  });
}

// Every kernel structure back to its state before the first run.
void reset_state() {
  quiesce_objects();
  K.idle_waiting = false;
  K.wfi_waiting = false;
  K.started = false;
  K.initializing = true;
  K.stop = false;
  K.stop_code = 0;
  K.builtin_tick = false;
  K.next_builtin_tick = 0;
  K.current = nullptr;
  K.posture = RTOS_INT_ENABLE;
  K.nesting = 0;
  K.in_hook = false;
  std::fill(std::begin(K.ready), std::end(K.ready), nullptr);
  std::fill(std::begin(K.ready_map), std::end(K.ready_map), 0u);
  K.preempted.clear();
  K.wfi_list = nullptr;
  K.wfi_count = 0;
  K.isrs.fill(IsrEntry{});
  K.switch_hook = nullptr;
  K.exit_hook = nullptr;
  K.threads = nullptr;
  K.mutexes = nullptr;
  K.semaphores = nullptr;
  K.queues = nullptr;
  K.event_flags = nullptr;
  K.byte_pools = nullptr;
  byte_pools_carry();
  K.block_pools = nullptr;
  K.timers = nullptr;
  K.idle.posture = RTOS_INT_ENABLE;
  timers_reset();
  trace_reset();
}

// After the stop: the threads never run again; their Hosts are kept.
void finish_run() {
  std::lock_guard<std::mutex> g(K.lock);
  for (Host *h : K.hosts) K.zombies.push_back(h);
  K.hosts.clear();
  K.cpu.store(nullptr);
}

}  // namespace

bool in_static_storage(const void *o) { return static_storage_holds(o); }

Caller caller() {
  if (!on_cpu()) return Caller::Outside;
  if (K.nesting || K.in_hook) return Caller::Isr;
  if (K.initializing) return Caller::Init;
  if (!tl_ctx->thread) return Caller::Isr;
  return Caller::Thread;
}

void ready_insert(rtos_thread *t, bool at_head) {
  uint32_t p = t->priority;
  rtos_thread *head = K.ready[p];
  if (!head) {
    t->ready_next = t->ready_prev = t;
    K.ready[p] = t;
    K.ready_map[p / 32] |= 1u << (p % 32);
    return;
  }
  t->ready_prev = head->ready_prev;
  t->ready_next = head;
  head->ready_prev->ready_next = t;
  head->ready_prev = t;
  if (at_head) K.ready[p] = t;
}

void ready_remove(rtos_thread *t) {
  if (!t->ready_next) return;
  uint32_t p = t->priority;
  if (t->ready_next == t) {
    K.ready[p] = nullptr;
    K.ready_map[p / 32] &= ~(1u << (p % 32));
  } else {
    t->ready_prev->ready_next = t->ready_next;
    t->ready_next->ready_prev = t->ready_prev;
    if (K.ready[p] == t) K.ready[p] = t->ready_next;
  }
  t->ready_next = t->ready_prev = nullptr;
}

void make_ready(rtos_thread *t) {
  t->state = RTOS_READY;
  ready_insert(t, false);
}

void preempted_forget(rtos_thread *t) {
  Host *h = host_of(t);
  if (!h->preempted) return;
  h->preempted = false;
  K.preempted.erase(std::remove(K.preempted.begin(), K.preempted.end(), t), K.preempted.end());
}

void sched_point() {
  Ctx *self = tl_ctx;
  if (!K.started || K.nesting || K.in_hook || !self || !self->thread || K.cpu.load() != self) return;
  rtos_thread *cur = self->thread;
  for (;;) {
    if (K.posture == RTOS_INT_ENABLE) take_interrupts();
    if (K.stop) switch_to(self, nullptr, Leave::Forever);
    rtos_thread *next = pick(cur);
    if (next == cur) return;
    if (cur->state == RTOS_READY && K.posture != RTOS_INT_ENABLE) return;
    switch_to(self, next, Leave::Park);
  }
}

void sched_point_quick() {
  constexpr uint32_t kQuickPointsPerPoll = 32;
  if (!hw_intc_any_pending() && ++K.quick_points < kQuickPointsPerPoll) return;
  K.quick_points = 0;
  sched_point();
}

void yield_current() {
  rtos_thread *cur = K.current;
  if (cur->state == RTOS_READY) {
    ready_remove(cur);
    ready_insert(cur, false);
  }
  rtos_thread *h = highest_ready();
  if (h && h != cur) switch_to(tl_ctx, h, Leave::Park);
  sched_point();
}

void exit_current(uint32_t state) {
  rtos_thread *t = K.current;
  Host *h = host_of(t);
  release_owned_mutexes(t);
  ready_remove(t);
  preempted_forget(t);
  t->state = state;
  t->suspend_pending = 0;
  if (K.exit_hook) {
    K.in_hook = true;
    K.exit_hook(t, state);
    K.in_hook = false;
  }
  thread_leaves(h);
  switch_to(h, K.stop ? nullptr : pick(nullptr), Leave::Exit);
  __builtin_unreachable();
}

void wfi_wake_all() {
  while (K.wfi_list) wake(K.wfi_list, RTOS_SUCCESS);
}

void note_static_object(rtos_mutex *m) { note(statics().mutexes, m); }
void note_static_object(rtos_semaphore *s) { note(statics().semaphores, s); }
void note_static_object(rtos_event_flags *g) { note(statics().event_flags, g); }
void note_static_object(rtos_queue *q) { note(statics().queues, q); }

}  // namespace rtos_internal

using namespace rtos_internal;

extern "C" {

int rtos_kernel_run(const rtos_config *config, void (*define)(void *arg), void *arg) {
  if (K.cpu.load() != nullptr) return -1;  // one kernel per process at a time
  // State was reset at the end of the previous run (or is fresh); handlers
  // and hooks installed before the run are kept.
  K.virtual_time = config && config->virtual_time;
  K.builtin_tick = config && config->builtin_tick;
  hw_clock_set_virtual(K.virtual_time ? 1 : 0);
  // The C library gives each thread that allocates a heap arena of its own
  // (up to eight per host CPU), each holding pages of its own. Kernel
  // threads take turns on one CPU, so they never contend for one arena;
  // a hundred of them only spread the heap over a hundred arenas.
  mallopt(M_ARENA_MAX, 1);
  hw_intc_set_wake(kernel_wake);
  // The caller becomes the idle context for the run, on the host CPU kept
  // for the core (hw/host_thread.h: the platform's host threads keep off
  // it), or the one it is on now when it may not run there; its own
  // placement comes back afterwards.
  cpu_set_t caller_cpus;
  const bool caller_cpus_known = pthread_getaffinity_np(pthread_self(), sizeof caller_cpus, &caller_cpus) == 0;
  const int kept = hw_host_core_cpu();
  const int cpu = kept >= 0 && caller_cpus_known && CPU_ISSET(kept, &caller_cpus) ? kept : sched_getcpu();
  CPU_ZERO(&K.host_cpu);
  if (cpu >= 0) CPU_SET(cpu, &K.host_cpu);
  K.host_cpu_pinned =
      cpu >= 0 && caller_cpus_known && pthread_setaffinity_np(pthread_self(), sizeof K.host_cpu, &K.host_cpu) == 0;
  tl_ctx = &K.idle;
  tl_words = K.idle.words;
  context_host_stack(true);
  {
    std::lock_guard<std::mutex> g(K.lock);
    K.cpu.store(&K.idle);
  }
  timer_thread_create();
  if (define) define(arg);
  K.initializing = false;
  K.started = true;
  K.next_builtin_tick = hw_clock_now() + kTickCounterTicks;
  int code = idle_loop();
  context_host_stack(false);
  finish_run();
  reset_state();
  tl_ctx = nullptr;
  tl_words = nullptr;
  if (K.host_cpu_pinned) pthread_setaffinity_np(pthread_self(), sizeof caller_cpus, &caller_cpus);
  K.host_cpu_pinned = false;
  return code;
}

void rtos_kernel_stop(int code) {
  {
    std::lock_guard<std::mutex> g(K.lock);
    if (!K.cpu.load()) return;  // not running
    if (!K.stop) {
      K.stop_code = code;
      K.stop = true;
    }
    K.wake = true;
    K.idle_cv.notify_one();
    K.wfi_cv.notify_one();
  }
  sched_point();  // a kernel thread parks here for good
}

int rtos_kernel_running(void) { return K.cpu.load() != nullptr && K.started && !K.stop ? 1 : 0; }

void rtos_device_busy(int delta) {
  if (K.device_busy.fetch_add(delta) + delta <= 0) kernel_wake();
}

// The device models' busy reports count here from the start, before the
// kernel runs too: a model's host side can be busy before the boot.
[[maybe_unused]] static const bool g_busy_sink_set = (hw_set_device_busy_sink(rtos_device_busy), true);

uint32_t rtos_interrupt_control(uint32_t posture) {
  if (!on_cpu()) return RTOS_INT_ENABLE;
  uint32_t old = K.posture;
  K.posture = (posture & RTOS_INT_DISABLE) ? RTOS_INT_DISABLE : RTOS_INT_ENABLE;
  if (old == RTOS_INT_DISABLE && K.posture == RTOS_INT_ENABLE) sched_point();
  return old;
}

uint32_t rtos_interrupt_posture(void) { return on_cpu() ? K.posture : RTOS_INT_ENABLE; }

uint32_t rtos_interrupt_nesting(void) { return on_cpu() ? K.nesting : 0; }

uint32_t rtos_system_state(void) {
  if (!K.cpu.load() || K.initializing) return RTOS_STATE_INITIALIZE_IN_PROGRESS;
  return on_cpu() ? K.nesting : 0;
}

void rtos_isr_install(uint32_t line, rtos_isr isr, uintptr_t arg) {
  if (line >= K.isrs.size()) return;
  if (K.cpu.load() && !on_cpu()) return;
  K.isrs[line] = IsrEntry{isr, arg};
}

void rtos_cpu_wait_for_interrupt(void) {
  if (caller() != Caller::Thread) return;
  if (hw_intc_any_pending() || builtin_tick_due()) {
    sched_point();
    return;
  }
  if (wfi_in_place()) return;
  wait_on(RTOS_WFI_SUSP, nullptr, &K.wfi_list, &K.wfi_count, RTOS_WAIT_FOREVER, RTOS_SUCCESS);
}

void rtos_thread_switch_hook_set(void (*hook)(rtos_thread *out, rtos_thread *in)) { K.switch_hook = hook; }

void rtos_thread_exit_hook_set(void (*hook)(rtos_thread *t, uint32_t state)) { K.exit_hook = hook; }

void rtos_spin_ticks(uint64_t counter_ticks) {
  if (!hw_clock_is_virtual()) return;
  // The devices on host threads keep working while the CPU spins. The clock
  // does not pass over work one of them owes (an acknowledgement this
  // processor times out on, say) before it has had the spin's own length of
  // host time for it, as much as it would have on real time: on a loaded
  // host its thread can wait for a turn while the spinning thread charges
  // second after second of virtual time.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + ticks_to_host_wait(counter_ticks);
  while (K.device_busy.load() > 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(50));
  hw_clock_advance_to(hw_clock_now() + counter_ticks);
}

}  // extern "C"
