/*
 * Transient objects of the secret-key types (generic secret, HMAC, AES,
 * DES, triple DES) and the generic object calls (information, usage,
 * attribute reads, close), which pass persistent handles on to trusted
 * storage. Each object has its attribute slots from allocation on: one
 * secret-value buffer of (maximum size + 7) / 8 bytes, wiped before it is
 * freed or reset.
 */
#include <string.h>

#include "farrow_gp_crypto.h"
#include "gp_storage_internal.h"

namespace {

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

const SecretType *secret_type(uint32_t type) {
  for (const SecretType &t : kSecretTypes)
    if (t.type == type) return &t;
  return nullptr;
}

bool size_fits(const SecretType &t, uint32_t bits) {
  if (bits % 8 || bits < t.min_bits || bits > t.max_bits) return false;
  if (t.type == TEE_TYPE_AES) return bits == 128 || bits == 192 || bits == 256;
  return true;
}

bool is_hmac(uint32_t type) { return type >= TEE_TYPE_HMAC_MD5 && type <= TEE_TYPE_HMAC_SHA512; }

void check(TEE_ObjectHandle object) {
  if (!object || gp_check_object_handle(object) != TEE_SUCCESS) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}

void wipe_slots(TEE_ObjectHandle o) {
  for (uint32_t i = 0; i < o->attr_capacity; i++) {
    TEE_Attribute &a = o->attrs[i];
    if (a.attributeID & TEE_ATTR_FLAG_VALUE)
      a.content.value = {0, 0};
    else if (a.content.ref.buffer)
      TEE_MemFill(a.content.ref.buffer, 0, (o->max_size + 7) / 8);
  }
}

TEE_Attribute *slot(TEE_ObjectHandle o, uint32_t id) {
  for (uint32_t i = 0; i < o->attr_capacity; i++)
    if (o->attrs[i].attributeID == id) return &o->attrs[i];
  return nullptr;
}

}  // namespace

extern "C" {

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object) {
  vesk_log(VESK_LOG_TRACE, "[%s] objectType=0x%08X maxObjectSize=%u", __func__, objectType, maxObjectSize);
  if (!object) return TEE_ERROR_BAD_PARAMETERS;
  *object = nullptr;
  const SecretType *t = secret_type(objectType);
  if (!t) {
    vesk_log(VESK_LOG_FATAL, "[%s] objectType not supported, objectType=[0x%x]", __func__, objectType);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  if (!size_fits(*t, maxObjectSize)) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__,
             is_hmac(objectType) && maxObjectSize % 8 ? "TEE_TYPE_HMAC_SHA_X incorrect size." : t->message,
             (unsigned)TEE_ERROR_NOT_SUPPORTED);
    return TEE_ERROR_NOT_SUPPORTED;
  }
  auto *o = static_cast<GPObject *>(TEE_Malloc(sizeof(GPObject), 0));
  auto *attrs = static_cast<TEE_Attribute *>(TEE_Malloc(sizeof(TEE_Attribute), 0));
  const uint32_t bytes = (maxObjectSize + 7) / 8;
  void *buf = TEE_Malloc(bytes ? bytes : 1, 0);
  if (!o || !attrs || !buf) {
    if (!buf) vesk_log(VESK_LOG_FATAL, "Malloc Failed");
    TEE_Free(o);
    TEE_Free(attrs);
    TEE_Free(buf);
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  o->magic = GP_MAGIC_OBJECT;
  o->type = objectType;
  o->max_size = maxObjectSize;
  o->usage = 0xFFFFFFFFu;
  attrs[0].attributeID = TEE_ATTR_SECRET_VALUE;
  attrs[0].content.ref.buffer = buf;
  attrs[0].content.ref.length = 0;
  o->attrs = attrs;
  o->attr_capacity = 1;
  *object = o;
  return TEE_SUCCESS;
}

