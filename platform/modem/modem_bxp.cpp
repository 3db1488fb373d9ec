// Messaging services of the modem stand-in: each service is a descriptor
// plus a table of message handlers, reached through one port of the
// modem's router node and announced as {service id, version | instance
// << 8}. Requests are decoded with the shared element codec, handlers fill
// the response structure, and the answer is encoded the same way. Requests
// that cannot be served get an error response (result 1 and an error
// number), as a service on any processor answers them.
//
// All service work runs on the router thread (port callbacks, with the
// router's lock held); the registry is guarded by g_m, which is taken after
// the router's lock: the calls below never reach the router holding g_m.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "bxp_idl.h"
#include "modem/modem_bxp.h"
#include "modem_internal.h"

namespace {

// Keeps a map of services by id and answers the requests that reach their ports. Registering fills
// the map entry, opens a port once and announces it; from then on on_request looks the service up
// by id, counts the request, remembers the sender and runs a raw or a table handler. The
// remembered senders are the audience of later broadcast indications, until the service is removed
// or the client is reported gone. The hold and garble controls only set fields that on_request
// reads at the next request, so they act on the answer path and not on indications.
constexpr uint16_t kErrMalformed = 1, kErrNoMemory = 2, kErrEncoding = 58, kErrNotSupported = 94;

// One registered service. Entries are never erased, so the port and the counters outlive a removal
// and serve again after a restore.
struct Svc {
  modem_bxp_service def{};
  std::vector<modem_bxp_msg_handler> handlers;
  std::vector<modem_bxp_raw_handler> raw;
  uint32_t port = 0;
  uint32_t instance_word = 0;
  bool held = false;
  uint32_t answer_before_hold = 0;  // 0: no hold pending
  uint32_t garble_next = MODEM_BXP_GARBLE_NONE;
  uint16_t garble_msg = 0;
  bool announced = false;
  uint32_t requests = 0;
  std::map<uint16_t, uint32_t> requests_by_msg;  // well-formed requests per message id
  std::set<std::pair<uint32_t, uint32_t>> clients;  // {node, port} that talked to it
  uint16_t next_ind_txn = 1;
};

// Recursive because handlers and client-gone listeners run with it held and may call the public
// functions here, which lock it again.
std::recursive_mutex g_m;
std::map<uint32_t, Svc> *g_svcs = nullptr;  // by service id
// The client whose request the router thread is handling (handlers only).
thread_local uint32_t t_node = 0, t_port = 0;
modem_bxp_client_gone_fn g_gone[8] = {};  // listeners of clients that left

uint16_t decode_error(int32_t rc) { return bxp_idl_decode_error_number(rc); }

void send_error(const Svc &s, uint32_t node, uint32_t port, uint16_t txn, uint16_t msg_id, uint16_t err) {
  uint8_t m[BXP_ERROR_RESPONSE_SIZE];
  bxp_error_response_encode(m, txn, msg_id, err);
  modem_router_send(s.port, node, port, m, sizeof m);
}

// The plain response {result 0, error 0}.
void send_success(const Svc &s, uint32_t node, uint32_t port, uint16_t txn, uint16_t msg_id) {
  // The zero fill already supplies the high byte of the TLV length and the zero result and error
  // fields, so only the type and the low length byte are set below.
  uint8_t m[BXP_ERROR_RESPONSE_SIZE] = {};
  bxp_header_encode(m, BXP_CTL_RESPONSE, txn, msg_id, BXP_ERROR_RESPONSE_SIZE - BXP_HEADER_SIZE);
  m[BXP_HEADER_SIZE] = BXP_RESULT_TLV;
  m[BXP_HEADER_SIZE + 1] = 4;
  modem_router_send(s.port, node, port, m, sizeof m);
}

// Spoils an encoded answer as the garble kind says (bad-input tests).
void garble(std::vector<uint8_t> &buf, uint32_t &body, uint32_t kind) {
  constexpr uint8_t kUnknownMandatory = 0x0F, kUnknownOptional = 0x7F;
  constexpr uint32_t kOversizeBytes = 600;  // past every message it is used on, within one link packet
  if (kind == MODEM_BXP_GARBLE_TRUNCATE && body > 1) {
    // Only the count shrinks; the buffer keeps the byte, but the send goes by the count.
    body -= 1;  // the last TLV's value ends early
  } else if (kind == MODEM_BXP_GARBLE_UNKNOWN_TLV) {
    const uint8_t tlv[] = {kUnknownMandatory, 1, 0, 0};
    buf.insert(buf.begin() + BXP_HEADER_SIZE + body, tlv, tlv + sizeof tlv);
    body += sizeof tlv;
  } else if (kind == MODEM_BXP_GARBLE_OVERSIZE) {
    std::vector<uint8_t> tlv(3 + kOversizeBytes, 0xA5);
    tlv[0] = kUnknownOptional;
    // The length is little endian: 600 is 0x258, so the bytes are 0x58 and 0x02, and the body
    // grows by 603 with the three bytes of type and length.
    tlv[1] = (uint8_t)kOversizeBytes;
    tlv[2] = (uint8_t)(kOversizeBytes >> 8);
    buf.insert(buf.begin() + BXP_HEADER_SIZE + body, tlv.begin(), tlv.end());
    body += (uint32_t)tlv.size();
  }
}

// Encodes a C structure as a response or indication and sends it. Returns -1 when the message is
// not described for this service or does not encode, otherwise the router's result.
int send_encoded(const Svc &s, uint32_t type, uint32_t node, uint32_t port, uint16_t txn, uint16_t msg_id,
                 const void *cs, uint32_t garble_kind = MODEM_BXP_GARBLE_NONE) {
  uint32_t size = 0, max = 0, body = 0;
  if (bxp_idl_get_message_c_struct_len(s.def.svc, type, msg_id, &size) ||
      bxp_idl_get_max_message_len(s.def.svc, type, msg_id, &max))
    return -1;
  std::vector<uint8_t> buf(BXP_HEADER_SIZE + max);
  if (bxp_idl_message_encode(s.def.svc, type, msg_id, cs, size, buf.data() + BXP_HEADER_SIZE, max, &body) != 0)
    return -1;
  // Cut from the maximum to the real length, so that the end of the buffer is the end of the body,
  // where garble inserts its TLV.
  buf.resize(BXP_HEADER_SIZE + body);
  garble(buf, body, garble_kind);
  // Written after garble so that the header length matches the spoiled body; the receiver then
  // trips over the TLVs and not over the header.
  bxp_header_encode(buf.data(), type == BXP_IDL_RESP ? BXP_CTL_RESPONSE : BXP_CTL_INDICATION, txn, msg_id,
                    (uint16_t)body);
  return modem_router_send(s.port, node, port, buf.data(), BXP_HEADER_SIZE + body);
}

void on_request(uint32_t, uint32_t node, uint32_t port, const uint8_t *data, uint32_t len, void *ctx) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  // The context is the service id itself, not a pointer to the entry. The map exists by now,
  // because ports are opened only after registration has created it.
  auto it = g_svcs->find((uint32_t)(uintptr_t)ctx);
  if (it == g_svcs->end() || len < BXP_HEADER_SIZE) return;
  Svc &s = it->second;
  s.requests++;
  // Any request with a full header makes its sender a client, even one that is then refused or
  // held.
  s.clients.insert({node, port});
  uint8_t ctl;
  uint16_t txn, msg_id, hlen;
  bxp_header_decode(data, &ctl, &txn, &msg_id, &hlen);
  if (ctl != BXP_CTL_REQUEST) return send_error(s, node, port, txn, msg_id, kErrMalformed);
  s.requests_by_msg[msg_id]++;
  if (hlen != len - BXP_HEADER_SIZE) return send_error(s, node, port, txn, msg_id, kErrNoMemory);
  // The request that brings the countdown to zero is itself the first one left unanswered.
  if (s.answer_before_hold && --s.answer_before_hold == 0) s.held = true;
  // A held request is dropped, not queued: lifting the hold later does not answer it. Requests
  // refused above still get their error response while the service is held.
  if (s.held) return;
  // Raw handlers come before the decoded ones and see the undecoded TLV bytes; the first entry
  // with the id wins, and its answer is a bare result without further fields.
  for (const auto &e : s.raw)
    if (e.msg_id == msg_id) {
      t_node = node;
      t_port = port;
      const int32_t rc = e.fn(s.def.ctx, msg_id, data + BXP_HEADER_SIZE, hlen);
      t_node = t_port = 0;
      // Tested before the sign check so that the hold code cannot go out as an error number.
      if (rc == MODEM_BXP_HOLD) return;
      if (rc > 0) return send_error(s, node, port, txn, msg_id, (uint16_t)rc);
      return send_success(s, node, port, txn, msg_id);
    }
  const modem_bxp_msg_handler *h = nullptr;
  for (const auto &e : s.handlers)
    if (e.msg_id == msg_id) h = &e;
  if (!h) return send_error(s, node, port, txn, msg_id, kErrNotSupported);
  uint32_t req_size = 0, resp_size = 0;
  if (int32_t rc = bxp_idl_get_message_c_struct_len(s.def.svc, BXP_IDL_REQ, msg_id, &req_size))
    return send_error(s, node, port, txn, msg_id, decode_error(rc));
  if (bxp_idl_get_message_c_struct_len(s.def.svc, BXP_IDL_RESP, msg_id, &resp_size))
    return send_error(s, node, port, txn, msg_id, kErrNotSupported);
  // The extra byte keeps data() a real pointer when a message has an empty structure. Both buffers
  // start zeroed, so response fields the handler leaves alone read as zero.
  std::vector<uint8_t> req(req_size + 1), resp(resp_size + 1);
  if (int32_t rc = bxp_idl_message_decode(s.def.svc, BXP_IDL_REQ, msg_id, data + BXP_HEADER_SIZE, hlen, req.data(),
                                          req_size))
    return send_error(s, node, port, txn, msg_id, decode_error(rc));
  t_node = node;
  t_port = port;
  const int32_t rc = h->fn(s.def.ctx, msg_id, req.data(), resp.data());
  // Cleared at once, so that modem_bxp_current_client gives 0 and 0 outside a handler.
  t_node = t_port = 0;
  if (rc == MODEM_BXP_HOLD) return;
  if (rc > 0) return send_error(s, node, port, txn, msg_id, (uint16_t)rc);
  uint32_t spoil = MODEM_BXP_GARBLE_NONE;
  if (s.garble_msg == msg_id) {
    spoil = s.garble_next;
    // One shot: the next answer to the same message goes out unspoiled. Raw answers and error
    // responses never get here and do not use it up.
    s.garble_next = MODEM_BXP_GARBLE_NONE;
  }
  if (send_encoded(s, BXP_IDL_RESP, node, port, txn, msg_id, resp.data(), spoil) != 0)
    return send_error(s, node, port, txn, msg_id, kErrEncoding);
  // Sent after the response and to every client of the service, not just the one that asked.
  if (h->ind_after) modem_bxp_send_ind(s.def.svc->service_id, msg_id, nullptr);
}

