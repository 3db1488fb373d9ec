// System monitor request task "sys_m": turns a restart or shutdown request
// (sys_m_reset / sys_m_shutdown, the power key, the module API's
// sys_m_request_restart / _shutdown, the modem's subsystem-control 0x20 /
// 0x21) into one fixed sequence, run once per boot:
//   1. ask the modem (subsystem 18) over subsystem control: 0x20 for a
//      restart, 0x21 for a shutdown;
//   2. wait for the modem's acknowledgement (its "slave-kernel" state bit 7,
//      which the state-bit watcher turns into 0x100) or 9500 ms, whichever
//      comes first. The firmware update's record is read first: with an
//      update pending or in progress the wait is the acknowledgement
//      timeout's, as a reboot into the update must come; with none only
//      the acknowledgement would move the sequence on, but the wait is
//      bounded all the same, so a silent modem cannot hold the restart. A
//      modem that could not be asked (no subsystem-control server, a
//      failed command) is not waited for; nor is it while no state-bit
//      watcher listens for the acknowledgement;
//   3. tell the local clients: "ssr:shutdown", then the start-up
//      sequencer's "ssr:ack" once the termination groups have run, waited
//      for at most 9500 ms as well;
//   4. the final step (sys_m_final): the completion indication of a pending
//      subsystem-control command, then the reset or the power-off.
// An accepted hibernation (sys_m_hibernate) first runs the hibernation
// notice, once per boot: the modem gets the hibernation command (36), and
// the local clients "system:hibernation", whose "system:hibernation_ack"s
// are waited for (at most 9500 ms, as for the shutdown's clients); then
// the sequence above, whose final step hands the hibernation to the power
// processor before the power goes.
//
// State: the restart flag is written before the request bit and never
// cleared; the taken flag makes later requests no-ops. Everything else is
// the task's own.
#include "sys_m.h"

#include <cstring>

#include "DALSys.h"
#include "diag.h"
#include "err.h"
#include "err_action.h"
#include "hw/hw.h"
#include "hw/power.h"
#include "hw/watchdog.h"
#include "intc_dal.h"
#include "msg.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rpmclient.h"
#include "sys_power_dal.h"
#include "sys_m_internal.h"
#include "sys_reset.h"
#include "timer.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_tick.h"

namespace {

constexpr uint32_t kAckTimeoutMs = 9500;
// The completion indication leaves through the router and G-Link's
// transmit thread, which run below this task's priority: the final step
// gives them this long before the reset or the power-off cuts them off.
constexpr uint32_t kFinalDrainMs = 100;
constexpr uint32_t kModemSubsystem = SSCTL_SUBSYS_MODEM;
constexpr uint32_t kAckEventBit = 0x4;  // "ssr:ack" was signalled
constexpr uint32_t kHibernateReqBit = 0x10;       // hibernation notice requested
constexpr uint32_t kHibernateAckEventBit = 0x20;  // "system:hibernation_ack" was signalled

zelt_signal_t g_sig;
volatile uint32_t g_restart;
volatile int g_taken;
volatile int g_ready;
volatile int g_ack_watch;  // the state-bit watcher reports the modem's acknowledgement
volatile uint32_t g_final_delay_s;  // command 0x100B: seconds before the final step
volatile uint8_t g_mode_pending;    // command 0x29: a reset or power-off is armed
volatile uint32_t g_hibernate_ms;   // the hibernation time; the final step hibernates while nonzero
int g_hibernation_notified;         // the task's: the notice runs once per boot
uint16_t g_mode;
timer_type g_mode_timer;
// The request taken, its kind and the armed modes belong to one boot: the
// next boot's shutdown request is its first.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_restart = 0;
  g_taken = 0;
  g_ready = 0;
  g_ack_watch = 0;
  g_final_delay_s = 0;
  g_mode_pending = 0;
  g_hibernate_ms = 0;
  g_hibernation_notified = 0;
  g_mode = 0;
});

