// The low-power resource registry: resources and their modes, the three
// synthesized modes of core 0 built of them, the client masks that enable
// and disable modes, and the best-mode cache per CPU frequency.
//
// Invariants:
// - a synthesized mode is enabled exactly when every component is enabled
//   (enabled_count == count); the core's count of enabled synthesized modes
//   is the number of such modes, 0 to 3;
// - while that count is 0, "SleepRegistryClient" holds 1 on the idle
//   plugin, which forbids the full sleep cycle;
// - cache[i] is null or an enabled fixed-latency synthesized mode;
// - a component's latency cache key is a cycle id; 0 never matches, and a
//   disabled component has its keys cleared.
//
// Mask changes arrive under the "/sleep/lpr" resource lock; the cache is
// touched under the solver lock (taken after the resource lock).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sleep_internal.h"
#include "timetick.h"

namespace {

// Turns client masks over component modes into the state of three synthesized modes, and keeps the
// quickest of those for each CPU frequency. A mask change travels from sleep_client_apply_mask
// through notify_synth and component_changed to lpr_mode_changed, which adjusts the idle plugin
// vote and the cache. The idle side asks for latencies, then runs a mode with CLprm_enter and
// CLprm_exit. The registry must be created first, and resources registered before their modes are
// entered, because registration fills in missing hooks and links components to the modes built of
// them.
constexpr const char *kRegistry = "CLprRegistry";
constexpr const char *kClpr = "CLpr";
constexpr const char *kClprm = "CLprm";
constexpr const char *kClient = "sleep_client";

enum LatencyIndex { kEnter = 0, kExit = 1, kBackoff = 2 };

struct RegistryGlobals {
  CLprRegistry *registry = nullptr;
  // All ones means that nothing has been published, so even a first latency of 0 counts as a
  // change and is sent.
  uint32_t last_published = 0xFFFFFFFFu;
  npa_client_handle required = nullptr;
  npa_client_handle mode_latency = nullptr;
};
RegistryGlobals g;

// sleep_fatal does not return, so a caller may use the pointer straight after this check.
void need(const void *p, const char *module, uint32_t line) {
  if (!p) sleep_fatal(module, line);
}

// These two replace null hooks at registration, so CLprm_enter and CLprm_exit can call a hook
// without testing it.
void empty_enter(uint64_t) {}
void empty_exit() {}

// Compares a with the room left above b before adding, so the sum sticks at all ones instead of
// wrapping.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~0ull - b ? ~0ull : a + b; }
// A plain cast would turn 0x100000005 into a latency of 5; this gives 0xFFFFFFFF.
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v; }

// A null table or function counts as no latency. The column is not checked here, so it must be one
// that the component's table has.
uint32_t desc_latency(const sleep_latency_desc &d, uint32_t column, uint64_t duration) {
  switch (d.kind) {
    case LatencyKind::kTable: return d.table ? d.table[column] : 0;
    case LatencyKind::kFunction: return d.fn ? d.fn(duration) : 0;
    default: return 0;
  }
}

// One component's latency of one kind, through its cycle-id cache.
uint32_t component_latency(sleep_lprm *m, LatencyIndex which, uint64_t duration, uint32_t column, uint32_t cycle) {
  // The key is the cycle id alone. A value stored for cycle 7 is returned for cycle 7 whatever
  // duration or column is passed, so one id must stand for one duration and one frequency. Cycle 0
  // bypasses the cache for both reading and writing.
  if (m->cache && cycle != 0 && m->cache->key[which] == cycle) return m->cache->value[which];
  uint32_t v = 0;
  if (which == kEnter) v = desc_latency(m->enter_latency, column, duration);
  else if (which == kExit) v = desc_latency(m->exit_latency, column, duration);
  else
    v = desc_latency(m->backoff_latency.kind == LatencyKind::kNone ? m->exit_latency : m->backoff_latency, column,
                     duration);
  if (m->cache && cycle != 0) {
    m->cache->key[which] = cycle;
    m->cache->value[which] = v;
  }
  return v;
}

