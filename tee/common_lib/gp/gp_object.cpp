/*
 * Transient objects of the secret-key types (generic secret, HMAC, AES,
 * DES, triple DES) and of the elliptic-curve key types (ECDSA and ECDH
 * public keys and key pairs), and the generic object calls (information, usage,
 * attribute reads, close), which pass persistent handles on to trusted
 * storage. Each object has its attribute slots from allocation on (a
 * secret value; or the curve, a value, and the private value and public
 * coordinates), each buffer of (maximum size + 7) / 8 bytes, wiped before
 * it is freed or reset.
 */
#include <string.h>

#include "farrow_gp_crypto.h"
#include "gp_storage_internal.h"

namespace {

// One row for each secret-key type. Both bounds are inclusive, and message is the log text for a
// size that does not fit.
struct SecretType {
  uint32_t type, min_bits, max_bits;
  const char *message;
};
// Sizes in bits, multiples of 8; AES, DES and triple DES take only the
// listed sizes (checked apart).
constexpr SecretType kSecretTypes[] = {
    {TEE_TYPE_GENERIC_SECRET, 0, 4096, "TEE_TYPE_GENERIC_SECRET Incorrect Object Size"},
    {TEE_TYPE_HMAC_MD5, 64, 512, "TEE_TYPE_HMAC_MD5 Incorrect Object Size"},
    {TEE_TYPE_HMAC_SHA1, 80, 512, "TEE_TYPE_HMAC_SHA1 Incorrect Object Size"},
    {TEE_TYPE_HMAC_SHA224, 112, 512, "TEE_TYPE_HMAC_SHA224 Incorrect Object Size"},
    {TEE_TYPE_HMAC_SHA256, 192, 1024, "TEE_TYPE_HMAC_SHA256 Incorrect Object Size"},
    {TEE_TYPE_HMAC_SHA384, 256, 1024, "TEE_TYPE_HMAC_SHA384 Incorrect Object Size"},
    {TEE_TYPE_HMAC_SHA512, 256, 1024, "TEE_TYPE_HMAC_SHA512 Incorrect Object Size"},
    {TEE_TYPE_AES, 128, 256, "TEE_TYPE_AES Incorrect Object Size"},
    {TEE_TYPE_DES, 64, 64, "TEE_TYPE_DES Incorrect Object Size"},
    {TEE_TYPE_DES3, 128, 192, "TEE_TYPE_DES3 Incorrect Object Size"},
};

// Null tells the caller that the type is not a secret-key type; otherwise the result points into
// the constant table and is not to be freed.
const SecretType *secret_type(uint32_t type) {
  for (const SecretType &t : kSecretTypes)
    if (t.type == type) return &t;
  return nullptr;
}

// The range alone is not enough for AES: 160 is a multiple of 8 between 128 and 256 and is still
// refused. For DES the equal bounds already pin the size to 64. A generic secret may have 0 bits.
bool size_fits(const SecretType &t, uint32_t bits) {
  if (bits % 8 || bits < t.min_bits || bits > t.max_bits) return false;
  if (t.type == TEE_TYPE_AES) return bits == 128 || bits == 192 || bits == 256;
  return true;
}

// Relies on the HMAC type codes being consecutive from MD5 to SHA512. It only selects a log text.
bool is_hmac(uint32_t type) { return type >= TEE_TYPE_HMAC_MD5 && type <= TEE_TYPE_HMAC_SHA512; }

// Elliptic-curve keys: any size; the slots in order.
struct EcType {
  uint32_t type;
  uint32_t slots;  // 3 public, 4 key pair
};
// The slot count also selects the id list at allocation, so it must equal the length of
// kEcPublicSlots or kEcPairSlots.
constexpr EcType kEcTypes[] = {
    {TEE_TYPE_ECDSA_PUBLIC_KEY, 3}, {TEE_TYPE_ECDH_PUBLIC_KEY, 3}, {TEE_TYPE_ECDSA_KEYPAIR, 4}, {TEE_TYPE_ECDH_KEYPAIR, 4}};
// The ids are the same ones the key pair uses, which lets TEE_CopyObjectAttributes1 fill a public
// key from a pair by matching ids.
constexpr uint32_t kEcPublicSlots[3] = {TEE_ATTR_ECC_CURVE, TEE_ATTR_ECC_PUBLIC_VALUE_X, TEE_ATTR_ECC_PUBLIC_VALUE_Y};
constexpr uint32_t kEcPairSlots[4] = {TEE_ATTR_ECC_CURVE, TEE_ATTR_ECC_PRIVATE_VALUE, TEE_ATTR_ECC_PUBLIC_VALUE_X,
                                      TEE_ATTR_ECC_PUBLIC_VALUE_Y};

// RSA keys: 256 to 4128 bits; a key pair is populated with all eight
// values or with the modulus and both exponents.
constexpr uint32_t kRsaPublicSlots[2] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT};
// The order fixes only where a value sits in the object; lookups go by id. The full form of a key
// pair needs each of the eight, the short form the last two and the first.
constexpr uint32_t kRsaPairSlots[8] = {TEE_ATTR_RSA_PRIVATE_EXPONENT, TEE_ATTR_RSA_PRIME1,    TEE_ATTR_RSA_PRIME2,
                                       TEE_ATTR_RSA_COEFFICIENT,      TEE_ATTR_RSA_EXPONENT1, TEE_ATTR_RSA_EXPONENT2,
                                       TEE_ATTR_RSA_MODULUS,          TEE_ATTR_RSA_PUBLIC_EXPONENT};
