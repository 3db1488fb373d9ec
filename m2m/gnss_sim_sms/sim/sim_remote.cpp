// The remote SIM switch (ymra_sim.h): a "D01," management text moves the
// module between the physical SIM (profile 0) and the virtual SIM
// (profile 1), sets the APN the new profile needs, waits for registration
// and rolls back when it does not come, reporting each step to the host
// as "SIMSWITCH: ..." lines.
//
// Threads: the D01 text arrives on the SMS layer's task; the timers'
// routines run on the timer service's task; the registration check on its
// own task "sim_remote_endTask"; the registration callback in the network
// utility's context. The record is shared without a lock but for the
// in-progress flag, whose test and set is one atomic step taken before the
// D01 handling's 2 s wait, so two texts cannot both pass it.
//
// Timers are never deleted in their own expiry: an expiry moves its
// handle to the graveyard, which the next caller on a task empties.
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "hw/hw.h"
#include "ymra_net.h"
#include "ymra_pdp.h"
#include "ymra_sim_internal.h"
#include "zelt_boot.h"

using namespace ymra_sim;

namespace {

constexpr uint32_t kD01Len = 96, kSlot = 96, kFields = 6, kSlots = 7;
constexpr uint32_t kApnMax = 150;
constexpr uint32_t kTimeoutMax = 3600;
constexpr uint32_t kD01WaitMs = 2000, kGuardMs = 60000, kEndMs = 500, kGuardLimitS = 60;
constexpr uint32_t kTaskStackBytes = 10240, kTaskPriority = 220;
constexpr uint8_t kRegUnknown = 4;

struct Remote {
  std::atomic<uint8_t> reported{0};
  uint8_t rollback = 1;
  std::atomic<uint8_t> in_progress{0};
  int8_t previous = -1;
  uint8_t previous_profile = 0;
  uint8_t saved_cid = 0;
  std::atomic<uint8_t> last_reg{kRegUnknown};
  std::atomic<YMRA_OS_TMR_HANDLE> guard{nullptr}, activation{nullptr};
  std::atomic<uint32_t> activation_gen{0};
  YMRA_OS_TASK_HANDLE task = nullptr;
  std::atomic<bool> task_done{false};
  char saved_apn[kApnMax + 2] = {};
  YMRA_VSIM_SHADOW shadow{};
  std::atomic<YMRA_OS_TMR_HANDLE> graveyard[4] = {};
};

Remote &R() {
  static Remote *r = new Remote;  // timers may still fire at exit
  return *r;
}

// A switch, its timers and its task belong to one boot: a switch the last
// boot left in progress (its guard time not over at power-off) refused
// every text of the next. Made afresh in place (the record stays).
static_assert(std::is_trivially_destructible_v<Remote>);
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { new (&R()) Remote; });

void bury(YMRA_OS_TMR_HANDLE t) {
  if (!t) return;
  for (auto &g : R().graveyard) {
    YMRA_OS_TMR_HANDLE none = nullptr;
    if (g.compare_exchange_strong(none, t)) return;
  }
  SIM_TRACE("TMR stop");  // no room: the fired timer's record stays
}

void reap() {
  for (auto &g : R().graveyard)
    if (YMRA_OS_TMR_HANDLE t = g.exchange(nullptr)) ymra_os_utils_tmr_delete(t);
}

void broadcast(const char *text) {
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) != 1 || !h || ymra_atp_unsolicited_broadcast(h, text, 1) != 1)
    SIM_TRACE("SIM URC %s", text);
}

void sim_remote_urc_end() {
  if (R().reported.exchange(0)) broadcast("SIMSWITCH: end");
  else SIM_TRACE("SIM URC failure");
}

void end_switch() {
  R().in_progress = 0;
  sim_remote_urc_end();
}

