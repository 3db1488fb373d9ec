// The device-information service's handles, entry points, registration
// bits and deliveries.
//
// Ownership: a handle record is the service's, from Init to Release (or to
// its module's stop). A record delivered to a firmware-side handle is a
// heap copy freed after the callback; one delivered to a module handle is
// copied into the module's memory by the module family's deliverer, which
// owns it from then on.
//
// Lock: g_lock (the service lock) guards g_slots and g_count; it is a leaf,
// never held across a modem request or a callback.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "devinfo_module.h"
#include "memheap.h"
#include "plix.h"
#include "sys_m.h"
#include "zelt.h"
#include "zelt_txm.h"
#include "zelt_boot.h"

namespace {

struct plix_Device_Info_Hndl {
  uint32_t id;
  uint32_t owner_a;                // module id; 0 firmware-side
  rtos_module_instance *owner_b;   // module instance; null firmware-side
  plix_Device_Info_Cb cb;
  uintptr_t module_cb;             // a module's trampoline (module handles)
  uintptr_t module_user;           // the module's own callback, for its dispatcher
  uint64_t mask;
  uint8_t item79_off;
};

zelt_lazy_pimutex g_lock;
plix_Device_Info_Hndl *g_slots[DEVINFO_MAX_HANDLES] = {};
uint32_t g_count = 0;
volatile uint8_t device_info_ready = 0;
// The handles, their records (in the last boot's heap) and the ready flag
// belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (plix_Device_Info_Hndl *&h : g_slots) h = nullptr;
  g_count = 0;
  device_info_ready = 0;
});

// Item -> registration bit.
struct BitRow {
  uint8_t item, bit;
};
constexpr BitRow kBits[] = {
    {39, 0},  {29, 1},  {35, 2},  {12, 3},  {13, 4},  {17, 5},  {10, 6},  {36, 7},  {37, 8},
    {38, 9},  {30, 10}, {49, 11}, {34, 12}, {61, 13}, {67, 14}, {48, 15}, {47, 16}, {66, 17},
    {68, 18}, {69, 19}, {71, 20}, {72, 21}, {81, 22}, {82, 23}, {84, 24}, {83, 25},
};

bool registered(const plix_Device_Info_Hndl &h, uint64_t mask) { return (h.mask & 1u) || (h.mask & mask); }

plix_Device_Info_Hndl *find(uint32_t id) {
  for (plix_Device_Info_Hndl *h : g_slots)
    if (h && h->id == id) return h;
  return nullptr;
}

// Validation as every entry point does it first: -13 without any handle,
// -7 for an id not live; the record otherwise (the lock released).
int validate(uint32_t id, const char *fn, plix_Device_Info_Hndl **out) {
  zelt_pimutex_guard l(g_lock.get());
  if (g_count == 0) {
    DEVINFO_LOG(DEVINFO_ERR, "%s : Not initialized", fn);
    return DEVINFO_NOT_READY;
  }
  plix_Device_Info_Hndl *h = find(id);
  if (!h) {
    DEVINFO_LOG(DEVINFO_ERR, "%s : Invalid device info hndl", fn);
    return DEVINFO_BAD_HANDLE;
  }
  *out = h;
  return 0;
}

uint32_t random_id() {
  uint32_t v = 0;
  mem_heap_random_fill(&v, sizeof v);
  return v;
}

}  // namespace

