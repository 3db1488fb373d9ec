// The power-management side's PMIC application service (0x11, instance 0):
// it takes the USB VBUS state this processor reports (message 0x27) and
// keeps the last level and the number of reports.
//
//   modem pmapp    {"vbus":0|1|-1,"reports":n}   (-1: nothing reported yet)
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "pmapp_service_v01.h"

namespace {

constexpr uint16_t kErrMissingArg = 0x11;

std::mutex g_m;
int g_vbus = -1;
uint32_t g_reports = 0;

int32_t vbus_status(void *, uint16_t, const void *req, void *resp_v) {
  const auto *q = static_cast<const pmapp_vbus_status_req_msg_v01 *>(req);
  auto *r = static_cast<pmapp_vbus_status_resp_msg_v01 *>(resp_v);
  *r = {};
  if (!q->vbus_valid) {
    r->resp = {1, kErrMissingArg};
    return 0;
  }
  std::lock_guard<std::mutex> l(g_m);
  g_vbus = q->vbus ? 1 : 0;
  g_reports++;
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {{PMAPP_VBUS_STATUS_REQ_V01, vbus_status, 0}};

std::string show(const std::vector<std::string> &, std::string &) {
  std::lock_guard<std::mutex> l(g_m);
  return "\"vbus\":" + std::to_string(g_vbus) + ",\"reports\":" + std::to_string(g_reports);
}

}  // namespace

namespace modem_internal {

int pmapp_start() {
  modem_bxp_service s{};
  s.svc = pmapp_get_service_object_v01();
  s.instance = 0;
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void pmapp_control_register() { modem_control::add("pmapp", "(the USB VBUS state reported)", show); }

}  // namespace modem_internal
