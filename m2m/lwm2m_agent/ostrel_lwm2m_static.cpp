// The maker's object registry (ostrel_lwm2m_static.h) and the agent's own
// object definitions: APN Connection Profile (11) and Portfolio (16) over
// the objects layer's handlers and data; Cell Based Location (33209) is its
// object's (ostrel_ids_object.h).
//
// Lock: every list of the registry changes only under the registry mutex
// ("myMtxAgentObjInit", ostrel_lwm2m_static_get_mutex), taken alone and
// never nested here (a lookup takes it twice in a row); the resource
// lookup reads its list without it, as only the defining task adds to it.
// Records are made on first definition and live until reset.
#include "ostrel_lwm2m_static.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_maker_objects.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_static";
constexpr uint32_t kDefaultMaximum = 100;
constexpr uint8_t kBuiltIn = 1;
constexpr uint16_t kPortfolioObject = 16;
constexpr uint8_t kCidMax = 6;

Lwm2mList g_clients;
bool g_clients_ready = false;

// The records lived in the last boot's heap: a new boot starts an empty list.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_clients_ready = false; });

using RegistryLock = LwM2MRegistryLock;

KiriStaticClient *client_or_task(void *client) {
  return static_cast<KiriStaticClient *>(client ? client : ostrel_lwm2m_appconfig_get_client());
}

Lwm2mContext *context_of(void *client) {
  KiriStaticClient *c = client_or_task(client);
  return c ? c->context : nullptr;
}

int32_t no_init(void *, uint16_t) { return 0; }

}  // namespace

