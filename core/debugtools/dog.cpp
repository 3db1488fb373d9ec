// Watchdog service. The client table is guarded by g_table_lock; a report
// is a single word store, so clients report without the lock and the dog
// task's pet never waits for it. The pet-timer pause state is touched only
// with interrupts masked (the dog task, dog_hw_set_paused), which on the one
// CPU keeps it consistent.
#include "dog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "HALdog.h"
#include "err.h"
#include "hw/hw.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_timer.h"

namespace {

// A handle is the slot index XORed with this, so a stray small integer is
// not taken for a handle.
constexpr uint32_t kHandleKey = 0x444F4721u;
constexpr int32_t kFreeId = -1;
constexpr int32_t kRestCountdown = 255;  // an expired unmonitored client rests this long
constexpr uint32_t kChecksPerSecond = 10;  // pets between two client checks
constexpr uint32_t kHwSettleUs = 120;

// Fatal source lines of the service's own records.
constexpr uint32_t kLineNoRecord = 101;
constexpr uint32_t kLineBadHandle = 102;
constexpr uint32_t kLineStarved = 103;
constexpr uint32_t kLineStartupSlow = 104;
constexpr uint32_t kLineBark = 105;

struct Client {
  char name[DOG_NAME_CHARS + 1];
  std::atomic<int32_t> countdown;
  int32_t timeout;  // whole seconds; 0: not monitored
  int32_t client_id;
  uint8_t paused;
  uint8_t spare;
  // Set by the client between the start and the end of its wait for work
  // (dog_set_waiting). While its thread is blocked there, it counts as
  // reporting; once the thread is ready again it is checked as any other,
  // so a client woken and then starved is still named.
  std::atomic<uint8_t> waiting;
  rtos_thread *thread;  // the registering thread, read only while waiting is set
};

Client g_clients[DOG_MAX_CLIENTS];
zelt_mutex_t g_table_lock;

uint8_t g_checking = 1;
uint8_t g_startup_check = 1;
uint8_t g_paused = 0;
uint8_t g_idle_paused = 0;  // paused by the idle wait (dog_idle_enter)
uint32_t g_saved_mask = 0;
uint32_t g_pet_remaining_ms = DOG_PET_PERIOD_MS;

zelt_signal_t g_sig;
zelt_timer_t g_pet_timer;
zelt_timer_t g_startup_timer;

// The pause states and the timers belong to one boot: a boot that ended
// paused (idle, or a pause asked for) must not start the next one paused,
// and the last boot's timers are gone with it.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_checking = 1;
  g_startup_check = 1;
  g_paused = 0;
  g_idle_paused = 0;
  g_saved_mask = 0;
  g_pet_remaining_ms = DOG_PET_PERIOD_MS;
  g_pet_timer = zelt_timer_t{};
  g_startup_timer = zelt_timer_t{};
});

// What a report (or the registration) loads into the countdown. The first
// check after a report can come at any moment of the current second, so
// the countdown holds one second more than the timeout: a client that
// reports at least once per timeout is never named, and one with a 1 s
// timeout is not named at the first check after every report.
int32_t reload_of(int32_t timeout) { return timeout + 1; }

void clear(Client &c) {
  std::memset(c.name, ' ', DOG_NAME_CHARS);
  c.name[DOG_NAME_CHARS] = 0;
  c.countdown.store(-1, std::memory_order_relaxed);
  c.timeout = 0;
  c.client_id = kFreeId;
  c.paused = 0;
  c.spare = 255;
  c.waiting.store(0, std::memory_order_relaxed);
  c.thread = nullptr;
}

// A client blocked in its wait for work: nothing to check.
bool blocked_waiting(const Client &c) {
  return c.waiting.load(std::memory_order_acquire) && c.thread && c.thread->state != RTOS_READY;
}

// -> the slot of a handle, or DOG_MAX_CLIENTS when it names none.
uint32_t slot_of(uint32_t handle) {
  const uint32_t slot = handle ^ kHandleKey;
  return slot < DOG_MAX_CLIENTS ? slot : DOG_MAX_CLIENTS;
}

zelt_timer_t make_timer(const char *name, uint32_t mask) {
  return zelt_timer_create_signal_ms(name, DOG_PET_PERIOD_MS, &g_sig, mask);
}

// Arms the pet timer unless the service is paused; while paused the next
// resume arms it with the full period.
void arm_pet_timer() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (g_paused)
    g_pet_remaining_ms = DOG_PET_PERIOD_MS;
  else
    zelt_timer_restart(g_pet_timer, hw::ms_to_ticks(DOG_PET_PERIOD_MS));
  rtos_interrupt_control(prev);
}

