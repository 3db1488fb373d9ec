/*
 * File-system diagnostic commands: subsystem 62 (51 commands) and the
 * plain command 89, with what they share: the access-check registry, the
 * retry cache, the result-code translation and the error packets.
 *
 * Every command runs on the diagnostic task, calls the public file API and
 * answers with one response packet; file failures are answered in the
 * result fields, error packets (19 access refused, 20 malformed path or
 * parameter, 21 bad length, 71 file access locked) mean nothing was done.
 *
 * Decisions:
 * - The diagnostic service's file-access lock and privileged flags are
 *   kept here (fs_diag_set_access_locked, fs_diag_set_privileged); both
 *   start clear.
 * - A request path is made canonical with efs_canonical_path (links
 *   followed); a dangling link is checked as the folded path.
 * - Command 53 and 57 post the file system's image request (53 the file
 *   system's own image, 57 the kind the request names) and wait for it.
 */
#ifndef FS_DIAG_H
#define FS_DIAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DIAG_SUBSYS_ID 62u
#define FS_DIAG_LEGACY_CMD 89u
#define FS_DIAG_ACCESS_MAX 15u
#define FS_DIAG_RETRY_REQ_MAX 16384u
#define FS_DIAG_RETRY_RSP_MAX 6176u

/* Access check: canonical path and operation code -> nonzero to allow. */
typedef int (*fs_diag_access_fn)(const char *path, uint32_t op);
/* At most FS_DIAG_ACCESS_MAX entries; the same function again replaces
 * its entry. 0, or -1 when the registry is full or fn is null. The
 * prefixes are not copied. An entry with no prefixes checks every path. */
int fs_diag_access_register(const char *const *prefixes, uint32_t count, fs_diag_access_fn fn);
void fs_diag_access_clear(void); /* tests */

void fs_diag_set_access_locked(int locked);
void fs_diag_set_privileged(int privileged);

/* File-system result code -> the protocol's numbering. */
uint32_t fs_diag_errno_to_result(int32_t code);

/* Start-up: slots, parameter record, retry cache and transfer record,
 * then both command tables. */
void fs_diag_init(void);

/* Diagnostic counters for tests: opens the tool made, cached answers sent. */
uint32_t fs_diag_open_count(void);
uint32_t fs_diag_retry_hits(void);

#ifdef __cplusplus
}
#endif
#endif
