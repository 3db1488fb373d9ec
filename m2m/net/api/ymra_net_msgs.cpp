// Queries and settings of the network service (what each request carries
// and how each answer becomes its event record) and the two indications.
#include <cstring>

#include "nas_service_v01.h"
#include "net_internal.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint8_t kNoRat = 0xFF;
constexpr uint8_t kRadioLte = 8;

uint8_t result_of(const bxp_response_type_v01 &r) { return r.result == 0 ? 0 : 1; }

// ---- signal, error rate ------------------------------------------------------------

// The signal-information answer (event 1) into the handle's record; the
// detail block of the previous answer is replaced.
void ymra_net_async_get_signal_info_resp(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_SIGNAL_INFO *>(rec);
  const auto *m = static_cast<const nas_get_sig_info_resp_msg_v01 *>(resp);
  if (r->detail) ymra_os_free(r->detail);
  r->detail = nullptr;
  r->detail_size = 0;
  r->result = result_of(m->resp);
  if (r->result != 0) return;
  if (m->gsm_sig_info_valid) {
    r->rat = 0;
    r->rssi = m->gsm_sig_info;
  } else if (m->wcdma_sig_info_valid) {
    r->rat = 2;
    r->rssi = m->wcdma_sig_info.rssi;
    if (auto *d = static_cast<uint8_t *>(ymra_os_calloc(2))) {
      std::memcpy(d, &m->wcdma_sig_info.ecio, 2);
      r->detail = d;
      r->detail_size = 2;
    } else {
      TRACE_ERR("Failure allocating sigInfo for UTRAN");
    }
  } else if (m->lte_sig_info_valid) {
    r->rat = 9;
    r->rssi = m->lte_sig_info.rssi;
    if (auto *d = static_cast<uint8_t *>(ymra_os_calloc(6))) {
      d[0] = m->lte_sig_info.rsrq;
      std::memcpy(d + 2, &m->lte_sig_info.rsrp, 2);
      std::memcpy(d + 4, &m->lte_sig_info.snr, 2);
      r->detail = d;
      r->detail_size = 6;
    } else {
      TRACE_ERR("Failure allocating sigInfo for EUTRAN");
    }
  } else {
    r->rat = kNoRat;
    r->rssi = 0;
  }
}

void fill_ber(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_BER *>(rec);
  const auto *m = static_cast<const nas_get_err_rate_resp_msg_v01 *>(resp);
  r->rat = kNoRat;
  r->value = 0xFFFF;
  r->result = result_of(m->resp);
  if (r->result != 0) {
    TRACE_ERR("BER not available, returning BER -1");
    return;
  }
  if (m->gsm_bit_err_rate_valid) {
    r->rat = 0;
    r->value = m->gsm_bit_err_rate;
  } else if (m->wcdma_block_err_rate_valid) {
    r->rat = 2;
    r->value = m->wcdma_block_err_rate;
  }
}

// ---- system information -------------------------------------------------------------

uint16_t digits(const char d[3]) {
  uint16_t v = 0;
  for (int i = 0; i < 3; i++) {
    if ((uint8_t)d[i] == 0xFF) continue;
    if (d[i] < '0' || d[i] > '9') continue;
    v = (uint16_t)(v * 10 + (d[i] - '0'));
  }
  return v;
}

uint8_t lte_rat_query(const nas_sys_info_msg_v01 &m) {
  if (!m.lte_op_mode_valid) return 9;
  return m.lte_op_mode == 1 ? 7 : m.lte_op_mode == 2 ? 8 : 9;
}

void fill_operator(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_OPERATOR *>(rec);
  const auto *m = static_cast<const nas_sys_info_msg_v01 *>(resp);
  r->result = result_of(m->resp);
  if (r->result != 0) return;
  r->mcc = r->mnc = 0;
  r->rat = 0;
  const nas_3gpp_sys_info_v01 *g = nullptr;
  if (m->gsm_sys_info_valid && m->gsm_sys_info.threegpp.network_id_valid) {
    g = &m->gsm_sys_info.threegpp;
    r->rat = 0;
  } else if (m->wcdma_sys_info_valid && m->wcdma_sys_info.threegpp.network_id_valid) {
    g = &m->wcdma_sys_info.threegpp;
    r->rat = 2;
  } else if (m->lte_sys_info_valid && m->lte_sys_info.threegpp.network_id_valid) {
    g = &m->lte_sys_info.threegpp;
    r->rat = lte_rat_query(*m);
  }
  if (g) {
    r->mcc = digits(g->mcc);
    r->mnc = digits(g->mnc);
  }
}

