// The network-access client of the device-information service: its
// start-up, the current technology it keeps, the reads behind the network
// items and the indication handler that feeds the deliveries (the further
// reads, settings, requests and indications are in devinfo_nas_more.cpp,
// the scans in devinfo_nas_scan.cpp).
//
// The state bytes are written by the indication handler (the messaging
// client's receive thread) without a lock, single bytes written whole;
// readers use whichever value they find. Only the technology evaluation
// takes g_state.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "devinfo_task.h"
#include "nas_service_v01.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

enum Tech : uint8_t { kNone = 0, kLte = 1, kGsm = 2, kWcdma = 3 };

volatile uint8_t g_roaming = 0;
volatile uint8_t g_tech = kNone;
volatile uint8_t g_cat_a = 0, g_cat_b = 0;
devinfo::device_info_client_t g_nas;
zelt_lazy_pimutex g_state;
// The client and what its indications told belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_roaming = 0;
  g_tech = kNone;
  g_cat_a = 0;
  g_cat_b = 0;
  g_nas = {};
});

bool counts(uint8_t valid, const nas_service_status_v01 &s, uint8_t dom_valid, uint8_t domain) {
  return valid && s.srv_status == 2 && dom_valid && (domain == 2 || domain == 3);
}

void categories(uint32_t mode) {
  if (mode == 3) {
    g_cat_a = 7;
    g_cat_b = 2;
  } else if (mode == 2) {
    g_cat_b = 1;
  }
}

int sys_info(nas_sys_info_msg_v01 &m) {
  std::memset(&m, 0, sizeof m);
  nas_empty_req_msg_v01 req{};
  return devinfo::nas_send(NAS_GET_SYS_INFO_REQ_V01, &req, sizeof req, &m, sizeof m, "system information");
}

// The evaluation: a registration read (items 14, 29) or a mode-value read
// (item 49), under the state lock.
int evaluate(bool mode_read, int64_t &out) {
  nas_sys_info_msg_v01 *m = static_cast<nas_sys_info_msg_v01 *>(std::malloc(sizeof(nas_sys_info_msg_v01)));
  if (!m) return -1;
  zelt_pimutex_guard l(g_state.get());
  int rc = sys_info(*m);
  if (rc == 0) {
    const nas_lte_sys_info_v01 &lte = m->lte_sys_info;
    out = 0;
    if (counts(m->lte_srv_status_valid, m->lte_srv_status, m->lte_sys_info_valid && lte.common.srv_domain_valid,
               lte.common.srv_domain)) {
      g_tech = kLte;
      if (m->lte_op_mode_valid) {
        if (mode_read) out = m->lte_op_mode;
        else categories(m->lte_op_mode);
      }
      if (!mode_read) out = 1;
    } else if (!mode_read) {
      const nas_gw_sys_info_v01 &g = m->gsm_sys_info, &w = m->wcdma_sys_info;
      if (counts(m->gsm_srv_status_valid, m->gsm_srv_status, m->gsm_sys_info_valid && g.common.srv_domain_valid,
                 g.common.srv_domain)) {
        g_tech = kGsm;
        out = 1;
      } else if (counts(m->wcdma_srv_status_valid, m->wcdma_srv_status,
                        m->wcdma_sys_info_valid && w.common.srv_domain_valid, w.common.srv_domain)) {
        g_tech = kWcdma;
        out = 1;
      }
    }
  }
  std::free(m);
  return rc;
}

// The current technology's 3GPP block (null without one).
const nas_3gpp_sys_info_v01 *block(const nas_sys_info_msg_v01 &m, const nas_common_sys_info_v01 **common) {
  switch (g_tech) {
    case kLte:
      if (!m.lte_sys_info_valid) return nullptr;
      *common = &m.lte_sys_info.common;
      return &m.lte_sys_info.threegpp;
    case kGsm:
      if (!m.gsm_sys_info_valid) return nullptr;
      *common = &m.gsm_sys_info.common;
      return &m.gsm_sys_info.threegpp;
    case kWcdma:
      if (!m.wcdma_sys_info_valid) return nullptr;
      *common = &m.wcdma_sys_info.common;
      return &m.wcdma_sys_info.threegpp;
    default:
      return nullptr;
  }
}

