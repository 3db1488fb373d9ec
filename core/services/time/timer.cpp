// Timer service, defining half: engine records, the sorted active list with
// its bins, groups, definition, arming, stopping, queries, the deferral
// interface of the sleep code and timer_sleep.
//
// Invariants (timer mutex held):
// - An engine record is in use (magic kMagicInUse) exactly while its timer
//   is armed or held in a disabled group; its timer's handle is index + 1.
// - The active list is sorted by expiry; records of equal expiry keep the
//   order in which they were armed. Records inserted normally carry a bin;
//   the block of overdue records that a group enable moves to the head
//   carries none.
// - Bins are disjoint, ascending, and each holds the records of the active
//   list whose expiry lies in [lower, upper]; an empty bin is freed.
// - first_non_defer is the earliest active record whose group has
//   deferrable 0, or null.
#include <cstdio>
#include <cstring>

#include "err.h"
#include "msg.h"
#include "zelt_boot.h"
#include "timer_internal.h"

timer_group_type timer_default_group;
timer_group_type timer_non_defer_group;

namespace timer_svc {
namespace {

constexpr const char *kErrFile = "timer";
constexpr uint32_t kThreadNameChars = 11;
constexpr uint32_t kSleepSignalBit = 0x8;
constexpr uint32_t kMaxPriority = 255;

Service g_svc;

// The signal objects of sleeps in progress. A sleep's object lives here,
// not on the sleeper's stack: a thread ended inside timer_sleep (stopped by
// another) would leave it among the kernel's objects after its stack is
// gone, and every object created or deleted later would link through that
// memory. The thread-exit hook marks the slot of a thread that ends, the
// next lock destroys its object. Every sleep also holds an engine record,
// hence as many slots as records. Guarded by the timer mutex.
struct SleepSlot {
  zelt_signal_t sig;
  rtos_thread *owner;
  bool in_use;
  bool orphaned;
};
std::array<SleepSlot, kEngineRecords> g_sleeps;

// The service belongs to one boot: its engine records, mutex and sleep
// objects are that kernel run's, and a client's static timer still holding
// a handle of the last boot finds no record behind it once the pool is
// blank.
void reset_for_boot() {
  g_svc = Service{};
  g_sleeps = {};
}
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

bool is_valid_def_notify(uint32_t n) {
  switch (n) {
    case 0: case 1: case 2: case 4: case 8: case 16: case 32: return true;
    default: return false;
  }
}

const char *current_thread_name(char *buf, size_t size) {
  rtos_thread *t = rtos_thread_identify();
  const char *n = (t && t->name) ? t->name : "";
  std::snprintf(buf, size, "%.*s", (int)kThreadNameChars, n);
  return buf;
}

void fill_pool() {
  Service &s = g_svc;
  if (s.pool_filled) return;
  s.free_head = s.free_tail = nullptr;
  s.free_count = 0;
  for (uint32_t i = 0; i < kEngineRecords; i++) {
    timer_internal_type &r = s.pool[i];
    std::memset(&r, 0, sizeof r);
    r.index = i;
    free_record(&r);
  }
  s.pool_filled = true;
}

void fill_bins() {
  Service &s = g_svc;
  s.free_bins = nullptr;
  s.bin_head = nullptr;
  for (uint32_t i = kBins; i-- > 0;) {
    s.bins[i] = timer_bin_type{};
    s.bins[i].next = s.free_bins;
    s.free_bins = &s.bins[i];
  }
}

timer_internal_type *take_record() {
  Service &s = g_svc;
  timer_internal_type *r = s.free_head;
  if (!r) ERR_FATAL_AT(kErrFile, 340, s.in_use, 0, 0);
  s.free_head = r->next;
  if (!s.free_head) s.free_tail = nullptr;
  s.free_count--;
  const uint32_t idx = r->index;
  std::memset(r, 0, sizeof *r);
  r->index = idx;
  r->magic = kMagicInUse;
  s.in_use = kEngineRecords - s.free_count;
  return r;
}

// The engine record of a timer, when the handle names one that really is
// this timer's: a stale or garbage handle in a caller's record never
// reaches another timer's arming.
timer_internal_type *record_of(timer_type *t) {
  if (!t || t->handle == TIMER_NO_HANDLE || t->handle == 0) return nullptr;
  const uint32_t idx = t->handle - 1;
  if (idx >= kEngineRecords) return nullptr;
  timer_internal_type *r = &g_svc.pool[idx];
  if (r->magic != kMagicInUse || r->timer != t) return nullptr;
  return r;
}

void recompute_first_non_defer() {
  Service &s = g_svc;
  s.first_non_defer = nullptr;
  for (timer_internal_type *r = s.active.first; r; r = r->next)
    if (r->group && !r->group->deferrable) {
      s.first_non_defer = r;
      return;
    }
}

// The deferral itself (timer mutex held): the register goes to the first
// non-deferrable expiry and stays there until the undeferral.
uint64_t defer_locked() {
  Service &s = g_svc;
  const uint64_t t = now();
  s.defer_history.add({t, s.defer_count + 1});
  if (t > TIMER_MAX_EXPIRY)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "timer_defer_match: counter 0x%llx past the range",
                (unsigned long long)t);
  const uint64_t target = s.first_non_defer ? s.first_non_defer->expiry : TIMER_MAX_EXPIRY;
  uint64_t result = 0;
  if (target >= t) {
    // Programmed before the count goes up: a deferred register takes no
    // other value until the undeferral.
    compare_program(target, t, false, CompareReason::kDefer,
                    s.first_non_defer ? s.first_non_defer->index : TIMER_NO_HANDLE);
    s.awake = 0;
    result = target - t;
  }
  s.defer_count++;
  return result;
}

// ---- bins --------------------------------------------------------------

timer_bin_type *bin_alloc() {
  Service &s = g_svc;
  timer_bin_type *b = s.free_bins;
  if (!b) ERR_FATAL_AT(kErrFile, 520, s.active_count, 0, 0);
  s.free_bins = b->next;
  *b = timer_bin_type{};
  return b;
}

void bin_free(timer_bin_type *b) {
  Service &s = g_svc;
  if (b->prev) b->prev->next = b->next; else s.bin_head = b->next;
  if (b->next) b->next->prev = b->prev;
  *b = timer_bin_type{};
  b->next = s.free_bins;
  s.free_bins = b;
}

// The bin that holds expiry e, or a new one in the gap where e falls.
timer_bin_type *bin_for(uint64_t e) {
  Service &s = g_svc;
  timer_bin_type *before = nullptr;
  timer_bin_type *after = s.bin_head;
  while (after && after->upper < e) {
    before = after;
    after = after->next;
  }
  if (after && after->lower <= e) return after;
  timer_bin_type *b = bin_alloc();
  b->lower = e & ~kBinMask;
  b->upper = b->lower | kBinMask;
  if (before && b->lower <= before->upper) b->lower = before->upper + 1;
  if (after && b->upper >= after->lower) b->upper = after->lower - 1;
  b->prev = before;
  b->next = after;
  if (before) before->next = b; else s.bin_head = b;
  if (after) after->prev = b;
  return b;
}

void bin_join(timer_internal_type *r) {
  timer_bin_type *b = bin_for(r->expiry);
  if (b->count == 0 || r->expiry < b->first->expiry) b->first = r;
  if (b->count == 0 || !(b->last->expiry > r->expiry)) b->last = r;
  b->count++;
  r->bin = b;
}

void bin_leave(timer_internal_type *r) {
  timer_bin_type *b = r->bin;
  if (!b) return;
  r->bin = nullptr;
  if (--b->count == 0) {
    bin_free(b);
    return;
  }
  if (b->first == r) b->first = r->next;
  if (b->last == r) b->last = r->prev;
}

// Where a walk for expiry e may start without missing its place.
timer_internal_type *insertion_start(const timer_internal_type *rec) {
  Service &s = g_svc;
  if (rec->slave_flag == 0) return s.active.first;
  for (timer_bin_type *b = s.bin_head; b; b = b->next) {
    if (b->upper < rec->expiry) continue;
    timer_internal_type *start = b->first;
    // The walk goes forward only; start where the bin begins, unless that
    // record is overdue while the present lies inside the bin (overdue
    // records may sit out of bin order at the head).
    const uint64_t t = now();
    if (!start || (start->expiry < t && b->lower < t && t < b->upper)) return s.active.first;
    // Records before the bin's first belong to earlier bins (or to the
    // unbinned overdue block); a record strictly later than e there would
    // be out of order, so fall back to the head when the previous record
    // is not earlier-or-equal.
    if (start->prev && start->prev->expiry > rec->expiry) return s.active.first;
    return start;
  }
  return nullptr;  // later than every bin: append at the end
}

// Sorted insertion into a plain list (a disabled group's own list).
void list_insert_sorted(timer_group_type *list, timer_internal_type *rec, timer_internal_type *from) {
  timer_internal_type *p = from;
  while (p && !(p->expiry > rec->expiry)) p = p->next;
  rec->next = p;
  if (p) {
    rec->prev = p->prev;
    if (p->prev) p->prev->next = rec; else list->first = rec;
    p->prev = rec;
  } else {
    rec->prev = list->last;
    if (list->last) list->last->next = rec; else list->first = rec;
    list->last = rec;
  }
  rec->list = list;
}

void list_unlink(timer_group_type *list, timer_internal_type *rec) {
  if (rec->prev) rec->prev->next = rec->next; else list->first = rec->next;
  if (rec->next) rec->next->prev = rec->prev; else list->last = rec->prev;
  rec->next = rec->prev = nullptr;
  rec->list = nullptr;
}

void list_append(timer_group_type *list, timer_internal_type *rec) {
  rec->next = nullptr;
  rec->prev = list->last;
  if (list->last) list->last->next = rec; else list->first = rec;
  list->last = rec;
  rec->list = list;
}

// Removes a record from whichever list holds it.
void remove_from_list(timer_internal_type *rec) {
  if (!rec->list) return;
  if (rec->list == &g_svc.active) active_remove(rec);
  else list_unlink(rec->list, rec);
}

timer_group_type *bind_group(timer_group_type *group) {
  Service &s = g_svc;
  if (!group) group = &timer_default_group;
  if (!group->next) {
    group->next = s.active.next ? s.active.next : &s.active;
    s.active.next = group;
  } else if (group->next != &s.active) {
    const timer_group_type *n = group->next;
    if (n->disabled > 1 || n->deferrable > 1)
      ERR_FATAL_AT(kErrFile, 280, reinterpret_cast<uintptr_t>(group), n->disabled, n->deferrable);
  }
  return group;
}

uint64_t ticks_to_unit(uint64_t ticks, uint32_t unit) {
  uint64_t v = 0;
  Timetick_CvtFromTimetick64(svc().dev, ticks, unit, &v);
  return v;
}

// Remaining ticks of a record on a list (0 when due).
uint64_t remaining_ticks(const timer_internal_type *r) {
  const uint64_t t = now();
  return r->expiry > t ? r->expiry - t : 0;
}

}  // namespace

