// The seam towards the modem's AT parser (at_forward.h): a command the
// engine does not serve passed on, with the engine settings that Z, &F,
// &W, &D, &K and +IPR change once the modem accepts them; a handler's
// command passed on; and the modem's replies, final results, unsolicited
// codes and call data coming back. The modem's side only posts: the
// parser task acts on what it hands over.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "at_engine_internal.h"
#include "msg.h"
#include "zelt_boot.h"

namespace atp {

at_forward_session_ops g_session{};

namespace {

// The serial port's factory setting: the rate it opens at, no transmit
// flow control (so a host that never raises RTS still gets its answers).
constexpr uint32_t kFactoryRate = 115200;

at_forward_fn g_forward;
// The forwarding service installs its line and session operations at each
// boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_forward = nullptr;
  g_session = at_forward_session_ops{};
});

// No modem behind the seam yet: "operation not supported", which +CMEE 0
// shows as plain ERROR.
void default_forward(uint8_t instance, const char *) { at_forward_final(instance, "+CME ERROR: 4"); }

constexpr uint8_t kHostRestoreFactory = 1, kHostResetStored = 2;

// AT&W accepted: the port's rate (one that +IPR set earlier in the line
// and that takes effect after it) and transmit flow control are stored.
void store_port_setting(YMRA_ATP_INSTANCE &in) {
  uint32_t bps = 0;
  bool flow = false;
  if (atport_get_setting(in.at_port, &bps, &flow) != 0) return;
  in.have_stored = true;
  in.stored_rate = in.line_ipr ? in.line_ipr : bps;
  in.stored_flow = flow;
}

// ATZ (stored) or AT&F (factory) accepted: the port goes back to that rate,
// after the line's final result has left at the old one, and flow control.
void restore_port_setting(YMRA_ATP_INSTANCE &in, bool factory) {
  uint32_t bps = 0;
  bool flow = false;
  if (atport_get_setting(in.at_port, &bps, &flow) != 0) return;
  const bool stored = !factory && in.have_stored;
  const uint32_t rate = stored ? in.stored_rate : kFactoryRate;
  in.line_ipr = rate != bps ? rate : 0;
  atport_set_tx_flow(in.at_port, stored && in.stored_flow);
}

}  // namespace

void clear_forwarded(YMRA_ATP_INSTANCE &in) {
  in.fwd_reset = false;
  in.fwd_amp_d = in.fwd_amp_c = kNoValue;
  in.fwd_ipr = 0;
  in.fwd_flow = 0;
  in.fwd_factory = in.fwd_store = false;
  in.fwd_view = false;
  in.fwd_view_lines = 0;
  in.host_reset = 0;
}

void forward(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len) {
  char line[AT_LINE_MAX + 8];
  line[0] = 'A';
  line[1] = 'T';
  std::memcpy(line + 2, cmd, len);
  line[len + 2] = '\0';
  {
    zelt_pimutex_guard g(&g_engine.lock);
    in.cmd = CmdState::Forwarded;
    in.fwd_final_pending = false;
  }
  at_forward_fn fn = g_forward ? g_forward : default_forward;
  fn(in.id, line);
}

// Basic commands that are the modem's but also change the engine's own
// settings once the modem accepts them: Z and &F reset E, V, Q, S2..S5,
// S12, +CMEE and &D, and the port's rate and flow control (Z to what &W
// stored, &F to the factory setting) when the modem, executing them, asks
// its host to through the profile hook (engine_profile_hook); &W stores
// the port's; &D<n> (n 0..2) sets the engine's &D and &C<n> (n 0..1) its
// &C; &K<n> sets whether the port's transmitter obeys the host's RTS (&K3
// only). False for a &D or &C value the engine refuses (not forwarded).
bool note_forwarded_basic(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len) {
  clear_forwarded(in);
  const bool amp = cmd[0] == '&';
  if (len < (amp ? 2u : 1u)) return true;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd[amp ? 1 : 0])));
  const char *value = cmd + (amp ? 2 : 1);
  const uint32_t vlen = len - (amp ? 2 : 1);
  if ((letter == 'Z' && !amp) || (letter == 'F' && amp)) {
    in.fwd_reset = true;
    in.fwd_factory = amp;
  } else if (letter == 'W' && amp) {
    in.fwd_store = true;
  } else if (letter == 'D' && amp) {
    if (vlen > 1 || (vlen == 1 && (value[0] < '0' || value[0] > '2'))) return false;
    in.fwd_amp_d = vlen ? static_cast<uint8_t>(value[0] - '0') : 0;
  } else if (letter == 'C' && amp) {
    if (vlen > 1 || (vlen == 1 && (value[0] < '0' || value[0] > '1'))) return false;
    in.fwd_amp_c = vlen ? static_cast<uint8_t>(value[0] - '0') : 0;
  } else if (letter == 'V' && amp) {
    in.fwd_view = true;
  } else if (letter == 'K' && amp) {
    const bool rts_cts = vlen == 1 && value[0] == '3';
    in.fwd_flow = rts_cts ? 2 : 1;
  }
  return true;
}

