// Kernel threads: creation of the host thread behind each one, its
// trampoline, and the thread services.
//
// A thread's host thread starts at creation and parks until it first gets
// the CPU. It leaves in one of three ways, all ending in the trampoline: the
// entry returns (COMPLETED), the thread terminates itself (TERMINATED, a
// siglongjmp back to the trampoline), or another thread terminates it while
// it is parked (it wakes marked killed and jumps back the same way). Only
// rtos_thread_delete joins the host thread and frees the Host.
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"

namespace rtos_internal {

namespace {

// Host code needs far more stack than the firmware's figures; sanitizers
// need more again (GCC and clang tell of AddressSanitizer differently).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RTOS_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(RTOS_HOST_ASAN)
constexpr size_t kMinHostStack = 1024 * 1024;
#else
constexpr size_t kMinHostStack = 256 * 1024;
#endif

// Host stacks for the stack figures: each host thread adds its record when
// it starts and takes it away as it leaves the trampoline, under a leaf
// lock of their own, so an outside caller reads them without the kernel's
// lock and never meets a stack that is gone. The record keeps copies of
// what it shows of the thread, whose memory the firmware may free.
struct HostStack {
  const Host *host;
  rtos_stack_figures figures;
  uintptr_t lo = 0;  // lowest usable byte (the guard page is below)
  size_t bytes = 0;
};
// Made on first use (kernels start from static constructors) and never
// destroyed (host threads may still leave while the process exits).
struct Stacks {
  std::mutex lock;
  std::vector<HostStack> all;
};
Stacks &stacks() {
  static Stacks *s = new Stacks;
  return *s;
}

void stack_record(const Host *h) {
  HostStack s{h, {}};
  std::snprintf(s.figures.name, sizeof s.figures.name, "%s", h->thread->name ? h->thread->name : "");
  s.figures.firmware_bytes = h->thread->stack_size;
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    void *lo = nullptr;
    size_t bytes = 0;
    if (pthread_attr_getstack(&a, &lo, &bytes) == 0) {
      s.lo = reinterpret_cast<uintptr_t>(lo);
      s.bytes = bytes;
    }
    pthread_attr_destroy(&a);
  }
  std::lock_guard<std::mutex> g(stacks().lock);
  stacks().all.push_back(s);
}

void stack_forget(const Host *h) {
  std::vector<HostStack> &all = stacks().all;
  std::lock_guard<std::mutex> g(stacks().lock);
  all.erase(std::remove_if(all.begin(), all.end(), [h](const HostStack &s) { return s.host == h; }), all.end());
}

struct StackRecordGuard {
  const Host *h;
  explicit StackRecordGuard(const Host *host) : h(host) { stack_record(h); }
  ~StackRecordGuard() { stack_forget(h); }
};

// Bytes from the stack's top down to its lowest resident page: the pages
// between are all in use by now, as a stack only grows down.
size_t stack_used(const HostStack &s) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const uintptr_t lo = (s.lo + page - 1) & ~(page - 1);
  const uintptr_t hi = (s.lo + s.bytes) & ~(page - 1);
  if (hi <= lo) return 0;
  std::vector<unsigned char> resident((hi - lo) / page);
  if (mincore(reinterpret_cast<void *>(lo), hi - lo, resident.data()) != 0) return 0;
  for (size_t i = 0; i < resident.size(); i++)
    if (resident[i] & 1) return s.lo + s.bytes - (lo + i * page);
  return 0;
}

void *trampoline(void *arg) {
  Host *h = static_cast<Host *>(arg);
  tl_ctx = h;
  const StackRecordGuard record(h);
  // The host thread carries the kernel thread's name (cut to the host's 15
  // characters), so host tools show which thread spends the time.
  if (h->thread && h->thread->name) {
    char host_name[16];
    std::snprintf(host_name, sizeof host_name, "%s", h->thread->name);
    pthread_setname_np(pthread_self(), host_name);
  }
  park_host(h);
  if (h->killed.load()) {
    std::lock_guard<std::mutex> g(K.lock);
    h->exited = true;
    return nullptr;
  }
  if (sigsetjmp(h->env, 0) == 0) {
    rtos_thread *t = h->thread;
    sched_point();
    t->entry(t->entry_input);
    exit_current(RTOS_COMPLETED);
  }
  return nullptr;
}

