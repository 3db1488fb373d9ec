// SPMI driver (DalSpmi.h): the clients, the open-state checks and the two
// mutexes in front of the bus controller.
//
// Ownership: a client is allocated by Spmi_DeviceAttach and freed by
// Spmi_DeviceDetach, which first gives back its interrupt registrations.
// Lock order: the interrupt mutex and the bus mutex are never held
// together; the client places have their own leaf lock.
#include <cstring>
#include <new>

#include "DalSpmi.h"
#include "ULogFront.h"
#include "zelt.h"
#include "zelt_boot.h"

struct SpmiClient {
  bool opened = false;
  struct Slot {
    int32_t ppid = -1;
    uint8_t mask = 0;
    SpmiBus_Token token{};
  } slots[SPMI_CLIENT_IRQ_SLOTS];
};

namespace {

constexpr uint32_t kLogBytes = 2048;

struct Device {
  zelt_mutex_t bus;
  zelt_mutex_t irq;
  bool mutexes = false;
  bool init = false;
  zelt_lazy_pimutex places_lock;
  SpmiClient *places[SPMI_MAX_CLIENTS] = {};
  uint32_t count = 0;
  ULogHandle log = nullptr;
};

Device g;
// The clients, the mutexes and the set-up belong to one boot (the log to
// the boot's heap): each boot attaches, makes and opens its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (SpmiClient *&p : g.places) {
    delete p;
    p = nullptr;
  }
  g.count = 0;
  g.mutexes = false;
  g.init = false;
  g.log = nullptr;
});

ULogHandle log() {
  if (!g.log) ULogFront_RealTimeInit(&g.log, "Spmi Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  return g.log;
}

// -1 with its log line when h is null or not open.
bool usable(SpmiClient *h, const char *op) {
  if (!h) {
    ULogFront_RealTimePrintf(log(), 1, "SPMI Error: DalSpmi: %s: DAL handle passed is NULL", op);
    return false;
  }
  if (!h->opened) {
    ULogFront_RealTimePrintf(log(), 2, "SPMI Error: DalSpmi: %s: Client with device handle 0x%x has not called device open call",
                             op, (uint32_t)(uintptr_t)h);
    return false;
  }
  return true;
}

bool null_handle(SpmiClient *h, const char *op) {
  if (h) return false;
  ULogFront_RealTimePrintf(log(), 1, "SPMI Error: DalSpmi: %s: DAL handle passed is NULL", op);
  return true;
}

}  // namespace

