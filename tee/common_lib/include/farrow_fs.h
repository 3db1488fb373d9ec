/*
 * POSIX-shaped file functions whose files live in the normal world's
 * flash file system, through the file-system listener (id 10). Every call
 * is one exchange with the listener (reads and writes one per 8000-byte
 * chunk); nothing is cached. Results: -1 for a local refusal (bad
 * argument, path of 256 characters or more, no memory), the transport's
 * -1 or -2 as they come, or the normal world's negative result, whose
 * error number get_error_number then gives.
 *
 * A TA writes open(), read() and so on; in the library's symbol table they
 * are farrow_open, farrow_read, ...: the library shares its process with
 * the normal world, whose C library already owns the POSIX names and
 * would take every call a TA makes by those names. A TA including this
 * header therefore includes none of the C library's POSIX file headers.
 */
#ifndef FARROW_FS_H
#define FARROW_FS_H

#include <stdint.h>

#include "farrow.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FARROW_FS_NAME(n) __asm__("farrow_" #n)

#define FARROW_FS_PATH_BYTES 256u
#define FARROW_FS_CHUNK_BYTES 8000u
#define FARROW_FS_STAT_BYTES 96u
#define FARROW_FS_DIRENT_BYTES 275u

/* The normal world's records, copied as they come. */
typedef struct farrow_stat {
  uint8_t bytes[FARROW_FS_STAT_BYTES];
} farrow_stat;
typedef struct farrow_dirent {
  uint8_t bytes[FARROW_FS_DIRENT_BYTES]; /* first 8: the entry number, 0 at the end */
} farrow_dirent;
typedef uint32_t farrow_dir; /* a directory id; 0 is none */

FARROW_API int open(const char *path, uint32_t flags) FARROW_FS_NAME(open);
FARROW_API int openat(int dirfd, const char *path, uint32_t flags) FARROW_FS_NAME(openat);
FARROW_API int unlinkat(int dirfd, const char *path, uint32_t flags) FARROW_FS_NAME(unlinkat);
FARROW_API int fcntl(int fd, uint32_t command) FARROW_FS_NAME(fcntl);
FARROW_API int creat(const char *path, uint32_t mode) FARROW_FS_NAME(creat);
FARROW_API int read(int fd, void *buffer, uint32_t count) FARROW_FS_NAME(read);
FARROW_API int write(int fd, const void *buffer, uint32_t count) FARROW_FS_NAME(write);
FARROW_API int close(int fd) FARROW_FS_NAME(close);
FARROW_API int lseek(int fd, int32_t offset, uint32_t whence) FARROW_FS_NAME(lseek);
FARROW_API int unlink(const char *path) FARROW_FS_NAME(unlink);
FARROW_API int rmdir(const char *path) FARROW_FS_NAME(rmdir);
FARROW_API int fstat(int fd, farrow_stat *st) FARROW_FS_NAME(fstat);
FARROW_API int lstat(const char *path, farrow_stat *st) FARROW_FS_NAME(lstat);
FARROW_API int mkdir(const char *path, uint32_t mode) FARROW_FS_NAME(mkdir);
FARROW_API int testdir(const char *path) FARROW_FS_NAME(testdir);
FARROW_API int telldir(const char *path) FARROW_FS_NAME(telldir);
FARROW_API int remove(const char *path) FARROW_FS_NAME(remove);
FARROW_API int file_dir_chown_chmod(const char *t1, uint32_t u1, const char *t2, uint32_t u2, const char *t3,
                                    uint32_t u3, const char *t4, uint32_t u4, uint32_t u5)
    FARROW_FS_NAME(file_dir_chown_chmod);
FARROW_API int fsync(int fd) FARROW_FS_NAME(fsync);
FARROW_API int frename(const char *old_path, const char *new_path) FARROW_FS_NAME(frename);
FARROW_API int file_get_partition_free_size(const char *path, uint64_t *free_bytes)
    FARROW_FS_NAME(file_get_partition_free_size);
FARROW_API farrow_dir opendir(const char *path) FARROW_FS_NAME(opendir);
FARROW_API farrow_dirent *readdir(farrow_dir dir, farrow_dirent *entry) FARROW_FS_NAME(readdir);
FARROW_API int closedir(farrow_dir dir) FARROW_FS_NAME(closedir);
FARROW_API int get_error_number(void) FARROW_FS_NAME(get_error_number);

#ifdef __cplusplus
}
#endif
#endif