// Call with g_m held, and use the result only while holding it.
Svc *find(uint32_t id) {
  if (!g_svcs) return nullptr;
  auto it = g_svcs->find(id);
  return it == g_svcs->end() ? nullptr : &it->second;
}

// An announced service's next indication transaction id and a copy of the
// service to send with; false for a service that is not up.
bool next_ind(uint32_t id, Svc &copy, uint16_t &txn) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  Svc *s = find(id);
  if (!s || !s->announced) return false;
  // Zero is skipped when the 16-bit counter wraps: 65535 is followed by 1.
  if (++s->next_ind_txn == 0) s->next_ind_txn = 1;
  txn = s->next_ind_txn;
  copy = *s;
  return true;
}

}  // namespace

extern "C" {

// Registering an id again replaces the definition and handler tables but keeps the port, clients,
// counters and any hold. The handler tables are copied; the service object and context are kept as
// pointers and must stay valid.
int modem_bxp_service_register(const modem_bxp_service *def) {
  uint32_t id = 0, ver = 0;
  if (!def || !def->svc || bxp_idl_get_service_id(def->svc, &id) || bxp_idl_get_idl_version(def->svc, &ver))
    return -1;
  uint32_t port, inst;
  bool fresh;
  {
    std::lock_guard<std::recursive_mutex> l(g_m);
    if (!g_svcs) g_svcs = new std::map<uint32_t, Svc>;
    Svc &s = (*g_svcs)[id];
    // Port 0 marks an entry whose port has not been opened yet.
    fresh = s.port == 0;
    s.def = *def;
    s.handlers.assign(def->handlers, def->handlers + def->handler_count);
    s.raw.assign(def->raw_handlers, def->raw_handlers + (def->raw_handlers ? def->raw_handler_count : 0));
    // Version 1 with instance 2 gives 0x201.
    s.instance_word = (ver & 0xFFu) | ((uint32_t)def->instance << 8);
    s.announced = true;
    inst = s.instance_word;
    port = s.port;
  }
  if (fresh) {
    // Opened with g_m released, since the router's lock must be taken first; the port is stored
    // under a second, short lock.
    port = modem_router_open_port(on_request, (void *)(uintptr_t)id);
    std::lock_guard<std::recursive_mutex> l(g_m);
    (*g_svcs)[id].port = port;
  }
  return modem_router_announce(id, inst, port);
}

// Withdraws the announcement but leaves the port open and the entry in place. A second removal
// returns -1.
int modem_bxp_service_remove(uint32_t id) {
  uint32_t inst, port;
  {
    std::lock_guard<std::recursive_mutex> l(g_m);
    Svc *s = find(id);
    if (!s || !s->announced) return -1;
    s->announced = false;
    // Clients have to send a request again after a restore before broadcasts reach them.
    s->clients.clear();
    inst = s->instance_word;
    port = s->port;
  }
  return modem_router_withdraw(id, inst, port);
}

int modem_bxp_service_restore(uint32_t id) {
  uint32_t inst, port;
  {
    std::lock_guard<std::recursive_mutex> l(g_m);
    Svc *s = find(id);
    if (!s) return -1;
    s->announced = true;
    inst = s->instance_word;
    port = s->port;
  }
  return modem_router_announce(id, inst, port);
}

void modem_bxp_service_hold(uint32_t id, int hold) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  if (Svc *s = find(id)) {
    s->held = hold != 0;
    // Setting or lifting a hold by hand also cancels a pending countdown.
    s->answer_before_hold = 0;
  }
}

