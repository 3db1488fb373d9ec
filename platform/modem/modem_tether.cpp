// The modem's end of a tethered host's control channel "DATA40_CNTL": the
// host's wireless-data (0x01) and data-format (0x1A) messages arrive in
// their framed form and are answered in it; the port mapper's bindings of
// the channel to a USB data end point (messages 0x20 and 0x21 of the
// port-mapping service) are kept here; "modem tether" shows both.
//
// Framing (13 header bytes, little-endian words): 0 marker 0x01, 1-2 the
// length of what follows byte 0, 3 control flags (0x80 from the modem),
// 4 service type, 5 client id, 6 message flags (0 request, 2 response),
// 7-8 transaction id, 9-10 message id, 11-12 length of the elements, then
// the elements {type, u16 length, value}.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ds_services_v01.h"
#include "modem/modem.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "wds_service_v01.h"

namespace {

constexpr const char *kChannel = "DATA40_CNTL";
constexpr uint32_t kIntentSize = 8192, kIntentCount = 8;
constexpr size_t kHeader = 13, kKeptRequests = 32, kOutboxMax = 256;
constexpr auto kIntentWait = std::chrono::seconds(2);
constexpr uint8_t kWds = 0x01, kWda = 0x1A;
constexpr uint16_t kWdsBoundPorts = 0xA4;
constexpr uint8_t kBoundEntries = 3;
constexpr uint16_t kErrMalformed = 1, kErrNotSupported = 94;

struct Ep {
  uint32_t type = 0, id = 0;
};
struct Request {
  uint8_t service;
  uint16_t msg;
  bool has_ep;
  Ep ep;
};
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Ep> bindings;
  std::deque<Request> requests;
  // Answers waiting for an intent of the application processor; sent by
  // the sender thread, as the engine's callbacks may not wait for one.
  std::deque<std::pair<modem_channel *, std::vector<uint8_t>>> outbox;
  bool sender = false;
  uint64_t received = 0, answered = 0, malformed = 0, unserved = 0, unsent = 0;
};
State &st() {
  static State &s = *new State;  // a control command may come during exit
  return s;
}

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back((uint8_t)x);
  v.push_back((uint8_t)(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// The value of element `type` (8 bytes: an end point), false when absent
// or of another size.
bool find_ep(const uint8_t *body, size_t n, uint8_t type, Ep &ep) {
  for (size_t at = 0; at + 3 <= n;) {
    const uint16_t len = rd16(body + at + 1);
    if (at + 3 + len > n) return false;
    if (body[at] == type && len == 8) {
      ep = {rd32(body + at + 3), rd32(body + at + 7)};
      return true;
    }
    at += 3 + len;
  }
  return false;
}

void answer(modem_channel *ch, const uint8_t *req, const std::vector<uint8_t> &elements) {
  std::vector<uint8_t> out;
  out.push_back(0x01);
  put16(out, (uint16_t)(kHeader - 1 + elements.size()));
  out.push_back(0x80);
  out.push_back(req[4]);
  out.push_back(req[5]);
  out.push_back(0x02);
  out.push_back(req[7]);
  out.push_back(req[8]);
  out.push_back(req[9]);
  out.push_back(req[10]);
  put16(out, (uint16_t)elements.size());
  out.insert(out.end(), elements.begin(), elements.end());
  std::lock_guard<std::mutex> l(st().m);
  if (st().outbox.size() >= kOutboxMax) {
    st().unsent++;
    return;
  }
  st().outbox.emplace_back(ch, std::move(out));
  st().cv.notify_all();
}

// Sends each answer once the application processor grants an intent for
// it; one not granted within kIntentWait is dropped and counted.
void sender_main() {
  for (;;) {
    std::pair<modem_channel *, std::vector<uint8_t>> job;
    {
      std::unique_lock<std::mutex> l(st().m);
      st().cv.wait(l, [] { return !st().outbox.empty(); });
      job = std::move(st().outbox.front());
      st().outbox.pop_front();
    }
    const uint32_t n = (uint32_t)job.second.size();
    const auto until = std::chrono::steady_clock::now() + kIntentWait;
    bool asked = false;
    int rc;
    while ((rc = modem_channel_send(job.first, job.second.data(), n)) == -5 &&
           std::chrono::steady_clock::now() < until) {
      if (!asked) modem_channel_request_intent(job.first, n);
      asked = true;
      modem_channel_wait_intent(job.first, n, 10000);
    }
    if (rc != 0) {
      std::lock_guard<std::mutex> l(st().m);
      st().unsent++;
    }
  }
}

std::vector<uint8_t> result(uint16_t res, uint16_t err) {
  std::vector<uint8_t> v{0x02, 4, 0};
  put16(v, res);
  put16(v, err);
  return v;
}

void note(uint8_t svc, uint16_t msg, bool has_ep, Ep ep) {
  std::lock_guard<std::mutex> l(st().m);
  st().requests.push_back({svc, msg, has_ep, ep});
  if (st().requests.size() > kKeptRequests) st().requests.pop_front();
  st().answered++;
}

// Data format 0x20: the format fields echoed, as the port-side service does.
std::vector<uint8_t> set_format(const uint8_t *body, uint16_t n, bool &ok) {
  wda_set_data_format_req_msg_v01 q{};
  ok = bxp_idl_message_decode(wda_get_service_object_v01(), 0, WDA_SET_DATA_FORMAT_REQ_V01, body, n, &q, sizeof q) >= 0;
  if (!ok) return result(1, kErrMalformed);
  wda_set_data_format_resp_msg_v01 r{};
  r.f = q.f;
  std::vector<uint8_t> buf(1024);
  uint32_t len = 0;
  if (bxp_idl_message_encode(wda_get_service_object_v01(), 1, WDA_SET_DATA_FORMAT_REQ_V01, &r, sizeof r, buf.data(),
                             (uint32_t)buf.size(), &len) < 0)
    return result(1, kErrMalformed);
  buf.resize(len);
  return buf;
}

// Wireless data 0xA4: the data ports bound to the channel's end point, one
// entry {end point type, interface id, link} per link.
std::vector<uint8_t> bound_ports() {
  Ep ep;
  {
    std::lock_guard<std::mutex> l(st().m);
    auto it = st().bindings.find(kChannel);
    if (it != st().bindings.end()) ep = it->second;
  }
  std::vector<uint8_t> v = result(0, 0);
  v.push_back(0x10);
  put16(v, (uint16_t)(1 + kBoundEntries * 9));
  v.push_back(kBoundEntries);
  for (uint8_t i = 1; i <= kBoundEntries; i++) {
    put32(v, ep.type);
    put32(v, ep.id);
    v.push_back(i);
  }
  return v;
}

void on_rx(modem_channel *ch, const uint8_t *d, uint32_t size, void *) {
  {
    std::lock_guard<std::mutex> l(st().m);
    st().received++;
  }
  const bool framed = size >= kHeader && d[0] == 0x01 && 1u + rd16(d + 1) <= size && rd16(d + 11) + kHeader <= 1u + rd16(d + 1);
  if (!framed) {
    std::lock_guard<std::mutex> l(st().m);
    st().malformed++;
    return;
  }
  const uint8_t svc = d[4];
  const uint16_t msg = rd16(d + 9), n = rd16(d + 11);
  const uint8_t *body = d + kHeader;
  if (svc != kWds && svc != kWda) {
    std::lock_guard<std::mutex> l(st().m);
    st().unserved++;
    return;
  }
  Ep ep;
  const bool has_ep = find_ep(body, n, svc == kWda && msg == WDA_SET_DATA_FORMAT_REQ_V01 ? 0x17 : 0x10, ep);
  std::vector<uint8_t> elements;
  if (svc == kWda && msg == WDA_SET_DATA_FORMAT_REQ_V01) {
    bool ok = false;
    elements = set_format(body, n, ok);
  } else if (svc == kWds && msg == kWdsBoundPorts) {
    elements = bound_ports();
  } else if ((svc == kWds && msg == WDS_BIND_MUX_DATA_PORT_REQ_V01) || svc == kWda) {
    elements = result(0, 0);
  } else {
    elements = result(1, kErrNotSupported);
  }
  note(svc, msg, has_ep, ep);
  answer(ch, d, elements);
}

std::string tether_command(const std::vector<std::string> &args, std::string &error) {
  if (!args.empty()) {
    error = "usage: modem tether";
    return "";
  }
  std::lock_guard<std::mutex> l(st().m);
  std::string out = "\"bindings\":[";
  bool first = true;
  for (const auto &[name, ep] : st().bindings) {
    out += std::string(first ? "" : ",") + "{\"port\":\"" + name + "\",\"ep_type\":" + std::to_string(ep.type) +
           ",\"iface_id\":" + std::to_string(ep.id) + "}";
    first = false;
  }
  out += "],\"requests\":[";
  first = true;
  for (const Request &r : st().requests) {
    out += std::string(first ? "" : ",") + "{\"service\":" + std::to_string(r.service) +
           ",\"msg\":" + std::to_string(r.msg);
    if (r.has_ep) out += ",\"ep_type\":" + std::to_string(r.ep.type) + ",\"iface_id\":" + std::to_string(r.ep.id);
    out += "}";
    first = false;
  }
  out += "],\"received\":" + std::to_string(st().received) + ",\"answered\":" + std::to_string(st().answered) +
         ",\"malformed\":" + std::to_string(st().malformed) + ",\"unserved\":" + std::to_string(st().unserved) +
         ",\"unsent\":" + std::to_string(st().unsent) + ",\"outbox\":" + std::to_string(st().outbox.size());
  return out;
}

}  // namespace

namespace modem_internal {

int tether_start() {
  {
    std::lock_guard<std::mutex> l(st().m);
    st().bindings.clear();  // a modem that starts knows no binding yet
    if (!st().sender) {
      st().sender = true;
      std::thread(sender_main).detach();
    }
  }
  modem_channel_service s{};
  s.name = kChannel;
  s.intent_size = kIntentSize;
  s.intent_count = kIntentCount;
  s.on_rx = on_rx;
  return modem_channel_service_register(&s);
}

void tether_bind(const char *port, uint32_t ep_type, uint32_t iface_id) {
  std::lock_guard<std::mutex> l(st().m);
  st().bindings[std::string(port, strnlen(port, DPM_PORT_NAME_BYTES_V01))] = {ep_type, iface_id};
}

void tether_release(const char *port) {
  std::lock_guard<std::mutex> l(st().m);
  st().bindings.erase(std::string(port, strnlen(port, DPM_PORT_NAME_BYTES_V01)));
}

void tether_control_register() { modem_control::add("tether", "(bindings of the tethered control channel and its requests)", tether_command); }

}  // namespace modem_internal
