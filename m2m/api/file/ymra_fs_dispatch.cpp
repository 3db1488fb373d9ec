// File API requests of application modules (router module id 29).
//
// The router hands over firmware copies of the request and response
// records; the pointers inside a request are still the application's, so
// every one is checked against the caller's memory before it is used, and
// paths are copied out before the file system sees them.
//
// Descriptors: the file system's descriptors are shared by the whole image,
// so an application may use only those it opened itself. Each open binds
// {fd + 1, fd + 1} in the router's registry under the caller (0 is no
// handle there); every later call maps the descriptor through the registry,
// and the router's teardown closes what is still bound when the
// application stops (release below).
#include <cstring>

#include "efs.h"
#include "hosted.h"
#include "ymra_fs.h"
#include "ymra_fs_internal.h"
#include "ymra_rm.h"

namespace {

constexpr ymra_rm_size_pair kSizes[YMRA_FS_REQ_COUNT] = {
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 0 open
    {sizeof(ymra_fs_req_io), sizeof(ymra_fs_resp)},    // 1 read
    {sizeof(ymra_fs_req_io), sizeof(ymra_fs_resp)},    // 2 write
    {sizeof(ymra_fs_req_io), sizeof(ymra_fs_resp)},    // 3 lseek
    {sizeof(ymra_fs_req_io), sizeof(ymra_fs_resp)},    // 4 close
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 5 unlink
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 6 stat
    {sizeof(ymra_fs_req_io), sizeof(ymra_fs_resp)},    // 7 fstat
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 8 mkdir
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 9 rmdir
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 10 rename
    {sizeof(ymra_fs_req_path), sizeof(ymra_fs_resp)},  // 11 free space
    {2, sizeof(ymra_fs_resp)},                         // 12 reserved
};
static_assert(sizeof(ymra_fs_req_path) <= 32 && sizeof(ymra_fs_req_io) <= 32 && sizeof(ymra_fs_resp) == 12,
              "file API records must stay within the router's size range of module 29");

constexpr int32_t kFail = -1;

void answer(ymra_fs_resp *resp, int32_t result) {
  resp->result = result;
  resp->error = result < 0 ? efs_errno : 0;
}

void refuse(ymra_fs_resp *resp, int32_t code) {
  resp->result = kFail;
  resp->error = code;
}

// Copies a NUL-terminated path out of the caller's memory; false when any
// byte of it lies outside or it is longer than a path may be.
bool copy_path(uint32_t caller, const char *src, char (&dst)[EFS_PATH_MAX + 1]) {
  if (!src) return false;
  for (uint32_t i = 0; i <= EFS_PATH_MAX; i++) {
    if (!ymra_rm_caller_owns(caller, src + i, 1)) return false;
    dst[i] = src[i];
    if (dst[i] == '\0') return true;
  }
  return false;
}

// What an open with these flags may do to the file.
uint32_t open_access(uint32_t flags) {
  const bool writes = (flags & EFS_O_ACCMODE) != EFS_O_RDONLY || (flags & (EFS_O_CREAT | EFS_O_TRUNC | EFS_O_APPEND));
  return writes ? EFS_ACCESS_WRITE : EFS_ACCESS_READ;
}

uint32_t path_access(uint32_t sub, uint32_t flags) {
  switch (sub) {
    case YMRA_FS_REQ_OPEN: return open_access(flags);
    case YMRA_FS_REQ_STAT:
    case YMRA_FS_REQ_FREE: return EFS_ACCESS_READ;
    default: return EFS_ACCESS_WRITE;
  }
}

// Bytes the file system holds: no file position of an application goes
// beyond it (a sparse file larger than the chip is never what was meant).
int64_t volume_bytes() {
  struct efs_statvfs vfs{};
  if (efs_statvfs("/", &vfs) != 0) return 0;
  return (int64_t)vfs.f_blocks * vfs.f_bsize;
}

// The caller's descriptor, or -1 when it holds no such descriptor.
int own_fd(uint32_t caller, int32_t fd) {
  if (fd < 0) return -1;
  return ymra_rm_get_handle(caller, YMRA_FS_MODULE_ID, YMRA_RM_BY_INTERNAL, (uintptr_t)fd + 1, nullptr)
             ? fd
             : -1;
}

void do_path(uint32_t sub, const ymra_fs_req_path *req, ymra_fs_resp *resp, uint32_t caller) {
  char path[EFS_PATH_MAX + 1];
  if (!copy_path(caller, req->path, path)) return refuse(resp, EFS_EINVAL);
  if (efs_protected_check(path, path_access(sub, req->flags)) != 0) return refuse(resp, EFS_EACCES);
  switch (sub) {
    case YMRA_FS_REQ_OPEN: {
      const int fd = ymra_fs_open(path, req->flags, req->mode);
      if (fd >= 0 && !ymra_rm_bind_handle(caller, YMRA_FS_MODULE_ID, (uintptr_t)fd + 1, (uintptr_t)fd + 1)) {
        ymra_fs_close(fd);
        return refuse(resp, EFS_EMFILE);
      }
      return answer(resp, fd);
    }
    case YMRA_FS_REQ_UNLINK: return answer(resp, ymra_fs_unlink(path));
    case YMRA_FS_REQ_MKDIR: return answer(resp, ymra_fs_mkdir(path, req->mode));
    case YMRA_FS_REQ_RMDIR: return answer(resp, ymra_fs_rmdir(path));
    case YMRA_FS_REQ_STAT: {
      if (!ymra_rm_caller_owns(caller, req->arg, sizeof(struct efs_stat))) return refuse(resp, EFS_EINVAL);
      struct efs_stat st{};
      const int rc = ymra_fs_stat(path, &st);
      if (rc == 0) std::memcpy(req->arg, &st, sizeof st);
      return answer(resp, rc);
    }
    case YMRA_FS_REQ_RENAME: {
      char to[EFS_PATH_MAX + 1];
      if (!copy_path(caller, static_cast<const char *>(req->arg), to)) return refuse(resp, EFS_EINVAL);
      if (efs_protected_check(to, EFS_ACCESS_WRITE) != 0) return refuse(resp, EFS_EACCES);
      return answer(resp, efs_rename(path, to));
    }
    case YMRA_FS_REQ_FREE: {
      struct efs_statvfs vfs{};
      if (efs_statvfs(path, &vfs) != 0) return answer(resp, kFail);
      const uint64_t bytes = (uint64_t)vfs.f_bavail * vfs.f_bsize;
      return answer(resp, bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes);
    }
  }
}

void do_io(uint32_t sub, const ymra_fs_req_io *req, ymra_fs_resp *resp, uint32_t caller) {
  const int fd = own_fd(caller, req->fd);
  if (fd < 0) return refuse(resp, EFS_EBADF);
  switch (sub) {
    case YMRA_FS_REQ_READ:
    case YMRA_FS_REQ_WRITE:
      if (req->count == 0) return answer(resp, 0);
      if (!ymra_rm_caller_owns(caller, req->buffer, req->count)) return refuse(resp, EFS_EINVAL);
      if (sub == YMRA_FS_REQ_WRITE) {
        const int64_t pos = ymra_fs_lseek(fd, 0, 1);
        if (pos < 0 || pos + (int64_t)req->count > volume_bytes()) return refuse(resp, EFS_ENOSPC);
      }
      return answer(resp, sub == YMRA_FS_REQ_READ ? ymra_fs_read(fd, req->buffer, req->count)
                                                  : ymra_fs_write(fd, req->buffer, req->count));
    case YMRA_FS_REQ_LSEEK: {
      const int64_t was = ymra_fs_lseek(fd, 0, 1);
      const int64_t to = ymra_fs_lseek(fd, (int32_t)req->count, req->whence);
      if (to > volume_bytes()) {
        if (was >= 0) ymra_fs_lseek(fd, (int32_t)was, 0);
        return refuse(resp, EFS_EINVAL);
      }
      return answer(resp, (int32_t)to);
    }
    case YMRA_FS_REQ_CLOSE:
      ymra_rm_unbind_handle(caller, YMRA_FS_MODULE_ID, YMRA_RM_BY_INTERNAL, (uintptr_t)fd + 1);
      return answer(resp, ymra_fs_close(fd));
    case YMRA_FS_REQ_FSTAT: {
      if (!ymra_rm_caller_owns(caller, req->buffer, sizeof(struct efs_stat))) return refuse(resp, EFS_EINVAL);
      struct efs_stat st{};
      const int rc = efs_stat_pos(fd, &st);
      if (rc == 0) std::memcpy(req->buffer, &st, sizeof st);
      return answer(resp, rc);
    }
  }
}

// Teardown of one descriptor an application left open.
int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  if (internal == 0) return YMRA_RM_MISSING_RECORD;
  return ymra_fs_close((int)(internal - 1)) == 0 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" {

int32_t ymra_fs_dispatcher(uint32_t sub_id, void *request, void *response, uint32_t caller) {
  if (!request || !response) return YMRA_RM_MISSING_RECORD;
  auto *resp = static_cast<ymra_fs_resp *>(response);
  switch (sub_id) {
    case YMRA_FS_REQ_OPEN:
    case YMRA_FS_REQ_UNLINK:
    case YMRA_FS_REQ_STAT:
    case YMRA_FS_REQ_MKDIR:
    case YMRA_FS_REQ_RMDIR:
    case YMRA_FS_REQ_RENAME:
    case YMRA_FS_REQ_FREE:
      do_path(sub_id, static_cast<const ymra_fs_req_path *>(request), resp, caller);
      return YMRA_RM_OK;
    case YMRA_FS_REQ_READ:
    case YMRA_FS_REQ_WRITE:
    case YMRA_FS_REQ_LSEEK:
    case YMRA_FS_REQ_CLOSE:
    case YMRA_FS_REQ_FSTAT:
      do_io(sub_id, static_cast<const ymra_fs_req_io *>(request), resp, caller);
      return YMRA_RM_OK;
    default: return YMRA_RM_UNKNOWN_SUB;
  }
}

// Firmware paths an application may read but never change.
static int read_only(const char *, uint32_t access) { return access == EFS_ACCESS_READ; }
// Stores of secrets and of the file system itself: no access at all.
static int closed(const char *, uint32_t) { return 0; }

int32_t ymra_fs_register(void) {
  static const char *const kReadOnly[] = {"/nv/item_files/modules/"};
  // The file system's own folder, and the LWM2M agents' (INI secrets,
  // credential key blobs, stored keys and carrier settings).
  static const char *const kClosed[] = {"/.efs_private/", "/lwm2m/"};
  static bool registered;
  if (!registered) {
    if (efs_protected_paths_register(kReadOnly, 1, read_only) != 0) return -1;
    if (efs_protected_paths_register(kClosed, 2, closed) != 0) return -1;
    // The secure-socket service's folder, whether or not that service has
    // started yet (it registers the same filter).
    SSL_private_dir_protect();
    registered = true;
  }
  if (ymra_rm_register_sizes(YMRA_FS_MODULE_ID, kSizes, YMRA_FS_REQ_COUNT) != 0) return -1;
  if (ymra_rm_register_release(YMRA_FS_MODULE_ID, release) != 0) return -1;
  return ymra_rm_register_dispatcher(YMRA_FS_MODULE_ID, ymra_fs_dispatcher);
}

}  // extern "C"