void sim_remote_guard_cb(uintptr_t) {
  YMRA_OS_TMR_HANDLE t = R().guard.exchange(nullptr);
  if (!t) {
    SIM_TRACE("TMR handle not matching");
    return;
  }
  bury(t);
  R().in_progress = 0;
  if (R().reported) sim_remote_urc_end();
}

void sim_remote_endTask(uintptr_t arg);

// A one-shot timer calling sim_remote_endTask, kept as the activation
// timer (its generation in the argument, the registered flag in bit 0).
bool start_activation_timer(uint32_t ms, bool registered) {
  Remote &r = R();
  const uint32_t gen = ++r.activation_gen;
  YMRA_OS_TMR_HANDLE t = nullptr;
  if (ymra_os_utils_tmr_create(&t, ms, sim_remote_endTask, (uintptr_t{gen} << 1) | (registered ? 1u : 0u)) !=
      YMRA_OS_SUCCESS)
    return false;
  r.activation.store(t);
  return true;
}

struct ApnCall {
  uint8_t cid;
  char *get;        // the buffer of a get (151 bytes), or null
  const char *set;  // the APN of a set
};

bool apn_call(void *pdp, void *arg) {
  auto *c = static_cast<ApnCall *>(arg);
  int32_t rc;
  if (c->get) {
    if ((rc = ymra_pdp_APN_get(static_cast<ymra_pdp_handle>(pdp), c->cid, c->get, kApnMax + 1)) != 1) {
      SIM_TRACE("APN get %d", (int)rc);
      return false;
    }
    if (std::strlen(c->get) > kApnMax) {
      SIM_TRACE("Got too long APN");
      return false;
    }
    return true;
  }
  if ((rc = ymra_pdp_APN_set(static_cast<ymra_pdp_handle>(pdp), c->cid, c->set)) != 1) {
    SIM_TRACE("APN set %d", (int)rc);
    return false;
  }
  return true;
}

int sim_remote_apn_get(uint8_t cid, char *buf) {
  ApnCall c{cid, buf, nullptr};
  return with_pdp(apn_call, &c) ? 1 : 0;
}

int sim_remote_apn_set(uint8_t cid, const char *apn) {
  ApnCall c{cid, nullptr, apn};
  return with_pdp(apn_call, &c) ? 1 : 0;
}

void sim_remote_net_cb(ymra_net_handle h, uint32_t event, uint32_t, void *data, void *) {
  if (!data) {
    SIM_TRACE("NET resp struct NULL");
    return;
  }
  if (event != YMRA_NET_REG_STATUS_IND) {
    SIM_TRACE("NET Unexpected event %d for handler %p", (int)event, static_cast<void *>(h));
    return;
  }
  const auto *st = static_cast<const YMRA_NET_REG_STATUS_INFO *>(data);
  if (st->result != 0) SIM_TRACE("YMRA_NET_REG_STATUS_IND got %d", st->result);
  Remote &r = R();
  const uint8_t last = r.last_reg.exchange(st->state);
  if ((st->state == 1 || st->state == 5) && last == 2) {
    // Registered again after searching: the wait ends now.
    if (YMRA_OS_TMR_HANDLE t = r.activation.load()) {
      ymra_os_tmr_stop(t);
      sim_remote_endTask(uintptr_t{r.activation_gen.load()} << 1);
    }
  } else if (st->state != 1 && st->state != 5) {
    SIM_TRACE("SIM NOT registered yet");
  }
}

int sim_remote_deinit() {
  int32_t rc = ymra_net_utils_unregister_cb(sim_remote_net_cb);
  if (rc != 1) SIM_TRACE("NET callback unregister %d", (int)rc);
  if ((rc = ymra_net_utils_deinit()) != 1) SIM_TRACE("NET deinit %d", (int)rc);
  if (YMRA_OS_TMR_HANDLE t = R().activation.exchange(nullptr)) ymra_os_utils_tmr_delete(t);
  return 1;
}