template <typename F>
int with_sys_info(F fn) {
  auto *m = static_cast<nas_sys_info_msg_v01 *>(std::malloc(sizeof(nas_sys_info_msg_v01)));
  if (!m) return -1;
  int rc = sys_info(*m);
  if (rc == 0) rc = fn(*m);
  std::free(m);
  return rc;
}

void plmn_text(const nas_3gpp_sys_info_v01 &b, bool mnc, char *text, uint32_t &len) {
  if (!mnc) {
    std::memcpy(text, b.mcc, 3);
    len = 3;
  } else {
    len = (uint8_t)b.mnc[2] == 0xFF ? 2 : 3;
    std::memcpy(text, b.mnc, len);
  }
  text[len] = 0;
}

void deliver_text(uint16_t item, const char *text) {
  plix_Device_Info_Record r;
  devinfo::set_ind_text(r, item, text);
  devinfo::deliver_item(r);
}

void deliver_bool(uint16_t item, bool v) {
  plix_Device_Info_Record r;
  devinfo::set_bool(r, item, v);
  devinfo::deliver_item(r);
}

// System information (0x4E): LTE, GSM, WCDMA in that order, each only while
// no earlier one counted as registered.
void on_sys_info(const nas_sys_info_msg_v01 &m) {
  struct Row {
    uint8_t status_valid;
    const nas_service_status_v01 *status;
    uint8_t info_valid;
    const nas_common_sys_info_v01 *common;
    const nas_3gpp_sys_info_v01 *b;
    Tech tech;
  };
  const Row rows[] = {
      {m.lte_srv_status_valid, &m.lte_srv_status, m.lte_sys_info_valid, &m.lte_sys_info.common,
       &m.lte_sys_info.threegpp, kLte},
      {m.gsm_srv_status_valid, &m.gsm_srv_status, m.gsm_sys_info_valid, &m.gsm_sys_info.common,
       &m.gsm_sys_info.threegpp, kGsm},
      {m.wcdma_srv_status_valid, &m.wcdma_srv_status, m.wcdma_sys_info_valid, &m.wcdma_sys_info.common,
       &m.wcdma_sys_info.threegpp, kWcdma},
  };
  bool present = false;
  const Row *reg = nullptr;
  for (const Row &r : rows) {
    if (!r.status_valid) continue;
    present = true;
    const bool dom = r.info_valid && r.common->srv_domain_valid;
    if (r.status->srv_status == 2 && dom && r.common->srv_domain != 2 && r.common->srv_domain != 3) return;
    if (counts(r.status_valid, *r.status, dom, r.common->srv_domain)) {
      reg = &r;
      break;
    }
  }
  if (!reg) {
    if (!present) return;
    g_tech = kNone;
    g_cat_a = 0;
    g_cat_b = 0;
    dev_info_clients_notify(0);
    devinfo::device_info_notify_all_reg(0);
    return;
  }
  // A registration after none: the listeners and item 29 hear it once,
  // before the serving network's items.
  const bool was_registered = g_tech != kNone;
  g_tech = reg->tech;
  if (!was_registered) {
    dev_info_clients_notify(1);
    devinfo::device_info_notify_all_reg(1);
  }
  char text[16];
  if (reg->tech == kLte && m.lte_op_mode_valid) {
    categories(m.lte_op_mode);
    std::snprintf(text, sizeof text, "%hd", (short)m.lte_op_mode);
    deliver_text(DEVINFO_LTE_MODE, text);
  }
  if (reg->common->roam_status_valid) {
    if (reg->common->roam_status > 0) {
      g_roaming = 1;
      deliver_bool(DEVINFO_ROAMING, true);
    } else if (g_roaming) {
      g_roaming = 0;
      deliver_bool(DEVINFO_ROAMING, false);
    }
  }
  if (reg->b->network_id_valid) {
    uint32_t len = 0;
    plmn_text(*reg->b, false, text, len);
    deliver_text(DEVINFO_MCC, text);
    plmn_text(*reg->b, true, text, len);
    deliver_text(DEVINFO_MNC, text);
  }
  if (reg->b->cell_id_valid) {
    std::snprintf(text, sizeof text, "%u", (unsigned)reg->b->cell_id);
    deliver_text(DEVINFO_SERVING_CELL, text);
  }
}

