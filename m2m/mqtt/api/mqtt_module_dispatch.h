// The router modules of the MQTT and MQTT-SN clients (30 and 33) as one
// shape: a table of requests on the request-table walk every router module
// shares (ymra_rm_svc.h), with the requests whose logic is one in both
// served here (open, close, the connection to the peer's host, disconnect,
// ping, status, receive area, the shared options of conf) and what
// differs between the clients as data (Client). Each handle is a binding
// (mqtt_module_binding.h) in the router's registry owned by the calling
// module, so another module's handle finds nothing.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "mqtt_module_binding.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"

namespace mqttapi {

using Binding = ModuleBinding;
using Copy = ymra_rm_svc::CallerText;
using Row = ymra_rm_svc::Request<Binding>;

// One client's calls and what its router module does differently.
template <class H, class EventCb, class Conf>
struct Client {
  using Handle = H;
  uint32_t module;
  ymra_rm_svc::Handles &handles;
  int32_t (*init)(H *, EventCb, void *);
  EventCb on_event;
  void (*opened)(H, Binding *);  // what follows a successful init
  int32_t (*deinit)(H);
  int32_t (*status)(H, uint8_t *);
  int32_t (*disconnect)(H);
  int32_t (*ping)(H);
  Conf conf;
  uint8_t disconnected;  // the status of a client without a connection
  // Close refused (-1) while connected; a stopping module's instance
  // disconnected before it goes; the router's code when it cannot go.
  bool close_needs_disconnected, disconnect_at_stop;
  int32_t release_failed;
  uint32_t text_max;  // the longest text of a request
  // The options conf treats alike in both: the PDP context id set, and
  // the readings of time-out, keep-alive, clean session and context id.
  uint32_t set_cid, get_timeout, get_keepalive, get_clean, get_cid;
};

template <const auto &C>
auto client(const Binding &b) {
  return static_cast<typename std::remove_cvref_t<decltype(C)>::Handle>(b.h);
}

// The binding marked dead and its client deinitialised (disconnected
// first at a module's stop where the client says so); freed when the
// deinit succeeded. The deinit's result.
template <const auto &C>
int32_t destroy(Binding *b, bool stopping) {
  binding_kill(b);
  uint8_t st = 0;
  if (stopping && C.disconnect_at_stop && C.status(client<C>(*b), &st) == 0 && st != C.disconnected)
    C.disconnect(client<C>(*b));
  const int32_t rc = C.deinit(client<C>(*b));
  if (rc == 0) binding_free(b);
  return rc;
}

// Init: a binding and its client for the caller; the result is the
// client's init (-1 when the registry refused the binding).
template <const auto &C>
int32_t open(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Binding *b = binding_new(q, caller);
  if (!b) return YMRA_RM_OK;
  typename std::remove_cvref_t<decltype(C)>::Handle h = nullptr;
  r.result = C.init(&h, C.on_event, b);
  if (r.result != 0) {
    binding_free(b);
    return YMRA_RM_OK;
  }
  b->h = h;
  C.opened(h, b);
  b->side = C.handles.next();
  if (!ymra_rm_svc::bind(caller, C.module, b, b->side, r, 0)) {
    destroy<C>(b, false);
    r.result = -1;
  }
  return YMRA_RM_OK;
}

// Deinit and release: the handle unbound and the instance gone.
template <const auto &C>
void close(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  uint8_t st = 0;
  if (C.close_needs_disconnected && (C.status(client<C>(b), &st) != 0 || st != C.disconnected)) return;
  ymra_rm_unbind_handle(caller, C.module, YMRA_RM_BY_MODULE_SIDE, q.handle);
  r.result = destroy<C>(&b, false);
}

// The connection towards the host the request's text names, at the port
// in its value.
template <const auto &C, auto Open>
void to_host(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (q.value <= 0xFFFF && c.take(caller, q, C.text_max)) r.result = Open(client<C>(b), c.text, (uint16_t)q.value);
}

// A disconnect: a piece waiting for the receive area is dropped meanwhile.
template <const auto &C>
void disconnect(Binding &b, const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t) {
  binding_closing(&b, true);
  r.result = C.disconnect(client<C>(b));
  binding_closing(&b, false);
}

template <const auto &C>
void ping(Binding &b, const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t) {
  r.result = C.ping(client<C>(b));
}

template <const auto &C>
void status(Binding &b, const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t) {
  uint8_t st = 0;
  r.result = C.status(client<C>(b), &st);
  r.value = st;
}

inline void receive(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  r.result = binding_area(&b, q, caller);
}

// A reading of the client's option into the response's value.
template <class T, const auto &C>
int32_t reading(Binding &b, uint32_t option, YMRA_SVC_RSP &r) {
  T out = 0;
  const int32_t rc = C.conf(client<C>(b), 1, option, &out);
  r.value = out;
  return rc;
}

// Conf of the options both treat alike: true with *rc the result, false
// for an option that is the client's own.
template <const auto &C>
bool shared_option(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, int32_t *rc) {
  const uint32_t o = q.value;
  if (o == C.set_cid) {
    int32_t cid = static_cast<int32_t>(q.value2);
    *rc = q.value2 > 0xFF ? -1 : C.conf(client<C>(b), 1, o, &cid);
  } else if (o == C.get_timeout) {
    *rc = reading<uint32_t, C>(b, o, r);
  } else if (o == C.get_keepalive) {
    *rc = reading<uint16_t, C>(b, o, r);
  } else if (o == C.get_clean || o == C.get_cid) {
    *rc = reading<uint8_t, C>(b, o, r);
  } else {
    return false;
  }
  return true;
}

// A stopping module's instance: 11 without one, else the client's code
// when it cannot go.
template <const auto &C>
int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  if (!internal) return YMRA_RM_MISSING_RECORD;
  return destroy<C>(reinterpret_cast<Binding *>(internal), true) == 0 ? 0 : C.release_failed;
}

// The module's table on the shared walk: the result -1 until a request
// answers, init opens.
template <const auto &C, const auto &Rows>
constexpr ymra_rm_svc::Table<Binding> table(uint32_t init_sub) {
  return {C.module, -1, init_sub, open<C>, Rows, release<C>};
}

}  // namespace mqttapi
