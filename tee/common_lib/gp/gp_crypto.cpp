/*
 * GP crypto operations: allocation, information, reset, copy and freeing
 * of operation handles, the digest functions on the software hash and
 * HMAC on the software HMAC.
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
#include "gp_crypto_internal.h"

namespace {

// Ties an algorithm to the hash engine's identifier and the digest length in bytes. Digest
// operations find their row by their own algorithm, HMAC operations by their inner one.
struct DigestRow {
  uint32_t algorithm, hash_id, length;
};
constexpr DigestRow kDigests[] = {
    {TEE_ALG_MD5, SW_HASH_MD5, 16},       {TEE_ALG_SHA1, SW_HASH_SHA1, 20},     {TEE_ALG_SHA224, SW_HASH_SHA224, 28},
    {TEE_ALG_SHA256, SW_HASH_SHA256, 32}, {TEE_ALG_SHA384, SW_HASH_SHA384, 48}, {TEE_ALG_SHA512, SW_HASH_SHA512, 64},
};

// Returns null for anything that isn't a digest. The copy and HMAC setup use the result without a
// test, which holds because allocation accepts only algorithms with a row and each HMAC's inner
// digest is in the table.
const DigestRow *digest_row(uint32_t algorithm) {
  for (const DigestRow &r : kDigests)
    if (r.algorithm == algorithm) return &r;
  return nullptr;
}

// MACs: HMAC on the digest of the same number, CBC-MAC and CMAC on an
// inner CBC cipher operation. Key sizes in bits, multiples of step.
struct MacRow {
  // The key limits are in bits, while block and mac_len are in bytes. The inner field names a
  // digest for HMAC and a CBC cipher for the others; key_type is the object type under which
  // keyed_cipher rebuilds the key.
  uint32_t algorithm, inner, key_type, min_bits, max_bits, step, block, mac_len, usage;
};
// TEE_SetOperationKey asks for at least one common bit, so a key allowed either to MAC or to
// encrypt is accepted for the cipher-based MACs.
constexpr uint32_t kMacEnc = TEE_USAGE_MAC | TEE_USAGE_ENCRYPT;
// A step of 64 limits AES keys to 128, 192 and 256 bits, and triple DES to 128 and 192. A new row
// also needs its inner algorithm to be known, and its block must be no more than 16 bytes if it is
// cipher-based.
constexpr MacRow kMacs[] = {
    {TEE_ALG_HMAC_MD5, TEE_ALG_MD5, TEE_TYPE_HMAC_MD5, 64, 512, 8, 64, 16, TEE_USAGE_MAC},
    {TEE_ALG_HMAC_SHA1, TEE_ALG_SHA1, TEE_TYPE_HMAC_SHA1, 80, 512, 8, 64, 20, TEE_USAGE_MAC},
    {TEE_ALG_HMAC_SHA224, TEE_ALG_SHA224, TEE_TYPE_HMAC_SHA224, 112, 512, 8, 64, 28, TEE_USAGE_MAC},
    {TEE_ALG_HMAC_SHA256, TEE_ALG_SHA256, TEE_TYPE_HMAC_SHA256, 192, 1024, 8, 64, 32, TEE_USAGE_MAC},
    {TEE_ALG_HMAC_SHA384, TEE_ALG_SHA384, TEE_TYPE_HMAC_SHA384, 256, 1024, 8, 128, 48, TEE_USAGE_MAC},
    {TEE_ALG_HMAC_SHA512, TEE_ALG_SHA512, TEE_TYPE_HMAC_SHA512, 256, 1024, 8, 128, 64, TEE_USAGE_MAC},
    {TEE_ALG_AES_CBC_MAC_NOPAD, TEE_ALG_AES_CBC_NOPAD, TEE_TYPE_AES, 128, 256, 64, 16, 16, kMacEnc},
    {TEE_ALG_AES_CBC_MAC_PKCS5, TEE_ALG_AES_CBC_NOPAD, TEE_TYPE_AES, 128, 256, 64, 16, 16, kMacEnc},
    {TEE_ALG_AES_CMAC, TEE_ALG_AES_CBC_NOPAD, TEE_TYPE_AES, 128, 256, 64, 16, 16, kMacEnc},
    {TEE_ALG_DES_CBC_MAC_NOPAD, TEE_ALG_DES_CBC_NOPAD, TEE_TYPE_DES, 64, 64, 64, 8, 8, kMacEnc},
    {TEE_ALG_DES_CBC_MAC_PKCS5, TEE_ALG_DES_CBC_NOPAD, TEE_TYPE_DES, 64, 64, 64, 8, 8, kMacEnc},
    {TEE_ALG_DES3_CBC_MAC_NOPAD, TEE_ALG_DES3_CBC_NOPAD, TEE_TYPE_DES3, 128, 192, 64, 8, 8, kMacEnc},
    {TEE_ALG_DES3_CBC_MAC_PKCS5, TEE_ALG_DES3_CBC_NOPAD, TEE_TYPE_DES3, 128, 192, 64, 8, 8, kMacEnc},
};

const MacRow *mac_row(uint32_t algorithm) {
  for (const MacRow &r : kMacs)
    if (r.algorithm == algorithm) return &r;
  return nullptr;
}

// A range test, so it depends on the HMAC identifiers being consecutive, with MD5 the lowest and
// SHA-512 the highest. An HMAC added outside that range would be treated as cipher-based.
bool is_hmac_alg(uint32_t algorithm) { return algorithm >= TEE_ALG_HMAC_MD5 && algorithm <= TEE_ALG_HMAC_SHA512; }

// Releases what the algorithm keeps beyond the CryptoObj itself, but not its block and data
// buffers. TEE_FreeOperation uses it for good, TEE_MACInit to start over on the same operation.
// The class decides what the engine field refers to, so it must still be intact here.
void free_engine(CryptoObj *c) {
  if (c->cls == TEE_OPERATION_DIGEST && c->engine) vesk_SW_Hash_Deinit(&c->engine);
  if (c->cls == TEE_OPERATION_MAC && c->engine) vesk_SW_Hmac_Deinit(&c->engine);
  // The inner cipher is a complete operation of its own, owned by the MAC, and goes through the
  // public free.
  if (c->inner) TEE_FreeOperation(c->inner);
  c->inner = nullptr;
  if (c->cls == TEE_OPERATION_CIPHER || c->cls == TEE_OPERATION_AE) GPCrypto_freeSymmetric(c);
  if (GPCrypto_isRsa(c->algorithm))
    GPCrypto_freeRsa(c);
  else if (GPCrypto_isFfc(c->algorithm))
    GPCrypto_wipeFfc(c);
  else if (c->cls == TEE_OPERATION_ASYMMETRIC_SIGNATURE || c->cls == TEE_OPERATION_KEY_DERIVATION)
    GPCrypto_wipeAsymmetric(c);
  // Zeroed so that a second call doesn't release the same engine again.
  c->engine = 0;
}

// Turns the result of the handle check into a panic; class 0xFFFFFFFF accepts an operation of any
// class.
void check_class(TEE_OperationHandle op, uint32_t cls) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(op, cls);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "GPCrypto_isTEEOperationHandleValid() failed.");
    TEE_Panic(r);
  }
}

}  // namespace

namespace {

// Builds the operation with room for its largest key but with no key in it; TEE_SetOperationKey
// fills the buffer and TEE_MACInit creates the engine or the inner cipher.
TEE_Result allocate_mac(TEE_OperationHandle *operation, const MacRow &h, uint32_t mode, uint32_t bits) {
  if (mode != TEE_MODE_MAC) {
    vesk_log(VESK_LOG_FATAL, "[%s] Invalid MAC Operation. mode[0x%x] algo_class[0x%x]", __func__, mode,
             TEE_OPERATION_MAC);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  // AES-CMAC with 160 bits fails on the step, as 160 % 64 is 32; HMAC-SHA256 with 184 bits passes
  // the step but is below its minimum of 192.
  if (bits % h.step || bits < h.min_bits || bits > h.max_bits) return TEE_ERROR_NOT_SUPPORTED;
  // All five blocks are requested before any is tested, so one clean-up serves each combination of
  // failures; freeing null does nothing. Hint 0 returns zeroed memory, which leaves the key
  // length, flags and engine at zero.
  auto *c = static_cast<CryptoObj *>(TEE_Malloc(sizeof(CryptoObj), 0));
  auto *op = static_cast<GPCryptoOp *>(TEE_Malloc(sizeof(GPCryptoOp), 0));
  auto *key = static_cast<TEE_Attribute *>(TEE_Malloc(sizeof(TEE_Attribute), 0));
  void *key_buf = TEE_Malloc(bits / 8, 0);
  auto *block = static_cast<uint8_t *>(TEE_Malloc(h.block, 0));
  if (!c || !op || !key || !key_buf || !block) {
    TEE_Free(c);
    TEE_Free(op);
    TEE_Free(key);
    TEE_Free(key_buf);
    TEE_Free(block);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  vesk_log(VESK_LOG_TRACE, is_hmac_alg(h.algorithm)            ? "[%s] HMAC"
                           : h.algorithm == TEE_ALG_AES_CMAC ? "[%s] CMAC"
                                                             : "[%s] CBC-MAC",
           __func__);
  key->attributeID = TEE_ATTR_SECRET_VALUE;
  // The attribute owns this buffer from here on. Its length stays 0 until a key is set.
  key->content.ref.buffer = key_buf;
  op->magic = GP_MAGIC_OBJECT;
  op->max_key_size = bits;
  op->key_attrs = key;
  op->key_attr_count = 1;
  op->crypto = c;
  c->algorithm = h.algorithm;
  c->cls = c->operation_class = TEE_OPERATION_MAC;
  c->mode = TEE_MODE_MAC;
  c->inner_algorithm = h.inner;
  c->digest_length = h.mac_len;
  c->block_size = h.block;
  c->max_key_size = bits;
  c->required_usage = h.usage;
  c->block = block;
  *operation = nullptr;
  if (!is_hmac_alg(h.algorithm)) {  // CMAC's held input block
    c->data = static_cast<uint8_t *>(TEE_Malloc(h.block, 0));
    if (!c->data) {
      // The handle is complete enough by now for the normal free, which also takes care of the key
      // attribute and its buffer.
      TEE_FreeOperation(op);
      return TEE_ERROR_OUT_OF_MEMORY;
    }
  }
  *operation = op;
  return TEE_SUCCESS;
}

TEE_Attribute *op_key(TEE_OperationHandle op) { return static_cast<TEE_Attribute *>(op->key_attrs); }

/* A cipher operation of the algorithm (encrypting) keyed with the MAC
 * operation's secret, or null. */
