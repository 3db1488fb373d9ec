// The SPI master API (DDISPI.h) and its module requests 0x103A2-0x103A6.
//
// Module handles: 16 slots, each an attached bus and the module that
// opened it; the module sees slot XOR kHandleMask. A slot serves only its
// module (another's handle answers -70012), and a module that stops has
// its buses powered off and closed.
//
// A module's full-duplex transfer never hands module memory to the
// driver's worker: both buffers must lie wholly in the module's memory;
// the transmit bytes are copied into a kernel bounce buffer, the received
// ones land in another and are copied back with the checked copy once the
// transfer has ended, then the module's callback gets (status, argument).
// A module that has stopped by then gets neither.
//
// Locks: the table mutex guards the slots (open, close, the stop hook);
// transfers are serialised by the driver's queue.
#include <array>
#include <cstring>

#include "DDISPI.h"
#include "bus_module_slots.h"
#include "memheap.h"
#include "spi_device.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_bytes.h"
#include "zelt_txm.h"

extern "C" void plix_spim_init(void);

struct plix_spim_handle {
  DalDeviceHandle *dev;
  bool powered;
};

namespace {

constexpr uint32_t kSlots = 16;
constexpr uint32_t kHandleMask = 0x5A00;
constexpr uint32_t kCallbackId = 0x186E6u;
constexpr uintptr_t kMarker = 0xDEADCAFEu;
constexpr uint32_t kMaxInstance = 24;

using Table = bus::ModuleSlots<plix_spim_handle *, kSlots>;
using Slot = Table::Slot;
Table g_table;
auto &g_slots = g_table.slots;
// The module handles and the table's lock belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_table = Table{}; });

struct Lock : Table::Guard {
  Lock() : Table::Guard(g_table) {}
};

uint32_t le32(const uint8_t *p) { return zelt_get_le32(p); }

// The API's 28 bytes as the driver's seventeen words (packing on, no
// minimum clock, no high speed).
bool to_config(const uint8_t *c, SpiConfig &out) {
  const uint32_t mode = le32(c);
  if (mode > 3) return false;
  out = SpiConfig{};
  out.clock_idle_high = mode >= 2;
  out.clock_phase = mode & 1u;
  out.cs_active_high = le32(c + 4) != 0;
  out.bits_per_word = c[9];
  out.cs_index = c[10];
  out.hz = le32(c + 12);
  out.deassert_ns = c[16];
  out.cs_kept_asserted = le32(c + 20);
  out.loopback = le32(c + 24);
  return true;
}

struct Pending {
  rtos_module_instance *owner;
  plix_trampoline_t deliver;
  uintptr_t arg;
  uint8_t *module_rx;
  uint32_t len;
  uint8_t *tx, *rx;  // kernel bounce buffers after the record
};

void on_complete(uint32_t status, void *arg) {
  auto *p = static_cast<Pending *>(arg);
  bool alive;
  {
    Lock l;
    alive = g_table.holds_any(p->owner);
  }
  if (alive) {
    if (status == SPI_STATUS_DONE && zelt_copy_to_user_ext(p->owner, p->module_rx, p->len, p->rx, p->len) != 0)
      status = SPI_STATUS_FAILED;
    p->deliver(status, p->arg, 0, 0, 0, 0, 0, 0);
  }
  zelt_free(p);
}

int32_t slot_of(rtos_module_instance *m, uintptr_t handle, plix_spim_handle **out) {
  const uint32_t slot = ((uint32_t)handle ^ kHandleMask) & 0xFFu;
  if (slot >= kSlots) return SPIM_ERR_HANDLE;
  Lock l;
  if (!g_slots[slot].h || g_slots[slot].owner != m) return SPIM_ERR_HANDLE;
  *out = g_slots[slot].h;
  return (int32_t)slot;
}

int32_t full_duplex_request(rtos_module_instance *m, plix_spim_handle *h, uintptr_t cfg_addr, uintptr_t desc_addr,
                            uintptr_t callback, uintptr_t cb_arg) {
  uint8_t desc[SPIM_DESCRIPTOR_BYTES];
  if (!desc_addr || zelt_copy_from_user_ext(m, desc, sizeof desc, reinterpret_cast<void *>(desc_addr), sizeof desc))
    return SPIM_ERR_PARAM;
  if (!le32(desc + 8)) return SPIM_ERR_PARAM;
  if (!le32(desc) || !le32(desc + 4)) return SPIM_ERR_BUFFER;
  if (!callback) return -1;
  uintptr_t tramp = 0;
  if (plix_callback_register(kCallbackId, cb_arg, kMarker, 0, callback, &tramp) != 0 || !tramp) return -1;
  return plix_spim_full_duplex_from_module(h, cfg_addr, desc_addr, tramp, cb_arg, 0, 0);
}

}  // namespace

