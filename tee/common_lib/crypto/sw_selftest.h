/*
 * Inside Farrow's crypto self-tests: the known-answer data
 * (sw_selftest_data.cpp) and the individual tests (sw_selftest.cpp).
 */
#ifndef FARROW_SW_SELFTEST_H
#define FARROW_SW_SELFTEST_H

#include "sw_internal.h"

namespace kat {
extern const uint8_t kHmacSha1Key[16], kHmacSha1Msg[128], kHmacSha1Mac[20];
extern const uint8_t kHmacSha512Key[20], kHmacSha512Msg[128], kHmacSha512Mac[64];
extern const uint8_t kAesKey[32], kAesNonce[7], kAesAad[32], kAesPlain[32], kAesCipher[32], kAesTag[4];
extern const uint8_t kTdesKey[24], kTdesPlain[8], kTdesCipher[8];
extern const uint8_t kEcdhPeerX[48], kEcdhPeerY[48], kEcdhPrivate[48], kEcdhSecret[48];
extern const char kRsaN[], kRsaE[], kRsaD[], kRsaP[], kRsaQ[], kRsaDp[], kRsaDq[], kRsaQinv[];
extern const uint8_t kRsaDigest[32], kRsaSignature[256];
}  // namespace kat

/* 0 on success, non-zero on failure. */
FARROW_HIDDEN uint32_t selftest_hmac(void);
FARROW_HIDDEN uint32_t selftest_aes(void);
FARROW_HIDDEN uint32_t selftest_tdes(void);
FARROW_HIDDEN uint32_t selftest_ecdh(void);
FARROW_HIDDEN uint32_t selftest_ecdsa(void);
FARROW_HIDDEN uint32_t selftest_rsa(void);

#endif
