// The cell list (event 4) and the network scan (event 5): node lists built
// from the modem's answer, owned by the handle's record.
#include <cstring>

#include "nas_service_v01.h"
#include "net_internal.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

void put16(uint8_t *d, size_t at, uint16_t v) { std::memcpy(d + at, &v, 2); }
void put32(uint8_t *d, size_t at, uint32_t v) { std::memcpy(d + at, &v, 4); }
int16_t tenth(int16_t v) { return (int16_t)(v / 10); }

// MCC and MNC of a 3-byte BCD PLMN identity.
void plmn_of(const uint8_t p[3], uint16_t &mcc, uint16_t &mnc) {
  mcc = (uint16_t)((p[0] & 0xF) * 100 + (p[0] >> 4) * 10 + (p[1] & 0xF));
  const uint8_t d3 = p[1] >> 4;
  if (d3 == 0xF) mnc = (uint16_t)((p[2] & 0xF) * 10 + (p[2] >> 4));
  else mnc = (uint16_t)((p[2] & 0xF) * 100 + (p[2] >> 4) * 10 + d3);
}

// Appends nodes at the tail and counts those with a detail record.
struct Builder {
  YMRA_NET_LIST_HEAD *head;
  YMRA_NET_CELL_ITEM *tail = nullptr;

  // A node with a zeroed detail of `size` bytes; null when either could
  // not be had (the element is skipped).
  uint8_t *add(uint8_t kind, uint8_t rat, uint8_t sub, uint16_t size, uint8_t flag) {
    auto *n = static_cast<YMRA_NET_CELL_ITEM *>(ymra_os_calloc(sizeof(YMRA_NET_CELL_ITEM)));
    if (n == nullptr) {
      TRACE_ERR(kind == 0 ? "Failure allocating newItem for serving cell" : "Failure allocating newItem for neighbor cell");
      return nullptr;
    }
    auto *d = static_cast<uint8_t *>(ymra_os_calloc(size));
    if (d == nullptr) {
      const char *k = rat == 0 ? "g" : rat == 2 ? "u" : "e";
      TRACE_ERR("Failure allocating %sItem for %s cell", k, kind == 0 ? "serving" : "neighbor");
      ymra_os_free(n);
      return nullptr;
    }
    n->kind = kind;
    n->rat = rat;
    n->sub_kind = sub;
    n->detail_size = size;
    n->detail = d;
    n->flag = flag;
    if (tail) tail->next = n;
    else head->first = n;
    tail = n;
    head->count++;
    return d;
  }
};

void lte_neighbour(Builder &b, uint8_t type, uint16_t earfcn, const nas_lte_cell_v01 &c, uint8_t flag,
                   uint8_t sub_kind) {
  uint8_t *d = b.add(1, 9, sub_kind, 28, flag);
  if (!d) return;
  d[0] = type;
  put16(d, 2, earfcn);
  put16(d, 4, c.pci);
  put16(d, 6, (uint16_t)tenth(c.rsrq));
  put16(d, 8, (uint16_t)tenth(c.rsrp));
  put16(d, 10, (uint16_t)tenth(c.rssi));
  put16(d, 12, (uint16_t)c.srxlev);
}

