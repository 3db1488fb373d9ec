// The global context (DALGlbCtxt.h). The chain starts at the item's first
// byte, where the boot chain writes it. The lock functions are chosen once
// at initialisation from the chip's family and version and the board's
// hardware-mutex number.
#include "DALGlbCtxt.h"

#include <cstring>

#include "DALProp.h"
#include "DALSys.h"
#include "DalChipInfo.h"
#include "DalHWIO.h"
#include "err.h"
#include "glbctxt_layout.h"
#include "hw/hw.h"
#include "smem.h"
#include "zelt.h"

namespace {

constexpr uint32_t kMutexValueApps = 1;
constexpr uint32_t kMutexOffset = 0x5000, kMutexStride = 0x1000;

struct State {
  uint8_t *area;
  uint32_t top_csr;
  uint32_t hw_mutex;  // the register, 0: spin flag only
  bool initialised;
  int32_t (*lock)();
  void (*unlock)();
} g;
zelt_lazy_pimutex g_local;

volatile uint32_t *spin_flag() {
  // The first payload word of "dalspinlock".
  return reinterpret_cast<volatile uint32_t *>(g.area + GLBCTXT_HDR_BYTES);
}

int32_t spin_lock() {
  for (uint32_t i = 0; i < DALGLBCTXT_LOCK_TRIES; i++) {
    if (*spin_flag() == 0) {
      *spin_flag() = 1;
      return 0;
    }
    DALSYS_SleepMs(1);
  }
  return -1;
}
void spin_unlock() { *spin_flag() = 0; }

int32_t hw_lock() {
  for (uint32_t i = 0; i < DALGLBCTXT_LOCK_TRIES; i++) {
    hw_write32(g.hw_mutex, kMutexValueApps);
    if ((hw_read32(g.hw_mutex) & 0xFFu) == kMutexValueApps) {
      if (spin_lock() != 0) {
        hw_write32(g.hw_mutex, 0);
        return -1;
      }
      return 0;
    }
    DALSYS_SleepMs(1);
  }
  return -1;
}
void hw_unlock() {
  spin_unlock();
  hw_write32(g.hw_mutex, 0);
}

void choose_lock() {
  g.lock = spin_lock;
  g.unlock = spin_unlock;
  DalDeviceHandle *chip = nullptr;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CHIPINFO, &chip) != 0 || !chip) ERR_FATAL_AT("DALGlbCtxt", __LINE__, 0, 0, 0);
  uint32_t family = 0, version = 0;
  (void)DalChipInfo_Get(chip, CHIPINFO_SLOT_FAMILY, &family);
  (void)DalChipInfo_Get(chip, CHIPINFO_SLOT_VERSION, &version);
  DAL_DeviceDetach(chip);
  if ((family == 0x23 && version < 0x00020001u) || (family == 0x20 && version < 0x00020000u)) return;
  DALSYSPropertyHandle props{};
  if (DALSYS_GetDALPropertyHandle(0, &props) != 0) ERR_FATAL_AT("DALGlbCtxt", __LINE__, 0, 0, 0);
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(&props, "GlbCtxtHWMutexNumber", 0, &v) != 0) return;
  DalDeviceHandle *hwio = nullptr;
  uintptr_t csr = 0;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) != 0 || !hwio || DalHWIO_MapRegion(hwio, "CORE_TOP_CSR", &csr) != 0)
    ERR_FATAL_AT("DALGlbCtxt", __LINE__, 0, 0, 0);
  g.top_csr = static_cast<uint32_t>(csr);
  g.hw_mutex = g.top_csr + static_cast<uint32_t>(v.value) * kMutexStride + kMutexOffset;
  g.lock = hw_lock;
  g.unlock = hw_unlock;
}

}  // namespace

extern "C" {

int32_t DALGLBCTXT_Init(void) {
  zelt_pimutex_guard lk(g_local.get());
  if (g.initialised) return 0;
  g.area = static_cast<uint8_t *>(smem_alloc(GLBCTXT_SMEM_ITEM, GLBCTXT_SMEM_BYTES));
  if (!g.area) return -1;
  choose_lock();
  // A fresh area (no "dalspinlock" first) is set up before anyone locks it.
  if (std::strncmp(reinterpret_cast<const char *>(g.area + 4), GLBCTXT_SPINLOCK_NAME, GLBCTXT_NAME_MAX) != 0) {
    std::memset(g.area, 0, GLBCTXT_CHAIN_BYTES);
    glbctxt_record_init(g.area, GLBCTXT_SPINLOCK_BYTES, GLBCTXT_SPINLOCK_NAME);
  }
  g.initialised = true;
  return 0;
}

int32_t DALGLBCTXT_Lock(void) {
  if (DALGLBCTXT_Init() != 0) return -1;
  zelt_pimutex_lock(g_local.get());
  if (g.lock() != 0) {
    zelt_pimutex_unlock(g_local.get());
    return -1;
  }
  return 0;
}

void DALGLBCTXT_Unlock(void) {
  g.unlock();
  zelt_pimutex_unlock(g_local.get());
}

int32_t DALGLBCTXT_FindCtxt(const char *name, void **out) {
  if (!out || !name) return -1;
  *out = nullptr;
  if (DALGLBCTXT_Lock() != 0) return -1;
  uint32_t len = 0;
  *out = const_cast<uint8_t *>(glbctxt_find(g.area, GLBCTXT_CHAIN_BYTES, name, &len));
  DALGLBCTXT_Unlock();
  return 0;
}

int32_t DALGLBCTXT_AllocCtxt(const char *name, uint32_t bytes, void **out) {
  if (!out || !name) return -1;
  *out = nullptr;
  if (DALGLBCTXT_Lock() != 0) return -1;
  uint32_t len = 0;
  if (const uint8_t *found = glbctxt_find(g.area, GLBCTXT_CHAIN_BYTES, name, &len)) {
    *out = const_cast<uint8_t *>(found);
  } else {
    // The chain's end: its first record of size 0; a broken chain gets
    // nothing.
    uint32_t at = 0;
    bool whole = true;
    while (at + GLBCTXT_HDR_BYTES <= GLBCTXT_CHAIN_BYTES) {
      const uint32_t size = smem_le32(g.area + at);
      if (size == 0) break;
      if (size < GLBCTXT_HDR_BYTES || size > GLBCTXT_CHAIN_BYTES - at) {
        whole = false;
        break;
      }
      at += size;
    }
    const uint32_t size = (GLBCTXT_HDR_BYTES + bytes + 3u) & ~3u;
    if (whole && at + size <= GLBCTXT_CHAIN_BYTES) {
      glbctxt_record_init(g.area + at, size, name);
      *out = g.area + at + GLBCTXT_HDR_BYTES;
    }
  }
  DALGLBCTXT_Unlock();
  return *out ? 0 : -1;
}

}  // extern "C"
