// The application processor's half of the A2 power handshake, over two
// bits of each of two state-bit entries: this processor's (0, "SMSM APPS":
// 0x2 the vote, 0x800 the acknowledge toggle for A2 power changes) and the
// modem's (1, "Modem": 0x2 the A2 is on, 0x800 the acknowledge toggle for
// this side's vote changes). Every toggle, whichever its direction, is one
// acknowledgement.
//
// The state-bit callback only queues the deferred service; every decision
// runs there, in the timer callbacks and in the core's callers. The power
// mutex guards the record and the read-modify-write of this processor's
// bits, and is released before any power event goes to the core, which
// calls vote and unvote with its core mutex held (core, then power).
#include "bam_dmux_internal.h"
#include "dsr.h"
#include "smsm.h"

namespace {

constexpr uint32_t kApps = BAM_DMUX_SMSM_APPS_ENTRY, kModem = BAM_DMUX_SMSM_MODEM_ENTRY;
constexpr uint32_t kVote = BAM_DMUX_SMSM_VOTE, kA2On = BAM_DMUX_SMSM_A2_ON, kAck = BAM_DMUX_SMSM_ACK;
constexpr uint32_t kAckTimeoutMs = 1000, kPowerOnTimeoutMs = 5000;
constexpr uint32_t kLvlDbg = 0, kLvlInfo = 1, kLvlWrn = 2, kLvlErr = 3, kLvlFatal = 0xDEAD;

struct Power {
  uint8_t vote;
  uint8_t ack_pending;
  dsr_obj *dsr;
  uint32_t last_modem;  // modem entry AND 0x802 at the last deferred run
  zelt_mutex_t mutex;
  timer_type ack_timer;
  timer_type on_timer;
} g_pw;

const char *level_name(uint32_t l) {
  switch (l) {
    case kLvlDbg: return "DBG";
    case kLvlInfo: return "INFO";
    case kLvlWrn: return "WRN";
    case kLvlFatal: return "FATAL";
    default: return "ERR";
  }
}

void plog(uint32_t level, const char *func, uint32_t line, const char *text) {
  bdx_log(level == kLvlDbg ? BdxLog::kDbg : BdxLog::kInfo,
          "%s:POWER:%s@%d:0x%X: %s. vote=%d, ack_pending=%d, SMSM APPS=0x%08X, Modem=0x%08X.", level_name(level), func,
          (int)line, bdx_thread_id(), text, (int)g_pw.vote, (int)g_pw.ack_pending, smsm_state_get(kApps),
          smsm_state_get(kModem));
}
#define PLOG(level, text) plog((level), __func__, __LINE__, (text))

struct FuncLog {
  const char *func;
  explicit FuncLog(const char *f) : func(f) { plog(kLvlInfo, func, __LINE__, "Func Start"); }
  ~FuncLog() { plog(kLvlInfo, func, __LINE__, "Func End"); }
};

void bam_dmux_power_update_a2_pc(bool vote) {
  if (vote) smsm_state_set(kApps, kVote);
  else smsm_state_clear(kApps, kVote);
  g_pw.ack_pending = 1;
  bdx_timer_start(&g_pw.ack_timer, kAckTimeoutMs);
}

void bam_dmux_power_a2_pc_ack() {
  FuncLog f(__func__);
  zelt_pimutex_guard g(g_pw.mutex);
  if (smsm_state_get(kApps) & kAck) smsm_state_clear(kApps, kAck);
  else smsm_state_set(kApps, kAck);
}

void bam_dmux_power_a2_pc_ack_cb() {
  FuncLog f(__func__);
  bool was;
  uint8_t vote;
  {
    zelt_pimutex_guard g(g_pw.mutex);
    bdx_timer_stop(&g_pw.ack_timer);
    if (!g_pw.ack_pending) PLOG(kLvlErr, "BAM DMUX is not waiting for ack.");
    was = g_pw.ack_pending != 0;
    g_pw.ack_pending = 0;
    vote = g_pw.vote;
    // The A2 must come on within 5 s of an acknowledged vote.
    if (vote && !(g_pw.last_modem & kA2On)) bdx_timer_start(&g_pw.on_timer, kPowerOnTimeoutMs);
  }
  if (was) bam_dmux_power_event(vote ? kEvPowerVoted : kEvPowerUnvoted);
}

void bam_dmux_power_a2_pc_on_cb() {
  FuncLog f(__func__);
  {
    zelt_pimutex_guard g(g_pw.mutex);
    bdx_timer_stop(&g_pw.on_timer);
  }
  bam_dmux_power_event(kEvPowerOn);
  bam_dmux_power_a2_pc_ack();
}

void bam_dmux_power_a2_pc_off_cb() {
  FuncLog f(__func__);
  {
    zelt_pimutex_guard g(g_pw.mutex);
    if ((smsm_state_get(kApps) & kVote) && !g_pw.ack_pending)
      PLOG(kLvlErr, "BAM DMUX is not voted from Power down, even though A2 is power down.");
  }
  bam_dmux_power_event(kEvPowerOff);
  bam_dmux_power_a2_pc_ack();
}

void bam_dmux_power_dsr_cb(dsr_obj *, uintptr_t, uintptr_t) {
  uint32_t changed;
  uint32_t now;
  {
    zelt_pimutex_guard g(g_pw.mutex);
    now = smsm_state_get(kModem) & (kAck | kA2On);
    changed = now ^ g_pw.last_modem;
    if (changed == 0) return;
    g_pw.last_modem = now;
  }
  if (changed & kAck) bam_dmux_power_a2_pc_ack_cb();
  if (changed & kA2On) {
    if (now & kA2On) bam_dmux_power_a2_pc_on_cb();
    else bam_dmux_power_a2_pc_off_cb();
  }
}

void bam_dmux_power_smsm_cb(uint32_t, uint32_t, uint32_t, void *) { dsr_enqueue(g_pw.dsr, 0); }

void bam_dmux_power_ack_timeout_cb(timer_cb_data_type) {
  {
    zelt_pimutex_guard g(g_pw.mutex);
    if (!g_pw.ack_pending) {
      PLOG(kLvlErr, "Unexpected A2 power ack timedout.");
      return;
    }
    if ((smsm_state_get(kModem) & kAck) != (g_pw.last_modem & kAck)) {
      PLOG(kLvlInfo, "Looks like Ack is set just before the timedout.");
      return;
    }
    if (smsm_state_get(kApps) & kVote) PLOG(kLvlErr, "A2 power on request ack is timedout.");
    else PLOG(kLvlErr, "A2 power off request ack is timedout.");
  }
  bam_dmux_power_event(kEvPowerFatal);
}

void bam_dmux_power_on_timeout_cb(timer_cb_data_type) {
  {
    zelt_pimutex_guard g(g_pw.mutex);
    if (!(g_pw.vote && (smsm_state_get(kApps) & kVote) && !g_pw.ack_pending && !(smsm_state_get(kModem) & kA2On)))
      return;
    PLOG(kLvlErr, "A2 power control on timedout.");
  }
  bam_dmux_power_event(kEvPowerFatal);
}

int vote_change(bool vote) {
  FuncLog f(vote ? "bam_dmux_power_vote" : "bam_dmux_power_unvote");
  zelt_pimutex_guard g(g_pw.mutex);
  const bool voted_bit = (smsm_state_get(kApps) & kVote) != 0;
  if (vote ? (g_pw.vote || g_pw.ack_pending || voted_bit) : (!g_pw.vote || g_pw.ack_pending || !voted_bit)) {
    PLOG(kLvlWrn, vote ? "Power control ack is pending or already voted." : "Power control ack is pending or already unvoted.");
    return 0;
  }
  g_pw.vote = vote ? 1 : 0;
  bam_dmux_power_update_a2_pc(vote);
  return 1;
}

}  // namespace

