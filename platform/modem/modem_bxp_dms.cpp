// The modem's device-management service: identity requests answered from
// the modem's state record (the same values AT+CGMI/+CGMM/+CGMR/+CGSN
// give), the software version with its image-version list, the operating
// mode (the radio's functionality, so AT+CFUN and this service agree),
// the switch and value pair of the record's device-management part, the
// power-saving configuration and its indications.
//
//   modem dms pair <first|-> <second|->  the value pair ("-": not present)
//   modem dms extended <text|->          the extended version text
//   modem dms show                       operating mode, switch, value pair
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dms_service_v01.h"
#include "hw/hw.h"
#include "hw/pmic.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

constexpr int32_t kErrInvalidArg = 48;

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

template <typename F>
auto with_record(F fn) {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  return fn(st);
}

int32_t get_mfr(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_device_mfr_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  copy_field(r->device_manufacturer, 128, with_record([](auto &st) { return st.id.manufacturer; }));
  return 0;
}

int32_t get_model(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_device_model_id_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  copy_field(r->device_model_id, 256, with_record([](auto &st) { return st.id.model; }));
  return 0;
}

int32_t get_rev(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_device_rev_id_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  copy_field(r->device_rev_id, 256, with_record([](auto &st) { return st.id.revision; }));
  return 0;
}

int32_t get_msisdn(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_msisdn_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const modem_state::Sim sim = with_record([](auto &st) { return st.sim; });
  const std::string imsi = with_record([](auto &st) { return modem_state::card_imsi(st); });
  copy_field(r->voice_number, 32, sim.msisdn);
  r->imsi_valid = !imsi.empty();
  copy_field(r->imsi, 32, imsi);
  return 0;
}

int32_t get_serials(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_device_serial_numbers_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const modem_state::Identity id = with_record([](auto &st) { return st.id; });
  r->imei_valid = 1;
  copy_field(r->imei, 32, id.imei);
  r->factory_imei_valid = 1;
  copy_field(r->factory_imei, 32, id.factory_imei.empty() ? id.imei : id.factory_imei);
  if (!id.tid.empty()) {
    r->tid_valid = 1;
    copy_field(r->tid, 34, id.tid);
  }
  r->smss_valid = 1;
  copy_field(r->smss, 8, id.smss);
  return 0;
}

// The image-version list: the modem firmware's revision (kind 3) and the
// software package, whose entry of kind 9 is the build id.
constexpr uint32_t kVersionKindModem = 3;

int32_t get_sw_version(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_sw_version_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const auto [id, extended] = with_record([](auto &st) { return std::make_pair(st.id, st.dms.extended_version); });
  copy_field(r->sw_version, 32, id.sw_version);
  r->versions_valid = 1;
  r->versions_len = 2;
  r->versions[0].kind = kVersionKindModem;
  copy_field(r->versions[0].text, DMS_VERSION_TEXT_MAX_V01, id.revision);
  r->versions[1].kind = DMS_VERSION_KIND_BUILD_V01;
  copy_field(r->versions[1].text, DMS_VERSION_TEXT_MAX_V01, id.sw_version);
  if (!extended.empty()) {
    r->extended_valid = 1;
    copy_field(r->extended, DMS_EXTENDED_VERSION_MAX_V01, extended);
  }
  return 0;
}

// Operating modes against AT+CFUN: online is full functionality (or its
// sleep form 5), low power the flight mode 4, offline the minimum 0.
constexpr uint32_t kModeOnline = 0, kModeLowPower = 1, kModeOffline = 4;

int32_t get_operating_mode(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_operating_mode_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const int cfun = with_record([](auto &st) { return st.cfun; });
  r->operating_mode = cfun == 4 ? kModeLowPower : cfun == 0 ? kModeOffline : kModeOnline;
  return 0;
}

// The change runs as AT+CFUN on the tool channel after this answer, so
// the registration and its indications follow as they do for the host.
int32_t set_operating_mode(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dms_set_operating_mode_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(dms_result_resp_msg_v01));
  const uint32_t m = q->operating_mode;
  if (m != kModeOnline && m != kModeLowPower && m != kModeOffline) return kErrInvalidArg;
  const std::string line = "AT+CFUN=" + std::string(m == kModeOnline ? "1" : m == kModeLowPower ? "4" : "0");
  modem_internal::defer([line] {
    char answer[64];
    modem_at_execute(MODEM_AT_CHANNELS, line.c_str(), answer, sizeof answer);
  });
  return 0;
}

