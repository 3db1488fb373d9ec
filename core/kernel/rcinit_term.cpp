// Termination of the start-up groups at shutdown (7 down to 0), its
// settings, and the per-task bookkeeping tables of start-up and
// termination.
//
// For each group the termination signals "rci:term:<g>", counts the
// acknowledgements on "rci:trmack" until every registrant of that event has
// answered or the group's time limit expires, then runs the group's
// termination callbacks ("rci:tfcb:<g>") with the time that was left. A
// bailout timer bounds the whole termination. Both timers and the
// acknowledgements notify one local signal object of the RCINIT thread; the
// timers are the timer service's when the image installed its operations
// (rcinit_term_timers_set), else the kernel's own.
//
// The termination table learns its tasks through observers on the
// termination events: a task that registers on "rci:term:<g>" gets a slot
// of group g, and its signal of "rci:trmack" sets the slot's handshake flag,
// so a group-limit expiry can name the task that did not answer.
//
// The bookkeeping tables have one mutex each, taken after (never while
// holding) an event's mutex.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "rcevt.h"
#include "rcevt_internal.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_lock.h"
#include "rcinit_timer.h"
#include "zelt_boot.h"
#include "zelt.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kAckBit = 1u << 16;
constexpr uint32_t kGroupTimerBit = 1u << 17;
constexpr uint32_t kBailoutBit = 1u << 18;
constexpr uint32_t kLatencyStepMs = 500;
constexpr const char *kSourceTerm = "rcinit_zelt_term";
constexpr uint16_t kFatalBailoutLine = 507;
constexpr const char *kAckEvent = "rci:trmack";

constexpr const char *kTermEvents[RCINIT_GROUP_MAX] = {
    "rci:term:0", "rci:term:1", "rci:term:2", "rci:term:3",
    "rci:term:4", "rci:term:5", "rci:term:6", "rci:term:7"};
constexpr const char *kTermfnEvents[RCINIT_GROUP_MAX] = {
    "rci:tfcb:0", "rci:tfcb:1", "rci:tfcb:2", "rci:tfcb:3",
    "rci:tfcb:4", "rci:tfcb:5", "rci:tfcb:6", "rci:tfcb:7"};

#define RCINIT_MSG(...) ZELT_MSG(MSG_SSID_TMS, MSG_LEGACY_HIGH, __VA_ARGS__)

// ---- settings ("tms_rcinit") ----------------------------------------------
struct Settings {
  uint32_t err_fatal_enable = 0;
  uint32_t latency_enable = 0;
  uint32_t timeout_ms = RCINIT_TERM_TIMEOUT_DEFAULT_MS;
  uint32_t group_ms[RCINIT_GROUP_MAX] = {
      RCINIT_TERM_TIMEOUT_GROUP_0_MS,   RCINIT_TERM_TIMEOUT_GROUP_MID_MS,
      RCINIT_TERM_TIMEOUT_GROUP_MID_MS, RCINIT_TERM_TIMEOUT_GROUP_MID_MS,
      RCINIT_TERM_TIMEOUT_GROUP_MID_MS, RCINIT_TERM_TIMEOUT_GROUP_MID_MS,
      RCINIT_TERM_TIMEOUT_GROUP_MID_MS, RCINIT_TERM_TIMEOUT_GROUP_7_MS};
};
Settings g_settings;
constexpr const char *kSettingsEntry = "tms_rcinit";
rcinit_devcfg_fn g_devcfg;

uint32_t exchange(uint32_t &field, uint32_t value) {
  uint32_t old = field;
  field = value;
  return old;
}

// ---- bookkeeping tables -----------------------------------------------------
struct BookTable {
  zelt_mutex_t mutex;
  rcinit_book_slot slots[kRcinitBookSlots];
};
BookTable g_books[2];
volatile bool g_books_ready;

using Lock = rcinit_guard;

void clear_slots(BookTable &b) {
  for (auto &s : b.slots) {
    s = rcinit_book_slot{};
    s.group = RCINIT_GROUP_NONE;
  }
}

BookTable &book(rcinit_book_table t) {
  rcinit_once(g_books_ready, [] {
    for (auto &b : g_books) {
      zelt_pimutex_init(&b.mutex);
      clear_slots(b);
    }
  });
  return g_books[t == rcinit_book_table::startup ? 0 : 1];
}

bool same_name(const rcinit_book_slot &s, const char *name) {
  return std::strncmp(s.name, name, kRcinitBookNameBytes) == 0;
}

// ---- termination events -------------------------------------------------------
RCEVT_HANDLE g_term_handles[RCINIT_GROUP_MAX];
RCEVT_HANDLE g_ack_handle;
bool g_term_ready;

