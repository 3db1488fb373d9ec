/*
 * Persistence checks at the client's start: which persisted data of the
 * maker's client ("VRK", task 0) and of the operator client (its carrier
 * code, task = carrier index) stay, from the markers that a firmware
 * update (lwm2m/fwUpdated, lwm2m/<client>/fwUpdated) and a factory reset
 * (lwm2m/<client>/factoryReset) leave, from a pending status file
 * (0_0_STS_NC with CUR_DM/, written by a DM connection set-up) and from
 * the SIM's MSISDN (lwm2m/<client>/config/MSISDN).
 *
 * Order at start (the task "lwm2m"): ostrel_lwm2m_utils_sts_clean_fs, then
 * ostrel_lwm2m_utils_check_files_after_reboot; each failure is traced and
 * the start goes on. A marker stays when the clean it asked for failed, so
 * the next start tries again. A status file with a line beginning "1_0=0"
 * (a user-inserted DM server) keeps its client through a firmware update.
 *
 * Results: 0, -1 failure, -2 bad arguments. Paths stay below 113 chars.
 */
#ifndef OSTREL_LWM2M_PERSISTENCY_H
#define OSTREL_LWM2M_PERSISTENCY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t ostrel_lwm2m_utils_sts_clean_fs(const char *operatorCode);
int32_t ostrel_lwm2m_utils_sts_commit(const char *client);
int32_t ostrel_lwm2m_utils_check_files_after_reboot(const char *operatorCode);
int32_t ostrel_lwm2m_utils_sts_keep_check(const char *client, uint8_t *keep);
int32_t ostrel_lwm2m_utils_clean_client_persistency(const char *client, uint8_t factoryReset, uint8_t withCurDm);
int32_t ostrel_lwm2m_utils_check_msisdn_change(uint32_t carrierIndex);
/* The same check on one read of the SIM's MSISDN, with no wait: an
 * MSISDN the SIM cannot give yet leaves everything as it is (0). */
int32_t ostrel_lwm2m_utils_check_msisdn_change_now(uint32_t carrierIndex);
int32_t ostrel_lwm2m_utils_is_msisdn_changed(const char *client, uint8_t retry, uint8_t *changed);
int32_t ostrel_lwm2m_utils_remove_custom_dir(uint32_t rootFlag, uint32_t carrierIndex);
int32_t ostrel_lwm2m_utils_rename(const char *oldPath, const char *newPath);

#ifdef __cplusplus
}
#endif
#endif
