// The one start of the modem stand-in. modem_start brings the modem up as
// its own boot would, in this order: the registers and RAM the processors
// share, the state record from "<state>/modem_profile.ini", the shared
// memory layout, the G-Link engine, the router node, the AT parser and the
// messaging services of the table (modem_services.cpp; none when the
// profile says the modem's image is not loaded), the data
// multiplexer's far end (modem_a2.cpp) and the data links' packet bridge
// (modem_net.cpp). modem_stop takes
// them down in reverse (the engine before the router node, whose send it
// ends). The router thread and the state record live for the process, so
// a start after a stop finds them again.
#include <cstdio>

#include "modem/modem.h"
#include "modem/modem_a2.h"
#include "modem/modem_net.h"
#include "modem/modem_smsm.h"
#include "modem_internal.h"
#include "modem_state.h"

extern "C" {

int modem_start(const modem_config *c) {
  modem_config def;
  if (c == nullptr) {
    modem_config_default(&def);
    c = &def;
  }
  modem_hw_install();
  if (modem_internal::smem_base() == nullptr) return -1;
  modem_state::profile_load(c->state_dir != nullptr ? c->state_dir : "");
  modem_internal::smem_boot(*c);
  if (c->state_bits) {
    modem_smsm_boot();
    modem_smp2p_boot();
    modem_internal::smd_boot();
  }
  if (!c->glink) return 0;
  // A start without a stop ends the last boot's engine and router as a stop
  // would, before the engine's start frees the channels.
  modem_internal::glink_stop();
  modem_internal::router_stop();
  modem_internal::glink_start(*c);
  modem_internal::router_start();
  int rc = 0;
  if (modem_internal::at_start() != 0) {
    std::fprintf(stderr, "modem: the AT parser did not start\n");
    rc = -1;
  }
  // A modem whose image is not loaded ("psm.loaded=0") leaves the loaded
  // word at 0 and brings none of its messaging services up.
  const bool loaded = modem_state::record().psm.loaded != 0;
  modem_set_loaded_word(loaded ? 1 : 0);
  if (!loaded) std::fprintf(stderr, "modem: no modem image loaded: no messaging service\n");
  for (size_t i = 0; loaded && i < modem_internal::kServiceCount; i++)
    if (modem_internal::kServices[i].start() != 0) {
      std::fprintf(stderr, "modem: service %s did not start\n", modem_internal::kServices[i].name);
      rc = -1;
    }
  // The data multiplexer's far end (the A2) over the BAM model and SMSM,
  // then the packet pipe (the links' state for the module; their packets
  // too when the A2 does not run), then the packet bridge they route to: a
  // link whose backend opens is up, as after the module's data call came up.
  // The A2 starts afresh at every modem boot: its power state and channel
  // opens answer the state words smsm_boot has just laid, and a far end
  // still running from the last boot in the process would neither power
  // on nor open its channels again.
  const bool a2 = c->state_bits != 0;
  modem_a2_stop();
  if (a2 && modem_a2_start() != 0) rc = -1;
  modem_internal::net_pipe_start(!a2);
  if (modem_net::start() != 0) rc = -1;
  return rc;
}

void modem_stop(void) {
  modem_a2_stop();
  modem_net::stop();
  for (size_t i = modem_internal::kServiceCount; i-- > 0;)
    if (modem_internal::kServices[i].stop != nullptr) modem_internal::kServices[i].stop();
  modem_internal::at_stop();
  // The engine first: its stop ends a send of the router's waiting for room.
  modem_internal::glink_stop();
  modem_internal::router_stop();
}

}  // extern "C"
