// The I2C masters for application modules: requests 0x103C0 (open), 0x103C1
// (transfer) and 0x103C4 (close) over the I2C driver.
//
// Handles: a table of 16 slots, each an attached and opened bus with the
// module that opened it; the module sees the slot index XOR 0x12C. A slot
// serves only its own module: another module's handle answers -60045, as
// an index out of range does. When a module stops, the buses it left open
// are closed and detached.
//
// Transfers are asynchronous for the module: the module's buffer is never
// handed to the driver. A write copies it into a kernel bounce buffer; a
// read lands in one and is copied to the module with the checked copy once
// the transfer has ended; then the module's callback gets (result,
// context). A module that has stopped by then gets neither.
//
// Locks: the family mutex guards the table (open, close, the stop hook)
// and is held across the driver's close and detach, so a close cannot
// race another one or a module's stop. Transfers take no family lock; the
// driver serialises its bus. Pending transfers are kernel heap records
// owned by the transfer until its completion frees them.
#include <array>
#include <cstring>

#include "DDII2C.h"
#include "bus_module_slots.h"
#include "memheap.h"
#include "plix.h"
#include "pm_charger.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_bytes.h"
#include "zelt_txm.h"

extern "C" void plix_i2c_init(void);

namespace {

constexpr uint32_t kSlots = 16;
constexpr uint32_t kHandleMask = 0x12C;
constexpr uint32_t kCallbackId = 0x186EBu;
constexpr uint32_t kDefaultStretchUs = 2500;
constexpr uint32_t kFlagRead = 1u << 3, kFlagWrite = 1u << 2;
constexpr uint32_t kMaxInstance = 24;

enum : int32_t {
  kBadArgument = -60001,
  kBadInstance = -60002,
  kAttachFailed = -60004,
  kDetachFailed = -60035,
  kNoDevice = -60036,
  kNoConfig = -60037,
  kNoDescriptor = -60038,
  kNoCallback = -60039,
  kNoContext = -60040,
  kKernelAddress = -60041,
  kCopyFailed = -60044,
  kBadHandle = -60045,
};

// One transfer in flight; freed by its completion.
struct Pending {
  rtos_module_instance *owner;
  plix_trampoline_t deliver;
  uintptr_t context;
  uint8_t *module_buf;
  uint32_t len;
  bool read;
  I2cBuffDesc desc;
  I2cTransfer transfer;
  I2cClientConfig cfg;
  I2cIoResult io;
  I2cAsyncArgs args;
  uint8_t bounce[1];  // len bytes
};

using Table = bus::ModuleSlots<DalDeviceHandle *, kSlots>;
using Slot = Table::Slot;
Table g_table;
auto &g_slots = g_table.slots;
// The module handles and the table's lock belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_table = Table{}; });

struct Lock : Table::Guard {
  Lock() : Table::Guard(g_table) {}
};

uint32_t le32(const uint8_t *p) { return zelt_get_le32(p); }

void close_slot(Slot &s) {
  if (!s.h) return;
  (void)I2CDRV_Close(s.h);
  (void)DAL_DeviceDetach(s.h);
  s = Slot{};
}

void on_complete(uint32_t result, void *arg) {
  auto *p = static_cast<Pending *>(arg);
  bool alive;
  {
    Lock l;
    alive = g_table.holds_any(p->owner);
  }
  if (alive) {
    if (p->read && result == 0 &&
        zelt_copy_to_user_ext(p->owner, p->module_buf, p->len, p->bounce, p->io.uInByteCnt) != 0)
      result = (uint32_t)kCopyFailed;
    p->deliver(result, p->context, 0, 0, 0, 0, 0, 0);
  }
  zelt_free(p);
}

int32_t open_request(rtos_module_instance *m, uintptr_t instance_word, uintptr_t out) {
  const uint32_t instance = (uint32_t)instance_word & 0xFFu;
  Lock l;
  const uint32_t slot = g_table.free_slot();
  if (slot == kSlots) return kBadHandle;
  if (instance == 0 || instance > kMaxInstance) return kBadInstance;
  const uint32_t id = i2c_instance_device_id(instance);
  DalDeviceHandle *h = nullptr;
  if (!id || DAL_DeviceAttachEx(nullptr, id, I2C_INTERFACE_VERSION, &h) != 0 || !h) return kAttachFailed;
  // The bus must be open (powered) for a transfer: the handle is opened here.
  if (I2CDRV_Open(h) != 0) {
    (void)DAL_DeviceDetach(h);
    return kAttachFailed;
  }
  const uint32_t handle = slot ^ kHandleMask;
  if (!out || zelt_copy_to_user_ext(m, reinterpret_cast<void *>(out), sizeof handle, &handle, sizeof handle) != 0) {
    (void)I2CDRV_Close(h);
    (void)DAL_DeviceDetach(h);
    return kCopyFailed;
  }
  g_slots[slot] = Slot{h, m};
  return 0;
}

int32_t close_request(rtos_module_instance *m, uintptr_t handle) {
  const uint32_t slot = ((uint32_t)handle ^ kHandleMask) & 0xFFu;
  if (slot >= kSlots) return kBadHandle;
  Lock l;
  Slot &s = g_slots[slot];
  if (!s.h) return 0;
  if (s.owner != m) return kBadHandle;
  (void)I2CDRV_Close(s.h);
  if (DAL_DeviceDetach(s.h) != 0) return kDetachFailed;
  s = Slot{};
  return 0;
}

int32_t transfer_request(rtos_module_instance *m, uintptr_t handle, uintptr_t cfg_addr, uintptr_t desc_addr,
                         uintptr_t code, uintptr_t context, uintptr_t module_handler) {
  uint8_t desc[16];
  if (!desc_addr || zelt_copy_from_user_ext(m, desc, sizeof desc, reinterpret_cast<void *>(desc_addr), sizeof desc))
    return kBadArgument;
  const uint32_t len = le32(desc + 4), flags = le32(desc + 12);
  if (len == 0) return kBadArgument;
  uintptr_t tramp = 0;
  // A transfer whose completion could not reach the module is refused.
  if (plix_callback_register(kCallbackId, context, 0, code, module_handler, &tramp) != 0 || !tramp)
    return kNoCallback;
  // The record's 32-bit address field: the module's own memory or nothing.
  if (!le32(desc)) return kKernelAddress;
  const uintptr_t buf = zelt_module_address32(m, le32(desc), len);
  if (!buf) return kCopyFailed;
  const uint32_t slot = ((uint32_t)handle ^ kHandleMask) & 0xFFu;
  if (slot >= kSlots) return kBadHandle;
  DalDeviceHandle *dev;
  {
    Lock l;
    if (g_slots[slot].h && g_slots[slot].owner != m) return kBadHandle;
    dev = g_slots[slot].h;
  }
  uint8_t cfg[24];
  if (!cfg_addr) return kNoConfig;
  if (zelt_copy_from_user_ext(m, cfg, sizeof cfg, reinterpret_cast<void *>(cfg_addr), sizeof cfg)) return kCopyFailed;
  if (!dev) return kNoDevice;
  if (!context) return kNoContext;
  const bool read = flags & kFlagRead;
  if (!read && !(flags & kFlagWrite)) return kBadArgument;
  auto *p = static_cast<Pending *>(zelt_calloc(1, sizeof(Pending) + len));
  if (!p) return kCopyFailed;
  p->owner = m;
  p->deliver = reinterpret_cast<plix_trampoline_t>(tramp);
  p->context = context;
  p->module_buf = reinterpret_cast<uint8_t *>(buf);
  p->len = len;
  p->read = read;
  if (!read && zelt_copy_from_user_ext(m, p->bounce, len, p->module_buf, len) != 0) {
    zelt_free(p);
    return kCopyFailed;
  }
  p->desc = I2cBuffDesc{p->bounce, len};
  p->transfer = I2cTransfer{&p->desc, len, le32(cfg + 4), (uint8_t)(read ? I2cTranDirIn : I2cTranDirOut), 0};
  const uint32_t stretch = le32(cfg + 12);
  p->cfg = I2cClientConfig{le32(cfg), stretch ? stretch : kDefaultStretchUs, le32(cfg + 20), le32(cfg + 16)};
  p->args = I2cAsyncArgs{&p->io, on_complete, p};
  const int32_t r = read ? I2CDRV_AsyncRead(dev, &p->transfer, &p->cfg, &p->args)
                         : I2CDRV_AsyncWrite(dev, &p->transfer, &p->cfg, &p->args);
  if (r != 0) zelt_free(p);  // refused before it started: no completion comes
  return r;
}

int32_t plix_i2cm_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t, uintptr_t a2,
                       uintptr_t a3, uintptr_t, uintptr_t a5, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  uint32_t id = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&id, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return -1;
  switch (request) {
    case 0x103C0u: return open_request(m, p0, p1);
    case 0x103C1u: return transfer_request(m, p0, p1, a0, a2, a3, a5);
    case 0x103C4u: return close_request(m, p0);
    default: return -1;
  }
}

// The module stops: the buses it left open are closed.
void module_stopped(rtos_module_instance *m) {
  if (!g_table.ready) return;
  Lock l;
  for (Slot &s : g_slots)
    if (s.owner == m) close_slot(s);
}

}  // namespace

extern "C" int ymra_i2c_cmp_id(void *key, void *item) {
  if (!key || !item) return -1;
  uint16_t want, have;
  std::memcpy(&want, key, sizeof want);
  std::memcpy(&have, item, sizeof have);
  return want < have ? -1 : want > have ? 1 : 0;
}

extern "C" void plix_i2c_init(void) {
  pm_charger_use_i2c();  // the board's charger sits on bus 2
  if (g_table.ready || !g_table.init()) return;
  (void)plix_family_register(PLIX_I2C_FIRST, plix_i2cm_handler);
  (void)zelt_module_stopped_hook_add(module_stopped);
  (void)zelt_module_unloaded_hook_add(module_stopped);
}
