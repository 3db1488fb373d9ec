// The application watchdog (ymra_wdog.h): its handles, the "wDog" task
// and its tick, the pin ticks, escalation and the reboot.
//
// State and locks: one record (g); the watchdog lock (a kernel-layer
// mutex) guards both lists and every handle. Its holders keep a depth
// count beside it, which the pin path reads in interrupt context to learn
// whether the lock is held without waiting for it. The pin path walks the
// pin list only; requests change that list and its handles with
// interrupts masked, so the walk never sees half a change. The stop of an
// application runs with the lock released (its release of the handles
// takes it); callbacks are handed on under it.
#include "ymra_wdog.h"

#include <cstring>
#include <initializer_list>

#include "HALdog.h"
#include "err.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "ymra_gpio.h"
#include "ymra_rm.h"
#include "zelt.h"

struct YMRA_WDOG_TASK_ITEM {
  uint32_t countdown;
  uint32_t timeout;
  uint32_t task;
};

struct YMRA_WDOG_LOOP_STATE {
  rtos_thread *task;
  uint32_t same_task_count;
  uint8_t state;
};

struct YMRA_WDOG_CTX {
  YMRA_WDOG_CTX *next;
  bool in_gpio_list;
  YMRA_WDOG_TASK_ITEM tasks[YMRA_WDOG_MAX_TASKS];
  uint32_t task_count;
  YMRA_GPIO_HANDLE source;  // 0: the internal tick
  uint32_t pin;
  uint32_t trigger;
  uint32_t ticks;
  uint32_t check_reload;
  uint32_t check_countdown;
  uint32_t action_reload;
  uint32_t action_countdown;
  uint32_t miss_count;
  uintptr_t user_data;
  ymra_wdog_cb callback;
  YMRA_WDOG_LOOP_STATE *loop;
  rtos_module_instance *owner;
  uint32_t expired;
  uint8_t enabled;
};

namespace {

constexpr uint32_t kPinMax = 10;
constexpr uint32_t kPinPrefixLen = 9;  // "/dev/GPIO"
constexpr uint32_t kPull = 1;
constexpr uint16_t kRebootLine = 1620;
constexpr char kRebootReason[] = "Ostrel ymra Watchdog reboot";
constexpr uint32_t kDeferredStop = 0, kDeferredCallback = 1;

// The loop detector's states.
constexpr uint8_t kLoopIdle = 0, kLoopWatch = 1, kLoopStopped = 2, kLoopSuspended = 3, kLoopStoppedAfterSuspend = 4,
                  kLoopReboot = 5;

struct ymra_wdog_state {
  bool started = false;
  uint8_t locked_ticks = 0;
  YMRA_WDOG_CTX *timer_list = nullptr;
  YMRA_WDOG_CTX *gpio_list = nullptr;
  zelt_thread_t task = nullptr;
  rtos_semaphore semaphore{};  // made at the first start, kept for good
  bool sem_made = false;
  rtos_timer timer{};
  uint32_t generation = 0;  // a task of an older generation ends
  uint32_t tick_ms = YMRA_WDOG_TICK_MS;
  zelt_lazy_pimutex lock;
  uint32_t lock_depth = 0;  // read in interrupt context (atomics)
  ymra_wdog_stop_fn stop = nullptr;
  void (*reboot_hook)(uintptr_t) = nullptr;
} g;

char g_reboot_reason[sizeof kRebootReason];

void ymra_wdog_lock() {
  zelt_pimutex_lock(g.lock.get());
  __atomic_add_fetch(&g.lock_depth, 1, __ATOMIC_ACQ_REL);
}
void ymra_wdog_unlock() {
  __atomic_sub_fetch(&g.lock_depth, 1, __ATOMIC_ACQ_REL);
  zelt_pimutex_unlock(g.lock.get());
}
// Whether the watchdog lock is held, without waiting for it (interrupt
// context may ask).
bool ymra_IsListLocked() { return __atomic_load_n(&g.lock_depth, __ATOMIC_ACQUIRE) != 0; }
// The watchdog lock for a scope; release() lets go earlier.
class Locked {
 public:
  Locked() { ymra_wdog_lock(); }
  ~Locked() { release(); }
  void release() {
    if (held_) ymra_wdog_unlock();
    held_ = false;
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  bool held_ = true;
};

// Interrupts masked for a scope, when asked.
class Masked {
 public:
  explicit Masked(bool on) : on_(on), prev_(on ? rtos_interrupt_control(RTOS_INT_DISABLE) : 0) {}
  ~Masked() {
    if (on_) rtos_interrupt_control(prev_);
  }
  Masked(const Masked &) = delete;
  Masked &operator=(const Masked &) = delete;

