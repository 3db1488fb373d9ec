// Removal of one instance record of the maker's object registry
// (ostrel_lwm2m_static_calls.h): its release callback run and the record
// unlinked under the registry mutex, then the record and its data freed.
#include <cstdint>

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_static_calls.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_os.h"

namespace {
constexpr char kLwm2mSrc[] = "ostrel_lwm2m_static_remove";
}

extern "C" int32_t ostrel_lwm2m_static_remove_instance(void *client, Lwm2mInstanceRelease release, uint32_t objectId,
                                                       uint32_t instanceId) {
  LwM2MObjectEntry *entry = ostrel_lwm2m_static_get_object_entry(client, objectId, 0, nullptr, 0);
  if (!entry || instanceId >= 65535) return -1;
  YMRA_OS_MTX_HANDLE mtx = ostrel_lwm2m_static_get_mutex();
  if (!mtx || ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, mtx) != 0) return -1;
  LwM2MInstanceRecord *found = nullptr;
  for (Lwm2mList *p = entry->instances.next; p != &entry->instances; p = p->next)
    if (reinterpret_cast<LwM2MInstanceRecord *>(p)->instanceId == instanceId)
      found = reinterpret_cast<LwM2MInstanceRecord *>(p);
  // The release sees the record still listed (the mutex is recursive).
  if (found && release) release(client, objectId, instanceId);
  if (found) Lwm2mList_Remove(&found->link);
  ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, mtx);
  if (!found) return -1;
  ymra_os_free(found->data);
  ymra_os_free(found);
  return 0;
}
