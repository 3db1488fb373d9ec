// Private parts of the firmware update's service, shared by its sources.
#pragma once

#include <cstdint>

#include "fota_api.h"
#include "ymra_trace.h"

#define FOTA_LOG_ERROR(...) ymra_trace_log(__FILE__, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define FOTA_LOG_INFO(...) ymra_trace_log(__FILE__, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

namespace fota_internal {

// Handle check and busy refusal of every operation but init and the
// check: the result code set (18 or 22, else 0). True when the operation
// may go on.
bool begin(YMRA_FOTA_HANDLE *h, bool refuse_busy = true);
// The operation's end: result 1 for success, else `code`. Returns 1 or 0.
int32_t finish(YMRA_FOTA_HANDLE *h, bool ok, uint8_t code);
// The shared context, null before the first init.
YMRA_FOTA_CONTEXT *context();
// Sets the shared last result (and reports a failure).
void set_result(uint8_t code);

// The report sink of the AT-driven check: an AT handle and instance, and
// the verbosity limit; cleared with a null handle.
void report_sink_set(ymra_atp_handle_t atp, uint8_t instance, bool on);
void report_verbosity_set(uint16_t verbose);

// Reads the package's 480-byte header and entry i (256 bytes): 1 or 0.
constexpr uint32_t kHeaderBytes = 480, kEntryBytes = 256;
bool read_header(uint8_t *out);
bool read_entry(uint16_t i, uint8_t *out);

inline uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace fota_internal
