// The PWM driver's module requests (plix_pwm.h).
//
// Lock: g.lock guards the owner table; driver calls run outside it (the
// driver has its own mutex), except the release of a stopped module's ids,
// which walks the table under it.
#include "plix_pwm.h"

#include <cstring>

#include "DDIPWM.h"
#include "plix.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr int32_t kFail = -1;
constexpr int32_t kBadArg = -2;

struct Owner {
  uint32_t id = 0;  // the platform id handed out, 0 when none
  rtos_module_instance *module = nullptr;
};

struct Api {
  zelt_lazy_pimutex lock;
  bool ready = false;
  Owner owner[PWM_MAX_INSTANCES];
  DalDeviceHandle *handle[PLIX_PWM_DEVICES] = {};
} g;

// The device's handle, attached by its name ("PWM_0".."PWM_2") on first
// use; null when it cannot be attached.
DalDeviceHandle *plix_pwm_get_handle(uint32_t device) {
  static constexpr const char *kNames[PLIX_PWM_DEVICES] = {"PWM_0", "PWM_1", "PWM_2"};
  if (device >= PLIX_PWM_DEVICES) return nullptr;
  zelt_pimutex_guard l(g.lock.get());
  if (!g.handle[device] && DAL_StringDeviceAttach(kNames[device], &g.handle[device]) != 0) g.handle[device] = nullptr;
  return g.handle[device];
}

rtos_module_instance *caller() {
  uint32_t id = 0;
  rtos_module_instance *inst = nullptr;
  if (caller_module_info_get(&id, &inst) != 0) return nullptr;
  return inst;
}

bool is_module(rtos_module_instance *m) { return m && m != ZELT_KERNEL_MODULE; }

int copy_out(rtos_module_instance *m, uintptr_t dst, uint32_t v) {
  if (!dst) return kBadArg;
  if (!is_module(m)) {
    std::memcpy(reinterpret_cast<void *>(dst), &v, sizeof v);
    return 0;
  }
  return zelt_copy_to_user_ext(m, reinterpret_cast<void *>(dst), sizeof v, &v, sizeof v) == 0 ? 0 : kBadArg;
}

// The driver id of a platform id the caller holds, or 0.
uint32_t held(uint32_t platform_id, rtos_module_instance *m) {
  if (!platform_id || (platform_id & 0xFu) >= PLIX_PWM_DEVICES) return 0;
  const uint32_t n = (platform_id >> 4) & 0xFFu;
  zelt_pimutex_guard l(g.lock.get());
  if (n >= PWM_MAX_INSTANCES || g.owner[n].id != platform_id || g.owner[n].module != m) return 0;
  return platform_id & ~0xFu;
}

int32_t plix_pwm_get_id(rtos_module_instance *m, uintptr_t device, uintptr_t instance, uintptr_t out) {
  if (device >= PLIX_PWM_DEVICES || instance >= PWM_MAX_INSTANCES || !out) return kBadArg;
  DalDeviceHandle *h = plix_pwm_get_handle((uint32_t)device);
  if (!h) return kFail;
  uint32_t id = 0;
  if (DalPWM_GetPWMId(h, (uint32_t)instance, &id) != 0) return kFail;
  const uint32_t platform_id = id | (uint32_t)device;
  if (copy_out(m, out, platform_id) != 0) {
    DalPWM_ReleaseId(h, id);
    return kBadArg;
  }
  zelt_pimutex_guard l(g.lock.get());
  g.owner[instance] = Owner{platform_id, m};
  return 0;
}

int32_t plix_pwm_release_id(uint32_t platform_id) {
  const uint32_t n = (platform_id >> 4) & 0xFFu;
  DalDeviceHandle *h = plix_pwm_get_handle(platform_id & 0xFu);
  if (!h || DalPWM_ReleaseId(h, platform_id & ~0xFu) != 0) return kFail;
  zelt_pimutex_guard l(g.lock.get());
  g.owner[n] = Owner{};
  return 0;
}

void release_stopped_module(rtos_module_instance *m) {
  uint32_t ids[PWM_MAX_INSTANCES] = {};
  {
    zelt_pimutex_guard l(g.lock.get());
    for (uint32_t n = 0; n < PWM_MAX_INSTANCES; n++)
      if (g.owner[n].id && g.owner[n].module == m) ids[n] = g.owner[n].id;
  }
  for (uint32_t id : ids)
    if (id) {
      if (DalDeviceHandle *h = plix_pwm_get_handle(id & 0xFu)) DalPWM_Enable(h, id & ~0xFu, 0);
      plix_pwm_release_id(id);
    }
}

// The calls on an id the caller holds (h its device, id the driver's):
// driver failures are -1.
int32_t plix_pwm_enable(DalDeviceHandle *h, uint32_t id, uint32_t enable) {
  return DalPWM_Enable(h, id, enable) == 0 ? 0 : kFail;
}
int32_t plix_pwm_set_frequency(DalDeviceHandle *h, uint32_t id, uint32_t hz) {
  return DalPWM_SetFrequency(h, id, hz) == 0 ? 0 : kFail;
}
int32_t plix_pwm_set_duty_cycle(DalDeviceHandle *h, uint32_t id, uint32_t percent) {
  return DalPWM_SetDutyCycle(h, id, percent) == 0 ? 0 : kFail;
}
// The input frequency into the caller's 4-byte area at out.
int32_t plix_pwm_get_clock_frequency(DalDeviceHandle *h, uint32_t id, rtos_module_instance *m, uintptr_t out) {
  uint32_t hz = 0;
  if (!out) return kBadArg;
  if (DalPWM_GetClockFrequency(h, id, &hz) != 0) return kFail;
  return copy_out(m, out, hz);
}

int32_t handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t, uintptr_t, uintptr_t,
                uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  {
    zelt_pimutex_guard l(g.lock.get());
    if (!g.ready) return kFail;
  }
  rtos_module_instance *m = caller();
  if (request == PLIX_PWM_GET_ID) return plix_pwm_get_id(m, p0, p1, a0);
  if (request < PLIX_PWM_RELEASE_ID || request > PLIX_PWM_GET_CLOCK_FREQUENCY) return kFail;
  const uint32_t id = held((uint32_t)p0, m);
  if (!id) return kBadArg;
  DalDeviceHandle *h = plix_pwm_get_handle((uint32_t)p0 & 0xFu);
  if (!h) return kBadArg;
  switch (request) {
    case PLIX_PWM_RELEASE_ID: return plix_pwm_release_id((uint32_t)p0);
    case PLIX_PWM_ENABLE: return plix_pwm_enable(h, id, (uint32_t)(p1 & 0xFFu));
    case PLIX_PWM_SET_FREQUENCY: return plix_pwm_set_frequency(h, id, (uint32_t)p1);
    case PLIX_PWM_SET_DUTY_CYCLE: return plix_pwm_set_duty_cycle(h, id, (uint32_t)p1);
    default: return plix_pwm_get_clock_frequency(h, id, m, p1);
  }
}

}  // namespace

extern "C" void plix_pwm(void) {
  {
    zelt_pimutex_guard l(g.lock.get());
    g.ready = true;
    for (DalDeviceHandle *&h : g.handle) h = nullptr;  // attached again on first use
  }
  static const bool hooked = zelt_module_stopped_hook_add(release_stopped_module) == 0;
  (void)hooked;
  plix_family_register(PLIX_CLOCK_FIRST, handler);
}
