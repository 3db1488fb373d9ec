/*
 * Text forms of the GP property values: UUIDs, identities and binary
 * blocks (Base64). Formats are fixed by what clients of the properties
 * read: upper-case hexadecimal fields without leading zeros.
 */
#include <stdio.h>

#include "farrow_internal.h"

namespace {

// Longest text: 8+4+4+4+12 hex digits, 4 hyphens and the terminator.
constexpr size_t kUuidTextBytes = 37;
// Adds up to 10 decimal digits of login and the 3 characters of " : " to the UUID's 37.
constexpr size_t kIdentityTextBytes = 50;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// prefix_format only selects the form with the login; its text is not used. The result is
// snprintf's count, without the terminator. A byte 0x0A prints as "A", so the length varies with
// the value.
int format_uuid(char *out, size_t size, const char *prefix_format, uint32_t login, const TEE_UUID *u) {
  const uint8_t *c = u->clockSeqAndNode;
  if (prefix_format)
    return snprintf(out, size, "%u : %X-%X-%X-%X%X-%X%X%X%X%X%X", (unsigned)login, (unsigned)u->timeLow,
                    (unsigned)u->timeMid, (unsigned)u->timeHiAndVersion, c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                    c[7]);
  return snprintf(out, size, "%X-%X-%X-%X%X-%X%X%X%X%X%X", (unsigned)u->timeLow, (unsigned)u->timeMid,
                  (unsigned)u->timeHiAndVersion, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

}  // namespace

uint32_t GPUtils_uuidToString(const TEE_UUID *uuid, char *buffer, size_t size) {
  // Room is checked for the longest text, even if this UUID's would be shorter; null arguments get
  // the same code.
  if (!uuid || !buffer || size < kUuidTextBytes) return TEE_ERROR_SHORT_BUFFER;
  format_uuid(buffer, size, nullptr, 0, uuid);
  return TEE_SUCCESS;
}

uint32_t GPUtils_identityToString(const TEE_Identity *identity, GPTextBuf *out) {
  if (!identity || !out || !out->buffer || out->size < kIdentityTextBytes) return TEE_ERROR_SHORT_BUFFER;
  const int n = format_uuid(out->buffer, kIdentityTextBytes, "%u : ", identity->login, &identity->uuid);
  // size comes in as the buffer's capacity and goes out as the text length, terminator excluded.
  out->size = n < 0 ? 0 : (size_t)n < kIdentityTextBytes ? (size_t)n : kIdentityTextBytes - 1;
  return TEE_SUCCESS;
}

uint32_t GPUtils_byteStringToBase64Encode(const GPByteString *in, GPTextBuf *out) {
  // Null bytes are accepted with length 0, which gives an empty string.
  if (!in || !out || !out->buffer || (!in->bytes && in->length)) return TEE_ERROR_SHORT_BUFFER;
  // Four characters for each started group of three bytes: 4 bytes give 8.
  const size_t chars = 4 * ((in->length + 2) / 3);
  if (out->size < chars + 1) return TEE_ERROR_SHORT_BUFFER;
  size_t o = 0;
  for (size_t i = 0; i < in->length; i += 3) {
    const size_t left = in->length - i;
    // Missing bytes count as zero bits: a lone 0x4D gives 0x4D0000, indexes 19 and 16, hence
    // "TQ==".
    const uint32_t v = (uint32_t)in->bytes[i] << 16 | (left > 1 ? (uint32_t)in->bytes[i + 1] << 8 : 0) |
                       (left > 2 ? in->bytes[i + 2] : 0);
    const char group[4] = {kBase64[v >> 18 & 63], kBase64[v >> 12 & 63], left > 1 ? kBase64[v >> 6 & 63] : '=',
                           left > 2 ? kBase64[v & 63] : '='};
    for (char ch : group) {
      vesk_log(VESK_LOG_TRACE, "[%s] out_str[%c]", "GPUtils_byteStringToBase64Encode", ch);
      out->buffer[o++] = ch;
    }
  }
  out->buffer[o] = 0;
  out->size = o;
  return TEE_SUCCESS;
}
