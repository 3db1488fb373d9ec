// The table of protected paths: paths whose owners decide, through an
// access callback, what application modules may do to them. The firmware's
// own calls never consult it; the module file API does before every call
// that takes a path.
//
// A path is checked in two forms, its lexical form (".", ".." and repeated
// slashes folded, relative paths taken from the root) and the form the
// file system resolves it to (symbolic links followed, the parent's when
// the final name does not exist yet), so neither a link nor a detour
// reaches a protected file. A write is also refused on every folder above
// a protected path, so the protected tree cannot be renamed or removed
// from above.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "efs.h"

namespace {

constexpr uint32_t kMaxEntries = 15;

struct Entry {
  char path[EFS_PATH_MAX + 1];  // without a trailing slash
  size_t len;
  efs_protected_access_fn fn;
  std::atomic<bool> ready;  // set once the entry is filled in
};

// Entries are only ever added (by owners at start-up): a registration
// reserves its slots, fills them and then marks them ready, so a check
// running meanwhile sees whole entries only.
Entry g_table[kMaxEntries];
std::atomic<uint32_t> g_reserved;

// Folds the path lexically into out (absolute, no "." or "..", no
// repeated or trailing slash); false when it does not fit.
bool fold(const char *path, char (&out)[EFS_PATH_MAX + 1]) {
  size_t n = 0;
  const char *p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char *e = p;
    while (*e && *e != '/') ++e;
    const size_t len = size_t(e - p);
    if (len == 0) break;
    if (len == 1 && p[0] == '.') {
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      while (n > 0 && out[n - 1] != '/') --n;
      if (n > 0) --n;
    } else {
      if (n + 1 + len > EFS_PATH_MAX) return false;
      out[n++] = '/';
      std::memcpy(out + n, p, len);
      n += len;
    }
    p = e;
  }
  if (n == 0) out[n++] = '/';
  out[n] = '\0';
  return true;
}

// The file system's resolution: the whole path, else its parent plus the
// final name; false when neither resolves.
bool resolve(const char *folded, char (&out)[EFS_PATH_MAX + 1]) {
  char buf[EFS_PATH_MAX + 1];
  const int saved = efs_errno;
  bool ok = efs_realpath(folded, buf) != nullptr;
  if (!ok) {
    const char *slash = std::strrchr(folded, '/');
    char parent[EFS_PATH_MAX + 1];
    const size_t plen = slash == folded ? 1 : size_t(slash - folded);
    std::memcpy(parent, folded, plen);
    parent[plen] = '\0';
    char pres[EFS_PATH_MAX + 1];
    if (efs_realpath(parent, pres) != nullptr) {
      const size_t a = std::strlen(pres), b = std::strlen(slash);
      if (a + b <= EFS_PATH_MAX) {
        std::memcpy(buf, pres, a);
        std::memcpy(buf + a, slash, b + 1);
        ok = true;
      }
    }
  }
  efs_errno = saved;
  return ok && fold(buf, out);
}

bool within(const char *p, const Entry &e) {
  return std::strncmp(p, e.path, e.len) == 0 && (p[e.len] == '\0' || p[e.len] == '/' || e.len == 1);
}

bool above(const char *p, const Entry &e) {
  const size_t n = std::strlen(p);
  return n < e.len && std::strncmp(p, e.path, n) == 0 && (e.path[n] == '/' || n == 1);
}

// 0 when every entry that covers p permits the access.
int check_one(const char *p, uint32_t access) {
  const uint32_t n = std::min(g_reserved.load(), kMaxEntries);
  for (uint32_t i = 0; i < n; i++) {
    const Entry &e = g_table[i];
    if (!e.ready.load(std::memory_order_acquire)) continue;
    if (within(p, e) && e.fn(p, access) == 0) return -1;
    if ((access & EFS_ACCESS_WRITE) && above(p, e)) return -1;
  }
  return 0;
}

}  // namespace

extern "C" int efs_protected_paths_register(const char *const *paths, uint32_t count, efs_protected_access_fn fn) {
  if (!paths || !fn || count > kMaxEntries) return -1;
  char folded[kMaxEntries][EFS_PATH_MAX + 1];
  for (uint32_t i = 0; i < count; i++)
    if (!paths[i] || !fold(paths[i], folded[i])) return -1;
  uint32_t first = g_reserved.load();
  do {
    if (first + count > kMaxEntries) return -1;
  } while (!g_reserved.compare_exchange_weak(first, first + count));
  for (uint32_t i = 0; i < count; i++) {
    Entry &e = g_table[first + i];
    std::memcpy(e.path, folded[i], sizeof folded[i]);
    e.len = std::strlen(folded[i]);
    e.fn = fn;
    e.ready.store(true, std::memory_order_release);
  }
  return 0;
}

extern "C" int efs_protected_check(const char *path, uint32_t access) {
  if (!path || !path[0]) return 0;  // the call itself refuses it
  char folded[EFS_PATH_MAX + 1], resolved[EFS_PATH_MAX + 1];
  if (!fold(path, folded)) return 0;  // too long: the call refuses it
  if (check_one(folded, access) != 0) return -1;
  if (resolve(folded, resolved) && check_one(resolved, access) != 0) return -1;
  return 0;
}
