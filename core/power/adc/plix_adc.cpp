// The ADC for application modules: requests 0x101F4 (open), 0x101F5
// (close), 0x101F6 (a channel's properties by name) and 0x101F7 (read)
// over the ADC front driver (DDIAdc.h); 0x101F8 to 0x101FC are not
// provided (-8; 0x101FA and 0x101FC register the module's callback first,
// as a module expects, and give the registration back at once since
// nothing will call it).
//
// Handles: a table of 10 slots, each an attached front-driver handle with
// the module that opened it; the module sees the slot index XOR 0x599. A
// slot serves only its own module: another module's handle answers -8, as
// an index out of range does. When a module stops, the handles it left
// open are detached.
//
// Locks: the family mutex guards the table and is held across every
// device call (attach, detach and the read), so a read cannot race a close
// or the module's stop. The front driver's mutex is taken inside it.
#include <cstring>

#include "DDIAdc.h"
#include "dal_module_family.h"
#include "plix.h"
#include "zelt_bytes.h"

extern "C" void plix_adc_init(void);

namespace {

constexpr uint32_t kSlots = 10;
constexpr uint32_t kHandleMask = 0x599;
constexpr uint32_t kNameBytes = 32;
constexpr uint32_t kCallbackIdFa = 100025, kCallbackIdFc = 100026;
constexpr uintptr_t kCallbackWord2 = 0xDEADCAFEu;

enum : int32_t { kNull = -2, kNotProvided = -8, kBadHandle = -8, kUnknown = -1 };

enum : uint32_t {
  kOpen = 0x101F4,
  kClose = 0x101F5,
  kChannel = 0x101F6,
  kRead = 0x101F7,
  kCallbackFa = 0x101FA,
  kCallbackFc = 0x101FC,
  kLast = 0x101FC,
};

using Table = dalfam::Slots<kSlots>;
using Slot = Table::Slot;
using Lock = Table::Guard;
Table g_table;

// The device's or the framework's result as the module sees it.
constexpr dalfam::CodeMap kCodes[] = {{0, 0},      {1, -190015},  {2, -190016},  {3, -2},       {5, -2},
                                      {-20, -2},   {-21, -2},     {-22, -2},     {4, -190017},  {10, -190018},
                                      {12, -190019}, {13, -190020}, {-42, -8},   {-60, -3},     {-120, -6}};
int32_t translate(int32_t r) { return dalfam::translate(kCodes, r); }

bool copy_in(rtos_module_instance *m, void *dst, uintptr_t src, size_t n) {
  return src && zelt_copy_from_user_ext(m, dst, n, reinterpret_cast<void *>(src), n) == 0;
}

// The slot behind a handle word in module memory, with the lock held: its
// index or kSlots (the answer in *err).
uint32_t slot_of(rtos_module_instance *m, uintptr_t handle_addr, int32_t *err) {
  uint8_t w[4];
  if (!copy_in(m, w, handle_addr, sizeof w)) return *err = kNull, kSlots;
  const uint32_t slot = zelt_get_le32(w) ^ kHandleMask;
  if (slot >= kSlots) return *err = kBadHandle, kSlots;
  const Slot &s = g_table.slots[slot];
  if (!s.h) return *err = kNull, kSlots;
  if (s.owner != m) return *err = kBadHandle, kSlots;
  return slot;
}

// p0 holds the address (low 32 bits) of the module's handle variable.
int32_t open_request(rtos_module_instance *m, uintptr_t p0) {
  if (!p0) return kNull;
  Lock l(g_table);
  const uint32_t slot = g_table.free_slot();
  if (slot == kSlots) return kBadHandle;
  DalDeviceHandle *h = nullptr;
  const int32_t r = DAL_DeviceAttachEx(nullptr, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &h);
  if (r != 0 || !h) return translate(r != 0 ? r : -1);
  uint8_t w[4], out[4];
  zelt_put_le32(out, slot ^ kHandleMask);
  const uintptr_t dst = copy_in(m, w, p0, sizeof w) ? zelt_module_address32(m, zelt_get_le32(w), sizeof out) : 0;
  if (!dst || zelt_copy_to_user_ext(m, reinterpret_cast<void *>(dst), sizeof out, out, sizeof out) != 0) {
    (void)DAL_DeviceDetach(h);
    return kNull;
  }
  g_table.slots[slot] = Slot{h, m};
  return 0;
}

int32_t close_request(rtos_module_instance *m, uintptr_t p0) {
  Lock l(g_table);
  int32_t err = 0;
  const uint32_t slot = slot_of(m, p0, &err);
  if (slot == kSlots) return err;
  const int32_t r = DAL_DeviceDetach(g_table.slots[slot].h);
  if (r == 0) g_table.slots[slot] = Slot{};
  return translate(r);
}

// p1: a 32-byte buffer holding the channel's name, NUL-terminated; a0:
// where its 8-byte properties go.
int32_t channel_request(rtos_module_instance *m, uintptr_t p0, uintptr_t p1, uintptr_t a0) {
  if (!p0 || !p1 || !a0) return kNull;
  char name[kNameBytes];
  if (!copy_in(m, name, p1, sizeof name) || !std::memchr(name, 0, sizeof name)) return kNull;
  Lock l(g_table);
  int32_t err = 0;
  const uint32_t slot = slot_of(m, p0, &err);
  if (slot == kSlots) return err;
  AdcInputPropertiesType props{};
  if (DalAdc_GetChannel(g_table.slots[slot].h, name, &props) != 0) return kUnknown;
  uint8_t out[8];
  zelt_put_le32(out, props.device);
  zelt_put_le32(out + 4, props.channel);
  return zelt_copy_to_user_ext(m, reinterpret_cast<void *>(a0), sizeof out, out, sizeof out) == 0 ? 0 : kNull;
}

int32_t read_request(rtos_module_instance *m, uintptr_t p0, uintptr_t p1, uintptr_t a0) {
  if (!p0 || !p1 || !a0) return kNull;
  uint8_t pw[8];
  if (!copy_in(m, pw, p1, sizeof pw)) return kNull;
  const AdcInputPropertiesType props{zelt_get_le32(pw), zelt_get_le32(pw + 4)};
  AdcResultType result{};
  int32_t r;
  {
    Lock l(g_table);
    int32_t err = 0;
    const uint32_t slot = slot_of(m, p0, &err);
    if (slot == kSlots) return err;
    r = DalAdc_ReadChannel(g_table.slots[slot].h, &props, &result);
  }
  uint8_t out[sizeof(AdcResultType)] = {};
  const uint32_t words[5] = {result.status, (uint32_t)result.physical, result.percent, result.microvolts, result.code};
  for (uint32_t i = 0; i < 5; i++) zelt_put_le32(out + 4 * i, words[i]);
  if (zelt_copy_to_user_ext(m, reinterpret_cast<void *>(a0), sizeof out, out, sizeof out) != 0) return kNull;
  return translate(r);
}

// The record at p1 holds the module's callback code in its third word
// (pointer-sized words); the trampoline goes back there.
int32_t callback_request(rtos_module_instance *m, uint32_t id, uintptr_t p1, uintptr_t handler) {
  uintptr_t rec[3];
  if (!copy_in(m, rec, p1, sizeof rec)) return kNotProvided;
  uintptr_t tramp = 0;
  if (plix_callback_register(id, kCallbackWord2, 0, rec[2], handler, &tramp) != 0 || !tramp) return kNotProvided;
  rec[2] = tramp;
  (void)zelt_copy_to_user_ext(m, reinterpret_cast<void *>(p1), sizeof rec, rec, sizeof rec);
  (void)plix_callback_release(m, tramp);
  return kNotProvided;
}

int32_t plix_adc_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t, uintptr_t a2,
                       uintptr_t a3, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (request < kOpen || request > kLast) return kUnknown;
  uint32_t id = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&id, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return kUnknown;
  switch (request) {
    case kOpen: return open_request(m, p0);
    case kClose: return close_request(m, p0);
    case kChannel: return channel_request(m, p0, p1, a0);
    case kRead: return read_request(m, p0, p1, a0);
    case kCallbackFa: return callback_request(m, kCallbackIdFa, p1, a3);
    case kCallbackFc: return callback_request(m, kCallbackIdFc, p1, a2);
    default: return kNotProvided;
  }
}

// The module stops: the handles it left open are detached.
void module_stopped(rtos_module_instance *m) { dalfam::detach_owned(g_table, m); }

}  // namespace

extern "C" void plix_adc_init(void) {
  dalfam::start(g_table, PLIX_ADC_FIRST, plix_adc_handler, module_stopped);
}
