// The modem's indications and answers: the messaging callbacks only decode
// into a command and queue it; the dispatch on the command thread turns
// packet-service statuses into state-machine inputs (with the runtime
// settings in the link record), adds statistics reports to the APN list
// and hands non-IP data to the call's owner. A message that does not
// decode is dropped with a log line.
#include <cstring>

#include "netmgr_internal.h"

namespace {

netmgr_global_t &G() { return *netmgr_global(); }

uint32_t hton32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

void put_v4(uint8_t *to, uint32_t host) {
  const uint32_t n = hton32(host);
  std::memcpy(to, &n, 4);
}

// The modem's runtime settings of a call into the family's address information.
int runtime_settings(netmgr_link *rec, int fam, wds_pkt_srvc_status_ind_msg_v01 &st) {
  if (rec == nullptr || fam > NETMGR_FAM_V6) return -1;
  wds_ipv6_addr_v01 saved{};
  bool have_saved = false;
  if (fam == NETMGR_FAM_V6) have_saved = netmgr_wds_saved_ipv6_context(rec->wds[NETMGR_FAM_V6], &saved) == 0;
  if (rec->fstate[fam] == NETMGR_FS_CONNECTED) st.status.reconfiguration_required = 1;
  const uint32_t mask = st.mask_valid ? st.mask : 0;
  dss_addr_info_t a = rec->addr[fam];
  if (mask & WDS_MASK_MTU_V01) {
    rec->mtu[fam] = 0;
    if (!st.mtu_valid) {
      NETMGR_LOG(NETMGR_ERR, "netmgr: status names the MTU but carries none");
      return -1;
    }
    rec->mtu[fam] = st.mtu;
  }
  if ((mask & WDS_MASK_IP_FAMILY_V01) && !st.ip_family_valid) return -1;
  if (mask & WDS_MASK_IP_ADDR_V01) {
    std::memset(a.iface_addr, 0, 16);
    if (st.ipv4_address_valid) {
      a.iface_addr_valid = 1;
      put_v4(a.iface_addr, st.ipv4_address);
      NETMGR_LOG(NETMGR_LOW, "Link IPv4 address %d", (int)st.ipv4_address);
    } else if (have_saved) {
      a.iface_addr_valid = 1;
      std::memcpy(a.iface_addr, saved.addr, 16);
      a.iface_mask = saved.prefix_len;
      NETMGR_LOG(NETMGR_LOW, "Link Context Saved IPv6 address %d", (int)saved.prefix_len);
    } else if (st.ipv6_address_valid) {
      a.iface_addr_valid = 1;
      std::memcpy(a.iface_addr, st.ipv6_address.addr, 16);
      a.iface_mask = st.ipv6_address.prefix_len;
      NETMGR_LOG(NETMGR_LOW, "Link IPv6 address %d", (int)st.ipv6_address.prefix_len);
    } else {
      return -1;
    }
  }
  if (mask & WDS_MASK_GATEWAY_V01) {
    if (st.ipv4_subnet_mask_valid) a.iface_mask = hton32(st.ipv4_subnet_mask);
    std::memset(a.gtwy_addr, 0, 16);
    if (st.ipv4_gateway_valid) {
      a.gtwy_addr_valid = 1;
      put_v4(a.gtwy_addr, st.ipv4_gateway);
      NETMGR_LOG(NETMGR_LOW, "Gateway IPv4 address %d", (int)st.ipv4_gateway);
    } else if (st.ipv6_gateway_valid) {
      a.gtwy_addr_valid = 1;
      std::memcpy(a.gtwy_addr, st.ipv6_gateway.addr, 16);
      a.gtwy_mask = st.ipv6_address.prefix_len;
      NETMGR_LOG(NETMGR_LOW, "Gateway IPv6 address %s", "set");
    } else {
      return -1;
    }
  }
  if (mask & WDS_MASK_DNS_V01) {
    a.dnsp_addr_valid = a.dnss_addr_valid = 0;
    std::memset(a.dnsp_addr, 0, 16);
    std::memset(a.dnss_addr, 0, 16);
    if (st.primary_dns_ipv4_valid) {
      a.dnsp_addr_valid = 1;
      put_v4(a.dnsp_addr, st.primary_dns_ipv4);
    } else if (st.primary_dns_ipv6_valid) {
      a.dnsp_addr_valid = 1;
      std::memcpy(a.dnsp_addr, st.primary_dns_ipv6, 16);
    } else {
      NETMGR_LOG(NETMGR_LOW, "netmgr: no primary DNS");
    }
    if (st.secondary_dns_ipv4_valid) {
      a.dnss_addr_valid = 1;
      put_v4(a.dnss_addr, st.secondary_dns_ipv4);
    } else if (st.secondary_dns_ipv6_valid) {
      a.dnss_addr_valid = 1;
      std::memcpy(a.dnss_addr, st.secondary_dns_ipv6, 16);
    } else {
      NETMGR_LOG(NETMGR_LOW, "netmgr: no secondary DNS");
    }
  }
  rec->addr[fam] = a;
  return 0;
}

int queue_state_input(netmgr_link *rec, int fam, uint8_t event, bxp_client_handle h,
                      const wds_pkt_srvc_status_ind_msg_v01 &st) {
  netmgr_cmd *c = netmgr_cmd_get();
  if (c == nullptr) return -1;
  std::memcpy(c->body, &st, sizeof st);
  return netmgr_cmd_post(c, event, rec, fam, NETMGR_KIND_WDS_IND, h, WDS_PKT_SRVC_STATUS_IND_V01);
}

int packet_service_status(netmgr_cmd *cmd) {
  netmgr_link *rec = cmd->link_rec;
  wds_pkt_srvc_status_ind_msg_v01 st;
  std::memcpy(&st, cmd->body, sizeof st);
  netmgr_link_slot *ls;
  if (!netmgr_link_slot_of(rec, &ls)) return -1;
  zelt_pimutex_guard g(ls->mutex);
  int fam = netmgr_client_family(rec, cmd->client);
  if (fam < 0 || (fam == NETMGR_FAM_NIPD && !rec->nonip)) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: status from a client of no family");
    return -1;
  }
  const uint32_t tech = st.tech_name_valid ? st.tech_name : NETMGR_TECH_NONE;
  if (st.status.connection_status == WDS_CONNECTION_STATUS_DISCONNECTED_V01) {
    for (netmgr_slot &s : G().slots) {
      if (!s.in_use || s.link_rec != rec || s.call == nullptr || !netmgr_family_uses(s.call->family, fam)) continue;
      if (fam != NETMGR_FAM_NIPD) {
        int32_t users = 0;
        if (netmgr_link_user_count(rec, fam, &users) != 0) return -1;
        netmgr_link_user_remove(rec, fam);
        if (users > 1) {
          netmgr_link_teardown(cmd->client, rec, 0);
          return 0;
        }
      }
      netmgr_map_end_reason(s.call, fam, nullptr, &st);
    }
    rec->tech = NETMGR_TECH_NONE;
    rec->mtu[fam] = 0;
    return queue_state_input(rec, fam, NETMGR_WDS_DISCONNECTED_EV, cmd->client, st);
  }
  if (st.status.connection_status == WDS_CONNECTION_STATUS_CONNECTED_V01) {
    if (!rec->nonip) {
      if (runtime_settings(rec, fam, st) != 0) {
        NETMGR_LOG(NETMGR_ERR, "netmgr: connected status without usable settings");
        return -1;
      }
    } else if (rec->nipd) {
      uint32_t max = 0;
      if (netmgr_nipd_capability(rec->nipd, &max) != 0) return -1;
      if (!st.mask_valid || !(st.mask & WDS_MASK_MTU_V01) || !st.mtu_valid) {
        NETMGR_LOG(NETMGR_ERR, "netmgr: non-IP status without an MTU");
        return -1;
      }
      rec->mtu[fam] = st.mtu < max ? st.mtu : max;
      rec->nipd_max = max;
    }
    rec->tech = tech;
    return queue_state_input(rec, fam, NETMGR_WDS_CONNECTED_EV, cmd->client, st);
  }
  NETMGR_LOG(NETMGR_HIGH, "netmgr: status %u ignored", (unsigned)st.status.connection_status);
  return 0;
}

