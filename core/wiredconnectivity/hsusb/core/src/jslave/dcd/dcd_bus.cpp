// The driver's view of the bus: when the controller runs (VBUS and the
// core's permission to enumerate), the device events (connection done,
// reset, disconnect, suspend, wake-up, link-state change), remote wake-up,
// function wake at SuperSpeed, and the chapter-9 operations (address,
// configuration, test modes, U1/U2, SET_SEL) and control codes.
//
// The controller runs (DCTL.RUN_STOP) only while both the VBUS connection
// and the permission hold. The link-state change event is enabled only
// from a suspend (or a remote wake-up) until the resume or a reset.
//
// Function wake: a function the host suspended asks for a wake; the driver
// marks the interface (wake pending, interface-request flag) and sends a
// function wake notification once the link is in U0, waking the host
// first when the whole device is suspended. The core clears the
// interface-request flag when the host addresses the interface; until
// then the core's notification task repeats the notification every
// kFuncWakeRetryMs. A link not yet in U0 re-arms the task as well, and the
// resume and the link's return to U0 send what is pending.
#include "err.h"
#include "hw/hw.h"
#include "dcd_internal.h"
#include "timetick.h"

namespace dcd {

namespace {

constexpr uint32_t kEvtL1Enter = 63, kEvtL1Exit = 64;
constexpr uint32_t kIoctlEnable = 0x10, kIoctlDisable = 0x11, kIoctlNop = 0x1D, kIoctlIsochDelay = 0x1E,
                   kIoctlSetSel = 0x1F;
// Upper limit for the exit latency passed on from SET_SEL. A larger value is replaced by 0, not
// cut down to the limit.
constexpr uint32_t kMaxExitLatency = 125;
constexpr uint32_t kPwrEvtSw = 0;
constexpr uint32_t kLinkU0 = 0, kLinkU1 = 1, kLinkU2 = 2, kLinkU3 = 3;
constexpr uint32_t kEvtFuncWakeSent = 48, kEvtFuncWakeRequest = 50;
constexpr uint32_t kFuncWakeRetryMs = 2500;
// DGCMDPAR of a device notification: type in bits 3:0, the interface of a
// function wake from bit 4.
constexpr uint32_t kNotifyFunctionWake = 1;
// Core states the function wake tells apart.
constexpr uint8_t kCoreEnabled = 5, kCoreSuspended = 6;

// Indexed by the SPEED_ constants, so the strings must keep their order. Anything from 5 up gives
// a question mark instead of reading past the array.
const char *speed_name(uint8_t s) {
  static const char *const names[] = {"SPEED_LOW", "SPEED_FULL", "SPEED_HIGH", "SPEED_SUPER", "SPEED_UNKNOWN"};
  return s < 5 ? names[s] : "?";
}

uint32_t link_state() { return (rd(kDSTS) >> 18) & 0xF; }

// Writes the request field as zero before the new value, so that asking for the same state twice
// still changes the field. A request of 0 just clears it.
void set_link_request(uint32_t req) {
  const uint32_t dctl = rd(kDCTL) & ~kDctlLinkReqMask;
  wr(kDCTL, dctl);
  if (req) wr(kDCTL, dctl | req << 5);
}

// Entries 0 and 1 are the two directions of the control endpoint and are left alone, as are
// endpoints without an open pipe.
void clear_stalls(Softc *sc) {
  for (uint32_t n = 2; n < sc->num_eps; n++)
    if (sc->eps[n].pipe) snps_dcd_stall_ep(&sc->eps[n], false);
}

// Runs on connection done: reads the negotiated speed, fits endpoint 0 to it and tells the core. A
// repeated event while connected is ignored. On an error the state stays DISCONNECTED and the core
// is not told.
int handle_connect(Softc *sc) {
  if (sc->state >= kConnectedFrom) return 0;
  // Indexed by DSTS bits 2:0, so 0 is high speed and 4 is SuperSpeed. Values 5 to 7 have no entry
  // and are rejected below.
  static constexpr uint8_t kSpeeds[] = {SPEED_HIGH, SPEED_FULL, SPEED_LOW, SPEED_FULL, SPEED_SUPER};
  const uint32_t spd = rd(kDSTS) & 7;
  if (spd >= sizeof kSpeeds) {
    sc->speed = SPEED_UNKNOWN;
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, connection_speed_unknown", __func__);
    return HSU_ECORRUPT;
  }
  sc->speed = kSpeeds[spd];
  hsu_ulog_2(HSU_LOG_SNPS, "%s, connection_speed %u", __func__, sc->speed);
  hsu_ulog_2(HSU_LOG_BUS, "%s, snps_dcd_handle_connect %s", __func__, (uintptr_t)speed_name(sc->speed));
  clear_bits(kGCTL, 3u << 6);
  if (sc->speed == SPEED_SUPER) {
    hsu_lpm_snps_set_hs_phy_suspend_L2_transition(1);
    clear_bits(kDCTL, kDctlInitU1 | kDctlInitU2);
  } else {
    hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
  }
  // The control packet size depends on the speed, 64 bytes at high speed and 512 at SuperSpeed by
  // the USB standard, so it is not known until now. Both directions of endpoint 0 must be
  // configured again with it before the first setup packet.
  const uint16_t mps = usb_max_packet_size(PIPE_CONTROL, sc->speed);
  sc->eps[0].mps = sc->eps[1].mps = mps;
  if (const int rc = snps_dcd_config_ep_cfg(&sc->eps[0], true)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep_cfg_OUT_EP_failed", __func__);
    return rc;
  }
  if (const int rc = snps_dcd_config_ep_cfg(&sc->eps[1], true)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_ep_cfg_IN_EP_failed", __func__);
    return rc;
  }
  // The callback runs before the state becomes CONNECTED, so code reached from it still sees
  // DISCONNECTED.
  if (sc->cbs && sc->cbs->connect_done) sc->cbs->connect_done(sc->core, sc->speed);
  sc->state = DCD_STATE_CONNECTED;
  return 0;
}

// Ends a connection and stops the controller. It is reached from the controller's own disconnect
// event and from the VBUS loss flag of the deferred interrupt half; whichever comes second finds
// the state already lowered and returns.
void handle_disconnect(Softc *sc) {
  if (sc->state < kConnectedFrom) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, DCD, already_disconnected", __func__);
    return;
  }
  core_disallow_enumeration(core_number(sc));
  // State, speed and suspend flag are changed before the core is told, so the callback sees a
  // device that is already disconnected.
  sc->state = DCD_STATE_DISCONNECTED;
  sc->speed = SPEED_UNKNOWN;
  sc->core_suspended = false;
  if (sc->cbs && sc->cbs->disconnect) sc->cbs->disconnect(sc->core);
  clear_stalls(sc);
  clear_bits(kDCTL, kDctlAcceptU1 | kDctlAcceptU2);
  // Clears the device address, so the next enumeration starts at address 0.
  clear_bits(kDCFG, 0x7Fu << 3);
  hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
  wrap_wr(kWrapHsPhyCtrl, wrap_rd(kWrapHsPhyCtrl) & ~kVbusValid);
  // Here a disconnect differs from a reset: VBUS valid is dropped and the run bit cleared, so the
  // controller stays off until a later VBUS connect.
  clear_bits(kDCTL, kDctlRunStop);
}

// To the core a bus reset looks like a disconnect, but the controller keeps running. Lowering the
// state to DISCONNECTED is what lets handle_connect accept the connection done event that follows.
void handle_reset(Softc *sc) {
  if (sc->state < kConnectedFrom) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, DCD, not_connected, exiting_API", __func__);
    return;
  }
  // Wakes requested before the reset no longer mean anything to the host, so they must not be sent
  // on the new connection.
  core_clear_func_wake_flags(sc->core);
  sc->state = DCD_STATE_DISCONNECTED;
  sc->speed = SPEED_UNKNOWN;
  sc->core_suspended = false;
  if (sc->cbs && sc->cbs->disconnect) sc->cbs->disconnect(sc->core);
  clear_stalls(sc);
  hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
  clear_bits(kDCTL, kDctlAcceptU1 | kDctlAcceptU2);
  clear_bits(kDCFG, 0x7Fu << 3);
}

