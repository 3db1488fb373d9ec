// A local file replaced by a download only once the download is complete
// (ftpc_local_file.h).
#include "ftpc_local_file.h"

#include <cstdio>
#include <cstring>

#include "ftpc_trace.h"
#include "ymra_fs.h"

extern "C" {

int ftpc_local_file_open(ftpc_local_file *f, const char *path, uint32_t mode) {
  if (!f) return -1;
  f->fd = -1;
  f->path[0] = f->partial[0] = '\0';
  if (!path || !path[0]) return -1;
  const size_t len = std::strlen(path);
  const char *slash = std::strrchr(path, '/');
  const size_t dir = slash ? (size_t)(slash - path) + 1 : 0;
  if (dir == len) return -1;  // a folder, not a file
  const int n = std::snprintf(f->partial, sizeof f->partial, "%.*s.%s.part", (int)dir, path, path + dir);
  if (len >= sizeof f->path || n < 0 || (size_t)n >= sizeof f->partial) {
    FTPC_ERR("[%s] local name too long for its partial file", __func__);
    f->partial[0] = '\0';
    return -1;
  }
  std::memcpy(f->path, path, len + 1);
  f->fd = ymra_fs_open(f->partial, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, mode);
  if (f->fd < 0) f->fd = -1;
  return f->fd;
}

int32_t ftpc_local_file_commit(ftpc_local_file *f) {
  if (!f || f->fd < 0) return 0;
  const int closed = ymra_fs_close(f->fd);
  f->fd = -1;
  // The new bytes reach the flash before the name moves over to them, and
  // the name before the caller reports the download done.
  if (closed != 0 || efs_sync("/") != 0 || efs_rename(f->partial, f->path) != 0) {
    FTPC_ERR("[%s] local file not replaced", __func__);
    ymra_fs_unlink(f->partial);
    return 0;
  }
  efs_sync("/");
  return 1;
}

void ftpc_local_file_drop(ftpc_local_file *f) {
  if (!f || f->fd < 0) return;
  ymra_fs_close(f->fd);
  f->fd = -1;
  ymra_fs_unlink(f->partial);
}

}  // extern "C"
