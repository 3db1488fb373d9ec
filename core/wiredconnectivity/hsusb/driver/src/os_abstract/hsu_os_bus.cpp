// The bus layer of USB core 0: its resources, its interrupts turned into
// jtasks on the stack thread, and the platform side of suspend, resume and
// the delayed low-power entry.
#include "hsu_os_bus.h"

#include <array>

#include "diag.h"
#include "dsr.h"
#include "err.h"
#include "hw/hw.h"
#include "intc_dal.h"
#include "timetick.h"
#include "zelt_boot.h"

// A bus resource as handed out by hsu_os_bus_alloc_resource. For the interrupt resource, data is
// indexed by the kRec enum below, and g_bus.handler keeps pointers straight into it, so a resource
// must not be moved or copied while a handler is set up on it.
struct jbus_resource {
  int type;
  int id;
  // The interrupt resource's words are its handler record.
  uintptr_t data[6];
};

namespace {

#define BUS_FATAL(a) ERR_FATAL_AT("hsu_os_bus", __LINE__, (a), 0, 0)

constexpr uint32_t kLpmDelayMs = 1000;
constexpr uint32_t kRemoteWakeupMinDelayMs = 10;
constexpr uint32_t kDelayedIrqInitMs = 2;
constexpr uint16_t kEvtSuspend = 0x585;
constexpr uint32_t kControllerType = 1288;
constexpr uint32_t kUsbEvtRemoteWakeup = 0x0E;

// Handler record as the interrupt resource's six words.
enum { kRecCore, kRecIsr, kRecIsrArg, kRecDsr, kRecDsrArg, kRecPending };
using isr_fn = int (*)(void *);
using dsr_fn = void (*)(void *);

// One per jinterrupt_setup call, allocated there and freed by jinterrupt_teardown. The same
// pointer is the caller's opaque handle and the payload of the interrupt DSR, so it must outlive
// any queued DSR that carries it.
struct Setup {
  jinterrupt_dsr fn;
  void *arg;
  jtask_t *task;
};

struct BusRecord {
  const char *name = "SNPS USB Core";
  uint8_t kind = HSU_BUS_KIND_USB3;
  uint32_t controller_type = kControllerType;
  // Only id 0 exists for each type: element 0 is the interrupt, element 1 the memory.
  // hsu_os_bus_release_resource checks against these two addresses.
  std::array<jbus_resource, 2> res{{{SYS_RES_IRQ, 0, {}}, {SYS_RES_MEMORY, 0, {0, 0, 0x100000, 0, 0, 0}}}};
  uint32_t irq = HSU_IRQ_CORE;
  // Low power.
  uint8_t lpm_allowed = 1;
  // Set together with lpm_timer_running but cleared earlier: the first interrupt drops this flag
  // while the timer may still run. It sends that interrupt through lpm_dsr, which decides whether
  // the pending entry is called off.
  uint8_t lpm_scheduled = 0;
  uint32_t lpm_timer = 0, rm_wakeup_timer = 0, startup_timer = 0, idle_timer = 0;
  uint8_t exit_for_remote_wakeup = 0;
  uint8_t remote_wakeup_pending = 0;
  uint8_t lpm_timer_running = 0;
  // Milliseconds from now_ms, written on a suspend from the device stack; the remote wake-up check
  // measures its minimum delay from here.
  uint32_t last_suspend_ms = 0;
  // Second guard beside the timer itself: startup_timer_cb does nothing while this is 0, even if
  // it is still called after a cancel.
  uint8_t startup_armed = 1;
  // A hook in here may be null, so it is tested before each call. hsu_os_bus_init carries the
  // hooks over its reset of the record.
  hsu_os_bus_lpm_ops_t lpm{};
  // Interrupts.
  uint8_t handlers = 0;
  std::array<uintptr_t *, 2> handler{};
  dsr_obj *lpm_dsr = nullptr;
  dsr_obj *irq_dsr = nullptr;
  bool irqs_registered = false;
  DalDeviceHandle *intc = nullptr;
};

BusRecord g_bus;
uint8_t g_resumed = 0;
uint8_t g_mode = HSU_OS_BUS_MODE_DISCONNECTED;
jspinlock_h g_lock = nullptr;  // the stack's interrupt lock
uint32_t g_lpm_mutex = 0;
// Kept outside BusRecord so that a repeated hsu_os_bus_init in one boot reuses the mutex. lpm_dsr
// also returns at once while it is false.
bool g_lpm_mutex_ready = false;
// The low-power mutex is one of the stack's flag mutexes, which belong to
// one boot: the next boot takes one afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_lpm_mutex = 0;
  g_lpm_mutex_ready = false;
});
// In milliseconds, with 0 for no explicit delay. It lies outside BusRecord, so hsu_os_bus_init
// leaves it as set.
uint32_t g_remote_wakeup_delay = 0;
bool g_reconnect_on_reset = false;
// VBUS as the PMIC last reported it.
bool g_vbus_seen = false;
uint8_t g_vbus_level = 0;

