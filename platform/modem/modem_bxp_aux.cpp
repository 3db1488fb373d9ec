// The modem's small services beside the main ones, over the state
// record's `aux` part: the radio-mode service (0x2A: the mode answer of
// message 36, the registration 37, the mode indication to the clients
// that registered), the service 0x4F and the voice service (0x09), which
// only take clients. The feature state of the internal IPv6 service
// (0x49, message 46) is answered from the same record (modem_bxp_data.cpp).
//
//   modem aux mode <state> <mask> | mode none   what message 36 answers from now on,
//                                               and its indication
//   modem aux feature <0-255> | feature none    what message 46 of 0x49 answers
//   modem aux show                              the record and the registrations taken
//   modem aux late                              the radio-mode service's next start leaves
//                                               it unannounced until "modem svc 0x2A up"
//                                               (given before the image boots)
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "side_services_v01.h"

namespace {

modem_state::Record &rec() { return modem_state::record(); }

std::atomic<bool> g_late{false};

void mode_info(uint8_t &valid, svc2a_mode_info_v01 &info) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const auto &a = rec().aux;
  valid = a.mode_valid ? 1 : 0;
  info.domain = 1;
  info.state = a.mode_state;
  info.mode_mask = a.mode_mask;
}

int32_t get_mode(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<svc2a_get_mode_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  mode_info(r->info_valid, r->info);
  return 0;
}

int32_t register_mode(void *, uint16_t, const void *, void *resp) {
  std::memset(resp, 0, sizeof(side_result_resp_msg_v01));
  std::lock_guard<std::recursive_mutex> l(rec().m);
  rec().aux.registrations++;
  return 0;
}

void send_mode_ind() {
  svc2a_mode_ind_msg_v01 m{};
  mode_info(m.info_valid, m.info);
  modem_bxp_send_ind(SVC2A_SERVICE_ID_V01, SVC2A_MODE_IND_V01, &m);
}

const modem_bxp_msg_handler k2a[] = {
    {SVC2A_GET_MODE_REQ_V01, get_mode, 0},
    {SVC2A_REGISTER_REQ_V01, register_mode, 0},
};

using Args = std::vector<std::string>;

std::string aux(const Args &a, std::string &error) {
  const std::string sub = a.empty() ? "" : a[0];
  long v[2] = {};
  if (sub == "mode" && a.size() == 2 && a[1] == "none") {
    {
      std::lock_guard<std::recursive_mutex> l(rec().m);
      rec().aux.mode_valid = false;
    }
    modem_internal::defer(send_mode_ind);
    return "";
  }
  if (sub == "mode" && a.size() == 3 && modem_control::parse_int(a[1], 0, 0x7FFFFFFF, v[0]) &&
      modem_control::parse_int(a[2], 0, 0x7FFFFFFF, v[1])) {
    {
      std::lock_guard<std::recursive_mutex> l(rec().m);
      rec().aux.mode_valid = true;
      rec().aux.mode_state = (uint32_t)v[0];
      rec().aux.mode_mask = (uint64_t)v[1];
    }
    modem_internal::defer(send_mode_ind);
    return "";
  }
  if (sub == "feature" && a.size() == 2 && (a[1] == "none" || modem_control::parse_int(a[1], 0, 255, v[0]))) {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    rec().aux.feature = a[1] == "none" ? -1 : (int)v[0];
    return "";
  }
  if (sub == "late" && a.size() == 1) {
    g_late = true;
    return "";
  }
  if (sub == "show" && a.size() == 1) {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    const auto &x = rec().aux;
    return "\"feature\":" + std::to_string(x.feature) + ",\"mode_valid\":" + std::to_string(x.mode_valid ? 1 : 0) +
           ",\"mode_state\":" + std::to_string(x.mode_state) + ",\"mode_mask\":" + std::to_string(x.mode_mask) +
           ",\"registrations\":" + std::to_string(x.registrations);
  }
  error = "usage: modem aux mode <state> <mask> | mode none | feature <0-255> | feature none | show | late";
  return "";
}

}  // namespace

namespace modem_internal {

int aux_start() {
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    rec().aux = modem_state::Record::Aux{};
  }
  const uint32_t lib = BXP_IDL_LIB_VERSION;
  int rc = serve(svc_0x2a::bxp_get_service_object(SVC2A_V01_IDL_MAJOR_VERS, SVC2A_V01_IDL_MINOR_VERS, lib), k2a,
                 sizeof k2a / sizeof k2a[0]);
  if (rc == 0 && g_late.exchange(false)) rc = modem_bxp_service_remove(SVC2A_SERVICE_ID_V01);
  return rc | serve(svc_0x4f::bxp_get_service_object(SVC4F_V01_IDL_MAJOR_VERS, SVC4F_V01_IDL_MINOR_VERS, lib), nullptr, 0) |
         serve(svc_0x09::bxp_get_service_object(VOICE_V02_IDL_MAJOR_VERS, VOICE_V02_IDL_MINOR_VERS, lib), nullptr, 0);
}

void aux_control_register() {
  modem_control::add("aux", "mode <state> <mask>|none | feature <n>|none | show | late", aux);
}

}  // namespace modem_internal
