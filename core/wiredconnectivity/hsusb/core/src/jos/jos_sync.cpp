// The USB stack's synchronisation layer: the interrupt lock, the stack lock,
// flag mutexes, the one stack thread ("HS_USB_0") with its jtasks, two
// sleep channels with time-outs, a delay and the stack clock.
//
// Lock order: the stack lock before the interrupt lock, never the reverse.
// The interrupt lock (interrupts masked, nesting) guards the pending list,
// the task states and the channel counts; it is the only lock usable from
// interrupt context, with hsu_os_wakeup and jtask_schedule_d built on it.
// The stack thread holds the stack lock whenever it is not blocked and runs
// every jtask callback under it. Sleeping, delaying and waiting for a task
// release the stack lock completely and restore the caller's nesting
// afterwards, so the thread waited for can run stack code meanwhile.
//
// A sleeper's time-out is the timed wait of its signal: when the wait ends
// without a wake-up, the entry that still holds the waiter is given reason
// 1 under the interrupt lock, exactly as a timer expiry would.
#include <array>
#include <cstdio>
#include <cstring>

#include "err.h"
#include "hsusb_shared.h"
#include "jos_internal.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_tick.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kCounterTicksPerMs = 19200;
constexpr uint32_t kWakeBit = 0x1;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kWaiters = 4;
constexpr uint32_t kFlagMutexes = 10;
constexpr uint32_t kMutexRetryMs = 3;
constexpr uint32_t kStopPollMs = 50;
constexpr uint32_t kExitPollMs = 55;
constexpr uint32_t kExitPollsMax = 1000000;

#define JOS_FATAL(a) ERR_FATAL_AT("jos_sync", __LINE__, (a), 0, 0)

void require_thread_context() {
  if (rtos_interrupt_nesting() != 0) JOS_FATAL(0);
}

// ---- interrupt lock ----
struct IrqLock {
  uint32_t saved;
  uint32_t nesting;
};
IrqLock g_irq_lock{};

void irq_lock() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (g_irq_lock.nesting++ == 0) g_irq_lock.saved = prev;
}
void irq_unlock() {
  if (g_irq_lock.nesting == 0) JOS_FATAL(0);
  if (--g_irq_lock.nesting == 0) rtos_interrupt_control(g_irq_lock.saved);
}

// ---- stack lock ----
struct StackLock {
  zelt_mutex_t mutex;
  bool made;
  uint32_t nesting;
  zelt_thread_t owner;
  const char *file;
  uint32_t line;
};
StackLock g_stack{};

// Releases the stack lock completely after taking it once more, so that a
// caller without it may call too; returns how many times it was released.
// stack_lock_restore takes it back one time fewer: the caller's nesting.
uint32_t stack_lock_release_all() {
  hsu_al_lock_enter(__FILE__, __LINE__);
  const uint32_t n = g_stack.nesting;
  for (uint32_t i = 0; i < n; i++) hsu_al_lock_leave();
  return n;
}
void stack_lock_restore(uint32_t n) {
  for (uint32_t i = 1; i < n; i++) hsu_al_lock_enter(__FILE__, __LINE__);
}

// ---- flag mutexes ----
struct FlagMutex {
  bool free;
  bool locked;
};
std::array<FlagMutex, kFlagMutexes> g_mutexes{};

// ---- stack thread slot ----
struct ThreadSlot {
  zelt_thread_t id;
  zelt_signal_t signal;
  bool signal_made;
  jthread_func entry;
  void *arg;
  char name[12];
  bool taken;
};
ThreadSlot g_thread{};
bool g_sync_first = true;

// ---- sleep channels ----
struct Waiter {
  zelt_signal_t *signal;
  uint8_t reason;  // 0 none, 1 time-out, 2 woken
};
struct Channel {
  bool free;
  int32_t count;  // 1 wake-up pending, 0 idle, -n n waiters
  uint32_t index;
  std::array<Waiter, kWaiters> waiters;
};
std::array<Channel, kChannels> g_channels{};

// ---- sync trace ----
struct SyncTrace {
  uint64_t timestamp;
  uint16_t event;
  uint32_t arg;
  zelt_thread_t thread;
};
SyncTrace g_sync_trace{};

// ---- clock ----
uint64_t now_ms() { return zelt_timetick_get() / kCounterTicksPerMs; }

