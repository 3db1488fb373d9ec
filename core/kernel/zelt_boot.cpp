// Boot: from the reset entry to the running kernel, the warm start after a
// power collapse, and the first threads Idle and kernel_root.
//
// The reset handler programs the simulated CPU's system registers as the
// chip's boot code does; a cold start turns the MMU on, registers the
// warm-boot entry with the secure world and enters the kernel, which calls
// zelt_init to create the first threads. A warm start (in_collapse set)
// restores the context saved by zelt_power_collapse_enter instead: on this
// host the saved context is a jump buffer in that function's frame, which is
// still live below the secure world's CPU-suspend call that "powered down"
// the core, so the restore is a jump back into it.
#include <csetjmp>
#include <cstring>

#include "hw/hw.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"
#include "zelt_report.h"
#include "zelt_tick.h"
#include "zelt_txm.h"

extern "C" {
void zelt_kernel_root_main(void *);

// Memory initialisation of zelt_init: the regions, pools and address spaces
// of the memory map (the default heap's own region among them). The heap
// itself comes up at its first allocation, over the area the map published.
int zelt_memory_init(void) { return zelt_regions_init(); }
void zelt_idle_main(void *);
}

namespace {

constexpr uint32_t kPsrSvcMasked = 0xD3;
constexpr uint32_t kModeIrq = 0x12, kModeFiq = 0x11, kModeSys = 0x1F, kModeAbt = 0x17,
                   kModeSvc = 0x13;
constexpr uint32_t kSctlrReset = 0x00C50078;
constexpr uint32_t kActlrBit2 = 1u << 2;
constexpr uint32_t kCpacrCp10Cp11Full = 0xFu << 20;
constexpr uint32_t kFpexcEnable = 0x40000000;
constexpr uint32_t kTtbrWalkAttrs = 9;
constexpr uint32_t kDacrAllClient = 0x55555555;
constexpr uint32_t kModeStackBytes = 1600;

constexpr uint32_t kIdlePriority = 255, kIdleStack = 2048;
constexpr uint32_t kRootPriority = 1, kRootStack = 1024;
constexpr uint32_t kTraceBufferBytes = 26000, kTraceRegistryEntries = 187;
constexpr uint64_t kNoDeadline = ~0ull;

constexpr uint32_t kScmSetWarmBoot = 0x02000111;
constexpr uint32_t kScmSecureCollapse = 0x02000102;
constexpr uint32_t kLegacyWarmStart = 0x4001000, kLegacyCollapse = 0x402000;
constexpr uint32_t kLegacyMagic = 0xDEADBEEF;
constexpr uint32_t kPsciCpuSuspend = 0x84000001;
constexpr uint32_t kPsciPowerStateDeep = 0x40000008, kPsciPowerState = 0x40000004;
constexpr uint32_t kBootAddrFlags = 4;

// Per-mode initial stacks: SVC, then SYS, IRQ and FIQ directly above it,
// and a small separate ABT stack.
alignas(16) uint8_t g_mode_stacks[4 * kModeStackBytes];
alignas(16) uint8_t g_abt_stack[256];

zelt_collapse_state g_collapse = {0, 0, 1};
uint32_t g_warm_starts;
uint32_t g_cold_starts;

struct SavedContext {
  jmp_buf regs;  // r0..r12, return address and the host's own frame state
  uintptr_t resume_sp;
  uint32_t psr;
  int r0;
};
SavedContext g_saved;

rtos_config g_kernel_cfg;
zelt_sleep_hook_fn g_sleep_hook;
zelt_early_hook_fn g_early_hook;
volatile int g_running;
zelt_thread_t g_idle;
zelt_thread_t g_root;
uint32_t g_next_wakeup_ticks = ~0u;
uint32_t g_pending_adjust;
alignas(8) uint8_t g_trace_buffer[kTraceBufferBytes];

// Exception record filled when a thread faults.
struct ExceptionRecord {
  rtos_thread *thread;
  uint32_t cause, fault_addr, instr_addr, extra;
};
ExceptionRecord g_exc;
rtos_thread *volatile g_faulting;
rtos_thread *g_exc_handler;
rtos_mutex g_exc_mutex;

// Boot state: a cold start begins without the last boot's warm starts,
// hooks, threads and fault record. The kernel's configuration and the early
// hook are given before the boot and stay; the cold-start count runs on, as
// the boot's generation.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_collapse = {0, 0, 1};
  g_warm_starts = 0;
  g_sleep_hook = nullptr;
  g_running = 0;
  g_idle = nullptr;
  g_root = nullptr;
  g_next_wakeup_ticks = ~0u;
  g_pending_adjust = 0;
  g_exc = {};
  g_faulting = nullptr;
  g_exc_handler = nullptr;
});

