// The modem's data-port service (0xED, instance 0): the state of each of
// the modem's data ports that the data-service bridge carries (0x0401,
// 0x040B-0x040E, 0x0415) and the requests this processor makes about one:
// open it, hold its data, close it. Every port starts closed.
//
//   modem dport                        {"ports":{"0x040b":1,...},"requests":n,"refused":n}
//   modem dport <port> <0|1|3>         the modem sets a port's state itself
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dport_service_v01.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"

namespace {

std::mutex g_m;
std::map<uint32_t, uint8_t> g_ports;  // under g_m
uint32_t g_requests = 0, g_refused = 0;

bool known(uint32_t port) { return port == 0x0401 || (port >= 0x040B && port <= 0x040E) || port == 0x0415; }

uint8_t state_of(uint32_t port) {
  const auto it = g_ports.find(port);
  return it == g_ports.end() ? DPORT_STATE_CLOSED_V01 : it->second;
}

int32_t get_state(void *, uint16_t, const void *req, void *resp_v) {
  const auto *q = static_cast<const dport_get_state_req_msg_v01 *>(req);
  auto *r = static_cast<dport_get_state_resp_msg_v01 *>(resp_v);
  *r = {};
  std::lock_guard<std::mutex> l(g_m);
  g_requests++;
  if (!known(q->port)) {
    g_refused++;
    r->resp = {1, DPORT_ERR_NO_SUCH_PORT_V01};
    return 0;
  }
  r->state_valid = 1;
  r->state = state_of(q->port);
  return 0;
}

int32_t port_request(void *, uint16_t, const void *req, void *resp_v) {
  const auto *q = static_cast<const dport_port_req_msg_v01 *>(req);
  auto *r = static_cast<dport_port_resp_msg_v01 *>(resp_v);
  *r = {};
  std::lock_guard<std::mutex> l(g_m);
  g_requests++;
  uint16_t err = 0;
  if (!known(q->port)) {
    err = DPORT_ERR_NO_SUCH_PORT_V01;
  } else if (q->request == DPORT_REQ_OPEN_V01) {
    if (state_of(q->port) == DPORT_STATE_CLOSED_V01) g_ports[q->port] = DPORT_STATE_OPEN_V01;
  } else if (q->request == DPORT_REQ_HOLD_V01) {
    if (state_of(q->port) == DPORT_STATE_CLOSED_V01)
      err = DPORT_ERR_NOT_OPEN_V01;
    else
      g_ports[q->port] = DPORT_STATE_HELD_V01;
  } else if (q->request == DPORT_REQ_CLOSE_V01) {
    g_ports[q->port] = DPORT_STATE_CLOSED_V01;
  } else {
    err = DPORT_ERR_BAD_REQUEST_V01;
  }
  if (err) {
    g_refused++;
    r->resp = {1, err};
  }
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {DPORT_GET_STATE_REQ_V01, get_state, 0},
    {DPORT_PORT_REQ_V01, port_request, 0},
};

std::string show(const std::vector<std::string> &a, std::string &error) {
  if (a.size() == 2) {
    char *end = nullptr;
    const unsigned long port = std::strtoul(a[0].c_str(), &end, 0);
    long state = 0;
    if (!end || *end || !known((uint32_t)port) || !modem_control::parse_int(a[1], 0, 3, state) || state == 2) {
      error = "usage: modem dport [<port> <0|1|3>]";
      return "";
    }
    modem_dport_set_state((uint32_t)port, (uint8_t)state);
  } else if (!a.empty()) {
    error = "usage: modem dport [<port> <0|1|3>]";
    return "";
  }
  std::lock_guard<std::mutex> l(g_m);
  std::string ports;
  for (const auto &[port, state] : g_ports) {
    char key[16];
    std::snprintf(key, sizeof key, "\"0x%04x\":", port);
    ports += (ports.empty() ? "" : ",") + std::string(key) + std::to_string(state);
  }
  return "\"ports\":{" + ports + "},\"requests\":" + std::to_string(g_requests) +
         ",\"refused\":" + std::to_string(g_refused);
}

}  // namespace

extern "C" {
uint8_t modem_dport_state(uint32_t port) {
  std::lock_guard<std::mutex> l(g_m);
  return state_of(port);
}
void modem_dport_set_state(uint32_t port, uint8_t state) {
  std::lock_guard<std::mutex> l(g_m);
  if (known(port)) g_ports[port] = state;
}
}

namespace modem_internal {

int dport_start() { return serve(dport_get_service_object_v01(), kHandlers, sizeof kHandlers / sizeof kHandlers[0]); }

void dport_control_register() {
  modem_control::add("dport", "[<port> <0|1|3>] (the modem's data ports: state 0 closed, 1 open, 3 held)", show);
}

}  // namespace modem_internal
