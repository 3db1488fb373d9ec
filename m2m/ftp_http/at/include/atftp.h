/*
 * The AT FTP commands: one FTP session for the whole module, whichever AT
 * instance opened it, over an #SGACT context. The handlers run on the
 * feature's own AT task; each online or background transfer and each
 * #FTPCMD exchange runs on a task "ATFTP_Task" of its own, which moves the
 * data while the command's delegation (on the AT task) writes the port or
 * the file and ends the command.
 *
 * Decisions:
 *  - While a transfer or an #FTPCMD exchange runs, an #FTP command from
 *    another instance that touches the session, and a second transfer,
 *    answer +CME ERROR: 3 (#FTPCFG, #FTPTO, #FTPTYPE's read and set forms
 *    and #FTPREST only change settings and still work).
 *  - AT#FTPRECV=0 answers +CME ERROR: 36.
 *  - #FTPGETF's local name is one name in "/mod/": no '/', '\\', "..", no
 *    control character, not empty, under 123 characters; anything else is
 *    +CME ERROR: 629 with nothing written.
 *  - #FTPGETF writes into a file beside the local one (ftpc_local_file.h)
 *    and renames it over the local file only once the download has ended
 *    well (before the OK): a failed download, one the host stops (still
 *    OK) and a power cut at any point leave the old file, or none, as it
 *    was; an existing file is never deleted first. A rename that fails is
 *    +CME ERROR: 629.
 *  - The session's password lives only in the session record, is never
 *    traced (nor is an #FTPCMD text starting with PASS) and is wiped at
 *    #FTPCLOSE and when the session is closed otherwise.
 *  - Passive replies give only the port: data connections go to the
 *    control connection's server (the FTP client's rule); IP ignoring is
 *    stored and shown as set.
 *  - The inactivity time-out of a transfer (#FTPTO, 643) is a one-shot
 *    timer "ATFTP_Timer" per piece of work, of #FTPTO x 100 ms, restarted
 *    by every block moved (an upload also after every pause, so it only
 *    runs out while one write to the server hangs). Its expiry is seen by
 *    the transfer task at the top of its loop; the timer's callback never
 *    touches the work's record, so an expiry racing the work's end is
 *    harmless.
 *  - A finished online download ends (NO CARRIER) as soon as its last
 *    block is on the port's queue; the port writes it before the result.
 *  - Explicit TLS (#FTPCFG's third value) reserves SSL ID 1 of the secure
 *    socket commands (+CME ERROR: 1003 while another client holds it).
 *    #FTPOPEN then sends AUTH TLS (refused: +CME ERROR: 1004), PBSZ 0 and
 *    PROT P, and every data connection is TLS too. Each handshake checks
 *    the server against SSL ID 1's CAs and the name #FTPOPEN gave; no CA
 *    means no connection (+CME ERROR: 562), never an unchecked one. A data
 *    connection makes a full handshake of its own (no session reuse).
 *  - #FTPGETOTA writes into the update partition (ymra_fota.h) and keeps
 *    the resume record at the last erase block committed. A download that
 *    ends short of the file's size is +CME ERROR: 622 (a failed write 624),
 *    the record kept; the last partial block is always written at the end.
 */
#ifndef ATFTP_H
#define ATFTP_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATFTP_NAME_MAX 200u
#define ATFTP_PARAM_TEXT_MAX 204u
#define ATFTP_TO_MIN 100u
#define ATFTP_TO_MAX 5000u
#define ATFTP_BLOCK_BYTES 1500u
#define ATFTP_UPLOAD_BLOCK_BYTES 1220u
#define ATFTP_RECV_MAX 3000u
#define ATFTP_LOCAL_DIR "/mod/"
#define ATFTP_LOCAL_NAME_MAX 122u
#define ATFTP_PROGRESS_BYTES 4096u

/* Feature init (a row of the image's feature table): the AT task and the
 * 21 #FTP commands; the session's defaults. */
void app_init_FTP(ymra_atp_handle_t h);

/* Selector 0: the session record; 1: the update download's sub-block size.
 * 1, or -1 for another selector or a null out. */
int32_t atftp_utils_getVar(uint32_t selector, void **out);

/* 1 when the text is acceptable as a local name under "/mod/". */
int32_t atftp_local_name_ok(const char *name);

#ifdef __cplusplus
}
#endif
#endif
