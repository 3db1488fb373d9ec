// The update agent (fota_main.h): the update run over the package's
// entries and the reporting states after it.
//
// It runs on the module API's main task during start-up; the timers of its
// waits count down on the timer service and only give the semaphore it
// waits on (fota_wait.h).
#include "fota_main.h"

#include <cstdio>
#include <cstring>

#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "fota_wait.h"
#include "at_port.h"
#include "kd_delta.h"
#include "ymra_atp.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "zelt_boot.h"

using namespace fota_internal;

namespace {

constexpr const char *kFile = "fota_main";
constexpr uint32_t kEntryPartition = 16, kEntryAgentType = 226, kEntryApply = 232, kEntryReboot = 234,
                   kEntryAppsReload = 238, kEntrySkipRestore = 242, kEntryConditional = 244;
constexpr uint32_t kCountAt = 450;
constexpr uint32_t kRebootPauseMs = 3000, kDoneWaitMs = 6000, kCalibrationWaitMs = 10000;
constexpr uint8_t kWaitTries = 5;
constexpr uint32_t kSentCheckMs = 20, kSentChecks = 50;  // the upgrade line leaving the ports: 1 s at most
constexpr uint16_t kAgentNone = 1000;

#define AGENT_LOG(...) ymra_trace_log(kFile, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

YMRA_FOTA_HANDLE *g_handle;
ymra_atp_handle_t g_agent_atp;  // the agent's AT-parser client, which the upgrade line goes out on
// Both lived in the heap of the boot that made them.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_handle = nullptr;
  g_agent_atp = nullptr;
});

void sleep_ms(uint32_t ms) { ymra_os_taskSleep(ymra_os_ms2ticks(ms)); }

void release_handle() {
  if (g_handle) ymra_fota_deinit(g_handle);
  g_handle = nullptr;
}

void set_state(uint16_t state) { ymra_fota_state_set(g_handle, state); }

// "mytmrFota": the upgrade line on the agent's client; given once sent, or
// after the last try.
void report_tick(uintptr_t arg) {
  auto *c = reinterpret_cast<fota_wait_ctx *>(arg);
  if (ymra_atp_unsolicited_broadcast(reinterpret_cast<ymra_atp_handle_t>(c->arg), YMRA_FOTA_UPGRADED_URC, 0) == 1 ||
      c->count == 0 || --c->count == 0)
    ymra_os_sem_put(c->sem);
  else
    ymra_os_tmr_start(c->timer);
}

// The AT-parser client of the agent, then the wait for the system's parser.
void fota_agent_wait_parser() {
  if (!g_agent_atp && ymra_atp_init(&g_agent_atp, 0, nullptr, nullptr) != 1) g_agent_atp = nullptr;
  if (fota_parser_wait(kWaitTries) != 0) AGENT_LOG("Error %d", 0);
}

void wait_parameters() {
  if (fota_parameters_wait(kWaitTries) != 0) AGENT_LOG("Error %d", 0);
}

void send_upgraded() {
  if (!g_agent_atp && ymra_atp_init(&g_agent_atp, 0, nullptr, nullptr) != 1) g_agent_atp = nullptr;
  if (fota_wait_on("mytmrFota", "SleepFotaSem", report_tick, kWaitTries, reinterpret_cast<uintptr_t>(g_agent_atp)) != 0)
    AGENT_LOG("Error %d", 0);
  // The broadcast only queues the line on each AT instance: the parser's
  // task writes it out. The state after the line is written once the ports
  // have sent what they hold (bounded: a port held by flow control does not
  // stop the update), so a reset just after that write cannot lose it.
  for (uint32_t step = 0; step < kSentChecks; step++) {
    sleep_ms(kSentCheckMs);
    bool empty = true;
    for (uint32_t port = 1; port <= AT_PORT_COUNT; port++) empty = empty && atport_tx_empty(port) != 0;
    if (empty) break;
  }
}

int success() {
  const int fd = ymra_fs_open(FOTA_SUCCESS_FILE, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT, 0660);
  if (fd >= 0) ymra_fs_close(fd);
  ymra_fota_state_record_erase(g_handle);
  release_handle();
  return 0;
}