constexpr uint8_t kModeCmd = 0x29;
constexpr uint16_t kModeReset = 2, kModePowerOff = 6;
constexpr uint32_t kModeDelayMs = 50;
constexpr uint16_t kSetDelayCmd = 11, kHibernateCmd = 14;
// The power processor's hibernation request: resource "pcm" 0, key "time"
// with the time in system-timer ticks (8 bytes).
constexpr uint32_t kHibernateResource = RPM_FOURCC('p', 'c', 'm', 0);
constexpr uint32_t kHibernateKey = RPM_FOURCC('t', 'i', 'm', 'e');

// Command 0x29 {0x29, u16 mode}: modes 2 (reset) and 6 (power-off) are
// answered with the request's three bytes and carried out 50 ms later, once
// per boot; this processor does not answer other modes: they go on to the
// modem, which serves them.
void mode_timer_cb(timer_cb_data_type) {
  if (g_mode == kModeReset) sys_m_reset();
  else sys_m_shutdown();
}

// The external host decides the module's modes: only the echo.
void *sys_m_diag_mode_echo(void *req, uint16_t len) {
  if (len < 3) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kModeCmd, 3));
  if (r) std::memcpy(r, req, 3);
  return r;
}

void *sys_m_diag_mode(void *req, uint16_t len) {
  const auto *q = static_cast<const uint8_t *>(req);
  if (len < 3) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  if (sys_m_host_platform()) return sys_m_diag_mode_echo(req, len);
  const uint16_t mode = (uint16_t)(q[1] | q[2] << 8);
  if (mode != kModeReset && mode != kModePowerOff) {
    diagpkt_forward(req, len);
    return nullptr;
  }
  auto *r = static_cast<uint8_t *>(diagpkt_alloc(kModeCmd, 3));
  if (!r) return nullptr;
  std::memcpy(r, q, 3);
  diagpkt_rsp_commit(r);
  if (g_mode_pending) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: a mode change is already pending");
    return nullptr;
  }
  g_mode_pending = 1;
  g_mode = mode;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: mode %u in %u ms", (unsigned)mode, (unsigned)kModeDelayMs);
  timer_set_64(&g_mode_timer, kModeDelayMs, 0, TIME_UNIT_MSEC);
  return nullptr;
}

// 0x100B: the final step's delay in seconds (byte 4; 0 without it).
void *sys_m_diag_set_delay(void *req, uint16_t len) {
  tms_diag_respond(req);
  g_final_delay_s = len > 4 ? static_cast<const uint8_t *>(req)[4] : 0;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: final step delayed by %u s", (unsigned)g_final_delay_s);
  return nullptr;
}

// 0x100E: hibernation for byte 4 seconds.
void *sys_m_diag_hibernate(void *req, uint16_t len) {
  tms_diag_respond(req);
  const uint32_t ms = (len > 4 ? static_cast<const uint8_t *>(req)[4] : 0) * 1000u;
  const int rc = sys_m_hibernate(ms);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, rc ? "APSS:%s:%d:sys_m_hibernation: Invalid hibernation time error."
                                                 : "APSS:%s:%d:sys_m_hibernation: Success.",
              "sys_m_diag", __LINE__);
  return nullptr;
}

const diagpkt_user_table_entry_type kModeRows[] = {{kModeCmd, kModeCmd, sys_m_diag_mode, 0}};
const diagpkt_user_table_type kModeTbl = {0, 0xFF, DIAGPKT_NO_SUBSYS, 1, 1, -1, kModeRows};
diagpkt_user_table_entry_type g_tms_rows[2];
const diagpkt_user_table_type kTmsTbl = {0, 0xFF, TMS_DIAG_SUBSYS, 2, 1, -1, g_tms_rows};