Service &svc() { return g_svc; }

uint64_t now() {
  uint64_t c = 0;
  Timetick_GetTimetick64(g_svc.dev, &c);
  return c;
}

void ensure_init() {
  Service &s = g_svc;
  if (s.initialised) return;
  // Nothing else runs on the CPU with interrupts disabled, so two first
  // callers cannot both bring the service up.
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!s.initialised) {
    zelt_pimutex_init(&s.mutex);
    s.dev = Timetick_Attach("SystemTimer");
    if (!s.dev) ERR_FATAL_AT("timer_slaves", 120, 0, 0, 0);
    s.active = timer_group_type{};
    s.first_non_defer = nullptr;
    s.awake = 1;
    s.notify_warn_ticks = hw::ms_to_ticks(1);
    s.notify_fatal_ticks = 0;
    // A slave callback is worth a warning when it holds the slave task for
    // a kernel tick: the expiries queued behind it are then as late as a
    // late interrupt. The periodic samplers (the clock-scaling sample, the
    // memory report) take 0.3 to 2 ms of host time on a loaded host, which
    // delays nobody noticeably; every history entry keeps its duration.
    s.slave_warn_ticks = hw::ms_to_ticks(10);
    s.slave_fatal_ticks = 0;
    s.late_isr_ticks = hw::ms_to_ticks(10);
    const uint64_t t = now();
    s.last_asked = t + 2;  // "already programmed, not yet due": the first update writes
    s.set_time = t - 1;
    fill_bins();
    fill_pool();
    s.initialised = true;
  }
  rtos_interrupt_control(posture);
}

