// The secure world's control command.
#include <cstdlib>
#include <string>
#include <vector>

#include "board_internal.h"
#include "run/control.h"
#include "secure/secure_km.h"

namespace board_internal {

void secure_control_register() {
  control::register_command(
      "secure", "secure world: secure km reject [n] (the next n key-blob uses are refused, -33) | secure km",
      [](const std::vector<std::string> &a, std::string &err) {
        const char *usage = "usage: secure km [reject [n]]";
        if (a.empty() || a[0] != "km" || a.size() > 3 || (a.size() >= 2 && a[1] != "reject")) {
          err = usage;
          return std::string();
        }
        if (a.size() >= 2) {
          unsigned long n = 1;
          if (a.size() == 3) {
            char *end = nullptr;
            n = std::strtoul(a[2].c_str(), &end, 10);
            if (!end || *end || n == 0 || n > 1000) {
              err = usage;
              return std::string();
            }
          }
          secure_km_reject(static_cast<uint32_t>(n));
        }
        secure_km_stats st;
        secure_km_stats_get(&st);
        return "\"generated\":" + std::to_string(st.generated) + ",\"operations\":" + std::to_string(st.operations) +
               ",\"rejected\":" + std::to_string(st.rejected) + ",\"open\":" + std::to_string(st.open) +
               ",\"pending\":" + std::to_string(st.pending);
      });
}

}  // namespace board_internal
