// The device-access framework (DALSys.h): the driver-list registry, the
// string-device table, attach and detach with Init on a device's first
// client and DeInit on its last, and the reference counts of clients,
// device contexts and drivers.
//
// Invariants, under the framework mutex:
// - a device context with device_id 0 is free and has 0 references;
// - a driver's refs is the sum of its device contexts' refs; at 0 the
//   driver is de-initialised and every device context is free;
// - a client context is bound to one device context while its refs > 0.
// The mutex is recursive, so a driver's Init may attach other devices.
#include "DALProp.h"
#include "DALSys.h"

#include <cstring>

#include "hw/hw.h"
#include "memheap.h"
#include "timer.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

const DalDriverList *g_lists[DAL_DRIVER_LISTS_MAX];
DalStringDeviceTable g_strings;
zelt_lazy_pimutex g_mutex;

// The driver contexts and the shared client contexts attach has seen (static
// storage in the drivers): a boot starts with every driver uninitialised and
// every device free, as the last boot's clients are gone with it.
constexpr uint32_t kSeenMax = 64;
DalDriverContext *g_seen_drivers[kSeenMax];
DalClientContext *g_seen_shared[kSeenMax];

template <typename T>
void remember(T *(&seen)[kSeenMax], T *p) {
  for (T *&s : seen) {
    if (s == p) return;
    if (!s) {
      s = p;
      return;
    }
  }
}

DalDeviceContext *device_at(DalDriverContext *drv, uint32_t i);

[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // The driver lists are registered by each boot's start-up again.
  for (const DalDriverList *&list : g_lists) list = nullptr;
  for (DalDriverContext *drv : g_seen_drivers) {
    if (!drv) break;
    for (uint32_t i = 0; i < drv->device_count; ++i) {
      DalDeviceContext *d = device_at(drv, i);
      std::memset(d, 0, drv->device_size);
      d->index = i;
    }
    drv->initialised = 0;
    drv->refs = 0;
  }
  for (DalClientContext *c : g_seen_shared) {
    if (!c) break;
    c->refs = 0;
    c->device_context = nullptr;
  }
});

// Marks for the client context's second word: who made the context.
constexpr uintptr_t kClientAllocated = 1;

DalDeviceContext *device_at(DalDriverContext *drv, uint32_t i) {
  return reinterpret_cast<DalDeviceContext *>(static_cast<uint8_t *>(drv->devices) + (size_t)i * drv->device_size);
}

void driver_init_if_needed(DalDriverContext *drv) {
  if (drv->initialised) return;
  drv->refs = 0;
  drv->initialised = 1;
  for (uint32_t i = 0; i < drv->device_count; ++i) device_at(drv, i)->device_id = 0;
  if (drv->init) (void)drv->init(drv);
}

const DalDriverRecord *driver_for_id(uint32_t id) {
  for (const DalDriverList *list : g_lists) {
    if (!list) continue;
    for (uint32_t d = 0; d < list->count; ++d) {
      const DalDriverRecord *rec = list->drivers[d];
      for (uint32_t k = 0; rec && k < rec->id_count; ++k)
        if (rec->ids[k] == id) return rec;
    }
  }
  return nullptr;
}

bool same_name(const char *a, const char *b) { return a && b && std::strlen(a) == std::strlen(b) && std::strcmp(a, b) == 0; }

// The string devices: the table set by DALSYS_SetStringDevices, else the
// selected chip's device configuration's.
const DalStringDevice *string_device(const char *name) {
  if (g_strings.count) return dal_string_device_find(g_strings.table, g_strings.count, name);
  const DalPropInfo *info = DALSYS_GetChipPropInfo(0);
  return info ? dal_string_device_find(info->string_devices, info->string_device_count, name) : nullptr;
}

int32_t call_init(DalDeviceHandle *h) { return h->table[DAL_SLOT_INIT](reinterpret_cast<uintptr_t>(h), 0, 0, 0); }

// Init on a device's first client; a failed Init detaches again.
int32_t finish_attach(int32_t rc, DalDeviceHandle **out) {
  if (rc != DAL_SUCCESS || !*out) {
    *out = nullptr;
    return rc != DAL_SUCCESS ? rc : DAL_ERROR;
  }
  DalDeviceContext *dev = dal_handle_device(*out);
  if (dev && dev->refs == 1) {
    const int32_t init = call_init(*out);
    if (init != DAL_SUCCESS) {
      (void)DAL_DeviceDetach(*out);
      *out = nullptr;
      return init;
    }
  }
  return DAL_SUCCESS;
}

// The attach stands when the interface's major version is the one asked
// for and its version is not below it.
int32_t check_version(int32_t rc, uint32_t version, DalDeviceHandle **out) {
  if (rc != DAL_SUCCESS) return rc;
  uint32_t info[DAL_INFO_RECORD_BYTES / 4] = {};
  const uintptr_t h = reinterpret_cast<uintptr_t>(*out);
  if ((*out)->table[DAL_SLOT_INFO](h, reinterpret_cast<uintptr_t>(info), sizeof info, 0) != DAL_SUCCESS) {
    (void)DAL_DeviceDetach(*out);
    *out = nullptr;
    return DAL_ERROR;
  }
  if ((info[1] >> 16) != (version >> 16) || info[1] < version) {
    (void)DAL_DeviceDetach(*out);
    *out = nullptr;
    return DAL_ERROR_VERSION_MISMATCH;
  }
  return DAL_SUCCESS;
}