namespace {

// Frees the arming of every orphaned record (timer mutex held). The timer
// record of such an arming lay in the memory of a thread that is gone: it
// is not written (its handle stays, and record_of refuses it).
void sweep_orphans() {
  Service &s = g_svc;
  // Cleared first: a thread that ends during the sweep marks its records
  // again and leaves the flag for the next lock.
  s.orphans = 0;
  for (timer_internal_type &r : s.pool) {
    if (r.magic != kMagicInUse || !r.orphaned) continue;
    const bool was_active = r.list == &s.active;
    remove_from_list(&r);
    r.timer = nullptr;
    free_record(&r);
    if (was_active) compare_update(CompareReason::kStopped);
  }
  for (SleepSlot &slot : g_sleeps) {
    if (!slot.in_use || !slot.orphaned) continue;
    zelt_signal_destroy(&slot.sig);
    slot = SleepSlot{};
  }
}

// The kernel's thread-exit hook: runs on the CPU in kernel context, where
// the timer mutex cannot be taken (its holder may be the preempted thread)
// and no kernel object can be deleted. It only marks the wait armings and
// the sleep slot of the thread that ended; the next lock frees them, so no
// expiry pass ever reaches one.
void on_thread_exit(rtos_thread *t, uint32_t) {
  Service &s = g_svc;
  if (!s.initialised || !t) return;
  for (timer_internal_type &r : s.pool) {
    if (r.magic == kMagicInUse && r.wait && r.owner_thread == t) {
      r.orphaned = 1;
      s.orphans = 1;
    }
  }
  for (SleepSlot &slot : g_sleeps) {
    if (slot.in_use && slot.owner == t) {
      slot.orphaned = true;
      s.orphans = 1;
    }
  }
}

}  // namespace

