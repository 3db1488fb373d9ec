// The Security object (0): one Lwm2mSecurityInfo per instance in the
// context's security list, holding the server URI, the bootstrap-server
// flag, the security mode, the keys the DTLS seam needs, the SMS binding
// data and the short server id. Reads and writes of the object's resources
// are served from these records.
//
// Keys live here in RAM only; no trace line carries a key, an identity or a
// secret (the messages name the resource, never its value). Every write is
// bounded by its field: what does not fit is refused and the record is left
// as it was.
#include <cstdio>
#include <cstdlib>

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_security_object"

namespace {

Lwm2mSecurityInfo *info_of(Lwm2mList *p) { return reinterpret_cast<Lwm2mSecurityInfo *>(p); }

constexpr uint16_t kMaxInstances = 65535;

struct ResourceRow {
  int32_t id;
  const char *name;
  uint16_t type;
  uint16_t maximum;
  uint16_t minimum;
};
constexpr ResourceRow kResources[] = {
    {0, "LWM2MServerURI", KiriResourceType_String, 1, 1},
    {1, "BootstrapServer", KiriResourceType_Boolean, 1, 1},
    {2, "SecurityMode", KiriResourceType_Integer, 1, 1},
    {3, "PublicKeyorIDentity", KiriResourceType_Opaque, 1, 1},
    {4, "ServerPublicKeyorIDentity", KiriResourceType_Opaque, 1, 1},
    {5, "SecretKey", KiriResourceType_Opaque, 1, 1},
    {6, "SMSSecurityMode", KiriResourceType_Integer, 1, 0},
    {7, "SMSBindingKeyParameters", KiriResourceType_Opaque, 1, 0},
    {8, "SMSBindingSecretKeys", KiriResourceType_Opaque, 1, 0},
    {9, "LWM2MServerSMSNumber", KiriResourceType_String, 1, 0},
    {10, "ShortServerID", KiriResourceType_Integer, 1, 0},
    {11, "ClientHoldOffTime", KiriResourceType_Integer, 1, 0},
    {12, "BootstrapServeraccountTimeout", KiriResourceType_Integer, 1, 0},
};

// Stores a value in a fixed field: false (nothing changed) when it does not fit.
bool store_field(uint8_t *field, size_t capacity, uint32_t *fieldLength, const uint8_t *value, int32_t length) {
  if (length < 0 || static_cast<size_t>(length) > capacity) return false;
  std::memset(field, 0, capacity);
  if (length) std::memcpy(field, value, static_cast<size_t>(length));
  *fieldLength = static_cast<uint32_t>(length);
  return true;
}

void Lwm2mSecurity_CheckWriteSize(int32_t expected, int32_t given) {
  if (given < expected) LWM2M_ERR("Source size is insufficient in Write (expect %d, got %d)\n", expected, given);
}

bool server_registered(Lwm2mContext *c, int32_t shortServerId) {
  return Lwm2mServerInfo_IsRegistered(Lwm2mServer_LookupInfo(c, shortServerId)) != 0;
}

bool address_match(const Lwm2mSecurityInfo *s, const Lwm2mAddress *address) {
  return std::strlen(s->serverUri) >= 2 && (s->addressValid[0] || s->addressValid[1]) &&
         Lwm2mCore_CompareAddresses(&s->address, address) == 0;
}

// Walks the records that resolve to the address; take(context, choice,
// match) tells whether a match becomes the choice.
template <typename Take>
Lwm2mSecurityInfo *lookup_by_address(Lwm2mContext *c, const Lwm2mAddress *address, const char *refusal, Take take) {
  if (!c || !address) {
    ::lwm2m::log(LWM2M_SOURCE, __LINE__, 2u, refusal, static_cast<void *>(c), static_cast<const void *>(address),
                 c ? static_cast<void *>(&c->security) : nullptr);
    return nullptr;
  }
  Lwm2mSecurityInfo *choice = nullptr;
  for (Lwm2mList *p = c->security.next; p != &c->security; p = p->next)
    if (address_match(info_of(p), address) && take(c, choice, info_of(p))) choice = info_of(p);
  return choice;
}

// The secret key written as hexadecimal text: two digits a byte.
int32_t write_hex_secret(Lwm2mSecurityInfo *s, const uint8_t *text, int32_t length) {
  const int32_t bytes = length / 2;
  if (bytes > static_cast<int32_t>(sizeof s->secretKey)) {
    LWM2M_ERR("Failed to write LWM2M_OBJ_SECURITY_SECRET_KEY - value is too big\n");
    return -1;
  }
  uint8_t key[sizeof s->secretKey] = {};
  for (int32_t i = 0; i < bytes; i++) {
    const int32_t hi = lwm2m::hex_digit(static_cast<char>(text[2 * i]));
    const int32_t lo = lwm2m::hex_digit(static_cast<char>(text[2 * i + 1]));
    key[i] = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
  }
  store_field(s->secretKey, sizeof s->secretKey, &s->secretKeyLength, key, bytes);
  std::memset(key, 0, sizeof key);
  return 2 * bytes;
}

}  // namespace

