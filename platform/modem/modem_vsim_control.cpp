// The modem's AT service's requests to the virtual SIM (message 0x28 of
// service 8): the virtual SIM's client registers with request number 0;
// each request then goes to it as an indication with a token of its own,
// and the client's answer (request 0x28 naming request and token) wakes
// the control command that asked.
//
//   modem vsim select <0|1> [persist 0|1]   request 1 {enable, persist}
//   modem vsim ready                        request 2 {slot 1, query 2}
//   modem vsim wake                         request 17
// Each prints the answer: 0, or the error number the virtual SIM gave.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "at_service_v01.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

constexpr uint16_t kErrInvalidArg = 48;
// The virtual SIM may wait for its application for more than 10 s before
// it answers request 1 or 2.
constexpr int kAnswerWaitMs = 30000;

modem_state::Record &rec() { return modem_state::record(); }

// Requests waiting for their answer, by token, under rec().m (answer -1
// until it came). Made once and never freed, as the control thread may
// still wait while the process exits.
struct Waits {
  std::map<uint32_t, std::pair<uint32_t, int64_t>> by_token;  // token -> {request, answer}
  uint32_t next_token = 1;
  std::condition_variable_any cv;
};
Waits &waits() {
  static Waits *w = new Waits;
  return *w;
}

int32_t vsim_request(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const at_service_vsim_req_msg_v01 *>(req);
  std::memset(resp, 0, sizeof(at_service_resp_msg_v01));
  std::lock_guard<std::recursive_mutex> l(rec().m);
  if (q->request == AT_SERVICE_VSIM_REGISTER_V01) {
    auto &v = rec().vsim;
    modem_bxp_current_client(&v.node, &v.port);
    v.registered = true;
    return 0;
  }
  auto it = waits().by_token.find(q->token);
  if (it == waits().by_token.end() || it->second.first != q->request || it->second.second >= 0)
    return kErrInvalidArg;
  it->second.second = q->answer;
  waits().cv.notify_all();
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {{AT_SERVICE_VSIM_REQ_V01, vsim_request, 0}};

void client_gone(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  auto &v = rec().vsim;
  if (v.registered && v.node == node && v.port == port) v.registered = false;
}

std::string ask(uint32_t request, uint32_t f1, uint32_t f2, std::string &error) {
  at_service_vsim_ind_msg_v01 ind{request, 0, f1, f2};
  uint32_t node, port;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    const auto &v = rec().vsim;
    if (!v.registered) {
      error = "no virtual SIM client on the AT service";
      return "";
    }
    node = v.node;
    port = v.port;
    ind.token = waits().next_token++;
    waits().by_token[ind.token] = {request, -1};
  }
  const bool sent =
      modem_bxp_send_ind_to(AT_SERVICE_ID_V01, node, port, AT_SERVICE_VSIM_IND_V01, &ind) == 0;
  std::unique_lock<std::recursive_mutex> l(rec().m);
  auto &w = waits();
  const bool answered =
      sent && w.cv.wait_for(l, std::chrono::milliseconds(kAnswerWaitMs), [&] { return w.by_token[ind.token].second >= 0; });
  const int64_t answer = w.by_token[ind.token].second;
  w.by_token.erase(ind.token);
  if (!sent) {
    error = "the request could not be sent to the virtual SIM";
    return "";
  }
  if (!answered) {
    error = "no answer from the virtual SIM in " + std::to_string(kAnswerWaitMs / 1000) + " s";
    return "";
  }
  return "\"answer\":" + std::to_string(answer);
}

std::string vsim(const std::vector<std::string> &a, std::string &error) {
  long enable = 0, persist = 0;
  if (!a.empty() && a[0] == "select" && (a.size() == 2 || a.size() == 3) &&
      modem_control::parse_int(a[1], 0, 1, enable) && (a.size() == 2 || modem_control::parse_int(a[2], 0, 1, persist)))
    return ask(AT_SERVICE_VSIM_SELECT_V01, (uint32_t)enable, (uint32_t)persist, error);
  if (a.size() == 1 && a[0] == "ready") return ask(AT_SERVICE_VSIM_READY_V01, 1, 2, error);
  if (a.size() == 1 && a[0] == "wake") return ask(AT_SERVICE_VSIM_WAKE_V01, 0, 0, error);
  error = "usage: modem vsim select <0|1> [persist 0|1] | ready | wake";
  return "";
}

}  // namespace

namespace modem_internal {

const modem_bxp_msg_handler *vsim_handlers(uint32_t *count) {
  static std::once_flag once;
  std::call_once(once, [] { modem_bxp_add_client_gone(client_gone); });
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    rec().vsim = modem_state::Record::Vsim{};  // a service that comes up has no client yet
  }
  *count = sizeof kHandlers / sizeof kHandlers[0];
  return kHandlers;
}

void vsim_control_register() { modem_control::add("vsim", "select <0|1> [persist 0|1] | ready | wake", vsim); }

}  // namespace modem_internal