// Kernel waits count whole kernel ticks (rounded to the nearest): a wait is
// rounded up to whole ticks so that it never ends before it is due. A
// shorter one would end at once, and the stack thread would spin on a task
// due within the tick without ever letting the clock move.
uint64_t wait_counter_ticks(uint32_t ms) {
  const uint64_t tick = HW_COUNTER_TICKS_PER_KERNEL_TICK;
  const uint64_t t = static_cast<uint64_t>(ms) * kCounterTicksPerMs;
  return (t + tick - 1) / tick * tick;
}

// ---- task thread ----
enum : uint8_t { kTaskIdle = 0, kTaskRunning = 1, kTaskPending = 2, kTaskRescheduled = 3, kTaskStopping = 4 };
enum : uint32_t {
  kTtInit = 0x01,
  kTtCreated = 0x02,
  kTtKeepRunning = 0x04,
  kTtExited = 0x08,
  kTtLoop = 0x10,
};

}  // namespace

struct jtask {
  jtask *next;
  uint32_t due_sec;
  uint32_t due_usec;
  uint8_t thread_index;
  jthread_func cb;
  void *arg;
  uint8_t state;
  uint32_t reserved;
  const char *file;
  uint32_t line;
};

namespace {

struct TaskThread {
  uint32_t channel;
  jtask *pending;
  void *handle;
  uint32_t flags;
  uint8_t loop_state;
  uint32_t loops;
  os_time_t last_check;
  jtask *running;
  zelt_thread_t thread_id;
};
TaskThread g_tt{};

// The locks, channels, the stack thread and its tasks belong to one boot:
// the last boot's threads never run again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_irq_lock = IrqLock{};
  g_stack = StackLock{};
  g_mutexes = {};
  g_thread = ThreadSlot{};
  g_sync_first = true;
  g_channels = {};
  g_sync_trace = SyncTrace{};
  g_tt = TaskThread{};
});

void trace(uint16_t event, uint32_t arg) {
  irq_lock();
  g_sync_trace = {hsu_timestamp_get(), event, arg, zelt_thread_get_id()};
  irq_unlock();
}

Channel &checked_channel(uint32_t ch) {
  if (ch >= kChannels || g_channels[ch].free) JOS_FATAL(ch);
  return g_channels[ch];
}

// Under the interrupt lock: releases one waiter of a channel.
void wake_locked(Channel &c, uint32_t ch) {
  if (ch == 0) trace(379, 0);
  if (c.count == 1) return;
  if (c.count > 1) JOS_FATAL(c.count);
  if (c.count == 0) {
    c.count = 1;
    if (ch == 0) trace(388, 0);
    return;
  }
  for (uint32_t k = 0; k < kWaiters; k++) {
    Waiter &w = c.waiters[c.index];
    c.index = (c.index + 1) % kWaiters;
    if (w.signal != nullptr) {
      zelt_signal_t *s = w.signal;
      w.signal = nullptr;
      c.count++;
      if (ch == 0) trace(385, 0);
      w.reason = 2;
      zelt_signal_set(s, kWakeBit);
      return;
    }
  }
  JOS_FATAL(c.count);
}

bool due(const jtask *t, const os_time_t &now) {
  return t->due_sec < now.tv_sec || (t->due_sec == now.tv_sec && t->due_usec <= now.tv_usec);
}

// Under the interrupt lock.
void list_remove(jtask *t) {
  for (jtask **l = &g_tt.pending; *l != nullptr; l = &(*l)->next) {
    if (*l == t) {
      *l = t->next;
      t->next = nullptr;
      return;
    }
  }
}

// Under the interrupt lock: before the first task due strictly later.
void list_insert(jtask *t, uint32_t delay_ms) {
  os_time_t now;
  hsu_os_get_time(&now);
  uint64_t usec = now.tv_usec + static_cast<uint64_t>(delay_ms) * 1000;
  t->due_sec = now.tv_sec + static_cast<uint32_t>(usec / 1000000);
  t->due_usec = static_cast<uint32_t>(usec % 1000000);
  jtask **l = &g_tt.pending;
  while (*l != nullptr && !((*l)->due_sec > t->due_sec ||
                            ((*l)->due_sec == t->due_sec && (*l)->due_usec > t->due_usec)))
    l = &(*l)->next;
  t->next = *l;
  *l = t;
}

void wake_task_thread() {
  irq_lock();
  const bool any = g_tt.pending != nullptr;
  irq_unlock();
  if (any) hsu_os_wakeup(g_tt.channel);
}

