// The maker's GPIO API (ymra_gpio.h) over the pin driver and the platform
// GPIO interrupt API. The API initialises at the first open (pin map from
// the hardware variant, the callback task) and the list empties at the
// last close. A handle's configuration changes under the list lock; its
// interrupt handler reads it in interrupt context, which is why a
// handler-visible field (mode, callback, argument) changes only with the
// pin disarmed or to the value it already has.
#include "ymra_gpio.h"

#include <cstring>

#include "memheap.h"
#include "plix_gpioint.h"
#include "rtos/rtos.h"
#include "tlmm.h"
#include "ymra_trace.h"
#include "ymra_info.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kSource = "ymra_gpio";
constexpr uint32_t kPrefixLen = 9;  // "/dev/GPIO"
constexpr size_t kPathMax = 12;     // the path must be shorter
constexpr uint32_t kCbPriority = 120, kCbStackBytes = 8192;

struct Handle {
  uint32_t tlmm_id;
  uint8_t pin;
  uint16_t chip;
  YMRA_GPIO_CFG cfg;
  uint8_t armed;
  uint8_t watchdog;
};

constexpr uint16_t kMapA[YMRA_GPIO_PINS] = {28, 30, 49, 19, 50, 51, 0, 0, 0, 0};     // variants 1, 6, 7, 8
constexpr uint16_t kMapB[YMRA_GPIO_PINS] = {21, 22, 23, 24, 60, 10, 19, 59, 0, 0};  // variants 2, 3
constexpr uint16_t kMapC[YMRA_GPIO_PINS] = {28, 30, 46, 52, 50, 51, 47, 5, 14, 13};  // any other

zelt_mutex_t g_lock;
bool g_lock_made;
Handle *g_list[YMRA_GPIO_PINS];
uint32_t g_count;
const uint16_t *g_map;
uint32_t g_fast_armed, g_cpu_khz, g_dropped;

rtos_queue g_queue;
uint32_t g_queue_storage[YMRA_GPIO_CB_QUEUE];
zelt_thread_t g_cb_thread;
bool g_cb_running;

// The lock, the callback queue and thread, the open handles (in the heap)
// and the votes belong to one boot: the next boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_lock = zelt_mutex_t{};
  g_lock_made = false;
  for (Handle *&h : g_list) h = nullptr;
  g_count = 0;
  g_map = nullptr;
  g_fast_armed = g_cpu_khz = g_dropped = 0;
  g_queue = rtos_queue{};
  g_cb_thread = nullptr;
  g_cb_running = false;
});

const uint16_t *map_of(uint32_t variant) {
  switch (variant) {
    case 1: case 6: case 7: case 8: return kMapA;
    case 2: case 3: return kMapB;
    default: return kMapC;
  }
}

int slot_of(YMRA_GPIO_HANDLE h) {
  if (h == 0 || h == -1) return -1;
  for (uint32_t i = 0; i < YMRA_GPIO_PINS; i++)
    if (g_list[i] && reinterpret_cast<YMRA_GPIO_HANDLE>(g_list[i]) == h) return (int)i;
  return -1;
}

Handle *find(YMRA_GPIO_HANDLE h) {
  const int s = slot_of(h);
  return s >= 0 && g_list[s]->pin >= 1 && g_list[s]->pin <= YMRA_GPIO_PINS ? g_list[s] : nullptr;
}

void cb_task(void *) {
  for (;;) {
    uint32_t msg = 0;
    if (rtos_queue_receive(&g_queue, &msg, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) continue;
    ymra_gpio_cb_fn fn = nullptr;
    void *arg = nullptr;
    YMRA_GPIO_HANDLE h = 0;
    {
      zelt_pimutex_guard g(&g_lock);
      if (msg < YMRA_GPIO_PINS && g_list[msg] && !g_list[msg]->watchdog &&
          g_list[msg]->cfg.cfg_intr.mode == YMRA_GPIO_MODE_CALLBACK) {
        fn = g_list[msg]->cfg.cfg_intr.cb_fn;
        arg = g_list[msg]->cfg.cfg_intr.arg_cb;
        h = reinterpret_cast<YMRA_GPIO_HANDLE>(g_list[msg]);
      }
    }
    if (fn) fn(h, arg);
  }
}

// Interrupt context: counters count, callbacks go to the callback task
// (a watchdog-served pin's runs here at once).
void on_interrupt(uintptr_t ctx) {
  const auto slot = (uint32_t)ctx;
  Handle *h = slot < YMRA_GPIO_PINS ? g_list[slot] : nullptr;
  if (!h) return;
  YMRA_GPIO_CFG_INTR &i = h->cfg.cfg_intr;
  if (i.mode == YMRA_GPIO_MODE_COUNTER || i.mode == YMRA_GPIO_MODE_FAST_COUNTER) {
    i.counter++;
    return;
  }
  if (h->watchdog) {
    if (i.cb_fn) i.cb_fn(reinterpret_cast<YMRA_GPIO_HANDLE>(h), i.arg_cb);
    return;
  }
  if (rtos_queue_send(&g_queue, &slot, RTOS_NO_WAIT) != RTOS_SUCCESS) g_dropped++;
}

bool init_api() {
  if (!g_lock_made) {
    if (zelt_pimutex_init(&g_lock) != 0) return false;
    g_lock_made = true;
  }
  if (!g_cb_running) {
    if (rtos_queue_create(&g_queue, "gpioCbQueue", 1, g_queue_storage, sizeof g_queue_storage) != RTOS_SUCCESS)
      return false;
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "gpioCbTask");
    zelt_thread_attr_set_priority(&a, kCbPriority);
    zelt_thread_attr_set_stack_size(&a, kCbStackBytes);
    if (zelt_thread_create(&g_cb_thread, &a, cb_task, nullptr) != ZELT_EOK) return false;
    g_cb_running = true;
  }
  return true;
}

