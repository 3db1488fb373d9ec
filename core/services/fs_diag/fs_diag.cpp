// Subsystem 62: the file-system commands of the diagnostic tool.
//
// One row per command (code, request length bounds, retry-cached or not,
// handler) in the table at the end. The common steps run in dispatch()
// in this order: empty the retry cache (commands not cached, except 43
// and 47), refuse while file access is locked (71), check the length
// (21), answer an identical cached request from the cache, run the
// handler (which checks its path fields, 20, and the access check, 19),
// then cache the pair for cached commands.
//
// State (slots, the parameter record) belongs to the diagnostic task.
// Descriptors and folders the tool opened stay open across commands until
// closed, command 0 or a reset.
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <initializer_list>

#include "fs_diag_common.h"
#include "fs_golden.h"
#include "zelt.h"

namespace fs_diag {
namespace {

constexpr uint32_t kHdr = 4;
constexpr uint32_t kFdSlots = 6, kDirSlots = 4;
constexpr uint32_t kReadMax = 1024;
constexpr uint32_t kPathLimit = 257;  // a path this long or longer is refused
constexpr uint32_t kParamWords = 10, kWindows = 6;
constexpr uint32_t kBadSeq = 0x40000002, kBadDirHandle = 0x40000003, kPathTooLong = 0x40000006,
                   kNoDirSlot = 0x40000007, kNoFdSlot = 0x40000009, kWrongDevice = 0x4000000B,
                   kBadQuery = 0x4000000C;
constexpr uint16_t kCmdErrorResponse = 28;
constexpr uint32_t kErrorResponseMax = 40;
constexpr uint32_t kDeviceKindExpected = 2;
constexpr uint32_t kItemMode = 0777;
constexpr uint32_t kNotPermitted = 1;
constexpr uint32_t kSyncPending = 1, kSyncBusy = 306;
constexpr char kPublic[] = "/public/";
constexpr uint32_t kImageWaitMs = 60000;  // the longest an image request is awaited

int g_fd[kFdSlots];
struct DirSlot {
  EFSDIR *dir;
  int32_t seq;
  char path[kPathLimit];
};
DirSlot g_dir[kDirSlots];
uint32_t g_param[kParamWords];
uint32_t g_opens;

struct Ctx {
  uint8_t *q;
  uint32_t len;
  uint16_t cmd;
  uint8_t *r = nullptr;
  uint32_t rlen = 0;