int activate(uint32_t p, uint32_t timeout_s, uint8_t cid, const char *apn, bool claimed) {
  Remote &r = R();
  if (timeout_s >= kTimeoutMax || cid == 0 || !apn || std::strlen(apn) > kApnMax) {
    SIM_TRACE("Invalid arg(s) APN %p", static_cast<const void *>(apn));
    if (claimed) r.in_progress = 0;
    return -1;
  }
  uint8_t idle = 0;
  if (!claimed && !r.in_progress.compare_exchange_strong(idle, 1)) {
    SIM_TRACE("Remote activation already ongoing");
    return 0;
  }
  reap();
  r.reported = 1;
  uint8_t sel = 0xFF;
  if (ymra_vsim_get_status(&sel) != 1) {
    SIM_TRACE("Unable to retrieve current SIM selection");
    end_switch();
    return 0;
  }
  r.previous = sel == 0xFF ? -1 : static_cast<int8_t>(sel);
  r.previous_profile = sel == 1 ? 1 : 0;
  if (r.previous >= 0 && static_cast<uint32_t>(r.previous) == p) {
    const int ok = sim_remote_apn_set(cid, apn);
    end_switch();
    return ok;
  }
  bool failed = false, switched = false, saved = false;
  if (timeout_s > 0 && ymra_net_utils_register_cb(sim_remote_net_cb) != 1) {
    SIM_TRACE("NET callback register %d", 0);
    failed = true;
  }
  if (!failed && timeout_s > 0) {
    if ((saved = sim_remote_apn_get(cid, r.saved_apn) == 1)) r.saved_cid = cid;
    else failed = true;
  }
  if (!failed && !sim_remote_apn_set(cid, apn)) {
    SIM_TRACE("SIM APN set %d", 0);
    failed = true;
  }
  if (!failed) {
    r.last_reg = kRegUnknown;
    if (ymra_vsim_enable(p, 1) != 1) {
      SIM_TRACE("SIM activation %d", (int)p);
      failed = true;
    } else if (ymra_sim_save_profile(p) != 1) {
      SIM_TRACE("SIM save profile %d", (int)p);
      failed = true;
    }
    switched = !failed;
    if (!failed && timeout_s > 0 && !start_activation_timer(timeout_s * 1000, false)) {
      SIM_TRACE("TMR start %d", 0);
      failed = true;
    }
    if (!failed) {
      char urc[41];
      std::snprintf(urc, sizeof urc, "SIMSWITCH: Switching to SIM profile %d", (int)p);
      broadcast(urc);
    }
  }
  if (failed) {
    // Only what this activation saved: an older switch's APN stays out.
    if (saved && !sim_remote_apn_set(r.saved_cid, r.saved_apn)) SIM_TRACE("SIM APN restore %d", 0);
    if (timeout_s > 0 && sim_remote_deinit() != 1) SIM_TRACE("SIM remote deinit failed");
  }
  if (switched) {
    if (timeout_s < kGuardLimitS || !r.activation.load()) {
      YMRA_OS_TMR_HANDLE g = nullptr;
      if (ymra_os_utils_tmr_create(&g, kGuardMs, sim_remote_guard_cb, 0) != YMRA_OS_SUCCESS) {
        SIM_TRACE("TMR GUARD start %d", 0);
        end_switch();
        return 0;
      }
      r.guard.store(g);
    }
    return failed ? 0 : 1;
  }
  end_switch();
  return 0;
}

