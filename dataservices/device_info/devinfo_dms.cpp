// The device-management client of the device-information service: the
// module's identity texts, the operating mode (read for the guard of the
// network-access settings, written as item 60), the modem's switch (item
// 57) and its value pair (items 58 and 59). Every read or write is one
// request; texts come back as heap copies the caller frees.
//
// The client is bound once by the start-up task and never released; with
// no client every read gives no value and every write -1.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "devinfo_internal.h"
#include "dms_service_v01.h"
#include "zelt_boot.h"

namespace {

devinfo::device_info_client_t g_dms;
// A client of one boot's messaging layer: a later boot binds its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_dms = {}; });

char *copy_text(const char *text, size_t cap) {
  const size_t n = strnlen(text, cap);
  if (n == 0) return nullptr;
  auto *out = static_cast<char *>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, text, n);
  out[n] = 0;
  return out;
}

// One request without fields; pick reads the answer when it succeeded.
// The answer is on the heap: the version list alone is over 4 KiB.
template <typename Resp, typename Pick>
auto read(uint32_t msg, Pick pick) -> decltype(pick(std::declval<const Resp &>())) {
  using Out = decltype(pick(std::declval<const Resp &>()));
  if (!g_dms.handle) return Out{};
  auto *r = static_cast<Resp *>(std::calloc(1, sizeof(Resp)));
  if (!r) return Out{};
  dms_empty_req_msg_v01 req{};
  Out out{};
  const int e = bxp_client_send_msg_sync(g_dms.handle, msg, &req, sizeof req, r, sizeof(Resp), devinfo::kTimeoutMs);
  if (e != BXP_NO_ERR || r->resp.result != 0)
    DEVINFO_LOG(DEVINFO_ERR, "dms: message 0x%x failed (%d, %u, %u)", (unsigned)msg, e, r->resp.result,
                r->resp.error);
  else
    out = pick(*r);
  std::free(r);
  return out;
}

// A write whose answer carries only the result.
template <typename Req>
int write(uint32_t msg, const Req &req, bool check_result) {
  if (!g_dms.handle) {
    DEVINFO_LOG(DEVINFO_ERR, "dms: no client for message 0x%x", (unsigned)msg);
    return DEVINFO_FAILED;
  }
  dms_result_resp_msg_v01 resp{};
  const int e = bxp_client_send_msg_sync(g_dms.handle, msg, &req, sizeof req, &resp, sizeof resp, devinfo::kTimeoutMs);
  if (e != BXP_NO_ERR || (check_result && resp.resp.result != 0)) {
    DEVINFO_LOG(DEVINFO_ERR, "dms: message 0x%x failed (%d, %u, %u)", (unsigned)msg, e, resp.resp.result,
                resp.resp.error);
    return DEVINFO_FAILED;
  }
  return DEVINFO_OK;
}

using Sw = dms_get_sw_version_resp_msg_v01;

// The build id is the text of the first image-version entry of its kind.
char *build_id(const Sw &r) {
  if (!r.versions_valid) return nullptr;
  for (uint32_t i = 0; i < r.versions_len && i < DMS_VERSION_ENTRIES_MAX_V01; i++)
    if (r.versions[i].kind == DMS_VERSION_KIND_BUILD_V01) return copy_text(r.versions[i].text, sizeof r.versions[i].text);
  return nullptr;
}

}  // namespace

namespace devinfo {

void dms_client_connect() {
  client_start(g_dms, dms_get_service_object_v01(), nullptr, "dms");
}

char *dms_text(uint16_t item) {
  switch (item) {
    case DEVINFO_BUILD_ID: return read<Sw>(DMS_GET_SW_VERSION_REQ_V01, build_id);
    case DEVINFO_OS_VERSION:
      return read<Sw>(DMS_GET_SW_VERSION_REQ_V01, [](const Sw &r) {
        return r.extended_valid ? copy_text(r.extended, sizeof r.extended) : copy_text(r.sw_version, sizeof r.sw_version);
      });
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

int dms_operating_mode(int64_t &out) {
  using R = dms_get_operating_mode_resp_msg_v01;
  if (!g_dms.handle) DEVINFO_LOG(DEVINFO_ERR, "dms: no client for the operating mode");
  struct Got {
    bool ok = false;  // also what a failed request leaves
    uint32_t mode = 0;
  };
  const Got g = read<R>(DMS_GET_OPERATING_MODE_REQ_V01, [](const R &r) { return Got{true, r.operating_mode}; });
  if (!g.ok) return DEVINFO_FAILED;
  out = g.mode;
  return DEVINFO_OK;
}

// Values below 10 go to the modem; the answer is not read, so a mode the
// modem refuses still counts as delivered.
int dms_set_operating_mode(uint32_t mode) {
  if (mode >= 10) return DEVINFO_FAILED;
  const dms_set_operating_mode_req_msg_v01 req{mode};
  return write(DMS_SET_OPERATING_MODE_REQ_V01, req, false);
}

int dms_set_switch(uint32_t value) {
  if (value > 1) {
    DEVINFO_LOG(DEVINFO_ERR, "dms: switch value %u refused", (unsigned)value);
    return DEVINFO_FAILED;
  }
  const dms_set_switch_req_msg_v01 req{value};
  return write(DMS_SET_SWITCH_REQ_V01, req, true);
}

int dms_value_pair(uint32_t out[2]) {
  using R = dms_get_value_pair_resp_msg_v01;
  if (!g_dms.handle) DEVINFO_LOG(DEVINFO_ERR, "dms: no client for the value pair");
  struct Got {
    int rc = DEVINFO_FAILED;  // also what a failed request leaves
    uint32_t v[2] = {};
  };
  const Got g = read<R>(DMS_GET_VALUE_PAIR_REQ_V01, [](const R &r) {
    if (!r.first_valid || !r.second_valid) {
      DEVINFO_LOG(DEVINFO_ERR, "dms: value pair incomplete (%u, %u)", r.first_valid, r.second_valid);
      return Got{DEVINFO_FAILED, {}};
    }
    return Got{DEVINFO_OK, {r.first, r.second}};
  });
  if (g.rc != DEVINFO_OK) return DEVINFO_FAILED;
  out[0] = g.v[0];
  out[1] = g.v[1];
  return DEVINFO_OK;
}

int mode_guard(uint16_t req) {
  int64_t mode = 0;
  if (dms_operating_mode(mode) != 0) return DEVINFO_OK;  // unknown: the request goes ahead
  if (mode != 1) {
    DEVINFO_LOG(DEVINFO_ERR, "plix_Device_Info_Request : request %u refused in operating mode %d", req, (int)mode);
    return DEVINFO_WRONG_MODE;
  }
  return DEVINFO_OK;
}

}  // namespace devinfo