void task_thread(void *) {
  g_tt.thread_id = zelt_thread_get_id();
  while (g_tt.flags & kTtKeepRunning) {
    irq_lock();
    os_time_t now;
    hsu_os_get_time(&now);
    int64_t wait = -1;  // -1: nothing pending
    if (g_tt.pending != nullptr) {
      wait = (static_cast<int64_t>(g_tt.pending->due_sec) - now.tv_sec) * 1000 +
             (static_cast<int64_t>(g_tt.pending->due_usec) - now.tv_usec) / 1000;
    }
    irq_unlock();
    if (wait != 0 && (wait > 0 || g_tt.pending == nullptr)) {
      g_tt.loop_state = 1;
      hsu_os_msleep(g_tt.channel, wait > 0 ? static_cast<uint32_t>(wait) : 0);
    }
    g_tt.loop_state = 2;
    g_tt.loops++;
    g_tt.flags &= ~kTtLoop;
    irq_lock();
    jtask *t = g_tt.pending;
    if (t == nullptr) {
      irq_unlock();
      continue;
    }
    if (t->state != kTaskPending) {
      const uint8_t st = t->state;
      irq_unlock();
      hsu_ulog_2(HSU_LOG_ERR, "%s, DJOS_SYNC, task_on_list_not_in_pending_state_but_in_state %d",
                 "task_thread", st);
      if (st > kTaskStopping) JOS_FATAL(st);
      continue;
    }
    if (t->cb == nullptr) JOS_FATAL(0);
    hsu_os_get_time(&g_tt.last_check);
    if (!due(t, g_tt.last_check)) {
      irq_unlock();
      continue;
    }
    g_tt.running = t;
    g_tt.pending = t->next;
    t->next = nullptr;
    t->state = kTaskRunning;
    irq_unlock();
    t->cb(t->arg);
    irq_lock();
    bool wake_stopper = false;
    switch (t->state) {
      case kTaskRunning: t->state = kTaskIdle; break;
      case kTaskRescheduled: t->state = kTaskPending; break;
      case kTaskStopping:
        t->state = kTaskIdle;
        wake_stopper = true;
        break;
      default:
        irq_unlock();
        JOS_FATAL(t->state);
    }
    g_tt.running = nullptr;
    irq_unlock();
    if (wake_stopper) hsu_os_wakeup(g_tt.channel);
  }
  g_tt.flags |= kTtExited;
}

void thread_body(void *) {
  hsu_al_lock_enter(__FILE__, __LINE__);
  g_thread.id = zelt_thread_get_id();
  jthread_func entry = g_thread.entry;
  void *arg = g_thread.arg;
  if (entry != nullptr) entry(arg);
  g_thread.entry = nullptr;
  g_thread.arg = nullptr;
  hsu_al_lock_leave();
}

int task_thread_init(uint32_t index);
void task_thread_uninit(uint32_t index);

}  // namespace

