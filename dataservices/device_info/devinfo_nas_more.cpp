// The network-access client's further reads, settings and requests: the
// time zone, the cell-location words, the timer value, the selection
// preferences, the serving-cell mode record, the status records and
// setting blocks, signal reporting and the neighbour-cell lists; and the
// indications beside system and signal information (the error rate,
// eDRX changes, the serving-cell mode record, the network-access value).
//
// Each read and setting is one request to the modem, on the caller's
// thread; the indications run on the messaging client's thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "devinfo_internal.h"
#include "nas_service_v01.h"

namespace {

using devinfo::nas_send;

// A heap answer for the large responses (cell location, scans).
template <typename T>
struct Heap {
  T *p = static_cast<T *>(std::calloc(1, sizeof(T)));
  ~Heap() { std::free(p); }
  Heap() = default;
  Heap(const Heap &) = delete;
  Heap &operator=(const Heap &) = delete;
};

void words(plix_Device_Info_Record &r, uint16_t item, std::initializer_list<uint32_t> w) {
  std::memset(&r, 0, sizeof r);
  r.id = (uint8_t)item;
  r.type = DEVINFO_TYPE_WORDS;
  for (uint32_t v : w) r.value.words.w[r.value.words.count++] = v;
}

// A 64-bit value as two words, high first.
void put64(plix_Device_Info_Record &r, uint64_t v) {
  uint32_t &n = r.value.words.count;
  r.value.words.w[n++] = (uint32_t)(v >> 32);
  r.value.words.w[n++] = (uint32_t)v;
}

// The combination code of preference fields A and B.
int code_of(uint8_t a, uint8_t b) {
  if (a == 1 && b == 2) return 0;
  if (a == 2 && b == 1) return 1;
  if (a == 2 && b == 2) return 2;
  if (a == 1 && b == 1) return 3;
  return -1;
}

// The selector of requests 12 and 33 as the modem's radio interface and
// LTE mode; false for another selector.
bool selector(uint8_t sel, nas_radio_mode_req_msg_v01 &q) {
  q = {};
  q.radio_if_valid = 1;
  switch (sel) {
    case 1: q.radio_if = 8; q.lte_op_mode_valid = 1; q.lte_op_mode = 3; return true;
    case 2: q.radio_if = 8; q.lte_op_mode_valid = 1; q.lte_op_mode = 2; return true;
    case 3: q.radio_if = 4; return true;
    default: return false;
  }
}

// The mode byte of a record from the reported interface and LTE mode.
uint8_t mode_byte(uint8_t if_valid, uint8_t radio_if, uint8_t mode_valid, uint32_t mode) {
  if (!if_valid) return 0;
  if (radio_if == 4) return 3;
  if (radio_if == 8 && mode_valid) return mode == 3 ? 1 : mode == 2 ? 2 : 0;
  return 0;
}

int send_block(uint32_t msg, const void *in, uint32_t n) {
  if (!in) return DEVINFO_BAD_ARG;
  nas_set_block_req_msg_v01 q{};
  q.block_len = n;
  std::memcpy(q.block, in, n);
  nas_result_resp_msg_v01 r{};
  return nas_send(msg, &q, sizeof q, &r, sizeof r, "setting block") == 0 ? DEVINFO_OK : DEVINFO_FAILED;
}

// A request of requests 12 and 33 for the selector; an unknown selector is
// not sent.
int send_for(uint8_t sel, uint32_t msg, void *resp, uint32_t len, const char *what) {
  nas_radio_mode_req_msg_v01 q;
  if (!selector(sel, q)) {
    DEVINFO_LOG(DEVINFO_ERR, "nas: selector %u unknown", sel);
    return DEVINFO_FAILED;
  }
  return nas_send(msg, &q, sizeof q, resp, len, what) == 0 ? DEVINFO_OK : DEVINFO_FAILED;
}

int cell_mode(uint8_t sel, devinfo_cell_mode *out) {
  nas_cell_mode_msg_v01 r{};
  if (send_for(sel, NAS_GET_CELL_MODE_REQ_V01, &r, sizeof r, "serving-cell mode") != 0) return DEVINFO_FAILED;
  *out = {};
  out->mode = mode_byte(r.radio_if_valid, r.radio_if, r.lte_op_mode_valid, r.lte_op_mode);
  out->level = r.level;
  out->value = r.value;
  std::memcpy(out->extra, r.extra, 2);
  return DEVINFO_OK;
}

int status_record(devinfo_nas_status *out) {
  nas_get_status_102_resp_msg_v01 r{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_STATUS_102_REQ_V01, &q, sizeof q, &r, sizeof r, "status record") != 0) return DEVINFO_FAILED;
  *out = {};
  std::memcpy(out->b, r.head.b, 3);
  out->w = r.head.w;
  for (uint32_t i = 0; i < r.pairs_len && i < 4; i++) out->pairs[i] = {r.pairs[i].b, {}, r.pairs[i].w};
  return DEVINFO_OK;
}