int32_t set_switch(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dms_set_switch_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(dms_result_resp_msg_v01));
  if (q->value > 1) return kErrInvalidArg;
  with_record([q](auto &st) { return st.dms.switch_value = q->value; });
  return 0;
}

int32_t get_value_pair(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_value_pair_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const auto d = with_record([](auto &st) { return st.dms; });
  r->first_valid = d.first_valid;
  r->first = d.first;
  r->second_valid = d.second_valid;
  r->second = d.second;
  return 0;
}

// Every client that has talked to the service hears the indications, so
// registering only needs an answer.
int32_t indication_register(void *, uint16_t, const void *, void *resp_v) {
  std::memset(resp_v, 0, sizeof(dms_result_resp_msg_v01));
  return 0;
}

int32_t get_psm_config(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<dms_get_psm_config_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const auto psm = with_record([](auto &st) { return st.psm; });
  r->psm_enabled_valid = 1;
  r->psm_enabled = psm.enabled ? 1 : 0;
  r->active_timer_valid = 1;
  r->active_timer = psm.active;
  r->periodic_update_timer_valid = 1;
  r->periodic_update_timer = psm.periodic;
  r->duration_threshold_valid = 1;
  r->duration_threshold = static_cast<uint32_t>(psm.threshold);
  r->duration_due_to_oos_valid = psm.oos > 0;
  r->duration_due_to_oos = static_cast<uint32_t>(psm.oos);
  r->randomization_window_valid = 1;
  r->randomization_window = static_cast<uint32_t>(psm.randomization);
  r->early_wakeup_time_valid = psm.bootup >= 0;
  r->early_wakeup_time = psm.bootup >= 0 ? static_cast<uint32_t>(psm.bootup) : 0;
  return 0;
}

int32_t get_capability(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dms_get_capability_req_msg_v01 *>(req_v);
  auto *r = static_cast<dms_get_capability_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (!q->selector_valid || q->selector != 2) return 0;  // only the PSM capability is known
  r->version_valid = 1;
  r->version = static_cast<uint32_t>(with_record([](auto &st) { return st.psm.cap_version; }));
  return 0;
}

// Without a boot-up adjustment in the profile the modem wakes the module
// as early as the applications side's own default boot-up delay.
constexpr uint32_t kDefaultBootupSecs = 13;

// The modem sets the power chip's alarm for the wake-up: the PSM time
// from now, less the time the module takes to boot.
void arm_wake_alarm(uint32_t psm_time, int bootup) {
  const uint32_t adjust = bootup >= 0 ? static_cast<uint32_t>(bootup) : kDefaultBootupSecs;
  const uint32_t ahead = psm_time > adjust ? psm_time - adjust : 1;
  hw_write32(HW_PMIC_BASE + HW_PMIC_ALARM_SECS, hw_read32(HW_PMIC_BASE + HW_PMIC_RTC_SECS) + ahead);
  hw_write32(HW_PMIC_BASE + HW_PMIC_ALARM_CTRL, HW_PMIC_ALARM_ENABLE);
}

// After a ready request: PSM entry completes at once, with the PSM time
// the applications side asked for (and the modem-only time when the
// profile gives one), and the alarm set for the wake-up.
void send_psm_entered() {
  const auto psm = with_record([](auto &st) { return st.psm; });
  arm_wake_alarm(psm.ready_time, psm.bootup);
  dms_psm_status_ind_msg_v01 ind{};
  ind.psm_status = 0;
  ind.periodic_update_timer_valid = 1;
  ind.periodic_update_timer = psm.ready_time;
  ind.timer_12_valid = psm.modem_only >= 0;
  ind.timer_12 = psm.modem_only >= 0 ? static_cast<uint32_t>(psm.modem_only) : 0;
  modem_bxp_send_ind(DMS_SERVICE_ID_V01, DMS_PSM_STATUS_IND_V01, &ind);
}

int32_t set_psm_ready(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dms_set_psm_ready_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(dms_result_resp_msg_v01));
  if (!q->status_valid || q->status > 1 || (q->status == 1 && !q->psm_time_valid)) return kErrInvalidArg;
  const bool enter = with_record([q](auto &st) {
    st.psm.ready_status = q->status;
    st.psm.ready_time = q->status == 1 ? q->psm_time : 0;
    return st.psm.enabled && q->status == 1;
  });
  if (enter) modem_internal::defer(send_psm_entered);
  return 0;
}