void check_core(uint32_t core) {
  if (core != 0) BUS_FATAL(core);
}

// Converts 32768 Hz ticks to whole milliseconds, rounding down: 16384 ticks give 500, and 33 ticks
// give 33000 / 32768 = 1.
uint32_t now_ms() {
  return static_cast<uint32_t>(timetick_get_sclk() * 1000 / 32768);
}

// The payload is 1 for a suspend from the device stack and 0 otherwise; the 2 is its size in
// bytes.
void report_suspend(uint16_t payload) { event_report_payload(kEvtSuspend, 2, &payload); }

// Cancelling first makes a repeated call restart the full period rather than add to a running one.
void set_timer(uint32_t *timer, uint32_t ms) {
  hsu_timer_cancel(timer);
  hsu_timer_set(timer, ms, 0);
}

// ---- Interrupt dispatch ----------------------------------------------------

void dispatch() {
  for (uint8_t i = 0; i < g_bus.handlers; i++) {
    uintptr_t *rec = g_bus.handler[i];
    const auto isr = reinterpret_cast<isr_fn>(rec[kRecIsr]);
    if (isr == nullptr) BUS_FATAL(i);
    if (isr(reinterpret_cast<void *>(rec[kRecIsrArg])) == 1) {
      if (rec[kRecDsr] == 0 || g_bus.irq_dsr == nullptr) BUS_FATAL(i);
      dsr_enqueue(g_bus.irq_dsr, rec[kRecDsrArg]);
    }
  }
}

// Without an installed hook the core counts as awake, so interrupts are dispatched normally.
int in_low_power() { return g_bus.lpm.in_low_power && g_bus.lpm.in_low_power(0); }

void isr_entry(uintptr_t) { hsu_os_bus_isr(0); }

void async_wakeup_isr(uintptr_t) {
  hsu_ulog_1(HSU_LOG_BUS, "%s", "hsu_os_hs_isr_wrapper_async_intr");
  hsu_os_bus_isr(0);
}

void pwr_evt_isr(uintptr_t) {
  hsu_ulog_1(HSU_LOG_BAM, "%s", "hsu_os_usb3_pwr_evt_irq_wrapper");
  hsu_os_bus_isr(0);
}

// The interrupt DSR: the deferred half of the handler that claimed the
// interrupt, moved onto the stack thread.
void jos_bus_dsr(dsr_obj *, uintptr_t, uintptr_t payload) {
  auto *s = reinterpret_cast<Setup *>(payload);
  if (s == nullptr) BUS_FATAL(0);
  // A handler may be set up with no deferred function; its interrupt then ends here.
  if (s->fn == nullptr) return;
  jtask_schedule_d(s->task, 0, reinterpret_cast<jthread_func>(s->fn), s->arg, "jos_bus.c", 86);
}

void bus_lpm_exit(uint32_t core);

// Deferred half of an interrupt that came in low power or with an entry scheduled. In low power it
// brings the core out; otherwise, if the entry timer is running and VBUS is up, it cancels that
// entry because the bus is in use. The mutex guards the decision and is released on both paths.
void lpm_dsr(dsr_obj *, uintptr_t core, uintptr_t) {
  if (!g_lpm_mutex_ready) return;
  hsu_os_mutex_lock(g_lpm_mutex);
  g_bus.lpm_scheduled = 0;
  if (in_low_power()) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, exit_lpm_intr", "hsu_os_lpm_dsr");
    // Must come before bus_lpm_exit: hsu_os_bus_interrupt_init returns early while irqs_registered
    // is true, so without this step the lines would not be registered again after the exit.
    hsu_os_bus_interrupt_uninit(static_cast<uint32_t>(core));
    hsu_os_mutex_unlock(g_lpm_mutex);
    bus_lpm_exit(static_cast<uint32_t>(core));
    return;
  }
  if (g_bus.lpm_timer_running && g_bus.lpm.vbus_connected && g_bus.lpm.vbus_connected(0)) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, cacnel lpm_entry_timer HSU int in LPM pend", "hsu_os_lpm_dsr");
    hsu_timer_cancel(&g_bus.lpm_timer);
    g_bus.lpm_timer_running = 0;
  }
  hsu_os_mutex_unlock(g_lpm_mutex);
}

