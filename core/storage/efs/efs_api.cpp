// File API: argument checks, the global lock, the path lookup, one node
// operation, and the result convention (-1 plus the task's efs_errno).
//
// Every path call drops the parent and target references of its lookup
// record on every way out. The two lookup records and the scratch path are
// shared statics (see efs_internal.h for the locks that guard them).
#include <cstdarg>
#include <cstring>

#include "efs_internal.h"
#include "fs_profile.h"
#include "err.h"
#include "fs_mount.h"
#include "memheap.h"
#include "msg.h"

// Serves the path, descriptor and item-file calls by turning each into operations on vnodes,
// reached through their ops tables. Path calls resolve a name into a lookup record and act on its
// target or parent; efs_open moves the target reference into a descriptor, which read, write, seek
// and close then use. Helpers ending in _locked return negative codes and expect the global lock
// to be held, while the public calls turn such codes into -1 and efs_errno. Some public calls run
// inside others with that lock held (efs_get calls efs_stat and efs_open), so it must allow
// nesting by its owner. Where both locks are needed, the put mutex is taken before the global one.
fs_lookup_rec efs_lookup;
// Holds the destination of a rename while efs_lookup still holds the source.
fs_lookup_rec efs_lookup2;
// Temporary name built by put_store. It must keep its value across the nested open, write, rename
// and unlink calls, which is why the put mutex is held for the whole store.
char efs_scratch_path[EFS_PATH_MAX + 1];

namespace {

constexpr const char *kFile = "efs_api";
constexpr uint32_t kPutTempOflag = 0x242;  // read-write, create, truncate
constexpr uint32_t kPutTempMode = 0;
constexpr uint32_t kDirMode = 0777;
constexpr uint32_t kWriteFileOflag = 0x241;
constexpr uint32_t kWriteFileMode = 0644;
// Highest position and length accepted, 4294967295, because descriptor positions and truncate
// lengths are 32-bit.
constexpr int64_t kSeekLimit = 0xFFFFFFFFll;

zelt_tls_key_t g_errno_key;
bool g_errno_key_made;

bool bad_path(const char *p) { return !p || !p[0]; }

// Compares the whole type field rather than testing a bit, since the type codes are values within
// the mask and not independent flags.
bool kind_is(const fs_vnode *v, uint16_t kind) { return (v->mode & EFS_S_IFMT) == kind; }

// Kinds that efs_open refuses with EEXIST: character and block devices, FIFOs and sockets.
bool special_kind(const fs_vnode *v) {
  const uint16_t k = v->mode & EFS_S_IFMT;
  return k == EFS_S_IFCHR || k == EFS_S_IFBLK || k == EFS_S_IFIFO || k == EFS_S_IFSOCK;
}

// Looks the path up into efs_lookup and hands back the target alone.
int lookup_target(const char *path, uint32_t flags, fs_vnode **out) {
  const int rc = fs_namei(&efs_lookup, path, flags);
  if (rc < 0) return rc;
  *out = efs_lookup.target;
  // Clearing the target before the release makes the release drop the parent only. The caller now
  // owns the target reference and must unref it.
  efs_lookup.target = nullptr;
  fs_lookup_release(&efs_lookup);
  return 0;
}

// Shared frame of the calls that need only the node itself. It runs fn on the resolved node under
// the global lock and drops the reference before the guard unlocks. Whatever fn returns goes
// through efs_result, so fn reports failure as a negative code and must not release the node
// itself.
template <typename Fn>
int with_target(const char *path, uint32_t flags, Fn fn) {
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  fs_vnode *v = nullptr;
  int rc = lookup_target(path, flags, &v);
  if (rc == 0) {
    rc = fn(v);
    fs_vnode_unref(v);
  }
  return efs_result(rc);
}

int stat_common(const char *path, struct efs_stat *st, uint32_t flags) {
  if (!st) return efs_result(-EFS_EINVAL);
  return with_target(path, flags, [st](fs_vnode *v) {
    // Zeroed first, so a field that getstat leaves alone reads as 0 and not as the caller's old
    // bytes.
    std::memset(st, 0, sizeof *st);
    return v->ops->getstat(v, st);
  });
}

// Computes the new position in 64 bits and stores it only after the range check, so a refused seek
// leaves the descriptor where it was. For example, position 100 with offset -150 and whence 1
// gives -50 and fails with EINVAL. There is no check against the file size, so a position past the
// end is accepted up to limit.
int64_t seek_core(int fd, int64_t offset, int whence, int64_t limit) {
  // Bounds the offset to about one 32-bit span either way, which keeps the 64-bit sum below from
  // overflowing.
  if (offset < -0x100000000ll || offset > kSeekLimit) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  efs_desc *d = efs_desc_lookup(fd);
  if (!d) return efs_result(-EFS_EBADF);
  if (d->state != kEfsDescOpenFile) return efs_result(-EFS_ESPIPE);
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = d->pos; break;
    case 2: {
      uint32_t size = 0;
      // The cheaper size query may fail for a node; the full stat is then the fallback, and its
      // error is the one reported.
      if (d->vnode->ops->getsize(d->vnode, &size) != 0) {
        struct efs_stat st{};
        const int rc = d->vnode->ops->getstat(d->vnode, &st);
        if (rc < 0) return efs_result(rc);
        size = st.st_size;
      }
      base = size;
      break;
    }
    default: return efs_result(-EFS_EINVAL);
  }
  const int64_t np = base + offset;
  if (np < 0 || np > limit) return efs_result(-EFS_EINVAL);
  d->pos = static_cast<uint32_t>(np);
  return np;
}

