// Start-up sequencer: the RCINIT thread, its worker, the group walk and the
// handshake of the tasks it starts.
//
// For each group 0..7 the init functions run one after another in the
// worker thread (RCINIT blocks meanwhile); then the group's tasks are
// created in list order, each through the start-up trampoline, which keeps
// the task's descriptor in a thread-local key. A task's handshake signals
// "rci:define" and waits for the next count of "rci:defack"; RCINIT signals
// "rci:defack" once the define count shows every task of the group, so the
// tasks of one group are released together.
//
// The sequencer record is written only by RCINIT and the worker; the event
// counts are guarded by the events' own mutexes. Lookups take no lock: the
// tables are constant.
#include <cstring>

#include "rcevt.h"
#include "rcevt_internal.h"
#include "rcinit.h"
#include "rcinit_hash.h"
#include "rcinit_internal.h"
#include "rcinit_lock.h"
#include "rcinit_tables.h"
#include "zelt_boot.h"
#include "zelt.h"
#include "zelt_report.h"

namespace {

constexpr uint32_t kWorkerRun = 1u << 0;   // RCINIT -> worker: run the group list
constexpr uint32_t kWorkerDone = 1u << 1;  // worker -> RCINIT: list done
constexpr uint32_t kSpawnHandshake = 1u << 2;
constexpr uint32_t kShutdownMask = 1u << 0;

constexpr uint32_t kPolicyCount = 2;  // "default" and the null pair
constexpr const char *kSourceInit = "rcinit_init";
constexpr const char *kSourceZelt = "rcinit_zelt";
constexpr const char *kWorkerName = "rcinit_worker";
constexpr const char *kRcinitName = "rcinit";
constexpr const char *kDefaultPolicy = "default";

// The tables of a sequencer that has no image: no entry, and the "default"
// policy with eight empty groups.
const rcinit_info_t *const kNoEntries[] = {nullptr};
const rcinit_policy kNoPolicy = {{kNoEntries, kNoEntries, kNoEntries, kNoEntries, kNoEntries,
                                  kNoEntries, kNoEntries, kNoEntries}};
const rcinit_lookup_slot kNoLookup[] = {{nullptr, nullptr}};
const rcinit_policy_slot kNoPolicies[] = {{kDefaultPolicy, &kNoPolicy}, {nullptr, nullptr}};
const rcinit_tables kNoTables = {kNoLookup, 1, kNoPolicies, kPolicyCount};

rcinit_sequencer g_seq = {};
const rcinit_tables *g_image_tables = &kNoTables;
const rcinit_tables *g_tables = &kNoTables;

zelt_signal_t g_global_signal;
volatile bool g_global_ready;

// The sequencer's walk belongs to one boot (its worker thread, signals and
// event handles are that kernel run's); the tables and hooks installed
// before the boot stay.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_seq = rcinit_sequencer{};
  g_global_signal = zelt_signal_t{};
  g_global_ready = false;
});

// Installed before the kernel starts, read only afterwards.
rcinit_trace_fn g_trace;
rcinit_hw_config_fn g_hw_config;

void trace(uint32_t event, uint32_t nargs = 0, uint32_t a0 = 0, uint32_t a1 = 0) {
  if (g_trace) g_trace(event, nargs, a0, a1);
}

uint32_t low32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

#define RCINIT_MSG(...) ZELT_MSG(MSG_SSID_TMS, MSG_LEGACY_HIGH, __VA_ARGS__)