uint32_t sum_components(CLprm *s, LatencyIndex which, uint64_t duration, uint32_t column, uint32_t cycle) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < s->count; i++) sum = sat_add(sum, component_latency(s->components[i], which, duration, column, cycle));
  return clamp32(sum);
}

uint32_t column_of(const sleep_freq_entry *e) { return e ? e->column : 0; }

// Both flags come from registration and mean that the components give their enter and exit
// latencies by table. Such a latency does not depend on the sleep duration, which is what allows a
// best mode to be cached per frequency.
bool fixed_latency(const CLprm *s) { return s->has_enter_by_column && s->has_exit_by_freq; }

// Duration 0 is harmless for the fixed-latency modes this is used on, and cycle 0 keeps the
// calculation out of the component caches. The sum is made in 64 bits so that two large halves
// clamp instead of wrapping.
uint32_t enter_exit(CLprm *s, const sleep_freq_entry *e) {
  return clamp32((uint64_t)CLprm_enterLatency(s, 0, e, 0) + CLprm_exitLatency(s, 0, e, 0));
}

void clear_cache_keys(sleep_lprm *m) {
  if (m->cache) std::memset(m->cache->key, 0, sizeof m->cache->key);
}

// Among the enabled modes, the smallest enter + exit latency (the first of
// equals); null when an enabled mode is not fixed-latency or none is enabled.
CLprm *compute_best_mode(CLpr *lpr, const sleep_freq_entry *e) {
  CLprm *best = nullptr;
  uint32_t best_latency = 0;
  for (CLprm &m : lpr->modes) {
    if (m.disabled) continue;
    // A mode whose latency varies with the duration could win for some sleeps and lose for others,
    // so no single answer can be cached while it is enabled. CLprRegistry_minModeLatency then
    // compares the modes on each call.
    if (!fixed_latency(&m)) return nullptr;
    const uint32_t l = enter_exit(&m, e);
    if (!best || l < best_latency) {
      best = &m;
      best_latency = l;
    }
  }
  return best;
}

// Publishes the latency of the best mode at the first frequency entry, or 0 when that entry has no
// cached mode. With no mode enabled it sends nothing, and the last value stands.
void publish_min_latency(CLpr *lpr) {
  if (lpr->enabled_modes == 0) return;
  const sleep_freq_entry *first = sleep_freq_first(0);
  std::vector<CLprm *> &cache = *g.registry->cache;
  uint32_t latency = 0;
  if (first && first->data_index < cache.size() && cache[first->data_index])
    latency = enter_exit(cache[first->data_index], first);
  if (latency != g.last_published) {
    g.last_published = latency;
    if (g.mode_latency) npa_issue_required_request(g.mode_latency, latency);
  }
}

// Adjusts the slots from the one mode that changed. It must run after enabled_modes and
// synth->disabled have their new values, because the choices below test both.
void update_mode_cache(CLprRegistry *r, CLpr *lpr, CLprm *synth) {
  sleep_solver_lock();
  if ((lpr->cores & 1u) && sleep_freq_first(0) && r->cache) {
    std::vector<CLprm *> &cache = *r->cache;
    for (sleep_freq_entry *e = sleep_freq_first(0); e; e = e->next) {
      // An entry past the end has not yet been through CLprRegistry_addFrequency, which makes the
      // slot and computes its mode.
      if (e->data_index >= cache.size()) continue;
      CLprm *&slot = cache[e->data_index];
      if (!synth->disabled && fixed_latency(synth)) {
        if (!slot) {
          // An empty slot beside other enabled modes means that one of them is not fixed-latency,
          // so the new mode may fill it just when it is the sole enabled mode.
          if (lpr->enabled_modes == 1) slot = synth;
        } else if (enter_exit(synth, e) < enter_exit(slot, e)) {
          slot = synth;
        }
      } else if (!synth->disabled) {
        slot = nullptr;
      } else if (slot == synth || !slot) {
        // Reached when the mode was disabled. A slot holding another mode is kept, since removing
        // a loser does not change the winner. An empty slot is computed again, because the mode
        // now gone may have been the variable one that kept it empty.
        slot = lpr->enabled_modes == 0 ? nullptr : compute_best_mode(lpr, e);
      }
    }
    // Comes after the loop because it reads the first frequency's slot, which the loop may just
    // have changed.
    publish_min_latency(lpr);
  }
  sleep_solver_unlock();
}

