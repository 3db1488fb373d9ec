// The modem's sensor service (0x53): sensor configurations kept by their
// id (the first word of the service's 52-byte record), read back, the
// three current values, and the value indication 0x0C to every client
// after a trigger or a change made on the control socket, once a client
// has switched it on.
//
//   modem sensor <v1> <v2> <v3>     new values (0..65535) and their indication
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "snsr_service_v01.h"

namespace {

constexpr uint16_t kErrInvalidArg = 48, kErrNotFound = 93;

modem_state::Record &rec() { return modem_state::record(); }

void values(snsr_values_msg_v01 &m) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const auto &v = rec().sensors.values;
  m.v1_valid = m.v2_valid = m.v3_valid = 1;
  m.v1 = v[0];
  m.v2 = v[1];
  m.v3 = v[2];
}

void send_values_ind() {
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    if (!rec().sensors.report) return;
  }
  snsr_values_msg_v01 m{};
  values(m);
  modem_bxp_send_ind(SNSR_SERVICE_ID_V01, SNSR_VALUES_IND_V01, &m);
}

int32_t enable(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const snsr_enable_ind_req_msg_v01 *>(req);
  std::memset(resp, 0, sizeof(snsr_result_resp_msg_v01));
  std::lock_guard<std::recursive_mutex> l(rec().m);
  if (q->report_valid) rec().sensors.report = q->report != 0;
  return 0;
}

int32_t set_config(void *, uint16_t, const void *req, void *resp_v) {
  const auto *q = static_cast<const snsr_set_config_req_msg_v01 *>(req);
  auto *r = static_cast<snsr_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->context != 255 || !q->configs_valid || q->configs_len == 0 || q->configs_len % SNSR_CONFIG_BYTES_V01) {
    r->resp = {1, kErrInvalidArg};
    return 0;
  }
  std::lock_guard<std::recursive_mutex> l(rec().m);
  for (uint32_t off = 0; off < q->configs_len; off += SNSR_CONFIG_BYTES_V01) {
    uint32_t id = 0;
    std::memcpy(&id, q->configs + off, 4);
    rec().sensors.configs[(uint16_t)id].assign(q->configs + off, q->configs + off + SNSR_CONFIG_BYTES_V01);
  }
  return 0;
}

int32_t get_config(void *, uint16_t, const void *req, void *resp_v) {
  const auto *q = static_cast<const snsr_get_config_req_msg_v01 *>(req);
  auto *r = static_cast<snsr_get_config_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const auto it = rec().sensors.configs.find(q->sensor_id);
  if (it == rec().sensors.configs.end()) {
    r->resp = {1, kErrNotFound};
    return 0;
  }
  r->configs_valid = 1;
  r->configs_len = SNSR_CONFIG_BYTES_V01;
  std::memcpy(r->configs, it->second.data(), SNSR_CONFIG_BYTES_V01);
  return 0;
}

int32_t trigger(void *, uint16_t, const void *, void *resp) {
  std::memset(resp, 0, sizeof(snsr_result_resp_msg_v01));
  modem_internal::defer(send_values_ind);  // the values follow this answer
  return 0;
}

int32_t get_values(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<snsr_values_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  values(*r);
  return 0;
}

// The state words: the first sensor value in word 9 of the answer, the
// second in word 11 (counting its result and error words, so state words 7
// and 9).
int32_t get_state(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<snsr_get_state_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const auto &v = rec().sensors.values;
  r->words_valid = 1;
  auto put = [r](int word, uint32_t x) {
    for (int i = 0; i < 4; i++) r->words[4 * word + i] = (uint8_t)(x >> (8 * i));
  };
  put(7, v[0]);
  put(9, v[1]);
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {SNSR_ENABLE_IND_REQ_V01, enable, 0},   {SNSR_GET_STATE_REQ_V01, get_state, 0},   {SNSR_SET_CONFIG_REQ_V01, set_config, 0},
    {SNSR_GET_CONFIG_REQ_V01, get_config, 0}, {SNSR_TRIGGER_REQ_V01, trigger, 0},
    {SNSR_GET_VALUES_REQ_V01, get_values, 0},
};

std::string sensor(const std::vector<std::string> &a, std::string &error) {
  long v[3] = {};
  if (a.size() != 3 || !modem_control::parse_int(a[0], 0, 65535, v[0]) ||
      !modem_control::parse_int(a[1], 0, 65535, v[1]) || !modem_control::parse_int(a[2], 0, 65535, v[2])) {
    error = "usage: modem sensor <v1> <v2> <v3>";
    return "";
  }
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    for (int i = 0; i < 3; i++) rec().sensors.values[i] = (uint16_t)v[i];
  }
  modem_internal::defer(send_values_ind);
  return "";
}

}  // namespace

namespace modem_internal {

int snsr_start() {
  modem_bxp_service s{};
  s.svc = snsr_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

void snsr_control_register() { modem_control::add("sensor", "<v1> <v2> <v3>", sensor); }

}  // namespace modem_internal