void bind(DalDeviceContext *dev, DalClientContext *client) {
  if (client->device_context) return;  // bound already: its counters stay
  client->refs = 0;
  client->reserved[0] = 0;
  client->device_context = dev;
}

// A string device's context is in use while it has references; its id
// word holds this non-zero mark so that id lookups pass it by.
constexpr uint32_t kNamedDevice = 0xFFFFFFFFu;

// The device context with the id (or, for a name, the named one), else
// the lowest-index free one set up for it; bound to the client.
int32_t attach_context(DalDriverContext *drv, DalClientContext *client, uint32_t id, const char *name) {
  if (!drv || !client) return DAL_ERROR;
  remember(g_seen_drivers, drv);
  driver_init_if_needed(drv);
  DalDeviceContext *match = nullptr, *free_slot = nullptr;
  for (uint32_t i = 0; i < drv->device_count && !match; ++i) {
    DalDeviceContext *d = device_at(drv, i);
    if (d->device_id && (name ? same_name(d->name, name) : d->device_id == id)) match = d;
    else if (!d->device_id && !free_slot) free_slot = d;
  }
  if (!match && !free_slot) return DAL_ERROR;
  if (!match) {
    const uint32_t index = (uint32_t)(((uint8_t *)free_slot - (uint8_t *)drv->devices) / drv->device_size);
    std::memset(free_slot, 0, drv->device_size);
    *free_slot = DalDeviceContext{0, id, index, drv, 0, 0, name};
    match = free_slot;
  }
  bind(match, client);
  return DAL_SUCCESS;
}

}  // namespace

