// The device-information service's internal subscribers: five slots where
// firmware components hear records of the registration bits they chose,
// before any handle does. The service itself never fills a slot; a
// component does with device_info_internal_subscribe.
//
// Beside them, the registration listeners: twelve slots where firmware
// components hear whether the module is registered on a network (8) or
// not (4), and the service's registration signal, whose bit 3 rises on
// each registration.
//
// Ownership: each subscriber gets its own heap copy of the record, freed
// when its callback returns; a block the record points to is the source's
// and valid only during the call.
//
// Lock: g_subs_lock guards both kinds of slot; a leaf, never held across a
// callback.
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

struct InternalSubscriber {
  device_info_internal_cb cb;
  uint32_t reserved;
  uint32_t mask_lo, mask_hi;
};

zelt_lazy_pimutex g_subs_lock;
InternalSubscriber g_subs[DEVINFO_INTERNAL_SUBSCRIBERS] = {};

struct RegListener {
  device_info_reg_listener_cb cb;
  uintptr_t arg;
};
RegListener g_reg[DEVINFO_REG_LISTENERS] = {};

// The registration signal, made on first use by whichever thread comes
// first (interrupts masked around the creation); never destroyed.
zelt_signal_t g_reg_signal{};
bool g_reg_signal_ready = false;
// The slots, and the signal (an object of the boot's kernel), belong to
// one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (InternalSubscriber &s : g_subs) s = {};
  for (RegListener &r : g_reg) r = {};
  g_reg_signal = zelt_signal_t{};
  g_reg_signal_ready = false;
});

// Bit 0 stands for every item, as for handles.
bool hears(const InternalSubscriber &s, uint64_t mask) {
  const uint64_t m = (uint64_t)s.mask_hi << 32 | s.mask_lo;
  return s.cb && ((m & 1u) || (m & mask));
}

// The slot's callback when it hears the mask, else null.
device_info_internal_cb listener(int slot, uint64_t mask) {
  zelt_pimutex_guard l(g_subs_lock.get());
  return hears(g_subs[slot], mask) ? g_subs[slot].cb : nullptr;
}

void deliver_copy(device_info_internal_cb cb, const plix_Device_Info_Record &rec) {
  auto *copy = static_cast<plix_Device_Info_Record *>(std::malloc(sizeof rec));
  if (!copy) {
    DEVINFO_LOG(DEVINFO_ERR, "device info: no memory for item %u to a subscriber", rec.id);
    return;
  }
  std::memcpy(copy, &rec, sizeof rec);
  cb(copy);
  std::free(copy);
}

}  // namespace

namespace devinfo {

int device_info_internal_registered(uint64_t mask) {
  zelt_pimutex_guard l(g_subs_lock.get());
  for (const InternalSubscriber &s : g_subs)
    if (hears(s, mask)) return 1;
  return 0;
}

void device_info_notify_internal(const plix_Device_Info_Record &rec, uint64_t mask) {
  for (int i = 0; i < DEVINFO_INTERNAL_SUBSCRIBERS; i++)
    if (device_info_internal_cb cb = listener(i, mask)) deliver_copy(cb, rec);
}

void device_info_notify_internal_reg(uint8_t value) {
  plix_Device_Info_Record r;
  set_bool(r, DEVINFO_REGISTERED_IND, value != 0);
  device_info_notify_internal(r, 1ull << 1);
}

bool device_info_heard(uint64_t mask) {
  return device_info_internal_registered(mask) || device_info_app_registered(mask);
}

void device_info_notify_all(const plix_Device_Info_Record &rec, uint64_t mask) {
  if (device_info_internal_registered(mask)) device_info_notify_internal(rec, mask);
  if (device_info_app_registered(mask)) device_info_notify_apps(rec, mask, 0);
}

void device_info_notify_all_reg(uint8_t value) {
  constexpr uint64_t kRegistered = 1ull << 1;
  if (device_info_internal_registered(kRegistered)) device_info_notify_internal_reg(value);
  if (device_info_app_registered(kRegistered)) device_info_notify_apps_reg(value);
}

}  // namespace devinfo

extern "C" {

zelt_signal_t *device_info_reg_signal(void) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_reg_signal_ready) g_reg_signal_ready = zelt_signal_init(&g_reg_signal) == 0;
  rtos_interrupt_control(prev);
  return g_reg_signal_ready ? &g_reg_signal : nullptr;
}

int device_info_reg_listener_add(device_info_reg_listener_cb cb, uintptr_t arg) {
  if (!cb) return DEVINFO_BAD_ARG;
  zelt_pimutex_guard l(g_subs_lock.get());
  for (int i = 0; i < DEVINFO_REG_LISTENERS; i++)
    if (!g_reg[i].cb) {
      g_reg[i] = {cb, arg};
      return i;
    }
  return DEVINFO_NO_SLOT;
}

void device_info_reg_listener_remove(int slot) {
  if (slot < 0 || slot >= DEVINFO_REG_LISTENERS) return;
  zelt_pimutex_guard l(g_subs_lock.get());
  g_reg[slot] = {};
}

void dev_info_clients_notify(int on) {
  if (!device_info_is_ready()) return;
  const uint32_t state = on ? DEVINFO_REG_ON : DEVINFO_REG_OFF;
  for (int i = 0; i < DEVINFO_REG_LISTENERS; i++) {
    RegListener l;
    {
      zelt_pimutex_guard g(g_subs_lock.get());
      l = g_reg[i];
    }
    if (l.cb) l.cb(l.arg, state);
  }
  DEVINFO_LOG(DEVINFO_MED, "device info: network %s", on ? "registered" : "not registered");
  if (on)
    if (zelt_signal_t *s = device_info_reg_signal()) zelt_signal_set(s, DEVINFO_REG_ON);
}

int device_info_internal_subscribe(device_info_internal_cb cb, uint32_t mask_lo, uint32_t mask_hi) {
  if (!cb || (!mask_lo && !mask_hi)) return DEVINFO_BAD_ARG;
  zelt_pimutex_guard l(g_subs_lock.get());
  for (int i = 0; i < DEVINFO_INTERNAL_SUBSCRIBERS; i++)
    if (!g_subs[i].cb) {
      g_subs[i] = {cb, 0, mask_lo, mask_hi};
      return i;
    }
  return DEVINFO_NO_SLOT;
}

void device_info_internal_unsubscribe(int slot) {
  if (slot < 0 || slot >= DEVINFO_INTERNAL_SUBSCRIBERS) return;
  zelt_pimutex_guard l(g_subs_lock.get());
  g_subs[slot] = {};
}

}  // extern "C"
