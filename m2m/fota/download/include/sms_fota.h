/*
 * The update ordered by a management SMS ("FA1,"): the SMS manager, once it
 * has verified the message, marks the SMS update active (sms_fota_set_active
 * 1) and hands over the message's fields (server host, user name,
 * password, file path and a fifth field the download does not use, each at
 * most 95 characters). The request task "smsFOTA_Task1" downloads the
 * package by FTP into the update package area on PDP context 1 (3 for the
 * carrier "VZW", NV item 50107); a failed download is retried on the next
 * context up to 6 (not for "VZW" or "ATT"), and after the last one the
 * forced "#OTAEV: \"DOWNLOAD FAILED\"" goes out. A whole download is
 * checked, armed and the module rebooted on "FotUpd_Task1" after the
 * forced "#OTAEV: \"FOTA REBOOT\"".
 *
 * Decisions:
 *  - A request while the active flag reads 0 (no verified message) is
 *    refused. The flag stays set while the request runs and is cleared at
 *    its end.
 *  - The fields are never traced; the password is wiped from the kept
 *    request and the download parameters when the request ends.
 */
#ifndef SMS_FOTA_H
#define SMS_FOTA_H

#include <stdint.h>

#include "fota_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_FOTA_FIELD_BYTES 96u
#define SMS_FOTA_CARRIER_ITEM 50107u
#define SMS_FOTA_CID_LAST 6u

/* 1 when the request task runs; 0 refused (not active, no memory, no
 * FOTA handle, the task not made). */
int32_t sms_fota_request(const char *host, const char *user, const char *password, const char *path,
                         const char *fifth);
void sms_fota_set_active(uint8_t active);
uint8_t sms_fota_get_active(void);
/* The download parameters of a request on context cid: the URL
 * "ftp://<host>/<path>" ("<host>/<path>" when the host text holds
 * "ftp://"), user and password, passive data connections and the fixed
 * values of an SMS update. */
void sms_fota_build_ftp_params(ymra_fota_ftp_params *p, const char *host, const char *user, const char *password,
                               const char *path, uint8_t cid);
/* The context of the running or last request (tests). */
uint8_t sms_fota_cid(void);

#ifdef __cplusplus
}
#endif
#endif