int record_fd(devinfo_nas_record10 *out) {
  nas_get_record_fd_resp_msg_v01 r{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_RECORD_FD_REQ_V01, &q, sizeof q, &r, sizeof r, "record 0xFD") != 0) return DEVINFO_FAILED;
  *out = {};
  std::memcpy(out->b, r.head.b, 3);
  std::memcpy(out->w, &r.head.w, 4);
  std::memcpy(out->tail, r.tail, 2);
  return DEVINFO_OK;
}

int record_100(uint8_t *out) {
  nas_get_record_100_resp_msg_v01 r{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_RECORD_100_REQ_V01, &q, sizeof q, &r, sizeof r, "record 0x100") != 0) return DEVINFO_FAILED;
  std::memcpy(out, r.bytes, DEVINFO_NAS_RECORD31_BYTES);
  return DEVINFO_OK;
}

int mode_record(uint8_t sel, devinfo_nas_mode_record *out) {
  nas_get_mode_record_resp_msg_v01 r{};
  if (send_for(sel, NAS_GET_MODE_RECORD_REQ_V01, &r, sizeof r, "mode record") != 0) return DEVINFO_FAILED;
  *out = {};
  out->mode = mode_byte(r.radio_if_valid, r.radio_if, r.lte_op_mode_valid, r.lte_op_mode);
  for (uint32_t i = 0; i < r.pairs_len && i < 3; i++) out->pairs[i] = {r.pairs[i].b, {}, r.pairs[i].w};
  std::memcpy(out->tail, r.tail, 2);
  return DEVINFO_OK;
}

// Request 35: every entry of kinds 1 to 4 fills its kind's threshold list
// (form 2) or delta (form 1); the request goes once for all of them.
int sig_report(const devinfo_sig_report_in *in) {
  if (!in || (in->count && !in->entries)) return DEVINFO_BAD_ARG;
  if (in->count > DEVINFO_SIG_ENTRIES_MAX) return DEVINFO_BAD_ARG;
  nas_config_sig_info_req_msg_v01 q{};
  for (uint32_t i = 0; i < in->count; i++) {
    const devinfo_sig_report_entry &e = in->entries[i];
    if (e.kind < 1 || e.kind > NAS_SIG_KINDS_V01) continue;
    nas_sig_kind_config_v01 &k = q.kind[e.kind - 1];
    if (e.form == 2) {
      if (e.value > DEVINFO_SIG_THRESHOLDS_MAX) return DEVINFO_BAD_ARG;
      k.thresholds_valid = 1;
      k.thresholds_len = e.value;
      std::memcpy(k.thresholds, e.thresholds, e.value * sizeof e.thresholds[0]);
    } else if (e.form == 1) {
      k.delta_valid = 1;
      k.delta = (uint16_t)e.value;
    } else {
      return DEVINFO_BAD_ARG;
    }
  }
  nas_result_resp_msg_v01 r{};
  return nas_send(NAS_CONFIG_SIG_INFO_REQ_V01, &q, sizeof q, &r, sizeof r, "signal reporting") == 0 ? DEVINFO_OK
                                                                                                      : DEVINFO_FAILED;
}

