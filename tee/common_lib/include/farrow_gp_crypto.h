/*
 * The GlobalPlatform crypto half of Farrow's GP API: transient objects of
 * the secret-key types and crypto operations (digests, HMAC, AES, DES and
 * triple-DES ciphers, AES-CCM and AES-GCM, ECDSA and ECDH) on the
 * library's software engine, and big integers.
 */
#ifndef FARROW_GP_CRYPTO_H
#define FARROW_GP_CRYPTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "farrow_gp.h"

#ifdef __cplusplus
extern "C" {
#endif


#define TEE_ALG_MD5 0x50000001u
#define TEE_ALG_SHA1 0x50000002u
#define TEE_ALG_SHA224 0x50000003u
#define TEE_ALG_SHA256 0x50000004u
#define TEE_ALG_SHA384 0x50000005u
#define TEE_ALG_SHA512 0x50000006u

#define TEE_MODE_ENCRYPT 0u
#define TEE_MODE_DECRYPT 1u
#define TEE_MODE_SIGN 2u
#define TEE_MODE_VERIFY 3u
#define TEE_MODE_MAC 4u
#define TEE_MODE_DIGEST 5u
#define TEE_MODE_DERIVE 6u

#define TEE_OPERATION_CIPHER 1u
#define TEE_OPERATION_MAC 3u
#define TEE_OPERATION_AE 4u
#define TEE_OPERATION_DIGEST 5u
#define TEE_OPERATION_ASYMMETRIC_CIPHER 6u
#define TEE_OPERATION_ASYMMETRIC_SIGNATURE 7u
#define TEE_OPERATION_KEY_DERIVATION 8u

#define TEE_OPERATION_STATE_INITIAL 0u
#define TEE_OPERATION_STATE_ACTIVE 1u

#define TEE_HANDLE_FLAG_INITIALIZED 0x00020000u
#define TEE_HANDLE_FLAG_KEY_SET 0x00040000u
#define TEE_HANDLE_FLAG_EXPECT_TWO_KEYS 0x00080000u

#define TEE_ALG_HMAC_MD5 0x30000001u
#define TEE_ALG_HMAC_SHA1 0x30000002u
#define TEE_ALG_HMAC_SHA224 0x30000003u
#define TEE_ALG_HMAC_SHA256 0x30000004u
#define TEE_ALG_HMAC_SHA384 0x30000005u
#define TEE_ALG_HMAC_SHA512 0x30000006u

#define TEE_ALG_AES_CBC_MAC_NOPAD 0x30000110u
#define TEE_ALG_AES_CBC_MAC_PKCS5 0x30000510u
#define TEE_ALG_AES_CMAC 0x30000610u
#define TEE_ALG_DES_CBC_MAC_NOPAD 0x30000111u
#define TEE_ALG_DES_CBC_MAC_PKCS5 0x30000511u
#define TEE_ALG_DES3_CBC_MAC_NOPAD 0x30000113u
#define TEE_ALG_DES3_CBC_MAC_PKCS5 0x30000513u

#define TEE_ALG_AES_ECB_NOPAD 0x10000010u
#define TEE_ALG_AES_CBC_NOPAD 0x10000110u
#define TEE_ALG_AES_CTR 0x10000210u
#define TEE_ALG_AES_CTS 0x10000310u
#define TEE_ALG_AES_XTS 0x10000410u
#define TEE_ALG_DES_ECB_NOPAD 0x10000011u
#define TEE_ALG_DES_CBC_NOPAD 0x10000111u
#define TEE_ALG_DES3_ECB_NOPAD 0x10000013u
#define TEE_ALG_DES3_CBC_NOPAD 0x10000113u
#define TEE_ALG_AES_CCM 0x40000710u
#define TEE_ALG_AES_GCM 0x40000810u

#define TEE_ALG_ECDSA_SHA1 0x70001042u
#define TEE_ALG_ECDSA_SHA224 0x70002042u
#define TEE_ALG_ECDSA_SHA256 0x70003042u
#define TEE_ALG_ECDSA_SHA384 0x70004042u
#define TEE_ALG_ECDSA_SHA512 0x70005042u
#define TEE_ALG_ECDH_DERIVE_SHARED_SECRET 0x80000042u

#define TEE_ALG_RSA_NOPAD 0x60000030u
#define TEE_ALG_RSAES_PKCS1_V1_5 0x60000130u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA1 0x60210230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA224 0x60310230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256 0x60410230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA384 0x60510230u
#define TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA512 0x60610230u
#define TEE_ALG_RSASSA_PKCS1_V1_5_MD5 0x70001830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA1 0x70002830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA224 0x70003830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA256 0x70004830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA384 0x70005830u
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA512 0x70006830u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA1 0x70212930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA224 0x70313930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256 0x70414930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA384 0x70515930u
#define TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA512 0x70616930u
#define TEE_ALG_DSA_SHA1 0x70002131u
#define TEE_ALG_DSA_SHA224 0x70003131u
#define TEE_ALG_DSA_SHA256 0x70004131u
#define TEE_ALG_DH_DERIVE_SHARED_SECRET 0x80000032u
#define TEE_TYPE_DSA_PUBLIC_KEY 0xA0000031u
#define TEE_TYPE_DSA_KEYPAIR 0xA1000031u
#define TEE_TYPE_DH_KEYPAIR 0xA1000032u
#define TEE_ATTR_DSA_PRIME 0xD0001031u
#define TEE_ATTR_DSA_SUBPRIME 0xD0001131u
#define TEE_ATTR_DSA_BASE 0xD0001231u
#define TEE_ATTR_DSA_PUBLIC_VALUE 0xD0000131u
#define TEE_ATTR_DSA_PRIVATE_VALUE 0xC0000231u
#define TEE_ATTR_DH_PRIME 0xD0001032u
#define TEE_ATTR_DH_SUBPRIME 0xD0001132u
#define TEE_ATTR_DH_BASE 0xD0001232u
#define TEE_ATTR_DH_X_BITS 0xF0001332u
#define TEE_ATTR_DH_PUBLIC_VALUE 0xD0000132u
#define TEE_ATTR_DH_PRIVATE_VALUE 0xC0000232u
#define TEE_TYPE_RSA_PUBLIC_KEY 0xA0000030u
#define TEE_TYPE_RSA_KEYPAIR 0xA1000030u
#define TEE_ATTR_RSA_MODULUS 0xD0000130u
#define TEE_ATTR_RSA_PUBLIC_EXPONENT 0xD0000230u
#define TEE_ATTR_RSA_PRIVATE_EXPONENT 0xC0000330u
#define TEE_ATTR_RSA_PRIME1 0xC0000430u
#define TEE_ATTR_RSA_PRIME2 0xC0000530u
#define TEE_ATTR_RSA_EXPONENT1 0xC0000630u
#define TEE_ATTR_RSA_EXPONENT2 0xC0000730u
#define TEE_ATTR_RSA_COEFFICIENT 0xC0000830u
#define TEE_ATTR_RSA_OAEP_LABEL 0xD0000930u
#define TEE_ATTR_RSA_PSS_SALT_LENGTH 0xF0000A30u

#define TEE_TYPE_ECDSA_PUBLIC_KEY 0xA0000041u
#define TEE_TYPE_ECDH_PUBLIC_KEY 0xA0000042u
#define TEE_TYPE_ECDSA_KEYPAIR 0xA1000041u
#define TEE_TYPE_ECDH_KEYPAIR 0xA1000042u
#define TEE_ATTR_ECC_CURVE 0xF0000441u
#define TEE_ATTR_ECC_PRIVATE_VALUE 0xC0000341u
#define TEE_ATTR_ECC_PUBLIC_VALUE_X 0xD0000141u
#define TEE_ATTR_ECC_PUBLIC_VALUE_Y 0xD0000241u
/* Curves: NIST P-192 to P-521, and RFC 5639's Brainpool curves under the
 * library's own identifiers (brainpoolP160r1 0x80000000, P160t1
 * 0x80000001, ... P512t1 0x8000000D: r1 then t1 for 160, 192, 224, 256,
 * 320, 384 and 512 bits). */
#define TEE_ECC_CURVE_NIST_P192 1u
#define TEE_ECC_CURVE_NIST_P224 2u
#define TEE_ECC_CURVE_NIST_P256 3u
#define TEE_ECC_CURVE_NIST_P384 4u
#define TEE_ECC_CURVE_NIST_P521 5u
#define TEE_ECC_CURVE_BRAINPOOL_P160R1 0x80000000u

#define TEE_TYPE_AES 0xA0000010u
#define TEE_TYPE_DES 0xA0000011u
#define TEE_TYPE_DES3 0xA0000013u
#define TEE_TYPE_HMAC_MD5 0xA0000001u
#define TEE_TYPE_HMAC_SHA1 0xA0000002u
#define TEE_TYPE_HMAC_SHA224 0xA0000003u
#define TEE_TYPE_HMAC_SHA256 0xA0000004u
#define TEE_TYPE_HMAC_SHA384 0xA0000005u
#define TEE_TYPE_HMAC_SHA512 0xA0000006u
#define TEE_TYPE_GENERIC_SECRET 0xA0000000u

#define TEE_ATTR_SECRET_VALUE 0xC0000000u
#define TEE_ATTR_FLAG_PUBLIC (1u << 28)
#define TEE_ATTR_FLAG_VALUE (1u << 29)

#define TEE_USAGE_EXTRACTABLE 0x00000001u
#define TEE_USAGE_ENCRYPT 0x00000002u
#define TEE_USAGE_DECRYPT 0x00000004u
#define TEE_USAGE_MAC 0x00000008u
#define TEE_USAGE_SIGN 0x00000010u
#define TEE_USAGE_VERIFY 0x00000020u
#define TEE_USAGE_DERIVE 0x00000040u



typedef struct GPCryptoOp *TEE_OperationHandle;

typedef struct TEE_OperationInfo {
  uint32_t algorithm;
  uint32_t operationClass;
  uint32_t mode;
  uint32_t digestLength;
  uint32_t maxKeySize;
  uint32_t keySize;
  uint32_t requiredKeyUsage;
  uint32_t handleState;
} TEE_OperationInfo;

/* ---- transient objects ------------------------------------------------------------------ */
FARROW_API TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize,
                                                  TEE_ObjectHandle *object);