namespace devinfo {

int mask_bit(uint16_t item) {
  for (const BitRow &r : kBits)
    if (r.item == item) return r.bit;
  return -1;
}

int device_info_mask_update(uint16_t item, uint64_t &mask, int op) {
  const int bit = mask_bit(item);
  if (bit < 0) return 0;
  if (op == 1) mask |= 1ull << bit;
  if (op == 2) mask = bit == 0 ? 0 : mask & ~(1ull << bit);
  return 1;
}

void set_ready() { device_info_ready = 1; }

int device_info_app_registered(uint64_t mask) {
  zelt_pimutex_guard l(g_lock.get());
  for (const plix_Device_Info_Hndl *h : g_slots)
    if (h && (h->cb || h->module_cb) && registered(*h, mask)) return 1;
  return 0;
}

void set_bool(plix_Device_Info_Record &r, uint16_t item, bool v) {
  std::memset(&r, 0, sizeof r);
  r.id = (uint8_t)item;
  r.type = DEVINFO_TYPE_BOOL;
  r.value.b[0] = v ? 1 : 0;
}

void set_int(plix_Device_Info_Record &r, uint16_t item, int64_t v) {
  std::memset(&r, 0, sizeof r);
  r.id = (uint8_t)item;
  r.type = DEVINFO_TYPE_INT;
  r.value.i = v;
}

void set_text(plix_Device_Info_Record &r, uint16_t item, const char *text, uint32_t len) {
  std::memset(&r, 0, sizeof r);
  r.id = (uint8_t)item;
  r.type = DEVINFO_TYPE_STRING;
  if (len > DEVINFO_VALUE_BYTES) len = DEVINFO_VALUE_BYTES;
  std::memcpy(r.value.b, text, len);
  r.len = len;
}

void set_ind_text(plix_Device_Info_Record &r, uint16_t item, const char *text) {
  set_text(r, item, text, (uint32_t)strnlen(text, 15));
  r.len = 16;
}

void deliver_decimal(uint16_t item, uint32_t value, bool field16) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", (unsigned)value);
  plix_Device_Info_Record r;
  if (field16) set_ind_text(r, item, text);
  else set_text(r, item, text, (uint32_t)std::strlen(text));
  device_info_notify_all(r, 1ull << mask_bit(item));
}

// Each handle in slot order: the copy is made under the lock, the callback
// runs without it. A failed copy ends the delivery (later handles get
// nothing), as a module that cannot take the record would otherwise see a
// later one before it.
void device_info_notify_apps(const plix_Device_Info_Record &rec, uint64_t mask, uint32_t target) {
  for (uint32_t i = 0; i < DEVINFO_MAX_HANDLES; i++) {
    zelt_pimutex_guard l(g_lock.get());
    plix_Device_Info_Hndl *h = g_slots[i];
    if (!h || (target && h->id != target) || !(h->cb || h->module_cb)) continue;
    const uint32_t id = h->id;
    const bool reg = registered(*h, mask);
    // The owner's memory takes the copy; a firmware-side handle has none
    // and gets a heap copy.
    if (rtos_module_instance *owner = device_info_get_owner_context(id)) {
      if (!reg) continue;
      const uintptr_t tramp = h->module_cb, user = h->module_user;
      l.unlock();
      if (devinfo_module_deliver(owner, tramp, user, id, &rec) != 0) {
        DEVINFO_LOG(DEVINFO_ERR, "device info: delivery of item %u to module failed", rec.id);
        return;
      }
    } else {
      auto *copy = static_cast<plix_Device_Info_Record *>(std::malloc(sizeof rec));
      if (!copy) {
        DEVINFO_LOG(DEVINFO_ERR, "device info: no memory for item %u", rec.id);
        return;
      }
      std::memcpy(copy, &rec, sizeof rec);
      const plix_Device_Info_Cb cb = h->cb;
      l.unlock();
      if (reg && cb) cb(id, copy);
      std::free(copy);
    }
    // The send result is delivered once per registration.
    if (reg && rec.type == DEVINFO_TYPE_REC320) plix_Device_Info_Clear_Callback_v2(id, DEVINFO_SMS_SEND_RESULT);
  }
}

void device_info_notify_apps_reg(uint8_t value) {
  plix_Device_Info_Record r;
  set_bool(r, DEVINFO_REGISTERED_IND, value != 0);
  device_info_notify_apps(r, 1ull << 1, 0);
}

int register_send_result(uint32_t hndl) {
  plix_Device_Info_Hndl *h = nullptr;
  if (validate(hndl, "plix_Device_Info_Request", &h) != 0) return -1;
  zelt_pimutex_guard l(g_lock.get());
  if ((h = find(hndl)) && (h->cb || h->module_cb)) device_info_mask_update(DEVINFO_SMS_SEND_RESULT, h->mask, 1);
  return 0;
}

}  // namespace devinfo