// A profile line of the modem's AT&V answer ("E0 Q0 V1 &C1 &D2 ... +CMEE: 1
// ..."): E, Q, V, &D, S3-S5 and +CMEE are the engine's own settings (the
// modem's channel stays quiet, verbose and numeric for the engine), so the
// engine writes its values in place of the channel's: the active line as
// they are, the stored one as ATZ sets them. Other lines stay as they are.
bool is_profile_line(const char *text) {
  return text[0] == 'E' && std::isdigit(static_cast<unsigned char>(text[1])) && text[2] == ' ';
}

void profile_view(const char *text, const EngineSettings &v, char *out, size_t cap) {
  size_t n = 0;
  bool cmee_value = false;
  for (const char *p = text; *p && n + 1 < cap;) {
    const char *end = std::strchr(p, ' ');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    char b[16] = {};
    if (cmee_value) {
      std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(v.cmee));
      cmee_value = false;
    } else if (len == 2 && (p[0] == 'E' || p[0] == 'Q' || p[0] == 'V') && std::isdigit(static_cast<unsigned char>(p[1]))) {
      std::snprintf(b, sizeof b, "%c%u", p[0], static_cast<unsigned>(p[0] == 'E' ? v.echo : p[0] == 'Q' ? v.quiet : v.verbose));
    } else if (len == 3 && p[0] == '&' && p[1] == 'D') {
      std::snprintf(b, sizeof b, "&D%u", static_cast<unsigned>(v.amp_d));
    } else if (len == 7 && p[0] == 'S' && p[1] == '0' && p[2] >= '3' && p[2] <= '5' && p[3] == ':') {
      std::snprintf(b, sizeof b, "S0%c:%03u", p[2], static_cast<unsigned>(p[2] == '3' ? v.s3 : p[2] == '4' ? v.s4 : v.s5));
    } else {
      cmee_value = len == 6 && std::strncmp(p, "+CMEE:", 6) == 0;
    }
    const int w = b[0] ? std::snprintf(out + n, cap - n, "%s%s", n ? " " : "", b)
                       : std::snprintf(out + n, cap - n, "%s%.*s", n ? " " : "", static_cast<int>(len), p);
    n = std::min(cap - 1, n + static_cast<size_t>(w > 0 ? w : 0));
    p += len;
    while (*p == ' ') ++p;
  }
  out[n] = '\0';
}

// +IFC=<by DTE>[,<by DCE>] as the port takes it once the modem accepts it:
// 2 for RTS/CTS both ways (as &K3), 1 for none (as &K0), 0 for any other
// command (the modem refuses the mixed forms).
uint8_t ifc_flow_of(const ymra_atp_request_t &req) {
  if (req.type != YMRA_ATP_CMD_SET || !req.name || strcasecmp(req.name, "+IFC") != 0 || req.count < 1 ||
      req.count > 2 || !req.params[0])
    return 0;
  const char *dce = req.count == 2 && req.params[1] ? req.params[1] : req.params[0];
  if (std::strcmp(req.params[0], "2") == 0 && std::strcmp(dce, "2") == 0) return 2;
  if (std::strcmp(req.params[0], "0") == 0 && std::strcmp(dce, "0") == 0) return 1;
  return 0;
}

// The rate of +IPR=<rate>; 0 for any other command and for +IPR=0
// (automatic rate detection, which keeps the rate in force).
uint32_t ipr_rate_of(const ymra_atp_request_t &req) {
  if (req.type != YMRA_ATP_CMD_SET || req.count != 1 || !req.name) return 0;
  if (std::strlen(req.name) != 4 || std::toupper(static_cast<unsigned char>(req.name[1])) != 'I' ||
      std::toupper(static_cast<unsigned char>(req.name[2])) != 'P' ||
      std::toupper(static_cast<unsigned char>(req.name[3])) != 'R' || req.name[0] != '+')
    return 0;
  char *end = nullptr;
  const unsigned long v = std::strtoul(req.params[0], &end, 10);
  return end && end != req.params[0] && *end == '\0' && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

// A handler passed its command on: it now waits for the modem's answer.
void on_forward_cmd(YMRA_ATP_INSTANCE &in) {
  char line[sizeof in.fwd_cmd];
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (!in.fwd_cmd_pending) return;
    in.fwd_cmd_pending = false;
    if (in.cmd != CmdState::Local) return;
    std::memcpy(line, in.fwd_cmd, sizeof line);
    in.cmd = CmdState::Forwarded;
    in.running = nullptr;
    in.have_req = false;
    in.fwd_final_pending = false;
    clear_forwarded(in);
  }
  at_forward_fn fn = g_forward ? g_forward : default_forward;
  fn(in.id, line);
}

