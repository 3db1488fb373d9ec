// The configuration-file seam over the flash file system: open, read and
// close of whole configuration files through the file API, and whole-file
// writes (with their directories) and removal.
// Descriptors are file-system descriptors, so the seam shares their limit.
// Until the fs task has started the file system there is nothing to read:
// opens fail (as for a missing file) instead of reaching the file system.
#include <cstring>
#include "efs.h"
#include "efs_file_seam.h"
#include "file_seam.h"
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

namespace {

constexpr uint32_t kDirMode = 0755, kFileMode = 0644;

// Writes a whole file, making the directories on its path first. The
// bytes go to a temporary beside it ("<path>$") that then takes the name,
// so a store cut short (the file system shutting down under it, a full
// device) leaves the old file whole instead of a truncated one.
int seam_put(const char *path, const void *data, size_t len) {
  if (!path || !path[0] || (!data && len) || len > 0xFFFFFFFFu || !efs_is_running()) return -1;
  char dir[EFS_PATH_MAX + 1];
  const size_t n = std::strlen(path);
  if (n >= EFS_PATH_MAX) return -1;
  for (size_t i = 1; i < n; i++) {
    if (path[i] != '/') continue;
    std::memcpy(dir, path, i);
    dir[i] = 0;
    if (efs_mkdir(dir, kDirMode) != 0 && efs_errno != EFS_EEXIST) return -1;
  }
  char tmp[EFS_PATH_MAX + 1];
  std::memcpy(tmp, path, n);
  tmp[n] = '$';
  tmp[n + 1] = 0;
  const int fd = efs_open(tmp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, kFileMode);
  if (fd < 0) return -1;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < len) {
    const int32_t w = efs_write(fd, p + done, static_cast<uint32_t>(len - done));
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  ok = efs_close(fd) == 0 && ok;
  if (ok && efs_rename(tmp, path) == 0) return 0;
  efs_unlink(tmp);
  return -1;
}

int seam_remove(const char *path) {
  if (!path || !efs_is_running()) return -1;
  return efs_unlink(path) == 0 ? 0 : -1;
}

const file_seam_backend kEfsSeam = {efs_seam_open, efs_seam_read, efs_seam_close, seam_put,
                                    seam_remove};

}  // namespace

extern "C" void efs_seam_install(void) { file_seam_set_backend(&kEfsSeam); }
