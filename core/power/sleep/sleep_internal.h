// The sleep driver's records, shared by its files and its tests.
//
// Ownership: the low-power resources (`sleep_lpr`) and their modes are
// static definitions of the target (sleep_target.cpp); the registry, the
// core's synthesized resource and its three synthesized modes are made at
// each start-up and freed at the next (sleep_init), with the modes' caches
// and counts; a `sleep_client` record belongs to one
// client of "/sleep/lpr" and is freed with it. Frequency entries only grow.
//
// Locks: mask changes run under the "/sleep/lpr" resource lock; the
// best-mode cache and the frequency list under the solver lock, which is
// taken after the resource lock when both are held. The idle thread reads
// all of it with interrupts disabled and takes no lock.
#ifndef SLEEP_INTERNAL_H
#define SLEEP_INTERNAL_H

#include <stdint.h>

#include <vector>

#include "npa.h"

struct sleep_lpr;
struct CLprm;
struct CLpr;
struct CLprRegistry;

// Latency of a mode: none, a table indexed by the latency column, or a
// function of the expected sleep duration.
enum class LatencyKind : uint8_t { kNone = 0, kTable = 1, kFunction = 2 };
struct sleep_latency_desc {
  LatencyKind kind;
  const uint32_t *table;
  uint32_t (*fn)(uint64_t duration);
};

constexpr uint32_t kLprmAttrNoCache = 0x4;
constexpr uint32_t kSynthModes = 3;

struct sleep_lprm {
  const char *name;
  sleep_latency_desc enter_latency;
  sleep_latency_desc exit_latency;
  void (*enter)(uint64_t wakeup);
  void (*exit)(void);
  sleep_latency_desc backoff_latency;  // kind none: the exit latency
  uint32_t attributes;
  // Run-time part.
  uint8_t enabled;
  uint8_t disabled_by_config;
  uint64_t last_enter_or_stay;
  uint64_t total_time;
  uint32_t entry_count;
  std::vector<uint32_t> *freq_counts;
  struct Cache {
    uint32_t key[3];
    uint32_t value[3];
  } *cache;
  sleep_lpr *parent;
  CLprm *synth[kSynthModes];
  uint32_t synth_count;
};

struct sleep_lpr {
  const char *name;
  uint32_t mode_count;
  sleep_lprm *modes;
  uint32_t cores;
  void (*init)(void);
  uint8_t registered;
  uint32_t entry_count;
};

struct sleep_synth_lprm {
  const char *name;
  uint32_t count;
  sleep_lprm *const *components;  // in entry order
};

struct sleep_presynth_lpr {
  const char *name;
  uint32_t mode_count;
  const sleep_synth_lprm *modes;
  uint32_t cores;
};

struct CLprm {
  bool has_enter_by_column = false;
  std::vector<uint32_t> enter_by_column;  // sums of the components' tables
  bool has_exit_by_freq = false;          // marks the mode fixed-latency
  std::vector<uint32_t> exit_by_freq;     // zero: sum the components
  bool has_backoff_by_freq = false;
  std::vector<uint32_t> backoff_by_freq;
  std::vector<sleep_lprm *> entered;
  uint64_t wakeup = 0;
  const char *name = nullptr;
  CLpr *parent = nullptr;
  uint8_t disabled = 1;
  sleep_lprm *const *components = nullptr;
  uint32_t count = 0;
  uint32_t enabled_count = 0;
  uint32_t slots = 0;
};

struct CLpr {
  CLprm modes[kSynthModes];
  uint32_t enabled_modes = 0;
  CLprRegistry *registry = nullptr;
  uint32_t cores = 0;
  const sleep_presynth_lpr *def = nullptr;
};

struct CLprRegistry {
  CLpr *lpr;
  std::vector<CLprm *> *cache;  // by frequency entry's data index
};

struct sleep_client {
  sleep_lpr *lpr;
  uint32_t mask;
};

struct sleep_freq_entry {
  uint32_t khz;
  uint32_t column;
  uint32_t data_index;
  sleep_freq_entry *next;
};

// ---- logs (levels 0 to 4) -----------------------------------------------------
enum SleepLogLevel : uint32_t { kLogWarningError = 0, kLogRequests, kLogInfo, kLogProfiling, kLogDebug };
extern "C" void sleep_log_printf(uint32_t level, uint32_t nargs, const char *fmt, ...);
void sleep_log_init();
// Gives every log up to level (0 to 4) its buffer once (a log above it
// stays without one and keeps nothing); a level above 4 is ignored.
extern "C" void sleep_log_set_level(uint32_t level);
[[noreturn]] void sleep_fatal(const char *module, uint32_t line);

// ---- registry (sleep_lpr_registry.cpp) --------------------------------------
void CLprRegistry_init(CLprRegistry *r);
void CLprRegistry_applyConfig(CLprRegistry *r, sleep_lpr *lpr);
void CLprRegistry_registerLpr(CLprRegistry *r, sleep_lpr *lpr);
void CLprRegistry_registerPreSynthLpr(CLprRegistry *r, const sleep_presynth_lpr *def);
CLpr *CLprRegistry_getLpr(CLprRegistry *r, int core);
int CLprRegistry_hasEnabledModes(CLprRegistry *r, int core);
uint32_t CLprRegistry_minModeLatency(CLprRegistry *r, int core, uint64_t duration, const sleep_freq_entry *e,
                                     uint32_t cycle);