// The backup copies back over the partitions they were made from.
void restore_backups() {
  static uint8_t buffer[YMRA_FOTA_SUB_BLOCK];
  const uint16_t pairs[][2] = {{YMRA_FOTA_PART_APPS_BACKUP, YMRA_FOTA_PART_APPS},
                               {YMRA_FOTA_PART_TZ_BACKUP, YMRA_FOTA_PART_TZ},
                               {YMRA_FOTA_PART_RPM_BACKUP, YMRA_FOTA_PART_RPM},
                               {YMRA_FOTA_PART_TZ_DEVCFG_BACKUP, YMRA_FOTA_PART_TZ_DEVCFG}};
  for (const auto &p : pairs)
    if (!ymra_fota_partition_copy(p[0], p[1], buffer)) AGENT_LOG("restore of partition %d failed", (int)p[1]);
}

// A failed attempt on the entry of the state word: counted, then a reboot
// for the next try; the last one gives the update up. Returns only when the
// update was given up (start-up goes on).
void failed_attempt(uint16_t entry) {
  uint8_t count = 0;
  ymra_fota_state_attempts_get(entry, &count);
  if (count + 1u < FOTA_AGENT_ATTEMPTS && ymra_fota_state_attempts_set(entry, (uint8_t)(count + 1)) == 1) {
    ymra_fota_printf(0, 0, "Attempt %d of %d failed, rebooting...", count + 1, (int)FOTA_AGENT_ATTEMPTS);
    fota_agent_reboot();
  }
  ymra_fota_printf(0, 0, "Update failed, restoring the backups");
  restore_backups();
  ymra_fota_state_record_erase(g_handle);
  ymra_fota_package_invalidate();
  if (fota_common_send_urc(YMRA_FOTA_EV_UPDATE_FAILED, nullptr, 1) != 1) AGENT_LOG("Failed sending URC");
}

int run_agent(uint16_t type, uint8_t *entry, bool &halts) {
  halts = true;
  int rc = 0;
  switch (type) {
    case 0:
      if ((rc = fota_agent_raw(entry)) < 0) ymra_fota_printf(0, 0, "Agent RAW Error %d", rc);
      break;
    case 1:
      if ((rc = fota_agent_lzo(entry)) < 0) ymra_fota_printf(0, 0, "Agent Compressor Error %ld", (long)rc);
      break;
    case 2:
      if ((rc = fota_agent_delta(entry)) < 0) ymra_fota_printf(0, 0, "Agent KD Error %ld", (long)rc);
      break;
    case 3:
      if ((rc = fota_agent_cal_slot(entry)) < 0) ymra_fota_printf(0, 0, "Agent XDLN Error %ld", (long)rc);
      break;
    case 5:
      if ((rc = fota_agent_special(entry)) < 0) ymra_fota_printf(0, 0, "Agent special case Error %ld", (long)rc);
      break;
    case 4:
      halts = false;
      if ((rc = fota_agent_filesystem(entry)) < 0) ymra_fota_printf(0, 0, "Agent filesystem Error %ld", (long)rc);
      break;
    case 8:
    case 10:
    case 13: {
      const int v = type == 8 ? 0 : type == 10 ? 1 : 3;
      if ((rc = fota_agent_cp2_configure(entry, v)) < 0)
        ymra_fota_printf(0, 0, "Agent CP2 var%d configure Error %ld", v + 1, (long)rc);
      break;
    }
    case 9:
    case 11:
    case 12:
    case 14: {
      const int v = type == 9 ? 0 : type == 11 ? 1 : type == 12 ? 2 : 3;
      if ((rc = fota_agent_cp2_update(entry, v)) < 0)
        ymra_fota_printf(0, 0, "Agent CP2 var%d update Error %ld", v + 1, (long)rc);
      break;
    }
    case kAgentNone:
      break;
    default:
      // Any other type: not on this module.
      ymra_fota_printf(0, 0, "Unsupported agent type 0x%X", (unsigned)type);
      rc = -1;
      break;
  }
  return rc;
}