void sim_remote_check_registration(uintptr_t) {
  Remote &r = R();
  YMRA_NET_REG_STATUS_INFO st{};
  bool registered = false;
  if (ymra_net_utils_get_reg_status(&st) != 1) SIM_TRACE("Unable to retrieve reg status: ymra res %d, err %d", 0, 0);
  else registered = st.state == 1 || st.state == 5;
  if (registered) {
    broadcast("SIMSWITCH: SIM registered");
  } else {
    SIM_TRACE("SIM NOT registered");
    broadcast("SIMSWITCH: SIM NOT registered");
    if (r.rollback && r.previous < 0) {
      SIM_TRACE("rollback not possible, last status unknown");
    } else if (r.rollback) {
      if (sim_remote_deinit() != 1) {
        SIM_TRACE("remote deinit failed");
      } else {
        r.reported = 0;
        if (YMRA_OS_TMR_HANDLE g = r.guard.exchange(nullptr)) ymra_os_utils_tmr_delete(g);
        r.in_progress = 0;
        if (ymra_vsim_shadow_file(1, &r.shadow) != 1) SIM_TRACE("shadow restore failed");
        if (activate(r.previous_profile, 0, r.saved_cid, r.saved_apn, false) != 1) SIM_TRACE("rollback failed");
      }
    }
  }
  if (sim_remote_deinit() != 1) SIM_TRACE("remote deinit failed");
  if (!r.activation.load()) {
    if (!start_activation_timer(kEndMs, registered)) SIM_TRACE("TMR start %d", 0);
  } else {
    SIM_TRACE("unable to end task");
  }
  r.task_done = true;
}

void sim_remote_endTask(uintptr_t arg) {
  Remote &r = R();
  if ((arg >> 1) != r.activation_gen.load() || !r.activation.load()) {
    SIM_TRACE("TMR handle not matching");
    return;
  }
  const bool registered = arg & 1u;
  // Taken first: the check task may start the next one before this ends.
  YMRA_OS_TMR_HANDLE mine = r.activation.exchange(nullptr);
  if (!r.task) {
    r.task_done = false;
    r.task = start_task("sim_remote_endTask", kTaskStackBytes, kTaskPriority, sim_remote_check_registration);
    if (!r.task) SIM_TRACE("end TASK not started");
  } else {
    if (r.task_done) {
      if (ymra_os_taskDelete(r.task) != 0) SIM_TRACE("end TASK delete");
      r.task = nullptr;
    }
    if (registered) {
      if (!r.guard.load()) end_switch();
      else sim_remote_guard_cb(0);
    }
  }
  bury(mine);
}

}  // namespace

extern "C" {

int sim_remote_activation(uint32_t p, uint32_t timeout_s, uint8_t cid, const char *apn) {
  return activate(p, timeout_s, cid, apn, false);
}

int sim_remote_shadow_mgm(uint32_t s, uint32_t cid) {
  if (cid < 1 || cid > 6) {
    SIM_TRACE("cid %d", (int)cid);
    return -1;
  }
  Remote &r = R();
  r.shadow = {};
  const int rc = ymra_vsim_shadow_file(0, &r.shadow);
  bool rewrite = false;
  if (rc == 1 && r.shadow.cid == cid) {
    rewrite = r.shadow.enable != s;
  } else if (rc == 1) {
    if (s == 1 && r.shadow.enable) {
      SIM_TRACE("enabled cid %d, enabling cid %d", r.shadow.cid, (int)cid);
      return 0;
    }
    rewrite = s == 1;
  } else {
    if (rc != -3) SIM_TRACE("shadow file not read");
    rewrite = s == 1;
  }
  if (!rewrite) return 1;
  YMRA_VSIM_SHADOW rec{};
  rec.enable = static_cast<uint8_t>(s);
  if (s == 1) {
    if (!sim_remote_apn_get(static_cast<uint8_t>(cid), rec.apn)) {
      SIM_TRACE("APN not got");
      return 0;
    }
    rec.cid = static_cast<uint8_t>(cid);
  }
  return ymra_vsim_shadow_file(1, &rec) == 1 ? 1 : 0;
}

int sim_remote_mgmDSim(char (*slots)[kSlot]) {
  if (!slots) return -1;
  Remote &r = R();
  auto number = [](const char *t, long *out) {
    char *end = nullptr;
    *out = std::strtol(t, &end, 10);
    return end != t && *end == 0;
  };
  long cid = 0, timeout = 0, profile = 0, shadow = 0;
  if (!number(slots[2], &cid) || cid < 1 || cid > 6) {
    SIM_TRACE("sim_remote_mgmDSim: wrong apn cid");
    return 0;
  }
  if (!number(slots[3], &timeout) || timeout < 0 || timeout > static_cast<long>(kTimeoutMax)) {
    SIM_TRACE("sim_remote_mgmDSim: wrong timeout");
    return 0;
  }
  if (!number(slots[5], &profile) || (profile != 0 && profile != 1)) {
    SIM_TRACE("sim_remote_mgmDSim: wrong profile id");
    return 0;
  }
  if (!number(slots[6], &shadow) || (shadow != 0 && shadow != 1)) {
    SIM_TRACE("sim_remote_mgmDSim: wrong shadow apn");
    return 0;
  }
  if (profile == 0 && shadow == 1) {
    SIM_TRACE("sim_remote_mgmDSim: no shadow on local sim");
    return 0;
  }
  uint8_t idle = 0;
  if (!r.in_progress.compare_exchange_strong(idle, 1)) {
    SIM_TRACE("sim_remote_mgmDSim: already ongoing");
    return 0;
  }
  zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kD01WaitMs));
  if (sim_remote_shadow_mgm(static_cast<uint32_t>(shadow), static_cast<uint32_t>(cid)) != 1) {
    SIM_TRACE("shadow management failed");
    r.in_progress = 0;
    return 0;
  }
  const int rc = activate(static_cast<uint32_t>(profile), static_cast<uint32_t>(timeout), static_cast<uint8_t>(cid),
                          slots[1], true);
  if (rc != 1) {
    SIM_TRACE("sim_remote_mgmDSim: sim_remote_activation Error");
    if (ymra_vsim_shadow_file(1, &r.shadow) != 1) SIM_TRACE("shadow restore failed");
  }
  return rc == 1 ? 1 : 0;
}