extern "C" {

int32_t Lwm2m_NoOpHandler(Lwm2mContext * /*context*/, int32_t /*objectId*/, int32_t /*instanceId*/,
                          int32_t /*resourceId*/) {
  return 0;
}

int32_t Lwm2mSecurity_DefineObject(Lwm2mContext *context) {
  static constexpr Lwm2mObjectHandlers kObject = {Lwm2mSecurity_ObjectDeleteHandler, Lwm2mSecurity_CreateHandler};
  static constexpr Lwm2mResourceHandlers kResource = {Lwm2mSecurity_WriteHandler, Lwm2mSecurity_ReadHandler, nullptr,
                                                      Lwm2m_NoOpHandler};
  if (Lwm2mCore_DefineObject(context, "LWM2MSecurity", LWM2M_SECURITY_OBJECT, kMaxInstances, 1, &kObject) != 0)
    return -1;
  // No resource is readable or writable by a management server: only the
  // bootstrap server and the client itself write them.
  for (const ResourceRow &r : kResources)
    if (Lwm2mCore_DefineResource(context, r.name, LWM2M_SECURITY_OBJECT, r.id, r.type, r.maximum, r.minimum,
                                 LWM2M_OP_NONE, &kResource) != 0)
      return -1;
  if (lwm2m::custom_mode(context) == 0 &&
      Lwm2mCore_DefineResource(context, "CustomVZWResource", LWM2M_SECURITY_OBJECT, LWM2M_CARRIER_RESOURCE,
                               KiriResourceType_IntegerArray, 65535, 0, LWM2M_OP_NONE, &kResource) != 0)
    return -1;
  return 0;
}

void Lwm2mSecurity_InitList(Lwm2mList *list) { Lwm2mList_Init(list); }

Lwm2mSecurityInfo *Lwm2mSecurity_AddInfo(Lwm2mContext *context, int32_t instanceId) {
  if (!context) return nullptr;
  if (Lwm2mCore_GetPort()->register_security_instance(context, instanceId) != 0) {
    LWM2M_ERR("Failed to add security info (instanceID %d, client %x )\n", instanceId,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(Lwm2mCore_GetStaticClient(context))));
    return nullptr;
  }
  if (Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId)) return s;
  auto *s = lwm2m::alloc_record<Lwm2mSecurityInfo>();
  if (!s) {
    LWM2M_ERR("Failed to allocate memory for security object (instanceID %d)\n", instanceId);
    return nullptr;
  }
  s->instanceId = instanceId;
  Lwm2mList_AddTail(&s->link, &context->security);
  return s;
}

int32_t Lwm2mSecurity_CreateHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId) {
  return Lwm2mSecurity_AddInfo(context, instanceId) ? instanceId : -1;
}

Lwm2mSecurityInfo *Lwm2mSecurity_LookupInfo(Lwm2mContext *context, int32_t instanceId) {
  if (!context) return nullptr;
  return lwm2m::find_first<Lwm2mSecurityInfo>(context->security,
                                              [&](const Lwm2mSecurityInfo &s) { return s.instanceId == instanceId; });
}

Lwm2mSecurityInfo *Lwm2mSecurity_LookupByShortServerId(Lwm2mContext *context, int32_t shortServerId) {
  if (!context) return nullptr;
  return lwm2m::find_first<Lwm2mSecurityInfo>(
      context->security, [&](const Lwm2mSecurityInfo &s) { return s.shortServerId == shortServerId; });
}

int32_t Lwm2mSecurity_GetInstanceByShortServerId(Lwm2mContext *context, int32_t shortServerId) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  return s ? s->instanceId : -1;
}

