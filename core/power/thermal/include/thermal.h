/*
 * The thermal engine's start-up task "thermal": it opens the thermal log,
 * reports start-up readiness (before the devices, whose first levels may
 * wait for the modem), starts the devices, registers the TSENS sensors, builds the
 * configuration (the built-in sections, then the configuration file) and
 * then stays blocked on a signal of its own that nothing sets, holding the
 * configuration for the monitor.
 */
#ifndef THERMAL_H
#define THERMAL_H

#include <stdint.h>

#include "thermal_config.h"

#ifdef __cplusplus
extern "C" {
#endif

void thermal_task(uintptr_t arg);
/* The configuration the task built; null before it has. */
const setting_list *thermal_settings(void);

#ifdef __cplusplus
}
#endif
#endif