void lpr_modes_changed(CLprRegistry *, CLpr *lpr) {
  if (!g.required) return;
  if (lpr->enabled_modes == 0) npa_issue_required_request(g.required, 1);
  else npa_complete_request(g.required);
}

void lpr_mode_changed(CLpr *lpr, CLprm *synth) {
  const uint32_t before = lpr->enabled_modes;
  if (synth->disabled) {
    if (lpr->enabled_modes == 0) sleep_fatal(kClpr, __LINE__);
    lpr->enabled_modes--;
  } else {
    lpr->enabled_modes++;
  }
  if (lpr->enabled_modes > kSynthModes) sleep_fatal(kClpr, __LINE__);
  // The vote changes when the count leaves or reaches 0: going from 0 to 1 completes the request,
  // 1 to 0 issues it again, and 1 to 2 leaves it alone.
  if (before == 0 || lpr->enabled_modes == 0) lpr_modes_changed(lpr->registry, lpr);
  update_mode_cache(lpr->registry, lpr, synth);
}

// Must be called once for each change of component->enabled, after the flag is written; a repeated
// call would count the component twice, and a count outside 0 to synth->count is fatal.
void component_changed(CLprm *synth, sleep_lprm *component) {
  if (component->enabled) {
    synth->enabled_count++;
  } else {
    if (!(component->attributes & kLprmAttrNoCache)) clear_cache_keys(component);
    if (synth->enabled_count == 0) sleep_fatal(kClprm, __LINE__);
    synth->enabled_count--;
  }
  if (synth->enabled_count > synth->count) sleep_fatal(kClprm, __LINE__);
  // Passes on a change of the whole mode alone. With four components, going from 2 to 3 enabled
  // leaves the mode disabled and stops here; going from 3 to 4 enables it and informs the parent.
  const uint8_t was = synth->disabled;
  synth->disabled = synth->enabled_count != synth->count;
  if (was != synth->disabled && synth->parent) lpr_mode_changed(synth->parent, synth);
}

void notify_synth(sleep_lprm *m) {
  if (!m->parent || !m->parent->registered || m->synth_count == 0) {
    sleep_log_printf(kLogRequests, 3,
                     "  Mode is not a component of any synthesized mode (lpr: \"%s\") (lprm: \"%s\") (registered: %d)",
                     m->parent ? m->parent->name : "", m->name, m->parent ? (int)m->parent->registered : 0);
    return;
  }
  // Disabling walks the synthesized modes in registration order and enabling walks them backwards.
  // A component shared by all three leaves modes 0, 1, 2 and rejoins 2, 1, 0.
  if (!m->enabled) {
    for (uint32_t i = 0; i < m->synth_count; i++) component_changed(m->synth[i], m);
  } else {
    for (uint32_t i = m->synth_count; i-- > 0;) component_changed(m->synth[i], m);
  }
}

// Reuses an existing vector but drops its entries; CLprRegistry_addFrequency gives it slots again.
// A component shared by several synthesized modes passes through here once for each.
void reset_component_stats(sleep_lprm *m) {
  m->entry_count = 0;
  m->total_time = 0;
  if (!m->freq_counts) m->freq_counts = new std::vector<uint32_t>();
  m->freq_counts->clear();
}

}  // namespace

uint64_t sleep_timetick() { return timetick_get(); }

CLprRegistry *sleep_registry() { return g.registry; }

void sleep_registry_reset() {
  // The registry of an earlier boot in this process goes with its state:
  // its clients were the last boot's and the graph that held them is gone.
  if (CLprRegistry *r = g.registry) {
    // lpr and cache were made with new and the record with calloc, hence the two ways of releasing
    // them. The record goes last because it holds the other two pointers.
    delete r->lpr;
    delete r->cache;
    std::free(r);
  }
  g = RegistryGlobals{};
}