// The drivers the monitor ends the run and watches the modem through,
// attached by "sys_m_init" at every boot.
DalDeviceHandle *g_intc = nullptr;
DalDeviceHandle *g_power = nullptr;

// The shutdown sequence's waits: for any of `bits` until the deadline
// (counter ticks), while the external host's commands are still answered,
// so that a second "ssr:shutdown" gets its "ssr:ack" instead of waiting
// behind the sequence. The bits that came, 0 at the deadline.
uint32_t wait_serving_host(uint32_t bits, uint64_t deadline) {
  for (;;) {
    const uint64_t now = zelt_timetick_get();
    if (now >= deadline) return 0;
    uint32_t got = 0;
    zelt_signal_wait_timed(&g_sig, bits | kSysmHostCmdBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &got, deadline - now);
    if (got & kSysmHostCmdBit) sys_m_host_run_command();
    if (got & bits) return got & bits;
  }
}

int (*g_update_idle)(void);

// Waits for the modem's acknowledgement, at most kAckTimeoutMs.
void wait_modem_ack() {
  const bool idle = !g_update_idle || g_update_idle() == 1;
  if (!idle)
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: firmware update pending: the restart waits at most %u ms",
                (unsigned)kAckTimeoutMs);
  const bool acked = wait_serving_host(SYS_M_EVT_SHUTDOWN_GO, zelt_timetick_get() + hw::ms_to_ticks(kAckTimeoutMs)) != 0;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s", acked ? "modem acknowledged" : "no modem ack");
}

// Tells the local clients and waits for the sequencer's "ssr:ack", at most
// the acknowledgement timeout: a termination that cannot run (a request
// during start-up) or a client that never acknowledges must not hold the
// shutdown for good; the final step follows either way.
void sys_m_notify_shutdown() {
  rcecb_signal_name_timed("ssr:shutdown");
  rcevt_sigex_zelt ack{&g_sig, kAckEventBit};
  rcevt_register_sigex_name("ssr:ack", RCEVT_SIGEX_TYPE_SIGZELT, &ack);
  rcevt_signal_name("ssr:shutdown");
  const uint64_t deadline = zelt_timetick_get() + hw::ms_to_ticks(kAckTimeoutMs);
  while (rcevt_getcount_name("ssr:ack") < 1) {
    const uint64_t now = zelt_timetick_get();
    if (now >= deadline) {
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR,
                  "sys_m: no \"ssr:ack\" in %u ms from the %u clients of \"ssr:shutdown\": going on",
                  (unsigned)kAckTimeoutMs, (unsigned)rcevt_getregistrants_name("ssr:shutdown"));
      break;
    }
    (void)wait_serving_host(kAckEventBit, deadline);
  }
  if (rcevt_getcount_name("ssr:ack") >= 1)
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: \"ssr:ack\" from the %u clients of \"ssr:shutdown\"",
                (unsigned)rcevt_getregistrants_name("ssr:shutdown"));
  rcevt_unregister_sigex_name("ssr:ack", RCEVT_SIGEX_TYPE_SIGZELT, &ack);
}

// A named event's clients and its acknowledgement: signals `event` and
// waits until `ack` has been signalled once more for each client of `event`
// (at most the acknowledgement timeout, answering the host meanwhile).
// True when every client acknowledged.
bool notify_and_wait(const char *event, const char *ack, uint32_t ack_bit) {
  rcecb_signal_name_timed(event);
  rcevt_sigex_zelt sig{&g_sig, ack_bit};
  rcevt_register_sigex_name(ack, RCEVT_SIGEX_TYPE_SIGZELT, &sig);
  const uint32_t want = rcevt_getregistrants_name(event) + rcevt_getcount_name(ack);
  rcevt_signal_name(event);
  const uint64_t deadline = zelt_timetick_get() + hw::ms_to_ticks(kAckTimeoutMs);
  while (rcevt_getcount_name(ack) < want && zelt_timetick_get() < deadline) (void)wait_serving_host(ack_bit, deadline);
  rcevt_unregister_sigex_name(ack, RCEVT_SIGEX_TYPE_SIGZELT, &sig);
  return rcevt_getcount_name(ack) >= want;
}

