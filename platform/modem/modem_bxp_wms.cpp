// The modem's short-message service: raw sends of SMS-SUBMIT PDUs (service
// centre first) and sends of stored ones. A PDU that does not parse as one
// (cut short, another message type, a user-data length its bytes do not
// hold) is refused with the service's invalid-argument error; a good one
// gets the next message reference, and the network keeps it in the state
// record's sent list.
// The message store (the card's, as many messages as +CPMS says it holds,
// and the modem's): writes of SMS-SUBMIT PDUs, reads (a message not read
// becomes read), tag changes, deletes by index, by tag or of a whole
// storage, lists and capacities; the routes and transfer flag and the
// service-centre address (+CSCA's). A message handed over on the transfer
// route waits for its acknowledgement (0x37) by transaction id; an
// acknowledgement of an id that waits for none is refused (failure cause
// 1). New messages reach the clients as event reports, once a client has
// switched new-message reporting on; a storage that runs full is
// indicated (0x3F) and the transport's registration (0x61) on request,
// once a client registered for them (0x47).
//
//   modem sms deliver <hex>          a message on the transfer route (service
//                                    centre first, at most 300 bytes)
//   modem sms stored <type> <index>  a message stored on the card or the modem
//   modem sms store <type> <hex>     a message from the network put into the
//                                    store (not read) and announced
//   modem sms nwreg <state>          the transport's registration indication
//   modem sms unsupported <id>|none  message id answered "not supported"
//   modem sms hold <id>|none         message id left unanswered
//   modem sms show                   the store, the sent list, the routes and
//                                    the acknowledgements
#include <algorithm>
#include <array>
#include <utility>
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

#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_sms.h"
#include "modem_state.h"
#include "wms_service_v01.h"

namespace modem_sms {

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

bool deliver_ok(const uint8_t *p, uint32_t n) {
  uint32_t i = 0;
  auto have = [&](uint32_t k) { return i + k <= n; };
  if (!have(1)) return false;
  i += 1u + p[0];  // service centre
  if (!have(2) || (p[i] & 0x3) != 0) return false;
  i += 1;
  const uint32_t digits = p[i];
  i += 2 + (digits + 1) / 2;  // originator
  if (!have(2 + 7 + 1)) return false;
  const uint8_t dcs = p[i + 1];
  i += 2 + 7;  // protocol identifier, coding scheme, time stamp
  const uint32_t udl = p[i++];
  const bool septets = (dcs & 0x0C) == 0 && (dcs & 0xC0) == 0;
  const uint32_t bytes = septets ? (udl * 7 + 7) / 8 : udl;
  return (septets ? udl <= 160 : udl <= 140) && i + bytes == n;
}

uint32_t capacity(const modem_state::Record &st, uint32_t storage) {
  return storage == WMS_STORAGE_CARD_V01 ? (uint32_t)st.sim.sms_slots : kModemSlots;
}

bool put(modem_state::Record &st, uint32_t storage, modem_state::Record::StoredSms m, uint32_t &index) {
  auto &box = st.sms.box[storage];
  for (index = 0; index < capacity(st, storage); index++)
    if (!box.count(index)) {
      box[index] = std::move(m);
      return true;
    }
  return false;
}

uint16_t send(modem_state::Record &st, const uint8_t *pdu, uint32_t n) {
  if (modem_state::network_registration(st) == 0) return 0;
  st.sms_sent.emplace_back(pdu, pdu + n);
  return (uint16_t)st.sms_sent.size();
}

std::string hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

bool unhex(const std::string &v, std::vector<uint8_t> &out, size_t cap) {
  if (v.size() % 2 || v.size() / 2 > cap) return false;
  out.clear();
  for (size_t i = 0; i < v.size(); i += 2) {
    int b = 0;
    for (size_t k = 0; k < 2; k++) {
      const char c = v[i + k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      b = b * 16 + d;
    }
    out.push_back((uint8_t)b);
  }
  return true;
}

}  // namespace modem_sms

namespace {

using namespace modem_sms;

constexpr uint16_t kErrInvalidArg = 48;
constexpr uint16_t kErrNotSupported = 94;
constexpr uint32_t kCauseNoSuchTransaction = 1;
std::atomic<bool> g_reporting{false};  // some client switched new-message reporting on

// The answer of a send (raw or from the store): the message reference, or
// no network to send on.
template <typename Resp>
int32_t answer_send(Resp *r, uint16_t ref) {
  if (ref == 0) {
    r->resp = {1, 0x36};
    r->cause_valid = 1;
    r->cause = 0x22;
    return 0;
  }
  r->message_id_valid = 1;
  r->message_id = ref;
  return 0;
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
  return answer_send(r, send(st, q->pdu, q->pdu_len));
}

int32_t set_event_report(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_set_event_report_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  if (q->report_mt_message_valid) g_reporting = q->report_mt_message != 0;
  return 0;
}

// The store's errors, as the service numbers them.
constexpr uint16_t kErrDeviceFull = 0x15, kErrInvalidIndex = 0x1F, kErrMissingArg = 0x11;

using Box = std::map<uint32_t, modem_state::Record::StoredSms>;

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
      (q->tag_valid && q->tag > WMS_TAG_MO_NOT_SENT_V01) ||
      (!submit_ok(q->pdu, q->pdu_len) && !deliver_ok(q->pdu, q->pdu_len)))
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

int32_t modify_tag(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_modify_tag_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  if (q->storage_type > WMS_STORAGE_MODEM_V01 || q->tag > WMS_TAG_MO_NOT_SENT_V01) return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    auto it = st.sms.box[q->storage_type].find(q->storage_index);
    if (it == st.sms.box[q->storage_type].end()) return kErrInvalidIndex;
    it->second.tag = q->tag;
    return 0;
  });
}

