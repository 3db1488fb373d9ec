/*
 * File API of the module API for application modules: descriptors over
 * the flash file system, ordinary and large files, reached through the
 * request router (request 0x50000, API module id 29).
 *
 * Descriptors are the application's own: a descriptor it did not open
 * itself (the firmware's, another application's, one already closed) is
 * refused with -1 and error YMRA_FS_API_EBADF. Every descriptor still open
 * when the application stops is closed by the firmware.
 *
 * A file opened with YMRA_FS_API_O_LARGE is kept as a directory of pieces
 * in the file system and read and written as one byte stream of up to
 * 2 MiB; each write to it is all or nothing.
 *
 * Every pointer a request carries (path, buffer, stat record) must lie in
 * the application's memory: its code, data and the start and callback
 * thread stacks. Tasks created through the OS layer run on a firmware
 * stack, so their locals are outside: they pass static buffers.
 *
 * Results: descriptors and byte counts >= 0; -1 (or a negative file-system
 * result) on failure, the file system's error code then in
 * ymra_fs_api_error(). A router refusal (the request never reached the
 * file API) is answered as -1 with the router's code as the error.
 */
#ifndef YMRA_FS_API_H
#define YMRA_FS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_FS_API_MODULE_ID 29u
#define YMRA_FS_API_ROUTER_REQUEST 0x50000u

/* Open flags. */
#define YMRA_FS_API_O_RDONLY 0x0u
#define YMRA_FS_API_O_WRONLY 0x1u
#define YMRA_FS_API_O_RDWR 0x2u
#define YMRA_FS_API_O_LARGE 0x8u
#define YMRA_FS_API_O_CREAT 0x40u
#define YMRA_FS_API_O_EXCL 0x80u
#define YMRA_FS_API_O_TRUNC 0x200u
#define YMRA_FS_API_O_APPEND 0x400u

#define YMRA_FS_API_SEEK_SET 0
#define YMRA_FS_API_SEEK_CUR 1
#define YMRA_FS_API_SEEK_END 2

/* Error codes an application may see. */
#define YMRA_FS_API_EINVAL 5     /* a pointer outside the application, a bad path */
#define YMRA_FS_API_ENOENT 1002
#define YMRA_FS_API_EEXIST 1006
#define YMRA_FS_API_EIO 1005     /* an unreadable page of the file */
#define YMRA_FS_API_EBADF 1009   /* not a descriptor of this application */
#define YMRA_FS_API_EACCES 1013  /* a path of the firmware's own that applications may not change */
#define YMRA_FS_API_EMFILE 1024
#define YMRA_FS_API_ENOSPC 1028

/* Sub ids. */
#define YMRA_FS_API_OPEN 0u    /* path: path, flags, mode */
#define YMRA_FS_API_READ 1u    /* io: fd, buffer, count */
#define YMRA_FS_API_WRITE 2u   /* io: fd, buffer, count */
#define YMRA_FS_API_LSEEK 3u   /* io: fd, count = offset (signed), whence */
#define YMRA_FS_API_CLOSE 4u   /* io: fd */
#define YMRA_FS_API_UNLINK 5u  /* path: path */
#define YMRA_FS_API_STAT 6u    /* path: path, arg = stat record */
#define YMRA_FS_API_FSTAT 7u   /* io: fd, buffer = stat record */
#define YMRA_FS_API_MKDIR 8u   /* path: path, mode */
#define YMRA_FS_API_RMDIR 9u   /* path: path */
#define YMRA_FS_API_RENAME 10u /* path: path, arg = new path */
#define YMRA_FS_API_FREE 11u   /* path: path; result free bytes (at most INT32_MAX) */

/* Request and response records; each begins with its own u16 size. Pointer
 * fields are pointer-sized on this host. */
typedef struct YMRA_FS_API_REQ_PATH {
  uint16_t size;
  uint16_t reserved;
  uint32_t flags;
  const char *path;
  void *arg;
  uint32_t mode;
  uint32_t reserved2;
} YMRA_FS_API_REQ_PATH;

typedef struct YMRA_FS_API_REQ_IO {
  uint16_t size;
  uint16_t reserved;
  int32_t fd;
  void *buffer;
  uint32_t count;
  int32_t whence;
} YMRA_FS_API_REQ_IO;

typedef struct YMRA_FS_API_RSP {
  uint16_t size;
  uint16_t reserved;
  int32_t result;
  int32_t error; /* the file system's error code after a failure, else 0 */
} YMRA_FS_API_RSP;

/* What a stat request fills in. */
typedef struct YMRA_FS_API_STAT_RECORD {
  uint16_t st_dev;
  uint16_t st_pad0;
  uint32_t st_ino;
  uint16_t st_mode;
  uint8_t st_nlink;
  uint8_t st_pad1;
  uint32_t st_size;
  uint32_t st_blksize;
  uint32_t st_blocks;
  uint32_t st_atime_sec;
  uint32_t st_mtime_sec;
  uint32_t st_ctime_sec;
  uint32_t st_rdev;
  uint16_t st_uid;
  uint16_t st_gid;
} YMRA_FS_API_STAT_RECORD;