void handle_resume(Softc *sc) {
  if (sc->state < kConnectedFrom) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, DCD, not_connected", __func__);
    return;
  }
  sc->core_suspended = false;
  if (sc->cbs && sc->cbs->resume) sc->cbs->resume(sc->core);
}

// Ends the period in which link changes are reported, which a suspend or a remote wake-up began.
// The remote wake-up mark goes with it, so a later U0 is not taken for the answer to an old
// request.
void resume_events_off(Softc *sc) {
  sc->rwakeup = false;
  clear_bits(kDEVTEN, kDevtenLinkChange);
}

// Asks the host to resume and returns without waiting. The request is completed in
// handle_device_event, when the link change to U0 arrives with rwakeup set. A missing context or
// core is fatal here, not an error code.
int snps_dcd_ops_wake_the_host(jdevice_t dev) {
  Softc *sc = softc(dev);
  if (!sc || !sc->core) ERR_FATAL_AT("dcd_bus", __LINE__, 0, 0, 0);
  hsu_os_notify(core_number(sc), NOTIFY_DEVICE_REMOTE_WAKEUP);
  busywait_us(200);
  // The host may have resumed by itself during the delay; outside U3 there is nothing to request,
  // and that counts as success.
  if (link_state() != kLinkU3) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, link already resumed when try wakeup", __func__);
    return 0;
  }
  // The mark and the event enable must precede the link request, otherwise the change to U0 could
  // come before anything is ready to recognise it.
  sc->rwakeup = true;
  set_bits(kDEVTEN, kDevtenLinkChange);
  set_link_request(8);
  hsu_ulog_1(HSU_LOG_BUS, "%s, exit_success", __func__);
  return 0;
}

