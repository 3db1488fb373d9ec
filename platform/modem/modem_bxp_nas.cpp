// The modem's network-access service (0x03) over the state record:
// registration, RAT, operator and signal as the AT parser sees them, the
// radio part's cells, scan results, eDRX and mode preference; the system
// information indication on every registration change, the signal
// indication on every signal change and the selection preference
// indication after a setting, to the clients that registered for them.
//
//   modem nw rat <7|8|9>                          LTE operating mode 1, 2, 3
//   modem nw cell clear | <pci> <earfcn> <rsrp> [serving]   cells (rsrp in tenths of dB)
//   modem nw scan clear | <mcc> <mnc> <status> [radio_if [lte mode]]   networks a scan finds
//   modem nw edrx <0|1> <cycle> <ptw>             eDRX as the modem reports it
//   modem nw mode <mode mask> <op mode mask> [order...]      mode preference (and its indication)
//   modem nw signal <rsrp> <rsrq>                 LTE signal (and its indication)
//   modem nw sinr <tenths of dB>                  LTE SINR (and the signal indication)
//   modem nw roaming <0|1>                        the roaming indicator of the system
//                                                 information (else roaming follows +CREG 5)
//   modem nw hold <0|1>                           withhold every answer, or answer again
//   modem nw damage <msg id>                      spoil the next answer to one message
//   modem nw list                                 what the service reports
// and the further words of modem_bxp_nas_more.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_nas_internal.h"
#include "modem_state.h"
#include "nas_service_v01.h"

namespace {

using modem_state::Record;

// The indications each client switched on with 0x03, by its router
// address: one client switching one off leaves the others'. A client that
// goes away leaves the table. Never freed, as the modem's record: the
// router thread erases a leaving client's entry while the process exits
// (the image's last clients leave as it stops).
std::mutex g_reg_lock;  // leaf: the indication registrations
using Wants = std::array<bool, modem_nas::kIndCount>;
// Keyed by {node, port}. An entry starts with every indication off and holds one flag per kind, so
// wanted() and send_wanted() only index the array by the kind.
std::map<std::pair<uint32_t, uint32_t>, Wants> &g_wants = *new std::map<std::pair<uint32_t, uint32_t>, Wants>;

Record &rec() { return modem_state::record(); }

// Neither array gets a terminator. A missing MCC digit becomes the character '0' and a missing MNC
// digit the byte 0xFF, which is how a two-digit MNC is told from a three-digit one: "26201" gives
// "262" and '0', '1', 0xFF.
void plmn_chars(const std::string &numeric, char mcc[3], char mnc[3]) {
  for (int i = 0; i < 3; i++) mcc[i] = i < (int)numeric.size() ? numeric[i] : '0';
  const std::string m = numeric.size() > 3 ? numeric.substr(3) : "";
  for (int i = 0; i < 3; i++) mnc[i] = i < (int)m.size() ? m[i] : (char)0xFF;
}

// Packs the digits two to a byte, low nibble first, with the third MNC digit in the high nibble of
// the middle byte and 0xF for a digit that is absent. "26201" gives 62 F2 10 and "310410" gives 13
// 00 14 (hex).
void plmn_bcd(const std::string &numeric, uint8_t p[3]) {
  auto d = [&](size_t i) { return i < numeric.size() ? (uint8_t)(numeric[i] - '0') : (uint8_t)0xF; };
  p[0] = (uint8_t)(d(0) | (d(1) << 4));
  p[1] = (uint8_t)(d(2) | (d(5) << 4));
  p[2] = (uint8_t)(d(3) | (d(4) << 4));
}

// The system information of the record as both the answer and the
// indication carry it: the serving technology's blocks (LTE, or GSM or
// WCDMA with `modem nw tech`).
void sys_info(const Record &st, nas_sys_info_msg_v01 &m) {
  // The caller holds the record's lock and passes a zeroed message: blocks that do not apply are
  // not touched here, so their valid flags must already be 0.
  const int reg = modem_state::network_registration(st);
  const int tech = st.net.tech;
  // Technology 2 is GSM, 3 is WCDMA and anything else counts as LTE. The reference picks that
  // technology's status block, so the mapping below is written once.
  nas_service_status_v01 &s = tech == 2 ? m.gsm_srv_status : tech == 3 ? m.wcdma_srv_status : m.lte_srv_status;
  (tech == 2 ? m.gsm_srv_status_valid : tech == 3 ? m.wcdma_srv_status_valid : m.lte_srv_status_valid) = 1;
  // Registration values are those of +CREG. Home (1) and roaming (5) become 2, searching (2)
  // becomes 1, unknown (4) becomes 9, and the rest 0. Denied (3) is among the rest, yet it goes on
  // past the return below and still reports its cell, with a service domain of its own.
  s.srv_status = reg == 1 || reg == 5 ? 2 : reg == 2 ? 1 : reg == 4 ? 9 : 0;
  s.true_srv_status = s.srv_status;
  if (reg == 0) return;  // no cell camped on: the service status alone
  // These point at LTE's blocks first and are moved to the GSM or WCDMA block below, so the
  // assignments at the end of the function serve all three technologies.
  nas_common_sys_info_v01 *c = &m.lte_sys_info.common;
  nas_3gpp_sys_info_v01 *g = &m.lte_sys_info.threegpp;
  // The area code is kept as hex text, so "1A2B" becomes 0x1A2B. The "0" stands in for an empty
  // string because std::stoul throws when it finds no digits.
  const uint16_t area = (uint16_t)std::stoul(st.op.tac.empty() ? "0" : st.op.tac, nullptr, 16);
  if (tech == 2 || tech == 3) {
    nas_gw_sys_info_v01 &gw = tech == 2 ? m.gsm_sys_info : m.wcdma_sys_info;
    (tech == 2 ? m.gsm_sys_info_valid : m.wcdma_sys_info_valid) = 1;
    c = &gw.common;
    g = &gw.threegpp;
    g->lac_valid = 1;
    g->lac = area;
  } else {
    m.lte_sys_info_valid = 1;
    m.lte_sys_info.tac_valid = 1;
    m.lte_sys_info.tac = area;
    m.lte_op_mode_valid = 1;
    m.lte_op_mode = (uint32_t)st.net.lte_mode;
  }
  c->srv_domain_valid = 1;
  c->srv_domain = reg == 3 ? 4 : 2;
  c->roam_status_valid = 1;
  // A forced value of 0 or above wins over the registration: with `modem nw roaming 0` a
  // registration of 5 still reports 0. A negative value means nothing is forced.
  c->roam_status = st.net.roaming_forced >= 0 ? st.net.roaming_forced : reg == 5 ? 1 : 0;
  g->cell_id_valid = 1;
  g->cell_id = (uint32_t)std::stoul(st.op.ci.empty() ? "0" : st.op.ci, nullptr, 16);
  g->network_id_valid = 1;
  plmn_chars(st.op.numeric, g->mcc, g->mnc);
}

// Builds the answer and the indication alike from the record. The caller holds the record's lock
// and passes a zeroed message.
void sel_pref(const Record &st, nas_sys_sel_pref_msg_v01 &m) {
  const modem_state::Net &n = st.net;
  m.mode_pref_valid = 1;
  m.mode_pref = n.mode_pref;
  m.op_mode_pref_valid = 1;
  m.op_mode_pref = n.op_mode_pref;
  // An empty order is left out of the message altogether, while the selection record further down
  // is marked present even when its length is 0.
  if (!n.acq_order.empty()) {
    m.acq_order_valid = 1;
    // The length is cut to the size of the message's array before the copy, as the vector in the
    // record has no such limit of its own.
    m.acq_order_len = (uint32_t)std::min<size_t>(n.acq_order.size(), NAS_ACQ_ORDER_MAX_V01);
    for (uint32_t i = 0; i < m.acq_order_len; i++) m.acq_order[i] = n.acq_order[i];
  }
  m.pref_word_valid = m.mask_a_valid = m.mask_b_valid = 1;
  m.pref_word = n.pref_word;
  m.mask_a = n.mask_a;
  m.mask_b = n.mask_b;
  m.sel_record_valid = 1;
  m.sel_record_len = (uint32_t)std::min<size_t>(n.sel_record.size(), NAS_SEL_RECORD_MAX_V01);
  std::copy_n(n.sel_record.begin(), m.sel_record_len, m.sel_record);
  m.field_a_valid = m.field_b_valid = 1;
  m.field_a = {(uint8_t)n.field_a, (uint8_t)n.field_a_companion};
  m.field_b = (uint8_t)n.field_b;
  m.band_a_valid = m.band_b_valid = 1;
  std::copy(n.band_a.begin(), n.band_a.end(), m.band_a.bits);
  std::copy(n.band_b.begin(), n.band_b.end(), m.band_b.bits);
}

// Builds the message under the record's lock and sends it after the inner block has released that
// lock, so no send happens with the record held. The first test spares the work when nobody
// listens; send_wanted() looks up the clients again, so one that switched off in between is left
// out.
void send_sys_info_ind() {
  if (!modem_nas::wanted(modem_nas::kSysInfo)) return;
  nas_sys_info_msg_v01 m{};
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    sys_info(rec(), m);
  }
  modem_nas::send_wanted(modem_nas::kSysInfo, NAS_SYS_INFO_IND_V01, &m);
}

