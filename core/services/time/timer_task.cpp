// Timer service, running half: the compare interrupt, the timer task that
// expires timers, the slave task that runs their callbacks, the programming
// of the compare register, and the CPU-clock vote after sleep.
//
// The interrupt only records its time, disables the compare interrupt and
// wakes the timer task. The timer task holds the timer mutex while it
// changes lists and releases it around every notification, re-reading the
// list head afterwards, so callers can arm and stop timers (also from
// callbacks) between expiries. Callbacks run in the slave task, one at a
// time, in the order the timer task posted them.
//
// Slave commands come from a fixed pool of 50 on a free list; a command is
// owned by the command queue from posting until the slave has run it.
#include <atomic>
#include <cstring>

#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "plix_timer.h"
#include "zelt_boot.h"
#include "timer_internal.h"
#include "timer_tasks_internal.h"

#include "rcinit.h"

namespace timer_svc {
namespace {

// Moves each due timer from the active list to its owner: timer_isr wakes timer_task_main,
// expiry_pass takes due records off the list, and notify sets a signal directly or queues a
// command for timer_slave_task_main. Each pass ends by programming the compare register for the
// earliest expiry left, and compare_update does the same for list changes made between passes. The
// two tasks share g_tasks: a command pool and queue guarded by disabling interrupts, and work
// counters guarded by their own mutex. The counters decide when the clock request made after sleep
// is completed. timer_init has to run before either task starts, and both start functions call it
// themselves.
constexpr const char *kErrFile = "timer";
constexpr const char *kSlaveErrFile = "timer_slaves";
constexpr uint32_t kSigIsr = 0x1;
constexpr uint32_t kSigPass = 0x2;
constexpr uint32_t kSigSlaveCmd = 0x1;
constexpr uint32_t kSlaveCommands = 50;
constexpr uint32_t kDefaultTimerPrio = 11, kDefaultSlavePrio = 15, kDefaultStack = 4096;
constexpr uint32_t kHistMarker1 = 0xD00DFEEDu, kHistMarker2 = 0xDEADBEEFu;
// A notify_type with a bit outside this mask is a fatal error in notify.
constexpr uint32_t kNotifyBitsMask = 0x3F;
constexpr uint32_t kWorkCounters = 4;

enum class SlaveCmd : uint32_t { kFunc1 = 1, kFunc2 = 2 };

// Holds everything the callback needs, so the engine record can be freed or reused before the
// slave runs it. The next link serves both the free list and the queue, as a command is on at most
// one of them.
struct SlaveCommand {
  timer_type *timer;
  SlaveCmd kind;
  timer_t1_cb_type func1;
  timer_t2_cb_type func2;
  uint64_t elapsed_ms;
  timer_cb_data_type data;
  SlaveCommand *next;
};

struct Tasks {
  bool ready;
  zelt_signal_t timer_sig;
  zelt_signal_t slave_sig;
  // Keeps a repeated timer_slave1 from initialising the signal again and losing a bit already set.
  bool slave_sig_ready;
  std::array<SlaveCommand, kSlaveCommands> cmds;
  SlaveCommand *free_head;
  uint32_t free_count;
  SlaveCommand *q_head, *q_tail;
  uint32_t q_count;
  zelt_mutex_t work_mutex;
  // Entry 0 stands for the expiry pass after sleep, entry 1 counts callbacks posted while that
  // pass is tracked. The request completes when no entry is above zero.
  int32_t work[kWorkCounters];
  zelt_mutex_t plix_mutex;
  bool handshake;
};

// The handshake is on by default and on again after each boot reset, so
// set_startup_handshake(false) has to come after the reset to last.
Tasks g_tasks{.handshake = true};
// The clock vote asked for by the idle thread's undeferral, issued by the
// timer task at its next pass (the expiries the undeferral found due bring
// it): the idle thread must not wait for the "/clk/cpu" lock.
std::atomic<bool> g_clk_request_pending{false};

// The tasks' signals, command queue and mutexes are one boot's.
void reset_tasks_for_boot() {
  // Clearing ready along with the rest makes the next tasks_init rebuild the free list and the
  // mutexes.
  g_tasks = Tasks{.handshake = true};
  g_clk_request_pending = false;
}
[[maybe_unused]] const int g_tasks_boot_reset = zelt_boot_reset_add(reset_tasks_for_boot);

// The mask keeps the difference right across one wrap of the 56-bit count: from 2^56 - 10 to 5
// gives 15.
uint64_t dur(uint64_t from, uint64_t to) { return (to - from) & kCountMask56; }

void startup_handshake() {
  if (g_tasks.handshake) rcinit_handshake_startup();
}

// A priority or stack size that the table does not give as a positive number leaves the default in
// place.
void lookup(const char *name, uint32_t dflt_prio, uint32_t *prio, uint32_t *stack) {
  *prio = dflt_prio;
  *stack = kDefaultStack;
  const int p = rcinit_lookup_prio(name);
  const uint32_t s = rcinit_lookup_stksz(name);
  if (p > 0) *prio = (uint32_t)p;
  if (s > 0) *stack = s;
}

void timer_thread_entry(void *) { timer_task_main(0); }
void slave_thread_entry(void *) { timer_slave_task_main(0); }

// Starts an owner-started entry of the start-up table: through the
// sequencer (which takes priority, stack and task block from the entry and
// waits for the task's handshake), or directly when no sequencer runs.
void start_owned_task(const char *name, uint32_t dflt_prio, rcinit_task_t main,
                      void (*entry)(void *)) {
  if (g_tasks.handshake) {
    rcinit_initfn_spawn_task(rcinit_lookup(name), main);
    return;
  }
  uint32_t prio, stack;
  lookup(name, dflt_prio, &prio, &stack);
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, name);
  zelt_thread_attr_set_priority(&a, prio);
  zelt_thread_attr_set_stack_size(&a, stack);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, entry, nullptr) != ZELT_EOK)
    ERR_FATAL_AT(kSlaveErrFile, 200, prio, stack, 0);
}

