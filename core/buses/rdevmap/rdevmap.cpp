// Port map: service registration, the pending change and its steps, the
// start-up opens.
//
// Ownership: the map owns every table here; services own their open and
// close functions and their data word. Changes: one pending change at a
// time. Its reservation (state idle -> reserved) and the start-up
// outstanding count are taken under the RDM lock; once reserved, the change
// belongs to the request that reserved it, and every later step (the
// services' rdm_notify calls) runs under that ownership without the lock,
// until the change is released. Services' open and close functions are
// called without the lock, and may call rdm_notify from inside them.
#include <cstdio>
#include <cstring>

#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "rdm_internal.h"
#include "rtos/rtos.h"
#include "zelt_boot.h"

namespace rdm {

ServiceRecord g_services[RDM_SRVC_MAX];
MapEntry g_map[RDM_DEV_MAX];
DeviceRecord g_devices[RDM_DEV_MAX];
char g_service_names[RDM_SRVC_MAX][kServiceNameMax];
char g_device_names[RDM_DEV_MAX][kDeviceNameMax];
sio_textlog *g_log;
char g_version_line[48];
uint8_t g_portcfg = 0xFF;

bool service_valid(int32_t s) { return s >= 0 && s < RDM_SRVC_MAX; }
bool device_valid(int32_t d) { return d >= 0 && d < RDM_DEV_MAX; }

rdm_service_enum_type service_by_name(const char *name) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= kServiceNameMax)
    return RDM_SRVC_NONE;
  for (int32_t s = 0; s < RDM_SRVC_MAX; ++s)
    if (g_service_names[s][0] != '\0' && std::strcmp(g_service_names[s], name) == 0)
      return static_cast<rdm_service_enum_type>(s);
  return RDM_SRVC_NONE;
}

namespace {

constexpr uint32_t kLogBytes = 5120;
constexpr const char *kLogName = "RDM Log";
constexpr uint32_t kVersionMajor = 145;
constexpr uint32_t kVersionMinor = 4;
constexpr uint32_t kVersionPatch = 2;
constexpr rdm_device_enum_type kIdleDevice = RDM_DEV_MAX;

enum class State : uint8_t {
  kIdle = 0,
  kClosing = 1,
  kOpening = 2,
  kStartupOpens = 3,
  kReserved = 4,
};

struct PendingChange {
  State state;
  rdm_service_enum_type req_srv;
  rdm_device_enum_type req_dev;
  rdm_service_enum_type step_srv;
  rdm_device_enum_type step_dev;
  rdm_assign_port_cb_type cb;
  uint8_t persist;
};

PendingChange g_pending;
uint32_t g_outstanding;
// Devices whose start-up open has been asked and not yet reported. A
// service reports its opens in the order they were asked, so a report
// belongs to the lowest such device of its service: for a service on
// several devices the lowest device mapped to it is not the one reporting.
bool g_startup_asked[RDM_DEV_MAX];
zelt_mutex_t g_lock;
bool g_lock_made;
// The lock is an object of one kernel run and the log lives in the boot's
// heap: the next boot's rdm_init makes both anew, not destroys boot 1's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_lock = zelt_mutex_t{};
  g_lock_made = false;
  g_log = nullptr;
});

void release_pending() {
  g_pending = PendingChange{State::kIdle, RDM_SRVC_NONE, kIdleDevice, RDM_SRVC_NONE,
                            kIdleDevice, nullptr, 0};
}

// A change may be asked only from a running, unlocked kernel thread: its
// steps block on services' tasks.
bool scheduler_usable() {
  return rtos_kernel_running() && rtos_system_state() == 0 &&
         rtos_thread_identify() != nullptr && !zelt_irq_masked();
}

bool is_single_port(rdm_service_enum_type s) {
  return g_services[s].kind != Kind::kMultiPort;
}

const char *srv_name(int32_t s) { return service_valid(s) ? g_service_names[s] : "NONE"; }
const char *dev_name(int32_t d) { return device_valid(d) ? g_device_names[d] : "NONE"; }

void call_back(rdm_assign_port_cb_type cb, int32_t status, rdm_service_enum_type s,
               rdm_device_enum_type d) {
  if (cb != nullptr) cb(status, s, d);
}

void finish(int32_t status) {
  const rdm_assign_port_cb_type cb = g_pending.cb;
  const rdm_service_enum_type s = g_pending.req_srv;
  const rdm_device_enum_type d = g_pending.req_dev;
  release_pending();
  call_back(cb, status, s, d);
}

// Sets the running step and asks the service; false when it could not be
// started. The step is recorded first: the service may notify from inside.
bool start_step(State st, rdm_service_enum_type s, rdm_device_enum_type d) {
  g_pending.state = st;
  g_pending.step_srv = s;
  g_pending.step_dev = d;
  return rdm_send_service_cmd(s, st == State::kClosing ? RDM_CLOSE_PORT : RDM_OPEN_PORT, d) != 0;
}

