/*
 * The agents' connectivity: the PDP context of each agent (activation,
 * deactivation, the agent-activated mark, the up and down events, the
 * last-action times, addresses, enabling flags, statistics, APN classes)
 * and the network status (the registration indications, the network-
 * attached flag, the bearer and its CoAP parameters).
 *
 * The agent-activated mark (per agent and cid, in the agent's task slot)
 * says the agent brought the context up and has not released it since:
 * within 90 s of that activation a context that went down is left down;
 * after it, the next activation deactivates it first. A context someone
 * else brought up is never deactivated by the agent.
 *
 * Threads: the PDP and network callbacks run in the module API's callback
 * context beside the agent tasks; they write the task slots and common
 * details (under their mutexes), the last-action table (its own leaf
 * lock), the agent-wide bearer table, and post RING_IND. Everything else
 * runs on the agent task.
 *
 * Results: 0, -1 failure, -2 bad argument.
 */
#ifndef OSTREL_LWM2M_CONNECTIVITY_H
#define OSTREL_LWM2M_CONNECTIVITY_H

#include <stdint.h>

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_PDP_HOLD_MS 90000u
#define LWM2M_CID_MAX 6u
#define LWM2M_BEARER_NONE 8u

/* ---- PDP contexts ------------------------------------------------------------------------ */
int32_t ostrel_lwm2m_utils_pdp_init(void);
void ostrel_lwm2m_utils_pdp_event_cb(void *handle, int32_t event, uint8_t cid, void *user);
int32_t ostrel_lwm2m_utils_pdp_activate(uint32_t agent, uint8_t cid);
int32_t ostrel_lwm2m_utils_pdp_deactivate(uint32_t agent, uint8_t cid);
int32_t ostrel_lwm2m_utils_pdp_get_activated_info(uint32_t agent, uint8_t cid, uint8_t *mark, uint64_t *time);
int32_t ostrel_lwm2m_utils_pdp_set_activated_info(uint32_t agent, uint8_t cid, uint8_t mark, uint64_t time);
int32_t ostrel_lwm2m_utils_pdp_elapsed_since(uint64_t time, uint64_t *elapsed);
/* event 1 activation time, 0 deactivation time; cid 1-6. */
int32_t ostrel_lwm2m_utils_pdp_set_last_action_time(uint8_t cid, uint32_t event, uint64_t time);
int32_t ostrel_lwm2m_utils_pdp_get_last_action_time(uint8_t cid, uint32_t event, uint64_t *time);
int32_t ostrel_lwm2m_utils_is_cid_active(uint8_t cid);
/* bit 0 an IPv4 address, bit 1 an IPv6 address. */
int32_t ostrel_lwm2m_utils_get_ip_support(uint8_t cid, uint8_t *mask);
uint32_t ostrel_lwm2m_utils_get_ipv4_address(uint8_t cid);
int32_t ostrel_lwm2m_utils_get_ipv6_address(uint8_t cid, uint8_t out[16]);
int32_t ostrel_lwm2m_utils_load_ipv4_only(uint32_t agent, uint8_t *flag);
int32_t ostrel_lwm2m_utils_get_socket_binding(const uintptr_t *task, uint8_t *out);
int32_t ostrel_lwm2m_utils_set_socket_binding(const uintptr_t *task, uint8_t value);
int32_t ostrel_lwm2m_utils_pdp_get_enable_status(const uintptr_t *task, uint8_t cid, uint8_t *out);
int32_t ostrel_lwm2m_utils_pdp_set_enable_status(const uintptr_t *task, uint8_t cid, uint8_t flag);
typedef struct Lwm2mPdpStats {
  uint64_t counters[4];
  uint32_t value;
} Lwm2mPdpStats;
int32_t ostrel_lwm2m_utils_pdp_stats_cid(const uintptr_t *task, uint8_t cid, Lwm2mPdpStats *out);
int32_t ostrel_lwm2m_utils_pdp_stats_cids(const uintptr_t *task, uint8_t highest, Lwm2mPdpStats *total);
int32_t ostrel_lwm2m_utils_pdp_code_to_index(uint8_t *code);
int32_t ostrel_lwm2m_utils_pdp_index_to_code(uint8_t *code);
int32_t ostrel_lwm2m_utils_apnclass2cid(uint8_t apnClass, uint8_t *cid);
int32_t ostrel_lwm2m_utils_get_apn_of_class(uint8_t apnClass, char *buffer, uint32_t length);
int32_t ostrel_lwm2m_utils_count_classes_with_apn(const char *apn, uint32_t length, uint8_t skipped);
int32_t ostrel_lwm2m_utils_set_apn_of_class(uint8_t apnClass, const char *apn);
int32_t ostrel_lwm2m_utils_update_class3_apn(void);

/* ---- network status and bearer ------------------------------------------------------------- */
/* All three null: the calling task's handle and group; all three given:
 * handed out, nothing stored; a mix: -2. */
int32_t ostrel_lwm2m_utils_net_init(void **handle, void **group, void *slot);
void ostrel_lwm2m_utils_net_event_cb(void *handle, uint32_t event, uint32_t size, void *response, void *user);
int32_t ostrel_lwm2m_utils_get_rat(uint8_t *rat);
/* The serving operator's codes: 0, -1 when the network service cannot
 * answer, -2 for a null out. */