int snps_dcd_ops_allow_enumeration(jdevice_t dev) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EFAIL;
  sc->enum_allowed = true;
  hsu_ulog_2(HSU_LOG_BUS, "%s, core_num %u", __func__, core_number(sc));
  // VBUS came before the permission, so the start that was put off is made now. Without a pending
  // connection the permission is just stored for the next snps_dcd_ops_vbus_connect.
  if (sc->vbus_pending) return snps_dcd_ops_vbus_connect(dev);
  return 0;
}

void snps_dcd_ops_disallow_enumeration(jdevice_t dev) {
  Softc *sc = softc(dev);
  if (!sc) return;
  if (sc->core) {
    clear_bits(kDCTL, kDctlRunStop);
    hsu_ulog_2(HSU_LOG_BUS, "%s, core_num %u", __func__, core_number(sc));
  }
  sc->enum_allowed = false;
}

int snps_dcd_ops_set_address_state(jdevice_t dev, uint16_t address, int wait_status) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EINVAL;
  // The address sits in bits 9:3 and is cut to 7 bits; address 5 is written as 0x28.
  wr(kDCFG, (rd(kDCFG) & ~(0x7Fu << 3)) | (address & 0x7Fu) << 3);
  sc->state = DCD_STATE_ADDRESSED;
  hsu_ulog_3(HSU_LOG_SNPS, "%s, addr 0x%08X, wait_for_status_stage %u", __func__, address, (uintptr_t)wait_status);
  // Speed code 4 is SuperSpeed, as in the table of handle_connect. Bit 0 of the DBM configuration
  // has to follow the speed, so it is cleared explicitly in the other case.
  if ((rd(kDSTS) & 7) == 4)
    wrap_wr(kWrapDbmGenCfg, wrap_rd(kWrapDbmGenCfg) | 1u);
  else
    wrap_wr(kWrapDbmGenCfg, wrap_rd(kWrapDbmGenCfg) & ~1u);
  return 0;
}

