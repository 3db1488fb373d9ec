/*
 * The threshold monitor, the engine's algorithm for every enabled
 * "monitor" section (at most 32): it keeps the section's sensor armed with
 * the two readings that would change its level, raises and clears alarms
 * with hysteresis (an alarm raised at its trigger stays until the reading
 * passes back over its clear level) and sends the actions of the highest
 * raised threshold to the mitigation devices. Evaluations run on its
 * thread "thermMon"; the sensors' callbacks only mark sections pending.
 *
 * A section whose sensor or devices cannot get clients (a device missing
 * from the device table, a 17th distinct device) is disabled; the others
 * run.
 */
#ifndef THERMAL_MONITOR_H
#define THERMAL_MONITOR_H

#include <stdint.h>

#include "thermal_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define THERMAL_MONITOR_MAX 32u
#define THERMAL_MONITOR_DEVICES 16u

/* Imports the sections and starts "thermMon": 0, or -1 when the monitor
 * does not start (no device list, no section set up). */
int thermal_monitor(setting_list *list);
/* The monitor without its thread: imports and sets up the sections and
 * takes the initial device clients (0 or -1 as above); each
 * thermal_monitor_pass then evaluates the pending sections on the caller's
 * thread; with all set it is the first pass: every section, then the
 * initial device clients are dropped. */
int thermal_monitor_setup(setting_list *list);
void thermal_monitor_pass(int all);
/* Evaluations done (each pending-mask pass). */
uint32_t thermal_monitor_passes(void);
/* A section's current level and whether it was disabled; -14 when the
 * description names no imported section. */
int thermal_monitor_state(const char *desc, uint32_t *level, int *disabled);

#ifdef __cplusplus
}
#endif
#endif