uint32_t drive_code(uint32_t d) { return d == 0 ? 1 : d == 1 ? 3 : 7; }
uint32_t trigger_code(uint32_t t) { return t == 0 ? GPIOINT_TRIGGER_RISING : t == 1 ? GPIOINT_TRIGGER_FALLING : GPIOINT_TRIGGER_BOTH; }

int apply_pin(const Handle &h, const YMRA_GPIO_CFG &c) {
  if (c.direction > 1 || c.pull > 3 || c.drive > 2) return -1;
  return TLMM_ConfigGpioId(h.tlmm_id, TLMM_GPIO_CFG(h.chip, 0, c.direction, c.pull, drive_code(c.drive))) == 0 ? 0
                                                                                                             : -1;
}

void vote() { g_cpu_khz = g_fast_armed ? YMRA_GPIO_CPU_FAST_KHZ : YMRA_GPIO_CPU_NORMAL_KHZ; }

int arm(Handle &h, int slot) {
  if (h.armed) return 0;
  if (plix_gpioint_register(nullptr, h.chip, on_interrupt, (uintptr_t)slot, trigger_code(h.cfg.cfg_intr.trigger)) != 0)
    return -1;
  h.armed = 1;
  if (h.cfg.cfg_intr.mode == YMRA_GPIO_MODE_FAST_COUNTER) {
    g_fast_armed++;
    vote();
  }
  return 0;
}

int disarm(Handle &h) {
  if (!h.armed) return 0;
  if (plix_gpioint_deregister(nullptr, h.chip) != 0) {
    ymra_trace_log(kSource, __LINE__, TC_SYS, YMRA_TRACE_LEVEL_ERROR, "Deregister Interrupt ERROR nStatus= %d", -1);
    return -1;
  }
  (void)plix_gpioint_disable(nullptr, h.chip);
  h.armed = 0;
  if (h.cfg.cfg_intr.mode == YMRA_GPIO_MODE_FAST_COUNTER && g_fast_armed) {
    g_fast_armed--;
    vote();
  }
  return 0;
}

// One set request on a configuration (the handle's own or a copy); arm
// and disarm act on the handle. -1 refuses it.
int set_one(Handle &h, int slot, YMRA_GPIO_CFG &c, uint32_t req, uintptr_t v) {
  YMRA_GPIO_CFG_INTR &i = c.cfg_intr;
  switch (req) {
    case YMRA_GPIO_IOCTL_SET_DIR: c.direction = (uint32_t)v; return 0;
    case YMRA_GPIO_IOCTL_SET_PULL: c.pull = (uint32_t)v; return 0;
    case YMRA_GPIO_IOCTL_SET_DRIVE: c.drive = (uint32_t)v; return 0;
    case YMRA_GPIO_IOCTL_ARM:
      if (v) i.arg_cb = reinterpret_cast<void *>(v);
      h.cfg.cfg_intr = i;
      return arm(h, slot);
    case YMRA_GPIO_IOCTL_DISARM: return disarm(h);
    case YMRA_GPIO_IOCTL_SET_INTR_TYPE:
      if (v > YMRA_GPIO_MODE_FAST_COUNTER || (h.armed && !i.cb_fn && (uint32_t)v == YMRA_GPIO_MODE_CALLBACK))
        return -1;
      if (h.armed && i.mode != (uint32_t)v) return -1;  // the handler reads it: disarm first
      i.mode = (uint32_t)v;
      return 0;
    case YMRA_GPIO_IOCTL_SET_INTR_CB: {
      const auto fn = reinterpret_cast<ymra_gpio_cb_fn>(v);
      if (h.armed && i.cb_fn && i.cb_fn != fn) return -1;
      i.cb_fn = fn;
      return 0;
    }
    case YMRA_GPIO_IOCTL_SET_INTR_ARG:
      if (h.armed && i.cb_fn && i.arg_cb != reinterpret_cast<void *>(v)) return -1;
      i.arg_cb = reinterpret_cast<void *>(v);
      return 0;
    case YMRA_GPIO_IOCTL_SET_TRIGGER:
      if (v > 2) return -1;
      if (h.armed && plix_gpioint_set_trigger(nullptr, h.chip, trigger_code((uint32_t)v)) != 0) return -1;
      i.trigger = (uint32_t)v;
      return 0;
    case YMRA_GPIO_IOCTL_SET_COUNTER: i.counter = (uint32_t)v; return 0;
    default: return -1;
  }
}

