// Private plumbing shared by the files of the messaging framework.
#pragma once

#include <cstdint>
#include <new>

#include "bxp_client.h"
#include "memheap.h"
#include "zelt.h"

namespace bxp {

constexpr uint64_t kCounterTicksPerMs = hw::kCounterTicksPerMs;

using Lock = zelt_pimutex_guard;

template <typename T>
T *make() {
  void *p = zelt_calloc(1, sizeof(T));
  return p ? new (p) T{} : nullptr;
}
template <typename T>
void destroy(T *p) {
  if (!p) return;
  p->~T();
  zelt_free(p);
}

inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The first three words of a 16-byte address, for the event log.
inline void addr_words(const uint8_t *a, uint32_t w[3]) {
  for (int i = 0; i < 3; i++) w[i] = le32(a + 4 * i);
}

}  // namespace bxp

struct bxp_csi_xport_struct;
// True when addr is a connected client of the service on this transport.
bool bxp_csi_client_known(bxp_csi_xport_struct *xp, const void *addr);
