// Request buffers of the crypto client (ymra_crypto_alloc_request) and the
// secure scripts built on them (tee_cmd.h).
//
// One heap block per request: a hidden prefix (the response size, and in
// the byte before the aligned start the distance back to the block), then
// at the 32-byte aligned start the two words {command id, payload size},
// the payload, and at the first 32-byte boundary at or after the payload's
// end the response block. The block is wiped when freed: requests carry
// items and key material.
#include "tee_cmd.h"

#include <cstdlib>
#include <cstring>

#include "ymra_crypto.h"
#include "ymra_trace.h"

namespace {

constexpr uint32_t kScriptCmd = YMRA_SECURE_MS_ID, kAlign = 32, kHeader = 8, kPrefix = 8, kRspHeader = 16;

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

uint8_t *head_of(uint8_t *payload) { return payload - kHeader; }
uint32_t rsp_size_of(const uint8_t *head) { return rd32(head - kPrefix); }

}  // namespace

extern "C" {

uint32_t tee_buf_response_offset(uint32_t len) { return (len + 39u) & ~31u; }

uint8_t *ymra_crypto_alloc_request(uint32_t cmd, uint32_t size, uint32_t rsp_size) {
  if (size > YMRA_CRYPTO_MAX_REQUEST - kHeader || rsp_size < 12 || rsp_size > YMRA_CRYPTO_MAX_REQUEST) return nullptr;
  const size_t total = tee_buf_response_offset(size) + rsp_size;
  auto *raw = static_cast<uint8_t *>(std::calloc(1, kPrefix + total + kAlign));
  if (!raw) return nullptr;
  uint8_t *start = raw + kPrefix + kAlign - (reinterpret_cast<uintptr_t>(raw + kPrefix) % kAlign);
  start[-1] = static_cast<uint8_t>(start - raw);
  wr32(start - kPrefix, rsp_size);
  wr32(start, cmd);
  wr32(start + 4, size);
  return start + kHeader;
}

uint8_t *ymra_crypto_request_response(uint8_t *payload) {
  return payload ? head_of(payload) + tee_buf_response_offset(rd32(head_of(payload) + 4)) : nullptr;
}

int32_t ymra_crypto_request_send(uint8_t *payload) {
  if (!payload) return YMRA_CRYPTO_E_ARGS;
  uint8_t *head = head_of(payload);
  return ymra_crypto_tz_send(head, rd32(head + 4) + kHeader, ymra_crypto_request_response(payload),
                             rsp_size_of(head));
}

void ymra_crypto_free_request(uint8_t *payload) {
  if (!payload) return;
  uint8_t *start = head_of(payload);
  const size_t total = tee_buf_response_offset(rd32(start + 4)) + rsp_size_of(start);
  uint8_t *raw = start - start[-1];
  std::memset(start, 0, total);
  std::free(raw);
}

uint8_t *tee_buf_alloc(uint32_t len, uint32_t capacity) {
  if (capacity > YMRA_CRYPTO_MAX_REQUEST - kRspHeader) return nullptr;
  uint8_t *p = ymra_crypto_alloc_request(kScriptCmd, len, capacity + kRspHeader);
  if (p) wr32(ymra_crypto_request_response(p) + 12, capacity);
  return p;
}

void tee_buf_free(uint8_t *payload) { ymra_crypto_free_request(payload); }

int32_t tee_send(uint8_t *payload, uint8_t *out, int32_t *result) {
  if (!payload) {
    if (result) *result = -1;
    return 0;
  }
  uint8_t *rsp = ymra_crypto_request_response(payload);
  const uint32_t capacity = rd32(rsp + 12);
  int32_t status = 0;
  const bool sent = ymra_crypto_request_send(payload) == 0;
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