int truncate_core(const char *path, int64_t length) {
  if (length < 0 || length > kSeekLimit) return efs_result(-EFS_EINVAL);
  return with_target(path, 0, [length](fs_vnode *v) {
    return v->ops->truncate(v, static_cast<uint32_t>(length));
  });
}

int ftruncate_core(int fd, int64_t length) {
  if (length < 0 || length > kSeekLimit) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  efs_desc *d = efs_desc_lookup(fd);
  if (!d) return efs_result(-EFS_EBADF);
  // Tests for write access without listing the modes: adding 1 sets bit 1 for access values 1
  // (1+1=2) and 2 (2+1=3), but not for 0 (1) or 3 (4).
  if (!(((d->oflag & EFS_O_ACCMODE) + 1) & 2)) return efs_result(-EFS_EINVAL);
  return efs_result(d->vnode->ops->truncate(d->vnode, static_cast<uint32_t>(length)));
}

// Item write of path into efs_lookup; the caller holds the global lock.
int raw_put_locked(const char *path, const void *data, uint32_t length, uint32_t oflag,
                   uint32_t mode) {
  int rc = fs_namei(&efs_lookup, path, oflag);
  if (rc < 0) return rc;
  fs_vnode *t = efs_lookup.target;
  // A missing name or an existing item may be written. Any other kind gives EEXIST, which
  // put_store takes as the sign to go through its temporary.
  if (t && !kind_is(t, EFS_S_IFITM)) {
    rc = -EFS_EEXIST;
  } else {
    rc = efs_lookup.parent->ops->item_write(&efs_lookup, data, length,
                                            static_cast<uint16_t>(mode));
  }
  fs_lookup_release(&efs_lookup);
  return rc;
}

// Hands back the node's own item_read code unchanged, because efs_get decides on -EFS_EINVAL
// whether to try the path as a regular file.
int raw_get_locked(const char *path, void *data, uint32_t length) {
  fs_vnode *v = nullptr;
  int rc = lookup_target(path, 0, &v);
  if (rc < 0) return rc;
  rc = v->ops->item_read(v, data, length);
  fs_vnode_unref(v);
  return rc;
}

// Resolves both names before changing anything and refuses a destination that is in use or belongs
// to another file system instance. Both records must be released on the way out, and the failure
// of the second lookup has to release the first.
int rename_locked(const char *from, const char *to) {
  efs_lookup = fs_lookup_rec{};
  efs_lookup2 = fs_lookup_rec{};
  int rc = fs_namei(&efs_lookup, from, EFS_O_NOFOLLOW);
  if (rc < 0) return rc;
  // The create flag lets the lookup succeed when the new name does not exist yet; nt is then null
  // and the busy check is skipped.
  rc = fs_namei(&efs_lookup2, to, EFS_O_CREAT);
  if (rc < 0) {
    fs_lookup_release(&efs_lookup);
    return rc;
  }
  fs_vnode *nt = efs_lookup2.target;
  // The lookup itself holds one reference, so a count above 1 means somebody else, such as an open
  // descriptor, still uses the file about to be replaced. When both names reach the same node, the
  // two lookups alone account for two references, hence the exception for nt equal to the source.
  if (nt && (kind_is(nt, EFS_S_IFREG) || kind_is(nt, EFS_S_IFITM)) &&
      nt != efs_lookup.target && fs_vnode_refcount(nt) > 1) {
    rc = -EFS_EBUSY_OPEN;
  } else if (efs_lookup.parent->inst != efs_lookup2.parent->inst) {
    rc = -EFS_EXDEV;
  } else {
    rc = efs_lookup.parent->ops->rename(&efs_lookup, &efs_lookup2);
  }
  fs_lookup_release(&efs_lookup2);
  fs_lookup_release(&efs_lookup);
  return rc;
}

