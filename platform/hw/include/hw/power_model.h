/*
 * The core's power model: the application core is running, in a
 * clock-gated wait for an interrupt, or power-collapsed. The sleep code
 * reports each wait and collapse (enter, then exit back to running); the
 * model keeps the time and the entries per state and the average current
 * from the table below, the running current following the CPU clock
 * model's rate and every current following the rails' levels.
 *
 * The rails' levels come from the power processor's stand-in, which holds
 * them: the logic rail ("ldoa" 1) and the memory rail ("ldoa" 4), each at
 * the larger of its voltage level ("vlvl") and its floor ("vfl"), from the
 * active set while the core runs and from the sleep set (where it names
 * them) while the power processor holds the core. A level is a corner's
 * value (0 off, 16 retention ... 256 nominal ... 384 turbo) and stands for
 * the voltage of the table below; until the stand-in tells, both rails
 * are at nominal. The core's running current scales with the CPU rate and
 * the logic rail's voltage (C V f); of each state's floor, the rails'
 * leakage share (HW_POWER_RAIL_SHARE_PCT) scales with the two rails' mean
 * voltage against nominal, and the rest (the always-on domain and the
 * crystal) does not, so rails off in a collapse leave that rest.
 *
 * A collapse with the hand-over flag hands the core to the power
 * processor: listeners (the power processor's stand-in) are told of it
 * on the collapsing thread, before the core halts, and of the wake-up
 * right after. Listeners must not block.
 */
#ifndef HW_POWER_MODEL_H
#define HW_POWER_MODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HW_CORE_RUNNING = 0,
  HW_CORE_WAIT = 1,     /* clock-gated wait for an interrupt */
  HW_CORE_COLLAPSE = 2, /* power collapse */
  HW_CORE_STATES = 3
} hw_core_state;

/* Flag of a collapse: the power processor holds the sleep set meanwhile. */
#define HW_CORE_HANDOVER 0x10u

/* Current per state, in microamperes: the core's share at the top CPU
 * rate (running scales with the rate), and the floor of the rails and the
 * crystal, which is lower when the crystal is off during a collapse. */
#define HW_POWER_RUN_UA_AT_TOP 38000u   /* at HW_POWER_TOP_HZ */
#define HW_POWER_TOP_HZ 806400000u
#define HW_POWER_WAIT_UA 2400u
#define HW_POWER_COLLAPSE_UA 900u
#define HW_POWER_COLLAPSE_XO_OFF_UA 150u

/* The share, in percent, of each state's floor current that is the rails'
 * leakage (at nominal). */
#define HW_POWER_RAIL_SHARE_PCT 60u

/* Rail voltage per level (a level between two rows takes the lower row). */
#define HW_POWER_RAIL_NOMINAL_LEVEL 256u
#define HW_POWER_RAIL_TOP_LEVEL 384u
typedef struct hw_power_rail_row {
  uint32_t level, mv;
} hw_power_rail_row;
#define HW_POWER_RAIL_ROWS 10u
static const hw_power_rail_row hw_power_rail_table[HW_POWER_RAIL_ROWS] = {
    {0, 0},     {16, 500},  {32, 550},  {48, 600},  {64, 650},
    {128, 750}, {192, 800}, {256, 900}, {320, 950}, {384, 1050}};
uint32_t hw_power_rail_mv(uint32_t level);

/* The rails' levels now (the stand-in, at every change of the set in
 * force). Charge up to now is counted at the old levels. */
void hw_power_set_rail_levels(uint32_t logic_level, uint32_t memory_level);

void hw_power_core_enter(hw_core_state state, uint32_t flags);
void hw_power_core_exit(void);
hw_core_state hw_power_core_state(void);

/* The crystal's state as the power processor keeps it during a collapse. */
void hw_power_set_crystal_off(int off);

typedef struct hw_power_listener {
  void (*handover)(void *ctx);
  void (*wake)(void *ctx);
  void *ctx;
  /* The core stops without handing over (a wait, or a collapse without the
   * power processor); may be null. */
  void (*idle)(void *ctx);
} hw_power_listener;
/* One listener (a later call replaces it; null removes it). */
void hw_power_set_listener(const hw_power_listener *l);

typedef struct hw_power_stats {
  uint64_t ticks[HW_CORE_STATES];  /* counter ticks per state, the current one up to now */
  uint32_t entries[HW_CORE_STATES];
  uint32_t xo_off_entries;
  uint32_t average_ua;             /* over the time since power-on (or the last reset) */
  uint32_t current_ua;             /* of the state now, at the rails' levels now */
  uint32_t logic_level, memory_level; /* the rails' levels now */
} hw_power_stats;
void hw_power_get_stats(hw_power_stats *out);
void hw_power_stats_reset(void);
const char *hw_power_state_name(hw_core_state s);
/* The status line's "power" object: {"<state>":{"ms":..,"entries":..},..,
 * "average_ua":..}. */
int hw_power_status_json(char *buf, unsigned size);
/* Adds "power stats" (the same with the state, the crystal-off entries,
 * the current now, the rails' levels and voltages and the current table)
 * to the control socket. */
void hw_power_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
