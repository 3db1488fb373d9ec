// Router module 26: the maker's GPIO pins for application modules
// (ymra_svc_api.h). Each open pin is a binding in the router's registry
// owned by the calling module: another module's handle is refused, and the
// teardown of a stopping module closes what it left open. The path is
// copied in from the module's memory; a callback handler must lie in its
// code and is called through the module's callback thread, never from the
// firmware's "gpioCbTask" directly.
#include "ymra_gpio.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_svc_api.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_SVC_GPIO_MODULE_ID;
constexpr size_t kPathMax = 15;  // "/dev/GPIO10" and room to refuse longer ones
ymra_rm_svc::Handles g_handles{0x47500001};  // "GP" and a count

static_assert(YMRA_SVC_GPIO_MODE_CALLBACK == YMRA_GPIO_MODE_CALLBACK &&
                  YMRA_SVC_GPIO_MODE_COUNTER == YMRA_GPIO_MODE_COUNTER &&
                  YMRA_SVC_GPIO_MODE_FAST_COUNTER == YMRA_GPIO_MODE_FAST_COUNTER,
              "the application's modes are the API's");

// One binding per module pin (the API opens a pin once at a time). The
// bindings are never freed: a callback that "gpioCbTask" took just before
// a close finds its binding dead under the slot lock and is dropped, never
// delivered to a module that no longer holds the pin.
struct Binding {
  YMRA_GPIO_HANDLE gpio;
  uintptr_t side;
  uintptr_t handler;  // in the application's code, or 0
  rtos_module_instance *app;
  uint32_t pin;
  bool live;
};

zelt_mutex_t g_slots_lock;  // guards the bindings' fields
bool g_slots_lock_made;
Binding g_slots[YMRA_GPIO_PINS];

// On "gpioCbTask": the edge goes to the application's callback thread.
void on_edge(YMRA_GPIO_HANDLE, void *arg) {
  auto *b = static_cast<Binding *>(arg);
  ymra_rm_event ev{};
  {
    zelt_pimutex_guard g(&g_slots_lock);
    if (!b || !b->live || !b->handler) return;
    ev.words[0] = b->side;
    ev.words[1] = YMRA_SVC_GPIO_EVENT_EDGE;
    ev.words[2] = b->pin;
    ev.handler = b->handler;
    ev.instance = b->app;
  }
  ymra_deliver_callback(&ev);
}

// Closes the pin, then retires its binding.
int destroy(Binding *b) {
  const int rc = ymra_gpio_close(b->gpio);
  zelt_pimutex_guard g(&g_slots_lock);
  b->live = false;
  b->handler = 0;
  return rc;
}

int32_t open_pin(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  char path[kPathMax + 1] = {};
  if (!q.buffer || q.length == 0 || q.length > kPathMax ||
      ymra_rm_copy_from_caller(caller, path, q.buffer, q.length) != 0)
    return YMRA_RM_OK;
  const YMRA_GPIO_HANDLE gpio = ymra_gpio_open(path, 0);
  uint32_t pin = 0;
  if (gpio == -1) return YMRA_RM_OK;
  if (ymra_gpio_ioctl(gpio, YMRA_GPIO_IOCTL_GET_PIN, reinterpret_cast<uintptr_t>(&pin)) != 0 || pin < 1 ||
      pin > YMRA_GPIO_PINS) {
    (void)ymra_gpio_close(gpio);
    return YMRA_RM_OK;
  }
  Binding *b = &g_slots[pin - 1];
  {
    zelt_pimutex_guard g(&g_slots_lock);
    *b = Binding{gpio, g_handles.next(), 0, ymra_rm_caller_instance(caller), pin, true};
  }
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r, 0)) destroy(b);
  return YMRA_RM_OK;
}

// Disarms, then arms in the mode asked (the API changes what its handler
// reads only while the pin is disarmed).
int set_mode(Binding &b, uint32_t mode, uintptr_t handler, uint32_t caller) {
  if (ymra_gpio_ioctl(b.gpio, YMRA_GPIO_IOCTL_DISARM, 0) != 0) return -1;
  if (mode == YMRA_SVC_GPIO_OFF) return 0;
  if (mode > YMRA_SVC_GPIO_MODE_FAST_COUNTER) return -1;
  if (mode == YMRA_SVC_GPIO_MODE_CALLBACK && (!handler || !ymra_rm_caller_code(caller, handler))) return -1;
  {
    zelt_pimutex_guard g(&g_slots_lock);
    b.handler = mode == YMRA_SVC_GPIO_MODE_CALLBACK ? handler : 0;
  }
  const uint32_t requests[] = {YMRA_GPIO_IOCTL_SET_DIR, YMRA_GPIO_IOCTL_SET_INTR_TYPE, YMRA_GPIO_IOCTL_SET_INTR_CB,
                               YMRA_GPIO_IOCTL_SET_INTR_ARG};
  const uintptr_t values[] = {0, mode, reinterpret_cast<uintptr_t>(on_edge), reinterpret_cast<uintptr_t>(&b)};
  if (ymra_gpio_multi_ioctl(b.gpio, 4, requests, values) != 0) return -1;
  return ymra_gpio_ioctl(b.gpio, YMRA_GPIO_IOCTL_ARM, 0);
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) return open_pin(*q, *r, caller);
  if (sub > YMRA_SVC_GPIO_COUNTER) return YMRA_RM_UNKNOWN_SUB;
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  switch (sub) {
    case YMRA_SVC_CLOSE:
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = destroy(b);
      break;
    case YMRA_SVC_GPIO_READ: {
      uint32_t level = 0;
      r->result = ymra_gpio_ioctl(b->gpio, YMRA_GPIO_IOCTL_SET_DIR, 0) == 0 ? ymra_gpio_read(b->gpio, &level) : -1;
      r->value = level;
      break;
    }
    case YMRA_SVC_GPIO_WRITE:
      r->result = ymra_gpio_ioctl(b->gpio, YMRA_GPIO_IOCTL_SET_DIR, 1) == 0 ? ymra_gpio_write(b->gpio, q->value) : -1;
      break;
    case YMRA_SVC_GPIO_MODE: r->result = set_mode(*b, q->value, reinterpret_cast<uintptr_t>(q->buffer), caller); break;
    case YMRA_SVC_GPIO_TRIGGER: r->result = ymra_gpio_ioctl(b->gpio, YMRA_GPIO_IOCTL_SET_TRIGGER, q->value); break;
    case YMRA_SVC_GPIO_COUNTER: {
      uint32_t n = 0;
      r->result = ymra_gpio_ioctl(b->gpio, YMRA_GPIO_IOCTL_GET_COUNTER, reinterpret_cast<uintptr_t>(&n));
      if (r->result == 0 && q->value2 == 1) r->result = ymra_gpio_ioctl(b->gpio, YMRA_GPIO_IOCTL_SET_COUNTER, 0);
      r->value = n;
      break;
    }
    default: break;
  }
  return YMRA_RM_OK;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  return destroy(reinterpret_cast<Binding *>(internal)) == 0 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" int32_t ymra_gpio_api_register(void) {
  if (!g_slots_lock_made) {
    if (zelt_pimutex_init(&g_slots_lock) != 0) return -1;
    g_slots_lock_made = true;
  }
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