template <typename Slot>
const Slot *search(const Slot *slots, uint32_t count, const char *name) {
  if (!slots || !name || count < 2) return nullptr;
  int lo = 0, hi = static_cast<int>(count) - 2;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int c = rcinit_name_compare(slots[mid].name, name);
    if (c == 0) return &slots[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

const rcinit_policy *lookup_policy(const char *name, uint32_t *index) {
  const rcinit_policy_slot *s = search(g_tables->policies, g_tables->policy_count, name);
  if (!s) return nullptr;
  if (index) *index = static_cast<uint32_t>(s - g_tables->policies);
  return s->policy;
}

const rcinit_policy *current_policy() {
  return g_seq.policy ? g_seq.policy : lookup_policy(kDefaultPolicy, nullptr);
}

bool is_rcinit(const rcinit_info_t *e) { return rcinit_name_compare(e->name, kRcinitName) == 0; }

bool is_initfn(const rcinit_info_t *e) {
  return e->type == RCINIT_TASK_INITFN && e->entry.init && e->prio == RCINIT_NULL_PRIO &&
         e->stksz == 0 && !e->handle && !is_rcinit(e);
}

bool is_startable_task(const rcinit_info_t *e) {
  return e->type == RCINIT_TASK_ZELT && e->entry.task && e->stksz && e->handle &&
         e->handle->entry != RCINIT_ENTRY_NONE && e->prio != RCINIT_NULL_PRIO && !is_rcinit(e);
}

uint32_t group_of(const rcinit_info_t *e) { return rcinit_lookup_group(e->name); }

// First code of every started task.
void trampoline(void *arg) {
  const auto *desc = static_cast<const rcinit_info_t *>(arg);
  if (!desc || !desc->handle) {
    RCINIT_MSG("task exit group %x no context", g_seq.group);
    return;
  }
  if (g_seq.tls_ready) zelt_tls_set_specific(g_seq.tls_key, const_cast<rcinit_info_t *>(desc));
  uintptr_t entry = desc->handle->entry;
  if (entry == 0 || entry == RCINIT_ENTRY_NONE) return;
  uint32_t group = group_of(desc);
  rcinit_book_add(rcinit_book_table::startup, desc->name, group,
                  reinterpret_cast<uintptr_t>(zelt_thread_get_id()));
  RCINIT_MSG("task begins group %x task_hash %x task_name %s", group, desc->hash, desc->name);
  reinterpret_cast<rcinit_task_t>(entry)(0);
  RCINIT_MSG("task exception restart group %x task_hash %x task_name %s", group, desc->hash,
             desc->name);
  RCINIT_MSG("task exception end group %x task_hash %x task_name %s", group, desc->hash,
             desc->name);
  RCINIT_MSG("task exit group %x task_hash %x task_name %s", group, desc->hash, desc->name);
}

// Creates the thread of a task entry with main; false when the kernel layer
// refused (the task is then not counted, so the group does not wait for it).
bool start_task(const rcinit_info_t *desc, rcinit_task_t main) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, desc->name);
  zelt_thread_attr_set_stack_size(&a, desc->stksz);
  zelt_thread_attr_set_priority(&a, static_cast<uint16_t>(desc->prio));
  // Stored first: a task more urgent than RCINIT runs inside the create.
  desc->handle->entry = reinterpret_cast<uintptr_t>(main);
  int rc = zelt_thread_create(&desc->handle->thread, &a, trampoline,
                              const_cast<rcinit_info_t *>(desc));
  if (rc != ZELT_EOK) {
    desc->handle->entry = 0;
    RCINIT_MSG("task create failed %d group %x task_hash %x task_name %s", rc, g_seq.group,
               desc->hash, desc->name);
    return false;
  }
  return true;
}

void run_initfns(rcinit_group_list list) {
  for (; list && *list; ++list) {
    const rcinit_info_t *e = *list;
    if (!is_initfn(e)) continue;
    g_seq.current = e;
    const uint32_t fn = low32(reinterpret_cast<const void *>(e->entry.init));
    trace(RCINIT_TRACE_INITFN_ENTER, 2, g_seq.group, fn);
    RCINIT_MSG("function enter group %x func_hash %x func_name %s", g_seq.group, e->hash, e->name);
    e->entry.init();
    trace(RCINIT_TRACE_INITFN_EXIT, 2, g_seq.group, fn);
    RCINIT_MSG("function exit group %x func_hash %x func_name %s", g_seq.group, e->hash, e->name);
    g_seq.current = nullptr;
  }
}

void worker_main(void *) {
  for (;;) {
    uint32_t bits = zelt_signal_wait(&g_seq.worker_signal, kWorkerRun, ZELT_SIGNAL_ANY);
    if (bits & kWorkerRun) {
      run_initfns(g_seq.group_list);
      zelt_signal_clear(&g_seq.worker_signal, kWorkerRun);
    }
    zelt_signal_set(&g_seq.worker_signal, kWorkerDone);
  }
}