TEE_OperationHandle keyed_cipher(TEE_OperationHandle mac, uint32_t algorithm) {
  // The row is used without a test, so the handle must be a MAC operation's.
  const MacRow *m = mac_row(mac->crypto->algorithm);
  const TEE_Attribute *k = op_key(mac);
  // Sized by the key actually set, not by the operation's maximum: a 128-bit key in a 256-bit
  // AES-CMAC operation gives a 128-bit cipher. The caller owns the returned operation and must
  // free it.
  const uint32_t bits = k->content.ref.length * 8;
  TEE_OperationHandle op = nullptr;
  TEE_ObjectHandle key = nullptr;
  TEE_Attribute a;
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, k->content.ref.buffer, k->content.ref.length);
  if (TEE_AllocateOperation(&op, algorithm, TEE_MODE_ENCRYPT, m->key_type == TEE_TYPE_DES ? 64 : bits) != 0 ||
      TEE_AllocateTransientObject(m->key_type, bits, &key) != 0 || TEE_PopulateTransientObject(key, &a, 1) != 0) {
    vesk_log(VESK_LOG_FATAL, "TEE_AllocateTransientObject() failed for CBC-MAC Key");
    // The allocation may have succeeded before one of the later steps failed; the key object may
    // still be null, which its free accepts.
    if (op) TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
    return nullptr;
  }
  TEE_SetOperationKey(op, key);
  TEE_FreeTransientObject(key);
  return op;
}

