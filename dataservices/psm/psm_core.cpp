// The PSM daemon's core: the task "psmd" turns client requests into
// events, the task "psm_event_task" decides, one event at a time, when the
// module may enter PSM: every vote complete, the largest active time sent
// to the modem and run out, the modem asked to enter PSM with the common
// PSM time; when the modem reports PSM entry the daemon writes
// "/ril/psm/modem_flag" and shuts the module down (or hibernates it).
//
// Threads: only "psm_event_task" touches the state below, the vote list
// and the timers' arming, so nothing takes a lock; timer callbacks and the
// messaging callback only post events.
//
// The event queue (32 records) is fed by "psmd", the timers and the
// messaging callback; an event that finds it full, or no memory for its
// payload, is lost with a log line.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DALSys.h"
#include "ULogFront.h"
#include "dlist.h"
#include "efs.h"
#include "kvfile.h"
#include "pm.h"
#include "psm_internal.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "sys_m.h"
#include "sys_power_dal.h"
#include "time_genoff.h"
#include "timer.h"
#include "tlmm_dal.h"
#include "zelt.h"

namespace psm {
namespace {

constexpr uint32_t kEventDepth = 32;
constexpr uint32_t kVoteTimerMs = 10000;
constexpr uint32_t kLogBytes = 16384;
constexpr const char *kConfigFile = "/ril/psm/server_config";
constexpr const char *kModemFlag = "/ril/psm/modem_flag";

enum Event : int32_t {
  kEvRegister = 1, kEvVote, kEvWithdraw, kEvUnregister, kEvModemQuery, kEvHcAck, kEvVoteTimer, kEvIndication,
  kEvAutoReady, kEvActiveTimer, kEvOosVote, kEvInactivity,
};

struct EventRecord {
  int32_t id;
  int32_t client;
  void *payload;
  uint32_t len;
};
constexpr uint32_t kEventWords = (sizeof(EventRecord) + 3) / 4;

Config g_config;
uint8_t g_modem_state = kModemNotLoaded;
uint8_t g_psm_status = 0;
// The figures psm_cycle_info_get reads from another thread.
std::atomic<int32_t> g_info[kInfoFields];
DalDeviceHandle *g_pins = nullptr;  // the pin controller, when the host pin is enabled
uint32_t g_auto_ready = 0, g_inactivity_mode = 0, g_vote_timer_started = 0;
int32_t g_rand_offset = 0;
timer_type g_active, g_vote_timer, g_inactivity;
rtos_queue g_events;
uint32_t g_event_store[kEventDepth * kEventWords];
volatile bool g_events_made = false;
ULogHandle g_log = nullptr;

void timer_posts(timer_cb_data_type data) {
  const auto ev = static_cast<int32_t>(data);
  if (ev == kEvActiveTimer) psm_log("CORE %s: Active timer expired", "psm_core_active_timer_cb");
  if (ev == kEvInactivity) psm_log("CORE %s: Inactivity timer expired", "psm_core_inactivity_timer_cb");
  post_event(ev, -1, nullptr, 0);
}

void define_timers() {
  timer_def_osal(&g_active, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(timer_posts),
                 kEvActiveTimer);
  timer_def_osal(&g_vote_timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(timer_posts),
                 kEvVoteTimer);
  timer_def_osal(&g_inactivity, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(timer_posts),
                 kEvInactivity);
}

bool running(timer_type *t) { return timer_get(t, TIME_UNIT_MSEC) != 0; }

void send_to(int32_t id, int32_t status, int32_t reason) { post_callback({id, status, reason}); }

void read_config() {
  const KvInt keys[] = {{"GPIO_ENABLED", &g_config.gpio_enabled},
                        {"GPIO_PIN_NUMBER", &g_config.gpio_pin},
                        {"BOOTUP_DELAY", &g_config.bootup_delay},
                        {"INACTIVITY_TIMER", &g_config.inactivity},
                        {"HIBERNATION_THRESHOLD", &g_config.hibernation},
                        {"PSM_PULL_DEFAULT_DURATION", &g_config.pull},
                        {"PON_SUPPRESS", &g_config.pon_suppress}};
  kv_ints(kConfigFile, keys, sizeof keys / sizeof keys[0]);
  psm_log("CORE %s: Inactivity timer: %d", "psm_core_read_config_file", (int)g_config.inactivity);
  psm_log("CORE %s: Hibernation threshold: %d", "psm_core_read_config_file", (int)g_config.hibernation);
  if (g_config.gpio_enabled != 0 && g_config.gpio_enabled != 1) g_config.gpio_enabled = 0;
  if (g_config.gpio_pin < 0) g_config.gpio_pin = 10;
  if (g_config.pon_suppress != 0 && g_config.pon_suppress != 1) g_config.pon_suppress = 1;
  if (g_config.inactivity > 0) g_inactivity_mode = 1;
}

void core_init() {
  read_config();
  gpio_setup();
  define_timers();
  efs_mkdir("/ril", 0777);
  efs_mkdir("/ril/psm", 0777);
  stop_inactivity_timer();
  bxp_init();
  psm_log("CORE %s: Disable Inactivity timer. Modem Controlled PSM Enabled", "psm_core_init");
  g_inactivity_mode = 0;
  if (bxp_is_psm_supported()) {
    if (g_config.pon_suppress == 1) pon_suppress(true);
  } else {
    stop_inactivity_timer();
  }
  const uint32_t w = bxp_randomization_window();
  if (w) {
    const auto r = static_cast<int32_t>(time_get_secs() % w);
    g_rand_offset = (r % 2 != 0) ? -r : r;
  }
  psm_log("CORE %s: Core Init completed", "psm_core_init");
}

void start_inactivity_timer() {
  if (!g_inactivity_mode || g_config.inactivity <= 0) return;
  timer_set(&g_inactivity, static_cast<uint32_t>(g_config.inactivity) * 1000u, 0, TIME_UNIT_MSEC);
  psm_log("CORE %s: Starting Inactivity timer for: %d", "psm_core_start_inactivity_timer", (int)g_config.inactivity);
}

void shutdown_device(int32_t t) {
  uint32_t modem_required = 1;
  uint32_t unused = 0;
  if (psm_vote_psm_time(static_cast<uint32_t>(g_config.pull), &unused, &modem_required) != 0) modem_required = 1;
  efs_mkdir("/ril/psm", 0666);
  const int fd = efs_open(kModemFlag, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd >= 0) {
    const char flag[2] = {modem_required ? '1' : '0', 0};
    efs_write(fd, flag, 2);
    efs_close(fd);
    info_set(kInfoModemFlag, modem_required ? 1 : 0);
  }
  const bool hibernate = !(g_config.hibernation <= 0 || g_config.hibernation < t);
  info_set(kInfoHibernate, hibernate ? 1 : 0);
  info_set(kInfoT, t);
  if (bxp_is_psm_supported()) {
    host_gpio(false);
    if (g_config.pon_suppress != 0) pon_suppress(false);
  }
  if (g_config.hibernation <= 0 || g_config.hibernation < t) {
    psm_log("CORE %s: Normal PSM Shutdown", "psm_core_shutdown_device");
    psm_log("CORE %s: Modem setting RTC", "psm_core_shutdown_device");
    if (g_modem_state == kModemNotLoaded) {
      psm_log("CORE %s: Dal Init and shutdown. No modem.", "psm_core_shutdown_device");
      DalDeviceHandle *h = nullptr;
      if (dal_attach_by_id(DALDEVICEID_SYS_POWER, &h) == 0 && h) sys_power_off(h);
    }
    psm_log("CORE %s: sys_m_shutdown Executed. PSMD exit", "psm_core_shutdown_device");
    sys_m_shutdown();
  } else {
    psm_log("CORE %s: Within Hibernation threshold, Using RBSp", "psm_core_shutdown_device");
    sys_m_hibernate(static_cast<uint32_t>(t) * 1000u);
  }
  psm_log("CORE %s: PSMD exit", "psm_core_shutdown_device");
}

void handle(const EventRecord &e) {
  const int32_t id = e.client;
  const auto *req = static_cast<const psm_request *>(e.payload);
  switch (e.id) {
    case kEvRegister: {
      const bool had = psm_vote_count(false) > 0;
      if (psm_vote_add(id) == 0 && !had) stop_inactivity_timer();
      if (!g_vote_timer_started) {
        timer_set(&g_vote_timer, kVoteTimerMs, 0, TIME_UNIT_MSEC);
        g_vote_timer_started = 1;
      }
      if (!bxp_is_psm_supported()) send_to(id, PSM_ST_REJECT, PSM_REJECT_NOT_SUPPORTED);
      if (g_modem_state == kModemUp) {
        send_to(id, PSM_ST_MODEM_UP, 0);
        if (bxp_relayed_status()) send_to(id, bxp_relayed_status(), 0);
      } else {
        send_to(id, PSM_ST_MODEM_DOWN, 0);
      }
      break;
    }
    case kEvVote: {
      psm_log("CORE %s: Ready request entered", "psm_core_handle_ready_request");
      if (!bxp_is_psm_supported()) {
        send_to(id, PSM_ST_REJECT, PSM_REJECT_NOT_SUPPORTED);
        break;
      }
      if (!req) break;
      if (req->lower < 0 || req->upper < 0 || req->lower < req->active_time) {
        send_to(id, PSM_ST_REJECT, PSM_REJECT_WINDOW);
        break;
      }
      if (vote_has_time(id)) {
        psm_log("CORE %s: Client with fd: %d already voted with valid time. Exiting", "psm_core_handle_ready_request",
                (int)id);
        send_to(id, PSM_ST_REJECT, PSM_REJECT_ALREADY_VOTED);
        break;
      }
      psm_vote_set(id, static_cast<uint32_t>(req->active_time), static_cast<uint32_t>(req->lower),
               static_cast<uint32_t>(req->upper), req->modem_required);
      check_if_enter_psm_ready();
      break;
    }
    case kEvWithdraw:
      psm_vote_clear(id);
      if (running(&g_active)) {
        stop_active_timer();
        set_psm_ready();
      }
      break;
    case kEvUnregister:
      stop_active_timer();
      psm_vote_remove(id);
      if (psm_vote_count(false) == 0) start_inactivity_timer();
      check_if_enter_psm_ready();
      break;
    case kEvModemQuery:
      if (g_modem_state == kModemNotLoaded) psm_bxp_detect_modem();
      else if (g_modem_state == kModemUp) send_to(id, PSM_ST_MODEM_UP, 0);
      break;
    case kEvHcAck: psm_vote_ack(id); break;
    case kEvVoteTimer:
      if (psm_vote_default_unresponsive(bxp_oos_duration()) != 0 && check_if_enter_psm_ready() == 0) break;
      psm_vote_mark_unresponsive();
      timer_set(&g_vote_timer, kVoteTimerMs, 0, TIME_UNIT_MSEC);
      break;
    case kEvIndication: bxp_handle_indication(e.payload, e.len); break;
    case kEvAutoReady: handle_auto_ready(); break;
    case kEvActiveTimer: set_psm_ready(); break;
    case kEvOosVote:
      if (bxp_is_psm_supported()) {
        psm_vote_set(id, 0, bxp_oos_duration(), bxp_oos_duration(), 1);
        check_if_enter_psm_ready();
      }
      break;
    case kEvInactivity:
      stop_inactivity_timer();
      psm_vote_set_default(bxp_oos_duration(), g_modem_state == kModemUp);
      set_psm_ready();
      break;
    default: psm_log("CORE %s: unknown event %d", "psm_event_task", (int)e.id); break;
  }
}

}  // namespace

void psm_log(const char *fmt, ...) {
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (!g_log) ULogFront_RealTimeInit(&g_log, "PSM", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (g_log) ULogFront_RealTimeText(g_log, line);
}

bool kv_int(dlist_t *kv, const char *key, int32_t *out) {
  dlist_node_t *n = dlist_find(kv, kv_key_match, key);
  if (!n) return false;
  *out = static_cast<int32_t>(std::strtol(static_cast<kv_entry_t *>(n->data)->value, nullptr, 10));
  return true;
}

bool kv_ints(const char *path, const KvInt *keys, uint32_t n) {
  dlist_t *kv = kv_file_load(path);
  if (!kv) return false;
  for (uint32_t i = 0; i < n; i++) kv_int(kv, keys[i].key, keys[i].value);
  dlist_release(kv);
  return true;
}

void post_event(int32_t event, int32_t client, const void *payload, uint32_t len) {
  if (!g_events_made) return;
  EventRecord e{event, client, nullptr, len};
  if (payload && len) {
    e.payload = std::malloc(len);
    if (!e.payload) return;
    std::memcpy(e.payload, payload, len);
  }
  if (rtos_queue_send(&g_events, &e, RTOS_NO_WAIT) != RTOS_SUCCESS) {
    psm_log("CORE %s: event %d lost, the queue is full", "psm_core_post_event", (int)event);
    std::free(e.payload);
  }
}

void info_set(InfoField f, int32_t v) { g_info[f].store(v, std::memory_order_relaxed); }

void core_reset() {
  for (auto &f : g_info) f.store(-1, std::memory_order_relaxed);
  info_set(kInfoStatus, 0);
  info_set(kInfoVotes, 0);
  g_config = {};
  g_modem_state = kModemNotLoaded;
  g_psm_status = 0;
  g_auto_ready = g_inactivity_mode = g_vote_timer_started = 0;
  g_rand_offset = 0;
  g_active = g_vote_timer = g_inactivity = timer_type{};
  g_events_made = false;
  g_log = nullptr;
  g_pins = nullptr;
}

const Config &config() { return g_config; }
uint8_t modem_state() { return g_modem_state; }
void set_modem_state(uint8_t s) { g_modem_state = s; }

void set_psm_status(uint8_t s) {
  if (s > 4 || s == g_psm_status) return;
  g_psm_status = s;
  info_set(kInfoStatus, s);
  if (s == 4) psm_vote_broadcast(PSM_ST_COMPLETE, 0);
}

void stop_inactivity_timer() {
  if (g_inactivity.group && running(&g_inactivity)) {
    timer_clr(&g_inactivity, TIME_UNIT_MSEC);
    psm_log("CORE %s: Stopped Inactivity timer", "psm_core_stop_inactivity_timer");
  }
  psm_vote_remove(kDefaultVote);
}

void stop_active_timer() {
  if (g_active.group) timer_clr(&g_active, TIME_UNIT_MSEC);
}

void set_psm_ready() {
  psm_log("CORE %s: Setting PSM ready", "psm_core_set_psm_ready");
  uint32_t p = 0;
  bool ok = false;
  if (psm_vote_all_complete() == 0) {
    ok = psm_vote_psm_time(static_cast<uint32_t>(g_config.pull), &p, nullptr) == 0;
    if (ok) psm_log("CORE %s: PSM Time: %u", "psm_core_set_psm_ready", p);
    else psm_vote_broadcast(PSM_ST_NOT_READY, 0);
  } else {
    psm_vote_broadcast(PSM_ST_NOT_READY, 0);
  }
  if (!ok) {
    if (g_psm_status == 1) {
      psm_log("CORE %s: Sending Enter PSM with reject", "psm_core_set_psm_ready");
      set_psm_status(2);
      bxp_set_ready(0, 0);
    }
    return;
  }
  if (bxp_set_ready(p, 1) == 0)
    psm_log("CORE %s: Sent request to modem for entering PSM. Waiting for Complete indication: %d",
            "psm_core_set_psm_ready", 0);
}

int check_if_enter_psm_ready() {
  if (psm_vote_all_complete() != 0) return -1;
  psm_log("CORE %s: All clients ready to enter PSM", "psm_core_check_if_enter_psm_ready");
  psm_vote_broadcast(PSM_ST_READY, 0);
  if (g_modem_state == kModemNotLoaded) {
    set_psm_status(4);
    check_if_ready_for_shutdown(false, 0, false, 0);
    return 0;
  }
  uint32_t a = 0;
  psm_vote_max_active(&a);
  psm_log("CORE %s: Active timer: %d", "psm_core_check_if_enter_psm_ready", (int)a);
  bxp_set_active_time(a);
  if (a == 0 || g_auto_ready) {
    set_psm_ready();
  } else {
    timer_set(&g_active, a * 1000u, 0, TIME_UNIT_MSEC);
    psm_log("CORE %s: Active timer started", "psm_core_check_if_enter_psm_ready");
  }
  return 0;
}

void check_if_ready_for_shutdown(bool psm_valid, uint32_t psm_time, bool modem_only_valid, uint32_t modem_only) {
  if (modem_only_valid) {
    psm_vote_set_auto(modem_only);
    bxp_store_tau(static_cast<int32_t>(modem_only));
    psm_log("CORE %s: Modem-only Time: %d", "psm_core_check_if_ready_for_shutdown", (int)modem_only);
  }
  psm_log("CORE %s: Ready for shutdown function called", "psm_core_check_if_ready_for_shutdown");
  uint32_t t = 0;
  if (psm_vote_psm_time(static_cast<uint32_t>(g_config.pull), &t, nullptr) != 0 || t == 0) return;
  if (psm_valid && psm_time > 0 && psm_time < t) t = psm_time;
  int32_t delay = 0;
  if (!bxp_bootup_adjustment(&delay)) delay = g_config.bootup_delay >= 0 ? g_config.bootup_delay : 13;
  // Signed from here: a delay or offset that brings the time to 0 or
  // below leaves the module up rather than asking for a sleep of no time
  // (or of a wrapped, huge one).
  int64_t left = static_cast<int64_t>(t) - delay;
  if (left <= 0) return;
  left -= g_rand_offset;
  if (left <= 0 || left > 0x7FFFFFFF) return;
  shutdown_device(static_cast<int32_t>(left));
}

void handle_auto_ready() {
  g_auto_ready = 1;
  stop_inactivity_timer();
  psm_vote_set_auto(0xFFFFFFFFu);
  psm_log("CORE %s: tau timer: %d", "psm_core_handle_auto_ready", -1);
  bxp_store_tau(-1);
  stop_active_timer();
  set_psm_ready();
}

// The host-signalling pin, through the pin controller (device 0x2000020):
// configured as an output at start-up when "GPIO_ENABLED" is 1, driven
// high once the modem's messaging is up and low before the module goes
// down.
uint32_t pin_word() { return 0x20004000u | ((static_cast<uint32_t>(g_config.gpio_pin) & 0x3FFu) << 4); }

void gpio_setup() {
  if (g_config.gpio_enabled != 1) return;
  if (dal_attach_by_id(DALDEVICEID_TLMM, &g_pins) != 0 || !g_pins) {
    psm_log("CORE %s: no pin controller", "psm_core_gpio_init");
    return;
  }
  g_pins->table[TLMM_SLOT_CONFIG](reinterpret_cast<uintptr_t>(g_pins), pin_word(), 1, 0);
}

void host_gpio(bool high) {
  if (g_config.gpio_enabled != 1 || !g_pins) return;
  g_pins->table[TLMM_SLOT_OUT](reinterpret_cast<uintptr_t>(g_pins), pin_word(), high ? 1 : 0, 0);
  psm_log("CORE %s: host GPIO %d %s", "psm_core_gpio", (int)g_config.gpio_pin, high ? "high" : "low");
}

// The power chip's power-on suppression: selector 4 (mask 0x20) of register 0x880.
void pon_suppress(bool set) {
  const int rc = pmic_pon_bit_write(0, 4, set ? 1 : 0);
  psm_log("CORE %s: power-on suppression %s: %d", "psm_core_pon", set ? "set" : "cleared", rc);
}

}  // namespace psm

using namespace psm;

extern "C" {

void psmd_task(uintptr_t) {
  core_reset();
  client_reset();
  bxp_reset();
  psm_log("CORE %s: Core server init %s", "psm_core_server_init",
          queues_create() ? "completed" : "failed: no queues");
  rcinit_handshake_startup();
  core_init();
  for (;;) {
    psm_request r{};
    if (!request_take(&r)) {
      zelt_sleep(1);
      continue;
    }
    int32_t ev = 0;
    if (r.kind >= PSM_REQ_REGISTER && r.kind <= PSM_REQ_HC_ACK) ev = r.kind;
    else if (r.kind == PSM_REQ_OOS_VOTE) ev = kEvOosVote;
    if (!ev) {
      psm_log("CORE %s: unknown request kind %d dropped", "psmd", (int)r.kind);
      continue;
    }
    post_event(ev, r.client_id, &r, sizeof r);
  }
}

void psm_event_task_main(uintptr_t) {
  rcinit_handshake_startup();
  if (rtos_queue_create(&g_events, "psm_events", kEventWords, g_event_store, sizeof g_event_store) != RTOS_SUCCESS) {
    psm_log("CORE %s: no event queue", "psm_event_task");
    return;
  }
  g_events_made = true;
  for (;;) {
    EventRecord e{};
    if (rtos_queue_receive(&g_events, &e, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) continue;
    handle(e);
    info_set(kInfoVotes, static_cast<int32_t>(psm_vote_count(true)));
    std::free(e.payload);
  }
}

void psm_data_test_task_main(uintptr_t) { rcinit_handshake_startup(); }

void psm_cycle_info_get(psm_cycle_info *out) {
  if (!out) return;
  using namespace psm;
  auto get = [](InfoField f) { return g_info[f].load(std::memory_order_relaxed); };
  *out = {get(kInfoStatus), get(kInfoVotes), get(kInfoActiveSent), get(kInfoPsmTimeSent),
          get(kInfoT),      get(kInfoHibernate), get(kInfoModemFlag)};
}

}  // extern "C"