FARROW_API void TEE_FreeTransientObject(TEE_ObjectHandle object);
FARROW_API void TEE_ResetTransientObject(TEE_ObjectHandle object);
FARROW_API TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs,
                                                  uint32_t attrCount);
FARROW_API void TEE_InitRefAttribute(TEE_Attribute *attr, uint32_t attributeID, const void *buffer, uint32_t length);
FARROW_API void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b);
FARROW_API TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer,
                                                   uint32_t *size);
FARROW_API TEE_Result TEE_GetObjectValueAttribute(TEE_ObjectHandle object, uint32_t attributeID, uint32_t *a,
                                                  uint32_t *b);
FARROW_API TEE_Result TEE_RestrictObjectUsage1(TEE_ObjectHandle object, uint32_t objectUsage);
FARROW_API TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo);
FARROW_API TEE_Result TEE_GetObjectInfo(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo);
FARROW_API TEE_Result TEE_RestrictObjectUsage(TEE_ObjectHandle object, uint32_t objectUsage);
/* The same type, or a key pair's public part into a public-key object. */
FARROW_API TEE_Result TEE_CopyObjectAttributes1(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject);
FARROW_API void TEE_CopyObjectAttributes(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject);
FARROW_API void TEE_CloseObject(TEE_ObjectHandle object);

