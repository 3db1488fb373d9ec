// Handle table of the service handles an application holds that need a
// release call of their own when it stops (the SSL contexts,
// configurations and connections), and the release hook of that service.
//
// The SSL service is built after the router and must not be a dependency
// of it: it registers its release function here at start-up. Without one,
// the recorded handles are dropped at teardown with a trace.
//
// Ownership: an entry is allocated by rm_handle_table_add and freed by
// rm_handle_table_remove or by the teardown. The chain is changed under the
// router's table lock; release calls run without it (they may call back
// into the router).
#include "memheap.h"
#include "msg.h"
#include "ymra_rm.h"
#include "ymra_rm_internal.h"
#include "zelt_boot.h"

namespace ymra_rm {
namespace {

struct Tracked {
  uint32_t caller;
  uint32_t kind;
  uintptr_t handle;
  Tracked *next;
};

// Newest first: teardown releases a connection before the context it
// was made from.
Tracked *g_tracked;
ymra_rm_handle_release_fn g_release;

// The tracked handles (records in the boot's heap) and the release, which a
// boot registers, belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_tracked = nullptr;
  g_release = nullptr;
});

}  // namespace

void release_tracked_handles(uint32_t caller) {
  Tracked *mine = nullptr, **tail = &mine;
  {
    zelt_rtos_mutex_guard g(table_lock());
    for (Tracked **pp = &g_tracked; *pp;) {
      Tracked *t = *pp;
      if (t->caller != caller) {
        pp = &t->next;
        continue;
      }
      *pp = t->next;
      t->next = nullptr;
      *tail = t;
      tail = &t->next;
    }
  }
  while (mine) {
    Tracked *next = mine->next;
    const int32_t rc = g_release ? g_release(mine->handle, mine->kind) : YMRA_RM_FAILURE;
    if (rc != 0)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rm deinit: service handle 0x%lx kind %u release %d",
                  (unsigned long)mine->handle, (unsigned)mine->kind, (int)rc);
    zelt_free(mine);
    mine = next;
  }
}

}  // namespace ymra_rm

using namespace ymra_rm;

extern "C" {

int32_t ymra_rm_register_handle_release(ymra_rm_handle_release_fn fn) {
  if (!fn || g_release) return -1;
  g_release = fn;
  return 0;
}

int rm_handle_table_add(uint32_t caller, uintptr_t handle, uint32_t kind) {
  if (!handle) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  if (!instance_of_locked(caller)) return 0;
  for (const Tracked *t = g_tracked; t; t = t->next)
    if (t->caller == caller && t->handle == handle) return 0;
  auto *t = static_cast<Tracked *>(zelt_calloc(1, sizeof(Tracked)));
  if (!t) return 0;
  *t = {caller, kind, handle, g_tracked};
  g_tracked = t;
  return 1;
}

int rm_handle_table_remove(uint32_t caller, uintptr_t handle) {
  if (!handle) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  for (Tracked **pp = &g_tracked; *pp; pp = &(*pp)->next) {
    Tracked *t = *pp;
    if (t->caller != caller || t->handle != handle) continue;
    *pp = t->next;
    zelt_free(t);
    return 1;
  }
  return 0;
}

uint32_t rm_handle_table_count(uint32_t caller) {
  zelt_rtos_mutex_guard g(table_lock());
  uint32_t n = 0;
  for (const Tracked *t = g_tracked; t; t = t->next)
    if (t->caller == caller) n++;
  return n;
}

}  // extern "C"
