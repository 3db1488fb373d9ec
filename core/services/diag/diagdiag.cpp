// The diagnostic service's own commands (subsystem 18) and the stress test;
// its start-up registers the mask commands of messages, logs and events and
// the version commands beside them.
// Handlers run in the diagnostic task. Stress-test records are allocated
// here, owned by their task while it runs and freed by the idle clean-up
// once the task has set state 2.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace {

constexpr uint16_t kStressCmd = 6;
constexpr uint16_t kEchoCmd = 40;
constexpr uint32_t kStressEntryBytes = 16;
constexpr uint32_t kStressStackBytes = 1024;
constexpr uint32_t kDiagPriority = 226;
constexpr uint16_t kStressDoneEvent = 0x6D8;
constexpr uint16_t kStressLogCode = 0x115F;
constexpr uint32_t kLogFill = 0x7EABBA7Eu;
constexpr uint32_t kMaxStressTasks = 16;
// Bounds of one stress task, whatever the request asks: the test floods the
// diagnostic channel, it must not hold the image. A million packets is
// minutes of traffic at the port's rate; a minute of running time (counted
// while the clock moves) and ten seconds per sleep keep a task finite.
constexpr int32_t kStressMaxIterations = 1000000;
constexpr uint64_t kStressMaxRunMs = 60000;
constexpr int32_t kStressMaxSleepMs = 10000;
// Stress tasks never run ahead of the AT path (parser 229, AT tasks 230,
// multiplexer 231) or of the diagnostic task: a flood that never sleeps then
// takes only time nobody else wants. A request may ask for a lower priority
// (a larger number), never a higher one.
constexpr int kStressPriorityFloor = 240;
constexpr int kStressPriorityLowest = 254;
// Stress packets use subsystem 7, whose hashed classes are levels 0x04-0x10.
constexpr uint16_t kStressSsid = 7;

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void *err(uint8_t code, void *req, uint16_t len) { return diagpkt_alloc_text(code, req, len); }

uint8_t *subsys_rsp(const uint8_t *req, uint32_t len) {
  return static_cast<uint8_t *>(diagpkt_subsys_alloc(DIAG_SUBSYS_DIAG_SERV, rd16(req + 2), len));
}

// ---- stress test -----------------------------------------------------------
struct diag_stress_task {
  uint8_t type;
  uint8_t raise_priority;
  int16_t priority;
  int32_t iterations;
  int32_t sleep_ms;
  int32_t sleep_every;
  uint32_t index;
  volatile uint32_t state;  // 0 queued, 1 running, 2 finished
  zelt_thread_t thread;
};
diag_stress_task *g_stress[kMaxStressTasks];
zelt_mutex_t g_stress_cs;
bool g_stress_cs_ready = false;
// Stress tasks running, under g_stress_cs; the pause hook runs on the
// first start and the last end.
uint32_t g_stress_running = 0;
void (*g_stress_pause)(int) = nullptr;
diag_sleep_vote_sink_fn g_stress_vote = nullptr;

void stress_running_add(int delta) {
  zelt_pimutex_lock(&g_stress_cs);
  const uint32_t before = g_stress_running;
  g_stress_running += (uint32_t)delta;
  zelt_pimutex_unlock(&g_stress_cs);
  if ((before == 0) == (g_stress_running == 0)) return;
  // One vote for all the tasks: held from the first start to the last end.
  if (g_stress_vote) g_stress_vote(before == 0 ? 1 : 0);
  if (g_stress_pause) g_stress_pause(before == 0 ? 1 : 0);
}

constexpr uint8_t kRotating[14] = {6, 2, 4, 5, 3, 0, 1, 2, 5, 0, 3, 1, 6, 4};

// Extended records of the stress test carry this identifier.
constexpr uint32_t kStressExtId = 10;

void stress_log(uint32_t bytes, uint32_t a, uint32_t b, uint32_t c, bool ext = false) {
  auto *l = static_cast<uint8_t *>(
      ext ? log_alloc_ext(kStressLogCode, bytes, 1, &kStressExtId) : log_alloc(kStressLogCode, bytes));
  if (!l) return;
  uint8_t *p = l + LOG_HDR_SIZE;
  const uint32_t words = (bytes - LOG_HDR_SIZE) / 4;
  const uint32_t v[3] = {a, b, c};
  for (uint32_t i = 0; i < words; i++) wr32(p + 4 * i, i < 3 ? v[i] : kLogFill);
  log_commit(l);
}