typedef struct TEE_OperationInfoKey {
  uint32_t keySize;
  uint32_t requiredKeyUsage;
} TEE_OperationInfoKey;

typedef struct TEE_OperationInfoMultiple {
  uint32_t algorithm;
  uint32_t operationClass;
  uint32_t mode;
  uint32_t digestLength;
  uint32_t maxKeySize;
  uint32_t handleState;
  uint32_t operationState;
  uint32_t numberOfKeys;
  TEE_OperationInfoKey keyInformation[];
} TEE_OperationInfoMultiple;

/* ---- operations ------------------------------------------------------------------------ */
FARROW_API TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                            uint32_t maxKeySize);
FARROW_API void TEE_FreeOperation(TEE_OperationHandle operation);
FARROW_API void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo *operationInfo);
/* size: bytes of info, the 32-byte header and 8 bytes a key. */
FARROW_API TEE_Result TEE_GetOperationInfoMultiple(TEE_OperationHandle operation, TEE_OperationInfoMultiple *info,
                                                   uint32_t *operationSize);
FARROW_API void TEE_ResetOperation(TEE_OperationHandle operation);
FARROW_API void TEE_CopyOperation(TEE_OperationHandle dstOperation, TEE_OperationHandle srcOperation);

/* ---- digests --------------------------------------------------------------------------- */
FARROW_API void TEE_DigestUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize);
FARROW_API TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk, uint32_t chunkLen,
                                        void *hash, uint32_t *hashLen);

/* ---- MACs ------------------------------------------------------------------------------ */
FARROW_API TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key);
FARROW_API void TEE_MACInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen);
FARROW_API void TEE_MACUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize);
FARROW_API TEE_Result TEE_MACComputeFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen,
                                          void *mac, uint32_t *macLen);
