// The LKV service and its AT commands: "#LKV" asks one terrestrial
// position and answers it later in a line of its own ("#LKV: lat, lon,
// alt, accuracy"); "#LKVEN" and "#LKVENA" read and change whether LKV is
// enabled, the change restarting the module one second after OK. A change
// the modem's NV refuses ends with ERROR and no restart.
//
// The service runs on the task runner (lkv_runner.h): "LKVService" opens
// the service's GNSS handle, installs the three operations the commands
// call (request, enable, status) and registers the commands; each "#LKV"
// runs its request on a task "ASYNC_LKV", which writes the line and asks
// "LKVService" to destroy it. A request whose result does not come within
// 30 s answers "#LKV: TIMEOUT".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atgnss.h"
#include "hw/hw.h"
#include "lkv_runner.h"
#include "ymra_gnss.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kResultMs = 30000, kRestartDelayMs = 1000, kStartedMs = 5000;
constexpr uint32_t kCommands = 3;

void trace(const char *text) { ymra_trace_log("at_hash_LKV", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s", text); }
void svc_trace(const char *text) {
  ymra_trace_log("ymra_lkv_common", __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s", text);
}

// The service's state: the answer of the current request, published to the
// waiting task by regSem's give.
struct Service {
  volatile uint8_t locationZero;
  uint8_t commandCount;
  YMRA_OS_SEM_HANDLE regSem;
  YMRA_GNSS_HANDLE gnssHandle;
  uint32_t resultCount;
  char response[128];
  YMRA_OS_SEM_HANDLE started;  // given once the commands are registered
  ymra_atp_handle_t parser;
};
Service g_svc;

// The operations the commands call, installed by the service's start.
struct Operations {
  int (*request)();
  int (*enable)(uint32_t value);
  int (*status)();
};
Operations g_ops;

// "#LKV": the running request's parser handle and whether one runs.
ymra_atp_handle_t g_pending = nullptr;
volatile bool g_busy = false;
atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });

YMRA_OS_SEM_HANDLE counting_sem() {
  YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
  YMRA_OS_SEM_HANDLE s = nullptr;
  if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V("regSem"),
                              YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(0)) != YMRA_OS_SUCCESS ||
      ymra_os_sem_init(&s, &a) != YMRA_OS_SUCCESS)
    return nullptr;
  return s;
}

// The GNSS callback of the service's handle: each LKV result as its line.
void on_result(YMRA_GNSS_HANDLE, uint32_t, uint16_t size, void *data, void *) {
  if (data && size != sizeof(GnssLocationRecord)) return;  // NMEA of this handle is not asked for
  char text[128] = {};
  const auto *r = static_cast<const GnssLocationRecord *>(data);
  if (!r || r->error == 10 || r->error == 14) {
    std::snprintf(text, sizeof text, "error");
  } else {
    std::snprintf(text, sizeof text, "#LKV: %.6f, %.6f, %.2f, %.2f\r\n", r->latitude, r->longitude, r->altitude,
                  (double)r->hAccuracy);
    if (r->latitude == 0.0) g_svc.locationZero = 1;
  }
  std::memcpy(g_svc.response, text, sizeof g_svc.response);
  g_svc.resultCount++;
  ymra_os_sem_put(g_svc.regSem);
}

// Request: one LKV fix and its wait; 1 with the text in response, -1 failed,
// timed out or at latitude 0.
int op_request() {
  g_svc.resultCount = 0;
  g_svc.locationZero = 0;
  std::snprintf(g_svc.response, sizeof g_svc.response,
                "Accuracy: 0.00\r\nLatitude: 0.00\r\nLongitude: 0.00\r\nAltitude: 0.00\r\n");
  if (ymra_gnss_LKV(g_svc.gnssHandle) != 1) {
    svc_trace("LKV - ymra_gnss_LKV Fail");
    return -1;
  }
  if (ymra_os_sem_get(g_svc.regSem, ymra_os_ms2ticks(kResultMs)) != YMRA_OS_SUCCESS) return -1;
  return g_svc.locationZero ? -1 : 1;
}
int op_enable(uint32_t value) {
  const int rc = ymra_gnss_EnableLKV(g_svc.gnssHandle, value);
  if (rc != 1) svc_trace("LKV - ymra_gnss_LKV Fail");
  return rc == 1 ? 1 : rc;
}
int op_status() {
  uint8_t st = 0;
  const int rc = ymra_gnss_GetLKVstatus(g_svc.gnssHandle, &st);
  if (rc != 1) {
    svc_trace("LKV - ymra_gnss_LKV Fail");
    return rc;
  }
  return st == 1 ? 1 : 0;
}

void lkv_at_init(uint32_t command_count);