// The vector table's address is what VBAR receives; the simulated CPU has no
// vectors to fetch, so a marker array stands in for it.
alignas(32) const uint32_t zelt_vector_table[8] = {0};

uint32_t low32(const void *p) { return (uint32_t)(uintptr_t)p; }

void mmu_on(uint32_t table_base) {
  hw_sysreg_write(HW_TTBCR, 0);
  hw_sysreg_write(HW_CONTEXTIDR, 0);
  hw_sysreg_write(HW_TTBR0, table_base | kTtbrWalkAttrs);
  hw_sysreg_write(HW_DACR, kDacrAllClient);
  hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) | HW_SCTLR_MMU);
  hw_cache(HW_ISB, 0);
  hw_sysreg_write(HW_VBAR, low32(zelt_vector_table));
}

uint32_t g_table_base;

[[noreturn]] void warm_start() {
  mmu_on(g_table_base);  // the tables are still in memory; nothing is rebuilt
  hw_sysreg_write(HW_CPSR, (hw_sysreg_read(HW_CPSR) & ~0x1Fu) | kModeSys);
  g_warm_starts++;
  if (g_collapse.secure_collapse && !scm_is_new_convention()) {
    uint32_t in[6] = {kLegacyWarmStart, kLegacyMagic, 0, 0, 0, 0}, out[3] = {};
    scm_smc(in, out);
  }
  g_collapse.in_collapse = 0;
  hw_cpu_set_sp(kModeSys, g_saved.resume_sp);
  hw_sysreg_write(HW_CPSR, g_saved.psr);
  longjmp(g_saved.regs, g_saved.r0 ? g_saved.r0 : 1);
}

// Filled while the program loads (static initialisers of the libraries),
// read at each cold start: constant-initialised, so a registration from
// any initialiser finds it ready.
void (*g_boot_resets[ZELT_BOOT_RESETS])(void);
uint32_t g_boot_reset_count;
// Registrations the full table refused: each is state a later boot would
// find from the last one (a heap never rebuilt, a handle list into freed
// memory), so the first boot stops on them.
uint32_t g_boot_resets_refused;

int cold_start() {
  // What the last boot left in the image's own state goes first, as the C
  // runtime's start would clear it.
  zelt_boot_reset_run();
  g_cold_starts++;
  g_table_base = zelt_page_tables_build();
  mmu_on(g_table_base);
  zelt_register_warm_boot_entry();
  return rtos_kernel_run(&g_kernel_cfg, [](void *) { zelt_init(); }, nullptr);
}

