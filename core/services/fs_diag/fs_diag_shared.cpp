// What subsystem 62 and command 89 share: the access-check registry, the
// retry cache, the diagnostic service's two file flags and the result-code
// translation. Registrations come from other services' start-ups; the
// rest is the diagnostic task's.
#include <algorithm>
#include <iterator>

#include "fs_diag_common.h"

namespace fs_diag {
namespace {

constexpr uint32_t kPathLimit = 257;

struct AccessEntry {
  const char *const *prefixes;
  uint32_t count;
  fs_diag_access_fn fn;
};
AccessEntry g_access[FS_DIAG_ACCESS_MAX];
uint32_t g_access_count;

bool g_locked, g_privileged;

uint8_t g_retry_req[FS_DIAG_RETRY_REQ_MAX];
uint8_t g_retry_rsp[FS_DIAG_RETRY_RSP_MAX];
uint32_t g_retry_req_len, g_retry_rsp_len;
uint32_t g_retry_hits;

// path (canonical) falls under prefix: leading '/' ignored on both sides,
// then equal, or continuing with '/'.
bool falls_under(const char *path, const char *prefix) {
  while (*path == '/') path++;
  while (*prefix == '/') prefix++;
  const size_t n = std::strlen(prefix);
  if (n == 0) return true;
  if (std::strncmp(path, prefix, n) != 0) return false;
  return path[n] == '\0' || path[n] == '/' || prefix[n - 1] == '/';
}

// path (canonical) is a folder above prefix: the root, or a leading part
// of the prefix that ends where one of its names ends.
bool lies_above(const char *path, const char *prefix) {
  while (*path == '/') path++;
  while (*prefix == '/') prefix++;
  const size_t n = std::strlen(path);
  if (n == 0) return true;
  return std::strlen(prefix) > n && std::strncmp(path, prefix, n) == 0 && prefix[n] == '/';
}

// The operations that take a whole tree with them: a rename, link or
// removal of a folder above a protected one would carry the protected
// files out of it (or put others in their place).
bool moves_tree(uint32_t op) {
  return op == FS_DIAG_OP_RMDIR || op == FS_DIAG_OP_REMOVE || op == FS_DIAG_OP_SYMLINK ||
         op == FS_DIAG_OP_UNLINK || op == FS_DIAG_OP_RENAME;
}

bool covers(const char *path, const char *prefix, uint32_t op) {
  return falls_under(path, prefix) || (moves_tree(op) && lies_above(path, prefix));
}

}  // namespace

bool access_allowed(const char *path, uint32_t op) {
  if (!path || std::strlen(path) >= kPathLimit) return false;
  if (g_access_count == 0) return true;
  char folded[EFS_PATH_MAX + 1], real[EFS_PATH_MAX + 1];
  if (efs_canonical_path(path, folded, real) < 0) return false;
  for (uint32_t i = 0; i < g_access_count; i++) {
    const AccessEntry &e = g_access[i];
    if (e.count == 0) {
      if (!e.fn(real, op)) return false;
      continue;
    }
    for (uint32_t k = 0; k < e.count; k++)
      if (e.prefixes[k] && covers(real, e.prefixes[k], op) && !e.fn(real, op)) return false;
  }
  return true;
}

bool access_locked() { return g_locked; }
bool privileged() { return g_privileged; }

const uint8_t *retry_lookup(const void *req, uint32_t len, uint32_t *rsp_len) {
  if (!g_retry_req_len || len != g_retry_req_len || std::memcmp(req, g_retry_req, len) != 0) return nullptr;
  *rsp_len = g_retry_rsp_len;
  g_retry_hits++;
  return g_retry_rsp;
}

void retry_store(const void *req, uint32_t len, const void *rsp, uint32_t rsp_len) {
  if (len > sizeof g_retry_req || rsp_len > sizeof g_retry_rsp) {
    retry_clear();  // too large to keep: the next one is done again
    return;
  }
  std::memcpy(g_retry_req, req, len);
  std::memcpy(g_retry_rsp, rsp, rsp_len);
  g_retry_req_len = len;
  g_retry_rsp_len = rsp_len;
}

void retry_clear() { g_retry_req_len = g_retry_rsp_len = 0; }

}  // namespace fs_diag

extern "C" {

int fs_diag_access_register(const char *const *prefixes, uint32_t count, fs_diag_access_fn fn) {
  using namespace fs_diag;
  if (!fn) return -1;
  for (uint32_t i = 0; i < g_access_count; i++)
    if (g_access[i].fn == fn) {
      g_access[i] = AccessEntry{prefixes, prefixes ? count : 0, fn};
      return 0;
    }
  if (g_access_count == FS_DIAG_ACCESS_MAX) return -1;
  g_access[g_access_count++] = AccessEntry{prefixes, prefixes ? count : 0, fn};
  return 0;
}

void fs_diag_access_clear(void) { fs_diag::g_access_count = 0; }

int fs_diag_op_changes(uint32_t op) {
  switch (op) {
    case FS_DIAG_OP_MKDIR:
    case FS_DIAG_OP_RMDIR:
    case FS_DIAG_OP_SET_ATTRS:
    case FS_DIAG_OP_WRITE:
    case FS_DIAG_OP_REMOVE:
    case FS_DIAG_OP_SYMLINK:
    case FS_DIAG_OP_UNLINK:
    case FS_DIAG_OP_RENAME:
    case FS_DIAG_OP_CHMOD:
    case FS_DIAG_OP_TRUNCATE:
    case FS_DIAG_OP_TRUNCATE64:
    case FS_DIAG_OP_GROUP_LIMIT:
    case FS_DIAG_OP_GROUP_RESERVE: return 1;
    default: return 0;
  }
}
void fs_diag_set_access_locked(int locked) { fs_diag::g_locked = locked != 0; }
void fs_diag_set_privileged(int privileged) { fs_diag::g_privileged = privileged != 0; }
uint32_t fs_diag_retry_hits(void) { return fs_diag::g_retry_hits; }

uint32_t fs_diag_errno_to_result(int32_t code) {
  static constexpr int32_t kLoseThousand[] = {1001, 1002, 1006, 1009, 1013, 1016, 1018, 1019, 1020, 1021,
                                              1024, 1026, 1028, 1029, 1036, 1039, 1040, 1110, 1116, 1122};
  if (code == 0) return 0;
  if (std::find(std::begin(kLoseThousand), std::end(kLoseThousand), code) != std::end(kLoseThousand))
    return (uint32_t)(code - 1000);
  switch (code) {
    case EFS_EINVAL: return 22;
    case EFS_ENOVNODE: return 12;
    case EFS_ESIZE: return 34;
    default: return (uint32_t)code;
  }
}

}  // extern "C"
