// The record checks every module-service dispatcher opens with.
#include <cstring>

#include "ymra_rm.h"

namespace {

size_t size_of(const void *record) {
  uint16_t n = 0;
  std::memcpy(&n, record, sizeof n);
  return n;
}

}  // namespace

extern "C" int32_t ymra_rm_check_records(const void *request, size_t request_bytes, const void *response,
                                         size_t response_bytes) {
  if (!request || !response) return YMRA_RM_MISSING_RECORD;
  if (size_of(request) < request_bytes || size_of(response) < response_bytes) return YMRA_RM_BAD_RECORD;
  return YMRA_RM_OK;
}
