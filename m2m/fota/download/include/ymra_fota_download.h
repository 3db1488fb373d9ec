/*
 * The package downloads of the FOTA API: ymra_fota_download_start (fota_api.h)
 * hands mode 2 to the FTP download task "ymraFotaFtpTask" and mode 0 to
 * the HTTP download task "ChFotaHttp_Task" (fed by "FotaHttpTaskQueue").
 * Both stream the package into the update package area through its
 * writer (m2m/fota/writer, ymra_fota.h); the HTTP download writes into
 * "temp_app_dwnl/<path>" instead when the handle carries a download path.
 * The end comes to the handle's callback as event 1 with 8 bytes: the
 * result, three zero bytes, the u32 count of bytes received; and to the
 * AT ports as "#OTAEV:" lines ("DOWNLOAD STARTED" and "DOWNLOAD COMPLETED"
 * with the extended setting, "DOWNLOAD FAILED" always).
 *
 * FTP results: 0 success; 1 memory, URL (no '/' or no file name), PDP
 * activation, partition information or SIZE; 2 empty host; 5 connect or
 * log-in; 6 directory change; 7 transfer.
 * HTTP results: 0 success; 1 other client error; 2 bad argument (host of
 * 64 characters or more, name not resolved, empty URL); 4 client errors
 * -1, -2, -4, -8; 7 connection or secure set-up failed (also a server that
 * failed the check), or no data; 8 client error -3 or a write failed.
 *
 * Decisions:
 *  - HTTPS checks the server: against the CA of the caller's settings (a
 *    file under YMRA_FOTA_CA_DIR) or, without one, the CA setting
 *    (YMRA_FOTA_CA_FILE in that folder, the built-in CA written there when
 *    it is missing), and against the URL's host name, its certificate's
 *    validity included. Only a caller's settings with verify 0 turn the
 *    check off.
 *  - A download path that is empty, ".", ".." or holds '/' is refused
 *    before anything starts.
 *  - The FTP password is never traced and, with the user name, is wiped
 *    from the task's copy and the download context once used.
 */
#ifndef YMRA_FOTA_DOWNLOAD_H
#define YMRA_FOTA_DOWNLOAD_H

#include <stdint.h>

#include "fota_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the downloads into the FOTA API (the main task, at start-up). */
void ymra_fota_download_init(void);

/* Splits an FTP URL: 0 and host, directory ("" none) and file, each a
 * zero-terminated text of at most YMRA_FOTA_DL_TEXT bytes; otherwise the
 * result code (1 no '/' or no file name, 2 empty host). */
uint32_t ymra_fota_ftp_url_split(const char *url, char *host, char *dir, char *file);
/* 1 when a download path may name a file under YMRA_FOTA_DWNL_DIR. */
int ymra_fota_download_path_ok(const char *path);

#ifdef __cplusplus
}
#endif
#endif
