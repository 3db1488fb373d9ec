/*
 * What the GP crypto files share: the operation handle and its CryptoObj,
 * the handle check, and the cipher and elliptic-curve halves' hooks into
 * allocation, keying, reset and freeing.
 */
#ifndef GP_CRYPTO_INTERNAL_H
#define GP_CRYPTO_INTERNAL_H

#include "farrow_crypto.h"
#include "farrow_gp_crypto.h"
#include "gp_storage_internal.h"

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
  TEE_OperationHandle inner;  // CBC-MAC and CMAC: the inner CBC cipher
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

extern "C" {

FARROW_HIDDEN TEE_Result GPCrypto_isTEEOperationHandleValid(TEE_OperationHandle op, uint32_t cls);

/* Ciphers and authenticated encryption (gp_crypto_sym.cpp). allocate
 * answers TEE_ERROR_ITEM_NOT_FOUND for an algorithm that is not one of
 * them. */
FARROW_HIDDEN TEE_Result GPCrypto_allocateSymmetric(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                                    uint32_t maxKeySize);
FARROW_HIDDEN void GPCrypto_setSymmetricKey(TEE_OperationHandle operation, TEE_ObjectHandle key);
FARROW_HIDDEN void GPCrypto_resetSymmetric(CryptoObj *c);
FARROW_HIDDEN void GPCrypto_freeSymmetric(CryptoObj *c);

/* ECDSA and ECDH (gp_crypto_ecc.cpp), the same way. */
FARROW_HIDDEN TEE_Result GPCrypto_allocateAsymmetric(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                                     uint32_t maxKeySize);
FARROW_HIDDEN void GPCrypto_setAsymmetricKey(TEE_OperationHandle operation, TEE_ObjectHandle key);
/* A new asymmetric operation of the class and mode whose key record (in
 * CryptoObj's data) has key_bytes, zeroed. */
FARROW_HIDDEN TEE_Result GPCrypto_newAsymmetric(uint32_t algorithm, uint32_t cls, uint32_t mode, uint32_t maxKeySize,
                                                uint32_t digest_length, uint32_t key_bytes,
                                                TEE_OperationHandle *operation);

/* RSA (gp_crypto_rsa.cpp): allocation as above; the key; the signature
 * steps after the common checks; freeing the engine numbers. */
FARROW_HIDDEN bool GPCrypto_isRsa(uint32_t algorithm);
FARROW_HIDDEN TEE_Result GPCrypto_allocateRsa(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                              uint32_t maxKeySize);
FARROW_HIDDEN void GPCrypto_setRsaKey(TEE_OperationHandle operation, TEE_ObjectHandle key);
FARROW_HIDDEN TEE_Result GPCrypto_rsaSign(TEE_OperationHandle operation, const TEE_Attribute *params,
                                          uint32_t paramCount, const void *digest, uint32_t digestLen, void *signature,
                                          uint32_t *signatureLen);
FARROW_HIDDEN TEE_Result GPCrypto_rsaVerify(TEE_OperationHandle operation, const TEE_Attribute *params,
                                            uint32_t paramCount, const void *digest, uint32_t digestLen,
                                            const void *signature, uint32_t signatureLen);
FARROW_HIDDEN void GPCrypto_freeRsa(CryptoObj *c);
/* A new key pair into an RSA key-pair object (TEE_GenerateKey's rules). */
FARROW_HIDDEN TEE_Result GPCrypto_rsaGenerate(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                                              uint32_t paramCount);

/* DSA and DH (gp_crypto_ffc.cpp), the same way. */
FARROW_HIDDEN bool GPCrypto_isFfc(uint32_t algorithm);
FARROW_HIDDEN TEE_Result GPCrypto_allocateFfc(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                              uint32_t maxKeySize);
FARROW_HIDDEN void GPCrypto_setFfcKey(TEE_OperationHandle operation, TEE_ObjectHandle key);
FARROW_HIDDEN void GPCrypto_wipeFfc(CryptoObj *c);
/* A new key pair into a DSA or DH key-pair object from the domain given as
 * parameters (TEE_GenerateKey's rules). */
FARROW_HIDDEN TEE_Result GPCrypto_DSAKeyPairGen(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                                                uint32_t paramCount);
FARROW_HIDDEN TEE_Result GPCrypto_dsaSign(TEE_OperationHandle operation, const void *digest, uint32_t digestLen,
                                          void *signature, uint32_t *signatureLen);
FARROW_HIDDEN TEE_Result GPCrypto_DSAVerifyDigest(TEE_OperationHandle operation, const void *digest, uint32_t digestLen,
                                                  const void *signature, uint32_t signatureLen);
FARROW_HIDDEN void GPCrypto_dhDerive(TEE_OperationHandle operation, const TEE_Attribute *params, uint32_t paramCount,
                                     TEE_ObjectHandle derivedKey);

/* A new key pair on the curve into an EC key-pair object (its curve,
 * private value and public point); panics as key generation does. */
FARROW_HIDDEN TEE_Result GPCrypto_eccGenerate(TEE_ObjectHandle object, uint32_t curve);
/* Wipes the key record (the buffer itself is freed with the operation). */
FARROW_HIDDEN void GPCrypto_wipeAsymmetric(CryptoObj *c);

}  // extern "C"
#endif