// Goes through the same steps as send_sys_info_ind(): test, build under the lock, send without it.
void send_sel_pref_ind() {
  if (!modem_nas::wanted(modem_nas::kSelPref)) return;
  nas_sys_sel_pref_msg_v01 m{};
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    sel_pref(rec(), m);
  }
  modem_nas::send_wanted(modem_nas::kSelPref, NAS_SYSTEM_SELECTION_PREFERENCE_IND_V01, &m);
}

// Clears a response before its handler fills it, so optional fields start out absent and the
// result reads {0, 0}, success. A handler that rejects a request overwrites that result with {1,
// error}. T must be a plain structure, as it is cleared byte by byte.
template <typename T>
T *zeroed(void *resp) {
  auto *r = static_cast<T *>(resp);
  std::memset(r, 0, sizeof *r);
  return r;
}

// Changes the calling client's flags alone, and of those just the ones the request carries: a
// request with nothing but sig_info leaves an earlier sys_info registration as it was.
int32_t ind_register(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const nas_indication_register_req_msg_v01 *>(req);
  zeroed<nas_result_resp_msg_v01>(resp);
  uint32_t node = 0, port = 0;
  modem_bxp_current_client(&node, &port);
  std::lock_guard<std::mutex> g(g_reg_lock);
  // Indexing creates the entry on a client's first registration, with all its flags false.
  Wants &w = g_wants[{node, port}];
  if (q->sys_info_valid) w[modem_nas::kSysInfo] = q->sys_info != 0;
  if (q->sig_info_valid) w[modem_nas::kSigInfo] = q->sig_info != 0;
  if (q->reg_sys_sel_pref_valid) w[modem_nas::kSelPref] = q->reg_sys_sel_pref != 0;
  if (q->edrx_change_valid) w[modem_nas::kEdrx] = q->edrx_change != 0;
  if (q->cell_mode_valid) w[modem_nas::kCellMode] = q->cell_mode != 0;
  if (q->value_valid) w[modem_nas::kValue] = q->value != 0;
  // Shares the system information's flag and is applied after sys_info, so when a request carries
  // both, this value is the one that stays.
  if (q->autoconnect_valid) w[modem_nas::kSysInfo] = q->autoconnect != 0;
  return 0;
}

