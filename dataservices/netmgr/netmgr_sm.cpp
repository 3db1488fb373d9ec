// The state machine netmgr_sm on the command queue "netmgr_cmdq": every
// change of a call becomes a command, and its handler runs on the queue's
// one thread, so no two transitions of any instance overlap. Instances:
// 3 x link + family (netmgr.h). Handlers run with the data-call mutex held,
// taken by netmgr_cmd_process, then a link slot's inside.
#include <cstring>

#include "err.h"
#include "netmgr_internal.h"
#include "zelt_boot.h"

namespace {

ds_cmdq_info_t g_queue;

const char *const kEventNames[] = {"NETMGR_BXP_MSG_CMD", "NETMGR_CALL_CONNECT_CMD", "NETMGR_CALL_DISCONNECT_CMD",
                                   "NETMGR_WDS_CONNECTED_EV", "NETMGR_WDS_DISCONNECTED_EV"};

[[noreturn]] void fatal(uint32_t line, const char *what) {
  NETMGR_LOG(MSG_LEGACY_FATAL, "%s, %d - Fatal Error: '%s'", "netmgr_sm.cpp", (int)line, what);
  ERR_FATAL_AT("netmgr_sm.cpp", line, 0, 0, 0);
}

netmgr_cmd *payload_of(stm_state_machine_t *sm, void *payload, uint32_t line) {
  if (sm == nullptr) fatal(line, "sm == NULL");
  if (payload == nullptr) fatal(line, "payload == NULL");
  return static_cast<netmgr_cmd *>(payload);
}

stm_state_t on_connect(stm_state_machine_t *sm, void *p) {
  const netmgr_cmd *c = payload_of(sm, p, __LINE__);
  NETMGR_LOG(NETMGR_LOW, "netmgr_sm: call connect on link %d", (int)c->link);
  return NETMGR_STATE_COMING_UP;
}

stm_state_t on_disconnect(stm_state_machine_t *sm, void *p) {
  const netmgr_cmd *c = payload_of(sm, p, __LINE__);
  NETMGR_LOG(NETMGR_LOW, "netmgr_sm: call disconnect on link %d", (int)c->link);
  return NETMGR_STATE_GOING_DOWN;
}

stm_state_t on_wds_connected(stm_state_machine_t *sm, void *p) {
  netmgr_cmd *c = payload_of(sm, p, __LINE__);
  wds_pkt_srvc_status_ind_msg_v01 st;
  std::memcpy(&st, c->body, sizeof st);
  const int32_t next = st.status.reconfiguration_required ? netmgr_link_reconfigure(c->client, c->link_rec)
                                                          : netmgr_link_configure(c->client, c->link_rec);
  NETMGR_LOG(NETMGR_MED, "netmgr_sm: link %d configured: next state %d", (int)c->link, (int)next);
  return next;
}

stm_state_t on_wds_disconnected(stm_state_machine_t *sm, void *p) {
  netmgr_cmd *c = payload_of(sm, p, __LINE__);
  return netmgr_link_teardown(c->client, c->link_rec, 1);
}

stm_state_t on_bxp_msg(stm_state_machine_t *sm, void *p) {
  netmgr_cmd *c = payload_of(sm, p, __LINE__);
  if (netmgr_process_bxp_msg(c) != 0)
    NETMGR_LOG(NETMGR_ERR, "netmgr_sm: message of kind %d on link %d failed", (int)c->kind, (int)c->link);
  return STM_STATE_STAY;
}

void nothing_m(stm_state_machine_t *, void *) {}
void nothing_err(int32_t, const char *, uint32_t, stm_state_machine_t *) {}
void nothing_dbg(int, stm_state_machine_t *, stm_state_t, void *) {}

const stm_state_map_t kStates[] = {
    {"NETMGR_STATE_INITED", nullptr, nullptr, nullptr},
    {"NETMGR_STATE_COMING_UP", nullptr, nullptr, nullptr},
    {"NETMGR_STATE_UP", nullptr, nullptr, nullptr},
    {"NETMGR_STATE_GOING_DOWN", nullptr, nullptr, nullptr},
};
const stm_input_map_t kInputs[] = {
    {kEventNames[0], NETMGR_BXP_MSG_CMD},      {kEventNames[1], NETMGR_CALL_CONNECT_CMD},
    {kEventNames[2], NETMGR_CALL_DISCONNECT_CMD}, {kEventNames[3], NETMGR_WDS_CONNECTED_EV},
    {kEventNames[4], NETMGR_WDS_DISCONNECTED_EV},
};
// Rows: INITED, COMING_UP, UP, GOING_DOWN; columns as kInputs.
const stm_transition_fn_t kTrans[] = {
    on_bxp_msg, on_connect, nullptr,       nullptr,          nullptr,
    on_bxp_msg, nullptr,    on_disconnect, on_wds_connected, on_wds_disconnected,
    on_bxp_msg, nullptr,    on_disconnect, on_wds_connected, on_wds_disconnected,
    on_bxp_msg, nullptr,    nullptr,       nullptr,          on_wds_disconnected,
};
const stm_state_machine_constdata_t kMachine = {kNetmgrInstances, 4, kStates, 5, kInputs, kTrans,
                                                nothing_m, nothing_m, nothing_err, nothing_dbg,
                                                NETMGR_STATE_INITED};

#define NETMGR_INST(i) {&kMachine, "NETMGR_SM[" #i "]", 0, i}
const stm_state_machine_perinst_constdata_t kInst[kNetmgrInstances] = {
    NETMGR_INST(0), NETMGR_INST(1), NETMGR_INST(2), NETMGR_INST(3), NETMGR_INST(4),  NETMGR_INST(5),
    NETMGR_INST(6), NETMGR_INST(7), NETMGR_INST(8), NETMGR_INST(9), NETMGR_INST(10), NETMGR_INST(11),
};
stm_state_machine_t g_sm[kNetmgrInstances];

// The queue (its list in the boot's heap, its thread in the boot's kernel)
// and the machines are the boot's: the start-up makes them again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_queue = ds_cmdq_info_t{};
  for (stm_state_machine_t &m : g_sm) m = stm_state_machine_t{};
});