using namespace devinfo;

extern "C" {

uint8_t device_info_is_ready(void) { return device_info_ready; }

static_assert(sizeof(devinfo_sms_received) <= sizeof(devinfo_delivery::block), "a module's ring record holds it");

int32_t dev_info_ind_mask(uint32_t type) {
  switch (type) {
    case DEVINFO_TYPE_REC4: return 4;
    case DEVINFO_TYPE_REC6: return 6;
    case DEVINFO_TYPE_REC1: return 1;
    case DEVINFO_TYPE_REC5: return 5;
    case DEVINFO_TYPE_REC8: return 8;
    case DEVINFO_TYPE_REC72: return 72;
    case DEVINFO_TYPE_REC96: return 96;
    case DEVINFO_TYPE_REC320: return DEVINFO_SMS_RESULT_BYTES;
    case DEVINFO_TYPE_SMS_RECEIVED: return (int32_t)sizeof(devinfo_sms_received);
    default: return -1;
  }
}

int plix_Device_Info_Init_v2(uint32_t *hndl) {
  if (!hndl) return DEVINFO_BAD_ARG;
  rtos_module_instance *m = nullptr;
  if (zelt_thread_get_module(&m) != 0) return DEVINFO_FAILED;
  uint32_t module_id = 0;
  if (m != ZELT_KERNEL_MODULE && caller_module_info_get(&module_id, &m) != 0) return DEVINFO_FAILED;
  zelt_pimutex_guard l(g_lock.get());
  uint32_t slot = DEVINFO_MAX_HANDLES;
  for (uint32_t i = 0; i < DEVINFO_MAX_HANDLES && slot == DEVINFO_MAX_HANDLES; i++)
    if (!g_slots[i]) slot = i;
  if (slot == DEVINFO_MAX_HANDLES) return DEVINFO_NO_SLOT;
  auto *h = static_cast<plix_Device_Info_Hndl *>(std::calloc(1, sizeof(plix_Device_Info_Hndl)));
  if (!h) return DEVINFO_NO_MEMORY;
  do h->id = random_id();
  while (find(h->id));
  if (m != ZELT_KERNEL_MODULE) {
    h->owner_a = module_id;
    h->owner_b = m;
    // Deliveries find the owner's memory through the kernel's table of
    // module objects.
    if (plix_module_handle_add(h->id, PLIX_HANDLE_DEVICE_INFO, m, h, reinterpret_cast<uintptr_t>(m)) != 0) {
      std::free(h);
      return DEVINFO_FAILED;
    }
  }
  g_count++;
  g_slots[slot] = h;
  *hndl = h->id;
  return DEVINFO_OK;
}

int plix_Device_Info_Release_v2(uint32_t hndl) {
  plix_Device_Info_Hndl *h = nullptr;
  {
    zelt_pimutex_guard l(g_lock.get());
    for (plix_Device_Info_Hndl *&s : g_slots)
      if (s && s->id == hndl) {
        h = s;
        s = nullptr;
      }
    if (!h) {
      DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Release_v2 : Invalid device info hndl");
      return DEVINFO_BAD_HANDLE;
    }
    g_count--;
  }
  if (h->owner_b) plix_module_handle_remove(hndl, PLIX_HANDLE_DEVICE_INFO);
  std::free(h);
  return DEVINFO_OK;
}

int plix_Device_Info_Get_v2(uint32_t hndl, uint16_t id, plix_Device_Info_Record *rec) {
  if (!rec) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Get_v2 : null record");
    return DEVINFO_BAD_ARG;
  }
  if (id != DEVINFO_SERVICE_READY && !device_info_ready) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Get_v2 : service not ready");
    return DEVINFO_NOT_READY;
  }
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Get_v2", &h)) return rc;
  if (id == DEVINFO_SERVICE_READY) {
    set_bool(*rec, id, device_info_ready != 0);
    return DEVINFO_OK;
  }
  return device_info_get_item(id, rec);
}

