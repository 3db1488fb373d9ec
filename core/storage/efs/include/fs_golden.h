/*
 * Golden copy (`fs_golden_copy`) and the file-system image requests.
 *
 * A golden copy is a backup image of the files of one file list (names and
 * contents), built in a storage area that the file system holding a path
 * provides through its node operations, and read back by the restore pass,
 * which recreates every listed file the image holds. Image requests
 * (`efs_image_request`) come from any task and are carried out later by the
 * fs task (`fs_golden_copy_run_request` on its image signal,
 * `fs_golden_copy_restore` on its restore signal).
 *
 * Owner: the upper half of the flash file system. The request record and
 * the file lists are static; the builder and reader work in a buffer the
 * caller (or the storage query) owns. Lock order: the request mutex is
 * taken alone; building, storing and restoring run on the fs task under the
 * put mutex and the global lock.
 *
 * Image layout (little-endian): a 512-octet header (magic "FSGImage",
 * version 1, carried value, list number, creation time, 0, files stored,
 * files not stored, 0xFF up to 504, trailer magic at 504 once complete),
 * then file records (name length u16 with the NUL, data length u32, name,
 * data) without padding; the length is rounded up to the next multiple of
 * 512 (a full 512 more when it already is one).
 */
#ifndef FS_GOLDEN_H
#define FS_GOLDEN_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_GOLDEN_LISTS 3u
#define FS_GOLDEN_HEADER_BYTES 512u
#define FS_GOLDEN_VERSION 1u
#define FS_GOLDEN_MARKER "/.efs_private/made_golden_copy"

/* Request types of efs_image_request. */
#define EFS_IMAGE_FS 1u     /* the file system's own image operation */
#define EFS_IMAGE_LIST0 2u  /* golden copy of list 0 (3: list 1, 4: list 2) */
#define EFS_IMAGE_LIST2 4u
/* Result: a request is already pending. */
#define EFS_EIMAGE_BUSY 1016

/* Queues an image request for the fs task. -> 0, or -1 with efs_errno 5
 * (empty path, type outside 1 to 4) or 1016 (one already pending). */
int efs_image_request(const char *path, uint32_t type);

/* The files of list 0, the configuration the golden copy keeps, as the
 * image composition names them before the boot (the paths are not
 * copied). Naming them enables golden copies: from the next file-system
 * start on, image requests of type 2 build and store a golden copy of
 * them, and a start that makes the file system afresh restores them. */
void fs_golden_copy_set_list0(const char *const *paths, uint32_t count);

/* Start-up: the request record with its mutex, the fs task's handle and
 * signal (either null is fatal), and the registered lists (slot 0 when
 * named, slots 1 and 2). */
void fs_golden_copy_request_init(zelt_thread_t task, zelt_signal_t *signal);
void fs_golden_copy_files_list(void);

/* The fs task's handlers: carries out the pending request (none pending is
 * fatal) and the restore pass (on a file system made afresh at this start
 * only). */
void fs_golden_copy_run_request(void);
void fs_golden_copy_restore(void);
/* State of the request record: pending flag and last result (error number,
 * 0 for success). */
void fs_golden_copy_request_state(uint32_t *pending, uint32_t *result);
/* Waits up to timeout_ms (at most about 223 s) until no request is pending
 * (at once when none is), then gives the state as above: what a requester
 * does to await its request's end. Any task but the fs task. */
void fs_golden_copy_request_wait(uint32_t timeout_ms, uint32_t *pending, uint32_t *result);

/* File lists: -> 0, or -1 for a slot above 2, a count of 0 or no array.
 * The paths are not copied. */
int fs_golden_copy_register(uint32_t slot, uint32_t count, const char *const *paths);
/* 1 when the path is one of the slot's paths (a slot above 3 or an empty
 * path is fatal). */
int fs_golden_copy_in_list(const char *path, uint32_t slot);
int fs_golden_copy_enabled(void);

/* Builder: begin fills the buffer with 0xFF and writes the header; add_file
 * appends one file (a file whose status cannot be read only counts as not
 * stored; overflowing the buffer is fatal); end writes the trailer magic and
 * -> the rounded image length. */
void fs_golden_copy_begin(void *buf, uint32_t size, uint32_t list);
void fs_golden_copy_add_file(const char *path);
uint32_t fs_golden_copy_end(void);

/* Reader. */
typedef struct fs_golden_record {
  uint32_t list;
  uint32_t name_len; /* with the NUL */
  uint32_t data_len;
  const char *name;
  const uint8_t *data;
} fs_golden_record;
/* -> 0 when the buffer holds a complete image of version 1, else -1. */
int fs_golden_copy_open(const void *buf, uint32_t size);
/* -> 1 with the next record, 0 after the last one. */
int fs_golden_copy_next(fs_golden_record *rec);
/* Fatal when the records read differ from the stored count. */
void fs_golden_copy_check_count(void);

/* Creates the marker file: -> 1 when it created it, 0 when it existed or
 * could not be read for another reason than absence. */
int fs_golden_copy_mark_made(void);

#ifdef __cplusplus
}
#endif
#endif
