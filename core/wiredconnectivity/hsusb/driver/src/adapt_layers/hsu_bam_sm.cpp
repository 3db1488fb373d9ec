// The BAM flow state machine (hsu_bam_sm.h): the state table, the filters,
// the exit redirections and the entry actions, and the bus notification
// that feeds it.
//
// One record, g, changed only by transitions, which run in "hsu_al_task"
// inside the stack lock (init runs at the stack's start, before any
// notification). Transitions are planned before anything changes: the
// plan says whether the event is discarded, refused or taken, where the
// machine lands and which entry runs, so a refused event leaves no trace
// but its log line.
#include "hsu_bam_sm.h"

#include <array>
#include <initializer_list>

#include "hsu_health_diag.h"
#include "hsu_os_bus.h"
#include "hsu_power.h"
#include "hsusb_shared.h"
#include "timetick.h"

namespace {

constexpr uint32_t kPrimaryCore = 0;
constexpr uint32_t kSuspendSettleUs = 100;

// USB event ids each entry records.
constexpr uint32_t kEvtFlowEnabled = 0x21, kEvtForceShutdown = 0x23, kEvtEnumeration = 0x25,
                   kEvtDisabledSuspend = 0x27, kEvtBootup = 0x29;

struct Transition {
  uint8_t group;
  uint8_t next;
};

// The filters: which event codes a state passes. The bus events are codes
// 3 to 6; a state passes every other code to its transitions.
struct StateRow {
  bool has_entry;
  uint16_t bus_pass;  // bit n: bus event code n passes
  bool drop_host_ready_fall;
  std::array<Transition, 4> to;
};

constexpr uint16_t bit(uint32_t code) { return (uint16_t)(1u << code); }

constexpr std::array<StateRow, HSU_BAM_SM_STATE_COUNT> kStates = {{
    {false, 0, false, {}},  // HSU_BAM_SM_NIL_STATE
    {true, (uint16_t)(bit(HSU_BUS_SUSPEND_EVT) | bit(HSU_BUS_RESET_EVT)), false,
     {{{1, FLOW_DISABLED_FROM_FORCE_SHUTDOWN}, {2, FLOW_DISABLED_FROM_SUSPEND}}}},
    {false, 0, false, {}},
    {true, bit(HSU_BUS_CONFIGURED_EVT), true,
     {{{1, ENUMERATION_WITH_AP}, {2, FLOW_DISABLED_FROM_FORCE_SHUTDOWN}}}},
    {false, 0, false, {}},
    {true, bit(HSU_BUS_CONFIGURED_EVT), false,
     {{{1, FLOW_DISABLED_FROM_FORCE_SHUTDOWN}, {2, FLOW_ENABLED_STATE}}}},
    {false, 0, false, {}},
    {true, (uint16_t)(bit(HSU_BUS_RESUME_EVT) | bit(HSU_BUS_CONFIGURED_EVT)), false,
     {{{1, FLOW_DISABLED_FROM_FORCE_SHUTDOWN}, {2, FLOW_ENABLED_STATE}, {4, FLOW_DISABLED_FROM_SUSPEND}}}},
    {false, 0, false, {}},
    {true, 0, false, {{{1, ENUMERATION_WITH_AP}, {2, BOOTUP_FLOW_DISABLED}}}},
}};

// The entry actions, as steps run in order.
enum class Step : uint8_t { kLpmExit, kLpmEnter, kPeerOn, kPeerOff, kReset, kAllOn, kAllOff, kEndless,
                            kReady0, kReady1, kSettleAndScheduleLpm };

struct Plan {
  int result = HSU_BAM_SM_REFUSED;
  uint8_t dest = 0;        // where the machine lands
  uint8_t planned = 0;     // the transition's state before an exit redirection
  bool redirected = false;
  uint32_t usb_event = 0;  // recorded by the entry
  std::array<Step, 8> steps{};
  uint8_t count = 0;
  void add(std::initializer_list<Step> s) {
    for (Step x : s) steps[count++] = x;
  }
};

struct Machine {
  uint8_t state = FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
  uint8_t prev = FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
  uint8_t active = 0;
  bool registered = false;
  void (*ready_cb)(uint32_t) = nullptr;
  hsu_bam_sm_ops ops{};
};
Machine g;

bool is_bus_code(uint32_t code) { return code >= HSU_BUS_SUSPEND_EVT && code <= HSU_BUS_CONFIGURED_EVT; }

// The entry of `dest` for an event `code` coming from `from`: its steps,
// or false when the entry does not expect that.
bool plan_entry(uint8_t dest, uint32_t code, uint8_t from, Plan &p) {
  switch (dest) {
    case FLOW_ENABLED_STATE:
      p.usb_event = kEvtFlowEnabled;
      if (code == HSU_BUS_SUSPEND_EVT) return true;
      if (code == HSU_BUS_RESUME_EVT) {
        p.add({Step::kLpmExit});
        if (from == FLOW_DISABLED_FROM_SUSPEND) p.add({Step::kEndless});
        return true;
      }
      if (code != HSU_BUS_CONFIGURED_EVT) return false;
      p.add({Step::kLpmExit});
      switch (from) {
        case ENUMERATION_WITH_AP:
          if (g.active && !(g.ops.ecm_flow_held && g.ops.ecm_flow_held()))
            p.add({Step::kPeerOff, Step::kReset, Step::kAllOn, Step::kPeerOn, Step::kEndless});
          return true;
        case FLOW_DISABLED_FROM_SUSPEND:
          p.add({Step::kPeerOn, Step::kAllOn, Step::kEndless});
          return true;
        case FLOW_DISABLED_FROM_FORCE_SHUTDOWN:
          p.add({Step::kPeerOff, Step::kReset, Step::kAllOn, Step::kPeerOn, Step::kEndless});
          return true;
        default:
          return false;
      }
    case FLOW_DISABLED_FROM_FORCE_SHUTDOWN:
      p.usb_event = kEvtForceShutdown;
      if (code == HSU_BUS_RESET_EVT) return true;
      if (code != HSU_HOST_READY_FALL_EVT) return false;
      switch (from) {
        case FLOW_ENABLED_STATE:
          p.add({Step::kPeerOff, Step::kAllOff, Step::kReady0, Step::kLpmEnter});
          return true;
        case ENUMERATION_WITH_AP:
          p.add({Step::kLpmEnter, Step::kReady0});
          return true;
        case FLOW_DISABLED_FROM_SUSPEND:
          p.add({Step::kLpmExit, Step::kPeerOff, Step::kAllOff, Step::kReady0, Step::kLpmEnter});
          return true;
        default:
          return false;
      }
    case ENUMERATION_WITH_AP:
      p.usb_event = kEvtEnumeration;
      if (code != HSU_HOST_READY_RISE_EVT) return false;
      p.add({Step::kLpmExit, Step::kReady1});
      return true;
    case FLOW_DISABLED_FROM_SUSPEND:
      p.usb_event = kEvtDisabledSuspend;
      if (code != HSU_BUS_SUSPEND_EVT) return false;
      p.add({Step::kSettleAndScheduleLpm});
      return true;
    case BOOTUP_FLOW_DISABLED:
      p.usb_event = kEvtBootup;
      return code == HSU_HOST_READY_RISE_EVT;
    default:
      return false;
  }
}

Plan plan(uint32_t event) {
  Plan p;
  const uint32_t group = event >> 16, code = event & 0xFFFFu;
  const StateRow &row = kStates[g.state];
  if (code >= HSU_BAM_SM_EVT_COUNT) return p;  // no such event
  if ((is_bus_code(code) && !(row.bus_pass & bit(code))) ||
      (row.drop_host_ready_fall && code == HSU_HOST_READY_FALL_EVT)) {
    p.result = HSU_BAM_SM_DISCARDED;
    return p;
  }
  const Transition *t = nullptr;
  for (const Transition &x : row.to)
    if (x.group != 0 && x.group == group) t = &x;
  if (t == nullptr) return p;
  p.planned = p.dest = t->next;
  // The exit redirections: a reset out of the enabled flow lands in the
  // forced shutdown without the suspend entry; a configuration out of the
  // forced shutdown enables the flow.
  if (g.state == FLOW_ENABLED_STATE && code == HSU_BUS_RESET_EVT) {
    p.dest = FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
  } else if (g.state == FLOW_DISABLED_FROM_FORCE_SHUTDOWN && code == HSU_BUS_CONFIGURED_EVT) {
    p.dest = FLOW_ENABLED_STATE;
  }
  p.redirected = p.dest != p.planned;
  if (kStates[p.planned].has_entry && !plan_entry(p.dest, code, g.state, p)) return p;
  p.result = HSU_BAM_SM_TAKEN;
  return p;
}

void call(void (*op)(void)) {
  if (op != nullptr) op();
}

void run_step(Step s) {
  switch (s) {
    case Step::kLpmExit: hsu_bus_lpm_exit(hsu_bus_index_of_core(kPrimaryCore)); break;
    case Step::kLpmEnter: hsu_bus_lpm_enter(kPrimaryCore); break;
    case Step::kPeerOn: call(g.ops.peer_enable); break;
    case Step::kPeerOff: call(g.ops.peer_disable); break;
    case Step::kReset: call(g.ops.bam_reset); break;
    case Step::kAllOn: call(g.ops.enable_all_pipes); break;
    case Step::kAllOff: call(g.ops.disable_all_pipes); break;
    case Step::kEndless: call(g.ops.start_endless); break;
    case Step::kReady0: hsu_bam_sm_set_device_ready(0); break;
    case Step::kReady1: hsu_bam_sm_set_device_ready(1); break;
    case Step::kSettleAndScheduleLpm:
      busywait_us(kSuspendSettleUs);
      (void)hsu_os_bus_schedule_lpm_entry(kPrimaryCore);
      break;
  }
}

void log_refused(uint32_t event) {
  const uint32_t code = event & 0xFFFFu;
  if (code < HSU_BAM_SM_EVT_COUNT) {
    hsu_ulog_enum2(HSU_LOG_BAM, "%s, %s, refused_event", g.state, HSU_NAME_BAM_STATE, code, HSU_NAME_BAM_EVT, 0, 0);
  } else {
    hsu_ulog_2(HSU_LOG_BAM, "%s, refused_event 0x%08X", hsu_bam_sm_state_name(g.state), event);
  }
}

void transition_cmd(uintptr_t event) { (void)hsu_bam_sm_transition((uint32_t)event); }

// The health diagnostics' event injection: the whole 32-bit value (group
// in the upper half) goes through the same check and queue as any
// injection; the command answers an error for an event refused here.
int health_post(uint32_t event) { return hsu_bam_sm_inject(event) == HSU_BAM_SM_REFUSED ? 1 : 0; }

}  // namespace