int reset_handler() {
  hw_sysreg_write(HW_CPSR, kPsrSvcMasked);
  hw_sysreg_write(HW_SCTLR, kSctlrReset);
  hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) & ~HW_SCTLR_MMU);
  hw_cache(HW_ICACHE_INVALIDATE_ALL, 0);
  hw_cache(HW_TLB_INVALIDATE_ALL, 0);
  hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) | HW_SCTLR_DCACHE | HW_SCTLR_ICACHE);
  hw_sysreg_write(HW_SCTLR, hw_sysreg_read(HW_SCTLR) | HW_SCTLR_BRANCH);
  hw_cache(HW_DSB, 0);
  hw_cache(HW_DMB, 0);
  hw_sysreg_write(HW_ACTLR, hw_sysreg_read(HW_ACTLR) | kActlrBit2);
  hw_sysreg_write(HW_CPACR, hw_sysreg_read(HW_CPACR) | kCpacrCp10Cp11Full);
  hw_cache(HW_ISB, 0);
  hw_sysreg_write(HW_FPEXC, kFpexcEnable);
  hw_cache(HW_DSB, 0);

  uint8_t *svc_top = g_mode_stacks + kModeStackBytes;
  hw_cpu_set_sp(kModeSvc, (uintptr_t)svc_top);
  hw_cpu_set_sp(kModeSys, (uintptr_t)(svc_top + kModeStackBytes));
  hw_cpu_set_sp(kModeIrq, (uintptr_t)(svc_top + 2 * kModeStackBytes));
  hw_cpu_set_sp(kModeFiq, (uintptr_t)(svc_top + 3 * kModeStackBytes));
  hw_cpu_set_sp(kModeAbt, (uintptr_t)(g_abt_stack + sizeof g_abt_stack));
  hw_sysreg_write(HW_CPSR, (hw_sysreg_read(HW_CPSR) & ~0x1Fu) | kModeSvc);

  if (g_collapse.in_collapse) warm_start();
  return cold_start();
}

void reset_vector_resume() { reset_handler(); }

// Earliest armed kernel timer in kernel ticks, scanning the wheel from the
// slot due at the next tick. A timer k slots past that slot with remaining
// count r fires at the (k + 1)th tick when r fits the wheel, else one lap
// later for every further 32 ticks. Every armed timer bounds the sleep,
// those marked non-deferrable in their reload word too: the compare value
// programmed here is the only thing that wakes the core for a kernel timer
// while the tick is stopped, so a timer left out would fire only at the
// next unrelated interrupt (a timed wait could then outlast its timeout
// for good).
uint32_t scan_wheel() {
  rtos_timer_internal **wheel = rtos_timer_wheel();
  uint32_t cur = rtos_timer_current_slot();
  uint64_t best = kNoDeadline;
  for (uint32_t k = 0; k < RTOS_TIMER_WHEEL_SLOTS; k++) {
    rtos_timer_internal *head = wheel[(cur + k) % RTOS_TIMER_WHEEL_SLOTS];
    rtos_timer_internal *t = head;
    while (t) {
      uint64_t r = t->remaining_ticks;
      uint64_t left = r <= RTOS_TIMER_WHEEL_SLOTS ? k + 1 : r - (RTOS_TIMER_WHEEL_SLOTS - k) + 1;
      if (left < best) best = left;
      t = t->active_next;
      if (t == head) break;  // tolerate circular slot lists
    }
  }
  return best >= 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)best;
}

// Scans the timers and programs the kernel timer's compare value to the
// earliest; the duration in counter ticks, kNoDeadline when none is armed.
uint64_t program_wakeup(uint64_t now) {
  const uint32_t ticks = scan_wheel();
  g_next_wakeup_ticks = ticks;
  const uint64_t duration = ticks == 0xFFFFFFFFu ? kNoDeadline : (uint64_t)ticks * ZELT_TICK_COUNTER_TICKS;
  if (duration != kNoDeadline) {
    uint64_t programmed;
    zelt_tick_program(now + duration, now, &programmed);
  } else {
    uint32_t ctl = hw_read32(HW_KERNEL_TIMER_FRAME + HW_TIMER_CTL);
    hw_write32(HW_KERNEL_TIMER_FRAME + HW_TIMER_CTL, ctl & 0x6u);
  }
  return duration;
}

}  // namespace

