// Platform file API over the file API, and its module requests.
//
// The platform calls keep no state. The module side keeps one owner per
// descriptor number (the module id, -1 for none), under the owner lock,
// which is held across the open or close that changes an entry so that a
// number closed by one module and reopened by another can never end up
// with the wrong owner. Lock order: the owner lock, then the file
// system's own locks (taken by each file call).
//
// Paths from modules: "/%x/%s" (id, the module's text) is made canonical
// before any file call (efs_canonical_path: "." and ".." folded, then the
// symbolic links on the way followed), and the call is refused with the status of EFS_EPERM unless what it
// names stays under "/<id>/" (a module may also make and remove "/<id>"
// itself). A dangling link is refused too: a create through it would land
// wherever it points. Modules cannot make links; the check is about links
// the firmware or the diagnostic tool made.
#include "plix_fs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "plix.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kPathCut = 255;          // characters of a module's real path
constexpr uint32_t kModuleDirMode = 0x1F8;  // platform mode of "/<id>"
constexpr uint32_t kOpenMode = 0666;
constexpr uint32_t kModuleStart = 1;
constexpr uint32_t kLowHalf = 0xFFFF;
constexpr int64_t kNoOwner = -1;

struct ErrnoStatus {
  int32_t code;
  int32_t status;
};
constexpr ErrnoStatus kStatusTable[] = {
    {0, 0},           {4, -150015},     {5, -2},          {6, -3},          {1001, -150001},
    {1002, -7},       {1006, -12},      {1009, -150002},  {1013, -150003},  {1016, -6},
    {1018, -150004},  {1019, -150005},  {1020, -150006},  {1021, -150007},  {1024, -150008},
    {1026, -150009},  {1028, -150010},  {1029, -150011},  {1036, -150012},  {1039, -150013},
    {1040, -150014},  {1110, -9},       {1116, -150016},  {1122, -150017},  {32768, -150018},
};

int32_t status_of(int rc) { return rc >= 0 ? PLIX_FS_OK : plix_fs_errno_to_status(efs_errno); }

int32_t open_as(const char *path, uint32_t flags, uint32_t efs_mode, int *fd) {
  if (!fd) return PLIX_FS_BAD_POINTER;
  *fd = efs_open(path, plix_fs_flags_to_oflag(flags), efs_mode);
  return status_of(*fd);
}

int32_t refuse(int32_t code) {
  efs_errno = code;
  return plix_fs_errno_to_status(code);
}

// ---- descriptor owners ---------------------------------------------------------------------

zelt_mutex_t g_owner_lock;
bool g_owner_lock_made;
int64_t g_owner[EFS_MAX_DESCRIPTORS] = {kNoOwner, kNoOwner, kNoOwner, kNoOwner, kNoOwner,
                                        kNoOwner, kNoOwner, kNoOwner, kNoOwner, kNoOwner};

bool owned_by(int fd, uint32_t id) {
  return fd >= 0 && (uint32_t)fd < EFS_MAX_DESCRIPTORS && g_owner[fd] == (int64_t)id;
}

// ---- module words -----------------------------------------------------------------------------

bool in_module(uintptr_t addr, size_t len) { return addr && zelt_module_addr_in_range(addr, len).in_range; }

// Copies a module's NUL-terminated text (at most cap - 1 characters; a
// longer one is cut); false when any byte of it lies outside its memory.
bool copy_text(uintptr_t addr, char *out, size_t cap) {
  size_t n = 0;
  for (; n + 1 < cap; n++) {
    if (!in_module(addr + n, 1)) return false;
    const char c = *reinterpret_cast<const char *>(addr + n);
    if (!c) break;
    out[n] = c;
  }
  out[n] = '\0';
  return true;
}

// True when path is the folder top itself or lies below it.
bool under(const char *path, const char *top, bool top_itself_ok) {
  const size_t n = std::strlen(top);
  if (std::strncmp(path, top, n) != 0) return false;
  if (path[n] == '\0') return top_itself_ok;
  return path[n] == '/' && path[n + 1] != '\0';
}

struct ModuleCaller {
  uint32_t id = 0;
  char top[16] = {};  // "/<id>"
};

bool module_caller(ModuleCaller *c) {
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&c->id, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return false;
  std::snprintf(c->top, sizeof c->top, "/%x", c->id);
  return true;
}