// The hibernation notice: the modem's command 36, then the local clients.
void sys_m_notify_hibernation() {
  const bool asked = ssctl_v02_client_cmd(kModemSubsystem, SSCTL_HIBERNATION_V02, nullptr) == 0;
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: hibernation %s the modem", asked ? "acknowledged by" : "not sent to");
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:%s:%d:Hibernation: Notify clients start.", "sys_m", __LINE__);
  if (!notify_and_wait("system:hibernation", "system:hibernation_ack", kHibernateAckEventBit))
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR,
                "sys_m: not every client of \"system:hibernation\" acknowledged in %u ms: going on",
                (unsigned)kAckTimeoutMs);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:%s:%d:Hibernation: Notify clients end.", "sys_m", __LINE__);
}

}  // namespace

void sys_m_signal(uint32_t bits) {
  if (g_ready) zelt_signal_set(&g_sig, bits);
}

void sys_m_signal_on_event(const char *name, uint32_t bits) {
  static rcevt_sigex_zelt sig;
  sig = rcevt_sigex_zelt{&g_sig, bits};
  rcevt_register_sigex_name(name, RCEVT_SIGEX_TYPE_SIGZELT, &sig);
}

extern "C" {

void sys_m_reset(void) {
  g_restart = 1;
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_REQ);
}

void sys_m_shutdown(void) {
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_REQ);
}

void sys_m_request_restart(void) { sys_m_reset(); }

void sys_m_request_shutdown(void) { sys_m_shutdown(); }

int sys_m_request_taken(void) { return g_taken; }

void sys_m_modem_ack(void) {
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_GO);
}

void sys_m_set_ack_watch(int on) { g_ack_watch = on; }

void sys_m_set_update_idle_query(int (*idle)(void)) { g_update_idle = idle; }

void sys_m_final(int restart) {
  if (ssctl_v02_send_completion_ind() || sys_m_host_final_ack(restart))
    zelt_sleep_timetick_nondeferrable((uint64_t)kFinalDrainMs * hw::kCounterTicksPerMs);
  if (!restart && g_hibernate_ms) sys_m_hibernate_rpm(g_hibernate_ms);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s", restart ? "restarting" : "powering off");
  if (restart) sys_power_reset(g_power);
  sys_power_off(g_power);
}

int sys_m_hibernate(uint32_t ms) {
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:%s:%d:sys_m_hibernation for time (ms) = %d", "sys_m",
              __LINE__, (int)ms);
  if (ms <= kAckTimeoutMs) return 1;
  // The shutdown sequence with the hibernation as its final step. It ends
  // the run, so nothing would ever wake a caller that waited for it: the
  // caller (the diagnostic task, whose clients' acknowledgements the
  // sequence waits for) goes on at once.
  g_hibernate_ms = ms;
  if (g_ready) zelt_signal_set(&g_sig, kHibernateReqBit);
  return 0;
}

void sys_m_hibernate_rpm(uint32_t ms) {
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "APSS:%s:%d:Hibernation: Sending command to RPM.", "sys_m", __LINE__);
  Timetick_Device *timer = Timetick_Attach("SystemTimer");
  uint64_t ticks = 0;
  if (!timer || Timetick_CvtToTimetick64(timer, ms, TIME_UNIT_MSEC, &ticks) != 0) ERR_FATAL_AT("sys_m", __LINE__, 0, 0, 0);
  kvp_t *k = kvp_create(16);
  if (!k) ERR_FATAL_AT("sys_m", __LINE__, 0, 0, 0);
  kvp_put(k, kHibernateKey, sizeof ticks, &ticks);
  const uint32_t msg = rpm_post_request(RPM_ACTIVE_SET, kHibernateResource, 0, k);
  kvp_destroy(k);
  // The power processor takes the chip down once it has the request; its
  // stand-in only acknowledges, so the power-off that follows ends the run.
  if (!msg) return;
  if (rpm_barrier(msg) != 0) {
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_ERROR, "sys_m: the power processor did not answer the hibernation");
    return;
  }
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: the power processor took the hibernation (pcm 0, time 0x%016llx)",
              (unsigned long long)ticks);
}

