// Helpers the two halves of the XML reader share.
#pragma once

#include <cstdint>
#include <cstring>

#include "ymra_os.h"

// White space is the space and the characters 9 to 13.
inline bool xml_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
inline bool xml_all_space(const char *s, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (!xml_is_space(s[i])) return false;
  return true;
}
// n bytes and a NUL into dst (room n + 1, null: nothing); answers dst.
inline char *xml_copy_into(void *dst, const char *s, uint32_t n) {
  auto *c = static_cast<char *>(dst);
  if (!c) return nullptr;
  if (n) std::memcpy(c, s, n);
  c[n] = 0;
  return c;
}
// A NUL-terminated copy of n bytes from the module-API pool, null without memory.
inline char *xml_copy(const char *s, uint32_t n) { return xml_copy_into(ymra_os_malloc(n + 1), s, n); }
// The five predefined entities of n bytes decoded into out (room n + 1:
// decoding never lengthens); any other "&" stays. Answers the length.
uint32_t xml_decode_into(char *out, const char *s, uint32_t n);
// A pool copy with the entities decoded, null without memory.
char *xml_decode_entities(const char *s, uint32_t n);