  // A response of n bytes (header filled, body zero); null without memory.
  uint8_t *alloc(uint32_t n) {
    r = static_cast<uint8_t *>(diagpkt_subsys_alloc(FS_DIAG_SUBSYS_ID, cmd, n));
    if (r) {
      std::memset(r + kHdr, 0, n - kHdr);
      rlen = n;
    }
    return r;
  }
  void shorten(uint32_t n) {
    if (r && n < rlen) {
      diagpkt_shorten(r, n);
      rlen = n;
    }
  }
  void *error(uint8_t code) { return error_packet(code, q, len); }
};

// Consecutive little-endian words from p on.
void words(uint8_t *p, std::initializer_list<uint32_t> v) {
  for (uint32_t w : v) {
    wr32(p, w);
    p += 4;
  }
}

uint32_t result_of(int rc) { return rc < 0 ? fs_diag_errno_to_result(efs_errno) : 0; }

int fd_of(uint32_t slot) { return slot < kFdSlots ? g_fd[slot] : -1; }

void close_all() {
  for (int &fd : g_fd) {
    if (fd >= 0) (void)efs_close(fd);
    fd = -1;
  }
  for (DirSlot &d : g_dir) {
    if (d.dir) (void)efs_closedir(d.dir);
    d = DirSlot{};
  }
}

// A path field, checked (20) and allowed (19): the path, or null with the
// error packet in *err.
const char *path_field(Ctx &c, uint32_t off, uint32_t op, void **err) {
  const char *p = text_at(c.q, c.len, off);
  if (!p) {
    *err = c.error(kErrParam);
    return nullptr;
  }
  if (!access_allowed(p, op)) {
    *err = c.error(kErrAccess);
    return nullptr;
  }
  return p;
}

// Two path fields one after the other, both checked with op.
bool two_paths(Ctx &c, uint32_t off, uint32_t op, const char **a, const char **b, void **err) {
  const char *first = text_at(c.q, c.len, off);
  const char *second = first ? text_at(c.q, c.len, off + (uint32_t)std::strlen(first) + 1) : nullptr;
  if (!second) {
    *err = c.error(kErrParam);
    return false;
  }
  if (!access_allowed(first, op) || !access_allowed(second, op)) {
    *err = c.error(kErrAccess);
    return false;
  }
  *a = first;
  *b = second;
  return true;
}

// A path without its trailing '/' characters (the root stays "/").
void strip_slash(const char *in, char *out) {
  std::snprintf(out, kPathLimit, "%s", in);
  size_t n = std::strlen(out);
  while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
}

#define PATH_OR_RETURN(var, off, op)          \
  void *err_ = nullptr;                        \
  const char *var = path_field(c, off, op, &err_); \
  if (!var) return err_

// ---- the commands -----------------------------------------------------------------------------

void *negotiate(Ctx &c) {
  close_all();
  for (uint32_t i = 0; i < kParamWords; i++) {
    const uint32_t tool = rd32(c.q + kHdr + 4 * i);
    if (i < kWindows) g_param[i] = std::min(g_param[i], tool);
    else if (i < kParamWords - 1) g_param[i] = tool;
    else g_param[i] &= tool;
  }
  if (!c.alloc(44)) return nullptr;
  for (uint32_t i = 0; i < kParamWords; i++) wr32(c.r + kHdr + 4 * i, g_param[i]);
  return c.r;
}

void *limits(Ctx &c) {
  if (!c.alloc(28)) return nullptr;
  wr32(c.r + 4, 256);
  wr32(c.r + 8, 256);
  wr32(c.r + 20, 50);
  wr32(c.r + 24, 36);
  return c.r;
}

void *open_file(Ctx &c) {
  const uint32_t flags = rd32(c.q + 4), mode = rd32(c.q + 8);
  PATH_OR_RETURN(path, 12, FS_DIAG_OP_OPEN);
  const uint32_t acc = flags & EFS_O_ACCMODE;
  if (((acc == EFS_O_RDONLY || acc == EFS_O_RDWR) && !access_allowed(path, FS_DIAG_OP_READ)) ||
      ((acc == EFS_O_WRONLY || acc == EFS_O_RDWR) && !access_allowed(path, FS_DIAG_OP_WRITE)))
    return c.error(kErrAccess);
  if (!c.alloc(12)) return nullptr;
  uint32_t slot = 0;
  while (slot < kFdSlots && g_fd[slot] >= 0) slot++;
  if (slot == kFdSlots) {
    wr32(c.r + 4, 0xFFFFFFFFu);
    wr32(c.r + 8, kNoFdSlot);
    return c.r;
  }
  const int fd = efs_open(path, flags, mode);
  g_opens++;
  if (fd >= 0) g_fd[slot] = fd;
  wr32(c.r + 4, fd >= 0 ? slot : 0xFFFFFFFFu);
  wr32(c.r + 8, result_of(fd));
  return c.r;
}

void *close_file(Ctx &c) {
  if (!c.alloc(8)) return nullptr;
  const uint32_t slot = rd32(c.q + 4);
  const int fd = fd_of(slot);
  if (fd < 0) {
    wr32(c.r + 4, fs_diag_errno_to_result(EFS_EBADF));
    return c.r;
  }
  g_fd[slot] = -1;
  wr32(c.r + 4, result_of(efs_close(fd)));
  return c.r;
}

void *read_file(Ctx &c) {
  const uint32_t slot = rd32(c.q + 4), offset = rd32(c.q + 12);
  const uint32_t count = std::min(rd32(c.q + 8), kReadMax);
  if (!c.alloc(20 + count)) return nullptr;
  wr32(c.r + 4, slot);
  wr32(c.r + 8, offset);
  const int fd = fd_of(slot);
  int32_t got = -1;
  uint32_t result = fs_diag_errno_to_result(EFS_EBADF);
  if (fd >= 0) {
    if (efs_lseek(fd, (int32_t)offset, 0) != (int32_t)offset) {
      result = fs_diag_errno_to_result(efs_errno);
    } else {
      got = efs_read(fd, c.r + 20, count);
      result = result_of(got);
    }
  }
  wr32(c.r + 12, (uint32_t)got);
  wr32(c.r + 16, result);
  c.shorten(20 + (got > 0 ? (uint32_t)got : 0));
  return c.r;
}

void *write_file(Ctx &c) {
  const uint32_t slot = rd32(c.q + 4), offset = rd32(c.q + 8);
  const uint32_t n = c.len - 12;
  if (!c.alloc(20)) return nullptr;
  wr32(c.r + 4, slot);
  wr32(c.r + 8, offset);
  const int fd = fd_of(slot);
  if (fd < 0) {
    wr32(c.r + 16, fs_diag_errno_to_result(EFS_EBADF));
    return c.r;
  }
  int32_t written = -1;
  uint32_t result;
  if (efs_lseek(fd, (int32_t)offset, 0) != (int32_t)offset) {
    result = fs_diag_errno_to_result(efs_errno);
  } else {
    uint32_t done = 0;
    result = 0;
    while (done < n) {
      const int32_t put = efs_write(fd, c.q + 12 + done, n - done);
      if (put <= 0) {
        result = put < 0 ? fs_diag_errno_to_result(efs_errno) : fs_diag_errno_to_result(EFS_ENOSPC);
        break;
      }
      done += (uint32_t)put;
    }
    written = result ? -1 : (int32_t)done;
  }
  wr32(c.r + 12, (uint32_t)written);
  wr32(c.r + 16, result);
  return c.r;
}

void *result_only(Ctx &c, int rc, int32_t also_ok = -1) {
  if (!c.alloc(8)) return nullptr;
  wr32(c.r + 4, rc < 0 && efs_errno != also_ok ? fs_diag_errno_to_result(efs_errno) : 0);
  return c.r;
}

void *symlink_cmd(Ctx &c) {
  const char *target, *link;
  void *err = nullptr;
  if (!two_paths(c, 4, FS_DIAG_OP_SYMLINK, &target, &link, &err)) return err;
  return result_only(c, efs_symlink(target, link), EFS_EEXIST);
}

void *readlink_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 4, FS_DIAG_OP_READLINK);
  if (!c.alloc(8 + kPathLimit)) return nullptr;
  const int n = efs_readlink(path, reinterpret_cast<char *>(c.r + 8), kPathLimit - 1);
  wr32(c.r + 4, result_of(n));
  const uint32_t text = n > 0 ? (uint32_t)n : 0;
  c.r[8 + text] = 0;
  c.shorten(9 + text);
  return c.r;
}

