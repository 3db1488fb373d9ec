// Main task of the module API (start-up entry "m2m_app", group 7): the
// share the AT engine needs of it. It opens the main AT-parser handle,
// registers the AT commands of the feature modules and of the
// applications, starts the parser (which binds the AT ports by the port
// configuration), and then behaves as a task of its group: hand-shake,
// acknowledge the group's termination once, stay blocked.
#include <cstdio>

#include "msg.h"
#include "rcevt.h"
#include "rcinit.h"
#include "ymra_atp.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTermMask = 1u << 0;
constexpr uint32_t kNeverMask = 1u << 31;

// Start-up registrations of the feature modules, in their order; each gets
// the main AT-parser handle. Feature modules join this list as they land.
using FeatureInit = void (*)(ymra_atp_handle_t);
constexpr FeatureInit kFeatureInits[] = {atcmux_init};

}  // namespace

extern "C" void ymra_main_task(uintptr_t) {
  zelt_signal_t sig;
  zelt_signal_init(&sig);
  const uint32_t group = rcinit_lookup_group("m2m_app");
  char event[16] = {};
  rcevt_sigex_zelt term{&sig, kTermMask};
  if (group < RCINIT_GROUP_MAX) {
    std::snprintf(event, sizeof event, "rci:term:%u", group);
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
  }

  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_init(&h, 0, nullptr, nullptr) != 1) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "m2m_app: AT parser handle not opened");
  } else {
    for (FeatureInit init : kFeatureInits)
      if (init) init(h);
    ymra_atp_start(h);
  }
  rcinit_handshake_startup();

  if (group < RCINIT_GROUP_MAX) {
    zelt_signal_wait(&sig, kTermMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    rcevt_signal_name("rci:trmack");
  }
  for (;;) zelt_signal_wait(&sig, kNeverMask, ZELT_SIGNAL_ANY);
}