// One neighbour list: the channel, and up to eight cells with their values.
template <typename Cell, typename Id, typename Value>
void list_of(devinfo_cell_lists &o, uint16_t channel, const Cell *cells, uint32_t n, Id id, Value value) {
  if (o.count >= DEVINFO_CELL_LISTS_MAX) return;
  devinfo_cell_list &l = o.list[o.count++];
  l.channel = channel;
  for (uint32_t i = 0; i < n && l.count < DEVINFO_CELL_LIST_CELLS; i++, l.count++) {
    l.cell[l.count] = (uint16_t)id(cells[i]);
    l.value[l.count] = (uint16_t)value(cells[i]);
  }
}

// Request 36: while LTE serves, the first present LTE block (intra-
// frequency, inter-frequency, GSM, WCDMA neighbours); for technology 8
// while WCDMA serves, its block unless its state is 3 or 4.
int cell_lists(uint8_t tech, devinfo_cell_lists *out) {
  Heap<nas_get_cell_location_info_resp_msg_v01> r;
  if (!r.p) return DEVINFO_NO_MEMORY;
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_CELL_LOCATION_INFO_REQ_V01, &q, sizeof q, r.p, sizeof *r.p, "cell location") != 0)
    return DEVINFO_FAILED;
  const nas_get_cell_location_info_resp_msg_v01 &c = *r.p;
  std::memset(out, 0, sizeof *out);
  auto pci = [](const nas_lte_cell_v01 &x) { return x.pci; };
  auto rsrp = [](const nas_lte_cell_v01 &x) { return x.rsrp; };
  const uint8_t now = devinfo::nas_tech();
  if (now == 1) {
    if (c.lte_intra_valid) {
      list_of(*out, c.lte_intra.earfcn, c.lte_intra.cells, c.lte_intra.cells_len, pci, rsrp);
    } else if (c.lte_inter_valid) {
      for (uint32_t i = 0; i < c.lte_inter.freqs_len && i < NAS_LTE_FREQS_MAX_V01; i++) {
        const nas_lte_freq_v01 &f = c.lte_inter.freqs[i];
        list_of(*out, f.earfcn, f.cells, f.cells_len, pci, rsrp);
      }
    } else if (c.lte_gsm_valid) {
      for (uint32_t i = 0; i < c.lte_gsm.freqs_len && i < NAS_LTE_IRAT_FREQS_MAX_V01; i++) {
        const nas_lte_gsm_freq_v01 &f = c.lte_gsm.freqs[i];
        list_of(*out, f.cells_len ? f.cells[0].arfcn : 0, f.cells, f.cells_len,
                [](const nas_lte_gsm_cell_v01 &x) { return x.bsic; }, [](const nas_lte_gsm_cell_v01 &x) { return x.rssi; });
      }
    } else if (c.lte_wcdma_valid) {
      for (uint32_t i = 0; i < c.lte_wcdma.freqs_len && i < NAS_LTE_IRAT_FREQS_MAX_V01; i++) {
        const nas_lte_wcdma_freq_v01 &f = c.lte_wcdma.freqs[i];
        list_of(*out, f.uarfcn, f.cells, f.cells_len, [](const nas_lte_wcdma_cell_v01 &x) { return x.psc; },
                [](const nas_lte_wcdma_cell_v01 &x) { return x.rscp; });
      }
    } else {
      DEVINFO_LOG(DEVINFO_ERR, "nas: no LTE neighbour block");
      return DEVINFO_FAILED;
    }
    return DEVINFO_OK;
  }
  if (tech == 8 && now == 3 && c.umts_info_valid && !(c.wcdma_state_valid && (c.wcdma_state == 3 || c.wcdma_state == 4))) {
    const nas_umts_cell_info_v01 &u = c.umts_info;
    list_of(*out, u.uarfcn, u.umts, u.umts_len < NAS_UMTS_NEIGHBOURS_MAX_V01 ? u.umts_len : NAS_UMTS_NEIGHBOURS_MAX_V01,
            [](const nas_umts_cell_v01 &x) { return x.psc; }, [](const nas_umts_cell_v01 &x) { return x.rscp; });
    return DEVINFO_OK;
  }
  DEVINFO_LOG(DEVINFO_ERR, "nas: no neighbour cells for technology %u (serving %u)", tech, now);
  return DEVINFO_FAILED;
}

