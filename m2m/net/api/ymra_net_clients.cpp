// The calls the AT clients of this processor and the NTP client use: the
// applications' mark of a context in the modem ("at#sgactappsen"), the
// state of a context through its owner's handle, the modem's APN and type
// of a cid, and the datagram calls by the names the NTP client uses.
#include <cstdio>
#include <cstring>

#include "pdp_internal.h"
#include "ymra_bxp.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"
#include "ymra_trace.h"

extern "C" {

int32_t ymra_pdp_sgact_lock_modem(uint8_t cid, uint8_t value) {
  if (cid < 1 || cid > YMRA_PDP_CID_MAX) return -1;
  at_internal_init();
  char line[32], answer[64] = {};
  std::snprintf(line, sizeof line, "at#sgactappsen=%d,%d", (int)cid, (int)value);
  if (at_internal_cmd_exec(line, answer, sizeof answer) != 0) {
    YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, "[%s] ERROR Unknown response", __func__);
    return 0;
  }
  return 1;
}

int32_t ymra_pdp_request_op(ymra_pdp_handle h, uint8_t cid, uint8_t *state) {
  return ymra_pdp_status_get(h, cid, state) == 1 ? 1 : 0;
}

int32_t ymra_cid2APNIP(uint8_t cid, YMRA_PDP_APN_IP *out) {
  if (out == nullptr) return -1;
  pdp_apn_ip e{};
  if (pdp_cid_apn_ip(cid, &e) != 0) return -1;
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->apn, sizeof out->apn, "%s", e.apn);
  if (e.ip_type >= 5) return 0;
  out->ip_type = e.ip_type;
  return 1;
}

int32_t ymra_socket_sendto(int32_t s, const void *buf, int32_t len, int32_t flags, const ymra_socket_addr *to,
                           int32_t tolen) {
  return ymra_socket_bsd_send_to(s, buf, len, flags, to, tolen);
}

int32_t ymra_socket_recvfrom(int32_t s, void *buf, int32_t len, int32_t flags, ymra_socket_addr *from,
                             int32_t *fromlen) {
  return ymra_socket_bsd_recv_from(s, buf, len, flags, from, fromlen);
}

}  // extern "C"
