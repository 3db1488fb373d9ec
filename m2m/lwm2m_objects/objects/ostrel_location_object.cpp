// Object 6 "Location": the last position the agent keeps from the
// positioning side (ostrel_lwm2m_utils_gnss_get_position), read-only.
// Before any position is reported every value reads 0, as with a fix
// whose values are not valid. The instance data (the velocity scratch and
// its encoding) is owned by the registry's record.
#include <cmath>
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_gnss.h"

namespace {

constexpr uint16_t kObject = 6;
constexpr int32_t kVelocityBytes = 4;

struct LocationData {
  LwM2MVelocityScratch scratch;
  uint8_t encoded[7];
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ;
constexpr ResourceRow kRows[] = {
    {0, "Latitude", KiriResourceType_Float, 1, 1, R, false},
    {1, "Longitude", KiriResourceType_Float, 1, 1, R, false},
    {2, "Altitude", KiriResourceType_Float, 1, 1, R, false},
    {3, "Uncertainty", KiriResourceType_Float, 1, 1, R, false},
    {4, "Velocity", KiriResourceType_Opaque, 1, 1, R, false},
    {5, "Timestamp", KiriResourceType_Time, 1, 1, R, false},
    {6, "Speed", KiriResourceType_Float, 1, 1, R, false},
};

int32_t init_callback(void *client, uint16_t) { return Ostrel_LocationObject_CreateInstance(client, 0); }

uint16_t rounded(double v) { return uint16_t(v + 0.5); }

}  // namespace

extern "C" {

int32_t Ostrel_LocationObject_EncodeVelocity(const LwM2MVelocityScratch *scratch, uint8_t out[7]) {
  if (!scratch || !out || scratch->type != 0) return -1;
  std::memset(out, 0, 7);
  // Horizontal velocity: type in the upper bits of byte 0, the bearing's
  // ninth bit in its bit 0, then the bearing's low byte and the speed.
  out[0] = uint8_t((scratch->type << 4) | ((scratch->bearing >> 8) & 1u));
  out[1] = uint8_t(scratch->bearing & 0xFFu);
  out[2] = uint8_t(scratch->horizontalSpeed & 0xFFu);
  out[3] = uint8_t(scratch->horizontalSpeed >> 8);
  return kVelocityBytes;
}

void Ostrel_LocationObject_Define(void *client) {
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "Location", 0, 1, 1, Ostrel_LocationObject_Handler, init_callback}, kRows);
}

int32_t Ostrel_LocationObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  if (!lwm2mobj::instance_data(c, kObject, instanceId, &count, true, sizeof(LocationData))) return -1;
  static constexpr uint16_t kStart[] = {0, 1, 2, 3, 4, 5, 6};
  if (count <= 1) lwm2mobj::create_instance(c, kObject, instanceId, kStart);
  return 0;
}

int32_t Ostrel_LocationObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t, uint8_t **value, int32_t *size, bool *) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  auto *d = static_cast<LocationData *>(lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), &count,
                                                                operation == KIRI_OP_CREATE_INSTANCE,
                                                                sizeof(LocationData)));
  if (!b || count > 1 || !d) return LWM2M_RESULT_INTERNAL;
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_WRITE:
    case KIRI_OP_EXECUTE: return LWM2M_RESULT_NOT_ALLOWED;
    case KIRI_OP_READ: break;
    default: return LWM2M_RESULT_INTERNAL;
  }
  if (!value || !size) return LWM2M_RESULT_INTERNAL;
  GnssPositionReport p{};
  if (ostrel_lwm2m_utils_gnss_get_position(&p) != 0) std::memset(&p, 0, sizeof p);
  switch (resourceId) {
    case 0: return lwm2mobj::answer_double(b, p.latValid ? p.latitude : 0.0, value, size);
    case 1: return lwm2mobj::answer_double(b, p.lonValid ? p.longitude : 0.0, value, size);
    case 2: return lwm2mobj::answer_double(b, p.altValid ? p.altitude : 0.0, value, size);
    case 3: return lwm2mobj::answer_double(b, p.uncValid ? p.uncertainty : 0.0, value, size);
    case 6: return lwm2mobj::answer_double(b, p.speedValid ? p.speedH : 0.0, value, size);
    case 5: return lwm2mobj::answer_i64(b, p.timeValid ? int64_t(p.timestamp / 1000u) : 0, value, size);
    case 4: {
      std::memset(d->encoded, 0, sizeof d->encoded);
      if (p.velValid) {
        d->scratch = {p.velKind, rounded(p.heading), rounded(p.hSpeed)};
        if (Ostrel_LocationObject_EncodeVelocity(&d->scratch, d->encoded) != kVelocityBytes)
          return LWM2M_RESULT_INTERNAL;
      }
      return lwm2mobj::answer_bytes(b, d->encoded, kVelocityBytes, value, size);
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // extern "C"
