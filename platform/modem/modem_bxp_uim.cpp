// The modem's identity-module service: the card's files as the state
// record's SIM holds them (the forbidden networks 0x6F7B and the PLMN
// selectors 0x6F60-0x6F62 read and written transparently; the IMSI 0x6F07
// and the ICCID 0x2FE2 encoded from the card in use, read only), their
// attributes, the PIN operations over the card's retry counts, and raw
// APDUs. "modem fplmn error <52|93|0>" makes every file request answer
// that card error until cleared.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem_internal.h"
#include "modem_sim_card.h"
#include "modem_state.h"
#include "uim_service_v01.h"

namespace {

constexpr uint16_t kEfFplmn = 0x6F7B, kEfImsi = 0x6F07, kEfIccid = 0x2FE2, kEfPlmnSel = 0x6F60;
constexpr int32_t kErrInvalidArg = 48;

// The file a request names: a writable one of the record, or a read-only
// copy made from the profile into scratch. 0, or the card error the
// request is answered with.
uint16_t check(const uim_session_v01 &s, const uim_file_id_v01 &f, modem_state::Record &st,
               std::vector<uint8_t> **file, std::vector<uint8_t> &scratch, bool write) {
  if (st.sim.fplmn_error) return (uint16_t)st.sim.fplmn_error;
  if (s.session_type != 0) return UIM_ERR_SIM_FILE_NOT_FOUND_V01;
  if (f.file_id == kEfFplmn) {
    *file = &st.sim.fplmn;
  } else if (f.file_id >= kEfPlmnSel && f.file_id < kEfPlmnSel + 3) {
    *file = &st.sim.plmn_sel[f.file_id - kEfPlmnSel];
  } else if (!write && (f.file_id == kEfImsi || f.file_id == kEfIccid)) {
    if (modem_state::card_identity_error(st)) return UIM_ERR_SIM_FILE_NOT_FOUND_V01;
    scratch = f.file_id == kEfImsi ? modem_card::imsi_file(modem_state::card_imsi(st))
                                    : modem_card::iccid_file(modem_state::card_iccid(st));
    *file = &scratch;
  } else {
    return write && (f.file_id == kEfImsi || f.file_id == kEfIccid) ? UIM_ERR_ACCESS_DENIED_V01
                                                                   : UIM_ERR_SIM_FILE_NOT_FOUND_V01;
  }
  return 0;
}

int32_t read_file(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_read_transparent_req_msg_v01 *>(req_v);
  auto *r = static_cast<uim_read_transparent_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  std::vector<uint8_t> *file = nullptr, scratch;
  if (const uint16_t e = check(q->session, q->file, st, &file, scratch, false)) {
    r->resp = {1, e};
    return 0;
  }
  const std::vector<uint8_t> &v = *file;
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
  std::vector<uint8_t> *file = nullptr, scratch;
  if (const uint16_t e = check(q->session, q->file, st, &file, scratch, true)) {
    r->resp = {1, e};
    return 0;
  }
  std::vector<uint8_t> &v = *file;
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
  std::vector<uint8_t> *file = nullptr, scratch;
  if (const uint16_t e = check(q->session, q->file, st, &file, scratch, false)) {
    r->resp = {1, e};
    return 0;
  }
  r->card_result_valid = 1;
  r->card_result = {0x90, 0x00};
  r->file_attributes_valid = 1;
  r->file_size = (uint16_t)file->size();
  r->file_id = q->file.file_id;
  return 0;
}

// ---- PIN operations -------------------------------------------------------
// Each answers with the attempts left; a wrong PIN counts pin_left down (at
// 0 the card wants its PUK), a wrong PUK counts puk_left down (at 0 the
// card is blocked). A card that was just unlocked registers as the
// network lets it; the listeners hear of it after the lock is released.
constexpr uint16_t kErrWrongPin = UIM_ERR_INCORRECT_PIN_V01, kErrBlocked = UIM_ERR_PIN_BLOCKED_V01,
                   kErrPermBlocked = UIM_ERR_PIN_PERM_BLOCKED_V01, kErrNotSupported = 82;

void retries(const modem_state::Record &st, uim_pin_resp_msg_v01 *r) {
  r->retries_left_valid = 1;
  r->retries_left = {(uint8_t)st.sim.pin_left, (uint8_t)st.sim.puk_left};
}

// The PIN against the card; 0 or the card error.
uint16_t card_error(modem_card::PinCheck r) {
  switch (r) {
    case modem_card::PinCheck::kOk: return 0;
    case modem_card::PinCheck::kWrong: return kErrWrongPin;
    case modem_card::PinCheck::kBlocked: return kErrBlocked;
    case modem_card::PinCheck::kPermanentlyBlocked: return kErrPermBlocked;
  }
  return kErrPermBlocked;
}

uint16_t verify(modem_state::Record &st, const char *pin) { return card_error(modem_card::check_pin(st, pin)); }

template <typename F>
int32_t pin_op(void *resp_v, F op) {
  auto *r = static_cast<uim_pin_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  bool unlocked = false;
  {
    modem_state::Record &st = modem_state::record();
    std::lock_guard<std::recursive_mutex> l(st.m);
    const bool before = st.sim_verified;
    const int reg_before = st.reg;
    if (const uint16_t e = op(st)) r->resp = {1, e};
    retries(st, r);
    if (!before && st.sim_verified) {
      st.reg = modem_state::network_registration(st);
      unlocked = st.reg != reg_before;
    }
  }
  if (unlocked) modem_state::changed(modem_state::Change::kRegistration, nullptr);
  return 0;
}

int32_t verify_pin(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_verify_pin_req_msg_v01 *>(req_v);
  return pin_op(resp_v, [q](modem_state::Record &st) -> uint16_t {
    if (q->pin.pin_id != 1) return kErrNotSupported;
    const uint16_t e = verify(st, q->pin.pin_value);
    if (!e) st.sim_verified = true;
    return e;
  });
}

int32_t change_pin(void *, uint16_t msg, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_pin_pair_req_msg_v01 *>(req_v);
  return pin_op(resp_v, [q, msg](modem_state::Record &st) -> uint16_t {
    if (q->pins.pin_id != 1) return kErrNotSupported;
    if (msg == UIM_CHANGE_PIN_REQ_V01) {
      if (const uint16_t e = verify(st, q->pins.first)) return e;
      st.sim.pin = q->pins.second;
      modem_state::profile_save();
    } else if (const uint16_t e = card_error(modem_card::unblock_pin(st, q->pins.first, q->pins.second))) {
      return e;
    }
    st.sim_verified = true;
    return 0;
  });
}

int32_t pin_protection(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_set_pin_protection_req_msg_v01 *>(req_v);
  return pin_op(resp_v, [q](modem_state::Record &st) -> uint16_t {
    if (q->pin.pin_id != 1) return kErrNotSupported;
    if (const uint16_t e = verify(st, q->pin.pin_value)) return e;
    st.sim.pin_enabled = q->pin.enable != 0;
    st.sim_verified = true;
    modem_state::profile_save();
    return 0;
  });
}

// Raw APDUs: a command of fewer than four bytes is refused with status
// 6700; GET CHALLENGE (INS 0x84) answers its Le (8 when none) bytes of
// a counter's pattern; every other command answers 9000 with no data.
int32_t send_apdu(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const uim_send_apdu_req_msg_v01 *>(req_v);
  auto *r = static_cast<uim_send_apdu_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  if (q->apdu_len < 4) {
    r->resp = {1, 0x10};
    r->status_error_valid = 1;
    r->status_error = 0x6700;
    return 0;
  }
  static uint8_t counter = 0;
  uint32_t n = 0;
  if (q->apdu[1] == 0x84) {
    n = q->apdu_len >= 5 && q->apdu[4] ? q->apdu[4] : 8;
    for (uint32_t i = 0; i < n; i++) r->apdu[i] = (uint8_t)(counter++ * 37 + 11);
  }
  r->apdu[n] = 0x90;
  r->apdu[n + 1] = 0x00;
  r->apdu_valid = 1;
  r->apdu_len = n + 2;
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {UIM_READ_TRANSPARENT_REQ_V01, read_file},
    {UIM_WRITE_TRANSPARENT_REQ_V01, write_file},
    {UIM_GET_FILE_ATTRIBUTES_REQ_V01, attributes},
    {UIM_SET_PIN_PROTECTION_REQ_V01, pin_protection},
    {UIM_VERIFY_PIN_REQ_V01, verify_pin},
    {UIM_UNBLOCK_PIN_REQ_V01, change_pin},
    {UIM_CHANGE_PIN_REQ_V01, change_pin},
    {UIM_SEND_APDU_REQ_V01, send_apdu},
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