extern "C" {

uint64_t zelt_idle_reprogram_wakeup(void) { return program_wakeup(zelt_timetick_get()); }

zelt_collapse_state *zelt_collapse_state_get(void) { return &g_collapse; }
uint32_t zelt_warm_start_count(void) { return g_warm_starts; }
uint32_t zelt_cold_start_count(void) { return g_cold_starts; }

int zelt_boot_reset_add(void (*reset)(void)) {
  if (!reset) return -1;
  for (uint32_t i = 0; i < g_boot_reset_count; i++)
    if (g_boot_resets[i] == reset) return 0;
  if (g_boot_reset_count >= ZELT_BOOT_RESETS) {
    g_boot_resets_refused++;
    return -1;
  }
  g_boot_resets[g_boot_reset_count++] = reset;
  return 0;
}
void zelt_boot_reset_run(void) {
  for (uint32_t i = 0; i < g_boot_reset_count; i++) g_boot_resets[i]();
}
int zelt_running(void) { return g_running; }
rtos_thread *zelt_idle_thread(void) { return g_idle ? &g_idle->tcb : nullptr; }
rtos_thread *zelt_kernel_root_thread(void) { return g_root ? &g_root->tcb : nullptr; }
void zelt_boot_set_kernel_config(const rtos_config *cfg) { g_kernel_cfg = *cfg; }
void zelt_set_sleep_hook(zelt_sleep_hook_fn hook) { g_sleep_hook = hook; }
void zelt_set_early_hook(zelt_early_hook_fn hook) { g_early_hook = hook; }
uint32_t zelt_idle_next_wakeup_ticks(void) { return g_next_wakeup_ticks; }

int zelt_reset_entry(void) { return reset_handler(); }

void zelt_register_warm_boot_entry(void) {
  uint64_t entry = (uintptr_t)&reset_vector_resume;
  if (scm_is_new_convention()) {
    scm_desc d{};
    d.arginfo = 6;
    d.args[0] = entry;
    for (int i = 1; i <= 4; i++) d.args[i] = ~0ull;
    d.args[5] = kBootAddrFlags;
    scm_call2(kScmSetWarmBoot, &d);
    return;
  }
  // Legacy: the boot-address command buffer, service 1 command 1.
  scm_legacy_boot_address(entry, kBootAddrFlags);
}

int zelt_psci_cpu_suspend(uintptr_t resume_addr, uint32_t mode, uint32_t deep) {
  (void)mode;
  uint32_t in[6] = {kPsciCpuSuspend, deep ? kPsciPowerStateDeep : kPsciPowerState,
                    (uint32_t)resume_addr, (uint32_t)((uint64_t)resume_addr >> 32), 0, 0};
  uint32_t out[3] = {};
  return scm_smc(in, out);
}

int zelt_power_collapse_enter(uint32_t mode, uintptr_t resume_sp, uint32_t deep) {
  g_saved.resume_sp = resume_sp;
  g_saved.psr = hw_sysreg_read(HW_CPSR);
  g_saved.r0 = 1;
  if (setjmp(g_saved.regs) != 0) return g_saved.r0;  // back through the warm start
  g_collapse.in_collapse = 1;
  g_collapse.collapse_mode1 = mode == 1 ? 1 : 0;
  constexpr uint32_t kL1Ways = 4, kL1Sets = 128, kL2Ways = 8, kL2Sets = 512;
  for (uint32_t i = 0; i < kL1Ways * kL1Sets; i++) hw_cache(HW_DCACHE_CLEAN_SETWAY, i);
  hw_cache(HW_DSB, 0);
  for (uint32_t i = 0; i < kL2Ways * kL2Sets; i++) hw_cache(HW_DCACHE_CLEAN_SETWAY, (1u << 31) | i);
  hw_cache(HW_DSB, 0);
  zelt_psci_cpu_suspend((uintptr_t)&reset_vector_resume, mode, deep);
  // The secure world did not power the core down. Leaving in_collapse set
  // would make the next cold reset take the warm path into a stale context.
  g_collapse.in_collapse = 0;
  return 0;
}

// The core stops until an interrupt is pending. With interrupts masked (the
// sleep code's case) a pending line ends the wait without being taken; its
// handler runs once the caller unmasks.
int zelt_wait_for_interrupt(void) {
  hw_cache(HW_DSB, 0);
  hw_cache(HW_WFI, 0);
  rtos_cpu_wait_for_interrupt();
  return 0;
}

int zelt_secure_power_collapse(void) {
  if (!g_collapse.secure_collapse) return zelt_wait_for_interrupt();
  uint32_t arg = g_collapse.collapse_mode1 ? 0 : 1;
  if (scm_is_new_convention()) {
    scm_desc d{};
    d.arginfo = 1;
    d.args[0] = arg;
    return scm_call2(kScmSecureCollapse, &d);
  }
  uint32_t in[6] = {kLegacyCollapse, kLegacyMagic, arg, 0, 0, 0}, out[3] = {};
  return scm_smc(in, out);
}

uint32_t zelt_mask_fiq(void) {
  uint32_t psr = hw_sysreg_read(HW_CPSR);
  hw_sysreg_write(HW_CPSR, psr | 0x40u);
  return psr;
}

uint32_t zelt_sleep_advance_clock(uint64_t first, uint32_t tick_len, uint32_t second) {
  if (tick_len == 0) return 0;
  uint64_t diff = second > first ? second - first : first - second;
  uint64_t whole = diff / tick_len + 1;
  rtos_time_set(rtos_time_get() + (uint32_t)whole);
  return tick_len - (uint32_t)(diff % tick_len);
}

void zelt_sleep_adjust_timers(uint32_t elapsed) {
  rtos_time_set(rtos_time_get() + elapsed);
  rtos_timer_internal **wheel = rtos_timer_wheel();
  uint32_t cur = rtos_timer_current_slot();
  // Collect first: re-inserting while walking the wheel would revisit timers.
  constexpr int kMaxTimers = 512;
  rtos_timer_internal *armed[kMaxTimers];
  uint32_t left[kMaxTimers];
  int n = 0;
  for (uint32_t k = 0; k < RTOS_TIMER_WHEEL_SLOTS; k++) {
    rtos_timer_internal *head = wheel[(cur + k) % RTOS_TIMER_WHEEL_SLOTS];
    for (rtos_timer_internal *t = head; t && n < kMaxTimers;) {
      uint32_t r = t->remaining_ticks;
      armed[n] = t;
      left[n] = r > RTOS_TIMER_WHEEL_SLOTS ? r - (RTOS_TIMER_WHEEL_SLOTS - k) + 1 : k + 1;
      n++;
      t = t->active_next;
      if (t == head) break;
    }
  }
  for (int i = 0; i < n; i++) {
    rtos_timer_unlink(armed[i]);
    if (left[i] > elapsed)
      rtos_timer_insert(armed[i], left[i] - elapsed);
    else
      rtos_timer_move_to_expired(armed[i]);
  }
}

void zelt_sleep_mark_pending_adjust(void) { g_pending_adjust = 1; }

// The elapsed-tick count is the catch-up count the tick resynchronisation
// stored in the tick record.
void zelt_sleep_exit(void) {
  if (!g_pending_adjust) return;
  g_pending_adjust = 0;
  uint32_t ticks = zelt_tick_state_get()->catch_up_ticks;
  if (ticks) zelt_sleep_adjust_timers(ticks);
}

void zelt_init(void) {
  zelt_thread_layer_init();
  if (g_early_hook) g_early_hook();
  if (rtos_mutex_create(&g_exc_mutex, "zelt_exc", RTOS_INHERIT) != RTOS_SUCCESS)
    ZELT_FATAL_AT("zelt_init", 128, 0, 0, 0);
  if (zelt_memory_init() != 0) ZELT_FATAL_AT("zelt_init", 128, 0, 0, 0);
  if (g_boot_resets_refused)
    ZELT_FATAL_AT("zelt_init", 131, g_boot_reset_count, g_boot_resets_refused, 0);
  rtos_thread_switch_hook_set(zelt_thread_switch_hook);

  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "Idle");
  zelt_thread_attr_set_priority(&a, kIdlePriority);
  zelt_thread_attr_set_stack_size(&a, kIdleStack);
  if (zelt_thread_create(&g_idle, &a, zelt_idle_main, nullptr) != 0)
    ZELT_FATAL_AT("zelt_init", 138, 0, 0, 0);

  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "kernel_root");
  zelt_thread_attr_set_priority(&a, kRootPriority);
  zelt_thread_attr_set_stack_size(&a, kRootStack);
  if (zelt_thread_create(&g_root, &a, zelt_kernel_root_main, nullptr) != 0)
    ZELT_FATAL_AT("zelt_init", 147, 0, 0, 0);
}

