/*
 * File seam: the thin file interface through which early services read and
 * write their configuration files. Once the flash file system is mounted
 * it serves the seam (see file_seam_set_backend); before that, and in tests
 * without it, an in-memory file table does. The firmware never reads host
 * files through it.
 */
#ifndef FILE_SEAM_H
#define FILE_SEAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_SEAM_MAX_FILES 32u
#define FILE_SEAM_MAX_OPEN 8u
#define FILE_SEAM_PATH_SIZE 128u

/* Read-only open: a descriptor >= 0, or -1 (no such file, null path, no
 * free descriptor). */
int file_seam_open(const char *path);
/* Bytes read (0 at the end of the file), or -1 for a bad descriptor. */
int32_t file_seam_read(int fd, void *buf, uint32_t len);
/* 0, or -1 for a bad descriptor. */
int file_seam_close(int fd);

/* In-memory file table: stores a copy of the contents under the path
 * (replacing an existing file); 0, or -1 when the path is too long, the
 * table is full or there is no memory. */
int file_seam_mem_put(const char *path, const void *data, size_t len);

/* The flash file system installs itself here once it is mounted, and takes
 * itself out at shutdown. While a backend is installed every call above
 * goes to it (file_seam_mem_put then writes the file, making its
 * directories); without one (before the file system runs, and in tests of
 * the kernel layer alone) the in-memory table serves. */
typedef struct file_seam_backend {
  int (*open)(const char *path);
  int32_t (*read)(int fd, void *buf, uint32_t len);
  int (*close)(int fd);
  int (*put)(const char *path, const void *data, size_t len);
  int (*remove)(const char *path);
} file_seam_backend;
void file_seam_set_backend(const file_seam_backend *backend);
/* Services that read their settings before the file system is mounted
 * (they got the in-memory table's defaults) read them again when a backend
 * is installed: fn runs on the installing thread, right after. Four hooks;
 * the same fn once. A hook registered by a kernel thread lasts that boot;
 * one given before the kernel runs (the board's) stays. 0, or -1 when null
 * or full. */
int file_seam_on_backend(void (*fn)(void));
int file_seam_mem_remove(const char *path);
void file_seam_mem_clear(void);

#ifdef __cplusplus
}
#endif
#endif
