// What the client bodies and the module-request handler share: the client
// record, the locks, the caller and pointer checks and the look-ups the
// handler's further requests use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "location_api.h"
#include "plix_loc.h"
#include "rtos/rtos_module.h"
#include "zelt.h"

namespace plix_loc {

struct Client {
  uint32_t id;
  LocationAPI *api;
  plix_loc_kcallbacks_t cb;
  uintptr_t buffer;  // 0 until set
  uint32_t size;
  rtos_module_instance *module;  // null for a firmware client
};

// The client mutex: every request, Init to Deinit. Taken before the engine
// frame's API mutex.
zelt_mutex_t *client_mutex();

// A request is a module's when it came through the module-request handler
// (m is the calling module), else a firmware service's (m null, whatever
// thread it runs on: the GNSS API runs on its callers' threads).
using Module = rtos_module_instance *;

// The calling thread's application module, or null for a firmware thread.
Module caller_module();
// A range the caller hands in: a firmware caller passes; a module's range
// must lie in its own memory (a null pointer with len > 0 fails).
bool caller_range_ok(Module m, uintptr_t address, size_t len);
// Copies between the caller's memory and the kernel (a firmware caller's
// pointers are its own): true when done.
bool copy_in(Module m, void *dst, uintptr_t src, size_t len);
bool copy_out(Module m, uintptr_t dst, const void *src, size_t len);

// The engine's first control flag is set.
bool engine_enabled();

// Under the client mutex: a copy of the client's record, false when the id
// is unknown (or, for a module, not one of its own).
bool find(Module m, uint32_t id, Client *out);

// The bodies, for a firmware service (m null) or a module.
int32_t init_client(Module m, uintptr_t id_out, const plix_loc_kcallbacks_t *callbacks);
int32_t deinit_client(Module m, uint32_t id);
int32_t set_user_buffer(Module m, uint32_t id, uintptr_t buffer, uint32_t size);
int32_t start_tracking(Module m, uint32_t id, uintptr_t options, uintptr_t session_out);
int32_t stop_tracking(Module m, uint32_t id, uint32_t session);
int32_t single_shot(Module m, uint32_t id, uint32_t power, uintptr_t session_out);

// Under the client mutex: reserves n bytes of the client's user buffer at
// the shared write position and copies the data there (the module's
// memory for a module client); the address of the copy, 0 when it does
// not fit.
uintptr_t place(uint32_t id, const void *data, size_t n);

// The engine's tracking options of a client's (the selector is the
// accuracy; the engine adds its configured mode).
FlpTrackingOptions engine_tracking(const plix_Loc_Tracking_Options &o);

// Gives back the module's callback registrations behind a client's
// callbacks (the trampolines its Init registered).
void release_callbacks(Module m, const plix_loc_kcallbacks_t &cb);

// The module-stopped hook that deletes a stopping module's clients.
void install_module_hook();

}  // namespace plix_loc