void sleep_registry_create() {
  auto *r = static_cast<CLprRegistry *>(std::calloc(1, sizeof(CLprRegistry)));
  need(r, "sleep_os", __LINE__);
  CLprRegistry_init(r);
}

void CLprRegistry_init(CLprRegistry *r) {
  need(r, kRegistry, __LINE__);
  r->lpr = nullptr;
  r->cache = new std::vector<CLprm *>();
  g.registry = r;
  g.last_published = 0xFFFFFFFFu;
  // The idle plugin resource must already be able to give out clients, since a null handle here or
  // for the latency client below is fatal.
  g.required = npa_create_sync_client("/sleep/idle/plugin", "SleepRegistryClient", NPA_CLIENT_REQUIRED);
  need(g.required, kRegistry, __LINE__);
  // No mode can be enabled yet, so the vote starts in the state that lpr_modes_changed keeps for a
  // count of 0.
  npa_issue_required_request(g.required, 1);
  g.mode_latency = npa_create_sync_client("/sleep/idle/plugin", "SleepRegistryModeLatencyClient", NPA_CLIENT_CUSTOM1);
  need(g.mode_latency, kRegistry, __LINE__);
}

// The target has no global configuration source: every lookup answers "not
// disabled". The lookups stay so that a source can be added behind them.
namespace {
bool config_disabled(const char *, const char *) { return false; }
}  // namespace

// Links the modes to their resource and marks those that configuration turns off.
// sleep_client_apply_mask leaves a marked mode's enabled flag alone and sends no notice for it.
void CLprRegistry_applyConfig(CLprRegistry *, sleep_lpr *lpr) {
  need(lpr, "sleep_config", __LINE__);
  for (uint32_t i = 0; i < lpr->mode_count; i++) lpr->modes[i].parent = lpr;
  if (config_disabled(lpr->name, "disable")) {
    for (uint32_t i = 0; i < lpr->mode_count; i++) lpr->modes[i].disabled_by_config = 1;
    sleep_log_printf(kLogWarningError, 1, "WARNING (message: \"Disabled in the global config\") (LPR Name: \"%s\")",
                     lpr->name);
    return;
  }
  char section[128];
  for (uint32_t i = 0; i < lpr->mode_count; i++) {
    std::snprintf(section, sizeof section, "%s.%s", lpr->name, lpr->modes[i].name);
    if (config_disabled(section, "disable")) {
      lpr->modes[i].disabled_by_config = 1;
      sleep_log_printf(kLogWarningError, 2,
                       "WARNING (message: \"Disabled in the global config\") (LPRM Name: \"%s.%s\")", lpr->name,
                       lpr->modes[i].name);
    }
  }
}

void CLprRegistry_registerLpr(CLprRegistry *r, sleep_lpr *lpr) {
  need(r, kRegistry, __LINE__);
  if (!lpr) {
    sleep_log_printf(kLogWarningError, 0, "ERROR (message: \"NULL Lpr\")");
    sleep_fatal(kRegistry, __LINE__);
  }
  // A resource that names no cores belongs to core 0.
  if (lpr->cores == 0) lpr->cores = 1;
  sleep_log_printf(kLogDebug, 2, "Registering LPR (Name: \"%s\") (Shared Cores Mask: 0x%08x)", lpr->name, lpr->cores);
  for (uint32_t i = 0; i < lpr->mode_count; i++) {
    sleep_lprm &m = lpr->modes[i];
    m.parent = lpr;
    if (!m.enter) m.enter = empty_enter;
    if (!m.exit) m.exit = empty_exit;
    m.attributes |= 0x3u;
    // A cache from an earlier registration is kept. calloc leaves the keys at 0, which matches no
    // cycle, and a failed allocation is just logged because latencies can be computed without a
    // cache.
    if (!(m.attributes & kLprmAttrNoCache) && !m.cache) {
      m.cache = static_cast<sleep_lprm::Cache *>(std::calloc(1, sizeof(sleep_lprm::Cache)));
      if (!m.cache)
        sleep_log_printf(kLogWarningError, 2,
                         "WARNING (message: \"Malloc failure for caching data. Some optimizations will not be "
                         "performed.\") (LPR: \"%s\") (LPRM: \"%s\")",
                         lpr->name, m.name);
    }
  }
}

