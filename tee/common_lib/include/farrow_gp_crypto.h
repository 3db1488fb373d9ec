/*
 * The GlobalPlatform crypto half of Farrow's GP API: crypto operations
 * (so far the digests) on the library's software engine.
 */
#ifndef FARROW_GP_CRYPTO_H
#define FARROW_GP_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include "farrow_gp.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TEE_ERROR_BAD_STATE
#define TEE_ERROR_BAD_STATE 0xFFFF0007u
#endif
#ifndef TEE_ERROR_NOT_SUPPORTED
#define TEE_ERROR_NOT_SUPPORTED 0xFFFF000Au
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

/* ---- operations ------------------------------------------------------------------------ */
FARROW_API TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                            uint32_t maxKeySize);
FARROW_API void TEE_FreeOperation(TEE_OperationHandle operation);
FARROW_API void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo *operationInfo);
FARROW_API void TEE_ResetOperation(TEE_OperationHandle operation);
FARROW_API void TEE_CopyOperation(TEE_OperationHandle dstOperation, TEE_OperationHandle srcOperation);

/* ---- digests --------------------------------------------------------------------------- */
FARROW_API void TEE_DigestUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize);
FARROW_API TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk, uint32_t chunkLen,
                                        void *hash, uint32_t *hashLen);

#ifdef __cplusplus
}
#endif
#endif
