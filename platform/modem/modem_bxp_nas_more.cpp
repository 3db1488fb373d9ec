// The network-access service's further messages over the state record:
// what the device-information service's network requests and items read
// and write. The serving-cell mode record (0xF5) and the mode record
// (0x128) answer for the radio interface (and LTE mode) that serves; the
// setting blocks (0xF8, 0xF9, 0xFB, 0xFC, 0xFF) are kept as sent and
// 0xFE counted; the status records (0xFD, 0x100, 0x102, 0x128) answer the
// numbers the record holds. Indications: the error rate (0x53, with the
// signal's registration), eDRX changes (0xBF), the serving-cell mode
// record (0xF5) and the network-access value (0x124).
//
//   modem nw tech <lte|gsm|wcdma>                 the serving technology (and system information)
//   modem nw errrate <0-255>                      GSM's bit error rate (and its indication)
//   modem nw cellmode <radio_if> <lte mode> <level> <value> <b4> <b5>   (and its indication)
//   modem nw value <word>                         the network-access value indication
//   modem nw timer none|<value>                   the timer value 0x125 answers
//   modem nw record <fd|100|102|128> <numbers...> what a status record answers
//   modem nw refuse <msg id> <error>              the next answer to a message is that error
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "modem/modem_control.h"
#include "modem_internal.h"
#include "modem_nas_internal.h"
#include "modem_state.h"