int32_t Lwm2mSecurity_GetShortServerId(Lwm2mContext *context, int32_t instanceId) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (!s) return 65535;
  return s->shortServerId > 65535 || s->shortServerId < 0 ? 65535 : s->shortServerId;
}

uint8_t Lwm2mSecurity_IsBootstrapServer(Lwm2mContext *context, int32_t instanceId, int32_t *found) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (found) *found = s != nullptr;
  return s ? s->bootstrapServer : 0;
}

Lwm2mSecurityInfo *Lwm2mSecurity_LookupByAddress(Lwm2mContext *context, const Lwm2mAddress *address) {
  return lookup_by_address(context, address, "Get security info failed for context %p address %p list %p. INVALID ARG",
                           [](Lwm2mContext *, Lwm2mSecurityInfo *choice, Lwm2mSecurityInfo *) { return !choice; });
}

Lwm2mSecurityInfo *Lwm2mSecurity_LookupDmByAddress(Lwm2mContext *context, const Lwm2mAddress *address) {
  return lookup_by_address(context, address,
                           "Get DM security info failed for context %p address %p list %p. INVALID ARG",
                           [](Lwm2mContext *, Lwm2mSecurityInfo *choice, Lwm2mSecurityInfo *s) {
                             return !choice && !s->bootstrapServer;
                           });
}

// A match replaces the choice when there is none yet, when its server is
// registered, or when the choice's server is not and the match is a
// bootstrap-server account.
Lwm2mSecurityInfo *Lwm2mSecurity_LookupByAddressWithPriority(Lwm2mContext *context, const Lwm2mAddress *address) {
  return lookup_by_address(
      context, address, "Get security info with reg priority failed for context %p address %p list %p. INVALID ARG",
      [](Lwm2mContext *c, Lwm2mSecurityInfo *choice, Lwm2mSecurityInfo *s) {
        return !choice || server_registered(c, s->shortServerId) ||
               (!server_registered(c, choice->shortServerId) && s->bootstrapServer);
      });
}

int32_t Lwm2mSecurity_GetShsidByAddress(Lwm2mContext *context, const Lwm2mAddress *address, int32_t priority) {
  if (!context) {
    LWM2M_ERR("context is NULL");
    return -1;
  }
  if (!address) {
    LWM2M_ERR("address is NULL");
    return -1;
  }
  const Lwm2mSecurityInfo *s;
  switch (priority) {
    case 0: s = Lwm2mSecurity_LookupByAddressWithPriority(context, address); break;
    case 1: s = Lwm2mSecurity_LookupDmByAddress(context, address); break;
    case 2: s = Lwm2mSecurity_LookupByAddress(context, address); break;
    default:
      LWM2M_ERR("wrong priority argument");
      return -1;
  }
  return s ? s->shortServerId : -1;
}

int32_t Lwm2mSecurity_SetResolvedAddress(Lwm2mContext *context, int32_t instanceId, const Lwm2mAddress *address,
                                         int32_t flag) {
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (!s || !address || flag < 0 || flag > 1) return -1;
  s->address = *address;
  s->addressValid[flag] = 1;
  return 0;
}

int32_t Lwm2mSecurity_ReadHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, const uint8_t **value,
                                  int32_t *length) {
  if (!value || !length) return LWM2M_RESULT_INTERNAL;
  *value = nullptr;
  *length = 0;
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (!s) return LWM2M_RESULT_CONTENT;
  auto field = [&](const void *p, size_t n) {
    *value = static_cast<const uint8_t *>(p);
    *length = static_cast<int32_t>(n);
  };
  switch (resourceId) {
    case 0: field(s->serverUri, std::strlen(s->serverUri)); break;
    case 1: field(&s->bootstrapServer, 1); break;
    case 2: field(&s->securityMode, 1); break;
    case 3: field(s->publicKey, s->publicKeyLength); break;
    case 4: field(s->serverPublicKey, s->serverPublicKeyLength); break;
    case 5: field(s->secretKey, s->secretKeyLength); break;
    case 6: field(&s->smsSecurityMode, 4); break;
    case 7: field(s->smsBindingKeyParameters, s->smsBindingKeyParametersLength); break;
    case 8: field(s->smsBindingSecretKeys, s->smsBindingSecretKeysLength); break;
    case 9: field(s->smsNumber, sizeof s->smsNumber); break;
    case 10: field(&s->shortServerId, 4); break;
    case 11: field(&s->clientHoldOffTime, 4); break;
    case 12: field(&s->bootstrapAccountTimeout, 4); break;
    case LWM2M_CARRIER_RESOURCE:
      if (resourceInstanceId == 0) field(&s->clientHoldOffTime, 4);
      else if (resourceInstanceId == 1) field(&s->carrierByte, 1);
      break;
    default: break;
  }
  return LWM2M_RESULT_CONTENT;
}