void bus_lpm_exit(uint32_t core) {
  if (g_bus.lpm.exit) g_bus.lpm.exit(core, 0);
  // When reconnecting on reset is on, no explicit wake-up delay is set and the cable was connected
  // at entry, the interrupts are registered a little later from the AL task. This path does not
  // arm the start-up timer.
  if (g_reconnect_on_reset && g_remote_wakeup_delay == 0 && g_bus.lpm.connected_at_entry &&
      g_bus.lpm.connected_at_entry(core)) {
    hsu_al_task_enqueue_cmd_ex(hsu_os_bus_delayed_interrupt_init, core, 1);
    return;
  }
  hsu_os_bus_interrupt_init(core);
  // If the wake-up turns out to have no cable behind it, the start-up timer takes the core back
  // into low power after 1000 ms.
  set_timer(&g_bus.startup_timer, kLpmDelayMs);
  g_bus.startup_armed = 1;
}

// ---- Timers ----------------------------------------------------------------

void lpm_timer_cb(uintptr_t core) {
  check_core(static_cast<uint32_t>(core));
  g_bus.lpm_timer_running = 0;
  if (g_bus.lpm.enter && g_bus.lpm_allowed) g_bus.lpm.enter(0, 0);
}

// Enters low power only if the timer is still armed, entry is allowed and the VBUS hook exists and
// reports no cable. With no VBUS hook it does nothing.
void startup_timer_cb(uintptr_t) {
  if (g_bus.startup_armed && g_bus.lpm.vbus_connected && !g_bus.lpm.vbus_connected(0) && g_bus.lpm.enter &&
      g_bus.lpm_allowed)
    g_bus.lpm.enter(0, 0);
}

// Sends the remote wake-up after a delay armed by hsu_os_bus_suspend or
// hsu_os_bus_remote_wakeup_check. With no explicit delay configured it needs the pending flag, so
// a wake-up that a resume has withdrawn is dropped.
void rm_wakeup_timer_cb(uintptr_t core) {
  const uint8_t was = g_bus.remote_wakeup_pending;
  g_bus.remote_wakeup_pending = 0;
  hsu_ulog_2(HSU_LOG_BUS, "%s, is_remote_wakeup_pending %u", "hsu_os_bus_rm_wakeup_timer_cb", was);
  if (g_remote_wakeup_delay == 0 && was == 0) return;
  if (core > 0xFF) BUS_FATAL(core);
  HSU_LOCK();
  const auto idx = static_cast<uint8_t>(core);
  // SuperSpeed signals remote wake-up per function, so the request goes out for the interfaces; at
  // lower speeds the device wakes the host through jslave_wakeup_host.
  if (core_get_speed(idx) == SPEED_SUPER)
    core_function_request_remote_wakeup_all_iface(idx);
  else
    jslave_wakeup_host(idx);
  HSU_UNLOCK();
}

void nothing_cb(uintptr_t) {}

}  // namespace

