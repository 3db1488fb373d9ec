// The modem's short-message service: raw sends of SMS-SUBMIT PDUs (service
// centre first). A PDU that does not parse as one (cut short, another
// message type, a user-data length its bytes do not hold) is refused with
// the service's invalid-argument error; a good one gets the next message
// reference, and the network stores it in the state record's sent list.
// The message store (the card's, as many messages as +CPMS says it holds,
// and the modem's): writes of SMS-SUBMIT PDUs, reads (a message not read
// becomes read), deletes by index, by tag or of a whole storage, and lists;
// the routes and transfer flag, the service-centre address (+CSCA's) and
// the 0x37 settings, each answered with the value it replaced.
// New messages reach the clients as event reports, once a client has
// switched new-message reporting on:
//
//   modem sms deliver <hex>          a message on the transfer route (service
//                                    centre first, at most 300 bytes)
//   modem sms stored <type> <index>  a message stored on the card or the modem
//   modem sms store <type> <hex>     a message from the network put into the
//                                    store (not read) and announced
//   modem sms show                   the store, the routes and the settings
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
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

// The store's errors, as the service numbers them.
constexpr uint16_t kErrDeviceFull = 0x15, kErrInvalidIndex = 0x1F, kErrMissingArg = 0x11;
constexpr uint32_t kModemSlots = 50;  // messages the modem's own storage holds

using Box = std::map<uint32_t, modem_state::Record::StoredSms>;

uint32_t capacity(const modem_state::Record &st, uint32_t storage) {
  return storage == WMS_STORAGE_CARD_V01 ? (uint32_t)st.sim.sms_slots : kModemSlots;
}

// Stores at the first free index; false when the storage is full.
bool put(modem_state::Record &st, uint32_t storage, modem_state::Record::StoredSms m, uint32_t &index) {
  Box &box = st.sms.box[storage];
  for (index = 0; index < capacity(st, storage); index++)
    if (!box.count(index)) {
      box[index] = std::move(m);
      return true;
    }
  return false;
}

template <typename F>
int32_t with_store(F fn) {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  return fn(st);
}

int32_t raw_write(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_raw_write_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_raw_write_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->storage_type > WMS_STORAGE_MODEM_V01 || q->format != WMS_FORMAT_GW_PP_V01 ||
      (q->tag_valid && q->tag > WMS_TAG_MO_NOT_SENT_V01) || !submit_ok(q->pdu, q->pdu_len))
    return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    modem_state::Record::StoredSms m{q->tag_valid ? q->tag : WMS_TAG_MO_NOT_SENT_V01, q->format,
                                     std::vector<uint8_t>(q->pdu, q->pdu + q->pdu_len)};
    return put(st, q->storage_type, std::move(m), r->storage_index) ? 0 : kErrDeviceFull;
  });
}

int32_t raw_read(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_raw_read_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_raw_read_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->storage_type > WMS_STORAGE_MODEM_V01) return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    auto it = st.sms.box[q->storage_type].find(q->storage_index);
    if (it == st.sms.box[q->storage_type].end()) return kErrInvalidIndex;
    r->tag = it->second.tag;
    r->format = it->second.format;
    r->pdu_len = (uint32_t)std::min<size_t>(it->second.pdu.size(), WMS_PDU_MAX_V01);
    std::memcpy(r->pdu, it->second.pdu.data(), r->pdu_len);
    if (it->second.tag == WMS_TAG_MT_NOT_READ_V01) it->second.tag = WMS_TAG_MT_READ_V01;
    return 0;
  });
}

int32_t delete_messages(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_delete_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  if (q->storage_type > WMS_STORAGE_MODEM_V01) return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    Box &box = st.sms.box[q->storage_type];
    if (q->index_valid) return box.erase(q->index) ? 0 : kErrInvalidIndex;
    for (auto it = box.begin(); it != box.end();)
      it = !q->tag_valid || it->second.tag == q->tag ? box.erase(it) : std::next(it);
    return 0;
  });
}

int32_t list_messages(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_list_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_list_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->storage_type > WMS_STORAGE_MODEM_V01) return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    for (const auto &[index, m] : st.sms.box[q->storage_type])
      if ((!q->tag_valid || m.tag == q->tag) && r->entries_len < WMS_LIST_MAX_V01)
        r->entries[r->entries_len++] = {index, m.tag};
    return 0;
  });
}

int32_t set_routes(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_routes_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  if (q->routes_len == 0) return kErrMissingArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    st.sms.routes.clear();
    for (uint32_t i = 0; i < q->routes_len; i++)
      st.sms.routes.push_back({q->routes[i].w[0], q->routes[i].w[1], q->routes[i].w[2], q->routes[i].w[3]});
    if (q->transfer_valid) {
      st.sms.transfer_valid = true;
      st.sms.transfer = q->transfer;
    }
    return 0;
  });
}

int32_t get_routes(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wms_get_routes_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  return with_store([&](modem_state::Record &st) -> int32_t {
    for (const auto &w : st.sms.routes)
      if (r->r.routes_len < WMS_ROUTES_MAX_V01) r->r.routes[r->r.routes_len++] = {{w[0], w[1], w[2], w[3]}};
    r->r.transfer_valid = st.sms.transfer_valid;
    r->r.transfer = st.sms.transfer;
    return 0;
  });
}