constexpr uint32_t kRsaMinBits = 256, kRsaMaxBits = 4128;

// DSA and DH keys. A DH key pair needs prime, base, public and private
// value; subprime and x-bits are optional.
constexpr uint32_t kDsaPublicSlots[4] = {TEE_ATTR_DSA_PRIME, TEE_ATTR_DSA_SUBPRIME, TEE_ATTR_DSA_BASE,
                                         TEE_ATTR_DSA_PUBLIC_VALUE};
// Unlike a DH key pair, a DSA pair has no optional slot: populating it takes all five.
constexpr uint32_t kDsaPairSlots[5] = {TEE_ATTR_DSA_PRIME, TEE_ATTR_DSA_SUBPRIME, TEE_ATTR_DSA_BASE,
                                       TEE_ATTR_DSA_PRIVATE_VALUE, TEE_ATTR_DSA_PUBLIC_VALUE};
constexpr uint32_t kDhSlots[6] = {TEE_ATTR_DH_PRIME,        TEE_ATTR_DH_SUBPRIME,      TEE_ATTR_DH_BASE,
                                  TEE_ATTR_DH_PUBLIC_VALUE, TEE_ATTR_DH_PRIVATE_VALUE, TEE_ATTR_DH_X_BITS};
constexpr uint32_t kDhRequired[4] = {TEE_ATTR_DH_PRIME, TEE_ATTR_DH_BASE, TEE_ATTR_DH_PUBLIC_VALUE,
                                     TEE_ATTR_DH_PRIVATE_VALUE};

// Accepts 512 to 1024 in steps of 64, then 2048 and 3072 alone. 576 passes, while 1000 fails
// because 1000 % 64 is 40.
bool dsa_size(uint32_t bits) { return (bits >= 512 && bits <= 1024 && bits % 64 == 0) || bits == 2048 || bits == 3072; }

// Null means the type is not an elliptic-curve one; callers use the result both as that test and
// to learn the slot count.
const EcType *ec_type(uint32_t type) {
  for (const EcType &t : kEcTypes)
    if (t.type == type) return &t;
  return nullptr;
}