void lock() {
  ensure_init();
  zelt_pimutex_lock(&g_svc.mutex);
  if (g_svc.orphans) sweep_orphans();
}

void install_exit_hook() { rtos_thread_exit_hook_set(on_thread_exit); }

void unlock() { zelt_pimutex_unlock(&g_svc.mutex); }

void free_record(timer_internal_type *rec) {
  Service &s = g_svc;
  if (rec->timer && rec->timer->handle == rec->index + 1) rec->timer->handle = TIMER_NO_HANDLE;
  const uint32_t idx = rec->index;
  std::memset(rec, 0, sizeof *rec);
  rec->index = idx;
  rec->magic = kMagicFree;
  if (s.free_tail) s.free_tail->next = rec; else s.free_head = rec;
  s.free_tail = rec;
  s.free_count++;
  s.in_use = kEngineRecords - s.free_count;
}

timer_internal_type *earliest() { return g_svc.active.first; }

void active_remove(timer_internal_type *rec) {
  Service &s = g_svc;
  bin_leave(rec);
  list_unlink(&s.active, rec);
  s.active_count--;
  if (s.first_non_defer == rec) recompute_first_non_defer();
}

void active_insert(timer_internal_type *rec) {
  Service &s = g_svc;
  timer_internal_type *from = insertion_start(rec);
  if (from || !s.active.last) list_insert_sorted(&s.active, rec, from ? from : s.active.first);
  else list_append(&s.active, rec);  // later than every bin, hence every record
  bin_join(rec);
  if (rec->group && !rec->group->deferrable &&
      (!s.first_non_defer || rec->expiry < s.first_non_defer->expiry))
    s.first_non_defer = rec;
  s.active_count++;
  s.arm_history.add({rec->timer, now(), rec->expiry});
}

}  // namespace timer_svc

using namespace timer_svc;