extern "C" {

// ---- Start and stop ---------------------------------------------------------

int hsu_os_bus_init(void) {
  const hsu_os_bus_lpm_ops_t lpm = g_bus.lpm;
  g_bus = BusRecord{};
  g_bus.lpm = lpm;
  g_bus.rm_wakeup_timer = hsu_timer_init(10, HSU_TIMER_AL_LOCKED, rm_wakeup_timer_cb, 0);
  g_bus.lpm_timer = hsu_timer_init(11, HSU_TIMER_AL_LOCKED, lpm_timer_cb, 0);
  g_bus.startup_timer = hsu_timer_init(12, HSU_TIMER_AL_LOCKED, startup_timer_cb, 0);
  g_bus.idle_timer = hsu_timer_init(13, HSU_TIMER_AL_LOCKED, nothing_cb, 0);
  hsu_os_spinlock_init(&g_lock);
  g_resumed = 1;
  g_mode = HSU_OS_BUS_MODE_DISCONNECTED;
  // Lets the first PMIC report after a start pass the duplicate filter, whatever level was stored
  // before.
  g_vbus_seen = false;
  if (!g_lpm_mutex_ready) {
    if (hsu_os_mutex_init(&g_lpm_mutex) != 0) BUS_FATAL(0);
    g_lpm_mutex_ready = true;
  }
  // The notifications act on this record from now on.
  static const hsu_notify_bus_ops_t notify_side = {
      hsu_os_bus_mode_set, hsu_os_bus_stop_startup_timer, hsu_os_bus_schedule_lpm_entry,
      hsu_os_bus_cancel_scheduled_lpm_entry, hsu_os_bus_resumed, hsu_os_bus_set_resumed,
      hsu_os_bus_suspend, hsu_os_bus_resume, hsu_os_bus_remote_wakeup_check,
  };
  hsu_os_notify_set_bus_ops(&notify_side);
  // No GPIO VDD logging on this platform.
  hsu_ulog_1(HSU_LOG_DATA, "%s, gpio_vdd_logging_not_configured", "hsu_os_bus_init");
  return 0;
}

// Stops the timers and unregisters the interrupts, but leaves the handler records and their DSRs
// to jinterrupt_teardown.
void hsu_os_bus_uninit(void) {
  for (uint32_t *t : {&g_bus.rm_wakeup_timer, &g_bus.lpm_timer, &g_bus.startup_timer, &g_bus.idle_timer})
    hsu_timer_cancel(t);
  if (g_bus.irqs_registered) hsu_os_bus_interrupt_uninit(0);
}

// The hooks are copied, so the caller's struct need not outlive the call. A null pointer removes
// them all.
void hsu_os_bus_set_lpm_ops(const hsu_os_bus_lpm_ops_t *ops) { g_bus.lpm = ops ? *ops : hsu_os_bus_lpm_ops_t{}; }
hsu_lpm_fn hsu_os_bus_lpm_enter_fn(uint32_t core) { return core == 0 ? g_bus.lpm.enter : nullptr; }
hsu_lpm_fn hsu_os_bus_lpm_exit_fn(uint32_t core) { return core == 0 ? g_bus.lpm.exit : nullptr; }

// ---- Resources --------------------------------------------------------------

jbus_resource_h hsu_os_bus_alloc_resource(jdevice_t, int type, int index) {
  if (type != SYS_RES_IRQ && type != SYS_RES_MEMORY) BUS_FATAL(type);
  for (auto &r : g_bus.res)
    if (r.type == type && r.id == index) return &r;
  BUS_FATAL(index);
  return nullptr;
}

void hsu_os_bus_release_resource(jdevice_t, jbus_resource_h res) {
  if (res != &g_bus.res[0] && res != &g_bus.res[1]) BUS_FATAL(0);
}

// Points into the handler record at the pending word, where hsu_os_bus_raise_event ORs its event
// bits. Any resource other than the interrupt gives null.
volatile uint32_t *j_bus_resource_vbus_flags(jbus_resource_h irq_res) {
  if (irq_res == nullptr || irq_res->type != SYS_RES_IRQ) return nullptr;
  return reinterpret_cast<volatile uint32_t *>(&irq_res->data[kRecPending]);
}

// ---- Interrupts ---------------------------------------------------------

int jinterrupt_setup(jbus_resource_h irq_res, jinterrupt_isr isr, void *isr_arg, jinterrupt_dsr dsr,
                     void *dsr_arg, void **handle) {
  if (handle == nullptr) return HSU_EINVAL;
  *handle = nullptr;
  auto *s = static_cast<Setup *>(jos_malloc(sizeof(Setup), JOS_MEM_CLEAR, "jinterrupt_setup", __LINE__));
  if (s == nullptr) return HSU_ENOMEM;
  if (const int rc = jtask_init(&s->task, 0)) {
    jos_free(s, "jinterrupt_setup", __LINE__);
    return rc;
  }
  s->fn = dsr;
  s->arg = dsr_arg;
  if (irq_res == nullptr || isr == nullptr) BUS_FATAL(0);
  uintptr_t *rec = irq_res->data;
  // A record holds one handler, so a second set-up on the same resource without a teardown between
  // them is fatal.
  if (g_bus.handlers >= 2 || rec[kRecIsr] != 0) BUS_FATAL(g_bus.handlers);
  // The record is filled under the interrupt lock and only then added to the list, so dispatch
  // finds its ISR word set when it reaches the entry.
  hsu_os_spinlock_lock(g_lock);
  rec[kRecCore] = 0;
  rec[kRecIsr] = reinterpret_cast<uintptr_t>(isr);
  rec[kRecIsrArg] = reinterpret_cast<uintptr_t>(isr_arg);
  rec[kRecDsr] = reinterpret_cast<uintptr_t>(&jos_bus_dsr);
  rec[kRecDsrArg] = reinterpret_cast<uintptr_t>(s);
  rec[kRecPending] = 0;
  g_bus.handler[g_bus.handlers++] = rec;
  hsu_os_spinlock_unlock(g_lock);
  if (g_bus.handlers == 1) {
    // The DSRs must exist before the interrupts are registered, because dispatch treats a claimed
    // interrupt without irq_dsr as fatal. The registration in turn needs the handler count already
    // raised, or it returns without doing anything.
    if (!dsr_create(&g_bus.lpm_dsr, lpm_dsr, 0, 2, 0) || !dsr_create(&g_bus.irq_dsr, jos_bus_dsr, 0, 2, 0))
      BUS_FATAL(0);
    hsu_os_bus_interrupt_init(0);
  }
  *handle = s;
  return 0;
}

// Undoes jinterrupt_setup, last handler first: a record that is not the newest in the list is
// fatal. The handle is freed here and must not be used afterwards.
void jinterrupt_teardown(jbus_resource_h irq_res, void *handle) {
  auto *s = static_cast<Setup *>(handle);
  if (s == nullptr || irq_res == nullptr) BUS_FATAL(0);
  uintptr_t *rec = irq_res->data;
  if (g_bus.handlers == 0 || g_bus.handler[g_bus.handlers - 1] != rec) BUS_FATAL(g_bus.handlers);
  // The lines go before the last record is cleared and the DSRs are destroyed, so no hardware
  // interrupt is dispatched into either.
  if (g_bus.handlers == 1) hsu_os_bus_interrupt_uninit(0);
  hsu_os_spinlock_lock(g_lock);
  g_bus.handler[--g_bus.handlers] = nullptr;
  for (int i = 0; i < 6; i++) rec[i] = 0;
  hsu_os_spinlock_unlock(g_lock);
  if (g_bus.handlers == 0) {
    dsr_object_destroy(g_bus.irq_dsr);
    dsr_object_destroy(g_bus.lpm_dsr);
    g_bus.irq_dsr = g_bus.lpm_dsr = nullptr;
  }
  jtask_uninit(s->task);
  jos_free(s, "jinterrupt_teardown", __LINE__);
}

// Chooses between the handlers and the low-power path. With the core awake and no entry scheduled,
// it only dispatches. With an entry scheduled, it clears the flag, queues lpm_dsr and still
// dispatches. In low power it queues lpm_dsr alone, and the handlers are not called until the core
// is out.
void hsu_os_bus_isr(uint32_t core) {
  check_core(core);
  if (!g_bus.lpm_scheduled && !in_low_power()) {
    dispatch();
    return;
  }
  g_bus.lpm_scheduled = 0;
  if (g_bus.lpm_dsr) dsr_enqueue(g_bus.lpm_dsr, core);
  if (!in_low_power()) dispatch();
}

// Delivers a software event as if it were an interrupt, running the ISRs in the caller's context.
void hsu_os_bus_raise_event(uint32_t core, uint32_t events) {
  check_core(core);
  hsu_os_spinlock_lock(g_lock);
  // ORed in, so bits from an earlier event that a handler has not yet taken are kept.
  for (uint8_t i = 0; i < g_bus.handlers; i++) g_bus.handler[i][kRecPending] |= events;
  hsu_os_spinlock_unlock(g_lock);
  // Called after the lock is released, so the ISRs do not run with g_lock held by this function.
  hsu_os_bus_isr(core);
}

// Does nothing and returns 0 with no handler set up or with the lines already registered, so the
// low-power exit, the delayed path and the first set-up can all call it.
int hsu_os_bus_interrupt_init(uint32_t core) {
  hsu_ulog_2(HSU_LOG_BUS, "%s, core_index %u", "hsu_os_bus_interrupt_init", core);
  check_core(core);
  if (g_bus.handlers == 0 || g_bus.irqs_registered) return 0;
  // Attached on first use; the device handle is then kept across low-power cycles.
  if (g_bus.intc == nullptr && DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_bus.intc) != 0) BUS_FATAL(0);
  if (hsu_dal_interrupt_register(g_bus.intc, g_bus.irq, isr_entry, 0, INTC_WORD(0, INTC_TRIGGER_LEVEL_HIGH)) != 0)
    BUS_FATAL(g_bus.irq);
  if (g_bus.kind == HSU_BUS_KIND_USB3) {
    hsu_dal_interrupt_register(g_bus.intc, HSU_IRQ_ASYNC_WAKEUP, async_wakeup_isr, 0, INTC_WORD(0, INTC_TRIGGER_RISING));
    if (hsu_dal_interrupt_register(g_bus.intc, HSU_IRQ_PWR_EVT, pwr_evt_isr, 0, INTC_WORD(0, INTC_TRIGGER_LEVEL_HIGH)) != 0)
      BUS_FATAL(HSU_IRQ_PWR_EVT);
  } else {
    hsu_ulog_2(HSU_LOG_ERR, "%s, write core idx %u", "hsu_os_bus_interrupt_init", core);
  }
  g_bus.irqs_registered = true;
  return 0;
}