int snps_dcd_ops_get_device_address(jdevice_t, uint16_t *address) {
  if (address) *address = (uint16_t)((rd(kDCFG) >> 3) & 0x7F);
  return 0;
}

// Moves to CONFIGURED only after the endpoint resources were assigned; on a failure the state
// stays as it was. Configuration 0 returns at once and touches neither.
int snps_dcd_ops_set_config_state(jdevice_t dev, uint8_t config) {
  Softc *sc = softc(dev);
  if (!sc) return HSU_EINVAL;
  hsu_ulog_1(HSU_LOG_SNPS, "%s, set_config", __func__);
  if (!config) return 0;
  if (const int rc = snps_dcd_config_device_resources(sc, 2)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_config_device_resource_failed", __func__);
    return rc;
  }
  sc->state = DCD_STATE_CONFIGURED;
  return 0;
}

void snps_dcd_ops_set_test_mode(jdevice_t, uint16_t selector) {
  hsu_ulog_2(HSU_LOG_SNPS, "%s, setting_test_mode %u", __func__, selector);
  // The selector goes into bits 4:1, so 4 is written as 0x8. A selector of 0 clears the field.
  wr(kDCTL, (rd(kDCTL) & ~kDctlTestMask) | (selector & 0xFu) << 1);
}

int snps_dcd_ops_accept_u1_u2(jdevice_t, int enable) {
  if (enable)
    set_bits(kDCTL, kDctlAcceptU1 | kDctlAcceptU2);
  else
    clear_bits(kDCTL, kDctlAcceptU1 | kDctlAcceptU2);
  return 0;
}

// Runs the function wake again after kFuncWakeRetryMs on the core's
// notification task, unless it is already armed.
void rearm_function_wake(Softc *sc) {
  // The lambda captures nothing, so it can be passed as a plain function pointer. It is given the
  // device and not the context, so that the callback goes through softc() again and does nothing
  // if the driver was detached in the meantime.
  const int rc = core_schedule_function_wake(
      sc->core, kFuncWakeRetryMs, [](void *dev) { snps_dcd_function_wakeup_cb(static_cast<jdevice_t>(dev)); },
      sc->dev);
  if (rc == 1)
    hsu_ulog_1(HSU_LOG_BUS, "%s, after_wake_the_host, rescedule_notification", __func__);
  else if (rc == HSU_ENOTSUP)
    hsu_ulog_1(HSU_LOG_BUS, "%s, after_wake_the_host, no_tnofication_task", __func__);
  else if (rc < 0)
    hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, function_wake_reschedule_failed, rc %d", __func__, (uintptr_t)rc);
}

// Entry point for a function that wants to wake the host. It does nothing below SuperSpeed, and a
// request for an interface already pending is dropped, so repeated calls do not send extra
// notifications. An interface number out of range is fatal.
int snps_dcd_function_wakeup_request(jdevice_t dev, uint8_t iface) {
  Softc *sc = softc(dev);
  if (!sc || !sc->core || sc->speed != SPEED_SUPER) return 0;
  if (iface >= core_iface_count(sc->core)) ERR_FATAL_AT("dcd_bus", __LINE__, iface, 0, 0);
  if (core_iface_func_wake_flags(sc->core, iface) & CORE_IFACE_FUNC_WAKE_PENDING) return 0;
  hsu_ulog_2(HSU_LOG_BUS, "%s, iface_num %u", __func__, iface);
  hsu_event_record(kEvtFuncWakeRequest, core_number(sc));
  core_iface_request_func_wake(sc->core, iface);
  // With a remote wake-up under way the flags set above are enough: the resume or the return to U0
  // runs function_wake for all interfaces.
  if (!core_remote_wakeup_in_progress(sc->core)) function_wake(sc, iface);
  return 0;
}