void modem_bxp_service_garble_next(uint32_t id, uint16_t msg_id, uint32_t kind) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  if (Svc *s = find(id)) {
    s->garble_next = kind;
    s->garble_msg = msg_id;
  }
}

void modem_bxp_service_hold_after(uint32_t id, uint32_t answered) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  // With answered = 2 the counter starts at 3: two requests take it to 1 and are answered, the
  // third takes it to 0 and sets the hold.
  if (Svc *s = find(id)) s->answer_before_hold = answered + 1;
}

// Broadcasts to all known clients; with none it sends nothing and returns 0. The client set is
// copied under the lock, so changes during the sends do not disturb the loop.
int modem_bxp_send_ind(uint32_t id, uint16_t msg_id, const void *ind) {
  Svc copy;
  {
    std::lock_guard<std::recursive_mutex> l(g_m);
    Svc *s = find(id);
    if (!s) return -1;
    copy = *s;
    // Moves the stored counter by one step per client, the same walk as the send loop below, so
    // that a broadcast started meanwhile continues after these ids.
    for (size_t i = 0; i < s->clients.size(); i++)
      if (++s->next_ind_txn == 0) s->next_ind_txn = 1;
  }
  int rc = 0;
  uint16_t txn = copy.next_ind_txn;
  for (const auto &c : copy.clients) {
    // One failed send does not stop the rest; the combined result only tells zero from non-zero.
    rc |= send_encoded(copy, BXP_IDL_IND, c.first, c.second, txn, msg_id, ind);
    if (++txn == 0) txn = 1;
  }
  return rc;
}

