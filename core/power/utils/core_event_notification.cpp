// CoreEventNotification and CoreConfig (CoreUtils.h). The subscriber
// records come from a pool sized at Init (one per list: ids x 3
// priorities) that never grows; the object's mutex is held while the
// callbacks run, so a callback must not register on the same object.
#include <cstring>

#include "CoreUtils.h"
#include "err.h"
#include "memheap.h"
#include "zelt.h"

struct CoreEventSubscriber {
  CoreEventCallback cb;
  void *context;
  CoreEventSubscriber *next, *prev;
};

struct CoreEventNotification {
  uint32_t highest;
  CoreEventSubscriber *(*lists)[3];
  CorePool pool;
  zelt_mutex_t mutex;
};

extern "C" {

CoreEventNotification *CoreEventNotification_Init(CoreEventNotification *, uint32_t count) {
  if (count == 0) return nullptr;
  auto *o = static_cast<CoreEventNotification *>(zelt_calloc(1, sizeof(CoreEventNotification)));
  if (!o) return nullptr;
  o->lists = static_cast<CoreEventSubscriber *(*)[3]>(zelt_calloc(count, sizeof(CoreEventSubscriber *[3])));
  if (!o->lists || zelt_pimutex_init(&o->mutex) != 0) {
    zelt_free(o->lists);
    zelt_free(o);
    return nullptr;
  }
  o->highest = count - 1;
  const CorePoolConfig cfg = {sizeof(CoreEventSubscriber), count * 3, 0};
  CorePool_Init(&o->pool, &cfg);
  return o;
}

int CoreEventNotification_Register(CoreEventNotification *o, uint32_t id, CoreEventCallback cb, uint32_t priority,
                                   void *context) {
  if (!o || !cb || priority >= 3 || id > o->highest) return 0;
  zelt_pimutex_guard g(&o->mutex);
  CoreEventSubscriber *&head = o->lists[id][priority];
  for (CoreEventSubscriber *s = head; s; s = s->next)
    if (s->cb == cb && s->context == context) return 0;
  auto *s = static_cast<CoreEventSubscriber *>(CorePool_Alloc(&o->pool));
  if (!s) return 0;
  *s = {cb, context, head, nullptr};
  if (head) head->prev = s;
  head = s;
  return 1;
}

uint32_t CoreEventNotification_Notify(CoreEventNotification *o, uint32_t id, void *data) {
  if (!o || id > o->highest) return 0;
  zelt_pimutex_guard g(&o->mutex);
  uint32_t called = 0;
  for (uint32_t p = 0; p < 3; p++)
    for (CoreEventSubscriber *s = o->lists[id][p]; s; s = s->next, called++) s->cb(id, data, s->context);
  return called;
}

void CoreConfig_GetBool(CoreConfig *config, const char *section, const char *key, uint32_t *out) {
  if (!config) ERR_FATAL_AT("CoreConfig", __LINE__, 0, 0, 0);
  uint32_t v = 0;
  if (config->read && config->read(config, section, key, &v) == 0 && out) *out = v != 0;
}

}  // extern "C"