void *unlink_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 4, FS_DIAG_OP_UNLINK);
  return result_only(c, efs_unlink(path), EFS_ENOENT);
}

void *mkdir_cmd(Ctx &c) {
  const uint32_t mode = rd16(c.q + 4);
  if (!text_at(c.q, c.len, 6)) return c.error(kErrParam);
  char path[kPathLimit];
  strip_slash(reinterpret_cast<const char *>(c.q + 6), path);
  if (!access_allowed(path, FS_DIAG_OP_MKDIR)) return c.error(kErrAccess);
  if (efs_is_directory(path) == 1) (void)efs_rmdir(path);  // only an empty one goes
  return result_only(c, efs_mkdir(path, mode));
}

void *rmdir_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 4)) return c.error(kErrParam);
  char path[kPathLimit];
  strip_slash(reinterpret_cast<const char *>(c.q + 4), path);
  if (!access_allowed(path, FS_DIAG_OP_RMDIR)) return c.error(kErrAccess);
  return result_only(c, efs_rmdir(path), EFS_ENOENT);
}

void *opendir_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 4, FS_DIAG_OP_OPENDIR);
  if (!c.alloc(12)) return nullptr;
  if (std::strlen(path) >= kPathLimit) {
    wr32(c.r + 8, fs_diag_errno_to_result(EFS_ENAMETOOLONG));
    return c.r;
  }
  uint32_t slot = 0;
  while (slot < kDirSlots && g_dir[slot].dir) slot++;
  if (slot == kDirSlots) {
    wr32(c.r + 8, kNoDirSlot);
    return c.r;
  }
  EFSDIR *d = efs_opendir(path);
  if (!d) {
    wr32(c.r + 8, fs_diag_errno_to_result(efs_errno));
    return c.r;
  }
  g_dir[slot].dir = d;
  g_dir[slot].seq = -2;
  std::snprintf(g_dir[slot].path, sizeof g_dir[slot].path, "%s", path);
  wr32(c.r + 4, slot + 1);
  return c.r;
}

DirSlot *dir_of(uint32_t handle) {
  return handle >= 1 && handle <= kDirSlots && g_dir[handle - 1].dir ? &g_dir[handle - 1] : nullptr;
}

uint32_t entry_type(uint32_t mode) {
  if (EFS_S_ISREG(mode)) return 0;
  if (EFS_S_ISDIR(mode)) return 1;
  if (EFS_S_ISLNK(mode)) return 2;
  return 15;
}