// ---- work tracking (the CPU-clock vote after sleep) ----------------------

void work_check_complete_locked() {
  // Caller holds the work mutex. Without a clock client or a bound complete_request nothing is
  // completed or counted.
  Service &s = svc();
  for (int32_t w : g_tasks.work)
    if (w > 0) return;
  if (s.clk_client && s.npa.complete_request) {
    s.npa.complete_request(s.clk_client);
    s.clk_completions++;
  }
}

// Only a decrease can end the work, so only then are the counters checked. Example: entry 0 is 1
// and two callbacks are posted, so entry 1 is 2. The pass end brings entry 0 to 0 but entry 1
// still blocks, and the slave's subtraction of 2 completes the request. If the slave finishes
// first, the pass end completes it.
void work_add(uint32_t idx, int32_t delta) {
  zelt_pimutex_lock(&g_tasks.work_mutex);
  g_tasks.work[idx] += delta;
  if (delta < 0) work_check_complete_locked();
  zelt_pimutex_unlock(&g_tasks.work_mutex);
}

bool tracking_active() { return g_tasks.work[0] > 0; }

// ---- slave posting ---------------------------------------------------------

void post_to_slave(const timer_internal_type &copy, SlaveCmd kind, uint64_t elapsed_ms) {
  // Only slave 0 exists here; a record that names another one is fatal.
  if (copy.slave_index != 0)
    ERR_FATAL_AT(kSlaveErrFile, 300, copy.slave_index, reinterpret_cast<uintptr_t>(copy.timer), 0);
  // Counted before the command is queued. Otherwise the slave could run it and check the counters
  // before this callback was in them. The work mutex may block, so it is also taken before
  // interrupts are disabled.
  if (tracking_active()) work_add(1, 1);
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  SlaveCommand *c = g_tasks.free_head;
  // An empty free list means all 50 commands are queued or running. Interrupts are restored before
  // the error is raised.
  if (!c) {
    rtos_interrupt_control(posture);
    ERR_FATAL_AT(kSlaveErrFile, 310, g_tasks.free_count, g_tasks.q_count, 0);
  }
  g_tasks.free_head = c->next;
  g_tasks.free_count--;
  *c = SlaveCommand{copy.timer, kind, copy.func1, copy.func2, elapsed_ms, copy.data, nullptr};
  // An empty queue has a null tail, so the new command becomes the head as well; take_command
  // resets the tail when it removes the last one.
  if (g_tasks.q_tail) g_tasks.q_tail->next = c; else g_tasks.q_head = c;
  g_tasks.q_tail = c;
  g_tasks.q_count++;
  rtos_interrupt_control(posture);
  zelt_signal_set(&g_tasks.slave_sig, kSigSlaveCmd);
}

