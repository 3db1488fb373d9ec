// Named markers of the power-resource graph (npa.h). The list is guarded
// by a mutex created on first use with interrupts masked; entries are
// never removed.
#include <cstring>

#include "memheap.h"
#include "npa.h"
#include "rtos/rtos.h"
#include "zelt.h"

namespace {

struct Marker {
  Marker *next;
  char name[NPA_MAX_RESOURCE_NAME];
};
Marker *g_markers = nullptr;
zelt_mutex_t g_lock;
bool g_ready = false;

zelt_mutex_t *lock() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_ready) {
    zelt_pimutex_init(&g_lock);
    g_ready = true;
  }
  rtos_interrupt_control(prev);
  return &g_lock;
}

Marker *find(const char *name) {
  for (Marker *m = g_markers; m; m = m->next)
    if (std::strncmp(m->name, name, NPA_MAX_RESOURCE_NAME) == 0) return m;
  return nullptr;
}

}  // namespace

extern "C" {

void npa_define_marker(const char *name) {
  if (name == nullptr || name[0] == 0) return;
  zelt_pimutex_guard g(lock());
  if (find(name)) return;
  auto *m = static_cast<Marker *>(zelt_calloc(1, sizeof(Marker)));
  if (m == nullptr) return;
  std::strncpy(m->name, name, NPA_MAX_RESOURCE_NAME - 1);
  m->next = g_markers;
  g_markers = m;
}

int npa_resource_available(const char *name) {
  if (name == nullptr) return 0;
  zelt_pimutex_guard g(lock());
  return find(name) != nullptr;
}

}  // extern "C"