extern "C" {

// ---- interrupt lock ----
void hsu_os_spinlock_init(jspinlock_h *out) {
  if (rtos_interrupt_nesting() != 0 || out == nullptr) JOS_FATAL(0);
  *out = reinterpret_cast<jspinlock_h>(&g_irq_lock);
}
void hsu_os_spinlock_uninit(jspinlock_h h) {
  require_thread_context();
  if (h != reinterpret_cast<jspinlock_h>(&g_irq_lock)) JOS_FATAL(0);
}
void hsu_os_spinlock_lock(jspinlock_h h) {
  if (h != reinterpret_cast<jspinlock_h>(&g_irq_lock)) JOS_FATAL(0);
  irq_lock();
}
void hsu_os_spinlock_unlock(jspinlock_h h) {
  if (h != reinterpret_cast<jspinlock_h>(&g_irq_lock)) JOS_FATAL(0);
  irq_unlock();
}

// ---- stack lock ----
void hsu_al_lock_enter(const char *file, uint32_t line) {
  require_thread_context();
  const zelt_thread_t self = zelt_thread_get_id();
  if (g_stack.owner != self || g_stack.nesting == 0) {
    zelt_pimutex_lock(&g_stack.mutex);
    g_stack.owner = self;
  }
  g_stack.nesting++;
  g_stack.file = file;
  g_stack.line = line;
}

void hsu_al_lock_leave(void) {
  require_thread_context();
  if (g_stack.nesting == 0 || g_stack.owner != zelt_thread_get_id()) JOS_FATAL(g_stack.nesting);
  if (--g_stack.nesting == 0) {
    g_stack.owner = nullptr;
    g_stack.file = nullptr;
    g_stack.line = 0;
    zelt_pimutex_unlock(&g_stack.mutex);
  }
}

uint32_t hsu_al_lock_nesting(void) {
  return g_stack.owner == zelt_thread_get_id() ? g_stack.nesting : 0;
}

// ---- flag mutexes ----
int hsu_os_mutex_init(uint32_t *index_out) {
  for (uint32_t i = 0; i < kFlagMutexes; i++) {
    if (g_mutexes[i].free) {
      g_mutexes[i] = {false, false};
      *index_out = i;
      return 0;
    }
  }
  JOS_FATAL(0);
}
void hsu_os_mutex_uninit(uint32_t i) {
  if (i >= kFlagMutexes || g_mutexes[i].free || g_mutexes[i].locked) JOS_FATAL(i);
  g_mutexes[i].free = true;
}
void hsu_os_mutex_lock(uint32_t i) {
  if (i >= kFlagMutexes || g_mutexes[i].free) JOS_FATAL(i);
  while (g_mutexes[i].locked) hsu_os_delay_ms(kMutexRetryMs);
  g_mutexes[i].locked = true;
}
void hsu_os_mutex_unlock(uint32_t i) {
  if (i >= kFlagMutexes || g_mutexes[i].free) JOS_FATAL(i);
  g_mutexes[i].locked = false;
}

// ---- thread ----
int hsu_os_thread_create(void (*entry)(void *), void *arg, uint32_t, void **handle_out) {
  require_thread_context();
  if (g_thread.taken) JOS_FATAL(0);
  g_thread.entry = entry;
  g_thread.arg = arg;
  if (handle_out == nullptr) return 0;
  g_thread.taken = true;
  if (!g_thread.signal_made) {
    zelt_signal_init(&g_thread.signal);
    g_thread.signal_made = true;
  }
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, g_thread.name);
  const int16_t prio = rcinit_lookup_prio(g_thread.name);
  const uint32_t stack = rcinit_lookup_stksz(g_thread.name);
  zelt_thread_attr_set_priority(&a, prio > 0 ? static_cast<uint32_t>(prio) : 40u);
  zelt_thread_attr_set_stack_size(&a, stack > 0 ? stack : 8192u);
  zelt_thread_t t = nullptr;
  if (zelt_thread_create(&t, &a, thread_body, nullptr) != ZELT_EOK) return HSU_ENOMEM;
  g_thread.id = t;
  *handle_out = &g_thread;
  return 0;
}

// ---- sleep channels ----
int hsu_os_msleep_init(uint32_t *channel_out) {
  for (uint32_t i = 0; i < kChannels; i++) {
    if (g_channels[i].free) {
      g_channels[i].free = false;
      g_channels[i].count = 0;
      g_channels[i].index = 0;
      *channel_out = i;
      return 0;
    }
  }
  return HSU_ENOMEM;
}

void hsu_os_msleep_uninit(uint32_t ch) {
  if (ch >= kChannels || g_channels[ch].free || g_channels[ch].count < 0) JOS_FATAL(ch);
  if (ch == 0) trace(378, 0);
  Channel &c = g_channels[ch];
  c.waiters.fill({});
  c.index = 0;
  c.count = 0;
  if (ch == 0) trace(387, 0);
  c.free = true;
}