void modem_bxp_add_client_gone(modem_bxp_client_gone_fn fn) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  for (auto &f : g_gone)
    if (f == fn || f == nullptr) {
      f = fn;
      return;
    }
}

void modem_bxp_client_removed(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  if (g_svcs)
    for (auto &kv : *g_svcs) kv.second.clients.erase({node, port});
  // Listeners run even if no service knew the client, and with g_m held.
  for (auto f : g_gone)
    if (f) f(node, port);
}

void modem_bxp_remote_clients_removed(uint32_t own_node) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  if (!g_svcs) return;
  // Collected first because modem_bxp_client_removed erases from the sets being walked. The set
  // also merges a client of several services, so listeners hear of it once.
  std::set<std::pair<uint32_t, uint32_t>> gone;
  for (const auto &kv : *g_svcs)
    for (const auto &c : kv.second.clients)
      if (c.first != own_node) gone.insert(c);
  for (const auto &c : gone) modem_bxp_client_removed(c.first, c.second);
}

void modem_bxp_current_client(uint32_t *node, uint32_t *port) {
  if (node) *node = t_node;
  if (port) *port = t_port;
}

// The target need not be a known client, but the service must be announced.
int modem_bxp_send_ind_to(uint32_t id, uint32_t node, uint32_t port, uint16_t msg_id, const void *ind) {
  Svc copy;
  uint16_t txn;
  if (!next_ind(id, copy, txn)) return -1;
  return send_encoded(copy, BXP_IDL_IND, node, port, txn, msg_id, ind);
}

