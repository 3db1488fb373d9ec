// The idle plugin "/sleep/idle/plugin" (which of the three idle behaviours
// the idle thread runs), the start-up holdoff, and the lookup-table solver
// with the list of CPU frequencies the sleep cycle has met.
//
// The plugin's update and driver run under the resource's lock; the entry
// word they select is read by the idle thread without one. The solver runs
// in the idle thread with interrupts disabled and takes no lock; the
// frequency list changes only under the solver lock, outside that window.
#include "CoreUtils.h"
#include "sleep_internal.h"

namespace {

// ---- idle plugin --------------------------------------------------------------

struct PluginAggregation {
  uint32_t required = 0;
  uint32_t latency_state = 0;
  uint32_t holdoff = 1;
  uint32_t min_mode_latency = 0xFFFFFFFFu;
  uint32_t latency_restriction = 0xFFFFFFFFu;
  uint32_t min_sleep_latency = 0xFFFFFFFFu;
};
PluginAggregation g_agg;

constexpr uint32_t kSlowClockToTicks = 586;  // 19.2 MHz / 32,768 Hz, rounded

npa_resource_state sleep_idle_plugin_update(npa_resource *r, npa_client *c) {
  if (!r || !c) sleep_fatal("sleep_idle_plugin", __LINE__);
  const uint32_t value = NPA_PENDING_REQUEST(c).state;
  switch (c->type) {
    case NPA_CLIENT_REQUIRED: g_agg.required = npa_max_plugin.update_fcn(r, c); break;
    case NPA_CLIENT_CUSTOM1: g_agg.min_mode_latency = value; break;
    case NPA_CLIENT_CUSTOM2: {
      const uint64_t t = (uint64_t)value * kSlowClockToTicks;
      g_agg.latency_restriction = t > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)t;
      break;
    }
    case NPA_CLIENT_CUSTOM3: g_agg.min_sleep_latency = value; break;
    case NPA_CLIENT_CUSTOM4:
      if (value == 0) {
        if (g_agg.holdoff) g_agg.holdoff--;
      } else {
        g_agg.holdoff++;
      }
      break;
    default: break;
  }
  const uint32_t latency_state =
      (g_agg.latency_restriction < g_agg.min_mode_latency || g_agg.latency_restriction < g_agg.min_sleep_latency) ? 1
                                                                                                               : 0;
  if (latency_state != g_agg.latency_state) {
    g_agg.latency_state = latency_state;
    sleep_log_printf(kLogRequests, 4,
                     "Requesting idle plugin (reason: latency restriction changed) (plugin: %s) (min mode latency: "
                     "0x%x) (min sleep latency: 0x%x) (latency restriction: 0x%x)",
                     latency_state ? "SWFI only" : "Default", g_agg.min_mode_latency, g_agg.min_sleep_latency,
                     g_agg.latency_restriction);
  }
  uint32_t state = g_agg.latency_state;
  if (g_agg.holdoff > 0 && state < 2) state = 2;
  if (g_agg.required > state) state = g_agg.required;
  return state;
}

npa_resource_state sleep_idle_plugin_driver(npa_resource *, npa_client *, npa_resource_state state) {
  if (state > 2) sleep_fatal("sleep_idle_plugin", __LINE__);
  sleep_os_set_plugin(state);
  return state;
}

const npa_resource_plugin kIdlePlugin = {
    sleep_idle_plugin_update,
    NPA_CLIENT_CUSTOM1 | NPA_CLIENT_CUSTOM2 | NPA_CLIENT_CUSTOM3 | NPA_CLIENT_CUSTOM4 | NPA_CLIENT_REQUIRED,
    nullptr, nullptr, nullptr, nullptr};