int32_t ostrel_lwm2m_utils_get_mcc(uint16_t *out);
int32_t ostrel_lwm2m_utils_get_mnc(uint16_t *out);
uint32_t ostrel_lwm2m_utils_rat_to_bearer(uint32_t rat);
int32_t ostrel_lwm2m_utils_get_network_bearer(uint32_t *bearer);
int32_t ostrel_lwm2m_utils_update_net_bearer(uint32_t agent, uint32_t bearer);
/* The CoAP parameters of one bearer for an agent's client
 * (Lwm2mCoapDetails, lwm2m_core.h). */
int32_t ostrel_lwm2m_utils_get_coap_params(uint32_t agent, Lwm2mCoapDetails *record);
int32_t ostrel_lwm2m_utils_set_coap_params(uint32_t agent, const Lwm2mCoapDetails *record);
int32_t ostrel_lwm2m_utils_get_reg_status(uint8_t *state);
int32_t ostrel_lwm2m_utils_is_registered(uint8_t *flag);
int32_t ostrel_lwm2m_utils_refresh_srxlev(void);
int32_t ostrel_lwm2m_utils_get_srxlev(int32_t *out);
/* The current bearer of an agent (8 none). */
uint32_t ostrel_lwm2m_utils_current_bearer(uint32_t agent);
int32_t ostrel_lwm2m_utils_isDualModeEnabled(uint32_t agent);
int32_t ostrel_lwm2m_utils_isNetAllowedFota(uint32_t agent);
int32_t ostrel_lwm2m_utils_getNetSwitchErrorState(uint32_t agent);
int32_t ostrel_lwm2m_utils_setNetSwitchErrorState(uint32_t agent, uint32_t value);
int32_t ostrel_lwm2m_utils_updateIsNetAllowedFota(uint32_t agent, uint32_t value);
int32_t ostrel_lwm2m_utils_init_times(uint32_t agent);
int32_t ostrel_lwm2m_utils_check_switch_to_catm(uint32_t agent);
int32_t ostrel_lwm2m_utils_check_switch_to_nbiot(uint32_t agent);

/* ---- radio, cell and context readers of the objects (ostrel_lwm2m_utils_cellular.cpp) ---------------
 * Each answers 0 with the value, -1 when the modem gives none, -2 for a
 * null output. Signal strength in dBm, link quality by the registration's
 * technology (GSM: the error-rate request's value; LTE: the RSRQ; any other
 * technology has none), SINR in dB (the modem reports tenths). eDRX access types 10 (WB-S1) and 11
 * (NB-S1); the modem reports no enable flag to this API, so eDRX counts
 * as enabled while its value is not 0. */
int32_t ostrel_lwm2m_utils_get_signal_strength(int32_t *out);
int32_t ostrel_lwm2m_utils_get_link_quality(int32_t *out);
int32_t ostrel_lwm2m_utils_get_gsm_link_quality(int32_t *out);
int32_t ostrel_lwm2m_utils_get_lte_link_quality(int32_t *out);
int32_t ostrel_lwm2m_utils_get_sinr(int32_t *out);
int32_t ostrel_lwm2m_utils_get_cell_id(uint32_t *out);
int32_t ostrel_lwm2m_utils_get_lac_tac(uint32_t *out);
int32_t ostrel_lwm2m_utils_get_smnc_smcc(uint32_t *mnc, uint32_t *mcc);
/* The bearers the module can use now (the current one): count entries. */
int32_t ostrel_lwm2m_utils_get_available_bearers(uint32_t *bearers, uint32_t capacity, uint32_t *count);
/* 1 for the module's bearers: 6 LTE-M and 7 NB-IoT. */
int32_t ostrel_lwm2m_utils_is_bearer_supported(uint32_t bearer);
/* The registration's radio access technology (8 LTE-M and 9 NB-IoT have
 * power saving and eDRX). */
int32_t ostrel_lwm2m_utils_get_access_technology(uint8_t *out);
int32_t ostrel_lwm2m_utils_get_edrx(uint8_t accessType, uint8_t *value, uint8_t *enabled);
int32_t ostrel_lwm2m_utils_set_edrx(uint8_t accessType, uint8_t value, uint8_t enabled);
/* The modem's SMS message reference 0-255, through the task's handles
 * (0: the calling task's). */
int32_t ostrel_lwm2m_utils_get_sms_reference(uintptr_t task, uint32_t *out);
/* PDP contexts of the calling task's handle. */
int32_t ostrel_lwm2m_utils_get_apn(uint8_t cid, char *buffer, uint32_t size);
int32_t ostrel_lwm2m_utils_set_apn(uint8_t cid, const char *apn);
/* 1 active, 0 not. */
int32_t ostrel_lwm2m_utils_pdp_is_active(uint8_t cid);
int32_t ostrel_lwm2m_utils_pdp_get_enabled(uintptr_t task, uint8_t cid, uint8_t *flag);
int32_t ostrel_lwm2m_utils_pdp_set_state(uintptr_t task, uint8_t cid, uint8_t on);
/* establishment 1: the last activation, 0: the last end (ms since the epoch). */
int32_t ostrel_lwm2m_utils_pdp_get_event_time(uint8_t cid, uint8_t establishment, uint64_t *ms);
int32_t ostrel_lwm2m_utils_pdp_get_pdn_type(uint8_t cid, uint8_t *type);
int32_t ostrel_lwm2m_utils_pdp_set_pdn_type(uint8_t cid, uint8_t type);

#ifdef __cplusplus
}
#endif
#endif
