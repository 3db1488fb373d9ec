/*
 * File API of the module API: POSIX-style descriptors and streams over the
 * flash file system, for the maker's services and for application modules.
 *
 * Ordinary files pass straight through to the file system (efs.h). A file
 * opened with YMRA_FS_O_LARGE is kept as a directory named by the path,
 * holding a 10-byte header file YMRA_FS_LARGE_HEADER_NAME and pieces of at
 * most YMRA_FS_LARGE_PIECE_BYTES bytes named "%d.%d" (piece index,
 * generation bit). The descriptor of a large file is the descriptor of its
 * header file; the calls below hide the pieces and present one byte stream.
 *
 * Header (little-endian): u16 piece count, then 8 bytes of bitmap, bit n
 * (byte n / 8, bit n % 8) the current generation of piece n. Hence at most
 * YMRA_FS_LARGE_MAX_PIECES pieces (2 MiB): a write past that point writes
 * what fits and reports it, or fails with -1 when nothing fits.
 *
 * Every write to a large file is all or nothing: pieces it touches are
 * written as new generations (copy on write), and the header is committed
 * once at the end; a failed write deletes its new generations and leaves
 * the file as it was.
 *
 * Results: descriptors and byte counts >= 0; -1 (or a negative file-system
 * result) on failure, the file system's code then in efs_errno.
 */
#ifndef YMRA_FS_H
#define YMRA_FS_H

#include <stddef.h>
#include <stdint.h>

#include "efs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags: the file system's POSIX values, plus the large-file flag. */
#define YMRA_FS_O_RDONLY EFS_O_RDONLY
#define YMRA_FS_O_WRONLY EFS_O_WRONLY
#define YMRA_FS_O_RDWR EFS_O_RDWR
#define YMRA_FS_O_CREAT EFS_O_CREAT
#define YMRA_FS_O_EXCL EFS_O_EXCL
#define YMRA_FS_O_TRUNC EFS_O_TRUNC
#define YMRA_FS_O_APPEND EFS_O_APPEND
#define YMRA_FS_O_LARGE 0x8u

#define YMRA_FS_SEEK_SET 0
#define YMRA_FS_SEEK_CUR 1
#define YMRA_FS_SEEK_END 2

#define YMRA_FS_LARGE_HEADER_NAME "ymra_fs_posix_large_files.sector0"
#define YMRA_FS_LARGE_HEADER_BYTES 10u
#define YMRA_FS_LARGE_PIECE_BYTES 32768u
#define YMRA_FS_LARGE_MAX_PIECES 64u

/* Magic word of an open stream. */
#define YMRA_FS_STREAM_MAGIC 0x279B0D00u
/* Free blocks below which a stream write writes nothing. */
#define YMRA_FS_FWRITE_MIN_FREE_BLOCKS 2u

typedef struct ymra_fs_stream YMRA_FS_FILE;
typedef struct ymra_fs_large_file ymra_fs_large_file;

/* ---- descriptors --------------------------------------------------------- */
int ymra_fs_open(const char *path, uint32_t flags, uint32_t mode);
int32_t ymra_fs_read(int fd, void *buffer, uint32_t count);
int32_t ymra_fs_write(int fd, const void *buffer, uint32_t count);
int32_t ymra_fs_lseek(int fd, int32_t offset, int whence);
int ymra_fs_close(int fd);
int ymra_fs_unlink(const char *path);
int ymra_fs_stat(const char *path, struct efs_stat *st);
/* fstat of a descriptor; for a large file the size is the byte stream's. */
int efs_stat_pos(int fd, struct efs_stat *st);
int ymra_fs_mkdir(const char *path, uint32_t mode);
int ymra_fs_rmdir(const char *path);

/* ---- pieces of the largest transfer --------------------------------------- */
/* Read or write in pieces of the volume's largest transfer (statistics
 * word 10 of "/"): the bytes moved, or the first failure's result; -1
 * when the statistics cannot be read, and for a write when "/" has fewer
 * than YMRA_FS_FWRITE_MIN_FREE_BLOCKS free blocks, so the maker's API
 * never fills the volume. */
int32_t efs_read_chunked(int fd, void *buffer, uint32_t length);
int32_t efs_write_chunked(int fd, const void *buffer, uint32_t length);
/* Seeks to offset (to 0 when that seek fails) and reads until length
 * bytes, the end of the file or an error: the bytes read so far. */
int32_t efs_read_at(void *buffer, uint32_t length, int fd, uint32_t offset);

/* ---- directories --------------------------------------------------------- */
EFSDIR *ymra_fs_opendir(const char *path);
struct efs_dirent *ymra_fs_readdir(EFSDIR *dir);
int ymra_fs_closedir(EFSDIR *dir);

/* ---- streams ---------------------------------------------------------------- */
/* Modes "r", "w", "a", "r+", "w+", "a+" ("b" is accepted and ignored);
 * null for a bad mode or when the file does not open. */
