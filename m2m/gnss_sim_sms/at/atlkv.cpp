// The LKV service and its AT commands: "#LKV" asks one terrestrial
// position and answers it later in a line of its own ("#LKV: lat, lon,
// alt, accuracy"); "#LKVEN" and "#LKVENA" read and change whether LKV is
// enabled, the change restarting the module one second after OK. A change
// the modem's NV refuses ends with ERROR and no restart. A request whose
// result does not come within 30 s answers "#LKV: TIMEOUT".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgnss.h"
#include "hw/hw.h"
#include "ymra_gnss.h"
#include "ymra_power.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

constexpr uint32_t kResultMs = 30000, kRestartDelayMs = 1000;
constexpr uint32_t kResult = 1;

YMRA_GNSS_HANDLE g_gnss = nullptr;
atptask_handle_t g_task = nullptr;
zelt_signal_t g_sig;
zelt_lazy_pimutex g_lock;
char g_response[128];
volatile bool g_zero = false, g_busy = false;
ymra_atp_handle_t g_pending = nullptr;
uint8_t g_instance = 0;

void trace(const char *text) { ymra_trace_log("at_hash_LKV", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s", text); }

// The GNSS callback of the service's handle: each LKV result as its line.
void on_result(YMRA_GNSS_HANDLE, uint32_t, uint16_t size, void *data, void *) {
  if (size != sizeof(GnssLocationRecord)) return;  // NMEA of this handle is not asked for
  char text[128] = {};
  const auto *r = static_cast<const GnssLocationRecord *>(data);
  if (!r || r->error == 10 || r->error == 14) {
    std::snprintf(text, sizeof text, "error");
  } else {
    std::snprintf(text, sizeof text, "#LKV: %.6f, %.6f, %.2f, %.2f", r->latitude, r->longitude, r->altitude,
                  (double)r->hAccuracy);
    if (r->latitude == 0.0) g_zero = true;
  }
  {
    zelt_pimutex_guard g(g_lock.get());
    std::memcpy(g_response, text, sizeof g_response);
  }
  zelt_signal_set(&g_sig, kResult);
}

// "ASYNC_LKV": one request, its line, then the command is free again.
void async_lkv(void *) {
  g_zero = false;
  std::snprintf(g_response, sizeof g_response, "#LKV: 0.000000");
  zelt_signal_clear(&g_sig, kResult);
  const char *line = "#LKV: TIMEOUT";
  char copy[128];
  uint32_t bits = 0;
  if (ymra_gnss_LKV(g_gnss) == 1 &&
      zelt_signal_wait_timed(&g_sig, kResult, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(kResultMs)) ==
          0 &&
      (bits & kResult)) {
    zelt_pimutex_guard g(g_lock.get());
    std::memcpy(copy, g_response, sizeof copy);
    line = g_zero ? "#LKV: LKV_DISABLED" : std::strcmp(copy, "error") == 0 ? "#LKV: ERROR" : copy;
  }
  if (ymra_atp_unsolicited_add(g_instance, line, 1) != 0 && ymra_atp_unsolicited_add(g_instance, line, 1) != 0)
    trace("LKV - Cannot send message out!");
  g_pending = nullptr;
  g_busy = false;
}

void at_lkv(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = nullptr;
  if (!h) return trace("LKV - atpHandle is NULL");
  if (ymra_atp_get_input_data(h, inst, &req) != 1 || !req) return;
  if (req->type == YMRA_ATP_CMD_TEST) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (req->type != YMRA_ATP_CMD_EXEC && req->type != YMRA_ATP_CMD_NOPAR) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  if (g_busy || !g_gnss) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  g_busy = true;
  g_pending = h;
  g_instance = inst;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "ASYNC_LKV");
  zelt_thread_attr_set_priority(&a, 202);
  zelt_thread_attr_set_stack_size(&a, 4096);
  zelt_thread_t t;
  if (zelt_thread_create(&t, &a, async_lkv, nullptr) != 0) {
    g_busy = false;
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}

template <bool A>
void at_lkven(ymra_atp_handle_t h, uint8_t inst) {
  const char *prefix = A ? "#LKVENA" : "#LKVEN";
  ymra_atp_request_t *req = nullptr;
  if (!h) return trace("LKV - atpHandle is NULL");
  if (ymra_atp_get_input_data(h, inst, &req) != 1 || !req) return;
  char t[32];
  if (req->type == YMRA_ATP_CMD_TEST) {
    std::snprintf(t, sizeof t, "%s: (0-1)", prefix);
    ymra_atp_msgout(h, inst, t);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (req->type == YMRA_ATP_CMD_READ) {
    uint8_t st = 0;
    if (!g_gnss || ymra_gnss_GetLKVstatus(g_gnss, &st) != 1) {
      ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
      return;
    }
    std::snprintf(t, sizeof t, "%s: %d", prefix, st ? 1 : 0);
    ymra_atp_msgout(h, inst, t);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (req->type != YMRA_ATP_CMD_SET) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  const char *p = req->count ? req->params[0] : "";
  bool digits = *p != 0 && std::strlen(p) <= 3;
  for (const char *c = p; *c; c++) digits = digits && *c >= '0' && *c <= '9';
  if (!digits) {
    trace("Not a valid number");
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  const uint32_t v = (uint32_t)std::atoi(p);
  // A value above 1 and a write the modem refuses end with ERROR: nothing
  // changed, so the module is not restarted.
  if (v > 1 || !g_gnss || ymra_gnss_EnableLKV(g_gnss, v) != 1) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  YMRA_POWER_HANDLE *pw = nullptr;
  if (ymra_power_init(&pw, nullptr, 0) != 1) {
    trace("lkv ymra_power_init ERROR");
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 1154, nullptr);
    return;
  }
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
  zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kRestartDelayMs));
  if (ymra_power_reboot(pw) != 1) {
    trace("lkv ymra_power_reboot ERROR");
    if (ymra_power_deinit(pw) != 1) trace("lkv ymra_power_deinit ERROR");
  }
}

}  // namespace

extern "C" void app_init_atlkv(ymra_atp_handle_t h) {
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    trace("LKV - aptask_init failed! Aborting");
    return;
  }
  zelt_signal_init(&g_sig);
  if (ymra_gnss_init(&g_gnss, on_result, nullptr) != 1) {
    g_gnss = nullptr;
    trace("LKV - ymra_gnss_init Fail");
  }
  atptask_register(h, "#LKV", 1, at_lkv, nullptr, g_task);
  atptask_register(h, "#LKVENA", 1, at_lkven<true>, nullptr, g_task);
  atptask_register(h, "#LKVEN", 1, at_lkven<false>, nullptr, g_task);
}