void CLprRegistry_registerPreSynthLpr(CLprRegistry *r, const sleep_presynth_lpr *def) {
  need(r, kRegistry, __LINE__);
  if (!def) {
    sleep_log_printf(kLogWarningError, 0, "ERROR (message: \"NULL Pre-Synthesized Lpr\")");
    sleep_fatal(kRegistry, __LINE__);
  }
  const uint32_t cores = def->cores ? def->cores : 1u;
  // Clearing the lowest set bit must leave nothing, so exactly one core is allowed: 4 & 3 is 0 and
  // passes, while 3 & 2 is 2 and is fatal.
  if (cores & (cores - 1)) sleep_fatal(kRegistry, __LINE__);
  sleep_log_printf(kLogDebug, 2, "Registering pre-synthesized LPR (Name: \"%s\") (Sharing Cores: 0x%08x)", def->name,
                   cores);
  if (def->mode_count != kSynthModes) sleep_fatal(kClpr, __LINE__);
  // A registry takes one synthesized resource; sleep_registry_reset has to drop the registry
  // before another can be registered.
  if (r->lpr) sleep_fatal(kRegistry, __LINE__);
  CLpr *lpr = new CLpr();
  for (uint32_t i = 0; i < kSynthModes; i++) {
    const sleep_synth_lprm &d = def->modes[i];
    CLprm &s = lpr->modes[i];
    s.name = d.name;
    s.components = d.components;
    s.count = d.count;
    s.parent = lpr;
    bool enter_fixed = true, exit_fixed = true, backoff_fixed = true;
    uint64_t enter_sum = 0;
    for (uint32_t c = 0; c < d.count; c++) {
      sleep_lprm *m = d.components[c];
      need(m, kClprm, __LINE__);
      if (m->synth_count >= kSynthModes) sleep_fatal(kClprm, __LINE__);
      // The component keeps a pointer into lpr->modes, an array inside the heap object, so it
      // holds for as long as lpr lives. This function does not clear the list, so entries left
      // from an earlier registration use up its three places.
      m->synth[m->synth_count++] = &s;
      // Enter latencies are summed from column 0 of the tables: 100 and 250 give 350. One
      // component without a table, even one of kind none, makes the whole mode not fixed.
      if (m->enter_latency.kind == LatencyKind::kTable) enter_sum = sat_add(enter_sum, m->enter_latency.table[0]);
      else enter_fixed = false;
      const bool exit_table = m->exit_latency.kind == LatencyKind::kTable;
      if (!exit_table) exit_fixed = false;
      if (!(m->backoff_latency.kind == LatencyKind::kTable ||
            (m->backoff_latency.kind == LatencyKind::kNone && exit_table)))
        backoff_fixed = false;
      reset_component_stats(m);
    }
    if (enter_fixed) {
      s.has_enter_by_column = true;
      // A single column is stored and CLprm_enterLatency indexes it unchecked, so a frequency
      // entry used with such a mode must have column 0.
      s.enter_by_column.assign(1, clamp32(enter_sum));
    }
    s.has_exit_by_freq = exit_fixed;
    s.has_backoff_by_freq = backoff_fixed;
    s.entered.assign(d.count, nullptr);
  }
  lpr->registry = r;
  lpr->cores = cores;
  lpr->def = def;
  // Set last, so CLprRegistry_getLpr answers null until the three modes are complete.
  r->lpr = lpr;
}

CLpr *CLprRegistry_getLpr(CLprRegistry *r, int core) {
  need(r, kRegistry, __LINE__);
  // Core -1 is accepted and gives the same resource as core 0.
  if (core != 0 && core != -1) sleep_fatal(kRegistry, __LINE__);
  return r->lpr;
}

