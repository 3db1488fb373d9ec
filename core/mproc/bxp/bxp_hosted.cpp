// The services this processor hosts for the modem: their start-up entry,
// their three tasks and what they share (the connect rule, the connection
// objects, the handler tables the owning subsystems hand in).
//
// Ownership: a connection object is allocated by the connect callback and
// freed by the disconnect callback. The handler tables are copied once,
// before start-up (the image's composition), and only read afterwards by
// the tasks' registrations. Each task owns its wait block.
#include <cstring>

#include "at_parser_svc_v01.h"
#include "bxp_hosted.h"
#include "bxp_internal.h"
#include "fs_svc_v01.h"
#include "ipc_router_wire.h"
#include "msg.h"
#include "rtc_svc_v01.h"
#include "zelt_boot.h"

namespace {

constexpr uint8_t kInstance = 1;
constexpr uint32_t kFsMessages = FS_SVC_STAT_V01 + 1;

bxp_csi_cb_error unsupported(void *, bxp_req_handle, uint32_t, void *, uint32_t, void *) {
  return BXP_CSI_CB_UNSUPPORTED_ERR;
}

// File access: until the file system hands in its handlers every message
// of the service is answered with error 94.
bxp_csi_msg_handler_tbl_type g_fs_table[kFsMessages];
uint32_t g_fs_count = 0;

bxp_csi_process_req g_at_invoke = nullptr;

const bxp_csi_msg_handler_tbl_type kRtcTable[] = {
    {RTC_SVC_SET_ALARM_V01, 1, bxp_rtc_svc_set_alarm},
    {RTC_SVC_CLEAR_ALARM_V01, 1, bxp_rtc_svc_clear_alarm},
    {RTC_SVC_NOTE_V01, 1, bxp_rtc_svc_note},
};

struct Hosted {
  const char *name;
  uint32_t stack;
  uint32_t mask;
  const bxp_idl_service_object *svc;
  const bxp_csi_msg_handler_tbl_type *table;
  uint32_t count;
  bool polls;  // the alarm task: waits time out to poll an armed alarm
  bool trace;  // the AT-parser task: a debug message around each event
  bxp_client_os_params os;
  zelt_thread_t thread;
};

const Hosted kFs{"BXP_FS_SVC", BXP_FS_SVC_STACK, BXP_FS_SVC_WAIT_MASK, nullptr, nullptr, 0, false, false, {}, nullptr};
const Hosted kRtc{"BXP_RTC_SVC", BXP_RTC_SVC_STACK, BXP_RTC_SVC_WAIT_MASK, nullptr, nullptr, 0, true, false, {}, nullptr};
const Hosted kAt{"BXP_AT_PARSER_SVC", BXP_AT_PARSER_SVC_STACK, BXP_AT_PARSER_SVC_WAIT_MASK, nullptr, nullptr, 0,
                 false, true, {}, nullptr};
Hosted g_fs = kFs, g_rtc = kRtc, g_at = kAt;
bool g_started = false;
// The services' tasks and signals are one boot's; the handlers the
// composition handed in (file access, AT parser) stay.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_fs = kFs;
  g_rtc = kRtc;
  g_at = kAt;
  g_started = false;
});

void hosted_task(void *arg) {
  Hosted &h = *static_cast<Hosted *>(arg);
  bxp_csi_options opt{};
  opt.options_set = BXP_CSI_OPT_INSTANCE | BXP_CSI_OPT_MSG_HANDLERS;
  opt.instance_id = kInstance;
  opt.msg_handlers = h.table;
  opt.msg_handler_count = h.count;
  bxp_csi_service_handle svc = 0;
  const bxp_csi_error rc = bxp_csi_register_with_options(h.svc, bxp_hosted_connect_cb, bxp_hosted_disconnect_cb,
                                                         nullptr, nullptr, &h.os, &opt, &svc);
  if (rc != BXP_CSI_NO_ERR) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s: service registration failed %d", h.name, (int)rc);
    return;  // the modem finds no server
  }
  zelt_signal_t *sig = bxp_client_os_signal_obj(&h.os);
  uint32_t timeout_ms = 0;
  for (;;) {
    uint32_t bits = 0;
    if (timeout_ms) {
      const int w = zelt_signal_wait_timed(sig, h.mask, ZELT_SIGNAL_ANY, &bits,
                                           (uint64_t)timeout_ms * bxp::kCounterTicksPerMs);
      if (w != ZELT_EOK || (bits & h.mask) == 0) {
        const int keep = bxp_rtc_svc_check(svc);
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "%s: alarm check %d", h.name, keep);
        if (!keep) timeout_ms = 0;
        continue;
      }
    } else {
      zelt_signal_wait(sig, h.mask, ZELT_SIGNAL_ANY);
    }
    zelt_signal_clear(sig, h.mask);
    if (h.trace) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "%s: event", h.name);
    bxp_csi_handle_event(svc, &h.os);
    if (h.trace) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "%s: event handled", h.name);
    if (h.polls && !timeout_ms) timeout_ms = BXP_RTC_SVC_POLL_MS;
  }
}

