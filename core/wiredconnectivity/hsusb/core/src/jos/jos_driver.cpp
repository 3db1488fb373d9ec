// The driver framework of the USB stack (drivers, devices, attach and
// detach) and the start of the whole stack from its start options.
//
// Drivers register during the start and are never added later; devices
// live from their attach to their detach. The registry is changed only
// under the stack lock; attaching and removing the generic controller also
// take the device-list flag mutex. jstart_stack returns holding the stack
// lock that the OS-layer start took; the caller releases it.
#include <array>
#include <cstdio>
#include <cstring>

#include "err.h"
#include "hsusb_shared.h"
#include "jos_internal.h"
#include "zelt_boot.h"

// One device record, created by jdevice_add and freed by jdevice_delete. driver stays null until
// an attach has succeeded, which is how jdriver_detach tells an attached device from a bare one.
// prev_link holds the address of the pointer that leads to this record, either the driver's
// devices head or the previous record's next, and is null while the record is on no list.
struct jdevice_s {
  struct jdriver *driver;
  jdevice_s *parent;
  void *softc;
  uint8_t kind;
  void *ivars;
  uint32_t bus_value;
  uint16_t unit;
  char *name;
  char *desc;
  jdevice_s *next;
  jdevice_s **prev_link;
};

// One registered driver with the list of devices attached to it. ops and name are kept as the
// pointers passed in, so both must outlive the registration. next_unit only counts up, also for
// attaches that fail, and wraps from 255 to 0.
struct jdriver {
  const driver_methods_t *ops;
  uint8_t kind;
  const char *name;
  uint32_t identifier;
  uint8_t use_count;
  uint8_t next_unit;
  uint16_t softc_size;
  jdriver *next;
  jdevice_s *devices;
};

