// ELF (PJW) hash of a start-up name: printed as the task or function hash
// in start-up messages, and the bucket key of the event registry.
#pragma once

#include <cstdint>

constexpr uint32_t rcinit_elf_hash(const char *s) {
  uint32_t h = 0;
  for (; s && *s; ++s) {
    h = (h << 4) + static_cast<uint8_t>(*s);
    uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}