// Reads bytes 1, 4 and 5, so the buffer must hold the full six bytes of the SET_SEL data. The
// two-byte value is little-endian.
int handle_set_sel(Softc *sc, const uint8_t *sel) {
  const uint32_t dctl = rd(kDCTL);
  const uint32_t u1pel = sel[1], u2pel = (uint32_t)sel[4] | (uint32_t)sel[5] << 8;
  // U2 takes precedence when both are enabled, and with neither the value is 0. With U2 enabled,
  // bytes 4 and 5 of 0x5F, 0x00 send 95; 0x2C, 0x01 make 300, which is over the limit and sends 0.
  uint32_t value = (dctl & kDctlInitU2) ? u2pel : (dctl & kDctlInitU1) ? u1pel : 0;
  if (value > kMaxExitLatency) value = 0;
  const int rc = snps_dcd_write_general_command(sc, kDgcmdSetPeriodic, value & 0x3FF);
  if (rc) hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, setting_system_exit_latency_failed", __func__);
  return rc;
}

}  // namespace

// Runs on the core's notification task after the retry delay. It looks at all interfaces again, so
// one whose request flag has been cleared since then is passed over.
void snps_dcd_function_wakeup_cb(jdevice_t dev) {
  if (Softc *sc = softc(dev)) function_wake(sc, kAllIfaces);
}

// Sends the pending function wakes of one interface, or of all with kAllIfaces. It may be called
// at any time: the core state and the link decide whether it sends now, wakes the host first, or
// tries again later. The flags in the core hold the pending work, so returning early loses
// nothing.
void function_wake(Softc *sc, int only) {
  if (!sc->core || sc->speed != SPEED_SUPER || !core_any_iface_func_wakeup_enabled(sc->core)) return;
  const uint8_t state = core_get_state(static_cast<core_t *>(sc->core));
  if (state == kCoreSuspended) {
    // The notifications follow the resume.
    hsu_ulog_1(HSU_LOG_BUS, "%s, core_state_suspended (U3), wake_the_host", __func__);
    jslave_wakeup_host(core_number(sc));
    return;
  }
  if (state != kCoreEnabled) return;
  hsu_ulog_1(HSU_LOG_BUS, "%s, enter_U0_ifcase", __func__);
  // A notification needs the link in U0. The retry covers the case where no link event arrives to
  // trigger another attempt.
  if (link_state() != kLinkU0) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, link_state not_U0_U3, reschedule_function_wakeup_cb", __func__);
    rearm_function_wake(sc);
    return;
  }
  const uint8_t n = core_iface_count(sc->core);
  constexpr uint32_t kSendable = CORE_IFACE_FUNC_SUSPENDED | CORE_IFACE_FUNC_WAKE_PENDING | CORE_IFACE_REQUEST;
  for (uint8_t i = 0; i < n; i++) {
    // All three flags must be set. Once the host addresses the interface the core clears the
    // request flag, the test fails, and the repetition ends.
    if ((only != kAllIfaces && i != only) || (core_iface_func_wake_flags(sc->core, i) & kSendable) != kSendable)
      continue;
    // Interface 2 gives 0x21: the interface from bit 4 and the notification type in the low bits.
    const uint32_t par = (uint32_t)i << 4 | kNotifyFunctionWake;
    hsu_event_record(kEvtFuncWakeSent, core_number(sc));
    hsu_ulog_4(HSU_LOG_BUS, "%s, state_U0, send_func_wake, iface %u, DGCMDPAR 0x%08X, DGCMD 0x%08X", __func__, i, par,
               kDgcmdDevNotification);
    snps_dcd_write_general_command(sc, kDgcmdDevNotification, par);
    // Armed after each notification, even if the command failed. When several interfaces are sent
    // in one pass, the later calls find the task already armed.
    rearm_function_wake(sc);
  }
}