// Moves S onto D once D is free or holds S: the tail shared by a request
// and by the step after a close. Returns the request's result (1 started
// or done, 0 refused); the callback has been called when it ended here.
uint32_t move_onto(rdm_service_enum_type s, rdm_device_enum_type d) {
  const rdm_service_enum_type c = g_map[d].mapped;
  if (c == s) {
    finish(RDM_DONE_S);
    return 1;
  }
  const bool started = service_valid(c) ? start_step(State::kClosing, c, d)
                                        : start_step(State::kOpening, s, d);
  if (!started) {
    finish(RDM_NOT_ALLOWED_S);
    return 0;
  }
  return 1;
}

}  // namespace
}  // namespace rdm

using namespace rdm;

extern "C" {

void rdm_init(void) {
  fill_names();
  fill_devices();
  if (g_lock_made) zelt_pimutex_destroy(&g_lock);
  if (zelt_pimutex_init(&g_lock) != ZELT_EOK) ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
  g_lock_made = true;
  g_log = sio_textlog_create(kLogName, kLogBytes);
  for (uint32_t s = 0; s < RDM_SRVC_MAX; ++s) {
    g_services[s] = ServiceRecord{};
  }
  set_default_compat();
  set_default_map();
  std::snprintf(g_version_line, sizeof g_version_line, "#Format Version:%d.%d.%d\n",
                static_cast<int>(kVersionMajor), static_cast<int>(kVersionMinor),
                static_cast<int>(kVersionPatch));
  g_portcfg = 0xFF;
  g_outstanding = 0;
  for (bool &a : g_startup_asked) a = false;
  release_pending();
  g_pending.state = State::kStartupOpens;
}

void rdm_register_device(const rdm_device_info_type *dev) {
  if (dev == nullptr || dev->device_id >= RDM_DEV_MAX)
    ERR_FATAL_AT(kErrFile, __LINE__, dev != nullptr ? dev->device_id : 0, 0, 0);
  DeviceRecord &r = g_devices[dev->device_id];
  std::snprintf(r.display_name, sizeof r.display_name, "%s",
                dev->display_name != nullptr ? dev->display_name : "UNKNOWN_DEV");
  r.available = dev->available;
  r.port_id = dev->available ? dev->sio_port_id : 0;
}

void rdm_set_srv_compat(rdm_service_enum_type service, rdm_device_enum_type device) {
  if (!service_valid(service) || device >= RDM_DEV_MAX)
    ERR_FATAL_AT(kErrFile, __LINE__, service, device, 0);
  g_services[service].compat[device / 8] |= static_cast<uint8_t>(1u << (device % 8));
}

uint32_t rdm_is_srv_dev_compat(rdm_service_enum_type service, rdm_device_enum_type device) {
  if (!service_valid(service) || device >= RDM_DEV_MAX) return 0;
  if (!g_devices[device].available) return 0;
  return (g_services[service].compat[device / 8] >> (device % 8)) & 1u;
}

void rdm_register_open_func(rdm_service_enum_type service, rdm_open_func_type open_fn) {
  if (!service_valid(service) || open_fn == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: bad open registration for service %d",
                service);
    return;
  }
  g_services[service].kind = Kind::kSinglePort;
  g_services[service].open1 = open_fn;
}

void rdm_register_close_func(rdm_service_enum_type service, rdm_close_func_type close_fn) {
  if (!service_valid(service) || close_fn == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: bad close registration for service %d",
                service);
    return;
  }
  g_services[service].kind = Kind::kSinglePort;
  g_services[service].close1 = close_fn;
}

uint32_t rdm_register_open_close_funcs(rdm_service_enum_type service,
                                       rdm_open_data_func_type open_fn,
                                       rdm_close_data_func_type close_fn, void *data) {
  if (!service_valid(service) || open_fn == nullptr || close_fn == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: bad registration for service %d",
                service);
    return 0;
  }
  ServiceRecord &r = g_services[service];
  r.kind = Kind::kMultiPort;
  r.open2 = open_fn;
  r.close2 = close_fn;
  r.data = data;
  return 1;
}

