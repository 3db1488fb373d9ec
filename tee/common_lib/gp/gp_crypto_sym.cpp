/*
 * GP symmetric ciphers (AES in ECB, CBC, CTR, CTS and XTS; DES and triple
 * DES in ECB and CBC) and authenticated encryption (AES-CCM, AES-GCM) on the
 * software cipher engine.
 *
 * The engine context of a cipher keeps its chaining value and counter
 * between calls; the operation's block buffer holds the input of a
 * partial block until more input or the final call completes it. CTS runs
 * its non-final calls in the engine's CBC mode and the final one in CTS
 * mode. XTS takes two keys and runs each call as it comes (whole blocks
 * until the final, which may end in a partial block): the engine's tweak
 * goes on from block to block, so the calls together are one data unit.
 * Short outputs are returned as TEE_ERROR_SHORT_BUFFER before any
 * input is consumed; programming errors panic.
 */
#include <string.h>

#include "gp_crypto_internal.h"

namespace {

// Only size_ok tells kDes from kDes3; elsewhere the test is AES or not, since both DES families
// run on the engine's triple DES.
enum Family : uint8_t { kAes, kDes, kDes3 };

// The engine's longest GCM nonce.
constexpr uint32_t kGcmMaxNonce = 60;

// Ties an algorithm identifier to the key sizes it takes (through family), its operation class and
// the engine mode behind it.
struct SymRow {
  uint32_t algorithm;
  Family family;
  uint32_t cls, engine_mode;
};
// The CTS row names the real CTS mode although the engine is started in CBC: cipher_data needs the
// row's value, kept in words[1], to know that the final call must switch.
constexpr SymRow kSym[] = {
    {TEE_ALG_AES_ECB_NOPAD, kAes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_ECB},
    {TEE_ALG_AES_CBC_NOPAD, kAes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_CBC},
    {TEE_ALG_AES_CTR, kAes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_CTR},
    {TEE_ALG_AES_CTS, kAes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_CTS},
    {TEE_ALG_AES_XTS, kAes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_XTS},
    {TEE_ALG_DES_ECB_NOPAD, kDes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_ECB},
    {TEE_ALG_DES_CBC_NOPAD, kDes, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_CBC},
    {TEE_ALG_DES3_ECB_NOPAD, kDes3, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_ECB},
    {TEE_ALG_DES3_CBC_NOPAD, kDes3, TEE_OPERATION_CIPHER, SW_CIPHER_MODE_CBC},
    {TEE_ALG_AES_CCM, kAes, TEE_OPERATION_AE, SW_CIPHER_MODE_CCM},
    {TEE_ALG_AES_GCM, kAes, TEE_OPERATION_AE, SW_CIPHER_MODE_GCM},
};

// The result points into the constant table, so nobody owns or frees it. nullptr means the
// algorithm is not handled here.
const SymRow *row_of(uint32_t algorithm) {
  for (const SymRow &r : kSym)
    if (r.algorithm == algorithm) return &r;
  return nullptr;
}

// DES sizes count the parity bits: 64 is one 8-byte key, 128 two and 192 three.
bool size_ok(Family f, uint32_t bits) {
  if (f == kAes) return bits == 128 || bits == 192 || bits == 256;
  if (f == kDes) return bits == 64;
  return bits == 128 || bits == 192;
}

// Callers need not test a result, as a refused parameter panics. Code that must return an error
// instead calls vesk_SW_Cipher_SetParam directly, as allocation and the decrypt final do.
void set_param(uint32_t h, uint32_t id, const void *v, uint32_t len) {
  if (vesk_SW_Cipher_SetParam(h, id, v, len) != 0) {
    vesk_log(VESK_LOG_FATAL, "vesk_SW_Cipher_SetParam fail");
    TEE_Panic(TEE_ERROR_GENERIC);
  }
}

void set_mode(const CryptoObj *c, uint32_t mode) { set_param(c->engine, SW_CIPHER_PARAM_MODE, &mode, 4); }

// Whole input through the engine into out (out holds n bytes).
void run(const CryptoObj *c, const uint8_t *in, uint32_t n, uint8_t *out) {
  // An empty input never reaches the engine, so in and out may be null when n is 0.
  if (!n) return;
  // The same descriptor type serves input and output and holds a non-const pointer, hence the
  // cast.
  const SwBufDesc i{const_cast<uint8_t *>(in), n};
  SwBufDesc o{out, n};
  const SwBufList l{&o, 1};
  if (vesk_SW_CipherData(c->engine, &i, 1, &l) != 0) {
    vesk_log(VESK_LOG_FATAL, c->block_size == 8 ? "vesk_SW_CipherDESData failed" : "vesk_SW_CipherData failed");
    TEE_Panic(TEE_ERROR_GENERIC);
  }
}

// Callers that pass 0xFFFFFFFF as the class test the object's class or flags themselves
// afterwards.
CryptoObj *cipher_of(TEE_OperationHandle op, uint32_t cls) {
  const TEE_Result r = GPCrypto_isTEEOperationHandleValid(op, cls);
  if (r != TEE_SUCCESS) TEE_Panic(r);
  return op->crypto;
}

// Shared body of update and final. It returns only TEE_SUCCESS or TEE_ERROR_SHORT_BUFFER; other
// trouble panics. Between calls c->buffered stays below the block size, which the copies into
// c->block depend on.
TEE_Result cipher_data(TEE_OperationHandle op, const void *src, uint32_t len, void *dst, uint32_t *dstLen,
                       bool final) {
  CryptoObj *c = cipher_of(op, TEE_OPERATION_CIPHER);
  // A null dst is accepted only together with a zero *dstLen. Such a call serves as a size query:
  // if there is output to write, it comes back as a short buffer with the needed length.
  if (!c->block || !(c->handle_state & TEE_HANDLE_FLAG_INITIALIZED) || (len && !src) || !dstLen ||
      (!dst && *dstLen))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (c->state != TEE_OPERATION_STATE_ACTIVE) TEE_Panic(TEE_ERROR_BAD_STATE);
  const uint32_t bs = c->block_size, mode = c->words[1], total = c->buffered + len;
  const bool cts = mode == SW_CIPHER_MODE_CTS, ctr = mode == SW_CIPHER_MODE_CTR;
  if (mode == SW_CIPHER_MODE_XTS) {
    // A partial last block in XTS borrows from the whole block before it, so a final piece of 20
    // bytes is fine and one of 5 panics. An empty final is allowed and just ends the message.
    if ((!final && len % 16) || (final && len && len < 16)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    // Tested before the engine runs, because a processed piece would move the tweak on and a retry
    // would then give different output.
    if (*dstLen < len) {
      *dstLen = len;
      return TEE_ERROR_SHORT_BUFFER;
    }
    if (len) {  // this call is the data unit's next piece
      // The engine is told the length of this piece before it gets the data, so the parameter has
      // to be set again for each non-empty call.
      set_param(c->engine, SW_CIPHER_PARAM_XTS_DU_SIZE, &len, 4);
      run(c, static_cast<const uint8_t *>(src), len, static_cast<uint8_t *>(dst));
    }
    *dstLen = len;
    return TEE_SUCCESS;
  }
  // ECB and CBC do no padding, so the held and new bytes must end on a block boundary: with 4
  // held, a final of 12 passes and one of 13 panics.
  if (final && !cts && !ctr && total % bs) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!final && cts && len % 16) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // What this call writes: every byte in the final call of CTR and CTS,
  // otherwise the whole blocks (a CTS update's own data is whole blocks).
  const uint32_t out_n = final ? total : total / bs * bs;
  if (*dstLen < out_n) {
    *dstLen = out_n;
    return TEE_ERROR_SHORT_BUFFER;
  }
  const auto *in = static_cast<const uint8_t *>(src);
  auto *out = static_cast<uint8_t *>(dst);
  uint32_t done = 0;
  // The switch waits until the size test has passed, so a call that returned
  // TEE_ERROR_SHORT_BUFFER leaves the engine in CBC and the message can go on. TEE_CipherInit
  // selects CBC again for the next message.
  if (cts && final) set_mode(c, SW_CIPHER_MODE_CTS);
  if (cts && final) {
    // The held bytes (none: CTS updates are whole blocks) and the rest at once.
    run(c, in, len, out);
    done = len;
  } else {
    // Held bytes come earlier in the stream, so their block is filled and run first. With 10 held
    // and 25 new, take is 6 and 16 bytes go out; of the 19 left, 16 are run directly and 3 are
    // held for the next call.
    if (c->buffered && c->buffered + len >= bs) {
      const uint32_t take = bs - c->buffered;
      memcpy(c->block + c->buffered, in, take);
      run(c, c->block, bs, out);
      in += take, len -= take, done = bs;
      c->buffered = 0;
    }
    // Bytes still held here mean that the new input could not fill the block, so nothing may
    // bypass them: 4 held and 5 new give no output and 9 held.
    const uint32_t whole = c->buffered ? 0 : len / bs * bs;
    run(c, in, whole, out + done);
    done += whole, in += whole, len -= whole;
    // What is left always fits: either the buffer is empty and len is under one block, or held and
    // new bytes together are.
    memcpy(c->block + c->buffered, in, len);
    c->buffered += len;
    // Only CTR can arrive here with bytes left in a final call; for ECB and CBC the length test
    // above has ruled it out. A short run is possible because CTR just XORs a key stream onto the
    // data.
    if (final && ctr && c->buffered) {  // the partial last block of CTR
      run(c, c->block, c->buffered, out + done);
      done += c->buffered;
      c->buffered = 0;
    }
  }
  *dstLen = done;
  return TEE_SUCCESS;
}

// Gate for the AE calls that follow TEE_AEInit. The initialized flag is set there and cleared by
// ae_done, so using the operation after its final panics until a new init.
CryptoObj *ae_of(TEE_OperationHandle op) {
  if (!op || !op->crypto) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  CryptoObj *c = cipher_of(op, 0xFFFFFFFFu);
  if (c->cls != TEE_OPERATION_AE || !(c->handle_state & TEE_HANDLE_FLAG_INITIALIZED))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  return c;
}

// words: [0] tag bytes, [1] announced AAD length, [2] announced payload
// length, [3] AAD received, [4] payload processed.
bool is_ccm(const CryptoObj *c) { return c->algorithm == TEE_ALG_AES_CCM; }

// Output is as long as input, so dst must have room for len bytes; TEE_AEUpdate checks that before
// calling.
void ae_update(CryptoObj *c, const void *src, uint32_t len, void *dst) {
  const SwBufDesc i{const_cast<void *>(src), len};
  SwBufDesc o{dst, len};
  const SwBufList l{&o, 1};
  const uint32_t r = vesk_SW_AE_UpdateData(c->engine, &i, 1, &l);
  if (r != 0) {
    vesk_log(VESK_LOG_FATAL, "%d error returned by UpdateData = 0x%x", __LINE__, r);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
}

// Tests common to both finals, made before any size is reported back. They panic, since a breach
// is a caller's mistake and not a property of the message.
void ae_final_checks(CryptoObj *c, const void *src, uint32_t len, void *dst, uint32_t *dstLen, const void *tag,
                     const uint32_t *tagLen) {
  if ((len && !src) || !dstLen || !tag || !tagLen || (!dst && *dstLen)) {
    vesk_log(VESK_LOG_FATAL, "Invalid parameters");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (c->finished) TEE_Panic(TEE_ERROR_NOT_SUPPORTED);
  // CCM authenticates the payload length at the very start, so the total must match the
  // announcement: with 40 announced and 32 processed, the final must bring exactly 8. GCM takes
  // its lengths in at the end and is not held to them.
  if (c->words[4] + len != c->words[2] && is_ccm(c)) {
    vesk_log(VESK_LOG_FATAL, "[%s] payload %u vs %u, aad %u vs %u", __func__, c->words[4] + len, c->words[2],
             c->words[3], c->words[1]);
    vesk_log(VESK_LOG_FATAL, "Wrong lengths");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (is_ccm(c) && c->words[3] != c->words[1]) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

// Closes the message but leaves the key-set flag alone. The initial state is what TEE_AEInit
// demands, so the next message can start with the same key and a new nonce.
void ae_done(CryptoObj *c) {
  c->finished = 1;
  c->state = TEE_OPERATION_STATE_INITIAL;
  c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
}

}  // namespace

extern "C" {

// Refusals are returned, not panicked, and *operation is written only on success.
TEE_Result GPCrypto_allocateSymmetric(TEE_OperationHandle *operation, uint32_t algorithm, uint32_t mode,
                                      uint32_t maxKeySize) {
  const SymRow *r = row_of(algorithm);
  if (!r) return TEE_ERROR_ITEM_NOT_FOUND;
  if (mode != TEE_MODE_ENCRYPT && mode != TEE_MODE_DECRYPT) {
    vesk_log(VESK_LOG_FATAL, "Cipher Incorrect Mode.");
    return TEE_ERROR_NOT_SUPPORTED;
  }
  // XTS is defined for AES-128 and AES-256 only. The size given is that of one key, not of the
  // pair.
  if (!size_ok(r->family, maxKeySize) || (r->engine_mode == SW_CIPHER_MODE_XTS && maxKeySize == 192)) {
    if (r->family == kAes) vesk_log(VESK_LOG_FATAL, "AES Cipher Incorrect maxKeySize.");
    return TEE_ERROR_NOT_SUPPORTED;
  }
  const uint32_t bs = r->family == kAes ? 16 : 8;
  // Hint 0 makes TEE_Malloc return zero-filled memory; fields not assigned below, such as buffered
  // and handle_state, rely on that.
  auto *c = static_cast<CryptoObj *>(TEE_Malloc(sizeof(CryptoObj), 0));
  auto *op = static_cast<GPCryptoOp *>(TEE_Malloc(sizeof(GPCryptoOp), 0));
  auto *block = static_cast<uint8_t *>(TEE_Malloc(bs, 0));
  // One test covers the three allocations, because TEE_Free ignores a null pointer.
  if (!c || !op || !block) {
    TEE_Free(c);
    TEE_Free(op);
    TEE_Free(block);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  const uint32_t dir = mode == TEE_MODE_ENCRYPT ? SW_CIPHER_ENCRYPT : SW_CIPHER_DECRYPT;
  uint32_t e = 0;
  // Single DES also gets a triple DES context; GPCrypto_setSymmetricKey stretches its key to 24
  // bytes to suit.
  const uint32_t init = r->family == kAes
                            ? vesk_SW_Cipher_Init(&e, maxKeySize == 128   ? SW_CIPHER_AES128
                                                      : maxKeySize == 256 ? SW_CIPHER_AES256
                                                                          : SW_CIPHER_AES192)
                            : vesk_SW_Cipher_DES_Init(&e, SW_CIPHER_3DES);
  const uint32_t engine_mode = r->engine_mode == SW_CIPHER_MODE_CTS ? SW_CIPHER_MODE_CBC : r->engine_mode;
  // The order matters: parameters are set only if the context was created, as the test stops at
  // the first failure.
  if (init != 0 || vesk_SW_Cipher_SetParam(e, SW_CIPHER_PARAM_DIRECTION, &dir, 4) != 0 ||
      vesk_SW_Cipher_SetParam(e, SW_CIPHER_PARAM_MODE, &engine_mode, 4) != 0) {
    vesk_log(VESK_LOG_FATAL, "vesk_SW_Cipher_Init error");
    // e starts at 0, so a non-zero value means that a context exists and has to be released.
    if (e) vesk_SW_Cipher_DeInit(&e);
    TEE_Free(c);
    TEE_Free(op);
    TEE_Free(block);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  op->magic = GP_MAGIC_OBJECT;
  op->max_key_size = maxKeySize;
  op->crypto = c;
  c->engine = e;
  c->algorithm = algorithm;
  c->cls = c->operation_class = r->cls;
  c->mode = mode;
  c->block_size = bs;
  c->max_key_size = maxKeySize;
  c->required_usage = mode == TEE_MODE_ENCRYPT ? TEE_USAGE_ENCRYPT : TEE_USAGE_DECRYPT;
  c->block = block;
  // words[1] has two uses: for a cipher it keeps the engine mode for the life of the operation,
  // for AE it is overwritten by TEE_AEInit with the announced AAD length.
  c->words[1] = r->cls == TEE_OPERATION_CIPHER ? r->engine_mode : 0;
  // Without this flag TEE_SetOperationKey2 panics, so only XTS operations accept a key pair.
  if (r->engine_mode == SW_CIPHER_MODE_XTS) c->handle_state = TEE_HANDLE_FLAG_EXPECT_TWO_KEYS;
  *operation = op;
  return TEE_SUCCESS;
}

// Checks the key object and loads its bytes into the engine. It does not record the key size or
// set the key-set flag; that is left to the caller, as TEE_SetOperationKey2 does once both keys
// are in.
void GPCrypto_setSymmetricKey(TEE_OperationHandle operation, TEE_ObjectHandle key) {
  CryptoObj *c = operation->crypto;
  const SymRow *r = row_of(c->algorithm);
  const TEE_Attribute *secret = nullptr;
  // The loop does not stop at a match, so if the attribute occurs twice the last one counts.
  for (uint32_t i = 0; i < key->attr_capacity; i++)
    if (key->attrs[i].attributeID == TEE_ATTR_SECRET_VALUE) secret = &key->attrs[i];
  if (!secret) {
    vesk_log(VESK_LOG_FATAL, "Required key attribute missing");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  const auto *k = static_cast<const uint8_t *>(secret->content.ref.buffer);
  const uint32_t n = secret->content.ref.length;
  if (r->family == kAes) {
    if (key->type != TEE_TYPE_AES) {
      vesk_log(VESK_LOG_FATAL, "Key not TEE_TYPE_AES");
      TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    }
    // Both the declared size and the actual byte count must equal the operation's size: a 256-bit
    // operation needs object_size 256 and 32 bytes.
    if (key->object_size != c->max_key_size || n * 8 != c->max_key_size) {
      vesk_log(VESK_LOG_FATAL, "Key size mismatch");
      TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    }
    set_param(c->engine, SW_CIPHER_PARAM_KEY, k, n);
    return;
  }
  if (key->type != TEE_TYPE_DES && key->type != TEE_TYPE_DES3) {
    vesk_log(VESK_LOG_FATAL, "Key not TEE_TYPE_DES/TEE_TYPE_DES3");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // The engine wants three DES keys. Repeating K1 as the third gives two-key triple DES; three
  // equal keys make the first two steps cancel out, which leaves single DES.
  uint8_t k24[24];
  if (n == 24) {
    memcpy(k24, k, 24);
  } else if (n == 16) {  // K1 K2 K1
    memcpy(k24, k, 16);
    memcpy(k24 + 16, k, 8);
  } else if (n == 8) {  // K K K
    for (int i = 0; i < 3; i++) memcpy(k24 + 8 * i, k, 8);
  } else {
    vesk_log(VESK_LOG_FATAL, "Invalid DES key length");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  set_param(c->engine, SW_CIPHER_PARAM_KEY, k24, 24);
  // The stretched key is wiped once it has been handed over, so that it does not linger on the
  // stack.
  TEE_MemFill(k24, 0, sizeof k24);
}

// Loads the XTS pair, data key first, then tweak key. The key-set flag is raised last, so
// TEE_CipherInit cannot start with half a pair.
void TEE_SetOperationKey2(TEE_OperationHandle operation, TEE_ObjectHandle key1, TEE_ObjectHandle key2) {
  if (!operation) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  CryptoObj *c = cipher_of(operation, 0xFFFFFFFFu);
  if (!(c->handle_state & TEE_HANDLE_FLAG_EXPECT_TWO_KEYS)) {
    vesk_log(VESK_LOG_FATAL, "Operation doesn't expect 2 keys");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // With the flag gone, TEE_CipherInit panics until a new pair is set.
  if (!key1 && !key2) {  // both keys cleared
    TEE_ResetOperation(operation);
    c->key_size = 0;
    c->handle_state &= ~TEE_HANDLE_FLAG_KEY_SET;
    return;
  }
  if (!key1 || !key2) {
    vesk_log(VESK_LOG_FATAL, "Both keys MUST be either NULL or NOT null");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (gp_check_object_handle(key1) != TEE_SUCCESS || gp_check_object_handle(key2) != TEE_SUCCESS)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(key1->flags & TEE_HANDLE_FLAG_INITIALIZED) || !(key2->flags & TEE_HANDLE_FLAG_INITIALIZED))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // Keys may not change in the middle of a message; it has to be finished or reset first.
  if (c->state != TEE_OPERATION_STATE_INITIAL) TEE_Panic(TEE_ERROR_BAD_STATE);
  if (!(key1->usage & c->required_usage) || !(key2->usage & c->required_usage)) {
    vesk_log(VESK_LOG_FATAL, "Key usage mismatch");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // This only bounds the size from above; GPCrypto_setSymmetricKey then insists on equality for
  // key1, and the length test on k2 does so for the second key.
  if (key1->object_size != key2->object_size || key1->object_size > c->max_key_size) {
    vesk_log(VESK_LOG_FATAL, "Keys size mismatch");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  GPCrypto_setSymmetricKey(operation, key1);  // the data key; its type and size checked there
  const TEE_Attribute *k2 = nullptr;
  for (uint32_t i = 0; i < key2->attr_capacity; i++)
    if (key2->attrs[i].attributeID == TEE_ATTR_SECRET_VALUE) k2 = &key2->attrs[i];
  if (!k2 || key2->type != TEE_TYPE_AES || k2->content.ref.length * 8 != c->max_key_size) {
    vesk_log(VESK_LOG_FATAL, "Required key attribute missing");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  set_param(c->engine, SW_CIPHER_PARAM_XTS_KEY2, k2->content.ref.buffer, k2->content.ref.length);
  // The size of one key is recorded, so two 256-bit keys give 256, not 512.
  c->key_size = key1->object_size;
  c->handle_state |= TEE_HANDLE_FLAG_KEY_SET;
}

// Drops the held input and the message in progress. The key-set flag stays, but a new init is
// required before more data.
void GPCrypto_resetSymmetric(CryptoObj *c) {
  c->buffered = 0;
  if (c->block) TEE_MemFill(c->block, 0, c->block_size);
  c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
  if (c->engine && vesk_SW_Cipher_Reset(c->engine) != 0) {
    vesk_log(VESK_LOG_FATAL, "Error in vesk_SW_Cipher_Reset");
    TEE_Panic(TEE_ERROR_GENERIC);
  }
}

// Releases only the engine context; the block buffer and the object itself are not freed here.
void GPCrypto_freeSymmetric(CryptoObj *c) {
  if (c->engine) vesk_SW_Cipher_DeInit(&c->engine);
}

void TEE_CipherInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen) {
  CryptoObj *c = cipher_of(operation, 0xFFFFFFFFu);
  if ((IVLen && !IV) || !(c->handle_state & TEE_HANDLE_FLAG_KEY_SET) || c->cls != TEE_OPERATION_CIPHER)
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // A message still running is abandoned and reset, unlike in TEE_AEInit, which panics in that
  // case.
  if (c->state == TEE_OPERATION_STATE_ACTIVE) TEE_ResetOperation(operation);
  const uint32_t mode = c->words[1];
  // CBC and CTS need a 16-byte IV, CTR its first counter block and XTS its starting tweak, also 16
  // bytes each. ECB has no chaining, so an IV given for it is ignored.
  const bool aes_iv = c->block_size == 16 && mode != SW_CIPHER_MODE_ECB;
  if (aes_iv && IVLen != 16) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // A fresh selection of the mode starts the chain (CTS starts in CBC).
  set_mode(c, mode == SW_CIPHER_MODE_CTS ? SW_CIPHER_MODE_CBC : mode);
  if (mode != SW_CIPHER_MODE_ECB) {
    if (c->block_size == 8 && IVLen != 8) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    set_param(c->engine, SW_CIPHER_PARAM_IV, IV, IVLen);
  }
  c->handle_state |= TEE_HANDLE_FLAG_INITIALIZED;
  c->buffered = 0;
  c->finished = 0;
  c->state = TEE_OPERATION_STATE_ACTIVE;
}

// Success with *destLen set to 0 is normal: the input was too short to complete a block and is
// being held.
TEE_Result TEE_CipherUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                            uint32_t *destLen) {
  return cipher_data(operation, srcData, srcLen, destData, destLen, false);
}

TEE_Result TEE_CipherDoFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                             uint32_t *destLen) {
  if (!operation) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  CryptoObj *c = cipher_of(operation, TEE_OPERATION_CIPHER);
  const TEE_Result r = cipher_data(operation, srcData, srcLen, destData, destLen, true);
  if (r == TEE_ERROR_SHORT_BUFFER) return r;  // nothing consumed: the caller may retry with room
  // The message is over, so further data panics until TEE_CipherInit is called again; the key
  // stays set for it.
  c->finished = 1;
  c->state = TEE_OPERATION_STATE_INITIAL;
  c->buffered = 0;
  c->handle_state &= ~TEE_HANDLE_FLAG_INITIALIZED;
  return r;
}

TEE_Result TEE_AEInit(TEE_OperationHandle operation, const void *nonce, uint32_t nonceLen, uint32_t tagLen,
                      uint32_t AADLen, uint32_t payloadLen) {
  if (!operation || !nonce || !nonceLen || !operation->crypto) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  CryptoObj *c = cipher_of(operation, 0xFFFFFFFFu);
  if (!(c->handle_state & TEE_HANDLE_FLAG_KEY_SET)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // The state remains initial after this call and turns active with the first AAD or payload call,
  // so a second init before then simply starts over.
  if (c->state != TEE_OPERATION_STATE_INITIAL) TEE_Panic(TEE_ERROR_BAD_STATE);
  if (c->cls != TEE_OPERATION_AE) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  vesk_log(VESK_LOG_TRACE, "AAD length = %u", AADLen);
  vesk_log(VESK_LOG_TRACE, "tagLen     = %u", tagLen);
  vesk_log(VESK_LOG_TRACE, "nonceLen   = %u", nonceLen);
  vesk_log(VESK_LOG_TRACE, "payloadLen = %u", payloadLen);
  const bool ccm = is_ccm(c);
  // Tag lengths arrive in bits: CCM takes 4 to 16 bytes in steps of two, GCM 12 to 16 bytes in
  // steps of one.
  if (ccm ? (tagLen < 32 || tagLen > 128 || tagLen % 16) : (tagLen < 96 || tagLen > 128 || tagLen % 8))
    return TEE_ERROR_NOT_SUPPORTED;
  // In CCM the nonce and the payload length field share 15 bytes: a nonce of 7 leaves 8 for the
  // length, one of 13 leaves 2.
  if (ccm && (nonceLen < 7 || nonceLen > 13)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!ccm && nonceLen > kGcmMaxNonce) return TEE_ERROR_NOT_SUPPORTED;
  set_mode(c, ccm ? SW_CIPHER_MODE_CCM : SW_CIPHER_MODE_GCM);  // a new message
  // Kept in bytes from here on: 96 bits become 12.
  c->words[0] = (tagLen + 7) / 8;
  c->words[1] = AADLen;
  c->words[2] = payloadLen;
  c->words[3] = c->words[4] = 0;
  set_param(c->engine, ccm ? SW_CIPHER_PARAM_NONCE : SW_CIPHER_PARAM_IV, nonce, nonceLen);
  if (ccm) {
    uint8_t zero[16] = {};
    // The AAD length travels in the length argument itself with no value buffer, while the payload
    // length is passed by pointer.
    if (vesk_SW_Cipher_SetParam(c->engine, SW_CIPHER_PARAM_AAD_LEN, nullptr, AADLen) != 0) TEE_Panic(TEE_ERROR_GENERIC);
    set_param(c->engine, SW_CIPHER_PARAM_PAYLOAD_LEN, &payloadLen, 4);
    // The tag length now; a decryption's expected tag comes with the final.
    set_param(c->engine, SW_CIPHER_PARAM_TAG, zero, c->words[0]);
  }
  c->handle_state |= TEE_HANDLE_FLAG_INITIALIZED;
  c->finished = 0;
  return TEE_SUCCESS;
}

void TEE_AEUpdateAAD(TEE_OperationHandle operation, const void *AADdata, uint32_t AADdataLen) {
  CryptoObj *c = ae_of(operation);
  // Under CCM the AAD may come in pieces but never exceed the announced sum: with 20 announced and
  // 16 received, a piece of 5 panics. GCM has no such limit here.
  if ((AADdataLen && !AADdata) || (is_ccm(c) && c->words[3] + AADdataLen > c->words[1]))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (AADdataLen && vesk_SW_AE_UpdateAAD(c->engine, AADdata, AADdataLen) != 0) {
    vesk_log(VESK_LOG_FATAL, "%d error returned by UpdateAAD = 0x%x", __LINE__, 1u);
    TEE_Panic(TEE_ERROR_GENERIC);
  }
  c->words[3] += AADdataLen;
  c->state = TEE_OPERATION_STATE_ACTIVE;
}

TEE_Result TEE_AEUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                        uint32_t *destLen) {
  vesk_log(VESK_LOG_TRACE, "[%s] srcLen=%zu", __func__, (size_t)srcLen);
  if (srcLen % 16 || !destLen || (srcLen && (!srcData || !destData))) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (*destLen < srcLen) {
    *destLen = srcLen;
    return TEE_ERROR_SHORT_BUFFER;
  }
  CryptoObj *c = ae_of(operation);
  if (c->finished) TEE_Panic(TEE_ERROR_NOT_SUPPORTED);
  // CCM authenticates the AAD ahead of the payload, so the announced AAD must have arrived in full
  // before the first payload byte.
  if (is_ccm(c) && (c->words[4] + srcLen > c->words[2] || c->words[3] != c->words[1]))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (srcLen) ae_update(c, srcData, srcLen, destData);
  *destLen = srcLen;
  // The running count lets the final call check a CCM message against its announced length.
  c->words[4] += srcLen;
  c->state = TEE_OPERATION_STATE_ACTIVE;
  return TEE_SUCCESS;
}

TEE_Result TEE_AEEncryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                              uint32_t *destLen, void *tag, uint32_t *tagLen) {
  CryptoObj *c = ae_of(operation);
  ae_final_checks(c, srcData, srcLen, destData, destLen, tag, tagLen);
  // Final data need not be whole blocks: the last piece of a message is
  // what it is (the engine handles the partial block).
  if (*destLen < srcLen || *tagLen < 16) {
    // Both sizes are told, so that one retry has room for everything.
    if (*destLen < srcLen) *destLen = srcLen;
    // The room asked for is that of the longest tag; on success *tagLen gets the real length, such
    // as 12 for a 96-bit tag.
    if (*tagLen < 16) *tagLen = 16;
    return TEE_ERROR_SHORT_BUFFER;
  }
  const SwBufDesc i{const_cast<void *>(srcData), srcLen};
  SwBufDesc o{destData, srcLen};
  const SwBufList l{&o, 1};
  if (vesk_SW_AE_FinalData(c->engine, &i, 1, &l) != 0) {
    vesk_log(VESK_LOG_FATAL, "%d error returned by AE_FinalData = 0x%x", __LINE__, 1u);
    return TEE_ERROR_GENERIC;
  }
  // The tag can be read only after the final data, because it covers that last piece too.
  if (vesk_SW_Cipher_GetParam(c->engine, SW_CIPHER_PARAM_TAG, tag, c->words[0]) != 0) return TEE_ERROR_GENERIC;
  *destLen = srcLen;
  *tagLen = c->words[0];
  ae_done(c);
  return TEE_SUCCESS;
}

TEE_Result TEE_AEDecryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                              uint32_t *destLen, const void *tag, uint32_t tagLen) {
  CryptoObj *c = ae_of(operation);
  // tagLen is a plain value here, so its address is passed just to share the checks.
  ae_final_checks(c, srcData, srcLen, destData, destLen, tag, &tagLen);
  if (*destLen < srcLen) {
    *destLen = srcLen;
    return TEE_ERROR_SHORT_BUFFER;
  }
  // A tag of another length than the one set at init cannot match, so the message ends without
  // asking the engine.
  if (tagLen != c->words[0]) {
    ae_done(c);
    return TEE_ERROR_MAC_INVALID;
  }
  // The expected tag must be in the engine before the final data, since the engine does the
  // comparison in that call.
  if (vesk_SW_Cipher_SetParam(c->engine, SW_CIPHER_PARAM_TAG, tag, tagLen) != 0) {
    ae_done(c);
    return TEE_ERROR_GENERIC;
  }
  const SwBufDesc i{const_cast<void *>(srcData), srcLen};
  SwBufDesc o{destData, srcLen};
  const SwBufList l{&o, 1};
  const uint32_t r = vesk_SW_AE_FinalData(c->engine, &i, 1, &l);
  // Done before the result is examined: a failed verification also ends the message, and it cannot
  // be tried again with another tag.
  ae_done(c);
  // Only this last piece can be wiped. Plaintext from earlier TEE_AEUpdate calls is already with
  // the caller, who must not rely on it until this function returns TEE_SUCCESS.
  if (r != 0) {
    // A plaintext that did not verify is not handed out.
    if (destData && srcLen) TEE_MemFill(destData, 0, srcLen);
    return r == SW_RES_FAILURE ? TEE_ERROR_MAC_INVALID : TEE_ERROR_GENERIC;
  }
  *destLen = srcLen;
  return TEE_SUCCESS;
}

}  // extern "C"