extern "C" {

LwM2MClientRecord *ostrel_lwm2m_static_get_client_record(void *client, uint8_t create) {
  Lwm2mContext *c = context_of(client);
  if (!c) return nullptr;
  RegistryLock l(__LINE__);
  if (!l.ok()) return nullptr;
  if (!g_clients_ready) {
    Lwm2mList_Init(&g_clients);
    g_clients_ready = true;
  }
  LwM2MClientRecord *found = nullptr;
  for (Lwm2mList *p = g_clients.next; p != &g_clients; p = p->next)
    if (reinterpret_cast<LwM2MClientRecord *>(p)->context == c) found = reinterpret_cast<LwM2MClientRecord *>(p);
  if (found || create != 1) return found;
  auto *r = static_cast<LwM2MClientRecord *>(ymra_os_calloc(sizeof(LwM2MClientRecord)));
  if (!r) return nullptr;
  Lwm2mList_Init(&r->link);
  Lwm2mList_Init(&r->objects);
  r->context = c;
  Lwm2mList_AddTail(&r->link, &g_clients);
  return r;
}

LwM2MObjectEntry *ostrel_lwm2m_static_get_object_entry(void *client, uint32_t objectId, uint8_t create,
                                                       const uint32_t *maximum, uint8_t state) {
  if (objectId < 1 || objectId > 65534) return nullptr;
  LwM2MClientRecord *record = ostrel_lwm2m_static_get_client_record(client, create);
  if (!record) return nullptr;
  RegistryLock l(__LINE__);
  if (!l.ok()) return nullptr;
  LwM2MObjectEntry *found = nullptr;
  for (Lwm2mList *p = record->objects.next; p != &record->objects; p = p->next)
    if (reinterpret_cast<LwM2MObjectEntry *>(p)->objectId == objectId) found = reinterpret_cast<LwM2MObjectEntry *>(p);
  if (!found && create == 1) {
    found = static_cast<LwM2MObjectEntry *>(ymra_os_calloc(sizeof(LwM2MObjectEntry)));
    if (!found) return nullptr;
    Lwm2mList_Init(&found->link);
    Lwm2mList_Init(&found->instances);
    Lwm2mList_Init(&found->resources);
    found->objectId = objectId;
    found->maximumInstances = kDefaultMaximum;
    found->state = state;
    Lwm2mList_AddTail(&found->link, &record->objects);
  }
  if (found && maximum && *maximum != 0 && uint32_t(Lwm2mList_Count(&found->instances)) <= *maximum)
    found->maximumInstances = *maximum;
  if (found && state != 0 && found->state == 0) found->state = state;
  return found;
}

LwM2MResourceRecord *ostrel_lwm2m_static_get_resource_entry(void *client, uint32_t objectId,
                                                            const LwM2MResourceRecord *given, uint8_t create) {
  LwM2MObjectEntry *entry = ostrel_lwm2m_static_get_object_entry(client, objectId, 0, nullptr, 0);
  if (!entry || !given || given->resourceId == 65535) return nullptr;
  for (Lwm2mList *p = entry->resources.next; p != &entry->resources; p = p->next)
    if (reinterpret_cast<LwM2MResourceRecord *>(p)->resourceId == given->resourceId)
      return reinterpret_cast<LwM2MResourceRecord *>(p);
  if (create != 1) return nullptr;
  auto *r = static_cast<LwM2MResourceRecord *>(ymra_os_calloc(sizeof(LwM2MResourceRecord)));
  if (!r) return nullptr;
  *r = *given;
  Lwm2mList_Init(&r->link);
  RegistryLock l(__LINE__);
  Lwm2mList_AddTail(&r->link, &entry->resources);
  return r;
}

LwM2MInstanceRecord *ostrel_lwm2m_static_get_instance(void *client, uint32_t objectId, uint32_t instanceId,
                                                      uint32_t *count, uint8_t create) {
  if (instanceId >= 65535) return nullptr;
  LwM2MObjectEntry *entry = ostrel_lwm2m_static_get_object_entry(client, objectId, create, nullptr, 0);
  if (!entry) return nullptr;
  RegistryLock l(__LINE__);
  if (!l.ok()) return nullptr;
  LwM2MInstanceRecord *found = nullptr;
  for (Lwm2mList *p = entry->instances.next; p != &entry->instances; p = p->next)
    if (reinterpret_cast<LwM2MInstanceRecord *>(p)->instanceId == instanceId)
      found = reinterpret_cast<LwM2MInstanceRecord *>(p);
  if (!found && create == 1 && uint32_t(Lwm2mList_Count(&entry->instances)) < entry->maximumInstances) {
    found = static_cast<LwM2MInstanceRecord *>(ymra_os_calloc(sizeof(LwM2MInstanceRecord)));
    if (found) {
      Lwm2mList_Init(&found->link);
      found->instanceId = instanceId;
      Lwm2mList_AddTail(&found->link, &entry->instances);
    }
  }
  if (count) *count = uint32_t(Lwm2mList_Count(&entry->instances));
  return found;
}

int32_t ostrel_lwm2m_static_is_object_ready(void *client, uint32_t objectId) {
  if (objectId >= 65535) return -1;
  const LwM2MObjectEntry *e = ostrel_lwm2m_static_get_object_entry(client, objectId, 0, nullptr, 0);
  return e && e->state == 2 ? 0 : -1;
}

int32_t ostrel_lwm2m_static_reset_operation(void *record, uint32_t size, LwM2MGenericData *value) {
  if (!record || !value) return -1;
  if (ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, value) != 0) return -1;
  std::memset(record, 0, size);
  return 0;
}

// ---- APN Connection Profile (11) and Portfolio (16): the objects layer's
// handlers and data under the agent's definitions. ------------------------------------------

void ostrel_apn_conn_profile_object_define(void *client) { Ostrel_ApnConnProfileObject_Define(client_or_task(client)); }

void ostrel_apn_conn_profile_object_init(void *client) {
  KiriStaticClient *c = client_or_task(client);
  if (!c) return;
  bool any = false;
  for (uint8_t cid = 1; cid <= kCidMax; cid++) {
    uint8_t type = 0;
    if (ostrel_lwm2m_utils_get_pdp_type_by_cid(nullptr, cid, &type) != 0) continue;
    any = true;
    Ostrel_ApnConnProfileObject_CreateInstance(c, cid);
  }
  if (!any) Ostrel_ApnConnProfileObject_CreateInstance(c, 1);
}

void ostrel_portfolio_object_define(void *client) { Ostrel_PortfolioObject_Define(client_or_task(client)); }

void ostrel_portfolio_object_init(void *client) {
  KiriStaticClient *c = client_or_task(client);
  if (!c) return;
  addTaskObjCallback(0, no_init, kPortfolioObject);
  Ostrel_PortfolioObject_CreateInstance(c, 0);
}

}  // extern "C"