/* Runs whole blocks through the inner cipher; the last output block is
 * kept in the block buffer (the CBC-MAC so far). */
void inner_blocks(CryptoObj *c, const uint8_t *in, uint32_t n, bool final) {
  // Holds encrypted output of which only the last block matters.
  uint8_t scratch[256];
  // The final flag lets the loop run once with no input, so the inner cipher is finished even when
  // there is nothing left to add.
  while (n || final) {
    // At most 240 bytes go in at a time, leaving 16 bytes of room for a block the cipher may have
    // held back. An input of 512 bytes is split into 240, 240 and 32.
    const uint32_t take = n > sizeof scratch - 16 ? sizeof scratch - 16 : n;
    uint32_t len = sizeof scratch;
    // Only the last piece may finish the cipher; an earlier finish would end the chain with input
    // still to come.
    const TEE_Result r = final && take == n ? TEE_CipherDoFinal(c->inner, in, take, scratch, &len)
                                            : TEE_CipherUpdate(c->inner, in, take, scratch, &len);
    if (r != TEE_SUCCESS) TEE_Panic(r);
    // A call may give no full block when its input only fills the cipher's buffer; the block from
    // the previous call then stays as the MAC so far.
    if (len >= c->block_size) memcpy(c->block, scratch + len - c->block_size, c->block_size);
    in += take, n -= take;
    if (final && !n) break;
  }
}

void cbc_mac_update(CryptoObj *c, const uint8_t *in, uint32_t n) { inner_blocks(c, in, n, false); }

// Finishes the chain in the inner cipher and takes its last output block as the MAC. The
// algorithms without padding add nothing here, so their final call has empty input.
void cbc_mac_final(CryptoObj *c, uint8_t *mac) {
  // The bytes the inner cipher still holds decide the padding, since they are what is left of the
  // message after its whole blocks.
  const uint32_t bs = c->block_size, total = c->inner->crypto->buffered;
  uint8_t pad[16];
  uint32_t p = 0;
  if (c->algorithm == TEE_ALG_AES_CBC_MAC_PKCS5 || c->algorithm == TEE_ALG_DES_CBC_MAC_PKCS5 ||
      c->algorithm == TEE_ALG_DES3_CBC_MAC_PKCS5) {
    // The padding is 1 to bs bytes, each holding the count: with 16-byte blocks, 5 bytes held give
    // 11 bytes of 0x0B, and none held give a whole block of 0x10.
    p = bs - total % bs;
    memset(pad, (int)p, p);
  }
  vesk_log(VESK_LOG_TRACE, "[%s] Mac Compute Final: total %d(%d), block %d, pad %d", __func__, (int)total, 0, (int)bs,
           (int)p);
  inner_blocks(c, pad, p, true);
  memcpy(mac, c->block, c->digest_length);
}

// Doubles a CMAC subkey in place: the block, first byte most significant, moves left by one bit,
// and a bit that falls out at the top is folded back into the last byte.
void cmac_shift(uint8_t *k, uint32_t bs) {
  const uint8_t carry = k[0] >> 7;
  // Going upward matters: each byte takes the top bit of the next one before that one is shifted.
  for (uint32_t i = 0; i + 1 < bs; i++) k[i] = (uint8_t)(k[i] << 1 | k[i + 1] >> 7);
  k[bs - 1] = (uint8_t)(k[bs - 1] << 1);
  // The carry becomes a mask of all ones or all zeros, so no branch depends on key material. A
  // 16-byte block of 0x80 followed by zeros becomes all zeros with a last byte of 0x87.
  k[bs - 1] ^= (uint8_t)((0 - carry) & (bs == 16 ? 0x87 : 0x1B));
}