// A policy selector (kind 1) of the group, called once per boot.
void policy_check(rcinit_group_list list) {
  if (g_seq.policy_switched) return;
  for (; list && *list; ++list) {
    const rcinit_info_t *e = *list;
    if (e->type != RCINIT_TASK_POLICYFN || !e->entry.policy || e->stksz || e->handle) continue;
    g_seq.policy_switched = true;
    uint32_t index = 0;
    const char *name = e->entry.policy(g_tables->policies);
    if (const rcinit_policy *p = name ? lookup_policy(name, &index) : nullptr) {
      g_seq.policy = p;
      g_seq.policy_index = index;
    }
    return;
  }
}

void walk_group(uint32_t g) {
  g_seq.group = g;
  trace(RCINIT_TRACE_GROUP_BEGIN + g);
  RCINIT_MSG("initialization begins group %x", g);
  g_seq.state = RCINIT_STATE_POLICY;
  policy_check(g_seq.policy->groups[g]);
  rcinit_group_list list = g_seq.policy->groups[g];
  // Stacks are allocated by the kernel layer per thread; nothing to size,
  // allocate or assign for this table.
  g_seq.state = RCINIT_STATE_STACK_SIZE;
  g_seq.state = RCINIT_STATE_STACK_ALLOC;
  g_seq.state = RCINIT_STATE_STACK_ASSIGN;

  g_seq.state = RCINIT_STATE_INITFN;
  bool any_initfn = false;
  for (rcinit_group_list p = list; p && *p; ++p) any_initfn |= is_initfn(*p);
  if (any_initfn) {
    g_seq.group_list = list;
    zelt_signal_set(&g_seq.worker_signal, kWorkerRun);
    zelt_signal_wait(&g_seq.worker_signal, kWorkerDone, ZELT_SIGNAL_ANY);
    zelt_signal_clear(&g_seq.worker_signal, kWorkerDone);
  }

  g_seq.state = RCINIT_STATE_TASKS;
  g_seq.define_at_group_start = rcevt_getcount_handle(g_seq.define);
  g_seq.tasks_started = 0;
  for (rcinit_group_list p = list; p && *p; ++p)
    if (is_startable_task(*p) && start_task(*p, (*p)->entry.task)) g_seq.tasks_started++;
  if (g_seq.tasks_started) {
    g_seq.state = RCINIT_STATE_HANDSHAKE;
    rcevt_wait_count_handle(g_seq.define, g_seq.define_at_group_start + g_seq.tasks_started);
    g_seq.state = RCINIT_STATE_RELEASE;
    rcevt_signal_handle(g_seq.defack);
  }
  g_seq.tasks_started = 0;
  g_seq.define_at_group_start = 0;
}

void global_signal_ready() {
  rcinit_once(g_global_ready, [] { zelt_signal_init(&g_global_signal); });
}

}  // namespace

rcinit_sequencer &rcinit_seq() { return g_seq; }

const rcinit_tables *rcinit_tables_current(void) { return g_tables; }
void rcinit_tables_select(const rcinit_tables *t) {
  g_tables = t ? t : g_image_tables;
  g_seq.policy = nullptr;
}
void rcinit_tables_set_image(const rcinit_tables *t) {
  const bool current_is_image = g_tables == g_image_tables;
  g_image_tables = t ? t : &kNoTables;
  if (current_is_image) rcinit_tables_select(nullptr);
}

RCINIT_INFO rcinit_self() {
  if (!g_seq.tls_ready || !zelt_thread_get_id()) return nullptr;
  return static_cast<RCINIT_INFO>(zelt_tls_get_specific(g_seq.tls_key));
}

void rcinit_thread_name(char out[kRcinitBookNameBytes + 1]) {
  char name[ZELT_THREAD_NAME_SIZE] = {};
  if (zelt_thread_get_name(name, sizeof name) <= 0) name[0] = 0;
  std::memcpy(out, name, kRcinitBookNameBytes);
  out[kRcinitBookNameBytes] = 0;
}