namespace {

using modem_state::Record;

Record &rec() { return modem_state::record(); }

std::mutex g_refusal_lock;  // leaf: the refusals
// Message id to error code, at most one waiting per message. Filled by `modem nw refuse` and
// emptied by take_refusal().
std::map<uint16_t, uint16_t> g_refusals;

// Handlers clear the response before they look for a refusal, so a refused request leaves a zeroed
// response behind and no stale bytes.
template <typename T>
T *zeroed(void *resp) {
  auto *r = static_cast<T *>(resp);
  std::memset(r, 0, sizeof *r);
  return r;
}

// The radio interface and LTE mode a request names, against what serves.
bool serves(const nas_radio_mode_req_msg_v01 &q, const modem_state::Net &n) {
  // A request that names no radio interface fits whatever serves. The LTE mode is compared only
  // when the request names interface 8. With interface 8 in mode 2 serving, {8} and {8, mode 2}
  // fit, while {8, mode 3} and {4} do not.
  if (q.radio_if_valid && q.radio_if != n.cell_mode[0]) return false;
  return !q.lte_op_mode_valid || q.radio_if != 8 || q.lte_op_mode == (uint32_t)n.cell_mode[1];
}

// The six numbers stand in the order of the `cellmode` command: interface, LTE mode, level, value
// and two bytes. The caller holds the record's lock, as both the answer and the indication are
// built here.
void cell_mode(const modem_state::Net &n, nas_cell_mode_msg_v01 &m) {
  m.radio_if_valid = m.lte_op_mode_valid = m.level_valid = m.value_valid = m.extra_valid = 1;
  m.radio_if = (uint8_t)n.cell_mode[0];
  m.lte_op_mode = (uint32_t)n.cell_mode[1];
  m.level = (uint8_t)n.cell_mode[2];
  m.value = (uint16_t)n.cell_mode[3];
  m.extra[0] = (uint8_t)n.cell_mode[4];
  m.extra[1] = (uint8_t)n.cell_mode[5];
}

int32_t get_cell_mode(void *, uint16_t id, const void *req, void *resp) {
  const auto *q = static_cast<const nas_radio_mode_req_msg_v01 *>(req);
  auto *r = zeroed<nas_cell_mode_msg_v01>(resp);
  // A refusal goes before the check of what serves, so it is used up even by a request that would
  // have been rejected anyway.
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  if (!serves(*q, rec().net)) {
    r->resp = {1, 0x1E};  // not what serves
    return 0;
  }
  cell_mode(rec().net, *r);
  return 0;
}

// Takes the first four numbers of a record, so v must hold at least four. The `record` command
// keeps this true by accepting no list of another length.
void head(const std::vector<long> &v, nas_head_v01 &h) {
  for (int i = 0; i < 3; i++) h.b[i] = (uint8_t)v[i];
  h.w = (uint32_t)v[3];
}

// Answers for the same interface and LTE mode as get_cell_mode(), taken from cell_mode, while the
// pairs and the tail come from the separate record 0x128.
int32_t get_mode_record(void *, uint16_t id, const void *req, void *resp) {
  const auto *q = static_cast<const nas_radio_mode_req_msg_v01 *>(req);
  auto *r = zeroed<nas_get_mode_record_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const modem_state::Net &n = rec().net;
  if (!serves(*q, n)) {
    r->resp = {1, 0x1E};
    return 0;
  }
  r->radio_if_valid = r->lte_op_mode_valid = r->pairs_valid = r->tail_valid = 1;
  r->radio_if = (uint8_t)n.cell_mode[0];
  r->lte_op_mode = (uint32_t)n.cell_mode[1];
  r->pairs_len = NAS_MODE_PAIRS_V01;
  // Pair i is made of the numbers 2i and 2i + 1, so the third pair uses 4 and 5, and the tail
  // follows at 6 and 7.
  for (uint32_t i = 0; i < NAS_MODE_PAIRS_V01; i++)
    r->pairs[i] = {(uint8_t)n.rec_128[2 * i], (uint32_t)n.rec_128[2 * i + 1]};
  r->tail[0] = (uint8_t)n.rec_128[6];
  r->tail[1] = (uint8_t)n.rec_128[7];
  return 0;
}

int32_t get_status(void *, uint16_t id, const void *, void *resp) {
  auto *r = zeroed<nas_get_status_102_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const std::vector<long> &v = rec().net.rec_102;
  r->head_valid = r->pairs_valid = 1;
  head(v, r->head);
  r->pairs_len = NAS_STATUS_PAIRS_V01;
  // The head takes the numbers 0 to 3, so the pairs begin at 4: pair 0 is 4 and 5, pair 1 is 6 and
  // 7.
  for (uint32_t i = 0; i < NAS_STATUS_PAIRS_V01; i++) r->pairs[i] = {(uint8_t)v[4 + 2 * i], (uint32_t)v[5 + 2 * i]};
  return 0;
}

int32_t get_record_fd(void *, uint16_t id, const void *, void *resp) {
  auto *r = zeroed<nas_get_record_fd_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  // Six numbers: four for the head and two for the tail.
  const std::vector<long> &v = rec().net.rec_fd;
  r->head_valid = r->tail_valid = 1;
  head(v, r->head);
  r->tail[0] = (uint8_t)v[4];
  r->tail[1] = (uint8_t)v[5];
  return 0;
}

int32_t get_record_100(void *, uint16_t id, const void *, void *resp) {
  auto *r = zeroed<nas_get_record_100_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  r->bytes_valid = 1;
  for (int i = 0; i < 6; i++) r->bytes[i] = (uint8_t)rec().net.rec_100[i];
  return 0;
}

// The setting blocks are kept as they came; 0xFE only counted.
int32_t set_block(void *, uint16_t id, const void *req, void *resp) {
  // One handler for six messages, told apart by the message id. Blocks are stored under that id,
  // so a new one replaces the earlier block of the same message and leaves the others alone.
  const auto *q = static_cast<const nas_set_block_req_msg_v01 *>(req);
  zeroed<nas_result_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  modem_state::Net &n = rec().net;
  if (id == NAS_RESET_FE_REQ_V01) n.block_fe++;
  else n.blocks[id].assign(q->block, q->block + std::min<uint32_t>(q->block_len, NAS_BLOCK_MAX_V01));
  return 0;
}

int32_t get_time_zone(void *, uint16_t id, const void *, void *resp) {
  auto *r = zeroed<nas_get_time_zone_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  if (modem_state::network_registration(rec()) == 0) return 0;  // no network time without a network
  // The flag is marked present but keeps the 0 it was cleared to.
  r->time_zone_valid = r->flag_valid = 1;
  r->time_zone = (int8_t)rec().clock_tz;
  return 0;
}

int32_t get_value16(void *, uint16_t id, const void *, void *resp) {
  auto *r = zeroed<nas_get_value16_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  r->value_valid = 1;
  r->value = (uint16_t)rec().net.value16;
  return 0;
}

int32_t get_timer(void *, uint16_t id, const void *, void *resp) {
  auto *r = zeroed<nas_get_timer_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  // A negative timer means none is set; the answer is then a success without a value. 0 is a real
  // value and is reported.
  if (rec().net.timer >= 0) {
    r->value_valid = 1;
    r->value = (uint32_t)rec().net.timer;
  }
  return 0;
}

int32_t set_timer(void *, uint16_t id, const void *req, void *resp) {
  zeroed<nas_result_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  rec().net.timer = static_cast<const nas_set_timer_req_msg_v01 *>(req)->value;
  return 0;
}

// Signal reporting: each kind's thresholds and delta as sent; a kind the
// request leaves out keeps what it had.
int32_t config_sig(void *, uint16_t id, const void *req, void *resp) {
  const auto *q = static_cast<const nas_config_sig_info_req_msg_v01 *>(req);
  zeroed<nas_result_resp_msg_v01>(resp);
  if (const uint16_t e = modem_nas::take_refusal(id)) return e;
  std::lock_guard<std::recursive_mutex> l(rec().m);
  // A kind that carries thresholds replaces its whole list, cut to the maximum, and a list of
  // length 0 empties it. The delta is handled apart, so either can be changed without the other.
  for (uint32_t k = 0; k < NAS_SIG_KINDS_V01; k++) {
    const nas_sig_kind_config_v01 &c = q->kind[k];
    modem_state::Net::SigReport &s = rec().net.sig_report[k];
    if (c.thresholds_valid)
      s.thresholds.assign(c.thresholds, c.thresholds + std::min<uint32_t>(c.thresholds_len, NAS_SIG_THRESHOLDS_MAX_V01));
    if (c.delta_valid) s.delta = c.delta;
  }
  return 0;
}

// The record is read under its lock and the message sent after the release, as with the other
// indications. It takes the values at the time it runs, so two quick changes may both show the
// later one.
void send_cell_mode_ind() {
  if (!modem_nas::wanted(modem_nas::kCellMode)) return;
  nas_cell_mode_msg_v01 m{};
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    cell_mode(rec().net, m);
  }
  modem_bxp_send_ind(NAS_SERVICE_ID_V01, NAS_CELL_MODE_IND_V01, &m);
}