 private:
  bool on_;
  uint32_t prev_;
};

// Whether the handle is in the timer list or the GPIO list.
bool ymra_wdog_find(YMRA_WDOG_CTX *h) {
  if (h == nullptr) return false;
  for (YMRA_WDOG_CTX *l : {g.timer_list, g.gpio_list})
    for (YMRA_WDOG_CTX *x = l; x; x = x->next)
      if (x == h) return true;
  return false;
}

void append(YMRA_WDOG_CTX **list, YMRA_WDOG_CTX *h) {
  h->next = nullptr;
  while (*list) list = &(*list)->next;
  *list = h;
}
bool unlink(YMRA_WDOG_CTX **list, YMRA_WDOG_CTX *h) {
  for (; *list; list = &(*list)->next)
    if (*list == h) {
      *list = h->next;
      h->next = nullptr;
      return true;
    }
  return false;
}

// The task lists' compare: 0 when the item watches the task key, -1
// otherwise.
int ymra_wdog_task_match(uint32_t key, const YMRA_WDOG_TASK_ITEM *item) { return item->task == key ? 0 : -1; }

YMRA_WDOG_TASK_ITEM *find_task(YMRA_WDOG_CTX *h, uint32_t task) {
  for (uint32_t i = 0; i < h->task_count; i++)
    if (ymra_wdog_task_match(task, &h->tasks[i]) == 0) return &h->tasks[i];
  return nullptr;
}

void ymra_wdog_reboot(uintptr_t source) {
  if (g.reboot_hook) {
    g.reboot_hook(source);
    return;
  }
  if (source != 0) std::memcpy(g_reboot_reason, kRebootReason, sizeof kRebootReason);
  static const err_const_type rec = {kRebootLine, ERR_FATAL_FMT, "dog"};
  err_fatal(&rec, 0, 0, 0);
}

// Frees a handle and its loop record (its tasks live in it).
void handle_free(YMRA_WDOG_CTX *h) {
  zelt_free(h->loop);
  zelt_free(h);
}

void deliver_callback(YMRA_WDOG_CTX *h) {
  if (h->callback) h->callback(h, 0, 0, 0, h->user_data);
}

int ymra_wdog_stop_owner(YMRA_WDOG_CTX *h) { return g.stop && h->owner ? g.stop(h->owner) : 0; }

// On the service task: the callback (under the lock) or the stop of the
// owner, for a handle still listed.
void ymra_wdog_deferred_action(uintptr_t what, uintptr_t handle) {
  auto *h = reinterpret_cast<YMRA_WDOG_CTX *>(handle);
  Locked l;
  if (!ymra_wdog_find(h)) return;
  if (what == kDeferredCallback) {
    deliver_callback(h);
    return;
  }
  rtos_module_instance *owner = h->owner;
  l.release();
  if (g.stop == nullptr || owner == nullptr || g.stop(owner) == 0) ymra_wdog_reboot(0);
}

// Hands function(argument, record) to the service task: 1 posted, 0
// refused (the call is lost), -1 for a null function.
int ymra_post_deferred_call(void (*function)(uintptr_t, uintptr_t), uintptr_t argument, YMRA_WDOG_CTX *record,
                            uint32_t timeout) {
  if (function == nullptr) return -1;
  return ymra_rm_service_post(function, argument, reinterpret_cast<uintptr_t>(record), timeout) == 1 ? 1 : 0;
}

void ymra_wdog_tick_post(uintptr_t) { rtos_semaphore_put(&g.semaphore); }

void ymra_wdog_task_main(void *arg) {
  const auto generation = (uint32_t)reinterpret_cast<uintptr_t>(arg);
  for (;;) {
    if (rtos_semaphore_get(&g.semaphore, RTOS_WAIT_FOREVER) != RTOS_SUCCESS || generation != g.generation) break;
    if (ymra_wdog_timer_tick() == 0) ymra_wdog_reboot(0);
  }
}

// The "wDog" task, its semaphore and its timer (the lock held).
int ymra_wdog_start() {
  if (g.started) return 1;
  const uint32_t ticks = (g.tick_ms + RTOS_TICK_MS - 1) / RTOS_TICK_MS;
  if (!g.sem_made && rtos_semaphore_create(&g.semaphore, "wDog", 0) != RTOS_SUCCESS) return 0;
  g.sem_made = true;
  if (rtos_timer_create(&g.timer, "wDog", ymra_wdog_tick_post, 0, ticks, ticks, 1) != RTOS_SUCCESS) return 0;
  const uint32_t generation = ++g.generation;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "wDog");
  zelt_thread_attr_set_priority(&a, YMRA_WDOG_PRIORITY);
  zelt_thread_attr_set_stack_size(&a, YMRA_WDOG_STACK_BYTES);
  if (zelt_thread_create(&g.task, &a, ymra_wdog_task_main, reinterpret_cast<void *>((uintptr_t)generation)) != ZELT_EOK) {
    rtos_timer_delete(&g.timer);
    return 0;
  }
  g.started = true;
  return 1;
}

// Stops the tick (the lock held). The task may be the caller (an
// escalation that stopped the application whose release emptied the
// list): it is told to end and ends at its next wake-up, not waited for.
int ymra_wdog_stop() {
  if (!g.started) return 0;
  rtos_timer_deactivate(&g.timer);
  rtos_timer_delete(&g.timer);
  g.generation++;
  rtos_semaphore_put(&g.semaphore);
  g.task = nullptr;
  g.started = false;
  return 1;
}

bool gpio_in_use(YMRA_GPIO_HANDLE gpio, const YMRA_WDOG_CTX *except, bool enabled_only) {
  for (YMRA_WDOG_CTX *l : {g.timer_list, g.gpio_list})
    for (YMRA_WDOG_CTX *x = l; x; x = x->next)
      if (x != except && x->source == gpio && (!enabled_only || x->enabled)) return true;
  return false;
}

// Arms (on) or disarms the handle's pin (the lock held); a pin another
// enabled handle uses stays armed.
int ymra_wdog_gpio_arm(YMRA_WDOG_CTX *h, bool on) {
  if (h == nullptr || h->source == 0) return -1;
  int rc;
  if (on) rc = h->enabled ? ymra_gpio_ioctl(h->source, YMRA_GPIO_IOCTL_ARM, 0) : -1;
  else rc = gpio_in_use(h->source, h, true) ? 0 : ymra_gpio_ioctl(h->source, YMRA_GPIO_IOCTL_DISARM, 0);
  if (rc != 0) return 0;
  ymra_gpio_set_wdog_served(h->source, on ? 1 : gpio_in_use(h->source, h, true));
  return 1;
}

int ymra_wdog_escalate_timer() {
  Locked l;
  for (YMRA_WDOG_CTX *h = g.timer_list; h; h = h->next) {
    if (!h->enabled || h->source != 0 || h->expired == 0) continue;
    if (h->action_countdown != 0 && h->callback) {
      const uint32_t before = h->action_countdown--;
      if (before == h->action_reload) {
        // Under the lock, as the pin path's deferred callback: a delete
        // of the handle waits until the event is handed on.
        deliver_callback(h);
        return 1;
      }
      continue;
    }
    YMRA_WDOG_CTX *target = h;
    l.release();
    return ymra_wdog_stop_owner(target) ? 1 : 0;
  }
  return 1;
}

// The loop detector's view of what runs now: the pin tick runs in
// interrupt context, so the task is the one the interrupt was taken from.
void loop_detect(YMRA_WDOG_CTX *h) {
  rtos_thread *t = rtos_thread_interrupted();
  if (t == nullptr) t = rtos_thread_identify();
  rtos_module_instance *running = t ? rtos_module_of_thread(t) : nullptr;
  if (h->loop == nullptr || running != h->owner) {
    h->miss_count++;
    return;
  }
  if (h->loop->task == t) {
    h->loop->same_task_count++;
    if (h->miss_count > 0) h->miss_count--;
  } else if (h->loop->task == nullptr) {
    h->loop->task = t;
    h->loop->same_task_count = 0;
  } else {
    h->miss_count = h->action_reload;
  }
}

void loop_reset(YMRA_WDOG_CTX *h) {
  h->miss_count = 0;
  h->loop->same_task_count = 0;
}

// One step of the loop state machine after the callback phase.
void loop_step(YMRA_WDOG_CTX *h) {
  YMRA_WDOG_LOOP_STATE &s = *h->loop;
  const uint32_t L = h->action_reload, M = h->miss_count, S = s.same_task_count;
  switch (s.state) {
    case kLoopIdle: s.state = kLoopReboot; break;
    case kLoopWatch:
      if (M >= L) {
        loop_reset(h);
        ymra_post_deferred_call(ymra_wdog_deferred_action, kDeferredStop, h, 0);
        s.state = kLoopStopped;
      } else if (S == L && s.task) {
        loop_reset(h);
        HALdog_kick_locked();
        s.state = rtos_thread_suspend(s.task) == RTOS_SUCCESS ? kLoopSuspended : kLoopReboot;
      } else if (S == L) {
        s.state = kLoopReboot;
      }
      break;
    case kLoopStopped:
    case kLoopStoppedAfterSuspend:
      if (M == L || S == L) s.state = kLoopReboot;
      break;
    case kLoopSuspended:
      if (M == L) {
        loop_reset(h);
        HALdog_kick_locked();
        ymra_post_deferred_call(ymra_wdog_deferred_action, kDeferredStop, h, 0);
        s.state = kLoopStoppedAfterSuspend;
      } else if (S == L) {
        s.state = kLoopReboot;
      }
      break;
    default: s.state = kLoopReboot; break;
  }
}

int ymra_wdog_escalate_gpio(YMRA_GPIO_HANDLE gpio) {
  int result = 1;
  for (YMRA_WDOG_CTX *h = g.gpio_list; h; h = h->next) {
    if (!h->enabled || h->source != gpio || h->expired == 0) continue;
    result = 0;
    if (h->owner) loop_detect(h);
    if (h->action_countdown != 0 && h->callback) {
      result = 1;
      if (h->action_countdown == h->action_reload) {
        if (h->loop) h->loop->state = kLoopWatch;
        HALdog_kick_locked();
        ymra_post_deferred_call(ymra_wdog_deferred_action, kDeferredCallback, h, 0);
      }
      h->action_countdown--;
      continue;
    }
    if (h->owner == nullptr || h->loop == nullptr) return 0;
    loop_step(h);
    if (h->loop->state == kLoopReboot) return 0;
    result = 1;
  }
  return result;
}

}  // namespace