constexpr const char *kStressFile = "diagdiag_common";
constexpr uint16_t kStress14Line = 2052;
constexpr uint16_t kStress15Line = 2066;
constexpr uint32_t kFieldLogBytes = 76;

// The constant of type 14's message, sent through the message-and-return-code
// call, which takes the constant and the source location apart.
MSG_HASH_DEF(kStress14Msg, kStressSsid, MSG_LEGACY_HIGH, "stress ret: iter %d uid %d num_iter %d");

// Types 72 and 73: a 76-byte log record built field by field beside the
// ring (length, code and time stamp, the three arguments, then the fill
// words) and submitted, plainly or with the stress identifier.
void stress_log_fields(uint32_t a, uint32_t b, uint32_t c, bool ext) {
  uint8_t l[kFieldLogBytes];
  log_set_length(l, (uint16_t)kFieldLogBytes);
  log_set_code(l, kStressLogCode);
  log_set_timestamp(l, diag_time_stamp());
  uint8_t *p = l + LOG_HDR_SIZE;
  const uint32_t v[3] = {a, b, c};
  for (uint32_t k = 0; k < (kFieldLogBytes - LOG_HDR_SIZE) / 4; k++) wr32(p + 4 * k, k < 3 ? v[k] : kLogFill);
  (void)(ext ? log_submit_ext(l, 1, &kStressExtId) : log_submit(l));
}

// Extended formatted message of the stress test: behind the identified
// wrapper with the stress identifier.
#define STRESS_SPRINTF_EXT(fmt, ...)                                                             \
  do {                                                                                           \
    static const msg_const_type msg_c_ = {(uint16_t)__LINE__, kStressSsid, MSG_LEGACY_HIGH, fmt, \
                                          __FILE__};                                             \
    diag_msg_sprintf_ext(&msg_c_, kStressExtId, __VA_ARGS__);                                    \
  } while (0)