// The module's records copied in, its buffers checked to lie wholly in its
// memory and moved through kernel bounce buffers (see the top of the file);
// w3 is the module's trampoline, w4 its argument.
extern "C" int32_t plix_spim_full_duplex_from_module(plix_spim_handle *device, uintptr_t config, uintptr_t descriptor,
                                                     uintptr_t w3, uintptr_t w4, uintptr_t, uintptr_t) {
  uint32_t id = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&id, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return SPIM_ERR_COPY;
  uint8_t desc[SPIM_DESCRIPTOR_BYTES], cfg[SPIM_CONFIG_BYTES];
  if (!descriptor || !config ||
      zelt_copy_from_user_ext(m, desc, sizeof desc, reinterpret_cast<void *>(descriptor), sizeof desc) ||
      zelt_copy_from_user_ext(m, cfg, sizeof cfg, reinterpret_cast<void *>(config), sizeof cfg))
    return SPIM_ERR_COPY;
  const uint32_t len = le32(desc + 8);
  const uintptr_t tx = zelt_module_address32(m, le32(desc), len);
  const uintptr_t rx = zelt_module_address32(m, le32(desc + 4), len);
  if (!len || !tx || !rx || !w3) return SPIM_ERR_COPY;
  auto *p = static_cast<Pending *>(zelt_calloc(1, sizeof(Pending) + 2 * (size_t)len));
  if (!p) return SPIM_ERR_COPY;
  p->owner = m;
  p->deliver = reinterpret_cast<plix_trampoline_t>(w3);
  p->arg = w4;
  p->module_rx = reinterpret_cast<uint8_t *>(rx);
  p->len = len;
  p->tx = reinterpret_cast<uint8_t *>(p + 1);
  p->rx = p->tx + len;
  if (zelt_copy_from_user_ext(m, p->tx, len, reinterpret_cast<void *>(tx), len) != 0) {
    zelt_free(p);
    return SPIM_ERR_COPY;
  }
  const int32_t r = plix_SPIM_Full_Duplex(device, cfg, p->tx, p->rx, len, on_complete, p);
  if (r != SPIM_OK) zelt_free(p);  // not queued: no completion comes
  return r;
}

namespace {

int32_t open_request(rtos_module_instance *m, uintptr_t instance, uintptr_t out) {
  Lock l;
  const uint32_t slot = g_table.free_slot();
  if (slot == kSlots) return SPIM_ERR_NO_HANDLE;
  plix_spim_handle *h = nullptr;
  if (const int32_t r = plix_SPIM_Open((uint32_t)instance, &h)) return r;
  const uint32_t handle = slot ^ kHandleMask;
  if (!out || zelt_copy_to_user_ext(m, reinterpret_cast<void *>(out), sizeof handle, &handle, sizeof handle) != 0) {
    plix_SPIM_Close(h);
    return SPIM_ERR_COPY;
  }
  g_slots[slot] = Slot{h, m};
  return SPIM_OK;
}

int32_t module_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                       uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  uint32_t id = 0;
  rtos_module_instance *m = nullptr;
  if (caller_module_info_get(&id, &m) != 0 || !m || m == ZELT_KERNEL_MODULE) return -1;
  if (request == 0x103A2u) return open_request(m, p0, p1);
  plix_spim_handle *h = nullptr;
  const int32_t slot = slot_of(m, p0, &h);
  if (slot < 0) return request >= 0x103A3u && request <= 0x103A6u ? slot : -1;
  switch (request) {
    case 0x103A3u: return full_duplex_request(m, h, p1, a0, a1, a2);
    case 0x103A4u: return plix_SPIM_Power_On(h);
    case 0x103A5u: return plix_SPIM_Power_Off(h);
    case 0x103A6u: {
      Lock l;
      const int32_t r = plix_SPIM_Close(h);
      if (r == SPIM_OK) g_slots[(uint32_t)slot] = Slot{};
      return r;
    }
    default: return -1;
  }
}