/* A new object of the type with its slots (ids in order) and buffers. */
TEE_Result new_object(uint32_t type, uint32_t max_size, const uint32_t *ids, uint32_t n, TEE_ObjectHandle *object) {
  // Both allocations are made before either is tested, so one cleanup path below serves whichever
  // of them failed.
  auto *o = static_cast<GPObject *>(TEE_Malloc(sizeof(GPObject), 0));
  auto *attrs = static_cast<TEE_Attribute *>(TEE_Malloc(n * (uint32_t)sizeof(TEE_Attribute), 0));
  // Rounds up to whole bytes: 521 bits need (521 + 7) / 8 = 66 bytes, 256 bits need 32. Code that
  // fills or wipes a slot repeats this formula and must stay in step with it.
  const uint32_t bytes = (max_size + 7) / 8;
  bool ok = o && attrs;
  for (uint32_t i = 0; ok && i < n; i++) {
    attrs[i].attributeID = ids[i];
    // A value attribute keeps its two numbers in the slot itself and owns no buffer. Freeing and
    // wiping make the same distinction by the id's flag.
    if (ids[i] & TEE_ATTR_FLAG_VALUE) continue;
    // An object of 0 bits still gets one byte, so its slot has a real buffer.
    attrs[i].content.ref.buffer = TEE_Malloc(bytes ? bytes : 1, 0);
    if (!attrs[i].content.ref.buffer) {
      vesk_log(VESK_LOG_FATAL, "Malloc Failed");
      ok = false;
    }
  }
  if (!ok) {
    for (uint32_t i = 0; attrs && i < n; i++)
      if (!(ids[i] & TEE_ATTR_FLAG_VALUE)) TEE_Free(attrs[i].content.ref.buffer);
    TEE_Free(o);
    TEE_Free(attrs);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  // The magic is what gp_check_object_handle looks for; without it each later call on the handle
  // would panic.
  o->magic = GP_MAGIC_OBJECT;
  o->type = type;
  o->max_size = max_size;
  // A new object may be used for everything; TEE_RestrictObjectUsage1 can only take bits away.
  o->usage = 0xFFFFFFFFu;
  o->attrs = attrs;
  // The number of slots stays fixed for the object's life and bounds the loops over attrs, also
  // when fewer attributes have been given.
  o->attr_capacity = n;
  *object = o;
  return TEE_SUCCESS;
}

// A null or foreign handle stops the TA instead of giving an error code, so callers read the
// object's fields straight after this without a test of their own.
void check(TEE_ObjectHandle object) {
  if (!object || gp_check_object_handle(object) != TEE_SUCCESS) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

// Clears the whole room of each buffer and not just the length in use, so the tail of a longer
// earlier value goes too. The ids stay in place, which keeps slot() working after a reset.
void wipe_slots(TEE_ObjectHandle o) {
  for (uint32_t i = 0; i < o->attr_capacity; i++) {
    TEE_Attribute &a = o->attrs[i];
    if (a.attributeID & TEE_ATTR_FLAG_VALUE)
      a.content.value = {0, 0};
    else if (a.content.ref.buffer)
      TEE_MemFill(a.content.ref.buffer, 0, (o->max_size + 7) / 8);
  }
}

// Finds a slot by id and returns a pointer into the object, good until the object is freed. Null
// means that this type has no such attribute.
TEE_Attribute *slot(TEE_ObjectHandle o, uint32_t id) {
  for (uint32_t i = 0; i < o->attr_capacity; i++)
    if (o->attrs[i].attributeID == id) return &o->attrs[i];
  return nullptr;
}

}  // namespace

extern "C" {

// Picks the slot list and the size rule by type family, then leaves the building to new_object.
// The caller's handle is cleared first, so it is null after a refused type or size. On success the
// caller owns the object and gives it back with TEE_FreeTransientObject or TEE_CloseObject.
TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object) {
  vesk_log(VESK_LOG_TRACE, "[%s] objectType=0x%08X maxObjectSize=%u", __func__, objectType, maxObjectSize);
  if (!object) return TEE_ERROR_BAD_PARAMETERS;
  *object = nullptr;
  // No size rule applies to curve keys: any maximum is taken and only sets the length of the
  // buffers.
  if (const EcType *e = ec_type(objectType))
    return new_object(objectType, maxObjectSize, e->slots == 3 ? kEcPublicSlots : kEcPairSlots, e->slots, object);
  if (objectType == TEE_TYPE_DSA_PUBLIC_KEY || objectType == TEE_TYPE_DSA_KEYPAIR) {
    if (!dsa_size(maxObjectSize)) {
      vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
               "TEE_TYPE_DSA_PUBLIC_KEY Incorrect Object Size", (unsigned)TEE_ERROR_NOT_SUPPORTED);
      return TEE_ERROR_NOT_SUPPORTED;
    }
    return objectType == TEE_TYPE_DSA_KEYPAIR ? new_object(objectType, maxObjectSize, kDsaPairSlots, 5, object)
                                              : new_object(objectType, maxObjectSize, kDsaPublicSlots, 4, object);
  }
  if (objectType == TEE_TYPE_DH_KEYPAIR) {
    // Both limits are included and the size need not be a multiple of 8: 257 bits are accepted and
    // get buffers of 33 bytes.
    if (maxObjectSize < 256 || maxObjectSize > 2048) {
      vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "TEE_TYPE_DH_KEYPAIR Incorrect Object Size",
               (unsigned)TEE_ERROR_NOT_SUPPORTED);
      return TEE_ERROR_NOT_SUPPORTED;
    }
    return new_object(objectType, maxObjectSize, kDhSlots, 6, object);
  }
  if (objectType == TEE_TYPE_RSA_PUBLIC_KEY || objectType == TEE_TYPE_RSA_KEYPAIR) {
    // The same limits hold for public keys and pairs; at the top, 4128 bits give buffers of 516
    // bytes.
    if (maxObjectSize < kRsaMinBits || maxObjectSize > kRsaMaxBits) {
      vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
               objectType == TEE_TYPE_RSA_KEYPAIR ? "TEE_TYPE_RSA_KEYPAIR Incorrect Object Size"
                                                  : "TEE_TYPE_RSA_PUBLIC_KEY Incorrect Object Size",
               (unsigned)TEE_ERROR_NOT_SUPPORTED);
      return TEE_ERROR_NOT_SUPPORTED;
    }
    return objectType == TEE_TYPE_RSA_KEYPAIR ? new_object(objectType, maxObjectSize, kRsaPairSlots, 8, object)
                                              : new_object(objectType, maxObjectSize, kRsaPublicSlots, 2, object);
  }
  // With the other families handled above, what is left is either a secret-key type or
  // unsupported.
  const SecretType *t = secret_type(objectType);
  if (!t) {
    vesk_log(VESK_LOG_FATAL, "[%s] objectType not supported, objectType=[0x%x]", __func__, objectType);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  // Only the log text varies: an HMAC size such as 100, which is not a multiple of 8, gets the
  // shared HMAC message, other misfits the text from the type's row.
  if (!size_fits(*t, maxObjectSize)) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
             is_hmac(objectType) && maxObjectSize % 8 ? "TEE_TYPE_HMAC_SHA_X incorrect size." : t->message,
             (unsigned)TEE_ERROR_NOT_SUPPORTED);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  // The secret-key types all have this single slot.
  static const uint32_t kSecret[1] = {TEE_ATTR_SECRET_VALUE};
  return new_object(objectType, maxObjectSize, kSecret, 1, object);
}

