// Main task of the module API (start-up entry "m2m_app", group 7): brings
// the module API up in a fixed order, registers the AT commands, starts
// the application manager, then stays as a once-a-second housekeeping loop
// that counts and logs the heap statistics.
//
// Decisions (open points, settled here):
//  - The secure item store is prepared (the image's hook) right after the
//    AT parser starts, not before the wake-up check: the preparation loads
//    the crypto trusted application, and every store call prepares the
//    store first, so a command that comes sooner waits for it under the
//    store's lock. It stays ahead of the virtual SIM's, the applications'
//    and the LWM2M agents' start.
//  - The virtual SIM comes through the image's hooks (its router
//    module with the others, its AT commands after the application
//    commands, its start-up task once the parser serves). The LWM2M
//    agents start through the image's hook
//    right after the application manager (off the path of the AT ports,
//    which are serving by then).
//  - Firmware update: with an update in progress the agent's update run
//    comes before the rest of the module API; it reports on every AT port,
//    so the AT ports are bound for it first (once every start-up group
//    has finished), with none of the feature commands registered yet. The
//    run ends in a reboot, or, when the update was given up, the start-up
//    goes on with the old image. The agent runs a second time once the
//    main task's AT-parser handle and the low-power service are up (the
//    reporting states after an update, which report on the AT ports too);
//    when the record is not idle the parser is started (its handle the
//    system's) before that run; otherwise it starts once the feature
//    commands are registered (only when the record reads idle after the
//    run), so that no port answers before its commands are there (the
//    application commands, #OTAUP among them, too). The
//    module-API pool keeps its default size during the update: the
//    update's working RAM comes from its own pool. With the boot loader's
//    programming flag the task serves file programming over the UART
//    instead of starting anything (xfp_uart_run, which then never returns).
//  - Low power: the task opens a low-power handle once the AT ports are
//    bound and sleeps through each low-power period at the top of its loop
//    (the period's seconds count into the counter). From then on its own
//    bits (termination, loop) live on the handle's event group
//    (ymra_low_power_signal), and its group's termination sets the
//    handle's low-power-ended bit too: a power-off in low power ends the
//    sleep and is acknowledged at once (the registration moves, so the
//    group still counts one registrant). Once terminating it no longer
//    suspends.
//  - The marker "apps_nvfiles_reset" runs the image's erasers of stored
//    configurations (ymra_main_set_nv_erasers) and is then deleted, also
//    when an eraser failed (a failure is logged): a marker that stayed
//    would erase the settings the user makes after this start-up too.
//  - The wake-up check: with the power chip's status showing bit 7 and not
//    bit 2, a module that is in power saving waits 2 s before the start-up
//    goes on unless the clock is already past 2000 (a clock the network
//    has not set yet reads 2000 or earlier). The power-saving handle it
//    opens for the question is released again.
//  - The one-second pause of the loop is a periodic timer of the timer
//    service's default group that sets a bit on the task's signal, beside
//    the termination bit, so the task acknowledges its group's termination
//    at once. The default group is deferrable: an idle core is not woken
//    for housekeeping, and the count goes on at the next wake-up that
//    something else causes (missed seconds are skipped, not repeated).
#include <cstdio>
#include <cstdlib>

#include "diag_xfp_uart.h"
#include "efs.h"
#include "fota_api.h"
#include "ymra_fota_download.h"
#include "fota_main.h"
#include "memheap.h"
#include "pm.h"
#include "rcevt.h"
#include "rcinit.h"
#include "timer.h"
#include "ymra_appmng.h"
#include "ymra_atp.h"
#include "ymra_fs.h"
#include "ymra_ftpc.h"
#include "ymra_gnss.h"
#include "ymra_sms.h"
#include "ymra_mqtt.h"
#include "ymra_mqttsn.h"
#include "ymra_gpio.h"
#include "ymra_usb.h"
#include "ymra_main.h"
#include "ymra_info.h"
#include "ymra_low_power.h"
#include "ymra_net_dispatch.h"
#include "ymra_nv.h"
#include "ymra_pdc.h"
#include "ymra_os.h"
#include "ymra_power.h"
#include "ymra_psm.h"
#include "ymra_rm.h"
#include "ymra_rtc.h"
#include "ymra_trace.h"
#include "ymra_wdog.h"
#include "hw/hw.h"
#include "time_genoff.h"
#include "zelt.h"