extern "C" {

timer_error_type timer_def_osal(timer_type *timer, timer_group_type *group, uint32_t notify_type,
                                void *sigs_func_addr, uintptr_t sigs_mask_data) {
  if (!timer || !is_valid_def_notify(notify_type)) return TE_INVALID_PARAMETERS;
  if (sigs_mask_data != 0 && !sigs_func_addr) return TE_INVALID_PARAMETERS;
  lock();
  Service &s = svc();
  group = bind_group(group);
  // The notification fields the definition gives.
  zelt_signal_t *n_obj = nullptr;
  uint32_t n_mask = 0;
  timer_t1_cb_type n_f1 = nullptr;
  timer_t2_cb_type n_f2 = nullptr;
  timer_cb_data_type n_data = 0;
  switch (notify_type) {
    case TIMER_FUNC1_CB_TYPE:
      n_f1 = reinterpret_cast<timer_t1_cb_type>(sigs_func_addr);
      n_data = sigs_mask_data;
      break;
    case TIMER_FUNC2_CB_TYPE:
      n_f2 = reinterpret_cast<timer_t2_cb_type>(sigs_func_addr);
      n_data = sigs_mask_data;
      break;
    case TIMER_NO_NOTIFY_TYPE:
      break;
    default:  // 1, 2, 16, 32
      n_obj = static_cast<zelt_signal_t *>(sigs_func_addr);
      n_mask = (uint32_t)sigs_mask_data;
      break;
  }
  if (timer_internal_type *old = record_of(timer); old && old->list) {
    const bool same = old->group == group && old->sigs_obj == n_obj && old->sigs_mask == n_mask &&
                      old->func1 == n_f1 && old->func2 == n_f2;
    // An armed timer must not be defined again with the same parameters.
    if (same) ERR_FATAL_AT(kErrFile, 410, reinterpret_cast<uintptr_t>(timer), old->index, 0);
    // With other parameters the old arming is stopped first, so no engine
    // record stays armed with a back-pointer to a redefined timer.
    const bool was_active = old->list == &s.active;
    remove_from_list(old);
    free_record(old);
    if (was_active) compare_update(CompareReason::kStopped);
  }
  timer->handle = TIMER_NO_HANDLE;
  timer->group = group;
  timer->slave_index = 0;
  timer->slave_flag = 1;
  rtos_thread *self = rtos_thread_identify();
  s.definer_history.add((uint8_t)(kMaxPriority - (self ? self->priority : 0)));
  timer->notify_type = (uint8_t)notify_type;
  timer->sigs_obj = n_obj;
  timer->sigs_mask = n_mask;
  timer->func1 = n_f1;
  timer->func2 = n_f2;
  timer->data = n_data;
  timer->state = TIMER_STATE_DEFINED;
  if (timer->owner_marker != TIMER_MODULE_OWNER_MARKER) {
    timer->owner_id = TIMER_KERNEL_OWNER_ID;
    timer->owner_marker = TIMER_KERNEL_OWNER_MARKER;
  }
  unlock();
  return TE_SUCCESS;
}

namespace {

timer_error_type arm(timer_type *timer, uint64_t time, uint64_t reload, uint32_t unit, bool wait) {
  if (!timer) ERR_FATAL_AT(kErrFile, 600, 0, 0, 0);
  const bool undefined = timer->group == nullptr;
  if (undefined) {
    char name[kThreadNameChars + 1];
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                "[timer_set] : timer_def was not called for timer %x, task %s",
                (unsigned)(uintptr_t)timer, current_thread_name(name, sizeof name));
  }
  lock();
  Service &s = svc();
  if (timer_internal_type *old = record_of(timer)) {
    remove_from_list(old);
    free_record(old);
  }
  timer_internal_type *r = take_record();
  r->timer = timer;
  r->owner_thread = rtos_thread_identify();
  r->wait = wait && r->owner_thread ? 1 : 0;
  if (undefined) {
    // Armed anyway, in the default group and without notification. The
    // caller's record may hold anything, so nothing else of it is copied.
    r->group = bind_group(&timer_default_group);
    r->notify_type = TIMER_NO_NOTIFY_TYPE;
    r->slave_index = TIMER_NOT_SLAVE;
    r->owner_id = TIMER_KERNEL_OWNER_ID;
    r->owner_marker = TIMER_KERNEL_OWNER_MARKER;
    timer->notify_type = TIMER_NO_NOTIFY_TYPE;
    timer->owner_id = TIMER_KERNEL_OWNER_ID;
  } else {
    r->group = timer->group;
    r->sigs_obj = timer->sigs_obj;
    r->sigs_mask = timer->sigs_mask;
    r->func1 = timer->func1;
    r->func2 = timer->func2;
    r->data = timer->data;
    r->notify_type = timer->notify_type;
    r->slave_index = timer->slave_index;
    r->slave_flag = timer->slave_flag;
    r->owner_id = timer->owner_id;
    r->owner_marker = timer->owner_marker;
  }
  timer->handle = r->index + 1;
  timer->state = TIMER_STATE_SET;
  if (r->notify_type & TIMER_NATIVE_OS_SIGNAL_TYPE) zelt_signal_clear(r->sigs_obj, r->sigs_mask);
  if (r->notify_type & (TIMER_NATIVE_OS_SIGNAL2_TYPE | TIMER_DALSYS_EVENT_SIGNAL_TYPE))
    ERR_FATAL_AT(kErrFile, 650, reinterpret_cast<uintptr_t>(timer), r->notify_type, 0);
  r->unit = (uint8_t)unit;
  r->time_in_unit = time;
  r->reload_in_unit = reload;
  Timetick_CvtToTimetick64(s.dev, time, unit, &r->time_ticks);
  Timetick_CvtToTimetick64(s.dev, reload, unit, &r->reload_ticks);
  r->reload = r->reload_ticks;
  r->start = now();
  r->expiry = r->start + r->time_ticks;
  if (!r->group->disabled) {
    active_insert(r);
    compare_update(CompareReason::kArmed);
  } else {
    list_insert_sorted(r->group, r, r->group->first);
  }
  unlock();
  return TE_SUCCESS;
}

}  // namespace