// "LKVService": parameter 1 = 1 destroys "ASYNC_LKV" and frees "#LKV";
// anything else (0 at start) opens the handle and registers the commands.
void service(uint32_t, uint32_t param1, uint32_t) {
  if (param1 == 1) {
    if (lkv_task_destroy(lkv_task_find("ASYNC_LKV") + 1) == 0) g_busy = false;
    return;
  }
  if (ymra_gnss_init(&g_svc.gnssHandle, on_result, nullptr) != 1) {
    g_svc.gnssHandle = nullptr;
    svc_trace("LKV - ymra_gnss_init Fail");
  } else if (!g_svc.regSem && !(g_svc.regSem = counting_sem())) {
    if (ymra_gnss_deinit(g_svc.gnssHandle) != 1) svc_trace("LKV - ymra_gnss_deinit Fail");
    g_svc.gnssHandle = nullptr;
  } else {
    g_ops = {op_request, op_enable, op_status};
    lkv_at_init(g_svc.commandCount);
  }
  ymra_os_sem_put(g_svc.started);
}

// "ASYNC_LKV": the request, its line on the asking instance, then
// "LKVService" is asked to end this task.
void async_lkv(uint32_t, uint32_t, uint32_t instance) {
  const int rc = g_ops.request ? g_ops.request() : -1;
  char line[128];
  if (rc == -1)
    std::snprintf(line, sizeof line, "%s",
                  std::strncmp(g_svc.response, "#LKV: 0.000000", 14) == 0 ? "#LKV: LKV_DISABLED" : "#LKV: TIMEOUT");
  else if (std::strcmp(g_svc.response, "error") == 0)
    std::snprintf(line, sizeof line, "#LKV: ERROR");
  else
    std::snprintf(line, sizeof line, "%.*s", (int)strcspn(g_svc.response, "\r\n"), g_svc.response);
  if (ymra_atp_unsolicited_add((uint8_t)instance, line, 1) != 1 &&
      ymra_atp_unsolicited_add((uint8_t)instance, line, 1) != 1)
    trace("LKV - Cannot send message out!");
  g_pending = nullptr;
  if (lkv_task_send(lkv_task_find("LKVService") + 1, 0, 1, 0) != 1) trace("LKV - LKVService not told");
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
  if (g_busy) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  g_pending = h;
  // Busy before the task can run: a request that ends at once finds it set
  // and clears it.
  g_busy = true;
  const int id = lkv_task_create("ASYNC_LKV", 4096, 2, 10, async_lkv);
  if (id <= 0) {
    g_busy = false;
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  if (lkv_task_send(id, 0, 0, inst) != 1) {
    g_busy = false;
    lkv_task_destroy(id);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 3, nullptr);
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
    const int st = g_ops.status ? g_ops.status() : -1;
    if (st == -2) {
      ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 1153, nullptr);
      return;
    }
    if (st < 0) {
      ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
      return;
    }
    std::snprintf(t, sizeof t, "%s: %d", prefix, st == 0 ? 0 : 1);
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
  const int en = g_ops.enable ? g_ops.enable(v) : -1;
  if (en == -2) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, 1153, nullptr);
    return;
  }
  if (v > 1 || en != 1) {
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

// The command table, the first command_count rows registered in order; a
// refused row is tried once more and ends the registration.
void lkv_at_init(uint32_t command_count) {
  struct Row {
    const char *name;
    void (*handler)(ymra_atp_handle_t, uint8_t);
  };
  static const Row kRows[] = {{"#LKV", at_lkv}, {"#LKVENA", at_lkven<true>}, {"#LKVEN", at_lkven<false>}};
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    trace("LKV - aptask_init failed! Aborting");
    return;
  }
  for (uint32_t i = 0; i < command_count && i < kCommands; i++) {
    if (atptask_register(g_svc.parser, kRows[i].name, 1, kRows[i].handler, nullptr, g_task) == 1) continue;
    if (atptask_register(g_svc.parser, kRows[i].name, 1, kRows[i].handler, nullptr, g_task) == 1) continue;
    trace("LKV - Cannot register!");
    trace("LKV - atp_register_all_commands failed! Aborting.");
    return;
  }
}

}  // namespace

// The service's start: the runner, then "LKVService" with its start-up
// message. Start-up waits (at most 5 s) until the service has registered
// the commands, so they exist once the AT feature modules have started.
extern "C" void lkv_service_start(uint32_t command_count, ymra_atp_handle_t parser) {
  lkv_runner_init();
  g_svc.commandCount = (uint8_t)command_count;
  g_svc.parser = parser;
  if (!g_svc.started) {
    YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
    if (ymra_os_sem_setAttrItem(&a, 3, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_TYPE, YMRA_OS_SEM_ATTR_INITIAL,
                                YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(0)) != YMRA_OS_SUCCESS ||
        ymra_os_sem_init(&g_svc.started, &a) != YMRA_OS_SUCCESS)
      g_svc.started = nullptr;
  }
  const int id = lkv_task_create("LKVService", 32768, 2, 10, service);
  if (id <= 0 || lkv_task_send(id, 0, 0, 0) != 1) {
    svc_trace("LKV - cannot create task!");
    return;
  }
  if (g_svc.started) ymra_os_sem_get(g_svc.started, ymra_os_ms2ticks(kStartedMs));
}

extern "C" void app_init_atlkv(ymra_atp_handle_t h) { lkv_service_start(kCommands, h); }
