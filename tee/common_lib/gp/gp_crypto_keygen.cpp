/*
 * GP key generation into transient objects and random numbers.
 *
 * Secret-key types get random bytes, or with the three derivation
 * attributes the trusted OS's key derivation (bound to the calling TA);
 * elliptic-curve key pairs a new pair on their curve. Any other object
 * type answers TEE_ERROR_NOT_SUPPORTED and the object stays as it was.
 */
#include <string.h>

#include "gp_crypto_internal.h"

namespace {

// Bounds are inclusive and in bits.
struct SecretRule {
  uint32_t type, min_bits, max_bits;
};
// Each type appears once, so the loop in TEE_GenerateKey generates at most one secret. Equal
// bounds fix the size, as for DES at 64.
constexpr SecretRule kSecretRules[] = {
    {TEE_TYPE_GENERIC_SECRET, 8, 4096}, {TEE_TYPE_HMAC_MD5, 64, 512},     {TEE_TYPE_HMAC_SHA1, 80, 512},
    {TEE_TYPE_HMAC_SHA224, 112, 512},   {TEE_TYPE_HMAC_SHA256, 192, 1024}, {TEE_TYPE_HMAC_SHA384, 256, 1024},
    {TEE_TYPE_HMAC_SHA512, 256, 1024},  {TEE_TYPE_AES, 128, 256},          {TEE_TYPE_DES, 64, 64},
    {TEE_TYPE_DES3, 128, 192},
};

// The step of 64 leaves AES with 128, 192 and 256 and triple DES with 128 and 192. Other types
// accept any size in range here; whole bytes are enforced by the caller.
bool size_ok(const SecretRule &r, uint32_t bits) {
  if (bits < r.min_bits || bits > r.max_bits) return false;
  if (r.type == TEE_TYPE_AES || r.type == TEE_TYPE_DES3) return bits % 64 == 0;
  return true;
}

// Returns a writable slot even if it is still empty, since this is where the generated value goes.
TEE_Attribute *slot(TEE_ObjectHandle o, uint32_t id) {
  for (uint32_t i = 0; i < o->attr_capacity; i++)
    if (o->attrs[i].attributeID == id) return &o->attrs[i];
  return nullptr;
}

// A null list is treated as empty whatever the count says.
const TEE_Attribute *param(const TEE_Attribute *params, uint32_t count, uint32_t id) {
  for (uint32_t i = 0; params && i < count; i++)
    if (params[i].attributeID == id) return &params[i];
  return nullptr;
}

// Logs, frees the object if one is passed, then panics. The object has to go first because
// TEE_Panic does not come back.
[[noreturn]] void fail(const char *what, TEE_Result code, TEE_ObjectHandle free_it = nullptr) {
  vesk_log(VESK_LOG_FATAL, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, what, (unsigned)code);
  if (free_it) TEE_FreeTransientObject(free_it);
  TEE_Panic(code);
}

// Fills the object's secret slot and sets its length. Bad sizes panic, while an incomplete set of
// derivation attributes is returned as an error; TEE_GenerateKey then leaves the object
// uninitialized.
TEE_Result secret(TEE_ObjectHandle o, const SecretRule &rule, uint32_t bits, const TEE_Attribute *params,
                  uint32_t count) {
  TEE_Attribute *s = slot(o, TEE_ATTR_SECRET_VALUE);
  if (!s) fail("TEE_ATTR_SECRET_VALUE absent", TEE_ERROR_CORRUPT_OBJECT);
  const uint32_t bytes = (bits + 7) / 8;
  // Keeps the write below within the object's maximum size. For 256 bits, bytes is 32.
  if (bytes > (o->max_size + 7) / 8) fail("keySize too long", TEE_ERROR_BAD_PARAMETERS);
  // A size such as 129 would round up to 17 bytes and pass the bound above, so it is refused here.
  if (bits % 8) fail("bad key size", TEE_ERROR_BAD_PARAMETERS, o);
  if (!size_ok(rule, bits)) fail("invalid key size", TEE_ERROR_BAD_PARAMETERS, o);
  // No parameters means a random key; with any parameter, all three derivation attributes must be
  // there.
  if (!count) {
    TEE_GenerateRandom(s->content.ref.buffer, bytes);
  } else {
    const TEE_Attribute *key = param(params, count, TEE_ATTR_KDF_KEY);
    const TEE_Attribute *label = param(params, count, TEE_ATTR_KDF_LABEL);
    const TEE_Attribute *context = param(params, count, TEE_ATTR_KDF_CONTEXT);
    if (!key || !label || !context) {
      vesk_log(VESK_LOG_FATAL, "invalid parameters");
      return TEE_ERROR_BAD_PARAMETERS;
    }
    // An empty key attribute asks for the hardware key.
    if (vesk_kdf(key->content.ref.length ? key->content.ref.buffer : nullptr, key->content.ref.length,
                 label->content.ref.buffer, label->content.ref.length, context->content.ref.buffer,
                 context->content.ref.length, s->content.ref.buffer, bytes) != 0)
      fail("Error in KDF", TEE_ERROR_GENERIC);
  }
  // Set last, so the slot does not report a length before its bytes exist.
  s->content.ref.length = bytes;
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

// Has no failure result: null, a zero length or a failing source panics. Callers such as the DSA
// nonce and private-value loops can therefore use the buffer without a test.
void TEE_GenerateRandom(void *randomBuffer, uint32_t randomBufferLen) {
  if (!randomBuffer || !randomBufferLen) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (vesk_get_random_bytes(randomBuffer, randomBufferLen) != 0) TEE_Panic(TEE_ERROR_GENERIC);
}

// Checks the handle, dispatches on the object's type and marks the object initialized once a
// generator succeeds. The generators write the slots themselves but leave the object's flags and
// counts to this function.
TEE_Result TEE_GenerateKey(TEE_ObjectHandle object, uint32_t keySize, const TEE_Attribute *params,
                           uint32_t paramCount) {
  if (!object) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (gp_check_object_handle(object) != TEE_SUCCESS) fail("Bad Handle", TEE_ERROR_BAD_PARAMETERS);
  // Keeps an existing key from being overwritten.
  if (object->flags & TEE_HANDLE_FLAG_INITIALIZED) fail("Object already initialized", TEE_ERROR_BAD_PARAMETERS);
  if (paramCount && !params) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  // Remains the answer when none of the type tests below matches.
  TEE_Result r = TEE_ERROR_NOT_SUPPORTED;
  for (const SecretRule &rule : kSecretRules)
    if (rule.type == object->type) r = secret(object, rule, keySize, params, paramCount);
  if (object->type == TEE_TYPE_RSA_KEYPAIR) r = GPCrypto_rsaGenerate(object, keySize, params, paramCount);
  if (object->type == TEE_TYPE_DSA_KEYPAIR || object->type == TEE_TYPE_DH_KEYPAIR)
    r = GPCrypto_DSAKeyPairGen(object, keySize, params, paramCount);
  if (object->type == TEE_TYPE_ECDSA_KEYPAIR || object->type == TEE_TYPE_ECDH_KEYPAIR) {
    // The curve is a value attribute, so it is read from content.value.a and not from a buffer.
    // keySize plays no part for curves.
    const TEE_Attribute *curve = param(params, paramCount, TEE_ATTR_ECC_CURVE);
    if (!curve) fail("Required attrib missing", TEE_ERROR_BAD_PARAMETERS);
    r = GPCrypto_eccGenerate(object, curve->content.value.a);
  }
  if (r != TEE_SUCCESS) return r;  // TEE_ERROR_NOT_SUPPORTED: a type that is not generated here
  // Reached on success alone. With the flag set, a second call on the same object panics at the
  // check above.
  object->flags |= TEE_HANDLE_FLAG_INITIALIZED;
  object->object_size = object->max_size;
  object->attr_count = object->attr_capacity;
  return TEE_SUCCESS;
}

}  // extern "C"
