/*
 * GP crypto operations: allocation, information, reset, copy and freeing
 * of operation handles, and the digest functions on the software hash.
 *
 * An operation handle begins like an object handle ("VOBJ" magic), so the
 * object-handle check accepts it; its CryptoObj carries the algorithm's
 * class, mode, lengths, state and the engine context. Programming errors
 * (a bad handle, an operation of another class) panic; a short output
 * buffer is returned as TEE_ERROR_SHORT_BUFFER.
 */
#include <string.h>

#include "farrow_crypto.h"
#include "farrow_gp_crypto.h"
#include "farrow_internal.h"

struct CryptoObj {
  uint32_t engine;  // software hash context
  uint32_t algorithm;
  uint32_t cls;
  uint32_t operation_class;
  uint32_t mode;
  uint32_t inner_algorithm;
  uint32_t digest_length;
  uint32_t block_size;
  uint32_t max_key_size;
  uint32_t key_size;
  uint32_t required_usage;
  uint32_t handle_state;
  uint32_t words[6];
  uint32_t state;
  uint8_t *block;
  uint32_t buffered;
  uint8_t *data;
  uint8_t finished;
};

struct GPCryptoOp {
  uint32_t magic;
  uint32_t max_key_size;
  uint32_t key_usage;
  uint32_t flags;
  void *key_attrs;
  uint32_t key_attr_count;
  CryptoObj *crypto;
};

namespace {

struct DigestRow {
  uint32_t algorithm, hash_id, length;
};
constexpr DigestRow kDigests[] = {
    {TEE_ALG_MD5, SW_HASH_MD5, 16},       {TEE_ALG_SHA1, SW_HASH_SHA1, 20},     {TEE_ALG_SHA224, SW_HASH_SHA224, 28},
    {TEE_ALG_SHA256, SW_HASH_SHA256, 32}, {TEE_ALG_SHA384, SW_HASH_SHA384, 48}, {TEE_ALG_SHA512, SW_HASH_SHA512, 64},
};

const DigestRow *digest_row(uint32_t algorithm) {
  for (const DigestRow &r : kDigests)
    if (r.algorithm == algorithm) return &r;
  return nullptr;
}

void free_engine(CryptoObj *c) {
  if (c->cls == TEE_OPERATION_DIGEST && c->engine) vesk_SW_Hash_Deinit(&c->engine);
  c->engine = 0;
}

}  // namespace

extern "C" {

/* The operation-handle check: the object-handle check, a CryptoObj, and
 * (cls other than -1) the operation's class. */
FARROW_HIDDEN TEE_Result GPCrypto_isTEEOperationHandleValid(TEE_OperationHandle op, uint32_t cls) {
  const uint32_t r = gp_check_object_handle(op);
  if (r != TEE_SUCCESS) return r;
  if (!op->crypto) return TEE_ERROR_BAD_STATE;
  if (cls != 0xFFFFFFFFu && op->crypto->cls != cls) {
    vesk_log(VESK_LOG_FATAL, "[%s] pCryptoObj->algoClass[0x%x] algoClass[0x%x]", __func__, op->crypto->cls, cls);
    vesk_log(VESK_LOG_FATAL, "CryptoObj Algo_Class does not match. ");
    return TEE_ERROR_BAD_STATE;
  }
  return TEE_SUCCESS;
}

TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize) {
  vesk_log(VESK_LOG_TRACE, "[%s] alg=0x%08X mode=0x%08X, maxKeySize=%u", __func__, algorithm, mode, maxKeySize);
  if (!operation) return TEE_ERROR_BAD_PARAMETERS;
  *operation = nullptr;
  const DigestRow *d = digest_row(algorithm);
  if (!d || maxKeySize != 0) return TEE_ERROR_NOT_SUPPORTED;
  if (mode != TEE_MODE_DIGEST) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid DIGEST Operation. mode[0x%x] algo_class[0x%x]", __func__, mode,
             TEE_OPERATION_DIGEST);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  auto *c = static_cast<CryptoObj *>(TEE_Malloc(sizeof(CryptoObj), 0));
  auto *op = static_cast<GPCryptoOp *>(TEE_Malloc(sizeof(GPCryptoOp), 0));
  if (!c || !op) {
    TEE_Free(c);
    TEE_Free(op);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  op->magic = GP_MAGIC_OBJECT;
  op->crypto = c;
  c->algorithm = algorithm;
  c->cls = c->operation_class = TEE_OPERATION_DIGEST;
  c->mode = mode;
  c->digest_length = d->length;
  c->handle_state = TEE_HANDLE_FLAG_INITIALIZED | TEE_HANDLE_FLAG_KEY_SET;
  if (vesk_SW_Hash_Init(&c->engine, d->hash_id) != 0) {
    vesk_log(VESK_LOG_FATAL, "Hash_Init() failed.");
    TEE_FreeOperation(op);
    vesk_log(VESK_LOG_ERROR, "Failed, gp_crypto_result=0x%x", (unsigned)TEE_ERROR_GENERIC);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  *operation = op;
  return TEE_SUCCESS;
}

void TEE_FreeOperation(TEE_OperationHandle operation) {
  vesk_log(VESK_LOG_TRACE, "[%s] operation=%p", __func__, (void *)operation);
  if (!operation) {
    vesk_log(VESK_LOG_FATAL, "operation NULL");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  const uint32_t r = gp_check_object_handle(operation);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "operation handle invalid");
    TEE_Panic(r);
  }
  CryptoObj *c = operation->crypto;
  if (!c) {
    vesk_log(VESK_LOG_FATAL, "operation chandle NULL");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  free_engine(c);
  TEE_Free(c->block);
  TEE_Free(c->data);
  TEE_Free(c);
  operation->magic = 0;
  TEE_Free(operation);
}

void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo *info) {
  if (!operation || !info) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const uint32_t r = gp_check_object_handle(operation);
  if (r != TEE_SUCCESS) TEE_Panic(r);
  const CryptoObj *c = operation->crypto;
  if (!c) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const bool two = (c->handle_state & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) != 0;
  *info = TEE_OperationInfo{c->algorithm,          c->operation_class,         c->mode,
                            c->digest_length,      c->max_key_size,            two ? 0 : c->key_size,
                            two ? 0 : c->required_usage, c->handle_state};
  vesk_log(VESK_LOG_TRACE, "[%s] Info: 0x%x / 0x%x / 0x%x / 0x%x / %u / %u / 0x%x / 0x%x", __func__, info->algorithm,
           info->operationClass, info->mode, info->digestLength, info->maxKeySize, info->keySize,
           info->requiredKeyUsage, info->handleState);
}

