/*
 * Services this processor hosts for the modem: file access (0xE5), the
 * real-time-clock alarm (0xEA) and the AT parser (0xEC). The start-up
 * entry "bxp_fw_service" (bxp_fw_service_init) creates their three tasks
 * ("BXP_FS_SVC", "BXP_RTC_SVC", "BXP_AT_PARSER_SVC"); each registers its
 * service at instance 1 with a table of decoded-structure handlers and
 * serves events for ever.
 *
 * Only the modem may use them: a client whose router node is not the
 * modem's (a local port, such as one a module reaches through the module
 * messaging requests) is refused at connect (error 5), because these
 * services open files, run AT lines and shut the module down for whoever
 * asks.
 *
 * The handlers of the file-access and AT-parser messages belong to the
 * subsystems whose work they do; they hand them in here before start-up
 * (the image's composition does). A message without a handler is
 * answered with error 94.
 */
#ifndef BXP_HOSTED_H
#define BXP_HOSTED_H

#include <stdint.h>

#include "bxp_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Task parameters and wait masks. */
#define BXP_HOSTED_PRIORITY 10u
#define BXP_FS_SVC_STACK 16384u
#define BXP_RTC_SVC_STACK 2048u
#define BXP_AT_PARSER_SVC_STACK 8192u
#define BXP_FS_SVC_WAIT_MASK 0x04000000u
#define BXP_RTC_SVC_WAIT_MASK 0x04000000u
#define BXP_AT_PARSER_SVC_WAIT_MASK 0x00010000u
/* The alarm task polls an armed alarm this often. */
#define BXP_RTC_SVC_POLL_MS 650u

/* Connection object of a hosted service: the connected client. */
typedef struct bxp_hosted_conn {
  bxp_client_handle_type client;
} bxp_hosted_conn;

/* Connect and disconnect callbacks shared by the hosted services: refuse
 * any client that is not the modem's router node, else allocate a
 * connection object (allocation failure: refused). */
bxp_csi_cb_error bxp_hosted_connect_cb(bxp_client_handle_type client, void *cookie, void **conn);
void bxp_hosted_disconnect_cb(void *conn, void *cookie);
/* 1 when the client's router node is the modem's. */
int bxp_hosted_client_is_modem(bxp_client_handle_type client);

/* The file-access handlers (messages 0x00..0x05, decoded structures):
 * table copied at registration; null or count 0 puts back the default,
 * which answers every message with error 94. Call before start-up. */
void bxp_fs_svc_set_handlers(const bxp_csi_msg_handler_tbl_type *table, uint32_t count);
/* The AT-parser service's handler of request 0x01 (bxp_at_parser_svc_invoke
 * of the AT engine). Call before start-up; without it 0x01 gets error 94. */
void bxp_at_parser_svc_set_handler(bxp_csi_process_req invoke);

/* The alarm service's handlers (the alarm itself is the time-of-day clock's:
 * an armed alarm expires at the time of day it was armed for). */
bxp_csi_cb_error bxp_rtc_svc_set_alarm(void *conn, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t len,
                                       void *cookie);
bxp_csi_cb_error bxp_rtc_svc_clear_alarm(void *conn, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t len,
                                         void *cookie);
bxp_csi_cb_error bxp_rtc_svc_note(void *conn, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t len,
                                  void *cookie);
/* One check of the armed alarm, as the alarm task makes it when its wait
 * times out: broadcasts the indication on the service when the alarm
 * expired. 1 keep polling (armed, not yet due), 0 stop polling. */
int bxp_rtc_svc_check(bxp_csi_service_handle svc);

#ifdef __cplusplus
}
#endif
#endif
