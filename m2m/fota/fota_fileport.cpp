// The delta engine's platform file operations over the flash file system,
// confined to the directories of one file-system update (its source,
// target and temporary directories): a path is used only when, with every
// ".", ".." and symbolic link resolved, it lies strictly inside one of
// them. Anything else — a relative path, a climb out, a link that leads
// out, a dangling link — is refused with 0x80000000 before the file system
// is asked.
//
// Ownership: one table for the update run in progress (the update agent's
// task); fota_fileport_open makes it, fota_fileport_close closes what the
// engine left open and clears it. Handles are file descriptors.
#include <cstring>

#include "efs.h"
#include "fota_main.h"
#include "kd_fileport.h"

namespace {

constexpr uint32_t kFail = 0x80000000u;
constexpr int kMaxRoots = 3;
constexpr int kMaxOpen = 16;
constexpr int kSeekSet = 0; // from the file's start

struct Confined {
  char roots[kMaxRoots][EFS_PATH_MAX + 1];
  int nroots = 0;
  int fds[kMaxOpen];
  int nfds = 0;
};
Confined g_files;

// The real path of `path` when it lies inside a root.
bool inside(const char *path, char *real) {
  if (!path || path[0] != '/' || std::strlen(path) > EFS_PATH_MAX) return false;
  char folded[EFS_PATH_MAX + 1];
  if (efs_canonical_path(path, folded, real) != 0) return false;
  for (int i = 0; i < g_files.nroots; i++) {
    size_t n = std::strlen(g_files.roots[i]);
    if (std::strncmp(real, g_files.roots[i], n) == 0 && real[n] == '/' && real[n + 1] != '\0') return true;
  }
  return false;
}

bool known(uint32_t h) {
  for (int i = 0; i < g_files.nfds; i++)
    if (g_files.fds[i] == int(h)) return true;
  return false;
}

uint32_t op_open(void *, const char *path, uint32_t mode, uint32_t *handle) {
  char real[EFS_PATH_MAX + 1];
  if (mode > KD_FILE_READ_WRITE || g_files.nfds == kMaxOpen || !inside(path, real)) return kFail;
  // Write mode starts the file afresh (a new file of an update replaces
  // what an interrupted run left); read-write keeps what is there.
  uint32_t flags = mode == KD_FILE_READ    ? EFS_O_RDONLY
                   : mode == KD_FILE_WRITE ? EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC
                                           : EFS_O_RDWR | EFS_O_CREAT;
  int fd = efs_open(real, flags, 0644);
  if (fd < 0) return kFail;
  g_files.fds[g_files.nfds++] = fd;
  *handle = uint32_t(fd);
  return 0;
}

uint32_t op_close(void *, uint32_t h) {
  for (int i = 0; i < g_files.nfds; i++)
    if (g_files.fds[i] == int(h)) {
      g_files.fds[i] = g_files.fds[--g_files.nfds];
      return efs_close(int(h)) == 0 ? 0 : kFail;
    }
  return kFail;
}

// The file system commits each write before it returns.
uint32_t op_sync(void *, uint32_t h) { return known(h) ? 0 : kFail; }

uint32_t op_read(void *, uint32_t h, uint64_t pos, uint8_t *buf, uint32_t n) {
  if (!known(h) || efs_lseek64(int(h), int64_t(pos), kSeekSet) != int64_t(pos)) return kFail;
  while (n) {
    int32_t got = efs_read(int(h), buf, n);
    if (got <= 0) return kFail;
    buf += got;
    n -= uint32_t(got);
  }
  return 0;
}

uint32_t op_write(void *, uint32_t h, uint64_t pos, const uint8_t *buf, uint32_t n) {
  if (!known(h) || efs_lseek64(int(h), int64_t(pos), kSeekSet) != int64_t(pos)) return kFail;
  while (n) {
    int32_t put = efs_write(int(h), buf, n);
    if (put <= 0) return kFail;
    buf += put;
    n -= uint32_t(put);
  }
  return 0;
}

uint64_t op_size(void *, uint32_t h) {
  struct efs_stat st {};
  if (!known(h) || efs_fstat(int(h), &st) != 0) return kFail;
  return st.st_size;
}

uint32_t op_remove(void *, const char *path) {
  char real[EFS_PATH_MAX + 1];
  return inside(path, real) && efs_unlink(real) == 0 ? 0 : kFail;
}

uint32_t op_rename(void *, const char *from, const char *to) {
  char a[EFS_PATH_MAX + 1], b[EFS_PATH_MAX + 1];
  return inside(from, a) && inside(to, b) && efs_rename(a, b) == 0 ? 0 : kFail;
}

uint32_t op_free_space(void *, const char *partition, uint64_t *bytes) {
  struct efs_statvfs v {};
  if (!partition || efs_statvfs(partition, &v) != 0) return kFail;
  *bytes = uint64_t(v.f_bavail) * v.f_bsize;
  return 0;
}

uint32_t op_resize(void *, uint32_t h, uint64_t size) {
  return known(h) && efs_ftruncate64(int(h), int64_t(size)) == 0 ? 0 : kFail;
}

// A root itself (the temporary directory is made and removed by the run)
// or a path inside one.
bool dir_allowed(const char *path, char *real) {
  if (inside(path, real)) return true;
  char folded[EFS_PATH_MAX + 1];
  if (!path || path[0] != '/' || std::strlen(path) > EFS_PATH_MAX || efs_canonical_path(path, folded, real) != 0)
    return false;
  for (int i = 0; i < g_files.nroots; i++)
    if (std::strcmp(real, g_files.roots[i]) == 0) return true;
  return false;
}

uint32_t op_mkdir(void *, const char *path) {
  char real[EFS_PATH_MAX + 1];
  if (!dir_allowed(path, real)) {
    // A parent of a root (the run makes every directory along a path):
    // it must already be there.
    for (int i = 0; path && i < g_files.nroots; i++) {
      size_t n = std::strlen(path);
      if (std::strncmp(g_files.roots[i], path, n) == 0 && g_files.roots[i][n] == '/' && efs_is_directory(path) == 1)
        return 0;
    }
    return kFail;
  }
  if (efs_is_directory(real) == 1) return 0;
  return efs_mkdir(real, 0755) == 0 ? 0 : kFail;
}

uint32_t op_rmdir(void *, const char *path) {
  char real[EFS_PATH_MAX + 1];
  if (!dir_allowed(path, real)) return kFail;
  struct efs_stat st {};
  if (efs_lstat(real, &st) != 0) return 0; // already gone
  return efs_rmdir(real) == 0 ? 0 : kFail;
}

// Every write is committed before it returns.
uint32_t op_sync_all(void *, const char *) { return 0; }

constexpr KD_FileOps kOps = {nullptr,  op_open,  op_close,  op_sync,     op_read,  op_write, op_size,
                             op_remove, op_rename, op_free_space, op_resize, op_mkdir, op_rmdir, op_sync_all};

}  // namespace

extern "C" {

int fota_fileport_open(const char *const *dirs, int count) {
  fota_fileport_close();
  if (!dirs || count < 1 || count > kMaxRoots) return 0;
  for (int i = 0; i < count; i++) {
    char folded[EFS_PATH_MAX + 1];
    char *real = g_files.roots[g_files.nroots];
    struct efs_stat st {};
    // Each root must be an existing directory; it is kept as its real path.
    if (!dirs[i] || dirs[i][0] != '/' || std::strlen(dirs[i]) > EFS_PATH_MAX ||
        efs_canonical_path(dirs[i], folded, real) != 0 || std::strcmp(real, "/") == 0 || efs_stat(real, &st) != 0 ||
        !EFS_S_ISDIR(st.st_mode)) {
      g_files.nroots = 0;
      return 0;
    }
    g_files.nroots++;
  }
  kd_file_ops_set(&kOps);
  return 1;
}

void fota_fileport_close(void) {
  while (g_files.nfds) efs_close(g_files.fds[--g_files.nfds]);
  g_files.nroots = 0;
  kd_file_ops_set(nullptr);
}

}  // extern "C"
