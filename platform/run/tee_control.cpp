// The control command "tee": the trusted OS stand-in's state (version,
// Farrow, its log buffer, the loaded applications, the listeners, the
// invocations waiting on a listener) and the crypto engine's clocks and bus
// vote as the firmware left them; "tee version HEX" sets the trusted OS version the
// next boot reports, "tee fips 0|1" the FIPS state.
#include "tee_control.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/control.h"
#include "secure/secure_tee.h"
#include "crypto_clk_vote.h"

namespace {

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "\"0x%08X\"", v);
  return b;
}

std::string state() {
  secure_tee_info i;
  secure_tee_info_get(&i);
  std::string s = "\"version\":" + hex(i.version) + ",\"farrow\":" + (i.farrow ? "true" : "false") +
                  ",\"log_bytes\":" + std::to_string(i.log_bytes) + ",\"log_written\":" + std::to_string(i.log_written) +
                  ",\"apps\":[";
  for (uint32_t k = 0; k < i.apps; k++) {
    const secure_tee_app_info &a = i.app[k];
    s += std::string(k ? "," : "") + "{\"name\":\"" + control::json_escape(a.name) + "\",\"id\":" + std::to_string(a.id) +
         ",\"refs\":" + std::to_string(a.refs) + ",\"class\":" + std::to_string(a.cls) +
         ",\"invokes\":" + std::to_string(a.invokes) + "}";
  }
  s += "],\"listeners\":[";
  for (uint32_t k = 0; k < i.listeners; k++) {
    const secure_tee_listener_info &l = i.listener[k];
    s += std::string(k ? "," : "") + "{\"id\":" + std::to_string(l.id) + ",\"size\":" + std::to_string(l.size) +
         ",\"served\":" + std::to_string(l.served) + "}";
  }
  s += "],\"blocked\":" + std::to_string(i.blocked) + ",\"refused\":" + std::to_string(i.refused) +
       ",\"fips\":" + std::to_string(i.fips) + ",\"clocks\":{";
  clock_crypto_state c[CLOCK_CRYPTO_CLOCKS];
  clock_crypto_state_get(c);
  for (uint32_t k = 0; k < CLOCK_CRYPTO_CLOCKS; k++)
    s += std::string(k ? "," : "") + "\"" + c[k].name + "\":{\"on\":" + (c[k].on ? "true" : "false") +
         ",\"enables\":" + std::to_string(c[k].enables) + ",\"disables\":" + std::to_string(c[k].disables) +
         ",\"resets\":" + std::to_string(c[k].resets) + "}";
  crypto_bus_vote_state b{};
  crypto_bus_vote_state_get(&b);
  return s + "},\"bus\":{\"client\":" + (b.client ? "true" : "false") + ",\"ib\":" + std::to_string(b.ib) +
         ",\"ab\":" + std::to_string(b.ab) + ",\"requests\":" + std::to_string(b.requests) + "}";
}

}  // namespace

namespace run {

void tee_control_register() {
  control::register_command(
      "tee", "the trusted environment: tee | tee version HEX (the next boot's) | tee fips 0|1",
      [](const std::vector<std::string> &a, std::string &err) {
        const char *usage = "usage: tee [version HEX | fips 0|1]";
        if (a.empty()) return state();
        if (a.size() != 2) {
          err = usage;
          return std::string();
        }
        char *end = nullptr;
        const unsigned long v = std::strtoul(a[1].c_str(), &end, 16);
        if (!end || *end || a[1].empty() || v > 0xFFFFFFFFul || (a[0] == "fips" && v > 1) ||
            (a[0] != "version" && a[0] != "fips")) {
          err = usage;
          return std::string();
        }
        const int rc = a[0] == "version" ? secure_tee_set_next_version((uint32_t)v) : secure_tee_set_fips((int)v);
        if (rc != 0) {
          err = "cannot keep the setting in the state folder";
          return std::string();
        }
        return state();
      });
}

}  // namespace run