// The module's path made real: PLIX_FS_OK with out filled, or the status.
int32_t module_path(const ModuleCaller &c, uintptr_t addr, char *out, bool top_itself_ok) {
  char text[EFS_PATH_MAX + 1];
  if (!copy_text(addr, text, sizeof text)) return PLIX_FS_BAD_POINTER;
  char joined[EFS_PATH_MAX + 1];
  if (top_itself_ok && std::strcmp(text, c.top) == 0) {
    std::strcpy(joined, c.top);
  } else {
    // "/<id>/" and the module's text, cut to kPathCut characters.
    size_t n = std::strlen(c.top);
    std::memcpy(joined, c.top, n);
    joined[n++] = '/';
    const size_t take = std::min(std::strlen(text), (size_t)kPathCut - n);
    std::memcpy(joined + n, text, take);
    joined[n + take] = '\0';
  }
  char real[EFS_PATH_MAX + 1];
  if (efs_canonical_path(joined, out, real) != 0 || !under(out, c.top, top_itself_ok) ||
      !under(real, c.top, top_itself_ok))
    return refuse(EFS_EPERM);
  return PLIX_FS_OK;
}

template <typename T>
T *module_record(uintptr_t addr, size_t len) {
  return in_module(addr, len) ? reinterpret_cast<T *>(addr) : nullptr;
}

int32_t request_open(const ModuleCaller &c, uintptr_t path_addr, uint32_t flags, uint32_t mode,
                     bool with_mode, uintptr_t out_addr) {
  char path[EFS_PATH_MAX + 1];
  if (const int32_t st = module_path(c, path_addr, path, false); st != PLIX_FS_OK) return st;
  int *out = module_record<int>(out_addr, sizeof(int32_t));
  if (!out) return PLIX_FS_BAD_POINTER;
  zelt_pimutex_guard g(&g_owner_lock);
  const int32_t st = with_mode ? plix_FS_Open_With_Mode(path, flags, mode, out) : plix_FS_Open(path, flags, out);
  if (st == PLIX_FS_OK && *out >= 0 && (uint32_t)*out < EFS_MAX_DESCRIPTORS) g_owner[*out] = c.id;
  return st;
}

int32_t request_on_descriptor(const ModuleCaller &c, uint32_t request, uintptr_t p0, uintptr_t p1,
                              uintptr_t a0, uintptr_t a1) {
  const int fd = (int)(int32_t)p0;
  zelt_pimutex_guard g(&g_owner_lock);
  if (!owned_by(fd, c.id)) return PLIX_FS_NOT_OWNER;
  switch (request) {
    case PLIX_FS_REQ_READ:
    case PLIX_FS_REQ_WRITE: {
      const auto count = (uint32_t)a0;
      if (!in_module(p1, count)) return PLIX_FS_BAD_POINTER;
      auto *done = module_record<int32_t>(a1, sizeof(int32_t));
      if (!done) return PLIX_FS_BAD_POINTER;
      return request == PLIX_FS_REQ_READ ? plix_FS_Read(fd, reinterpret_cast<void *>(p1), count, done)
                                         : plix_FS_Write(fd, reinterpret_cast<const void *>(p1), count, done);
    }
    case PLIX_FS_REQ_CLOSE: {
      const int32_t st = plix_FS_Close(fd);
      if (st == PLIX_FS_OK) g_owner[fd] = kNoOwner;
      return st;
    }
    case PLIX_FS_REQ_SEEK: {
      auto *pos = module_record<int64_t>(a1, sizeof(int64_t));
      if (!pos) return PLIX_FS_BAD_POINTER;
      return plix_FS_Seek(fd, (int64_t)(uint32_t)p1, (uint32_t)a0, pos);
    }
    default: {  // PLIX_FS_REQ_FSTAT
      auto *st = module_record<struct efs_stat>(p1, PLIX_FS_STAT_BYTES);
      if (!st) return PLIX_FS_BAD_POINTER;
      return plix_FS_Stat_With_Handle(fd, st);
    }
  }
}

int32_t request_on_path(const ModuleCaller &c, uint32_t request, uintptr_t p0, uintptr_t p1) {
  const bool own_top = request == PLIX_FS_REQ_MKDIR || request == PLIX_FS_REQ_RMDIR;
  char path[EFS_PATH_MAX + 1];
  if (const int32_t st = module_path(c, p0, path, own_top); st != PLIX_FS_OK) return st;
  switch (request) {
    case PLIX_FS_REQ_TRUNCATE: return plix_FS_Truncate(path, (int64_t)(uint32_t)p1);
    case PLIX_FS_REQ_RENAME: {
      char to[EFS_PATH_MAX + 1];
      if (const int32_t st = module_path(c, p1, to, false); st != PLIX_FS_OK) return st;
      return plix_FS_Rename(path, to);
    }
    case PLIX_FS_REQ_MKDIR: return plix_FS_Mk_Dir(path, (uint32_t)p1 & kLowHalf);
    case PLIX_FS_REQ_RMDIR: return plix_FS_Rm_Dir(path);
    case PLIX_FS_REQ_UNLINK: return plix_FS_Unlink(path);
    case PLIX_FS_REQ_STAT: {
      auto *st = module_record<struct efs_stat>(p1, PLIX_FS_STAT_BYTES);
      return st ? plix_FS_Stat(path, st) : PLIX_FS_BAD_POINTER;
    }
    default: {  // PLIX_FS_REQ_STATVFS
      auto *v = module_record<struct efs_statvfs>(p1, PLIX_FS_STATVFS_BYTES);
      return v ? plix_FS_Statvfs(path, v) : PLIX_FS_BAD_POINTER;
    }
  }
}

