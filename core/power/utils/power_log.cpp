// Buffers for logs created without one (power_log.h).
#include "power_log.h"

#include "memheap.h"

extern "C" int power_log_give_buffer(ULogHandle h, uint32_t bytes) {
  if (!h || ulog_buffer_attached(h, ULOG_BUFFER_DATA)) return 0;
  const uint32_t size = ULogCore_RoundBufferSize(bytes);
  void *ring = zelt_malloc(size);
  if (!ring || ULogCore_AssignBuffer(h, ULOG_BUFFER_DATA, ring, size) != 0) {
    zelt_free(ring);
    return -1;
  }
  ULogCore_EnableLog(h);
  return 1;
}