int CLprRegistry_hasEnabledModes(CLprRegistry *r, int core) {
  CLpr *lpr = CLprRegistry_getLpr(r, core);
  return lpr && lpr->enabled_modes > 0 ? 1 : 0;
}

uint32_t CLprRegistry_minModeLatency(CLprRegistry *r, int core, uint64_t duration, const sleep_freq_entry *e,
                                     uint32_t cycle) {
  CLpr *lpr = CLprRegistry_getLpr(r, core);
  if (!lpr) return 0;
  // A cached mode is fixed-latency, so duration and cycle can be ignored here. Otherwise the
  // enabled modes are compared: 300 + 200 against 150 + 400 gives 500.
  if (e && e->data_index < r->cache->size() && (*r->cache)[e->data_index])
    return enter_exit((*r->cache)[e->data_index], e);
  if (lpr->enabled_modes == 0) return 0;
  uint32_t best = 0xFFFFFFFFu;
  for (CLprm &m : lpr->modes) {
    if (m.disabled) continue;
    best = std::min(best, clamp32((uint64_t)CLprm_enterLatency(&m, duration, e, cycle) +
                                  CLprm_exitLatency(&m, duration, e, cycle)));
  }
  return best;
}

void CLprRegistry_addFrequency(CLprRegistry *r, const sleep_freq_entry *e) {
  need(r, kRegistry, __LINE__);
  need(e, kRegistry, __LINE__);
  std::vector<CLprm *> &cache = *r->cache;
  if (cache.size() < e->data_index + 1) cache.resize(e->data_index + 1, nullptr);
  CLpr *lpr = r->lpr;
  // Without a synthesized resource the new slot stays null and no per-mode array grows.
  if (!lpr) return;
  cache[e->data_index] = compute_best_mode(lpr, e);
  for (CLprm &s : lpr->modes) {
    // slots grows by one a call, so data indexes are expected in the order 0, 1, 2. Index 3 with 3
    // slots makes a fourth; an index seen before is passed over.
    if (s.slots > e->data_index) continue;
    s.slots++;
    if (s.has_exit_by_freq) s.exit_by_freq.resize(s.slots, 0);
    if (s.has_backoff_by_freq) s.backoff_by_freq.resize(s.slots, 0);
    for (uint32_t c = 0; c < s.count; c++) {
      std::vector<uint32_t> *counts = s.components[c]->freq_counts;
      // A component shared by several modes is grown by the first of them, and the size test keeps
      // the others from doing it again.
      if (counts && counts->size() < s.slots) counts->resize(s.slots, 0);
    }
  }
}

uint32_t CLprm_enterLatency(CLprm *m, uint64_t duration, const sleep_freq_entry *e, uint32_t cycle) {
  need(m, kClprm, __LINE__);
  if (m->has_enter_by_column) return m->enter_by_column[column_of(e)];
  return sum_components(m, kEnter, duration, column_of(e), cycle);
}

uint32_t CLprm_exitLatency(CLprm *m, uint64_t duration, const sleep_freq_entry *e, uint32_t cycle) {
  need(m, kClprm, __LINE__);
  if (e && e->data_index < m->exit_by_freq.size() && m->exit_by_freq[e->data_index])
    return m->exit_by_freq[e->data_index];
  return sum_components(m, kExit, duration, column_of(e), cycle);
}

uint32_t CLprm_backoffLatency(CLprm *m, uint64_t duration, const sleep_freq_entry *e, uint32_t cycle) {
  need(m, kClprm, __LINE__);
  if (e && e->data_index < m->backoff_by_freq.size() && m->backoff_by_freq[e->data_index])
    return m->backoff_by_freq[e->data_index];
  return sum_components(m, kBackoff, duration, column_of(e), cycle);
}

int CLprm_isDisabled(const CLprm *m) {
  need(m, kClprm, __LINE__);
  return m->disabled;
}