void *readdir_cmd(Ctx &c) {
  const uint32_t handle = rd32(c.q + 4);
  const auto seq = (int32_t)rd32(c.q + 8);
  if (!c.alloc(40 + EFS_NAME_MAX + 1)) return nullptr;
  wr32(c.r + 4, handle);
  wr32(c.r + 8, (uint32_t)seq);
  const auto answer = [&](uint32_t result, uint32_t name_len) {
    wr32(c.r + 12, result);
    c.shorten(41 + name_len);
    return c.r;
  };
  DirSlot *d = dir_of(handle);
  if (!d) return answer(kBadDirHandle, 0);
  if (seq <= 0) return answer(kBadSeq, 0);
  if (seq <= d->seq) {  // back to the start
    (void)efs_closedir(d->dir);
    d->dir = efs_opendir(d->path);
    d->seq = -2;
    if (!d->dir) {
      *d = DirSlot{};
      return answer(kBadDirHandle, 0);
    }
  }
  struct efs_dirent *e = nullptr;
  while (d->seq < seq) {
    e = efs_readdir(d->dir);
    if (!e) return answer(0, 0);  // the end: an empty name
    d->seq++;
  }
  const size_t dl = std::strlen(d->path), nl = strnlen(e->d_name, EFS_NAME_MAX);
  if (dl + 1 + nl >= kPathLimit) return answer(kPathTooLong, 0);
  char full[2 * kPathLimit];
  join_path(full, sizeof full, d->path, e->d_name);
  struct efs_stat st{};
  if (efs_lstat(full, &st) == 0) {
    words(c.r + 16, {entry_type(st.st_mode), st.st_mode, st.st_size, st.st_atime_sec, st.st_mtime_sec,
                     st.st_ctime_sec});
  } else {
    wr32(c.r + 16, 15);
  }
  std::memcpy(c.r + 40, e->d_name, nl);
  c.r[40 + nl] = 0;
  return answer(0, (uint32_t)nl);
}

void *closedir_cmd(Ctx &c) {
  if (!c.alloc(8)) return nullptr;
  DirSlot *d = dir_of(rd32(c.q + 4));
  if (!d) {
    wr32(c.r + 4, kBadDirHandle);
    return c.r;
  }
  const int rc = efs_closedir(d->dir);
  *d = DirSlot{};
  wr32(c.r + 4, result_of(rc));
  return c.r;
}

void *rename_cmd(Ctx &c) {
  const char *from, *to;
  void *err = nullptr;
  if (!two_paths(c, 4, FS_DIAG_OP_RENAME, &from, &to, &err)) return err;
  return result_only(c, efs_rename(from, to));
}

void *stat_answer(Ctx &c, int rc, const struct efs_stat &st) {
  if (!c.alloc(32)) return nullptr;
  wr32(c.r + 4, result_of(rc));
  if (rc == 0)
    words(c.r + 8, {st.st_mode, st.st_size, st.st_nlink, st.st_atime_sec, st.st_mtime_sec, st.st_ctime_sec});
  return c.r;
}

void *stat_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 4, FS_DIAG_OP_STAT);
  struct efs_stat st{};
  const int rc = efs_stat(path, &st);
  return stat_answer(c, rc, st);
}

void *lstat_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 4, FS_DIAG_OP_LSTAT);
  struct efs_stat st{};
  const int rc = efs_lstat(path, &st);
  if (!c.alloc(24)) return nullptr;
  wr32(c.r + 4, result_of(rc));
  if (rc == 0) words(c.r + 8, {st.st_mode, st.st_atime_sec, st.st_mtime_sec, st.st_ctime_sec});
  return c.r;
}

void *fstat_cmd(Ctx &c) {
  const int fd = fd_of(rd32(c.q + 4));
  struct efs_stat st{};
  int rc = -1;
  if (fd < 0) efs_errno = EFS_EBADF;
  else rc = efs_fstat(fd, &st);
  return stat_answer(c, rc, st);
}

void *chmod_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 6, FS_DIAG_OP_CHMOD);
  return result_only(c, efs_chmod(path, rd16(c.q + 4)));
}

uint32_t vfs_word(const struct efs_statvfs &v, uint32_t i) {
  uint32_t w[19];
  std::memcpy(w, &v, sizeof w);
  return w[i];
}

void *statvfs_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 4, FS_DIAG_OP_STATVFS);
  struct efs_statvfs v{};
  const int rc = efs_statvfs(path, &v);
  if (!c.alloc(48)) return nullptr;
  wr32(c.r + 4, result_of(rc));
  if (rc == 0) {
    wr32(c.r + 8, vfs_word(v, 7));
    words(c.r + 20, {v.f_bsize, v.f_blocks, v.f_bavail, v.f_bfree});
  }
  return c.r;
}

void *access_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 5, FS_DIAG_OP_ACCESS);
  (void)path;
  efs_errno = EFS_EINVAL;  // the file API has no access query
  return result_only(c, -1);
}

// The error response of the device commands: the result, then the
// request's first bytes.
void *device_error(Ctx &c, uint32_t result) {
  const uint32_t n = std::min(kErrorResponseMax, 8 + c.len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(FS_DIAG_SUBSYS_ID, kCmdErrorResponse, n));
  if (!r) return nullptr;
  wr32(r + 4, result);
  std::memcpy(r + 8, c.q, n - 8);
  return r;
}

