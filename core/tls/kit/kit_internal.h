// Private parts of the kit folder shared by its files.
#pragma once

#include <cstddef>

namespace kit {

// The kit library's random source: the platform's random-byte service, in
// pieces of at most what one call may draw. 0, or -1.
int rng(void *, unsigned char *out, size_t len);

}  // namespace kit

#include "tls_reframe.h"

namespace kit {

using InputBuffer = tls_reframe::InputBuffer;

}  // namespace kit
