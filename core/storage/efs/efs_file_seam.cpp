// The configuration-file seam over the flash file system: read-only open,
// read and close of whole configuration files through the file API.
// Descriptors are file-system descriptors, so the seam shares their limit.
// Until the fs task has started the file system there is nothing to read:
// opens fail (as for a missing file) instead of reaching the file system.
#include "efs.h"
#include "efs_file_seam.h"
#include "efs_internal.h"

extern "C" int efs_seam_open(const char *path) {
  if (!path || !path[0] || !efs_is_running()) return -1;
  return efs_open(path, EFS_O_RDONLY, 0);
}

extern "C" int32_t efs_seam_read(int fd, void *buf, uint32_t len) {
  if ((!buf && len) || !efs_is_running()) return -1;
  return efs_read(fd, buf, len);
}

extern "C" int efs_seam_close(int fd) {
  if (!efs_is_running()) return -1;
  return efs_close(fd) == 0 ? 0 : -1;
}
