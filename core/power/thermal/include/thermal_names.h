/*
 * The names a configuration file may use: the sensors the engine has
 * ("tsens_tz_sensor0".."tsens_tz_sensor4"; the analog sensors join when
 * their back end can resolve its channels) and the mitigation devices, in
 * the devices manager's order ("cpu" first).
 */
#ifndef THERMAL_NAMES_H
#define THERMAL_NAMES_H

#include "thermal_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills names; 0. */
int thermal_registered_names(thermal_names *names);

#ifdef __cplusplus
}
#endif
#endif