#ifndef YMRA_FIRMWARE_SIDE
#include "zelt_module.h"

/* The router's request record (request 0x50000, operation 0). */
typedef struct YMRA_FS_API_ROUTED {
  uintptr_t caller;
  uint32_t module_id;
  uint32_t sub_id;
  void *request;
  void *response;
} YMRA_FS_API_ROUTED;

/* The error of the last failed call (of this source file's calls). */
static inline int32_t *ymra_fs_api_error_slot(void) {
  static int32_t error;
  return &error;
}
static inline int32_t ymra_fs_api_error(void) { return *ymra_fs_api_error_slot(); }

/* Records live in module data, as the router requires for every caller
 * (tasks of the OS layer have no module stack). The kernel hands the CPU
 * over only inside calls, so one set of records serves every task. */
static inline int32_t ymra_fs_api_send(uint32_t sub_id, void *req) {
  static YMRA_FS_API_ROUTED rec;
  static YMRA_FS_API_RSP rsp;
  rsp.size = (uint16_t)sizeof(rsp);
  rsp.result = -1;
  rsp.error = 0;
  rec.caller = zm_instance;
  rec.module_id = YMRA_FS_API_MODULE_ID;
  rec.sub_id = sub_id;
  rec.request = req;
  rec.response = &rsp;
  const int32_t rc = zm_call(YMRA_FS_API_ROUTER_REQUEST, 0, 0, (uintptr_t)&rec);
  if (rc != 0) {
    *ymra_fs_api_error_slot() = rc;
    return -1;
  }
  if (rsp.result < 0) *ymra_fs_api_error_slot() = rsp.error;
  return rsp.result;
}

static inline int32_t ymra_fs_api_path(uint32_t sub_id, const char *path, uint32_t flags, void *arg,
                                       uint32_t mode) {
  static YMRA_FS_API_REQ_PATH req;
  req.size = (uint16_t)sizeof(req);
  req.flags = flags;
  req.path = path;
  req.arg = arg;
  req.mode = mode;
  return ymra_fs_api_send(sub_id, &req);
}

static inline int32_t ymra_fs_api_io(uint32_t sub_id, int32_t fd, void *buffer, uint32_t count, int32_t whence) {
  static YMRA_FS_API_REQ_IO req;
  req.size = (uint16_t)sizeof(req);
  req.fd = fd;
  req.buffer = buffer;
  req.count = count;
  req.whence = whence;
  return ymra_fs_api_send(sub_id, &req);
}

static inline int32_t ymra_fs_api_open(const char *path, uint32_t flags, uint32_t mode) {
  return ymra_fs_api_path(YMRA_FS_API_OPEN, path, flags, 0, mode);
}
static inline int32_t ymra_fs_api_read(int32_t fd, void *buffer, uint32_t count) {
  return ymra_fs_api_io(YMRA_FS_API_READ, fd, buffer, count, 0);
}
static inline int32_t ymra_fs_api_write(int32_t fd, const void *buffer, uint32_t count) {
  return ymra_fs_api_io(YMRA_FS_API_WRITE, fd, (void *)(uintptr_t)buffer, count, 0);
}
static inline int32_t ymra_fs_api_lseek(int32_t fd, int32_t offset, int32_t whence) {
  return ymra_fs_api_io(YMRA_FS_API_LSEEK, fd, 0, (uint32_t)offset, whence);
}
static inline int32_t ymra_fs_api_close(int32_t fd) { return ymra_fs_api_io(YMRA_FS_API_CLOSE, fd, 0, 0, 0); }
static inline int32_t ymra_fs_api_unlink(const char *path) {
  return ymra_fs_api_path(YMRA_FS_API_UNLINK, path, 0, 0, 0);
}
static inline int32_t ymra_fs_api_stat(const char *path, YMRA_FS_API_STAT_RECORD *st) {
  return ymra_fs_api_path(YMRA_FS_API_STAT, path, 0, st, 0);
}
static inline int32_t ymra_fs_api_fstat(int32_t fd, YMRA_FS_API_STAT_RECORD *st) {
  return ymra_fs_api_io(YMRA_FS_API_FSTAT, fd, st, 0, 0);
}
static inline int32_t ymra_fs_api_mkdir(const char *path, uint32_t mode) {
  return ymra_fs_api_path(YMRA_FS_API_MKDIR, path, 0, 0, mode);
}
static inline int32_t ymra_fs_api_rmdir(const char *path) {
  return ymra_fs_api_path(YMRA_FS_API_RMDIR, path, 0, 0, 0);
}
static inline int32_t ymra_fs_api_rename(const char *from, const char *to) {
  return ymra_fs_api_path(YMRA_FS_API_RENAME, from, 0, (void *)(uintptr_t)to, 0);
}
static inline int32_t ymra_fs_api_free(const char *path) { return ymra_fs_api_path(YMRA_FS_API_FREE, path, 0, 0, 0); }
#endif /* YMRA_FIRMWARE_SIDE */

#ifdef __cplusplus
}
#endif
#endif