void stress_packet(uint8_t type, uint32_t i, uint32_t uid, uint32_t n) {
  switch (type) {
    case 0: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: no args"); break;
    case 1: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: iter %d", i); break;
    case 2: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: iter %d uid %d", i, uid); break;
    case 3: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: iter %d uid %d num_iter %d", i, uid, n); break;
    case 4: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: %d %d %d %d", i, uid, n, 1); break;
    case 5: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: %d %d %d %d %d", i, uid, n, 1, 5); break;
    case 6: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress: %d %d %d %d %d %d", i, uid, n, 1, 5, 6); break;
    case 11: MSG_HASH(kStressSsid, MSG_LEGACY_ERROR, "stress error: %d %d %d", i, uid, n); break;
    case 12: MSG_HASH(kStressSsid, MSG_LEGACY_FATAL, "stress fatal: %d %d %d", i, uid, n); break;
    case 13: MSG_HASH(kStressSsid, MSG_LEGACY_HIGH, "stress high: %d %d %d", i, uid, n); break;
    case 14:
      // A hashed message sent with its source location for the recent-error
      // table, as the message-and-return-code call does.
      diag_msg_send_ret(&kStress14Msg, i, uid, n, kStressFile, kStress14Line);
      break;
    case 15:
      for (int k = 0; k < 10; k++) MSG_HASH(kStressSsid, MSG_LEGACY_FATAL, "stress: before fatal %d %d", i, uid);
      ERR_FATAL_AT(kStressFile, kStress15Line, i, uid, n);
      break;
    case 16: stress_log(524, i, uid, n); break;
    case 72: stress_log_fields(i, uid, n, false); break;
    case 73: stress_log_fields(i, uid, n, true); break;
    case 17: event_report(0x1E6); break;
    case 18: {
      uint8_t pl[12];
      wr32(pl, i);
      wr32(pl + 4, uid);
      wr32(pl + 8, n);
      event_report_payload(0x1E7, sizeof pl, pl);
      break;
    }
    case 40: case 41: case 42: case 43: case 44: case 45: case 46: {
      static constexpr uint32_t kSizes[7] = {76, 140, 268, 1036, 2060, 4108, 6156};
      stress_log(kSizes[type - 40], i, uid, n);
      break;
    }
    case 47: MSG_HASH_EXT(kStressExtId, kStressSsid, MSG_LEGACY_HIGH, "stress ext: no args"); break;
    case 48: MSG_HASH_EXT(kStressExtId, kStressSsid, MSG_LEGACY_HIGH, "stress ext: iter %d", i); break;
    case 49: MSG_HASH_EXT(kStressExtId, kStressSsid, MSG_LEGACY_HIGH, "stress ext: iter %d uid %d", i, uid); break;
    case 50: MSG_HASH_EXT(kStressExtId, kStressSsid, MSG_LEGACY_HIGH, "stress ext: iter %d uid %d num_iter %d", i, uid, n); break;
    case 51: MSG_HASH_EXT(kStressExtId, kStressSsid, MSG_LEGACY_HIGH, "stress ext: %d %d %d %d", i, uid, n, 1); break;
    case 52: MSG_HASH_EXT(kStressExtId, kStressSsid, MSG_LEGACY_HIGH, "stress ext: %d %d %d %d %d %d %d %d %d", i, uid, n, 1, 5, 6, 7, 8, 9); break;
    case 53: case 54: case 55: case 56: case 57: case 58: case 64: case 65: {
      static constexpr uint32_t kSizes[8] = {524, 76, 140, 268, 1036, 2060, 4108, 6156};
      stress_log(kSizes[type <= 58 ? type - 53 : type - 64 + 6], i, uid, n, true);
      break;
    }
    case 66: STRESS_SPRINTF_EXT("MSG_SPRINTF_6_EXT Iter %d uid %d num_iter %d %s %s \n", (int)i, (int)uid, (int)n, "4", "5", "6"); break;
    case 67: STRESS_SPRINTF_EXT("MSG_SPRINTF_7_EXT Iter %d uid %d num_iter %d %s %s \n", (int)i, (int)uid, (int)n, "4", "5", "6", "7"); break;
    case 68: STRESS_SPRINTF_EXT("MSG_SPRINTF_8_EXT Iter %d uid %d num_iter %d %s %s \n", (int)i, (int)uid, (int)n, "4", "5", "6", "7", "8"); break;
    case 69: event_report_ext(0x1E6, 1, &kStressExtId); break;
    case 70: {
      uint8_t pl[12];
      wr32(pl, i);
      wr32(pl + 4, uid);
      wr32(pl + 8, n);
      event_report_payload_ext(0x1E7, sizeof pl, pl, 1, &kStressExtId);
      break;
    }
    case 59: MSG_SPRINTF(kStressSsid, MSG_LEGACY_HIGH, "MSG_SPRINTF_1 Iter %d\n", (int)i); break;
    case 60: MSG_SPRINTF(kStressSsid, MSG_LEGACY_HIGH, "MSG_SPRINTF_2 Iter %d uid %d\n", (int)i, (int)uid); break;
    case 61: MSG_SPRINTF(kStressSsid, MSG_LEGACY_HIGH, "MSG_SPRINTF_3 Iter %d uid %d num_iter %d \n", (int)i, (int)uid, (int)n); break;
    case 62: MSG_SPRINTF(kStressSsid, MSG_LEGACY_HIGH, "MSG_SPRINTF_4 Iter %d uid %d num_iter %d %s \n", (int)i, (int)uid, (int)n, "4"); break;
    case 63: MSG_SPRINTF(kStressSsid, MSG_LEGACY_HIGH, "MSG_SPRINTF_5 Iter %d uid %d num_iter %d %s %s \n", (int)i, (int)uid, (int)n, "4", "5"); break;
    default: break;
  }
}

void stress_body(void *arg) {
  auto *t = static_cast<diag_stress_task *>(arg);
  const uint64_t deadline = zelt_timetick_get() + hw::ms_to_ticks(kStressMaxRunMs);
  for (int32_t i = 1; i <= t->iterations; i++) {
    const uint8_t type = t->type == 8 ? kRotating[i % 14] : t->type;
    stress_packet(type, (uint32_t)i, t->index, (uint32_t)t->iterations);
    // Interrupts reach the CPU only at a kernel call, and a packet whose
    // masks are off makes none: without this the flood would hold every
    // interrupt, and so the AT path above it, until its last iteration.
    rtos_thread_relinquish();
    if (t->sleep_every > 0 && i % t->sleep_every == 0 && t->sleep_ms > 0)
      zelt_sleep_timetick(hw::ms_to_ticks(static_cast<uint32_t>(t->sleep_ms)));
    if (zelt_timetick_get() >= deadline) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "stress: task %u stopped after %u ms at iteration %d",
                  (unsigned)t->index, (unsigned)kStressMaxRunMs, (int)i);
      break;
    }
  }
  uint8_t idx[4];
  wr32(idx, t->index);
  event_report_payload(kStressDoneEvent, sizeof idx, idx);
  t->state = 2;
  stress_running_add(-1);
  diag_set_sigs(DIAG_TX_SIG);
}