bool num(const std::string &t, long lo, long hi, long &out) { return modem_control::parse_int(t, lo, hi, out); }

// Decimal or 0x-hex, for message ids and words.
bool word(const std::string &t, long hi, long &out) {
  // The length test keeps a bare "0x" out of this branch; it goes to the decimal parser instead.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    char *end = nullptr;
    const unsigned long v = std::strtoul(t.c_str() + 2, &end, 16);
    // Characters left over after the digits, as in "0x12g", or a value above hi reject the word,
    // and out stays untouched. "0x124" gives 292.
    if (*end || v > (unsigned long)hi) return false;
    out = (long)v;
    return true;
  }
  return num(t, 0, hi, out);
}

// Two lowercase digits per byte, high half first: {0x0A, 0xFF} becomes "0aff".
std::string hex(const std::vector<uint8_t> &b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Formats a JSON array; an empty vector gives "[]".
std::string numbers(const std::vector<long> &v) {
  std::string s;
  for (long x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return "[" + s + "]";
}

}  // namespace

namespace modem_nas {

// handlers() copies these rows behind its own, so a message listed here needs no other
// registration.
const modem_bxp_msg_handler kMoreHandlers[] = {
    {NAS_CONFIG_SIG_INFO_REQ_V01, config_sig, 0},
    {NAS_GET_TIME_ZONE_REQ_V01, get_time_zone, 0},
    {NAS_GET_CELL_MODE_REQ_V01, get_cell_mode, 0},
    {NAS_SET_BLOCK_F8_REQ_V01, set_block, 0},
    {NAS_SET_BLOCK_F9_REQ_V01, set_block, 0},
    {NAS_SET_BLOCK_FB_REQ_V01, set_block, 0},
    {NAS_SET_BLOCK_FC_REQ_V01, set_block, 0},
    {NAS_GET_RECORD_FD_REQ_V01, get_record_fd, 0},
    {NAS_RESET_FE_REQ_V01, set_block, 0},
    {NAS_SET_BLOCK_FF_REQ_V01, set_block, 0},
    {NAS_GET_RECORD_100_REQ_V01, get_record_100, 0},
    {NAS_GET_STATUS_102_REQ_V01, get_status, 0},
    {NAS_GET_VALUE16_REQ_V01, get_value16, 0},
    {NAS_GET_TIMER_REQ_V01, get_timer, 0},
    {NAS_SET_TIMER_REQ_V01, set_timer, 0},
    {NAS_GET_MODE_RECORD_REQ_V01, get_mode_record, 0},
};
// Computed from the table so that it follows when a row is added. It has to stand here, where the
// array's size is known.
const uint32_t kMoreHandlerCount = sizeof kMoreHandlers / sizeof kMoreHandlers[0];

const char kMoreUsage[] =
    "tech <lte|gsm|wcdma> | errrate <0-255> | cellmode <radio_if> <lte mode> <level> <value> <b4> <b5> | value "
    "<word> | timer none|<value> | record <fd|100|102|128> <numbers...> | refuse <msg> <error>";

// Returns the error ordered for this message and forgets it, so it hits one answer and the next is
// normal again. 0 means no refusal, which is why the `refuse` command does not accept 0 as an
// error.
uint16_t take_refusal(uint16_t msg_id) {
  std::lock_guard<std::mutex> g(g_refusal_lock);
  auto it = g_refusals.find(msg_id);
  if (it == g_refusals.end()) return 0;
  const uint16_t e = it->second;
  g_refusals.erase(it);
  return e;
}

// Takes no lock, so the caller must hold the record's. Splits the stored cycle into the halves
// that set_edrx() joined: 0x15 gives low 5 and high 1. Serves the answer and the change indication
// alike.
void edrx_fill(nas_get_edrx_resp_msg_v01 &r, uint32_t lte_mode) {
  const modem_state::Net &n = rec().net;
  r.cycle_low_valid = r.cycle_high_valid = r.ptw_valid = 1;
  r.cycle_low = (uint8_t)(n.edrx_cycle & 0xF);
  r.cycle_high = (uint8_t)((n.edrx_cycle >> 4) & 0xF);
  r.ptw = (uint8_t)n.edrx_ptw;
  r.radio_if_valid = 1;
  r.radio_if = 8;
  r.lte_op_mode_valid = 1;
  r.lte_op_mode = lte_mode;
  r.enable_valid = 1;
  r.enable = n.edrx_enabled ? 1 : 0;
}

// Reads the record when it runs and not when it was queued, so it reports the eDRX values current
// at that time.
void send_edrx_ind() {
  if (!wanted(kEdrx)) return;
  nas_edrx_change_ind_msg_v01 m{};
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    edrx_fill(m, (uint32_t)rec().net.lte_mode);
  }
  modem_bxp_send_ind(NAS_SERVICE_ID_V01, NAS_EDRX_CHANGE_IND_V01, &m);
}

// Takes the commands nw() did not match. Handled is set at the start and cleared only at the very
// end, so a branch can simply return, including the one that reports an error of its own.
std::string more_command(const std::vector<std::string> &a, std::string &error, bool &handled) {
  handled = true;
  Record &st = rec();
  long v[6] = {};
  if (a.size() == 2 && a[0] == "tech" && (a[1] == "lte" || a[1] == "gsm" || a[1] == "wcdma")) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      // The numbers sys_info() and sig_info() choose their blocks by: 1 LTE, 2 GSM, 3 WCDMA.
      st.net.tech = a[1] == "lte" ? 1 : a[1] == "gsm" ? 2 : 3;
    }
    modem_internal::defer(send_sys_info);
    return "";
  }
  if (a.size() == 2 && a[0] == "errrate" && num(a[1], 0, 255, v[0])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      st.net.gsm_err_rate = (int)v[0];
    }
    modem_internal::defer(send_err_rate);
    return "";
  }
  if (a.size() == 7 && a[0] == "cellmode" && num(a[1], 0, 255, v[0]) && num(a[2], 0, 255, v[1]) &&
      num(a[3], 0, 255, v[2]) && num(a[4], 0, 65535, v[3]) && num(a[5], 0, 255, v[4]) && num(a[6], 0, 255, v[5])) {
    {
      std::lock_guard<std::recursive_mutex> l(st.m);
      for (int i = 0; i < 6; i++) st.net.cell_mode[i] = (int)v[i];
    }
    modem_internal::defer(send_cell_mode_ind);
    return "";
  }
  if (a.size() == 2 && a[0] == "value" && word(a[1], 0xFFFFFFFFL, v[0])) {
    const uint32_t value = (uint32_t)v[0];
    // The value is copied into the closure because it is not kept in the record and this function
    // may have returned when the closure runs. Whether anyone listens is tested at that later
    // time.
    modem_internal::defer([value] {
      if (!wanted(kValue)) return;
      nas_value_ind_msg_v01 m{value};
      modem_bxp_send_ind(NAS_SERVICE_ID_V01, NAS_VALUE_IND_V01, &m);
    });
    return "";
  }
  if (a.size() == 2 && a[0] == "timer" && (a[1] == "none" || word(a[1], 0xFFFFFFFFL, v[0]))) {
    std::lock_guard<std::recursive_mutex> l(st.m);
    // -1 stands for no timer, so `timer 0` and `timer none` give different answers to the timer
    // query.
    st.net.timer = a[1] == "none" ? -1 : v[0];
    return "";
  }
  if (a.size() >= 2 && a[0] == "record") {
    std::lock_guard<std::recursive_mutex> l(st.m);
    // Null for a name that is no record; the command then ends in the usage text below.
    std::vector<long> *r = a[1] == "fd" ? &st.net.rec_fd : a[1] == "100" ? &st.net.rec_100
                           : a[1] == "102" ? &st.net.rec_102 : a[1] == "128" ? &st.net.rec_128 : nullptr;
    // The new list must be exactly as long as the old one, since the handlers read these records
    // at fixed positions without checking the size.
    if (r && a.size() - 2 == r->size()) {
      // Collected apart and swapped in only when complete: a bad word ends the loop early, the
      // lengths then differ and the record keeps its old numbers.
      std::vector<long> got;
      for (size_t i = 2; i < a.size(); i++) {
        long x = 0;
        if (!word(a[i], 0xFFFFFFFFL, x)) break;
        got.push_back(x);
      }
      if (got.size() == r->size()) {
        *r = got;
        return "";
      }
    }
    // Handled is still true here, so nw() shows this usage and not the general one.
    error = "usage: modem nw record fd <6 numbers> | 100 <6> | 102 <12> | 128 <8>";
    return "";
  }
  if (a.size() == 3 && a[0] == "refuse" && word(a[1], 0xFFFF, v[0]) && word(a[2], 0xFFFF, v[1]) && v[1] != 0) {
    std::lock_guard<std::mutex> g(g_refusal_lock);
    // A second order for the same message replaces the first instead of queueing behind it.
    g_refusals[(uint16_t)v[0]] = (uint16_t)v[1];
    return "";
  }
  handled = false;
  return "";
}