FARROW_API TEE_Result TEE_MACCompareFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen,
                                          const void *mac, uint32_t macLen);

/* AES-XTS: the data key and the tweak key, two AES objects of one size. */
FARROW_API void TEE_SetOperationKey2(TEE_OperationHandle operation, TEE_ObjectHandle key1, TEE_ObjectHandle key2);

/* ---- ciphers ---------------------------------------------------------------------------- */
FARROW_API void TEE_CipherInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen);
FARROW_API TEE_Result TEE_CipherUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen,
                                       void *destData, uint32_t *destLen);
FARROW_API TEE_Result TEE_CipherDoFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen,
                                        void *destData, uint32_t *destLen);

/* ---- authenticated encryption ------------------------------------------------------------ */
/* AEUpdate takes whole 16-byte blocks; the finals take the rest of the
 * message, of any length. */
FARROW_API TEE_Result TEE_AEInit(TEE_OperationHandle operation, const void *nonce, uint32_t nonceLen, uint32_t tagLen,
                                 uint32_t AADLen, uint32_t payloadLen);
FARROW_API void TEE_AEUpdateAAD(TEE_OperationHandle operation, const void *AADdata, uint32_t AADdataLen);
FARROW_API TEE_Result TEE_AEUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                                   uint32_t *destLen);
FARROW_API TEE_Result TEE_AEEncryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen,
                                         void *destData, uint32_t *destLen, void *tag, uint32_t *tagLen);
FARROW_API TEE_Result TEE_AEDecryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen,
                                         void *destData, uint32_t *destLen, const void *tag, uint32_t tagLen);

/* ---- asymmetric operations -------------------------------------------------------------- */
/* ECDSA signatures are r || s, each of the curve's byte length; RSA-PSS
 * takes TEE_ATTR_RSA_PSS_SALT_LENGTH (default: the digest's length). */
FARROW_API TEE_Result TEE_AsymmetricSignDigest(TEE_OperationHandle operation, const TEE_Attribute *params,
                                               uint32_t paramCount, const void *digest, uint32_t digestLen,
                                               void *signature, uint32_t *signatureLen);
FARROW_API TEE_Result TEE_AsymmetricVerifyDigest(TEE_OperationHandle operation, const TEE_Attribute *params,
                                                 uint32_t paramCount, const void *digest, uint32_t digestLen,
                                                 const void *signature, uint32_t signatureLen);
/* RSA: encryption with no padding, PKCS #1 v1.5 or OAEP (an optional
 * TEE_ATTR_RSA_OAEP_LABEL); the ciphertext is the modulus's length. */
FARROW_API TEE_Result TEE_AsymmetricEncrypt(TEE_OperationHandle operation, const TEE_Attribute *params,
                                            uint32_t paramCount, const void *srcData, uint32_t srcLen, void *destData,
                                            uint32_t *destLen);
FARROW_API TEE_Result TEE_AsymmetricDecrypt(TEE_OperationHandle operation, const TEE_Attribute *params,
                                            uint32_t paramCount, const void *srcData, uint32_t srcLen, void *destData,
                                            uint32_t *destLen);
/* ECDH: the peer's public x and y; the derived object (a generic secret)
 * gets the shared x coordinate as its secret value. */
FARROW_API void TEE_DeriveKey(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                              TEE_ObjectHandle derivedKey);

/* ---- key generation and random numbers --------------------------------------------------- */
/* Derivation attributes of a secret key's generation: all three given,
 * the key comes from the trusted OS's key derivation bound to the calling
 * TA (an empty key attribute: the hardware key). */
#define TEE_ATTR_KDF_KEY 0xC0000300u
#define TEE_ATTR_KDF_LABEL 0xC0000100u
#define TEE_ATTR_KDF_CONTEXT 0xC0000200u
/* Secret-key types and EC key pairs (TEE_ATTR_ECC_CURVE given); any other
 * type answers TEE_ERROR_NOT_SUPPORTED. */
FARROW_API TEE_Result TEE_GenerateKey(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                                      uint32_t paramCount);
FARROW_API void TEE_GenerateRandom(void *randomBuffer, uint32_t randomBufferLen);

/* ---- big integers ------------------------------------------------------------------------ */
typedef uint32_t TEE_BigInt;
typedef uint32_t TEE_BigIntFMM;
typedef uint32_t TEE_BigIntFMMContext;
#define TEE_BigIntSizeInU32(n) ((((n) + 31) / 32) + 2)

