// Object 33209 "Cell Based Location" (ostrel_ids_object.h): six values that
// a writer stores and servers read back, kept in the instance record.
#include <cstring>
#include <iterator>

#include "ostrel_ids_object.h"
#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_cell_location_object";
constexpr uint16_t kObject = 33209;
enum : int32_t { kLatitude = 10, kLongitude, kAccuracy, kFixType, kTimestamp, kValidity };

struct CellLocationData {
  ObjectAnswer answer;
  double latitude, longitude;
  int32_t accuracy, fixType, validity;
  int64_t timestamp;
};

constexpr ResourceRow kRows[] = {
    {10, "Latitude", KiriResourceType_Float, 1, 1, LWM2M_OP_READ_WRITE, false},
    {11, "Longitude", KiriResourceType_Float, 1, 1, LWM2M_OP_READ_WRITE, false},
    {12, "Accuracy", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE, false},
    {13, "FixType", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE, false},
    {14, "Timestamp", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE, false},
    {15, "Validity", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE, false},
};

int32_t read(CellLocationData &d, int32_t resource, uint8_t **value, int32_t *length) {
  switch (resource) {
    case kLatitude: return answer_f64(d.answer, d.latitude, value, length);
    case kLongitude: return answer_f64(d.answer, d.longitude, value, length);
    case kAccuracy: return answer_i32(d.answer, d.accuracy, value, length);
    case kFixType: return answer_i32(d.answer, d.fixType, value, length);
    case kTimestamp: return answer_i64(d.answer, d.timestamp, value, length);
    case kValidity: return answer_i32(d.answer, d.validity, value, length);
    default: return kFailure;
  }
}

bool write(CellLocationData &d, int32_t resource, const uint8_t *v, int32_t n) {
  switch (resource) {
    case kLatitude:
    case kLongitude: {
      double x;
      if (n == 8) {
        std::memcpy(&x, v, 8);
      } else if (n == 4) {
        float f;
        std::memcpy(&f, v, 4);
        x = f;
      } else {
        LWM2M_ERROR("Wrong float byte size: %d", n);
        return false;
      }
      (resource == kLatitude ? d.latitude : d.longitude) = x;
      return true;
    }
    case kAccuracy: d.accuracy = value_i32(v, n); return true;
    case kFixType: d.fixType = value_i32(v, n); return true;
    case kValidity: d.validity = value_i32(v, n); return true;
    case kTimestamp:
      if (n == 8) {
        std::memcpy(&d.timestamp, v, 8);
      } else if (n == 4) {
        int32_t t;
        std::memcpy(&t, v, 4);
        d.timestamp = t;
      } else {
        LWM2M_ERROR("Wrong Time byte size: %d", n);
        return false;
      }
      return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

void ostrel_cell_based_location_object_define(void *client) {
  define_object(client_of(client), kObject, "Cell Based Location", 1, 1, kRows, std::size(kRows),
                Ostrel_CellLocationObject_Handler, Ostrel_CellLocationObject_Init, 1);
}

int32_t Ostrel_CellLocationObject_Init(void *client, uint16_t) {
  KiriStaticClient *c = client_of(client);
  if (!c) return -1;
  uint32_t n = 0;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    if (!l.ok() || !instance_data<CellLocationData>(c, kObject, 0, true, &n)) return -1;
  }
  if (n <= 1) {
    const uint16_t res[] = {10, 11, 12, 13, 14, 15};
    announce(c, kObject, 0, res, std::size(res));
  }
  return 0;
}

int32_t Ostrel_CellLocationObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t, uint8_t **value, int32_t *length,
                                          bool *changed) {
  if (objectId != kObject) return kFailure;
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  CellLocationData *d = handler_data<CellLocationData>(client, kObject, instanceId, operation, &n);
  if (n > 1 || (operation == KIRI_OP_CREATE_INSTANCE && !d)) return kFailure;
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_EXECUTE: return kNotAllowed;
    case KIRI_OP_READ:
      if (!d || !value || !length) return kFailure;
      return read(*d, resourceId, value, length);
    case KIRI_OP_WRITE:
      if (!d || !value || !*value || !length || *length >= 255 || !write(*d, resourceId, *value, *length))
        return kFailure;
      if (changed) *changed = true;
      return kChanged;
    default: return kFailure;
  }
}

}  // extern "C"