void TEE_ResetOperation(TEE_OperationHandle operation) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(operation, 0xFFFFFFFFu);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "GPCrypto_isTEEOperationHandleValid() failed.");
    TEE_Panic(r);
  }
  CryptoObj *c = operation->crypto;
  if (!(c->handle_state & TEE_HANDLE_FLAG_KEY_SET)) {
    vesk_log(VESK_LOG_FATAL, "Bad TEE_HANDLE_FLAG_KEY_SET state");
    TEE_Panic(TEE_ERROR_BAD_STATE);
  }
  if (c->cls == TEE_OPERATION_DIGEST && vesk_SW_Hash_Reset(c->engine) != 0) {
    vesk_log(VESK_LOG_FATAL, "vesk_SW_Hash_Reset() failed.");
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  c->state = TEE_OPERATION_STATE_INITIAL;
}

void TEE_CopyOperation(TEE_OperationHandle dst, TEE_OperationHandle src) {
  if (GPCrypto_isTEEOperationHandleValid(dst, 0xFFFFFFFFu) != TEE_SUCCESS ||
      GPCrypto_isTEEOperationHandleValid(src, 0xFFFFFFFFu) != TEE_SUCCESS)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  CryptoObj *d = dst->crypto, *s = src->crypto;
  if (d->algorithm != s->algorithm || d->mode != s->mode) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (d->cls == TEE_OPERATION_DIGEST &&
      vesk_SW_Hash_SetParam(d->engine, SW_HASH_PARAM_COPY, (const void *)(uintptr_t)s->engine, 0,
                            digest_row(d->algorithm)->hash_id) != 0)
    TEE_Panic(TEE_ERROR_GENERIC);
  d->state = s->state;
  d->finished = s->finished;
}

void TEE_DigestUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(operation, TEE_OPERATION_DIGEST);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "GPCrypto_isTEEOperationHandleValid() failed.");
    TEE_Panic(r);
  }
  CryptoObj *c = operation->crypto;
  if (chunkSize && !chunk) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const SwBufDesc in{const_cast<void *>(chunk), chunkSize};
  if (chunkSize && vesk_SW_Hash_Update(c->engine, &in, 1) != 0) {
    free_engine(c);
    vesk_log(VESK_LOG_FATAL, "Failed, result = 0x%x", (unsigned)TEE_ERROR_GENERIC);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  c->state = TEE_OPERATION_STATE_ACTIVE;
}

TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk, uint32_t chunkLen, void *hash,
                             uint32_t *hashLen) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(operation, TEE_OPERATION_DIGEST);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "GPCrypto_isTEEOperationHandleValid() failed.");
    TEE_Panic(r);
  }
  CryptoObj *c = operation->crypto;
  if (!hashLen) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // The length is checked before the chunk is fed: a caller that retries
  // with a larger buffer must not hash the chunk twice.
  if (*hashLen < c->digest_length || !hash) {
    *hashLen = c->digest_length;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (chunk) TEE_DigestUpdate(operation, chunk, chunkLen);
  SwBufDesc out{hash, c->digest_length};
  const SwBufList list{&out, 1};
  if (vesk_SW_Hash_Final(c->engine, &list) != 0 || vesk_SW_Hash_Reset(c->engine) != 0) {
    vesk_log(VESK_LOG_FATAL, "Failed, result = 0x%x", (unsigned)TEE_ERROR_GENERIC);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  *hashLen = c->digest_length;
  c->finished = 1;
  c->state = TEE_OPERATION_STATE_INITIAL;
  return TEE_SUCCESS;
}

}  // extern "C"
