// Module manager of the kernel: module pool and object pool, instances
// built from a block, start/stop/unload, module threads with their user and
// privileged modes, the callback request queue and the kernel-call entry.
//
// Ownership: the instance record is the firmware's. The module block is
// taken from the module pool by the firmware (rtos_module_block_alloc) and
// given back here at unload. The kit record of a started module (threads,
// kernel stacks, callback queue) comes from the object pool at start and
// goes back at stop, after every thread of the module has been deleted.
//
// Concurrency: everything runs on the simulated CPU. The callback queue and
// the instance state are changed with interrupts disabled, because the
// firmware hands callbacks in from interrupt handlers. The loaded list is
// changed on kernel threads only.
//
// Faults: module code runs on host threads. A synchronous signal raised
// while a thread is in user mode jumps back to the point where the thread
// entered module code (sigsetjmp/siglongjmp; the handler is installed with
// SA_NODEFER so the signal is not left blocked), and the fault is reported
// through the firmware's hook. Signals in privileged mode, or on any other
// thread, go to the handler that was installed before ours.
//
// Debugger traps: a breakpoint instruction or the single-step flag in user
// mode raises SIGTRAP. Its handler saves the thread's context and hands it
// to the firmware's trap hook, privileged, as a kernel call would; the hook
// parks the thread right there, on its signal stack, in a kernel wait (so
// it is off the simulated CPU while stopped) and returns once the debugger
// resumes it; the handler then returns into module code with the context as
// the debugger left it (the fault path's long jump is not used: the module
// code goes on). A step trap met while privileged (a step into a kernel
// call) only clears the flag.
#include "rtos/rtos_module.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"

extern "C" void rtos_module_run_on_stack(uintptr_t top, void (*fn)(uintptr_t), uintptr_t arg,
                                         uintptr_t *host_sp);

namespace {

using namespace rtos_internal;

constexpr uint32_t kModThreadMarker = 0x4D544844;  // "MTHD"
constexpr uint32_t kKernelStackBytes = 1024;
constexpr uint32_t kDefaultAlign = 64;
constexpr uint32_t kStopWaitTicks = 500;
constexpr uint32_t kDefaultPriority = 150;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kMaxSignal = 32;
constexpr size_t kAltStackBytes = 64 * 1024;

struct ModThread {
  rtos_thread tcb;  // first: a module thread's kernel thread is its record
  uint32_t marker;
  rtos_module_instance *inst;
  volatile int ending;  // ends when it leaves its kernel call (deleted through its handle)
  bool by_service;      // made by the module's own thread service: reaped once it has ended
  uint32_t handle;      // what the module holds for it (service threads), 0 otherwise
  char name[RTOS_MODULE_THREAD_NAME_BYTES];
  void (*user_entry)(uintptr_t);
  uintptr_t user_input;
  volatile int privileged;
  volatile int in_user;
  volatile int faulted;
  volatile int fault_signal;
  volatile uintptr_t fault_addr;
  sigjmp_buf fault_env;
  uint8_t *kstack;
  uintptr_t stack_base;
  uintptr_t module_stack_top;  // 0: the thread runs its code on the host stack
  uintptr_t host_sp;           // while on the module stack: where the host stack was left
  rtos_module_context trap_ctx;  // saved at a debugger trap, until the thread resumes
};

}  // namespace

struct rtos_module_kit {
  ModThread start;
  ModThread callback;
  ModThread *extra[RTOS_MODULE_EXTRA_THREADS];  // null: a free slot
  uint16_t generation[RTOS_MODULE_EXTRA_THREADS];  // of the slot's handles
  uint32_t extra_count;                          // slots in use
  rtos_semaphore sem;
  rtos_module_callback_message queue[RTOS_MODULE_CALLBACK_QUEUE_DEPTH];
  uint32_t head, count;
  bool clamp_reported;  // a thread of this start was held to the priority ceiling
};

namespace {

rtos_module_hooks g_hooks;
rtos_byte_pool g_module_pool;
rtos_byte_pool g_object_pool;
rtos_mutex g_manager_mutex;
bool g_manager_ready, g_objects_ready;
uintptr_t g_module_mem_start, g_module_mem_end;
rtos_module_instance *g_loaded;
uint32_t g_loaded_count;
// Instance records in static storage loaded since the manager started. A
// record on a stack or in a heap is gone with the run; one in static
// storage outlives it and would still read as loaded at the next run,
// whose manager has forgotten it: the next start leaves it unloaded.
std::vector<rtos_module_instance *> &static_records() {
  static auto *v = new std::vector<rtos_module_instance *>;  // never destroyed: threads may outlive exit
  return *v;
}
// Guards the loaded list's links and the listed instances' fields against
// readers outside the kernel (the control socket, the debugger's look-ups);
// a leaf, taken for a few instructions.
std::mutex g_list_lock;
uint32_t g_callback_failures;

// The module thread running on the core (a thread word: the module threads
// take turns on one host thread).
const uint32_t g_mod_thread_word = rtos_thread_word_key();
ModThread *running_mod_thread() { return reinterpret_cast<ModThread *>(*rtos_thread_word(g_mod_thread_word)); }
struct sigaction g_old_actions[kMaxSignal];
std::once_flag g_signals_once;

uint32_t rd32(const uint8_t *p, uint32_t off) {
  return (uint32_t)p[off] | (uint32_t)p[off + 1] << 8 | (uint32_t)p[off + 2] << 16 |
         (uint32_t)p[off + 3] << 24;
}

bool valid_instance(const rtos_module_instance *m) { return m && m->id == RTOS_MODULE_ID; }

ModThread *mod_thread(const rtos_thread *t) {
  if (!t || !t->module_instance) return nullptr;
  auto *r = reinterpret_cast<ModThread *>(const_cast<rtos_thread *>(t));
  return r->marker == kModThreadMarker ? r : nullptr;
}

uint64_t round4(uint64_t v) { return (v + 3) & ~3ull; }

constexpr int kContextOrder[RTOS_MODULE_CONTEXT_GPRS] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI,
                                                       REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                       REG_R12, REG_R13, REG_R14, REG_R15};