void stress_cleanup(void *) {
  if (!g_stress_cs_ready) return;
  zelt_pimutex_lock(&g_stress_cs);
  for (diag_stress_task *&t : g_stress)
    if (t && t->state == 2) {
      zelt_free(t);
      t = nullptr;
    }
  zelt_pimutex_unlock(&g_stress_cs);
}

void *stress_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < 8) return err(DIAG_BAD_LEN_F, req, len);
  const uint32_t n = rd32(q + 4);
  if (n > kMaxStressTasks || len != 8 + kStressEntryBytes * n) return err(DIAG_BAD_LEN_F, req, len);
  uint8_t *r = subsys_rsp(q, len);
  if (!r) return nullptr;
  std::memcpy(r, q, len);
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t *e = q + 8 + kStressEntryBytes * k;
    auto *t = static_cast<diag_stress_task *>(zelt_calloc(1, sizeof(diag_stress_task)));
    if (!t) {
      MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "stress: out of memory at task %u", (unsigned)k);
      break;
    }
    t->type = e[0];
    t->raise_priority = e[1];
    t->priority = (int16_t)rd16(e + 2);
    t->iterations = std::clamp((int32_t)rd32(e + 4), 0, kStressMaxIterations);
    t->sleep_ms = std::clamp((int32_t)rd32(e + 8), 0, kStressMaxSleepMs);
    t->sleep_every = std::max((int32_t)rd32(e + 12), 0);
    t->index = k;
    int prio = (int)kDiagPriority + 1;
    if (t->raise_priority == 1) prio = (int)kDiagPriority + t->priority;
    prio = std::clamp(prio, kStressPriorityFloor, kStressPriorityLowest);
    zelt_pimutex_lock(&g_stress_cs);
    diag_stress_task **slot = nullptr;
    for (diag_stress_task *&s : g_stress)
      if (!s) {
        slot = &s;
        break;
      }
    if (!slot) {
      zelt_pimutex_unlock(&g_stress_cs);
      zelt_free(t);
      break;
    }
    *slot = t;
    t->state = 1;
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "diagdiag_test_task");
    zelt_thread_attr_set_priority(&a, (uint32_t)prio);
    zelt_thread_attr_set_stack_size(&a, kStressStackBytes * 16);  // host frames are larger
    stress_running_add(1);
    const int rc = zelt_thread_create(&t->thread, &a, stress_body, t);
    if (rc != 0) {
      *slot = nullptr;
      stress_running_add(-1);
    }
    zelt_pimutex_unlock(&g_stress_cs);
    if (rc != 0) {
      zelt_free(t);
      break;
    }
  }
  return r;
}

}  // namespace

extern "C" void diagdiag_set_stress_pause(void (*pause)(int paused)) { g_stress_pause = pause; }
extern "C" void diagdiag_set_stress_vote(diag_sleep_vote_sink_fn vote) { g_stress_vote = vote; }

namespace {

void *echo_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  uint8_t *r = subsys_rsp(q, len + 9u);
  if (!r) return nullptr;
  const uint64_t ts = diag_time_stamp();
  for (int i = 0; i < 8; i++) r[4 + i] = (uint8_t)(ts >> (8 * i));
  std::memcpy(r + 12, q + 4, len - 4u);
  r[len + 8] = 0;
  return r;
}

void *counters_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  const uint16_t code = rd16(q + 2);
  if (len != 4) return err(DIAG_BAD_LEN_F, req, len);
  uint32_t c[4], ev[2], rsp[2];
  diagbuf_counters(c);
  event_counters(ev);
  diagpkt_rsp_counters(rsp);
  uint32_t v = 0;
  switch (code) {
    case 43: diagbuf_reset_log_counters(); v = 0; break;
    case 44: v = c[0]; break;
    case 45: event_counters_reset(); v = 0; break;
    case 46: v = ev[0]; break;
    case 47: diagbuf_reset_msg_counters(); v = 0; break;
    case 48: v = c[1]; break;
    case 49: v = c[2]; break;
    case 50: v = ev[1]; break;
    case 51: v = c[3]; break;
    case 70: diagpkt_rsp_counters_reset(); v = 0; break;
    case 71: v = rsp[0]; break;
    case 72: v = rsp[1]; break;
    case 535: v = diagcomm_sio_flow_allowed() ? 1u : 0u; break;
    default: return err(DIAG_BAD_CMD_F, req, len);
  }
  uint8_t *r = subsys_rsp(q, 8);
  if (r) wr32(r + 4, v);
  return r;
}