// Removes the name itself, so a symbolic link is unlinked and not its target. Directories give
// EPERM and belong to efs_rmdir. A regular or item file with a reference beyond the lookup's own
// is busy and stays.
int unlink_locked(const char *path) {
  int rc = fs_namei(&efs_lookup, path, EFS_O_NOFOLLOW);
  if (rc < 0) return rc;
  fs_vnode *t = efs_lookup.target;
  if (kind_is(t, EFS_S_IFDIR)) {
    rc = -EFS_EPERM;
  } else if ((kind_is(t, EFS_S_IFREG) || kind_is(t, EFS_S_IFITM)) && fs_vnode_refcount(t) > 1) {
    rc = -EFS_EBUSY_OPEN;
  } else {
    rc = efs_lookup.parent->ops->unlink(&efs_lookup);
  }
  fs_lookup_release(&efs_lookup);
  return rc;
}

// The store of efs_put, under the put mutex and the global lock.
int put_store(const char *path, const void *data, uint32_t length, uint32_t oflag,
              uint32_t mode) {
  const size_t plen = std::strlen(path);
  if (plen > EFS_PATH_MAX) return -EFS_ENAMETOOLONG;
  zelt_pimutex_guard p(fs_put_mutex());
  zelt_pimutex_guard g(fs_global_mutex());
  char *tmp = efs_scratch_path;
  std::memcpy(tmp, path, plen + 1);
  // The temporary is the path with '$' appended: /nv/x becomes /nv/x$. A path already at the
  // maximum length has no room, so its last character is replaced instead and the length stays the
  // same.
  if (plen == EFS_PATH_MAX) {
    tmp[plen - 1] = '$';
  } else {
    tmp[plen] = '$';
    tmp[plen + 1] = '\0';
  }
  int rc = raw_put_locked(path, data, length, oflag, mode);
  if (rc == 0) return 0;
  // An exclusive store onto an existing name must not replace it through
  // the temporary.
  if (rc == -EFS_EEXIST && (oflag & EFS_O_EXCL)) return rc;
  if (rc == -EFS_EEXIST) {
    // Clears a temporary left by an earlier store that did not finish. The result is ignored
    // because normally there is none.
    unlink_locked(tmp);
    rc = raw_put_locked(tmp, data, length, EFS_O_CREAT, mode);
    if (rc == 0) {
      rc = rename_locked(tmp, path);
      if (rc != 0) unlink_locked(tmp);
      return rc;
    }
  }
  // Reached both from the direct write and from the temporary item above, as either may report
  // that the size does not suit an item. The data is then kept as a regular file, which efs_get
  // can read back.
  if (rc == -EFS_ESIZE) {
    const int fd = efs_open(tmp, kPutTempOflag, mode ? mode : kPutTempMode);
    // The public calls used here report through efs_errno, so the code is turned back into the
    // negative form this function returns.
    if (fd < 0) return -efs_errno;
    const auto *src = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    int wrc = 0;
    while (done < length) {
      const int32_t n = efs_write(fd, src + done, length - done);
      if (n <= 0) {
        wrc = -efs_errno;
        break;
      }
      done += static_cast<uint32_t>(n);
    }
    // The descriptor holds a reference on the temporary; rename and unlink follow the close, since
    // unlink_locked refuses a file that is still referenced.
    efs_close(fd);
    if (wrc == 0) {
      rc = rename_locked(tmp, path);
      if (rc != 0) unlink_locked(tmp);
      return rc;
    }
    unlink_locked(tmp);
    return wrc;
  }
  return rc;
}

}  // namespace

// ---- errno ------------------------------------------------------------------------
void fs_osal_tls_init() {
  if (g_errno_key_made) return;
  if (zelt_tls_create_key(&g_errno_key, nullptr) != 0) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  g_errno_key_made = true;
}

// A task's code is kept in its own local-storage word, in its thread
// record: it ends with the task and costs no heap block (a block bound to
// the word was never freed, as the kernel layer runs no destructor, and a
// task per exchange leaked one each). The word is cleared when the thread is
// created and the code read only after a call failed.
extern "C" int32_t *efs_get_errno_address(void) {
  static_assert(sizeof(uintptr_t) >= sizeof(int32_t), "the code fits its task's word");
  // Covers a task that asks for its code before the explicit initialisation ran.
  if (!g_errno_key_made) fs_osal_tls_init();
  uintptr_t *word = zelt_tls_slot(g_errno_key);
  if (!word) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  return reinterpret_cast<int32_t *>(word);
}