// Continues the listing of nw(), so it returns members without enclosing braces and without a
// leading comma. nw() calls it with the record's lock already held, which works because that mutex
// is recursive.
std::string more_list() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  const modem_state::Net &n = rec().net;
  std::string blocks;
  // The keys are the message ids in decimal, so block 0xF8 appears as "248", with its bytes as a
  // hex string.
  for (const auto &b : n.blocks)
    blocks += std::string(blocks.empty() ? "" : ",") + "\"" + std::to_string(b.first) + "\":\"" + hex(b.second) + "\"";
  std::string sig;
  // One object per kind, in index order, so a kind is known by its place in the array even when
  // nothing was configured for it.
  for (size_t k = 0; k < n.sig_report.size(); k++) {
    std::vector<long> t(n.sig_report[k].thresholds.begin(), n.sig_report[k].thresholds.end());
    sig += std::string(k ? "," : "") + "{\"thresholds\":" + numbers(t) +
           ",\"delta\":" + std::to_string(n.sig_report[k].delta) + "}";
  }
  auto u64 = [](uint64_t x) { return std::to_string(x); };
  std::string bands_a, bands_b, record;
  for (int i = 0; i < 4; i++) {
    bands_a += (i ? "," : "") + u64(n.band_a[i]);
    bands_b += (i ? "," : "") + u64(n.band_b[i]);
  }
  for (uint32_t w : n.sel_record) record += (record.empty() ? "" : ",") + std::to_string(w);
  return "\"tech\":" + std::to_string(n.tech) + ",\"blocks\":{" + blocks + "},\"fe\":" + std::to_string(n.block_fe) +
         ",\"timer\":" + std::to_string(n.timer) + ",\"sig_report\":[" + sig + "],\"scan_request\":{\"type\":" +
         std::to_string(n.scan_type) + ",\"tech\":" + std::to_string(n.scan_tech) +
         ",\"modes\":" + std::to_string(n.scan_modes) + ",\"bands\":" + u64(n.scan_bands) +
         "},\"sel\":{\"word\":" + u64(n.pref_word) + ",\"mask_a\":" + u64(n.mask_a) + ",\"mask_b\":" + u64(n.mask_b) +
         ",\"record\":[" + record + "],\"a\":[" + std::to_string(n.field_a) + "," +
         std::to_string(n.field_a_companion) + "],\"b\":" + std::to_string(n.field_b) + ",\"band_a\":[" + bands_a +
         "],\"band_b\":[" + bands_b + "],\"feature\":[" + std::to_string(n.feature_on) + "," +
         std::to_string(n.feature_p1) + "," + std::to_string(n.feature_p2) + "]}";
}

}  // namespace modem_nas
