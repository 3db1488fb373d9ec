// Kernel threads: the context and stack behind each one, its entry, the
// thread words and the thread services.
//
// A thread's context is laid out at creation and first runs when the thread
// first gets the CPU. It ends in one of three ways: the entry returns
// (COMPLETED), the thread terminates itself (TERMINATED), or another thread
// terminates it while it is switched out; in each its context never runs
// again. Only rtos_thread_delete unmaps the stack and frees the Host.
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

// Host stacks for the stack figures: each thread's record is added when its
// stack is made and taken away when the thread ends, under a leaf lock of
// their own, so an outside caller reads them without the kernel's lock and
// never meets a stack that is gone. The record keeps copies of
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
  s.lo = reinterpret_cast<uintptr_t>(h->stack_lo);
  s.bytes = h->stack_bytes;
  std::lock_guard<std::mutex> g(stacks().lock);
  stacks().all.push_back(s);
}

void stack_forget(const Host *h) {
  std::vector<HostStack> &all = stacks().all;
  std::lock_guard<std::mutex> g(stacks().lock);
  all.erase(std::remove_if(all.begin(), all.end(), [h](const HostStack &s) { return s.host == h; }), all.end());
}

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

// A thread's context starts here at its first switch.
[[noreturn]] void thread_main(void *arg) {
  context_started();
  rtos_thread *t = static_cast<Host *>(arg)->thread;
  sched_point();
  t->entry(t->entry_input);
  exit_current(RTOS_COMPLETED);
}

// A host stack of bytes (a page multiple) above a guard page that faults.
bool stack_map(Host *h, size_t bytes) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  void *m = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (m == MAP_FAILED) return false;
  mprotect(m, page, PROT_NONE);
  h->map = m;
  h->map_bytes = bytes + page;
  context_prepare(h, static_cast<uint8_t *>(m) + page, bytes, thread_main, h);
  return true;
}

void stack_unmap(Host *h) {
  if (!h->map) return;
  context_release(h);
  munmap(h->map, h->map_bytes);
  h->map = nullptr;
}

std::atomic<uint32_t> g_word_keys{0};
thread_local uintptr_t tl_own_words[RTOS_THREAD_WORDS];

bool valid(const rtos_thread *t) { return valid_object(t, kThreadId) && t->host; }

}  // namespace

void thread_leaves(Host *h) { stack_forget(h); }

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

  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  if (!stack_map(h, (std::max<size_t>(stack_size, kMinHostStack) + page - 1) & ~(page - 1))) {
    delete h;
    std::memset(t, 0, sizeof *t);
    return RTOS_THREAD_ERROR;
  }
  stack_record(h);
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
  stack_unmap(h);  // its context never runs again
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
  if (c == Caller::Thread && t == K.current) exit_current(RTOS_TERMINATED);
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
  thread_leaves(h);  // switched out for good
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

// Handlers run on the stack of whoever held the core at the scheduling
// point that took the interrupt (the idle context has no thread).
rtos_thread *rtos_thread_interrupted(void) {
  if (!on_cpu() || !K.nesting) return nullptr;
  return tl_ctx->thread;
}

uint32_t rtos_thread_word_key(void) {
  uint32_t k = g_word_keys.load();
  do {
    if (k >= RTOS_THREAD_WORDS) return RTOS_NO_THREAD_WORD;
  } while (!g_word_keys.compare_exchange_weak(k, k + 1));
  return k;
}

uintptr_t *rtos_thread_word(uint32_t key) {
  uintptr_t *w = tl_words ? tl_words : tl_own_words;
  return &w[key % RTOS_THREAD_WORDS];
}

}  // extern "C"