timer_error_type timer_set_64(timer_type *timer, uint64_t time, uint64_t reload, uint32_t unit) {
  return arm(timer, time, reload, unit, false);
}

timer_error_type timer_set_wait_64(timer_type *timer, uint64_t time, uint32_t unit) {
  return arm(timer, time, 0, unit, true);
}

timer_error_type timer_set(timer_type *timer, uint32_t time, uint32_t reload, uint32_t unit) {
  if (unit == TIME_UNIT_TICK)
    return timer_set_64(timer, (uint64_t)time * TIMETICK_SCLK_DIVISOR,
                        (uint64_t)reload * TIMETICK_SCLK_DIVISOR, TIME_UNIT_TICK);
  return timer_set_64(timer, time, reload, unit);
}

timer_error_type timer_stop(timer_type *timer, uint32_t unit, uint64_t *rem_time) {
  if (!timer) ERR_FATAL_AT(kErrFile, 700, 0, 0, 0);
  lock();
  Service &s = svc();
  timer_internal_type *r = record_of(timer);
  timer_error_type result = TE_SUCCESS;
  uint64_t rem = 0;
  if (!r) {
    result = TE_TIMER_NOT_ACTIVE;
  } else if (!r->list) {
    result = TE_TIMER_NOT_ACTIVE;
  } else {
    rem = remaining_ticks(r);
    const bool was_active = r->list == &s.active;
    remove_from_list(r);
    free_record(r);
    if (was_active) compare_update(CompareReason::kStopped);
  }
  // A never-defined record keeps its UNDEFINED state.
  if (timer->state >= TIMER_STATE_DEFINED && timer->state <= TIMER_STATE_CLEARED)
    timer->state = TIMER_STATE_CLEARED;
  const bool undefined = timer->group == nullptr;
  unlock();
  if (undefined) {
    char name[kThreadNameChars + 1];
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                "[timer_clr] : timer_def was not called for timer %x, task %s",
                (unsigned)(uintptr_t)timer, current_thread_name(name, sizeof name));
  }
  if (result == TE_SUCCESS && rem_time) {
    uint64_t v = ticks_to_unit(rem, unit);
    *rem_time = (v == 0 && rem > 0) ? 1 : v;
  }
  return result;
}

uint64_t timer_clr_64(timer_type *timer, uint32_t unit) {
  uint64_t rem = 0;
  timer_stop(timer, unit, &rem);
  return rem;
}

uint32_t timer_clr(timer_type *timer, uint32_t unit) {
  if (unit != TIME_UNIT_TICK) return (uint32_t)timer_clr_64(timer, unit);
  const uint64_t ticks = timer_clr_64(timer, TIME_UNIT_TICK);
  const uint64_t sclk = ticks / TIMETICK_SCLK_DIVISOR;
  return (uint32_t)((sclk == 0 && ticks > 0) ? 1 : sclk);
}

uint64_t timer_get_64(timer_type *timer, uint32_t unit) {
  if (!timer) ERR_FATAL_AT(kErrFile, 760, 0, 0, 0);
  lock();
  timer_internal_type *r = record_of(timer);
  uint64_t rem = 0;
  const bool running = r && r->list;
  if (running) {
    rem = remaining_ticks(r);
    if (rem == 0) rem = 1;
  }
  unlock();
  if (!running) return 0;
  const uint64_t v = ticks_to_unit(rem, unit);
  return v ? v : 1;
}