// The message names the starving task; the name is copied into the format
// itself, with '%' replaced so the words are never taken for more
// conversions. The record's message field holds 80 bytes.
[[noreturn]] void starved(uint32_t slot) {
  static char fmt[ERR_CR_MESSAGE_SIZE];
  static const err_const_type rec = {(uint16_t)kLineStarved, fmt, "dog"};
  char name[DOG_NAME_CHARS + 1];
  std::memcpy(name, g_clients[slot].name, sizeof name);
  for (char &ch : name)
    if (ch == '%') ch = '_';
  std::snprintf(fmt, sizeof fmt, "Watchdog detects starvation of task %s, slot %%d", name);
  err_fatal(&rec, slot, 0, 0);
}

void check_clients() {
  zelt_pimutex_guard g(g_table_lock);
  if (!g_checking) return;
  for (uint32_t i = 0; i < DOG_MAX_CLIENTS; i++) {
    Client &c = g_clients[i];
    if (c.client_id != kFreeId && blocked_waiting(c)) {
      c.countdown.store(reload_of(c.timeout), std::memory_order_relaxed);
      continue;
    }
    if (c.countdown.fetch_sub(1, std::memory_order_relaxed) - 1 != 0) continue;
    if (c.timeout == 0 || c.paused)
      c.countdown.store(kRestCountdown, std::memory_order_relaxed);
    else
      starved(i);
  }
}

void dog_task_init() {
  zelt_signal_init(&g_sig);
  g_pet_timer = make_timer("dog_pet", DOG_SIG_PET);
  g_startup_timer = make_timer("dog_startup", DOG_SIG_STARTUP_SLOW);
  rcevt_sigex_zelt done{&g_sig, DOG_SIG_STARTUP_DONE};
  rcevt_register_sigex_name("initgroups", RCEVT_SIGEX_TYPE_SIGZELT, &done);
  // A start-up that ended before this registration set no bit.
  if (rcevt_getcount_name("initgroups") > 0) zelt_signal_set(&g_sig, DOG_SIG_STARTUP_DONE);
  rcinit_handshake_startup();

  HALdog_set_bark_time();
  HALdog_register_bark_interrupt(dog_bark_isr);
  HALdog_enable();

  arm_pet_timer();
  if (g_startup_check) zelt_timer_restart(g_startup_timer, hw::ms_to_ticks(DOG_STARTUP_LIMIT_MS));
  HALdog_kick_locked();

  for (;;) {
    const uint32_t bits =
        zelt_signal_wait(&g_sig, DOG_SIG_PET | DOG_SIG_STARTUP_DONE | DOG_SIG_STARTUP_SLOW, ZELT_SIGNAL_ANY);
    if (bits & DOG_SIG_STARTUP_SLOW) {
      zelt_signal_clear(&g_sig, DOG_SIG_STARTUP_SLOW);
      static const err_const_type rec = {(uint16_t)kLineStartupSlow,
                                         "Start-up did not finish in %d ms", "dog"};
      err_fatal(&rec, DOG_STARTUP_LIMIT_MS, 0, 0);
    }
    if (bits & DOG_SIG_PET) {
      zelt_signal_clear(&g_sig, DOG_SIG_PET);
      HALdog_kick_locked();
      arm_pet_timer();
    }
    if (bits & DOG_SIG_STARTUP_DONE) {
      zelt_signal_clear(&g_sig, DOG_SIG_STARTUP_DONE);
      zelt_timer_stop(g_startup_timer);
      HALdog_kick_locked();
      return;
    }
  }
}

}  // namespace