// The two extra interrupts go on the kind that registered them, so a
// re-registration after low power or a re-plug finds their lines free.
int hsu_os_bus_interrupt_uninit(uint32_t core) {
  check_core(core);
  // Makes a second call harmless, for example a teardown after lpm_dsr has already unregistered
  // the lines.
  if (!g_bus.irqs_registered) return 0;
  if (g_bus.intc == nullptr && DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_bus.intc) != 0) BUS_FATAL(0);
  if (hsu_dal_interrupt_deregister(g_bus.intc, g_bus.irq) != 0) BUS_FATAL(g_bus.irq);
  if (g_bus.kind == HSU_BUS_KIND_USB3) {
    hsu_dal_interrupt_deregister(g_bus.intc, HSU_IRQ_ASYNC_WAKEUP);
    hsu_dal_interrupt_deregister(g_bus.intc, HSU_IRQ_PWR_EVT);
  } else {
    hsu_ulog_2(HSU_LOG_ERR, "%s, write core idx %u", "hsu_os_bus_interrupt_uninit", core);
  }
  g_bus.irqs_registered = false;
  return 0;
}

int hsu_os_bus_interrupts_registered(uint32_t core) { return core == 0 && g_bus.irqs_registered; }

void hsu_os_bus_delayed_interrupt_init(uintptr_t core) {
  hsu_os_delay_ms(kDelayedIrqInitMs);  // gives the stack lock up for the wait
  hsu_os_bus_interrupt_init(static_cast<uint32_t>(core));
}

