// The driver side of the debug agent: its start-up, the exception hook that
// turns a module's trap into a stop, the break handler thread that stops
// and resumes the debugged module's threads, and the module-memory access
// every packet goes through.
//
// A stop: a module thread runs the breakpoint instruction (or, after a
// step, the single-step flag fires); the kernel hands its saved context to
// trap_hook on that thread, which records it, sets LLDB_EVENT_BREAK and
// parks the thread in a wait on the park semaphore. The break handler (a
// thread of priority 18, above every module) suspends the module's other
// threads and, unless the stop was only the step over a breakpoint after a
// continue, sends the stop reply. A resume (LLDB_EVENT_RESUME from the
// server) steps over the stopped instruction first when the server asked
// for a continue, then releases the parked threads and resumes the others.
#include <cstring>

#include "err.h"
#include "lldb.h"
#include "lldb_internal.h"
#include "rspcom.h"
#include "zelt_report.h"
#include "zelt_txm.h"

namespace lldb_internal {

Agent g;

namespace {

constexpr uint32_t kPriority = 18;
constexpr uint32_t kServerStack = 8192;
constexpr uint32_t kHandlerStack = 2048;
constexpr uint32_t kPipeElements = 32;
constexpr uint32_t kEventMask = 0xFFFF;
constexpr char kStartThreadName[] = "Module Start Thread";

bool in_window(uintptr_t addr, uint32_t len, uintptr_t lo, uintptr_t hi) {
  if (len == 0) return addr >= lo && addr <= hi + 1;
  const uintptr_t last = addr + len - 1;
  return last >= addr && addr >= lo && last <= hi;
}

bool is_start_thread(const rtos_thread *t) {
  return t && t->name && std::strncmp(t->name, kStartThreadName, sizeof kStartThreadName - 1) == 0;
}

bool in_list(rtos_thread *const *list, uint32_t n, const rtos_thread *t) {
  for (uint32_t i = 0; i < n; i++)
    if (list[i] == t) return true;
  return false;
}

}  // namespace

// Reads may look at the whole module block (code, data, stacks); writes,
// breakpoints and steps stay in its code and data window.
bool readable(uintptr_t addr, uint32_t len) {
  const rtos_module_instance *m = g.module;
  if (!m || m->id != RTOS_MODULE_ID || m->memory_size == 0) return false;
  return in_window(addr, len, m->memory_base, m->memory_base + m->memory_size - 1);
}

bool writable(uintptr_t addr, uint32_t len) {
  const rtos_module_instance *m = g.module;
  if (!m || m->id != RTOS_MODULE_ID) return false;
  return in_window(addr, len, m->code_start, m->data_end);
}

bool read_byte(uintptr_t addr, uint8_t *out) {
  if (!readable(addr, 1)) return false;
  *out = *reinterpret_cast<const volatile uint8_t *>(addr);
  return true;
}

bool write_byte(uintptr_t addr, uint8_t v) {
  if (!writable(addr, 1)) return false;
  *reinterpret_cast<volatile uint8_t *>(addr) = v;
  return true;
}

Breakpoint *breakpoint_at(uintptr_t addr) {
  for (Breakpoint &b : g.bps)
    if (b.used && b.addr == addr) return &b;
  return nullptr;
}

// Every listed breakpoint goes into memory, except the one the stopped
// thread stands on (it is written again after the step over it).
void breakpoints_write_all() {
  for (Breakpoint &b : g.bps) {
    if (!b.used || b.written) continue;
    if (g.debug_state == kStateStopped && b.addr == g.stop_addr) continue;
    if (write_byte(b.addr, RTOS_MODULE_TRAP_INSN)) b.written = 1;
  }
}

void breakpoints_restore_all() {
  for (Breakpoint &b : g.bps)
    if (b.used && b.written && write_byte(b.addr, b.saved)) b.written = 0;
}

void entry_trap_remove() {
  if (g.first_stop) write_byte(g.entry, g.entry_saved);
  g.first_stop = 0;
}

void lldb_module_suspend() {
  g.suspended_count = 0;
  g.marked_count = 0;
  if (is_start_thread(g.stopped)) return;  // parked in the hook: it alone stops
  rtos_thread *threads[kMaxModuleThreads];
  const uint32_t n = rtos_module_threads(g.module, threads, kMaxModuleThreads);
  for (uint32_t i = 0; i < n && i < kMaxModuleThreads; i++) {
    rtos_thread *t = threads[i];
    if (t == g.stopped) continue;  // parked in the hook
    // The application's own suspension stays: a thread it suspended, or
    // one it suspended in a wait (the suspension takes effect when the
    // wait ends), is only marked.
    if (t->state == RTOS_SUSPENDED || t->suspend_pending) {
      g.marked[g.marked_count++] = t;
      continue;
    }
    rtos_thread_suspend(t);
    g.suspended[g.suspended_count++] = t;
  }
}

void lldb_set_running() { g.debug_state = kStateRunning; }

// The threads parked in the hook and those the stop suspended run on; a
// thread the application had suspended itself (marked) stays suspended.
void lldb_module_resume() {
  const uint32_t parked = g.parked;
  g.parked = 0;
  for (uint32_t i = 0; i < parked; i++) rtos_semaphore_put(&g.park);
  for (uint32_t i = 0; i < g.suspended_count; i++)
    if (!in_list(g.marked, g.marked_count, g.suspended[i])) rtos_thread_resume(g.suspended[i]);
  g.suspended_count = 0;
  g.marked_count = 0;
}

void lldb_resume() {
  lldb_set_running();
  g.stopped = nullptr;
  g.ctx = nullptr;
  lldb_module_resume();
}

namespace {

// The step over the stopped instruction (after 'c', so the breakpoint
// there can be written again), or the step 's' asked for: the single-step
// flag of the saved context.
void request_step() {
  if (g.ctx) g.ctx->eflags |= RTOS_MODULE_EFLAGS_TF;
}

void clear_step() {
  if (g.ctx) g.ctx->eflags &= ~RTOS_MODULE_EFLAGS_TF;
}

void on_break() {
  lldb_module_suspend();
  if (g.first_stop && g.stop_addr == g.entry) entry_trap_remove();
  // The trap is undone: the instruction a listed breakpoint replaced goes
  // back while the thread stands on it; a step trap left nothing behind.
  if (Breakpoint *b = breakpoint_at(g.stop_addr); b && b->written && write_byte(b->addr, b->saved))
    b->written = 0;
  if (g.step_return_armed && g.stop_addr == g.step_return) {
    write_byte(g.step_return, g.step_return_saved);
    g.step_return_armed = 0;
  }
  if (!g.rearm) {
    clear_step();
    send_stop_reply();
    return;
  }
  g.rearm = 0;
  g.step_taken = 0;
  clear_step();
  lldb_set_running();  // the thread stands past the breakpoint now
  breakpoints_write_all();
  lldb_resume();
}

void on_resume() {
  if (!g.stopped) {
    // Nothing stopped (a continue after attaching): the breakpoints the
    // debugger listed go in now.
    breakpoints_write_all();
    return;
  }
  if (g.continue_request) request_step();
  lldb_resume();
}

void lldb_fault(uint32_t value) {
  // An event that is neither code means the agent's state is broken.
  ERR_FATAL_AT("lldb_driver", __LINE__, value, 0, 0);
}

void lldb_brkpt_handler(void *) {
  for (;;) {
    zelt_signal_wait(&g.signal, kEventMask, ZELT_SIGNAL_ANY);
    const uint32_t value = zelt_signal_get(&g.signal) & kEventMask;
    zelt_signal_clear(&g.signal, kEventMask);
    if (value == LLDB_EVENT_BREAK) on_break();
    else if (value == LLDB_EVENT_RESUME) on_resume();
    else lldb_fault(value);
  }
}

// The exception hook: on the trapping module thread, privileged.
int trap_hook(rtos_thread *t, uint32_t kind, rtos_module_context *ctx) {
  if (!g.started || !g.module || rtos_module_of_thread(t) != g.module) return -1;
  uintptr_t addr = (uintptr_t)ctx->rip;
  if (kind == RTOS_MODULE_TRAP_BREAK) {
    addr -= 1;  // the byte after the trap instruction
    const bool ours = breakpoint_at(addr) || (g.step_return_armed && addr == g.step_return) ||
                      (g.first_stop && addr == g.entry);
    if (!ours) return -1;  // the module's own trap instruction: a fault
    ctx->rip = addr;       // runs the restored instruction when resumed
  }
  if (g.debug_state == kStateStopped) {
    // Another thread of the module met a breakpoint while it is stopped:
    // it waits with the rest and meets the breakpoint again if it is
    // still there.
    if (kind == RTOS_MODULE_TRAP_STEP) ctx->eflags &= ~RTOS_MODULE_EFLAGS_TF;
    g.parked++;
  } else if (kind == RTOS_MODULE_TRAP_STEP && g.continue_request == 0 && !writable(addr, 1)) {
    // A step that entered code outside the module (a kernel call): it runs
    // on to the return address on its stack and stops there.
    uint8_t ret[8];
    bool ok = readable((uintptr_t)ctx->gpr[7], sizeof ret);
    if (ok) std::memcpy(ret, reinterpret_cast<const void *>(ctx->gpr[7]), sizeof ret);
    uintptr_t back = 0;
    for (int i = 7; ok && i >= 0; i--) back = back << 8 | ret[i];
    ctx->eflags &= ~RTOS_MODULE_EFLAGS_TF;
    if (ok && !g.step_return_armed && read_byte(back, &g.step_return_saved) &&
        write_byte(back, RTOS_MODULE_TRAP_INSN)) {
      g.step_return = back;
      g.step_return_armed = 1;
    }
    return 0;
  } else {
    g.stopped = t;
    g.ctx = ctx;
    g.stop_addr = addr;
    g.step_taken = kind == RTOS_MODULE_TRAP_STEP;
    g.rearm = g.step_taken && g.continue_request;
    g.debug_state = kStateStopped;
    // Counted before the event: the handler runs at once (it is more
    // urgent) and may resume the module before this thread waits.
    g.parked++;
    zelt_signal_set(&g.signal, LLDB_EVENT_BREAK);
  }
  if (rtos_semaphore_get(&g.park, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) {
    // The module is stopping: the thread ends when the hook returns.
    if (g.parked) g.parked--;
  }
  return 0;
}

// The start hook: a module that starts while a debugger waits in a
// continue and has no module selected is started under debug. It becomes
// the selected module and a trap goes on its entry (the preamble's start
// entry from the code start), so it stops before its first instruction;
// the stop reply answers the continue the debugger waits in. A connected
// port with no continue pending starts the module as usual.
void module_started(rtos_module_instance *m) {
  if (!g.started || !g.connected || !g.awaiting_stop || g.module || !m || m->id != RTOS_MODULE_ID || !m->preamble)
    return;
  const uint8_t *p = m->preamble + RTOS_PRE_START_OFFSET;
  const uintptr_t entry = m->code_start + (p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
  g.module = m;
  uint8_t saved = 0;
  if (!read_byte(entry, &saved) || !write_byte(entry, RTOS_MODULE_TRAP_INSN)) {
    g.module = nullptr;  // an entry outside its code: started as usual
    return;
  }
  g.entry = entry;
  g.entry_saved = saved;
  g.first_stop = 1;
}

void module_stopped(rtos_module_instance *m) {
  if (m != g.module) return;
  // Its threads are gone: forget the stop and give the code back its
  // instructions, so a restart of the module runs clean.
  entry_trap_remove();
  breakpoints_restore_all();
  if (g.step_return_armed) write_byte(g.step_return, g.step_return_saved);
  g.step_return_armed = 0;
  for (Breakpoint &b : g.bps) b = Breakpoint{};
  g.parked = 0;
  g.suspended_count = g.marked_count = 0;
  g.stopped = nullptr;
  g.ctx = nullptr;
  lldb_set_running();
  g.module = nullptr;
}

void server_loop(void *);

int start_thread(const char *name, uint32_t stack, void (*fn)(void *)) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name);
  zelt_thread_attr_set_priority(&a, kPriority);
  zelt_thread_attr_set_stack_size(&a, stack);
  zelt_thread_t t;
  return zelt_thread_create(&t, &a, fn, nullptr);
}

// The transport's callbacks (its receive context).
void on_state(rspcom_client_handle *, void *, uint8_t state) {
  if (state && lldb_is_enabled()) {
    g.connected = 1;
    g.awaiting_stop = 0;
    g.read_space = 1;
    return;
  }
  if (!g.connected) return;
  g.connected = 0;
  // The debugger went away without a detach: the module must not stay
  // stopped or keep traps in its code. The server does it in its order.
  const uint8_t record[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  zelt_pipe_try_send(g.pipe, record);
}

}  // namespace

// Pipe elements: {flag (0 packet, 2 disconnect), pad, length (u16), slot (u32)}.
namespace {
constexpr uint32_t kElementBytes = 8;
uint8_t g_slots[kPipeElements + 1][kRxMaxBytes];
uint32_t g_next_slot;

void on_receive(rspcom_client_handle *, void *, const uint8_t *p, uint32_t len) {
  if (!g.connected || len == 0 || len > kRxMaxBytes) return;
  zelt_lock_guard guard(g.rx_mutex);
  const uint32_t slot = g_next_slot;
  g_next_slot = (g_next_slot + 1) % (kPipeElements + 1);
  std::memcpy(g_slots[slot], p, len);
  const uint8_t record[kElementBytes] = {0, 0, (uint8_t)len, (uint8_t)(len >> 8),
                                         (uint8_t)slot, 0, 0, 0};
  if (zelt_pipe_try_send(g.pipe, record) != 0)
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "lldb: packet of %u bytes dropped, pipe full", (unsigned)len);
}

void server_loop(void *) {
  uint8_t record[kElementBytes];
  for (;;) {
    if (zelt_pipe_receive(g.pipe, record) != 0) continue;
    if (record[0] == 2) {
      server_detach_cleanup();
      continue;
    }
    const uint32_t len = record[2] | (uint32_t)record[3] << 8;
    if (record[0] != 0 || len == 0 || record[4] > kPipeElements) continue;
    if (!g.connected) continue;
    handle_packet(g_slots[record[4]], len);
  }
}
}  // namespace

}  // namespace lldb_internal

