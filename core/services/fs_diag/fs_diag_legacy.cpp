// Command 89: the older self-contained file command. Short paths (at most
// 60 bytes, with a length byte that must match them exactly), whole files
// moved in numbered packets of at most 256 data bytes.
//
// One transfer record (read or write) at a time; it ends when its last
// piece moves, when a first packet starts another, on a remove, on a
// packet out of sequence or malformed, and on any failure. A write that
// ends before its last piece removes the partial file. Sequence numbers
// run 1 to 255 and wrap to 1. The diagnostic task owns all of it.
#include <algorithm>
#include <iterator>
#include <cstdio>

#include "fs_diag_common.h"

namespace fs_diag {
namespace {

constexpr uint32_t kPathMax = 60, kPiece = 256, kListMax = 256, kIterName = 255;
constexpr uint8_t kSubLimit = 13, kSubUnused = 9;
constexpr uint32_t kEpochDelta = 315964800;  // 1970-01-01 to 1980-01-06 in seconds
constexpr uint8_t kStatusEnd = 28, kStatusNoFit = 8, kStatusTooMuch = 11;
constexpr uint32_t kMode = 0700, kFileMode = 0666;

struct Transfer {
  uint8_t seq;
  int fd = -1;
  uint32_t size, moved;
  bool writing;
  char path[kPathMax + 1];
};
Transfer g_xfer;

struct Iter {
  EFSDIR *dir;
  char path[kPathMax + 1];
};
Iter g_iter;

uint8_t next_seq(uint8_t s) { return s == 255 ? 1 : (uint8_t)(s + 1); }

void end_transfer(bool keep) {
  if (g_xfer.fd >= 0) (void)efs_close(g_xfer.fd);
  if (g_xfer.writing && !keep) (void)efs_unlink(g_xfer.path);
  g_xfer = Transfer{};
}

uint8_t status_of(uint8_t sub, int32_t code) {
  struct Map {
    int32_t code;
    uint8_t status;
  };
  static constexpr Map kDirs[] = {{5, 11},    {1001, 12}, {1002, 8}, {1006, 7}, {1013, 8},
                                  {1016, 2},  {1020, 8},  {1021, 6}, {1028, 24}, {1039, 9}};
  static constexpr Map kOthers[] = {{5, 11},    {1001, 12}, {1002, 6},  {1006, 5},  {1009, 3},
                                    {1013, 6},  {1016, 2},  {1020, 8},  {1021, 6},  {1024, 26},
                                    {1026, 4},  {1028, 22}, {1036, 13}, {32768, 19}};
  const bool dirs = sub <= 2 || sub == 12;
  const Map *b = dirs ? kDirs : kOthers;
  const Map *e = dirs ? std::end(kDirs) : std::end(kOthers);
  for (const Map *m = b; m != e; m++)
    if (m->code == code) return m->status;
  return 1;
}

struct Ctx {
  uint8_t *q;
  uint32_t len;
  uint8_t sub;
  uint32_t rlen = 0;
  uint8_t *r = nullptr;
  uint8_t *alloc(uint32_t n) {
    r = static_cast<uint8_t *>(diagpkt_alloc(FS_DIAG_LEGACY_CMD, n));
    if (r) {
      std::memset(r + 1, 0, n - 1);
      r[1] = sub;
      rlen = n;
    }
    return r;
  }
  void *status(uint8_t st) {
    if (!alloc(3)) return nullptr;
    r[2] = st;
    return r;
  }
  void *fail(int rc_errno) { return status(status_of(sub, rc_errno)); }
  void *error(uint8_t code) { return error_packet(code, q, len); }
};

// The length byte at off and the path after it: the path, or null with
// the error packet (20 a mismatch, 21 a request of another length, 19
// refused) in *err. expect_end: the request must end with the path.
const char *short_path(Ctx &c, uint32_t off, uint32_t op, void **err, bool expect_end = true) {
  if (off >= c.len) {
    *err = c.error(kErrLength);
    return nullptr;
  }
  const uint32_t l = c.q[off];
  if (l == 0 || l > kPathMax || off + 1 + l > c.len || c.q[off + l] != 0 ||
      std::strlen(reinterpret_cast<const char *>(c.q + off + 1)) + 1 != l) {
    *err = c.error(kErrParam);
    return nullptr;
  }
  if (expect_end && off + 1 + l != c.len) {
    *err = c.error(kErrLength);
    return nullptr;
  }
  const char *p = reinterpret_cast<const char *>(c.q + off + 1);
  if (op && !access_allowed(p, op)) {
    *err = c.error(kErrAccess);
    return nullptr;
  }
  return p;
}

#define SHORT_PATH_OR_RETURN(var, off, op) \
  void *err_ = nullptr;                     \
  const char *var = short_path(c, off, op, &err_); \
  if (!var) return err_

void *mkdir_sub(Ctx &c) {
  SHORT_PATH_OR_RETURN(path, 2, FS_DIAG_OP_MKDIR);
  return efs_mkdir(path, kMode) == 0 ? c.status(0) : c.fail(efs_errno);
}

void *rmdir_sub(Ctx &c) {
  SHORT_PATH_OR_RETURN(path, 2, FS_DIAG_OP_RMDIR);
  return efs_rmdir(path) == 0 ? c.status(0) : c.fail(efs_errno);
}

void *list_sub(Ctx &c) {
  const bool dirs = c.sub == 2;
  SHORT_PATH_OR_RETURN(path, 2, dirs ? FS_DIAG_OP_LIST_DIRS : FS_DIAG_OP_LIST_FILES);
  EFSDIR *d = efs_opendir(path);
  if (!d) return c.fail(efs_errno);
  uint8_t list[kListMax];
  uint32_t used = 0, count = 0;
  bool fits = true;
  uint32_t skipped = 0;
  while (struct efs_dirent *e = efs_readdir(d)) {
    if (skipped < 2) {
      skipped++;
      continue;
    }
    char full[2 * EFS_PATH_MAX];
    join_path(full, sizeof full, path, e->d_name);
    struct efs_stat st{};
    if (efs_lstat(full, &st) != 0 || (dirs ? !EFS_S_ISDIR(st.st_mode) : !EFS_S_ISREG(st.st_mode))) continue;
    const uint32_t n = (uint32_t)std::strlen(full) + 1;
    if (n > kPathMax || used + n > kListMax) {
      fits = false;
      break;
    }
    std::memcpy(list + used, full, n);
    used += n;
    count++;
  }
  (void)efs_closedir(d);
  if (!fits) return c.status(kStatusNoFit);
  if (!c.alloc(7 + used)) return nullptr;
  wr16(c.r + 3, count);
  wr16(c.r + 5, used);
  std::memcpy(c.r + 7, list, used);
  return c.r;
}

void *read_sub(Ctx &c) {
  if (c.len < 3) return c.error(kErrLength);
  const uint8_t seq = c.q[2];
  if (seq == 0) {
    SHORT_PATH_OR_RETURN(path, 3, FS_DIAG_OP_READ);
    end_transfer(false);
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    struct efs_stat st{};
    if (fd < 0 || efs_fstat(fd, &st) != 0) {
      const int32_t e = efs_errno;
      if (fd >= 0) (void)efs_close(fd);
      return c.fail(e);
    }
    g_xfer.fd = fd;
    g_xfer.size = st.st_size;
    if (!c.alloc(11 + kPiece)) return nullptr;
    const int32_t got = efs_read(fd, c.r + 11, kPiece);
    if (got < 0) {
      end_transfer(false);
      c.rlen = 0;
      return c.fail(efs_errno);
    }
    g_xfer.moved = (uint32_t)got;
    const bool more = g_xfer.moved < g_xfer.size && got > 0;
    c.r[3] = 0;
    c.r[4] = more;
    wr32(c.r + 5, g_xfer.size);
    wr16(c.r + 9, (uint32_t)got);
    diagpkt_shorten(c.r, 11 + (uint32_t)got);
    c.rlen = 11 + (uint32_t)got;
    if (more) g_xfer.seq = 0;
    else end_transfer(true);
    return c.r;
  }
  if (c.len != 3) return c.error(kErrLength);
  if (g_xfer.fd < 0 || g_xfer.writing || seq != next_seq(g_xfer.seq)) {
    end_transfer(false);
    return c.status(status_of(c.sub, EFS_EBADF));
  }
  if (!c.alloc(7 + kPiece)) return nullptr;
  const int32_t got = efs_read(g_xfer.fd, c.r + 7, kPiece);
  if (got < 0) {
    end_transfer(false);
    return c.fail(efs_errno);
  }
  g_xfer.moved += (uint32_t)got;
  g_xfer.seq = seq;
  const bool more = g_xfer.moved < g_xfer.size && got > 0;
  c.r[3] = seq;
  c.r[4] = more;
  wr16(c.r + 5, (uint32_t)got);
  diagpkt_shorten(c.r, 7 + (uint32_t)got);
  c.rlen = 7 + (uint32_t)got;
  if (!more) end_transfer(true);
  return c.r;
}

void *write_piece(Ctx &c, const uint8_t *data, uint32_t n, bool more, uint8_t seq) {
  if (g_xfer.moved + n > g_xfer.size) {
    end_transfer(false);
    return c.status(kStatusTooMuch);
  }
  if (n && efs_write(g_xfer.fd, data, n) != (int32_t)n) {
    const int32_t e = efs_errno;
    end_transfer(false);
    return c.fail(e);
  }
  g_xfer.moved += n;
  g_xfer.seq = seq;
  if (!more) end_transfer(true);
  if (!c.alloc(4)) return nullptr;
  c.r[3] = seq;
  return c.r;
}

void *write_sub(Ctx &c) {
  if (c.len < 6) return c.error(kErrLength);
  const uint8_t seq = c.q[2], more = c.q[3];
  if (seq == 0) {
    if (c.len < 14) return c.error(kErrLength);
    void *err = nullptr;
    const char *path = short_path(c, 13, FS_DIAG_OP_WRITE, &err, false);
    if (!path) return err;
    const uint32_t l = c.q[13], at = 14 + l;
    if (at + 2 > c.len) return c.error(kErrLength);
    const uint32_t n = rd16(c.q + at);
    if (at + 2 + n != c.len || n > kPiece) return c.error(kErrLength);
    end_transfer(false);
    const uint32_t flags = EFS_O_WRONLY | EFS_O_CREAT | (c.q[4] == 1 ? EFS_O_TRUNC : EFS_O_EXCL);
    const int fd = efs_open(path, flags, kFileMode);
    if (fd < 0) return c.fail(efs_errno);
    g_xfer.fd = fd;
    g_xfer.writing = true;
    g_xfer.size = rd32(c.q + 5);
    std::snprintf(g_xfer.path, sizeof g_xfer.path, "%s", path);
    return write_piece(c, c.q + at + 2, n, more != 0, 0);
  }
  const uint32_t n = rd16(c.q + 4);
  if (6 + n != c.len || n > kPiece) {
    end_transfer(false);
    return c.error(kErrLength);
  }
  if (g_xfer.fd < 0 || !g_xfer.writing || seq != next_seq(g_xfer.seq)) {
    end_transfer(false);
    return c.status(status_of(c.sub, EFS_EBADF));
  }
  return write_piece(c, c.q + 6, n, more != 0, seq);
}

void *remove_sub(Ctx &c) {
  SHORT_PATH_OR_RETURN(path, 2, FS_DIAG_OP_REMOVE);
  end_transfer(false);
  return efs_unlink(path) == 0 ? c.status(0) : c.fail(efs_errno);
}

void *info_sub(Ctx &c) {
  SHORT_PATH_OR_RETURN(path, 2, FS_DIAG_OP_INFO);
  struct efs_stat st{};
  if (efs_stat(path, &st) != 0) return c.fail(efs_errno);
  if (!c.alloc(15)) return nullptr;
  wr16(c.r + 3, 255);
  wr32(c.r + 7, st.st_ctime_sec >= kEpochDelta ? st.st_ctime_sec - kEpochDelta : 0);
  wr32(c.r + 11, st.st_size);
  return c.r;
}

void *attrs_sub(Ctx &c) {
  if (c.len < 11) return c.error(kErrLength);
  SHORT_PATH_OR_RETURN(path, 10, FS_DIAG_OP_SET_ATTRS);
  (void)path;
  return c.status(0);
}

void *iterate_sub(Ctx &c) {
  if (c.len < 7) return c.error(kErrLength);
  const uint32_t seq = rd32(c.q + 2);
  SHORT_PATH_OR_RETURN(path, 6, seq == 0 ? FS_DIAG_OP_ITERATE : 0);
  if (seq == 0) {
    if (g_iter.dir) (void)efs_closedir(g_iter.dir);
    g_iter = Iter{};
    g_iter.dir = efs_opendir(path);
    if (!g_iter.dir) return c.fail(efs_errno);
    std::snprintf(g_iter.path, sizeof g_iter.path, "%s", path);
    (void)efs_readdir(g_iter.dir);
    (void)efs_readdir(g_iter.dir);
  }
  if (!g_iter.dir) return c.status(kStatusEnd);
  const bool dirs = c.sub == 10;
  while (struct efs_dirent *e = efs_readdir(g_iter.dir)) {
    char full[2 * EFS_PATH_MAX];
    const int n = join_path(full, sizeof full, g_iter.path, e->d_name);
    struct efs_stat st{};
    if (efs_lstat(full, &st) != 0 || (dirs ? !EFS_S_ISDIR(st.st_mode) : !EFS_S_ISREG(st.st_mode))) continue;
    if (n > (int)kIterName) continue;  // longer than the packet's length byte says
    if (!c.alloc(25 + (uint32_t)n)) return nullptr;
    wr32(c.r + 3, seq);
    wr16(c.r + 7, 255);
    wr32(c.r + 15, st.st_size);
    wr32(c.r + 19, st.st_blocks * st.st_blksize);
    c.r[23] = (uint8_t)(std::strlen(g_iter.path) + 1);
    c.r[24] = (uint8_t)std::strlen(e->d_name);
    std::memcpy(c.r + 25, full, (size_t)n);
    return c.r;
  }
  (void)efs_closedir(g_iter.dir);
  g_iter = Iter{};
  return c.status(kStatusEnd);
}

void *free_sub(Ctx &c) {
  if (c.len != 2) return c.error(kErrLength);
  struct efs_statvfs v{};
  if (efs_statvfs("/", &v) != 0) return c.fail(efs_errno);
  if (!c.alloc(7)) return nullptr;
  wr32(c.r + 3, v.f_bavail * v.f_bsize);
  return c.r;
}

void *sub13(Ctx &c) {
  SHORT_PATH_OR_RETURN(path, 2, FS_DIAG_OP_LEGACY_SUB13);
  (void)path;
  return c.status(1);
}

void *legacy(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 2) return error_packet(kErrLength, req, len);
  Ctx c{q, len, q[1]};
  const bool retry = c.sub == 4 || c.sub == 5;
  if (!retry) retry_clear();
  if (access_locked()) return c.error(kErrLocked);
  if (c.sub > kSubLimit || c.sub == kSubUnused) return c.error(kErrParam);
  if (retry) {
    uint32_t n = 0;
    if (const uint8_t *cached = retry_lookup(req, len, &n)) {
      auto *r = static_cast<uint8_t *>(diagpkt_alloc(FS_DIAG_LEGACY_CMD, n));
      if (r) std::memcpy(r, cached, n);
      return r;
    }
  }
  void *out = nullptr;
  switch (c.sub) {
    case 0: out = mkdir_sub(c); break;
    case 1: out = rmdir_sub(c); break;
    case 2:
    case 3: out = list_sub(c); break;
    case 4: out = read_sub(c); break;
    case 5: out = write_sub(c); break;
    case 6: out = remove_sub(c); break;
    case 7: out = info_sub(c); break;
    case 8: out = attrs_sub(c); break;
    case 10:
    case 11: out = iterate_sub(c); break;
    case 12: out = free_sub(c); break;
    default: out = sub13(c); break;
  }
  if (retry && out && out == c.r) retry_store(req, len, c.r, c.rlen);
  return out;
}

const diagpkt_user_table_entry_type kRows[] = {{FS_DIAG_LEGACY_CMD, FS_DIAG_LEGACY_CMD, legacy, 0}};
diagpkt_user_table_type g_table = {0, 0xFF, DIAGPKT_NO_SUBSYS, 1, 1, -1, kRows};

}  // namespace

void legacy_init() {
  g_xfer = Transfer{};
  g_iter = Iter{};
  diagpkt_tbl_register(&g_table);
}

}  // namespace fs_diag