void build_cells(YMRA_NET_LIST_HEAD *head, const nas_get_cell_location_info_resp_msg_v01 &m) {
  Builder b{head};
  if (m.geran_info_valid) {
    const auto &g = m.geran_info;
    uint8_t *d = b.add(0, 0, 1, 24, 0);
    if (!d) return;
    uint16_t mcc, mnc;
    plmn_of(g.plmn, mcc, mnc);
    put32(d, 0, g.cell_id);
    put16(d, 4, mcc);
    put16(d, 6, mnc);
    put16(d, 8, g.lac);
    put16(d, 10, g.arfcn);
    d[12] = g.bsic;
    put32(d, 16, g.timing_advance);
    put16(d, 20, (uint16_t)(int16_t)(g.rx_lev - 110));
    for (uint32_t i = 0; i < g.nmr_len && i < NAS_GSM_NEIGHBOURS_MAX_V01; i++) {
      const auto &n = g.nmr[i];
      uint8_t *e = b.add(1, 0, 2, 24, 0);
      if (!e) continue;
      put32(e, 0, n.cell_id);
      put16(e, 4, n.lac);
      put16(e, 6, n.arfcn);
      e[8] = n.bsic;
      put16(e, 10, (uint16_t)(int16_t)(n.rx_lev - 110));
    }
    return;
  }
  if (m.umts_info_valid) {
    const auto &u = m.umts_info;
    uint8_t *d = b.add(0, 2, 1, 20, 0);
    if (!d) return;
    uint16_t mcc, mnc;
    plmn_of(u.plmn, mcc, mnc);
    put32(d, 0, u.cell_id);
    put16(d, 4, mcc);
    put16(d, 6, mnc);
    put16(d, 8, u.lac);
    put16(d, 10, u.uarfcn);
    put16(d, 12, u.psc);
    put16(d, 14, (uint16_t)u.rscp);
    put16(d, 16, (uint16_t)u.ecio);
    for (uint32_t i = 0; i < u.umts_len && i < NAS_UMTS_NEIGHBOURS_MAX_V01; i++) {
      uint8_t *e = b.add(1, 2, 2, 20, 0);
      if (!e) continue;
      put16(e, 0, u.umts[i].uarfcn);
      put16(e, 2, u.umts[i].psc);
      put16(e, 4, (uint16_t)u.umts[i].rscp);
      put16(e, 6, (uint16_t)u.umts[i].ecio);
    }
    for (uint32_t i = 0; i < u.gsm_len && i < NAS_UMTS_GSM_NEIGHBOURS_MAX_V01; i++) {
      uint8_t *e = b.add(1, 0, 3, 24, 0);
      if (!e) continue;
      put16(e, 0, u.gsm[i].arfcn);
      e[2] = (uint8_t)(u.gsm[i].bcc + 8 * u.gsm[i].ncc);
      put16(e, 4, (uint16_t)u.gsm[i].rssi);
    }
    return;
  }
  if (m.lte_intra_valid) {
    const auto &l = m.lte_intra;
    uint8_t *d = b.add(0, 9, 1, 28, l.ue_in_idle);
    if (d) {
      uint16_t mcc, mnc;
      plmn_of(l.plmn, mcc, mnc);
      d[0] = 0;
      put32(d, 4, l.global_cell_id);
      put16(d, 8, mcc);
      put16(d, 10, mnc);
      put16(d, 12, l.tac);
      put16(d, 14, l.earfcn);
      put16(d, 16, l.serving_cell_id);
      for (uint32_t i = 0; i < l.cells_len && i < NAS_LTE_CELLS_MAX_V01; i++) {
        const auto &c = l.cells[i];
        if (c.pci != l.serving_cell_id) continue;
        put16(d, 18, (uint16_t)tenth(c.rsrq));
        put16(d, 20, (uint16_t)tenth(c.rsrp));
        put16(d, 22, (uint16_t)tenth(c.rssi));
        put16(d, 24, (uint16_t)c.srxlev);
      }
      for (uint32_t i = 0; i < l.cells_len && i < NAS_LTE_CELLS_MAX_V01; i++)
        if (l.cells[i].pci != l.serving_cell_id) lte_neighbour(b, 1, l.earfcn, l.cells[i], 0, 2);
    }
  }
  if (m.lte_inter_valid) {
    const auto &n = m.lte_inter;
    for (uint32_t f = 0; f < n.freqs_len && f < NAS_LTE_FREQS_MAX_V01; f++)
      for (uint32_t i = 0; i < n.freqs[f].cells_len && i < NAS_LTE_CELLS_MAX_V01; i++)
        lte_neighbour(b, 2, n.freqs[f].earfcn, n.freqs[f].cells[i], n.ue_in_idle, 2);
  }
  if (m.lte_gsm_valid) {
    const auto &g = m.lte_gsm;
    for (uint32_t f = 0; f < g.freqs_len && f < NAS_LTE_IRAT_FREQS_MAX_V01; f++)
      for (uint32_t i = 0; i < g.freqs[f].cells_len && i < NAS_LTE_CELLS_MAX_V01; i++) {
        const auto &c = g.freqs[f].cells[i];
        uint8_t *e = b.add(1, 0, 3, 24, g.ue_in_idle);
        if (!e) continue;
        put16(e, 0, c.arfcn);
        e[2] = c.bsic;
        put16(e, 4, (uint16_t)tenth(c.rssi));
        put16(e, 6, (uint16_t)c.srxlev);
      }
  }
  if (m.lte_wcdma_valid) {
    const auto &w = m.lte_wcdma;
    for (uint32_t f = 0; f < w.freqs_len && f < NAS_LTE_IRAT_FREQS_MAX_V01; f++)
      for (uint32_t i = 0; i < w.freqs[f].cells_len && i < NAS_LTE_CELLS_MAX_V01; i++) {
        const auto &c = w.freqs[f].cells[i];
        uint8_t *e = b.add(1, 2, 2, 20, w.ue_in_idle);
        if (!e) continue;
        put16(e, 0, w.freqs[f].uarfcn);
        put16(e, 2, c.psc);
        put16(e, 4, (uint16_t)tenth(c.rscp));
        put16(e, 6, (uint16_t)tenth(c.ecno));
        put16(e, 8, (uint16_t)c.srxlev);
      }
  }
}