uint32_t rdm_send_service_cmd(rdm_service_enum_type service, uint32_t cmd,
                              rdm_device_enum_type device) {
  if (!service_valid(service) || device >= RDM_DEV_MAX) return 0;
  sio_textlog_printf(g_log, "rdm_send_service_cmd(SRV=%s, CMD=%d, DEV=%s)", srv_name(service),
                     static_cast<int>(cmd), dev_name(device));
  const ServiceRecord &r = g_services[service];
  const uint16_t port = g_devices[device].port_id;
  if (r.kind == Kind::kSinglePort) {
    if (cmd == RDM_OPEN_PORT && r.open1 != nullptr) {
      r.open1(port);
      return 1;
    }
    if (cmd == RDM_CLOSE_PORT && r.close1 != nullptr) {
      r.close1();
      return 1;
    }
  } else if (r.kind == Kind::kMultiPort) {
    if (cmd == RDM_OPEN_PORT) {
      r.open2(port, r.data);
      return 1;
    }
    if (cmd == RDM_CLOSE_PORT) {
      r.close2(port, r.data);
      return 1;
    }
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: service %d cannot take command %u",
              service, cmd);
  return 0;
}

uint32_t rdm_assign_port(rdm_service_enum_type s, rdm_device_enum_type d,
                         rdm_assign_port_cb_type cb) {
  if (!scheduler_usable()) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: assign refused, scheduler not usable");
    call_back(cb, RDM_RESTRICTED_S, s, d);
    return 0;
  }
  if (!service_valid(s) || d >= RDM_DEV_MAX) {
    call_back(cb, RDM_NOT_ALLOWED_S, s, d);
    return 0;
  }
  sio_textlog_printf(g_log, "rdm_assign_port(SRVC=%s, DEV=%s, CB=%x)", srv_name(s), dev_name(d),
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cb)));
  if (!rdm_is_srv_dev_compat(s, d)) {
    call_back(cb, RDM_NOT_ALLOWED_S, s, d);
    return 0;
  }
  {
    zelt_pimutex_guard g(&g_lock);
    if (g_pending.state != State::kIdle) {
      call_back(cb, RDM_DEVMAP_BUSY_S, s, d);
      return 0;
    }
    g_pending.state = State::kReserved;
  }
  g_pending.req_srv = s;
  g_pending.req_dev = d;
  g_pending.cb = cb;
  g_pending.persist = 1;
  const rdm_device_enum_type old = rdm_get_device(s);
  if (d != RDM_NULL_DEV) {
    if (old != RDM_NULL_DEV && old != d && is_single_port(s)) {
      if (!start_step(State::kClosing, s, old)) {
        finish(RDM_NOT_ALLOWED_S);
        return 0;
      }
      return 1;
    }
    return move_onto(s, d);
  }
  if (old != RDM_NULL_DEV) {
    if (!start_step(State::kClosing, s, old)) {
      finish(RDM_NOT_ALLOWED_S);
      return 0;
    }
    return 1;
  }
  finish(RDM_DONE_S);
  return 1;
}

void rdm_notify(rdm_service_enum_type s, int32_t status) {
  sio_textlog_printf(g_log, "rdm_notify(SRVC=%s, STATUS=%d)", srv_name(s),
                     static_cast<int>(status));
  const State st = g_pending.state;
  const bool step_match =
      (st == State::kClosing || st == State::kOpening) && g_pending.step_srv == s;
  if (st != State::kStartupOpens && !step_match)
    ERR_FATAL_AT(kErrFile, __LINE__, s, static_cast<uint32_t>(st), g_pending.step_srv);
  if (!scheduler_usable())
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "rdm: notify with the scheduler not usable");

  if (st == State::kClosing) {
    if (status != RDM_DONE_S) {
      finish(status);
      return;
    }
    MapEntry &e = g_map[g_pending.step_dev];
    e.mapped = RDM_SRVC_NONE;
    e.persist = g_pending.persist;
    if (e.persist) rdm_write_config();
    if (g_pending.req_dev == RDM_NULL_DEV) {
      finish(RDM_DONE_S);
      return;
    }
    move_onto(g_pending.req_srv, g_pending.req_dev);
    return;
  }
  if (st == State::kOpening) {
    if (status == RDM_DONE_S) {
      const rdm_device_enum_type d = g_pending.step_dev;
      if (d < 1 || d >= RDM_DEV_MAX) ERR_FATAL_AT(kErrFile, __LINE__, d, s, 0);
      g_map[d].mapped = g_pending.step_srv;
      g_map[d].persist = g_pending.persist;
      if (g_map[d].persist) rdm_write_config();
    }
    finish(status);
    return;
  }

  // Start-up opens.
  rdm_device_enum_type d = RDM_NULL_DEV;
  {
    zelt_pimutex_guard g(&g_lock);
    for (uint32_t k = 1; k < RDM_DEV_MAX && d == RDM_NULL_DEV; ++k)
      if (g_startup_asked[k] && g_map[k].mapped == s) {
        g_startup_asked[k] = false;
        d = static_cast<rdm_device_enum_type>(k);
      }
  }
  if (status != RDM_DONE_S) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: service %d failed to open on device %u",
                s, d);
    if (d != RDM_NULL_DEV) g_map[d].mapped = RDM_SRVC_NONE;
  }
  bool done = false;
  {
    zelt_pimutex_guard g(&g_lock);
    if (g_outstanding == 0) {
      // A report with no start-up open outstanding (the opens have not been
      // sent yet): nothing to count down.
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: unexpected start-up report from %d", s);
      return;
    }
    done = --g_outstanding == 0;
  }
  if (done) {
    rdm_write_config();
    release_pending();
  }
}

