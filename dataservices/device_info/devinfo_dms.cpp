// The device-management client of the device-information service: the
// module's identity texts. Every read is one request; texts come back as
// heap copies the caller frees.
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "dms_service_v01.h"

namespace {

devinfo::Client g_dms;

char *copy_text(const char *text, size_t cap) {
  const size_t n = strnlen(text, cap);
  if (n == 0) return nullptr;
  auto *out = static_cast<char *>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, text, n);
  out[n] = 0;
  return out;
}

template <typename Resp, typename Pick>
char *read(uint32_t msg, Pick pick) {
  if (!g_dms.handle) return nullptr;
  auto *r = static_cast<Resp *>(std::calloc(1, sizeof(Resp)));
  if (!r) return nullptr;
  dms_empty_req_msg_v01 req{};
  char *out = nullptr;
  const int e = bxp_client_send_msg_sync(g_dms.handle, msg, &req, sizeof req, r, sizeof(Resp), devinfo::kTimeoutMs);
  if (e != BXP_NO_ERR || r->resp.result != 0)
    DEVINFO_LOG(DEVINFO_ERR, "dms: message 0x%x failed (%d, %u, %u)", (unsigned)msg, e, r->resp.result,
                r->resp.error);
  else
    out = pick(*r);
  std::free(r);
  return out;
}

}  // namespace

namespace devinfo {

void dms_connect() {
  client_start(g_dms, dms_get_service_object_v01(), nullptr, "dms");
}

char *dms_text(uint16_t item) {
  using Sw = dms_get_sw_version_resp_msg_v01;
  switch (item) {
    case DEVINFO_BUILD_ID:
      return read<Sw>(DMS_GET_SW_VERSION_REQ_V01,
                      [](const Sw &r) { return r.build_valid ? copy_text(r.build, sizeof r.build) : nullptr; });
    case DEVINFO_OS_VERSION:
      return read<Sw>(DMS_GET_SW_VERSION_REQ_V01, [](const Sw &r) { return copy_text(r.sw_version, sizeof r.sw_version); });
    case DEVINFO_IMEI: {
      using S = dms_get_device_serial_numbers_resp_msg_v01;
      return read<S>(DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01,
                     [](const S &r) { return r.imei_valid ? copy_text(r.imei, sizeof r.imei) : nullptr; });
    }
    case DEVINFO_MANUFACTURER: {
      using S = dms_get_device_mfr_resp_msg_v01;
      return read<S>(DMS_GET_DEVICE_MFR_REQ_V01,
                     [](const S &r) { return copy_text(r.device_manufacturer, sizeof r.device_manufacturer); });
    }
    case DEVINFO_MODEL_ID: {
      using S = dms_get_device_model_id_resp_msg_v01;
      return read<S>(DMS_GET_DEVICE_MODEL_ID_REQ_V01,
                     [](const S &r) { return copy_text(r.device_model_id, sizeof r.device_model_id); });
    }
    case DEVINFO_FW_VERSION: {
      using S = dms_get_device_rev_id_resp_msg_v01;
      return read<S>(DMS_GET_DEVICE_REV_ID_REQ_V01,
                     [](const S &r) { return copy_text(r.device_rev_id, sizeof r.device_rev_id); });
    }
    case DEVINFO_MDN: {
      using S = dms_get_msisdn_resp_msg_v01;
      return read<S>(DMS_GET_MSISDN_REQ_V01,
                     [](const S &r) { return copy_text(r.voice_number, sizeof r.voice_number); });
    }
    default:
      return nullptr;
  }
}

}  // namespace devinfo
