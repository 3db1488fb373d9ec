// What the router modules of the MQTT and MQTT-SN clients (30 and 33) keep
// per instance an application module holds: the module's handler and
// word, its receive area, and the delivery of events and received pieces
// through the module's callback thread (mqtt_module_binding.cpp). A piece
// waits for the module to name its area again on the binding's signal.
//
// Ownership: a binding is allocated by the module's init and freed with
// its instance at deinit or at the module's stop. A late event of a dead
// binding is dropped.
#pragma once

#include <stdint.h>

#include "ymra_rm.h"
#include "ymra_svc_api.h"
#include "zelt.h"

namespace mqttapi {

struct ModuleBinding {
  void *h;  // the module-API instance
  uintptr_t side, handler, user;
  rtos_module_instance *app;
  uint32_t caller;
  // The receive area; `armed` while the firmware may write it. `closing`
  // while a disconnect runs: a piece waiting for the area is dropped, so
  // the receive task ends when the socket closes.
  void *area;
  uint32_t area_len;
  volatile bool armed, live, closing;
  // Set when armed, live or closing change: a piece waiting for the area
  // wakes on it.
  zelt_signal_t changed;
};

// A binding for the caller with init's handler and word (checked to be
// the caller's code), live; null when refused or out of memory.
ModuleBinding *binding_new(const YMRA_SVC_REQ &q, uint32_t caller);
// The binding marked dead, so no late event reaches the module.
void binding_kill(ModuleBinding *b);
// Frees a binding (made by binding_new; null is ignored).
void binding_free(ModuleBinding *b);
// A disconnect begins (true) or has ended (false).
void binding_closing(ModuleBinding *b, bool closing);
// Event (handle, event, a, word, w) to the module's handler.
void binding_event(ModuleBinding *b, uintptr_t event, uintptr_t a, uintptr_t w);
// One received piece into the area as topic, NUL, payload, in as many
// fills as the area needs; each fill waits (at most 10 s) for the module
// to name the area again, then event `event` goes out with
// a = (a_high | topic length) and w = bytes | `more_bit` while more follow.
void binding_piece(ModuleBinding *b, uintptr_t event, uintptr_t a_high, const char *topic, uint16_t topic_len,
                   const uint8_t *payload, uint32_t payload_len, bool more, uint32_t more_bit);
// The request's buffer as the new receive area: 0, or -1.
int32_t binding_area(ModuleBinding *b, const YMRA_SVC_REQ &q, uint32_t caller);

}  // namespace mqttapi