using namespace lldb_internal;

extern "C" {

int lldb_is_enabled(void) { return debug_agent_is_enabled(); }

uint8_t lldb_debug_state(void) { return g.debug_state; }

int lldb_driver(void) {
  if (g.started) return 0;
  if (zelt_signal_init(&g.signal) != 0) return 1;
  zelt_pipe_attr_t pa;
  zelt_pipe_attr_init(&pa);
  zelt_pipe_attr_set_elements(&pa, kPipeElements);
  zelt_pipe_attr_set_element_size(&pa, kElementBytes);
  if (zelt_pipe_create(&g.pipe, &pa) != 0) return 1;
  if (zelt_pimutex_init(&g.reply_mutex) != 0 || zelt_pimutex_init(&g.rx_mutex) != 0) return 1;
  if (rtos_semaphore_create(&g.park, "LLDB park", 0) != RTOS_SUCCESS) return 1;
  rspcom_client_cfg cfg{};
  cfg.name = "kernel_module";
  cfg.state_cb = on_state;
  cfg.rx_cb = on_receive;
  cfg.rx_buf_size = kRxMaxBytes;
  if (rspcom_client_register(&cfg, &g.client) != RSPCOM_OK) return 1;
  zelt_module_started_hook_add(module_started);
  zelt_module_stopped_hook_add(module_stopped);
  zelt_module_trap_hook_set(trap_hook);
  g.started = 1;
  if (start_thread("LLDB_Server", kServerStack, server_loop) != 0) return 1;
  if (start_thread("LLDB Brkpt Handler", kHandlerStack, lldb_brkpt_handler) != 0) return 1;
  return 0;
}

void lldb_driver_init(void) {
  if (lldb_driver() != 0) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "lldb: the debug agent did not start");
}

}  // extern "C"
