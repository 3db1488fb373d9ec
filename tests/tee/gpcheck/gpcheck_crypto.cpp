/*
 * gpcheck's crypto commands (ids 1-39): GP operations, transient objects
 * and big integers.
 *
 *   1 echo: p0 memref in -> p1 memref out the same bytes (the transport)
 */
#include <string.h>

#include "gpcheck.h"

namespace {

enum : uint32_t { kEcho = 1 };

uint32_t types(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) { return TEE_PARAM_TYPES(a, b, c, d); }

TEE_Result echo(uint32_t t, TEE_Param p[4]) {
  if (t != types(TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_MEMREF_OUTPUT)) return TEE_ERROR_BAD_PARAMETERS;
  if (p[1].memref.size < p[0].memref.size) {
    p[1].memref.size = p[0].memref.size;
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(p[1].memref.buffer, p[0].memref.buffer, p[0].memref.size);
  p[1].memref.size = p[0].memref.size;
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

TEE_Result gpcheck_crypto(uint32_t command, uint32_t t, TEE_Param p[4]) {
  switch (command) {
    case kEcho: return echo(t, p);
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}

void gpcheck_crypto_close(void) {}

}  // extern "C"