uint32_t timer_get(timer_type *timer, uint32_t unit) {
  if (unit != TIME_UNIT_TICK) return (uint32_t)timer_get_64(timer, unit);
  const uint64_t ticks = timer_get_64(timer, TIME_UNIT_TICK);
  const uint64_t sclk = ticks / TIMETICK_SCLK_DIVISOR;
  return (uint32_t)((sclk == 0 && ticks > 0) ? 1 : sclk);
}

uint64_t timer_get_expiry(timer_type *timer) {
  if (!timer) return 0;
  lock();
  timer_internal_type *r = record_of(timer);
  const uint64_t e = (r && r->list) ? r->expiry : 0;
  unlock();
  return e;
}

uint32_t timer_records_peek(void) { return __atomic_load_n(&svc().in_use, __ATOMIC_RELAXED); }

uint32_t timer_records_in_use(void) {
  ensure_init();
  lock();
  const uint32_t n = svc().in_use;
  unlock();
  return n;
}

timer_error_type timer_undef(timer_type *timer) {
  if (!timer) return TE_INVALID_PARAMETERS;
  const timer_error_type r = timer_stop(timer, TIME_UNIT_TICK, nullptr);
  lock();
  std::memset(timer, 0, sizeof *timer);
  timer->handle = TIMER_NO_HANDLE;
  timer->state = TIMER_STATE_UNDEFINED;
  unlock();
  return r;
}

void timer_group_set_deferrable(timer_group_type *group, int flag) {
  if (!group) return;
  if ((group == &timer_default_group && !flag) || (group == &timer_non_defer_group && flag))
    return;
  lock();
  group->deferrable = flag ? 1 : 0;
  recompute_first_non_defer();
  unlock();
}

void timer_group_disable(timer_group_type *group) {
  if (!group) ERR_FATAL_AT(kErrFile, 900, 0, 0, 0);
  lock();
  Service &s = svc();
  if (!group->disabled) {
    group->disabled = 1;
    timer_internal_type *r = s.active.first;
    while (r) {
      timer_internal_type *next = r->next;
      if (r->group == group) {
        active_remove(r);
        list_append(group, r);
      }
      r = next;
    }
    compare_update(CompareReason::kGroupDisabled);
  }
  recompute_first_non_defer();
  unlock();
}

void timer_group_enable(timer_group_type *group) {
  if (!group) ERR_FATAL_AT(kErrFile, 940, 0, 0, 0);
  lock();
  Service &s = svc();
  if (group->disabled) {
    const uint64_t t = now();
    timer_internal_type *split = group->first;
    while (split && split->expiry < t) split = split->next;
    // Records that came due while the group was disabled move as one block
    // to the head of the active list, in group order: they expire at the
    // next pass, before everything else.
    timer_internal_type *block_first = (split == group->first) ? nullptr : group->first;
    timer_internal_type *block_last = split ? split->prev : group->last;
    // The rest go in one by one.
    for (timer_internal_type *r = split; r;) {
      timer_internal_type *next = r->next;
      r->next = r->prev = nullptr;
      r->list = nullptr;
      active_insert(r);
      r = next;
    }
    if (block_first) {
      uint32_t n = 0;
      for (timer_internal_type *r = block_first;; r = r->next) {
        r->list = &s.active;
        r->bin = nullptr;
        n++;
        if (r == block_last) break;
      }
      block_first->prev = nullptr;
      block_last->next = s.active.first;
      if (s.active.first) s.active.first->prev = block_last; else s.active.last = block_last;
      s.active.first = block_first;
      s.active_count += n;
    }
    group->first = group->last = nullptr;
    group->disabled = 0;
    recompute_first_non_defer();
    compare_update(CompareReason::kGroupEnabled);
  }
  unlock();
}

uint64_t timer_defer_match(void) {
  lock();
  const uint64_t r = defer_locked();
  unlock();
  return r;
}

int timer_defer_match_nowait(uint64_t *ticks) {
  ensure_init();
  if (zelt_pimutex_lock_timed(&svc().mutex, 0) != 0) return 0;
  const uint64_t r = defer_locked();
  unlock();
  if (ticks) *ticks = r;
  return 1;
}

uint32_t timer_defer_match_sclk(void) {
  return (uint32_t)(timer_defer_match() / TIMETICK_SCLK_DIVISOR);
}