bool Lwm2mSecurity_CheckServerUri(const char *text, int32_t length) {
  if (!text || length <= 0) {
    LWM2M_ERR("Failed to write server uri. Invalid arguments");
    return false;
  }
  lwm2m::UrlParts url;
  if (lwm2m::decode_url(text, length, &url) != 0 || std::strncmp(url.scheme, "coap", 4) != 0) {
    LWM2M_ERR("Failed to write server uri. Invalid protocol %s", url.scheme);
    return false;
  }
  if (!url.isIPv6 && !std::strchr(url.host, '.')) {
    LWM2M_ERR("Failed to write server uri. Invalid address %s", url.host);
    return false;
  }
  return true;
}

int32_t Lwm2mSecurity_ValidateUri(Lwm2mContext *context, int32_t instanceId) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  const int32_t error = !s ? -2 : Lwm2mSecurity_CheckServerUri(s->serverUri, static_cast<int32_t>(std::strlen(s->serverUri))) ? 0 : -1;
  if (error) LWM2M_ERR("Invalid data, error %d", error);
  return error ? -1 : 0;
}

int32_t Lwm2mSecurity_WriteHandler(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId,
                                   int32_t resourceId, int32_t resourceInstanceId, const uint8_t *value,
                                   int32_t length, bool *changed) {
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (!s || (!value && length != 0) || !changed || length < 0) return -1;
  int32_t taken;
  switch (resourceId) {
    case 0: {
      if (length >= LWM2M_SECURITY_URI_BYTES) {
        LWM2M_ERR("Failed to write LWM2M_OBJ_SECURITY_SERVER_URI - uri string is too long");
        return -1;
      }
      // The resolved address goes with a new URI only: a server that
      // writes its own URI again stays known by its address.
      if (std::strlen(s->serverUri) != size_t(length) || std::memcmp(s->serverUri, value, size_t(length)) != 0)
        s->addressValid[0] = s->addressValid[1] = 0;
      if (!Lwm2mSecurity_CheckServerUri(reinterpret_cast<const char *>(value), length)) {
        LWM2M_ERR("Failed to write server uri. INVALID URL");
        return -1;
      }
      std::memset(s->serverUri, 0, sizeof s->serverUri);
      std::memcpy(s->serverUri, value, static_cast<size_t>(length));
      taken = length;
      break;
    }
    case 1:
    case 2:
      Lwm2mSecurity_CheckWriteSize(1, length);
      (resourceId == 1 ? s->bootstrapServer : s->securityMode) = static_cast<uint8_t>(lwm2m::read_int(value, length));
      taken = 1;
      break;
    case 3:
    case 4: {
      uint8_t *field = resourceId == 3 ? s->publicKey : s->serverPublicKey;
      uint32_t *len = resourceId == 3 ? &s->publicKeyLength : &s->serverPublicKeyLength;
      if (length > 64 || !store_field(field, LWM2M_SECURITY_KEY_BYTES, len, value, length)) {
        LWM2M_ERR(resourceId == 3 ? "Failed to write LWM2M_OBJ_SECURITY_PUBLIC_KEY - value is too big\n"
                                  : "Failed to write LWM2M_OBJ_SECURITY_SERVER_PUBLIC_KEY - value is too big\n");
        return -1;
      }
      taken = length;
      break;
    }
    case 5:
      // A client that keeps its configuration in files, has bootstrap data
      // and knows its working directory gets its secret key as hex text.
      if (context->configPersistent == 1 && !context->bootstrapRequired && Lwm2mCore_GetCurrentWorkingDir(context) < 100) {
        taken = write_hex_secret(s, value, length);
        if (taken < 0) return -1;
      } else {
        if (!store_field(s->secretKey, sizeof s->secretKey, &s->secretKeyLength, value, length)) {
          LWM2M_ERR("Failed to write LWM2M_OBJ_SECURITY_SECRET_KEY - value is too big\n");
          return -1;
        }
        taken = length;
      }
      break;
    case 6:
    case 11:
    case 12: {
      Lwm2mSecurity_CheckWriteSize(4, length);
      const int32_t v = static_cast<int32_t>(lwm2m::read_int(value, length));
      (resourceId == 6 ? s->smsSecurityMode : resourceId == 11 ? s->clientHoldOffTime : s->bootstrapAccountTimeout) = v;
      taken = 4;
      break;
    }
    case 7:
    case 8: {
      uint8_t *field = resourceId == 7 ? s->smsBindingKeyParameters : s->smsBindingSecretKeys;
      uint32_t *len = resourceId == 7 ? &s->smsBindingKeyParametersLength : &s->smsBindingSecretKeysLength;
      if (!store_field(field, 64, len, value, length)) {
        LWM2M_ERR(resourceId == 7 ? "Failed to write LWM2M_OBJ_SECURITY_SMS_BINDING_PARAM - value is too big\n"
                                  : "Failed to write LWM2M_OBJ_SECURITY_SMS_BINDING_SECRET_KEY - value is too big\n");
        return -1;
      }
      taken = length;
      break;
    }
    case 9: {
      if (length > static_cast<int32_t>(sizeof s->smsNumber)) {
        LWM2M_ERR("Failed to write LWM2M_OBJ_SECURITY_SMS_NUMBER - value is too big\n");
        return -1;
      }
      std::memset(s->smsNumber, 0, sizeof s->smsNumber);
      if (length) std::memcpy(s->smsNumber, value, static_cast<size_t>(length));
      char number[sizeof s->smsNumber + 1] = {};
      std::memcpy(number, s->smsNumber, sizeof s->smsNumber);
      if (Lwm2mCore_GetPort()->whitelist_sms_number(context, number) != 0)
        LWM2M_ERR("Error in whitelisting server SMS number\n");
      taken = static_cast<int32_t>(sizeof s->smsNumber);
      break;
    }
    case 10: {
      Lwm2mSecurity_CheckWriteSize(4, length);
      const int64_t v = lwm2m::read_int(value, length);
      taken = 4;
      if (v >= 1 && v <= 65534) {
        const Lwm2mSecurityInfo *other = Lwm2mSecurity_LookupByShortServerId(context, static_cast<int32_t>(v));
        if (other && other != s) {
          LWM2M_ERR("Duplicated short server ID");
          taken = 0;
        } else {
          s->shortServerId = static_cast<int32_t>(v);
        }
      }
      break;
    }
    case LWM2M_CARRIER_RESOURCE:
      if (resourceInstanceId == 0) {
        Lwm2mSecurity_CheckWriteSize(4, length);
        s->clientHoldOffTime = static_cast<int32_t>(lwm2m::read_int(value, length));
        taken = 4;
      } else if (resourceInstanceId == 1) {
        Lwm2mSecurity_CheckWriteSize(1, length);
        s->carrierByte = static_cast<uint8_t>(lwm2m::read_int(value, length));
        taken = 1;
      } else {
        return -1;
      }
      break;
    default:
      LWM2M_ERR("Unhandled write to resource %d\n", resourceId);
      return -1;
  }
  if (taken > 0) *changed = true;
  if (resourceId >= 3 && resourceId <= 5) Lwm2mServer_SyncSecurityInfo(context, s->shortServerId);
  return taken;
}