// Derives the subkeys, masks the held block and sends it through the CBC chain as the last one.
// The chain must have taken in every earlier block by now, which GPCrypto_CMACAddData sees to.
void cmac_final(TEE_OperationHandle op, uint8_t *mac) {
  CryptoObj *c = op->crypto;
  const uint32_t bs = c->block_size;
  uint8_t l[16] = {}, last[16] = {};
  // A separate ECB cipher encrypts the zero block, because the inner CBC cipher already carries
  // the chain of the message and must not take other input.
  TEE_OperationHandle ecb = keyed_cipher(op, TEE_ALG_AES_ECB_NOPAD);
  if (!ecb) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  TEE_CipherInit(ecb, nullptr, 0);
  uint32_t len = sizeof l;
  const uint8_t zero[16] = {};
  if (TEE_CipherDoFinal(ecb, zero, bs, l, &len) != TEE_SUCCESS) TEE_Panic(TEE_ERROR_GENERIC);
  TEE_FreeOperation(ecb);
  cmac_shift(l, bs);  // K1
  memcpy(last, c->data, c->buffered);
  // A full last block is masked with K1 as it is. A shorter one gets 0x80 and zeros and is masked
  // with K2, which is K1 doubled. An empty message counts as short, so its block is 0x80 and
  // zeros.
  if (c->buffered < bs) {
    cmac_shift(l, bs);  // K2
    last[c->buffered] = 0x80;
  }
  for (uint32_t i = 0; i < bs; i++) last[i] ^= l[i];
  // The subkey derives from the key, so it is wiped once used.
  TEE_MemFill(l, 0, sizeof l);
  c->buffered = 0;
  inner_blocks(c, last, bs, true);
  memcpy(mac, c->block, c->digest_length);
}

/* CMAC (NIST SP 800-38B): the last block, full or partial, stays in the
 * block buffer until the final, which pads it, masks it with K1 or K2 and
 * writes the MAC. */
void GPCrypto_CMACAddData(TEE_OperationHandle op, bool final, const uint8_t *in, uint32_t n, uint8_t *mac) {
  CryptoObj *c = op->crypto;
  const uint32_t bs = c->block_size;
  while (n) {
    // A full block is passed on only once more input has come, because until then it may be the
    // last. A 20-byte AES message sends 16 bytes on and holds 4; a 32-byte one sends the first 16
    // and holds the second 16 for K1.
    if (c->buffered == bs) {
      inner_blocks(c, c->data, bs, false);
      c->buffered = 0;
    }
    const uint32_t take = bs - c->buffered < n ? bs - c->buffered : n;
    memcpy(c->data + c->buffered, in, take);
    c->buffered += take, in += take, n -= take;
  }
  if (final) cmac_final(op, mac);
}

}  // namespace