// Returns null on an empty queue. The command stays out of the free list until release_command, so
// no post can overwrite it in between.
SlaveCommand *take_command() {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  SlaveCommand *c = g_tasks.q_head;
  if (c) {
    g_tasks.q_head = c->next;
    if (!g_tasks.q_head) g_tasks.q_tail = nullptr;
    g_tasks.q_count--;
  }
  rtos_interrupt_control(posture);
  return c;
}

void release_command(SlaveCommand *c) {
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  c->next = g_tasks.free_head;
  g_tasks.free_head = c;
  g_tasks.free_count++;
  rtos_interrupt_control(posture);
}

// ---- expiry ---------------------------------------------------------------

// Under the mutex: whether the expiry may notify.
bool state_check(timer_type *t) {
  // A state outside this range means the timer was never defined or its memory was overwritten,
  // and is fatal. Inside the range, only the two states tested below may notify and move to
  // expired; any other is left as it is and the expiry is silent.
  if (t->state < TIMER_STATE_DEFINED || t->state > 0x0FEDCBAEu)
    ERR_FATAL_AT(kErrFile, 1210, reinterpret_cast<uintptr_t>(t), t->state, 0);
  if (t->state == TIMER_STATE_SET || t->state == 0x0FEDCBAEu) {
    t->state = TIMER_STATE_EXPIRED;
    return true;
  }
  return false;
}

// Shared by notifications and the module hook. Both limits are exclusive, and a fatal limit of 0
// turns the fatal check off.
void check_duration(uintptr_t what, uint64_t start, uint64_t end) {
  Service &s = svc();
  const uint64_t d = dur(start, end);
  s.notify_history.add({what, start, d, 0});
  if (d > s.notify_warn_ticks)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                "timer: notification 0x%lx took %llu ticks (warning above %llu)",
                (unsigned long)what, (unsigned long long)d,
                (unsigned long long)s.notify_warn_ticks);
  if (s.notify_fatal_ticks && d > s.notify_fatal_ticks)
    ERR_FATAL_AT(kErrFile, 1290, (uint32_t)what, (uint32_t)d, (uint32_t)s.notify_fatal_ticks);
}

// Timer task, mutex not held.
void notify(const timer_internal_type &c, uint64_t elapsed_ticks) {
  const uint64_t t0 = now();
  uint64_t elapsed_ms = 0;
  // Only the second callback type receives the elapsed time, so the conversion is skipped without
  // one. The result is rounded to the nearest millisecond.
  if (c.func2) Timetick_CvtFromTimetick64(svc().dev, elapsed_ticks, TIME_UNIT_MSEC, &elapsed_ms);
  uintptr_t what = 0;
  // The signal and callback bits are tested separately, so one expiry can set a signal and post
  // both callbacks. The history then names the last target served.
  if (c.notify_type & TIMER_NATIVE_OS_SIGNAL_TYPE) {
    zelt_signal_set(c.sigs_obj, c.sigs_mask);
    what = reinterpret_cast<uintptr_t>(c.sigs_obj);
  } else if (c.notify_type & (TIMER_NATIVE_OS_SIGNAL2_TYPE | TIMER_DALSYS_EVENT_SIGNAL_TYPE)) {
    ERR_FATAL_AT(kErrFile, 1250, reinterpret_cast<uintptr_t>(c.timer), c.notify_type, 0);
  }
  if (c.notify_type & TIMER_FUNC1_CB_TYPE) {
    post_to_slave(c, SlaveCmd::kFunc1, 0);
    what = reinterpret_cast<uintptr_t>(c.func1);
  }
  if (c.notify_type & TIMER_FUNC2_CB_TYPE) {
    post_to_slave(c, SlaveCmd::kFunc2, elapsed_ms);
    what = reinterpret_cast<uintptr_t>(c.func2);
  }
  if (c.notify_type & ~kNotifyBitsMask)
    ERR_FATAL_AT(kErrFile, 1270, reinterpret_cast<uintptr_t>(c.timer), c.notify_type, 0);
  check_duration(what, t0, now());
}

