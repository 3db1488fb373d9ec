// The modem's short-message service: raw sends of SMS-SUBMIT PDUs (service
// centre first). A PDU that does not parse as one (cut short, another
// message type, a user-data length its bytes do not hold) is refused with
// the service's invalid-argument error; a good one gets the next message
// reference, and the network stores it in the state record's sent list.
#include <cstring>
#include <mutex>

#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "wms_service_v01.h"

namespace {

constexpr uint16_t kErrInvalidArg = 48;

// The user-data fields of an SMS-SUBMIT are where its header says.
bool submit_ok(const uint8_t *p, uint32_t n) {
  uint32_t i = 0;
  auto have = [&](uint32_t k) { return i + k <= n; };
  if (!have(1)) return false;
  i += 1u + p[0];  // service centre
  if (!have(3) || (p[i] & 0x3) != 1) return false;
  const uint8_t fo = p[i];
  i += 2;                             // first octet, message reference
  const uint32_t digits = p[i];
  i += 2 + (digits + 1) / 2;          // destination
  if (!have(2)) return false;
  const uint8_t dcs = p[i + 1];
  i += 2;                             // protocol identifier, coding scheme
  const uint8_t vpf = (fo >> 3) & 0x3;
  i += vpf == 2 ? 1 : vpf ? 7 : 0;
  if (!have(1)) return false;
  const uint32_t udl = p[i++];
  const bool septets = (dcs & 0x0C) == 0 && (dcs & 0xC0) == 0;
  const uint32_t bytes = septets ? (udl * 7 + 7) / 8 : udl;
  return (septets ? udl <= 160 : udl <= 140) && i + bytes == n;
}

int32_t raw_send(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_raw_send_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_raw_send_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->format != WMS_FORMAT_GW_PP_V01 || !submit_ok(q->pdu, q->pdu_len)) {
    r->resp = {1, kErrInvalidArg};
    return 0;
  }
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (modem_state::network_registration(st) == 0) {
    r->resp = {1, 0x36};  // no network to send on
    r->cause_valid = 1;
    r->cause = 0x22;
    return 0;
  }
  st.sms_sent.emplace_back(q->pdu, q->pdu + q->pdu_len);
  r->message_id_valid = 1;
  r->message_id = (uint16_t)st.sms_sent.size();
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {WMS_RAW_SEND_REQ_V01, raw_send, 0},
};

}  // namespace

namespace modem_internal {

int wms_start() {
  modem_bxp_service s{};
  s.svc = wms_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