void *device_info_cmd(Ctx &c) {
  struct efs_device_info info{};
  if (efs_get_device_info("/", &info) != 0) return device_error(c, fs_diag_errno_to_result(efs_errno));
  const uint32_t nl = (uint32_t)strnlen(info.name, EFS_NAME_MAX);
  if (!c.alloc(34 + nl)) return nullptr;
  if (info.kind != kDeviceKindExpected) {
    wr32(c.r + 4, kWrongDevice);
    return c.r;
  }
  for (uint32_t i = 0; i < 4; i++) wr32(c.r + 8 + 4 * i, info.figures[2 + i]);
  wr32(c.r + 24, info.figures[0]);
  wr32(c.r + 28, info.figures[1]);
  c.r[32] = 1;
  std::memcpy(c.r + 33, info.name, nl);
  return c.r;
}

void *device_query_cmd(Ctx &c) {
  const uint32_t query = rd32(c.q + 4), index = rd32(c.q + 8);
  if (query > 6) return c.error(kErrParam);
  PATH_OR_RETURN(path, 12, FS_DIAG_OP_STAT);
  (void)path;
  struct efs_device_info info{};
  if (efs_get_device_info("/", &info) != 0) return device_error(c, fs_diag_errno_to_result(efs_errno));
  if (query == 0) {
    const uint32_t nl = (uint32_t)strnlen(info.name, EFS_NAME_MAX);
    if (!c.alloc(9 + nl)) return nullptr;
    wr32(c.r + 4, 1);
    std::memcpy(c.r + 8, info.name, nl);
    return c.r;
  }
  uint32_t figure = 0;
  switch (query) {
    case 1:
      if (index > 1) return device_error(c, kBadQuery);
      figure = info.figures[index];
      break;
    case 2: figure = info.figures[2]; break;
    case 4: figure = info.figures[3]; break;
    case 5: figure = info.figures[4]; break;
    default: break;  // 3 and 6: the zero words
  }
  if (!c.alloc(12)) return nullptr;
  wr32(c.r + 8, figure);
  return c.r;
}

void *put_item(Ctx &c, uint32_t data_off, bool tagged) {
  const uint32_t n = rd32(c.q + 4), flags = rd32(c.q + 8);
  if ((uint64_t)n + data_off >= c.len) return c.error(kErrLength);
  PATH_OR_RETURN(path, data_off + n, FS_DIAG_OP_WRITE);
  const int rc = efs_put(path, c.q + data_off, n, flags, kItemMode);
  if (!tagged) return result_only(c, rc);
  if (!c.alloc(10)) return nullptr;
  wr16(c.r + 4, rd16(c.q + 12));
  wr32(c.r + 6, result_of(rc));
  return c.r;
}

void *put_cmd(Ctx &c) { return put_item(c, 12, false); }
void *put_tagged_cmd(Ctx &c) { return put_item(c, 14, true); }

void *get_item(Ctx &c, uint32_t path_off, uint32_t data_off, bool tagged) {
  const uint32_t want = std::min(rd32(c.q + 4), kReadMax);
  PATH_OR_RETURN(path, path_off, FS_DIAG_OP_READ);
  if (!c.alloc(data_off + want)) return nullptr;
  const int got = efs_get(path, c.r + data_off, want);
  wr32(c.r + 4, (uint32_t)got);
  wr32(c.r + 8, result_of(got));
  if (tagged) wr16(c.r + 12, rd16(c.q + 12));
  c.shorten(data_off + (got > 0 ? (uint32_t)got : 0));
  return c.r;
}

void *get_cmd(Ctx &c) { return get_item(c, 12, 12, false); }
void *get_tagged_cmd(Ctx &c) { return get_item(c, 14, 14, true); }

void *chown_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 12, FS_DIAG_OP_OPEN);
  return result_only(c, efs_chown(path, (int32_t)rd32(c.q + 4), (int32_t)rd32(c.q + 8)));
}

void *no_effect_31(Ctx &c) {
  PATH_OR_RETURN(path, 30, FS_DIAG_OP_OPEN);
  if (std::strlen(path) >= kPathLimit) return c.error(kErrParam);
  if (!c.alloc(32)) return nullptr;
  std::memcpy(c.r + 5, c.q + 4, 27);
  return c.r;
}

void *no_effect_32(Ctx &c) { return c.alloc(122); }
void *no_effect_33(Ctx &c) { return c.alloc(4); }

void *group_set(Ctx &c, uint32_t op) {
  PATH_OR_RETURN(path, 12, op);
  const uint32_t group = rd32(c.q + 4), bytes = rd32(c.q + 8);
  return result_only(c, op == FS_DIAG_OP_GROUP_RESERVE ? efs_set_reservation(path, group, bytes)
                                              : efs_set_quota(path, group, bytes));
}
void *reserve_cmd(Ctx &c) { return group_set(c, FS_DIAG_OP_GROUP_RESERVE); }
void *limit_cmd(Ctx &c) { return group_set(c, FS_DIAG_OP_GROUP_LIMIT); }

