// The platform-information driver (DalPlatformInfo.h): at Init it copies
// the boot chain's platform record out of the global context in shared
// memory; its operations answer from that copy. One device context, no
// client state.
#include "platinfo_dal.h"

#include <array>
#include <cstring>

#include "DALGlbCtxt.h"
#include "DalPlatformInfo.h"
#include "glbctxt_layout.h"
#include "smem.h"

namespace {

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

// Written by Init (the device's first client), read afterwards.
struct Record {
  DalPlatformInfo info;
  uint32_t pairs;
  uint32_t keys[GLBCTXT_PLATFORM_PAIRS_MAX];
  uint32_t values[GLBCTXT_PLATFORM_PAIRS_MAX];
};
Record g_rec;

// A record that is missing or shorter than its count says reads as
// platform 0 without a host; pairs beyond the copy's room are left out.
int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  g_rec = Record{};
  // The record's payload through the global context's lock; its length
  // is in the record's header just before it.
  void *found = nullptr;
  if (DALGLBCTXT_FindCtxt(GLBCTXT_PLATFORM_INFO_NAME, &found) != 0 || !found) return 0;
  const auto *p = static_cast<const uint8_t *>(found);
  const uint32_t size = smem_le32(p - GLBCTXT_HDR_BYTES);
  const uint32_t len = size > GLBCTXT_HDR_BYTES ? size - GLBCTXT_HDR_BYTES : 0;
  constexpr uint32_t kHead = 4 * (GLBCTXT_PLATFORM_INFO_WORDS + 1);
  if (!p || len < kHead) return 0;
  g_rec.info = DalPlatformInfo{smem_le32(p), smem_le32(p + 4), smem_le32(p + 8), smem_le32(p + 12)};
  uint32_t n = smem_le32(p + 16);
  if (n > (len - kHead) / 8) n = (len - kHead) / 8;
  if (n > GLBCTXT_PLATFORM_PAIRS_MAX) n = GLBCTXT_PLATFORM_PAIRS_MAX;
  for (uint32_t i = 0; i < n; i++) {
    g_rec.keys[i] = smem_le32(p + kHead + 8 * i);
    g_rec.values[i] = smem_le32(p + kHead + 8 * i + 4);
  }
  g_rec.pairs = n;
  return 0;
}
int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(PLATFORMINFO_INTERFACE_VERSION, rec, len);
}
int32_t op_type(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (!out) return -1;
  *reinterpret_cast<uint32_t *>(out) = g_rec.info.platform;
  return 0;
}
int32_t op_platform_info(uintptr_t, uintptr_t out, uintptr_t, uintptr_t) {
  if (!out) return -1;
  *reinterpret_cast<DalPlatformInfo *>(out) = g_rec.info;
  return 0;
}
int32_t op_key_value(uintptr_t, uintptr_t key, uintptr_t out, uintptr_t) {
  if (!out) return -1;
  for (uint32_t i = 0; i < g_rec.pairs; i++)
    if (g_rec.keys[i] == key) {
      *reinterpret_cast<uint32_t *>(out) = g_rec.values[i];
      return 0;
    }
  return -1;
}

constexpr DalSlotOp kOps[] = {{PLATFORMINFO_SLOT_TYPE, op_type},
                              {PLATFORMINFO_SLOT_INFO, op_platform_info},
                              {PLATFORMINFO_SLOT_KEY_VALUE, op_key_value},
                              {12, DalStandard_Zero},
                              {13, DalStandard_Zero}};
constexpr auto kTable = dal_driver_table<PLATFORMINFO_SLOT_COUNT>(op_init, op_info, kOps);

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  return DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
}

constexpr uint32_t kIds[] = {DALDEVICEID_PLATFORMINFO};

}  // namespace

extern "C" const DalDriverRecord platinfo_dal_driver = {attach, 1, kIds};