// The books, the termination's events (kernel mutexes and event records of
// that run) and the settings are one boot's: each boot starts from the
// built-in settings and reads the device configuration over them. The hooks
// stay.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_settings = Settings{};
  for (auto &b : g_books) b = BookTable{};
  g_books_ready = false;
  for (auto &h : g_term_handles) h = nullptr;
  g_ack_handle = nullptr;
  g_term_ready = false;
});

uintptr_t self_thread() { return reinterpret_cast<uintptr_t>(zelt_thread_get_id()); }

void caller_name(char out[kRcinitBookNameBytes + 1]) {
  if (RCINIT_INFO d = rcinit_self()) {
    std::snprintf(out, kRcinitBookNameBytes + 1, "%s", d->name);
    return;
  }
  rcinit_thread_name(out);
}

void on_term_event(RCEVT_HANDLE h, rcevt_observed what) {
  if (what != rcevt_observed::registered) return;
  for (uint32_t g = 0; g < RCINIT_GROUP_MAX; g++) {
    if (g_term_handles[g] != h) continue;
    char name[kRcinitBookNameBytes + 1];
    caller_name(name);
    rcinit_book_add(rcinit_book_table::termination, name, g, self_thread());
    return;
  }
}

void on_ack(RCEVT_HANDLE, rcevt_observed what) {
  if (what != rcevt_observed::signalled) return;
  rcinit_book_handshake(rcinit_book_table::termination, self_thread(), rcinit_seq().group);
}

// ---- the termination --------------------------------------------------------------
const rcinit_term_timer_ops *g_term_timers;

// A termination timer: on the timer service when it has taken them over,
// else on the kernel's own timers. Both are non-deferrable: the
// termination's limits hold while the core would sleep.
struct TermTimer {
  const rcinit_term_timer_ops *ops;
  alignas(16) unsigned char service[RCINIT_TERM_TIMER_BYTES];
  rcinit_timer kernel;

  void define(zelt_signal_t *sig, uint32_t mask) {
    ops = g_term_timers;
    if (ops && ops->define(service, sig, mask) == 0) return;
    ops = nullptr;
    rcinit_timer_define_signal(&kernel, sig, mask, true);
  }
  void arm_ms(uint32_t ms) { ops ? ops->arm_ms(service, ms) : rcinit_timer_arm_ms(&kernel, ms); }
  uint32_t stop_ms() { return ops ? ops->stop_ms(service) : rcinit_timer_stop_ms(&kernel); }
  void undefine() { ops ? ops->undefine(service) : rcinit_timer_undefine(&kernel); }
};

struct Term {
  zelt_signal_t sig;
  TermTimer group_timer;
  TermTimer bailout_timer;
  rcevt_sigex_zelt ack;
};

void set_progress(uint32_t group, uint32_t state) {
  rcinit_seq().group = group;
  rcinit_seq().state = state;
}

void teardown(Term &t) {
  rcevt_unregister_sigex_handle(g_ack_handle, RCEVT_SIGEX_TYPE_SIGZELT, &t.ack);
  t.group_timer.stop_ms();
  t.bailout_timer.stop_ms();
  t.group_timer.undefine();
  t.bailout_timer.undefine();
  zelt_signal_destroy(&t.sig);
}

// Runs group 0's callbacks and ends the termination; the groups not yet
// reached are skipped.
void bailout(Term &t, uint32_t waiting_group) {
  t.bailout_timer.stop_ms();
  set_progress(0, RCINIT_STATE_TERM_CALLBACKS);
  RCINIT_MSG("bailout timer termfn processing group %x", 0u);
  rcevt_unregister_sigex_handle(g_ack_handle, RCEVT_SIGEX_TYPE_SIGZELT, &t.ack);
  t.group_timer.stop_ms();
  rcecb_timeout limit{g_settings.group_ms[0]};
  rcecb_signal_name(kTermfnEvents[0], &limit);
  set_progress(RCINIT_GROUP_NONE, RCINIT_STATE_ALL_DONE);
  if (g_settings.err_fatal_enable) ZELT_FATAL_AT(kSourceTerm, kFatalBailoutLine, waiting_group, 0, 0);
  RCINIT_MSG("bailout timer expire group %x", waiting_group);
  teardown(t);
}