// The order matters. Wiping and freeing the buffers both read ids and pointers from the attribute
// array, so the array is cleared and freed only after them, and the object last. A null handle is
// ignored, any other bad one panics.
void TEE_FreeTransientObject(TEE_ObjectHandle object) {
  if (!object) return;
  check(object);
  wipe_slots(object);
  for (uint32_t i = 0; i < object->attr_capacity; i++)
    if (!(object->attrs[i].attributeID & TEE_ATTR_FLAG_VALUE)) TEE_Free(object->attrs[i].content.ref.buffer);
  TEE_MemFill(object->attrs, 0, object->attr_capacity * (uint32_t)sizeof(TEE_Attribute));
  TEE_Free(object->attrs);
  // A handle used after this fails check() for as long as the freed block still holds the zero.
  object->magic = 0;
  TEE_Free(object);
}

// Empties the object but keeps its type, maximum size and buffers, so it can be populated again
// without a new allocation.
void TEE_ResetTransientObject(TEE_ObjectHandle object) {
  if (!object) return;
  check(object);
  wipe_slots(object);
  object->object_size = 0;
  // Full usage may come back only because wipe_slots has already cleared the key that the
  // restriction protected.
  object->usage = 0xFFFFFFFFu;
  // Dropping the initialized flag is what lets TEE_PopulateTransientObject accept the object once
  // more.
  object->flags = 0;
  object->attr_count = object->attr_capacity;
}