// Dispatches one device event on the stack thread. Besides the event ring, the deferred interrupt
// half calls it with type 0 to run the disconnect path when VBUS is lost.
void handle_device_event(Softc *sc, uint32_t type, uint32_t info) {
  const uint32_t link = info & 0xF;
  switch (type) {
    case 0:
      hsu_ulog_1(HSU_LOG_BUS, "%s, disconnect", __func__);
      handle_disconnect(sc);
      return;
    case 1:
      hsu_ulog_1(HSU_LOG_BUS, "%s, usb_reset", __func__);
      handle_reset(sc);
      // Done even if handle_reset found nothing connected, because a reset ends any suspend or
      // remote wake-up that was being watched.
      resume_events_off(sc);
      hsu_os_notify(core_number(sc), NOTIFY_DEVICE_RESET);
      return;
    case 2:
      hsu_ulog_1(HSU_LOG_BUS, "%s, connection_done", __func__);
      handle_connect(sc);
      return;
    case 3: {
      hsu_ulog_2(HSU_LOG_BUS, "%s, LINK_STATE_CHANGE, event_info %u", __func__, info);
      if (hsu_lpm_fn f = hsu_os_bus_lpm_exit_fn(core_number(sc))) f(core_number(sc), kPwrEvtSw);
      if (link == kLinkU0) {
        // Only a wake-up started by this device is finished here; a resume driven by the host is
        // handled by the wake-up event, type 4.
        if (sc->rwakeup) {
          resume_events_off(sc);
          hsu_ulog_1(HSU_LOG_BUS, "%s, snps_dcd_ops_wake_the_host, resume_U0_from_remote_wakeup", __func__);
          handle_resume(sc);
        }
        // The link is now in U0, so function wakes that had to wait can go out.
        if (sc->speed == SPEED_SUPER) function_wake(sc, kAllIfaces);
      } else if (link == kLinkU1) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, link_state_change, U1", __func__);
      } else if (link == kLinkU2) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, link_state_change, U2", __func__);
      } else if (link == kLinkU3) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, link_state_change, SUSPEND_U3", __func__);
      } else {
        hsu_ulog_2(HSU_LOG_BUS, "%s, DCD, link_state_change, UNKNOWN %u", __func__, link);
      }
      return;
    }
    case 4:
      // The same event ends a full suspend and the short L1 sleep. It counts as L1 exit when the
      // speed is high and no suspend was recorded, as L1 entry leaves core_suspended false.
      if (sc->core_suspended || sc->speed != SPEED_HIGH) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, RESUME", __func__);
        resume_events_off(sc);
        handle_resume(sc);
        if (sc->speed == SPEED_SUPER) function_wake(sc, kAllIfaces);
      } else {
        hsu_ulog_1(HSU_LOG_BUS, "%s, L1_EXIT", __func__);
        hsu_event_record(kEvtL1Exit, core_number(sc));
      }
      return;
    case 6:
      // Below SuperSpeed, link state 2 in this event means L1 sleep, which is just recorded and
      // not reported to the core. At high speed, info 0x02 is an L1 entry and 0x03 a suspend.
      if (sc->speed == SPEED_SUPER || link != kLinkU2) {
        hsu_ulog_1(HSU_LOG_BUS, "%s, SUSPEND", __func__);
        if (sc->state < kConnectedFrom) {
          hsu_ulog_1(HSU_LOG_BUS, "%s, DCD, not_connected", __func__);
          return;
        }
        // Link changes are of interest from here until the resume or a reset, so the event is
        // enabled now; resume_events_off disables it again.
        set_bits(kDEVTEN, kDevtenLinkChange);
        sc->core_suspended = true;
        if (sc->cbs && sc->cbs->suspend) sc->cbs->suspend(sc->core);
      } else {
        hsu_ulog_1(HSU_LOG_BUS, "%s, L1_ENTER", __func__);
        hsu_event_record(kEvtL1Enter, core_number(sc));
      }
      return;
    default:
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, unknown_event %u", __func__, type);
  }
}

