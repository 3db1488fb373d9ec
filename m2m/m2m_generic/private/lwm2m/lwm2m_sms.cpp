// The SMS binding's pure routines (lwm2m_sms.h): coding scheme, header
// size, address text, user data and the payload key.
#include "lwm2m_sms.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>

#include "lwm2m_digest.h"
#include "sms_codec.h"
#include "lwm2m_port.h"

namespace {

constexpr uint32_t kIdentityValueBytes = 32;
constexpr uint32_t kDigestInputBytes = LWM2M_SMS_KEY_CONSTANT_BYTES + kIdentityValueBytes + LWM2M_SMS_KEY_DATA_BYTES;
constexpr uint32_t kDigitGroup = 6;

uint8_t g_update_flag;

void *zalloc(uint32_t n) {
  void *p = Lwm2mCore_GetPort()->alloc(n);
  if (p) std::memset(p, 0, n);
  return p;
}

bool is_service_char(char c) { return c == '*' || c == '#'; }

void wipe_free(void *p, uint32_t n) {
  if (!p) return;
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
  Lwm2mCore_GetPort()->release(p);
}

}  // namespace

extern "C" {

Lwm2mSmsCodingScheme Lwm2mSms_DecodeDataCodingScheme(uint8_t dcs, uint8_t extended) {
  Lwm2mSmsCodingScheme r{0, LWM2M_SMS_ALPHABET_7BIT, 2, dcs};
  const uint8_t group = dcs >> 4;
  if ((dcs & 0xC0) == 0x00 || (dcs & 0xC0) == 0x80) {
    static constexpr uint8_t kAlphabet[4] = {LWM2M_SMS_ALPHABET_7BIT, LWM2M_SMS_ALPHABET_8BIT, LWM2M_SMS_ALPHABET_UCS2,
                                             LWM2M_SMS_ALPHABET_RESERVED};
    r.compressed = (dcs >> 5) & 1;
    r.alphabet = kAlphabet[(dcs >> 2) & 3];
    r.messageClass = dcs & 0x10 ? dcs & 3 : LWM2M_SMS_NO_CLASS;
    if (dcs == 0x0C) r = {0, LWM2M_SMS_ALPHABET_8BIT, LWM2M_SMS_NO_CLASS, dcs};
  } else if (group == 15) {
    r = {0, uint8_t(dcs & 0x04 ? LWM2M_SMS_ALPHABET_8BIT : LWM2M_SMS_ALPHABET_7BIT), uint8_t(dcs & 3), dcs};
  } else if (extended && (group == 12 || group == 13)) {
    r = {0, LWM2M_SMS_ALPHABET_7BIT, LWM2M_SMS_NO_CLASS, dcs};
  } else if (extended && group == 14) {
    r = {0, LWM2M_SMS_ALPHABET_UCS2, LWM2M_SMS_NO_CLASS, dcs};
  }
  return r;
}

uint8_t Lwm2mSms_UserDataHeaderLength(const uint8_t *header, uint32_t available) {
  if (!header || available == 0) return 0;
  const uint32_t length = header[0];
  uint32_t total = 0;
  // Each element is {id, length, data}; its length octet sits at 1 + total + 1.
  while (total < length) {
    const uint32_t at = 1 + total + 1;
    if (at >= available) {
      total = length + 1;  // cut short: more than the header claims
      break;
    }
    total += uint32_t(header[at]) + 2;
  }
  return uint8_t(total);
}

int32_t Lwm2mUtil_IsServiceString(const char *text, uint8_t strict) {
  if (!text || !is_service_char(text[0])) return 0;
  uint32_t n = 0;
  size_t len = 0;
  for (; text[len]; len++)
    if (is_service_char(text[len])) n++;
  if (n < 2) return 0;
  return !strict || text[len - 1] == '#' ? 1 : 0;
}

int32_t Lwm2mSms_DecodeSemiOctets(char *out, uint32_t cap, const uint8_t *octets, uint32_t count) {
  if (!out || cap == 0) return -1;
  out[0] = 0;
  uint32_t digits = 0;
  for (uint32_t i = 0; octets && i < count; i++) {
    if ((octets[i] & 0x0F) == 0x0F) break;
    digits++;
    if ((octets[i] >> 4) == 0x0F) break;
    digits++;
  }
  if (digits + 1 > cap) return -1;
  return DigitsToText(out, octets, count);
}

int8_t Lwm2mSms_DecodeAddress(char *out, uint32_t cap, const uint8_t *address, uint32_t addressBytes) {
  if (!out || cap == 0) return 0;
  out[0] = 0;
  if (!address || addressBytes < 1) return 0;
  const uint32_t count = address[0];
  if (count < LWM2M_SMS_ADDRESS_OCTETS_MIN || count > LWM2M_SMS_ADDRESS_OCTETS_MAX || count + 1 > addressBytes)
    return 0;
  char text[LWM2M_SMS_SENDER_TEXT_MAX + 2] = {};
  if (Lwm2mSms_DecodeSemiOctets(text, LWM2M_SMS_ADDRESS_TEXT_MAX + 1, address + 2, count - 1) < 0) return 0;
  const uint8_t type = address[1];
  if (type != 0xFF && (type & 0x10)) {
    if (!Lwm2mUtil_IsServiceString(text, 0)) {
      const size_t n = std::strlen(text);
      if (n + 1 > LWM2M_SMS_SENDER_TEXT_MAX) return 0;
      std::memmove(text + 1, text, n + 1);
      text[0] = '+';
    } else if (Lwm2mSms_InsertServicePlus(text, LWM2M_SMS_SENDER_TEXT_MAX + 1) != 0) {
      return 0;
    }
  }
  const size_t n = std::strlen(text);
  if (n + 1 > cap) return 0;
  std::memcpy(out, text, n + 1);
  return int8_t(n);
}

int32_t Lwm2mSms_InsertServicePlus(char *text, uint32_t cap) {
  if (!text) return -1;
  const size_t len = std::strlen(text);
  size_t at = len;
  uint32_t seen = 0;
  for (size_t i = 0; i + 1 < len; i++) {
    const char next = text[i + 1];
    if (is_service_char(text[i]) && ((next >= '0' && next <= '9') || next == '+') && ++seen == 2) {
      at = i + 1;
      break;
    }
  }
  if (text[at] == '+') return 0;
  if (len + 2 > cap) return -1;
  std::memmove(text + at + 1, text + at, len - at + 1);
  text[at] = '+';
  return 0;
}

uint8_t Lwm2mSms_UnpackUserData(uint8_t *out, uint32_t cap, const uint8_t *data, uint32_t available, uint32_t udl,
                                uint32_t h, uint8_t alphabet) {
  if (!out || !data) return 0;
  uint32_t n = 0;
  switch (alphabet) {
    case LWM2M_SMS_ALPHABET_7BIT: {
      // The header's septets (with its fill bits) are unpacked and dropped.
      const uint32_t s = (8 * h + 6) / 7;
      uint8_t septets[256];
      const uint32_t got = sms_ud_unpack_7bit(data, available, septets, udl < sizeof septets ? udl : sizeof septets);
      n = got > s ? got - s : 0;
      if (n > cap) n = cap;
      if (n) std::memcpy(out, septets + s, n);
      break;
    }
    case LWM2M_SMS_ALPHABET_8BIT:
    case LWM2M_SMS_ALPHABET_UCS2: {
      const uint32_t total = alphabet == LWM2M_SMS_ALPHABET_UCS2 ? 2 * udl : udl;
      uint32_t want = total > h ? total - h : 0;
      const uint32_t have = available > h ? available - h : 0;
      if (want > have) want = have;
      if (want > cap) want = cap;
      if (want) std::memcpy(out, data + h, want);
      n = want;
      break;
    }
    default: return uint8_t(udl);
  }
  return uint8_t(n);
}

int32_t readDigitGroup(const char *text, uint32_t offset) {
  if (!text) return -1;
  int32_t v = 0;
  for (uint32_t i = 0; i < kDigitGroup; i++) {
    const char c = text[offset + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int32_t readSwappedDigitGroup(const char *text, uint32_t offset) {
  if (!text) return -1;
  char g[kDigitGroup + 1] = {};
  for (uint32_t i = 0; i < kDigitGroup; i++) {
    if (!text[offset + i]) return -1;
    g[i] = text[offset + i];
  }
  const char t = g[1];
  g[1] = g[4];
  g[4] = t;
  return readDigitGroup(g, 0);
}

int32_t Lwm2mSms_IdentityValue(const char *identity, uint8_t out[32]) {
  if (!identity || !out || std::strlen(identity) != LWM2M_SMS_IDENTITY_CHARS) return 0;
  // Eight 32-bit numbers (little-endian) from the identity's six-digit
  // groups at four offsets, each read straight and swapped.
  static constexpr uint32_t kOffsets[4] = {0, 3, 6, 9};
  uint32_t k = 0;
  for (uint32_t off : kOffsets) {
    for (int swapped = 0; swapped < 2; swapped++) {
      const int32_t v = swapped ? readSwappedDigitGroup(identity, off) : readDigitGroup(identity, off);
      if (v < 0) return 0;
      for (int b = 0; b < 4; b++) out[k++] = uint8_t(uint32_t(v) >> (8 * b));
    }
  }
  return 1;
}

uint8_t *Lwm2mSms_DeriveKey(const char *identity, const uint8_t *constant, const uint8_t *keyData, uint8_t hex) {
  const uint32_t resultBytes = hex ? 2 * LWM2M_SMS_KEY_BYTES + 1 : LWM2M_SMS_KEY_BYTES;
  auto *value = static_cast<uint8_t *>(zalloc(kIdentityValueBytes));
  auto *input = static_cast<uint8_t *>(zalloc(kDigestInputBytes));
  auto *sha = static_cast<uint8_t *>(zalloc(32));
  auto *md5 = static_cast<uint8_t *>(zalloc(16));
  auto *result = static_cast<uint8_t *>(zalloc(resultBytes));
  bool ok = value && input && sha && md5 && result && identity && constant && keyData &&
            Lwm2mSms_IdentityValue(identity, value) == 1;
  if (ok) {
    std::memcpy(input, constant, LWM2M_SMS_KEY_CONSTANT_BYTES);
    std::memcpy(input + LWM2M_SMS_KEY_CONSTANT_BYTES, value, kIdentityValueBytes);
    std::memcpy(input + LWM2M_SMS_KEY_CONSTANT_BYTES + kIdentityValueBytes, keyData, LWM2M_SMS_KEY_DATA_BYTES);
    ok = mbedtls_sha256_ret(input, kDigestInputBytes, sha, 0) == 0 && mbedtls_md5_ret(sha, 32, md5) == 0;
  }
  if (ok && hex) {
    for (uint32_t i = 0; i < LWM2M_SMS_KEY_BYTES; i++)
      std::snprintf(reinterpret_cast<char *>(result) + 2 * i, 3, "%02x", md5[i]);
  } else if (ok) {
    std::memcpy(result, md5, LWM2M_SMS_KEY_BYTES);
  }
  wipe_free(value, kIdentityValueBytes);
  wipe_free(input, kDigestInputBytes);
  wipe_free(sha, 32);
  wipe_free(md5, 16);
  if (!ok) {
    wipe_free(result, resultBytes);
    return nullptr;
  }
  return result;
}

uint8_t Lwm2mSms_GetUpdateFlag(void) { return g_update_flag; }
void ymra_fota_sms_update_flag_set(uint8_t value) { g_update_flag = value; }

}  // extern "C"
