// Object 33207 "Ostrel IDs" (ostrel_ids_object.h): six read-only texts
// built at each read from the module's identity readers.
#include "ostrel_ids_object.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_ids_object";
constexpr uint16_t kObject = 33207;
constexpr size_t kIdChars = 32;

struct IdsData {
  ObjectAnswer answer;
};

constexpr ResourceRow kRows[] = {
    {0, "Ostrel:IoT:ID", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {1, "Secondary Ostrel ID", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {2, "IMEI", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {3, "Serial Number", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {4, "IMSI", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {5, "ICCID", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
};

// The text of a resource into out (256 bytes); false when it can't be had.
bool read_text(int32_t resource, char *out) {
  out[0] = 0;
  switch (resource) {
    case 0: {
      char tid[LWM2M_TID_VALUE_BYTES] = {};
      int32_t type = 0;
      if (ostrel_lwm2m_utils_get_tid_type(&type) == 0 && type != 0 &&
          ostrel_lwm2m_utils_get_tid_value(tid, sizeof tid) == 0) {
        std::snprintf(out, kIdChars + 1, "%s", tid);
      } else if (const char *id = lwm2m_device_identity()) {
        std::snprintf(out, kIdChars + 1, "%s", id);
      }
      return true;
    }
    case 1: return true;
    case 2: return ostrel_lwm2m_utils_get_factory_imei(out, 255) == 0;
    case 3: {
      char imei[20] = {}, factory[20] = {};
      if (ostrel_lwm2m_utils_get_imei(imei, sizeof imei) != 0 ||
          ostrel_lwm2m_utils_get_factory_imei(factory, sizeof factory) != 0)
        return false;
      if (std::strncmp(imei, factory, std::strlen(imei)) != 0) std::snprintf(out, 256, "%s", imei);
      return true;
    }
    case 4:
      if (ostrel_lwm2m_utils_get_imsi(out, 255) != 0) {
        LWM2M_ERROR("Get IMSI failed");
        return false;
      }
      return true;
    case 5: {
      char iccid[24] = {};
      if (ostrel_lwm2m_utils_get_iccid(iccid) != 0) {
        LWM2M_ERROR("Get ICCID failed");
        return false;
      }
      const size_t n = strnlen(iccid, sizeof iccid);
      if (n == 0 || n > 20) {
        LWM2M_ERROR("Invalid ICCID len: %d", int(n));
        return false;
      }
      std::memcpy(out, iccid, n + 1);
      return true;
    }
    default: return false;
  }
}

}  // namespace

extern "C" {

void Ostrel_IdsObject_Define(void *client) {
  define_object(client_of(client), kObject, "Ostrel IDs", 1, 1, kRows, std::size(kRows), Ostrel_IdsObject_Handler,
                Ostrel_IdsObject_Init, 1);
}

int32_t Ostrel_IdsObject_Init(void *client, uint16_t) {
  KiriStaticClient *c = client_of(client);
  if (!c) return -1;
  uint32_t n = 0;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    if (!l.ok() || !instance_data<IdsData>(c, kObject, 0, true, &n)) return -1;
  }
  if (n <= 1) {
    const uint16_t res[] = {0, 1, 2, 3, 4, 5};
    announce(c, kObject, 0, res, std::size(res));
  }
  return 0;
}

int32_t Ostrel_IdsObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                 int32_t resourceId, int32_t, uint8_t **value, int32_t *length, bool *) {
  if (objectId != kObject) return kFailure;
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  IdsData *d = handler_data<IdsData>(client, kObject, instanceId, operation, &n);
  if (n > 1 || (!d && operation != KIRI_OP_CREATE_INSTANCE)) return kFailure;
  // The single instance stays.
  if (operation == KIRI_OP_DELETE_INSTANCE) return kNotAllowed;
  if (operation == KIRI_OP_CREATE_INSTANCE && !d) return kFailure;
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_WRITE:
    case KIRI_OP_EXECUTE: return kNotAllowed;
    case KIRI_OP_READ: {
      if (!value || !length) return kFailure;
      char text[256];
      if (!read_text(resourceId, text) || std::strlen(text) >= 256) return kFailure;
      return answer_text(d->answer, text, value, length);
    }
    default: return kFailure;
  }
}

}  // extern "C"