int plix_Device_Info_Set(uint32_t hndl, uint16_t id, uint32_t len, const void *value) {
  if (!device_info_ready) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Set : service not ready");
    return DEVINFO_NOT_READY;
  }
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Set", &h)) return rc;
  return device_info_set_item(id, len, value);
}

int plix_Device_Info_Set_Callback_v2(uint32_t hndl, uint16_t id, plix_Device_Info_Cb cb) {
  if (!cb) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Set_Callback_v2 : null callback");
    return DEVINFO_BAD_ARG;
  }
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Set_Callback_v2", &h)) return rc;
  zelt_pimutex_guard l(g_lock.get());
  if ((h = find(hndl)) && device_info_mask_update(id, h->mask, 1)) h->cb = cb;
  return DEVINFO_OK;
}

int plix_Device_Info_Clear_Callback_v2(uint32_t hndl, uint16_t id) {
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Clear_Callback_v2", &h)) return rc;
  zelt_pimutex_guard l(g_lock.get());
  if ((h = find(hndl)) && device_info_mask_update(id, h->mask, 2) && h->mask == 0) {
    h->cb = nullptr;
    h->module_cb = 0;
  }
  return DEVINFO_OK;
}

int plix_Device_Info_Reset_v2(uint32_t hndl) {
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Reset_v2", &h)) return rc;
  sys_m_reset();
  return DEVINFO_OK;
}

int plix_Device_Info_Request(uint32_t hndl, uint16_t req, void *input, void *output) {
  if (!device_info_ready) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Request : service not ready");
    return DEVINFO_NOT_READY;
  }
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Request", &h)) return rc;
  return run_request(hndl, req, input, output);
}

int util_info_id_registered_by_app(uint32_t hndl, uint32_t mask_lo, uint32_t mask_hi) {
  zelt_pimutex_guard l(g_lock.get());
  const plix_Device_Info_Hndl *h = g_count ? find(hndl) : nullptr;
  return h && registered(*h, (uint64_t)mask_hi << 32 | mask_lo) ? 1 : 0;
}

int device_info_validate_and_get_module_info(uint32_t hndl, uint32_t *word_a, uintptr_t *word_b) {
  if (!word_a || !word_b) return DEVINFO_FAILED;
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "device_info_validate_and_get_module_info", &h)) return rc;
  zelt_pimutex_guard l(g_lock.get());
  if (!(h = find(hndl)) || !h->owner_b || caller_module_check(h->owner_a) != 0) return DEVINFO_FAILED;
  *word_a = h->owner_a;
  *word_b = reinterpret_cast<uintptr_t>(h->owner_b);
  return DEVINFO_OK;
}

rtos_module_instance *device_info_get_owner_context(uint32_t hndl) {
  return reinterpret_cast<rtos_module_instance *>(netif_lookup_attr(hndl, PLIX_HANDLE_DEVICE_INFO));
}

// The module family's registration: the trampoline replaces the handle's
// callback for a module handle.
int devinfo_module_set_callback(uint32_t hndl, uint16_t id, uintptr_t trampoline, uintptr_t user) {
  plix_Device_Info_Hndl *h = nullptr;
  if (const int rc = validate(hndl, "plix_Device_Info_Set_Callback_v2", &h)) return rc;
  zelt_pimutex_guard l(g_lock.get());
  if ((h = find(hndl)) && device_info_mask_update(id, h->mask, 1)) {
    h->module_cb = trampoline;
    h->module_user = user;
  }
  return DEVINFO_OK;
}

// A stopped module's handles go with it.
void devinfo_module_stopped(rtos_module_instance *m) {
  plix_Device_Info_Hndl *gone[DEVINFO_MAX_HANDLES] = {};
  {
    zelt_pimutex_guard l(g_lock.get());
    for (uint32_t i = 0; i < DEVINFO_MAX_HANDLES; i++)
      if (g_slots[i] && g_slots[i]->owner_b == m) {
        gone[i] = g_slots[i];
        g_slots[i] = nullptr;
        g_count--;
      }
  }
  for (plix_Device_Info_Hndl *h : gone) std::free(h);
  devinfo_module_area_drop(m);
}

}  // extern "C"