bool valid(const rtos_thread *t) { return valid_object(t, kThreadId) && t->host; }

}  // namespace

}  // namespace rtos_internal

using namespace rtos_internal;

extern "C" {

rtos_status rtos_thread_create(rtos_thread *t, const char *name, void (*entry)(uintptr_t), uintptr_t input,
                               void *stack, uint32_t stack_size, uint32_t priority, uint32_t preempt_threshold,
                               uint32_t time_slice, uint32_t auto_start) {
  (void)time_slice;  // no time slicing: equal priorities take turns only at blocking calls
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!t || already_created(K.threads, t)) return RTOS_THREAD_ERROR;
  if (!entry) return RTOS_PTR_ERROR;
  if (priority >= RTOS_MAX_PRIORITIES) return RTOS_PRIORITY_ERROR;
  if (preempt_threshold > priority) return RTOS_THRESH_ERROR;
  if (auto_start > RTOS_AUTO_START) return RTOS_OPTION_ERROR;

  std::memset(t, 0, sizeof *t);
  t->name = name;
  t->state = RTOS_SUSPENDED;
  t->priority = t->user_priority = priority;
  t->preempt_threshold = t->user_preempt_threshold = preempt_threshold;
  t->stack_start = stack;
  t->stack_size = stack_size;
  t->entry = entry;
  t->entry_input = input;

  Host *h = new Host;
  h->thread = t;
  h->timer.expiry = timeout_expired;
  h->timer.expiry_input = reinterpret_cast<uintptr_t>(t);
  h->timer.owner = t;
  t->host = reinterpret_cast<rtos_thread_host *>(h);
  t->sleep_timer = &h->timer;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size, kMinHostStack));
  if (K.host_cpu_pinned) pthread_attr_setaffinity_np(&attr, sizeof K.host_cpu, &K.host_cpu);
  int rc = pthread_create(&h->th, &attr, trampoline, h);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete h;
    std::memset(t, 0, sizeof *t);
    return RTOS_THREAD_ERROR;
  }
  h->started = true;
  K.hosts.push_back(h);
  t->id = kThreadId;
  created_add(K.threads, t);
  trace_created(kTraceThread, t, name);
  if (auto_start) {
    make_ready(t);
    sched_point();
  }
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_delete(rtos_thread *t) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  if (t->state != RTOS_COMPLETED && t->state != RTOS_TERMINATED) return RTOS_DELETE_ERROR;
  Host *h = host_of(t);
  // The host thread needs no CPU to leave (it only returns through its
  // trampoline), so joining it here cannot deadlock.
  pthread_join(h->th, nullptr);
  K.hosts.erase(std::remove(K.hosts.begin(), K.hosts.end(), h), K.hosts.end());
  delete h;
  created_remove(K.threads, t);
  trace_deleted(t);
  t->id = 0;
  t->host = nullptr;
  t->sleep_timer = nullptr;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_resume(rtos_thread *t) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  if (t->state == RTOS_SUSPENDED) {
    make_ready(t);
    sched_point();
    return RTOS_SUCCESS;
  }
  if (t->suspend_pending) {
    t->suspend_pending = 0;
    return RTOS_SUSPEND_LIFTED;
  }
  return RTOS_RESUME_ERROR;
}