// Signal information (0x51): the current technology's block gives item 10
// (its signal value as the Get reads it) and, for LTE, item 36 (quality).
void on_sig_info(const nas_sig_info_ind_msg_v01 &m) {
  char text[16];
  switch (g_tech) {
    case kLte:
      if (!m.lte_sig_info_valid) return;
      std::snprintf(text, sizeof text, "%hd", (short)(int16_t)m.lte_sig_info.rsrp);
      deliver_text(DEVINFO_SIGNAL_STRENGTH, text);
      std::snprintf(text, sizeof text, "%hd", (short)(int8_t)m.lte_sig_info.rsrq);
      deliver_text(DEVINFO_SIGNAL_QUALITY, text);
      return;
    case kGsm:
      if (!m.gsm_sig_info_valid) return;
      std::snprintf(text, sizeof text, "%hd", (short)m.gsm_sig_info);
      deliver_text(DEVINFO_SIGNAL_STRENGTH, text);
      return;
    case kWcdma:
      if (!m.wcdma_sig_info_valid) return;
      std::snprintf(text, sizeof text, "%hd", (short)m.wcdma_sig_info.rssi);
      deliver_text(DEVINFO_SIGNAL_STRENGTH, text);
      return;
    default:
      return;
  }
}

template <typename Msg, typename Handle>
void decode_and(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, Handle handle) {
  auto *m = static_cast<Msg *>(std::calloc(1, sizeof(Msg)));
  if (!m) return;
  if (bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, m, sizeof *m) != BXP_NO_ERR)
    DEVINFO_LOG(DEVINFO_ERR, "nas: indication 0x%x does not decode", (unsigned)msg_id);
  else
    handle(*m);
  std::free(m);
}

// The client's indication handler: system and signal information here,
// the rest in devinfo_nas_more.cpp.
void dev_info_ind_network(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *) {
  if (msg_id == NAS_SYS_INFO_IND_V01) decode_and<nas_sys_info_msg_v01>(h, msg_id, buf, len, on_sys_info);
  else if (msg_id == NAS_SIG_INFO_IND_V01) decode_and<nas_sig_info_ind_msg_v01>(h, msg_id, buf, len, on_sig_info);
  else devinfo::nas_more_indication(h, msg_id, buf, len);
}

// At start-up: the indications this client handles, and signal reports
// on a change of 10 in measurement kind 4.
void register_indications() {
  nas_indication_register_req_msg_v01 req{};
  req.sys_info_valid = req.sig_info_valid = req.edrx_change_valid = req.cell_mode_valid = req.value_valid = 1;
  req.sys_info = req.sig_info = req.edrx_change = req.cell_mode = req.value = 1;
  nas_result_resp_msg_v01 resp{};
  if (devinfo::nas_send(NAS_INDICATION_REGISTER_REQ_V01, &req, sizeof req, &resp, sizeof resp,
                        "indication registration") != 0)
    return;
  nas_config_sig_info_req_msg_v01 cfg{};
  cfg.kind[3].delta_valid = 1;
  cfg.kind[3].delta = 10;
  devinfo::nas_send(NAS_CONFIG_SIG_INFO_REQ_V01, &cfg, sizeof cfg, &resp, sizeof resp, "signal reporting");
}

}  // namespace

