// The AT-parser service's request handler: the modem hands one AT command
// line to this processor's engine (the line's meaning is settled in
// at_parser_svc_v01.h). The line runs on an AT instance of its own through
// the internal AT interface, so it sees the engine exactly as a host on a
// port would; the handler waits for the line to end (bounded) and answers
// with what the instance wrote.
#include <cctype>
#include <cstring>

#include "at_parser_svc_v01.h"
#include "at_services.h"
#include "bxp_hosted.h"
#include "hw/hw.h"
#include "msg.h"
#include "ymra_atp.h"
#include "zelt.h"

namespace {

// A forwarded command gets its final result from the modem long before
// this; a line that has none by then is answered as failed.
constexpr uint32_t kAnswerTimeoutMs = 30000;
constexpr uint32_t kIdleBit = 0x1;
constexpr char kLineEnd = '\r';

void on_ati(ymra_ati_handle_t, uint32_t event, void *user) {
  if (event == YMRA_ATI_EVENT_IDLE) zelt_signal_set(static_cast<zelt_signal_t *>(user), kIdleBit);
}

// The line the request describes, or false when it is not one line of text.
bool build_line(const at_parser_svc_invoke_req_msg_v01 &r, char *line, size_t cap) {
  const size_t cmd_len = strnlen(r.command, AT_PARSER_SVC_COMMAND_MAX_V01);
  if (cmd_len == 0 || r.params_len > AT_PARSER_SVC_PARAMS_MAX_V01) return false;
  const bool has_at = cmd_len >= 2 && std::toupper((unsigned char)r.command[0]) == 'A' &&
                      std::toupper((unsigned char)r.command[1]) == 'T';
  size_t n = 0;
  if (!has_at) {
    line[n++] = 'A';
    line[n++] = 'T';
  }
  if (n + cmd_len + r.params_len + 2 > cap) return false;
  std::memcpy(line + n, r.command, cmd_len);
  n += cmd_len;
  std::memcpy(line + n, r.params, r.params_len);
  n += r.params_len;
  for (size_t i = 0; i < n; i++)
    if (line[i] == 0 || line[i] == '\r' || line[i] == '\n') return false;
  line[n] = 0;
  return true;
}

// Runs the line on an instance of its own; the answer without the echo.
// False when no instance is free or the line did not end in time.
bool run_line(const char *line, char *answer, uint32_t cap, uint32_t *len) {
  *len = 0;
  zelt_signal_t idle;
  zelt_signal_init(&idle);
  ymra_ati_handle_t h = nullptr;
  if (ymra_ati_init(&h, YMRA_ATI_ANY, on_ati, &idle) != 1) {
    zelt_signal_destroy(&idle);
    return false;
  }
  const size_t n = std::strlen(line);
  char typed[AT_LINE_MAX + 2];
  std::memcpy(typed, line, n);
  typed[n] = kLineEnd;
  bool ended = false;
  if (ymra_ati_send_cmd(h, reinterpret_cast<const uint8_t *>(typed), (uint32_t)n + 1) == 1) {
    uint32_t bits = 0;
    ended = zelt_signal_wait_timed(&idle, kIdleBit, ZELT_SIGNAL_ANY, &bits,
                                   (uint64_t)kAnswerTimeoutMs * hw::kCounterTicksPerMs) == ZELT_EOK;
  }
  static char raw[YMRA_ATI_RESP_MAX];
  const int32_t got = ymra_ati_rcv_resp(h, reinterpret_cast<uint8_t *>(raw), sizeof raw);
  ymra_ati_deinit(h);
  zelt_signal_destroy(&idle);
  uint32_t from = 0, total = got > 0 ? (uint32_t)got : 0;
  if (total > n && std::memcmp(raw, typed, n + 1) == 0) from = (uint32_t)n + 1;  // the echo
  const uint32_t keep = total - from < cap ? total - from : cap;
  std::memcpy(answer, raw + from, keep);
  *len = keep;
  // The final result is the answer's last line.
  static constexpr char kOk[] = "OK\r\n";
  const uint32_t body = total - from;
  return ended && body >= sizeof kOk - 1 && std::memcmp(raw + total - (sizeof kOk - 1), kOk, sizeof kOk - 1) == 0;
}

}  // namespace

extern "C" int32_t bxp_at_parser_svc_invoke(void *, uint32_t req, uint32_t msg_id, void *req_c, uint32_t, void *) {
  const auto *r = static_cast<const at_parser_svc_invoke_req_msg_v01 *>(req_c);
  static at_parser_svc_invoke_resp_msg_v01 resp;  // the service's task is the only caller
  std::memset(&resp, 0, sizeof resp);
  resp.resp.result = 1;
  char line[AT_LINE_MAX];
  if (r && build_line(*r, line, sizeof line)) {
    char answer[AT_PARSER_SVC_ANSWER_MAX_V01];
    uint32_t len = 0;
    if (run_line(line, answer, sizeof answer, &len)) resp.resp.result = 0;
    std::memcpy(resp.answer, answer, len);
    resp.answer_len = len;
  } else {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "BXP_AT_PARSER_SVC: request is not one AT line");
  }
  if (bxp_csi_send_resp(req, msg_id, &resp, sizeof resp) != BXP_CSI_NO_ERR) return BXP_CSI_CB_INTERNAL_ERR;
  return BXP_CSI_CB_NO_ERR;
}