// Checks state, count, ids and completeness before it copies a byte. Misuse panics; a missing
// required attribute is the one error that is returned. The values are copied into the object's
// own buffers, so the caller may reuse its memory afterwards.
TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs, uint32_t attrCount) {
  if (!object) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "NULL handle",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  check(object);
  // An object is filled once; to change its key it has to be reset first.
  if (object->flags & TEE_HANDLE_FLAG_INITIALIZED) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "Object already initialized",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  vesk_log(VESK_LOG_TRACE, "[%s] attrCount=%u attrs=%p", __func__, attrCount, (const void *)attrs);
  // The count the type takes: every slot given once.
  const EcType *ec = ec_type(object->type);
  // An RSA key pair may be given as modulus and both exponents.
  const bool rsa3 = object->type == TEE_TYPE_RSA_KEYPAIR && attrCount == 3;
  // Four of the six DH slots are required and two optional, hence any count from 4 to 6.
  const bool dh = object->type == TEE_TYPE_DH_KEYPAIR && attrCount >= 4 && attrCount <= 6;
  if ((attrCount != object->attr_capacity && !rsa3 && !dh) || !attrs) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
             !ec ? "Incorrect attrCount or ID"
             : ec->slots == 3 ? "ECDSA/ECDH pub key, needs 3 attrs"
                              : "ECDSA/ECDH key pair, needs 4 attrs",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Since an unknown id panics here, slot() in the copy loop below cannot return null.
  for (uint32_t i = 0; i < attrCount; i++)
    if (!slot(object, attrs[i].attributeID)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);  // not of this type
  static const uint32_t kRsa3[3] = {TEE_ATTR_RSA_MODULUS, TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT};
  // Where the count equals the number required, this loop also rules out duplicates: curve, X and
  // X for a public curve key has the right count of 3, but Y is not found and the call returns an
  // error.
  const uint32_t required = rsa3 ? 3 : dh ? 4 : object->attr_capacity;
  for (uint32_t i = 0; i < required; i++) {  // each required slot given
    // Apart from the short RSA form and DH, the required ids are simply those of the object's own
    // slots.
    const uint32_t id = rsa3 ? kRsa3[i] : dh ? kDhRequired[i] : object->attrs[i].attributeID;
    bool given = false;
    for (uint32_t j = 0; j < attrCount; j++) given = given || attrs[j].attributeID == id;
    if (!given) return TEE_ERROR_BAD_PARAMETERS;
  }
  // Same rounding as in new_object, so room is the size the slot buffers were allocated for.
  const uint32_t room = (object->max_size + 7) / 8;
  for (uint32_t i = 0; i < attrCount; i++) {
    TEE_Attribute *s = slot(object, attrs[i].attributeID);
    if (attrs[i].attributeID & TEE_ATTR_FLAG_VALUE) {
      s->content.value = attrs[i].content.value;
      continue;
    }
    const uint32_t len = attrs[i].content.ref.length;
    // An empty value may come with a null buffer. A length above room would write past the slot's
    // buffer, so it panics before the copy.
    if ((len && !attrs[i].content.ref.buffer) || len > room) {
      vesk_log(VESK_LOG_FATAL, "Attribute missing or too big");
      TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    }
    if (len) memcpy(s->content.ref.buffer, attrs[i].content.ref.buffer, len);
    s->content.ref.length = len;
  }
  // Set only after every attribute has been copied, so a call that ends early does not leave the
  // object marked as filled.
  object->flags = TEE_HANDLE_FLAG_INITIALIZED;
  object->object_size = object->max_size;
  // Records how many were given, 3 for the short RSA form, while attr_capacity stays at 8.
  object->attr_count = attrCount;
  return TEE_SUCCESS;
}

// Stores the pointer and not the data, so the buffer must stay valid until the attribute has been
// used. The id is tested before attr, so an id of the value kind panics even when attr is null.
void TEE_InitRefAttribute(TEE_Attribute *attr, uint32_t attributeID, const void *buffer, uint32_t length) {
  if (attributeID & TEE_ATTR_FLAG_VALUE) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!attr) {
    vesk_log(VESK_LOG_FATAL, "attr==NULL");
    return;
  }
  attr->attributeID = attributeID;
  attr->content.ref.buffer = const_cast<void *>(buffer);
  attr->content.ref.length = length;
}