int event_report(netmgr_cmd *cmd) {
  netmgr_link *rec = cmd->link_rec;
  const int fam = netmgr_client_family(rec, cmd->client);
  if (fam < 0 || fam == NETMGR_FAM_NIPD) {
    NETMGR_LOG(NETMGR_LOW, "netmgr: statistics report of no IP family");
    return 0;
  }
  wds_event_report_ind_msg_v01 r;
  std::memcpy(&r, cmd->body, sizeof r);
  for (netmgr_slot &s : G().slots) {
    if (!s.in_use || s.link_rec != rec || s.call == nullptr || !netmgr_family_uses(s.call->family, fam)) continue;
    int32_t users = 0;
    if (netmgr_link_user_count(rec, fam, &users) != 0 || users != 1) continue;
    netmgr_apn_stats_add(s.call->params.apn_name, rec->link, fam, r.c);
    return 0;
  }
  return 0;
}

int nipd_delivery(netmgr_cmd *cmd) {
  auto *d = static_cast<nipd_data_ind_msg_v01 *>(cmd->nipd);
  if (d == nullptr) return -1;
  for (netmgr_slot &s : G().slots) {
    if (!s.in_use || s.link_rec != cmd->link_rec || s.call == nullptr) continue;
    void *copy = ds_malloc(d->data_len ? d->data_len : 1, __LINE__);
    if (copy == nullptr) return -1;
    std::memcpy(copy, d->data, d->data_len);
    return netmgr_notify_client(DSS_EVT_NIPD_DATA, s.call->ctx, copy, d->data_len) < 0 ? -1 : 0;
  }
  return 0;
}

}  // namespace