extern "C" {

int32_t Spmi_DeviceAttach(const char *name, SpmiHandle **out) {
  if (!name || !out || std::strcmp(name, SPMI_DEVICE_NAME) != 0) return -1;
  SpmiClient *c = new (std::nothrow) SpmiClient;
  if (!c) {
    ULogFront_RealTimePrintf(log(), 0,
                             "SPMI Fatal: DalSpmi: Spmi_DeviceAttach: ***SPMI_FATAL_ERROR*** Unable to create clientCtx object");
    return -1;
  }
  zelt_pimutex_guard l(g.places_lock.get());
  for (SpmiClient *&p : g.places) {
    if (p) continue;
    p = c;
    g.count++;
    *out = c;
    ULogFront_RealTimePrintf(log(), 2, "SPMI Info: DalSpmi: Spmi_DeviceAttach: New client ctxt created at 0x%x with handle 0x%x",
                             (uint32_t)(uintptr_t)c, (uint32_t)(uintptr_t)c);
    return 0;
  }
  delete c;
  return -1;
}

int32_t Spmi_DeviceDetach(SpmiHandle *h) {
  if (null_handle(h, "Spmi_DeviceDetach")) return -1;
  if (g.init) {
    zelt_pimutex_guard l(&g.irq);
    for (auto &s : h->slots)
      if (s.ppid >= 0) SpmiBus_UnregisterIsr(&s.token, 0xFF);
  }
  zelt_pimutex_guard l(g.places_lock.get());
  for (SpmiClient *&p : g.places)
    if (p == h) {
      p = nullptr;
      g.count--;
    }
  delete h;
  return 0;
}

int32_t Spmi_DeviceInit(SpmiHandle *h) {
  if (null_handle(h, "Spmi_DeviceInit")) return -1;
  if (!g.mutexes) {
    if (zelt_pimutex_init(&g.bus) != 0 || zelt_pimutex_init(&g.irq) != 0) {
      ULogFront_RealTimePrintf(log(), 0,
                               "SPMI Fatal: DalSpmi: Spmi_DeviceInit: ***SPMI_FATAL_ERROR*** Unable to create resource "
                               "synchronization object");
      return -1;
    }
    g.mutexes = true;
  }
  int rc;
  {
    zelt_pimutex_guard l(&g.bus);
    rc = SpmiBus_Init();
  }
  if (rc != SPMI_BUS_SUCCESS) {
    ULogFront_RealTimePrintf(log(), 1, "SPMI Fatal: DalSpmi: Spmi_DeviceInit: ***SPMI_FATAL_ERROR*** SpmiBus_Init failed with status %d",
                             rc);
    return rc;
  }
  g.init = true;
  ULogFront_RealTimePrintf(log(), 0, "SPMI Info: DalSpmi: Spmi_DeviceInit: Device initialized successfully");
  return 0;
}

uint32_t Spmi_ClientCount(void) {
  zelt_pimutex_guard l(g.places_lock.get());
  return g.count;
}

int32_t Spmi_DeviceDeInit(SpmiHandle *h) {
  if (null_handle(h, "Spmi_DeviceDeInit")) return -1;
  // The mutexes stay: other clients' calls may still be queued on them.
  zelt_pimutex_guard l(&g.bus);
  SpmiBus_DeInit();
  g.init = false;
  return 0;
}

int32_t Spmi_DeviceOpen(SpmiHandle *h) {
  if (null_handle(h, "Spmi_DeviceOpen")) return -1;
  h->opened = true;
  return 0;
}

int32_t Spmi_DeviceClose(SpmiHandle *h) {
  if (null_handle(h, "Spmi_DeviceClose")) return -1;
  h->opened = false;
  return 0;
}

int32_t Spmi_ReadLong(SpmiHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr, uint8_t *buf, uint32_t len,
                      uint32_t *read) {
  if (!usable(h, "Spmi_ReadLong")) return -1;
  zelt_pimutex_guard l(&g.bus);
  return SpmiBus_ReadLong((uint8_t)vsid, priority, addr, buf, len, read);
}

int32_t Spmi_WriteLong(SpmiHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr, const uint8_t *buf,
                       uint32_t len) {
  if (!usable(h, "Spmi_WriteLong")) return -1;
  zelt_pimutex_guard l(&g.bus);
  return SpmiBus_WriteLong((uint8_t)vsid, priority, addr, buf, len);
}

int32_t Spmi_ReadModifyWriteLongByte(SpmiHandle *h, uint32_t vsid, uint32_t priority, uint32_t addr, uint32_t value,
                                     uint32_t mask, uint8_t *out) {
  if (!usable(h, "Spmi_ReadModifyWriteLongByte")) return -1;
  zelt_pimutex_guard l(&g.bus);
  return SpmiBus_ReadModifyWriteLongByte((uint8_t)vsid, priority, addr, value, mask, out);
}

int32_t Spmi_ExecCommand(SpmiHandle *h, uint32_t vsid, uint32_t command) {
  if (!usable(h, "Spmi_ExecCommand")) return -1;
  zelt_pimutex_guard l(&g.bus);
  return SpmiBus_Command((uint8_t)vsid, 0, command);
}

int32_t Spmi_RegisterIsr(SpmiHandle *h, uint32_t ppid, uint32_t mask, SpmiBus_IsrFn fn, void *ctx) {
  if (mask >= 0x100) {
    ULogFront_RealTimePrintf(log(), 1, "SPMI Error: DalSpmi: Spmi_RegisterIsr: Invalid mask %x", mask);
    return -1;
  }
  if (!h || !h->opened) {
    ULogFront_RealTimePrintf(log(), 1, "SPMI Error: DalSpmi: Spmi_RegisterIsr: Client with device handle 0x%x has not called device open call",
                             (uint32_t)(uintptr_t)h);
    return -1;
  }
  zelt_pimutex_guard l(&g.irq);
  SpmiClient::Slot *free_slot = nullptr;
  for (auto &s : h->slots) {
    if (s.ppid == (int32_t)(ppid & 0xFFFF) && (s.mask & mask)) {
      ULogFront_RealTimePrintf(log(), 2, "SPMI Warn: Spmi_RegisterIsr: Interrupt already registered for periph %x, mask %x",
                               ppid, s.mask & mask);
      return -1;
    }
    if (s.ppid < 0 && !free_slot) free_slot = &s;
  }
  if (!free_slot) {
    ULogFront_RealTimePrintf(log(), 0, "SPMI Warn: Spmi_RegisterIsr: No more interrupt slots available");
    return -1;
  }
  SpmiBus_Token token{};
  const int rc = SpmiBus_RegisterIsr((uint8_t)(ppid >> 8), (uint8_t)ppid, mask, fn, ctx, &token);
  if (rc == SPMI_BUS_SUCCESS) {
    free_slot->ppid = (int32_t)(ppid & 0xFFFF);
    free_slot->mask = (uint8_t)mask;
    free_slot->token = token;
  }
  return rc;
}

int32_t Spmi_UnregisterIsr(SpmiHandle *h, uint32_t ppid, uint32_t mask) {
  if (null_handle(h, "Spmi_UnregisterIsr")) return -1;
  if (mask >= 0x100) return -1;
  if (!h->opened) {
    ULogFront_RealTimePrintf(log(), 1,
                             "SPMI Error: DalSpmi: Spmi_UnregisterIsr: Client with device handle 0x%x has not called device open call",
                             (uint32_t)(uintptr_t)h);
    return -1;
  }
  zelt_pimutex_guard l(&g.irq);
  int32_t rc = -1;
  for (auto &s : h->slots) {
    if (s.ppid != (int32_t)(ppid & 0xFFFF) || !(s.mask & mask)) continue;
    const uint8_t shared = s.mask & (uint8_t)mask;
    rc = SpmiBus_UnregisterIsr(&s.token, shared);
    if (rc != SPMI_BUS_SUCCESS) return rc;
    s.mask &= (uint8_t)~shared;
    if (!s.mask) s.ppid = -1;
  }
  return rc;
}

int32_t Spmi_ConfigureFetcherChannel(SpmiHandle *h, uint32_t ppid, int enable, uint32_t *channel) {
  if (null_handle(h, "Spmi_ConfigureFetcherChannel")) return -1;
  if (!h->opened) {
    ULogFront_RealTimePrintf(
        log(), 1, "SPMI Error: DalSpmi: Spmi_ConfigureFetcherChannel: Client with device handle 0x%x has not called device open call",
        (uint32_t)(uintptr_t)h);
    return -1;
  }
  const uint8_t bus = (uint8_t)(ppid >> 12 & 0xF);
  const uintptr_t base = SpmiBus_Base(bus);
  if (!base) return -1;
  zelt_pimutex_guard l(&g.bus);
  uint32_t c = 0;
  if (SpmiBus_FindChannel((uint8_t)(ppid >> 8), (uint8_t)ppid, &c) != SPMI_BUS_SUCCESS) return -1;
  if (channel) *channel = c;
  SpmiBus_SetFetch(bus, c, enable != 0);
  return 0;
}

}  // extern "C"