void zelt_kernel_root_main(void *) {
  g_running = 1;
  rtos_trace_enable(g_trace_buffer, sizeof g_trace_buffer, kTraceRegistryEntries);
  plix_handler_table_init();
  coremain_main();
  for (;;) rtos_thread_suspend(rtos_thread_identify());
}

void zelt_idle_main(void *) {
  zelt_tick_state *ts = zelt_tick_state_get();
  for (;;) {
    zelt_thread_reap_exited();
    uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    if (!g_sleep_hook) {
      g_next_wakeup_ticks = scan_wheel();
      rtos_interrupt_control(posture);
      // The chip's idle loop spins here until an interrupt arrives; on the
      // host the simulated CPU waits for it instead of burning a host core.
      rtos_cpu_wait_for_interrupt();
      continue;
    }
    uint64_t now = zelt_timetick_get();
    ts->last_idle_entry_time = now;
    uint64_t since = ts->last_tick_time > ts->last_resync_time ? ts->last_tick_time : ts->last_resync_time;
    if (now > since) ts->pending_time += now - since;
    const uint64_t duration = program_wakeup(now);
    g_sleep_hook(duration, 0);
  }
}

int zelt_exception_wait(uint32_t *instr_addr, uint32_t *extra, uint32_t *fault_addr,
                        uint32_t *cause) {
  if (g_exc_handler) return -1;
  g_exc_handler = rtos_thread_identify();
  for (;;) {
    while (!g_faulting) rtos_thread_suspend(g_exc_handler);
    rtos_thread *t = g_faulting;
    void *inst = t->module_instance;
    if (inst && *(const uint32_t *)inst == ZELT_MODULE_MARKER) {
      zelt_module_fault_stop(inst, t);
      rtos_mutex_get(&g_exc_mutex, RTOS_WAIT_FOREVER);
      g_faulting = nullptr;
      rtos_mutex_put(&g_exc_mutex);
      continue;
    }
    *fault_addr = g_exc.fault_addr;
    *instr_addr = g_exc.instr_addr;
    *extra = g_exc.extra;
    *cause = g_exc.cause;
    return (int)(uintptr_t)t;
  }
}

void zelt_exception_raise(rtos_thread *t, uint32_t cause, uint32_t fault_addr,
                          uint32_t instr_addr, uint32_t extra) {
  rtos_mutex_get(&g_exc_mutex, RTOS_WAIT_FOREVER);
  g_exc = {t, cause, fault_addr, instr_addr, extra};
  g_faulting = t;
  rtos_mutex_put(&g_exc_mutex);
  rtos_thread *self = rtos_thread_identify();
  if (t != self) rtos_thread_suspend(t);
  if (g_exc_handler) rtos_thread_resume(g_exc_handler);
  if (t == self) rtos_thread_suspend(t);
}

// The exception loop keeps the faulting thread's handle in the record, so
// the id handed out here is that handle's low word.
rtos_thread *zelt_exception_thread(void) { return g_exc.thread; }

}  // extern "C"