void context_from(rtos_module_context &c, const greg_t *g) {
  for (uint32_t i = 0; i < RTOS_MODULE_CONTEXT_GPRS; i++) c.gpr[i] = (uint64_t)g[kContextOrder[i]];
  c.rip = (uint64_t)g[REG_RIP];
  c.eflags = (uint32_t)g[REG_EFL];
  // cs, gs and fs, 16 bits each; the host saves no ss, ds or es of a
  // 64-bit thread.
  const uint64_t csgsfs = (uint64_t)g[REG_CSGSFS];
  c.seg[0] = (uint32_t)(csgsfs & 0xFFFF);
  c.seg[1] = c.seg[2] = c.seg[3] = 0;
  c.seg[4] = (uint32_t)((csgsfs >> 32) & 0xFFFF);
  c.seg[5] = (uint32_t)((csgsfs >> 16) & 0xFFFF);
}

// What a debugger may change: the general registers, rip and the
// arithmetic, direction and single-step flags (never the privileged ones).
void context_to(const rtos_module_context &c, greg_t *g) {
  constexpr uint64_t kUserFlags = 0x0CD5u | RTOS_MODULE_EFLAGS_TF;  // CF PF AF ZF SF TF DF OF
  for (uint32_t i = 0; i < RTOS_MODULE_CONTEXT_GPRS; i++) g[kContextOrder[i]] = (greg_t)c.gpr[i];
  g[REG_RIP] = (greg_t)c.rip;
  g[REG_EFL] = (greg_t)(((uint64_t)g[REG_EFL] & ~kUserFlags) | (c.eflags & kUserFlags));
}

void clear_step_flag(greg_t *g) { g[REG_EFL] = (greg_t)((uint64_t)g[REG_EFL] & ~(uint64_t)RTOS_MODULE_EFLAGS_TF); }

// SIGTRAP on a module thread. Returns false when it is a fault after all.
bool on_trap(ModThread *r, ucontext_t *uc) {
  greg_t *g = uc->uc_mcontext.gregs;
  const bool step = ((uint64_t)g[REG_EFL] & RTOS_MODULE_EFLAGS_TF) != 0;
  if (!r->in_user || r->privileged) {
    if (!step) return false;
    clear_step_flag(g);
    return true;
  }
  context_from(r->trap_ctx, g);
  r->in_user = 0;
  r->privileged = 1;
  const int taken = g_hooks.thread_trap
                        ? g_hooks.thread_trap(&r->tcb, step ? RTOS_MODULE_TRAP_STEP : RTOS_MODULE_TRAP_BREAK,
                                              &r->trap_ctx)
                        : -1;
  // A module stopped (or the thread deleted) while the hook held the
  // thread: it ends here, as it would leaving a kernel call.
  if (r->inst->stopping || r->ending) rtos_thread_terminate(&r->tcb);
  r->privileged = 0;
  r->in_user = 1;
  if (taken != 0) {
    if (!step) return false;
    clear_step_flag(g);
    return true;
  }
  context_to(r->trap_ctx, g);
  return true;
}

void on_fault(int sig, siginfo_t *si, void *uc) {
  ModThread *r = running_mod_thread();
  if (sig == SIGTRAP && r && on_trap(r, static_cast<ucontext_t *>(uc))) return;
  if (r && r->in_user && !r->privileged) {
    r->fault_signal = sig;
    r->fault_addr = reinterpret_cast<uintptr_t>(si ? si->si_addr : nullptr);
    siglongjmp(r->fault_env, 1);
  }
  if (g_hooks.kernel_fault) g_hooks.kernel_fault((uint32_t)sig, reinterpret_cast<uintptr_t>(si ? si->si_addr : nullptr));
  const struct sigaction &old = g_old_actions[sig];
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) old.sa_sigaction(sig, si, uc);
    return;
  }
  if (old.sa_handler == SIG_IGN) return;
  if (old.sa_handler == SIG_DFL || !old.sa_handler) {
    // Back to the default action; returning re-executes the faulting
    // instruction, which then ends the process as it would have.
    signal(sig, SIG_DFL);
    return;
  }
  old.sa_handler(sig);
}

void install_fault_handlers() {
  std::call_once(g_signals_once, [] {
    for (int sig : kFaultSignals) {
      struct sigaction sa{};
      sa.sa_sigaction = on_fault;
      sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_old_actions[sig]);
    }
  });
}

// Signals of a module thread are taken on a stack of the host thread's
// own, so a fault on a small module stack can still be handled. The module
// threads share the core's host thread, and so its one signal stack, made
// at the first need and kept for the host thread's life.
thread_local std::unique_ptr<uint8_t[]> tl_alt_stack;
void alt_stack_setup() {
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;  // the thread has one (sanitizers)
  tl_alt_stack = std::make_unique<uint8_t[]>(kAltStackBytes);
  stack_t ss{};
  ss.ss_sp = tl_alt_stack.get();
  ss.ss_size = kAltStackBytes;
  sigaltstack(&ss, nullptr);
}

// Runs module code fn(arg) on the calling module thread in user mode, on
// the module's stack when the thread has one. Returns false when the code
// faulted; the fault has then been reported.
bool run_user(ModThread *r, void (*fn)(uintptr_t), uintptr_t arg) {
  *rtos_thread_word(g_mod_thread_word) = reinterpret_cast<uintptr_t>(r);
  if (sigsetjmp(r->fault_env, 0) != 0) {
    r->in_user = 0;
    r->privileged = 1;
    r->host_sp = 0;
    r->faulted = 1;
    r->inst->faults++;
    if (g_hooks.thread_fault)
      g_hooks.thread_fault(&r->tcb, (uint32_t)r->fault_signal, r->fault_addr);
    return false;
  }
  r->privileged = 0;
  r->in_user = 1;
  if (r->module_stack_top)
    rtos_module_run_on_stack(r->module_stack_top, fn, arg, &r->host_sp);
  else
    fn(arg);
  r->in_user = 0;
  return true;
}