namespace {

constexpr uint32_t kRandomSeed = 0x4D324D41u;
// Clear of the low-power handle's bits (0x1, 0x2): they may share its group.
constexpr uint32_t kTermMask = 1u << 8;
constexpr uint32_t kLoopMask = 1u << 9;
constexpr uint64_t kLoopMs = 1000;
constexpr uint32_t kComponentSupport = 2;
constexpr const char *kResetMarker = "apps_nvfiles_reset";
constexpr const char *kClacFile = "./clac.txt";
constexpr const char *kFile = "ymra_main";

uint32_t g_pool_size = 0xFFFFFFFFu;

// Bit 0: the power-saving mode is enabled (the power-saving callback).
volatile uint8_t g_psm_flags = 0;
zelt_signal_t g_wake_sig;
constexpr uint32_t kWakeBit = 1u << 0;
constexpr uint32_t kWakeWaitMs = 200;
constexpr uint32_t kWakeSleepMs = 2000;
constexpr uint32_t kPonWakeBit = 1u << 7, kPonKeyBit = 1u << 2;
constexpr uint32_t kClockSetYear = 2000;
constexpr uint32_t kTcPsm = TC_PSM;
constexpr uint32_t kTcMain = 19;

// Start-up registrations of the feature modules' AT commands, in order
// (the image's feature table).
const ymra_feature_init_fn *g_features = nullptr;
uint32_t g_feature_count = 0;
const ymra_nv_eraser_fn *g_erasers = nullptr;
uint32_t g_eraser_count = 0;
ymra_main_lwm2m_hooks g_lwm2m = {nullptr, nullptr};
ymra_main_vsim_hooks g_vsim = {nullptr, nullptr, nullptr};
ymra_main_store_prepare_fn g_store_prepare = nullptr;
uint8_t g_lwm2m_fota_done = 0;

void heap_report() {
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO,
                 "heap profile data total_bytes = %d used_bytes = %d heap_used_bytes = %d free_memory_bytes = %d "
                 "max_used = %d  max_request = %d",
                 (int)st.total_bytes, (int)(st.used_bytes + st.header_bytes), (int)st.used_bytes,
                 (int)(st.total_bytes - st.used_bytes), (int)st.peak_requested, (int)st.largest_request);
  uint32_t value = 0;
  if (g_pool_size == 0xFFFFFFFFu) {
    if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_SIZE, &value) == 0)
      g_pool_size = value;
    else
      ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, size %d", (int)value);
  }
  uint32_t fragments = 0, available = 0, max_used = 0;
  if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_FRAGMENTS, &fragments) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, memory_fragments %d",
                   (int)fragments);
  if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &available) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, available_bytes %d",
                   (int)available);
  if (ymra_os_memGetInfo(YMRA_OS_MEM_INFO_MAX_USED, &max_used) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Error retrieving memInfo, max_occupation %d",
                   (int)max_used);
  ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO,
                 "VRK heap memInfo: memory_fragments %d, available_bytes: %d, max_occupation %d, size: %d",
                 (int)fragments, (int)available, (int)max_used, (int)g_pool_size);
}

void psm_callback(YMRA_PSM_HANDLE *h, uint32_t event, uint32_t, void *data, uintptr_t) {
  if (!data) {
    ymra_trace_log(kFile, __LINE__, kTcPsm, YMRA_TRACE_LEVEL_ERROR, "Error updating PSM Timers %x", (unsigned)(uintptr_t)h);
    return;
  }
  if (event != YMRA_PSM_EV_ENABLED_GET) {
    ymra_trace_log(kFile, __LINE__, kTcPsm, YMRA_TRACE_LEVEL_ERROR, "H %x - Unexpected PSM callback! (%d)",
                   (unsigned)(uintptr_t)h, (int)event);
    return;
  }
  const uint8_t enabled = static_cast<const uint8_t *>(data)[1] & 1u;
  g_psm_flags = (uint8_t)((g_psm_flags & ~1u) | enabled);
  zelt_signal_set(&g_wake_sig, kWakeBit);
}

