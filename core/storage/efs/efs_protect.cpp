// The access filters: owners of paths decide, through a filter routine,
// what application modules may do to them. The firmware's own calls never
// consult the table; the file calls that serve application modules do
// before every call that takes a path. It is the one table of protected
// paths: efs_protected_paths_register and efs_protected_check are forms of
// fs_access_filter_register and fs_access_check.
//
// A filter is a routine with a list of paths, of which it looks after the
// first count (none: it is asked about every path). Registering the same
// routine again replaces its entry; the table holds at most 15 filters.
// The lists stay the caller's (they are static) and are folded when a path
// is checked.
//
// A checked path is taken in two forms, its lexical form (".", ".." and
// repeated slashes folded, relative paths taken from the root) and the
// form the file system resolves it to (symbolic links followed, the
// parent's when the final name does not exist yet), so neither a link nor
// a detour reaches a protected file. A write is also refused on every
// folder above a protected path, so the protected tree cannot be renamed
// or removed from above.
//
// Lock: the table's mutex is a leaf, held only to change the table or to
// copy it; filters run without it.
#include <cstring>

#include "efs.h"
#include "zelt.h"

namespace {

constexpr uint32_t kMaxFilters = 15;
constexpr size_t kMaxCheckedChars = 256;  // a longer path is refused

struct Filter {
  const char *const *paths;
  uint32_t count;
  fs_access_filter_fn fn;
};

zelt_lazy_pimutex g_lock;
Filter g_filters[kMaxFilters];
uint32_t g_count;

uint32_t snapshot(Filter (&out)[kMaxFilters]) {
  zelt_pimutex_guard l(g_lock.get());
  std::memcpy(out, g_filters, sizeof out);
  return g_count;
}

// A filter path in its folded form, without a trailing slash ("/" stays).
bool fold_entry(const char *path, char (&out)[EFS_PATH_MAX + 1], size_t &len) {
  if (!path || efs_path_fold(path, out) != 0) return false;
  len = std::strlen(out);
  while (len > 1 && out[len - 1] == '/') out[--len] = 0;
  return true;
}

bool within(const char *p, const char *e, size_t len) {
  return std::strncmp(p, e, len) == 0 && (p[len] == '\0' || p[len] == '/' || len == 1);
}

bool above(const char *p, const char *e, size_t len) {
  const size_t n = std::strlen(p);
  return n < len && std::strncmp(p, e, n) == 0 && (e[n] == '/' || n == 1);
}

// 1 when every filter that covers p lets the operation pass. Filters
// without paths are asked only about the path's resolved form (ask_all).
int check_form(const char *p, uint32_t op, const Filter *filters, uint32_t n, bool ask_all) {
  for (uint32_t i = 0; i < n; i++) {
    const Filter &f = filters[i];
    if (f.count == 0) {
      if (ask_all && f.fn(p, op) == 0) return 0;
      continue;
    }
    for (uint32_t j = 0; j < f.count; j++) {
      char e[EFS_PATH_MAX + 1];
      size_t len = 0;
      if (!fold_entry(f.paths[j], e, len)) continue;
      if (within(p, e, len)) {
        if (f.fn(p, op) == 0) return 0;
        break;
      }
      if ((op & EFS_ACCESS_WRITE) && above(p, e, len)) return 0;
    }
  }
  return 1;
}

}  // namespace

extern "C" void fs_access_filter_register(const char *const *paths, uint32_t count, fs_access_filter_fn fn) {
  if (!fn) return;
  zelt_pimutex_guard l(g_lock.get());
  const Filter f{paths, paths ? count : 0, fn};
  for (uint32_t i = 0; i < g_count; i++)
    if (g_filters[i].fn == fn) {
      g_filters[i] = f;
      return;
    }
  if (g_count < kMaxFilters) g_filters[g_count++] = f;
}

extern "C" int fs_access_check(const char *path, uint32_t op) {
  if (!path || strnlen(path, kMaxCheckedChars + 1) > kMaxCheckedChars) return 0;
  Filter filters[kMaxFilters];
  const uint32_t n = snapshot(filters);
  char folded[EFS_PATH_MAX + 1], scratch[EFS_PATH_MAX + 1], resolved[EFS_PATH_MAX + 1];
  if (efs_path_fold(path, folded) != 0) return 0;
  if (check_form(folded, op, filters, n, false) == 0) return 0;
  // Not resolvable: the folded form is all there is to ask about.
  if (efs_canonical_path(path, scratch, resolved) < 0) return check_form(folded, op, filters, n, true);
  return check_form(resolved, op, filters, n, true);
}

extern "C" int efs_protected_paths_register(const char *const *paths, uint32_t count, efs_protected_access_fn fn) {
  if (!paths || !fn || count == 0 || count > kMaxFilters) return -1;
  for (uint32_t i = 0; i < count; i++) {
    char e[EFS_PATH_MAX + 1];
    size_t len = 0;
    if (!fold_entry(paths[i], e, len)) return -1;
  }
  fs_access_filter_register(paths, count, fn);
  Filter filters[kMaxFilters];
  const uint32_t n = snapshot(filters);
  for (uint32_t i = 0; i < n; i++)
    if (filters[i].fn == fn && filters[i].paths == paths) return 0;
  return -1;  // the table is full
}

extern "C" int efs_protected_check(const char *path, uint32_t access) {
  // An empty or overlong path is left to the call itself to refuse.
  if (!path || !path[0] || strnlen(path, EFS_PATH_MAX + 1) > EFS_PATH_MAX) return 0;
  return fs_access_check(path, access) ? 0 : -1;
}
