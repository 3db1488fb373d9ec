// The modem's AT messaging service (service 8): it takes clients, and the
// virtual SIM's requests and answers (modem_vsim_control.cpp). The
// firmware's AT task waits for it at start-up.
//
//   modem atsvc late   the service's next start leaves it unannounced until
//                      "modem svc 8 up" (given before the image boots)
#include <atomic>
#include <string>
#include <vector>

#include "at_service_v01.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"

namespace {

std::atomic<bool> g_late{false};

std::string atsvc(const std::vector<std::string> &a, std::string &error) {
  if (a.size() == 1 && a[0] == "late") {
    g_late = true;
    return "";
  }
  error = "usage: modem atsvc late";
  return "";
}

}  // namespace

namespace modem_internal {

int at_service_start() {
  uint32_t n = 0;
  const modem_bxp_msg_handler *h = vsim_handlers(&n);
  int rc = serve(bxp_at_service_object(AT_SERVICE_V01_IDL_MAJOR_VERS, AT_SERVICE_V01_IDL_MINOR_VERS,
                                       BXP_IDL_LIB_VERSION),
                 h, n);
  if (rc == 0 && g_late.exchange(false)) rc = modem_bxp_service_remove(AT_SERVICE_ID_V01);
  return rc;
}

void at_service_control_register() { modem_control::add("atsvc", "late", atsvc); }

}  // namespace modem_internal