// Registration state from a service status and the common part.
uint8_t state_of(const nas_service_status_v01 *s, const nas_common_sys_info_v01 *c) {
  if (s == nullptr || c == nullptr) {
    TRACE_ERR("BAD POINTER");
    return 4;
  }
  switch (s->srv_status) {
    case 0: return c->srv_domain_valid && c->srv_domain == 4 ? 3 : 0;
    case 1:
    case 3: return 2;
    case 2: return c->roam_status_valid && c->roam_status == 1 ? 5 : 1;
    default: return 4;
  }
}

void take_location(YMRA_NET_REG_STATUS_INFO *r, const nas_common_sys_info_v01 &c, const nas_3gpp_sys_info_v01 &g) {
  if (c.srv_domain_valid) r->domain = c.srv_domain;
  if (g.lac_valid) r->area = g.lac;
  if (g.cell_id_valid) r->cell_id = g.cell_id;
}

void fill_reg(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_REG_STATUS_INFO *>(rec);
  const auto *m = static_cast<const nas_sys_info_msg_v01 *>(resp);
  r->result = result_of(m->resp);
  if (r->result != 0) return;
  r->state = 2;
  r->rat = kNoRat;
  r->domain = 0;
  r->area = 0;
  r->cell_id = 0;
  if (m->gsm_sys_info_valid) {
    const auto &s = m->gsm_sys_info;
    r->state = state_of(m->gsm_srv_status_valid ? &m->gsm_srv_status : nullptr, &s.common);
    r->rat = 0;
    take_location(r, s.common, s.threegpp);
  } else if (m->wcdma_sys_info_valid) {
    const auto &s = m->wcdma_sys_info;
    r->state = state_of(m->wcdma_srv_status_valid ? &m->wcdma_srv_status : nullptr, &s.common);
    r->rat = 2;
    take_location(r, s.common, s.threegpp);
  } else if (m->lte_sys_info_valid) {
    const auto &s = m->lte_sys_info;
    r->state = state_of(m->lte_srv_status_valid ? &m->lte_srv_status : nullptr, &s.common);
    r->rat = lte_rat_query(*m);
    take_location(r, s.common, s.threegpp);
    r->area = s.tac_valid ? s.tac : 0;
  }
}

// The indication's record: both TLVs of a pair needed, location only when
// registered, an unknown LTE mode keeps RAT 0xFF.
void build_reg_ind(const nas_sys_info_msg_v01 &m, YMRA_NET_REG_STATUS_INFO &r) {
  r = YMRA_NET_REG_STATUS_INFO{};
  r.state = 4;
  r.rat = kNoRat;
  const auto registered = [&r] { return r.state == 1 || r.state == 5; };
  if (m.gsm_srv_status_valid && m.gsm_sys_info_valid) {
    r.state = state_of(&m.gsm_srv_status, &m.gsm_sys_info.common);
    if (registered()) {
      r.rat = 0;
      take_location(&r, m.gsm_sys_info.common, m.gsm_sys_info.threegpp);
    }
  } else if (m.wcdma_srv_status_valid && m.wcdma_sys_info_valid) {
    r.state = state_of(&m.wcdma_srv_status, &m.wcdma_sys_info.common);
    if (registered()) {
      r.rat = 2;
      take_location(&r, m.wcdma_sys_info.common, m.wcdma_sys_info.threegpp);
    }
  } else if (m.lte_srv_status_valid && m.lte_sys_info_valid) {
    r.state = state_of(&m.lte_srv_status, &m.lte_sys_info.common);
    if (registered()) {
      if (!m.lte_op_mode_valid) TRACE_ERR("Unavailable EUTRAN RAT");
      else if (m.lte_op_mode >= 1 && m.lte_op_mode <= 3) r.rat = (uint8_t)(6 + m.lte_op_mode);
      else TRACE_ERR("Unknown EUTRAN RAT");
      take_location(&r, m.lte_sys_info.common, m.lte_sys_info.threegpp);
      r.area = m.lte_sys_info.tac_valid ? m.lte_sys_info.tac : 0;
    }
  } else {
    r.state = m.gsm_srv_status_valid || m.wcdma_srv_status_valid || m.lte_srv_status_valid ? 0 : 4;
  }
}