// Serving-system queries answered (under the record's lock), for `nw list`.
unsigned g_sys_info_queries = 0;

int32_t get_sys_info(void *, uint16_t, const void *, void *resp) {
  auto *r = zeroed<nas_sys_info_msg_v01>(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  g_sys_info_queries++;
  sys_info(rec(), *r);
  return 0;
}

// The signal blocks as both the answer and the indication carry them: the
// serving technology's.
void sig_info(nas_get_sig_info_resp_msg_v01 &r) {
  // Takes the record's lock itself, unlike sys_info(). Without a network it returns with no block
  // marked present, which get_sig_info() passes on as an empty success and send_sig_info_ind()
  // takes as nothing to send.
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Record &st = rec();
  if (modem_state::network_registration(st) == 0) return;
  if (st.net.tech == 2) {
    r.gsm_sig_info_valid = 1;
    // The message's fields are unsigned, so negative levels travel as two's complement: an RSSI of
    // -70 becomes 186 in a byte, and an SNR of -50 becomes 65486 in 16 bits.
    r.gsm_sig_info = (uint8_t)st.rssi;
  } else if (st.net.tech == 3) {
    r.wcdma_sig_info_valid = 1;
    r.wcdma_sig_info = {(uint8_t)st.rssi, (uint16_t)st.net.sig_rsrq};
  } else {
    r.lte_sig_info_valid = 1;
    r.lte_sig_info = {(uint8_t)st.rssi, (uint8_t)st.net.sig_rsrq, (uint16_t)st.net.sig_rsrp, (uint16_t)st.net.sig_snr};
  }
}

int32_t get_sig_info(void *, uint16_t, const void *, void *resp) {
  sig_info(*zeroed<nas_get_sig_info_resp_msg_v01>(resp));
  return 0;
}

void send_sig_info_ind() {
  if (!modem_nas::wanted(modem_nas::kSigInfo)) return;
  nas_sig_info_ind_msg_v01 m{};
  sig_info(m);
  // With no block present there is no network, and the indication is dropped rather than sent
  // empty.
  if (m.lte_sig_info_valid || m.gsm_sig_info_valid || m.wcdma_sig_info_valid)
    modem_nas::send_wanted(modem_nas::kSigInfo, NAS_SIG_INFO_IND_V01, &m);
}

// The error rate: GSM's bit error rate while GSM serves (no rate on LTE).
void err_rate(nas_get_err_rate_resp_msg_v01 &r) {
  // On any technology but GSM, or without a network, the message keeps its cleared flag;
  // send_err_rate_ind() relies on that to stay silent.
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Record &st = rec();
  if (st.net.tech != 2 || modem_state::network_registration(st) == 0) return;
  r.gsm_bit_err_rate_valid = 1;
  r.gsm_bit_err_rate = (uint8_t)st.net.gsm_err_rate;
}

int32_t get_err_rate(void *, uint16_t, const void *, void *resp) {
  err_rate(*zeroed<nas_get_err_rate_resp_msg_v01>(resp));
  return 0;
}

// The error rate has no registration of its own here: it goes to the clients that asked for the
// signal indication.
void send_err_rate_ind() {
  if (!modem_nas::wanted(modem_nas::kSigInfo)) return;
  nas_err_rate_ind_msg_v01 m{};
  err_rate(m);
  if (m.gsm_bit_err_rate_valid) modem_nas::send_wanted(modem_nas::kSigInfo, NAS_ERR_RATE_IND_V01, &m);
}

int32_t get_sel_pref(void *, uint16_t, const void *, void *resp) {
  auto *r = zeroed<nas_sys_sel_pref_msg_v01>(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  sel_pref(rec(), *r);
  return 0;
}

// True when all four words are 0. set_sel_pref() uses it to reject a band set that would leave
// nothing to select.
bool no_bands(const nas_band256_v01 &b) {
  return !b.bits[0] && !b.bits[1] && !b.bits[2] && !b.bits[3];
}

// Rejects first and writes afterwards, so a request that fails a check leaves the whole record as
// it was. A rejection is written into the response and the handler returns 0, while a refusal
// ordered with `modem nw refuse` is the handler's return value.
int32_t set_sel_pref(void *, uint16_t id, const void *req, void *resp) {
  const auto *q = static_cast<const nas_set_sys_sel_pref_req_msg_v01 *>(req);
  auto *r = zeroed<nas_result_resp_msg_v01>(resp);
  // Taken before anything is changed: a refused setting has no effect on the record and sends no
  // indication. The refusal is used up by this call.
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    modem_state::Net &n = rec().net;
    // Bit 0x10 has to be among the modes when a mode preference is sent: 0x0C is rejected, 0x1C
    // passes. Without a mode preference the check does not apply.
    if (q->mode_pref_valid && (q->mode_pref & 0x10) == 0) {
      r->resp = {1, 0x1E};  // this modem is LTE only
      return 0;
    }
    if ((q->band_a_valid && no_bands(q->band_a)) || (q->band_b_valid && no_bands(q->band_b))) {
      r->resp = {1, 0x19};  // a band set without a band
      return 0;
    }
    // From here on a field the request leaves out keeps its value in the record.
    if (q->mode_pref_valid) n.mode_pref = q->mode_pref;
    if (q->op_mode_pref_valid) n.op_mode_pref = q->op_mode_pref;
    if (q->acq_order_valid) n.acq_order.assign(q->acq_order, q->acq_order + std::min<uint32_t>(q->acq_order_len, 10));
    if (q->pref_word_valid) n.pref_word = q->pref_word;
    if (q->mask_a_valid) n.mask_a = q->mask_a;
    if (q->mask_b_valid) n.mask_b = q->mask_b;
    if (q->sel_record_valid)
      n.sel_record.assign(q->sel_record, q->sel_record + std::min<uint32_t>(q->sel_record_len, NAS_SEL_RECORD_MAX_V01));
    if (q->field_a_valid) {
      n.field_a = q->field_a.value;
      n.field_a_companion = q->field_a.companion;
    }
    if (q->field_b_valid) n.field_b = q->field_b;
    // The four words replace the old band set as a whole; bits are not merged with what was there.
    if (q->band_a_valid) std::copy(q->band_a.bits, q->band_a.bits + 4, n.band_a.begin());
    if (q->band_b_valid) std::copy(q->band_b.bits, q->band_b.bits + 4, n.band_b.begin());
    if (q->feature_valid) {
      n.feature_on = q->feature.on;
      n.feature_p1 = q->feature.param1;
      n.feature_p2 = q->feature.param2;
    }
  }
  // Queued after the inner block has let go of the record's lock, and also when the request
  // changed nothing, unlike set_edrx(), which compares first.
  modem_internal::defer(send_sel_pref_ind);
  return 0;
}

// A request may leave out the radio interface here, but if it names one it must be 8. set_edrx()
// insists on having it.
int32_t get_edrx(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const nas_get_edrx_req_msg_v01 *>(req);
  auto *r = zeroed<nas_get_edrx_resp_msg_v01>(resp);
  if (q->radio_if_valid && q->radio_if != 8) {
    r->resp = {1, 0x1E};
    return 0;
  }
  std::lock_guard<std::recursive_mutex> l(rec().m);
  // The LTE mode a request names is echoed back; the eDRX values themselves do not depend on it.
  // Without one, the record's mode is answered.
  modem_nas::edrx_fill(*r, q->lte_op_mode_valid ? q->lte_op_mode : (uint32_t)rec().net.lte_mode);
  return 0;
}

int32_t set_edrx(void *, uint16_t, const void *req, void *resp) {
  const auto *q = static_cast<const nas_set_edrx_req_msg_v01 *>(req);
  auto *r = zeroed<nas_result_resp_msg_v01>(resp);
  if (!q->radio_if_valid || q->radio_if != 8) {
    r->resp = {1, 0x1E};
    return 0;
  }
  bool change = false;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    modem_state::Net &n = rec().net;
    // Remembered before the writes so that the end of the block can tell a real change from a
    // repeated setting.
    const int before_on = n.edrx_enabled, before_cycle = n.edrx_cycle;
    if (q->enable_valid) n.edrx_enabled = q->enable;
    // The cycle is kept as one byte made of two 4-bit halves: low 5 and high 1 give 0x15. If
    // either half is missing the old cycle stays, so halves of two settings are never mixed.
    if (q->cycle_low_valid && q->cycle_high_valid) n.edrx_cycle = (q->cycle_low & 0xF) | ((q->cycle_high & 0xF) << 4);
    change = before_on != n.edrx_enabled || before_cycle != n.edrx_cycle;
  }
  // The flag is carried out of the locked block, so the indication is queued without the record's
  // lock and just for a change.
  if (change) modem_internal::defer(modem_nas::send_edrx_ind);
  return 0;
}