void CLprm_enter(CLprm *m, uint64_t wakeup, int32_t data_index) {
  need(m, kClprm, __LINE__);
  m->wakeup = wakeup;
  uint64_t now = sleep_timetick();
  for (uint32_t i = 0; i < m->count; i++) {
    sleep_lprm *c = m->components[i];
    // Recorded before the hook runs, so that CLprm_exit can find the component and undo it.
    m->entered[i] = c;
    if (c->parent) c->parent->entry_count++;
    c->entry_count++;
    // A negative index means no frequency slot, and the entry is then counted in the totals alone.
    if (data_index >= 0 && c->freq_counts && (uint32_t)data_index < c->freq_counts->size())
      (*c->freq_counts)[data_index]++;
    c->last_enter_or_stay = now;
    sleep_log_printf(kLogProfiling, 3, "Mode entering (lpr: %s) (lprm: %s) (Enter Time: 0x%llx)",
                     c->parent ? c->parent->name : "", c->name, (unsigned long long)now);
    c->enter(wakeup);
    // Read again so that the next component's entry time does not include this hook's run time.
    now = sleep_timetick();
  }
}

void CLprm_exit(CLprm *m, int32_t) {
  need(m, kClprm, __LINE__);
  uint64_t now = sleep_timetick();
  // Components are left in the reverse of their entry order. Clearing each slot afterwards makes a
  // second exit without an enter do nothing.
  for (uint32_t i = m->count; i-- > 0;) {
    sleep_lprm *c = m->entered[i];
    if (!c) continue;
    sleep_log_printf(kLogProfiling, 3, "Mode exiting (lpr: %s) (lprm: %s) (Exit Time: 0x%llx)",
                     c->parent ? c->parent->name : "", c->name, (unsigned long long)now);
    c->exit();
    now = sleep_timetick();
    // The field holds the entry time up to here and the length of the stay from here on. Entered
    // at 1000 and done at 1600, it becomes 600, which includes the component's own exit hook.
    c->last_enter_or_stay = now - c->last_enter_or_stay;
    c->total_time += c->last_enter_or_stay;
    m->entered[i] = nullptr;
  }
}

void sleep_client_init(sleep_client *c, sleep_lpr *lpr) {
  need(c, kClient, __LINE__);
  c->lpr = lpr;
  // An empty mask means that the first mask applied counts each of its bits as newly on.
  c->mask = 0;
}

void sleep_client_apply_mask(sleep_client *c, uint32_t mask) {
  need(c, kClient, __LINE__);
  sleep_lpr *lpr = c->lpr;
  need(lpr, kClient, __LINE__);
  // Only the differences are acted on: from mask 6 to mask 3, off is 4 and on is 1, and bit 1
  // stays as it is.
  uint32_t off = c->mask & ~mask, on = mask & ~c->mask;
  for (uint32_t i = 0; i < lpr->mode_count && i < 32; i++) {
    sleep_lprm &m = lpr->modes[i];
    const uint32_t bit = 1u << i;
    if (m.disabled_by_config) {
      // Dropping the bit from both sets also keeps the notice loops below from reporting a mode
      // whose flag did not change.
      off &= ~bit;
      on &= ~bit;
    } else if (off & bit) {
      sleep_log_printf(kLogRequests, 2, "Mode disabled (lpr: %s) (lprm: %s)", lpr->name, m.name);
      m.enabled = 0;
    } else if (on & bit) {
      sleep_log_printf(kLogRequests, 2, "Mode enabled (lpr: %s) (lprm: %s)", lpr->name, m.name);
      m.enabled = 1;
    }
  }
  const uint32_t changed = on | off;
  const uint32_t n = std::min<uint32_t>(lpr->mode_count, 32);
  // on and off share no bits, so the larger number is the one with the highest changed bit. If
  // that bit is a disable, notices go upward, otherwise downward: on 1 and off 4 notify mode 0,
  // then mode 2. All enabled flags are already written by then.
  if (on < off) {
    for (uint32_t i = 0; i < n; i++)
      if (changed & (1u << i)) notify_synth(&lpr->modes[i]);
  } else {
    for (uint32_t i = n; i-- > 0;)
      if (changed & (1u << i)) notify_synth(&lpr->modes[i]);
  }
  // The mask is kept as given, including bits that had no effect, so the next difference does not
  // see them as changes.
  c->mask = mask;
}
