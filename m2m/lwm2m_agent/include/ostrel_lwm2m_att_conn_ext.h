/*
 * The APN fallback of the connectivity extension (object 10308)
 * (ostrel_lwm2m_utils_att_conn_ext.cpp): for one APN class of one object
 * instance, which APN the next activation attempt uses and whether it may
 * be made now.
 *
 * Phases: 0 primary (P counted attempts, P handed in at each step; only in
 * a network the list names), 1 fallback (the configured context id, its
 * configured attempts), 2 back-off; then primary again. The pause between
 * attempts and the back-off count from the last counted attempt, in
 * seconds; a clock set back counts as no time elapsed.
 *
 * Configuration file "lwm2m/<code>/config/att_conn_ext_config_<instance>_<class>"
 * (lines "MCCMNClist = ALL|NONE|mcc:mnc,...", "fallbackAPNcid = n",
 * "fallbackAPNretries = n"; "#" and ";" comments); without it no fallback.
 *
 * Results: 0, -1 failure, -2 bad arguments, -5 no file.
 */
#ifndef OSTREL_LWM2M_ATT_CONN_EXT_H
#define OSTREL_LWM2M_ATT_CONN_EXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LwM2MAttConnExtState {
  uint8_t primaryApn;
  uint8_t fallbackCid;
  uint32_t fallbackAttempts;
  uint32_t phase;
  uint32_t attempts;
  uint64_t lastAttempt;
  char *networks;
} LwM2MAttConnExtState;

int32_t ostrel_lwm2m_att_conn_ext_init(LwM2MAttConnExtState **out, uint32_t agent, uint16_t instance, uint8_t apnClass);
int32_t ostrel_lwm2m_att_conn_ext_load(LwM2MAttConnExtState *state, uint32_t agent, uint16_t instance, uint8_t apnClass);
int32_t ostrel_lwm2m_att_conn_ext_match_operator(LwM2MAttConnExtState *state, uint32_t agent, uint16_t instance,
                                                 const char *networks, uint8_t *match);
int32_t ostrel_lwm2m_att_conn_ext_update(LwM2MAttConnExtState *state, uint32_t agent, uint16_t instance,
                                         int32_t primaryAttempts, int32_t pause, int32_t backoff, uint8_t *apn,
                                         uint8_t *activate);
int32_t ostrel_lwm2m_att_conn_ext_reset(LwM2MAttConnExtState *state);
int32_t ostrel_lwm2m_att_conn_ext_deinit(LwM2MAttConnExtState *state);
int ostrel_lwm2m_att_conn_ext_is_waiting(const LwM2MAttConnExtState *state, int32_t seconds);

#ifdef __cplusplus
}
#endif
#endif