extern "C" {

/* The operation-handle check: the object-handle check, a CryptoObj, and
 * (cls other than -1) the operation's class. */
FARROW_HIDDEN TEE_Result GPCrypto_isTEEOperationHandleValid(TEE_OperationHandle op, uint32_t cls) {
  const uint32_t r = gp_check_object_handle(op);
  if (r != TEE_SUCCESS) return r;
  // An ordinary object handle carries the same magic and gets past the check above; the CryptoObj
  // tells an operation from it.
  if (!op->crypto) return TEE_ERROR_BAD_STATE;
  if (cls != 0xFFFFFFFFu && op->crypto->cls != cls) {
    vesk_log(VESK_LOG_FATAL, "[%s] pCryptoObj->algoClass[0x%x] algoClass[0x%x]", __func__, op->crypto->cls, cls);
    vesk_log(VESK_LOG_FATAL, "CryptoObj Algo_Class does not match. ");
    return TEE_ERROR_BAD_STATE;
  }
  return TEE_SUCCESS;
}

// Common constructor for the asymmetric families. The key_bytes buffer is kept in the data field
// for the family's own key form and is freed with the operation. No key attributes are set up, so
// their count stays zero and TEE_FreeOperation skips them.
TEE_Result GPCrypto_newAsymmetric(uint32_t algorithm, uint32_t cls, uint32_t mode, uint32_t maxKeySize,
                                  uint32_t digest_length, uint32_t key_bytes, TEE_OperationHandle *operation) {
  auto *c = static_cast<CryptoObj *>(TEE_Malloc(sizeof(CryptoObj), 0));
  auto *op = static_cast<GPCryptoOp *>(TEE_Malloc(sizeof(GPCryptoOp), 0));
  auto *key = static_cast<uint8_t *>(TEE_Malloc(key_bytes, 0));
  if (!c || !op || !key) {
    TEE_Free(c);
    TEE_Free(op);
    TEE_Free(key);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  op->magic = GP_MAGIC_OBJECT;
  op->max_key_size = maxKeySize;
  op->crypto = c;
  c->algorithm = algorithm;
  c->cls = c->operation_class = cls;
  c->mode = mode;
  c->digest_length = digest_length;
  c->max_key_size = maxKeySize;
  // A mode other than the four named gets the derive usage, so the caller has to check the mode
  // first.
  c->required_usage = mode == TEE_MODE_ENCRYPT   ? TEE_USAGE_ENCRYPT
                      : mode == TEE_MODE_DECRYPT ? TEE_USAGE_DECRYPT
                      : mode == TEE_MODE_SIGN    ? TEE_USAGE_SIGN
                      : mode == TEE_MODE_VERIFY  ? TEE_USAGE_VERIFY
                                                 : TEE_USAGE_DERIVE;
  c->data = key;
  *operation = op;
  return TEE_SUCCESS;
}

// Offers the algorithm to each family in turn, then to the MAC and digest tables. The handle stays
// null until an operation is fully built.
TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize) {
  vesk_log(VESK_LOG_TRACE, "[%s] alg=0x%08X mode=0x%08X, maxKeySize=%u", __func__, algorithm, mode, maxKeySize);
  if (!operation) return TEE_ERROR_BAD_PARAMETERS;
  *operation = nullptr;
  const TEE_Result sym = GPCrypto_allocateSymmetric(operation, algorithm, mode, maxKeySize);
  // TEE_ERROR_ITEM_NOT_FOUND means the family doesn't know the algorithm. Success or another error
  // ends the search, so a bad key size is reported by the family it concerns.
  if (sym != TEE_ERROR_ITEM_NOT_FOUND) return sym;
  const TEE_Result asym = GPCrypto_allocateAsymmetric(operation, algorithm, mode, maxKeySize);
  if (asym != TEE_ERROR_ITEM_NOT_FOUND) return asym;
  const TEE_Result rsa = GPCrypto_allocateRsa(operation, algorithm, mode, maxKeySize);
  if (rsa != TEE_ERROR_ITEM_NOT_FOUND) return rsa;
  const TEE_Result ffc = GPCrypto_allocateFfc(operation, algorithm, mode, maxKeySize);
  if (ffc != TEE_ERROR_ITEM_NOT_FOUND) return ffc;
  const MacRow *h = mac_row(algorithm);
  if (h) return allocate_mac(operation, *h, mode, maxKeySize);
  const DigestRow *d = digest_row(algorithm);
  // Digests take no key, so a nonzero key size is refused, along with algorithms that no table
  // knows.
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
  // A digest needs neither key nor init call, so both flags are set from the start; without the
  // key flag TEE_ResetOperation would panic.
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

// Unlike TEE_Free, this panics on null. The order counts: the engine is released while the
// CryptoObj still tells what it is, and the key attributes go before the handle that lists them.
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
  for (uint32_t i = 0; i < operation->key_attr_count; i++) {
    TEE_Attribute &a = op_key(operation)[i];
    // Value attributes hold numbers where the others hold a buffer pointer, so they must not be
    // freed.
    if (!(a.attributeID & TEE_ATTR_FLAG_VALUE) && a.content.ref.buffer) {
      // Wiped over the maximum size, not the current length: a short MAC key set after a longer
      // one leaves the tail of the longer one in the buffer.
      TEE_MemFill(a.content.ref.buffer, 0, (operation->max_key_size + 7) / 8);
      TEE_Free(a.content.ref.buffer);
    }
  }
  TEE_Free(operation->key_attrs);
  operation->magic = 0;
  TEE_Free(operation);
}

void TEE_GetOperationInfo(TEE_OperationHandle operation, TEE_OperationInfo *info) {
  if (!operation || !info) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const uint32_t r = gp_check_object_handle(operation);
  if (r != TEE_SUCCESS) TEE_Panic(r);
  const CryptoObj *c = operation->crypto;
  if (!c) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // The single size and usage fields can't describe two keys, so both are reported as 0 for such
  // operations; TEE_GetOperationInfoMultiple gives them per key.
  const bool two = (c->handle_state & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) != 0;
  *info = TEE_OperationInfo{c->algorithm,          c->operation_class,         c->mode,
                            c->digest_length,      c->max_key_size,            two ? 0 : c->key_size,
                            two ? 0 : c->required_usage, c->handle_state};
  vesk_log(VESK_LOG_TRACE, "[%s] Info: 0x%x / 0x%x / 0x%x / 0x%x / %u / %u / 0x%x / 0x%x", __func__, info->algorithm,
           info->operationClass, info->mode, info->digestLength, info->maxKeySize, info->keySize,
           info->requiredKeyUsage, info->handleState);
}

TEE_Result TEE_GetOperationInfoMultiple(TEE_OperationHandle operation, TEE_OperationInfoMultiple *info,
                                        uint32_t *operationSize) {
  vesk_log(VESK_LOG_TRACE, "[%s] +", __func__);
  vesk_log(VESK_LOG_TRACE, "[%s] VerifyHandle", __func__);
  if (!operation || !info || !operationSize) {
    vesk_log(VESK_LOG_FATAL, "[%s] Bad operation or op handle is NULL", __func__);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  const uint32_t r = gp_check_object_handle(operation);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "[%s] Bad Handle", __func__);
    TEE_Panic(r);
  }
  const CryptoObj *c = operation->crypto;
  if (!c) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // The count is what the operation calls for, not what has been set: a keyed operation without a
  // key still reports one, with size 0.
  const uint32_t keys = c->cls == TEE_OPERATION_DIGEST                         ? 0
                        : (c->handle_state & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) ? 2
                                                                               : 1;
  // The fixed part takes 32 bytes and each key entry 8, so 40 bytes fit one key, 47 still one and
  // 48 two. Sizes below 32 are handled apart because the subtraction would wrap.
  const uint32_t fits = *operationSize < 32 ? 0 : (*operationSize - 32) / 8;
  if (keys > fits) {
    vesk_log(VESK_LOG_FATAL, "[%s] Buffer too short for number of keys required", __func__);
    return TEE_ERROR_SHORT_BUFFER;
  }
  info->algorithm = c->algorithm;
  info->operationClass = c->operation_class;
  info->mode = c->mode;
  info->digestLength = c->digest_length;
  info->maxKeySize = c->max_key_size;
  info->handleState = c->handle_state;
  info->operationState = c->state;
  info->numberOfKeys = keys;
  for (uint32_t i = 0; i < keys; i++) info->keyInformation[i] = TEE_OperationInfoKey{c->key_size, c->required_usage};
  return TEE_SUCCESS;
}