void *group_info_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 8, FS_DIAG_OP_GROUP_INFO);
  uint32_t info[3] = {};
  const int rc = efs_get_group_info(path, rd32(c.q + 4), info);
  if (!c.alloc(20)) return nullptr;
  wr32(c.r + 4, result_of(rc));
  for (uint32_t i = 0; i < 3; i++) wr32(c.r + 8 + 4 * i, info[i]);
  return c.r;
}

// The tagged answers: {tag u16, result u32} and what follows.
uint8_t *tagged(Ctx &c, uint32_t n) {
  if (!c.alloc(n)) return nullptr;
  wr16(c.r + 4, rd16(c.q + 4));
  return c.r;
}

void *tag_result(Ctx &c, uint32_t result) {
  if (!tagged(c, 10)) return nullptr;
  wr32(c.r + 6, result);
  return c.r;
}

void *remove_tree_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 6)) return c.error(kErrParam);
  char folded[EFS_PATH_MAX + 1], real[EFS_PATH_MAX + 1];
  const char *path = reinterpret_cast<const char *>(c.q + 6);
  const bool canonical = std::strlen(path) < kPathLimit && efs_canonical_path(path, folded, real) == 0;
  const bool public_below = canonical && std::strncmp(real, kPublic, sizeof kPublic - 1) == 0 &&
                            std::strlen(real) > sizeof kPublic - 1;
  if (!public_below && !privileged()) return tag_result(c, fs_diag_errno_to_result(EFS_EPERM));
  return tag_result(c, result_of(efs_delete_tree(canonical ? real : path)));
}

void *truncate_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 10, FS_DIAG_OP_TRUNCATE);
  return tag_result(c, result_of(efs_truncate(path, (int32_t)rd32(c.q + 6))));
}

void *ftruncate_cmd(Ctx &c) {
  const int fd = fd_of(rd32(c.q + 10));
  if (fd < 0) return tag_result(c, fs_diag_errno_to_result(EFS_EBADF));
  return tag_result(c, result_of(efs_ftruncate(fd, (int32_t)rd32(c.q + 6))));
}

void *statvfs_long_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 6, FS_DIAG_OP_STATVFS);
  struct efs_statvfs v{};
  const int rc = efs_statvfs(path, &v);
  if (!tagged(c, 86)) return nullptr;
  uint32_t w[20] = {result_of(rc)};
  if (rc == 0) {
    const uint32_t words[20] = {0, vfs_word(v, 7), 0, 0, v.f_bsize, v.f_blocks, v.f_bavail, v.f_bfree,
                                vfs_word(v, 16), 0, 0, vfs_word(v, 10), vfs_word(v, 13), vfs_word(v, 14),
                                vfs_word(v, 15), vfs_word(v, 16), vfs_word(v, 17), vfs_word(v, 18),
                                v.f_name_rule, v.f_name_encoding};
    std::copy(std::begin(words) + 1, std::end(words), w + 1);
  }
  for (uint32_t i = 0; i < 20; i++) wr32(c.r + 6 + 4 * i, w[i]);
  return c.r;
}

void *digest_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 6, FS_DIAG_OP_DIGEST);
  md5_ctx m;
  md5_init(&m);
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  int32_t got = fd < 0 ? -1 : 0;
  uint8_t buf[1024];
  while (fd >= 0 && (got = efs_read(fd, buf, sizeof buf)) > 0) md5_update(&m, buf, (size_t)got);
  const uint32_t result = got < 0 ? fs_diag_errno_to_result(efs_errno) : 0;
  if (fd >= 0) (void)efs_close(fd);
  if (!tagged(c, 26)) return nullptr;
  wr32(c.r + 6, result);
  if (!result) md5_final(c.r + 10, &m);
  return c.r;
}

void *refused_cmd(Ctx &c) { return tag_result(c, kNotPermitted); }

void *refused_47(Ctx &c) {
  if (!tagged(c, 58)) return nullptr;
  wr32(c.r + 6, kNotPermitted);
  return c.r;
}

void *gc_step_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 6)) return c.error(kErrParam);
  const int step = efs_full_gc_step(reinterpret_cast<const char *>(c.q + 6));
  if (!tagged(c, 12)) return nullptr;
  wr16(c.r + 6, (uint32_t)(int16_t)step);
  wr32(c.r + 8, result_of(step));
  c.shorten(12);
  return c.r;
}

void *sync_start_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 6)) return c.error(kErrParam);
  const char *path = reinterpret_cast<const char *>(c.q + 6);
  uint32_t token = 0, state = 0;
  int rc = efs_sync_start(path, &token);
  if (rc == 0 && efs_sync_status(path, token, &state) == 0 && state == kSyncPending) {
    efs_errno = kSyncBusy;
    rc = -1;
  }
  if (!tagged(c, 14)) return nullptr;
  wr32(c.r + 6, token);
  wr32(c.r + 10, result_of(rc));
  return c.r;
}