// The prompt goes to the host after the answer's lines so far; the host's
// text is read from then on (prompt_input).
void on_forward_prompt(YMRA_ATP_INSTANCE &in) {
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (!in.fwd_prompt_pending) return;
    in.fwd_prompt_pending = false;
    if (in.cmd != CmdState::Forwarded || in.fwd_final_pending) return;
    in.fwd_prompt = true;
  }
  flush_output(in);
  static const char kPrompt[] = "\r\n> ";
  write_raw(in, kPrompt, sizeof kPrompt - 1);
  post_once(in.rx_posted, kMsgPortRx, in.id);
}

void on_forward_final(YMRA_ATP_INSTANCE &in) {
  char text[sizeof in.fwd_final];
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (!in.fwd_final_pending || in.cmd != CmdState::Forwarded) return;
    in.fwd_final_pending = false;
    in.fwd_prompt = false;  // a final result (a time-out among them) ends the prompt
    std::memcpy(text, in.fwd_final, sizeof text);
    if (!in.call_online) in.cmd = CmdState::Idle;
  }
  flush_output(in);
  if (in.call_online) {
    write_forwarded_final(in, text);
    enter_call_online(in);
    return;
  }
  if (std::strcmp(text, "OK") == 0) {
    if (in.fwd_store) store_port_setting(in);
    if (in.host_reset) {
      reset_settings(in);
      if (in.at_port >= 1 && in.at_port <= AT_PORT_COUNT) AT_PORT_TABLE[in.at_port].echo = in.echo;
      restore_port_setting(in, in.host_reset == kHostRestoreFactory);
    }
    if (in.fwd_amp_d != kNoValue) in.amp_d = in.fwd_amp_d;
    if (in.fwd_amp_c != kNoValue) in.amp_c = in.fwd_amp_c;
    if (in.host_reset || in.fwd_amp_c != kNoValue) apply_dcd(in, in.call_up);
    if (in.fwd_ipr) in.line_ipr = in.fwd_ipr;
    if (in.fwd_flow && in.at_port >= 1 && in.at_port <= AT_PORT_COUNT)
      atport_set_tx_flow(in.at_port, in.fwd_flow == 2);
    clear_forwarded(in);
    next_command(in);
    return;
  }
  write_forwarded_final(in, text);
  end_line(in);
}

// The profile hook of the modem's host commands ("restore profile_<p><q>"
// kind 1 for &F, "soft-reset"/"ext-reset profile_" kind 0 for Z): marks
// the instance whose forwarded Z or &F the modem is executing; its
// settings and port go back when the modem's OK ends that command. The
// engine keeps one profile, so the digits do not choose one. Non-zero when
// an instance was waiting for it.
int engine_profile_hook(int kind, int, int, int) {
  zelt_pimutex_guard g(&g_engine.lock);
  int found = 0;
  for (YMRA_ATP_INSTANCE &in : g_engine.inst)
    if (in.cmd == CmdState::Forwarded && in.fwd_reset) {
      in.host_reset = kind == 1 ? kHostRestoreFactory : kHostResetStored;
      found = 1;
    }
  return found;
}

}  // namespace atp

using namespace atp;

extern "C" {

// ---- forwarding seam --------------------------------------------------------
void at_forward_set(at_forward_fn fn) { g_forward = fn; }

at_forward_fn at_forward_get(void) { return g_forward ? g_forward : default_forward; }

int32_t at_forward_reply(uint8_t instance, const char *text) {
  if (instance >= AT_INSTANCE_COUNT || !text) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->cmd != CmdState::Forwarded) return 0;
    char view[AT_LINE_MAX];
    if (in->fwd_view && is_profile_line(text)) {
      const EngineSettings now{in->echo, in->verbose, in->quiet, in->cmee, in->s3, in->s4, in->s5, in->amp_d};
      profile_view(text, in->fwd_view_lines++ == 0 ? now : engine_defaults(), view, sizeof view);
      text = view;
    }
    const uint32_t n = frame_info(*in, text, in->out + in->out_len, AT_OUTPUT_MAX - in->out_len);
    if (!n) return 0;
    in->out_len += n;
  }
  post_once(in->out_posted, kMsgOutput, instance);
  return 1;
}

