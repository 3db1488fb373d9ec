// A test double of the USB controller driver and a vendor function for the
// device core: the double registers as the controller driver, records every
// call the core makes, and lets its user deliver setup packets and complete
// requests as the controller would. The composition is one vendor function
// with a bulk IN and a bulk OUT pipe and a class handler of its own. No test
// framework here: the core's tests (core_harness.h) and its fuzz target
// share it.
#ifndef CORE_DOUBLE_H
#define CORE_DOUBLE_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "hsusb_shared.h"

namespace usbtest {

constexpr uint32_t kPoolBytes = 73936;
constexpr uint16_t kVendor = 0x1234;
constexpr uint16_t kProduct = 0x110A;

// What the double saw.
struct Dcd {
  void *core = nullptr;
  std::vector<uint8_t> config_states;  // set_config_state values
  std::vector<request_t *> ep0;        // EP0 requests handed over
  std::vector<std::pair<fd_pipe_desc *, request_t *>> io;  // other pipes
  int enables = 0;
  int aborts = 0;
  int wakes = 0;
  std::vector<uint8_t> func_wakes;  // interfaces of the function wake requests
  int enabled_eps = 0;
  uint8_t next_ep = 1;
  uint16_t address = 0;
  int stalls = 0;
};
inline Dcd g_dcd;

// What the function saw.
struct Fn {
  int enables = 0;
  int disables = 0;
  std::vector<usb_ctrlrequest> class_requests;
  std::function<int(const usb_ctrlrequest &)> on_class;
};
inline Fn g_fn;

inline fd_pipe_desc g_pipes[2];
inline fd_alt_desc g_alt{2, g_pipes, nullptr, 0};
inline fd_iface_desc g_iface;
inline fd_desc g_desc;

inline int fn_class(void *, const usb_ctrlrequest *s) {
  g_fn.class_requests.push_back(*s);
  return g_fn.on_class ? g_fn.on_class(*s) : HSU_ENOTSUP;
}

inline const fd_ops kFnOps = {
    [](void *) -> fd_desc * { return &g_desc; },
    [](void *) {
      g_fn.enables++;
      return 0;
    },
    [](void *) { g_fn.disables++; },
    nullptr,
    nullptr,
    nullptr,
};

inline int fn_init(core_t *core) {
  g_pipes[0] = {};
  g_pipes[0].max_pkt_size_high = 512;
  g_pipes[0].max_pkt_size_full = 64;
  g_pipes[0].type = PIPE_BULK;
  g_pipes[1] = g_pipes[0];
  g_pipes[1].flags = PIPE_DIR_OUT;
  g_iface = {};
  g_iface.handler = fn_class;
  g_iface.alt_ifs = &g_alt;
  g_iface.alt_if_num = 1;
  g_iface.number = 0xFF;
  g_iface.if_class = 0xFF;
  g_iface.if_subclass = 0xFF;
  g_iface.if_protocol = 0x30;
  g_desc = {SPEED_HIGH, 0, 1, &g_iface, nullptr};
  return core_register_fd(core, &kFnOps, &g_fn);
}

inline dcd_ops_t make_ops() {
  dcd_ops_t o{};
  o.enable = [](jdevice_t, uint32_t) {
    g_dcd.enables++;
    return 0;
  };
  o.disable = [](jdevice_t) {};
  o.function_wakeup_request = [](jdevice_t, uint8_t iface) {
    g_dcd.func_wakes.push_back(iface);
    return 0;
  };
  o.wake_the_host = [](jdevice_t) {
    g_dcd.wakes++;
    return 0;
  };
  o.enable_ep = [](jdevice_t, fd_pipe_desc *p) {
    p->status = PIPE_ENABLED;
    g_dcd.enabled_eps++;
    return 0;
  };
  o.disable_ep = [](jdevice_t, fd_pipe_desc *p) {
    p->status = 0;
    g_dcd.enabled_eps--;
    return 0;
  };
  o.abort_ep = [](jdevice_t, fd_pipe_desc *p) {
    g_dcd.aborts++;
    if (p != nullptr) {
      for (request_t *r = p->req_queue; r != nullptr;) {
        request_t *next = r->next_in_queue;
        r->status = REQUEST_CANCELLED;
        r->next_in_queue = nullptr;
        r = next;
      }
      p->req_queue = nullptr;
      p->req_tail = &p->req_queue;
    }
    return 0;
  };
  o.stall_ep = [](jdevice_t, fd_pipe_desc *, int) {
    g_dcd.stalls++;
    return 0;
  };
  o.send_io_request = [](jdevice_t, fd_pipe_desc *p, request_t *r) {
    if (p == nullptr) {
      g_dcd.ep0.push_back(r);
    } else {
      g_dcd.io.emplace_back(p, r);
    }
    return 0;
  };
  o.alloc_pipe = [](jdevice_t, fd_pipe_desc *p, uint8_t, uint8_t, uint8_t) {
    p->address = g_dcd.next_ep++;
    return 0;
  };
  o.free_pipe = [](jdevice_t, fd_pipe_desc *) { return 0; };
  o.get_pipe_status = [](jdevice_t, uint16_t *st, uint8_t) {
    *st = 0;
    return 0;
  };
  o.set_address_state = [](jdevice_t, uint16_t a, int) {
    g_dcd.address = a;
    return 0;
  };
  o.handle_feature = [](jdevice_t, uint16_t, uint16_t, int) { return 0; };
  o.set_config_state = [](jdevice_t, uint8_t v) {
    g_dcd.config_states.push_back(v);
    return 0;
  };
  o.get_ep0_max_packet = [](jdevice_t) -> uint32_t { return 64; };
  o.allow_enumeration = [](jdevice_t) { return 0; };
  o.disallow_enumeration = [](jdevice_t) {};
  o.set_core_callbacks = [](jdevice_t, const core_callbacks_t *) {};
  return o;
}
inline const dcd_ops_t kOps = make_ops();

inline const driver_methods_t kDriver = {
    nullptr,
    [](jdevice_t dev) { return core_register_dcd(dev, &kOps, &g_dcd.core); },
    [](jdevice_t) {
      core_unregister_dcd(g_dcd.core);
      return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

inline int register_double() {
  return jdriver_register(JDRIVER_CONTROLLER, &kDriver, "test_dcd", HSU_CONTROLLER_TYPE_SNPS, 16);
}

inline fd_instance_t g_instances[1] = {{FD_VENDOR, 1, fn_init}};
inline config_param_t g_config = {1, g_instances, nullptr, CONFIG_REMOTE_WAKEUP, 250};
inline device_info_t g_info = {nullptr, 0, kVendor, kProduct, 0x0100, 0, 0, 0,
                               "Zandor", "Ostrel", "0a1b2c3d", 0x0200, "cfg"};
inline device_params_t g_params;
inline const jdriver_register_fn kRegistrations[] = {register_double, nullptr};
inline jcontroller_entry_t g_controllers[1];
inline jstart_options_t g_opts;

// Starts the stack as the configuration selector does, with the given
// controller-driver registrations, on a new memory pool of kPoolBytes (or
// on the one given, uncached, at phys): 0, or -1 when the pool or the
// start failed. Returns holding the stack lock.
inline int start_on(const jdriver_register_fn *registrations, std::function<void(device_params_t &)> tweak = {},
                    std::function<void(jstart_options_t &)> tweak_opts = {}, void *pool = nullptr,
                    uint32_t phys = 0) {
  g_fn = Fn{};
  void *v = pool;
  uint32_t p = phys;
  if (!v && !usb_alloc_memory(kPoolBytes, &v, &p)) return -1;
  g_params = {};
  g_params.kind = 1;
  g_params.dev_info = &g_info;
  g_params.num_of_configs = 1;
  g_params.config_param = &g_config;
  if (tweak) tweak(g_params);
  g_controllers[0] = {0, 2, &g_params};
  g_opts = {};
  g_opts.mem = {reinterpret_cast<uintptr_t>(v), p, kPoolBytes, 0, 0, 0};
  g_opts.num_controllers = 1;
  g_opts.controllers = g_controllers;
  g_opts.driver_registrations = registrations;
  g_opts.core0_kind = 0;
  if (tweak_opts) tweak_opts(g_opts);
  return jstart_stack(&g_opts) == 0 ? 0 : -1;
}

// The answer of one control transfer as the host sees it.
struct Answer {
  int rc = 0;              // non-zero: the controller stalls EP0
  bool stage = false;      // a data or status stage was handed to the controller
  bool in = false;         // it is IN (data to the host, or a zero-length status)
  std::vector<uint8_t> data;
  bool short_flag = false;
};

// Delivers a setup packet and completes the stage it produced at once, as
// a host that reads everything offered. OUT data, when given, fills an OUT
// data stage.
inline Answer control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                      const std::vector<uint8_t> &out = {}, uint8_t speed = SPEED_HIGH) {
  const uint8_t setup[8] = {type, req, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  const size_t before = g_dcd.ep0.size();
  Answer a;
  a.rc = core_handle_ep0(g_dcd.core, setup, speed);
  // An OUT data stage completes with the host's bytes; its completion may
  // post the status stage, which completes in turn.
  for (size_t i = before; i < g_dcd.ep0.size(); i++) {
    request_t *r = g_dcd.ep0[i];
    const bool is_in = !(r->flags & REQUEST_OUT);
    if (is_in) {
      a.stage = true;
      a.in = true;
      a.data.assign(static_cast<uint8_t *>(r->buffer), static_cast<uint8_t *>(r->buffer) + r->transfer_size);
      a.short_flag = (r->flags & REQUEST_SHORT) != 0;
      r->bytes_transferred = r->transfer_size;
    } else {
      const size_t n = std::min<size_t>(out.size(), r->transfer_size);
      if (n) std::memcpy(r->buffer, out.data(), n);
      r->bytes_transferred = static_cast<uint32_t>(n);
      if (!a.stage) a.stage = true;
    }
    r->status = REQUEST_COMPLETED;
    if (r->complete) r->complete(r);
  }
  return a;
}

inline uint16_t le16(const std::vector<uint8_t> &d, size_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

}  // namespace usbtest

#endif