void *sync_state_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 10)) return c.error(kErrParam);
  uint32_t state = 0;
  const int rc = efs_sync_status(reinterpret_cast<const char *>(c.q + 10), rd32(c.q + 6), &state);
  if (!tagged(c, 11)) return nullptr;
  c.r[6] = (uint8_t)state;
  wr32(c.r + 7, result_of(rc));
  return c.r;
}

void *truncate64_cmd(Ctx &c) {
  PATH_OR_RETURN(path, 14, FS_DIAG_OP_TRUNCATE64);
  const int64_t length = (int64_t)((uint64_t)rd32(c.q + 10) << 32 | rd32(c.q + 6));
  return tag_result(c, result_of(efs_truncate64(path, length)));
}

void *ftruncate64_cmd(Ctx &c) {
  const int fd = fd_of(rd32(c.q + 14));
  if (fd < 0) return tag_result(c, fs_diag_errno_to_result(EFS_EBADF));
  const int64_t length = (int64_t)((uint64_t)rd32(c.q + 10) << 32 | rd32(c.q + 6));
  return tag_result(c, result_of(efs_ftruncate64(fd, length)));
}

void *seek64_cmd(Ctx &c) {
  const int fd = fd_of(rd32(c.q + 18));
  const int64_t off = (int64_t)((uint64_t)rd32(c.q + 14) << 32 | rd32(c.q + 10));
  int64_t pos = -1;
  if (fd < 0) efs_errno = EFS_EBADF;
  else pos = efs_lseek64(fd, off, (int)rd32(c.q + 6));
  if (!tagged(c, 18)) return nullptr;
  wr32(c.r + 6, pos < 0 ? fs_diag_errno_to_result(efs_errno) : 0);
  wr32(c.r + 10, (uint32_t)(uint64_t)pos);
  wr32(c.r + 14, (uint32_t)((uint64_t)pos >> 32));
  return c.r;
}

// Golden copy and images: allowed once, while the marker is missing.
int image_once(const char *path, uint32_t type) {
  struct efs_stat st{};
  if (efs_stat(FS_GOLDEN_MARKER, &st) == 0) {
    efs_errno = EFS_EPERM;
    return -1;
  }
  const uint32_t one = 1;
  const int fd = efs_open(FS_GOLDEN_MARKER, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0444);
  if (fd < 0) return -1;
  const bool marked = efs_write(fd, &one, sizeof one) == (int32_t)sizeof one;
  (void)efs_close(fd);
  if (!marked || efs_image_request(path, type) != 0) {
    (void)efs_unlink(FS_GOLDEN_MARKER);
    return -1;
  }
  uint32_t pending = 1, result = 0;
  fs_golden_copy_request_wait(kImageWaitMs, &pending, &result);
  if (pending || result) {
    (void)efs_unlink(FS_GOLDEN_MARKER);
    efs_errno = pending ? EFS_EIMAGE_BUSY : (int32_t)result;
    return -1;
  }
  return 0;
}

// The golden copy is that of list 0, the configuration the image names
// (the file system's own image operation, type 1, is not supported here).
void *golden_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 6)) return c.error(kErrParam);
  const int rc = image_once(reinterpret_cast<const char *>(c.q + 6), EFS_IMAGE_LIST0);
  return tag_result(c, rc < 0 ? (efs_errno == EFS_EPERM ? kNotPermitted : fs_diag_errno_to_result(efs_errno)) : 0);
}

void *image_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 7)) return c.error(kErrParam);
  const int rc = image_once(reinterpret_cast<const char *>(c.q + 7), c.q[6]);
  if (!tagged(c, 11)) return nullptr;
  c.r[6] = rc == 0 ? 1 : 0;
  wr32(c.r + 7, rc < 0 ? (efs_errno == EFS_EPERM ? kNotPermitted : fs_diag_errno_to_result(efs_errno)) : 0);
  return c.r;
}

void *image_state_cmd(Ctx &c) {
  if (!text_at(c.q, c.len, 6)) return c.error(kErrParam);
  uint32_t pending = 0, result = 0;
  fs_golden_copy_request_state(&pending, &result);
  if (!tagged(c, 11)) return nullptr;
  c.r[6] = pending ? 1 : 2;
  wr32(c.r + 7, pending ? 0 : fs_diag_errno_to_result((int32_t)result));
  return c.r;
}

// ---- the table --------------------------------------------------------------------------------

struct Row {
  uint16_t code;
  uint16_t min_len;
  bool exact;
  bool retry;
  void *(*fn)(Ctx &);
};

