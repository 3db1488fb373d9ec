// Shared helpers of the arbiter and the bus configuration (private).
#pragma once

#include <cstdint>
#include <type_traits>

#include "DALProp.h"

namespace icb {

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// A property of "/core/buses/icb/arb": a word, or the address of a board
// structure; false when absent.
template <typename T>
bool property(const DALSYSPropertyHandle &h, const char *name, T *out) {
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&h, name, 0, &v) != 0) return false;
  if constexpr (std::is_pointer_v<T>) *out = reinterpret_cast<T>(v.value);
  else *out = static_cast<T>(v.value);
  return true;
}

}  // namespace icb