int32_t store_max_size(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_get_store_max_size_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_get_store_max_size_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->storage_type > WMS_STORAGE_MODEM_V01) return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    r->max_size = capacity(st, q->storage_type);
    r->used_valid = 1;
    r->used = (uint32_t)st.sms.box[q->storage_type].size();
    return 0;
  });
}

int32_t send_from_store(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_send_from_mem_store_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_send_from_mem_store_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->storage_type > WMS_STORAGE_MODEM_V01) return kErrInvalidArg;
  return with_store([&](modem_state::Record &st) -> int32_t {
    auto it = st.sms.box[q->storage_type].find(q->storage_index);
    if (it == st.sms.box[q->storage_type].end()) return kErrInvalidIndex;
    const auto &pdu = it->second.pdu;
    if (!submit_ok(pdu.data(), (uint32_t)pdu.size())) return kErrInvalidArg;  // a received message
    const uint16_t ref = send(st, pdu.data(), (uint32_t)pdu.size());
    if (ref) it->second.tag = WMS_TAG_MO_SENT_V01;
    return answer_send(r, ref);
  });
}

int32_t send_ack(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_send_ack_req_msg_v01 *>(req_v);
  auto *r = static_cast<wms_send_ack_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  return with_store([&](modem_state::Record &st) -> int32_t {
    if (!st.sms.awaiting_ack.erase(q->transaction_id)) {
      r->resp = {1, kErrInvalidArg};
      r->failure_cause_valid = 1;
      r->failure_cause = kCauseNoSuchTransaction;
      return 0;
    }
    st.sms.acks.emplace_back(q->transaction_id, q->success != 0);
    return 0;
  });
}

int32_t indication_register(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wms_indication_register_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wms_result_resp_msg_v01));
  return with_store([&](modem_state::Record &st) -> int32_t {
    if (q->memory_full_valid) st.sms.memory_full_ind = q->memory_full != 0;
    if (q->transport_nw_reg_valid) st.sms.nw_reg_ind = q->transport_nw_reg != 0;
    return 0;
  });
}

struct Impl {
  uint16_t id;
  modem_bxp_handler_fn fn;
};
constexpr Impl kImpl[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, set_event_report},
    {WMS_RAW_SEND_REQ_V01, raw_send},
    {WMS_RAW_WRITE_REQ_V01, raw_write},
    {WMS_RAW_READ_REQ_V01, raw_read},
    {WMS_MODIFY_TAG_REQ_V01, modify_tag},
    {WMS_DELETE_REQ_V01, delete_messages},
    {WMS_LIST_MESSAGES_REQ_V01, list_messages},
    {WMS_SET_ROUTES_REQ_V01, set_routes},
    {WMS_GET_ROUTES_REQ_V01, get_routes},
    {WMS_GET_SMSC_ADDRESS_REQ_V01, get_smsc},
    {WMS_SET_SMSC_ADDRESS_REQ_V01, set_smsc},
    {WMS_GET_STORE_MAX_SIZE_REQ_V01, store_max_size},
    {WMS_SEND_ACK_REQ_V01, send_ack},
    {WMS_SEND_FROM_MEM_STORE_REQ_V01, send_from_store},
    {WMS_INDICATION_REGISTER_REQ_V01, indication_register},
};