// Counterpart of TEE_InitRefAttribute for ids of the value kind; the numbers are stored in the
// attribute, so nothing has to outlive the call.
void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b) {
  if (!(attributeID & TEE_ATTR_FLAG_VALUE)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!attr) return;
  attr->attributeID = attributeID;
  attr->content.value = {a, b};
}

// On entry *size is the room in buffer, on return the attribute's length. The state, kind and
// permission checks panic, while an absent attribute or a small buffer is returned as a code.
TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer, uint32_t *size) {
  check(object);
  if (!(object->flags & TEE_HANDLE_FLAG_INITIALIZED)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!buffer || !size) {
    vesk_log(VESK_LOG_FATAL, "buffer == NULL");
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (attributeID & TEE_ATTR_FLAG_VALUE) {
    vesk_log(VESK_LOG_FATAL, "Value Attribute requested");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // Attributes whose id carries the public flag can always be read, the others only while the
  // usage still has the extractable bit. After usage is restricted to 0, an RSA modulus still
  // reads but a secret value panics. The test precedes the lookup, so it applies even to an id the
  // object has no slot for.
  if (!(attributeID & TEE_ATTR_FLAG_PUBLIC) && !(object->usage & TEE_USAGE_EXTRACTABLE)) {
    vesk_log(VESK_LOG_FATAL, "Attribute protected and not extractable");
    TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  }
  const TEE_Attribute *s = slot(object, attributeID);
  if (!s) return TEE_ERROR_ITEM_NOT_FOUND;
  // With 32 bytes stored and *size at 16, nothing is copied, *size becomes 32 and the caller can
  // retry with enough room.
  if (*size < s->content.ref.length) {
    *size = s->content.ref.length;
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(buffer, s->content.ref.buffer, s->content.ref.length);
  *size = s->content.ref.length;
  return TEE_SUCCESS;
}

// Follows the same order of checks as TEE_GetObjectBufferAttribute, but for ids of the value kind.
TEE_Result TEE_GetObjectValueAttribute(TEE_ObjectHandle object, uint32_t attributeID, uint32_t *a, uint32_t *b) {
  check(object);
  if (!(object->flags & TEE_HANDLE_FLAG_INITIALIZED)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(attributeID & TEE_ATTR_FLAG_VALUE)) {
    vesk_log(VESK_LOG_FATAL, "Ref Attribute requested");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (!(attributeID & TEE_ATTR_FLAG_PUBLIC) && !(object->usage & TEE_USAGE_EXTRACTABLE)) {
    vesk_log(VESK_LOG_FATAL, "Attribute protected and not extractable");
    TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  }
  const TEE_Attribute *s = slot(object, attributeID);
  if (!s) return TEE_ERROR_ITEM_NOT_FOUND;
  // Either pointer may be null when the caller needs only the other number.
  if (a) *a = s->content.value.a;
  if (b) *b = s->content.value.b;
  return TEE_SUCCESS;
}

TEE_Result TEE_RestrictObjectUsage1(TEE_ObjectHandle object, uint32_t objectUsage) {
  if (!object) return TEE_ERROR_BAD_PARAMETERS;
  check(object);
  const uint32_t was = object->usage;
  // The AND can only clear bits: after restricting to 0x1, a later call with 0x3 still leaves 0x1.
  // TEE_ResetTransientObject is what restores them, and it wipes the key.
  object->usage &= objectUsage;
  vesk_log(VESK_LOG_TRACE, "[%s] Restricting usage 0x%08X to 0x%08X -> 0x%08X ", __func__, was, objectUsage,
           object->usage);
  return TEE_SUCCESS;
}

// Fills an empty object from a filled one, matching slots by id. Wrong states, types or sizes
// panic, so whenever this returns, it returns success.
TEE_Result TEE_CopyObjectAttributes1(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject) {
  check(destObject);
  check(srcObject);
  if (!(srcObject->flags & TEE_HANDLE_FLAG_INITIALIZED) || (destObject->flags & TEE_HANDLE_FLAG_INITIALIZED)) {
    vesk_log(VESK_LOG_FATAL, "Invalid object initialization state");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  // The same type, or a key pair into the public key of its family.
  const bool pair_to_public = (srcObject->type & 0x01000000u) && (srcObject->type & ~0x01000000u) == destObject->type;
  // A key pair's type differs from its public key's by the bit 0x01000000: an RSA pair is
  // 0xA1000030, and without that bit 0xA0000030, the RSA public key. The reverse is refused, since
  // a public key has nothing for the private slots.
  if (srcObject->type != destObject->type && !pair_to_public) {
    vesk_log(VESK_LOG_FATAL, "Objects not compatible");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  vesk_log(VESK_LOG_TRACE, "[%s] src.attrCount=%u, src.attrCountMax=%u, src.attr=%p", __func__, srcObject->attr_count,
           srcObject->attr_capacity, (void *)srcObject->attrs);
  vesk_log(VESK_LOG_TRACE, "[%s] dst.attrCount=%u, dst.attrCountMax=%u, dst.attr=%p", __func__, destObject->attr_count,
           destObject->attr_capacity, (void *)destObject->attrs);
  const uint32_t room = (destObject->max_size + 7) / 8;
  for (uint32_t i = 0; i < srcObject->attr_capacity; i++) {
    const TEE_Attribute &a = srcObject->attrs[i];
    TEE_Attribute *d = slot(destObject, a.attributeID);
    if (!d) continue;  // a private part: the public key has no slot for it
    if (a.attributeID & TEE_ATTR_FLAG_VALUE) {
      d->content.value = a.content.value;
      continue;
    }
    // The destination may have been allocated smaller than the source. A 256-byte modulus going
    // into an object of 1024 bits meets a room of 128 and panics instead of overrunning the
    // buffer.
    if (a.content.ref.length && (!a.content.ref.buffer || a.content.ref.length > room)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
    if (a.content.ref.length) memcpy(d->content.ref.buffer, a.content.ref.buffer, a.content.ref.length);
    d->content.ref.length = a.content.ref.length;
  }
  destObject->flags = TEE_HANDLE_FLAG_INITIALIZED;
  destObject->object_size = srcObject->object_size;
  destObject->attr_count = destObject->attr_capacity;
  // The copy keeps only rights that both objects had, so copying a key cannot shed a restriction
  // placed on the source.
  destObject->usage &= srcObject->usage;
  return TEE_SUCCESS;
}

// Dropping the result loses nothing, because the call it wraps panics on failure.
void TEE_CopyObjectAttributes(TEE_ObjectHandle destObject, TEE_ObjectHandle srcObject) {
  (void)TEE_CopyObjectAttributes1(destObject, srcObject);
}

TEE_Result TEE_GetObjectInfo(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo) {
  return TEE_GetObjectInfo1(object, objectInfo);
}

TEE_Result TEE_RestrictObjectUsage(TEE_ObjectHandle object, uint32_t objectUsage) {
  return TEE_RestrictObjectUsage1(object, objectUsage);
}

// Null arguments are returned as an error here, whereas a non-null handle that is not an object
// still panics in check().
TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo) {
  if (!object || !objectInfo) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "Handle Invalid.",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  check(object);
  // Persistent objects are described by the storage code. For a transient one the two zeros below
  // are the data size and data position, since it has no data stream.
  if (object->flags & TEE_HANDLE_FLAG_PERSISTENT) return gpCommon_Get_Object_Info(object, objectInfo);
  *objectInfo = TEE_ObjectInfo{object->type, object->object_size, object->max_size, object->usage, 0, 0,
                               object->flags};
  return TEE_SUCCESS;
}

// Serves both kinds of handle: a persistent one goes to the storage code, a transient one is wiped
// and freed. The handle must not be used afterwards.
void TEE_CloseObject(TEE_ObjectHandle object) {
  if (!object) return;
  check(object);
  if (object->flags & TEE_HANDLE_FLAG_PERSISTENT)
    (void)gpCommon_Close_Object(object);
  else
    TEE_FreeTransientObject(object);
}

}  // extern "C"