int netmgr_client_family(const netmgr_link *rec, bxp_client_handle h) {
  if (rec == nullptr || h == 0) return -1;
  for (int f = 0; f < 3; f++)
    if (rec->wds[f] == h) return f;
  return -1;
}

void netmgr_wds_ind_cb(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  if (h == 0 || data == nullptr || (buf == nullptr && len)) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: indication refused");
    return;
  }
  if (msg_id != WDS_EVENT_REPORT_IND_V01 && msg_id != WDS_PKT_SRVC_STATUS_IND_V01 &&
      msg_id != WDS_QUEUED_IND_8C_V01 && msg_id != WDS_QUEUED_IND_BB_V01) {
    NETMGR_LOG(NETMGR_HIGH, "netmgr: indication 0x%x dropped", (unsigned)msg_id);
    return;
  }
  netmgr_cmd *c = netmgr_cmd_get();
  if (c == nullptr) return;
  // The two queued indications are only logged: their bodies are not
  // decoded, so whatever the modem puts in them is accepted.
  if ((msg_id == WDS_EVENT_REPORT_IND_V01 || msg_id == WDS_PKT_SRVC_STATUS_IND_V01) &&
      bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, c->body, sizeof c->body) != BXP_NO_ERR) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: indication 0x%x does not decode: dropped", (unsigned)msg_id);
    netmgr_cmd_release(c);
    return;
  }
  netmgr_cmd_post(c, NETMGR_BXP_MSG_CMD, static_cast<netmgr_link *>(data), 0, NETMGR_KIND_WDS_IND, h, msg_id);
}

