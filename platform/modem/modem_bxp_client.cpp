// Clients of the modem stand-in for the services this processor hosts
// (file access, alarm, AT parser, subsystem control). A client is one port
// of the modem's router node; requests are encoded with the shared element
// codec and sent to the server this processor's router announced, and
// what comes back on the port (responses by transaction id, indications in
// order) is kept for the caller.
//
// Threads and locking: responses and indications arrive on the router
// thread with the router's lock held; they only take the client's own
// mutex (a leaf) to store and notify. Callers wait on the client's
// condition variable in host time, holding no other lock.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "modem/modem_bxp.h"

struct modem_bxp_client {
  const bxp_idl_service_object *svc = nullptr;
  uint32_t service_id = 0;
  uint32_t instance = 0;
  uint32_t port = 0;
  std::mutex m;
  std::condition_variable cv;
  uint16_t next_txn = 1;
  std::map<uint16_t, std::vector<uint8_t>> responses;  // body by transaction
  std::deque<uint16_t> inds;                            // ids, in order of arrival
  std::vector<uint16_t> taken;                          // every id ever received
  modem_bxp_client_ind_fn ind_fn = nullptr;
  void *ind_ctx = nullptr;
};

namespace {

constexpr uint32_t kMaxMessage = 0x10000;

void on_message(uint32_t, uint32_t, uint32_t, const uint8_t *data, uint32_t len, void *ctx) {
  auto *c = static_cast<modem_bxp_client *>(ctx);
  if (len < BXP_HEADER_SIZE) return;
  uint8_t ctl;
  uint16_t txn, msg_id, body;
  bxp_header_decode(data, &ctl, &txn, &msg_id, &body);
  if (body != len - BXP_HEADER_SIZE) return;
  modem_bxp_client_ind_fn fn = nullptr;
  void *ctx_fn = nullptr;
  {
    std::lock_guard<std::mutex> l(c->m);
    if (ctl == BXP_CTL_RESPONSE) c->responses[txn].assign(data + BXP_HEADER_SIZE, data + len);
    else if (ctl == BXP_CTL_INDICATION) {
      c->inds.push_back(msg_id);
      c->taken.push_back(msg_id);
      fn = c->ind_fn;
      ctx_fn = c->ind_ctx;
    }
    c->cv.notify_all();
  }
  if (fn) fn(c, msg_id, ctx_fn);
}

// The result TLV of a response body: {u16 result, u16 error}.
bool result_tlv(const std::vector<uint8_t> &b, modem_bxp_reply *out) {
  for (size_t p = 0; p + BXP_TLV_HEADER_SIZE <= b.size();) {
    const uint32_t n = (uint32_t)b[p + 1] | ((uint32_t)b[p + 2] << 8);
    if (p + BXP_TLV_HEADER_SIZE + n > b.size()) return false;
    if (b[p] == BXP_RESULT_TLV && n >= 4) {
      const uint8_t *v = &b[p + BXP_TLV_HEADER_SIZE];
      out->result = (uint16_t)(v[0] | (v[1] << 8));
      out->error = (uint16_t)(v[2] | (v[3] << 8));
      return true;
    }
    p += BXP_TLV_HEADER_SIZE + n;
  }
  return false;
}

}  // namespace

extern "C" {

modem_bxp_client *modem_bxp_client_open(const bxp_idl_service_object *svc, uint32_t instance) {
  uint32_t id = 0;
  if (!svc || bxp_idl_get_service_id(svc, &id) != 0) return nullptr;
  auto *c = new modem_bxp_client;
  c->svc = svc;
  c->service_id = id;
  c->instance = instance;
  c->port = modem_router_open_port(on_message, c);
  if (c->port == 0) {
    delete c;
    return nullptr;
  }
  return c;
}

void modem_bxp_client_close(modem_bxp_client *c) {
  if (!c) return;
  // Once the port is closed the router thread delivers nothing more to it;
  // a delivery running now holds the router's lock, which closing takes.
  modem_router_close_port(c->port);
  delete c;
}

int modem_bxp_client_call(modem_bxp_client *c, uint16_t msg_id, const void *req, void *resp, uint32_t resp_size,
                          int timeout_ms, modem_bxp_reply *reply) {
  if (!c) return -1;
  uint32_t node = 0, port = 0;
  if (modem_router_find_remote(c->service_id, c->instance, &node, &port) != 0) return -1;
  std::vector<uint8_t> buf(BXP_HEADER_SIZE);
  uint32_t size = 0, max = 0, body = 0;
  if (req) {
    if (bxp_idl_get_message_c_struct_len(c->svc, BXP_IDL_REQ, msg_id, &size) != 0 ||
        bxp_idl_get_max_message_len(c->svc, BXP_IDL_REQ, msg_id, &max) != 0 || max > kMaxMessage)
      return -1;
    buf.resize(BXP_HEADER_SIZE + max);
    if (bxp_idl_message_encode(c->svc, BXP_IDL_REQ, msg_id, req, size, buf.data() + BXP_HEADER_SIZE, max, &body) !=
        0)
      return -1;
  }
  uint16_t txn;
  {
    std::lock_guard<std::mutex> l(c->m);
    txn = c->next_txn++;
    if (c->next_txn == 0) c->next_txn = 1;
    c->responses.erase(txn);
  }
  bxp_header_encode(buf.data(), BXP_CTL_REQUEST, txn, msg_id, (uint16_t)body);
  if (modem_router_send(c->port, node, port, buf.data(), BXP_HEADER_SIZE + body) != 0) return -2;
  std::vector<uint8_t> answer;
  {
    std::unique_lock<std::mutex> l(c->m);
    if (!c->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return c->responses.count(txn) != 0; }))
      return -3;
    answer = std::move(c->responses[txn]);
    c->responses.erase(txn);
  }
  modem_bxp_reply rep{1, 0};
  result_tlv(answer, &rep);
  if (reply) *reply = rep;
  uint32_t resp_c = 0;
  if (resp && bxp_idl_get_message_c_struct_len(c->svc, BXP_IDL_RESP, msg_id, &resp_c) == 0 && resp_c <= resp_size)
    bxp_idl_message_decode(c->svc, BXP_IDL_RESP, msg_id, answer.data(), (uint32_t)answer.size(), resp, resp_size);
  return 0;
}

void modem_bxp_client_set_ind_fn(modem_bxp_client *c, modem_bxp_client_ind_fn fn, void *ctx) {
  if (!c) return;
  std::lock_guard<std::mutex> l(c->m);
  c->ind_fn = fn;
  c->ind_ctx = ctx;
}

uint32_t modem_bxp_client_indications(modem_bxp_client *c, int only_id, uint16_t msg_id) {
  if (!c) return 0;
  std::lock_guard<std::mutex> l(c->m);
  uint32_t n = 0;
  for (uint16_t id : c->taken) n += !only_id || id == msg_id;
  return n;
}

int modem_bxp_client_wait_indications(modem_bxp_client *c, uint16_t msg_id, uint32_t count, int timeout_ms) {
  if (!c) return 0;
  std::unique_lock<std::mutex> l(c->m);
  return c->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    uint32_t n = 0;
    for (uint16_t id : c->taken) n += id == msg_id;
    return n >= count;
  });
}

uint32_t modem_bxp_client_take_indications(modem_bxp_client *c, uint16_t *ids, uint32_t max) {
  if (!c) return 0;
  std::lock_guard<std::mutex> l(c->m);
  uint32_t n = 0;
  while (n < max && !c->inds.empty()) {
    ids[n++] = c->inds.front();
    c->inds.pop_front();
  }
  return n;
}

}  // extern "C"
