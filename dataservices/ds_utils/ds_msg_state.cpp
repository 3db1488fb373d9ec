// The messaging handlers' state record (ds_utils.h). A word written by one
// set-up call and read by the handlers: kept atomic so a reader on another
// thread sees either record whole.
#include <atomic>

#include "ds_utils.h"
#include "msg.h"

namespace {

std::atomic<void *> g_state{nullptr};

}  // namespace

extern "C" {

void dsvc_msg_state_set(void *state) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "dsvc_msg_state_set: new state record");
  if (!state) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "dsvc_msg_state_set: null state record refused");
    return;
  }
  g_state.store(state, std::memory_order_release);
}

void *dsvc_msg_state_get(void) { return g_state.load(std::memory_order_acquire); }

}  // extern "C"
