// Device configuration properties over the image's constant table
// (DALProp.h). Set once at start-up, then only read.
#include <atomic>
#include <cstring>

#include "DALProp.h"

namespace {

std::atomic<const DalPropRow *> g_rows{nullptr};
std::atomic<uint32_t> g_count{0};

bool same_device(const DalPropRow &r, const DALSYSPropertyHandle &h) {
  if (h.device_name) return r.device_id == 0 && r.device_name && std::strcmp(r.device_name, h.device_name) == 0;
  return r.device_name == nullptr && r.device_id == h.device_id;
}

int32_t find_device(DALSYSPropertyHandle *h) {
  const DalPropRow *rows = g_rows.load(std::memory_order_acquire);
  for (uint32_t i = 0, n = g_count.load(std::memory_order_acquire); rows && i < n; i++)
    if (same_device(rows[i], *h)) return 0;
  *h = DALSYSPropertyHandle{};
  return -1;
}

}  // namespace

extern "C" {

void DALSYS_SetProperties(const DalPropRow *rows, uint32_t count) {
  g_count.store(0, std::memory_order_release);
  g_rows.store(rows, std::memory_order_release);
  g_count.store(rows ? count : 0, std::memory_order_release);
}

int32_t DALSYS_GetDALPropertyHandle(uint32_t device_id, DALSYSPropertyHandle *h) {
  if (!h) return -1;
  *h = DALSYSPropertyHandle{device_id, nullptr};
  return find_device(h);
}

int32_t DALSYS_GetDALPropertyHandleStr(const char *device_name, DALSYSPropertyHandle *h) {
  if (!h) return -1;
  if (!device_name) {
    *h = DALSYSPropertyHandle{};
    return -1;
  }
  *h = DALSYSPropertyHandle{0, device_name};
  return find_device(h);
}

int32_t DALSYS_GetPropertyValue(const DALSYSPropertyHandle *h, const char *name, uint32_t id,
                                DALSYSPropertyVar *out) {
  if (!h || !out || (h->device_id == 0 && !h->device_name)) return -1;
  const DalPropRow *rows = g_rows.load(std::memory_order_acquire);
  for (uint32_t i = 0, n = g_count.load(std::memory_order_acquire); rows && i < n; i++) {
    const DalPropRow &r = rows[i];
    if (!same_device(r, *h)) continue;
    const bool hit = name ? (r.name && std::strcmp(r.name, name) == 0) : (r.name == nullptr && r.id == id);
    if (!hit) continue;
    *out = DALSYSPropertyVar{r.type, r.length, r.value};
    return 0;
  }
  return -1;
}

void DALSYS_GetUint32PropertyOrDefault(const DALSYSPropertyHandle *h, const char *name, uint32_t *out,
                                       uint32_t def) {
  if (!out) return;
  DALSYSPropertyVar v{};
  *out = DALSYS_GetPropertyValue(h, name, 0, &v) == 0 ? (uint32_t)v.value : def;
}

}  // extern "C"
