// Path walker: turns a path into a referenced parent directory, the last
// component and (when it exists) a referenced target, in one lookup record.
//
// The walk holds at most two references (the parent and the target) at any
// time and drops both on every failure. Symbolic links are expanded in place
// inside the record's own path copy, so no memory is allocated.
//
// Runs under the global file-system lock; the link buffer is shared.
#include <cstring>

#include "err.h"
#include "fs_mount.h"
#include "fs_vnode.h"

namespace {

constexpr const char *kFile = "fs_namei";
char g_link_buf[EFS_PATH_MAX];

int fail(fs_lookup_rec *rec, int code) {
  fs_lookup_release(rec);
  return code;
}

}  // namespace

int fs_namei(fs_lookup_rec *rec, const char *path, uint32_t flags) {
  if (!path || !path[0]) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  const size_t plen = std::strlen(path);
  if (plen > EFS_PATH_MAX) return -EFS_ENAMETOOLONG;
  rec->path = rec->buf;
  rec->parent = nullptr;
  rec->target = nullptr;
  std::memcpy(rec->buf, path, plen + 1);
  size_t len = plen;
  while (len > 1 && rec->buf[len - 1] == '/') rec->buf[--len] = '\0';

  rec->parent = fs_root_vnode_ref();
  if (!rec->parent) return -EFS_ENODEV;
  uint32_t links = 0;
  size_t pos = 0;
  int last_rc = 0;
  char *const p = rec->buf;

  while (p[pos] == '/') pos++;
  for (;;) {
    const size_t start = pos;
    while (p[pos] && p[pos] != '/') pos++;
    const size_t clen = pos - start;
    if (clen > EFS_NAME_MAX) return fail(rec, -EFS_ENAMETOOLONG);
    rec->name = p + start;
    rec->name_len = static_cast<uint32_t>(clen);
    size_t next = pos;
    while (p[next] == '/') next++;
    const bool last = p[next] == '\0';

    rec->target = nullptr;
    const int rc = rec->parent->ops->lookup(rec);
    if (rc < 0) {
      rec->target = nullptr;
      if (!last) return fail(rec, rc);
      last_rc = rc;
      break;
    }
    fs_vnode *t = rec->target;
    const bool is_link = t && (t->mode & EFS_S_IFMT) == EFS_S_IFLNK;
    if (is_link && (!last || !(flags & kFsLookupNoFollow))) {
      if (++links > EFS_SYMLOOP_MAX) return fail(rec, -EFS_ELOOP);
      const int n = t->ops->readlink(t, g_link_buf, sizeof g_link_buf);
      if (n < 0) return fail(rec, n);
      const size_t tlen = static_cast<size_t>(n);
      size_t base = start;
      size_t skip = 0;
      if (tlen > 0 && g_link_buf[0] == '/') {
        fs_vnode_unref(rec->parent);
        rec->parent = fs_root_vnode_ref();
        base = 0;  // the text replaces everything up to the link's component
      }
      const size_t rest = std::strlen(p + pos);  // includes the '/' after the link
      if (base + tlen + rest > EFS_PATH_MAX) return fail(rec, -EFS_ENAMETOOLONG);
      fs_util_memmove(p + base + tlen, sizeof rec->buf - base - tlen, p + pos, rest + 1);
      fs_util_memcpy(p + base, sizeof rec->buf - base, g_link_buf, tlen);
      while (p[base + skip] == '/') skip++;
      pos = base + skip;
      fs_vnode_unref(t);
      rec->target = nullptr;
      if (p[pos] == '\0') {
        // The link text named only "/" (or was empty): the target is the
        // directory reached so far, looked up through its own "." entry.
        rec->name = p + pos;
        rec->name_len = 0;
        const int r2 = rec->parent->ops->lookup(rec);
        if (r2 < 0) {
          rec->target = nullptr;
          last_rc = r2;
        }
        break;
      }
      continue;
    }
    if (last) break;
    if ((t->mode & EFS_S_IFMT) != EFS_S_IFDIR) {
      fs_vnode_unref(t);
      rec->target = nullptr;
      return fail(rec, -EFS_ENOTDIR);
    }
    fs_vnode_unref(rec->parent);
    rec->parent = t;
    rec->target = nullptr;
    pos = next;
  }

  // A final lookup that failed for another reason than a missing name (no
  // free vnode, a damaged entry) is reported as such, so that a create never
  // runs over a name that may exist.
  if (last_rc < 0 && last_rc != -EFS_ENOENT) return fail(rec, last_rc);
  if ((flags & kFsLookupExcl) && rec->target) return fail(rec, -EFS_EEXIST);
  if (flags & kFsLookupCreate) return 0;
  if (rec->target) return 0;
  return fail(rec, -EFS_ENOENT);
}
