// What subsystem 62 and command 89 share: packet helpers, the access
// check, the retry cache and the translation of result codes. Everything
// here runs on the diagnostic task only (the start-up fills it before the
// tables are registered), so none of it takes a lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "efs.h"
#include "fs_diag.h"

namespace fs_diag {

constexpr uint8_t kErrAccess = 19, kErrParam = 20, kErrLength = 21, kErrLocked = 71;

inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void wr16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

inline void *error_packet(uint8_t code, const void *req, uint32_t len) { return diagpkt_alloc_text(code, req, len); }

// The NUL-terminated text starting at off, when one ends inside the
// request; null otherwise.
inline const char *text_at(const uint8_t *q, uint32_t len, uint32_t off) {
  if (off >= len) return nullptr;
  return std::memchr(q + off, 0, len - off) ? reinterpret_cast<const char *>(q + off) : nullptr;
}

// "folder/name" into out (size n), without a second slash after a
// folder that ends in one (the root): the characters written, as snprintf.
inline int join_path(char *out, size_t n, const char *folder, const char *name) {
  const size_t fl = std::strlen(folder);
  return std::snprintf(out, n, "%s%s%s", folder, fl && folder[fl - 1] == '/' ? "" : "/", name);
}

// True when the registered checks allow op on path (made canonical).
bool access_allowed(const char *path, uint32_t op);
bool access_locked();
bool privileged();

// The retry cache: the cached response for an identical request (null
// when the request differs), storing a new pair, and emptying it.
const uint8_t *retry_lookup(const void *req, uint32_t len, uint32_t *rsp_len);
void retry_store(const void *req, uint32_t len, const void *rsp, uint32_t rsp_len);
void retry_clear();

// Registration of command 89's table, and its start-up.
void legacy_init();

}  // namespace fs_diag