YMRA_FS_FILE *ymra_fs_fopen(const char *path, const char *mode);
int ymra_fs_fclose(YMRA_FS_FILE *stream);
/* Stream flags (open for writing, buffered bytes not yet written). */
#define YMRA_FS_STREAM_OPEN 1u
#define YMRA_FS_STREAM_WRITE 2u
#define YMRA_FS_STREAM_UNWRITTEN 16u
#define YMRA_FS_FLUSH_FAILED 0x8000u
/* Flush: 0, or YMRA_FS_FLUSH_FAILED with efs_errno EFS_EBADF for a stream
 * that is not open (or stale, or failed before) and for one open for
 * reading only (which also keeps the error). A null stream flushes every
 * stream open for writing: 0. */
uint32_t ymra_fs_fflush(YMRA_FS_FILE *stream);
uint32_t fs_stream_fflush(YMRA_FS_FILE *stream);
uint32_t fs_stream_flush_one(YMRA_FS_FILE *stream);
size_t ymra_fs_fread(void *buffer, size_t size, size_t count, YMRA_FS_FILE *stream);
/* 0 without writing when "/" has fewer than two free blocks. */
size_t ymra_fs_fwrite(const void *buffer, size_t size, size_t count, YMRA_FS_FILE *stream);
size_t ymra_fs_stream_write(const void *buffer, size_t size, size_t count, YMRA_FS_FILE *stream);
int ymra_fs_fseek(YMRA_FS_FILE *stream, int32_t offset, int whence);
int32_t ymra_fs_ftell(YMRA_FS_FILE *stream);
int ymra_fs_fgetc(YMRA_FS_FILE *stream);
char *ymra_fs_fgets(char *buffer, int size, YMRA_FS_FILE *stream);

/* ---- large-file pieces ---------------------------------------------------- */
ymra_fs_large_file *ymra_fs_large_file_find(int fd);
/* Makes piece n current: 0, or -1 past the last piece (no piece open then). */
int efs_node_seek_slot(ymra_fs_large_file *lf, uint16_t n);
/* Writes into the current piece at pos (copy on write); bytes or negative. */
int32_t efs_large_chunk_write(ymra_fs_large_file *lf, uint32_t pos, const void *buffer,
                              uint32_t count);
/* Writes the working header and deletes the superseded generations; 0, or
 * -1 when the header could not be written (nothing is deleted then). */
int efs_large_commit(ymra_fs_large_file *lf);
/* Removes every file of a large file's directory (pieces and header). */
int ymra_fs_large_remove(const char *path);
/* Number of open large files (tests and diagnostics). */
uint32_t ymra_fs_large_open_count(void);

/* ---- application requests (module id YMRA_FS_MODULE_ID of the router) ----
 * Every record starts with its own size (u16). Pointers are the
 * application's and are checked against its memory; descriptors are the
 * application's own (bound to it at open, closed when it stops), so a
 * descriptor of the firmware or of another application is refused with
 * -1 and EFS_EBADF. */
#define YMRA_FS_MODULE_ID 29u
#define YMRA_FS_REQ_OPEN 0u    /* path: path, flags, mode */
#define YMRA_FS_REQ_READ 1u    /* io: fd, buffer, count */
#define YMRA_FS_REQ_WRITE 2u   /* io: fd, buffer, count */
#define YMRA_FS_REQ_LSEEK 3u   /* io: fd, count = offset (signed), whence */
#define YMRA_FS_REQ_CLOSE 4u   /* io: fd */
#define YMRA_FS_REQ_UNLINK 5u  /* path: path */
#define YMRA_FS_REQ_STAT 6u    /* path: path, arg = struct efs_stat * */
#define YMRA_FS_REQ_FSTAT 7u   /* io: fd, buffer = struct efs_stat * */
#define YMRA_FS_REQ_MKDIR 8u   /* path: path, mode */
#define YMRA_FS_REQ_RMDIR 9u   /* path: path */
#define YMRA_FS_REQ_RENAME 10u /* path: path, arg = new path */
#define YMRA_FS_REQ_FREE 11u   /* path: path; result free bytes (capped at INT32_MAX) */
#define YMRA_FS_REQ_COUNT 13u  /* function ids 0..12 (12 is reserved) */

/* Request records (sizes are the host's: pointer fields are 8 bytes). */
typedef struct ymra_fs_req_path {
  uint16_t size;
  uint16_t reserved;
  uint32_t flags;
  const char *path;
  void *arg;
  uint32_t mode;
  uint32_t reserved2;
} ymra_fs_req_path; /* 32 bytes */

typedef struct ymra_fs_req_io {
  uint16_t size;
  uint16_t reserved;
  int32_t fd;
  void *buffer;
  uint32_t count;
  int32_t whence;
} ymra_fs_req_io; /* 24 bytes */

typedef struct ymra_fs_resp {
  uint16_t size;
  uint16_t reserved;
  int32_t result; /* the call's result */
  int32_t error;  /* efs_errno after a failure, else 0 */
} ymra_fs_resp;   /* 12 bytes */

/* Per-module dispatcher of the router: 0 dispatched, 2 unknown sub id, 11
 * missing request or response. */
int32_t ymra_fs_dispatcher(uint32_t sub_id, void *request, void *response, uint32_t caller);
/* Registers the dispatcher, the size table and the teardown with the
 * router (main task start-up): 0, or -1. */
int32_t ymra_fs_register(void);

#ifdef __cplusplus
}
#endif
#endif
