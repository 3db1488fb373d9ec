// Private seams of the file API between its descriptor calls, its large
// files and its request dispatcher.
#ifndef YMRA_FS_INTERNAL_H
#define YMRA_FS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_fs.h"

extern "C" {
// Memory of the file API (the module API's pool).
void *ymra_fs_alloc(size_t bytes);
void ymra_fs_free(void *p);

int ymra_fs_large_open(const char *path, uint32_t flags, bool dir_exists);
int32_t ymra_fs_large_write(ymra_fs_large_file *lf, const void *buffer, uint32_t count);
int32_t ymra_fs_large_read(ymra_fs_large_file *lf, void *buffer, uint32_t count);
int32_t ymra_fs_large_lseek(ymra_fs_large_file *lf, int32_t offset, int whence);
int ymra_fs_large_close(ymra_fs_large_file *lf);
int ymra_fs_large_fstat(ymra_fs_large_file *lf, struct efs_stat *st);
}

#endif
