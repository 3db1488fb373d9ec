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

/* The operation an access check is asked about (both commands' codes). */
enum fs_diag_access_op {
  FS_DIAG_OP_MKDIR = 1,
  FS_DIAG_OP_LIST_DIRS = 2,  /* command 89 */
  FS_DIAG_OP_LIST_FILES = 3, /* command 89 */
  FS_DIAG_OP_RMDIR = 4,
  FS_DIAG_OP_INFO = 5,      /* command 89 */
  FS_DIAG_OP_SET_ATTRS = 6, /* command 89 */
  FS_DIAG_OP_READ = 7,      /* open for reading, get item, read file */
  FS_DIAG_OP_WRITE = 8,     /* open for writing, put item, write file */
  FS_DIAG_OP_REMOVE = 9,    /* command 89 */
  FS_DIAG_OP_ITERATE = 11,  /* command 89 */
  FS_DIAG_OP_OPEN = 12,     /* open in any mode, change owner, command 31 */
  FS_DIAG_OP_SYMLINK = 14,  /* both paths */
  FS_DIAG_OP_READLINK = 15,
  FS_DIAG_OP_UNLINK = 16,
  FS_DIAG_OP_OPENDIR = 17,
  FS_DIAG_OP_RENAME = 20, /* both paths */
  FS_DIAG_OP_STAT = 21,
  FS_DIAG_OP_LSTAT = 22,
  FS_DIAG_OP_CHMOD = 24,
  FS_DIAG_OP_STATVFS = 25,
  FS_DIAG_OP_ACCESS = 26,
  FS_DIAG_OP_LEGACY_SUB13 = 27, /* command 89 */
  FS_DIAG_OP_TRUNCATE = 28,
  FS_DIAG_OP_TRUNCATE64 = 29,
  FS_DIAG_OP_GROUP_LIMIT = 30,
  FS_DIAG_OP_GROUP_RESERVE = 31,
  FS_DIAG_OP_GROUP_INFO = 32,
  FS_DIAG_OP_DIGEST = 33,
};

/* 1 for an operation that changes the file system (makes, writes, moves,
 * links, removes, changes modes, sizes or group figures), 0 for one that
 * only reads or opens. */
int fs_diag_op_changes(uint32_t op);

/* Access check: canonical path and operation code -> nonzero to allow. */
typedef int (*fs_diag_access_fn)(const char *path, uint32_t op);
/* At most FS_DIAG_ACCESS_MAX entries; the same function again replaces
 * its entry. 0, or -1 when the registry is full or fn is null. The
 * prefixes are not copied. An entry with no prefixes checks every path;
 * one with prefixes checks the paths that fall under one of them, and for
 * the operations that move or remove a tree (rmdir, remove, symbolic
 * link, unlink, rename) also every folder above one, so a protected file
 * cannot be carried out of its folder by moving a folder above it. */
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
