// The internal AT channel and the modem-AT client over the module-wide
// client of service 0xEB.
//
// Internal AT: one line at a time (g_line_lock). A line is sent as
// MKR_AT_CMD_REQ and its answer arrives as one MKR_AT_RESP_IND on the
// client's indication callback, which copies it and sets kAnswerBit on
// g_sig; the modem leaving (the client's error callback) sets kGoneBit, so
// a wait never outlives the server. The answer wait is bounded by
// kAnswerMs as well: an internal line has no host waiting behind it that
// could cancel it.
//
// Modem-AT client: the functionality mode cached from the mode query
// (message 10, echo 0xABBA) and from the mode indication, which also goes
// to the AT engine's notification table (at_services.h): slot 6 hears the
// low-power flag, slot 7 the state indication 8.
//
// Locks: g_line_lock, then g_ans_lock (a leaf, also taken in the
// indication callback). The cached mode is one word, written in the
// receive context and read without a lock.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "at_services.h"
#include "mkr_service_v01.h"
#include "hw/hw.h"
#include "rtos/rtos.h"
#include "ymra_bxp.h"
#include "ymra_bxp_at.h"
#include "ymra_bxp_internal.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kSendMs = 1000;
constexpr uint32_t kAnswerMs = 5000;
constexpr uint32_t kModeMs = 1000;
constexpr uint32_t kModeRetryMs = 1000;
constexpr uint32_t kAnswerBit = 1u << 0, kGoneBit = 1u << 1;
constexpr int32_t kNoMode = -1;

// Lines the channel runs: the modem's own settings that have no message.
constexpr const char *kAccepted[] = {
    "at#bnd",         "at#iotbnd", "at#earfcnband=", "at#earfcnlock", "at#ws46?",      "at+ws46?",
    "at#bsrcfg=",     "at#getdefcid", "at#sgactappsen=", "at+cgact=", "at#sslappsen=", "at#fwautosim",
};

zelt_lazy_pimutex g_line_lock, g_ans_lock;
bool g_sig_ready = false;
zelt_signal_t g_sig;
volatile int g_up = 0;
char g_answer[MKR_AT_RESP_MAX + 1];
volatile int g_waiting = 0;

volatile int32_t g_mode = kNoMode;
// The signal (an object of the boot's kernel) and the channel's up mark
// belong to one boot: with the last boot's mark a later boot never
// registered for the service's going and waited on the last boot's signal.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_sig_ready = false;
  g_sig = zelt_signal_t{};
  g_up = 0;
  g_waiting = 0;
  g_mode = kNoMode;
});
ymra_dtr_level_fn g_dtr_level = nullptr;

void locks() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_sig_ready) {
    zelt_signal_init(&g_sig);
    g_sig_ready = true;
  }
  rtos_interrupt_control(prev);
}

bool accepted(const char *line) {
  for (const char *p : kAccepted) {
    const size_t n = std::strlen(p);
    bool match = std::strlen(line) >= n;
    for (size_t i = 0; match && i < n; i++)
      match = std::tolower(static_cast<unsigned char>(line[i])) == p[i];
    if (match) return true;
  }
  return false;
}

// The answer's last line is its final result.
bool ends_ok(const char *text) {
  const char *last = std::strrchr(text, '\n');
  last = last ? last + 1 : text;
  return std::strcmp(last, "OK") == 0;
}

void on_gone(bxp_client_handle, bxp_client_error, void *) {
  locks();
  g_up = 0;
  g_mode = kNoMode;
  zelt_signal_set(&g_sig, kGoneBit);
}

// The flag of a mode: 1 for 0; for 5 the main port's DTR; 0 otherwise.
int flag_of(int32_t mode, uint8_t *flag) {
  if (mode == 5) {
    if (!g_dtr_level) return 1;
    int level = 0;
    if (g_dtr_level(&level) != 0) return 1;
    *flag = level == 1 ? 1 : 0;
    return 0;
  }
  *flag = mode == 0 ? 1 : 0;
  return 0;
}

int query_mode(int32_t *mode) {
  if (!ymra_bxp_svc_eb_ready()) return 1;
  mkr_mode_req_msg_v01 req{};
  req.echo = MKR_MODE_ECHO;
  mkr_mode_resp_msg_v01 resp{};
  const int32_t rc = bxp_client_send_msg_sync(ymra_bxp_svc_eb_client(), MKR_MODE_REQ_V01, &req, sizeof req, &resp,
                                              sizeof resp, kModeMs);
  if (rc != BXP_NO_ERR || resp.resp.result != 0 || resp.echo != MKR_MODE_ECHO) return 1;
  *mode = (int32_t)resp.mode;
  return 0;
}

}  // namespace