// Every request passes here: a message id set "unsupported" on the
// control socket answers result 1, error 94, whatever it asks.
int32_t serve_request(void *ctx, uint16_t msg_id, const void *req, void *resp) {
  {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    if (st.sms.unsupported.count(msg_id)) return kErrNotSupported;
    if (st.sms.held.count(msg_id)) return MODEM_BXP_HOLD;
  }
  for (const Impl &i : kImpl)
    if (i.id == msg_id) return i.fn(ctx, msg_id, req, resp);
  return kErrNotSupported;
}

template <size_t... I>
constexpr auto handler_table(std::index_sequence<I...>) {
  return std::array<modem_bxp_msg_handler, sizeof...(I)>{{{kImpl[I].id, serve_request, 0}...}};
}
constexpr auto kHandlers = handler_table(std::make_index_sequence<std::size(kImpl)>{});

uint32_t g_transaction = 0;  // the transfer route's transaction ids

void send_word_ind(uint16_t id, uint32_t value) {
  wms_word_ind_msg_v01 m{};
  m.value = value;
  modem_bxp_send_ind(WMS_SERVICE_ID_V01, id, &m);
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
                                    ",\"bytes\":" + std::to_string(m.pdu.size()) + ",\"pdu\":\"" +
                                    hex(m.pdu.data(), m.pdu.size()) + "\"}");
      first = false;
    }
    out += "]";
  }
  out += "],\"sent\":[";
  for (size_t i = 0; i < st.sms_sent.size(); i++)
    out += (i ? ",\"" : "\"") + hex(st.sms_sent[i].data(), st.sms_sent[i].size()) + "\"";
  out += "],\"routes\":[";
  for (size_t i = 0; i < st.sms.routes.size(); i++) {
    const auto &w = st.sms.routes[i];
    out += (i ? ",[" : "[") + std::to_string(w[0]) + "," + std::to_string(w[1]) + "," + std::to_string(w[2]) + "," +
           std::to_string(w[3]) + "]";
  }
  out += "],\"transfer\":" + (st.sms.transfer_valid ? std::to_string(st.sms.transfer) : std::string("null"));
  out += ",\"awaiting_ack\":[";
  bool first = true;
  for (uint32_t t : st.sms.awaiting_ack) {
    out += (first ? "" : ",") + std::to_string(t);
    first = false;
  }
  out += "],\"acks\":[";
  for (size_t i = 0; i < st.sms.acks.size(); i++)
    out += (i ? ",[" : "[") + std::to_string(st.sms.acks[i].first) + "," + (st.sms.acks[i].second ? "1" : "0") + "]";
  out += "],\"smsc\":\"" + st.sim.smsc + "\",\"smsc_type\":" + std::to_string(st.sim.smsc_type);
  return out;
}

constexpr const char *kUsage =
    "usage: modem sms deliver <hex> | stored <type> <index> | store <type> <hex> | nwreg <state> | "
    "unsupported <id>|none | hold <id>|none | show";