namespace {

// Room for the unit number after the name: nine characters and the terminating zero.
constexpr uint32_t kNameExtra = 10;
// Upper bound of the whole name buffer, so a driver name may have at most 255 - 10 = 245
// characters.
constexpr uint32_t kNameMax = 255;
constexpr uint32_t kPostInitSlots = 10;

jdriver *g_drivers = nullptr;
uint32_t g_unknown_count = 0;
uint32_t g_devlist_mutex = 0;
bool g_os_initialised = false;
uint8_t *g_controller_kinds = nullptr;
uint8_t g_num_controllers = 0;
jdevice_t g_core0_controller = nullptr;
// The bus layer's start and stop, from the start options.
int (*g_bus_init)(void) = nullptr;
void (*g_bus_uninit)(void) = nullptr;
bool g_core0_in_use = false;

// A slot whose fn is null is free, so a callback can't be null.
struct PostInit {
  void (*fn)(uint32_t);
  uint32_t core;
};
std::array<PostInit, kPostInitSlots> g_post_init{};
// Holds core 0 only; a callback registered for a higher index is stored but not run.
std::array<bool, 1> g_core_ready{};

// Names a device that got no driver: unknown0, unknown1 and so on, from a counter shared by all
// drivers.
void name_unknown(jdevice_t dev) { j_device_set_nameunit(dev, "unknown", g_unknown_count++); }

// Walks the links rather than the records, so an empty list needs no special case: the first
// device gets the address of drv->devices as its prev_link.
void append_device(jdriver *drv, jdevice_t dev) {
  jdevice_s **l = &drv->devices;
  while (*l != nullptr) l = &(*l)->next;
  *l = dev;
  dev->prev_link = l;
  dev->next = nullptr;
}

// Writes through prev_link, which works alike for the head and for later records. Clearing the
// links afterwards makes a second call return at once.
void unlink_device(jdevice_t dev) {
  if (dev->prev_link == nullptr) return;
  *dev->prev_link = dev->next;
  if (dev->next != nullptr) dev->next->prev_link = dev->prev_link;
  dev->next = nullptr;
  dev->prev_link = nullptr;
}

// Takes the first controller driver whose identifier equals type. As registration puts new drivers
// at the front, the latest one wins if two share an identifier. On failure the record stays with
// the caller, who must delete it.
int controller_attach(jdevice_t dev, uint32_t type, void *ctx) {
  if (dev == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, JDRIVER, device_is_null", "jdriver_controller_attach");
    return HSU_EINVAL;
  }
  jdriver *drv = g_drivers;
  while (drv != nullptr && !(drv->kind == JDRIVER_CONTROLLER && drv->identifier == type))
    drv = drv->next;
  if (drv == nullptr) return HSU_ENOENT;
  if (drv->softc_size != 0) {
    // The softc has to exist before attach runs, since j_device_get_softc treats a missing one as
    // fatal.
    dev->softc = jos_malloc(drv->softc_size, JOS_MEM_CLEAR, "jdriver_controller_attach", __LINE__);
    if (dev->softc == nullptr) return HSU_ENOMEM;
  }
  dev->ivars = ctx;
  dev->kind = JDRIVER_CONTROLLER;
  j_device_set_nameunit(dev, drv->name, drv->next_unit++);
  const int rc = drv->ops->attach(dev);
  if (rc != 0) {
    if (dev->softc != nullptr) jos_free(dev->softc, "jdriver_controller_attach", __LINE__);
    dev->softc = nullptr;
    return rc;
  }
  // Set only after attach succeeded, so inside the driver's attach dev->driver is still null.
  dev->driver = drv;
  drv->use_count++;
  append_device(drv, dev);
  return 0;
}

// Asks each USB driver that has a match method for a score and attaches the best one. Only a score
// above zero can win, and a tie goes to the driver met first, the one registered later: scores 0,
// 5, 5, 3 in list order choose the second driver. A failed device is left with an unknown name and
// still belongs to the caller.
int usb_attach(jdevice_t dev, void *ctx) {
  jdriver *best = nullptr;
  int best_score = 0;
  for (jdriver *d = g_drivers; d != nullptr; d = d->next) {
    if (d->kind != JDRIVER_USB || d->ops->match == nullptr) continue;
    // Each candidate gets a zeroed softc of its own size for the match, freed right after it.
    // Nothing that match stores there reaches attach, and ivars is not yet set from ctx at this
    // point.
    void *probe = d->softc_size ? jos_malloc(d->softc_size, JOS_MEM_CLEAR, "jdriver_usb_attach", __LINE__)
                                : nullptr;
    // Running out of memory here only drops this candidate; the search goes on with the others.
    if (d->softc_size != 0 && probe == nullptr) continue;
    dev->softc = probe;
    const int score = d->ops->match(dev);
    dev->softc = nullptr;
    if (probe != nullptr) jos_free(probe, "jdriver_usb_attach", __LINE__);
    // The strict comparison keeps the earlier driver on equal scores.
    if (score > best_score) {
      best = d;
      best_score = score;
    }
  }
  if (best == nullptr) {
    name_unknown(dev);
    return HSU_ENOENT;
  }
  if (best->softc_size != 0) {
    dev->softc = jos_malloc(best->softc_size, JOS_MEM_CLEAR, "jdriver_usb_attach", __LINE__);
    if (dev->softc == nullptr) {
      hsu_ulog_2(HSU_LOG_ERR, "%s, JDRIVER, cannot_create_softc_size %u", "jdriver_usb_attach",
                 best->softc_size);
      name_unknown(dev);
      return HSU_ENOMEM;
    }
  }
  dev->ivars = ctx;
  j_device_set_nameunit(dev, best->name, best->next_unit++);
  const int rc = best->ops->attach(dev);
  if (rc != 0) {
    hsu_ulog_3(HSU_LOG_ERR, "JDRIVER, cannot_attach %s, rc %u", best->name,
               static_cast<uintptr_t>(static_cast<uint32_t>(rc)), 0);
    if (dev->softc != nullptr) jos_free(dev->softc, "jdriver_usb_attach", __LINE__);
    dev->softc = nullptr;
    // Replaces the name given before attach, so a failed device doesn't keep the driver's name.
    // The unit number it used is not given back.
    name_unknown(dev);
    return rc;
  }
  best->use_count++;
  dev->driver = best;
  dev->kind = JDRIVER_USB;
  append_device(best, dev);
  return 0;
}

void log_rc(const char *fmt, const char *fn, int rc) {
  hsu_ulog_2(HSU_LOG_ERR, fmt, fn, static_cast<uint32_t>(rc));
}

}  // namespace

