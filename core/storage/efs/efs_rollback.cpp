// Rollback journal for protected stream writes, its replay at start-up, and
// the stream mode strings.
//
// A protected open makes one rollback file under /.efs_private/.rollback:
// for a file that existed, a header (magic, version 1, newest-record offset,
// size and two times at opening, the path) followed by saved-region records
// chained backwards; for a new file, a symbolic link naming it. Before a
// region inside the size at opening is first overwritten its old bytes are
// appended as a record. Ending the protection removes the rollback file;
// one that survives a reset is replayed at the next start-up (newest record
// first, so the oldest saved bytes win) and then removed.
//
// The functions take the put mutex (it also guards the shared scratch path)
// and then call the file API, which takes the global lock.
#include <cstdio>
#include <cstring>

#include "efs_internal.h"
#include "fs_efs2.h"
#include "msg.h"

namespace {

constexpr const char *kRollbackDir = "/.efs_private/.rollback";
constexpr char kMagic[16] = {'R', '/', 'O', '/', 'L', '/', 'L', '/',
                             'B', '/', 'A', '/', 'C', '/', 'K', '/'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderBytes = 40;
constexpr uint32_t kRecordHead = 12;
constexpr uint32_t kCopyBytes = 1024;
constexpr uint32_t kNameTries = 5;
constexpr uint32_t kRollbackOflag = 0x42;  // read-write, create
constexpr uint32_t kRollbackMode = 0666;
constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kHdrNewest = 20;
constexpr uint32_t kHdrSize = 24;

uint32_t g_counter;
uint8_t g_copy[kCopyBytes];

void rollback_name(char *out, uint32_t number) {
  std::snprintf(out, EFS_PATH_MAX + 1, "%s/%08lX.rbk", kRollbackDir,
                static_cast<unsigned long>(number));
}

bool read_exact(int fd, void *buf, uint32_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  while (done < n) {
    const int32_t r = efs_read(fd, p + done, n - done);
    if (r <= 0) return false;
    done += static_cast<uint32_t>(r);
  }
  return true;
}

bool write_exact(int fd, const void *buf, uint32_t n) {
  const auto *p = static_cast<const uint8_t *>(buf);
  uint32_t done = 0;
  while (done < n) {
    const int32_t r = efs_write(fd, p + done, n - done);
    if (r <= 0) return false;
    done += static_cast<uint32_t>(r);
  }
  return true;
}

bool seek_to(int fd, uint32_t pos) { return efs_lseek64(fd, pos, 0) == static_cast<int64_t>(pos); }

// Replays one regular rollback file onto the file it protects.
void replay(const char *rb_path) {
  const int rfd = efs_open(rb_path, EFS_O_RDONLY, 0);
  if (rfd < 0) return;
  uint8_t hdr[kHeaderBytes];
  static char target[EFS_PATH_MAX + 1];
  const uint32_t plen = read_exact(rfd, hdr, sizeof hdr) ? le16(hdr + 38) : 0;
  const bool ok = plen >= 1 && plen <= EFS_PATH_MAX && std::memcmp(hdr, kMagic, 16) == 0 &&
                  le16(hdr + 16) == kVersion && le16(hdr + 18) == 0 &&
                  read_exact(rfd, target, plen);
  if (!ok) {
    efs_close(rfd);
    return;
  }
  target[plen] = '\0';
  const uint32_t size = le32(hdr + kHdrSize);
  struct efs_stat st{};
  if (efs_stat(target, &st) == 0 && st.st_size != size) efs_truncate(target, size);
  const int dfd = efs_open(target, EFS_O_RDWR, 0);
  if (dfd < 0) {
    efs_close(rfd);
    return;
  }
  uint32_t rec = le32(hdr + kHdrNewest);
  while (rec != 0) {
    uint8_t head[kRecordHead];
    if (!seek_to(rfd, rec) || !read_exact(rfd, head, sizeof head)) break;
    const uint32_t prev = le32(head), off = le32(head + 4), len = le32(head + 8);
    if (prev >= rec) break;  // the chain must run strictly backwards
    bool good = seek_to(dfd, off);
    for (uint32_t done = 0; good && done < len;) {
      const uint32_t n = len - done < kCopyBytes ? len - done : kCopyBytes;
      good = read_exact(rfd, g_copy, n) && write_exact(dfd, g_copy, n);
      done += n;
    }
    if (!good) break;
    rec = prev;
  }
  efs_close(dfd);
  efs_close(rfd);
}

}  // namespace

extern "C" int efs_rollback_begin(const char *path, struct efs_rollback_rec *rec) {
  if (!path || !path[0] || !rec) return efs_result(-EFS_EINVAL);
  const size_t plen = std::strlen(path);
  if (plen > EFS_PATH_MAX) return efs_result(-EFS_ENAMETOOLONG);
  zelt_pimutex_guard p(fs_put_mutex());
  rec->descriptor = -1;
  struct efs_stat st{};
  const bool is_new = efs_lstat(path, &st) != 0 && efs_errno == EFS_ENOENT;
  char *name = efs_scratch_path;
  uint32_t number = 0;
  for (uint32_t i = 0; i < kNameTries && !number; i++) {
    if (++g_counter == 0) g_counter = 1;
    rollback_name(name, g_counter);
    struct efs_stat probe{};
    if (efs_lstat(name, &probe) != 0) number = g_counter;
  }
  if (!number) return -1;
  bool ok;
  if (is_new) {
    ok = efs_symlink(path, name) == 0;
  } else {
    const int fd = efs_open(name, kRollbackOflag, kRollbackMode);
    ok = fd >= 0;
    if (ok) {
      rec->descriptor = fd;
      uint8_t hdr[kHeaderBytes] = {};
      std::memcpy(hdr, kMagic, sizeof kMagic);
      put16(hdr + 16, kVersion);
      put32(hdr + kHdrSize, st.st_size);
      put32(hdr + 28, st.st_atime_sec);
      put32(hdr + 32, st.st_mtime_sec);
      put16(hdr + 38, static_cast<uint32_t>(plen));
      ok = seek_to(fd, 0) && write_exact(fd, hdr, sizeof hdr) &&
           write_exact(fd, path, static_cast<uint32_t>(plen));
    }
  }
  if (!ok) {
    if (rec->descriptor >= 0) efs_close(rec->descriptor);
    rec->descriptor = -1;
    rollback_name(name, number);
    efs_unlink(name);
    return -1;
  }
  rec->number = number;
  return 0;
}

extern "C" int efs_rollback_save(int rb_fd, int data_fd, uint32_t length, uint32_t offset) {
  if (rb_fd == -1) return 0;
  zelt_pimutex_guard p(fs_put_mutex());
  uint8_t hv[8];
  if (!seek_to(rb_fd, kHdrNewest) || !read_exact(rb_fd, hv, sizeof hv)) return -1;
  const uint32_t newest = le32(hv), size = le32(hv + 4);
  if (size <= offset) return 0;
  const uint32_t n = length < size - offset ? length : size - offset;
  const int64_t end = efs_lseek64(rb_fd, 0, 2);
  if (end < 0) return -1;
  uint8_t head[kRecordHead];
  put32(head, newest);
  put32(head + 4, offset);
  put32(head + 8, n);
  if (!write_exact(rb_fd, head, sizeof head)) return -1;
  if (!seek_to(data_fd, offset)) return -1;
  for (uint32_t done = 0; done < n;) {
    const uint32_t want = n - done < kCopyBytes ? n - done : kCopyBytes;
    const int32_t got = efs_read(data_fd, g_copy, want);
    if (got <= 0) return -1;
    if (efs_write(rb_fd, g_copy, static_cast<uint32_t>(got)) != got) return -1;
    done += static_cast<uint32_t>(got);
  }
  uint8_t at[4];
  put32(at, static_cast<uint32_t>(end));
  if (!seek_to(rb_fd, kHdrNewest) || !write_exact(rb_fd, at, sizeof at)) return -1;
  return seek_to(data_fd, offset) ? 0 : -1;
}

extern "C" void efs_rollback_end(struct efs_rollback_rec *rec) {
  if (!rec) return;
  zelt_pimutex_guard p(fs_put_mutex());
  char *name = efs_scratch_path;
  rollback_name(name, rec->number);
  if (rec->descriptor != -1) efs_close(rec->descriptor);
  rec->descriptor = -1;
  efs_unlink(name);
}

void efs_rollback_recover() {
  struct efs_stat st{};
  if (efs_lstat(kRollbackDir, &st) == 0 && !EFS_S_ISDIR(st.st_mode)) efs_unlink(kRollbackDir);
  if (efs_mkdir(kRollbackDir, kDirMode) != 0 && efs_errno != EFS_EEXIST) return;
  EFSDIR *dir = efs_opendir(kRollbackDir);
  if (!dir) return;
  zelt_pimutex_guard p(fs_put_mutex());
  static char entry[EFS_PATH_MAX + 1];
  static char link[EFS_PATH_MAX + 1];
  while (efs_dirent *e = efs_readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const size_t dlen = std::strlen(kRollbackDir), nlen = std::strlen(e->d_name);
    if (dlen + 1 + nlen > EFS_PATH_MAX) continue;  // cannot be one of ours
    std::memcpy(entry, kRollbackDir, dlen);
    entry[dlen] = '/';
    std::memcpy(entry + dlen + 1, e->d_name, nlen + 1);
    if (efs_lstat(entry, &st) == 0) {
      if (EFS_S_ISLNK(st.st_mode)) {
        const int n = efs_readlink(entry, link, EFS_PATH_MAX);
        if (n > 0) {
          link[n] = '\0';
          efs_unlink(link);
        }
      } else if (st.st_size >= kHeaderBytes) {
        replay(entry);
      }
    }
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: rollback entry %s consumed", e->d_name);
    efs_unlink(entry);
  }
  efs_closedir(dir);
}

int efs_estdio_parse_mode(const char *mode, uint32_t *oflag, uint32_t *flags) {
  if (!mode || !mode[0]) return -EFS_EINVAL;
  uint32_t f = 0, o = 0, o_plus = 0;
  switch (mode[0]) {
    case 'r': f = 1; o = 0; o_plus = 2; break;
    case 'w': f = 2; o = 0x241; o_plus = 0x242; break;
    case 'a': f = 6; o = 0x441; o_plus = 0x442; break;
    default: return -EFS_EINVAL;
  }
  bool plus = false, protect = false;
  for (int i = 1; i <= 3 && mode[i]; i++) {
    if (mode[i] == '+') plus = true;
    if (mode[i] == 'u') protect = true;
  }
  if (plus) f |= 3;
  if (protect) f |= 8;
  *oflag = plus ? o_plus : o;
  *flags = f;
  return 0;
}