// The update run from entry `state`. Returns only when the update was
// given up.
void update_run(uint16_t state, uint16_t speed, uint16_t verbose) {
  fota_agent_wait_parser();
  if (!ymra_fota_printfInit(speed, verbose)) AGENT_LOG("ymra_fota_printfInit Error");
  fota_activity_gpio_init();
  char upi[16] = {};
  KD_GetUpiVersionString(upi);
  ymra_fota_printf(0, 0, "FW Update...");
  ymra_fota_printf(0, 0, "Ver.%s, UPI ver.%s", FOTA_AGENT_VERSION, upi);
  uint8_t header[kHeaderBytes], entry[kEntryBytes];
  if (!read_header(header)) {
    ymra_fota_printf(0, 0, "Error, read data %d", YMRA_FOTA_RESULT_READ);
    return failed_attempt(state);
  }
  const uint16_t n = le16(header + kCountAt);
  for (uint16_t i = state; i < n;) {
    ymra_fota_printf(1, 0, "Phase %d", (int)i);
    ymra_fota_printf(2, 0, "Read partition header");
    if (!read_entry(i, entry)) {
      ymra_fota_printf(0, 0, "Error, read data %d", YMRA_FOTA_RESULT_READ);
      return failed_attempt(i);
    }
    const uint16_t partition = le16(entry + kEntryPartition), type = le16(entry + kEntryAgentType);
    if (le16(entry + kEntryApply) == 1 && le16(entry + kEntryConditional) == 1) {
      uint16_t status = YMRA_FOTA_CHECKED_NONE;
      if (!ymra_fota_state_checked_status_get(g_handle, &status)) {
        ymra_fota_printf(0, 0, "Error %d, get status - already checked", YMRA_FOTA_RESULT_READ);
        return failed_attempt(i);
      }
      if (status == YMRA_FOTA_CHECKED_SKIP) {
        put16(entry + kEntryApply, 0);
      } else if (status == YMRA_FOTA_CHECKED_NONE) {
        uint8_t match = 0;
        if (!ymra_fota_partition_source_check(g_handle, i, &match)) {
          ymra_fota_printf(0, 0, "Error %d, check_items %d", YMRA_FOTA_RESULT_DIGEST, (int)i);
          return failed_attempt(i);
        }
        if (!ymra_fota_state_checked_status_set(g_handle, match ? YMRA_FOTA_CHECKED_APPLY : YMRA_FOTA_CHECKED_SKIP)) {
          ymra_fota_printf(0, 0, "Error %d, set status - already checked", YMRA_FOTA_RESULT_WRITE);
          return failed_attempt(i);
        }
        if (!match) put16(entry + kEntryApply, 0);
      }
    }
    if (le16(entry + kEntryApply) != 1) {
      ymra_fota_printf(0, 0, "Skipping partition 0x%02X, type 0x%02X", partition, type);
    } else {
      ymra_fota_printf(0, 0, "Updating partition 0x%02X, type 0x%02X", partition, type);
      bool halts = true;
      if (run_agent(type, entry, halts) < 0 && halts) return failed_attempt(i);
    }
    i++;
    if (le16(entry + kEntrySkipRestore) == YMRA_FOTA_SKIP_RESTORE &&
        !ymra_fota_state_skip_backup_restore_set(g_handle, YMRA_FOTA_SKIP_RESTORE)) {
      ymra_fota_printf(0, 0, "Error, set skip backup restore parameters %d", YMRA_FOTA_RESULT_WRITE);
      return failed_attempt((uint16_t)(i - 1));
    }
    const bool reload = le16(entry + kEntryAppsReload) == YMRA_FOTA_APPS_RELOAD;
    if (reload ? !ymra_fota_state_set_partition(g_handle, i, YMRA_FOTA_APPS_RELOAD)
               : !ymra_fota_state_set(g_handle, i)) {
      ymra_fota_printf(0, 0, reload ? "Error, load updated apps %d" : "Error, state set %d", YMRA_FOTA_RESULT_WRITE);
      return failed_attempt((uint16_t)(i - 1));
    }
    if (le16(entry + kEntryReboot) == 1) {
      ymra_fota_printf(0, 0, "Rebooting...");
      fota_agent_reboot();
    }
  }
  if (!ymra_fota_update_package_check(g_handle, YMRA_FOTA_CHECK_DESTINATION)) {
    uint8_t code = 0;
    ymra_fota_result_get(g_handle, &code);
    ymra_fota_printf(0, 0, "Error, update_package_check_setup destination %d", (int)code);
    return failed_attempt(n);
  }
  uint16_t skip = 0;
  if (!ymra_fota_state_skip_backup_restore_get(g_handle, &skip)) {
    ymra_fota_printf(0, 0, "Error, get skip backup restore param %d", YMRA_FOTA_RESULT_READ);
    return failed_attempt(n);
  }
  set_state(skip == YMRA_FOTA_SKIP_RESTORE ? 0xFF15 : 0xFF10);
  ymra_fota_partition_erase(g_handle, YMRA_FOTA_PART_APPS_BACKUP);
  ymra_fota_printf(0, 0, "Update OK");
  fota_agent_reboot();
}