// ---- eDRX -----------------------------------------------------------------------------

// The RAT argument: codes 8, 10, 11 are LTE with operating mode 1, 2, 3.
void radio_of(uint8_t rat, uint8_t &radio_if, uint8_t &mode_valid, uint32_t &mode) {
  if (rat == 8 || rat == 10 || rat == 11) {
    radio_if = kRadioLte;
    mode_valid = 1;
    mode = rat == 8 ? 1 : rat == 10 ? 2 : 3;
  } else {
    radio_if = rat;
    mode_valid = 0;
  }
}

void fill_edrx(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_EDRX *>(rec);
  const auto *m = static_cast<const nas_get_edrx_resp_msg_v01 *>(resp);
  r->result = result_of(m->resp);
  if (r->result != 0 || !m->radio_if_valid) return;
  r->rat = m->radio_if;
  if (m->radio_if == kRadioLte && m->lte_op_mode_valid) {
    if (m->lte_op_mode == 2) r->rat = 10;
    else if (m->lte_op_mode == 3) r->rat = 11;
  }
  if (m->cycle_low_valid && m->cycle_high_valid) r->value = (uint8_t)(m->cycle_low | (m->cycle_high << 4));
  if (m->ptw_valid) r->ptw = m->ptw;
}

void fill_set(const bxp_response_type_v01 &resp, YMRA_NET_SET_RESULT *r) {
  r->result = result_of(resp);
  r->applied = r->result == 0 ? 1 : 0;
}

// ---- mode preference ------------------------------------------------------------------

constexpr uint16_t kModeGsm = 1u << 2, kModeLte = 1u << 4;
constexpr uint64_t kOpMode1 = 1u << 1, kOpMode2 = 1u << 2;

// Fills bytes 1 and 2 from a preference; true when the value is complete.
bool mode_pref_of(const nas_sys_sel_pref_msg_v01 &m, YMRA_NET_MODE_PREFERENCE &r, const char *tag) {
  if (!m.mode_pref_valid || !m.op_mode_pref_valid) {
    TRACE_ERR("%s parameter(s) not valid", tag);
    return false;
  }
  if (m.mode_pref & kModeLte) {
    r.selectedWirelessNetwork = (m.mode_pref & kModeGsm) ? 30 : 28;
    const bool b1 = (m.op_mode_pref & kOpMode1) != 0, b2 = (m.op_mode_pref & kOpMode2) != 0;
    if (b1 && b2) {
      if (!m.acq_order_valid || m.acq_order_len < 2) {
        TRACE_ERR("%s invalid ciot_acq_order", tag);
        return false;
      }
      if (m.acq_order[0] == 10 && m.acq_order[1] == 11) r.lte_ciot_preference = 2;
      else if (m.acq_order[0] == 11 && m.acq_order[1] == 10) r.lte_ciot_preference = 3;
      else {
        TRACE_ERR("%s unexpected ciot_acq_order", tag);
        return false;
      }
      return true;
    }
    if (b1) {
      r.lte_ciot_preference = 0;
      return true;
    }
    if (b2) {
      r.lte_ciot_preference = 1;
      return true;
    }
    TRACE_ERR("%s unexpected Operational Mode Preference", tag);
    return false;
  }
  if (m.mode_pref & kModeGsm) {
    r.selectedWirelessNetwork = 12;
    return true;
  }
  TRACE_ERR("%s unexpected preferred mode", tag);
  return false;
}

void fill_mode_pref(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_MODE_PREFERENCE *>(rec);
  const auto *m = static_cast<const nas_sys_sel_pref_msg_v01 *>(resp);
  r->result = 1;
  if (m->resp.result != 0) {
    TRACE_ERR("%s@%d: error, Get Network Mode Preference operation failed, resp.result %d", __func__, __LINE__,
              (int)m->resp.result);
    return;
  }
  if (mode_pref_of(*m, *r, "YMRA_GET_NET_MODE_PREFERENCE")) r->result = 0;
}