void rcinit_init() {
  uint32_t index = 0;
  const rcinit_policy *policy = lookup_policy(kDefaultPolicy, &index);
  if (!policy) ZELT_FATAL_AT(kSourceInit, 903, 0, 0, 0);
  if (!rcinit_lookup(kRcinitName)) ZELT_FATAL_AT(kSourceInit, 430, 0, 0, 0);

  rcinit_term_settings_read();
  rcevt_init();
  rcinit_book_reset();

  rcinit_term_init();
  g_seq.define = rcevt_create_name("rci:define");
  g_seq.defack = rcevt_create_name("rci:defack");
  if (!g_seq.define || !g_seq.defack) ZELT_FATAL_AT(kSourceInit, 885, 0, 0, 0);

  g_seq.policy = policy;
  g_seq.policy_index = index;
  g_seq.policy_switched = false;
  // Without the key no task could find its descriptor and hand-shake.
  if (zelt_tls_create_key(&g_seq.tls_key, nullptr) != ZELT_EOK)
    ZELT_FATAL_AT(kSourceInit, 860, 0, 0, 0);
  g_seq.tls_ready = true;

  zelt_signal_init(&g_seq.worker_signal);
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, kWorkerName);
  zelt_thread_attr_set_stack_size(&a, rcinit_lookup_stksz(kWorkerName));
  zelt_thread_attr_set_priority(&a, static_cast<uint16_t>(rcinit_lookup_prio(kWorkerName)));
  if (zelt_thread_create(&g_seq.worker, &a, worker_main, nullptr) != ZELT_EOK)
    ZELT_FATAL_AT(kSourceZelt, 203, 0, 0, 0);

  for (uint32_t g = 0; g < RCINIT_GROUP_MAX; g++) walk_group(g);
  g_seq.group = RCINIT_GROUP_NONE;
  g_seq.state = RCINIT_STATE_ALL_DONE;
  g_seq.all_groups_done = 1;
}

extern "C" {

RCINIT_INFO rcinit_lookup(const char *name) {
  const rcinit_lookup_slot *s = search(g_tables->lookup, g_tables->lookup_count, name);
  return s ? s->info : nullptr;
}

int16_t rcinit_lookup_prio(const char *name) {
  RCINIT_INFO e = rcinit_lookup(name);
  return e ? static_cast<int16_t>(e->prio) : 0;
}

uint32_t rcinit_lookup_stksz(const char *name) {
  RCINIT_INFO e = rcinit_lookup(name);
  return e ? e->stksz : 0;
}

uint32_t rcinit_lookup_group(const char *name) {
  const rcinit_policy *p = current_policy();
  if (!name || !p) return RCINIT_GROUP_NONE;
  for (uint32_t g = 0; g < RCINIT_GROUP_MAX; g++)
    for (rcinit_group_list l = p->groups[g]; l && *l; ++l)
      if (rcinit_name_compare((*l)->name, name) == 0) return g;
  return RCINIT_GROUP_NONE;
}

rcinit_tcb_t *rcinit_task_block(const char *name) {
  RCINIT_INFO e = rcinit_lookup(name);
  return e && e->type == RCINIT_TASK_ZELT ? e->handle : nullptr;
}

zelt_signal_t *rcinit_get_signal(void) {
  global_signal_ready();
  return &g_global_signal;
}

void rcinit_power_on_gate_set(void) { zelt_signal_set(rcinit_get_signal(), RCINIT_POWER_ON_GATE_BITS); }

void rcinit_trace_set(rcinit_trace_fn fn) { g_trace = fn; }
void rcinit_hw_config_reader_set(rcinit_hw_config_fn fn) { g_hw_config = fn; }

rcinit_status rcinit_status_get(void) {
  return rcinit_status{g_seq.group, g_seq.state, g_seq.all_groups_done};
}

void rcinit_main(void) {
  g_seq.state = RCINIT_STATE_STARTING;
  zelt_signal_t local;
  zelt_signal_init(&local);
  global_signal_ready();

  rcinit_init();

  rcevt_sigex_zelt shutdown{&local, kShutdownMask};
  rcevt_register_sigex_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGZELT, &shutdown);
  RCINIT_MSG("initialization ends, all groups started");
  rcecb_signal_name_timed("initgroups");
  rcevt_signal_name("initgroups");

  g_seq.state = RCINIT_STATE_RUNNING;
  zelt_signal_wait(&local, kShutdownMask, ZELT_SIGNAL_ANY);
  zelt_signal_clear(&local, kShutdownMask);
  rcevt_unregister_sigex_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGZELT, &shutdown);

  g_seq.state = RCINIT_STATE_TERMINATING;
  RCINIT_MSG("shutdown requested, groups terminate");
  rcevt_signal_name("termgroups");
  rcecb_signal_name_timed("termgroups");
  rcinit_term();
  rcevt_signal_name("ssr:ack");
  if (g_hw_config) (void)g_hw_config(1);

  g_seq.state = RCINIT_STATE_FINISHED;
  zelt_signal_destroy(&local);
}