[[noreturn]] void reboot_after(uint32_t ms) {
  sleep_ms(ms);
  fota_agent_reboot();
}

}  // namespace

extern "C" {

void fota_agent_reboot(void) {
  YMRA_POWER_HANDLE *p = nullptr;
  if (ymra_power_init(&p, nullptr, 0) != 1) {
    AGENT_LOG("Error ymra_power_init");
    p = nullptr;
  }
  sleep_ms(kRebootPauseMs);
  if (!p || ymra_power_reboot(p) != 1) {
    AGENT_LOG("Error ymra_power_reboot");
    if (p && ymra_power_deinit(p) != 1) AGENT_LOG("Error ymra_power_deinit");
  }
  for (;;) sleep_ms(60 * 1000);
}

int fota_agent_run(void) {
  if (ymra_fota_init(&g_handle, nullptr, 0) != 1) {
    AGENT_LOG("ymra_fota_init failed: %d", 0);
    g_handle = nullptr;
    return -1;
  }
  uint8_t code = 0;
  if (!ymra_fota_reset(g_handle)) {
    ymra_fota_result_get(g_handle, &code);
    AGENT_LOG("ymra_fota_reset failed: %d", (int)code);
    release_handle();
    return -2;
  }
  uint16_t state = YMRA_FOTA_STATE_IDLE, verbose = 0, speed = 3;
  if (!ymra_fota_state_get(g_handle, &state)) {
    ymra_fota_result_get(g_handle, &code);
    AGENT_LOG("FotaState Error %d", (int)code);
    release_handle();
    return -3;
  }
  if (!ymra_fota_config_get(g_handle, &verbose, &speed)) {
    ymra_fota_result_get(g_handle, &code);
    AGENT_LOG("FotaState Error %d, TraceSpeed, VerboseLevel", (int)code);
    release_handle();
    return -4;
  }
  if (state <= YMRA_FOTA_STATE_IN_PROGRESS_MAX) {
    update_run(state, speed, verbose);
    release_handle();  // given up: the start-up goes on
    return 0;
  }
  switch (state) {
    case 0xF800:
      if (ymra_fota_update_package_check(g_handle, YMRA_FOTA_CHECK_SOURCE)) {
        set_state(YMRA_FOTA_STATE_REQUESTED);
      } else {
        ymra_fota_result_get(g_handle, &code);
        AGENT_LOG("Error %d", (int)code);
        ymra_fota_state_record_erase(g_handle);
      }
      fota_agent_reboot();
    case YMRA_FOTA_STATE_VERSION: {
      char upi[16] = {};
      KD_GetUpiVersionString(upi);
      fota_agent_wait_parser();
      ymra_fota_printfInit(speed, verbose);
      ymra_fota_printf(0, 0, "Ver.%s, UPI ver.%s", FOTA_AGENT_VERSION, upi);
      ymra_fota_state_record_erase(g_handle);
      fota_agent_reboot();
    }
    case 0xFF10:
      set_state(0xFF13);
      [[fallthrough]];
    case 0xFF13:
      set_state(0xFF20);
      reboot_after(kDoneWaitMs);
    case 0xFF15:
    case 0xFF20:
    case 0xFF30:
      wait_parameters();
      set_state(0xFF17);
      fota_agent_reboot();
    case 0xFF33:
      set_state(0xFF37);
      reboot_after(kCalibrationWaitMs);
    case 0xFF37:
      if (ymra_fota_calibration_backup_compare() || !ymra_fota_calibration_backup_restore())
        set_state(0xFF40);
      else
        set_state(0xFF37);
      fota_agent_reboot();
    case 0xFF17:
    case 0xFF40:
      // The line goes first and the state after it: a reset before the
      // write sends the line again on the next start, so the host is told
      // at least once (twice when the reset falls between the two).
      ymra_fota_package_invalidate();
      send_upgraded();
      set_state(0xFF50);
      return success();
    case 0xFF50:
      return success();
    case 0xFF60:
    case YMRA_FOTA_STATE_IDLE:
      release_handle();
      return 0;
    default:
      release_handle();
      return -6;
  }
}

}  // extern "C"
