// Driver of the inter-processor interrupt register.
//
// The device state is written once by the first attach (start-up thread)
// and only read afterwards; a trigger is a plain write of one bit, so it
// needs no lock and concurrent triggers of different bits cannot interfere.
#include "DDIIPCInt.h"
#include "err.h"
#include "hw/hw.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = -1;
constexpr uint32_t kMaxInterrupt = 3;

struct Property {
  const char *name;
  uint32_t value;
};
// The device configuration of this chip.
constexpr Property kConfig[] = {
    {"SourceProc", IPCINT_SOURCE_PROC},
    {"IPCINT_PHYSICAL_ADDRESS", IPCINT_PHYSICAL_ADDRESS},
    {"IPCINT_OFFSET", IPCINT_OFFSET},
};

struct Target {
  uint32_t id;
  uint32_t first_bit;
};
constexpr Target kTargets[] = {{2, 12}, {4, 0}, {6, 8}, {8, 0}, {9, 16}, {11, 8}, {12, 4}};

}  // namespace

struct DalIPCIntHandle {
  uint32_t source;
  uint32_t phys_base;
  uint32_t mapped_base;
  uint32_t offset;
  uint32_t reg;
};

namespace {

DalIPCIntHandle g_dev;
bool g_inited = false;

bool property(const char *name, uint32_t *v) {
  for (const Property &p : kConfig)
    if (__builtin_strcmp(p.name, name) == 0) {
      *v = p.value;
      return true;
    }
  return false;
}

int device_init() {
  if (!property("SourceProc", &g_dev.source) ||
      !property("IPCINT_PHYSICAL_ADDRESS", &g_dev.phys_base) ||
      !property("IPCINT_OFFSET", &g_dev.offset)) {
    ERR_FATAL_AT("ipcint", 62, 0, 0, 0);
  }
  // Register blocks are identity-mapped in this system.
  g_dev.mapped_base = g_dev.phys_base;
  g_dev.reg = g_dev.mapped_base + g_dev.offset;
  g_inited = true;
  return kOk;
}

}  // namespace

extern "C" {

int ipcint_register_bit(uint32_t target, uint32_t interrupt) {
  if (interrupt > kMaxInterrupt) return kFail;
  for (const Target &t : kTargets)
    if (t.id == target) return (int)(t.first_bit + interrupt);
  return kFail;
}

int DalIPCInt_Attach(uint32_t device_id, DalIPCIntHandle **handle) {
  if (device_id != DALIPCINT_DEVICE_ID || handle == nullptr) return kFail;
  if (!g_inited && device_init() != kOk) return kFail;
  *handle = &g_dev;
  return kOk;
}

int DalIPCInt_TriggerBySource(DalIPCIntHandle *h, uint32_t source, uint32_t target,
                              uint32_t interrupt) {
  (void)source;
  if (h == nullptr || target == h->source) return kFail;
  const int bit = ipcint_register_bit(target, interrupt);
  if (bit < 0) return kFail;
  hw_write32(h->reg, 1u << bit);
  return kOk;
}

int DalIPCInt_Trigger(DalIPCIntHandle *h, uint32_t target, uint32_t interrupt) {
  return DalIPCInt_TriggerBySource(h, h ? h->source : 0, target, interrupt);
}

int DalIPCInt_IsSupportedBySource(DalIPCIntHandle *h, uint32_t source, uint32_t target,
                                  uint32_t interrupt) {
  if (h == nullptr || source != h->source) return kFail;
  return ipcint_register_bit(target, interrupt) < 0 ? kFail : kOk;
}

int DalIPCInt_IsSupported(DalIPCIntHandle *h, uint32_t target, uint32_t interrupt) {
  return DalIPCInt_IsSupportedBySource(h, h ? h->source : 0, target, interrupt);
}

}  // extern "C"