int sim_remote_mgmSmsD01(uint32_t commas, const char *text) {
  if (!text) {
    SIM_TRACE("sim_remote_mgmSmsD01 wrong parameter: sms_clear");
    return -1;
  }
  if (commas != kFields) {
    SIM_TRACE("D01 format message Error: commas");
    return 0;
  }
  auto *slots = static_cast<char (*)[kSlot]>(zelt_calloc(kSlots, kSlot));
  if (!slots) {
    SIM_TRACE("Not enough space in HEAP");
    return 0;
  }
  // Fields 1..6 from the text's first six tokens; slot 0 stays empty.
  uint32_t total = 0;
  const char *p = text;
  bool too_long = false;
  for (uint32_t f = 1; f <= kFields; f++) {
    const char *comma = std::strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (len >= kSlot) {
      too_long = true;  // never copied into its 96-byte slot
      break;
    }
    std::memcpy(slots[f], p, len);
    total += static_cast<uint32_t>(len) + 1;
    p = comma ? comma + 1 : p + len;
  }
  int result = 0;
  if (too_long) {
    SIM_TRACE("D01 message Error: field longer than %u characters", (unsigned)(kSlot - 1));
  } else if (total > kD01Len) {
    SIM_TRACE("Len SMS D01 > LEN_SMS_COMPLEX_DECRYPTED: wrong D01 Format Message");
  } else if (total < kD01Len && !*p) {
    SIM_TRACE("D01 message Error: wrong padding");
  } else if (total < kD01Len && std::strlen(p) + total != kD01Len) {
    SIM_TRACE("D01 message Error: padding len");
  } else if (total < kD01Len && std::strspn(p, "0") != std::strlen(p)) {
    SIM_TRACE("D01 format message: wrong padding type");
  } else if (sim_remote_mgmDSim(slots) == 1) {
    SIM_TRACE("D01 message processed with success");
    result = 1;
  } else {
    SIM_TRACE("sim_remote_mgmDSim Error");
  }
  zelt_free(slots);
  return result;
}

}  // extern "C"