void TEE_FreeTransientObject(TEE_ObjectHandle object) {
  if (!object) return;
  check(object);
  wipe_slots(object);
  for (uint32_t i = 0; i < object->attr_capacity; i++)
    if (!(object->attrs[i].attributeID & TEE_ATTR_FLAG_VALUE)) TEE_Free(object->attrs[i].content.ref.buffer);
  TEE_MemFill(object->attrs, 0, object->attr_capacity * (uint32_t)sizeof(TEE_Attribute));
  TEE_Free(object->attrs);
  object->magic = 0;
  TEE_Free(object);
}

void TEE_ResetTransientObject(TEE_ObjectHandle object) {
  if (!object) return;
  check(object);
  wipe_slots(object);
  object->object_size = 0;
  object->usage = 0xFFFFFFFFu;
  object->flags = 0;
  object->attr_count = object->attr_capacity;
}

TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs, uint32_t attrCount) {
  if (!object) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "NULL handle",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  check(object);
  if (object->flags & TEE_HANDLE_FLAG_INITIALIZED) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "Object already initialized",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  vesk_log(VESK_LOG_TRACE, "[%s] attrCount=%u attrs=%p", __func__, attrCount, (const void *)attrs);
  if (attrCount != 1 || !attrs) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "Incorrect attrCount or ID",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (attrs[0].attributeID != TEE_ATTR_SECRET_VALUE) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  TEE_Attribute *s = slot(object, TEE_ATTR_SECRET_VALUE);
  const uint32_t room = (object->max_size + 7) / 8;
  if (!s || (attrs[0].content.ref.length && !attrs[0].content.ref.buffer) || attrs[0].content.ref.length > room) {
    vesk_log(VESK_LOG_FATAL, "Attribute missing or too big");
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (attrs[0].content.ref.length) memcpy(s->content.ref.buffer, attrs[0].content.ref.buffer, attrs[0].content.ref.length);
  s->content.ref.length = attrs[0].content.ref.length;
  object->flags = TEE_HANDLE_FLAG_INITIALIZED;
  object->object_size = object->max_size;
  object->attr_count = attrCount;
  return TEE_SUCCESS;
}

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

void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b) {
  if (!(attributeID & TEE_ATTR_FLAG_VALUE)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!attr) return;
  attr->attributeID = attributeID;
  attr->content.value = {a, b};
}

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
  if (!(attributeID & TEE_ATTR_FLAG_PUBLIC) && !(object->usage & TEE_USAGE_EXTRACTABLE)) {
    vesk_log(VESK_LOG_FATAL, "Attribute protected and not extractable");
    TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  }
  const TEE_Attribute *s = slot(object, attributeID);
  if (!s) return TEE_ERROR_ITEM_NOT_FOUND;
  if (*size < s->content.ref.length) {
    *size = s->content.ref.length;
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(buffer, s->content.ref.buffer, s->content.ref.length);
  *size = s->content.ref.length;
  return TEE_SUCCESS;
}

TEE_Result TEE_RestrictObjectUsage1(TEE_ObjectHandle object, uint32_t objectUsage) {
  if (!object) return TEE_ERROR_BAD_PARAMETERS;
  check(object);
  const uint32_t was = object->usage;
  object->usage &= objectUsage;
  vesk_log(VESK_LOG_TRACE, "[%s] Restricting usage 0x%08X to 0x%08X -> 0x%08X ", __func__, was, objectUsage,
           object->usage);
  return TEE_SUCCESS;
}

TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo) {
  if (!object || !objectInfo) {
    vesk_log(VESK_LOG_ERROR, "%s:%d %s retvalue=[0x%x]", __func__, __LINE__, "Handle Invalid.",
             (unsigned)TEE_ERROR_BAD_PARAMETERS);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  check(object);
  if (object->flags & TEE_HANDLE_FLAG_PERSISTENT) return gpCommon_Get_Object_Info(object, objectInfo);
  *objectInfo = TEE_ObjectInfo{object->type, object->object_size, object->max_size, object->usage, 0, 0,
                               object->flags};
  return TEE_SUCCESS;
}

void TEE_CloseObject(TEE_ObjectHandle object) {
  if (!object) return;
  check(object);
  if (object->flags & TEE_HANDLE_FLAG_PERSISTENT)
    (void)gpCommon_Close_Object(object);
  else
    TEE_FreeTransientObject(object);
}

}  // extern "C"