// Drops the message in progress and keeps the key. A digest can take data again at once.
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
  if (c->cls == TEE_OPERATION_MAC) {
    c->finished = 0;
    // A MAC has to go through TEE_MACInit again, which also releases the old engine or inner
    // cipher; an update before that panics.
    c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
  }
  if (c->cls == TEE_OPERATION_CIPHER || c->cls == TEE_OPERATION_AE) GPCrypto_resetSymmetric(c);
  c->state = TEE_OPERATION_STATE_INITIAL;
}

namespace {

// The fields that follow the engine state: where the operation stands.
void GPCrypto_CopyOperationInfo(CryptoObj *d, const CryptoObj *s) {
  d->state = s->state;
  d->finished = s->finished;
}

// A digest's engine state goes through the hash engine's copy parameter.
void GPCrypto_CopyCryptoHandle(CryptoObj *d, const CryptoObj *s) {
  // The engine field is a handle, so its value itself is passed as the pointer argument, not the
  // address of the field.
  if (vesk_SW_Hash_SetParam(d->engine, SW_HASH_PARAM_COPY, (const void *)(uintptr_t)s->engine, 0,
                            digest_row(d->algorithm)->hash_id) != 0)
    TEE_Panic(TEE_ERROR_GENERIC);
  GPCrypto_CopyOperationInfo(d, s);
}

}  // namespace

// Overwrites the destination's progress with the source's, for instance to finish a digest of a
// common beginning in several ways. Both must be digests of the same algorithm and mode, as other
// classes have no copy here.
void TEE_CopyOperation(TEE_OperationHandle dst, TEE_OperationHandle src) {
  if (GPCrypto_isTEEOperationHandleValid(dst, 0xFFFFFFFFu) != TEE_SUCCESS ||
      GPCrypto_isTEEOperationHandleValid(src, 0xFFFFFFFFu) != TEE_SUCCESS)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  CryptoObj *d = dst->crypto, *s = src->crypto;
  if (d->algorithm != s->algorithm || d->mode != s->mode || d->cls != TEE_OPERATION_DIGEST)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  GPCrypto_CopyCryptoHandle(d, s);
}