extern "C" {

jdevice_t jdevice_add(jdevice_t parent) {
  auto *d = static_cast<jdevice_s *>(jos_malloc(sizeof(jdevice_s), JOS_MEM_CLEAR, "jdevice_add", __LINE__));
  if (d != nullptr) d->parent = parent;
  return d;
}

// Frees only the record and its strings. An attached device must go through jdriver_detach first,
// or its softc would leak and the driver's list would still point at the freed record.
void jdevice_delete(jdevice_t dev) {
  if (dev == nullptr) return;
  if (dev->name != nullptr) jos_free(dev->name, "jdevice_delete", __LINE__);
  if (dev->desc != nullptr) jos_free(dev->desc, "jdevice_delete", __LINE__);
  jos_free(dev, "jdevice_delete", __LINE__);
}

// Builds the name from prefix and number, such as "unknown" and 3 giving "unknown3" in a buffer of
// 7 + 10 = 17 bytes. The old name is freed before the new one is formatted, so name must not point
// into dev->name. If the allocation fails the name is null, but the unit is still set.
void j_device_set_nameunit(jdevice_t dev, const char *name, uint32_t unit) {
  if (dev == nullptr || name == nullptr) ERR_FATAL_AT("jos_driver", __LINE__, 0, 0, 0);
  const size_t len = std::strlen(name) + kNameExtra;
  if (len > kNameMax) ERR_FATAL_AT("jos_driver", __LINE__, len, 0, 0);
  if (dev->name != nullptr) jos_free(dev->name, "j_device_set_nameunit", __LINE__);
  dev->name = static_cast<char *>(jos_malloc(static_cast<uint32_t>(len), JOS_MEM_CLEAR,
                                             "j_device_set_nameunit", __LINE__));
  if (dev->name != nullptr) std::snprintf(dev->name, len, "%s%ld", name, static_cast<long>(unit));
  dev->unit = static_cast<uint16_t>(unit);
}

// The string belongs to the device and is gone after the next rename or delete; null if the device
// has no name.
const char *j_device_get_nameunit(jdevice_t dev) { return dev ? dev->name : nullptr; }

// Fatal when there is no softc, so a driver registered with softc_size 0 must not call it.
void *j_device_get_softc(jdevice_t dev) {
  if (dev == nullptr || dev->softc == nullptr) ERR_FATAL_AT("jos_driver", __LINE__, 0, 0, 0);
  return dev->softc;
}

void *j_device_get_ivars(jdevice_t dev) {
  if (dev == nullptr) ERR_FATAL_AT("jos_driver", __LINE__, 0, 0, 0);
  return dev->ivars;
}

void j_device_set_bus_value(jdevice_t dev, uint32_t value) {
  if (dev == nullptr) ERR_FATAL_AT("jos_driver", __LINE__, 0, 0, 0);
  dev->bus_value = value;
}

// Checks the arguments and puts the driver at the front of the list, which makes later
// registrations come first in both searches. attach and detach are required; match and unload may
// be null, but a USB driver without match is never chosen.
int jdriver_register(uint8_t kind, const driver_methods_t *ops, const char *name,
                     uint32_t identifier, uint16_t softc_size) {
  if (name == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, JDRIVER, name_is_null", "jdriver_register");
    return HSU_EINVAL;
  }
  if (ops == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "JDRIVER, jdriver_register %s, methods_is_null", name);
    return HSU_EINVAL;
  }
  if (ops->attach == nullptr || ops->detach == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "JDRIVER, jdriver_register %s, some_methods_is_null", name);
    return HSU_EINVAL;
  }
  if (kind != JDRIVER_CONTROLLER && kind != JDRIVER_USB) {
    hsu_ulog_2(HSU_LOG_ERR, "JDRIVER, jdriver_register %s, unknown_driver_type %d", name, kind);
    return HSU_EINVAL;
  }
  auto *d = static_cast<jdriver *>(jos_malloc(sizeof(jdriver), JOS_MEM_CLEAR, "jdriver_register", __LINE__));
  if (d == nullptr) return HSU_ENOMEM;
  *d = {ops, kind, name, identifier, 0, 0, softc_size, g_drivers, nullptr};
  g_drivers = d;
  return 0;
}