// One group; false when the bailout ended the termination.
bool terminate_group(Term &t, uint32_t g) {
  set_progress(g, RCINIT_STATE_TERM_NOTIFIED);
  const uint32_t limit_ms = g_settings.group_ms[g];
  if (limit_ms) {
    RCINIT_MSG("group timer set %d group %x", limit_ms, g);
    zelt_signal_clear(&t.sig, kGroupTimerBit);
    t.group_timer.arm_ms(limit_ms);
  }
  const uint32_t registrants = rcevt_getregistrants_handle(g_term_handles[g]);
  RCINIT_MSG("terminate begin registrants %d group %x", registrants, g);
  const uint32_t acks_before = rcevt_getcount_handle(g_ack_handle);
  rcevt_register_sigex_handle(g_ack_handle, RCEVT_SIGEX_TYPE_SIGZELT, &t.ack);
  zelt_signal_clear(&t.sig, kAckBit);
  rcevt_signal_handle(g_term_handles[g]);

  if (registrants > 0) {
    rcinit_seq().state = RCINIT_STATE_TERM_WAITING;
    for (;;) {
      uint32_t bits = zelt_signal_wait(&t.sig, kAckBit | kGroupTimerBit | kBailoutBit,
                                       ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      if (bits & kBailoutBit) {
        bailout(t, g);
        return false;
      }
      if (bits & kGroupTimerBit) {
        t.group_timer.stop_ms();
        char missing[kRcinitBookNameBytes + 1];
        rcinit_book_first_missing(rcinit_book_table::termination, g, missing);
        RCINIT_MSG("group timer expire missing handshake group %x task_hash %x task_name %s", g, 0u,
                   missing);
        break;
      }
      if (bits & kAckBit) {
        uint32_t acks = rcevt_getcount_handle(g_ack_handle) - acks_before;
        RCINIT_MSG("handshake count %d/%d group %x", acks, registrants, g);
        if (acks >= registrants) break;
      }
    }
  }

  rcinit_seq().state = RCINIT_STATE_TERM_CALLBACKS;
  rcevt_unregister_sigex_handle(g_ack_handle, RCEVT_SIGEX_TYPE_SIGZELT, &t.ack);
  const uint32_t left_ms = t.group_timer.stop_ms();
  zelt_signal_clear(&t.sig, kAckBit | kGroupTimerBit);
  const uint32_t callbacks = rcecb_getcontexts_name(kTermfnEvents[g]);
  RCINIT_MSG("termfn processing registrants %d group %x remaining group timeout %d", callbacks, g,
             left_ms);
  // No time left (limit disabled or expired) runs the callbacks without a
  // limit instead of failing them at once.
  rcecb_timeout limit{left_ms};
  rcecb_signal_name(kTermfnEvents[g], &limit);
  RCINIT_MSG("terminate end group %x", g);
  return true;
}

void latency_idle(Term &t) {
  RCINIT_MSG("ARTIFICIAL LATENCY BEG -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG");
  for (;;) {
    zelt_signal_clear(&t.sig, kGroupTimerBit);
    t.group_timer.arm_ms(kLatencyStepMs);
    uint32_t bits =
        zelt_signal_wait(&t.sig, kGroupTimerBit | kBailoutBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (bits & kBailoutBit) break;
    RCINIT_MSG("ARTIFICIAL LATENCY ACTIVE -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG");
  }
  RCINIT_MSG("ARTIFICIAL LATENCY END -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG");
}

}  // namespace

// ---- bookkeeping -------------------------------------------------------------------

void rcinit_book_reset() {
  for (rcinit_book_table t : {rcinit_book_table::startup, rcinit_book_table::termination}) {
    BookTable &b = book(t);
    Lock l(&b.mutex);
    clear_slots(b);
  }
}

void rcinit_book_add(rcinit_book_table t, const char *name, uint32_t group, uintptr_t thread) {
  if (!name) name = "";
  BookTable &b = book(t);
  Lock l(&b.mutex);
  rcinit_book_slot *slot = nullptr;
  for (auto &s : b.slots)
    if (s.group == group && same_name(s, name)) {
      slot = &s;
      break;
    }
  if (!slot)
    for (auto &s : b.slots)
      if (s.group == RCINIT_GROUP_NONE) {
        slot = &s;
        break;
      }
  if (!slot) return;  // full: nothing recorded
  slot->group = static_cast<uint8_t>(group);
  std::strncpy(slot->name, name, kRcinitBookNameBytes);
  slot->thread = thread;
}

rcinit_book_mark rcinit_book_handshake(rcinit_book_table t, uintptr_t thread, uint32_t group) {
  BookTable &b = book(t);
  Lock l(&b.mutex);
  for (auto &s : b.slots) {
    if (s.group == RCINIT_GROUP_NONE || s.thread != thread) continue;
    if (s.group != group) {
      s.foreign++;
      return rcinit_book_mark::foreign;
    }
    if (s.handshake) {
      s.repeats++;
      return rcinit_book_mark::repeat;
    }
    s.handshake = 1;
    return rcinit_book_mark::first;
  }
  return rcinit_book_mark::not_found;
}

bool rcinit_book_slot_get(rcinit_book_table t, uint32_t index, rcinit_book_slot *out) {
  if (index >= kRcinitBookSlots || !out) return false;
  BookTable &b = book(t);
  Lock l(&b.mutex);
  *out = b.slots[index];
  return true;
}

void rcinit_book_first_missing(rcinit_book_table t, uint32_t group,
                               char out[kRcinitBookNameBytes + 1]) {
  out[0] = 0;
  BookTable &b = book(t);
  Lock l(&b.mutex);
  for (auto &s : b.slots)
    if (s.group == group && !s.handshake) {
      std::memcpy(out, s.name, kRcinitBookNameBytes);
      out[kRcinitBookNameBytes] = 0;
      return;
    }
}

// ---- set-up ----------------------------------------------------------------------------

void rcinit_term_settings_read() {
  const rcinit_devcfg_fn read = g_devcfg;
  if (!read) return;  // no device configuration: defaults and what the setters stored
  auto take = [read](const char *property, uint32_t &field) {
    uint32_t v = 0;
    if (read(kSettingsEntry, property, &v) == 1) field = v;
  };
  take("rcinit_term_err_fatal_enable", g_settings.err_fatal_enable);
  take("rcinit_term_latency_enable", g_settings.latency_enable);
  take("rcinit_term_timeout", g_settings.timeout_ms);
  char name[sizeof "rcinit_term_timeout_group_7"];
  for (uint32_t g = 0; g < RCINIT_GROUP_MAX; g++) {
    std::snprintf(name, sizeof name, "rcinit_term_timeout_group_%u", static_cast<unsigned>(g));
    take(name, g_settings.group_ms[g]);
  }
}

void rcinit_term_init() {
  if (g_term_ready) return;
  for (uint32_t g = 0; g < RCINIT_GROUP_MAX; g++) {
    g_term_handles[g] = rcevt_create_name(kTermEvents[g]);
    rcevt_observer_set(g_term_handles[g], on_term_event);
    rcecb_create_name(kTermfnEvents[g]);
  }
  g_ack_handle = rcevt_create_name(kAckEvent);
  rcevt_observer_set(g_ack_handle, on_ack);
  g_term_ready = true;
}

extern "C" {

void rcinit_devcfg_reader_set(rcinit_devcfg_fn fn) { g_devcfg = fn; }
void rcinit_term_timers_set(const rcinit_term_timer_ops *ops) { g_term_timers = ops; }

uint32_t rcinit_term_err_fatal_enable_set(uint32_t enable) {
  return exchange(g_settings.err_fatal_enable, enable);
}
uint32_t rcinit_term_latency_enable_set(uint32_t enable) {
  return exchange(g_settings.latency_enable, enable);
}
uint32_t rcinit_term_timeout_set(uint32_t ms) { return exchange(g_settings.timeout_ms, ms); }
uint32_t rcinit_term_timeout_group_set(uint32_t group, uint32_t ms) {
  if (group >= RCINIT_GROUP_MAX) return 0;
  return exchange(g_settings.group_ms[group], ms);
}

void rcinit_register_termfn_group(uint32_t group, void (*fn)(void)) {
  if (group >= RCINIT_GROUP_MAX) return;
  RCECB_HANDLE h = rcecb_register_name(kTermfnEvents[group], fn);
  if (RCINIT_INFO d = rcinit_self()) {
    if (h)
      RCINIT_MSG("register termfn group %x task_hash %x task_name %s", group, d->hash, d->name);
    return;
  }
  char name[kRcinitBookNameBytes + 1];
  rcinit_thread_name(name);
  RCINIT_MSG("register termfn not started from rcinit framework group %x task_hash %x task_name %s",
             group, 0u, name);
}

void rcinit_term(void) {
  rcinit_term_init();
  RCINIT_MSG("termination begins %x", 0u);
  Term t{};
  zelt_signal_init(&t.sig);
  t.ack = rcevt_sigex_zelt{&t.sig, kAckBit};
  t.group_timer.define(&t.sig, kGroupTimerBit);
  t.bailout_timer.define(&t.sig, kBailoutBit);
  if (g_settings.timeout_ms) {
    RCINIT_MSG("bailout timer set %d", g_settings.timeout_ms);
    zelt_signal_clear(&t.sig, kBailoutBit);
    t.bailout_timer.arm_ms(g_settings.timeout_ms);
  }
  for (int g = RCINIT_GROUP_7; g >= 0; g--) {
    if (!terminate_group(t, static_cast<uint32_t>(g))) {
      RCINIT_MSG("termination ends %x", 0u);
      return;
    }
  }
  set_progress(RCINIT_GROUP_NONE, RCINIT_STATE_ALL_DONE);
  if (g_settings.latency_enable && g_settings.timeout_ms) latency_idle(t);
  teardown(t);
  RCINIT_MSG("termination ends %x", 0u);
}

}  // extern "C"