// Passes zero and positive results through, so byte counts and descriptors survive, and leaves
// efs_errno untouched on success. A code of -EFS_EINVAL becomes -1 with efs_errno set to
// EFS_EINVAL.
int efs_result(int rc) {
  if (rc >= 0) return rc;
  efs_errno = -rc;
  return -1;
}

// ---- descriptors ------------------------------------------------------------------------
extern "C" int efs_open(const char *path, uint32_t oflag, uint32_t mode) {
  fs_profile_scope profile(FS_PROFILE_OPEN);
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  const uint16_t m = (oflag & EFS_O_CREAT) ? static_cast<uint16_t>(mode) : 0;
  zelt_pimutex_guard g(fs_global_mutex());
  // Reserved before the lookup, so a full descriptor table fails the call before a new file could
  // be created. Each later failure has to give the descriptor back.
  efs_desc *d = efs_desc_alloc();
  if (!d) return efs_result(-EFS_EMFILE);
  int rc = fs_namei(&efs_lookup, path, oflag);
  if (rc < 0) {
    efs_desc_free(d);
    return efs_result(rc);
  }
  fs_vnode *t = efs_lookup.target;
  const uint32_t acc = oflag & EFS_O_ACCMODE;
  if (t && special_kind(t)) {
    // An existing directory may be opened for reading only, and special nodes not at all. A
    // missing target gets this far only when the lookup allowed it, and is then created in the
    // parent, which fills in the record's target.
    rc = -EFS_EEXIST;
  } else if (t && kind_is(t, EFS_S_IFDIR) && acc != EFS_O_RDONLY) {
    rc = -EFS_EISDIR;
  } else if (!t) {
    rc = efs_lookup.parent->ops->create(&efs_lookup, m);
    t = efs_lookup.target;
  }
  if (rc < 0) {
    fs_lookup_release(&efs_lookup);
    efs_desc_free(d);
    return efs_result(rc);
  }
  // Moves the node's reference from the lookup record to the descriptor; the release then drops
  // only the parent.
  efs_lookup.target = nullptr;
  fs_lookup_release(&efs_lookup);
  // Truncation needs write access as well as the flag, by the same bit test as in ftruncate_core.
  // Its result is ignored, so the open succeeds regardless.
  if ((oflag & EFS_O_TRUNC) && (((acc + 1) & 2) != 0)) (void)t->ops->truncate(t, 0);
  d->vnode = t;
  d->oflag = oflag;
  d->pos = 0;
  d->ops = &efs_file_desc_ops;
  return d->fd;
}

extern "C" int efs_open_posix(const char *path, uint32_t oflag, ...) {
  uint32_t mode = 0;
  // The mode argument is read only with the create flag, because callers may leave it out
  // otherwise and reading an absent variadic argument is undefined.
  if (oflag & EFS_O_CREAT) {
    va_list ap;
    va_start(ap, oflag);
    mode = va_arg(ap, uint32_t);
    va_end(ap);
  }
  return efs_open(path, oflag, mode);
}

extern "C" int32_t efs_read(int fd, void *buf, uint32_t count) {
  fs_profile_scope profile(FS_PROFILE_READ);
  // A zero count succeeds before the buffer or the descriptor is looked at, so it does not detect
  // a bad descriptor.
  if (count == 0) return 0;
  if (!buf) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  efs_desc *d = efs_desc_lookup(fd);
  if (!d) return efs_result(-EFS_EBADF);
  return efs_result(d->ops->read(d, buf, count));
}

extern "C" int32_t efs_write(int fd, const void *buf, uint32_t count) {
  fs_profile_scope profile(FS_PROFILE_WRITE);
  if (count == 0) return 0;
  if (!buf) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  efs_desc *d = efs_desc_lookup(fd);
  if (!d) return efs_result(-EFS_EBADF);
  const int32_t n = d->ops->write(d, buf, count);
  // Writing nothing of a non-empty request is reported as ENOSPC. Callers that loop until all is
  // written can therefore stop on n <= 0 and always find a code in efs_errno.
  return efs_result(n == 0 ? -EFS_ENOSPC : n);
}

