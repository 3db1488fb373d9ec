// Control-socket commands of the modem's messaging services:
//   modem cfun <mode>                      the functionality mode, as AT+CFUN=<mode>
//   modem psm status <word> [periodic]     a power-saving status indication
//   modem psm cfg <en> <active> <periodic> a configuration change, with its indication
//   modem psm show                         the configuration and the daemon's last ready request
//   modem hold <service> 0|1               leave the service's requests unanswered
//   modem svc <service> down|up            the service leaves / comes back
//   modem fplmn <hex> | error <52|93|0>    the SIM's forbidden-networks file, or a card error
//   modem state <word>                     the maker's service's state indication (8: the
//                                          non-IP data path is up)
// Numbers are decimal or 0x-prefixed hexadecimal.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

bool number(const std::string &v, uint32_t &out) {
  if (v.empty() || v.size() > 10) return false;
  char *end = nullptr;
  const unsigned long n = std::strtoul(v.c_str(), &end, 0);
  if (*end != 0 || n > 0xFFFFFFFFul) return false;
  out = (uint32_t)n;
  return true;
}

bool hex_bytes(const std::string &v, std::vector<uint8_t> &out) {
  if (v.empty() || v.size() % 2 || v.size() > 2 * 255) return false;
  out.clear();
  for (size_t i = 0; i < v.size(); i += 2) {
    char *end = nullptr;
    const std::string b = v.substr(i, 2);
    const unsigned long n = std::strtoul(b.c_str(), &end, 16);
    if (*end != 0) return false;
    out.push_back((uint8_t)n);
  }
  return true;
}

using Args = std::vector<std::string>;

std::string cfun(const Args &a, std::string &error) {
  uint32_t mode = 0;
  if (a.size() != 1 || !number(a[0], mode) || mode > 9) {
    error = "usage: modem cfun <mode>";
    return "";
  }
  char answer[64];
  modem_at_execute(MODEM_AT_CHANNELS, ("AT+CFUN=" + std::to_string(mode)).c_str(), answer, sizeof answer);
  if (std::string(answer).find("OK") == std::string::npos) {
    error = "mode refused: " + a[0];
    return "";
  }
  return "\"cfun\":" + std::to_string(mode);
}

std::string psm(const Args &a, std::string &error) {
  const std::string sub = a.empty() ? "" : a[0];
  uint32_t v[3] = {};
  if (sub == "status" && (a.size() == 2 || a.size() == 3) && number(a[1], v[0]) && (a.size() == 2 || number(a[2], v[1]))) {
    modem_internal::dms_send_psm_status(v[0], a.size() == 3, v[1]);
    return "";
  }
  if (sub == "cfg" && a.size() == 4 && number(a[1], v[0]) && v[0] <= 1 && number(a[2], v[1]) && number(a[3], v[2])) {
    {
      modem_state::Record &st = modem_state::record();
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.psm.enabled = v[0] != 0;
      st.psm.active = v[1];
      st.psm.periodic = v[2];
    }
    modem_internal::dms_send_psm_cfg_changed();
    return "";
  }
  if (sub == "loaded" && a.size() == 2 && number(a[1], v[0])) {
    modem_set_loaded_word(v[0]);
    return "\"loaded\":" + std::to_string(v[0]);
  }
  if (sub == "show" && a.size() == 1) {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    return "\"enabled\":" + std::to_string(st.psm.enabled ? 1 : 0) + ",\"active\":" + std::to_string(st.psm.active) +
           ",\"ready_status\":" + std::to_string(st.psm.ready_status) +
           ",\"ready_time\":" + std::to_string(st.psm.ready_time);
  }
  error =
      "usage: modem psm status <word> [periodic] | modem psm cfg <0|1> <active> <periodic> | modem psm loaded <word> | "
      "modem psm show";
  return "";
}

std::string hold(const Args &a, std::string &error) {
  uint32_t svc = 0;
  if (a.size() != 2 || !number(a[0], svc) || (a[1] != "0" && a[1] != "1")) error = "usage: modem hold <service> 0|1";
  else modem_bxp_service_hold(svc, a[1] == "1");
  return "";
}

std::string svc(const Args &a, std::string &error) {
  uint32_t id = 0;
  if (a.size() != 2 || !number(a[0], id) || (a[1] != "down" && a[1] != "up")) {
    error = "usage: modem svc <service> down|up";
    return "";
  }
  const int rc = a[1] == "down" ? modem_bxp_service_remove(id) : modem_bxp_service_restore(id);
  if (rc != 0) error = "no such service: " + a[0];
  return "";
}

std::string fplmn(const Args &a, std::string &error) {
  std::vector<uint8_t> bytes;
  uint32_t code = 0;
  if (a.size() == 2 && a[0] == "error" && number(a[1], code) && (code == 0 || code == 52 || code == 93)) {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.sim.fplmn_error = (int)code;
    return "";
  }
  if (a.size() != 1 || !hex_bytes(a[0], bytes)) {
    error = "usage: modem fplmn <hex bytes>";
    return "";
  }
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  st.sim.fplmn = bytes;
  return "";
}

std::string state(const Args &a, std::string &error) {
  uint32_t word = 0;
  if (a.size() != 1 || !number(a[0], word)) {
    error = "usage: modem state <word>";
    return "";
  }
  modem_internal::defer([word] { modem_internal::mkr_send_state(word); });
  return "\"state\":" + std::to_string(word);
}

}  // namespace

namespace modem_internal {

void svc_control_register() {
  modem_control::add("cfun", "<mode>", cfun);
  modem_control::add("psm", "status <word> [periodic] | cfg <0|1> <active> <periodic> | loaded <word> | show", psm);
  modem_control::add("hold", "<service> 0|1", hold);
  modem_control::add("svc", "<service> down|up", svc);
  modem_control::add("fplmn", "<hex bytes> | error <52|93|0>", fplmn);
  modem_control::add("state", "<word>", state);
}

}  // namespace modem_internal
