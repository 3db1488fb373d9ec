/*
 * The trusted environment for application modules: object invocation
 * through module requests 0x1047A to 0x1047C, and the key-master service
 * of Morvane (class 121) reached with it.
 *
 *   0x1047A open     p0: address of an int32_t         -> 0, the module's client opener's handle id out
 *   0x1047B invoke   p0: handle id, p1: invoke record  -> 0 when sent; the operation's result in the record
 *   0x1047C release  p0: handle id                     -> 0, or 1 when not the module's
 *
 * An object reaches the module as a handle id (an output object); ids are
 * the module's own and no other module's are taken. Opening a class: op 0
 * of the client opener, counts 0x1001, the 4-byte class id in, the
 * service out.
 *
 * Every address in the records is a 32-bit field naming the module's own
 * memory (zm_addr32), and every buffer must lie inside the module.
 *
 * The key-master service keeps no key: keys come back as sealed key blobs
 * bound to the calling module (another module's blob, or the firmware's,
 * is refused), public keys are exported as DER SubjectPublicKeyInfo.
 * Parameter maps are CBOR maps with the integer labels below; the 4-byte
 * words are little-endian.
 */
#ifndef YMRA_TEE_API_H
#define YMRA_TEE_API_H

#include <stdint.h>

#include "zelt_module.h"

#define YMRA_TEE_OPEN 0x1047Au
#define YMRA_TEE_INVOKE 0x1047Bu
#define YMRA_TEE_RELEASE 0x1047Cu

#define YMRA_TEE_NO_OBJECT (-1)
#define YMRA_TEE_OP_RETAIN 0xFFFEu
#define YMRA_TEE_OP_RELEASE 0xFFFFu
/* counts: input buffers, output buffers, input objects, output objects. */
#define YMRA_TEE_COUNTS(bi, bo, oi, oo) \
  ((uint32_t)(bi) | (uint32_t)(bo) << 4 | (uint32_t)(oi) << 8 | (uint32_t)(oo) << 12)

/* One argument: a buffer {address, size (an output's capacity in, its
 * produced size out)} or an object {handle id (-1: none), 0}. Arguments in
 * the order input buffers, output buffers, input objects, output objects. */
typedef struct ymra_tee_arg {
  uint32_t a;
  uint32_t b;
} ymra_tee_arg;

/* The invoke record (20 bytes). */
typedef struct ymra_tee_invoke {
  uint32_t op;
  uint32_t counts;
  int32_t result;      /* out: the operation's result */
  uint32_t entry_size; /* sizeof(ymra_tee_arg), 8 */
  uint32_t args;       /* address of the argument array */
} ymra_tee_invoke;

/* ---- the key-master service, class 121 -------------------------------------------------- */
#define YMRA_KM_CLASS 121u
#define YMRA_KM_OPEN_OP 0u
#define YMRA_KM_OPEN_COUNTS 0x1001u

/* Service operations and their counts. */
#define YMRA_KM_GENERATE 0u         /* 0x0011: params; blob out */
#define YMRA_KM_IMPORT 1u           /* 0x0013: params, u32 format, key data; blob out */
#define YMRA_KM_EXPORT 2u           /* 0x0012: blob, u32 format (0 X.509); SubjectPublicKeyInfo out */
#define YMRA_KM_CHARACTERISTICS 3u  /* 0x0011: blob; CBOR map out (at least 395 bytes of room) */
#define YMRA_KM_BEGIN_SIGN 4u       /* 0x1003: u32 purpose (2 sign, 3 verify), blob, params; operation out */
#define YMRA_KM_BEGIN_CIPHER 5u     /* 0x1013: u32 purpose (0 encrypt, 1 decrypt), blob, params; {58: nonce}
                                       out; operation out */
/* Operation objects. */
#define YMRA_KM_UPDATE 0u        /* sign: 0x0012 data, params; u32 consumed out. cipher: 0x0022 data,
                                    params; output, u32 consumed out */
#define YMRA_KM_FINISH 1u        /* 0x0012: data, params; the final output out */
#define YMRA_KM_FINISH_VERIFY 2u /* 0x0013: data, params, signature; u32 verified flag out */

/* Key formats. */
#define YMRA_KM_FORMAT_X509 0u
#define YMRA_KM_FORMAT_PKCS8 1u
#define YMRA_KM_FORMAT_RAW 3u

/* Parameter labels. */
#define YMRA_KM_ALGORITHM 51u      /* 1 RSA, 3 EC, 32 AES, 128 HMAC */
#define YMRA_KM_KEY_SIZE 52u       /* bits */
#define YMRA_KM_PURPOSE 53u        /* 0 encrypt, 1 decrypt, 2 sign, 3 verify; repeatable */
#define YMRA_KM_DIGEST 54u         /* 0 none, 1 MD5, 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384, 6 SHA-512 */
#define YMRA_KM_PADDING 55u        /* 1 none, 2 OAEP, 3 PSS, 4 PKCS#1 encryption, 5 PKCS#1 signature, 64 PKCS#7 */
#define YMRA_KM_BLOCK_MODE 56u     /* 1 ECB, 2 CBC, 3 CTR, 32 GCM */
#define YMRA_KM_EC_CURVE 57u       /* 0 P-224, 1 P-256, 2 P-384, 3 P-521 */
#define YMRA_KM_NONCE 58u          /* bytes: the nonce or IV */
#define YMRA_KM_RSA_EXPONENT 59u
#define YMRA_KM_MAC_LENGTH 60u     /* bits: the key's minimum, or an operation's MAC or tag length */
#define YMRA_KM_APP_DATA 61u       /* bytes bound into the key: the same at every begin */
#define YMRA_KM_CALLER_NONCE 62u   /* true: an encryption may be given its nonce */

/* Results beside 0 (the service's own; 2: a malformed invocation). */
#define YMRA_KM_E_INCOMPATIBLE_PURPOSE (-3)
#define YMRA_KM_E_UNSUPPORTED_ALGORITHM (-4)
#define YMRA_KM_E_INSUFFICIENT_BUFFER (-29)
#define YMRA_KM_E_VERIFICATION_FAILED (-30)
#define YMRA_KM_E_INVALID_KEY_BLOB (-33)
#define YMRA_KM_E_INVALID_ARGUMENT (-38)
#define YMRA_KM_E_UNSUPPORTED_TAG (-40)
#define YMRA_KM_E_INVALID_NONCE (-52)
#define YMRA_KM_E_CALLER_NONCE_PROHIBITED (-55)

#endif