// Chooses the search by device kind; controller_type counts only for controllers.
int jdriver_attach(uint8_t dev_kind, jdevice_t dev, uint32_t controller_type, void *context) {
  if (dev_kind == JDRIVER_CONTROLLER) return controller_attach(dev, controller_type, context);
  if (dev_kind == JDRIVER_USB) return usb_attach(dev, context);
  hsu_ulog_2(HSU_LOG_ERR, "%s, JDRIVER, unknown_dev_type %u", "jdriver_attach", dev_kind);
  return HSU_EINVAL;
}

void jdriver_detach(jdevice_t dev) {
  if (dev == nullptr || dev->driver == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, JDRIVER, driver_is_null", "jdriver_detach");
    return;
  }
  jdriver *drv = dev->driver;
  // The driver's detach runs while softc, name and list links are still in place. The softc is
  // freed only afterwards, and the record itself is left for jdevice_delete.
  drv->ops->detach(dev);
  if (dev->softc != nullptr) jos_free(dev->softc, "jdriver_detach", __LINE__);
  dev->softc = nullptr;
  drv->use_count--;
  unlink_device(dev);
  dev->driver = nullptr;
}

// A driver still in use is logged but freed all the same, so devices have to be detached before
// this runs; jdriver_detach would otherwise call through a freed driver.
void jdrivers_uninit(void) {
  while (g_drivers != nullptr) {
    jdriver *d = g_drivers;
    if (d->use_count != 0) {
      hsu_ulog_1(HSU_LOG_ERR, "JDRIVER, unloading_driver %s (cont)", d->name);
      hsu_ulog_3(HSU_LOG_ERR, "%s, JDRIVER, type %d, used_by %d device", "jdrivers_uninit", d->kind,
                 d->use_count);
    }
    if (d->ops->unload != nullptr) d->ops->unload();
    g_drivers = d->next;
    jos_free(d, "jdrivers_uninit", __LINE__);
  }
}

// Creates the record and attaches the controller driver with the mutex held throughout, the
// driver's attach included. dev_out is written only on success, so after a failure the caller's
// pointer keeps its old value.
int add_generic_controller(void *context, uint32_t controller_type, jdevice_t *dev_out) {
  hsu_os_mutex_lock(g_devlist_mutex);
  int rc = HSU_ENOMEM;
  jdevice_t dev = jdevice_add(nullptr);
  if (dev != nullptr) {
    j_device_set_bus_value(dev, 0);
    rc = jdriver_attach(JDRIVER_CONTROLLER, dev, controller_type, context);
    if (rc == 0) {
      *dev_out = dev;
    } else {
      jdevice_delete(dev);
      log_rc("%s, DJOS_INIT, err_driver_attach, rc %u", "add_generic_controller", rc);
    }
  }
  hsu_os_mutex_unlock(g_devlist_mutex);
  return rc;
}

int del_generic_controller(jdevice_t dev) {
  hsu_os_mutex_lock(g_devlist_mutex);
  jdriver_detach(dev);
  jdevice_delete(dev);
  hsu_os_mutex_unlock(g_devlist_mutex);
  return 0;
}

// A second call fails with HSU_EFAIL and leaves the running state alone.
int hsu_os_init(void) {
  if (g_os_initialised) return HSU_EFAIL;
  int rc = hsu_os_sync_init();
  if (rc == 0 && g_bus_init != nullptr) rc = g_bus_init();
  if (rc != 0) {
    // Runs both uninit steps whichever init failed, so the bus uninit can be called without a
    // completed bus init.
    hsu_os_uninit();
    return rc;
  }
  g_os_initialised = true;
  return 0;
}

void hsu_os_uninit(void) {
  hsu_os_sync_uninit();
  if (g_bus_uninit != nullptr) g_bus_uninit();
  g_os_initialised = false;
}

int jos_init(const jos_mem_options_t *opts) {
  const uint32_t probe = 0x01020304;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  // The lowest byte of 0x01020304 comes first in little-endian memory, giving 0x04; a big-endian
  // machine would read 0x01 and stop here.
  if (first != 0x04) ERR_FATAL_AT("jos_init", __LINE__, first, 0, 0);
  jos_mem_init(opts);
  int rc = hsu_os_init();
  if (rc != 0) {
    dump_mem_status();
    return rc;
  }
  rc = jos_sync_init();
  if (rc == 0) rc = hsu_os_mutex_init(&g_devlist_mutex);
  if (rc != 0) {
    hsu_os_uninit();
    dump_mem_status();
  }
  return rc;
}