extern "C" {

void hsu_bam_sm_init(void) {
  g.state = g.prev = FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
  if (!g.registered) g.registered = hsu_bus_mode_register(hsu_bam_sm_notify_bus_event, nullptr) != 0;
  hsu_health_diag_set_bam_sm_post(health_post);
}

void hsu_bam_sm_set_ops(const hsu_bam_sm_ops *ops) { g.ops = ops != nullptr ? *ops : hsu_bam_sm_ops{}; }
void hsu_bam_sm_set_active(int active) { g.active = active ? 1 : 0; }
int hsu_bam_sm_active(void) { return g.active; }
void hsu_bam_sm_set_device_ready_cb(void (*cb)(uint32_t)) { g.ready_cb = cb; }
void hsu_bam_sm_set_device_ready(uint32_t ready) {
  if (g.ready_cb != nullptr) g.ready_cb(ready);
}

int hsu_bam_sm_transition(uint32_t event) {
  const Plan p = plan(event);
  const uint32_t code = event & 0xFFFFu;
  if (p.result == HSU_BAM_SM_DISCARDED) {
    hsu_ulog_enum(HSU_LOG_BAM, "%s, discarded_event", code, HSU_NAME_BAM_EVT, 0, 0, 0, 0);
    return p.result;
  }
  if (p.result != HSU_BAM_SM_TAKEN) {
    log_refused(event);
    return p.result;
  }
  hsu_ulog_enum2(HSU_LOG_BAM, "%s, %s ", g.state, HSU_NAME_BAM_STATE, code, HSU_NAME_BAM_EVT, 0, 0);
  g.prev = g.state;
  g.state = p.dest;
  if (p.redirected) {
    hsu_ulog_enum(HSU_LOG_BAM, "%s, skip_next_entry_func_due_to_atomic_jump", p.planned, HSU_NAME_BAM_STATE, 0, 0,
                  0, 0);
    hsu_ulog_enum(HSU_LOG_BAM, "%s, new_dest_state", p.dest, HSU_NAME_BAM_STATE, 0, 0, 0, 0);
  }
  if (kStates[p.planned].has_entry) {
    hsu_event_record(p.usb_event, kPrimaryCore);
    for (uint8_t i = 0; i < p.count; i++) run_step(p.steps[i]);
  }
  return HSU_BAM_SM_TAKEN;
}

void hsu_bam_sm_post_event(uint32_t event) { hsu_al_task_enqueue_cmd_ex(transition_cmd, event, 1); }

void hsu_bam_sm_notify_bus_event(uint8_t mode, void *) {
  uint32_t event = 0;
  switch (mode) {
    case HSU_BUS_MODE_SUSPENDED: event = HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_BUS, HSU_BUS_SUSPEND_EVT); break;
    case HSU_BUS_MODE_RESUME_COMPLETED: event = HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_BUS, HSU_BUS_RESUME_EVT); break;
    case HSU_BUS_MODE_CONFIGURED: event = HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_BUS, HSU_BUS_CONFIGURED_EVT); break;
    case HSU_BUS_MODE_DISCONNECTED:
      event = HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_HOST_READY, HSU_HOST_READY_FALL_EVT);
      break;
    case HSU_BUS_MODE_CONNECTED:
      event = HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_HOST_READY, HSU_HOST_READY_RISE_EVT);
      break;
    case HSU_BUS_MODE_RESET:
      if (!g.active) return;
      event = HSU_BAM_SM_EVENT(HSU_BAM_SM_GROUP_BUS, HSU_BUS_RESET_EVT);
      break;
    default:
      return;
  }
  hsu_bam_sm_post_event(event);
}

uint8_t hsu_bam_sm_state(void) { return g.state; }
uint8_t hsu_bam_sm_prev_state(void) { return g.prev; }

int hsu_bam_sm_inject(uint32_t event) {
  const int r = plan(event).result;
  if (r == HSU_BAM_SM_REFUSED) {
    log_refused(event);
    return r;
  }
  hsu_bam_sm_post_event(event);
  return r;
}

// The log's name table holds both lists.
const char *hsu_bam_sm_state_name(uint32_t state) {
  return state < HSU_BAM_SM_STATE_COUNT ? hsu_ulog_name(HSU_NAME_BAM_STATE + state) : "";
}
const char *hsu_bam_sm_event_name(uint32_t code) {
  return code < HSU_BAM_SM_EVT_COUNT ? hsu_ulog_name(HSU_NAME_BAM_EVT + code) : "";
}

}  // extern "C"