int32_t empty_query(ymra_net_handle h, const char *fn, uint32_t msg, uint32_t resp_len, uint32_t event,
                    net_fill_fn fill) {
  if (h == nullptr) {
    TRACE_ERR("%s failed. INVALID ARGS", fn);
    return -1;
  }
  const nas_empty_req_msg_v01 req{0};
  return net_send(h, msg, &req, sizeof req, resp_len, event, fill);
}

// The signal-information request (0x4F), answered by event 1.
int32_t _ymra_net_get_sign_info_req(ymra_net_handle h) {
  return empty_query(h, "ymra_net_get_signal_info", NAS_GET_SIG_INFO_REQ_V01, sizeof(nas_get_sig_info_resp_msg_v01),
                     YMRA_NET_GET_SIGNAL_INFO_RESP, ymra_net_async_get_signal_info_resp);
}

// The eDRX builders' own argument check.
bool bad_args(ymra_net_handle h, const char *fn) {
  if (h != nullptr && h->client != 0) return false;
  TRACE_ERR("%s@%d: invalid argument(s): client %p, handler %p, resp_cb %p", fn, __LINE__,
            (void *)(h ? (uintptr_t)h->client : 0), (void *)h, (void *)nullptr);
  return true;
}

}  // namespace

void ymra_net_indication_cb(bxp_client_handle c, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  if (data != nullptr) TRACE_ERR("ind_cb_data = %p", data);
  if (msg_id == NAS_SYSTEM_SELECTION_PREFERENCE_IND_V01) {
    nas_sys_sel_pref_msg_v01 m{};
    const int rc = ymra_bxp_decode_msg(c, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m);
    if (rc != 0) {
      TRACE_ERR("Decoding of %d failed: %d", (int)msg_id, rc);
      return;
    }
    YMRA_NET_MODE_PREFERENCE r{1, 0, 0};
    if (mode_pref_of(m, r, "YMRA_NET_MODE_PREFERENCE_IND")) r.result = 0;
    net_broadcast(YMRA_NET_MODE_PREFERENCE_IND, &r);
  } else if (msg_id == NAS_SYS_INFO_IND_V01) {
    nas_sys_info_msg_v01 m{};
    const int rc = ymra_bxp_decode_msg(c, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m);
    if (rc != 0) {
      TRACE_ERR("Decoding of %d failed: %d", (int)msg_id, rc);
      return;
    }
    YMRA_NET_REG_STATUS_INFO r;
    build_reg_ind(m, r);
    net_broadcast(YMRA_NET_REG_STATUS_IND, &r);
  }
}