void jos_uninit(void) {
  jos_sync_uninit();
  hsu_os_mutex_uninit(g_devlist_mutex);
  jdma_free_all();
  hsu_os_uninit();
  dump_mem_status();
}

// Returns 1 when stored and 0 when all ten slots are taken, unlike the error codes used elsewhere.
// If the core is already up, the callback runs at once, before this returns.
int hsu_register_post_init(void (*fn)(uint32_t), uint32_t core_index) {
  for (auto &s : g_post_init) {
    if (s.fn == nullptr) {
      s = {fn, core_index};
      if (core_index < g_core_ready.size() && g_core_ready[core_index]) fn(core_index);
      return 1;
    }
  }
  return 0;
}

// Marks the core ready and runs its callbacks in slot order. The slots are kept, so another call
// runs them again.
void hsu_run_post_init(uint32_t core_index) {
  if (core_index >= g_core_ready.size()) return;
  g_core_ready[core_index] = true;
  for (const auto &s : g_post_init)
    if (s.fn != nullptr && s.core == core_index) s.fn(core_index);
}

}  // extern "C"

// ---- stack start --------------------------------------------------------


namespace {

bool is_device_kind(uint8_t k) { return k == 2 || k == 3 || k == 4; }

// Kind 3 leaves core 0 without a controller and still succeeds, 0 and 1 start it, and other values
// are fatal.
int hw_start(uint8_t core0_kind) {
  if (g_core0_in_use) return 0;
  if (core0_kind == 3) return 0;
  if (core0_kind > 1) ERR_FATAL_AT("jstart_stack", __LINE__, core0_kind, 0, 0);
  // Set before the attach, so it is also set when that fails; hw_stop clears it.
  g_core0_in_use = true;
  return add_generic_controller(reinterpret_cast<void *>(uintptr_t{0}), HSU_CONTROLLER_TYPE_SNPS,
                                &g_core0_controller);
}

void hw_stop() {
  if (g_core0_controller != nullptr) del_generic_controller(g_core0_controller);
  g_core0_controller = nullptr;
  g_core0_in_use = false;
}

const jstart_options_t *g_started = nullptr;
// Index of the last controller entry that was enabled, -1 for none.
int g_enabled_upto = -1;

// The drivers, devices and the started stack belong to one boot (their
// memory is that boot's).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // The pointers are dropped without being freed.
  g_drivers = nullptr;
  g_unknown_count = 0;
  g_devlist_mutex = 0;
  g_os_initialised = false;
  g_controller_kinds = nullptr;
  g_num_controllers = 0;
  g_core0_controller = nullptr;
  g_bus_init = nullptr;
  g_bus_uninit = nullptr;
  g_core0_in_use = false;
  g_post_init = {};
  g_core_ready = {};
  g_started = nullptr;
  g_enabled_upto = -1;
});

// Takes the stack down, for a failed start as well as a normal stop. It needs g_started, whose
// controller table it walks backwards with the same conditions as the enable loop: with kinds 2,
// 4, 3 and enabled_upto 2, entry 2 is disabled, then entry 0, while entry 1 is passed over.
void undo_start(int enabled_upto, bool hw, bool slave) {
  for (int i = enabled_upto; i >= 0; i--) {
    const jcontroller_entry_t &e = g_started->controllers[i];
    if ((e.kind == 2 || e.kind == 3) && e.params != nullptr &&
        static_cast<const device_params_t *>(e.params)->kind != 0)
      core_disable_by_idx(e.core_index);
  }
  // Must come before jdrivers_uninit, because detaching the controller calls into its driver.
  if (hw) hw_stop();
  if (slave) core_uninit();
  jdrivers_uninit();
  if (g_controller_kinds != nullptr) jos_free(g_controller_kinds, "jstart_stack", __LINE__);
  g_controller_kinds = nullptr;
  jos_uninit();
}

}  // namespace