rtos_status rtos_thread_suspend(rtos_thread *t) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  switch (t->state) {
    case RTOS_READY:
      ready_remove(t);
      t->state = RTOS_SUSPENDED;
      break;
    case RTOS_SUSPENDED:
      break;
    case RTOS_COMPLETED:
    case RTOS_TERMINATED:
      return RTOS_SUSPEND_ERROR;
    default:
      // Waiting: the suspension takes effect when the wait ends.
      t->suspend_pending = 1;
      break;
  }
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_terminate(rtos_thread *t) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  if (t == &K.timer_thread) return RTOS_CALLER_ERROR;
  if (t->state == RTOS_COMPLETED || t->state == RTOS_TERMINATED) return RTOS_SUCCESS;
  Host *h = host_of(t);
  if (c == Caller::Thread && t == K.current) {
    exit_current(RTOS_TERMINATED);
    siglongjmp(h->env, 1);
  }
  if (is_waiting_state(t->state)) abandon_wait(t);
  ready_remove(t);
  preempted_forget(t);
  release_owned_mutexes(t);
  t->state = RTOS_TERMINATED;
  t->suspend_pending = 0;
  if (K.exit_hook) {
    K.in_hook = true;
    K.exit_hook(t, RTOS_TERMINATED);
    K.in_hook = false;
  }
  h->killed.store(true);
  unpark_host(h);
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_sleep(uint32_t ticks) {
  if (caller() != Caller::Thread) return RTOS_CALLER_ERROR;
  if (ticks == 0) {
    sched_point();
    return RTOS_SUCCESS;
  }
  return wait_on(RTOS_SLEEP, nullptr, nullptr, nullptr, ticks, RTOS_SUCCESS);
}

rtos_status rtos_thread_relinquish(void) {
  if (caller() != Caller::Thread) return RTOS_CALLER_ERROR;
  yield_current();
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_wait_abort(rtos_thread *t) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  if (!is_waiting_state(t->state)) return RTOS_WAIT_ABORT_ERROR;
  wake(t, RTOS_WAIT_ABORTED);
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_priority_change(rtos_thread *t, uint32_t new_priority, uint32_t *old_priority) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  if (new_priority >= RTOS_MAX_PRIORITIES) return RTOS_PRIORITY_ERROR;
  if (!old_priority) return RTOS_PTR_ERROR;
  *old_priority = t->user_priority;
  t->user_priority = new_priority;
  t->user_preempt_threshold = new_priority;
  recompute_priority(t);
  t->preempt_threshold = std::min(t->user_preempt_threshold, t->priority);
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_thread_preemption_change(rtos_thread *t, uint32_t new_threshold, uint32_t *old_threshold) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_THREAD_ERROR;
  if (new_threshold > t->user_priority) return RTOS_THRESH_ERROR;
  if (!old_threshold) return RTOS_PTR_ERROR;
  *old_threshold = t->user_preempt_threshold;
  t->user_preempt_threshold = new_threshold;
  t->preempt_threshold = std::min(new_threshold, t->priority);
  sched_point();
  return RTOS_SUCCESS;
}

rtos_thread *rtos_thread_identify(void) {
  if (!on_cpu() || K.nesting) return nullptr;
  return tl_ctx->thread;
}

uint32_t rtos_thread_count_named(const char *name) {
  if (!on_cpu() || !K.threads) return 0;
  uint32_t n = 0;
  const rtos_thread *t = K.threads;
  do {
    if (!name || (t->name && std::strcmp(t->name, name) == 0)) n++;
    t = t->created_next;
  } while (t != K.threads);
  return n;
}

uint32_t rtos_thread_host_stacks(rtos_stack_figures *out, uint32_t max) {
  const std::vector<HostStack> &all = stacks().all;
  std::lock_guard<std::mutex> g(stacks().lock);
  for (uint32_t i = 0; i < max && i < all.size(); i++) {
    const HostStack &s = all[i];
    out[i] = s.figures;
    out[i].reserved_bytes = (uint32_t)s.bytes;
    out[i].used_bytes = (uint32_t)stack_used(s);
  }
  return (uint32_t)all.size();
}

// Handlers run on the host thread of whoever held the core at the
// scheduling point that took the interrupt (the idle context has none).
rtos_thread *rtos_thread_interrupted(void) {
  if (!on_cpu() || !K.nesting) return nullptr;
  return tl_ctx->thread;
}

}  // extern "C"
