/*
 * Flash file system, upper half: the configuration-file seam's operations
 * over the file API, with the same contract as file_seam_open/read/close
 * (read-only open -> descriptor or -1; bytes read, 0 at the end, or -1;
 * close -> 0 or -1). seam/file_seam_efs.cpp maps the seam's names onto
 * these once the in-memory backing is retired.
 */
#ifndef EFS_FILE_SEAM_H
#define EFS_FILE_SEAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int efs_seam_open(const char *path);
int32_t efs_seam_read(int fd, void *buf, uint32_t len);
int efs_seam_close(int fd);
/* Makes the file system serve the file seam (called once it is mounted). */
void efs_seam_install(void);

#ifdef __cplusplus
}
#endif
#endif