extern "C" int jstart_stack(const jstart_options_t *opts) {
  const char *const fn = "jstart_stack";
  if (opts == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_INIT, no_arguments", fn);
    return HSU_EINVAL;
  }
  // Stored before jos_init, which reaches the bus start through hsu_os_init.
  g_bus_init = opts->bus_init;
  g_bus_uninit = opts->bus_uninit;
  int rc = jos_init(&opts->mem);
  if (rc != 0) {
    log_rc("%s, DJOS_INIT, err_start_jos, rc %u", fn, rc);
    return rc;
  }
  // Only the pointer is kept, so the options and their controller table must stay valid and
  // unchanged until the stack is stopped.
  g_started = opts;
  bool hw = false;
  bool slave = false;
  int enabled_upto = -1;
  g_num_controllers = opts->num_controllers;
  // Asks for one byte when there are no controllers, so that null can only mean a failed
  // allocation.
  g_controller_kinds = static_cast<uint8_t *>(
      jos_malloc(opts->num_controllers ? opts->num_controllers : 1, JOS_MEM_CLEAR, fn, __LINE__));
  if (g_controller_kinds == nullptr) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DJOS_INIT, failed_storing_init_options", fn);
    rc = HSU_ENOMEM;
  }
  bool any_device = false;
  for (uint8_t i = 0; rc == 0 && i < opts->num_controllers; i++) {
    g_controller_kinds[i] = opts->controllers[i].kind;
    any_device = any_device || is_device_kind(opts->controllers[i].kind);
  }
  // The table ends with a null entry, and a null table means no drivers. This has to precede
  // hw_start, where controller_attach searches the registered drivers.
  for (const jdriver_register_fn *r = opts->driver_registrations; rc == 0 && r && *r; r++) rc = (*r)();
  if (rc == 0 && any_device) {
    core_set_cdc_initialisers(opts->cdc_init);
    rc = core_init(opts->controllers, opts->num_controllers);
    if (rc != 0) log_rc("%s, DJOS_INIT, err_start_slave, rc %u", fn, rc);
    slave = rc == 0;
  }
  if (rc == 0) {
    rc = hw_start(opts->core0_kind);
    // Set even if hw_start failed, so that undo_start calls hw_stop and resets the core 0 state.
    hw = true;
    if (rc != 0) log_rc("%s, DJOS_INIT, err_running_hw_init, rc %u", fn, rc);
  }
  for (uint8_t i = 0; rc == 0 && i < opts->num_controllers; i++) {
    const jcontroller_entry_t &e = opts->controllers[i];
    if ((e.kind != 2 && e.kind != 3) || e.params == nullptr ||
        static_cast<const device_params_t *>(e.params)->kind == 0)
      continue;
    rc = core_enable_by_idx(e.core_index);
    if (rc != 0) {
      hsu_ulog_3(HSU_LOG_ERR, "%s, DJOS_INIT, err_running_jslave_enable, core %u, rc %u", fn, i,
                 static_cast<uint32_t>(rc));
    } else {
      // Moves only on success: if entries 0 and 1 come up and 2 fails, it stays 1 and the undo
      // leaves entry 2 alone.
      enabled_upto = i;
    }
  }
  // Every step above is skipped once rc is nonzero, so the first error ends up here with the flags
  // telling what to undo.
  if (rc != 0) {
    undo_start(enabled_upto, hw, slave);
    log_rc("%s, DJOS_INIT, err_start_stack, rc %u", fn, rc);
    g_started = nullptr;
    return rc;
  }
  g_enabled_upto = enabled_upto;
  return 0;
}

// The controller of core 0 detached and its device record deleted, the
// hardware brought up again in between, and a new record added, which
// attaches the controller driver afresh (and with it the core's function
// drivers). Under the stack lock.
extern "C" int jos_restart_controller(void (*bring_up)(void *), void *arg) {
  if (g_core0_controller == nullptr) return HSU_EFAIL;
  del_generic_controller(g_core0_controller);
  // Cleared before the new attach, so if that fails hw_stop finds no controller instead of a
  // deleted record.
  g_core0_controller = nullptr;
  if (bring_up != nullptr) bring_up(arg);
  return add_generic_controller(reinterpret_cast<void *>(uintptr_t{0}), HSU_CONTROLLER_TYPE_SNPS,
                                &g_core0_controller);
}

// Does nothing if no start has succeeded or the stack was already stopped.
extern "C" void jstop_stack(void) {
  if (g_started == nullptr) return;
  undo_start(g_enabled_upto, true, true);
  g_started = nullptr;
  g_enabled_upto = -1;
}
