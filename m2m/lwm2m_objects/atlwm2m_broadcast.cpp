// The agents' unsolicited lines on the AT ports ("#LWM2MRING", "#LWM2MEND",
// "#LWM2MINFO"), which the client core raises: the line of a kind built in
// one 128-byte buffer and broadcast to every AT instance that takes
// unsolicited codes (the rest of the LWM2M AT commands: at/).
#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_objects.h"
#include "ymra_atp.h"
#include "ymra_trace.h"

namespace {

constexpr uint32_t kLineBytes = 128;
constexpr size_t kTextMax = 63;

}  // namespace

extern "C" int32_t atlwm2m_send_broadcast_ind(uint32_t kind, const char *text) {
  if (!text || strnlen(text, kTextMax + 1) > kTextMax) return -1;
  char line[kLineBytes];
  switch (kind) {
    case ATLWM2M_IND_RING: std::snprintf(line, sizeof line, "#LWM2MRING: \"%s\"", text); break;
    case ATLWM2M_IND_END: std::snprintf(line, sizeof line, "#LWM2MEND: %s", text); break;
    case ATLWM2M_IND_INFO: std::snprintf(line, sizeof line, "#LWM2MINFO: \"GEN\",%s", text); break;
    default:
      ymra_trace_log("atlwm2m", __LINE__, TC_LWM2M, YMRA_TRACE_LEVEL_ERROR, "Unexpected RING code (%d)", (int)kind);
      return -1;
  }
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) != 1 || !h) return 0;
  return ymra_atp_unsolicited_broadcast(h, line, 0) == 1 ? 1 : 0;
}