FARROW_API uint32_t TEE_BigIntFMMContextSizeInU32(uint32_t modulusSizeInBits);
FARROW_API uint32_t TEE_BigIntFMMSizeInU32(uint32_t modulusSizeInBits);
FARROW_API void TEE_BigIntInit(TEE_BigInt *bigInt, uint32_t len);
FARROW_API void TEE_BigIntInitFMM(TEE_BigIntFMM *bigIntFMM, uint32_t len);
FARROW_API void TEE_BigIntInitFMMContext(TEE_BigIntFMMContext *context, uint32_t len, const TEE_BigInt *modulus);
FARROW_API TEE_Result TEE_BigIntConvertFromOctetString(TEE_BigInt *dest, const uint8_t *buffer, uint32_t bufferLen,
                                                       int32_t sign);
/* The buffer must hold the number's capacity: the magnitude is written
 * big-endian, right-aligned, and bufferLen is left as it is. */
FARROW_API TEE_Result TEE_BigIntConvertToOctetString(uint8_t *buffer, uint32_t *bufferLen, const TEE_BigInt *bigInt);
FARROW_API void TEE_BigIntConvertFromS32(TEE_BigInt *dest, int32_t shortVal);
FARROW_API TEE_Result TEE_BigIntConvertToS32(int32_t *dest, const TEE_BigInt *src);
FARROW_API int32_t TEE_BigIntCmp(const TEE_BigInt *op1, const TEE_BigInt *op2);
FARROW_API int32_t TEE_BigIntCmpS32(const TEE_BigInt *op, int32_t shortVal);
FARROW_API void TEE_BigIntShiftRight(TEE_BigInt *dest, const TEE_BigInt *op, size_t bits);
FARROW_API bool TEE_BigIntGetBit(const TEE_BigInt *src, uint32_t bitIndex);
FARROW_API uint32_t TEE_BigIntGetBitCount(const TEE_BigInt *src);
FARROW_API void TEE_BigIntAdd(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2);
FARROW_API void TEE_BigIntSub(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2);
FARROW_API void TEE_BigIntNeg(TEE_BigInt *dest, const TEE_BigInt *op);
FARROW_API void TEE_BigIntMul(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2);
FARROW_API void TEE_BigIntSquare(TEE_BigInt *dest, const TEE_BigInt *op);
FARROW_API void TEE_BigIntDiv(TEE_BigInt *dest_q, TEE_BigInt *dest_r, const TEE_BigInt *op1, const TEE_BigInt *op2);
FARROW_API void TEE_BigIntMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n);
FARROW_API void TEE_BigIntAddMod(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2, const TEE_BigInt *n);
FARROW_API void TEE_BigIntSubMod(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2, const TEE_BigInt *n);
FARROW_API void TEE_BigIntMulMod(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2, const TEE_BigInt *n);
FARROW_API void TEE_BigIntSquareMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n);
FARROW_API void TEE_BigIntInvMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n);
FARROW_API bool TEE_BigIntRelativePrime(const TEE_BigInt *op1, const TEE_BigInt *op2);
FARROW_API void TEE_BigIntComputeExtendedGcd(TEE_BigInt *gcd, TEE_BigInt *u, TEE_BigInt *v, const TEE_BigInt *op1,
                                             const TEE_BigInt *op2);
FARROW_API int32_t TEE_BigIntIsProbablePrime(const TEE_BigInt *op, uint32_t confidenceLevel);
FARROW_API void TEE_BigIntConvertToFMM(TEE_BigIntFMM *dest, const TEE_BigInt *src, const TEE_BigInt *n,
                                       const TEE_BigIntFMMContext *context);
FARROW_API void TEE_BigIntConvertFromFMM(TEE_BigInt *dest, const TEE_BigIntFMM *src, const TEE_BigInt *n,
                                         const TEE_BigIntFMMContext *context);
FARROW_API void TEE_BigIntComputeFMM(TEE_BigIntFMM *dest, const TEE_BigIntFMM *op1, const TEE_BigIntFMM *op2,
                                     const TEE_BigInt *n, const TEE_BigIntFMMContext *context);

/* ---- cancellation ------------------------------------------------------------------------ */
/* Of the running operation; without one the flag is false and both mask
 * calls answer true. */
FARROW_API bool TEE_GetCancellationFlag(void);
FARROW_API bool TEE_UnmaskCancellation(void);
FARROW_API bool TEE_MaskCancellation(void);

#ifdef __cplusplus
}
#endif
#endif
