// The alarm service's handlers and its expiry check. The alarm runs on the
// time-of-day clock: arming stores the time of day at which it expires
// and the armed value (the seconds asked for; -1 when none), both under
// one lock shared with the alarm task's check.
#include "bxp_hosted.h"
#include "bxp_internal.h"
#include "msg.h"
#include "rtc_svc_v01.h"
#include "rtos/rtos.h"
#include "time_genoff.h"
#include "zelt_boot.h"

namespace {

constexpr int32_t kNotArmed = -1;
constexpr int32_t kOutcomeArmed = 1, kOutcomeRefused = -1;
constexpr uint32_t kClearAnswer = 2;

struct Alarm {
  zelt_mutex_t lock;
  bool made;
  int32_t armed;  // seconds asked for, kNotArmed when none
  uint64_t due_ms;
};
Alarm g_alarm{{}, false, kNotArmed, 0};
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_alarm = Alarm{{}, false, kNotArmed, 0}; });

// Created on first use by whichever thread comes first (the service's
// handlers and the alarm task's check), with interrupts masked around it.
zelt_mutex_t *alarm_lock() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_alarm.made) {
    zelt_pimutex_init(&g_alarm.lock);
    g_alarm.made = true;
  }
  rtos_interrupt_control(prev);
  return &g_alarm.lock;
}

bxp_csi_cb_error answer(bxp_req_handle req, uint32_t msg_id, const void *resp, uint32_t len) {
  const bxp_csi_error rc = bxp_csi_send_resp(req, msg_id, resp, len);
  if (rc == BXP_CSI_NO_ERR) return BXP_CSI_CB_NO_ERR;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "BXP_RTC_SVC: response 0x%x not sent %d", (unsigned)msg_id, (int)rc);
  return BXP_CSI_CB_INTERNAL_ERR;
}

}  // namespace

extern "C" {

bxp_csi_cb_error bxp_rtc_svc_set_alarm(void *, bxp_req_handle req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const rtc_svc_set_alarm_req_msg_v01 *>(req_c);
  rtc_svc_set_alarm_resp_msg_v01 resp{};
  resp.outcome = kOutcomeRefused;
  // The seconds are a 32-bit count; an armed value must stay positive.
  if (r && r->seconds != 0 && r->seconds <= (uint32_t)INT32_MAX) {
    zelt_pimutex_guard g(alarm_lock());
    g_alarm.due_ms = time_get_ms() + (uint64_t)r->seconds * 1000u;
    g_alarm.armed = (int32_t)r->seconds;
    resp.outcome = kOutcomeArmed;
  }
  return answer(req, msg_id, &resp, sizeof resp);
}

bxp_csi_cb_error bxp_rtc_svc_clear_alarm(void *, bxp_req_handle req, uint32_t msg_id, void *, uint32_t, void *) {
  rtc_svc_clear_alarm_resp_msg_v01 resp{};
  resp.value = kClearAnswer;
  const bxp_csi_cb_error rc = answer(req, msg_id, &resp, sizeof resp);
  zelt_pimutex_guard g(alarm_lock());
  g_alarm.armed = kNotArmed;
  return rc;
}

bxp_csi_cb_error bxp_rtc_svc_note(void *, bxp_req_handle req, uint32_t msg_id, void *, uint32_t, void *) {
  rtc_svc_note_resp_msg_v01 resp{};
  return answer(req, msg_id, &resp, sizeof resp);
}

int bxp_rtc_svc_check(bxp_csi_service_handle svc) {
  bool fire = false;
  {
    zelt_pimutex_guard g(alarm_lock());
    if (g_alarm.armed == kNotArmed) return 0;
    if (time_get_ms() < g_alarm.due_ms) return 1;
    g_alarm.armed = kNotArmed;
    fire = true;
  }
  if (fire) {
    rtc_svc_alarm_ind_msg_v01 ind{};
    ind.event = RTC_SVC_ALARM_EVENT_V01;
    const bxp_csi_error rc = bxp_csi_send_broadcast_ind(svc, RTC_SVC_ALARM_IND_V01, &ind, sizeof ind);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "BXP_RTC_SVC: alarm expired, indication %d", (int)rc);
  }
  return 0;
}

}  // extern "C"
