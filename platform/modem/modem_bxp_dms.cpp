// The modem's device-management service: identity requests answered from
// the modem's state record, the same values AT+CGMI/+CGMM/+CGMR/+CGSN give.
#include <cstring>
#include <mutex>
#include <string>

#include "dms_service_v01.h"
#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

void copy_field(char *dst, size_t cap, const std::string &src) {
  const size_t n = src.size() < cap ? src.size() : cap;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

int32_t get_identity(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *req = static_cast<const dms_get_device_identity_req_msg_v01 *>(req_v);
  auto *resp = static_cast<dms_get_device_identity_resp_msg_v01 *>(resp_v);
  const uint32_t want = req->fields_valid ? req->fields : 0xFFFFFFFFu;
  modem_state::Identity id;
  {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    id = st.id;
  }
  std::memset(resp, 0, sizeof *resp);
  if (want & DMS_IDENTITY_MANUFACTURER) {
    resp->manufacturer_valid = 1;
    copy_field(resp->manufacturer, DMS_MANUFACTURER_MAX_V01, id.manufacturer);
  }
  if (want & DMS_IDENTITY_MODEL) {
    resp->model_valid = 1;
    copy_field(resp->model, DMS_MODEL_MAX_V01, id.model);
  }
  if (want & DMS_IDENTITY_REVISION) {
    resp->revision_valid = 1;
    copy_field(resp->revision, DMS_REVISION_MAX_V01, id.revision);
  }
  if (want & DMS_IDENTITY_IMEI) {
    resp->imei_valid = 1;
    copy_field(resp->imei, DMS_IMEI_MAX_V01, id.imei);
  }
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {{DMS_GET_DEVICE_IDENTITY_REQ_V01, get_identity}};

}  // namespace

namespace modem_internal {

int dms_start() {
  modem_bxp_service s{};
  s.svc = dms_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = 1;
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