namespace devinfo {

bool nas_up() { return g_nas.handle != 0; }

void nas_connect() {
  const bxp_idl_service_object *svc = nas_get_service_object_v01();
  if (!wait_for_service(svc)) {
    DEVINFO_LOG(DEVINFO_ERR, "nas: no network-access service");
    return;
  }
  plix_Device_Info_Record ready;
  set_bool(ready, DEVINFO_SERVICE_READY, true);
  device_info_notify_all(ready, 1ull << 20);
  if (g_nas.handle) {
    g_nas.users++;
    return;
  }
  if (!client_start(g_nas, svc, dev_info_ind_network, "nas")) return;
  g_tech = kNone;
  g_cat_a = 0;
  g_cat_b = 0;
  int64_t mode = 0, reg = 0;
  evaluate(true, mode);
  evaluate(false, reg);
  if (!mode && !reg) {
    DEVINFO_LOG(DEVINFO_MED, "nas: not registered");
    g_tech = kNone;
  }
  register_indications();
}

bxp_client_handle nas_handle() { return g_nas.handle; }
uint8_t nas_tech() { return g_tech; }

int nas_send(uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len, const char *what,
             uint32_t timeout_ms, uint16_t *error) {
  if (error) *error = 0;
  if (!g_nas.handle) return -1;
  const int e = bxp_client_send_msg_sync(g_nas.handle, msg, req, req_len, resp, resp_len,
                                         timeout_ms);
  const auto *r = static_cast<const bxp_response_type_v01 *>(resp);
  if (e != BXP_NO_ERR || r->result != 0) {
    DEVINFO_LOG(DEVINFO_ERR, "nas: %s failed (%d, %u, %u)", what, e, r->result, r->error);
    if (error) *error = r->error;
    return -1;
  }
  return 0;
}

int nas_registered(int64_t &out) { return evaluate(false, out); }
int nas_lte_mode(int64_t &out) { return evaluate(true, out); }

int nas_cell_id(int64_t &out) {
  return with_sys_info([&](const nas_sys_info_msg_v01 &m) {
    const nas_common_sys_info_v01 *c = nullptr;
    const nas_3gpp_sys_info_v01 *b = block(m, &c);
    if (!b || !b->cell_id_valid) return -1;
    out = b->cell_id;
    return 0;
  });
}

int nas_plmn(uint16_t item, char *text, uint32_t &len) {
  return with_sys_info([&](const nas_sys_info_msg_v01 &m) {
    const nas_common_sys_info_v01 *c = nullptr;
    const nas_3gpp_sys_info_v01 *b = block(m, &c);
    if (!b || !b->network_id_valid) return -1;
    plmn_text(*b, item == DEVINFO_MNC, text, len);
    return 0;
  });
}

int nas_tac(int64_t &out) {
  return with_sys_info([&](const nas_sys_info_msg_v01 &m) {
    if (g_tech != kLte || !m.lte_sys_info_valid || !m.lte_sys_info.tac_valid) return -1;
    out = m.lte_sys_info.tac;
    return 0;
  });
}

int nas_lac(int64_t &out) {
  return with_sys_info([&](const nas_sys_info_msg_v01 &m) {
    if (g_tech != kGsm || !m.gsm_sys_info_valid || !m.gsm_sys_info.threegpp.lac_valid) return -1;
    out = m.gsm_sys_info.threegpp.lac;
    return 0;
  });
}

int nas_roaming(int64_t &out) {
  return with_sys_info([&](const nas_sys_info_msg_v01 &m) {
    const nas_common_sys_info_v01 *c = nullptr;
    if (!block(m, &c) || !c->roam_status_valid) {
      DEVINFO_LOG(DEVINFO_ERR, "nas: no roaming indicator");
      return -1;
    }
    out = c->roam_status >= 1 ? 1 : 0;
    if (out) g_roaming = 1;
    return 0;
  });
}

int nas_signal(uint16_t item, int64_t &out) {
  nas_get_sig_info_resp_msg_v01 r{};
  nas_empty_req_msg_v01 req{};
  if (nas_send(NAS_GET_SIG_INFO_REQ_V01, &req, sizeof req, &r, sizeof r, "signal") != 0) return -1;
  const bool quality = item == 22 || item == DEVINFO_SIGNAL_QUALITY;
  switch (g_tech) {
    case kLte:
      if (!r.lte_sig_info_valid) return -1;
      if (item == 77) out = (int16_t)r.lte_sig_info.snr;
      else out = quality ? (int64_t)(int8_t)r.lte_sig_info.rsrq : (int64_t)(int16_t)r.lte_sig_info.rsrp;
      return 0;
    case kGsm: {
      if (item == 77) return -1;
      if (!quality) {
        if (!r.gsm_sig_info_valid) return -1;
        out = r.gsm_sig_info;
        return 0;
      }
      // GSM's quality is its bit error rate (0x52) divided by 100.
      nas_get_err_rate_resp_msg_v01 er{};
      if (nas_send(NAS_GET_ERR_RATE_REQ_V01, &req, sizeof req, &er, sizeof er, "error rate") != 0 ||
          !er.gsm_bit_err_rate_valid)
        return -1;
      out = er.gsm_bit_err_rate / 100;
      return 0;
    }
    case kWcdma:
      if (item == 77 || !r.wcdma_sig_info_valid) return -1;
      out = quality ? (int64_t)(int16_t)r.wcdma_sig_info.ecio : (int64_t)r.wcdma_sig_info.rssi;
      return 0;
    default:
      return -1;
  }
}

// Request 29: byte, word and the modem's 10,400-byte list block.
int nas_request29(uint8_t *out) {
  if (!g_nas.handle) return DEVINFO_BAD_ARG;
  auto *r = static_cast<nas_get_list_info_resp_msg_v01 *>(std::calloc(1, sizeof(nas_get_list_info_resp_msg_v01)));
  if (!r) return DEVINFO_NO_MEMORY;
  nas_empty_req_msg_v01 req{};
  int rc = DEVINFO_FAILED;
  if (nas_send(NAS_GET_LIST_INFO_REQ_V01, &req, sizeof req, r, sizeof *r, "list query") == 0) {
    std::memset(out, 0, DEVINFO_REQ29_BYTES);
    out[0] = r->state;
    std::memcpy(out + 4, &r->count, 4);
    if (r->list_valid) std::memcpy(out + 8, r->list, r->list_len < NAS_LIST_INFO_MAX_V01 ? r->list_len : NAS_LIST_INFO_MAX_V01);
    rc = DEVINFO_OK;
  }
  std::free(r);
  return rc;
}

// eDRX (requests 10 and 11). Modes 4 and 5 are LTE-M and NB-IoT: the
// modem's LTE modes 2 and 3.
namespace {
uint32_t lte_mode_of(uint8_t mode) { return mode == 5 ? 3 : 2; }
}  // namespace

int nas_edrx_set(const devinfo_edrx_set_in &in) {
  if (!g_nas.handle) return DEVINFO_FAILED;
  nas_set_edrx_req_msg_v01 req{};
  req.enable_valid = 1;
  req.enable = in.enable;
  req.radio_if_valid = 1;
  req.radio_if = 8;
  if (in.mode) {
    req.lte_op_mode_valid = 1;
    req.lte_op_mode = lte_mode_of(in.mode);
  }
  if (in.cycle < 16) {
    req.cycle_low_valid = req.cycle_high_valid = 1;
    req.cycle_low = in.cycle;
  }
  nas_result_resp_msg_v01 resp{};
  return nas_send(NAS_SET_EDRX_PARAMS_REQ_V01, &req, sizeof req, &resp, sizeof resp, "eDRX setting") == 0
             ? DEVINFO_OK
             : DEVINFO_FAILED;
}

int nas_edrx_get(uint8_t mode, uint8_t out[4]) {
  if (!g_nas.handle) return DEVINFO_FAILED;
  nas_get_edrx_req_msg_v01 req{};
  req.radio_if_valid = 1;
  req.radio_if = 8;
  req.lte_op_mode_valid = 1;
  req.lte_op_mode = lte_mode_of(mode);
  nas_get_edrx_resp_msg_v01 r{};
  if (nas_send(NAS_GET_EDRX_PARAMS_REQ_V01, &req, sizeof req, &r, sizeof r, "eDRX read") != 0) return DEVINFO_FAILED;
  if (!r.enable_valid) {
    DEVINFO_LOG(DEVINFO_ERR, "nas: eDRX read without its enable state");
    return DEVINFO_FAILED;
  }
  out[0] = r.enable;
  out[1] = r.radio_if_valid && r.radio_if == 8 && r.lte_op_mode_valid ? (r.lte_op_mode == 3 ? 5 : 4) : 0;
  out[2] = r.enable && r.cycle_low_valid ? r.cycle_low : 0xFF;
  out[3] = r.enable && r.ptw_valid ? r.ptw : 0xFF;
  return DEVINFO_OK;
}

}  // namespace devinfo