int modem_bxp_send_raw_ind_to(uint32_t id, uint32_t node, uint32_t port, uint16_t msg_id, const uint8_t *tlv,
                              uint32_t len) {
  Svc copy;
  uint16_t txn;
  // The header holds a 16-bit length, hence the limit. next_ind comes last so that bad arguments
  // use up no transaction id.
  if (len > 0xFFFFu || (len && !tlv) || !next_ind(id, copy, txn)) return -1;
  std::vector<uint8_t> buf(BXP_HEADER_SIZE + len);
  bxp_header_encode(buf.data(), BXP_CTL_INDICATION, txn, msg_id, (uint16_t)len);
  if (len) std::memcpy(buf.data() + BXP_HEADER_SIZE, tlv, len);
  return modem_router_send(copy.port, node, port, buf.data(), (uint32_t)buf.size());
}

// Includes refused and held requests, but not packets shorter than a header.
uint32_t modem_bxp_requests_seen(uint32_t id) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  Svc *s = find(id);
  return s ? s->requests : 0;
}

uint32_t modem_bxp_message_requests_seen(uint32_t id, uint16_t msg_id) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  Svc *s = find(id);
  if (!s) return 0;
  // Looked up with find so that asking about an unseen message adds no entry.
  const auto it = s->requests_by_msg.find(msg_id);
  return it == s->requests_by_msg.end() ? 0 : it->second;
}

// Returns 0 for an unknown service; a removed one still reports its port.
uint32_t modem_bxp_service_port(uint32_t id) {
  std::lock_guard<std::recursive_mutex> l(g_m);
  Svc *s = find(id);
  return s ? s->port : 0;
}

}  // extern "C"