extern "C" int efs_close(int fd) {
  fs_profile_scope profile(FS_PROFILE_CLOSE);
  zelt_pimutex_guard g(fs_global_mutex());
  efs_desc *d = efs_desc_lookup(fd);
  if (!d) return efs_result(-EFS_EBADF);
  // The close operation still needs the descriptor's contents, so it runs before the slot is
  // freed.
  d->ops->close(d);
  efs_desc_free(d);
  return 0;
}

extern "C" int32_t efs_lseek(int fd, int32_t offset, int whence) {
  // The limit is 2147483647 so the result fits the signed 32-bit return value; a seek to
  // 3000000000 fails here with EINVAL but passes in efs_lseek64.
  const int64_t r = seek_core(fd, offset, whence, 0x7FFFFFFFll);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

extern "C" int64_t efs_lseek64(int fd, int64_t offset, int whence) {
  return seek_core(fd, offset, whence, kSeekLimit);
}

extern "C" int efs_ftruncate(int fd, int32_t length) { return ftruncate_core(fd, length); }
extern "C" int efs_ftruncate64(int fd, int64_t length) { return ftruncate_core(fd, length); }

extern "C" int efs_fstat(int fd, struct efs_stat *st) {
  if (!st) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  efs_desc *d = efs_desc_lookup(fd);
  if (!d) return efs_result(-EFS_EBADF);
  if (d->state != kEfsDescOpenFile) return efs_result(-EFS_ESPIPE);
  std::memset(st, 0, sizeof *st);
  return efs_result(d->vnode->ops->getstat(d->vnode, st));
}

// ---- path calls ---------------------------------------------------------------------------
extern "C" int efs_truncate(const char *path, int32_t length) {
  return truncate_core(path, length);
}
extern "C" int efs_truncate64(const char *path, int64_t length) {
  return truncate_core(path, length);
}
extern "C" int efs_stat(const char *path, struct efs_stat *st) { return stat_common(path, st, 0); }
extern "C" int efs_lstat(const char *path, struct efs_stat *st) {
  return stat_common(path, st, EFS_O_NOFOLLOW);
}

extern "C" int efs_statvfs(const char *path, struct efs_statvfs *buf) {
  if (!buf) return efs_result(-EFS_EINVAL);
  return with_target(path, 0, [buf](fs_vnode *v) { return v->ops->statvfs(v, buf); });
}

extern "C" int efs_mkdir(const char *path, uint32_t mode) {
  fs_profile_scope profile(FS_PROFILE_MKDIR);
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  // With create and exclusive set, a missing last component is accepted and an existing one fails.
  // efs_mkdir_parents counts on EEXIST for the latter.
  int rc = fs_namei(&efs_lookup, path, EFS_O_CREAT | EFS_O_EXCL);
  if (rc == 0) rc = efs_lookup.parent->ops->mkdir(&efs_lookup, static_cast<uint16_t>(mode));
  fs_lookup_release(&efs_lookup);
  return efs_result(rc);
}

extern "C" int efs_rmdir(const char *path) {
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  int rc = fs_namei(&efs_lookup, path, 0);
  if (rc == 0) {
    // Refuses a path whose target is its own parent, as well as one ending in "..", since neither
    // names an entry that could be removed from the parent.
    const bool dotdot = efs_lookup.name_len == 2 && std::memcmp(efs_lookup.name, "..", 2) == 0;
    if (efs_lookup.target == efs_lookup.parent || dotdot) {
      rc = -EFS_EINVAL;
    } else {
      rc = efs_lookup.parent->ops->rmdir(&efs_lookup);
    }
  }
  fs_lookup_release(&efs_lookup);
  return efs_result(rc);
}

extern "C" int efs_unlink(const char *path) {
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  return efs_result(unlink_locked(path));
}

extern "C" int efs_rename(const char *old_path, const char *new_path) {
  if (bad_path(old_path) || bad_path(new_path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  return efs_result(rename_locked(old_path, new_path));
}

extern "C" int efs_symlink(const char *target, const char *link_path) {
  if (bad_path(target) || bad_path(link_path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  // Only the link's own name is looked up. The target text is passed on unresolved, so a link may
  // point to something that does not exist.
  int rc = fs_namei(&efs_lookup, link_path, EFS_O_CREAT | EFS_O_EXCL | EFS_O_NOFOLLOW);
  if (rc == 0) rc = efs_lookup.parent->ops->symlink(&efs_lookup, target);
  fs_lookup_release(&efs_lookup);
  return efs_result(rc);
}

extern "C" int efs_readlink(const char *path, char *buf, uint32_t size) {
  if (!buf || size == 0) return efs_result(-EFS_EINVAL);
  return with_target(path, EFS_O_NOFOLLOW,
                     [buf, size](fs_vnode *v) { return v->ops->readlink(v, buf, size); });
}

extern "C" int efs_chmod(const char *path, uint32_t mode) {
  // Bits outside the permission mask are refused, so this call cannot alter the file type held in
  // the same mode word.
  if (mode & ~EFS_S_PERM_MASK) return efs_result(-EFS_EINVAL);
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  int rc = fs_namei(&efs_lookup, path, 0);
  if (rc == 0) rc = efs_lookup.target->ops->chmod(&efs_lookup, static_cast<uint16_t>(mode));
  fs_lookup_release(&efs_lookup);
  return efs_result(rc);
}

extern "C" int efs_chown(const char *path, int32_t uid, int32_t gid) {
  return with_target(path, 0, [uid, gid](fs_vnode *v) { return v->ops->chown(v, uid, gid); });
}

extern "C" int efs_get_device_info(const char *path, struct efs_device_info *info) {
  if (!info) return efs_result(-EFS_EINVAL);
  return with_target(path, 0, [info](fs_vnode *v) { return v->ops->device_info(v, info); });
}

extern "C" int efs_set_reservation(const char *path, uint32_t group, uint32_t bytes) {
  return with_target(path, 0, [group, bytes](fs_vnode *v) {
    return v->ops->set_reservation(v, group, bytes);
  });
}

extern "C" int efs_set_quota(const char *path, uint32_t group, uint32_t bytes) {
  return with_target(path, 0,
                     [group, bytes](fs_vnode *v) { return v->ops->set_quota(v, group, bytes); });
}

extern "C" int efs_get_group_info(const char *path, uint32_t group, uint32_t info[3]) {
  if (!info) return efs_result(-EFS_EINVAL);
  return with_target(path, 0,
                     [group, info](fs_vnode *v) { return v->ops->get_group_info(v, group, info); });
}

extern "C" int efs_full_gc_step(const char *path) {
  return with_target(path, 0, [](fs_vnode *v) { return v->ops->gc_step(v); });
}

// ---- item files -------------------------------------------------------------------------
extern "C" int efs_raw_put(const char *path, const void *data, uint32_t length, uint32_t oflag,
                           uint32_t mode) {
  if (bad_path(path) || (!data && length)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  return efs_result(raw_put_locked(path, data, length, oflag, mode));
}

extern "C" int efs_raw_get(const char *path, void *data, uint32_t length) {
  if (bad_path(path) || (!data && length)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  return efs_result(raw_get_locked(path, data, length));
}

extern "C" int efs_put(const char *path, const void *data, uint32_t length, uint32_t oflag,
                       uint32_t mode) {
  fs_profile_scope profile(FS_PROFILE_PUT);
  if (bad_path(path) || (!data && length)) return efs_result(-EFS_EINVAL);
  int rc = put_store(path, data, length, oflag, mode);
  // A missing parent is handled once: create the directories, then repeat the store. put_store has
  // released both locks by then, and efs_mkdir_parents takes them again in the same order.
  if (rc == -EFS_ENOENT && (oflag & EFS_O_AUTODIR)) {
    if (efs_mkdir_parents(path) == 0) rc = put_store(path, data, length, oflag, mode);
  }
  return efs_result(rc);
}

// Reads an item directly; when that gives EINVAL, the path is tried as a regular file, the form
// put_store uses for data that does not fit an item. The lock is held throughout, so the size
// check and the read see the same file. The regular file must be exactly length bytes long,
// otherwise the call fails with ESIZE.
extern "C" int efs_get(const char *path, void *data, uint32_t length) {
  fs_profile_scope profile(FS_PROFILE_GET);
  if (bad_path(path) || (!data && length)) return efs_result(-EFS_EINVAL);
  zelt_pimutex_guard g(fs_global_mutex());
  int rc = raw_get_locked(path, data, length);
  if (rc != -EFS_EINVAL) return efs_result(rc);
  struct efs_stat st{};
  if (efs_stat(path, &st) != 0) return -1;
  if (!EFS_S_ISREG(st.st_mode)) return efs_result(-EFS_EINVAL);
  if (st.st_size != length) return efs_result(-EFS_ESIZE);
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return -1;
  auto *dst = static_cast<uint8_t *>(data);
  uint32_t done = 0;
  int32_t err = 0;
  while (done < length) {
    const int32_t n = efs_read(fd, dst + done, length - done);
    // Kept aside because the close that follows may change efs_errno. The error is reported only
    // if nothing was read; after partial data the byte count is returned instead.
    if (n < 0) err = efs_errno;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  if (done == 0 && err) {
    efs_errno = err;
    return -1;
  }
  return static_cast<int>(done);
}

// ---- realpath -----------------------------------------------------------------------------
extern "C" char *efs_realpath(const char *path, char *out) {
  if (!path || !out) {
    efs_result(-EFS_EINVAL);
    return nullptr;
  }
  if (!path[0]) {
    efs_result(-EFS_ENOENT);
    return nullptr;
  }
  const size_t plen = std::strlen(path);
  if (plen > EFS_PATH_MAX) {
    efs_result(-EFS_ENAMETOOLONG);
    return nullptr;
  }
  static char work[EFS_PATH_MAX];
  static char link[EFS_PATH_MAX];
  static char res[EFS_PATH_MAX + 1];
  // Also guards the three static buffers above, so nothing may touch them before this point.
  zelt_pimutex_guard g(fs_global_mutex());
  // The unparsed rest sits at the end of the work area, so link texts can be
  // inserted in front of it.
  size_t rest = sizeof work - plen;
  std::memcpy(work + rest, path, plen);
  size_t olen = 0;
  res[0] = '\0';
  uint32_t links = 0;
  int rc = 0;
  while (rest < sizeof work) {
    while (rest < sizeof work && work[rest] == '/') rest++;
    if (rest >= sizeof work) break;
    size_t end = rest;
    while (end < sizeof work && work[end] != '/') end++;
    const size_t clen = end - rest;
    if (olen + 1 + clen > EFS_PATH_MAX) {
      rc = -EFS_ENAMETOOLONG;
      break;
    }
    // Remembers where this component began, so "." , ".." and links can take it off again by
    // cutting res back to here.
    const size_t comp_at = olen;
    res[olen++] = '/';
    std::memcpy(res + olen, work + rest, clen);
    olen += clen;
    res[olen] = '\0';
    rest = end;
    size_t more = rest;
    while (more < sizeof work && work[more] == '/') more++;
    // Trailing slashes do not count as further components, so /a/f/ is accepted when f is a
    // regular file, whereas /a/f/x fails with ENOTDIR.
    const bool last = more >= sizeof work;
    if (clen == 1 && res[comp_at + 1] == '.') {
      olen = comp_at;
      res[olen] = '\0';
      continue;
    }
    if (clen == 2 && res[comp_at + 1] == '.' && res[comp_at + 2] == '.') {
      // Drops the ".." and then the component before it: with /a/b in res, the length goes from 4
      // back to 3 and then to 2, leaving /a. At the root the length is already 0 and stays there.
      olen = comp_at;
      while (olen > 0 && res[olen - 1] != '/') olen--;
      if (olen > 0) olen--;
      res[olen] = '\0';
      continue;
    }
    fs_vnode *v = nullptr;
    rc = lookup_target(res, EFS_O_NOFOLLOW, &v);
    if (rc < 0) break;
    const uint16_t kind = v->mode & EFS_S_IFMT;
    if (kind == EFS_S_IFDIR) {
      fs_vnode_unref(v);
      continue;
    }
    if (kind == EFS_S_IFREG || kind == EFS_S_IFITM) {
      fs_vnode_unref(v);
      if (!last) {
        rc = -EFS_ENOTDIR;
        break;
      }
      continue;
    }
    if (kind != EFS_S_IFLNK) {
      fs_vnode_unref(v);
      rc = -EFS_ENOENT;
      break;
    }
    const int n = v->ops->readlink(v, link, sizeof link - 1);
    fs_vnode_unref(v);
    if (n < 0) {
      rc = n;
      break;
    }
    // Bounds the total number of links followed, which is what ends the loop when links point at
    // each other.
    if (++links > EFS_SYMLOOP_MAX) {
      rc = -EFS_ELOOP;
      break;
    }
    const size_t tlen = static_cast<size_t>(n);
    if (tlen > rest) {
      rc = -EFS_ENAMETOOLONG;
      break;
    }
    // A relative text replaces the link's own component, an absolute one
    // everything so far; both go in front of the unparsed rest, with a
    // separator so they never join the rest's first component.
    if (tlen + 1 > rest) {
      rc = -EFS_ENAMETOOLONG;
      break;
    }
    // Pushes the link text in front of the rest. For /a/l/x with l linking to b, work then holds
    // b//x and res is cut to /a, so the result is /a/b/x; the doubled slash is skipped by the
    // loop.
    rest -= 1;
    work[rest] = '/';
    rest -= tlen;
    std::memcpy(work + rest, link, tlen);
    if (tlen > 0 && link[0] == '/') {
      olen = 0;
    } else {
      olen = comp_at;
    }
    res[olen] = '\0';
  }
  if (rc < 0) {
    efs_result(rc);
    return nullptr;
  }
  // Nothing left over, as for "/" or "/a/..", means the root.
  if (olen == 0) {
    res[0] = '/';
    res[1] = '\0';
  }
  std::memcpy(out, res, std::strlen(res) + 1);
  return out;
}

// ---- utilities ----------------------------------------------------------------------------
extern "C" int efs_read_file(const char *path, void *buf, uint32_t length) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) {
    // A missing file is an ordinary outcome for callers and is not logged; other failures are.
    if (efs_errno != EFS_ENOENT)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: read_file open failed %d", efs_errno);
    return -1;
  }
  auto *dst = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  while (done < length) {
    const int32_t n = efs_read(fd, dst + done, length - done);
    if (n < 0)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: read_file read failed %d", efs_errno);
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  // Succeeds only if length bytes were read. A shorter file gives -1, while extra bytes in a
  // longer one are ignored.
  return done == length ? 0 : -1;
}

extern "C" int efs_write_file(const char *path, const void *buf, uint32_t length) {
  int fd = efs_open(path, kWriteFileOflag, kWriteFileMode);
  // A missing parent directory is the one failure worth a second try, after the directories have
  // been created.
  if (fd < 0 && efs_errno == EFS_ENOENT && efs_mkdir_parents(path) == 0)
    fd = efs_open(path, kWriteFileOflag, kWriteFileMode);
  if (fd < 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: write_file open failed %d", efs_errno);
    return -1;
  }
  const auto *src = static_cast<const uint8_t *>(buf);
  uint32_t done = 0;
  while (done < length) {
    const int32_t n = efs_write(fd, src + done, length - done);
    if (n <= 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: write_file failed %d", efs_errno);
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  return done == length ? 0 : -1;
}

// Works backwards to the deepest parent that exists or can be made, then forwards from there, so
// an existing tree costs a single mkdir. For /a/b/c with nothing present, /a/b fails with ENOENT,
// /a is created, and the forward pass then creates /a/b. A path without a parent part returns 0,
// and a trailing slash makes the last name count as a parent too.
extern "C" int efs_mkdir_parents(const char *path) {
  if (bad_path(path)) return efs_result(-EFS_EINVAL);
  const size_t len = std::strlen(path);
  if (len > EFS_PATH_MAX) return efs_result(-EFS_ENAMETOOLONG);
  zelt_pimutex_guard p(fs_put_mutex());
  static char buf[EFS_PATH_MAX + 1];
  std::memcpy(buf, path, len + 1);
  // Backwards: cut at each '/' until a mkdir succeeds or fails for another
  // reason than a missing parent.
  size_t cut = len;
  int rc = -EFS_ENOENT;
  for (;;) {
    while (cut > 0 && buf[cut - 1] != '/') cut--;
    while (cut > 0 && buf[cut - 1] == '/') cut--;
    if (cut == 0) break;
    buf[cut] = '\0';
    rc = efs_mkdir(buf, kDirMode) == 0 ? 0 : -efs_errno;
    // A name that already exists ends the search just as a fresh directory does.
    if (rc == -EFS_EEXIST) rc = 0;
    if (rc != -EFS_ENOENT) break;
  }
  if (rc != 0 && rc != -EFS_ENOENT) return efs_result(rc);
  // Forwards: create each further prefix, never the last component.
  size_t pos = cut;
  for (;;) {
    while (pos < len && path[pos] == '/') pos++;
    size_t next = pos;
    while (next < len && path[next] != '/') next++;
    if (next >= len) break;
    // The backward pass cut buf short with terminators, so each prefix is copied afresh from the
    // caller's path.
    std::memcpy(buf, path, next);
    buf[next] = '\0';
    // EEXIST is tolerated because another task may create the same directory between the two
    // passes; the global lock is held only within each efs_mkdir.
    if (efs_mkdir(buf, kDirMode) != 0 && efs_errno != EFS_EEXIST) return -1;
    pos = next;
  }
  return 0;
}

extern "C" int efs_is_directory(const char *path) {
  struct efs_stat st{};
  // The answer is a plain yes or no, with every failure counted as no, so the caller's earlier
  // error code is put back after the stat.
  const int32_t saved = efs_errno;
  const int r = efs_stat(path, &st) == 0 && EFS_S_ISDIR(st.st_mode);
  efs_errno = saved;
  return r;
}
