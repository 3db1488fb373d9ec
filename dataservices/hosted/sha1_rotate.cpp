// The word rotations of the SHA-1 rounds (FIPS 180): B by 30 and A by 5.
#include <bit>

#include "hosted.h"

extern "C" uint32_t sha1_rol30(uint32_t w) { return std::rotl(w, 30); }
extern "C" uint32_t sha1_rol5(uint32_t w) { return std::rotl(w, 5); }
