// Control-socket commands of the modem's messaging services:
//   modem cfun <mode>                      the functionality mode, as AT+CFUN=<mode>
//   modem psm status <word> [periodic]     a power-saving status indication
//   modem psm cfg <en> <active> <periodic> a configuration change, with its indication
//   modem hold <service> 0|1               leave the service's requests unanswered
//   modem svc <service> down|up            the service leaves / comes back
//   modem fplmn <hex>                      the SIM's forbidden-networks file
// Numbers are decimal or 0x-prefixed hexadecimal.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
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

}  // namespace

namespace modem_internal {

bool svc_command(const std::vector<std::string> &a, std::string &out, std::string &error) {
  const std::string what = a.empty() ? std::string() : a[0];
  uint32_t v[3] = {};
  if (what == "cfun") {
    if (a.size() != 2 || !number(a[1], v[0]) || v[0] > 9) {
      error = "usage: modem cfun <mode>";
      return true;
    }
    char answer[64];
    modem_at_execute(MODEM_AT_CHANNELS, ("AT+CFUN=" + std::to_string(v[0])).c_str(), answer, sizeof answer);
    if (std::string(answer).find("OK") == std::string::npos) error = "mode refused: " + a[1];
    else out = "\"cfun\":" + std::to_string(v[0]);
    return true;
  }
  if (what == "psm") {
    const std::string sub = a.size() > 1 ? a[1] : "";
    if (sub == "status" && (a.size() == 3 || a.size() == 4) && number(a[2], v[0]) &&
        (a.size() == 3 || number(a[3], v[1]))) {
      dms_send_psm_status(v[0], a.size() == 4, v[1]);
      return true;
    }
    if (sub == "cfg" && a.size() == 5 && number(a[2], v[0]) && v[0] <= 1 && number(a[3], v[1]) &&
        number(a[4], v[2])) {
      {
        modem_state::Record &st = modem_state::record();
        std::lock_guard<std::recursive_mutex> l(st.m);
        st.psm.enabled = v[0] != 0;
        st.psm.active = v[1];
        st.psm.periodic = v[2];
      }
      dms_send_psm_cfg_changed();
      return true;
    }
    error = "usage: modem psm status <word> [periodic] | modem psm cfg <0|1> <active> <periodic>";
    return true;
  }
  if (what == "hold") {
    if (a.size() != 3 || !number(a[1], v[0]) || (a[2] != "0" && a[2] != "1")) {
      error = "usage: modem hold <service> 0|1";
      return true;
    }
    modem_bxp_service_hold(v[0], a[2] == "1");
    return true;
  }
  if (what == "svc") {
    if (a.size() != 3 || !number(a[1], v[0]) || (a[2] != "down" && a[2] != "up")) {
      error = "usage: modem svc <service> down|up";
      return true;
    }
    const int rc = a[2] == "down" ? modem_bxp_service_remove(v[0]) : modem_bxp_service_restore(v[0]);
    if (rc != 0) error = "no such service: " + a[1];
    return true;
  }
  if (what == "fplmn") {
    std::vector<uint8_t> bytes;
    if (a.size() != 2 || !hex_bytes(a[1], bytes)) {
      error = "usage: modem fplmn <hex bytes>";
      return true;
    }
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.sim.fplmn = bytes;
    return true;
  }
  return false;
}

}  // namespace modem_internal