template <typename T>
T *rec(void *p) {
  return static_cast<T *>(p);
}

// ---- indications --------------------------------------------------------------

// 0x53: while GSM serves, item 36 as text of the rate divided by 100.
void on_err_rate(const nas_err_rate_ind_msg_v01 &m) {
  if (devinfo::nas_tech() != 2 || !m.gsm_bit_err_rate_valid) return;
  plix_Device_Info_Record r;
  char text[16];
  std::snprintf(text, sizeof text, "%hd", (short)(m.gsm_bit_err_rate / 100));
  devinfo::set_ind_text(r, DEVINFO_SIGNAL_QUALITY, text);
  devinfo::deliver_item(r);
}

// 0xBF: item 61, the four bytes request 11 reads.
void on_edrx(const nas_edrx_change_ind_msg_v01 &m) {
  if (!m.enable_valid) {
    DEVINFO_LOG(DEVINFO_ERR, "nas: eDRX indication without its enable state");
    return;
  }
  uint8_t b[4] = {m.enable, 0, 0xFF, 0xFF};
  if (m.radio_if_valid && m.radio_if == 8 && m.lte_op_mode_valid) b[1] = m.lte_op_mode == 3 ? 5 : 4;
  if (m.enable && m.cycle_low_valid) b[2] = m.cycle_low;
  if (m.enable && m.ptw_valid) b[3] = m.ptw;
  plix_Device_Info_Record r{};
  r.id = DEVINFO_EDRX;
  r.type = DEVINFO_TYPE_REC4;
  r.value.addr = reinterpret_cast<uintptr_t>(b);
  devinfo::deliver_item_apps(r);
}

// 0xF5: item 67, laid out as request 12's answer; on LTE mode 3 the value
// is mapped (2 gives 0, 1 gives 1, another 2).
void on_cell_mode(const nas_cell_mode_msg_v01 &m) {
  devinfo_cell_mode c{};
  c.mode = mode_byte(m.radio_if_valid, m.radio_if, m.lte_op_mode_valid, m.lte_op_mode);
  c.level = m.level;
  c.value = m.value;
  if (c.mode == 1) c.value = m.value == 2 ? 0 : m.value == 1 ? 1 : 2;
  std::memcpy(c.extra, m.extra, 2);
  plix_Device_Info_Record r{};
  r.id = DEVINFO_CELL_MODE;
  r.type = DEVINFO_TYPE_REC6;
  r.value.addr = reinterpret_cast<uintptr_t>(&c);
  devinfo::deliver_item_apps(r);
}

// 0x124: item 72, the word as an integer.
void on_value(const nas_value_ind_msg_v01 &m) {
  plix_Device_Info_Record r;
  devinfo::set_int(r, DEVINFO_NAS_VALUE, (int64_t)m.value);
  devinfo::deliver_item_apps(r);
}

template <typename Msg, typename Handle>
void decoded(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, Handle handle) {
  Msg m{};
  if (bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m) != BXP_NO_ERR)
    DEVINFO_LOG(DEVINFO_ERR, "nas: indication 0x%x does not decode", (unsigned)msg_id);
  else
    handle(m);
}

}  // namespace

