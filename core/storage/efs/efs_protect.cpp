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
    if (!paths[i] || efs_path_fold(paths[i], folded[i]) != 0) return -1;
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
  if (efs_path_fold(path, folded) != 0) return 0;  // too long: the call refuses it
  if (check_one(folded, access) != 0) return -1;
  if (efs_canonical_path(path, folded, resolved) >= 0 && check_one(resolved, access) != 0) return -1;
  return 0;
}