int32_t Lwm2mSecurity_RemoveInstance(Lwm2mContext *context, int32_t instanceId) {
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (!s) return 0;
  Lwm2mSecurity_ResetAddressByShortServerId(context, s->shortServerId);
  Lwm2mObjectStore_Delete(context->store, LWM2M_SECURITY_OBJECT, instanceId, -1, -1);
  lwm2m::remove_entries(context, LWM2M_SECURITY_OBJECT, instanceId, -1);
  Lwm2mList_Remove(&s->link);
  std::memset(s, 0, sizeof *s);  // keys do not outlive the record
  lwm2m::release(s);
  return 1;
}

int32_t Lwm2mSecurity_DeleteInstance(Lwm2mContext *context, int32_t /*objectId*/, int32_t instanceId) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupInfo(context, instanceId);
  if (!s) {
    LWM2M_ERR("OBJ Security delete instance %d failed. NOT FOUND", instanceId);
    return -1;
  }
  if (s->bootstrapServer) {
    LWM2M_ERR("OBJ Security delete instance %d failed. BST EXCEPTION", instanceId);
    return -1;
  }
  if (Lwm2mSecurity_RemoveInstance(context, instanceId) != 1) {
    LWM2M_ERR("OBJ Security delete instance %d failed. DELETE ERROR", instanceId);
    return -1;
  }
  return 0;
}