void TEE_DigestUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(operation, TEE_OPERATION_DIGEST);
  if (r != TEE_SUCCESS) {
    vesk_log(VESK_LOG_FATAL, "GPCrypto_isTEEOperationHandleValid() failed.");
    TEE_Panic(r);
  }
  CryptoObj *c = operation->crypto;
  if (chunkSize && !chunk) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // An empty chunk doesn't reach the engine but still makes the operation active.
  if (chunkSize && sw_hash_update_buf(c->engine, chunk, chunkSize) != 0) {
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
  // The engine is reset straight after the result, so the next message can start without
  // TEE_ResetOperation.
  if (sw_hash_final_buf(c->engine, hash, c->digest_length) != 0 || vesk_SW_Hash_Reset(c->engine) != 0) {
    vesk_log(VESK_LOG_FATAL, "Failed, result = 0x%x", (unsigned)TEE_ERROR_GENERIC);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  *hashLen = c->digest_length;
  c->finished = 1;
  c->state = TEE_OPERATION_STATE_INITIAL;
  return TEE_SUCCESS;
}

// Checks the key against the operation, then hands it to the algorithm's family or, for a MAC,
// copies the secret into the operation's own buffer. Misuse panics; the return value is always
// success.
TEE_Result TEE_SetOperationKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
  check_class(operation, 0xFFFFFFFFu);
  CryptoObj *c = operation->crypto;
  const bool mac = c->cls == TEE_OPERATION_MAC;
  const bool asym = c->cls == TEE_OPERATION_ASYMMETRIC_SIGNATURE || c->cls == TEE_OPERATION_KEY_DERIVATION ||
                    c->cls == TEE_OPERATION_ASYMMETRIC_CIPHER;
  if (!mac && !asym && c->cls != TEE_OPERATION_CIPHER && c->cls != TEE_OPERATION_AE) TEE_Panic(TEE_ERROR_NOT_SUPPORTED);
  if (c->handle_state & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS) {
    vesk_log(VESK_LOG_FATAL, "expect two keys");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  TEE_Attribute *slot = op_key(operation);
  if (!key) {  // clears the key
    if (mac) {
      // Clears the whole buffer, which was allocated for the maximum size, before the length that
      // described its contents is lost.
      TEE_MemFill(slot->content.ref.buffer, 0, operation->max_key_size / 8);
      slot->content.ref.length = 0;
    }
    c->key_size = 0;
    c->handle_state &= ~(TEE_HANDLE_FLAG_KEY_SET | TEE_HANDLE_FLAG_INITIALIZED);
    return TEE_SUCCESS;
  }
  if (gp_check_object_handle(key) != TEE_SUCCESS) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(key->flags & TEE_HANDLE_FLAG_INITIALIZED)) {
    vesk_log(VESK_LOG_FATAL, "Source key object not set");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (key->object_size > operation->max_key_size) {
    vesk_log(VESK_LOG_FATAL, "Max key size too small");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // One common usage bit is enough, which matters for the cipher-based MACs with their two
  // accepted usages.
  if (!(key->usage & c->required_usage)) {
    vesk_log(VESK_LOG_FATAL, "Key usage mismatch");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Replacing a key in mid-message would leave an engine or inner cipher running on the old one,
  // so the message must be finished or reset first.
  if (c->state != TEE_OPERATION_STATE_INITIAL) {
    vesk_log(VESK_LOG_FATAL, "Destination operation state not INITIAL");
    TEE_Panic(TEE_ERROR_BAD_STATE);
  }
  if (!mac) {
    if (GPCrypto_isRsa(c->algorithm))
      GPCrypto_setRsaKey(operation, key);
    else if (GPCrypto_isFfc(c->algorithm))
      GPCrypto_setFfcKey(operation, key);
    else if (asym)
      GPCrypto_setAsymmetricKey(operation, key);
    else
      GPCrypto_setSymmetricKey(operation, key);
    c->key_size = key->object_size;
    c->handle_state |= TEE_HANDLE_FLAG_KEY_SET;
    // The new key takes effect only with the next init call, so the operation no longer counts as
    // initialised.
    c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
    return TEE_SUCCESS;
  }
  const TEE_Attribute *secret = nullptr;
  for (uint32_t i = 0; i < key->attr_capacity; i++)
    if (key->attrs[i].attributeID == TEE_ATTR_SECRET_VALUE) secret = &key->attrs[i];
  // The buffer has max_key_size / 8 bytes, so the secret's own length is checked as well as the
  // object size above.
  if (!secret || secret->content.ref.length > operation->max_key_size / 8) {
    vesk_log(VESK_LOG_FATAL, "Size Mismatch length[%x] maxKeySize[%x]", secret ? secret->content.ref.length : 0,
             operation->max_key_size);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  memcpy(slot->content.ref.buffer, secret->content.ref.buffer, secret->content.ref.length);
  slot->content.ref.length = secret->content.ref.length;
  c->key_size = key->object_size;
  c->handle_state |= TEE_HANDLE_FLAG_KEY_SET;
  c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
  return TEE_SUCCESS;
}

// Starts a message with the key set earlier. The flags and the active state come last, so an init
// that stops halfway doesn't leave the operation usable.
void TEE_MACInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen) {
  check_class(operation, TEE_OPERATION_MAC);
  CryptoObj *c = operation->crypto;
  // The IV is optional, but if given it must be exactly one block. Only the cipher-based MACs use
  // it; without one they start from zeros.
  if ((IVLen && !IV) || (IVLen && IVLen != c->block_size)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(c->handle_state & TEE_HANDLE_FLAG_KEY_SET)) {
    vesk_log(VESK_LOG_FATAL, "Key not set.");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // An earlier message may have been dropped before its final, leaving an engine or inner cipher
  // that would otherwise be lost when the new one is stored.
  free_engine(c);
  c->buffered = 0;
  TEE_MemFill(c->block, 0, c->block_size);
  if (!is_hmac_alg(c->algorithm)) {
    vesk_log(VESK_LOG_TRACE, "[%s] Mac Init: CBC-MAC or CMAC algorithm=[0x%x]", __func__, c->algorithm);
    static const uint8_t kZero[16] = {};
    // Encrypting in CBC mode chains each block into the next, so the last output block is the
    // CBC-MAC of all input so far.
    c->inner = keyed_cipher(operation, c->inner_algorithm);
    if (!c->inner) {
      vesk_log(VESK_LOG_FATAL, "TEE_AllocateOperation() failed for CBC-MAC");
      return;  // no inner cipher: the operation cannot be used
    }
    TEE_CipherInit(c->inner, IV ? IV : kZero, c->block_size);
  } else {
    // The engine needs the digest's identifier, found through the inner algorithm:
    // TEE_ALG_HMAC_SHA256 leads to SW_HASH_SHA256.
    const uint32_t hash_id = digest_row(c->inner_algorithm)->hash_id;
    const TEE_Attribute *k = op_key(operation);
    if (vesk_SW_Hmac_Init(&c->engine, hash_id) != 0) {
      vesk_log(VESK_LOG_FATAL, "vesk_SW_Hmac_Init() failed.");
      TEE_Panic(TEE_ERROR_GENERIC);
    }
    // The key goes in with its current length, not the size of its buffer, and has to be there
    // before the first update.
    if (vesk_SW_Hash_SetParam(c->engine, SW_HASH_PARAM_HMAC_KEY, k->content.ref.buffer, k->content.ref.length,
                              hash_id) != 0) {
      vesk_log(VESK_LOG_FATAL, "vesk_SW_Hash_SetParam() failed for set ipad hash.");
      TEE_Panic(TEE_ERROR_GENERIC);
    }
  }
  c->finished = 0;
  c->handle_state |= TEE_HANDLE_FLAG_INITIALIZED;
  c->state = TEE_OPERATION_STATE_ACTIVE;
}

// Takes chunks of any size: HMAC input goes straight to the engine, CMAC input through the held
// block, CBC-MAC input to the inner cipher.
void TEE_MACUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize) {
  check_class(operation, TEE_OPERATION_MAC);
  CryptoObj *c = operation->crypto;
  if (!(c->handle_state & TEE_HANDLE_FLAG_INITIALIZED)) {
    vesk_log(VESK_LOG_FATAL, "Key Not set");
    TEE_Panic(TEE_ERROR_BAD_STATE);
  }
  if (c->finished || (chunkSize && !chunk)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // Lets TEE_MACComputeFinal call this even when it has no message left to add.
  if (!chunkSize) return;
  if (is_hmac_alg(c->algorithm)) {
    const SwBufDesc in{const_cast<void *>(chunk), chunkSize};
    if (vesk_SW_Hmac_Update(c->engine, &in, 1) != 0) {
      vesk_log(VESK_LOG_FATAL, "vesk_SW_Hmac_Update() failed for chunk.");
      TEE_Panic(TEE_ERROR_GENERIC);
    }
    return;
  }
  if (!c->inner) TEE_Panic(TEE_ERROR_BAD_STATE);
  const auto *in = static_cast<const uint8_t *>(chunk);
  if (c->algorithm == TEE_ALG_AES_CMAC) {
    GPCrypto_CMACAddData(operation, false, in, chunkSize, nullptr);
    return;
  }
  cbc_mac_update(c, in, chunkSize);
}

// Feeds the last part of the message, produces the MAC and closes the operation. The key stays
// set, so TEE_MACInit alone is enough to begin another message.
TEE_Result TEE_MACComputeFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen, void *mac,
                               uint32_t *macLen) {
  check_class(operation, TEE_OPERATION_MAC);
  CryptoObj *c = operation->crypto;
  if (!macLen || !mac || (messageLen && !message) || c->finished) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(c->handle_state & TEE_HANDLE_FLAG_INITIALIZED) || !(c->handle_state & TEE_HANDLE_FLAG_KEY_SET))
    TEE_Panic(TEE_ERROR_BAD_STATE);
  // Checked before the message is fed, so a retry with room MACs it once.
  if (*macLen < c->digest_length) {
    vesk_log(VESK_LOG_FATAL, "MAC buffer too small");
    *macLen = c->digest_length;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (is_hmac_alg(c->algorithm)) {
    vesk_log(VESK_LOG_TRACE, "[%s] Mac Compute Final: HMAC algorithm=[0x%x]", __func__, c->algorithm);
    TEE_MACUpdate(operation, message, messageLen);
    SwBufDesc out{mac, c->digest_length};
    const SwBufList list{&out, 1};
    if (vesk_SW_Hmac_Final(c->engine, &list) != 0) {
      vesk_log(VESK_LOG_FATAL, "vesk_SW_Hmac_Final() failed.");
      TEE_Panic(TEE_ERROR_GENERIC);
    }
  } else {
    TEE_MACUpdate(operation, message, messageLen);
    // The CMAC final is called with no input because the update above has already taken the
    // message, leaving its last block held.
    if (c->algorithm == TEE_ALG_AES_CMAC)
      GPCrypto_CMACAddData(operation, true, nullptr, 0, static_cast<uint8_t *>(mac));
    else
      cbc_mac_final(c, static_cast<uint8_t *>(mac));
    // The finished chain can't serve another message; TEE_MACInit builds a new cipher from the
    // stored key.
    TEE_FreeOperation(c->inner);
    c->inner = nullptr;
  }
  *macLen = c->digest_length;
  c->finished = 1;
  // With this flag gone, a further update or final panics until the next init.
  c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
  c->state = TEE_OPERATION_STATE_INITIAL;
  return TEE_SUCCESS;
}

TEE_Result TEE_MACCompareFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen,
                               const void *mac, uint32_t macLen) {
  // 64 bytes hold the longest MAC in the table, that of HMAC-SHA512, so the call below never finds
  // the buffer short.
  uint8_t mine[64];
  uint32_t n = sizeof mine;
  const TEE_Result r = TEE_MACComputeFinal(operation, message, messageLen, mine, &n);
  if (r != TEE_SUCCESS) return r;
  // The length must match in full, so a truncated MAC is rejected. The comparison takes the same
  // time wherever the first difference lies, so it doesn't show how much of a wrong MAC was right.
  // The operation is finished either way.
  const bool same = mac && macLen == n && timesafe_memcmp(mine, mac, n) == 0;
  // The correct MAC must not stay on the stack after a mismatch, as it would be a valid one for
  // that message.
  TEE_MemFill(mine, 0, sizeof mine);
  return same ? TEE_SUCCESS : TEE_ERROR_MAC_INVALID;
}

}  // extern "C"