extern "C" {

int32_t ymra_net_get_signal_info(ymra_net_handle h) { return _ymra_net_get_sign_info_req(h); }

int32_t ymra_net_get_ber(ymra_net_handle h) {
  return empty_query(h, __func__, NAS_GET_ERR_RATE_REQ_V01, sizeof(nas_get_err_rate_resp_msg_v01),
                     YMRA_NET_GET_BER_RESP, fill_ber);
}

int32_t ymra_net_get_current_operator_info(ymra_net_handle h) {
  return empty_query(h, __func__, NAS_GET_SYS_INFO_REQ_V01, sizeof(nas_sys_info_msg_v01),
                     YMRA_NET_GET_CURRENT_OPERATOR_INFO_RESP, fill_operator);
}

int32_t ymra_net_get_reg_status_info(ymra_net_handle h) {
  return empty_query(h, __func__, NAS_GET_SYS_INFO_REQ_V01, sizeof(nas_sys_info_msg_v01),
                     YMRA_NET_GET_REG_STATUS_INFO_RESP, fill_reg);
}

int32_t ymra_net_get_mode_preference(ymra_net_handle h) {
  return empty_query(h, __func__, NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, sizeof(nas_sys_sel_pref_msg_v01),
                     YMRA_NET_GET_MODE_PREFERENCE_RESP, fill_mode_pref);
}

int32_t ymra_net_get_edrx_info(ymra_net_handle h, uint8_t rat) {
  if (bad_args(h, __func__)) return -1;
  nas_get_edrx_req_msg_v01 req{};
  req.radio_if_valid = 1;
  radio_of(rat, req.radio_if, req.lte_op_mode_valid, req.lte_op_mode);
  return net_send(h, NAS_GET_EDRX_PARAMS_REQ_V01, &req, sizeof req, sizeof(nas_get_edrx_resp_msg_v01),
                  YMRA_NET_GET_EDRX_INFO_RESP, fill_edrx);
}

int32_t ymra_net_set_edrx_info(ymra_net_handle h, uint8_t rat, uint8_t value, uint8_t enable) {
  if (bad_args(h, __func__)) return -1;
  nas_set_edrx_req_msg_v01 req{};
  if (enable <= 1) {
    req.enable_valid = 1;
    req.enable = enable;
  }
  req.cycle_low_valid = req.cycle_high_valid = 1;
  req.cycle_low = value & 0x0F;
  req.cycle_high = (uint8_t)(value >> 4);
  req.radio_if_valid = 1;
  radio_of(rat, req.radio_if, req.lte_op_mode_valid, req.lte_op_mode);
  return net_send(h, NAS_SET_EDRX_PARAMS_REQ_V01, &req, sizeof req, sizeof(nas_result_resp_msg_v01),
                  YMRA_NET_SET_EDRX_INFO_RESP, [](ymra_net_handle, void *rec, const void *resp) {
                    const auto *m = static_cast<const nas_result_resp_msg_v01 *>(resp);
                    fill_set(m->resp, static_cast<YMRA_NET_SET_RESULT *>(rec));
                    if (m->resp.result != 0) TRACE_ERR("%s@%d: error, Set eDRX operation has been failed.", "edrx", 0);
                  });
}

int32_t ymra_net_set_mode_preference(ymra_net_handle h, const YMRA_NET_MODE_PREFERENCE *pref) {
  if (h == nullptr || h->client == 0 || pref == nullptr) {
    TRACE_ERR("%s@%d: invalid argument(s): client %p, handler %p, resp_cb %p, mode_pref %p", __func__, __LINE__,
              (void *)nullptr, (void *)h, (void *)nullptr, (const void *)pref);
    return -1;
  }
  if (pref->selectedWirelessNetwork != 28) {
    TRACE_ERR("%s@%d: currently unsupported selectedWirelessNetwork", __func__, __LINE__);
    return -1;
  }
  nas_set_sys_sel_pref_req_msg_v01 req{};
  req.mode_pref_valid = 1;
  req.mode_pref = 0x10;
  req.change_duration_valid = 1;
  req.change_duration = 0;
  req.op_mode_pref_valid = 1;
  switch (pref->lte_ciot_preference) {
    case 0: req.op_mode_pref = kOpMode1; break;
    case 1: req.op_mode_pref = kOpMode2; break;
    case 2:
    case 3:
      req.op_mode_pref = kOpMode1 | kOpMode2;
      req.acq_order_valid = 1;
      req.acq_order_len = 2;
      req.acq_order[0] = pref->lte_ciot_preference == 2 ? 10 : 11;
      req.acq_order[1] = pref->lte_ciot_preference == 2 ? 11 : 10;
      break;
    default:
      TRACE_ERR("%s@%d: currently unsupported lte_ciot_preference", __func__, __LINE__);
      return -1;
  }
  const int32_t rc = net_send(h, NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, &req, sizeof req,
                              sizeof(nas_result_resp_msg_v01), YMRA_NET_SET_MODE_PREFERENCE_RESP,
                              [](ymra_net_handle, void *rec, const void *resp) {
                                const auto *m = static_cast<const nas_result_resp_msg_v01 *>(resp);
                                fill_set(m->resp, static_cast<YMRA_NET_SET_RESULT *>(rec));
                                if (m->resp.result != 0)
                                  TRACE_ERR("%s@%d: Set Network Mode Preference operation failed, resp.result %d, "
                                            "resp.error %d",
                                            "mode_pref", 0, (int)m->resp.result, (int)m->resp.error);
                              });
  if (rc != 1) TRACE_ERR("%s@%d: ymra_net_send_msg_async return %d", __func__, __LINE__, (int)rc);
  return rc;
}

}  // extern "C"
