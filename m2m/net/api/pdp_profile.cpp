// The modem's PDP profiles as the contexts use them. This image has no
// client of the modem's data-profile service yet: the profile list gives no
// entry (activation then uses the caller's APN and type) and profile writes
// are not sent.
#include "pdp_internal.h"
#include "ymra_trace.h"

int32_t pdp_cid_apn_ip(uint8_t, pdp_apn_ip *out) {
  if (out == nullptr) return -1;
  return -3;
}

int32_t pdp_profile_write(uint8_t, const char *, const char *, const char *, uint32_t) { return -3; }