void module_stopped(rtos_module_instance *m) {
  if (!g_table.ready) return;
  Lock l;
  for (Slot &s : g_slots)
    if (s.owner == m) {
      plix_SPIM_Close(s.h);
      s = Slot{};
    }
}

}  // namespace

extern "C" {

int32_t plix_SPIM_Open(uint32_t instance, plix_spim_handle **out) {
  if (instance == 0 || instance > kMaxInstance || !out) return SPIM_ERR_PARAM;
  const uint32_t id = spi_instance_device_id(instance);
  DalDeviceHandle *dev = nullptr;
  if (!id || DAL_DeviceAttachEx(nullptr, id, SPI_INTERFACE_VERSION, &dev) != 0 || !dev) return SPIM_ERR_ATTACH;
  auto *h = static_cast<plix_spim_handle *>(zelt_calloc(1, sizeof(plix_spim_handle)));
  if (!h) {
    DAL_DeviceDetach(dev);
    return SPIM_ERR_ATTACH;
  }
  h->dev = dev;
  *out = h;
  return SPIM_OK;
}

int32_t plix_SPIM_Close(plix_spim_handle *h) {
  if (!h) return SPIM_ERR_PARAM;
  if (h->powered) plix_SPIM_Power_Off(h);
  if (DAL_DeviceDetach(h->dev) != 0) return SPIM_ERR_DETACH;
  zelt_free(h);
  return SPIM_OK;
}

int32_t plix_SPIM_Power_On(plix_spim_handle *h) {
  if (!h) return SPIM_ERR_PARAM;
  if (h->powered) return SPIM_OK;
  if (h->dev->table[DAL_SLOT_OPEN]((uintptr_t)h->dev, 0, 0, 0) != 0) return SPIM_ERR_POWER_ON;
  h->powered = true;
  return SPIM_OK;
}

int32_t plix_SPIM_Power_Off(plix_spim_handle *h) {
  if (!h) return SPIM_ERR_PARAM;
  if (!h->powered) return SPIM_OK;
  if (h->dev->table[DAL_SLOT_CLOSE]((uintptr_t)h->dev, 0, 0, 0) != 0) return SPIM_ERR_POWER_OFF;
  h->powered = false;
  return SPIM_OK;
}

int32_t plix_SPIM_Full_Duplex(plix_spim_handle *h, const uint8_t *config, const uint8_t *tx, uint8_t *rx,
                              uint32_t len, SpiCallback callback, void *arg) {
  if (!h || !config || !len || (!tx && !rx))
    return (int32_t)spi::spi_log_error((uint32_t)SPIM_ERR_PARAM, "plix_SPIM_Full_Duplex() invalid input parameters");
  SpiConfig c{};
  if (!to_config(config, c)) return SPIM_ERR_PARAM;
  if (SPI_Configure(h->dev, &c) != 0) return SPIM_ERR_CONFIG;
  const SpiTransfer t{tx, tx ? len : 0, rx, rx ? len : 0, callback, arg};
  uint32_t id = 0;
  const int32_t r = callback ? SPI_TransferWithCallback(h->dev, &t, &id) : SPI_Transfer(h->dev, &t, &id);
  if (r == SPI_QUEUE_FULL) return SPI_QUEUE_FULL;
  return r == SPI_STATUS_QUEUED || r == SPI_STATUS_DONE || r == SPI_STATUS_RUNNING ? SPIM_OK : SPIM_ERR_TRANSFER;
}

void plix_spim_init(void) {
  if (g_table.ready || !g_table.init()) return;
  (void)plix_family_register(PLIX_SPI_FIRST, module_request);
  (void)zelt_module_stopped_hook_add(module_stopped);
  (void)zelt_module_unloaded_hook_add(module_stopped);
}

}  // extern "C"