int32_t Lwm2mSecurity_ObjectDeleteHandler(Lwm2mContext *context, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t /*resourceInstanceId*/) {
  LWM2M_INFO("OBJ Security delete handler entered: %d/%d", objectId, instanceId);
  if (objectId != LWM2M_SECURITY_OBJECT) {
    LWM2M_ERR("Lwm2mSecurity_ObjectDeleteHandler Invalid OIR: /%d/%d", objectId, instanceId);
    return -1;
  }
  // A resource's value lives in the record: deleting the resource drops only
  // its entry from the index, never the instance.
  if (resourceId != -1) return 0;
  if (instanceId != -1) return Lwm2mSecurity_DeleteInstance(context, objectId, instanceId);
  // The whole object: every instance but the bootstrap-server accounts.
  for (Lwm2mList *p = context->security.next; p != &context->security;) {
    Lwm2mList *next = p->next;
    if (!info_of(p)->bootstrapServer) Lwm2mSecurity_DeleteInstance(context, objectId, info_of(p)->instanceId);
    p = next;
  }
  return 0;
}

void Lwm2mSecurity_DestroyList(Lwm2mContext *context) {
  if (!context) {
    LWM2M_ERR("Lwm2mSecurity_DestroyList called with invalid context.");
    return;
  }
  for (Lwm2mList *p = context->security.next; p != &context->security;) {
    Lwm2mList *next = p->next;
    Lwm2mSecurity_ObjectDeleteHandler(context, LWM2M_SECURITY_OBJECT, info_of(p)->instanceId, -1, -1);
    p = next;
  }
  if (Lwm2mList_IsEmpty(&context->security)) Lwm2mSecurity_InitList(&context->security);
}

int32_t Lwm2mSecurity_ClearAddressFlags(Lwm2mContext *context, int32_t shortServerId) {
  if (!context) return -2;
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s) {
    LWM2M_ERR("Failed retrieving server info for SHSID %d. ERR %d", shortServerId, -1);
    return -1;
  }
  s->addressValid[0] = s->addressValid[1] = 0;
  return 0;
}

int32_t Lwm2mSecurity_ResetAddressByShortServerId(Lwm2mContext *context, int32_t shortServerId) {
  if (!context) return -2;
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  uint16_t socket = 0;
  int32_t rc = 0;
  if (!s) {
    rc = -2;
  } else if (Lwm2mServer_GetSocketIndex(context, shortServerId, &socket) != 0) {
    LWM2M_ERR("Failed retrieving socket index");
    rc = -2;
  } else if ((rc = Lwm2mCore_GetPort()->reset_address(context, s->serverUri, socket)) == 0) {
    s->addressValid[0] = s->addressValid[1] = 0;
    std::memset(&s->address, 0, sizeof s->address);
  }
  if (rc) LWM2M_ERR("Reset security address for shsid %d failed. ERR %d", shortServerId, rc);
  return rc;
}

int32_t Lwm2mSecurity_ResetAddresses(Lwm2mContext *context, uint8_t bootstrapFlag) {
  if (!context) return -2;
  int32_t rc = 0;
  for (Lwm2mList *p = context->security.next; p != &context->security; p = p->next) {
    Lwm2mSecurityInfo *s = info_of(p);
    if (s->bootstrapServer != bootstrapFlag) continue;
    uint16_t socket = 0;
    if (s->bootstrapServer) {
      socket = context->bootstrapSocketIndex;
    } else if (Lwm2mServer_GetSocketIndex(context, s->shortServerId, &socket) != 0) {
      LWM2M_ERR("Failed retrieving socket index");
      rc = -2;
      continue;
    }
    if (Lwm2mCore_GetPort()->reset_address(context, s->serverUri, socket) != 0) {
      LWM2M_ERR("Reset security address info failed for shsid %d", s->shortServerId);
      rc = -101;
      continue;
    }
    s->addressValid[0] = s->addressValid[1] = 0;
    std::memset(&s->address, 0, sizeof s->address);
  }
  if (rc) LWM2M_ERR("Reset security address %s info failed. ERR %d", bootstrapFlag ? "bs" : "dm", rc);
  return rc;
}