void call_module_hook(const timer_internal_type &c) {
  Service &s = svc();
  timer_module_hook_type hook = s.module_hook;
  const uint64_t t0 = now();
  // Recorded before the call with a duration of 0, so a hook that never returns still leaves its
  // entry.
  s.hook_history.add({reinterpret_cast<uintptr_t>(c.timer), t0, 0, 0});
  if (!hook) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "timer: module timer %p expired with no hook",
                (void *)c.timer);
    return;
  }
  hook(c.timer);
  check_duration(reinterpret_cast<uintptr_t>(hook), t0, now());
}

// Runs in the timer task. Takes the mutex, expires every record due by now, and drops the mutex
// for each notification. Callers may change the list in those gaps, so no record pointer is used
// after unlock.
void expiry_pass() {
  Service &s = svc();
  lock();
  // Makes compare_update return at once while the pass runs, also in the gaps without the mutex.
  // The pass end programs the register from the final list, so changes made meanwhile are not
  // lost.
  s.processing = 1;
  uint64_t t = now();
  s.event_history.add({1, 0, t});
  uint32_t pass = 0;
  while (timer_internal_type *r = earliest()) {
    // The earliest record decides: if it lies beyond the early window, so do all the others.
    if (r->expiry > t + kEarlyExpiryTicks) break;
    pass++;
    s.pass_count++;
    // Removed before the expiry is changed, because the list is ordered by expiry; a periodic
    // record goes back in at its new place.
    active_remove(r);
    s.expiry_history.add({pass, r->timer, t, r->expiry, r->start, r->notify_type,
                          r->notify_type & TIMER_NATIVE_OS_SIGNAL_TYPE
                              ? reinterpret_cast<uintptr_t>(r->sigs_obj)
                              : reinterpret_cast<uintptr_t>(r->func1 ? (void *)r->func1
                                                                     : (void *)r->func2),
                          r->slave_index});
    // Taken before the periodic branch overwrites start. For a periodic timer this is the time
    // since its previous expiry was handled, or since arming for the first one.
    const uint64_t elapsed = t - r->start;
    timer_type *tm = r->timer;
    if (!tm) ERR_FATAL_AT(kErrFile, 1180, r->index, 0, 0);
    bool allowed;
    timer_internal_type copy;
    if (r->reload == 0) {
      // The handle is dropped and the record freed before the notification, so the callback finds
      // the timer unarmed and can arm it again.
      tm->handle = TIMER_NO_HANDLE;
      allowed = state_check(tm);
      // The copy has to come before free_record: after that, and once the mutex is released, the
      // record may belong to another timer.
      copy = *r;
      free_record(r);
    } else {
      // Keep the phase: missed periods are skipped, not repeated.
      const uint64_t late = t - r->expiry;
      uint64_t next = r->expiry + r->reload;
      // With expiry 1000, reload 100 and t 1350, late is 350 and next becomes 1000 + (3 + 1) * 100
      // = 1400. At exactly t 1100 it becomes 1200. When the expiry is accepted early, late wraps,
      // but t is then below next and late is not used.
      if (t >= next) next = r->expiry + (late / r->reload + 1) * r->reload;
      // A sum that overflowed 64 bits comes out at or below the old expiry. The timer is then
      // parked at the maximum instead of expiring over and over.
      if (next <= r->expiry) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "timer: periodic expiry of %p wrapped",
                    (void *)tm);
        next = TIMER_MAX_EXPIRY;
      }
      r->expiry = next;
      r->start = t;
      active_insert(r);
      allowed = state_check(tm);
      if (tm->handle == TIMER_NO_HANDLE) ERR_FATAL_AT(kErrFile, 1200, r->index, 0, 0);
      // state_check may have set the state to expired, but a periodic timer is still armed, so it
      // goes back to set. This happens even if the notification was refused.
      tm->state = TIMER_STATE_SET;
      copy = *r;
    }
    unlock();
    if (allowed) {
      // Timers owned by the kernel are notified directly; those of any other owner go to the
      // module hook, which gets only the timer pointer.
      if (copy.owner_id == TIMER_KERNEL_OWNER_ID) notify(copy, elapsed);
      else call_module_hook(copy);
    }
    lock();
    // A fresh time lets this pass also take timers that fell due during the notification.
    t = now();
  }
  timer_internal_type *e = earliest();
  // Forced, because the interrupt handler switched the compare interrupt off: even an unchanged
  // value has to be programmed again to switch it back on.
  compare_program(e ? e->expiry : TIMER_MAX_EXPIRY, t, true, CompareReason::kPassEnd,
                  e ? e->index : TIMER_NO_HANDLE);
  s.processing = 0;
  s.event_history.add({2, pass, now()});
  // Comes after all posts of this pass, so entry 0 holds the clock request open until every
  // callback has been counted.
  if (tracking_active()) work_add(0, -1);
  unlock();
}

