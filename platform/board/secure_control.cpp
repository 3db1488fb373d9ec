// The secure world's control command.
#include <cstdlib>
#include <string>
#include <vector>

#include "board_internal.h"
#include "run/control.h"
#include "secure/secure_cred.h"
#include "secure/secure_tee.h"

namespace {

// "secure lwm2m-keys ...": the credential manager's record (the reply never
// repeats a key).
std::string lwm2m_keys(const std::vector<std::string> &a, std::string &err) {
  // Removal needs exactly two arguments; with four, a first value of "clear" is taken as an
  // identity.
  const bool clear = a.size() == 2 && a[1] == "clear";
  if (!clear && a.size() != 4) {
    err = "usage: secure lwm2m-keys <identity> <psk-hex> <sms-key-hex> | secure lwm2m-keys clear";
    return std::string();
  }
  const int rc = clear ? secure_cred_set_lwm2m_keys(nullptr, nullptr, nullptr)
                       : secure_cred_set_lwm2m_keys(a[1].c_str(), a[2].c_str(), a[3].c_str());
  if (rc != 0)
    err = clear ? "cannot remove the record"
                : "refused: identity 1-32 characters, psk 2-32 hexadecimal digits (even), sms key 32 hexadecimal digits";
  // True only after a successful set; a successful clear answers false as well, so err is what
  // tells it from a failure.
  return std::string("\"lwm2m_keys\":") + (clear || rc != 0 ? "false" : "true");
}

}  // namespace

namespace board_internal {

void secure_control_register() {
  control::register_command(
      "secure",
      "secure world: secure km reject [n] (the next n key-master begins are refused, -33) | secure km | "
      "secure lwm2m-keys <identity> <psk-hex> <sms-key-hex> | secure lwm2m-keys clear",
      [](const std::vector<std::string> &a, std::string &err) {
        // Taken before the check below, which refuses more than three arguments while a key set
        // has four.
        if (!a.empty() && a[0] == "lwm2m-keys") return lwm2m_keys(a, err);
        const char *usage = "usage: secure km [reject [n]] | secure lwm2m-keys ...";
        // The size tests come first in each pair, so a[0] and a[1] are read only when present.
        if (a.empty() || a[0] != "km" || a.size() > 3 || (a.size() >= 2 && a[1] != "reject")) {
          err = usage;
          return std::string();
        }
        if (a.size() >= 2) {
          unsigned long n = 1;
          if (a.size() == 3) {
            char *end = nullptr;
            n = std::strtoul(a[2].c_str(), &end, 10);
            // The whole argument must be a number from 1 to 1000: "12x" leaves end at the x, an
            // empty one gives 0, and "-1" wraps to a huge value. The bound also keeps the cast
            // below lossless.
            if (!end || *end || n == 0 || n > 1000) {
              err = usage;
              return std::string();
            }
          }
          secure_km_reject(static_cast<uint32_t>(n));
        }
        // Read after any reject request, so both forms of km share this reply.
        secure_km_stats st;
        secure_km_stats_get(&st);
        return "\"begins\":" + std::to_string(st.begins) + ",\"rejected\":" + std::to_string(st.rejected) +
               ",\"pending\":" + std::to_string(st.pending);
      });
}

}  // namespace board_internal