std::string sms(const std::vector<std::string> &a, std::string &error) {
  wms_event_report_ind_msg_v01 m{};
  long type = 0, index = 0;
  std::vector<uint8_t> bytes;
  if (a.size() == 1 && a[0] == "show") return show_store();
  if (a.size() == 2 && (a[0] == "unsupported" || a[0] == "hold")) {
    if (a[1] != "none" && !modem_control::parse_int(a[1], 0, 0xFFFF, index)) {
      error = kUsage;
      return "";
    }
    with_store([&](modem_state::Record &st) {
      std::set<uint32_t> &ids = a[0] == "hold" ? st.sms.held : st.sms.unsupported;
      if (a[1] == "none") ids.clear();
      else ids.insert((uint32_t)index);
      return 0;
    });
    return "";
  }
  if (a.size() == 2 && a[0] == "nwreg" && modem_control::parse_int(a[1], 0, 0x7FFFFFFF, index)) {
    if (with_store([](modem_state::Record &st) { return st.sms.nw_reg_ind ? 1 : 0; }))
      send_word_ind(WMS_TRANSPORT_NW_REG_IND_V01, (uint32_t)index);
    return "";
  }
  if (a.size() == 3 && a[0] == "store" && modem_control::parse_int(a[1], 0, WMS_STORAGE_MODEM_V01, type) &&
      unhex(a[2], bytes, WMS_PDU_MAX_V01) && !bytes.empty()) {
    uint32_t at = 0;
    bool full_ind = false;
    const bool stored = with_store([&](modem_state::Record &st) {
      const bool ok = put(st, (uint32_t)type, {WMS_TAG_MT_NOT_READ_V01, WMS_FORMAT_GW_PP_V01, bytes}, at);
      full_ind = st.sms.memory_full_ind && (!ok || st.sms.box[type].size() >= capacity(st, (uint32_t)type));
      return ok;
    });
    if (full_ind) send_word_ind(WMS_MEMORY_FULL_IND_V01, (uint32_t)type);
    if (!stored) {
      error = "storage " + a[1] + " is full";
      return "";
    }
    announce_stored((uint32_t)type, at);
    return "\"index\":" + std::to_string(at);
  }
  if (a.size() == 2 && a[0] == "deliver" && unhex(a[1], bytes, sizeof m.route_data) && !bytes.empty()) {
    m.ack_indicator_valid = m.transaction_id_valid = m.route_format_valid = m.route_data_valid = 1;
    m.mode_valid = 1;
    m.mode = 0;
    m.ack_indicator = 1;
    m.route_format = WMS_FORMAT_GW_PP_V01;
    m.route_data_len = (uint32_t)bytes.size();
    std::memcpy(m.route_data, bytes.data(), bytes.size());
    with_store([&](modem_state::Record &st) {
      m.transaction_id = ++g_transaction;
      st.sms.awaiting_ack.insert(m.transaction_id);
      return 0;
    });
    // The AT channels that asked for routed messages get them as +CMT.
    const size_t sc = bytes[0] + 1u;
    if (sc <= bytes.size())
      modem_at_urc(("+CMT: ," + std::to_string(bytes.size() - sc) + "\r\n" + hex(bytes.data(), bytes.size())).c_str());
  } else if (a.size() == 3 && a[0] == "stored" && modem_control::parse_int(a[1], 0, 255, type) &&
             modem_control::parse_int(a[2], 0, 0x7FFFFFFF, index)) {
    m.storage_type_valid = m.storage_index_valid = 1;
    m.storage_type = (uint8_t)type;
    m.storage_index = (uint32_t)index;
  } else {
    error = kUsage;
    return "";
  }
  if (g_reporting) modem_bxp_send_ind(WMS_SERVICE_ID_V01, WMS_EVENT_REPORT_IND_V01, &m);
  return "";
}

}  // namespace

namespace modem_sms {

void announce_stored(uint32_t storage, uint32_t index) {
  wms_event_report_ind_msg_v01 notice{};
  notice.storage_type_valid = notice.storage_index_valid = 1;
  notice.storage_type = (uint8_t)storage;
  notice.storage_index = index;
  notice.mode_valid = 1;
  if (g_reporting) modem_bxp_send_ind(WMS_SERVICE_ID_V01, WMS_EVENT_REPORT_IND_V01, &notice);
  // The AT parser numbers the card's messages from 1 ("SM"), the modem's
  // storage is "ME".
  modem_at_urc((std::string("+CMTI: \"") + (storage == WMS_STORAGE_CARD_V01 ? "SM" : "ME") + "\"," +
                std::to_string(index + 1))
                   .c_str());
}

}  // namespace modem_sms

namespace modem_internal {

void sms_control_register() {
  modem_control::add("sms",
                     "deliver <hex> | stored <type> <index> | store <type> <hex> | nwreg <state> | "
                     "unsupported <id>|none | hold <id>|none | show",
                     sms);
}

int wms_start() {
  modem_bxp_service s{};
  s.svc = wms_get_service_object_v01();
  s.handlers = kHandlers.data();
  s.handler_count = (uint32_t)kHandlers.size();
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
