/*
 * The firmware update's event lines "#OTAEV: " to every AT port, and the
 * update agent's progress lines "[OTA] ".
 *
 * fota_common_send_urc(event, value, force): the line is "#OTAEV: " and the
 * event's text in double quotes ("UPDATE FAILED", ...), then a comma and
 * the value when one is given; an event the table does not know gives
 * "#OTAEV: \"FOTA ERROR\",<event>". An event that is not forced is sent
 * only while the extended setting is on (a regular file "config/extUrcEn").
 * 1 sent, 0 not.
 *
 * ymra_fota_printf(level, 0, format, ...): one "[OTA] " line to every AT
 * port when level is below the threshold that ymra_fota_printfInit set
 * (the agent's verbose level: 0 prints nothing); every call also marks
 * FOTA activity (fota_activity_tick). The broadcast's result, 1 when no AT
 * parser exists to send it, 0 for a level that is not printed.
 */
#ifndef FOTA_COMMON_PRIV_H
#define FOTA_COMMON_PRIV_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_FOTA_EV_IDLE 0u
#define YMRA_FOTA_EV_UPDATE_OK 1u
#define YMRA_FOTA_EV_INTEGRITY_FAIL 5u
#define YMRA_FOTA_EV_UPDATE_FAILED 8u
#define YMRA_FOTA_EV_REBOOT 10u
#define YMRA_FOTA_EV_DOWNLOAD_STARTED 12u
#define YMRA_FOTA_EV_DOWNLOAD_COMPLETED 13u
#define YMRA_FOTA_EV_INTEGRITY_PASS 14u
#define YMRA_FOTA_EV_REQUEST_DROPPED 15u
#define YMRA_FOTA_EXT_URC_DIR "config"
#define YMRA_FOTA_EXT_URC_FILE "extUrcEn"
#define YMRA_FOTA_UPGRADED_URC "#OTAEV: Module Upgraded To New Fw"

int32_t fota_common_send_urc(uint32_t event, const uint32_t *value, int force);
/* 1 and the setting, -1 for a null pointer. */
int32_t ymra_fota_urc_ext_enabled(int *out);

int32_t ymra_fota_printfInit(uint16_t speed, uint16_t verbose);
int32_t ymra_fota_printf(uint16_t level, uint32_t unused, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int32_t ymra_fota_vprintf(uint16_t level, const char *fmt, __builtin_va_list ap);
/* The delta engine's messages on their way to the AT ports: the format and
 * its arguments handed on to ymra_fota_printf's sender at level 1, so they
 * show from verbose level 2 up. Its result. */
int32_t fota_urc_forward(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The #OTAUP command on the application commands' AT task. */
void atp_otaup_register(ymra_atp_handle_t atp, atptask_handle_t task);

#ifdef __cplusplus
}
#endif
#endif
