// What the network request families share: the installed calls, the
// caller's kind, and the checked copies they make.
#ifndef PLIX_NET_INTERNAL_H
#define PLIX_NET_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "plix.h"
#include "plix_net.h"

namespace plix_net {

// The installed table, or null before the composition root set it.
const plix_net_calls *calls();
// Whether the calling thread belongs to an application module.
bool from_module();

template <typename T>
T *ptr(uintptr_t w) {
  return reinterpret_cast<T *>(w);
}
inline bool copy_in(void *k, size_t n, uintptr_t user) {
  return n == 0 || (user && zelt_copy_from_user(k, n, ptr<const void>(user), n) == 0);
}
// An absent destination (0) takes nothing and is no failure.
inline bool copy_out(uintptr_t user, const void *k, size_t n) {
  return n == 0 || !user || zelt_copy_to_user(ptr<void>(user), n, k, n) == 0;
}
// A zero-terminated text of at most `max` bytes (terminator included).
bool copy_text_in(char *out, uintptr_t user, size_t max);

int32_t socket_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                        uintptr_t a3, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
int32_t interface_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                           uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
int32_t dns_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

int32_t ssl_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t,
                     uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

}  // namespace plix_net

#endif  // PLIX_NET_INTERNAL_H