int32_t set_psm_config(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dms_psm_config_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(dms_result_resp_msg_v01));
  if (q->psm_enabled_valid && q->psm_enabled > 1) return kErrInvalidArg;
  with_record([q](auto &st) {
    if (q->psm_enabled_valid) st.psm.enabled = q->psm_enabled != 0;
    if (q->active_timer_valid) st.psm.active = q->active_timer;
    if (q->periodic_update_timer_valid) st.psm.periodic = q->periodic_update_timer;
    return 0;
  });
  // The change indication follows this answer.
  modem_internal::defer(modem_internal::dms_send_psm_cfg_changed);
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {DMS_INDICATION_REGISTER_REQ_V01, indication_register},
    {DMS_GET_DEVICE_IDENTITY_REQ_V01, get_identity},
    {DMS_GET_DEVICE_MFR_REQ_V01, get_mfr},
    {DMS_GET_DEVICE_MODEL_ID_REQ_V01, get_model},
    {DMS_GET_DEVICE_REV_ID_REQ_V01, get_rev},
    {DMS_GET_MSISDN_REQ_V01, get_msisdn},
    {DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, get_serials},
    {DMS_GET_SW_VERSION_REQ_V01, get_sw_version},
    {DMS_GET_PSM_CONFIG_REQ_V01, get_psm_config},
    {DMS_SET_PSM_CONFIG_REQ_V01, set_psm_config},
    {DMS_SET_PSM_READY_REQ_V01, set_psm_ready},
    {DMS_GET_CAPABILITY_REQ_V01, get_capability},
    {DMS_GET_OPERATING_MODE_REQ_V01, get_operating_mode},
    {DMS_SET_OPERATING_MODE_REQ_V01, set_operating_mode},
    {DMS_SET_SWITCH_REQ_V01, set_switch},
    {DMS_GET_VALUE_PAIR_REQ_V01, get_value_pair},
};

// A value of the pair, or "-" for one not present.
bool pair_value(const std::string &v, bool &valid, uint32_t &out) {
  long n = 0;
  if (v == "-") {
    valid = false;
    return true;
  }
  if (!modem_control::parse_int(v, 0, 0x7FFFFFFF, n)) return false;
  valid = true;
  out = (uint32_t)n;
  return true;
}

std::string dms_control(const std::vector<std::string> &a, std::string &error) {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (a.size() == 3 && a[0] == "pair") {
    auto d = st.dms;
    if (pair_value(a[1], d.first_valid, d.first) && pair_value(a[2], d.second_valid, d.second)) {
      st.dms = d;
      return "";
    }
  } else if (a.size() == 2 && a[0] == "extended") {
    st.dms.extended_version = a[1] == "-" ? "" : a[1].substr(0, DMS_EXTENDED_VERSION_MAX_V01);
    return "";
  } else if (a.size() == 1 && a[0] == "show") {
    auto value = [](bool valid, uint32_t v) { return valid ? std::to_string(v) : std::string("null"); };
    return "\"cfun\":" + std::to_string(st.cfun) + ",\"switch\":" + std::to_string(st.dms.switch_value) +
           ",\"pair\":[" + value(st.dms.first_valid, st.dms.first) + "," + value(st.dms.second_valid, st.dms.second) +
           "]";
  }
  error = "usage: modem dms pair <first|-> <second|-> | extended <text|-> | show";
  return "";
}

}  // namespace

namespace modem_internal {

void dms_control_register() {
  modem_control::add("dms", "pair <first|-> <second|-> | extended <text|-> | show", dms_control);
}

void dms_send_psm_status(uint32_t status, bool periodic_valid, uint32_t periodic) {
  dms_psm_status_ind_msg_v01 ind{};
  ind.psm_status = status;
  ind.periodic_update_timer_valid = periodic_valid ? 1 : 0;
  ind.periodic_update_timer = periodic;
  modem_bxp_send_ind(DMS_SERVICE_ID_V01, DMS_PSM_STATUS_IND_V01, &ind);
}

void dms_send_psm_cfg_changed() {
  const auto psm = with_record([](auto &st) { return st.psm; });
  dms_psm_config_msg_v01 ind{};
  ind.psm_enabled_valid = ind.active_timer_valid = ind.periodic_update_timer_valid = 1;
  ind.psm_enabled = psm.enabled ? 1 : 0;
  ind.active_timer = psm.active;
  ind.periodic_update_timer = psm.periodic;
  modem_bxp_send_ind(DMS_SERVICE_ID_V01, DMS_PSM_CFG_CHANGE_IND_V01, &ind);
}

int dms_start() {
  modem_bxp_service s{};
  s.svc = dms_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