extern "C" {

void bam_dmux_power_init(void) {
  FuncLog f(__func__);
  zelt_pimutex_init(&g_pw.mutex);
  g_pw.vote = g_pw.ack_pending = 0;
  g_pw.last_modem = 0;
  bdx_timer_def(&g_pw.ack_timer, bam_dmux_power_ack_timeout_cb, 0);
  bdx_timer_def(&g_pw.on_timer, bam_dmux_power_on_timeout_cb, 0);
  if (dsr_create(&g_pw.dsr, bam_dmux_power_dsr_cb, 0, DSR_PRIORITY_HIGH, DSR_CLASS_WORKLOOP) != 1)
    BDX_FATAL(BDX_FILE_POWER, "FATAL:POWER:%d:0x%X: dsr_create failed!");
  const int ret = smsm_cb_register(kModem, kAck | kA2On, bam_dmux_power_smsm_cb, nullptr);
  if (ret != SMSM_CB_ADDED) BDX_FATAL(BDX_FILE_POWER, "FATAL:POWER:%d:0x%X: smsm_cb_register failed!, ret=%d.", ret);
  // An A2 already on at start-up is processed at once.
  if (smsm_state_get(kModem) & kA2On) dsr_enqueue(g_pw.dsr, 0);
}

int bam_dmux_power_vote(void) { return vote_change(true); }
int bam_dmux_power_unvote(void) { return vote_change(false); }

}  // extern "C"