void module_started(rtos_module_instance *m) { (void)plix_fs_module_dir(m, kModuleStart); }

// The module goes: descriptors it left open are closed, then its folder
// is removed if it is empty.
void module_unloaded(rtos_module_instance *m) {
  uint32_t id = 0;
  if (zelt_module_get_id(m, &id) == 0) {
    zelt_pimutex_guard g(&g_owner_lock);
    for (uint32_t fd = 0; fd < EFS_MAX_DESCRIPTORS; fd++)
      if (g_owner[fd] == (int64_t)id) {
        (void)efs_close((int)fd);
        g_owner[fd] = kNoOwner;
      }
  }
  (void)plix_fs_module_dir(m, 0);
}

}  // namespace

extern "C" {

int32_t plix_fs_errno_to_status(int32_t code) {
  for (const ErrnoStatus &e : kStatusTable)
    if (e.code == code) return e.status;
  return PLIX_FS_UNKNOWN_ERRNO;
}

uint32_t plix_fs_flags_to_oflag(uint32_t flags) {
  uint32_t o = EFS_O_RDONLY;
  const bool wr = flags & PLIX_FS_O_WRONLY, rw = flags & PLIX_FS_O_RDWR;
  if (wr && rw)
    o = EFS_O_ACCMODE;  // neither reads nor writes
  else if (rw)
    o = EFS_O_RDWR;
  else if (wr)
    o = EFS_O_WRONLY;
  if (flags & PLIX_FS_O_CREAT) o |= EFS_O_CREAT;
  if (flags & PLIX_FS_O_EXCL) o |= EFS_O_EXCL;
  if (flags & PLIX_FS_O_TRUNC) o |= EFS_O_TRUNC;
  if (flags & PLIX_FS_O_APPEND) o |= EFS_O_APPEND;
  return o;
}

uint32_t plix_fs_mode_to_efs(uint32_t mode) {
  static constexpr uint16_t kBit[12] = {0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1, 0x800, 0x400, 0x200};
  uint32_t m = 0;
  for (uint32_t i = 0; i < 12; i++)
    if (mode & (1u << i)) m |= kBit[i];
  return m;
}

int plix_fs_whence_to_efs(uint32_t whence) {
  int w = 0;
  if (whence & PLIX_FS_SEEK_CUR) w |= 1;
  if (whence & PLIX_FS_SEEK_END) w |= 2;
  return w;
}

int32_t plix_FS_Open(const char *path, uint32_t flags, int *fd) { return open_as(path, flags, kOpenMode, fd); }

int32_t plix_FS_Open_With_Mode(const char *path, uint32_t flags, uint32_t mode, int *fd) {
  return open_as(path, flags, plix_fs_mode_to_efs(mode), fd);
}

int32_t plix_FS_Read(int fd, void *buf, uint32_t count, int32_t *done) {
  if (!done) return PLIX_FS_BAD_POINTER;
  *done = efs_read(fd, buf, count);
  return status_of(*done);
}

int32_t plix_FS_Write(int fd, const void *buf, uint32_t count, int32_t *done) {
  if (!done) return PLIX_FS_BAD_POINTER;
  *done = efs_write(fd, buf, count);
  return status_of(*done);
}

int32_t plix_FS_Seek(int fd, int64_t offset, uint32_t whence, int64_t *position) {
  if (!position) return PLIX_FS_BAD_POINTER;
  *position = efs_lseek64(fd, offset, plix_fs_whence_to_efs(whence));
  return status_of(*position < 0 ? -1 : 0);
}

int32_t plix_FS_Close(int fd) { return status_of(efs_close(fd)); }
int32_t plix_FS_Unlink(const char *path) { return status_of(efs_unlink(path)); }
int32_t plix_FS_Rename(const char *old_path, const char *new_path) {
  return status_of(efs_rename(old_path, new_path));
}
int32_t plix_FS_Mk_Dir(const char *path, uint32_t mode) {
  return status_of(efs_mkdir(path, plix_fs_mode_to_efs(mode)));
}
int32_t plix_FS_Rm_Dir(const char *path) { return status_of(efs_rmdir(path)); }

int32_t plix_FS_Stat(const char *path, struct efs_stat *st) {
  return st ? status_of(efs_stat(path, st)) : PLIX_FS_BAD_POINTER;
}
int32_t plix_FS_Stat_With_Handle(int fd, struct efs_stat *st) {
  return st ? status_of(efs_fstat(fd, st)) : PLIX_FS_BAD_POINTER;
}
int32_t plix_FS_Statvfs(const char *path, struct efs_statvfs *vfs) {
  return vfs ? status_of(efs_statvfs(path, vfs)) : PLIX_FS_BAD_POINTER;
}
int32_t plix_FS_Truncate(const char *path, int64_t length) { return status_of(efs_truncate64(path, length)); }

int32_t plix_FS_Iter_Open(const char *path, EFSDIR **iter) {
  if (!iter) return PLIX_FS_BAD_POINTER;
  *iter = efs_opendir(path);
  return status_of(*iter ? 0 : -1);
}

int32_t plix_FS_Iter_Next(EFSDIR *iter, plix_fs_dirent *entry) {
  if (!entry) return PLIX_FS_BAD_POINTER;
  const int32_t saved = efs_errno;
  efs_errno = 0;
  struct efs_dirent *d = efs_readdir(iter);
  std::memset(entry, 0, sizeof *entry);
  if (d) {
    efs_errno = saved;
    std::memcpy(entry->bytes, d, sizeof *d);
    return PLIX_FS_OK;
  }
  if (efs_errno != 0) return plix_fs_errno_to_status(efs_errno);
  efs_errno = saved;  // the end of the folder
  return PLIX_FS_OK;
}

int32_t plix_FS_Iter_Close(EFSDIR *iter) { return status_of(efs_closedir(iter)); }
int32_t plix_FS_Last_Error(void) { return plix_fs_errno_to_status(efs_errno); }

int32_t plix_fs_module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                               uintptr_t a2, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                               uintptr_t, uintptr_t) {
  ModuleCaller c;
  if (!module_caller(&c)) return PLIX_FS_NOT_A_MODULE;
  switch (request) {
    case PLIX_FS_REQ_OPEN_MODE: return request_open(c, p0, (uint32_t)p1, (uint32_t)a0 & kLowHalf, true, a1);
    case PLIX_FS_REQ_OPEN: return request_open(c, p0, (uint32_t)p1, 0, false, a0);
    case PLIX_FS_REQ_READ:
    case PLIX_FS_REQ_WRITE:
    case PLIX_FS_REQ_CLOSE:
    case PLIX_FS_REQ_SEEK:
    case PLIX_FS_REQ_FSTAT: return request_on_descriptor(c, request, p0, p1, a0, a1);
    case PLIX_FS_REQ_TRUNCATE:
    case PLIX_FS_REQ_RENAME:
    case PLIX_FS_REQ_MKDIR:
    case PLIX_FS_REQ_RMDIR:
    case PLIX_FS_REQ_UNLINK:
    case PLIX_FS_REQ_STAT:
    case PLIX_FS_REQ_STATVFS: return request_on_path(c, request, p0, p1);
    case PLIX_FS_REQ_LAST_ERROR: return plix_FS_Last_Error();
    case PLIX_FS_REQ_MODULE_API: return plix_router_call(p0, p1, a0);
    default:
      if (request >= PLIX_FS_REQ_ITER_FIRST && request <= PLIX_FS_REQ_ITER_LAST) return PLIX_FS_DIR_ITER_REFUSED;
      (void)a2;
      return PLIX_FS_UNKNOWN_REQUEST;
  }
}

