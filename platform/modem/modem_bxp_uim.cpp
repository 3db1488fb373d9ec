// The modem's identity-module service: the forbidden-networks file (EF
// 0x6F7B of the primary application) as the state record's SIM holds it,
// read and written transparently, and its attributes. "modem fplmn error
// <52|93|0>" makes every request answer that card error until cleared.
#include <cstring>
#include <mutex>

#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "uim_service_v01.h"

namespace {

constexpr uint16_t kEfFplmn = 0x6F7B;
constexpr int32_t kErrInvalidArg = 48;

// 0, or the card error the request is answered with.
uint16_t check(const uim_session_v01 &s, const uim_file_id_v01 &f, modem_state::Record &st) {
  if (st.sim.fplmn_error) return (uint16_t)st.sim.fplmn_error;
  if (s.session_type != 0 || f.file_id != kEfFplmn) return UIM_ERR_SIM_FILE_NOT_FOUND_V01;
  return 0;
}

int32_t read_file(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_read_transparent_req_msg_v01 *>(req_v);
  auto *r = static_cast<uim_read_transparent_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (const uint16_t e = check(q->session, q->file, st)) {
    r->resp = {1, e};
    return 0;
  }
  const std::vector<uint8_t> &v = st.sim.fplmn;
  if (q->offset > v.size()) return kErrInvalidArg;
  size_t n = v.size() - q->offset;
  if (q->length && q->length < n) n = q->length;
  if (n > UIM_CONTENT_MAX_V01) n = UIM_CONTENT_MAX_V01;
  r->card_result_valid = 1;
  r->card_result = {0x90, 0x00};
  r->read_result_valid = 1;
  r->content_len = (uint32_t)n;
  std::memcpy(r->content, v.data() + q->offset, n);
  return 0;
}

int32_t write_file(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_write_transparent_req_msg_v01 *>(req_v);
  auto *r = static_cast<uim_card_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (const uint16_t e = check(q->session, q->file, st)) {
    r->resp = {1, e};
    return 0;
  }
  std::vector<uint8_t> &v = st.sim.fplmn;
  const uim_write_data_v01 &w = q->write;
  if (w.data_len > UIM_CONTENT_MAX_V01 || w.offset + w.data_len > v.size()) return kErrInvalidArg;
  std::memcpy(v.data() + w.offset, w.data, w.data_len);
  r->card_result_valid = 1;
  r->card_result = {0x90, 0x00};
  return 0;
}

int32_t attributes(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_get_file_attributes_req_msg_v01 *>(req_v);
  auto *r = static_cast<uim_get_file_attributes_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  if (const uint16_t e = check(q->session, q->file, st)) {
    r->resp = {1, e};
    return 0;
  }
  r->card_result_valid = 1;
  r->card_result = {0x90, 0x00};
  r->file_attributes_valid = 1;
  r->file_size = (uint16_t)st.sim.fplmn.size();
  r->file_id = kEfFplmn;
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {UIM_READ_TRANSPARENT_REQ_V01, read_file},
    {UIM_WRITE_TRANSPARENT_REQ_V01, write_file},
    {UIM_GET_FILE_ATTRIBUTES_REQ_V01, attributes},
};

}  // namespace

namespace modem_internal {

int uim_start() {
  modem_bxp_service s{};
  s.svc = uim_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal
