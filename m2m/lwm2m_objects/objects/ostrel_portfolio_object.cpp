// Object 16 "Portfolio": the identity of the host device that drives the
// module (unique id, manufacturer, model, software version), kept in the
// host identity store of the module's NV items. The agent's own
// definition (ostrel_lwm2m_static.cpp) runs over this handler and data.
// The instance data is a flag set when the custom mode was 1 at creation.
#include <cstdio>
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_devinfo.h"

namespace {

constexpr uint16_t kObject = 16;
constexpr uint32_t kMaxInstances = 4;
constexpr size_t kFieldBytes = 65;

struct PortfolioData {
  uint8_t hostIdentity;
};

// Resource instance r: 0 the unique id, 1 the manufacturer, 2 the model, 3
// the software version, as the store's kinds.
constexpr uint32_t kKindOf[] = {0, 1, 2, 3};

bool portfolio_flag() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b && lwm2m_block_get_u8(b, LWM2M_BLOCK_ACL_TEST_ACTIVE) != 0;
}

bool has_identity() { return lwm2mobj::custom_mode() == 1 || portfolio_flag(); }

void init_data(void *d, uint16_t) { static_cast<PortfolioData *>(d)->hostIdentity = lwm2mobj::custom_mode() == 1; }

PortfolioData *data_of(void *client, int32_t instanceId, uint32_t *count, bool create) {
  return static_cast<PortfolioData *>(lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), count, create,
                                                              sizeof(PortfolioData), init_data));
}

}  // namespace

extern "C" {

void Ostrel_PortfolioObject_Define(void *client) {
  static constexpr lwm2mobj::ResourceRow kRows[] = {
      {0, "Identity", KiriResourceType_String, 1, 4, LWM2M_OP_READ_WRITE, false},
  };
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "Portfolio", 0, 4, kMaxInstances, Ostrel_PortfolioObject_Handler, nullptr},
                          std::span(kRows, has_identity() ? 1 : 0));
}

int32_t Ostrel_PortfolioObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  if (!data_of(c, instanceId, &count, true) || count >= 5) return -1;
  if (KiriStaticClient_CreateObjectInstance(c, kObject, instanceId) != 0) return -1;
  if (has_identity()) KiriStaticClient_CreateResource(c, kObject, instanceId, 0);
  return 0;
}

int32_t Ostrel_PortfolioObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                       int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                       bool *changed) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  PortfolioData *d = data_of(client, instanceId, &count, operation == KIRI_OP_CREATE_INSTANCE);
  if (!b || count > kMaxInstances || !d) return LWM2M_RESULT_INTERNAL;
  const int32_t ri = resourceInstanceId < 0 ? 0 : resourceInstanceId;
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ: {
      if (!value || !size || resourceId != 0) return LWM2M_RESULT_INTERNAL;
      if (!d->hostIdentity && !portfolio_flag()) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%d", "Identity", (int)instanceId);
        return lwm2mobj::answer_text(b, text, value, size);
      }
      if (ri > 3) return LWM2M_RESULT_INTERNAL;
      char text[kFieldBytes + 1] = {};
      if (ostrel_lwm2m_utils_host_dev_info_read(text, uint32_t(instanceId), kKindOf[ri]) != 0) text[0] = 0;
      return lwm2mobj::answer_text(b, text, value, size);
    }
    case KIRI_OP_WRITE: {
      if (resourceId != 0 || !d->hostIdentity || ri > 3 || !value || !size || !changed || *size < 0 ||
          *size >= 255 || (*size && !*value))
        return LWM2M_RESULT_INTERNAL;
      char text[LWM2M_READ_TEXT_BYTES] = {};
      if (*size) std::memcpy(text, *value, size_t(*size));
      if (ostrel_lwm2m_utils_host_dev_info_write(text, uint32_t(instanceId), kKindOf[ri]) != 0)
        return LWM2M_RESULT_INTERNAL;
      *changed = true;
      return LWM2M_RESULT_CHANGED;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // extern "C"