namespace devinfo {

void deliver_item(const plix_Device_Info_Record &rec) {
  const int bit = mask_bit(rec.id);
  if (bit >= 0) device_info_notify_all(rec, 1ull << bit);
}

void deliver_item_apps(const plix_Device_Info_Record &rec) {
  const int bit = mask_bit(rec.id);
  if (bit < 0) return;
  const uint64_t mask = 1ull << bit;
  if (device_info_app_registered(mask)) device_info_notify_apps(rec, mask, 0);
}

bool nas_more_indication(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len) {
  switch (msg_id) {
    case NAS_ERR_RATE_IND_V01: decoded<nas_err_rate_ind_msg_v01>(h, msg_id, buf, len, on_err_rate); return true;
    case NAS_EDRX_CHANGE_IND_V01:
      if (device_info_app_registered(1ull << mask_bit(DEVINFO_EDRX)))
        decoded<nas_edrx_change_ind_msg_v01>(h, msg_id, buf, len, on_edrx);
      return true;
    case NAS_CELL_MODE_IND_V01:
      if (device_info_app_registered(1ull << mask_bit(DEVINFO_CELL_MODE)))
        decoded<nas_cell_mode_msg_v01>(h, msg_id, buf, len, on_cell_mode);
      return true;
    case NAS_VALUE_IND_V01:
      if (device_info_app_registered(1ull << mask_bit(DEVINFO_NAS_VALUE)))
        decoded<nas_value_ind_msg_v01>(h, msg_id, buf, len, on_value);
      return true;
    default: return false;
  }
}

int nas_time_zone(int64_t &out) {
  nas_get_time_zone_resp_msg_v01 r{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_TIME_ZONE_REQ_V01, &q, sizeof q, &r, sizeof r, "time zone") != 0 || !r.time_zone_valid)
    return -1;
  out = (int64_t)r.time_zone * 15;  // the flag byte is not part of the item
  return 0;
}

int nas_cell_word(uint16_t item, int64_t &out) {
  Heap<nas_get_cell_location_info_resp_msg_v01> r;
  if (!r.p) return -1;
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_CELL_LOCATION_INFO_REQ_V01, &q, sizeof q, r.p, sizeof *r.p, "cell location") != 0) return -1;
  const nas_get_cell_location_info_resp_msg_v01 &c = *r.p;
  const bool pci = item == DEVINFO_SERVING_PCI;
  switch (item) {
    case DEVINFO_RCCS:
      if (!c.rccs_valid) return -1;
      out = c.rccs;
      return 0;
    case DEVINFO_EMMS:
      if (!c.emms_valid) return -1;
      out = c.emms;
      return 0;
    default:  // the serving cell of the current technology
      switch (nas_tech()) {
        case 1:
          if (!c.lte_intra_valid) return -1;
          out = pci ? c.lte_intra.serving_cell_id : c.lte_intra.earfcn;
          return 0;
        case 2:
          if (!c.geran_info_valid) return -1;
          out = pci ? c.geran_info.bsic : c.geran_info.arfcn;
          return 0;
        case 3:
          if (!c.umts_info_valid) return -1;
          out = pci ? c.umts_info.psc : c.umts_info.uarfcn;
          return 0;
        default: return -1;
      }
  }
}

int nas_timer(int64_t &out) {
  if (!nas_handle()) return DEVINFO_FAILED;
  nas_get_timer_resp_msg_v01 r{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_TIMER_REQ_V01, &q, sizeof q, &r, sizeof r, "timer value") != 0 || r.resp.error != 0)
    return DEVINFO_FAILED;
  out = r.value_valid ? r.value : 5000;
  return DEVINFO_OK;
}

int nas_timer_set(uint32_t value) {
  nas_set_timer_req_msg_v01 q{value};
  nas_result_resp_msg_v01 r{};
  return nas_send(NAS_SET_TIMER_REQ_V01, &q, sizeof q, &r, sizeof r, "timer setting") == 0 ? DEVINFO_OK
                                                                                        : DEVINFO_FAILED;
}

int nas_value16(int64_t &out) {
  nas_get_value16_resp_msg_v01 r{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_VALUE16_REQ_V01, &q, sizeof q, &r, sizeof r, "16-bit value") != 0 || !r.value_valid) return -1;
  out = r.value;
  return 0;
}