void timer_undefer_match(void) {
  lock();
  Service &s = svc();
  if (--s.defer_count < 0) ERR_FATAL_AT(kErrFile, 1040, (uint32_t)s.defer_count, 0, 0);
  s.defer_history.add({now(), s.defer_count});
  bool request_clock = false;
  if (s.defer_count == 0) {
    const uint64_t t = now();
    timer_internal_type *e = earliest();
    uint64_t v = e ? e->expiry : TIMER_MAX_EXPIRY;
    if (v < t) v = t;
    compare_program(v, t, true, CompareReason::kUndefer, e ? e->index : TIMER_NO_HANDLE);
    s.awake = 1;
    work_tracking_start();
    request_clock = s.clk_client != nullptr;
  }
  unlock();
  if (request_clock) clk_request_from_idle();
}

namespace {
// A free sleep slot for the calling thread, its signal object created. No
// slot left means every engine record is held by a sleep: the fault of a
// record exhausted.
SleepSlot &sleep_slot_take() {
  lock();
  SleepSlot *slot = nullptr;
  for (SleepSlot &c : g_sleeps) {
    if (!c.in_use) {
      slot = &c;
      break;
    }
  }
  if (!slot) ERR_FATAL_AT(kErrFile, 340, g_svc.in_use, 0, 0);
  slot->in_use = true;
  slot->orphaned = false;
  slot->owner = rtos_thread_identify();
  zelt_signal_init(&slot->sig);
  unlock();
  return *slot;
}

void sleep_slot_give(SleepSlot &slot) {
  lock();
  zelt_signal_destroy(&slot.sig);
  slot = SleepSlot{};
  unlock();
}
}  // namespace

void timer_sleep(uint64_t time, uint32_t unit, int non_deferrable) {
  SleepSlot &slot = sleep_slot_take();
  timer_type t{};
  // The expiry sets the sleeper's bit from the timer task itself. Through a
  // callback it would wait in the slave task's queue behind every callback
  // posted before it: after a deep sleep, those of the deferrable timers
  // that came due meanwhile, which the wake-up expires first (the CPU
  // scaling sample among them, with its clock change), so a precise sleep
  // ended milliseconds late.
  timer_def_osal(&t, non_deferrable == 1 ? &timer_non_defer_group : &timer_default_group,
                 TIMER_NOTIFY_SIGNAL, &slot.sig, kSleepSignalBit);
  timer_set_wait_64(&t, time, unit);
  char name[kThreadNameChars + 1];
  current_thread_name(name, sizeof name);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW,
              "TIMER_SLEEP: Entering timer_sleep, taskname = %s; timeout=%d; unit=%d", name,
              (int)time, (int)unit);
  // An expiry of the slot's earlier owner, notified just after that owner
  // was ended, may still set the bit: the sleep ends once its own timer is
  // no longer armed.
  do {
    zelt_signal_wait(&slot.sig, kSleepSignalBit, ZELT_SIGNAL_ANY);
    zelt_signal_clear(&slot.sig, kSleepSignalBit);
  } while (timer_get_64(&t, TIME_UNIT_TICK) != 0);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW,
              "TIMER_SLEEP: Exiting from timer_sleep, taskname = %s; timeout=%d; unit=%d", name,
              (int)time, (int)unit);
  // The timer lives on this stack: make sure nothing of it stays armed.
  timer_undef(&t);
  sleep_slot_give(slot);
}

void time_sleep_ms(uint32_t ms) { timer_sleep(ms, TIME_UNIT_MSEC, 1); }

int timer_psm_sleep_ms(uint32_t ms) {
  timer_sleep(ms, TIME_UNIT_MSEC, 1);
  return 0;
}

int timer_psm_undef(timer_type *timer) {
  timer_undef(timer);
  return 0;
}

int timer_psm_restart_ms(timer_type *timer, uint32_t ms) {
  timer_clr(timer, TIME_UNIT_MSEC);
  timer_set(timer, ms, 0, TIME_UNIT_MSEC);
  return 0;
}

int timer_psm_def_and_set_ms(timer_type *timer, timer_t1_cb_type cb, timer_cb_data_type data,
                             uint32_t ms) {
  timer_def_osal(timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE,
                 reinterpret_cast<void *>(cb), data);
  timer_set(timer, ms, 0, TIME_UNIT_MSEC);
  return 0;
}

int timer_psm_stop(timer_type *timer) {
  timer_clr(timer, TIME_UNIT_MSEC);
  return 0;
}

void timer_set_module_hook(timer_module_hook_type hook) {
  lock();
  svc().module_hook = hook;
  unlock();
}

}  // extern "C"