constexpr Row kRows[] = {
    {0, 44, true, false, negotiate},        {1, 4, true, false, limits},
    {2, 13, false, true, open_file},        {3, 8, true, true, close_file},
    {4, 16, true, false, read_file},        {5, 13, false, false, write_file},
    {6, 5, false, true, symlink_cmd},       {7, 5, false, false, readlink_cmd},
    {8, 5, false, true, unlink_cmd},        {9, 7, false, true, mkdir_cmd},
    {10, 5, false, true, rmdir_cmd},        {11, 5, false, true, opendir_cmd},
    {12, 12, true, false, readdir_cmd},     {13, 8, true, true, closedir_cmd},
    {14, 5, false, true, rename_cmd},       {15, 5, false, false, stat_cmd},
    {16, 5, false, false, lstat_cmd},       {17, 8, true, false, fstat_cmd},
    {18, 7, false, false, chmod_cmd},       {19, 5, false, false, statvfs_cmd},
    {20, 6, false, false, access_cmd},      {21, 4, false, false, device_info_cmd},
    {26, 14, false, false, put_cmd},        {27, 13, false, false, get_cmd},
    {29, 13, false, false, device_query_cmd}, {30, 13, false, false, chown_cmd},
    {31, 31, false, false, no_effect_31},   {32, 4, true, false, no_effect_32},
    {33, 4, true, false, no_effect_33},     {34, 13, false, false, reserve_cmd},
    {35, 13, false, false, limit_cmd},      {36, 9, false, false, group_info_cmd},
    {37, 7, false, true, remove_tree_cmd},  {38, 16, false, false, put_tagged_cmd},
    {39, 15, false, false, get_tagged_cmd}, {40, 11, false, true, truncate_cmd},
    {41, 14, false, true, ftruncate_cmd},   {42, 7, false, false, statvfs_long_cmd},
    {43, 7, false, false, digest_cmd},      {44, 7, false, true, refused_cmd},
    {45, 7, false, true, gc_step_cmd},      {46, 10, true, false, refused_cmd},
    {47, 7, false, false, refused_47},      {48, 7, false, true, sync_start_cmd},
    {49, 11, false, true, sync_state_cmd},  {50, 15, false, true, truncate64_cmd},
    {51, 18, true, true, ftruncate64_cmd},  {52, 22, true, true, seek64_cmd},
    {53, 7, false, true, golden_cmd},       {57, 8, false, true, image_cmd},
    {58, 7, false, true, image_state_cmd},
};
static_assert(std::size(kRows) == 51);

constexpr uint16_t kNoCacheTouch[] = {43, 47};

void *dispatch(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kHdr) return error_packet(kErrLength, req, len);
  Ctx c{q, len, rd16(q + 2)};
  const Row *row = nullptr;
  for (const Row &r : kRows)
    if (r.code == c.cmd) row = &r;
  if (!row) return error_packet(DIAG_BAD_CMD_F, req, len);
  if (!row->retry && std::find(std::begin(kNoCacheTouch), std::end(kNoCacheTouch), c.cmd) == std::end(kNoCacheTouch))
    retry_clear();
  if (access_locked()) return c.error(kErrLocked);
  if (len < row->min_len || (row->exact && len != row->min_len)) return c.error(kErrLength);
  if (row->retry) {
    uint32_t n = 0;
    if (const uint8_t *cached = retry_lookup(req, len, &n)) {
      auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(FS_DIAG_SUBSYS_ID, c.cmd, n));
      if (r) std::memcpy(r, cached, n);
      return r;
    }
  }
  void *out = row->fn(c);
  if (row->retry && out && out == c.r) retry_store(req, len, c.r, c.rlen);
  return out;
}

// The codes of kRows, as ranges.
const diagpkt_user_table_entry_type kTableRows[] = {
    {0, 21, dispatch, 0}, {26, 27, dispatch, 0}, {29, 53, dispatch, 0}, {57, 58, dispatch, 0}};
diagpkt_user_table_type g_table = {0, 0xFF, FS_DIAG_SUBSYS_ID, std::size(kTableRows), 1, -1, kTableRows};

}  // namespace
}  // namespace fs_diag

extern "C" {

uint32_t fs_diag_open_count(void) { return fs_diag::g_opens; }

void fs_diag_init(void) {
  using namespace fs_diag;
  for (int &fd : g_fd) fd = -1;
  for (DirSlot &d : g_dir) d = DirSlot{};
  for (uint32_t i = 0; i < kParamWords; i++) g_param[i] = i < kWindows ? 0x100000u : (i < kParamWords - 1 ? 1u : 0u);
  retry_clear();
  legacy_init();
  diagpkt_tbl_register(&g_table);
}

}  // extern "C"