// Without a network or without a serving cell the answer is a success with no block present.
// Otherwise the LTE blocks are filled first, whatever technology serves, and the GSM or WCDMA
// block is derived from them.
int32_t get_cells(void *, uint16_t, const void *, void *resp) {
  auto *r = zeroed<nas_get_cell_location_info_resp_msg_v01>(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Record &st = rec();
  if (modem_state::network_registration(st) == 0) return 0;
  const modem_state::Net &n = st.net;
  // A cell of kind 0 serves. Should several have it, the last one in the list is taken.
  const modem_state::Cell *serving = nullptr;
  for (const auto &c : n.cells)
    if (c.kind == 0) serving = &c;
  if (serving == nullptr) return 0;
  r->lte_intra_valid = 1;
  nas_lte_intra_info_v01 &a = r->lte_intra;
  a.ue_in_idle = 1;
  // Everything that identifies the serving cell comes from the operator part of the record, the
  // channel and physical cell id from the cell list.
  plmn_bcd(st.op.numeric, a.plmn);
  a.tac = (uint16_t)std::stoul(st.op.tac.empty() ? "0" : st.op.tac, nullptr, 16);
  a.global_cell_id = (uint32_t)std::stoul(st.op.ci.empty() ? "0" : st.op.ci, nullptr, 16);
  a.earfcn = (uint16_t)serving->earfcn;
  a.serving_cell_id = (uint16_t)serving->pci;
  nas_lte_inter_info_v01 &b = r->lte_inter;
  // Sorts the cells by channel. Those on the serving channel, the serving cell included, go into
  // the intra block; the others are grouped by channel in the inter block. With the serving cell
  // on 6300 and neighbours on 6300 and 1300, intra holds two cells and inter one frequency with
  // one cell.
  for (const auto &c : n.cells) {
    const nas_lte_cell_v01 e{(uint16_t)c.pci, (int16_t)c.rsrq, (int16_t)c.rsrp, (int16_t)c.rssi, (int16_t)c.srxlev};
    if (c.earfcn == serving->earfcn) {
      if (a.cells_len < NAS_LTE_CELLS_MAX_V01) a.cells[a.cells_len++] = e;
      continue;
    }
    // Looks for a group already opened for this channel and opens one if there is room. The
    // pointer stays null when the frequency table is full, and the cell is then left out.
    nas_lte_freq_v01 *f = nullptr;
    for (uint32_t i = 0; i < b.freqs_len; i++)
      if (b.freqs[i].earfcn == c.earfcn) f = &b.freqs[i];
    if (f == nullptr && b.freqs_len < NAS_LTE_FREQS_MAX_V01) {
      f = &b.freqs[b.freqs_len++];
      f->earfcn = (uint16_t)c.earfcn;
    }
    if (f && f->cells_len < NAS_LTE_CELLS_MAX_V01) f->cells[f->cells_len++] = e;
  }
  // Marked present only when some cell lies on another channel.
  if (b.freqs_len) {
    r->lte_inter_valid = 1;
    b.ue_in_idle = 1;
  }
  // On GSM or WCDMA the serving cell is that technology's block.
  if (n.tech == 2) {
    // The LTE blocks were filled as a source for the copies below. Clearing their flags takes them
    // out of the answer, but a.plmn, a.tac and a.global_cell_id stay readable.
    r->lte_intra_valid = r->lte_inter_valid = 0;
    r->geran_info_valid = 1;
    nas_gsm_cell_info_v01 &gc = r->geran_info;
    gc.cell_id = a.global_cell_id;
    std::memcpy(gc.plmn, a.plmn, 3);
    gc.lac = a.tac;
    gc.arfcn = (uint16_t)serving->earfcn;
    gc.bsic = (uint8_t)serving->pci;
    gc.timing_advance = n.tadv;
  } else if (n.tech == 3) {
    r->lte_intra_valid = r->lte_inter_valid = 0;
    r->umts_info_valid = 1;
    nas_umts_cell_info_v01 &u = r->umts_info;
    // WCDMA's field has 16 bits, so just the low half of the cell id is reported: 0x01A2D003
    // becomes 0xD003.
    u.cell_id = (uint16_t)a.global_cell_id;
    std::memcpy(u.plmn, a.plmn, 3);
    u.lac = a.tac;
    u.uarfcn = (uint16_t)serving->earfcn;
    u.psc = (uint16_t)serving->pci;
    for (const auto &c : n.cells)
      if (u.umts_len < NAS_UMTS_NEIGHBOURS_MAX_V01)
        u.umts[u.umts_len++] = {(uint16_t)c.earfcn, (uint16_t)c.pci, (int16_t)c.rsrp, (int16_t)c.rsrq};
    r->wcdma_state_valid = 1;
    r->wcdma_state = n.wcdma_state;
  }
  // These three go out for every technology, but not in the early answers above that have no
  // serving cell.
  r->rccs_valid = r->emms_valid = r->tadv_valid = 1;
  r->rccs = n.rccs;
  r->emms = n.emms;
  r->tadv = n.tadv;
  return 0;
}

// Writes the low byte first whatever the host's byte order and without needing p to be aligned.
// Negative values come out as two's complement: -70 gives BA FF.
void put16(uint8_t *p, int v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
// Low half first, so together with put16() the bytes are little-endian: 0x12345678 gives 78 56 34
// 12.
void put32(uint8_t *p, uint32_t v) {
  put16(p, (int)(v & 0xFFFF));
  put16(p + 2, (int)(v >> 16));
}

// A detailed scan's entries, as the header lays them out.
void gsm_entry(const Record &st, const modem_state::ScanEntry &e, int i, uint8_t *p) {
  // Expects p to be zeroed already, as scan() does for the whole response: the offsets skipped
  // here, such as 3, 7 and 16 to 17, are left at 0.
  put16(p, e.mcc);
  // The number of MNC digits: 1 gives 2, 410 gives 3.
  p[2] = e.mnc > 99 ? 3 : 2;
  put16(p + 4, e.mnc);
  p[6] = (uint8_t)e.status;
  // The index is added so that the networks of one scan do not all show the same cell id.
  put32(p + 8, st.net.global_cell_id + (uint32_t)i);
  put16(p + 12, st.net.tac);
  put16(p + 14, 100 + i);
  put16(p + 18, i);
  put16(p + 20, st.rssi);
}
void lte_entry(const Record &st, const modem_state::ScanEntry &e, int i, uint8_t *p) {
  const modem_state::Net &n = st.net;
  // Relies on a zeroed entry as gsm_entry() does. Area, channel and base cell id come from the
  // record's own network, so the networks of a scan differ in MCC, MNC and the index added to the
  // cell id.
  put16(p, e.mcc);
  put16(p + 2, e.mnc);
  put16(p + 4, n.tac);
  put16(p + 6, n.earfcn);
  put32(p + 8, n.global_cell_id + (uint32_t)i);
  p[12] = 20;  // the band of channel 6300
  // Falls back to the first cell when none is marked as serving, where get_cells() would answer
  // nothing. With no cells at all the three fields stay 0.
  const modem_state::Cell *serving = n.cells.empty() ? nullptr : &n.cells.front();
  for (const auto &c : n.cells)
    if (c.kind == 0) serving = &c;
  if (serving) {
    put16(p + 14, serving->pci);
    put16(p + 16, serving->rsrp);
    put16(p + 18, serving->rsrq);
  }
  put32(p + 20, (uint32_t)n.earfcn * 100);
  uint32_t cells = 0;
  for (const auto &c : n.cells) {
    if (cells == NAS_SCAN_LTE_CELLS_MAX) break;
    // Cells follow the fixed part from offset 28, six bytes each, so the third starts at 40. The
    // loop stops at the entry's capacity, and the number really written is stored at offset 24
    // afterwards.
    uint8_t *q = p + 28 + 6 * cells++;
    put16(q, c.pci);
    put16(q + 2, c.rsrp);
    put16(q + 4, c.rsrq);
  }
  put32(p + 24, cells);
}

// A scan: every network with its radio interface and, for LTE, its mode;
// a detailed scan (type 4) also the result blocks of the technologies
// (mask 1 GSM, 4 LTE) and LTE modes (mask 2 mode 2, 4 mode 3) it asks for.
int32_t scan(void *, uint16_t, const void *req, void *resp) {
  // The plain part answers every request; the detailed part is added below for scan type 4 alone.
  // One lock covers both passes over the scan list, so they see the same networks.
  const auto *q = static_cast<const nas_perform_network_scan_req_msg_v01 *>(req);
  auto *r = zeroed<nas_perform_network_scan_resp_msg_v01>(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  Record &st = rec();
  modem_state::Net &n = st.net;
  // The three lists are marked present even when the scan finds nothing, which gives a success
  // with zero networks.
  r->nas_3gpp_network_info_valid = 1;
  r->nas_network_radio_access_technology_valid = 1;
  r->lte_modes_valid = 1;
  for (const auto &e : n.scan) {
    // One limit guards all three lists: the technology list grows in step with the network list,
    // and the LTE mode list can never be longer.
    if (r->nas_3gpp_network_info_len == NAS_SCAN_NETWORKS_MAX_V01) break;
    nas_scan_network_v01 &o = r->nas_3gpp_network_info[r->nas_3gpp_network_info_len++];
    o.mcc = (uint16_t)e.mcc;
    o.mnc = (uint16_t)e.mnc;
    o.network_status = (uint8_t)e.status;
    std::strncpy(o.network_description, e.name.c_str(), NAS_NETWORK_DESC_MAX_V01);
    r->nas_network_radio_access_technology[r->nas_network_radio_access_technology_len++] = {
        (uint16_t)e.mcc, (uint16_t)e.mnc, (uint8_t)e.radio_if};
    if (e.radio_if == 8) r->lte_modes[r->lte_modes_len++] = {(uint16_t)e.mcc, (uint16_t)e.mnc, (uint32_t)e.lte_mode};
  }
  if (!q->scan_type_valid || q->scan_type != 4) return 0;
  // What a detailed scan asked for is remembered for more_list(). A missing mask is stored as -1
  // so that it can be told from a mask of 0.
  n.scan_type = q->scan_type;
  n.scan_tech = q->tech_mask_valid ? q->tech_mask : -1;
  n.scan_modes = q->lte_mode_mask_valid ? (long)q->lte_mode_mask : -1;
  n.scan_bands = q->band_filter_valid ? q->band_filter : 0;
  // A missing mask asks for everything: 5 is GSM (1) plus LTE (4), and 6 is LTE mode 2 (bit 2)
  // plus mode 3 (bit 4).
  const uint32_t tech = q->tech_mask_valid ? q->tech_mask : 5;
  const uint32_t modes = q->lte_mode_mask_valid ? q->lte_mode_mask : 6;
  // A requested technology is marked present even if no network matches it; its length is then 0.
  r->gsm_result_valid = (tech & 1) != 0;
  r->lte_result_valid = (tech & 4) != 0;
  // Counts all scanned networks, matching or not, so the cell id an entry gets depends on the
  // network's place in the scan list and not on the masks of the request.
  int i = 0;
  for (const auto &e : n.scan) {
    // The result length counts bytes, not entries, and doubles as the offset at which the next
    // entry is written.
    if (e.radio_if == 4 && (tech & 1) && r->gsm_result_len < sizeof r->gsm_result) {
      gsm_entry(st, e, i, r->gsm_result + r->gsm_result_len);
      r->gsm_result_len += NAS_SCAN_GSM_ENTRY_BYTES;
    }
    // Mode 3 maps to bit 4 and any other mode to bit 2.
    const uint32_t bit = e.lte_mode == 3 ? 4 : 2;
    if (e.radio_if == 8 && (tech & 4) && (modes & bit) && r->lte_result_len < sizeof r->lte_result) {
      lte_entry(st, e, i, r->lte_result + r->lte_result_len);
      r->lte_result_len += NAS_SCAN_LTE_ENTRY_BYTES;
    }
    i++;
  }
  return 0;
}

// The list query (0xFA): state 1, the networks a scan finds as 8-byte
// entries {MCC u16, MNC u16, status, radio interface, 0, 0} in the
// 10,400-byte block.
int32_t get_list_info(void *, uint16_t, const void *, void *resp) {
  auto *r = zeroed<nas_get_list_info_resp_msg_v01>(resp);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const Record &st = rec();
  r->state_valid = 1;
  r->state = 1;
  r->count_valid = 1;
  r->list_valid = 1;
  // The length is that of the full block however few networks there are; the count tells how many
  // entries are filled and the rest is zero.
  r->list_len = NAS_LIST_INFO_MAX_V01;
  for (const modem_state::ScanEntry &e : st.net.scan) {
    // Tests whether one more entry of 8 bytes fits: at 10,400 bytes the 1300th still does and the
    // next ends the loop.
    if ((r->count + 1) * 8 > NAS_LIST_INFO_MAX_V01) break;
    uint8_t *p = r->list + 8 * r->count++;
    p[0] = (uint8_t)e.mcc;
    p[1] = (uint8_t)(e.mcc >> 8);
    p[2] = (uint8_t)e.mnc;
    p[3] = (uint8_t)(e.mnc >> 8);
    // Bytes 6 and 7 of the entry are left at the 0 they were cleared to.
    p[4] = (uint8_t)e.status;
    p[5] = (uint8_t)e.radio_if;
  }
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {NAS_INDICATION_REGISTER_REQ_V01, ind_register, 0},
    {NAS_GET_SYS_INFO_REQ_V01, get_sys_info, 0},
    {NAS_GET_SIG_INFO_REQ_V01, get_sig_info, 0},
    {NAS_GET_ERR_RATE_REQ_V01, get_err_rate, 0},
    {NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, get_sel_pref, 0},
    {NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, set_sel_pref, 0},
    {NAS_GET_EDRX_PARAMS_REQ_V01, get_edrx, 0},
    {NAS_SET_EDRX_PARAMS_REQ_V01, set_edrx, 0},
    {NAS_GET_CELL_LOCATION_INFO_REQ_V01, get_cells, 0},
    {NAS_PERFORM_NETWORK_SCAN_REQ_V01, scan, 0},
    {NAS_GET_LIST_INFO_REQ_V01, get_list_info, 0},
};

// Joins this table and kMoreHandlers into one contiguous array on the first call. nas_start()
// hands out a pointer into it, so the vector must not be changed after it is built.
std::vector<modem_bxp_msg_handler> &handlers() {
  // Never destroyed: the router may still serve a request during exit.
  static std::vector<modem_bxp_msg_handler> &all = *[] {
    auto *v = new std::vector<modem_bxp_msg_handler>(std::begin(kHandlers), std::end(kHandlers));
    v->insert(v->end(), modem_nas::kMoreHandlers, modem_nas::kMoreHandlers + modem_nas::kMoreHandlerCount);
    return v;
  }();
  return all;
}

// Called when the record reports a change. The work is deferred rather than done here, since
// building an indication takes the record's lock and then sends to clients. Changes of other kinds
// are ignored.
void on_change(modem_state::Change what, const void *) {
  if (what == modem_state::Change::kRegistration) modem_internal::defer(send_sys_info_ind);
  if (what == modem_state::Change::kSignal) modem_internal::defer(send_sig_info_ind);
}

bool num(const std::string &t, long lo, long hi, long &out) { return modem_control::parse_int(t, lo, hi, out); }

// Runs one `modem nw` command and returns its answer, or sets error. Each branch tests word count,
// keyword and number ranges in a single condition, so a command with a number out of range matches
// no branch, is offered to more_command() and ends in the usage text.
std::string nw(const std::vector<std::string> &a, std::string &error) {
  const std::string usage =
      "usage: modem nw rat <7|8|9> | cell clear|<pci> <earfcn> <rsrp> [serving] | scan clear|<mcc> <mnc> <status> "
      "[radio_if [2|3]] | edrx <0|1> <cycle> <ptw> | mode <mask> <op mask> [order...] | signal <rsrp> <rsrq> | "
      "sinr <tenths of dB> | roaming <0|1> | hold <0|1> | "
      "damage <msg> | list | " +
      std::string(modem_nas::kMoreUsage);
  // Scratch for the parsed numbers. A branch that fails halfway may leave some behind, but a later
  // branch parses the ones it uses itself.
  long v[4] = {};
  Record &st = rec();
  if (a.size() == 2 && a[0] == "rat" && num(a[1], 7, 9, v[0])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      // 7, 8 and 9 become modes 1, 2 and 3; `list` adds the 6 back.
      st.net.lte_mode = (int)v[0] - 6;
    }
    // Queued after the block above has released the record's lock; the other branches that send
    // indications keep the same order.
    modem_internal::defer(send_sys_info_ind);
    return "";
  }
  if (a.size() == 2 && a[0] == "roaming" && num(a[1], 0, 1, v[0])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.net.roaming_forced = (int)v[0];
    }
    modem_internal::defer(send_sys_info_ind);
    return "";
  }
  if (a.size() == 3 && a[0] == "signal" && num(a[1], 0, 32767, v[0]) && num(a[2], -128, 127, v[1])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.net.sig_rsrp = (int)v[0];
      st.net.sig_rsrq = (int)v[1];
    }
    // Reported as a change of the record instead of being queued directly, so on_change() sends
    // the indication just as it does for signal changes from elsewhere.
    modem_state::changed(modem_state::Change::kSignal, nullptr);
    return "";
  }
  if (a.size() == 2 && a[0] == "sinr" && num(a[1], -500, 500, v[0])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.net.sig_snr = (int)v[0];
    }
    modem_state::changed(modem_state::Change::kSignal, nullptr);
    return "";
  }
  if (a.size() == 2 && a[0] == "cell" && a[1] == "clear") {
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.net.cells.clear();
    return "";
  }
  if ((a.size() == 4 || a.size() == 5) && a[0] == "cell" && num(a[1], 0, 503, v[0]) && num(a[2], 0, 65535, v[1]) &&
      num(a[3], -1400, 0, v[2]) && (a.size() == 4 || a[4] == "serving")) {
    std::lock_guard<std::recursive_mutex> l(st.m);
    modem_state::Cell c;
    c.kind = a.size() == 5 ? 0 : 1;
    c.pci = (int)v[0];
    c.earfcn = (int)v[1];
    c.rsrp = (int)v[2];
    // A new serving cell turns the earlier ones into neighbours, so adding cells this way leaves
    // at most one of kind 0.
    if (c.kind == 0)
      for (auto &o : st.net.cells) o.kind = 1;
    st.net.cells.push_back(c);
    return "";
  }
  if (a.size() == 2 && a[0] == "scan" && a[1] == "clear") {
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.net.scan.clear();
    return "";
  }
  // The LTE mode stored when the command names none. The radio interface likewise defaults to 8,
  // so `scan 262 1 2` adds an LTE network in mode 2.
  long mode = 2;
  if (a.size() >= 4 && a.size() <= 6 && a[0] == "scan" && num(a[1], 0, 999, v[0]) && num(a[2], 0, 999, v[1]) &&
      num(a[3], 0, 255, v[2]) && (a.size() < 5 || num(a[4], 0, 255, v[3])) && (a.size() < 6 || num(a[5], 2, 3, mode))) {
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.net.scan.push_back({(int)v[0], (int)v[1], (int)v[2], a.size() >= 5 ? (int)v[3] : 8, "net", (int)mode});
    return "";
  }
  if (a.size() == 4 && a[0] == "edrx" && num(a[1], 0, 1, v[0]) && num(a[2], 0, 255, v[1]) && num(a[3], 0, 15, v[2])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.net.edrx_enabled = (int)v[0];
      st.net.edrx_cycle = (int)v[1];
      st.net.edrx_ptw = (int)v[2];
    }
    // Sent even if the values are the same as before; the comparison is made for client requests
    // in set_edrx() alone.
    modem_internal::defer(modem_nas::send_edrx_ind);
    return "";
  }
  if (a.size() >= 3 && a[0] == "mode" && num(a[1], 0, 65535, v[0]) && num(a[2], 0, 0xFFFF, v[1])) {
    // Parsed completely before the record is touched, so a bad word in the order changes nothing.
    // Words beyond the maximum are not looked at. Without any order word the stored order is
    // emptied, and sel_pref() then leaves the field out.
    std::vector<uint32_t> order;
    for (size_t i = 3; i < a.size() && order.size() < NAS_ACQ_ORDER_MAX_V01; i++) {
      long o = 0;
      if (!num(a[i], 0, 255, o)) {
        error = usage;
        return "";
      }
      order.push_back((uint32_t)o);
    }
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.net.mode_pref = (uint16_t)v[0];
      st.net.op_mode_pref = (uint64_t)v[1];
      st.net.acq_order = order;
    }
    modem_internal::defer(send_sel_pref_ind);
    return "";
  }
  if (a.size() == 2 && a[0] == "hold" && num(a[1], 0, 1, v[0])) {
    modem_bxp_service_hold(NAS_SERVICE_ID_V01, (int)v[0]);
    return "";
  }
  if (a.size() == 2 && a[0] == "damage" && num(a[1], 0, 0xFFFF, v[0])) {
    modem_bxp_service_garble_next(NAS_SERVICE_ID_V01, (uint16_t)v[0], MODEM_BXP_GARBLE_TRUNCATE);
    return "";
  }
  if (a.size() == 1 && a[0] == "list") {
    // Held to the end so that the whole listing shows one moment. The text is a run of JSON
    // members without the enclosing braces.
    std::lock_guard<std::recursive_mutex> l(st.m);
    const modem_state::Net &n = st.net;
    std::string cells, scans;
    for (const auto &c : n.cells)
      cells += std::string(cells.empty() ? "" : ",") + "{\"pci\":" + std::to_string(c.pci) +
               ",\"earfcn\":" + std::to_string(c.earfcn) + ",\"serving\":" + (c.kind == 0 ? "true" : "false") + "}";
    for (const auto &s : n.scan)
      scans += std::string(scans.empty() ? "" : ",") + "{\"mcc\":" + std::to_string(s.mcc) +
               ",\"mnc\":" + std::to_string(s.mnc) + ",\"status\":" + std::to_string(s.status) + "}";
    // wanted() and more_list() take locks of their own while the record's is held. The
    // registration lock is a leaf, and the record's mutex is recursive, so neither blocks here.
    return "\"rat\":" + std::to_string(n.lte_mode + 6) + ",\"cells\":[" + cells + "],\"scan\":[" + scans +
           "],\"edrx\":{\"enabled\":" + std::to_string(n.edrx_enabled) + ",\"cycle\":" + std::to_string(n.edrx_cycle) +
           "},\"mode_pref\":" + std::to_string(n.mode_pref) + ",\"op_mode_pref\":" + std::to_string(n.op_mode_pref) +
           ",\"sys_info_ind\":" + (modem_nas::wanted(modem_nas::kSysInfo) ? "true" : "false") +
           ",\"sel_pref_ind\":" + (modem_nas::wanted(modem_nas::kSelPref) ? "true" : "false") +
           ",\"sys_info_queries\":" + std::to_string(g_sys_info_queries) + "," +
           modem_nas::more_list();
  }
  bool handled = false;
  const std::string more = modem_nas::more_command(a, error, handled);
  // more_command() may recognise a command and still set error, so its result is returned as it
  // stands; the general usage is for words neither function knows.
  if (handled) return more;
  error = usage;
  return "";
}

}  // namespace