// ---- Suspend, resume, low power ----------------------------------------

int hsu_os_bus_suspend(uint32_t core, int from_device_stack) {
  if (core != 0) return HSU_EINVAL;
  hsu_os_bus_stop_startup_timer(core);
  if (from_device_stack) {
    // The pending test keeps a repeated suspend from restarting a wake-up delay that is already
    // running.
    if (g_remote_wakeup_delay != 0 && !g_bus.remote_wakeup_pending) {
      hsu_ulog_2(HSU_LOG_BUS, "%s, explicit_remote_wakeup_delay %ums", "hsu_os_bus_suspend",
                 g_remote_wakeup_delay);
      g_bus.remote_wakeup_pending = 1;
      set_timer(&g_bus.rm_wakeup_timer, g_remote_wakeup_delay);
    }
    g_bus.last_suspend_ms = now_ms();
    report_suspend(1);
  } else {
    report_suspend(0);
  }
  hsu_os_bus_mode_set(core, HSU_OS_BUS_MODE_SUSPENDED);
  hsu_os_bus_schedule_lpm_entry(core);
  return 0;
}

// Calls off the scheduled entry before announcing the new mode. A resume from the device stack
// also withdraws a pending remote wake-up; any other resume leaves that timer running.
int hsu_os_bus_resume(uint32_t core, int from_device_stack) {
  hsu_ulog_3(HSU_LOG_BUS, "%s, os_bus_resume, core %u, dev_mode_b %u", "hsu_os_bus_resume", core,
             static_cast<uintptr_t>(from_device_stack));
  if (core != 0) return HSU_EINVAL;
  hsu_os_bus_cancel_scheduled_lpm_entry(core);
  if (from_device_stack) {
    hsu_timer_cancel(&g_bus.rm_wakeup_timer);
    g_bus.remote_wakeup_pending = 0;
  }
  hsu_os_bus_mode_set(core, HSU_OS_BUS_MODE_RESUMED);
  return 0;
}

