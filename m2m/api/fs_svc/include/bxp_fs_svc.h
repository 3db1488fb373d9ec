/*
 * The file service this processor hosts for the modem (messaging service
 * 0xE5, task "BXP_FS_SVC"): open, close, write, read and size of this
 * processor's files, and the host commands the modem's AT parser sends
 * (request 4). The composition root hands the six handlers to the hosted
 * services with bxp_fs_svc_set_handlers.
 *
 * Who may call: the hosted services accept only clients on the modem's
 * router node, so an application's messaging client gets neither file
 * access nor "shutdown".
 *
 * Decisions:
 * - Files created through open get mode 0666.
 * - A path or command text that fills its whole 768-byte field without a
 *   terminator is refused (result 1).
 * - The serial host commands (0 to 11) act on the stream the AT engine
 *   holds on the UART the command names: the AT instance runs on UART1
 *   itself in port-configuration variant 0, rather than through a virtual
 *   device linked to it; without such a stream the answer is 1.
 * - "pdp_ctx" answers 1: the maker's data-context API is not in this
 *   image.
 */
#ifndef BXP_FS_SVC_H
#define BXP_FS_SVC_H

#include <stdint.h>

#include "bxp_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BXP_FS_SVC_MESSAGES 6u
#define BXP_FS_SVC_SLOT_LWM2M 0u /* "/sys/lwm2m/lwcommand" */
#define BXP_FS_SVC_SLOT_PSM 1u   /* "psmurc-sent-check-rsp" */
#define BXP_FS_SVC_LISTING_MAX 2048u
#define BXP_FS_SVC_LISTING_PATH "./m2m_dir_utils/m2m-list"
#define BXP_FS_SVC_LWM2M_SKIP_FILE "lwm2m_dont_start"
#define BXP_FS_SVC_SERVER_MAX 255u /* characters of an "lwm2m-cfg" server text */

/* The six request handlers, by message id. */
const bxp_csi_msg_handler_tbl_type *bxp_fs_svc_handlers(void);

int32_t bxp_fs_svc_special_get(uint32_t slot); /* -1 for none or a slot of 2 or more */
void bxp_fs_svc_special_set(uint32_t slot, int32_t fd);
void bxp_fs_svc_special_clear(uint32_t slot);
int bxp_fs_svc_listing_exists(void);

/* LWM2M request record: five integers and a text. */
typedef struct bxp_fs_svc_lwm2m_req {
  int32_t v[5];
  char text[BXP_FS_SVC_SERVER_MAX + 16];
} bxp_fs_svc_lwm2m_req;
/* A typed value the read hook fills: kind, length, bytes. */
typedef struct bxp_fs_svc_lwm2m_value {
  uint8_t kind;
  uint32_t length;
  uint8_t bytes[1000];
} bxp_fs_svc_lwm2m_value;
typedef int (*bxp_fs_svc_lwm2m_read_fn)(const bxp_fs_svc_lwm2m_req *req, bxp_fs_svc_lwm2m_value *out);
typedef int (*bxp_fs_svc_lwm2m_write_fn)(const bxp_fs_svc_lwm2m_req *req, const char *text, int flag);
typedef int (*bxp_fs_svc_lwm2m_cmd_fn)(const bxp_fs_svc_lwm2m_req *req);
void bxp_fs_svc_set_lwm2m_hooks(bxp_fs_svc_lwm2m_read_fn read, bxp_fs_svc_lwm2m_write_fn write,
                                bxp_fs_svc_lwm2m_cmd_fn cmd);
/* The LWM2M agent's preparation of the calling task: run once, on the
 * service's task, before the first call of the read hook. */
typedef void (*bxp_fs_svc_lwm2m_prepare_fn)(void);
void bxp_fs_svc_set_lwm2m_prepare(bxp_fs_svc_lwm2m_prepare_fn prepare);
/* The stored LWM2M read request (filled by "lwm2m-read"). */
const bxp_fs_svc_lwm2m_req *bxp_fs_svc_lwm2m_read_request(void);

/* Host commands: the command text -> 0 success, 1 failure. */
uint16_t bxp_fs_svc_host_command(const char *text);
/* The power-saving check's answer byte (read through "psmurc-sent-check-rsp"). */
uint8_t bxp_fs_svc_psm_check_result(void);

#ifdef __cplusplus
}
#endif
#endif