void rcinit_handshake_startup(void) {
  RCINIT_INFO desc = rcinit_self();
  if (!desc) {
    char name[kRcinitBookNameBytes + 1];
    rcinit_thread_name(name);
    RCINIT_MSG("TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE group %x task_hash %x task_name %s",
               g_seq.group, rcinit_elf_hash(name), name);
    return;
  }
  const uintptr_t self = reinterpret_cast<uintptr_t>(zelt_thread_get_id());
  if (g_seq.group == RCINIT_GROUP_0 && g_seq.state == RCINIT_STATE_INITFN) {
    // Spawned by an init function of group 0: the spawner waits for us.
    rcinit_book_handshake(rcinit_book_table::startup, self, g_seq.group);
    trace(RCINIT_TRACE_HANDSHAKE, 2, g_seq.group, desc->hash);
    RCINIT_MSG("handshake group %x task_hash %x task_name %s", g_seq.group, desc->hash, desc->name);
    if (g_seq.spawn_ready) zelt_signal_set(&g_seq.spawn_signal, kSpawnHandshake);
    return;
  }
  uint32_t release = rcevt_getcount_handle(g_seq.defack) + 1;
  rcinit_book_mark m = rcinit_book_handshake(rcinit_book_table::startup, self, g_seq.group);
  if (m == rcinit_book_mark::repeat || m == rcinit_book_mark::foreign) {
    // Counting a second handshake into "rci:define" would release a later
    // group before all of its tasks are ready.
    RCINIT_MSG("handshake repeated group %x task_hash %x task_name %s", g_seq.group, desc->hash,
               desc->name);
    return;
  }
  trace(RCINIT_TRACE_HANDSHAKE, 2, g_seq.group, desc->hash);
  RCINIT_MSG("handshake group %x task_hash %x task_name %s", g_seq.group, desc->hash, desc->name);
  rcevt_signal_handle(g_seq.define);
  rcevt_wait_count_handle(g_seq.defack, release);
}

void rcinit_initfn_spawn_task(RCINIT_INFO desc, rcinit_task_t main) {
  if (!desc || !main || rcinit_lookup_group(desc->name) != RCINIT_GROUP_0 ||
      g_seq.group != RCINIT_GROUP_0 || g_seq.state != RCINIT_STATE_INITFN || desc->entry.task)
    ZELT_FATAL_AT(kSourceZelt, 398, 0, 0, 0);
  zelt_signal_init(&g_seq.spawn_signal);
  g_seq.spawn_ready = true;
  rcinit_tcb_t *tb = desc->handle;
  if (tb && tb->entry != RCINIT_ENTRY_NONE) {
    switch (desc->type) {
      case RCINIT_TASK_ZELT:
        // Wait only for a task that exists; a refused creation would
        // otherwise hold the worker for ever.
        if (start_task(desc, main))
          zelt_signal_wait(&g_seq.spawn_signal, kSpawnHandshake,
                           ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
        break;
      case 3:
        ZELT_FATAL_AT(kSourceZelt, 329, desc->type, 0, 0);
      case 4:
        ZELT_FATAL_AT(kSourceZelt, 342, desc->type, 0, 0);
      default:
        ZELT_FATAL_AT(kSourceZelt, 374, desc->type, 0, 0);
    }
  }
  g_seq.spawn_ready = false;
  zelt_signal_destroy(&g_seq.spawn_signal);
}

}  // extern "C"