// Arms low-power entry 1000 ms from now; a further call restarts the wait. From here on the next
// interrupt takes the lpm_dsr path, where it may cancel the entry.
int hsu_os_bus_schedule_lpm_entry(uint32_t core) {
  check_core(core);
  hsu_ulog_1(HSU_LOG_BUS, "%s, schedule lpm timer set", "hsu_os_bus_schedule_lpm_entry");
  set_timer(&g_bus.lpm_timer, kLpmDelayMs);
  g_bus.lpm_timer_running = 1;
  g_bus.lpm_scheduled = 1;
  return 1;
}

void hsu_os_bus_cancel_scheduled_lpm_entry(uint32_t core) {
  check_core(core);
  hsu_ulog_1(HSU_LOG_BUS, "%s", "hsu_os_bus_cancel_scheduled_lpm_entry");
  g_bus.lpm_scheduled = 0;
  hsu_timer_cancel(&g_bus.lpm_timer);
  g_bus.lpm_timer_running = 0;
}

// Reports the timer rather than lpm_scheduled, which the first interrupt clears while the entry
// may still be due.
int hsu_os_bus_lpm_entry_scheduled(uint32_t core) { return core == 0 && g_bus.lpm_timer_running; }

void hsu_os_bus_stop_startup_timer(uint32_t core) {
  if (core != 0) return;
  hsu_timer_cancel(&g_bus.startup_timer);
  g_bus.startup_armed = 0;
}

int hsu_os_bus_startup_timer_running(uint32_t core) {
  return core == 0 && g_bus.startup_timer != 0 && hsu_timer_remaining_ms(g_bus.startup_timer) != 0;
}

// Both directions stop the start-up timer, which leaves the scheduled entry as the only timed way
// into low power.
void hsu_os_bus_lpm_timer_control(uint32_t core, int arm) {
  if (arm) {
    hsu_os_bus_stop_startup_timer(core);
    hsu_os_bus_schedule_lpm_entry(core);
  } else {
    hsu_os_bus_cancel_scheduled_lpm_entry(core);
    hsu_os_bus_stop_startup_timer(core);
  }
}

// A module without a cable must not keep the USB clocks and the crystal:
// one period after the stack start the start-up timer enters low power
// when VBUS is still low. No timer before the bus is initialised, and none
// with the cable in: its expiry would do nothing, and an unplug later
// schedules the low-power entry through its disconnect.
void hsu_os_bus_start_lpm_timer(void) {
  if (g_bus.startup_timer == 0) return;
  if (g_bus.lpm.vbus_connected && g_bus.lpm.vbus_connected(0)) return;
  set_timer(&g_bus.startup_timer, kLpmDelayMs);
  g_bus.startup_armed = 1;
}

// Read when the timers expire, not when they are armed, so clearing it also holds back an entry
// already scheduled. Direct calls to hsu_bus_lpm_enter do not look at it.
void hsu_os_bus_set_lpm_enabled(int allowed) { g_bus.lpm_allowed = allowed ? 1 : 0; }
void hsu_os_bus_set_remote_wakeup_delay(uint32_t ms) { g_remote_wakeup_delay = ms; }
void hsu_os_bus_set_reconnect_on_reset_during_suspend(int on) { g_reconnect_on_reset = on != 0; }

