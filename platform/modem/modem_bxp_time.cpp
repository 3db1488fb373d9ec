// The modem's network time service: the time bases it shares with this
// processor. Message 32 records a base this processor changed, 33 turns
// the indications on, 37 answers the status. "modem time <base> <ms>" sets
// a base on the modem's side and tells this processor (indication 39);
// "modem time" shows the bases and the counts.
#include <cstdio>
#include <mutex>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "time_svc_v01.h"

namespace {

constexpr int32_t kErrInvalidArg = 48;

int32_t set_base(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const time_svc_set_base_req_msg_v01 *>(req_v);
  auto *r = static_cast<time_svc_set_base_resp_msg_v01 *>(resp_v);
  *r = {};
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (q->base >= st.time.offset.size()) return kErrInvalidArg;
  st.time.offset[q->base] = (int64_t)q->offset;
  st.time.sets++;
  return 0;
}

int32_t turn_on(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<time_svc_turn_on_ind_resp_msg_v01 *>(resp_v);
  *r = {};
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  st.time.turn_ons++;
  r->bases_valid = 1;
  r->bases = (1u << st.time.offset.size()) - 1;
  return 0;
}

int32_t status(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<time_svc_get_status_resp_msg_v01 *>(resp_v);
  *r = {};
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  st.time.queries++;
  r->status_valid = 1;
  r->status[0] = 1;
  r->status[1] = st.time.status;
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {TIME_SVC_SET_BASE_V01, set_base, 0},
    {TIME_SVC_TURN_ON_IND_V01, turn_on, 0},
    {TIME_SVC_GET_STATUS_V01, status, 0},
};

std::string show() {
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  std::string out = "\"bases\":[";
  for (size_t i = 0; i < st.time.offset.size(); i++)
    out += (i ? "," : "") + std::to_string(st.time.offset[i]);
  char buf[128];
  std::snprintf(buf, sizeof buf, "],\"sets\":%u,\"turn_ons\":%u,\"queries\":%u", st.time.sets, st.time.turn_ons,
                st.time.queries);
  return out + buf;
}

std::string time_cmd(const std::vector<std::string> &a, std::string &error) {
  if (a.empty()) return show();
  long base = 0, ms = 0;
  if (a.size() != 2 || !modem_control::parse_int(a[0], 0, 12, base) ||
      !modem_control::parse_int(a[1], -(1L << 62), 1L << 62, ms)) {
    error = "usage: modem time [<base 0-12> <ms>]";
    return "";
  }
  {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.time.offset[(size_t)base] = ms;
  }
  time_svc_base_ind_msg_v01 ind{};
  ind.base = (uint32_t)base;
  ind.offset = (uint64_t)ms;
  if (modem_bxp_send_ind(TIME_SVC_SERVICE_ID_V01, TIME_SVC_BASE_UPDATE_IND_V01, &ind) != 0) {
    error = "no client of the time service";
    return "";
  }
  return show();
}

}  // namespace

namespace modem_internal {

int time_start() {
  modem_bxp_service s{};
  s.svc = time_svc_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void time_control_register() { modem_control::add("time", "[<base> <ms>]", time_cmd); }

}  // namespace modem_internal
