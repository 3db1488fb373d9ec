// Private state of the timer service, shared by the definition/arming half
// (timer.cpp) and the running half (timer_task.cpp).
//
// Ownership: timer records and groups belong to their callers; engine
// records, bins and slave commands come from the fixed pools here and are
// never allocated after start-up.
// Locking: the timer mutex guards the whole service state, every engine
// record, bin and group, and a timer record while an operation runs on it.
// The work-counter mutex is taken only with the timer mutex released, or
// while the expiry pass holds it. The device mutex (compare register) is a
// leaf below the timer mutex.
#pragma once

#include <array>
#include <cstdint>

#include "timer.h"
#include "timetick.h"
#include "zelt.h"

struct timer_bin_struct;

struct timer_internal_struct {
  uint32_t index;  // fixed
  timer_group_type *group;
  zelt_signal_t *sigs_obj;
  rtos_thread *owner_thread;
  uint32_t sigs_mask;
  timer_t1_cb_type func1;
  timer_t2_cb_type func2;
  timer_cb_data_type data;
  uint8_t notify_type;
  timer_group_type *list;  // the active list, a disabled group's list, or null
  uint64_t expiry, reload, start;
  uint64_t time_in_unit, time_ticks, reload_in_unit, reload_ticks;
  uint8_t unit;
  timer_internal_struct *next, *prev;
  timer_bin_struct *bin;
  uint32_t magic;
  timer_type *timer;
  uint8_t slave_index, slave_flag;
  uintptr_t owner_id;
  uint32_t owner_marker;
  // Armed by timer_set_wait_64: the arming ends a wait of owner_thread and
  // goes with it (orphaned, set by the thread-exit hook, then swept).
  uint8_t wait;
  volatile uint8_t orphaned;
};
using timer_internal_type = timer_internal_struct;

struct timer_bin_struct {
  timer_internal_type *first, *last;
  uint64_t lower, upper;  // inclusive expiry bounds
  uint32_t count;
  timer_bin_struct *next, *prev;
};
using timer_bin_type = timer_bin_struct;

namespace timer_svc {

constexpr uint32_t kEngineRecords = 64;
constexpr uint32_t kBins = 64;
constexpr uint32_t kMagicFree = 0x0BABABABu;
constexpr uint32_t kMagicInUse = 0x0CACACACu;
constexpr uint64_t kBinMask = 0x493E00ull;
constexpr uint64_t kEarlyExpiryTicks = hw::us_to_ticks(100);  // 100 µs early is accepted
constexpr uint64_t kCountMask56 = (1ull << 56) - 1;

// Why the compare register was programmed (history only).
enum class CompareReason : uint32_t {
  kPassEnd = 1, kArmed = 2, kDefer = 3, kUndefer = 4, kGroupDisabled = 5,
  kGroupEnabled = 6, kStopped = 7,
};

template <typename T, size_t N>
struct HistoryRing {
  std::array<T, N> entries{};
  uint32_t next = 0;
  void add(const T &e) {
    entries[next] = e;
    next = (next + 1) % N;
  }
};

struct ArmEntry { timer_type *timer; uint64_t time, expiry; };
struct EventEntry { uint32_t kind; uint64_t value, time; };
struct DeferEntry { uint64_t time; int32_t count; };
struct CompareEntry {
  uint32_t marker1, marker2, index;
  uint64_t time, asked, written;
  uint32_t reason;
};
struct ExpiryEntry {
  uint32_t pass; timer_type *timer; uint64_t time, expiry, start;
  uint32_t code; uintptr_t target; uint8_t slave;
};
struct DurationEntry { uintptr_t what; uint64_t start, duration; uint32_t flags; };

struct Service {
  bool initialised;        // mutex, device and pools ready
  bool pool_filled;
  Timetick_Device *dev;
  timer_group_type active;  // disabled always 0; next heads the group chain
  uint32_t active_count;
  uint32_t in_use;
  timer_internal_type *first_non_defer;
  uint32_t pass_count;
  uint64_t last_asked;      // last compare value asked for
  uint64_t last_written;    // value the device wrote
  uint64_t set_time;        // when the compare register was programmed
  uint64_t last_isr_time;
  uint8_t processing;
  uint8_t awake;
  int32_t defer_count;
  timer_module_hook_type module_hook;
  volatile uint8_t orphans;  // some record is orphaned: the next lock sweeps
  uint64_t notify_warn_ticks, notify_fatal_ticks;
  uint64_t slave_warn_ticks, slave_fatal_ticks;
  uint64_t late_isr_ticks;
  zelt_mutex_t mutex;
  // engine records and their free queue (FIFO, linked through next)
  std::array<timer_internal_type, kEngineRecords> pool;
  timer_internal_type *free_head, *free_tail;
  uint32_t free_count;
  std::array<timer_bin_type, kBins> bins;
  timer_bin_type *free_bins;
  timer_bin_type *bin_head;  // ascending
  // power-resource binding and CPU-clock client
  timer_npa_binding_type npa;
  void *clk_client;
  uint32_t clk_completions;
  // diagnostic rings (written, never read back by the service)
  HistoryRing<ArmEntry, 64> arm_history;
  HistoryRing<EventEntry, 64> event_history;
  HistoryRing<DeferEntry, 8> defer_history;
  HistoryRing<uint8_t, 1000> definer_history;
  HistoryRing<CompareEntry, 32> compare_history;
  HistoryRing<ExpiryEntry, 128> expiry_history;
  HistoryRing<DurationEntry, 32> notify_history;
  HistoryRing<DurationEntry, 30> slave_history;
  HistoryRing<DurationEntry, 8> hook_history;
};

Service &svc();

// Brings up mutex, device and pools once (timer_init, or the first call).
void ensure_init();
void lock();
void unlock();
// Installs the kernel's thread-exit hook that drops the wait armings of a
// thread that ended (timer_init, each kernel start: the kernel resets its
// hooks when it stops).
void install_exit_hook();
uint64_t now();

// Active list operations (timer mutex held).
void active_remove(timer_internal_type *rec);
void active_insert(timer_internal_type *rec);
void free_record(timer_internal_type *rec);
timer_internal_type *earliest();

// Running half (timer_task.cpp), timer mutex held.
void compare_update(CompareReason reason);

// What the latency check makes of an interrupt taken at isr for the
// compare value compare programmed at set: early (before the compare),
// late (more than late_ticks after it) or on time. An interrupt taken
// before the last programming was raised for an earlier compare value and
// says nothing about this one: on time.
enum class Latency { kOnTime, kEarly, kLate };
Latency latency_verdict(uint64_t isr, uint64_t set, uint64_t compare, uint64_t late_ticks);
void compare_program(uint64_t value, uint64_t now, bool force, CompareReason reason,
                     uint32_t index);
void work_tracking_start();
void clk_request();
// The same from the idle thread: the timer task issues it.
void clk_request_from_idle();
void tasks_init();  // signals, slave queues, work-counter mutex (from timer_init)

}  // namespace timer_svc