int hsu_os_msleep(uint32_t ch, uint32_t timeout_ms) {
  if (ch >= kChannels || g_channels[ch].free) JOS_FATAL(ch);
  require_thread_context();
  Channel &c = g_channels[ch];
  const bool stack_thread = g_thread.id != nullptr && zelt_thread_get_id() == g_thread.id;
  if (!stack_thread) {
    // Only the stack thread has a signal to wait on: another caller takes
    // a pending wake-up or gets -1000, after letting the stack run once.
    irq_lock();
    if (c.count == 1) {
      c.count = 0;
      irq_unlock();
      return 0;
    }
    irq_unlock();
    stack_lock_restore(stack_lock_release_all());
    return HSU_ECORRUPT;
  }
  zelt_signal_t *sig = &g_thread.signal;
  if (zelt_signal_get(sig) & kWakeBit) JOS_FATAL(0);
  irq_lock();
  if (ch == 0) trace(376, timeout_ms);
  Waiter *entry = nullptr;
  if (c.count < 1) {
    if (c.count == -static_cast<int32_t>(kWaiters)) JOS_FATAL(c.count);
    for (auto &w : c.waiters) {
      if (w.signal == nullptr) {
        entry = &w;
        break;
      }
    }
    if (entry == nullptr) JOS_FATAL(0);
    entry->signal = sig;
    entry->reason = 0;
  }
  const bool must_wait = c.count < 1;
  c.count--;
  if (ch == 0) trace(386, static_cast<uint32_t>(c.count));
  irq_unlock();
  if (!must_wait) return 0;

  const uint32_t nesting = stack_lock_release_all();
  if (timeout_ms == 0) {
    zelt_signal_wait(sig, kWakeBit, ZELT_SIGNAL_ANY);
  } else {
    uint32_t bits = 0;
    const int rc = zelt_signal_wait_timed(sig, kWakeBit, ZELT_SIGNAL_ANY, &bits,
                                          wait_counter_ticks(timeout_ms));
    if (rc != ZELT_EOK) {
      irq_lock();
      if (entry->signal == sig && entry->reason == 0) entry->reason = 1;
      irq_unlock();
    }
  }
  stack_lock_restore(nesting);

  irq_lock();
  if (ch == 0) trace(377, 0);
  int result = 0;
  if (entry->reason == 2) {
    result = 0;
  } else if (entry->reason == 1) {
    result = HSU_EAGAIN;
    if (ch == 0) trace(389, timeout_ms);
  } else {
    irq_unlock();
    JOS_FATAL(entry->reason);
  }
  if (entry->signal == sig) {
    entry->signal = nullptr;
    c.count++;
    if (ch == 0) trace(385, 0);
  }
  entry->reason = 0;
  irq_unlock();
  zelt_signal_clear(sig, kWakeBit);
  return result;
}

void hsu_os_wakeup(uint32_t ch) {
  Channel &c = checked_channel(ch);
  irq_lock();
  wake_locked(c, ch);
  irq_unlock();
}

void hsu_os_delay_ms(uint32_t ms) {
  require_thread_context();
  const uint32_t nesting = stack_lock_release_all();
  zelt_sleep_timetick(wait_counter_ticks(ms));
  stack_lock_restore(nesting);
}

void hsu_os_get_time(os_time_t *out) {
  const uint64_t ms = now_ms();
  out->tv_sec = static_cast<uint32_t>(ms / 1000);
  out->tv_usec = static_cast<uint32_t>(ms % 1000) * 1000;
}

// ---- jtasks ----
int jtask_init(jtask_t **task_out, uint32_t thread_index) {
  if (thread_index != 0) JOS_FATAL(thread_index);
  if (task_out == nullptr) return HSU_EINVAL;
  auto *t = static_cast<jtask *>(jos_malloc(sizeof(jtask), JOS_MEM_CLEAR, "jtask_init", __LINE__));
  if (t == nullptr) return HSU_ENOMEM;
  *task_out = t;
  return 0;
}

int jtask_schedule_d(jtask_t *t, uint32_t delay_ms, jthread_func cb, void *arg, const char *file,
                     uint32_t line) {
  if (t == nullptr) return HSU_EINVAL;
  if (t->thread_index != 0) JOS_FATAL(t->thread_index);
  irq_lock();
  switch (t->state) {
    case kTaskIdle: t->state = kTaskPending; break;
    case kTaskRunning: t->state = kTaskRescheduled; break;
    case kTaskPending:
    case kTaskRescheduled: list_remove(t); break;
    default:
      irq_unlock();
      hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_SYNC, schedule_a_stopping_task", "jtask_schedule_d");
      return HSU_EINVAL;
  }
  t->cb = cb;
  t->arg = arg;
  t->file = file;
  t->line = line;
  list_insert(t, delay_ms);
  irq_unlock();
  if (g_tt.thread_id == nullptr || zelt_thread_get_id() != g_tt.thread_id) wake_task_thread();
  return 0;
}

void task_stop_wait(jtask_t *t) {
  if (t->thread_index != 0) JOS_FATAL(t->thread_index);
  if (zelt_thread_get_id() == g_tt.thread_id) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_SYNC, task_tying_to_stop_itself", "task_stop_wait");
    return;
  }
  while (t->state != kTaskIdle) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, DJOS_SYNC, waiting_for_task 0x%08X, to stop %d (cont)",
               "task_stop_wait", reinterpret_cast<uintptr_t>(t), t->state);
    // Only the stack thread can sleep on its channel; another thread
    // gives the stack lock up for the poll period instead.
    hsu_os_delay_ms(kStopPollMs);
  }
}