int32_t Lwm2m_GetServerURI(Lwm2mContext *context, int32_t shortServerId, char *buffer, int32_t size) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !buffer || size <= 0) {
    LWM2M_ERR("Lwm2m_GetServerURI failed. INVALID SHSID %d", shortServerId);
    return -1;
  }
  std::snprintf(buffer, static_cast<size_t>(size), "%s", s->serverUri);
  return static_cast<int32_t>(std::strlen(buffer));
}

int32_t Lwm2mSecurity_GetIdentity(Lwm2mContext *context, int32_t shortServerId, uint8_t *buffer, int32_t size) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !buffer || static_cast<int64_t>(s->publicKeyLength) >= size) {
    LWM2M_ERR("Get Identity info for shsid %d failed", shortServerId);
    return -1;
  }
  std::memcpy(buffer, s->publicKey, s->publicKeyLength);
  buffer[s->publicKeyLength] = 0;
  return static_cast<int32_t>(s->publicKeyLength);
}

int32_t Lwm2mSecurity_GetServerPublicKey(Lwm2mContext *context, int32_t shortServerId, uint8_t *buffer,
                                         int32_t size) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !buffer || static_cast<int64_t>(s->serverPublicKeyLength) >= size) {
    LWM2M_ERR("Get ServerPublicKey info for shsid  %d failed", shortServerId);
    return 0;
  }
  std::memcpy(buffer, s->serverPublicKey, s->serverPublicKeyLength);
  buffer[s->serverPublicKeyLength] = 0;
  return static_cast<int32_t>(s->serverPublicKeyLength);
}

int32_t Lwm2mSecurity_GetSecretKey(Lwm2mContext *context, int32_t shortServerId, uint8_t *buffer, int32_t size) {
  const Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !buffer || static_cast<int64_t>(s->secretKeyLength) > size) {
    LWM2M_ERR("Get Secret key info for shsid %d failed", shortServerId);
    return -1;
  }
  std::memcpy(buffer, s->secretKey, s->secretKeyLength);
  return static_cast<int32_t>(s->secretKeyLength);
}

int32_t Lwm2m_GetAllPSKInfo(Lwm2mContext *context, int32_t shortServerId, uint8_t *identity,
                            int32_t *identityLength, uint8_t *key, int32_t *keyLength) {
  LWM2M_INFO(" Lwm2m_GetAllPSKInfo for shsid %d", shortServerId);
  if (!context || !identity || !identityLength || !key || !keyLength) {
    LWM2M_ERR("GetAllPSKInfo failed");
    return -1;
  }
  *identityLength = 0;
  *keyLength = 0;
  const int32_t id = Lwm2mSecurity_GetIdentity(context, shortServerId, identity, LWM2M_SECURITY_KEY_BYTES);
  const int32_t k = Lwm2mSecurity_GetSecretKey(context, shortServerId, key, LWM2M_SECURITY_KEY_BYTES);
  if (id < 0 || k <= 0) {
    LWM2M_ERR("GetAllPSKInfo failed");
    return -1;
  }
  *identityLength = id;
  *keyLength = k;
  return 0;
}

int32_t Lwm2mSecurity_SetIdentity(Lwm2mContext *context, int32_t shortServerId, const uint8_t *value,
                                  int32_t length) {
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s) {
    LWM2M_ERR("No security object matches SHSID: %d", shortServerId);
    return -1;
  }
  if (length > 64 || !store_field(s->publicKey, sizeof s->publicKey, &s->publicKeyLength, value, length)) {
    LWM2M_ERR("Invalid public identity key length: %d", length);
    return -1;
  }
  return length;
}

int32_t Lwm2mSecurity_SetSecretKey(Lwm2mContext *context, int32_t shortServerId, const uint8_t *value,
                                   int32_t length) {
  Lwm2mSecurityInfo *s = Lwm2mSecurity_LookupByShortServerId(context, shortServerId);
  if (!s || !store_field(s->secretKey, sizeof s->secretKey, &s->secretKeyLength, value, length)) return -1;
  return length;
}

