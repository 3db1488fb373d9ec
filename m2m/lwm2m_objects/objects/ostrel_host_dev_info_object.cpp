// Objects 10255 (custom mode 0) and 10241 (the other modes) "HostDevInfo":
// the host device's manufacturer, model, unique id (and, for 10241,
// software version) from the host identity store, read-only. The instance
// data is a flag set when the custom mode was 0 at creation: it selects
// the object id and the resource ids the handler serves.
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_devinfo.h"

namespace {

constexpr uint16_t kCarrierObject = 10255, kObject = 10241;
constexpr uint32_t kRegistryMaximum = 10, kMaxRecords = 11;
constexpr size_t kFieldBytes = 65;

struct HostDevData {
  uint8_t carrier;
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ;
constexpr ResourceRow kCarrierRows[] = {
    {0, "Host Dev Manufacturer", KiriResourceType_String, 1, 1, R, false},
    {1, "Host Device Model", KiriResourceType_String, 1, 1, R, false},
    {2, "Host Device ID", KiriResourceType_String, 1, 1, R, false},
};
constexpr ResourceRow kRows[] = {
    {5905, "Host Device Manufacturer", KiriResourceType_String, 1, 1, R, false},
    {5906, "Host Device Model Number", KiriResourceType_String, 1, 1, R, false},
    {5907, "Host Device Unique ID", KiriResourceType_String, 1, 1, R, false},
    {5908, "Host Device Software Version", KiriResourceType_String, 1, 1, R, false},
};

uint16_t object_id() { return lwm2mobj::custom_mode() == 0 ? kCarrierObject : kObject; }

void init_data(void *d, uint16_t) { static_cast<HostDevData *>(d)->carrier = lwm2mobj::custom_mode() == 0; }

int32_t init_callback(void *client, uint16_t) { return Ostrel_HostDevInfoObject_CreateInstance(client, 0); }

// The store's kind of a resource: 0 unique id, 1 manufacturer, 2 model, 3
// software version; -1 for a resource the object has not.
int32_t kind_of(bool carrier, int32_t resourceId) {
  if (carrier) return resourceId == 0 ? 1 : resourceId == 1 ? 2 : resourceId == 2 ? 0 : -1;
  switch (resourceId) {
    case 5905: return 1;
    case 5906: return 2;
    case 5907: return 0;
    case 5908: return 3;
    default: return -1;
  }
}

}  // namespace

extern "C" {

void Ostrel_HostDevInfoObject_Define(void *client) {
  const bool carrier = object_id() == kCarrierObject;
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {object_id(), "HostDevInfo", uint16_t(carrier ? 0 : 2), 10, kRegistryMaximum,
                           Ostrel_HostDevInfoObject_Handler, init_callback},
                          carrier ? std::span<const ResourceRow>(kCarrierRows) : std::span<const ResourceRow>(kRows));
}

int32_t Ostrel_HostDevInfoObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  const uint16_t id = object_id();
  uint32_t count = 0;
  if (!lwm2mobj::instance_data(c, id, instanceId, &count, true, sizeof(HostDevData), init_data) ||
      count >= kMaxRecords)
    return -1;
  static constexpr uint16_t kCarrierStart[] = {0, 1, 2};
  static constexpr uint16_t kStart[] = {5905, 5906, 5907, 5908};
  if (id == kCarrierObject) lwm2mobj::create_instance(c, id, instanceId, kCarrierStart);
  else lwm2mobj::create_instance(c, id, instanceId, kStart);
  return 0;
}

int32_t Ostrel_HostDevInfoObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t, uint8_t **value, int32_t *size, bool *) {
  if (objectId != kCarrierObject && objectId != kObject) return LWM2M_RESULT_INTERNAL;
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, objectId);
  uint32_t count = 0;
  auto *d = static_cast<HostDevData *>(lwm2mobj::instance_data(client, uint16_t(objectId), uint16_t(instanceId),
                                                               &count, operation == KIRI_OP_CREATE_INSTANCE,
                                                               sizeof(HostDevData), init_data));
  if (!b || count > kRegistryMaximum || !d || (objectId == kCarrierObject) != (d->carrier != 0))
    return LWM2M_RESULT_INTERNAL;
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, uint32_t(objectId), instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_WRITE:
    case KIRI_OP_EXECUTE: return LWM2M_RESULT_NOT_ALLOWED;
    case KIRI_OP_READ: {
      const int32_t kind = kind_of(d->carrier != 0, resourceId);
      if (!value || !size || kind < 0) return LWM2M_RESULT_INTERNAL;
      char text[kFieldBytes + 1] = {};
      if (ostrel_lwm2m_utils_host_dev_info_read(text, uint32_t(instanceId), uint32_t(kind)) != 0) text[0] = 0;
      return lwm2mobj::answer_text(b, text, value, size);
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // extern "C"
