// Secure scripts from one combined request/response buffer (tee_cmd.h).
#include "tee_cmd.h"

#include <cstdlib>
#include <cstring>

#include "ymra_crypto.h"
#include "ymra_trace.h"

namespace {

constexpr uint32_t kScriptCmd = 72, kAlign = 32, kHeader = 8, kRspHeader = 16;

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

extern "C" {

uint32_t tee_buf_response_offset(uint32_t len) { return (len + 39u) & ~31u; }

uint8_t *tee_buf_alloc(uint32_t len, uint32_t capacity) {
  if (len > YMRA_CRYPTO_MAX_REQUEST || capacity > YMRA_CRYPTO_MAX_REQUEST) return nullptr;
  const size_t total = tee_buf_response_offset(len) + kRspHeader + capacity;
  auto *raw = static_cast<uint8_t *>(std::calloc(1, total + kAlign));
  if (!raw) return nullptr;
  // The start is aligned; the byte before it holds the distance back to the
  // heap block (1..32).
  uint8_t *start = raw + kAlign - (reinterpret_cast<uintptr_t>(raw) % kAlign);
  start[-1] = static_cast<uint8_t>(start - raw);
  wr32(start + 4, len);
  wr32(start + tee_buf_response_offset(len) + 12, capacity);
  return start + kHeader;
}

void tee_buf_free(uint8_t *payload) {
  if (!payload) return;
  uint8_t *start = payload - kHeader;
  const uint32_t len = rd32(start + 4), r = tee_buf_response_offset(len);
  const size_t total = r + kRspHeader + rd32(start + r + 12);
  uint8_t *raw = start - start[-1];
  std::memset(start, 0, total);  // scripts carry items and key material
  std::free(raw);
}

int32_t tee_send(uint8_t *payload, uint8_t *out, int32_t *result) {
  if (!payload) {
    if (result) *result = -1;
    return 0;
  }
  uint8_t *head = payload - kHeader;
  const uint32_t len = rd32(head + 4), r = tee_buf_response_offset(len);
  uint8_t *rsp = head + r;
  const uint32_t capacity = rd32(rsp + 12);
  wr32(head, kScriptCmd);
  int32_t status = 0;
  const bool sent = ymra_crypto_tz_send(head, len + kHeader, rsp, capacity + kRspHeader) == 0;
  if (!sent)
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "tee_send");
  else
    status = static_cast<int8_t>(rsp[4]);
  const auto script = static_cast<int32_t>(rd32(rsp + 8));
  if (status == 1 && out) {
    const uint32_t n = rd32(rsp + 12);
    std::memcpy(out, rsp + kRspHeader, n < capacity ? n : capacity);
  }
  // An unsent script has no result of its own: -1, never the 0 of success.
  if (result) *result = sent ? script : -1;
  if (status != 1 || script != 0) YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "script %d", (int)script);
  tee_buf_free(payload);
  return status;
}

}  // extern "C"
