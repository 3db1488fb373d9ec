// The modem's short-message service: raw sends of SMS-SUBMIT PDUs (service
// centre first). A PDU that does not parse as one (cut short, another
// message type, a user-data length its bytes do not hold) is refused with
// the service's invalid-argument error; a good one gets the next message
// reference, and the network stores it in the state record's sent list.
// New messages reach the clients as event reports, once a client has
// switched new-message reporting on:
//
//   modem sms deliver <hex>          a message on the transfer route (service
//                                    centre first, at most 300 bytes)
//   modem sms stored <type> <index>  a message stored on the card or the modem
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_control.h"

#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "wms_service_v01.h"

namespace {

constexpr uint16_t kErrInvalidArg = 48;
std::atomic<bool> g_reporting{false};  // some client switched new-message reporting on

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

int32_t set_event_report(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_set_event_report_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  if (q->report_mt_message_valid) g_reporting = q->report_mt_message != 0;
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, set_event_report, 0},
    {WMS_RAW_SEND_REQ_V01, raw_send, 0},
};

uint32_t g_transaction = 0;          // the transfer route's transaction ids

bool hex_bytes(const std::string &v, uint8_t *out, uint32_t cap, uint32_t &n) {
  if (v.empty() || v.size() % 2 || v.size() / 2 > cap) return false;
  n = 0;
  for (size_t i = 0; i < v.size(); i += 2) {
    char *end = nullptr;
    const std::string b = v.substr(i, 2);
    const unsigned long x = std::strtoul(b.c_str(), &end, 16);
    if (*end != 0) return false;
    out[n++] = (uint8_t)x;
  }
  return true;
}

std::string sms(const std::vector<std::string> &a, std::string &error) {
  wms_event_report_ind_msg_v01 m{};
  long type = 0, index = 0;
  if (a.size() == 2 && a[0] == "deliver" &&
      hex_bytes(a[1], m.route_data, sizeof m.route_data, m.route_data_len)) {
    m.ack_indicator_valid = m.transaction_id_valid = m.route_format_valid = m.route_data_valid = 1;
    m.ack_indicator = 1;
    m.transaction_id = ++g_transaction;
    m.route_format = WMS_FORMAT_GW_PP_V01;
  } else if (a.size() == 3 && a[0] == "stored" && modem_control::parse_int(a[1], 0, 255, type) &&
             modem_control::parse_int(a[2], 0, 0x7FFFFFFF, index)) {
    m.storage_type_valid = m.storage_index_valid = 1;
    m.storage_type = (uint8_t)type;
    m.storage_index = (uint32_t)index;
  } else {
    error = "usage: modem sms deliver <hex> | stored <type> <index>";
    return "";
  }
  if (g_reporting) modem_bxp_send_ind(WMS_SERVICE_ID_V01, WMS_EVENT_REPORT_IND_V01, &m);
  return "";
}

}  // namespace

namespace modem_internal {

void sms_control_register() { modem_control::add("sms", "deliver <hex> | stored <type> <index>", sms); }

int wms_start() {
  modem_bxp_service s{};
  s.svc = wms_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