uint8_t status_of(uint8_t b) {
  if (((b >> 4) & 3) == 1) return 3;
  if ((b & 3) == 1) return 2;
  if ((b & 3) == 2) return 1;
  return 0;
}

uint8_t scan_rat(uint8_t radio_if) { return radio_if == 4 ? 0 : radio_if == 5 ? 2 : radio_if == 8 ? 9 : 0xFF; }

void build_networks(YMRA_NET_LIST_HEAD *head, const nas_perform_network_scan_resp_msg_v01 &m) {
  YMRA_NET_NETWORK_ITEM *tail = nullptr;
  for (uint32_t i = 0; i < m.nas_3gpp_network_info_len && i < NAS_SCAN_NETWORKS_MAX_V01; i++) {
    const auto &n = m.nas_3gpp_network_info[i];
    auto *it = static_cast<YMRA_NET_NETWORK_ITEM *>(ymra_os_calloc(sizeof(YMRA_NET_NETWORK_ITEM)));
    if (it == nullptr) {
      TRACE_ERR("Failure allocating newItem for network element %hu", (unsigned short)i);
      continue;
    }
    it->mcc = n.mcc;
    it->mnc = n.mnc;
    it->status = status_of(n.network_status);
    it->rat = 0;
    if (m.nas_network_radio_access_technology_valid) {
      it->rat = 0xFF;
      for (uint32_t j = 0; j < m.nas_network_radio_access_technology_len && j < NAS_SCAN_NETWORKS_MAX_V01; j++) {
        const auto &r = m.nas_network_radio_access_technology[j];
        if (r.mcc == n.mcc && r.mnc == n.mnc) {
          it->rat = scan_rat(r.rat);
          break;
        }
      }
    }
    if (tail) tail->next = it;
    else head->first = it;
    tail = it;
    head->count++;
  }
}

void fill_cells(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_LIST_HEAD *>(rec);
  const auto *m = static_cast<const nas_get_cell_location_info_resp_msg_v01 *>(resp);
  net_free_list(4, r);
  r->result = m->resp.result == 0 ? 0 : 1;
  if (r->result == 0) build_cells(r, *m);
}

void fill_networks(ymra_net_handle, void *rec, const void *resp) {
  auto *r = static_cast<YMRA_NET_LIST_HEAD *>(rec);
  const auto *m = static_cast<const nas_perform_network_scan_resp_msg_v01 *>(resp);
  net_free_list(5, r);
  r->result = m->resp.result == 0 ? 0 : 1;
  if (r->result == 0 && m->nas_3gpp_network_info_valid) build_networks(r, *m);
}

}  // namespace

void net_free_list(uint32_t event, YMRA_NET_LIST_HEAD *head) {
  if (head == nullptr) return;
  if (event == 4) {
    for (auto *n = static_cast<YMRA_NET_CELL_ITEM *>(head->first); n;) {
      auto *next = n->next;
      ymra_os_free(n->detail);
      ymra_os_free(n);
      n = next;
    }
  } else {
    for (auto *n = static_cast<YMRA_NET_NETWORK_ITEM *>(head->first); n;) {
      auto *next = n->next;
      ymra_os_free(n);
      n = next;
    }
  }
  head->first = nullptr;
  head->count = 0;
}

extern "C" {

int32_t ymra_net_get_current_cell_list(ymra_net_handle h) {
  if (h == nullptr) {
    TRACE_ERR("%s failed. INVALID ARGS", __func__);
    return -1;
  }
  const nas_empty_req_msg_v01 req{0};
  return net_send(h, NAS_GET_CELL_LOCATION_INFO_REQ_V01, &req, sizeof req,
                  sizeof(nas_get_cell_location_info_resp_msg_v01), YMRA_NET_GET_CURRENT_CELL_LIST_RESP, fill_cells);
}

int32_t ymra_net_get_available_nw_list(ymra_net_handle h) {
  if (h == nullptr) {
    TRACE_ERR("%s failed. INVALID ARGS", __func__);
    return -1;
  }
  const nas_perform_network_scan_req_msg_v01 req{};
  return net_send(h, NAS_PERFORM_NETWORK_SCAN_REQ_V01, &req, sizeof req, sizeof(nas_perform_network_scan_resp_msg_v01),
                  YMRA_NET_GET_AVAILABLE_NW_LIST_RESP, fill_networks);
}

}  // extern "C"