void latency_check() {
  Service &s = svc();
  lock();
  // Copied under the mutex so that the set time and the compare value belong to the same
  // programming. The verdict is only logged.
  const uint64_t i = s.last_isr_time, p = s.set_time, m = s.last_asked;
  unlock();
  const Latency v = latency_verdict(i, p, m, s.late_isr_ticks);
  if (v == Latency::kEarly)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                "timer: early interrupt at 0x%llx, compare 0x%llx", (unsigned long long)i,
                (unsigned long long)m);
  else if (v == Latency::kLate)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                "timer: late interrupt at 0x%llx, compare 0x%llx, %llu ticks late",
                (unsigned long long)i, (unsigned long long)m, (unsigned long long)(i - m));
}

void timer_isr(uintptr_t) {
  Service &s = svc();
  Timetick_GetTimetick64(s.dev, &s.last_isr_time);
  // The generic timer keeps its interrupt raised while the count is past the compare value, so
  // without this the handler would be entered again before the timer task could run.
  Timetick_Enable(s.dev, 0);
  zelt_signal_set(&g_tasks.timer_sig, kSigIsr);
}

}  // namespace

Latency latency_verdict(uint64_t isr, uint64_t set, uint64_t compare, uint64_t late_ticks) {
  // With set 100, compare 500 and late_ticks 50, an interrupt at 90 is on time (it belongs to an
  // earlier value), 480 is early, 550 is on time and 551 is late. The order of the tests keeps the
  // subtraction from wrapping.
  if (isr < set) return Latency::kOnTime;
  if (isr < compare) return Latency::kEarly;
  return isr - compare > late_ticks ? Latency::kLate : Latency::kOnTime;
}

// Called with the timer mutex held after a list change. Does nothing while the service is not
// awake or a pass is running.
void compare_update(CompareReason reason) {
  Service &s = svc();
  if (!s.awake || s.processing) return;
  const uint64_t t = now();
  const uint64_t p = s.set_time, m = s.last_asked;
  // Both sides are measured from the set time. Set at 100 for 400, the value is due from 400 on
  // (300 >= 300), and the coming pass reprograms the register.
  if (t - p >= m - p) return;  // the programmed value is due: its interrupt comes
  uint64_t min_rearm = 0;
  Timetick_GetMinRearm(s.dev, &min_rearm);
  // Too close to the programmed value to replace it in time. The device reports 0 here, so this
  // never applies to it.
  if (min_rearm >= m - t) return;
  timer_internal_type *e = earliest();
  uint64_t v = e ? e->expiry : TIMER_MAX_EXPIRY;
  if (v == m) return;
  // An expiry already past is programmed as the current count, so the interrupt comes at once.
  if (v < t) v = t;
  compare_program(v, t, false, reason, e ? e->index : TIMER_NO_HANDLE);
}

void compare_program(uint64_t value, uint64_t t, bool force, CompareReason reason,
                     uint32_t index) {
  Service &s = svc();
  // Compared with both the value asked for and the one the device wrote, since a device may report
  // a different one.
  const bool differs = value != s.last_asked && value != s.last_written;
  // Deferral wins over force: while the count is above zero neither the register nor the interrupt
  // enable is touched.
  if ((force || differs) && s.defer_count == 0) {
    CompareEntry h{kHistMarker1, kHistMarker2, index, t, value, 0, (uint32_t)reason};
    uint64_t written = value;
    Timetick_SetCompare(s.dev, value, t, &written);
    // The "never" value (nothing armed, or nothing that may wake a deferred
    // core) is a hundred years away: the interrupt is left off instead, so
    // the core has no deadline at all from this register.
    Timetick_Enable(s.dev, value < TIMER_MAX_EXPIRY ? 1 : 0);
    h.written = written;
    s.compare_history.add(h);
    s.event_history.add({3, value, t});
    s.set_time = t;
    s.last_asked = value;
    s.last_written = written;
  } else if (s.defer_count > 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "timer: compare 0x%llx refused while deferred",
                (unsigned long long)value);
  }
}

