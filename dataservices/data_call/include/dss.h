/*
 * The data-call API of the firmware (records and events in
 * sdk/include/ymra_dss_api.h). Entry points check pointers and give 0,
 * -1 (refused or failed), -2 (a null handle or pointer), -3 (no memory);
 * the core works on the network manager's tables under the data-call
 * mutex. Every caller goes through it: the module requests of application
 * modules (dss_module_request_handler) as well as firmware callers.
 *
 * Decisions:
 *  - Handles are drawn from the random service and never 0, equal to a
 *    live handle, or a pointer; each remembers its owner (the firmware or
 *    an application module), and ds_data_call_get_owner is checked on
 *    every module request.
 *  - A filter-add input of more than 255 rules and non-IP data longer than
 *    16,384 bytes are refused (-1) before anything is sent.
 *  - A firmware caller's event payload is valid only during its callback.
 */
#ifndef DSS_H
#define DSS_H

#include <stdint.h>

#include "plix.h"
#include "ymra_dss_api.h"

#ifdef __cplusplus
extern "C" {
#endif

int dss_get_data_srvc_hndl(dss_net_cb_fcn cb, void *user_data, dss_hndl *hndl);
int dss_rel_data_srvc_hndl(dss_hndl h);
int dss_set_data_call_param(dss_hndl h, int id, const dss_call_param_value_t *value);
int dss_start_data_call(dss_hndl h);
int dss_stop_data_call(dss_hndl h);
int dss_register_data_cb(dss_hndl h, void *user_data, dss_net_cb_fcn cb);
int ds_data_call_get_owner(dss_hndl h, uint32_t *owner_id, rtos_module_instance **owner);

int dss_get_pkt_stats(dss_hndl h, dss_data_pkt_stats_t *stats);
int dss_reset_pkt_stats(dss_hndl h);
int dss_get_call_end_reason(dss_hndl h, dss_ce_reason_t *reason, int family);
int dss_get_call_tech(dss_hndl h, uint8_t *tech);
int dss_get_current_data_bearer_tech(dss_hndl h, uint8_t *tech);
int dss_get_device_name(dss_hndl h, char *buf, uint32_t size);
int dss_get_port_name(dss_hndl h, char *buf, uint32_t size);
int dss_get_ip_addr_count(dss_hndl h, uint32_t *count);
int dss_get_ip_addr(dss_hndl h, dss_addr_info_t *info, int count);
int dss_get_ip_addr_by_family(dss_hndl h, dss_addr_info_t *info, int family);
int dss_get_link_mtu(dss_hndl h, uint32_t *mtu);
int dss_get_link_mtu_by_family(dss_hndl h, int family, uint32_t *mtu);
int dss_add_filters(dss_hndl h, const dss_filter_input_t *in, dss_filter_output_t *out);
int dss_remove_filters(dss_hndl h, const dss_filter_remove_t *in);
int dss_send_nipd_data(dss_hndl h, const void *data, uint32_t len, int flag);
/* The release assistance (0..2) of the next non-IP block sent with flag 0;
 * 0, -1 for a value above 2 or an unknown handle. */
int dss_set_nipd_rai(dss_hndl h, int value);
int dss_set_data_transfer_status(dss_hndl h, int status);
int dss_set_data_transfer_status_list(dss_hndl h, const dss_transfer_option_t *entries, uint32_t count);

/* What the IP stack's non-IP data sockets use of the data calls (the
 * composition root installs it with net_nipd_calls_set). */
struct net_nipd_calls;
const struct net_nipd_calls *dss_nipd_socket_calls(void);
/* dss_register_data_cb for a firmware callback on a call its caller owns,
 * a module's call too: the callback runs on the data-call task, never on
 * the module's callback thread. */
int dss_register_local_data_cb(dss_hndl h, void *user_data, dss_net_cb_fcn cb);

/* The module requests 0x10259..0x10276. */
int32_t dss_module_request_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                   uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                   uintptr_t a7, uintptr_t a8, uintptr_t a9);
/* A module went away: its calls are stopped and its handles released. */
void dss_module_gone(rtos_module_instance *instance);
/* Handles in use (tests and the control side). */
uint32_t dss_handles_in_use(void);

#ifdef __cplusplus
}
#endif
#endif