// Shims that run on the module stack: they only call into module code.
__attribute__((no_sanitize("address", "undefined"))) void call_start(uintptr_t arg) {
  auto *r = reinterpret_cast<ModThread *>(arg);
  rtos_module_instance *m = r->inst;
  const uintptr_t entry = m->code_start + rd32(m->preamble, RTOS_PRE_START_OFFSET);
  using StartFn = void (*)(rtos_module_kernel_call_fn, uintptr_t);
  reinterpret_cast<StartFn>(entry)(rtos_module_kernel_call, (uintptr_t)m);
}

__attribute__((no_sanitize("address", "undefined"))) void call_callback(uintptr_t arg) {
  const auto *msg = reinterpret_cast<const rtos_module_callback_message *>(arg);
  if (msg->module_code) {
    using Dispatch = void (*)(uintptr_t, const uintptr_t *, uintptr_t);
    reinterpret_cast<Dispatch>(msg->module_code)(msg->handler, msg->words, msg->activation_count);
  } else {
    using Handler = void (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                             uintptr_t);
    const uintptr_t *w = msg->words;
    reinterpret_cast<Handler>(msg->handler)(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
  }
}

void start_entry(uintptr_t arg) {
  auto *r = reinterpret_cast<ModThread *>(arg);
  alt_stack_setup();
  run_user(r, call_start, arg);
}

void extra_entry(uintptr_t arg) {
  auto *r = reinterpret_cast<ModThread *>(arg);
  alt_stack_setup();
  run_user(r, r->user_entry, r->user_input);
}

bool messages_equal(const rtos_module_callback_message &a, const rtos_module_callback_message &b) {
  return a.module_code == b.module_code && a.handler == b.handler &&
         std::memcmp(a.words, b.words, sizeof a.words) == 0 &&
         std::memcmp(a.reserved, b.reserved, sizeof a.reserved) == 0;
}

void callback_entry(uintptr_t arg) {
  auto *r = reinterpret_cast<ModThread *>(arg);
  alt_stack_setup();
  rtos_module_instance *m = r->inst;
  rtos_module_kit *k = m->kit;
  for (;;) {
    if (rtos_semaphore_get(&k->sem, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) return;
    rtos_module_callback_message msg;
    const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    const bool have = k->count > 0;
    if (have) {
      msg = k->queue[k->head];
      k->head = (k->head + 1) % RTOS_MODULE_CALLBACK_QUEUE_DEPTH;
      k->count--;
    }
    rtos_interrupt_control(posture);
    if (!have || m->state != RTOS_MODULE_STARTED) continue;
    m->callbacks_run++;
    // The message stays on the host stack; the shim reads it before it
    // calls module code.
    const bool ok = run_user(r, call_callback, reinterpret_cast<uintptr_t>(&msg));
    if (!ok) return;  // the module code of this thread does not resume
  }
}

void *object_alloc(uint32_t size) {
  void *p = nullptr;
  if (!g_objects_ready || rtos_byte_allocate(&g_object_pool, &p, size, RTOS_NO_WAIT) != RTOS_SUCCESS)
    return nullptr;
  std::memset(p, 0, size);
  return p;
}

// A module thread never runs more urgently than the firmware's ceiling:
// its priority and preemption threshold are held there, and the first
// thread of a start that asked for more is reported once.
void apply_ceiling(rtos_module_instance *m, const char *name, uint32_t &priority, uint32_t &threshold) {
  const uint32_t ceiling = g_hooks.priority_ceiling;
  if (ceiling == 0 || ceiling >= RTOS_MAX_PRIORITIES) return;
  if (priority < ceiling) {
    rtos_module_kit *k = m->kit;
    if (k && !k->clamp_reported) {
      k->clamp_reported = true;
      if (g_hooks.priority_clamped) g_hooks.priority_clamped(m, name, priority, ceiling);
    }
    priority = ceiling;
  }
  if (threshold < ceiling) threshold = ceiling;
}

uint32_t thread_init(ModThread *r, rtos_module_instance *m, const char *name,
                     void (*entry)(uintptr_t), uint32_t priority, uint32_t threshold) {
  if (priority >= RTOS_MAX_PRIORITIES) priority = kDefaultPriority;
  if (threshold > priority) threshold = priority;
  apply_ceiling(m, name, priority, threshold);
  r->kstack = static_cast<uint8_t *>(object_alloc(kKernelStackBytes));
  if (!r->kstack) return RTOS_MODULE_OUT_OF_MEMORY;
  if (rtos_thread_create(&r->tcb, name, entry, reinterpret_cast<uintptr_t>(r), r->kstack,
                         kKernelStackBytes, priority, threshold, 0, RTOS_DONT_START) != RTOS_SUCCESS) {
    rtos_byte_release(r->kstack);
    r->kstack = nullptr;
    return RTOS_MODULE_INVALID_PROPERTIES;
  }
  r->marker = kModThreadMarker;
  r->inst = m;
  r->tcb.module_instance = m;
  return RTOS_MODULE_SUCCESS;
}

bool thread_ended(const ModThread *r) {
  return r->tcb.state == RTOS_COMPLETED || r->tcb.state == RTOS_TERMINATED;
}

// Ends one thread of a stopping module. A thread in user mode (or one whose
// module code faulted) ends at once; a thread inside a kernel call is let
// out of the firmware first, so the firmware's own cleanup runs, and ends
// itself when it leaves the call.
void end_thread(ModThread *r) {
  if (!r->tcb.host) return;  // never created
  for (uint32_t waited = 0; !thread_ended(r); waited++) {
    if (!r->privileged || r->faulted || waited >= kStopWaitTicks) {
      rtos_thread_terminate(&r->tcb);
      break;
    }
    const uint32_t st = r->tcb.state;
    if (is_waiting_state(st) && st != RTOS_MUTEX_SUSP) rtos_thread_wait_abort(&r->tcb);
    rtos_thread_sleep(1);
  }
}

void delete_thread(ModThread *r) {
  if (!r->tcb.host) return;
  rtos_thread_delete(&r->tcb);
  if (g_hooks.thread_gone) g_hooks.thread_gone(&r->tcb);
  if (r->kstack) rtos_byte_release(r->kstack);
  r->kstack = nullptr;
  r->marker = 0;
}

void loaded_remove(rtos_module_instance *m) {
  std::lock_guard<std::mutex> g(g_list_lock);
  for (rtos_module_instance **at = &g_loaded; *at; at = &(*at)->next_loaded)
    if (*at == m) {
      *at = m->next_loaded;
      g_loaded_count--;
      return;
    }
}

class ManagerLock {
 public:
  ManagerLock() { held_ = g_manager_ready && rtos_mutex_get(&g_manager_mutex, RTOS_WAIT_FOREVER) == RTOS_SUCCESS; }
  ~ManagerLock() {
    if (held_) rtos_mutex_put(&g_manager_mutex);
  }
  ManagerLock(const ManagerLock &) = delete;
  ManagerLock &operator=(const ManagerLock &) = delete;

 private:
  bool held_;
};

void kit_release(rtos_module_kit *k) {
  for (ModThread *r : k->extra) {
    if (!r) continue;
    delete_thread(r);
    rtos_byte_release(r);
  }
  delete_thread(&k->callback);
  delete_thread(&k->start);
  if (k->sem.id) rtos_semaphore_delete(&k->sem);
  rtos_byte_release(k);
}

// ---- further threads of a module ---------------------------------------------

constexpr uint32_t kMinModuleStack = 256;
constexpr uintptr_t kStackAlign = 16;
// A service thread's handle: tag, the slot's generation, the slot. A handle
// names a slot of the calling module's own kit only, and a stale one (its
// thread deleted, the slot reused) no longer matches.
constexpr uint32_t kThreadHandleTag = 0x7D000000u;
constexpr uint32_t kThreadHandleTagMask = 0xFF000000u;

uint32_t thread_handle(uint32_t slot, uint16_t generation) {
  return kThreadHandleTag | (uint32_t)generation << 8 | slot;
}

// Empties a slot and gives its thread back; the slot is cleared first, so
// nothing else finds the record while the thread is deleted.
void extra_drop(rtos_module_kit *k, uint32_t slot) {
  ModThread *r = k->extra[slot];
  if (!r) return;
  k->extra[slot] = nullptr;
  k->extra_count--;
  delete_thread(r);
  rtos_byte_release(r);
}

// Service threads whose code has ended leave their slots.
void extra_reap(rtos_module_kit *k) {
  for (uint32_t i = 0; i < RTOS_MODULE_EXTRA_THREADS; i++)
    if (ModThread *r = k->extra[i]; r && r->by_service && thread_ended(r)) extra_drop(k, i);
}

uint32_t extra_create(rtos_module_instance *m, const char *name, void (*entry)(uintptr_t), uintptr_t input,
                      uint32_t priority, uintptr_t stack, uint32_t size, bool by_service, ModThread **out) {
  if (!valid_instance(m) || !entry) return RTOS_MODULE_INVALID;
  if (stack && (size < kMinModuleStack || stack < m->data_start || (uint64_t)stack + size - 1 > m->data_end))
    return RTOS_MODULE_INVALID;
  if (m->state != RTOS_MODULE_STARTED || !m->kit) return RTOS_MODULE_STATE_ERROR;
  rtos_module_kit *k = m->kit;
  extra_reap(k);
  if (k->extra_count >= RTOS_MODULE_EXTRA_THREADS) return RTOS_MODULE_OUT_OF_MEMORY;
  auto *r = static_cast<ModThread *>(object_alloc(sizeof(ModThread)));
  if (!r) return RTOS_MODULE_OUT_OF_MEMORY;
  std::snprintf(r->name, sizeof r->name, "%s", name ? name : "");
  const uint32_t rc = thread_init(r, m, r->name, extra_entry, priority, priority);
  if (rc != RTOS_MODULE_SUCCESS) {
    rtos_byte_release(r);
    return rc;
  }
  r->user_entry = entry;
  r->user_input = input;
  r->by_service = by_service;
  if (stack) r->module_stack_top = (stack + size) & ~(kStackAlign - 1);
  // The creation above may have let other threads run: the slot is chosen
  // now, and the module must still be running.
  uint32_t slot = RTOS_MODULE_EXTRA_THREADS;
  for (uint32_t i = 0; i < RTOS_MODULE_EXTRA_THREADS && slot == RTOS_MODULE_EXTRA_THREADS; i++)
    if (!k->extra[i]) slot = i;
  if (slot == RTOS_MODULE_EXTRA_THREADS || m->kit != k || m->stopping) {
    delete_thread(r);
    rtos_byte_release(r);
    return slot == RTOS_MODULE_EXTRA_THREADS ? RTOS_MODULE_OUT_OF_MEMORY : RTOS_MODULE_STATE_ERROR;
  }
  r->handle = by_service ? thread_handle(slot, ++k->generation[slot]) : 0;
  k->extra[slot] = r;
  k->extra_count++;
  *out = r;
  rtos_thread_resume(&r->tcb);
  return RTOS_MODULE_SUCCESS;
}

// Whether [addr, addr + n) lies in the module's window (writable: in its
// data). Module pointers are checked before they are read or written.
bool module_range(const rtos_module_instance *m, uintptr_t addr, size_t n, bool writable) {
  const uintptr_t first = writable ? m->data_start : m->code_start;
  return addr >= first && n > 0 && addr + (n - 1) >= addr && addr + (n - 1) <= m->data_end;
}

// RTOS_MODULE_SVC_THREAD_CREATE: the record and the handle's word are the
// module's; the entry must be its code, the stack its data, the name its
// memory (at most RTOS_MODULE_THREAD_NAME_BYTES - 1 characters are kept).
int32_t svc_thread_create(ModThread *caller, uintptr_t params, uintptr_t handle_out) {
  rtos_module_instance *m = caller->inst;
  if (!module_range(m, params, sizeof(rtos_module_thread_params), false) ||
      !module_range(m, handle_out, sizeof(uint32_t), true))
    return RTOS_MODULE_INVALID_MEMORY;
  rtos_module_thread_params p;
  std::memcpy(&p, reinterpret_cast<const void *>(params), sizeof p);
  if (p.entry < m->code_start || p.entry > m->code_end) return RTOS_MODULE_INVALID_MEMORY;
  if (!p.stack || !module_range(m, p.stack, p.stack_size, true) || p.stack_size < kMinModuleStack)
    return RTOS_MODULE_INVALID_MEMORY;
  if (p.priority >= RTOS_MAX_PRIORITIES) return RTOS_MODULE_INVALID_PROPERTIES;
  char name[RTOS_MODULE_THREAD_NAME_BYTES] = {};
  if (p.name) {
    if (!module_range(m, p.name, 1, false)) return RTOS_MODULE_INVALID_MEMORY;
    const auto *text = reinterpret_cast<const char *>(p.name);
    const uintptr_t room = m->data_end - p.name + 1;
    for (size_t i = 0; i + 1 < sizeof name && i < room && text[i]; i++) name[i] = text[i];
  }
  ModThread *r = nullptr;
  const uint32_t rc = extra_create(m, name, reinterpret_cast<void (*)(uintptr_t)>(p.entry), p.input, p.priority,
                                   p.stack, p.stack_size, true, &r);
  if (rc != RTOS_MODULE_SUCCESS) return (int32_t)rc;
  const uint32_t h = r->handle;
  std::memcpy(reinterpret_cast<void *>(handle_out), &h, sizeof h);
  return RTOS_MODULE_SUCCESS;
}

// The slot of a service thread of the caller's module named by handle, or
// RTOS_MODULE_EXTRA_THREADS.
uint32_t handle_slot(const rtos_module_kit *k, uintptr_t handle) {
  if (handle > 0xFFFFFFFFu || ((uint32_t)handle & kThreadHandleTagMask) != kThreadHandleTag)
    return RTOS_MODULE_EXTRA_THREADS;
  const uint32_t slot = (uint32_t)handle & 0xFFu;
  if (slot >= RTOS_MODULE_EXTRA_THREADS) return RTOS_MODULE_EXTRA_THREADS;
  const ModThread *r = k->extra[slot];
  return r && r->by_service && r->handle == (uint32_t)handle ? slot : RTOS_MODULE_EXTRA_THREADS;
}

// RTOS_MODULE_SVC_THREAD_DELETE: ends another thread of the module (one
// inside a kernel call when it leaves it) and gives it back.
int32_t svc_thread_delete(ModThread *caller, uintptr_t handle) {
  rtos_module_kit *k = caller->inst->kit;
  const uint32_t slot = k ? handle_slot(k, handle) : RTOS_MODULE_EXTRA_THREADS;
  if (slot == RTOS_MODULE_EXTRA_THREADS) return RTOS_MODULE_INVALID;
  ModThread *r = k->extra[slot];
  if (r == caller) return RTOS_MODULE_CALLER_ERROR;
  r->ending = 1;
  end_thread(r);
  // The module may have been stopped meanwhile: the stop gives it back.
  if (caller->inst->kit == k && k->extra[slot] == r) extra_drop(k, slot);
  return RTOS_MODULE_SUCCESS;
}

// RTOS_MODULE_SVC_THREAD_STATE: 1 while the thread named by handle exists
// and has not ended, 0 once it has ended (its slot is then free for a new
// thread), RTOS_MODULE_INVALID for any other handle.
int32_t svc_thread_state(ModThread *caller, uintptr_t handle) {
  rtos_module_kit *k = caller->inst->kit;
  const uint32_t slot = k ? handle_slot(k, handle) : RTOS_MODULE_EXTRA_THREADS;
  if (slot == RTOS_MODULE_EXTRA_THREADS) return RTOS_MODULE_INVALID;
  return thread_ended(k->extra[slot]) ? 0 : 1;
}

}  // namespace

extern "C" {

void rtos_module_hooks_set(const rtos_module_hooks *hooks) {
  g_hooks = hooks ? *hooks : rtos_module_hooks{};
}

rtos_status rtos_module_manager_start(void *module_memory, uint32_t size) {
  if (!module_memory || size == 0) return RTOS_PTR_ERROR;
  // A new run of the kernel starts with fresh objects.
  g_loaded = nullptr;
  g_loaded_count = 0;
  for (rtos_module_instance *m : static_records()) {
    if (m->id != RTOS_MODULE_ID) continue;  // unloaded since
    const uint32_t source = m->file_source;
    std::memset(m, 0, sizeof *m);
    m->file_source = source;
  }
  static_records().clear();
  g_manager_ready = false;
  rtos_status rc = rtos_mutex_create(&g_manager_mutex, "Module Manager Protection Mutex", RTOS_INHERIT);
  if (rc != RTOS_SUCCESS) return rc;
  // Module code runs from this memory: make the whole pages executable.
  const long page = sysconf(_SC_PAGESIZE);
  auto start = reinterpret_cast<uintptr_t>(module_memory);
  const uintptr_t first = start & ~(uintptr_t)(page - 1);
  const uintptr_t last = (start + size + page - 1) & ~(uintptr_t)(page - 1);
  if (mprotect(reinterpret_cast<void *>(first), last - first, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    rtos_mutex_delete(&g_manager_mutex);
    return RTOS_POOL_ERROR;
  }
  rc = rtos_byte_pool_create(&g_module_pool, "Module Manager Module Pool", module_memory, size);
  if (rc != RTOS_SUCCESS) {
    rtos_mutex_delete(&g_manager_mutex);
    return rc;
  }
  g_module_mem_start = start;
  g_module_mem_end = start + size;
  g_manager_ready = true;
  install_fault_handlers();
  return RTOS_SUCCESS;
}

rtos_status rtos_module_object_pool_create(void *memory, uint32_t size) {
  g_objects_ready = false;
  const rtos_status rc = rtos_byte_pool_create(&g_object_pool, "Module Manager Object Pool", memory, size);
  g_objects_ready = rc == RTOS_SUCCESS;
  return rc;
}

rtos_byte_pool *rtos_module_object_pool(void) { return g_objects_ready ? &g_object_pool : nullptr; }
rtos_byte_pool *rtos_module_pool(void) { return g_manager_ready ? &g_module_pool : nullptr; }

uint32_t rtos_module_block_size(const uint8_t preamble[RTOS_MODULE_PREAMBLE_SIZE], uint32_t *code_area,
                                uint32_t *total) {
  if (!preamble || rd32(preamble, RTOS_PRE_ID) != RTOS_MODULE_ID) return RTOS_MODULE_INVALID;
  uint32_t align = rd32(preamble, RTOS_PRE_CODE_ALIGN);
  if (align == 0) align = kDefaultAlign;
  if (align & (align - 1)) return RTOS_MODULE_ALIGNMENT_ERROR;
  const uint64_t code = round4(rd32(preamble, RTOS_PRE_CODE_SIZE)) +
                        round4(rd32(preamble, RTOS_PRE_EXTRA_CODE_SIZE));
  // The data follows the code at the code alignment, so the code area is
  // padded to it; the block adds the slack of aligning the code start.
  const uint64_t padded = (code + align - 1) & ~(uint64_t)(align - 1);
  const uint64_t data = round4(rd32(preamble, RTOS_PRE_DATA_SIZE));
  const uint64_t stacks = round4(rd32(preamble, RTOS_PRE_START_STACK)) +
                          round4(rd32(preamble, RTOS_PRE_CALLBACK_STACK));
  const uint64_t sum = padded + data + stacks + align;
  if (padded > 0xFFFFFFFFull || sum > 0xFFFFFFFFull) return RTOS_MODULE_OVERFLOW;
  if (code_area) *code_area = (uint32_t)padded;
  if (total) *total = (uint32_t)sum;
  return RTOS_MODULE_SUCCESS;
}

uint32_t rtos_module_block_alloc(uint32_t size, void **block) {
  if (!block) return RTOS_MODULE_INVALID_MEMORY;
  *block = nullptr;
  if (!g_manager_ready) return RTOS_MODULE_NOT_MANAGED;
  void *p = nullptr;
  if (size == 0 || rtos_byte_allocate(&g_module_pool, &p, size, RTOS_NO_WAIT) != RTOS_SUCCESS)
    return RTOS_MODULE_OUT_OF_MEMORY;
  std::memset(p, 0, size);
  *block = p;
  return RTOS_MODULE_SUCCESS;
}

void rtos_module_block_release(void *block) {
  if (block) rtos_byte_release(block);
}

uintptr_t rtos_module_code_address(void *block, const uint8_t preamble[RTOS_MODULE_PREAMBLE_SIZE]) {
  uint32_t align = preamble ? rd32(preamble, RTOS_PRE_CODE_ALIGN) : 0;
  if (align == 0 || (align & (align - 1))) align = kDefaultAlign;
  const auto b = reinterpret_cast<uintptr_t>(block);
  return (b + align - 1) & ~(uintptr_t)(align - 1);
}

uint32_t rtos_module_instance_build(rtos_module_instance *m, const char *name, void *block,
                                    uint32_t block_size, uintptr_t code) {
  if (!m || !block || !code) return RTOS_MODULE_INVALID;
  const auto *pre = reinterpret_cast<const uint8_t *>(code);
  uint32_t code_area = 0, total = 0;
  const uint32_t rc = rtos_module_block_size(pre, &code_area, &total);
  if (rc != RTOS_MODULE_SUCCESS) return rc;
  const auto b = reinterpret_cast<uintptr_t>(block);
  if (code < b || code - b + (uint64_t)code_area > block_size || rd32(pre, RTOS_PRE_CODE_SIZE) == 0)
    return RTOS_MODULE_INVALID_MEMORY;
  if (rd32(pre, RTOS_PRE_START_OFFSET) >= code_area) return RTOS_MODULE_INVALID_PROPERTIES;
  ManagerLock lock;
  for (rtos_module_instance *l = g_loaded; l; l = l->next_loaded)
    if (l == m) return RTOS_MODULE_STATE_ERROR;  // still loaded: unload it first
  std::lock_guard<std::mutex> g(g_list_lock);
  const uint32_t source = m->file_source;
  std::memset(m, 0, sizeof *m);
  m->file_source = source;
  m->name = name;
  m->properties = rd32(pre, RTOS_PRE_PROPERTIES);
  m->preamble = pre;
  m->code_start = code;
  m->code_end = code + code_area - 1;
  m->data_start = code + code_area;
  m->data_end = b + block_size - 1;
  m->memory_base = b;
  m->memory_size = block_size;
  m->state = RTOS_MODULE_LOADED;
  m->id = RTOS_MODULE_ID;
  m->next_loaded = g_loaded;
  g_loaded = m;
  g_loaded_count++;
  std::vector<rtos_module_instance *> &kept = static_records();
  if (in_static_storage(m) && std::find(kept.begin(), kept.end(), m) == kept.end()) kept.push_back(m);
  return RTOS_MODULE_SUCCESS;
}

uint32_t rtos_module_start(rtos_module_instance *m) {
  if (!valid_instance(m)) return RTOS_MODULE_INVALID;
  if (m->state != RTOS_MODULE_LOADED && m->state != RTOS_MODULE_STOPPED) return RTOS_MODULE_STATE_ERROR;
  auto *k = static_cast<rtos_module_kit *>(object_alloc(sizeof(rtos_module_kit)));
  if (!k) return RTOS_MODULE_OUT_OF_MEMORY;
  const uint8_t *pre = m->preamble;
  uint32_t rc = rtos_semaphore_create(&k->sem, "Module Callback Request Queue", 0) == RTOS_SUCCESS
                    ? RTOS_MODULE_SUCCESS
                    : RTOS_MODULE_OUT_OF_MEMORY;
  m->kit = k;
  if (rc == RTOS_MODULE_SUCCESS)
    rc = thread_init(&k->callback, m, "Module Callback Request Thread", callback_entry,
                     rd32(pre, RTOS_PRE_CALLBACK_PRIORITY), rd32(pre, RTOS_PRE_CALLBACK_THRESHOLD));
  if (rc == RTOS_MODULE_SUCCESS)
    rc = thread_init(&k->start, m, "Module Start Thread", start_entry, rd32(pre, RTOS_PRE_START_PRIORITY),
                     rd32(pre, RTOS_PRE_START_THRESHOLD));
  if (rc == RTOS_MODULE_SUCCESS) {
    // The stacks follow the module's data: the start thread's, then the
    // callback thread's (each used from its top).
    const uint64_t data_end = (uint64_t)m->data_start + ((rd32(pre, RTOS_PRE_DATA_SIZE) + 3ull) & ~3ull);
    const uint64_t start_top = data_end + ((rd32(pre, RTOS_PRE_START_STACK) + 3ull) & ~3ull);
    const uint64_t cb_top = start_top + ((rd32(pre, RTOS_PRE_CALLBACK_STACK) + 3ull) & ~3ull);
    if (cb_top <= (uint64_t)m->data_end + 1) {
      if (start_top > data_end) k->start.module_stack_top = (uintptr_t)start_top;
      if (cb_top > start_top) k->callback.module_stack_top = (uintptr_t)cb_top;
    }
    const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    m->state = RTOS_MODULE_STARTED;
    rtos_interrupt_control(posture);
    if (g_hooks.registry_update && g_hooks.registry_update(m, 1) != 0) rc = RTOS_MODULE_STATE_ERROR;
  }
  if (rc != RTOS_MODULE_SUCCESS) {
    const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    m->state = m->starts ? RTOS_MODULE_STOPPED : RTOS_MODULE_LOADED;
    rtos_interrupt_control(posture);
    m->kit = nullptr;
    for (ModThread *r : {&k->start, &k->callback})
      if (r->tcb.host) rtos_thread_terminate(&r->tcb);
    kit_release(k);
    return rc;
  }
  m->starts++;
  rtos_thread_resume(&k->callback.tcb);
  rtos_thread_resume(&k->start.tcb);
  return RTOS_MODULE_SUCCESS;
}

uint32_t rtos_module_stop(rtos_module_instance *m) {
  if (!valid_instance(m)) return RTOS_MODULE_INVALID;
  if (m->state != RTOS_MODULE_STARTED) return RTOS_MODULE_STATE_ERROR;
  if (rtos_module_of_thread(rtos_thread_identify()) == m) return RTOS_MODULE_CALLER_ERROR;
  rtos_module_kit *k = m->kit;
  uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  m->state = RTOS_MODULE_STOPPED;  // callbacks are dropped from here on
  m->stopping = 1;
  rtos_interrupt_control(posture);
  if (g_hooks.registry_update) g_hooks.registry_update(m, -1);
  for (ModThread *r : k->extra)
    if (r) end_thread(r);
  end_thread(&k->start);
  end_thread(&k->callback);
  posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  m->kit = nullptr;
  rtos_interrupt_control(posture);
  kit_release(k);
  m->stopping = 0;
  if (g_hooks.stopped) g_hooks.stopped(m);
  return RTOS_MODULE_SUCCESS;
}

uint32_t rtos_module_unload(rtos_module_instance *m) {
  if (!valid_instance(m)) return RTOS_MODULE_INVALID;
  if (m->state != RTOS_MODULE_LOADED && m->state != RTOS_MODULE_STOPPED) return RTOS_MODULE_STATE_ERROR;
  if (g_hooks.unloaded) g_hooks.unloaded(m);
  ManagerLock lock;
  loaded_remove(m);
  void *block = reinterpret_cast<void *>(m->memory_base);
  const uint32_t source = m->file_source;
  std::memset(m, 0, sizeof *m);
  m->file_source = source;
  rtos_module_block_release(block);
  return RTOS_MODULE_SUCCESS;
}

rtos_module_instance *rtos_module_of_thread(const rtos_thread *t) {
  ModThread *r = mod_thread(t);
  return r ? r->inst : nullptr;
}

rtos_module_instance *rtos_module_find_by_address(uintptr_t addr) {
  for (rtos_module_instance *m = g_loaded; m; m = m->next_loaded)
    if (addr >= m->code_start && addr <= m->data_end) return m;
  return nullptr;
}

int rtos_module_thread_privileged(const rtos_thread *t) {
  ModThread *r = mod_thread(t);
  return r ? r->privileged : 1;
}

int rtos_module_thread_kernel_stack(const rtos_thread *t, uintptr_t *start, uintptr_t *end) {
  ModThread *r = mod_thread(t);
  if (!r || !r->kstack) return -1;
  if (start) *start = reinterpret_cast<uintptr_t>(r->kstack);
  if (end) *end = reinterpret_cast<uintptr_t>(r->kstack) + kKernelStackBytes;
  return 0;
}

void rtos_module_thread_set_stack_base(rtos_thread *t, uintptr_t base) {
  if (ModThread *r = mod_thread(t)) r->stack_base = base;
}

uintptr_t rtos_module_thread_stack_base(const rtos_thread *t) {
  ModThread *r = mod_thread(t);
  return r ? r->stack_base : 0;
}

uint32_t rtos_module_callback_request(rtos_module_instance *m, const rtos_module_callback_message *msg) {
  if (!valid_instance(m) || !msg) return RTOS_MODULE_INVALID;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  rtos_module_kit *k = m->kit;
  if (m->state != RTOS_MODULE_STARTED || !k) {
    m->callbacks_dropped++;
    rtos_interrupt_control(posture);
    return RTOS_MODULE_STATE_ERROR;
  }
  for (uint32_t i = 0; i < k->count; i++) {
    rtos_module_callback_message &q = k->queue[(k->head + i) % RTOS_MODULE_CALLBACK_QUEUE_DEPTH];
    if (messages_equal(q, *msg)) {
      q.activation_count++;
      m->callbacks_merged++;
      rtos_interrupt_control(posture);
      return RTOS_MODULE_SUCCESS;
    }
  }
  if (k->count == RTOS_MODULE_CALLBACK_QUEUE_DEPTH) {
    m->callbacks_dropped++;
    g_callback_failures++;
    rtos_interrupt_control(posture);
    return RTOS_QUEUE_FULL;
  }
  k->queue[(k->head + k->count) % RTOS_MODULE_CALLBACK_QUEUE_DEPTH] = *msg;
  k->count++;
  rtos_interrupt_control(posture);
  rtos_semaphore_put(&k->sem);
  return RTOS_MODULE_SUCCESS;
}

uint32_t *rtos_module_callback_failures(void) { return &g_callback_failures; }

uintptr_t *rtos_module_host_sp_slot(void) {
  ModThread *r = running_mod_thread();
  return r && r->in_user && r->host_sp ? &r->host_sp : nullptr;
}

// The firmware side of a kernel call, reached through the entry
// rtos_module_kernel_call (module_stack.cpp) on the thread's host stack.
int32_t rtos_module_kernel_dispatch(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2) {
  rtos_thread *t = rtos_thread_identify();
  ModThread *r = mod_thread(t);
  if (!r) return (int32_t)RTOS_MODULE_NOT_A_MODULE;
  // Enter: privileged, on the stack chosen for the request.
  r->in_user = 0;
  r->privileged = 1;
  const uintptr_t top = g_hooks.stack_get ? g_hooks.stack_get(request) : 1;
  int32_t rc;
  if (top == 0) {
    rc = RTOS_MODULE_NO_STACK;
  } else if (request >= RTOS_MODULE_FIRMWARE_BASE) {
    rc = g_hooks.app_request ? g_hooks.app_request(request - RTOS_MODULE_FIRMWARE_BASE, p0, p1, p2)
                             : RTOS_MODULE_UNKNOWN_SERVICE;
  } else {
    switch (request) {
      case RTOS_MODULE_SVC_SLEEP:
        rc = (int32_t)rtos_thread_sleep((uint32_t)p0);
        break;
      case RTOS_MODULE_SVC_RELINQUISH:
        rc = (int32_t)rtos_thread_relinquish();
        break;
      case RTOS_MODULE_SVC_TIME_GET:
        rc = (int32_t)rtos_time_get();
        break;
      case RTOS_MODULE_SVC_THREAD_CREATE:
        rc = svc_thread_create(r, p0, p1);
        break;
      case RTOS_MODULE_SVC_THREAD_DELETE:
        rc = svc_thread_delete(r, p0);
        break;
      case RTOS_MODULE_SVC_THREAD_STATE:
        rc = svc_thread_state(r, p0);
        break;
      default:
        rc = RTOS_MODULE_UNKNOWN_SERVICE;
        break;
    }
  }
  // Leave: the stack goes back, then user mode again, unless the module
  // is being stopped: the thread ends here, outside the firmware.
  if (top != 0 && g_hooks.stack_release) g_hooks.stack_release();
  r->privileged = 0;
  if (r->inst->stopping || r->ending) rtos_thread_terminate(t);
  r->in_user = 1;
  return rc;
}

uint32_t rtos_module_thread_create(rtos_module_instance *m, const char *name, void (*entry)(uintptr_t),
                                   uintptr_t input, uint32_t priority, rtos_thread **out) {
  return rtos_module_thread_create_on_stack(m, name, entry, input, priority, 0, 0, out);
}

uint32_t rtos_module_thread_create_on_stack(rtos_module_instance *m, const char *name,
                                            void (*entry)(uintptr_t), uintptr_t input, uint32_t priority,
                                            uintptr_t stack, uint32_t size, rtos_thread **out) {
  ModThread *r = nullptr;
  const uint32_t rc = extra_create(m, name, entry, input, priority, stack, size, false, &r);
  if (rc == RTOS_MODULE_SUCCESS && out) *out = &r->tcb;
  return rc;
}

uint32_t rtos_module_thread_release(rtos_thread *t) {
  ModThread *r = mod_thread(t);
  rtos_module_kit *k = r ? r->inst->kit : nullptr;
  if (!k) return RTOS_MODULE_INVALID;
  for (uint32_t i = 0; i < RTOS_MODULE_EXTRA_THREADS; i++)
    if (k->extra[i] == r) {
      if (!thread_ended(r)) return RTOS_MODULE_STATE_ERROR;
      extra_drop(k, i);
      return RTOS_MODULE_SUCCESS;
    }
  return RTOS_MODULE_INVALID;  // the start or the callback thread
}

uint32_t rtos_module_loaded_count(void) { return g_loaded_count; }

uint32_t rtos_module_threads(rtos_module_instance *m, rtos_thread **out, uint32_t max) {
  if (!valid_instance(m) || !m->kit) return 0;
  rtos_module_kit *k = m->kit;
  uint32_t n = 0;
  auto add = [&](ModThread *r) {
    if (!r->tcb.host || thread_ended(r)) return;
    if (out && n < max) out[n] = &r->tcb;
    n++;
  };
  add(&k->start);
  add(&k->callback);
  for (ModThread *r : k->extra)
    if (r) add(r);
  return n;
}

rtos_module_instance *rtos_module_loaded_lookup(uintptr_t m) {
  std::lock_guard<std::mutex> g(g_list_lock);
  for (rtos_module_instance *l = g_loaded; l; l = l->next_loaded)
    if (reinterpret_cast<uintptr_t>(l) == m) return l;
  return nullptr;
}

uint32_t rtos_module_loaded_snapshot(rtos_module_summary *out, uint32_t max) {
  std::lock_guard<std::mutex> g(g_list_lock);
  uint32_t n = 0;
  for (rtos_module_instance *l = g_loaded; l; l = l->next_loaded, n++) {
    if (!out || n >= max) continue;
    rtos_module_summary &s = out[n];
    s = rtos_module_summary{};
    s.instance = reinterpret_cast<uintptr_t>(l);
    std::snprintf(s.name, sizeof s.name, "%s", l->name ? l->name : "");
    s.state = l->state;
    s.module_id = rd32(l->preamble, RTOS_PRE_MODULE_ID);
    s.code_start = l->code_start;
    s.code_end = l->code_end;
    s.data_start = l->data_start;
    s.data_end = l->data_end;
    s.entry = l->code_start + rd32(l->preamble, RTOS_PRE_START_OFFSET);
  }
  return n;
}

}  // extern "C"
