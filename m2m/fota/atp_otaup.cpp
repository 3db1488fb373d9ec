// #OTAUP: the host checks the stored update package (report lines on its
// own AT instance) and arms the update, or asks for the agent's version
// report; both end in a reboot after the OK.
//
//   AT#OTAUP=<mode>[,<verbose>]  mode 0 check and update, 1 check only,
//                                2 version report; verbose 0-3 (default 0;
//                                not a number counts as 0)
//   AT#OTAUP=?                   OK
//   AT#OTAUP?, AT#OTAUP          ERROR
// A bad parameter or form ends with ERROR (number 4), a failed step with
// ERROR (number 3). The command keeps one FOTA handle of its own, made on
// first use and kept.
#include <cstdlib>

#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "ymra_atp.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "zelt_boot.h"

namespace {

constexpr int32_t kBadParameter = 4, kFailed = 3;
constexpr uint32_t kRebootDelayMs = 2000;
constexpr uint16_t kTraceSpeed = 3;

YMRA_FOTA_HANDLE *g_handle;
// The handle lived in the heap of the boot that made it.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_handle = nullptr; });

#define OTAUP_LOG(...) ymra_trace_log("atp_otaup", __LINE__, TC_LWM2M, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

void error(ymra_atp_handle_t h, uint8_t i, int32_t code) { ymra_atp_release(h, i, YMRA_ATP_RESULT_ERROR, code, nullptr); }

bool digits(const char *p) {
  if (!p || !*p) return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// OK, then the reboot two seconds later.
void ok_and_reboot(ymra_atp_handle_t h, uint8_t i, YMRA_POWER_HANDLE *p) {
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  ymra_os_taskSleep(ymra_os_ms2ticks(kRebootDelayMs));
  if (ymra_power_reboot(p) != 1) {
    OTAUP_LOG("Error ymra_power_reboot %d", 0);
    if (ymra_power_deinit(p) != 1) OTAUP_LOG("Error ymra_power_deinit %d", 0);
  }
}

void at_otaup(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return error(h, i, kBadParameter);
  if (r->type == YMRA_ATP_CMD_TEST) return (void)ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  if (r->type != YMRA_ATP_CMD_SET) return error(h, i, kBadParameter);
  if (r->count < 1 || r->count > 2 || !digits(r->params[0]) || std::strtoul(r->params[0], nullptr, 10) > 2) {
    OTAUP_LOG("Error in ItemNum or in atpParam->Item[0]= %s", r->count ? r->params[0] : "");
    return error(h, i, kBadParameter);
  }
  const uint32_t mode = (uint32_t)std::strtoul(r->params[0], nullptr, 10);
  const unsigned long verbose = r->count == 2 && r->params[1] ? std::strtoul(r->params[1], nullptr, 10) : 0;
  if (verbose > 3) {
    OTAUP_LOG("Error in ItemNum or in atpParam->Item[1]= %s", r->params[1]);
    return error(h, i, kBadParameter);
  }
  if (!g_handle && ymra_fota_init(&g_handle, nullptr, 0) != 1) {
    OTAUP_LOG("ymra_fota_init failed: %d", 0);
    g_handle = nullptr;
    return error(h, i, kFailed);
  }
  if (mode != 2 &&
      !ymra_fota_update_package_check_setup(g_handle, h, i, YMRA_FOTA_CHECK_SOURCE, (uint16_t)verbose)) {
    OTAUP_LOG("Error ymra_fota_update_package_check_setup src %d", (int)YMRA_FOTA_CHECK_SOURCE);
    return error(h, i, kFailed);
  }
  if (mode == 1) return (void)ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  if (!ymra_fota_config_set(g_handle, (uint16_t)verbose, kTraceSpeed)) {
    OTAUP_LOG("Error ymra_fota_config_set %d", 0);
    return error(h, i, kFailed);
  }
  if (mode == 0 && !ymra_fota_start(g_handle)) {
    OTAUP_LOG("Error ymra_fota_start %d", 0);
    return error(h, i, kFailed);
  }
  if (mode == 2 && !ymra_fota_state_set(g_handle, YMRA_FOTA_STATE_VERSION)) {
    OTAUP_LOG("Error ymra_fota_state_set %d", 0);
    return error(h, i, kFailed);
  }
  YMRA_POWER_HANDLE *p = nullptr;
  if (ymra_power_init(&p, nullptr, 0) != 1) {
    OTAUP_LOG("Error ymra_power_init %d", 0);
    return error(h, i, kFailed);
  }
  ok_and_reboot(h, i, p);
}

}  // namespace

extern "C" void atp_otaup_register(ymra_atp_handle_t atp, atptask_handle_t task) {
  atptask_register(atp, "#OTAUP", 0, at_otaup, nullptr, task);
}
