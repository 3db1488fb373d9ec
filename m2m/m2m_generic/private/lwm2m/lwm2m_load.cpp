// Signed loads of integer resource values at any address.
#include "lwm2m_load.h"

#include <cstring>

extern "C" int32_t lwm2m_load_int8(const void *value) {
  int8_t v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

extern "C" int32_t lwm2m_load_int16(const void *value) {
  int16_t v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

extern "C" int32_t lwm2m_load_int32(const void *value) {
  int32_t v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

extern "C" int64_t lwm2m_load_int64(const void *value) {
  uint32_t words[2];
  std::memcpy(words, value, sizeof words);
  return static_cast<int64_t>(static_cast<uint64_t>(words[1]) << 32 | words[0]);
}