// The selection preferences (0x34): a field absent from the answer fails
// the read.
int nas_sel_get(uint16_t item, plix_Device_Info_Record *out) {
  nas_sys_sel_pref_msg_v01 m{};
  nas_empty_req_msg_v01 q{};
  if (nas_send(NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, &q, sizeof q, &m, sizeof m, "selection preference") != 0)
    return DEVINFO_FAILED;
  plix_Device_Info_Record &r = *out;
  switch (item) {
    case DEVINFO_SEL_PREF_WORD:
      if (!m.pref_word_valid) return DEVINFO_FAILED;
      words(r, item, {(uint32_t)m.pref_word});
      return DEVINFO_OK;
    case DEVINFO_SEL_MASK_A:
    case DEVINFO_SEL_MASK_B: {
      const bool a = item == DEVINFO_SEL_MASK_A;
      if (!(a ? m.mask_a_valid : m.mask_b_valid)) return DEVINFO_FAILED;
      words(r, item, {});
      put64(r, a ? m.mask_a : m.mask_b);
      return DEVINFO_OK;
    }
    case DEVINFO_SEL_PREF_VALUE:
      if (!m.mode_pref_valid) return DEVINFO_FAILED;
      words(r, item, {m.mode_pref});
      return DEVINFO_OK;
    case DEVINFO_SEL_RECORD:
      if (!m.sel_record_valid) return DEVINFO_FAILED;
      words(r, item, {});
      for (uint32_t i = 0; i < m.sel_record_len && i < NAS_SEL_RECORD_MAX_V01; i++)
        r.value.words.w[r.value.words.count++] = m.sel_record[i];
      return DEVINFO_OK;
    case DEVINFO_SEL_CODE: {
      const int code = m.field_a_valid && m.field_b_valid ? code_of(m.field_a.value, m.field_b) : -1;
      if (code < 0) return DEVINFO_FAILED;
      set_int(r, item, code);
      return DEVINFO_OK;
    }
    case DEVINFO_BAND_MASK_A:
    case DEVINFO_BAND_MASK_B: {
      const bool a = item == DEVINFO_BAND_MASK_A;
      if (!(a ? m.band_a_valid : m.band_b_valid)) return DEVINFO_FAILED;
      words(r, item, {});
      for (uint64_t v : (a ? m.band_a : m.band_b).bits) put64(r, v);
      return DEVINFO_OK;
    }
    default: return DEVINFO_BAD_ARG;
  }
}

// A setting (0x33) carries only the fields of its item; the modem's error
// 0x19 gives -8, 0x77 -24.
int nas_sel_set(uint16_t item, uint32_t len, const uint32_t *w) {
  nas_set_sys_sel_pref_req_msg_v01 q{};
  auto mask = [&](uint64_t &to) {
    if (len == 1) to = w[0];
    else if (len == 2) to = (uint64_t)w[0] << 32 | w[1];
    else return false;
    return true;
  };
  switch (item) {
    case DEVINFO_SEL_PREF_WORD:
      if (len < 1) return DEVINFO_BAD_ARG;
      q.pref_word_valid = 1;
      q.pref_word = (uint64_t)(int64_t)(int32_t)w[0];
      break;
    case DEVINFO_SEL_MASK_A:
      if (!mask(q.mask_a)) return DEVINFO_BAD_ARG;
      q.mask_a_valid = 1;
      break;
    case DEVINFO_SEL_MASK_B:
      if (!mask(q.mask_b)) return DEVINFO_BAD_ARG;
      q.mask_b_valid = 1;
      break;
    case DEVINFO_SEL_PREF_VALUE:
      if (len < 1) return DEVINFO_BAD_ARG;
      q.mode_pref_valid = 1;
      q.mode_pref = (uint16_t)w[0];
      break;
    case DEVINFO_SEL_RECORD:
      if (len < 1 || len > NAS_SEL_RECORD_MAX_V01) return DEVINFO_BAD_ARG;
      q.sel_record_valid = 1;
      q.sel_record_len = len;
      std::memcpy(q.sel_record, w, len * sizeof *w);
      break;
    case DEVINFO_SEL_FIELD_A4:
    case DEVINFO_SEL_FIELD_A3:
      q.field_a_valid = 1;
      q.field_a = {(uint8_t)(item == DEVINFO_SEL_FIELD_A4 ? 4 : 3), 0};
      break;
    case DEVINFO_SEL_FEATURE:
      if (len == 1 && w[0] == 0) {
        q.feature_valid = 1;
      } else if (len == 3 && w[0] == 1) {
        q.feature_valid = 1;
        q.feature = {1, (uint16_t)w[1], (uint16_t)w[2]};
      } else {
        return DEVINFO_BAD_ARG;
      }
      break;
    case DEVINFO_SEL_CODE: {
      static const uint8_t kFields[3][2] = {{1, 2}, {2, 1}, {2, 2}};
      if (len < 1 || w[0] > 2) return DEVINFO_BAD_ARG;
      q.field_a_valid = q.field_b_valid = 1;
      q.field_a = {kFields[w[0]][0], 0};
      q.field_b = kFields[w[0]][1];
      break;
    }
    case DEVINFO_BAND_MASK_A:
    case DEVINFO_BAND_MASK_B: {
      if (len != 8) return DEVINFO_BAD_ARG;
      nas_band256_v01 &b = item == DEVINFO_BAND_MASK_A ? q.band_a : q.band_b;
      (item == DEVINFO_BAND_MASK_A ? q.band_a_valid : q.band_b_valid) = 1;
      for (int i = 0; i < 4; i++) b.bits[i] = (uint64_t)w[2 * i] << 32 | w[2 * i + 1];
      break;
    }
    default: return DEVINFO_BAD_ARG;
  }
  nas_result_resp_msg_v01 r{};
  uint16_t error = 0;
  if (nas_send(NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, &q, sizeof q, &r, sizeof r, "selection setting",
               kTimeoutMs, &error) == 0)
    return DEVINFO_OK;
  return error == 0x19 ? DEVINFO_UNSUPPORTED : error == 0x77 ? -24 : DEVINFO_FAILED;
}