void jtask_stop(jtask_t *t) {
  if (t == nullptr) JOS_FATAL(0);
  irq_lock();
  switch (t->state) {
    case kTaskIdle: irq_unlock(); return;
    case kTaskRunning:
      t->state = kTaskStopping;
      irq_unlock();
      task_stop_wait(t);
      return;
    case kTaskPending:
      list_remove(t);
      t->state = kTaskIdle;
      irq_unlock();
      wake_task_thread();
      return;
    case kTaskRescheduled:
      list_remove(t);
      t->state = kTaskStopping;
      irq_unlock();
      task_stop_wait(t);
      wake_task_thread();
      return;
    default:
      irq_unlock();
      wake_task_thread();
      return;
  }
}

void jtask_uninit(jtask_t *t) {
  if (t == nullptr) return;
  if (t->state == kTaskStopping)
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_SYNC, req_uninit_task_pending_a_stop", "jtask_uninit");
  jtask_stop(t);
  jos_free(t, "jtask_uninit", __LINE__);
}

uint8_t jtask_state(const jtask_t *t) { return t->state; }

// ---- start and stop ----
int hsu_os_sync_init(void) {
  if (g_sync_first) {
    g_thread = {};
    if (std::snprintf(g_thread.name, sizeof g_thread.name, "HS_USB_%u", 0u) <= 0) JOS_FATAL(0);
    g_sync_first = false;
  }
  if (!g_stack.made) {
    zelt_pimutex_init(&g_stack.mutex);
    g_stack.made = true;
  }
  // A failed start leaves its lock with the thread that started it.
  if (g_stack.nesting > 0 && g_stack.owner == zelt_thread_get_id()) {
    g_stack.nesting = 1;
    hsu_al_lock_leave();
  }
  hsu_al_lock_enter(__FILE__, __LINE__);
  for (auto &c : g_channels) c = {true, 0, 0, {}};
  trace(380, 0);
  for (auto &m : g_mutexes) m = {true, false};
  return 0;
}

void hsu_os_sync_uninit(void) {
  for (const auto &c : g_channels)
    if (!c.free) JOS_FATAL(0);
}

int jos_sync_init(void) {
  jspinlock_h h = nullptr;
  hsu_os_spinlock_init(&h);
  const int rc = task_thread_init(0);
  if (rc != 0) hsu_os_spinlock_uninit(h);
  return rc;
}

void jos_sync_uninit(void) {
  task_thread_uninit(0);
  hsu_os_spinlock_uninit(reinterpret_cast<jspinlock_h>(&g_irq_lock));
}

}  // extern "C"

namespace {

int task_thread_init(uint32_t index) {
  if (index != 0) JOS_FATAL(index);
  g_tt = {};
  int rc = hsu_os_msleep_init(&g_tt.channel);
  if (rc == 0) {
    g_tt.loop_state = 1;
    g_tt.flags = kTtInit | kTtKeepRunning;
    rc = hsu_os_thread_create(task_thread, nullptr, 0, &g_tt.handle);
  }
  if (rc != 0) {
    task_thread_uninit(index);
    return rc;
  }
  g_tt.flags |= kTtCreated;
  return 0;
}

void task_thread_uninit(uint32_t index) {
  if (g_tt.pending != nullptr) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, DJOS_SYNC, task_tread %u, have_task_left", "task_thread_uninit",
               index);
    irq_lock();
    while (g_tt.pending != nullptr) {
      jtask *t = g_tt.pending;
      g_tt.pending = t->next;
      t->next = nullptr;
      t->state = kTaskIdle;
    }
    irq_unlock();
  }
  g_tt.flags &= ~kTtKeepRunning;
  if (g_tt.flags & kTtCreated) {
    hsu_os_wakeup(g_tt.channel);
    uint32_t polls = 0;
    while (!(g_tt.flags & kTtExited)) {
      if (++polls > kExitPollsMax) JOS_FATAL(polls);
      hsu_os_delay_ms(kExitPollMs);
    }
  }
  g_tt.flags &= ~kTtInit;
  if (!g_channels[g_tt.channel].free) hsu_os_msleep_uninit(g_tt.channel);
  g_thread.taken = false;
  g_thread.id = nullptr;
}

}  // namespace