// 1 when the start-up should wait before it goes on.
int wake_up_check() {
  uint32_t status = 0;
  if (pm_status_read(0, &status) != 0) return 1;
  if (!(status & kPonWakeBit) || (status & kPonKeyBit)) return 0;
  zelt_signal_init(&g_wake_sig);
  YMRA_PSM_HANDLE *psm = nullptr;
  if (ymra_psm_init(&psm, psm_callback, 0) != 1) {
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "ymra_psm_init failed");
    return 1;
  }
  int answer = 1;
  uint32_t bits = 0;
  if (ymra_psm_get_psm_enabled(psm) != 1) {
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "ymra_psm_get_psm_enabled failed");
  } else if (const int rc = zelt_signal_wait_timed(&g_wake_sig, kWakeBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                                   hw::ms_to_ticks(kWakeWaitMs));
             rc != ZELT_EOK) {
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "zelt_signal_wait_timed failed [ %d ]", rc);
  } else if (!(g_psm_flags & 1u)) {
    answer = 0;
  } else {
    const int32_t rtc = ymra_rtc_open("/dev/rtc0", 0);
    ymra_rtc_unix now{};
    if (rtc != -1) {
      if (ymra_rtc_ioctl(rtc, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&now), 0) != 0) {
        ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "Failed getting system time");
      } else {
        time_julian_type j{};
        time_julian_from_secs(now.seconds - YMRA_RTC_GPS_EPOCH_UNIX, &j);
        answer = j.year > kClockSetYear ? 0 : 1;
      }
      ymra_rtc_close(rtc);
    }
  }
  // The answer may still be on its way: the handle goes once nothing is in flight.
  while (psm->pending) zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(10));
  ymra_psm_deinit(psm);
  return answer;
}

// The software package's version (info item 14), for the loop's trace.
void read_sw_version(char *out, size_t size) {
  out[0] = 0;
  YMRA_INFO_HANDLE *info = nullptr;
  if (ymra_info_init(&info) != 1) {
    ymra_trace_log(kFile, __LINE__, kTcMain, YMRA_TRACE_LEVEL_INFO, "ymra_info_init failed");
    return;
  }
  char *v = nullptr;
  if (ymra_info_get(info, YMRA_INFO_SW_VERSION, &v) == 1 && v) {
    std::snprintf(out, size, "%s", v);
  } else {
    ymra_trace_log(kFile, __LINE__, kTcMain, YMRA_TRACE_LEVEL_INFO, "cannot allocate swPkgVer: pointer is NULL");
  }
  ymra_info_deinit(info);
}

// The application watchdog's escalation: the application manager stops
// the application that owns the expired handle. 1 stopped, 0 failed.
int stop_watched_app(rtos_module_instance *owner) {
  for (uint8_t i = 0; i < ymra_appMng_count(); i++) {
    ymra_appmng_app *app = ymra_appMng_getHandleByIndex(i);
    if (app && app->instance == owner) return ymra_appMng_stop(app) == YMRA_APPMNG_RESULT_OK ? 1 : 0;
  }
  return 0;
}

}  // namespace

extern "C" void ymra_main_set_features(const ymra_feature_init_fn *inits, uint32_t count) {
  g_features = inits;
  g_feature_count = inits ? count : 0;
}

extern "C" void ymra_main_set_lwm2m(const ymra_main_lwm2m_hooks *hooks) {
  g_lwm2m = hooks ? *hooks : ymra_main_lwm2m_hooks{nullptr, nullptr};
}

extern "C" void ymra_main_set_vsim(const ymra_main_vsim_hooks *hooks) {
  g_vsim = hooks ? *hooks : ymra_main_vsim_hooks{nullptr, nullptr, nullptr};
}

extern "C" void ymra_main_set_store_prepare(ymra_main_store_prepare_fn prepare) { g_store_prepare = prepare; }

extern "C" void ymra_main_set_nv_erasers(const ymra_nv_eraser_fn *erasers, uint32_t count) {
  g_erasers = erasers;
  g_eraser_count = erasers ? count : 0;
}