int32_t plix_fs_module_dir(rtos_module_instance *module, uint32_t operation) {
  uint32_t id = 0;
  if (zelt_module_get_id(module, &id) != 0) return PLIX_FS_DIR_FAILED;
  char top[16];
  std::snprintf(top, sizeof top, "/%x", id);
  const int rc = operation == kModuleStart ? efs_mkdir(top, plix_fs_mode_to_efs(kModuleDirMode)) : efs_rmdir(top);
  // A folder kept from an earlier run is the module's as it was.
  if (rc != 0 && !(operation == kModuleStart && efs_errno == EFS_EEXIST)) return PLIX_FS_DIR_FAILED;
  return PLIX_FS_OK;
}

void plix_fs_register_requests(void) {
  if (!g_owner_lock_made && zelt_pimutex_init(&g_owner_lock) == 0) g_owner_lock_made = true;
  for (int64_t &o : g_owner) o = kNoOwner;  // a mount starts with every descriptor closed
  (void)plix_family_register(PLIX_FS_REQ_FIRST, plix_fs_module_request);
  (void)zelt_module_started_hook_add(module_started);
  (void)zelt_module_unloaded_hook_add(module_unloaded);
}

int64_t plix_fs_descriptor_owner(int fd) {
  return fd >= 0 && (uint32_t)fd < EFS_MAX_DESCRIPTORS ? g_owner[fd] : kNoOwner;
}

}  // extern "C"