void work_tracking_start() {
  zelt_pimutex_lock(&g_tasks.work_mutex);
  // Set rather than incremented, so several calls before a pass are still ended by that one pass.
  g_tasks.work[0] = 1;
  zelt_pimutex_unlock(&g_tasks.work_mutex);
}

void clk_request() {
  Service &s = svc();
  if (s.clk_client && s.npa.issue_request) s.npa.issue_request(s.clk_client, 1);
}

void clk_request_from_idle() { g_clk_request_pending = true; }

void tasks_init() {
  // Both start functions come through here; a second run would put commands in use back on the
  // free list.
  if (g_tasks.ready) return;
  zelt_signal_init(&g_tasks.timer_sig);
  zelt_pimutex_init(&g_tasks.work_mutex);
  zelt_pimutex_init(&g_tasks.plix_mutex);
  g_tasks.free_head = nullptr;
  g_tasks.free_count = 0;
  // Filled from the last command down, so the list starts at cmds[0].
  for (uint32_t i = kSlaveCommands; i-- > 0;) {
    g_tasks.cmds[i] = SlaveCommand{};
    g_tasks.cmds[i].next = g_tasks.free_head;
    g_tasks.free_head = &g_tasks.cmds[i];
    g_tasks.free_count++;
  }
  g_tasks.q_head = g_tasks.q_tail = nullptr;
  g_tasks.q_count = 0;
  g_tasks.ready = true;
}

void set_startup_handshake(bool on) { g_tasks.handshake = on; }
uint32_t clk_completions() { return svc().clk_completions; }
uint32_t slave_free_commands() { return g_tasks.free_count; }

}  // namespace timer_svc

using namespace timer_svc;

