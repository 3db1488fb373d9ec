/*
 * File seam: the thin read-only file interface through which kernel-layer
 * code reads configuration files until the flash file system exists. The
 * flash file system replaces this backing (file_seam.cpp) with its own
 * open/read/close; callers keep these names.
 *
 * The backing for now is an in-memory file table, filled by tests and by
 * start-up code that provides default files. The firmware never reads host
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
int file_seam_mem_remove(const char *path);
void file_seam_mem_clear(void);

#ifdef __cplusplus
}
#endif
#endif