rdm_device_enum_type rdm_get_device(rdm_service_enum_type service) {
  if (!service_valid(service)) return RDM_NULL_DEV;
  for (uint32_t d = 1; d < RDM_DEV_MAX; ++d)
    if (g_map[d].mapped == service) return static_cast<rdm_device_enum_type>(d);
  return RDM_NULL_DEV;
}

rdm_service_enum_type rdm_get_service(rdm_device_enum_type device) {
  if (device < 1 || device >= RDM_DEV_MAX) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: invalid device %u", device);
    return RDM_SRVC_NONE;
  }
  return g_map[device].mapped;
}

rdm_service_enum_type rdm_get_default_service(rdm_device_enum_type device) {
  if (device < 1 || device >= RDM_DEV_MAX) return RDM_SRVC_NONE;
  return g_map[device].dflt;
}

uint16_t rdm_get_port_id(rdm_device_enum_type device) {
  return device < RDM_DEV_MAX ? g_devices[device].port_id : 0;
}

const char *rdm_get_service_name(rdm_service_enum_type service) {
  return service_valid(service) ? g_service_names[service] : "";
}

const char *rdm_get_device_name(rdm_device_enum_type device) {
  return device < RDM_DEV_MAX ? g_device_names[device] : "";
}

uint32_t rdm_get_portcfg(uint8_t *value) {
  if (value != nullptr) *value = g_portcfg;
  return g_portcfg != 0xFF;
}

uint8_t rdm_portcfg(uint32_t set, uint8_t value) {
  if (set) g_portcfg = value;
  return g_portcfg;
}

void rdm_opens(void) {
  if (g_pending.state != State::kStartupOpens) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rdm: start-up opens already run");
    return;
  }
  // The data channels to the modem always carry the data service.
  for (uint32_t d = RDM_SMD_DS_DEV; d <= RDM_SMD_DATA11_DEV; ++d) g_map[d].mapped = RDM_DATA_SRVC;
  g_map[RDM_MUX_PHYSICAL_DEV].mapped = RDM_DATA_MUX_SRVC;
  g_map[RDM_USB_MMC_DEV].mapped = RDM_SRVC_NONE;

  for (uint32_t d = 1; d < RDM_DEV_MAX; ++d) {
    const int8_t m = g_map[d].mapped;
    const bool drop = !g_devices[d].available ||
                      (m != RDM_SRVC_NONE &&
                       (!service_valid(m) ||
                        !rdm_is_srv_dev_compat(m, static_cast<rdm_device_enum_type>(d)) ||
                        m == RDM_ZIRK_SRVC || m == RDM_ZIRK_EXTENDED_SRVC));
    if (drop) g_map[d].mapped = RDM_SRVC_NONE;
  }

  uint32_t count = 0;
  for (uint32_t d = 1; d < RDM_DEV_MAX; ++d) {
    const int8_t m = g_map[d].mapped;
    if (service_valid(m) && g_services[m].kind != Kind::kNone) ++count;
  }
  if (count == 0) {
    zelt_pimutex_guard g(&g_lock);
    release_pending();
    return;
  }
  {
    zelt_pimutex_guard g(&g_lock);
    g_outstanding = count;
  }
  for (uint32_t d = 1; d < RDM_DEV_MAX; ++d) {
    const int8_t m = g_map[d].mapped;
    if (!service_valid(m) || g_services[m].kind == Kind::kNone) continue;
    {
      zelt_pimutex_guard g(&g_lock);
      g_startup_asked[d] = true;
    }
    if (rdm_send_service_cmd(m, RDM_OPEN_PORT, static_cast<rdm_device_enum_type>(d)) == 0) {
      {
        zelt_pimutex_guard g(&g_lock);
        g_startup_asked[d] = false;
      }
      // The open could not be asked (a single-port service without its open
      // function): count it as a failed open so the start-up pass ends.
      g_map[d].mapped = RDM_SRVC_NONE;
      bool done = false;
      {
        zelt_pimutex_guard g(&g_lock);
        done = --g_outstanding == 0;
      }
      if (done) {
        rdm_write_config();
        release_pending();
      }
    }
  }
}

uint32_t rdm_startup_opens_running(void) {
  if (!g_lock_made) return g_pending.state == State::kStartupOpens;
  zelt_pimutex_guard g(&g_lock);
  return g_pending.state == State::kStartupOpens;
}

uint32_t rdm_log_read(char *buf, uint32_t size) { return sio_textlog_read(g_log, buf, size); }

}  // extern "C"
