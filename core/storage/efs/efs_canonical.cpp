// Canonical paths for callers that confine what an outside party names
// (application modules, the diagnostic tool): no state.
#include <cstring>

#include "efs.h"

extern "C" int efs_path_fold(const char *path, char *out) {
  size_t olen = 0;
  const char *p = path;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char *end = p;
    while (*end && *end != '/') end++;
    const size_t len = (size_t)(end - p);
    if (len == 1 && p[0] == '.') {
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      while (olen > 0 && out[olen - 1] != '/') olen--;
      if (olen > 0) olen--;
    } else {
      if (olen + 1 + len > EFS_PATH_MAX) return -1;
      out[olen++] = '/';
      std::memcpy(out + olen, p, len);
      olen += len;
    }
    p = end;
  }
  if (olen == 0) out[olen++] = '/';
  out[olen] = '\0';
  return 0;
}

extern "C" int efs_canonical_path(const char *path, char *folded, char *real) {
  if (!path || !folded || !real || efs_path_fold(path, folded) != 0) return -1;
  const int32_t saved = efs_errno;
  int rc = 0;
  if (!efs_realpath(folded, real)) {
    struct efs_stat st{};
    // A dangling link: a create through it would land where it points.
    if (efs_lstat(folded, &st) == 0 && EFS_S_ISLNK(st.st_mode)) rc = 1;
    // A name still to be made: where its folder really is, and the name.
    char parent[EFS_PATH_MAX + 1];
    std::strcpy(parent, folded);
    char *slash = std::strrchr(parent, '/');
    const char *name = folded + (slash - parent) + 1;
    if (slash == parent)
      parent[1] = '\0';
    else
      *slash = '\0';
    if (!efs_realpath(parent, real)) {
      std::strcpy(real, folded);  // the call itself will find nothing there
    } else {
      const size_t n = std::strlen(real);
      const size_t sep = n == 1 ? 0 : 1;  // the root ends in its slash
      if (n + sep + std::strlen(name) > EFS_PATH_MAX) {
        rc = -1;
      } else {
        if (sep) real[n] = '/';
        std::strcpy(real + n + sep, name);
      }
    }
  }
  efs_errno = saved;
  return rc;
}
