// What the sequencer runs for a placeholder row of a start-up table: a row
// that stands for a service not built yet. The row names the service; the
// table gives it one of these two functions.
//
// A placeholder init function does nothing. A placeholder task behaves as a
// well-mannered task of its group: it hand-shakes, registers for its group's
// termination event and acknowledges it once on "rci:trmack", and otherwise
// stays blocked for ever.
#include <cstdio>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_tables.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTermMask = 1u << 0;
constexpr uint32_t kNeverMask = 1u << 31;

[[noreturn]] void block_for_ever(zelt_signal_t *sig) {
  for (;;) zelt_signal_wait(sig, kNeverMask, ZELT_SIGNAL_ANY);
}

}  // namespace

extern "C" void rcinit_placeholder_init(void) {}

extern "C" void rcinit_placeholder_task(uintptr_t) {
  zelt_signal_t sig;
  zelt_signal_init(&sig);
  RCINIT_INFO self = rcinit_self();
  const uint32_t group = self ? rcinit_lookup_group(self->name) : RCINIT_GROUP_NONE;
  char event[16] = {};
  rcevt_sigex_zelt term{&sig, kTermMask};
  if (group < RCINIT_GROUP_MAX) {
    std::snprintf(event, sizeof event, "rci:term:%u", group);
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
  }
  rcinit_handshake_startup();
  if (group < RCINIT_GROUP_MAX) {
    zelt_signal_wait(&sig, kTermMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    rcevt_signal_name("rci:trmack");
  }
  block_for_ever(&sig);
}