extern "C" void ymra_main_task(uintptr_t) {
  zelt_signal_t sig;
  zelt_signal_init(&sig);
  const uint32_t group = rcinit_lookup_group("m2m_app");
  char event[16] = {};
  rcevt_sigex_zelt term{&sig, kTermMask};
  if (group < RCINIT_GROUP_MAX) {
    std::snprintf(event, sizeof event, "rci:term:%u", group);
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
  }
  rcinit_handshake_startup();
  std::srand(kRandomSeed);

  if (ymra_os_memInit(YMRA_OS_HEAP_DEFAULT_BYTES) != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_os_memInit failed");
  // The file-programming boot keeps the task here for good.
  xfp_uart_run(&sig, kTermMask);

  // An update in progress, before the rest of the module API. The AT
  // ports are bound for its progress lines.
  ymra_atp_handle_t h = nullptr;
  bool parser_started = false;
  auto start_parser = [&] {
    if (h && !parser_started) parser_started = ymra_atp_start(h) == 1;
  };
  if (ymra_fota_state_in_progress()) {
    ymra_trace_config_load();
    rcevt_wait_count_name("initgroups", 1);
    if (ymra_atp_init(&h, 0, nullptr, nullptr) != 1) h = nullptr;
    start_parser();
    fota_agent_run();  // returns only when the update was given up
  }

  struct efs_stat st{};
  if (efs_stat(kResetMarker, &st) == 0) {
    for (uint32_t i = 0; i < g_eraser_count; i++)
      if (g_erasers[i] && g_erasers[i]() != 1)
        ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "NV reset: eraser %d failed", (int)i);
    efs_unlink(kResetMarker);
  }

  // Support tasks, then the API modules the router dispatches to.
  ymra_rm_support_init();
  ymra_rm_util_init();
  ymra_rm_service_init();
  // Networking (PDP contexts and sockets) before the readiness mark, so a
  // module started as soon as the router is ready finds them.
  if (ymra_net_api_register() != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "networking modules not registered");
  ymra_rm_ready_mark(kComponentSupport);
  if (ymra_os_api_register() != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "OS layer not registered");
  ymra_fs_register();
  // The module services backed by the modem.
  if (ymra_power_api_register() != 0 || ymra_psm_api_register() != 0 || ymra_info_api_register() != 0 ||
      ymra_nv_api_register() != 0 || ymra_rtc_api_register() != 0 || ymra_pdc_api_register() != 0 ||
      ymra_gpio_api_register() != 0 || ymra_usb_api_register() != 0 ||
      ymra_wdog_api_register(stop_watched_app) != 0 ||
      ymra_ftpc_api_register() != 0 || ymra_mqtt_api_register() != 0 ||
      ymra_mqttsn_api_register() != 0 || ymra_gnss_api_register() != 0 || ymra_sms_api_register() != 0 || ymra_fota_api_register() != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "module services not registered");
  if (g_vsim.api_register && g_vsim.api_register() != 0)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "SIM API not registered");
  ymra_fota_download_init();

  ymra_trace_config_load();
  g_psm_flags = 0;
  if (wake_up_check() == 1) ymra_os_genSleep(ymra_os_ms2ticks(kWakeSleepMs));

  // The AT ports are bound once every start-up group has finished.
  rcevt_wait_count_name("initgroups", 1);

  if (!h && ymra_atp_init(&h, 0, nullptr, nullptr) != 1) {
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "ymra_atp_init failed");
    h = nullptr;
  }
  // The low-power service applies the mode it finds at once to the open
  // ports: it starts once the parser has opened them.
  YMRA_LOW_POWER_HANDLE lp = nullptr;
  const auto open_low_power = [&] {
    if (lp) return;
    if (ymra_low_power_init(&lp) != 1) {
      ymra_trace_log(kFile, __LINE__, kTcMain, YMRA_TRACE_LEVEL_INFO, "ymra_low_power_init failed");
      lp = nullptr;
    }
  };
  // The agent's main part handles the reporting states after an update
  // (idle returns at once); it reports on the AT ports, so the parser's
  // handle is the system's before it then. Otherwise the ports answer
  // only once the feature commands are registered: a host that sees the
  // port answer finds every command there. A module whose record cannot
  // be read (no update partitions) has no update.
  const auto update_state = [] {
    uint16_t s = YMRA_FOTA_STATE_IDLE;
    return ymra_fota_state_word(&s) ? s : (uint16_t)YMRA_FOTA_STATE_IDLE;
  };
  if (update_state() != YMRA_FOTA_STATE_IDLE) {
    start_parser();
    open_low_power();
  }
  fota_agent_run();
  if (h) {
    if (update_state() == YMRA_FOTA_STATE_IDLE) {
      for (uint32_t i = 0; i < g_feature_count; i++)
        if (g_features[i]) g_features[i](h);
    } else if (efs_stat(kClacFile, &st) == 0 && efs_unlink(kClacFile) != 0) {
      ymra_trace_log(kFile, __LINE__, kTcMain, YMRA_TRACE_LEVEL_INFO, "old CLAC file not removed");
    }
  }
  // The application commands (#OTAUP among them) with the others, before
  // the ports answer; ymra_atp_start makes the handle the system's before
  // the ports take commands, so their unsolicited lines find it.
  if (h) init_m2mapps_AT_cmd(h);
  if (h && g_vsim.at_register) g_vsim.at_register(h);
  start_parser();
  open_low_power();
  // The secure item store's preparation loads the crypto trusted
  // application, the longest step of the start-up: it comes once the ports
  // answer (a store command that comes sooner prepares the store itself
  // under the store's lock), and still before the virtual SIM, the
  // applications and the LWM2M agents start, so the store's files are
  // closed to applications before any runs.
  if (g_store_prepare && g_store_prepare() != 1)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store not ready");
  // The virtual SIM's start-up, once the parser serves (its AT commands
  // wait for it).
  if (g_vsim.start && g_vsim.start() != 1)
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "vsimStart failed");
  zelt_signal_t *loop_sig = &sig;
  static rcevt_sigex_zelt lp_term;
  if (zelt_signal_t *ls = lp && event[0] ? ymra_low_power_signal(lp) : nullptr) {
    lp_term = {ls, kTermMask | YMRA_LOW_POWER_OFF_EVENT};
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &lp_term);
    rcevt_unregister_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
    if (zelt_signal_get(&sig) & kTermMask) zelt_signal_set(ls, kTermMask | YMRA_LOW_POWER_OFF_EVENT);
    loop_sig = ls;
  }
  ymra_hivebay_start();
  if (g_lwm2m.start) g_lwm2m.start();

  static char sw_version[64];
  read_sw_version(sw_version, sizeof sw_version);

  static timer_type loop_timer;
  timer_def_osal(&loop_timer, &timer_default_group, TIMER_NOTIFY_SIGNAL, loop_sig, kLoopMask);
  timer_set_64(&loop_timer, kLoopMs, kLoopMs, TIME_UNIT_MSEC);
  uint64_t counter = 0;
  bool acked = false;
  for (;;) {
    const uint32_t bits = zelt_signal_wait(loop_sig, kTermMask | kLoopMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if ((bits & kTermMask) && !acked && group < RCINIT_GROUP_MAX) {
      ymra_appMng_stopAll();
      rcevt_signal_name("rci:trmack");
      acked = true;
    }
    if (!(bits & kLoopMask)) continue;
    if (lp && !acked) {
      uint64_t lapse_ms = 0;
      if (ymra_low_power_task_suspend(lp, &lapse_ms) == 1)
        counter += lapse_ms / 1000;
      else
        ymra_trace_log(kFile, __LINE__, kTcMain, YMRA_TRACE_LEVEL_INFO, "ymra_low_power_task_suspend failure");
    }
    counter++;
    ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "Cnt M2M main [%llu]", (unsigned long long)counter);
    if (sw_version[0])
      ymra_trace_log(kFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "sw package version: %s", sw_version);
    heap_report();
    if (g_lwm2m.fota_check) g_lwm2m.fota_check(&g_lwm2m_fota_done, counter);
  }
}