void netmgr_nipd_ind_cb(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *data) {
  if (msg_id != NIPD_DATA_IND_V01 || data == nullptr) {
    NETMGR_LOG(NETMGR_HIGH, "netmgr: non-IP indication 0x%x dropped", (unsigned)msg_id);
    return;
  }
  netmgr_cmd *c = netmgr_cmd_get();
  if (c == nullptr) return;
  c->nipd = ds_malloc(sizeof(nipd_data_ind_msg_v01), __LINE__);
  if (c->nipd == nullptr ||
      bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, c->nipd, sizeof(nipd_data_ind_msg_v01)) !=
          BXP_NO_ERR) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: non-IP data does not decode: dropped");
    netmgr_cmd_release(c);
    return;
  }
  netmgr_cmd_post(c, NETMGR_BXP_MSG_CMD, static_cast<netmgr_link *>(data), 0, NETMGR_KIND_NIPD_IND, h, msg_id);
}

void netmgr_wds_rsp_cb(bxp_client_handle h, uint32_t msg_id, void *resp, uint32_t, void *data, bxp_client_error err) {
  if (err != BXP_NO_ERR || h == 0 || resp == nullptr || data == nullptr ||
      (msg_id != WDS_ABORT_REQ_V01 && msg_id != WDS_START_NETWORK_INTERFACE_REQ_V01 &&
       msg_id != WDS_STOP_NETWORK_INTERFACE_REQ_V01)) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: answer 0x%x dropped (%d)", (unsigned)msg_id, (int)err);
    ds_free(resp, __LINE__);
    return;
  }
  netmgr_cmd *c = netmgr_cmd_get();
  if (c != nullptr) {
    std::memcpy(c->body, resp,
                msg_id == WDS_START_NETWORK_INTERFACE_REQ_V01 ? sizeof(wds_start_network_interface_resp_msg_v01)
                                                              : sizeof(wds_result_resp_msg_v01));
    netmgr_cmd_post(c, NETMGR_BXP_MSG_CMD, static_cast<netmgr_link *>(data), 0, NETMGR_KIND_WDS_RESP, h, msg_id);
  }
  ds_free(resp, __LINE__);
}

int netmgr_process_bxp_msg(netmgr_cmd *cmd) {
  if (cmd->link_rec == nullptr) return -1;
  switch (cmd->kind) {
    case NETMGR_KIND_WDS_IND:
      if (cmd->msg_id == WDS_EVENT_REPORT_IND_V01) return event_report(cmd);
      if (cmd->msg_id == WDS_PKT_SRVC_STATUS_IND_V01) return packet_service_status(cmd);
      NETMGR_LOG(NETMGR_LOW, "netmgr: indication 0x%x only logged", (unsigned)cmd->msg_id);
      return 0;
    case NETMGR_KIND_WDS_RESP:
      if (cmd->msg_id == WDS_START_NETWORK_INTERFACE_REQ_V01) {
        wds_start_network_interface_resp_msg_v01 r;
        std::memcpy(&r, cmd->body, sizeof r);
        int32_t status = 0, error = 0;
        if (r.resp.result != 0) {
          if (r.verbose_call_end_reason_valid && r.verbose_call_end_reason.call_end_reason == WDS_VCER_ACCEPTED_V01) {
            NETMGR_LOG(NETMGR_MED, "netmgr: start answered with reason 236: accepted");
          } else {
            status = -2;
            error = r.resp.error;
          }
        }
        netmgr_start_response(cmd->link_rec, cmd->client, status, error, &r);
        return 0;
      }
      if (cmd->msg_id == WDS_STOP_NETWORK_INTERFACE_REQ_V01) {
        wds_result_resp_msg_v01 r;
        std::memcpy(&r, cmd->body, sizeof r);
        netmgr_stop_response(cmd->link_rec, cmd->client, r.resp.result ? -2 : 0, r.resp.result ? r.resp.error : 0, &r);
        return 0;
      }
      NETMGR_LOG(NETMGR_LOW, "netmgr: answer 0x%x ignored", (unsigned)cmd->msg_id);
      return 0;
    case NETMGR_KIND_NIPD_IND:
      if (cmd->msg_id == NIPD_DATA_IND_V01) return nipd_delivery(cmd);
      return 0;
    default:
      NETMGR_LOG(NETMGR_ERR, "netmgr: message kind %d unknown", (int)cmd->kind);
      return -1;
  }
}