extern "C" {

int ymra_wdog_count_down(uintptr_t source) {
  const bool timer = source == 0;
  if (timer) ymra_wdog_lock();
  YMRA_WDOG_CTX *list = timer ? g.timer_list : g.gpio_list;
  int result = list ? 1 : -1;
  bool kick = false;
  for (YMRA_WDOG_CTX *h = list; h; h = h->next) {
    if (!h->enabled || (uintptr_t)h->source != source) continue;
    h->ticks++;
    if (h->check_countdown != 0) {
      h->check_countdown--;
      continue;
    }
    h->check_countdown = h->check_reload;
    if (h->expired != 0) {
      result = 0;
      continue;
    }
    for (uint32_t i = 0; i < h->task_count; i++) {
      if (timer) kick = true;
      YMRA_WDOG_TASK_ITEM &t = h->tasks[i];
      if (t.countdown == 0) {
        h->expired = t.task;
        break;
      }
      t.countdown--;
    }
    if (h->expired != 0) {
      result = 0;
    } else {
      h->action_countdown = h->action_reload;
      h->miss_count = 0;
      if (!timer && h->loop) *h->loop = YMRA_WDOG_LOOP_STATE{};
    }
  }
  if (kick) HALdog_kick_locked();
  if (timer) ymra_wdog_unlock();
  return result;
}

int ymra_wdog_timer_tick(void) {
  const int rc = ymra_wdog_count_down(0);
  return rc != 0 ? rc : ymra_wdog_escalate_timer();
}

int ymra_wdog_gpio_tick(uintptr_t gpio) {
  int result;
  if (ymra_IsListLocked()) {
    if (g.locked_ticks != YMRA_WDOG_LOCKED_TICKS_MAX) {
      g.locked_ticks++;
      return 1;
    }
    result = 0;
  } else {
    g.locked_ticks = 0;
    result = ymra_wdog_count_down(gpio);
    if (result == 0) result = ymra_wdog_escalate_gpio((YMRA_GPIO_HANDLE)gpio);
  }
  if (result == 0) ymra_wdog_reboot(gpio);
  return result;
}

int ymra_wdog_running(void) { return g.started ? 1 : 0; }
void ymra_wdog_reboot_hook_set(void (*fn)(uintptr_t)) { g.reboot_hook = fn; }
void ymra_wdog_stop_set(ymra_wdog_stop_fn stop) { g.stop = stop; }

YMRA_WDOG_CTX *ymra_wdog_create(ymra_wdog_cb cb, uintptr_t user_data, rtos_module_instance *owner) {
  Locked l;
  uint32_t n = 0;
  for (YMRA_WDOG_CTX *l2 : {g.timer_list, g.gpio_list})
    for (YMRA_WDOG_CTX *x = l2; x; x = x->next) n++;
  if (n >= YMRA_WDOG_MAX_HANDLES) return nullptr;
  auto *h = static_cast<YMRA_WDOG_CTX *>(zelt_calloc(1, sizeof(YMRA_WDOG_CTX)));
  if (h == nullptr) return nullptr;
  g.tick_ms = YMRA_WDOG_TICK_MS;
  h->callback = cb;
  h->user_data = user_data;
  h->owner = owner;
  append(&g.timer_list, h);
  return h;
}

int ymra_wdog_release(YMRA_WDOG_CTX *h) {
  Locked l;
  if (!ymra_wdog_find(h)) return -1;
  const bool pin = h->in_gpio_list;
  {
    Masked m(pin);
    if (pin && h->enabled) {
      h->enabled = 0;
      ymra_wdog_gpio_arm(h, false);
    }
    if (!unlink(pin ? &g.gpio_list : &g.timer_list, h)) return 0;
  }
  if (h->source != 0 && !gpio_in_use(h->source, nullptr, false)) ymra_gpio_close(h->source);
  if (!pin && g.timer_list == nullptr) ymra_wdog_stop();
  handle_free(h);
  return 1;
}

int ymra_wdog_enable(YMRA_WDOG_CTX *h, uint32_t period, uint32_t escalation) {
  Locked l;
  if (!ymra_wdog_find(h) || period == 0 || escalation == 0) return -1;
  if (h->enabled) return 0;  // it keeps running
  Masked m(h->in_gpio_list);
  h->enabled = 1;
  h->check_reload = h->check_countdown = period - 1;
  h->action_reload = h->action_countdown = escalation;
  int rc = 1;
  if (h->source == 0) {
    rc = ymra_wdog_start();
  } else if (!h->in_gpio_list) {
    if (h->loop == nullptr)
      h->loop = static_cast<YMRA_WDOG_LOOP_STATE *>(zelt_calloc(1, sizeof(YMRA_WDOG_LOOP_STATE)));
    if (h->loop == nullptr) {
      rc = 0;
    } else {
      const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
      unlink(&g.timer_list, h);
      append(&g.gpio_list, h);
      h->in_gpio_list = true;
      rtos_interrupt_control(prev);
      if (g.timer_list == nullptr) ymra_wdog_stop();
    }
  }
  if (rc == 1 && h->source != 0) rc = ymra_wdog_gpio_arm(h, true);
  if (rc != 1) h->enabled = 0;
  return rc;
}

int ymra_wdog_disable(YMRA_WDOG_CTX *h) {
  Locked l;
  if (!ymra_wdog_find(h)) return -1;
  if (!h->enabled) return 0;
  Masked m(h->in_gpio_list);
  h->enabled = 0;
  if (h->in_gpio_list) ymra_wdog_gpio_arm(h, false);
  return 1;
}

int ymra_wdog_kick_all(YMRA_WDOG_CTX *h) {
  Locked l;
  if (!ymra_wdog_find(h)) return -1;
  Masked m(h->in_gpio_list);
  for (uint32_t i = 0; i < h->task_count; i++) h->tasks[i].countdown = h->tasks[i].timeout;
  h->expired = 0;
  return 1;
}

int ymra_wdog_attach_gpio(YMRA_WDOG_CTX *h, const char *path, uint32_t trigger) {
  Locked l;
  if (!ymra_wdog_find(h) || path == nullptr) return -1;
  if (h->enabled) return 0;
  if (std::strncmp(path, "/dev/GPIO", kPinPrefixLen) != 0 && std::strncmp(path, "/dev/gpio", kPinPrefixLen) != 0)
    return -1;
  uint32_t pin = 0;
  const char *p = path + kPinPrefixLen;
  for (; *p >= '0' && *p <= '9' && pin <= kPinMax; p++) pin = pin * 10 + (uint32_t)(*p - '0');
  if (*p != 0 || pin < 1 || pin > kPinMax) return -1;
  for (YMRA_WDOG_CTX *l2 : {g.timer_list, g.gpio_list})
    for (YMRA_WDOG_CTX *x = l2; x; x = x->next) {
      if (x == h || x->source == 0 || x->pin != pin) continue;
      if (x->trigger != trigger) return 0;
      h->source = x->source;
      h->pin = pin;
      h->trigger = trigger;
      return 1;
    }
  const YMRA_GPIO_HANDLE gpio = ymra_gpio_open(path, 0);
  if (gpio == -1 || gpio == 0) return 0;
  const uint32_t requests[] = {YMRA_GPIO_IOCTL_SET_DIR,     YMRA_GPIO_IOCTL_SET_TRIGGER,  YMRA_GPIO_IOCTL_SET_INTR_TYPE,
                               YMRA_GPIO_IOCTL_SET_INTR_CB, YMRA_GPIO_IOCTL_SET_INTR_ARG, YMRA_GPIO_IOCTL_SET_PULL};
  auto tick = [](YMRA_GPIO_HANDLE gh, void *) { ymra_wdog_gpio_tick((uintptr_t)gh); };
  const uintptr_t values[] = {0, trigger, YMRA_GPIO_MODE_CALLBACK,
                              reinterpret_cast<uintptr_t>(static_cast<ymra_gpio_cb_fn>(tick)), 0, kPull};
  if (ymra_gpio_multi_ioctl(gpio, 6, requests, values) != 0) {
    ymra_gpio_close(gpio);
    return 0;
  }
  if (h->source != 0 && !gpio_in_use(h->source, h, false)) ymra_gpio_close(h->source);
  h->source = gpio;
  h->pin = pin;
  h->trigger = trigger;
  return 1;
}

int ymra_wdog_add_task(YMRA_WDOG_CTX *h, uint32_t task, uint32_t timeout) {
  Locked l;
  if (!ymra_wdog_find(h) || task == 0) return -1;
  Masked m(h->in_gpio_list);
  if (h->task_count >= YMRA_WDOG_MAX_TASKS || find_task(h, task)) return 0;
  h->tasks[h->task_count++] = YMRA_WDOG_TASK_ITEM{timeout, timeout, task};
  return 1;
}

int ymra_wdog_remove_task(YMRA_WDOG_CTX *h, uint32_t task) {
  Locked l;
  if (!ymra_wdog_find(h)) return -1;
  Masked m(h->in_gpio_list);
  YMRA_WDOG_TASK_ITEM *t = find_task(h, task);
  if (t == nullptr) return 0;
  const uint32_t i = (uint32_t)(t - h->tasks);
  std::memmove(&h->tasks[i], &h->tasks[i + 1], (h->task_count - i - 1) * sizeof h->tasks[0]);
  h->task_count--;
  if (h->expired == task) h->expired = 0;
  return 1;
}

int ymra_wdog_kick_task(YMRA_WDOG_CTX *h, uint32_t task) {
  Locked l;
  if (!ymra_wdog_find(h)) return -1;
  Masked m(h->in_gpio_list);
  YMRA_WDOG_TASK_ITEM *t = find_task(h, task);
  if (t == nullptr) return 0;
  t->countdown = t->timeout;
  if (h->expired == task) h->expired = 0;
  return 1;
}

int ymra_wdog_get_info(YMRA_WDOG_CTX *h, uint32_t selector, uint32_t task, uint32_t *value) {
  Locked l;
  if (!ymra_wdog_find(h) || value == nullptr) return -1;
  YMRA_WDOG_TASK_ITEM *t = find_task(h, task);
  switch (selector) {
    case 0: *value = h->ticks; return 1;
    case 1: *value = h->action_reload; return 1;
    case 2: *value = h->check_countdown; return 1;
    case 3: *value = h->check_reload; return 1;
    case 4: *value = h->source != 0; return 1;
    case 5: *value = h->enabled; return 1;
    case 6: *value = g.tick_ms; return 1;
    case 7: if (!t) return -1; *value = t->countdown; return 1;
    case 8: if (!t) return -1; *value = t->timeout; return 1;
    case 9: *value = h->expired; return 1;
    case 10: {
      *value = 0;
      for (uint32_t i = 0; i < h->task_count; i++)
        if (i == 0 || h->tasks[i].countdown < find_task(h, *value)->countdown) *value = h->tasks[i].task;
      return 1;
    }
    default: return -1;
  }
}

}  // extern "C"