// Fails while the controller is not enabled. Otherwise it either starts the controller or, without
// the core's permission, remembers the connection for snps_dcd_ops_allow_enumeration; both count
// as success.
int snps_dcd_ops_vbus_connect(jdevice_t dev) {
  Softc *sc = softc(dev);
  if (!sc || sc->state < DCD_STATE_DISCONNECTED) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, dcd_is_disabled, cannot_start_vbus", __func__);
    return HSU_EFAIL;
  }
  if (sc->enum_allowed) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, pending_enum_allowed", __func__);
    sc->vbus_pending = false;
    set_bits(kDCTL, kDctlRunStop);
    wrap_wr(kWrapHsPhyCtrl, wrap_rd(kWrapHsPhyCtrl) | kVbusValid);
  } else {
    hsu_ulog_1(HSU_LOG_BUS, "%s, enum_allowed_false", __func__);
    sc->vbus_pending = true;
  }
  return 0;
}

// Forgets a connection that was still waiting for permission. It does not stop a running
// controller: the run bit is cleared in handle_disconnect and snps_dcd_ops_disallow_enumeration.
int snps_dcd_ops_vbus_disconnect(jdevice_t dev) {
  Softc *sc = softc(dev);
  if (!sc || sc->state < DCD_STATE_DISCONNECTED) return HSU_EFAIL;
  sc->vbus_pending = false;
  return 0;
}

// Clears the link request field, and writes request 5 when the core's maximum speed is SuperSpeed.
// At lower speeds the clearing is all that happens, and a missing context is treated the same way.
int snps_dcd_connect_ss_link(jdevice_t dev) {
  Softc *sc = softc(dev);
  wr(kDCTL, rd(kDCTL) & ~kDctlLinkReqMask);
  if (sc && sc->core_max_speed == SPEED_SUPER) wr(kDCTL, (rd(kDCTL) & ~kDctlLinkReqMask) | 5u << 5);
  return 0;
}

// Control codes from the framework and the core. A detached device answers 0 to every code, before
// the code is even looked at.
int snps_usb3_dcd_ioctl(jdevice_t dev, uint32_t code, void *arg) {
  Softc *sc = softc(dev);
  if (!sc) return 0;
  switch (code) {
    case kIoctlEnable:
      return sc->core ? core_enable(sc->core) : 0;
    case kIoctlDisable:
      if (sc->core) core_disable(sc->core);
      return 0;
    case kIoctlNop:
      return 0;
    case kIoctlIsochDelay:
      hsu_ulog_1(HSU_LOG_ERR, "%s, set_isoch_delay_is_not_supported", __func__);
      return HSU_ENOTSUP;
    case kIoctlSetSel: {
      // The argument is an untyped pointer, and its length cannot be checked here; the caller must
      // supply the six SET_SEL bytes.
      if (!arg) return HSU_EINVAL;
      const int rc = handle_set_sel(sc, static_cast<const uint8_t *>(arg));
      if (rc) hsu_ulog_1(HSU_LOG_ERR, "%s, DCD, snps_dcd_handle_set_SEL_req_failed", __func__);
      return rc;
    }
    default:
      hsu_ulog_2(HSU_LOG_ERR, "%s, DCD, unsupported_IOCTL 0x%X", __func__, code);
      return HSU_EINVAL;
  }
}

// Fills just the slots implemented here. ops_table calls it while building the one shared table,
// so the functions must not depend on a particular device.
void fill_bus_ops(dcd_ops_t &o) {
  o.wake_the_host = snps_dcd_ops_wake_the_host;
  o.vbus_connect = snps_dcd_ops_vbus_connect;
  o.vbus_disconnect = snps_dcd_ops_vbus_disconnect;
  o.connect_ss_link = snps_dcd_connect_ss_link;
  o.set_address_state = snps_dcd_ops_set_address_state;
  o.get_device_address = snps_dcd_ops_get_device_address;
  o.set_config_state = snps_dcd_ops_set_config_state;
  o.set_test_mode = snps_dcd_ops_set_test_mode;
  o.allow_enumeration = snps_dcd_ops_allow_enumeration;
  o.disallow_enumeration = snps_dcd_ops_disallow_enumeration;
  o.accept_u1_u2 = snps_dcd_ops_accept_u1_u2;
  o.function_wakeup_request = snps_dcd_function_wakeup_request;
}

}  // namespace dcd