extern "C" {

void DALSYS_Init(void) { (void)g_mutex.get(); }

int32_t DALSYS_RegisterDriverList(const DalDriverList *list) {
  zelt_pimutex_guard g(g_mutex.get());
  for (uint32_t i = 0; i < DAL_DRIVER_LISTS_MAX; ++i) {
    if (g_lists[i] == list) return (int32_t)i;
    if (!g_lists[i]) {
      g_lists[i] = list;
      return (int32_t)i;
    }
  }
  return DAL_ERROR;
}

// The first entry with the name's hash, or among the entries it lists as
// sharing the hash, the one whose name is equal. A lone entry is checked
// by name too: a different name with the same hash is not that device.
const DalStringDevice *dal_string_device_find(const DalStringDevice *table, uint32_t count, const char *name) {
  if (!name || !table) return nullptr;
  const uint32_t h = dal_djb2(name);
  for (uint32_t i = 0; i < count; ++i) {
    const DalStringDevice &e = table[i];
    if (e.hash != h) continue;
    if (same_name(e.name, name)) return &e;
    for (uint32_t k = 0; k < e.colliding_count; ++k) {
      const uint32_t j = e.colliding[k];
      if (j < count && same_name(table[j].name, name)) return &table[j];
    }
    return nullptr;
  }
  return nullptr;
}

void DALSYS_SetStringDevices(const DalStringDeviceTable *table) {
  zelt_pimutex_guard g(g_mutex.get());
  g_strings = table ? *table : DalStringDeviceTable{};
}

// The timer service, not the kernel's sleep: a kernel sleep rounds to its
// 10 ms tick, so a 1 ms sleep would not wait at all. Non-deferrable: a
// driver waiting out a lock must wake even from a low-power mode.
void DALSYS_SleepMs(uint32_t ms) {
  if (ms) timer_sleep(ms, TIME_UNIT_MSEC, 1);
}

int32_t DAL_DeviceAttach(const char *name, uint32_t device_id, DalDeviceHandle **out) {
  if (!out) return DAL_ERROR;
  *out = nullptr;
  zelt_pimutex_guard g(g_mutex.get());
  const DalDriverRecord *rec = driver_for_id(device_id);
  if (!rec) return DAL_ERROR_DEVICE_NOT_FOUND;
  return finish_attach(rec->attach(name, device_id, out), out);
}

int32_t dal_attach_by_id(uint32_t device_id, DalDeviceHandle **out) {
  const int32_t rc = DAL_DeviceAttach(nullptr, device_id, out);
  if (rc != 0 && out) *out = nullptr;
  return rc;
}

int32_t DAL_DeviceAttachEx(const char *, uint32_t device_id, uint32_t version, DalDeviceHandle **out) {
  zelt_pimutex_guard g(g_mutex.get());
  return check_version(DAL_DeviceAttach(nullptr, device_id, out), version, out);
}

int32_t DAL_StringDeviceAttach(const char *name, DalDeviceHandle **out) {
  if (!out) return DAL_ERROR;
  *out = nullptr;
  zelt_pimutex_guard g(g_mutex.get());
  const DalStringDevice *e = string_device(name);
  if (!e || !e->driver) return DAL_ERROR_DEVICE_NOT_FOUND;
  return finish_attach(e->driver->attach(e->name, 0, out), out);
}

int32_t DAL_StringDeviceAttachEx(const char *, const char *name, uint32_t version, DalDeviceHandle **out) {
  zelt_pimutex_guard g(g_mutex.get());
  return check_version(DAL_StringDeviceAttach(name, out), version, out);
}

int32_t DAL_DeviceDetach(DalDeviceHandle *h) {
  if (!h) return DAL_ERROR;
  zelt_pimutex_guard g(g_mutex.get());
  const uintptr_t w = reinterpret_cast<uintptr_t>(h);
  DalDeviceContext *dev = dal_handle_device(h);
  if (dev && dev->refs == 1) (void)h->table[DAL_SLOT_DEINIT](w, 0, 0, 0);
  (void)h->table[DAL_SLOT_DETACH](w, 0, 0, 0);
  return DAL_SUCCESS;
}

int32_t DalDevice_Attach(uint32_t device_id, DalDriverContext *drv, DalClientContext *client) {
  if (!device_id) return DAL_ERROR;
  return attach_context(drv, client, device_id, nullptr);
}

int32_t DalDevice_AttachByName(const char *name, DalDriverContext *drv, DalClientContext *client) {
  if (!name) return DAL_ERROR;
  return attach_context(drv, client, kNamedDevice, name);
}

uint32_t DalDevice_AddRef(DalClientContext *client) {
  auto *dev = static_cast<DalDeviceContext *>(client->device_context);
  ++dev->refs;
  ++dev->driver->refs;
  return ++client->refs;
}

void dal_device_addref_fwd(DalDeviceHandle *h) {
  DalDeviceContext *dev = dal_handle_device(h);
  if (!dev) return;
  ++dev->refs;
  ++dev->driver->refs;
}

uint32_t DalDevice_Release(DalClientContext *client) {
  if (!client || client->refs == 0) return 0;
  auto *dev = static_cast<DalDeviceContext *>(client->device_context);
  DalDriverContext *drv = dev->driver;
  if (drv->refs && --drv->refs == 0 && drv->initialised) {
    drv->initialised = 0;
    drv->refs = 0;
    if (drv->deinit) (void)drv->deinit(drv);
  }
  if (dev->refs && --dev->refs == 0) {
    const uint32_t index = dev->index;
    std::memset(dev, 0, drv->device_size);
    dev->index = index;
  }
  if (--client->refs == 0) client->device_context = nullptr;
  return client->refs;
}

int32_t DalDriver_StandardAttach(const char *name, uint32_t device_id, DalDeviceHandle **out,
                                 DalDriverContext *drv, const DalOp *table, size_t client_bytes,
                                 DalClientContext *shared, int32_t (*own_step)(DalClientContext *client)) {
  if (!out) return DAL_ERROR;
  *out = nullptr;
  DalClientContext *client = shared;
  if (shared) {
    zelt_pimutex_guard g(g_mutex.get());
    remember(g_seen_shared, shared);
  }
  if (!client) {
    if (client_bytes < sizeof(DalClientContext)) client_bytes = sizeof(DalClientContext);
    client = static_cast<DalClientContext *>(zelt_calloc(1, client_bytes));
    if (!client) return DAL_ERROR;
  }
  const int32_t rc = name && !device_id ? DalDevice_AttachByName(name, drv, client)
                                        : DalDevice_Attach(device_id, drv, client);
  if (rc != DAL_SUCCESS) {
    if (!shared) zelt_free(client);
    return rc;
  }
  if (!shared) client->reserved[1] = kClientAllocated;
  client->handle = DalDeviceHandle{DAL_DEVICE_HANDLE_ID, table, client};
  (void)DalDevice_AddRef(client);
  if (own_step) {
    const int32_t step = own_step(client);
    if (step != DAL_SUCCESS) {
      (void)DalStandard_Detach(reinterpret_cast<uintptr_t>(&client->handle), 0, 0, 0);
      return step;
    }
  }
  *out = &client->handle;
  return DAL_SUCCESS;
}

int32_t DalStandard_Zero(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return DAL_SUCCESS; }
int32_t DalStandard_Fail(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return DAL_ERROR; }

int32_t DalStandard_Detach(uintptr_t h, uintptr_t, uintptr_t, uintptr_t) {
  auto *handle = reinterpret_cast<DalDeviceHandle *>(h);
  DalClientContext *client = handle->client_context;
  const bool allocated = client->reserved[1] == kClientAllocated;
  if (DalDevice_Release(client) == 0 && allocated) zelt_free(client);
  return DAL_SUCCESS;
}

int32_t DalStandard_Info(uint32_t version, uintptr_t record, uintptr_t length) {
  if (!record || length < 8) return DAL_ERROR;
  auto *words = reinterpret_cast<uint32_t *>(record);
  words[1] = version;
  return DAL_SUCCESS;
}

DalDeviceContext *dal_handle_device(const DalDeviceHandle *h) {
  return h && h->client_context ? static_cast<DalDeviceContext *>(h->client_context->device_context) : nullptr;
}

}  // extern "C"