int nas_request(uint16_t req, void *in, void *out) {
  if (!nas_handle()) return DEVINFO_BAD_ARG;
  // Requests 24, 25, 27, 28, 31 and 32 passed the operating-mode guard in
  // run_request.
  switch (req) {
    case 12:
      if (!in || !out) return DEVINFO_BAD_ARG;
      return cell_mode(*rec<uint8_t>(in), rec<devinfo_cell_mode>(out));
    case 23:
      if (!out) return DEVINFO_BAD_ARG;
      return status_record(rec<devinfo_nas_status>(out));
    case 24: return send_block(NAS_SET_BLOCK_FB_REQ_V01, in, DEVINFO_NAS_BLOCK24_BYTES);
    case 25: {
      nas_empty_req_msg_v01 q{};
      nas_result_resp_msg_v01 r{};
      return nas_send(NAS_RESET_FE_REQ_V01, &q, sizeof q, &r, sizeof r, "setting 0xFE") == 0 ? DEVINFO_OK
                                                                                            : DEVINFO_FAILED;
    }
    case 26: return send_block(NAS_SET_BLOCK_F8_REQ_V01, in, DEVINFO_NAS_BLOCK26_BYTES);
    case 27:
      if (!out) return DEVINFO_BAD_ARG;
      return record_fd(rec<devinfo_nas_record10>(out));
    case 28: return send_block(NAS_SET_BLOCK_FC_REQ_V01, in, DEVINFO_NAS_BLOCK28_BYTES);
    case 30: return send_block(NAS_SET_BLOCK_F9_REQ_V01, in, DEVINFO_NAS_BLOCK30_BYTES);
    case 31:
      if (!out) return DEVINFO_BAD_ARG;
      return record_100(rec<uint8_t>(out));
    case 32: return send_block(NAS_SET_BLOCK_FF_REQ_V01, in, DEVINFO_NAS_BLOCK32_BYTES);
    case 33:
      if (!in || !out) return DEVINFO_BAD_ARG;
      return mode_record(*rec<uint8_t>(in), rec<devinfo_nas_mode_record>(out));
    case 35: return sig_report(rec<devinfo_sig_report_in>(in));
    case 36:
      if (!in || !out) return DEVINFO_BAD_ARG;
      return cell_lists(*rec<uint8_t>(in), rec<devinfo_cell_lists>(out));
    default: return DEVINFO_UNSUPPORTED;
  }
}

}  // namespace devinfo

// The records' layouts are the modules' too.
static_assert(sizeof(devinfo_cell_mode) == 6 && sizeof(devinfo_nas_status) == 40 &&
                  sizeof(devinfo_nas_record10) == 10 && sizeof(devinfo_sig_report_entry) == 72 &&
                  sizeof(devinfo_cell_list) == 36 && sizeof(devinfo_scan_summary) == 52,
              "record sizes");