void *status_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  const uint16_t code = rd16(q + 2);
  if (code == 524) {
    if (len != 5) return err(DIAG_BAD_PARM_F, req, len);
    uint8_t *r = subsys_rsp(q, 6);
    if (r) {
      r[4] = q[4];
      r[5] = (uint8_t)diag_set_preset(q[4]);
    }
    return r;
  }
  if (len != 4) return err(DIAG_BAD_LEN_F, req, len);
  if (code == 516) {
    uint32_t s[3];
    diag_task_status(s);
    uint8_t *r = subsys_rsp(q, 16);
    if (r)
      for (int i = 0; i < 3; i++) wr32(r + 4 + 4 * i, s[i]);
    return r;
  }
  // 512/513: the transport's two flow-off counters; 514/515: memory-item
  // allocations and requests of the service's own operations (none here).
  uint32_t v[2] = {0, 0};
  if (code == 513) diag_internal::transport_counters_reset();
  if (code == 512 || code == 513) diag_internal::transport_counters(v);
  uint8_t *r = subsys_rsp(q, 13);
  if (r) {
    r[4] = 1;
    wr32(r + 5, v[0]);
    wr32(r + 9, v[1]);
  }
  return r;
}

// 536 {u8 flag}: flag 1 switches the tool's framing to header frames after
// this command's own (HDLC-framed) response.
void *hdlc_disable_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != 5) return err(DIAG_BAD_LEN_F, req, len);
  uint8_t *r = subsys_rsp(q, 6);
  if (!r) return nullptr;
  r[4] = q[4];
  r[5] = 0;
  if (q[4] == 1) diag_hdlc_disable_watch();
  return r;
}

// 0x206 (second version) {u8 set}: the registration report. The immediate
// answer carries the set, the number of tables and the delayed-response id
// under which the report follows.
constexpr uint16_t kRegReportCmd = 0x206;
constexpr uint32_t kRegReportReqLen = 5;
constexpr uint32_t kRegReportRspLen = 14;
struct PendingReport {
  bool set;
  uint8_t which;
  uint16_t id;
} g_report;

void *reg_report_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kRegReportReqLen) return err(DIAG_BAD_LEN_F, req, len);
  const uint8_t which = q[4];
  if (which != 0 && which != 1 && which != 3) return err(DIAG_BAD_CMD_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc_v2(DIAG_SUBSYS_DIAG_SERV, kRegReportCmd, kRegReportRspLen));
  if (!r) return nullptr;
  r[12] = which;
  r[13] = diagpkt_table_count(which);
  g_report = {true, which, diagpkt_subsys_get_delayed_rsp_id(r)};
  diag_set_internal_sigs(DIAG_INT_REG_REPORT_SIG);
  return r;
}

const diagpkt_user_table_entry_type kDiagRows[] = {
    {kStressCmd, kStressCmd, stress_handler, 0},
    {kEchoCmd, kEchoCmd, echo_handler, 0},
    {43, 44, counters_handler, 0},
    {45, 51, counters_handler, 0},
    {70, 72, counters_handler, 0},
    {512, 516, status_handler, 0},
    {524, 524, status_handler, 0},
    {535, 535, counters_handler, 0},
    {536, 536, hdlc_disable_handler, 0},
};
diagpkt_user_table_type g_diag_tbl = {0, 0xFF, DIAG_SUBSYS_DIAG_SERV,
                                      sizeof kDiagRows / sizeof kDiagRows[0], 1, -1, kDiagRows};

const diagpkt_user_table_entry_type kDelayRows[] = {{kRegReportCmd, kRegReportCmd, reg_report_handler, 0}};
// Registered with processor 0xFF, which registration turns into 1: the
// header is writable.
diagpkt_user_table_type g_delay_tbl = {1, DIAG_SUBSYS_CMD_VER_2_F, DIAG_SUBSYS_DIAG_SERV, 1, 0xFF, -1,
                                       kDelayRows};

}  // namespace

namespace diag_internal {
void registration_report_run() {
  if (!g_report.set) return;
  g_report.set = false;
  diagpkt_registration_report(g_report.which, g_report.id);
}
}  // namespace diag_internal

extern "C" {

void diagdiag_tbl_init(void) {
  if (zelt_pimutex_init(&g_stress_cs) != 0) return;
  g_stress_cs_ready = true;
  diag_internal::msg_cmds_register();
  diag_internal::log_service_register();
  diag_internal::event_masks_register();
  diagpkt_tbl_register(&g_diag_tbl);
  diagpkt_tbl_register(&g_delay_tbl);
  diag_internal::subsys50_register();
  diag_internal::log_cmds_register();
  version_tables_register();
  diag_idle_processing_register(stress_cleanup, nullptr);
}

}  // extern "C"