extern "C" {

void timer_init(void) {
  ensure_init();
  install_exit_hook();
  tasks_init();
  Service &s = svc();
  lock();
  s.active.first = s.active.last = nullptr;
  s.first_non_defer = nullptr;
  const uint64_t t = now();
  // Makes the service look as if a value 3 ticks after set_time had been programmed. Once that
  // moment has passed, compare_update leaves the register to the first pass, which programs it by
  // force.
  s.last_asked = t + 2;
  s.set_time = t - 1;
  unlock();
  // An interrupt that comes before the timer task has registered its
  // handler stays pending at the controller until then.
  Timetick_Enable(s.dev, 1);
  // Application modules start later (module manager, group 1): the
  // module-request families are in place before the first one runs.
  (void)plix_timer_requests_register();
}

void timer_task_main(uintptr_t) {
  Service &s = svc();
  rtos_isr_install(Timetick_IrqLine(), timer_isr, 0);
  hw_intc_enable(Timetick_IrqLine(), 1);
  // Requests a first pass without an interrupt, so timers armed before the task started get a
  // compare value.
  zelt_signal_set(&g_tasks.timer_sig, kSigPass);
  startup_handshake();
  for (;;) {
    const uint32_t bits = zelt_signal_wait(&g_tasks.timer_sig, kSigIsr | kSigPass, ZELT_SIGNAL_ANY);
    // If both bits are set, only the interrupt bit is cleared and the other brings one more pass.
    // Clearing before the pass means that an interrupt during it is not lost.
    if (bits & kSigIsr) {
      zelt_signal_clear(&g_tasks.timer_sig, kSigIsr);
      latency_check();
    } else if (bits & kSigPass) {
      zelt_signal_clear(&g_tasks.timer_sig, kSigPass);
    }
    (void)s;
    // The exchange reads and clears in one step, so a request from the idle thread is either
    // served now or kept for the next pass.
    if (g_clk_request_pending.exchange(false)) clk_request();
    expiry_pass();
  }
}

void timer_slave_task_main(uintptr_t) {
  Service &s = svc();
  startup_handshake();
  // Makes the first round drain commands posted before this task was running.
  zelt_signal_set(&g_tasks.slave_sig, kSigSlaveCmd);
  for (;;) {
    const uint32_t bits = zelt_signal_wait(&g_tasks.slave_sig, kSigSlaveCmd | 0x2, ZELT_SIGNAL_ANY);
    if (!(bits & kSigSlaveCmd)) continue;
    // Cleared before the queue is drained: a command posted during the drain sets the bit again,
    // at worst causing a round with an empty queue.
    zelt_signal_clear(&g_tasks.slave_sig, kSigSlaveCmd);
    int32_t ran = 0;
    while (SlaveCommand *c = take_command()) {
      // The callback works from a local copy, while the pool entry is held until it returns. A
      // slow callback therefore keeps one of the 50 commands busy.
      const SlaveCommand cmd = *c;
      const uint64_t t0 = now();
      uintptr_t cb = 0;
      uint32_t flags = 0;
      if (cmd.kind == SlaveCmd::kFunc1) {
        cb = reinterpret_cast<uintptr_t>(cmd.func1);
        flags = 2;
        if (cmd.func1) cmd.func1(cmd.data);
      } else if (cmd.kind == SlaveCmd::kFunc2) {
        cb = reinterpret_cast<uintptr_t>(cmd.func2);
        flags = 4;
        if (cmd.func2) cmd.func2((uint32_t)cmd.elapsed_ms, cmd.data);
      } else {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "timer slave: unknown command %u",
                    (unsigned)cmd.kind);
      }
      release_command(c);
      ran++;
      const uint64_t d = dur(t0, now());
      s.slave_history.add({cb, t0, d, flags});
      if (d > s.slave_warn_ticks)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                    "timer slave: callback 0x%lx took %llu ticks (warning above %llu)",
                    (unsigned long)cb, (unsigned long long)d,
                    (unsigned long long)s.slave_warn_ticks);
      if (s.slave_fatal_ticks && d > s.slave_fatal_ticks)
        ERR_FATAL_AT(kSlaveErrFile, 420, (uint32_t)cb, (uint32_t)d, (uint32_t)s.slave_fatal_ticks);
    }
    zelt_pimutex_lock(&g_tasks.work_mutex);
    if (g_tasks.work[1] > 0) {
      // Subtracts the whole round in one step after the last callback, so the clock request is not
      // completed while this queue is still being drained.
      g_tasks.work[1] -= ran;
      work_check_complete_locked();
    }
    zelt_pimutex_unlock(&g_tasks.work_mutex);
  }
}

void timer_task(void) {
  timer_init();  // idempotent: the task needs the service whatever the table order
  start_owned_task("timer", kDefaultTimerPrio, timer_task_main, timer_thread_entry);
}

void timer_slave1(void) {
  timer_init();
  if (!g_tasks.slave_sig_ready) {
    zelt_signal_init(&g_tasks.slave_sig);
    g_tasks.slave_sig_ready = true;
  }
  start_owned_task("tmr_slave1", kDefaultSlavePrio, timer_slave_task_main, slave_thread_entry);
}

void timer_set_npa_binding(const timer_npa_binding_type *binding) {
  lock();
  // Null removes the binding. Users of the binding test each function pointer before the call.
  svc().npa = binding ? *binding : timer_npa_binding_type{};
  unlock();
}

void timer_clk_client(void) {
  Service &s = svc();
  lock();
  // The client is created once; if creation fails it stays null and a later call tries again.
  if (!s.clk_client && s.npa.create_client) {
    s.clk_client = s.npa.create_client("/clk/cpu", "timer_clk_client");
    if (!s.clk_client)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "timer: could not create timer_clk_client");
  }
  unlock();
}

void timer_post_init(void) {
  Service &s = svc();
  lock();
  auto on_available = s.npa.on_available;
  unlock();
  // Called with the mutex released, because timer_clk_client takes that mutex itself and could be
  // called back from inside this call.
  if (on_available) on_available("/clk/cpu", timer_clk_client);
}

zelt_mutex_t *timer_plix_mutex(void) { return &g_tasks.plix_mutex; }

}  // extern "C"