int32_t at_forward_final(uint8_t instance, const char *result) {
  if (instance >= AT_INSTANCE_COUNT || !result) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->cmd != CmdState::Forwarded || in->fwd_final_pending || in->call_online) return 0;
    std::snprintf(in->fwd_final, sizeof in->fwd_final, "%s", result);
    in->fwd_final_pending = true;
    // The modem's data may follow at once: take it from now on.
    if (std::strcmp(result, "CONNECT") == 0 || std::strncmp(result, "CONNECT ", 8) == 0) {
      IrqMask m;
      in->down_q.read = in->down_q.write;
      in->call_online = true;
    }
  }
  return post_wait(kMsgForwardFinal, instance) ? 1 : 0;
}

int32_t at_forward_prompt(uint8_t instance) {
  if (instance >= AT_INSTANCE_COUNT) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->cmd != CmdState::Forwarded || in->fwd_final_pending || in->fwd_prompt || in->call_online) return 0;
    in->fwd_prompt_pending = true;
  }
  return post_wait(kMsgForwardPrompt, instance) ? 1 : 0;
}

int32_t at_forward_urc(uint8_t instance, const char *text) {
  return ymra_atp_unsolicited_add(instance, text, 0);
}

void at_forward_set_session(const at_forward_session_ops *ops) {
  g_session = ops ? *ops : at_forward_session_ops{};
}

int32_t at_forward_online_rx(uint8_t instance, const uint8_t *data, uint32_t len) {
  if (instance >= AT_INSTANCE_COUNT || !data) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || !in->call_online) return 0;
  const uint32_t n = HW_ASC_QueueWrite(&in->down_q, data, len);
  post_once(in->down_posted, kMsgOnlineTx, instance);
  return static_cast<int32_t>(n);
}

int32_t at_forward_online_room(uint8_t instance) {
  if (instance >= AT_INSTANCE_COUNT) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || !in->call_online) return 0;
  return static_cast<int32_t>(HW_ASC_QueueFree(&in->down_q));
}

int32_t at_forward_online_resume(uint8_t instance) {
  if (instance >= AT_INSTANCE_COUNT) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || !in->call_online) return 0;
  post_once(in->rx_posted, kMsgPortRx, instance);
  return 1;
}

int32_t at_forward_carrier(uint8_t instance, uint32_t on) {
  if (instance >= AT_INSTANCE_COUNT) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (on) return 1;
  in->carrier_lost = 1;
  return post_wait(kMsgCarrier, instance) ? 1 : 0;
}

int32_t at_forward_ring(uint8_t instance, uint32_t on) {
  if (instance >= AT_INSTANCE_COUNT) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (!serial_port(*in)) return 0;
  return HW_ASC_LineControl(AT_PORT_TABLE[in->at_port].port_type, 2, 2, 2, on ? 1 : 0) == 0 ? 1 : 0;
}

int32_t ymra_atp_forward_parser(ymra_atp_handle_t, uint8_t instance, const char *line) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  zelt_pimutex_guard g(&g_engine.lock);
  if (in->cmd != CmdState::Local || !in->have_req || in->fwd_cmd_pending) return 0;
  if (line) {
    if (std::strlen(line) > AT_LINE_MAX) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "input command string too long");
      return -1;
    }
    std::snprintf(in->fwd_cmd, sizeof in->fwd_cmd, "%s", line);
  } else {
    // "AT" + the name + the form + the parameters as they now are.
    const ymra_atp_request_t &r = in->req;
    const char *form = r.type == YMRA_ATP_CMD_READ   ? "?"
                       : r.type == YMRA_ATP_CMD_TEST  ? "=?"
                       : r.type == YMRA_ATP_CMD_EXEC  ? ""
                                                      : "=";
    uint32_t n = static_cast<uint32_t>(std::snprintf(in->fwd_cmd, sizeof in->fwd_cmd, "AT%s%s", r.name, form));
    for (uint16_t i = 0; r.type == YMRA_ATP_CMD_SET && i < r.count && n <= AT_LINE_MAX; ++i)
      n += static_cast<uint32_t>(std::snprintf(in->fwd_cmd + n, sizeof in->fwd_cmd - n, "%s%s", i ? "," : "",
                                               r.params[i] ? r.params[i] : ""));
    if (n > AT_LINE_MAX) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "request too long");
      return -1;
    }
  }
  in->fwd_cmd_pending = true;
  if (!post(kMsgForwardCmd, instance)) {
    in->fwd_cmd_pending = false;
    return 0;
  }
  return 1;
}

}  // extern "C"