// A press of the power key powers the module off, unless an external host
// drives it: that host decides.
void sys_m_power_key_cb(void) {
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: power key");
  if (!sys_m_host_platform()) sys_m_shutdown();
}

void sys_m_init(void) {
  // The modem's watchdog bite through the interrupt controller, the power
  // driver for the final step, the power key: each missing one is fatal.
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &g_intc) != 0 || !g_intc ||
      intc_register(g_intc, HW_IRQ_MODEM_WDOG, sys_m_modem_wdog_isr, 0) != 0)
    ERR_FATAL_AT("sys_m", __LINE__, 0, 0, 0);
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_SYS_POWER, &g_power) != 0 || !g_power)
    ERR_FATAL_AT("sys_m", __LINE__, 0, 0, 0);
  if (power_key_register(sys_m_power_key_cb) != 0) ERR_FATAL_AT("sys_m", __LINE__, 0, 0, 0);
  if (sys_m_host_platform()) sys_m_host_init();
  sys_m_diag_init();
}

void sys_m_diag_init(void) {
  static bool done = false;
  if (done) return;
  done = true;
  diagpkt_tbl_insert(&kModeTbl);
  tms_diag(&g_tms_rows[0], kSetDelayCmd, sys_m_diag_set_delay);
  tms_diag(&g_tms_rows[1], kHibernateCmd, sys_m_diag_hibernate);
  diagpkt_tbl_insert(&kTmsTbl);
  timer_def_osal(&g_mode_timer, &timer_non_defer_group, TIMER_NOTIFY_FUNC1,
                 reinterpret_cast<void *>(&mode_timer_cb), 0);
}

void sys_m_task(uintptr_t) {
  zelt_signal_init(&g_sig);
  g_ready = 1;
  rcinit_handshake_startup();
  for (;;) {
    uint32_t bits = zelt_signal_wait(&g_sig, SYS_M_EVT_SHUTDOWN_REQ | kHibernateReqBit | kSysmHostCmdBit | kSysmHostPortBit,
                                     ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (bits & kSysmHostPortBit) sys_m_host_open_port();
    if (bits & kSysmHostCmdBit) sys_m_host_run_command();
    if ((bits & kHibernateReqBit) && !g_taken && !g_hibernation_notified) {
      g_hibernation_notified = 1;
      sys_m_notify_hibernation();
      bits |= SYS_M_EVT_SHUTDOWN_REQ;  // then the sequence, with the hibernation as its final step
    }
    if (!(bits & SYS_M_EVT_SHUTDOWN_REQ)) continue;
    if (g_taken) continue;  // only the first request of a boot is handled
    g_taken = 1;
    const int restart = g_restart != 0;
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s requested", restart ? "restart" : "shutdown");
    zelt_signal_clear(&g_sig, SYS_M_EVT_SHUTDOWN_GO);
    const int asked =
        ssctl_v02_client_cmd(kModemSubsystem, restart ? SSCTL_RESTART_V02 : SSCTL_SHUTDOWN_V02, nullptr) == 0;
    if (asked && g_ack_watch) wait_modem_ack();
    sys_m_notify_shutdown();
    if (const uint32_t d = g_final_delay_s) {
      MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: final step in %u s", (unsigned)d);
      (void)wait_serving_host(0, zelt_timetick_get() + hw::ms_to_ticks(d * 1000u));
    }
    sys_m_final(restart);
  }
}

}  // extern "C"
