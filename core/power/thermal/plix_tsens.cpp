// The temperature sensors for application modules: requests 0x10226
// (open), 0x10227 (sensor count), 0x10228 (temperature), 0x10229 (sensor
// check) and 0x1022A (close) over the temperature sensor device
// (tsens_dal.h).
//
// Handles: a table of 3 slots, each an attached device handle with the
// module that opened it; the module sees the slot index XOR 0x12C, and
// passes that value itself (not its address) to every request but open.
// A slot serves only its own module: another module's handle answers -2,
// as an empty slot does. When a module stops, the handles it left open
// are detached (which disarms their thresholds).
//
// Locks: the family mutex is held for the whole of every request, device
// call included.
#include "DALSys.h"
#include "dal_module_family.h"
#include "plix.h"
#include "tsens_dal.h"
#include "zelt_bytes.h"

extern "C" void plix_tsens_init(void);

namespace {

constexpr uint32_t kSlots = 3;
constexpr uint32_t kHandleMask = 0x12C;

enum : int32_t { kNull = -2, kFull = -8, kUnknown = -1 };
enum : uint32_t { kOpen = 0x10226, kCount = 0x10227, kTemp = 0x10228, kCheck = 0x10229, kClose = 0x1022A };

using Table = dalfam::Slots<kSlots>;
using Slot = Table::Slot;
Table g_table;

constexpr dalfam::CodeMap kCodes[] = {{0, 0},  {1, -200016},  {2, -9},   {3, -2},    {4, -8},
                                      {-42, -8}, {5, -200017}, {-60, -3}, {-120, -6}};
int32_t translate(int32_t r) { return dalfam::translate(kCodes, r); }

// The module's own open slot behind a handle value, or null.
Slot *slot_of(rtos_module_instance *m, uintptr_t handle) {
  const uint32_t slot = ((uint32_t)handle ^ kHandleMask) & 0xFFu;
  if (slot >= kSlots) return nullptr;
  Slot &s = g_table.slots[slot];
  return s.h && s.owner == m ? &s : nullptr;
}

int32_t put_word(rtos_module_instance *m, uintptr_t dst, uint32_t v) {
  uint8_t b[4];
  zelt_put_le32(b, v);
  return zelt_copy_to_user_ext(m, reinterpret_cast<void *>(dst), sizeof b, b, sizeof b) == 0 ? 0 : kNull;
}

int32_t open_request(rtos_module_instance *m, uintptr_t p0) {
  if (!p0 || !zelt_module_addr_in_range(p0, 4).in_range) return kNull;
  const uint32_t slot = g_table.free_slot();
  if (slot == kSlots) return kFull;
  DalDeviceHandle *h = nullptr;
  const int32_t r = DAL_DeviceAttachEx(nullptr, DALDEVICEID_TSENS, TSENS_INTERFACE_VERSION, &h);
  if (r != 0 || !h) return translate(r != 0 ? r : -1);
  if (put_word(m, p0, slot ^ kHandleMask) != 0) {
    (void)DAL_DeviceDetach(h);
    return kNull;
  }
  g_table.slots[slot] = Slot{h, m};
  return 0;
}

int32_t handle_request(rtos_module_instance *m, uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0) {
  if (!p0) return kNull;
  Slot *s = slot_of(m, p0);
  if (!s) return kNull;
  DalDeviceHandle *h = s->h;
  switch (request) {
    case kCount: {
      if (!p1) return kNull;
      uint32_t n = 0;
      const int32_t r = translate(h->table[TSENS_SLOT_NUM_SENSORS]((uintptr_t)h, (uintptr_t)&n, 0, 0));
      return r != 0 ? r : put_word(m, p1, n);
    }
    case kTemp: {
      if (!a0) return kNull;
      int32_t deg = 0;
      const int32_t r = translate(h->table[TSENS_SLOT_GET_TEMP]((uintptr_t)h, p1, (uintptr_t)&deg, 0));
      return r != 0 ? r : put_word(m, a0, (uint32_t)deg);
    }
    case kCheck: return translate(h->table[TSENS_SLOT_CHECK_SENSOR]((uintptr_t)h, p1, 0, 0));
    default: {
      const int32_t r = translate(DAL_DeviceDetach(h));
      if (r == 0) *s = Slot{};
      return r;
    }
  }
}

int32_t plix_tsens_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t, uintptr_t, uintptr_t,
                       uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (request < kOpen || request > kClose) return kUnknown;
  uint32_t id = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&id, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return kUnknown;
  Table::Guard l(g_table);
  return request == kOpen ? open_request(m, p0) : handle_request(m, request, p0, p1, a0);
}

// The module stops: the handles it left open are detached.
void module_stopped(rtos_module_instance *m) { dalfam::detach_owned(g_table, m); }

}  // namespace

extern "C" void plix_tsens_init(void) {
  dalfam::start(g_table, PLIX_TSENS_FIRST, plix_tsens_handler, module_stopped);
}