// Returns 0 when the caller may signal the wake-up now, HSU_EAGAIN when a timer will send it
// later, and -1 when the VBUS hook reports no cable. It cancels a scheduled entry and runs the
// exit hook before looking at the time.
int hsu_os_bus_remote_wakeup_check(uint32_t core) {
  check_core(core);
  if (g_bus.lpm.vbus_connected && !g_bus.lpm.vbus_connected(core)) return -1;
  hsu_os_bus_cancel_scheduled_lpm_entry(core);
  if (g_bus.lpm.exit) {
    g_bus.exit_for_remote_wakeup = 1;
    g_bus.lpm.exit(core, 0);
  }
  const uint32_t now = now_ms();
  uint32_t elapsed = 0;
  // A clock below the stored stamp has wrapped. Elapsed then stays 0, which costs the full minimum
  // delay, and the stamp restarts from now.
  if (now < g_bus.last_suspend_ms) {
    g_bus.last_suspend_ms = now;
    hsu_ulog_2(HSU_LOG_BUS, "%s, suspend_to_remote_wakeup_elapsed_time, xcp_tick_wrapped_around, time_stamp %ums",
               "hsu_os_notify", now);
  } else {
    elapsed = now - g_bus.last_suspend_ms;
  }
  hsu_ulog_2(HSU_LOG_BUS, "%s, suspend_to_remote_wakeup_elaspsed_time %u", "hsu_os_notify", elapsed);
  // With a suspend at 5000 ms and a call at 5004, elapsed is 4, so the timer is set for 6 ms and
  // HSU_EAGAIN is returned. At 5010 elapsed is 10 and the wake-up may go at once.
  if (elapsed < kRemoteWakeupMinDelayMs) {
    const uint32_t remaining = kRemoteWakeupMinDelayMs - elapsed;
    hsu_ulog_3(HSU_LOG_BUS, "%s, remote_wakup_min_delay_timer_scheduled, remaining_time %u, min_delay %u",
               "hsu_os_notify", remaining, kRemoteWakeupMinDelayMs);
    // Needed by rm_wakeup_timer_cb, which otherwise drops the wake-up when no explicit delay is
    // configured.
    g_bus.remote_wakeup_pending = 1;
    set_timer(&g_bus.rm_wakeup_timer, remaining);
    return HSU_EAGAIN;
  }
  hsu_event_record(kUsbEvtRemoteWakeup, core);
  return 0;
}

uint8_t hsu_os_bus_mode(uint32_t core) { return core == 0 ? g_mode : 0; }

// The hook runs only on a real change and after g_mode is stored, so code it calls reads the new
// mode.
void hsu_os_bus_mode_set(uint32_t core, uint8_t mode) {
  check_core(core);
  if (mode == g_mode) return;
  g_mode = mode;
  if (g_bus.lpm.mode_changed) g_bus.lpm.mode_changed(core, mode);
}

// There is one bus, so each core maps to index 0.
uint32_t hsu_bus_index_of_core(uint32_t) { return 0; }

void hsu_bus_lpm_enter(uint32_t core) {
  if (g_bus.lpm.enter) g_bus.lpm.enter(hsu_bus_index_of_core(core), 0);
}

void hsu_bus_lpm_exit(uint32_t bus_index) {
  if (g_bus.lpm.exit) g_bus.lpm.exit(bus_index, 0);
}

uint8_t hsu_os_bus_resumed(uint32_t core) { return core == 0 ? g_resumed : 0; }
void hsu_os_bus_set_resumed(uint32_t core, uint8_t resumed) {
  if (core == 0) g_resumed = resumed;
}

// Turns a PMIC VBUS report into a connect or disconnect event for the handlers. Repeats of the
// last level are recorded and dropped: after high, high, low, only the first and third raise an
// event.
void hsusb_vregmgr_vbus_callback_al_queued(uint8_t is_high) {
  const uint8_t level = is_high ? 1 : 0;
  if (g_vbus_seen && level == g_vbus_level) {
    hsu_ulog_2(HSU_LOG_BUS,
               level ? "%s, high_pmic_usb_vbus, dupe_filtered, core_index %u"
                     : "%s, low_pmic_usb_vbus, dupe_filtered, core_index %u",
               "hsusb_vregmgr_vbus_callback_al_queued", 0);
    hsu_event_record(level ? 0x3D : 0x3E, 0);
    return;
  }
  // Low power must be left before the event is raised, because hsu_os_bus_isr does not dispatch to
  // the handlers while the core is in it.
  if (g_bus.lpm.exit && in_low_power()) g_bus.lpm.exit(0, 0);
  g_vbus_seen = true;
  hsu_ulog_2(HSU_LOG_BUS, level ? "%s, high_pmic_usb_vbus, core_index %u" : "%s, low_pmic_usb_vbus, core_index %u",
             "hsusb_vregmgr_vbus_callback_al_queued", 0);
  g_vbus_level = level;
  // A cable plugged while the start-up timer runs leaves it nothing to do.
  if (level) hsu_os_bus_stop_startup_timer(0);
  hsu_os_bus_raise_event(0, level ? JBUS_VBUS_CONNECT : JBUS_VBUS_DISCONNECT);
}

}  // extern "C"