int32_t get_smsc(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wms_get_smsc_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  return with_store([&](modem_state::Record &st) -> int32_t {
    std::snprintf(r->type, sizeof r->type, "%u", (unsigned)(st.sim.smsc_type & 0xFF));
    std::snprintf(r->digits, sizeof r->digits, "%s", st.sim.smsc.c_str());
    return 0;
  });
}

// The digits may start with "+"; the type, when given, is a type of
// address in decimal (129 national, 145 international), else the digits
// say which.
int32_t set_smsc(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_set_smsc_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  const std::string digits(q->digits, strnlen(q->digits, sizeof q->digits));
  const size_t first = !digits.empty() && digits[0] == '+' ? 1 : 0;
  if (digits.size() == first || digits.find_first_not_of("0123456789", first) != std::string::npos)
    return kErrInvalidArg;
  long type = first ? 145 : 129;
  if (q->type_valid && !modem_control::parse_int(std::string(q->type, strnlen(q->type, sizeof q->type)), 128, 255, type))
    return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    st.sim.smsc = type == 145 && !first ? "+" + digits : digits;
    st.sim.smsc_type = (int)type;
    return 0;
  });
}

int32_t setting(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_setting_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_setting_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  return with_store([&](modem_state::Record &st) -> int32_t {
    auto it = st.sms.settings.find(q->word1);
    if (it != st.sms.settings.end()) {
      r->value_valid = 1;
      r->value = it->second;
    }
    st.sms.settings[q->word1] = q->word2;
    return 0;
  });
}

const modem_bxp_msg_handler kHandlers[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, set_event_report, 0},
    {WMS_RAW_SEND_REQ_V01, raw_send, 0},
    {WMS_RAW_WRITE_REQ_V01, raw_write, 0},
    {WMS_RAW_READ_REQ_V01, raw_read, 0},
    {WMS_DELETE_REQ_V01, delete_messages, 0},
    {WMS_LIST_MESSAGES_REQ_V01, list_messages, 0},
    {WMS_SET_ROUTES_REQ_V01, set_routes, 0},
    {WMS_GET_ROUTES_REQ_V01, get_routes, 0},
    {WMS_GET_SMSC_ADDRESS_REQ_V01, get_smsc, 0},
    {WMS_SET_SMSC_ADDRESS_REQ_V01, set_smsc, 0},
    {WMS_SETTING_REQ_V01, setting, 0},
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

std::string show_store() {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  std::string out = "\"store\":[";
  for (uint32_t s = 0; s < st.sms.box.size(); s++) {
    out += s ? ",[" : "[";
    bool first = true;
    for (const auto &[index, m] : st.sms.box[s]) {
      out += (first ? "" : ",") + ("{\"index\":" + std::to_string(index) + ",\"tag\":" + std::to_string(m.tag) +
                                    ",\"bytes\":" + std::to_string(m.pdu.size()) + "}");
      first = false;
    }
    out += "]";
  }
  out += "],\"routes\":[";
  for (size_t i = 0; i < st.sms.routes.size(); i++) {
    const auto &w = st.sms.routes[i];
    out += (i ? ",[" : "[") + std::to_string(w[0]) + "," + std::to_string(w[1]) + "," + std::to_string(w[2]) + "," +
           std::to_string(w[3]) + "]";
  }
  out += "],\"transfer\":" + (st.sms.transfer_valid ? std::to_string(st.sms.transfer) : std::string("null"));
  out += ",\"smsc\":\"" + st.sim.smsc + "\",\"smsc_type\":" + std::to_string(st.sim.smsc_type);
  return out;
}

std::string sms(const std::vector<std::string> &a, std::string &error) {
  wms_event_report_ind_msg_v01 m{};
  long type = 0, index = 0;
  if (a.size() == 1 && a[0] == "show") return show_store();
  if (a.size() == 3 && a[0] == "store" && modem_control::parse_int(a[1], 0, WMS_STORAGE_MODEM_V01, type) &&
      hex_bytes(a[2], m.route_data, WMS_PDU_MAX_V01, m.route_data_len)) {
    uint32_t at = 0;
    const bool stored = with_store([&](modem_state::Record &st) {
      return put(st, (uint32_t)type,
                 {WMS_TAG_MT_NOT_READ_V01, WMS_FORMAT_GW_PP_V01,
                  std::vector<uint8_t>(m.route_data, m.route_data + m.route_data_len)},
                 at);
    });
    if (!stored) {
      error = "storage " + a[1] + " is full";
      return "";
    }
    wms_event_report_ind_msg_v01 notice{};
    notice.storage_type_valid = notice.storage_index_valid = 1;
    notice.storage_type = (uint8_t)type;
    notice.storage_index = at;
    if (g_reporting) modem_bxp_send_ind(WMS_SERVICE_ID_V01, WMS_EVENT_REPORT_IND_V01, &notice);
    return "\"index\":" + std::to_string(at);
  }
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
    error = "usage: modem sms deliver <hex> | stored <type> <index> | store <type> <hex> | show";
    return "";
  }
  if (g_reporting) modem_bxp_send_ind(WMS_SERVICE_ID_V01, WMS_EVENT_REPORT_IND_V01, &m);
  return "";
}

}  // namespace

namespace modem_internal {

void sms_control_register() {
  modem_control::add("sms", "deliver <hex> | stored <type> <index> | store <type> <hex> | show", sms);
}

int wms_start() {
  modem_bxp_service s{};
  s.svc = wms_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