void CLprRegistry_addFrequency(CLprRegistry *r, const sleep_freq_entry *e);
uint32_t CLprm_enterLatency(CLprm *m, uint64_t duration, const sleep_freq_entry *e, uint32_t cycle);
uint32_t CLprm_exitLatency(CLprm *m, uint64_t duration, const sleep_freq_entry *e, uint32_t cycle);
uint32_t CLprm_backoffLatency(CLprm *m, uint64_t duration, const sleep_freq_entry *e, uint32_t cycle);
void CLprm_enter(CLprm *m, uint64_t wakeup, int32_t data_index);
void CLprm_exit(CLprm *m, int32_t data_index);
int CLprm_isDisabled(const CLprm *m);
void sleep_client_init(sleep_client *c, sleep_lpr *lpr);
void sleep_client_apply_mask(sleep_client *c, uint32_t mask);
// The registry made at start-up (null before).
CLprRegistry *sleep_registry();
void sleep_registry_create();
// Reads the 64-bit system counter.
uint64_t sleep_timetick();

// ---- solver and idle plugin (sleep_solver.cpp) ------------------------------
struct sleep_solver_input {
  uint32_t latency_budget;
  uint64_t hard_duration;
  uint64_t soft_duration;
  CLprRegistry *registry;
  uint32_t cycle;
  const sleep_freq_entry *entry;
};
struct sleep_solver_output {
  CLprm *modes[1];
  uint32_t count;
  uint32_t backoff;
  uint32_t enter_latency;
  uint32_t exit_latency;
};
struct sleep_solver {
  int (*init)(void);
  void (*deinit)(void);
  void (*solve)(const sleep_solver_input *in, sleep_solver_output *out);
  const char *name;
};
extern const sleep_solver sleep_lut_solver;
void sleep_solver_set(const sleep_solver *s);
void sleep_solve(const sleep_solver_input *in, sleep_solver_output *out);
int sleep_freq_lookup(uint32_t khz, sleep_freq_entry **out);
// nowait: the idle thread's form, which adds nothing (null) when the solver
// lock is not free at once.
sleep_freq_entry *sleep_freq_add(sleep_freq_entry *after, uint32_t khz, CLprRegistry *r, bool nowait = false);
sleep_freq_entry *sleep_freq_first(int core);
void sleep_solver_lock();
void sleep_solver_unlock();
void sleep_idle_plugin_define();
extern "C" void sleep_holdoff_release(void);

// One row of the lookup table and its statistics (read by tests).
struct sleep_lut_row {
  uint64_t threshold;
  int32_t mode_index[kSynthModes];
  CLprm *modes[kSynthModes];
  uint32_t hits;
  uint64_t total;
  uint64_t longest;
  uint64_t shortest;
};
const sleep_lut_row *sleep_lut_row_at(uint32_t i);
const sleep_lut_row *sleep_lut_find_row(uint64_t duration, uint32_t column);

// ---- target (sleep_target.cpp) ----------------------------------------------
struct sleep_target_config {
  uint32_t entry_overhead;
  uint32_t exit_overhead;
  uint32_t unused_10000;
  uint32_t cpu_khz_vote;
};
const sleep_target_config *sleep_target_init();
sleep_lpr *sleep_target_lpr_by_name(const char *name);
extern const sleep_presynth_lpr sleep_target_synth;
// Lookup table of column 0.
extern sleep_lut_row sleep_target_lut[];
extern const uint32_t sleep_target_lut_rows;
void sleep_target_define_nodes();

// ---- NPA resources (sleep_npa.cpp) ------------------------------------------
void sleep_npa_define_cpu_nodes();   // "/core/cpu/wakeup", "/core/cpu/latency", ".../usec"
void sleep_npa_define_lpr_node();    // "/node/sleep/lpr"
void sleep_npa_define_rail_nodes();  // "/core/cpu/vdd", "/rail/vdd_dig"

// Each file's run-time state back to its start (sleep_init: an image
// booted again in the same process keeps its statics).
void sleep_registry_reset();
void sleep_solver_reset();
void sleep_target_reset();
void sleep_npa_reset();

// ---- cycle state (sleep_os.cpp) -----------------------------------------------
using sleep_plugin_fn = int (*)(void);
void sleep_os_set_plugin(uint32_t index);
extern "C" uint64_t sleep_os_hard_duration(void);
int sleep_os_too_short(uint64_t min_duration, uint32_t budget, uint32_t min_mode_latency);
int sleep_os_enabled_flag();
// Start-up's end ("initgroups"): reads the enable item, then releases the
// holdoff when sleep is enabled.
extern "C" void sleep_startup_done(void);
void sleep_stats_wakeup_set(uint64_t value, uint32_t slot);
uint64_t sleep_stats_wakeup_take(uint32_t slot);
void sleep_stats_reason_set(uint32_t reason, uint32_t slot);
uint32_t sleep_stats_reason_get(uint32_t slot);
// The power processor's statistics record, read: wake-up indication,
// bring-up request and acknowledge times, then the sleep and wake
// transition times; false when the record is not there.
struct sleep_rpm_stats {
  uint64_t wakeup_ind, bringup_req, bringup_ack;
  uint32_t sleep_trans, wake_trans;
};
bool sleep_rpm_stats_read(sleep_rpm_stats *out);

#endif