void start(Hosted &h) {
  h.os = bxp_client_os_params{};
  h.os.sig = h.mask;
  if (bxp_client_os_params_init(&h.os) != 0) return;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, h.name);
  zelt_thread_attr_set_priority(&a, BXP_HOSTED_PRIORITY);
  zelt_thread_attr_set_stack_size(&a, h.stack);
  if (zelt_thread_create(&h.thread, &a, hosted_task, &h) != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s: task not created", h.name);
}

}  // namespace

extern "C" {

int bxp_hosted_client_is_modem(bxp_client_handle_type client) {
  uint8_t addr[BXP_CLIENT_ADDR_LEN];
  if (bxp_csi_get_client_addr(client, addr) < 4) return 0;
  return bxp::le32(addr) == IPC_ROUTER_MODEM_NODE;
}

bxp_csi_cb_error bxp_hosted_connect_cb(bxp_client_handle_type client, void *, void **conn) {
  if (!conn) return BXP_CSI_CB_CONN_REFUSED;
  if (!bxp_hosted_client_is_modem(client)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "hosted service: client %u is not the modem, refused",
                (unsigned)client);
    return BXP_CSI_CB_CONN_REFUSED;
  }
  auto *c = bxp::make<bxp_hosted_conn>();
  if (!c) return BXP_CSI_CB_CONN_REFUSED;
  c->client = client;
  *conn = c;
  return BXP_CSI_CB_NO_ERR;
}

void bxp_hosted_disconnect_cb(void *conn, void *) { bxp::destroy(static_cast<bxp_hosted_conn *>(conn)); }

void bxp_fs_svc_set_handlers(const bxp_csi_msg_handler_tbl_type *table, uint32_t count) {
  if (!table || count == 0 || count > kFsMessages) {
    g_fs_count = 0;
    return;
  }
  std::memcpy(g_fs_table, table, count * sizeof *table);
  g_fs_count = count;
}

void bxp_at_parser_svc_set_handler(bxp_csi_process_req invoke) { g_at_invoke = invoke; }

// Start-up entry "bxp_fw_service": the service side of the framework, then
// the three hosted services' tasks in the order file access, alarm, AT
// parser.
void bxp_fw_service_init(void) {
  if (g_started) return;
  g_started = true;
  bxp_fw_client_xport_locks_init();
  static bxp_csi_msg_handler_tbl_type fs_default[kFsMessages];
  for (uint32_t i = 0; i < kFsMessages; i++) fs_default[i] = {(uint16_t)i, 1, unsupported};
  g_fs.svc = bxp_fs_svc_get_service_object(FS_SVC_V01_IDL_MAJOR_VERS, FS_SVC_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
  g_fs.table = g_fs_count ? g_fs_table : fs_default;
  g_fs.count = g_fs_count ? g_fs_count : kFsMessages;
  g_rtc.svc =
      bxp_rtc_svc_get_service_object(RTC_SVC_V01_IDL_MAJOR_VERS, RTC_SVC_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
  g_rtc.table = kRtcTable;
  g_rtc.count = sizeof kRtcTable / sizeof kRtcTable[0];
  static bxp_csi_msg_handler_tbl_type at_table[1];
  at_table[0] = {AT_PARSER_SVC_INVOKE_V01, 1, g_at_invoke ? g_at_invoke : unsupported};
  g_at.svc = bxp_at_parser_svc_get_service_object(AT_PARSER_SVC_V01_IDL_MAJOR_VERS, AT_PARSER_SVC_V01_IDL_MINOR_VERS,
                                                  BXP_IDL_LIB_VERSION);
  g_at.table = at_table;
  g_at.count = 1;
  start(g_fs);
  start(g_rtc);
  start(g_at);
}

}  // extern "C"
