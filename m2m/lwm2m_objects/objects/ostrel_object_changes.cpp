// The queue of change reports made off the agent task
// (ostrel_object_changes.h). Guarded by the registry mutex, taken alone;
// the reports are made after it is let go.
#include "ostrel_object_changes.h"

#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_object_changes";

struct Change {
  void *client;
  uint16_t object, instance, resource;
};
Change g_queue[OSTREL_OBJECT_CHANGES_MAX];
uint32_t g_count = 0;

}  // namespace

extern "C" {

void Ostrel_MakerObjects_ResourceChanged(void *client, uintptr_t owner, uint16_t objectId, uint16_t instanceId,
                                         uint16_t resourceId) {
  KiriStaticClient *c = client_of(client);
  if (!c) return;
  if (ostrel_lwm2m_get_current_task() == owner) {
    KiriStaticClient_ResourceChanged(c, objectId, instanceId, resourceId);
    return;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  for (uint32_t i = 0; i < g_count; i++)
    if (g_queue[i].client == c && g_queue[i].object == objectId && g_queue[i].instance == instanceId &&
        g_queue[i].resource == resourceId)
      return;
  if (g_count >= OSTREL_OBJECT_CHANGES_MAX) {
    LWM2M_ERROR("Change of /%d/%d/%d not reported: queue full", objectId, instanceId, resourceId);
    return;
  }
  g_queue[g_count++] = {c, objectId, instanceId, resourceId};
}

uint32_t Ostrel_MakerObjects_FlushChanges(void *client) {
  KiriStaticClient *c = client_of(client);
  if (!c) return 0;
  Change mine[OSTREL_OBJECT_CHANGES_MAX];
  uint32_t n = 0;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_count; i++) {
      if (g_queue[i].client == c)
        mine[n++] = g_queue[i];
      else
        g_queue[kept++] = g_queue[i];
    }
    g_count = kept;
  }
  for (uint32_t i = 0; i < n; i++)
    KiriStaticClient_ResourceChanged(c, mine[i].object, mine[i].instance, mine[i].resource);
  return n;
}

}  // extern "C"