extern "C" {

void dog_init(void) {
  zelt_pimutex_init(&g_table_lock);
  for (Client &c : g_clients) clear(c);
}

void dog_task(uintptr_t) {
  dog_task_init();
  for (;;) {
    for (uint32_t i = 0; i < kChecksPerSecond; i++) {
      arm_pet_timer();
      zelt_signal_wait(&g_sig, DOG_SIG_PET, ZELT_SIGNAL_ANY);
      HALdog_kick_locked();
      zelt_signal_clear(&g_sig, DOG_SIG_PET);
    }
    check_clients();
  }
}

uint32_t dog_register(uint32_t client_id, uint32_t timeout_ms, uint32_t) {
  const int32_t seconds = (int32_t)(((uint64_t)timeout_ms + 500) / 1000);
  char name[DOG_NAME_CHARS + 1] = {};
  zelt_thread_get_name(name, sizeof name);
  zelt_pimutex_guard g(g_table_lock);
  uint32_t slot = DOG_MAX_CLIENTS;
  for (uint32_t i = 0; i < DOG_MAX_CLIENTS && slot == DOG_MAX_CLIENTS; i++)
    if (g_clients[i].client_id == (int32_t)client_id) slot = i;
  for (uint32_t i = 0; i < DOG_MAX_CLIENTS && slot == DOG_MAX_CLIENTS; i++)
    if (g_clients[i].client_id == kFreeId) slot = i;
  if (slot == DOG_MAX_CLIENTS) ERR_FATAL_AT("dog", kLineNoRecord, client_id, DOG_MAX_CLIENTS, 0);
  Client &c = g_clients[slot];
  std::snprintf(c.name, sizeof c.name, "%s", name);
  c.client_id = (int32_t)client_id;
  c.paused = 0;
  c.waiting.store(0, std::memory_order_relaxed);
  c.thread = rtos_thread_identify();
  c.timeout = seconds;
  c.countdown.store(reload_of(seconds), std::memory_order_relaxed);
  return slot ^ kHandleKey;
}

void diag_slot_rewind(uint32_t handle) {
  const uint32_t slot = slot_of(handle);
  if (slot == DOG_MAX_CLIENTS) return;
  g_clients[slot].countdown.store(reload_of(g_clients[slot].timeout), std::memory_order_relaxed);
}

uint32_t dog_get_report_period(uint32_t handle) {
  const uint32_t slot = slot_of(handle);
  if (slot == DOG_MAX_CLIENTS) ERR_FATAL_AT("dog", kLineBadHandle, handle, 0, 0);
  diag_slot_rewind(handle);
  const int32_t t = g_clients[slot].timeout;
  // The two common timeouts have periods of their own, a little under a
  // quarter and a twelfth; any other is reported every eighth.
  if (t == 2) return 485;
  if (t == 60) return 5045;
  return t > 0 ? (uint32_t)t * 1000 / 40 * 5 : 0;
}

void dog_set_waiting(uint32_t handle, int waiting) {
  const uint32_t slot = slot_of(handle);
  if (slot == DOG_MAX_CLIENTS) return;
  Client &c = g_clients[slot];
  if (!waiting) diag_slot_rewind(handle);
  c.waiting.store(waiting ? 1 : 0, std::memory_order_release);
}

void dog_deregister(uint32_t handle) {
  const uint32_t slot = slot_of(handle);
  if (slot == DOG_MAX_CLIENTS) return;
  zelt_pimutex_guard g(g_table_lock);
  clear(g_clients[slot]);
}

void dog_pet_timer_pause(int paused) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  const uint8_t want = paused ? 1 : 0;
  if (want != g_paused && g_pet_timer) {
    if (want) {
      zelt_timer_attr_t a;
      uint64_t left = 0;
      if (zelt_timer_get_attr(g_pet_timer, &a) == ZELT_EOK) left = a.remaining;
      zelt_timer_stop(g_pet_timer);
      // A timer that already fired left its bit set: the task pets and
      // re-arms when it next runs.
      g_pet_remaining_ms = (uint32_t)hw::ticks_to_ms(left);
    } else if (g_pet_remaining_ms > 0) {
      zelt_timer_restart(g_pet_timer, hw::ms_to_ticks(g_pet_remaining_ms));
    }
  }
  g_paused = want;
  rtos_interrupt_control(prev);
}

void dog_hw_set_paused(int paused) {
  g_saved_mask = rtos_interrupt_control(RTOS_INT_DISABLE);
  HALdog_kick();
  dog_pet_timer_pause(paused);
  if (!paused) {
    HALdog_enable();
    busywait_us(kHwSettleUs);
    HALdog_kick();
  } else {
    busywait_us(kHwSettleUs);
    HALdog_disable();
  }
  rtos_interrupt_control(g_saved_mask);
}

int dog_idle_enter(uint64_t duration_ticks) {
  if (!g_pet_timer || g_paused || g_idle_paused || HALdog_bite_forced()) return 0;
  zelt_timer_attr_t a;
  if (zelt_timer_get_attr(g_pet_timer, &a) != ZELT_EOK || a.remaining == 0) return 0;
  // Something else wakes the core before the pet is due: no pause.
  if (duration_ticks < a.remaining) return 0;
  // A monitored client's countdown runs in time, asleep or not: a client
  // blocked for good while the rest idles is what the checks are for. One
  // blocked in its wait for work is not blocked for good.
  for (const Client &c : g_clients)
    if (c.client_id != kFreeId && c.timeout > 0 && !c.paused && !blocked_waiting(c)) return 0;
  HALdog_kick();
  dog_pet_timer_pause(1);
  HALdog_disable();
  g_idle_paused = 1;
  return 1;
}

void dog_idle_exit(void) {
  if (!g_idle_paused) return;
  g_idle_paused = 0;
  HALdog_enable();
  HALdog_kick();
  dog_pet_timer_pause(0);
}

void dog_bark_isr(uintptr_t) {
  HALdog_kick();
  static const err_const_type rec = {(uint16_t)kLineBark, "Watchdog bark: the dog task missed its pet",
                                     "dog"};
  err_fatal(&rec, 0, 0, 0);
}

void dog_force_bite(void) { HALdog_force_bite(); }

int dog_client_get(uint32_t slot, dog_client_view *out) {
  if (slot >= DOG_MAX_CLIENTS || !out) return 0;
  const Client &c = g_clients[slot];
  std::memcpy(out->name, c.name, sizeof out->name);
  out->countdown = c.countdown.load(std::memory_order_relaxed);
  out->timeout = c.timeout;
  out->client_id = c.client_id;
  out->paused = c.paused;
  return 1;
}

}  // extern "C"
