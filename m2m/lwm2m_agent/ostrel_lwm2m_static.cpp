// The maker's object registry (ostrel_lwm2m_static.h) and the agent's own
// object definitions: APN Connection Profile (11) and Portfolio (16); Cell
// Based Location (33209) is its object's (ostrel_ids_object.h).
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
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_static";
constexpr uint32_t kDefaultMaximum = 100;
constexpr uint8_t kBuiltIn = 1;
constexpr uint16_t kApnObject = 11, kPortfolioObject = 16;
constexpr uint8_t kCidMax = 6;

Lwm2mList g_clients;
bool g_clients_ready = false;

// Holds the registry mutex for a scope.
class RegistryLock {
 public:
  explicit RegistryLock(uint32_t line) : line_(line), mtx_(ostrel_lwm2m_static_get_mutex()) {
    ok_ = mtx_ && ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, line_, mtx_) == 0;
  }
  ~RegistryLock() {
    if (ok_) ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, line_, mtx_);
  }
  bool ok() const { return ok_; }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;

 private:
  uint32_t line_;
  YMRA_OS_MTX_HANDLE mtx_;
  bool ok_ = false;
};

KiriStaticClient *client_or_task(void *client) {
  return static_cast<KiriStaticClient *>(client ? client : ostrel_lwm2m_appconfig_get_client());
}

Lwm2mContext *context_of(void *client) {
  KiriStaticClient *c = client_or_task(client);
  return c ? c->context : nullptr;
}

uint32_t custom_mode() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

bool acl_test_active() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b && lwm2m_block_get_u8(b, LWM2M_BLOCK_ACL_TEST_ACTIVE);
}

struct ResourceRow {
  uint16_t id;
  const char *name;
  uint16_t type;
  uint16_t minimum, maximum;
  uint8_t operations;
  bool persistent;
};

// Defines an object once for its client with the registry's entry, the
// resources of the rows and the store-backed handler; registers its
// initialisation callback in every case.
void define_once(KiriStaticClient *client, uint16_t objectId, const char *name, uint16_t minimum, uint16_t maximum,
                 const ResourceRow *rows, size_t count, Lwm2mObjCallback init) {
  if (!client) return;
  uint32_t max = maximum;
  if (!ostrel_lwm2m_static_get_object_entry(client, objectId, 0, &max, kBuiltIn)) {
    if (ostrel_lwm2m_static_get_object_entry(client, objectId, 1, &max, kBuiltIn) &&
        KiriStaticClient_AddObjectDefinition(client, objectId, name, minimum, maximum) == 0) {
      KiriStaticClient_BindObjectHandler(client, objectId, ostrel_lwm2m_object_store_handler);
      for (size_t i = 0; i < count; i++) {
        const ResourceRow &r = rows[i];
        if (KiriStaticClient_AddResourceDefinition(client, objectId, r.id, r.name, r.type, r.minimum, r.maximum,
                                                   r.operations) != 0)
          continue;
        // The object code keeps its persistent resources itself: mode 1
        // keeps them out of the client's stored files.
        if (r.persistent) KiriStaticClient_MarkResourcePersistent(client, objectId, r.id, 1);
      }
    }
  }
  ostrel_lwm2m_add_object_callback(0, init, objectId);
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

// ---- APN Connection Profile (11) --------------------------------------------------------------

void ostrel_apn_conn_profile_object_define(void *client) {
  static constexpr ResourceRow kRows[] = {
      {0, "Profile name", KiriResourceType_String, 1, 1, LWM2M_OP_READ_WRITE, false},
      {1, "APN", KiriResourceType_String, 0, 1, LWM2M_OP_READ_WRITE, true},
      {3, "Enable status", KiriResourceType_Boolean, 0, 1, LWM2M_OP_READ_WRITE, true},
      {4, "Authentication Type", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ_WRITE, true},
      {24, "PDN Type", KiriResourceType_Integer, 0, 1, LWM2M_OP_READ_WRITE, true},
      {9, "Connection establishment time", KiriResourceType_Time, 2, 2, LWM2M_OP_READ, false},
      {10, "Connection establishment result", KiriResourceType_Integer, 2, 2, LWM2M_OP_READ, false},
      {11, "Connection establishment reject cause", KiriResourceType_Integer, 2, 2, LWM2M_OP_READ, false},
      {12, "Connection end time", KiriResourceType_Time, 2, 2, LWM2M_OP_READ, false},
  };
  // The connection resources 9 to 12 belong to custom mode 1.
  const size_t count = custom_mode() == 1 ? std::size(kRows) : 5;
  define_once(client_or_task(client), kApnObject, "APN Connection Profile", 0, 20, kRows, count, no_init);
}

void ostrel_apn_conn_profile_object_init(void *client) {
  KiriStaticClient *c = client_or_task(client);
  if (!c) return;
  bool any = false;
  for (uint8_t cid = 1; cid <= kCidMax; cid++) {
    uint8_t type = 0;
    if (ostrel_lwm2m_utils_get_pdp_type_by_cid(nullptr, cid, &type) != 0) continue;
    any = true;
    if (Lwm2mCore_CreateObjectInstance(c->context, kApnObject, cid) >= 0) {
      char name[8];
      std::snprintf(name, sizeof name, "cid%u", (unsigned)cid);
      Lwm2mCore_WriteResourceValue(c->context, kApnObject, cid, 0, 0, reinterpret_cast<const uint8_t *>(name),
                                   int32_t(std::strlen(name)));
    }
  }
  if (!any && Lwm2mCore_CreateObjectInstance(c->context, kApnObject, 1) >= 0)
    Lwm2mCore_WriteResourceValue(c->context, kApnObject, 1, 0, 0, reinterpret_cast<const uint8_t *>("cid1"), 4);
}

// ---- Portfolio (16) --------------------------------------------------------------------------------

void ostrel_portfolio_object_define(void *client) {
  static constexpr ResourceRow kRows[] = {
      {0, "Identity", KiriResourceType_String, 1, 4, LWM2M_OP_READ_WRITE, true},
  };
  const size_t count = custom_mode() == 1 || acl_test_active() ? 1 : 0;
  define_once(client_or_task(client), kPortfolioObject, "Portfolio", 0, 4, kRows, count, no_init);
}

void ostrel_portfolio_object_init(void *client) {
  KiriStaticClient *c = client_or_task(client);
  if (!c) return;
  addTaskObjCallback(0, no_init, kPortfolioObject);
  uint32_t n = 0;
  if (!ostrel_lwm2m_static_get_instance(c, kPortfolioObject, 0, &n, 1) || n >= 5) return;
  if (Lwm2mCore_CreateObjectInstance(c->context, kPortfolioObject, 0) < 0) return;
  if (custom_mode() == 1 || acl_test_active()) Lwm2mCore_CreateResource(c->context, kPortfolioObject, 0, 0);
}

}  // extern "C"
