// The register-mapping device (DalHWIO.h): per block a state record {the
// address once mapped, users}; the driver's mutex guards them. State
// records are made at the driver's init from "BaseMap" and freed at its
// de-init.
#include <array>
#include <cstring>

#include "DALProp.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "err.h"
#include "memheap.h"
#include "zelt.h"

namespace {

constexpr uint16_t kNeverCounted = 0xFFFF;

struct BaseState {
  uintptr_t virt;
  uint16_t users;
};

struct Driver {
  const DalHWIOBase *bases;
  uint32_t count;
  BaseState *state;
  zelt_mutex_t mutex;
  bool mutex_made;
  ULogHandle log;
} g;

int32_t driver_init(DalDriverContext *) {
  if (!g.mutex_made) {
    if (zelt_pimutex_init(&g.mutex) != 0) ERR_FATAL_AT("DalHWIO", __LINE__, 0, 0, 0);
    g.mutex_made = true;
  }
  ULogFront_RealTimeInit(&g.log, "HWIO Log", 512, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogCore_HeaderSet(g.log, "Content-Type: text/tagged-log-1.0;");
  DALSYSPropertyHandle props{};
  DALSYSPropertyVar v{};
  g.bases = nullptr;
  g.count = 0;
  if (DALSYS_GetDALPropertyHandle(DALDEVICEID_HWIO, &props) == 0 && DALSYS_GetPropertyValue(&props, "BaseMap", 0, &v) == 0)
    g.bases = reinterpret_cast<const DalHWIOBase *>(v.value);
  while (g.bases && g.bases[g.count].name) g.count++;
  g.state = static_cast<BaseState *>(zelt_calloc(g.count ? g.count : 1, sizeof(BaseState)));
  if (!g.state) ERR_FATAL_AT("DalHWIO", __LINE__, g.count, 0, 0);
  return 0;
}

int32_t driver_deinit(DalDriverContext *) {
  zelt_free(g.state);
  g.state = nullptr;
  return 0;
}

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{driver_init, driver_deinit, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};
DalClientContext g_client;

// Maps block i (mutex held): its address, or 0.
uintptr_t map_base(uint32_t i) {
  const DalHWIOBase &b = g.bases[i];
  BaseState &s = g.state[i];
  if (b.fixed_virt) return b.fixed_virt;
  if (s.users == 0) {
    if (s.virt) ULogFront_RealTimePrintf(g.log, 2, "HWIO mapping already exists: %s @ 0x%08x", b.name, s.virt);
    // Registers are reached by physical address on this board.
    s.virt = b.phys;
    if (s.virt == 0) ULogFront_RealTimePrintf(g.log, 2, "HWIO mapping failed: %s @ 0x%08x", b.name, b.phys);
  }
  if (s.virt && s.users != kNeverCounted) s.users++;
  ULogFront_RealTimePrintf(g.log, 3, "HWIO mapping: %s, physical address 0x%08x, virtual address 0x%08x", b.name, b.phys,
                           s.virt);
  return s.virt;
}

int32_t op_map_name(uintptr_t, uintptr_t name_p, uintptr_t out_p, uintptr_t) {
  const char *name = reinterpret_cast<const char *>(name_p);
  auto *out = reinterpret_cast<uintptr_t *>(out_p);
  if (!name || !out) return -1;
  zelt_pimutex_guard lk(&g.mutex);
  for (uint32_t i = 0; i < g.count; i++) {
    if (name[0] == '+') {
      for (const DalHWIOModule *m = g.bases[i].modules; m && m->name; m++)
        if (std::strcmp(m->name, name + 1) == 0) {
          const uintptr_t base = map_base(i);
          *out = base ? base + m->offset : 0;
          return base ? 0 : -1;
        }
    } else if (std::strcmp(g.bases[i].name, name) == 0) {
      *out = map_base(i);
      return *out ? 0 : -1;
    }
  }
  ULogFront_RealTimePrintf(g.log, 1, "HWIO: Unable to find \"%s\"", name);
  *out = 0;
  return -1;
}

// The block whose address (phys or mapped) is addr, or that holds addr
// with a module at that offset; -1 when none.
int find(uintptr_t addr, bool mapped_address, uint32_t *module_offset) {
  for (uint32_t i = 0; i < g.count; i++) {
    const DalHWIOBase &b = g.bases[i];
    const uintptr_t base = mapped_address ? (b.fixed_virt ? b.fixed_virt : g.state[i].virt) : b.phys;
    if (!base) continue;
    *module_offset = 0;
    if (addr == base) return static_cast<int>(i);
    if (addr > base && addr < base + b.size)
      for (const DalHWIOModule *m = b.modules; m && m->name; m++)
        if (base + m->offset == addr) {
          *module_offset = m->offset;
          return static_cast<int>(i);
        }
  }
  return -1;
}

int32_t op_map_address(uintptr_t, uintptr_t pa, uintptr_t out_p, uintptr_t) {
  auto *out = reinterpret_cast<uintptr_t *>(out_p);
  if (!out) return -1;
  zelt_pimutex_guard lk(&g.mutex);
  uint32_t off = 0;
  const int i = find(pa, false, &off);
  if (i < 0) {
    ULogFront_RealTimePrintf(g.log, 1, "HWIO: Unable to find address \"0x%08x\"", static_cast<uint32_t>(pa));
    *out = 0;
    return -1;
  }
  const uintptr_t base = map_base(static_cast<uint32_t>(i));
  *out = base ? base + off : 0;
  return base ? 0 : -1;
}

int32_t op_unmap(uintptr_t, uintptr_t va, uintptr_t, uintptr_t) {
  zelt_pimutex_guard lk(&g.mutex);
  uint32_t off = 0;
  const int i = find(va, true, &off);
  if (i < 0) return -1;
  if (g.bases[i].fixed_virt) return 0;
  BaseState &s = g.state[i];
  if (s.users == 0) return -1;
  if (s.users != kNeverCounted && --s.users == 0) s.virt = 0;
  return 0;
}

int32_t op_map_all(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  zelt_pimutex_guard lk(&g.mutex);
  for (uint32_t i = 0; i < g.count; i++) {
    if (!g.state[i].virt && !g.bases[i].fixed_virt) (void)map_base(i);
    else if (g.state[i].users != kNeverCounted && !g.bases[i].fixed_virt) g.state[i].users++;
  }
  return 0;
}

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) { return DalStandard_Info(HWIO_INTERFACE_VERSION, rec, len); }

constexpr DalSlotOp kOps[] = {{HWIO_SLOT_MAP_NAME, op_map_name},
                              {HWIO_SLOT_UNMAP, op_unmap},
                              {HWIO_SLOT_MAP_ADDRESS, op_map_address},
                              {HWIO_SLOT_MAP_ALL, op_map_all}};
constexpr auto kTable = dal_driver_table<HWIO_SLOT_COUNT>(DalStandard_Zero, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, &g_client, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_HWIO};

}  // namespace

extern "C" const DalDriverRecord hwio_dal_driver = {attach, 1, kIds};