extern "C" {

void ymra_bxp_eb_indication(bxp_client_handle, uint32_t msg_id, const void *ind, uint32_t len, void *) {
  locks();
  const bxp_idl_service_object *svc = ymra_bxp_kind_service(YMRA_BXP_KIND_MKR);
  if (!svc || !ind) return;
  if (msg_id == MKR_AT_RESP_IND_V01) {
    static mkr_at_resp_ind_msg_v01 a;  // only this callback's thread writes it
    if (bxp_idl_message_decode(svc, BXP_IDL_IND, (uint16_t)msg_id, ind, len, &a, sizeof a) != 0) return;
    {
      zelt_pimutex_guard g(g_ans_lock.get());
      if (!g_waiting) return;  // an answer nobody waits for any more
      std::memcpy(g_answer, a.text, sizeof g_answer);
      g_answer[sizeof g_answer - 1] = 0;
      g_waiting = 0;
    }
    zelt_signal_set(&g_sig, kAnswerBit);
    return;
  }
  mkr_word_ind_msg_v01 w{};
  if (bxp_idl_message_decode(svc, BXP_IDL_IND, (uint16_t)msg_id, ind, len, &w, sizeof w) != 0) return;
  if (msg_id == MKR_MODE_IND_V01) {
    g_mode = (int32_t)w.value;
    // The engine's table derives the flag from a mode; the flag computed
    // here (DTR included) goes in as mode 0 (low power) or 1 (not).
    uint8_t flag = 0;
    if (flag_of(g_mode, &flag) == 0) m2m_notify_cfun_indication(flag ? 0 : 1);
  } else if (msg_id == MKR_STATE_IND_V01) {
    m2m_notify_state_indication(w.value);
  }
}

int at_internal_init(void) {
  locks();
  if (g_up) return 1;
  if (!ymra_bxp_svc_eb_ready()) return 0;
  bxp_client_register_error_cb(ymra_bxp_svc_eb_client(), on_gone, nullptr);
  g_up = 1;
  return 1;
}

int at_internal_cmd_exec(const char *line, char *answer, size_t size) {
  locks();
  if (answer && size) answer[0] = 0;
  if (!line || std::strlen(line) > MKR_AT_LINE_MAX || !accepted(line)) return 1;
  zelt_pimutex_guard g(g_line_lock.get());
  if (!g_up) return 2;
  mkr_at_cmd_req_msg_v01 req{};
  std::memcpy(req.line, line, std::strlen(line));
  mkr_result_resp_msg_v01 resp{};
  {
    zelt_pimutex_guard a(g_ans_lock.get());
    g_answer[0] = 0;
    g_waiting = 1;
  }
  zelt_signal_clear(&g_sig, kAnswerBit | kGoneBit);
  const int32_t rc = bxp_client_send_msg_sync(ymra_bxp_svc_eb_client(), MKR_AT_CMD_REQ_V01, &req, sizeof req, &resp,
                                              sizeof resp, kSendMs);
  int result = 3;
  if (rc == BXP_NO_ERR && resp.resp.result == 0) {
    uint32_t bits = 0;
    const int w = zelt_signal_wait_timed(&g_sig, kAnswerBit | kGoneBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                         hw::ms_to_ticks(kAnswerMs));
    if (w == ZELT_EOK && (bits & kAnswerBit)) result = 0;
  }
  zelt_pimutex_guard a(g_ans_lock.get());
  g_waiting = 0;
  if (result != 0) return result;
  if (answer && size) {
    std::strncpy(answer, g_answer, size - 1);
    answer[size - 1] = 0;
  }
  return ends_ok(g_answer) ? 0 : 4;
}

int ymra_atp_get_low_power_state(uintptr_t, uint8_t *mode, uint8_t *flag, int force) {
  if (!mode && !flag) return 1;
  if (force == 1 || g_mode == kNoMode) {
    int32_t m = 0;
    if (query_mode(&m) != 0) return 1;
    if (force == 1 && m == 0) {
      zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kModeRetryMs));
      if (query_mode(&m) != 0) return 1;
    }
    g_mode = m;
  }
  const int32_t cached = g_mode;
  uint8_t f = 0;
  if (flag_of(cached, &f) != 0) return 1;
  if (mode) *mode = (uint8_t)(cached & 0xFF);
  if (flag) *flag = f;
  return 0;
}

void ymra_bxp_set_dtr_reader(ymra_dtr_level_fn fn) { g_dtr_level = fn; }

}  // extern "C"