bool live(const netmgr_link *rec) {
  if (rec == nullptr) return false;
  for (const netmgr_slot &s : netmgr_global()->slots)
    if (s.in_use && s.link_rec == rec) return true;
  return false;
}

void cmd_process(ds_cmd_t *hdr, void *data) {
  auto *c = reinterpret_cast<netmgr_cmd *>(hdr);
  if (hdr == nullptr || data == nullptr || data != hdr) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_cmd_process: bad command");
    return;
  }
  zelt_pimutex_guard g(netmgr_mutex());
  if (!live(c->link_rec)) {
    // The record went away while the command waited (a refused start, a
    // torn-down link): nothing is left to change.
    NETMGR_LOG(NETMGR_HIGH, "Process command with event name[%s]: link record gone", netmgr_event_name(c->event));
    return;
  }
  if (c->link < NETMGR_LINKS)
    NETMGR_LOG(NETMGR_LOW, "Process command with event name[%s] for link_id[%d] in v4state[%d]/v6state[%d]",
               netmgr_event_name(c->event), (int)c->link, (int)netmgr_sm_state(netmgr_instance(c->link, 0)),
               (int)netmgr_sm_state(netmgr_instance(c->link, 1)));
  const int32_t rc = stm_instance_input(0, g_sm, c->instance, c->event, c);
  if (rc != 0)
    NETMGR_LOG(NETMGR_HIGH, "Process command with event name[%s] for link[%d] failed[%d]!", netmgr_event_name(c->event),
               (int)c->link, (int)rc);
}

void cmd_free(ds_cmd_t *hdr, void *data) {
  if (hdr == nullptr || data != hdr) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_cmd_free: bad command");
    return;
  }
  auto *c = reinterpret_cast<netmgr_cmd *>(hdr);
  if (c->nipd) ds_free(c->nipd, __LINE__);
  ds_free(c, __LINE__);
}

}  // namespace

const char *netmgr_event_name(uint8_t event) { return event <= kNetmgrEventMax ? kEventNames[event] : "?"; }

int32_t netmgr_sm_state(uint32_t instance) {
  return instance < kNetmgrInstances ? stm_get_state(&g_sm[instance]) : STM_STATE_INACTIVE;
}

int netmgr_cmdq(void) {
  for (uint32_t i = 0; i < kNetmgrInstances; i++) g_sm[i] = {&kInst[i], STM_STATE_INACTIVE, 0, 0, 0, 0};
  for (uint32_t i = 0; i < kNetmgrInstances; i++)
    if (stm_instance_activate(g_sm, i, nullptr) != 0) {
      NETMGR_LOG(NETMGR_ERR, "netmgr_cmdq: instance %d not activated", (int)i);
      return -1;
    }
  return ds_cmdq_init(&g_queue, kNetmgrCmdqMax, kNetmgrCmdqPriority, "netmgr_cmdq");
}

netmgr_cmd *netmgr_cmd_get(void) {
  auto *c = static_cast<netmgr_cmd *>(ds_malloc(sizeof(netmgr_cmd), __LINE__));
  if (c == nullptr) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_cmd_get: no memory");
    return nullptr;
  }
  c->hdr.execute_f = cmd_process;
  c->hdr.free_f = cmd_free;
  c->hdr.data = c;
  return c;
}

int netmgr_cmd_enqueue(netmgr_cmd *c) {
  if (c == nullptr || c->event > kNetmgrEventMax) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_cmd_enqueue: command refused");
    return -1;
  }
  if (c->link < NETMGR_LINKS)
    NETMGR_LOG(NETMGR_LOW, "Enqueuing command with event name[%s] for link_id[%d] in v4state[%d]/v6state[%d]",
               netmgr_event_name(c->event), (int)c->link, (int)netmgr_sm_state(netmgr_instance(c->link, 0)),
               (int)netmgr_sm_state(netmgr_instance(c->link, 1)));
  if (ds_cmdq_put(&g_queue, &c->hdr) != 0) {
    NETMGR_LOG(NETMGR_ERR, "Enqueuing command with event name[%s] for link_id[%d] failed!",
               netmgr_event_name(c->event), (int)c->link);
    return -1;
  }
  return 0;
}

int netmgr_cmd_post(netmgr_cmd *c, uint8_t event, netmgr_link *rec, int family, uint8_t kind,
                    bxp_client_handle client, uint32_t msg_id) {
  const bool message = event == NETMGR_BXP_MSG_CMD;
  c->event = event;
  c->link_rec = rec;
  c->link = message || rec == nullptr ? 0 : rec->link;
  c->instance = message ? 0 : (uint8_t)netmgr_instance(c->link, family);
  c->kind = kind;
  c->client = client;
  c->msg_id = msg_id;
  if (netmgr_cmd_enqueue(c) == 0) return 0;
  netmgr_cmd_release(c);
  return -1;
}

void netmgr_cmd_release(netmgr_cmd *c) {
  if (c == nullptr || c->hdr.free_f == nullptr) {
    NETMGR_LOG(NETMGR_ERR, "netmgr_cmd_release: no free function");
    return;
  }
  c->hdr.free_f(&c->hdr, c->hdr.data);
}