namespace modem_internal {

// Forgets old registrations, hooks up the listeners and then registers the service, so the
// listeners are in place before the first request arrives through it.
int nas_start() {
  {
    std::lock_guard<std::mutex> g(g_reg_lock);
    g_wants.clear();
  }
  // A static initialiser runs once per process, so starting the service again does not add a
  // second listener for leaving clients.
  static const bool gone_listened = [] {
    modem_bxp_add_client_gone([](uint32_t node, uint32_t port) {
      std::lock_guard<std::mutex> g(g_reg_lock);
      g_wants.erase({node, port});
    });
    return true;
  }();
  (void)gone_listened;
  modem_state::listen(on_change);
  modem_bxp_service s{};
  s.svc = nas_get_service_object_v01();
  // Points into the vector that handlers() keeps for the life of the process, so it stays valid
  // after this function returns.
  s.handlers = handlers().data();
  s.handler_count = (uint32_t)handlers().size();
  return modem_bxp_service_register(&s);
}

void nas_control_register() { modem_control::add("nw", "rat | cell | scan | edrx | mode | hold | damage | list", nw); }

}  // namespace modem_internal

namespace modem_nas {

// True if at least one client has the indication on. The answer can be outdated as soon as the
// lock is released, so it serves as an early test and for the listing.
bool wanted(Ind which) {
  std::lock_guard<std::mutex> g(g_reg_lock);
  for (const auto &c : g_wants)
    if (c.second[which]) return true;
  return false;
}

// Copies the addresses under the lock and sends after releasing it, so a client that registers or
// leaves meanwhile does not wait for the sends, and a send can never meet the lock held by its own
// thread. A client that leaves between the two steps is still sent to.
void send_wanted(Ind which, uint16_t msg_id, const void *ind) {
  std::vector<std::pair<uint32_t, uint32_t>> to;
  {
    std::lock_guard<std::mutex> g(g_reg_lock);
    for (const auto &c : g_wants)
      if (c.second[which]) to.push_back(c.first);
  }
  for (const auto &c : to) modem_bxp_send_ind_to(NAS_SERVICE_ID_V01, c.first, c.second, msg_id, ind);
}

// These two make the senders of the unnamed namespace reachable for more_command(), which defers
// them after a technology or error rate change.
void send_sys_info() { send_sys_info_ind(); }
void send_err_rate() { send_err_rate_ind(); }

}  // namespace modem_nas