npa_resource_definition g_plugin_resource[1] = {
    {"/sleep/idle/plugin", "plugin_type", 0xFFFFFFFFu, &kIdlePlugin, 0x8, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_plugin_node = {"/node/sleep/idle/plugin", sleep_idle_plugin_driver, 0, nullptr, 0, nullptr,
                                     1, g_plugin_resource};

// ---- solver --------------------------------------------------------------------

void default_solve(const sleep_solver_input *, sleep_solver_output *out) { out->count = 0; }

struct SolverState {
  const sleep_solver *current = nullptr;
  void (*solve)(const sleep_solver_input *, sleep_solver_output *) = default_solve;
  CoreMutex *lock = nullptr;
  sleep_freq_entry *first = nullptr;
  sleep_freq_entry *last_hit = nullptr;
  uint32_t entries = 0;
  // The row of the previous lookup.
  const sleep_lut_row *remembered_table = nullptr;
  uint32_t remembered_row = 0;
};
SolverState g_solver;

void row_stats(sleep_lut_row &row, uint64_t duration) {
  row.hits++;
  row.total = row.total > ~0ull - duration ? ~0ull : row.total + duration;
  if (duration >= row.longest) row.longest = duration;
  if (duration <= row.shortest) row.shortest = duration;
}

// The frequency entries belong to the boot that added them (the registry
// they index is made again at each boot): a new list, or a reset of the
// solver, frees the last one's.
void free_freq_entries() {
  while (sleep_freq_entry *e = g_solver.first) {
    g_solver.first = e->next;
    delete e;
  }
  g_solver.last_hit = nullptr;
}

int lut_init() {
  g_solver.lock = CoreMutex_Create(0, 0);
  if (!g_solver.lock) sleep_fatal("lookup_table_solver", __LINE__);
  npa_query_handle q = npa_create_query_handle("/sleep/lpr");
  if (!q) sleep_fatal("lookup_table_solver", __LINE__);
  npa_query_result res{};
  if (npa_query(q, 0x1000, &res) != NPA_QUERY_SUCCESS || res.type != NPA_QUERY_TYPE_REFERENCE || !res.data.reference)
    sleep_fatal("lookup_table_solver", __LINE__);
  auto *registry = static_cast<CLprRegistry *>(res.data.reference);
  free_freq_entries();
  g_solver.last_hit = nullptr;
  g_solver.entries = 0;
  CLpr *lpr = CLprRegistry_getLpr(registry, 0);
  for (uint32_t i = 0; i < sleep_target_lut_rows; i++) {
    sleep_lut_row &row = sleep_target_lut[i];
    row.shortest = ~0ull;
    for (uint32_t k = 0; k < kSynthModes; k++)
      row.modes[k] = (lpr && row.mode_index[k] >= 0) ? &lpr->modes[row.mode_index[k]] : nullptr;
  }
  return 0;
}

void lut_solve(const sleep_solver_input *in, sleep_solver_output *out) {
  out->count = 0;
  CLpr *lpr = in->registry ? CLprRegistry_getLpr(in->registry, 0) : nullptr;
  if (lpr && lpr->enabled_modes > 0) {
    const uint64_t duration = in->hard_duration < in->soft_duration ? in->hard_duration : in->soft_duration;
    const uint32_t column = in->entry ? in->entry->column : 0;
    const sleep_lut_row *row = sleep_lut_find_row(duration, column);
    if (row) {
      sleep_log_printf(kLogInfo, 2, "Solver table (mLUT: %d) (Duration: %lld)", (int)column, (long long)duration);
      for (CLprm *m : row->modes) {
        if (!m) break;
        if (m->disabled) continue;
        const uint32_t enter = CLprm_enterLatency(m, duration, in->entry, in->cycle);
        const uint32_t exit = CLprm_exitLatency(m, duration, in->entry, in->cycle);
        const uint32_t total = enter + exit;
        if (duration >= total && in->latency_budget >= total) {
          out->backoff = CLprm_backoffLatency(m, duration, in->entry, in->cycle);
          out->modes[0] = m;
          out->count = 1;
          out->enter_latency = enter;
          out->exit_latency = exit;
          sleep_log_printf(kLogInfo, 1, "Mode chosen: (\"%s\")", m->name);
          break;
        }
        sleep_log_printf(kLogInfo, 5,
                         "Mode skipped (name: \"%s\") (reason: \"Insufficient Time\") (enter latency: 0x%08x) (exit "
                         "latency: 0x%08x) (latency budget: 0x%08x) (duration: 0x%llx)",
                         m->name, enter, exit, in->latency_budget, (unsigned long long)duration);
      }
    }
  }
  if (out->count == 0) sleep_log_printf(kLogInfo, 0, "No mode chosen");
}

}  // namespace

const sleep_solver sleep_lut_solver = {lut_init, nullptr, lut_solve, "Lookup Table"};

void sleep_idle_plugin_define() {
  const npa_resource_state initial[1] = {2};
  npa_define_node(&g_plugin_node, initial, nullptr, nullptr);
  if (g_plugin_resource[0].handle) npa_add_resource_log("Sleep Requests", g_plugin_resource[0].handle);
}

extern "C" void sleep_holdoff_release(void) {
  npa_client_handle c = npa_create_sync_client("/sleep/idle/plugin", "SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4);
  if (!c) sleep_fatal("sleep_holdoff_rcinit", __LINE__);
  if (sleep_os_enabled_flag()) npa_issue_required_request(c, 0);
}

void sleep_solver_set(const sleep_solver *s) {
  if (g_solver.current && g_solver.current->deinit) g_solver.current->deinit();
  g_solver.current = s;
  if (s && s->init) s->init();
  if (s && s->solve) {
    if (!s->name) sleep_fatal("sleep_solver", __LINE__);
    g_solver.solve = s->solve;
    sleep_log_printf(kLogDebug, 1, "Sleep solver set (name: %s)", s->name);
  } else {
    g_solver.solve = default_solve;
    sleep_log_printf(kLogDebug, 1, "Sleep solver set (name: %s)", "Default");
  }
}

void sleep_solve(const sleep_solver_input *in, sleep_solver_output *out) { g_solver.solve(in, out); }

const sleep_lut_row *sleep_lut_row_at(uint32_t i) { return i < sleep_target_lut_rows ? &sleep_target_lut[i] : nullptr; }

const sleep_lut_row *sleep_lut_find_row(uint64_t duration, uint32_t) {
  sleep_lut_row *rows = sleep_target_lut;
  const uint32_t n = sleep_target_lut_rows;
  if (n == 0) return nullptr;
  if (g_solver.remembered_table == rows) {
    const uint32_t i = g_solver.remembered_row;
    if (duration >= rows[i].threshold && (i == 0 || duration < rows[i - 1].threshold)) {
      row_stats(rows[i], duration);
      return &rows[i];
    }
    if (duration < rows[n - 1].threshold) return nullptr;
  }
  g_solver.remembered_table = rows;
  const uint32_t mid = n / 2;
  if (duration < rows[n - 1].threshold) return nullptr;
  const uint32_t from = duration < rows[mid].threshold ? mid + 1 : 0;
  const uint32_t to = duration < rows[mid].threshold ? n : mid + 1;
  for (uint32_t i = from; i < to; i++) {
    if (duration >= rows[i].threshold) {
      g_solver.remembered_row = i;
      row_stats(rows[i], duration);
      return &rows[i];
    }
  }
  sleep_log_printf(kLogWarningError, 1, "Invalid duration (Value: 0x%llx)", (unsigned long long)duration);
  sleep_fatal("lookup_table_solver", __LINE__);
}

int sleep_freq_lookup(uint32_t khz, sleep_freq_entry **out) {
  if (g_solver.last_hit && g_solver.last_hit->khz == khz) {
    *out = g_solver.last_hit;
    return 1;
  }
  sleep_freq_entry *lower = nullptr;
  for (sleep_freq_entry *e = g_solver.first; e; e = e->next) {
    if (e->khz == khz) {
      g_solver.last_hit = e;
      *out = e;
      return 1;
    }
    if (e->khz < khz) lower = e;
  }
  *out = lower ? lower : g_solver.first;
  return 0;
}

sleep_freq_entry *sleep_freq_add(sleep_freq_entry *after, uint32_t khz, CLprRegistry *r, bool nowait) {
  if (!r) sleep_fatal("sleep_solver", __LINE__);
  if (nowait) {
    if (Core_MutexTryLock(g_solver.lock) != 0) return nullptr;
  } else {
    sleep_solver_lock();
  }
  auto *e = new sleep_freq_entry{khz, 0, 0, nullptr};
  e->data_index = g_solver.entries++;
  if (!g_solver.first || !after || khz < after->khz) {
    e->next = g_solver.first;
    g_solver.first = e;
  } else {
    e->next = after->next;
    after->next = e;
  }
  sleep_log_printf(kLogDebug, 3, "Adding frequency LUT (freq: %d) (mode_LUT_idx: %d) (data_idx: %d)", (int)khz,
                   (int)e->column, (int)e->data_index);
  CLprRegistry_addFrequency(r, e);
  sleep_solver_unlock();
  return e;
}

sleep_freq_entry *sleep_freq_first(int core) {
  if (core != 0) sleep_fatal("sleep_solver", __LINE__);
  return g_solver.first;
}

void sleep_solver_reset() {
  free_freq_entries();
  g_agg = PluginAggregation{};
  g_solver = SolverState{};
  g_plugin_resource[0].handle = nullptr;
}

void sleep_solver_lock() { Core_MutexLock(g_solver.lock); }
void sleep_solver_unlock() { Core_MutexUnlock(g_solver.lock); }