template <typename T>
int out(uintptr_t p, T v) {
  if (!p) return -1;
  *reinterpret_cast<T *>(p) = v;
  return 0;
}

}  // namespace

extern "C" {

uint32_t ymra_gpio_chip_pin(uint32_t variant, uint32_t pin) {
  return pin >= 1 && pin <= YMRA_GPIO_PINS ? map_of(variant)[pin - 1] : 0;
}

YMRA_GPIO_HANDLE ymra_gpio_open(const char *path, uint32_t) {
  if (!path || std::strlen(path) >= kPathMax) return -1;
  if (std::strncmp(path, "/dev/GPIO", kPrefixLen) != 0 && std::strncmp(path, "/dev/gpio", kPrefixLen) != 0) return -1;
  const char *num = path + kPrefixLen;
  uint32_t pin = 0;
  if (!*num) return -1;
  for (const char *p = num; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    pin = pin * 10 + (uint32_t)(*p - '0');
    if (pin > 255) return -1;
  }
  if (pin < 1 || pin > YMRA_GPIO_PINS) return -1;
  if (!init_api()) {
    ymra_trace_log(kSource, __LINE__, TC_SYS, YMRA_TRACE_LEVEL_ERROR, "the API could not start");
    return -1;
  }
  zelt_pimutex_guard g(&g_lock);
  if (!g_count) {
    const uint32_t variant = ymra_hw_config_field(0);
    ymra_trace_log(kSource, __LINE__, TC_SYS, YMRA_TRACE_LEVEL_INFO, "init_gpio_tables  gpio_map_code = %u", (unsigned)variant);
    g_map = map_of(variant);
  }
  for (Handle *h : g_list)
    if (h && h->pin == pin) return -1;  // already open
  int slot = 0;
  while (slot < (int)YMRA_GPIO_PINS && g_list[slot]) slot++;
  if (slot == (int)YMRA_GPIO_PINS) return -1;
  auto *h = static_cast<Handle *>(zelt_calloc(1, sizeof(Handle)));
  if (!h) return -1;
  h->pin = (uint8_t)pin;
  h->chip = g_map[pin - 1];
  if (!h->chip || TLMM_GetGpioPinId(h->chip, &h->tlmm_id) != 0) {
    ymra_trace_log(kSource, __LINE__, TC_SYS, YMRA_TRACE_LEVEL_ERROR, "pin %u (chip GPIO %u) has no platform id", (unsigned)pin,
                   (unsigned)h->chip);
    zelt_free(h);
    return -1;
  }
  g_list[slot] = h;
  g_count++;
  return reinterpret_cast<YMRA_GPIO_HANDLE>(h);
}

int ymra_gpio_close(YMRA_GPIO_HANDLE handle) {
  if (!g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  const int slot = slot_of(handle);
  if (slot < 0) return -1;
  Handle *h = g_list[slot];
  if (disarm(*h) != 0) return -1;
  (void)TLMM_ReleaseGpioId(h->tlmm_id);
  g_list[slot] = nullptr;
  g_count--;
  zelt_free(h);
  return 0;
}

int ymra_gpio_ioctl(YMRA_GPIO_HANDLE handle, uint32_t request, uintptr_t value) {
  if (!g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  Handle *h = find(handle);
  if (!h) return -1;
  const YMRA_GPIO_CFG_INTR &i = h->cfg.cfg_intr;
  switch (request) {
    case YMRA_GPIO_IOCTL_GET_DIR: return out(value, h->cfg.direction);
    case YMRA_GPIO_IOCTL_GET_PULL: return out(value, h->cfg.pull);
    case YMRA_GPIO_IOCTL_GET_DRIVE: return out(value, h->cfg.drive);
    case YMRA_GPIO_IOCTL_GET_INTR_TYPE: return out(value, i.mode);
    case YMRA_GPIO_IOCTL_GET_INTR_CB: return out(value, i.cb_fn);
    case YMRA_GPIO_IOCTL_GET_INTR_ARG: return out(value, i.arg_cb);
    case YMRA_GPIO_IOCTL_GET_TRIGGER: return out(value, i.trigger);
    case YMRA_GPIO_IOCTL_GET_COUNTER: return out(value, i.counter);
    case YMRA_GPIO_IOCTL_GET_PIN: return out(value, (uint32_t)h->pin);
    case YMRA_GPIO_IOCTL_GET_ARMED: return out(value, (uint32_t)h->armed);
    default: break;
  }
  YMRA_GPIO_CFG c = h->cfg;
  if (set_one(*h, slot_of(handle), c, request, value) != 0) return -1;
  const bool pin_part = request <= YMRA_GPIO_IOCTL_SET_DRIVE;
  if (pin_part && apply_pin(*h, c) != 0) return -1;
  if (request != YMRA_GPIO_IOCTL_ARM && request != YMRA_GPIO_IOCTL_DISARM) h->cfg = c;
  return 0;
}

int ymra_gpio_read(YMRA_GPIO_HANDLE handle, uint32_t *value) {
  if (!value || !g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  Handle *h = find(handle);
  if (!h || h->cfg.direction != 0) return -1;
  uint32_t level = 0;
  if (TLMM_GpioIdIn(h->tlmm_id, &level) != 0) return -1;
  *value = level ? 1 : 0;
  return 0;
}

int ymra_gpio_write(YMRA_GPIO_HANDLE handle, uint32_t value) {
  if (!g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  Handle *h = find(handle);
  if (!h || h->cfg.direction != 1) return -1;
  return TLMM_GpioIdOut(h->tlmm_id, value ? 1 : 0) == 0 ? 0 : -1;
}

int ymra_gpio_get_cfg(YMRA_GPIO_HANDLE handle, YMRA_GPIO_CFG *cfg) {
  if (!cfg || !g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  Handle *h = find(handle);
  if (!h) return -1;
  *cfg = h->cfg;
  return 0;
}

int ymra_gpio_set_cfg(YMRA_GPIO_HANDLE handle, const YMRA_GPIO_CFG *cfg) {
  if (!cfg || !g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  Handle *h = find(handle);
  if (!h || apply_pin(*h, *cfg) != 0) return -1;
  h->cfg.direction = cfg->direction;
  h->cfg.pull = cfg->pull;
  h->cfg.drive = cfg->drive;
  // The interrupt part: what the handler reads changes only disarmed.
  if (h->armed && std::memcmp(&h->cfg.cfg_intr, &cfg->cfg_intr, sizeof cfg->cfg_intr) != 0 &&
      (cfg->cfg_intr.mode != h->cfg.cfg_intr.mode || cfg->cfg_intr.cb_fn != h->cfg.cfg_intr.cb_fn))
    return -1;
  if (h->armed && cfg->cfg_intr.trigger != h->cfg.cfg_intr.trigger &&
      plix_gpioint_set_trigger(nullptr, h->chip, trigger_code(cfg->cfg_intr.trigger)) != 0)
    return -1;
  h->cfg.cfg_intr = cfg->cfg_intr;
  return 0;
}

int ymra_gpio_multi_ioctl(YMRA_GPIO_HANDLE handle, uint32_t count, const uint32_t *requests, const uintptr_t *values) {
  if (!requests || !values || !g_lock_made) return -1;
  YMRA_GPIO_CFG c{};
  if (ymra_gpio_get_cfg(handle, &c) != 0) return -1;
  {
    zelt_pimutex_guard g(&g_lock);
    Handle *h = find(handle);
    if (!h) return -1;
    for (uint32_t k = 0; k < count; k++) {
      const uint32_t r = requests[k];
      if (r > YMRA_GPIO_IOCTL_SET_COUNTER || (r % 2 && r != YMRA_GPIO_IOCTL_DISARM)) return -1;
      if (set_one(*h, slot_of(handle), c, r, values[k]) != 0) return -1;
    }
  }
  return ymra_gpio_set_cfg(handle, &c);
}

int ymra_gpio_set_wdog_served(YMRA_GPIO_HANDLE handle, int served) {
  if (!g_lock_made) return -1;
  zelt_pimutex_guard g(&g_lock);
  Handle *h = find(handle);
  if (!h) return -1;
  h->watchdog = served ? 1 : 0;
  return 0;
}

uint32_t ymra_gpio_cpu_vote_khz(void) { return g_cpu_khz; }
uint32_t ymra_gpio_cb_dropped(void) { return g_dropped; }

}  // extern "C"
