// The client core's SHA-256 (lwm2m_digest.h), over the kernel's.
#include "lwm2m_digest.h"

#include <cstring>

#include "lwm2m_internal.h"
#include "ymra_trace.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_digest";

void assertion(const char *condition, uint32_t line) {
  ymra_trace_log(kLwm2mSrc, line, TC_LWM2M, 1, "*** assertion failed: %s", condition);
}

}  // namespace

extern "C" {

void Lwm2mDigest_Init(dtls_sha256_ctx *context) {
  if (!context) return assertion("context != (dtls_sha256_ctx*)0", __LINE__);
  sha256_init(context);
}

void Lwm2mDigest_Update(dtls_sha256_ctx *context, const void *data, size_t length) {
  if (length == 0) return;
  if (!context || !data) return assertion("context != (dtls_sha256_ctx*)0 && data != (sha2_byte*)0", __LINE__);
  sha256_update(context, data, length);
}

int32_t Lwm2mDigest_Feed(dtls_sha256_ctx *context, const void *data, size_t length) {
  if (!context || (!data && length)) return -1;
  sha256_update(context, data, length);
  return 0;
}

void Lwm2mDigest_Final(uint8_t digest[32], dtls_sha256_ctx *context) {
  if (!context) return assertion("context != (dtls_sha256_ctx*)0", __LINE__);
  sha256_final(digest, context);
}

void Lwm2mDigest_End(dtls_sha256_ctx *context, char *text) {
  if (!context) return assertion("context != (dtls_sha256_ctx*)0", __LINE__);
  uint8_t digest[32];
  sha256_final(digest, context);  // clears the context either way
  if (text) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
      text[2 * i] = kDigits[digest[i] >> 4];
      text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    text[64] = 0;
  }
  volatile uint8_t *v = digest;
  for (size_t i = 0; i < sizeof digest; i++) v[i] = 0;
}

void Lwm2mDigest_Data(const void *data, size_t length, char *text) {
  dtls_sha256_ctx c;
  Lwm2mDigest_Init(&c);
  Lwm2mDigest_Update(&c, data, length);
  Lwm2mDigest_End(&c, text);
}

dtls_sha256_ctx *Lwm2mDigest_Create(void) {
  auto *context = lwm2m::alloc_record<dtls_sha256_ctx>();
  if (context) Lwm2mDigest_Init(context);
  return context;
}

void Lwm2mDigest_FinishHex(dtls_sha256_ctx *context, char *output, size_t outputSize) {
  if (!context) return;
  Lwm2mDigest_End(context, output && outputSize == LWM2M_DIGEST_TEXT_BYTES ? output : nullptr);
  lwm2m::release(context);
}

char DigitToChar(uint8_t value) {
  static const char kSpecial[] = "*#P@^";
  if (value <= 9) return static_cast<char>('0' + value);
  return value <= 14 ? kSpecial[value - 10] : '?';
}

uint8_t DigitsToText(char *text, const uint8_t *octets, uint32_t count) {
  if (!text) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; octets && i < count; i++) {
    const uint8_t halves[2] = {uint8_t(octets[i] & 15), uint8_t(octets[i] >> 4)};
    bool filler = false;
    for (uint8_t h : halves) {
      if (h == 15) {
        filler = true;
        break;
      }
      text[n++] = DigitToChar(h);
    }
    if (filler) break;
  }
  text[n] = 0;
  return static_cast<uint8_t>(n);
}

uint32_t MaxU32(uint32_t a, uint32_t b) { return a > b ? a : b; }

}  // extern "C"
