// The built-in PSM test client (start-up task "psm_test_app"): with
// "/ril/psm/enable_auto_test" (or "enable_legacy_test") present it runs
// PSM cycles forever: register, wait for full service from the modem's
// network-access service, vote with "ACTIVE_TIMER" and "TIME_IN_PSM" from
// that file, sleep, withdraw. Without an enabling file it logs that it is
// not enabled and ends. Everything it does goes to the log "PSM_TEST".
//
// A PSM test module image under "/ril/psm/" is not loaded from here: an
// application module goes through the application manager's
// authenticated loader like any other, so the task logs it and ends.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ULogFront.h"
#include "bxp_client.h"
#include "dlist.h"
#include "efs.h"
#include "hw/hw.h"
#include "kvfile.h"
#include "nas_service_v01.h"
#include "psm_internal.h"
#include "rcinit.h"
#include "zelt.h"

namespace {

constexpr const char *kAuto = "/ril/psm/enable_auto_test";
constexpr const char *kLegacy = "/ril/psm/enable_legacy_test";
constexpr const char *kImages[] = {"/ril/psm/dam_psmtest.bin", "/ril/psm/dam_psmtest_llvm.bin"};
constexpr uint32_t kTimeoutMs = 5000;

struct Settings {
  int32_t active = -1, time_in_psm = 150, modem_required = 1, gps_debug = 0;
  bool loaded = false;
} g_set;

ULogHandle g_log = nullptr;
int32_t g_id = -1;
uint32_t g_cycles = 0;
zelt_lazy_pimutex g_lock;
zelt_signal_t g_full_sig;
volatile bool g_full = false;
bxp_client_handle g_nas = 0;

void tlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tlog(const char *fmt, ...) {
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (g_log) ULogFront_RealTimeText(g_log, line);
}

bool exists(const char *path) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return false;
  efs_close(fd);
  return true;
}

void load_settings() {
  if (g_set.loaded) return;
  g_set.loaded = true;
  const psm::KvInt keys[] = {{"ACTIVE_TIMER", &g_set.active},
                             {"TIME_IN_PSM", &g_set.time_in_psm},
                             {"MODEM_REQUIRED", &g_set.modem_required},
                             {"GPS_DEBUG", &g_set.gps_debug}};
  psm::kv_ints(exists(kLegacy) ? kLegacy : kAuto, keys, sizeof keys / sizeof keys[0]);
}

void full_service(const nas_sys_info_msg_v01 &m) {
  const bool full = (m.gsm_srv_status_valid && m.gsm_srv_status.srv_status == 2) ||
                    (m.wcdma_srv_status_valid && m.wcdma_srv_status.srv_status == 2) ||
                    (m.lte_srv_status_valid && m.lte_srv_status.srv_status == 2);
  if (!full) return;
  zelt_pimutex_guard l(g_lock.get());
  g_full = true;
  zelt_signal_set(&g_full_sig, 1);
  tlog("Network Full Service: %d", 1);
}

void on_nas(bxp_client_handle h, uint32_t id, const void *buf, uint32_t len, void *) {
  if (id != NAS_SYS_INFO_IND_V01) return;
  auto *m = static_cast<nas_sys_info_msg_v01 *>(std::calloc(1, sizeof(nas_sys_info_msg_v01)));
  if (m && bxp_msg_decode(h, BXP_IDL_IND, id, buf, len, m, sizeof *m) == BXP_NO_ERR) full_service(*m);
  std::free(m);
}

void query() {
  nas_empty_req_msg_v01 req{};
  auto *m = static_cast<nas_sys_info_msg_v01 *>(std::calloc(1, sizeof(nas_sys_info_msg_v01)));
  if (m && bxp_client_send_msg_sync(g_nas, NAS_GET_SYS_INFO_REQ_V01, &req, sizeof req, m, sizeof *m, kTimeoutMs) >= 0 &&
      m->resp.result == 0)
    full_service(*m);
  std::free(m);
}

void on_status(psm_cb_msg *m) {
  if (m && m->status == PSM_ST_HEALTH_CHECK) psm_client_ack_health_check(g_id);
}

void cycle() {
  tlog("Auto test app entered");
  tlog("Cycle Number: %d ", (int)g_cycles + 1);
  load_settings();
  if (g_id < 0) {
    while (psm_client_register(&g_id, on_status) != 0) zelt_sleep(1);
    if (g_set.gps_debug) zelt_sleep(static_cast<uint32_t>(g_set.gps_debug) * 100u);
    tlog("Auto test app registered");
  }
  if (g_cycles == 0) {
    while (bxp_client_init_wait(nas_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, on_nas, nullptr, nullptr,
                                kTimeoutMs, &g_nas) != BXP_NO_ERR)
      zelt_sleep(10);
    nas_indication_register_req_msg_v01 reg{};
    reg.sys_info_valid = reg.sys_info = 1;
    nas_result_resp_msg_v01 resp{};
    bxp_client_send_msg_sync(g_nas, NAS_INDICATION_REGISTER_REQ_V01, &reg, sizeof reg, &resp, sizeof resp, kTimeoutMs);
  }
  query();
  tlog("Wait for service: Entry");
  while (!g_full) {
    uint32_t bits = 0;
    zelt_signal_wait_timed(&g_full_sig, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(1000));
  }
  tlog("Wait for service: Exit");
  tlog("Enter PSM process executing. Test app work is done.");
  psm_vote_time_req v{};
  v.active_time = g_set.active < 0 ? 0 : g_set.active;
  v.modem_required = g_set.modem_required != 0;
  v.time_in_psm.format = 1;
  v.time_in_psm.seconds = static_cast<uint32_t>(g_set.time_in_psm);
  const int32_t rc = psm_client_vote_time(g_id, &v);
  tlog("PSM Voting for this cycle: %d", rc == 0 ? 1 : 0);
}

}  // namespace

extern "C" void psm_test_app_task(uintptr_t) {
  rcinit_handshake_startup();
  g_set = Settings{};
  g_id = -1;
  g_cycles = 0;
  g_full = false;
  g_nas = 0;
  const bool enabled = exists(kAuto) || exists(kLegacy);
  const bool image = exists(kImages[0]) || exists(kImages[1]);
  if (!enabled) return;
  ULogFront_RealTimeInit(&g_log, "PSM_TEST", 16384, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  zelt_signal_init(&g_full_sig);
  if (image) {
    tlog("Auto damtest app enabled");
    tlog("Exiting: a test module loads through the application manager");
    return;
  }
  tlog("Auto test app enabled");
  for (;;) {
    cycle();
    if (g_set.time_in_psm < 1) g_set.time_in_psm = 150;
    zelt_sleep(static_cast<uint32_t>(g_set.time_in_psm) * 100u);
    psm_client_withdraw_vote(g_id);
    g_cycles++;
  }
}