int32_t Lwm2mSecurity_StorePskData(Lwm2mContext *context, int32_t shortServerId, const uint8_t *identity,
                                   int32_t identityLength, const uint8_t *key, int32_t keyLength) {
  if (!identity || !key) {
    LWM2M_ERR("Failed psk data storing. BAD ARGS");
    return -1;
  }
  if (!Lwm2mSecurity_LookupByShortServerId(context, shortServerId)) {
    LWM2M_ERR("Failed psk data storing. UNKNOWN SHSHID %d", shortServerId);
    return -1;
  }
  if (Lwm2mSecurity_SetSecretKey(context, shortServerId, key, keyLength) < 0) {
    LWM2M_ERR("Failed storing Private Key for SHSID %d", shortServerId);
    return -1;
  }
  if (Lwm2mSecurity_SetIdentity(context, shortServerId, identity, identityLength) < 0) {
    LWM2M_ERR("Failed storing Public Key for SHSID %d", shortServerId);
    return -1;
  }
  return 0;
}

int32_t Lwm2mSecurity_CreateInstance(Lwm2mContext *context, int32_t instanceId, const char *uri,
                                     int32_t securityMode, int32_t bootstrapServer, const Lwm2mSecurityKeys *keys,
                                     int32_t shortServerId, int32_t clientHoldOffTime,
                                     int32_t bootstrapAccountTimeout) {
  if (!context || !uri) return -1;
  if (Lwm2mCore_CreateObjectInstance(context, LWM2M_SECURITY_OBJECT, instanceId) < 0) return -1;
  static const Lwm2mSecurityKeys kNoKeys = {};
  const Lwm2mSecurityKeys &k = keys ? *keys : kNoKeys;
  const int32_t o = LWM2M_SECURITY_OBJECT;
  auto bytes = [&](int32_t res, const void *v, uint32_t n) {
    return Lwm2mCore_WriteResourceValue(context, o, instanceId, res, 0, static_cast<const uint8_t *>(v),
                                        static_cast<int32_t>(n));
  };
  int32_t rc = 0;
  rc |= bytes(0, uri, static_cast<uint32_t>(std::strlen(uri)));
  rc |= bytes(1, &bootstrapServer, 4);
  rc |= bytes(2, &securityMode, 4);
  rc |= bytes(3, k.publicKey, k.publicKeyLength);
  rc |= bytes(4, k.serverPublicKey, k.serverPublicKeyLength);
  rc |= bytes(5, k.secretKey, k.secretKeyLength);
  rc |= bytes(7, k.smsBindingKeyParameters, k.smsBindingKeyParametersLength);
  rc |= bytes(8, k.smsBindingSecretKeys, k.smsBindingSecretKeysLength);
  rc |= bytes(9, k.smsNumber, k.smsNumber ? static_cast<uint32_t>(std::strlen(k.smsNumber)) : 0);
  rc |= bytes(10, &shortServerId, 4);
  rc |= bytes(11, &clientHoldOffTime, 4);
  rc |= bytes(12, &bootstrapAccountTimeout, 4);
  if (lwm2m::custom_mode(context) == 0) {
    const int32_t one = 1;
    rc |= Lwm2mCore_WriteResourceValue(context, o, instanceId, LWM2M_CARRIER_RESOURCE, 0,
                                       reinterpret_cast<const uint8_t *>(&clientHoldOffTime), 4);
    rc |= Lwm2mCore_WriteResourceValue(context, o, instanceId, LWM2M_CARRIER_RESOURCE, 1,
                                       reinterpret_cast<const uint8_t *>(&one), 4);
  }
  return rc ? -1 : 0;
}

}  // extern "C"

extern "C" {

// The client's default bootstrap parameters are the agent's configuration:
// BOOT_SECURITY_MODE, BOOT_SHORT_SERVER_ID (decimal text), no hold-off.
int32_t Lwm2mSecurity_CreateBootstrapInstance(Lwm2mContext *context, int32_t instanceId, const char *uri) {
  if (!context || !uri) return -1;
  const uint8_t *block = context->configBlock;
  const int32_t mode = block ? block[lwm2m::kCfgBootSecurityMode] : 0;
  int32_t shortServerId = 0;
  if (block) {
    char text[lwm2m::kCfgBootShortServerIdBytes + 1] = {};
    std::memcpy(text, block + lwm2m::kCfgBootShortServerId, lwm2m::kCfgBootShortServerIdBytes);
    shortServerId = std::atoi(text);
  }
  constexpr int32_t kAccountTimeoutS = 60;
  return Lwm2mSecurity_CreateInstance(context, instanceId, uri, mode, 1, nullptr, shortServerId, 0, kAccountTimeoutS);
}

}  // extern "C"
