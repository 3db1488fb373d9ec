// Command mode of an AT instance: the bytes of its port echoed and
// assembled into a line, the line cut into basic and extended commands,
// and each command run in turn, by the engine itself, by a registered
// handler on its AT task, or by the modem (at_forward.cpp). Parser task
// only.
#include <cctype>
#include <cstring>

#include "at_engine_internal.h"
#include "msg.h"

namespace atp {

namespace {

// Copies the piece into the request storage without blanks outside quotes
// and cuts it into name, form and parameters. False for a malformed form.
bool build_request(YMRA_ATP_INSTANCE &in, const char *piece, uint32_t len) {
  char *s = in.req_store;
  uint32_t n = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < len; ++i) {
    const char c = piece[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ' ') continue;
    s[n++] = c;
  }
  s[n] = '\0';
  uint32_t name_len = 0;
  while (name_len < n && s[name_len] != '=' && s[name_len] != '?') name_len++;
  if (name_len == 0 || name_len >= sizeof in.req_name) return false;
  std::memcpy(in.req_name, s, name_len);
  in.req_name[name_len] = '\0';
  in.req.name = in.req_name;
  in.req.count = 0;
  in.req.params = in.req_params;
  const char *rest = s + name_len;
  if (*rest == '\0') {
    in.req.type = YMRA_ATP_CMD_EXEC;
  } else if (std::strcmp(rest, "?") == 0) {
    in.req.type = YMRA_ATP_CMD_READ;
  } else if (std::strcmp(rest, "=?") == 0) {
    in.req.type = YMRA_ATP_CMD_TEST;
  } else if (std::strcmp(rest, "=") == 0) {
    in.req.type = YMRA_ATP_CMD_NOPAR;
  } else if (rest[0] == '=' && rest[1] != '?') {
    in.req.type = YMRA_ATP_CMD_SET;
    char *p = s + name_len + 1;
    quoted = false;
    in.req_params[in.req.count++] = p;
    for (; *p; ++p) {
      if (*p == '"') quoted = !quoted;
      if (*p == ',' && !quoted) {
        *p = '\0';
        if (in.req.count >= AT_PARAM_MAX) return false;
        in.req_params[in.req.count++] = p + 1;
      }
    }
  } else {
    return false;
  }
  // Registered names are looked up by the name as registered.
  if (const Registration *r = find_registration(in.req_name, name_len)) {
    std::memcpy(in.req_name, r->name, name_len);
  }
  return true;
}

// Length of the basic command at cmd (at most len): [&]letter or S<n>
// with its value; D takes everything.
uint32_t basic_length(const char *cmd, uint32_t len) {
  uint32_t i = 0;
  if (cmd[0] == '&') i++;
  if (i >= len) return len;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd[i])));
  i++;
  if (letter == 'D' && cmd[0] != '&') return len;
  if (letter == 'S' && cmd[0] != '&') {
    while (i < len && std::isdigit(static_cast<unsigned char>(cmd[i]))) i++;
    if (i < len && cmd[i] == '?') return i + 1;
    if (i < len && cmd[i] == '=') {
      i++;
      while (i < len && std::isdigit(static_cast<unsigned char>(cmd[i]))) i++;
    }
    return i;
  }
  while (i < len && std::isdigit(static_cast<unsigned char>(cmd[i]))) i++;
  return i;
}

bool at_prefix(const char *p) { return (p[0] == 'A' || p[0] == 'a') && (p[1] == 'T' || p[1] == 't'); }

// The line is complete (terminator seen).
void process_line(YMRA_ATP_INSTANCE &in) {
  const bool overflow = in.line_overflow;
  const uint32_t len = in.line_len;
  in.line_len = 0;
  in.line_overflow = false;
  if (overflow) {
    write_final(in, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  uint32_t at = 0;
  while (at + 1 < len && !at_prefix(in.line + at)) at++;
  if (at + 1 >= len) return;  // no "AT": no answer
  ati_state(in, true);
  in.run_len = len - at - 2;
  std::memcpy(in.run, in.line + at + 2, in.run_len);
  in.run[in.run_len] = '\0';
  in.run_pos = 0;
  next_command(in);
}

// Keeps bytes read past a terminator for the next line, ahead of older ones.
void keep_carry(YMRA_ATP_INSTANCE &in, const uint8_t *data, uint32_t n) {
  if (!n) return;
  const uint32_t old = in.carry_len - in.carry_pos;
  const uint32_t keep = n + old <= sizeof in.carry ? n : static_cast<uint32_t>(sizeof in.carry) - old;
  std::memmove(in.carry + keep, in.carry + in.carry_pos, old);
  std::memcpy(in.carry, data, keep);
  in.carry_pos = 0;
  in.carry_len = keep + old;
}

}  // namespace

// ---- line assembly and commands ------------------------------------------------
void end_line(YMRA_ATP_INSTANCE &in) {
  {
    zelt_pimutex_guard g(&g_engine.lock);
    in.cmd = CmdState::Idle;
    in.running = nullptr;
    in.have_req = false;
    in.run_len = in.run_pos = 0;
    in.input_mode = YMRA_ATP_MODE_COMMAND;
    clear_forwarded(in);
    in.line_ipr = 0;
  }
  ati_state(in, false);
  flush_urcs(in);
  // Whatever the host typed meanwhile is the next line.
  post_once(in.rx_posted, kMsgPortRx, in.id);
}

// Runs commands of the line until one waits (registered or forwarded), one
// fails, or the line ends with OK.
void next_command(YMRA_ATP_INSTANCE &in) {
  for (;;) {
    while (in.run_pos < in.run_len && (in.run[in.run_pos] == ' ' || in.run[in.run_pos] == ';'))
      in.run_pos++;
    if (in.run_pos >= in.run_len) {
      // A rate the modem accepted in this line: the OK still goes out at
      // the old rate, the port switches once it has left.
      if (in.line_ipr && in.at_port >= 1 && in.at_port <= AT_PORT_COUNT)
        atport_set_rate_after_next(in.at_port, in.line_ipr);
      in.line_ipr = 0;
      write_final(in, YMRA_ATP_RESULT_OK, -1, nullptr);
      end_line(in);
      return;
    }
    const char *cmd = in.run + in.run_pos;
    const uint32_t left = in.run_len - in.run_pos;
    const bool basic = std::isalpha(static_cast<unsigned char>(cmd[0])) || cmd[0] == '&';
    uint32_t len;
    if (basic) {
      len = basic_length(cmd, left);
      // Blanks within a basic command are not part of it.
      LocalResult res{};
      if (run_basic(in, cmd, len, &res)) {
        in.run_pos += len;
        if (res.kind != YMRA_ATP_RESULT_OK) {
          write_final(in, res.kind, res.code, nullptr);
          end_line(in);
          return;
        }
        continue;
      }
      in.run_pos += len;
      if (!note_forwarded_basic(in, cmd, len)) {
        write_final(in, YMRA_ATP_RESULT_ERROR, -1, nullptr);
        end_line(in);
        return;
      }
      forward(in, cmd, len);
      return;
    }
    // Extended command: up to ';' outside quotes.
    bool quoted = false;
    len = 0;
    while (len < left && (quoted || cmd[len] != ';')) {
      if (cmd[len] == '"') quoted = !quoted;
      len++;
    }
    in.run_pos += len;
    if (!build_request(in, cmd, len)) {
      write_final(in, YMRA_ATP_RESULT_ERROR, -1, nullptr);
      end_line(in);
      return;
    }
    const uint32_t name_len = static_cast<uint32_t>(std::strlen(in.req_name));
    if (const Registration *r = find_registration(in.req_name, name_len)) {
      {
        zelt_pimutex_guard g(&g_engine.lock);
        in.cmd = CmdState::Local;
        in.running = r;
        in.running_handle = r->handle;
        in.have_req = true;
        in.release_pending = false;
      }
      if (!task_post_handler(r, r->handle, in.id)) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ATP: AT task of %s refused the command", r->name);
        write_final(in, YMRA_ATP_RESULT_CME, 100, nullptr);
        end_line(in);
      }
      return;
    }
    LocalResult res{};
    if (run_extended_local(in, in.req_name, name_len, in.req, &res)) {
      if (res.kind != YMRA_ATP_RESULT_OK) {
        write_final(in, res.kind, res.code, nullptr);
        end_line(in);
        return;
      }
      continue;
    }
    in.fwd_ipr = ipr_rate_of(in.req);
    in.fwd_flow = ifc_flow_of(in.req);
    forward(in, cmd, len);
    return;
  }
}

bool busy(const YMRA_ATP_INSTANCE &in) {
  return in.cmd != CmdState::Idle || in.input_mode != YMRA_ATP_MODE_COMMAND;
}

// The instance's input: its internal AT interface when one is attached,
// else its port.
int32_t read_input(YMRA_ATP_INSTANCE &in, uint8_t *buf, uint32_t max) {
  if (in.ati) return ati_read(in, buf, max);
  return atport_read_raw(in.at_port, buf, max);
}

// The next bytes of input, carried ones first (at most kReadChunk); 0 when
// there are none.
uint32_t next_input(YMRA_ATP_INSTANCE &in, uint8_t *buf) {
  if (in.carry_pos < in.carry_len) {
    const uint32_t n = in.carry_len - in.carry_pos < kReadChunk ? in.carry_len - in.carry_pos : kReadChunk;
    std::memcpy(buf, in.carry + in.carry_pos, n);
    in.carry_pos += n;
    if (in.carry_pos >= in.carry_len) in.carry_pos = in.carry_len = 0;
    return n;
  }
  const int32_t r = read_input(in, buf, kReadChunk);
  return r > 0 ? static_cast<uint32_t>(r) : 0;
}

// Command mode: read, echo and assemble; returns when the port is empty or
// a command of a line is waiting for its result.
void command_input(YMRA_ATP_INSTANCE &in) {
  uint8_t buf[kReadChunk];
  while (!busy(in)) {
    if (in.line_gen != in.port_gen) {
      // The port closed or changed device since the line began.
      in.line_gen = in.port_gen;
      in.line_len = 0;
      in.line_overflow = false;
      in.carry_pos = in.carry_len = 0;
    }
    const uint32_t n = next_input(in, buf);
    if (n == 0) return;
    uint32_t i = 0;
    uint32_t echo_from = 0;
    while (i < n) {
      const uint8_t c = buf[i++];
      if (c == in.s3) {
        if (in.echo) write_raw(in, reinterpret_cast<const char *>(buf + echo_from), i - echo_from);
        echo_from = i;
        process_line(in);
        if (busy(in)) {
          keep_carry(in, buf + i, n - i);
          return;
        }
        continue;
      }
      if (c == in.s5) {
        if (in.line_len) in.line_len--;
        continue;
      }
      if (c < 0x20 || c == 0x7F) continue;  // other control characters
      // The limit counts after "AT": what comes before it is dropped as it
      // arrives, so the line holds "AT" and at most AT_LINE_MAX more.
      if (in.line_len < AT_LINE_MAX + 2) {
        in.line[in.line_len++] = static_cast<char>(c);
        if (in.line_len == 2 && !at_prefix(in.line)) {
          in.line[0] = in.line[1];
          in.line_len = 1;
        }
      } else {
        in.line_overflow = true;
      }
    }
    if (in.echo) write_raw(in, reinterpret_cast<const char *>(buf + echo_from), n - echo_from);
  }
}

// The host's text at the modem's prompt: read (carried bytes first),
// echoed, and handed to the session as it comes, up to and with the Ctrl-Z
// that sends it or the ESC that cancels it; what follows waits for the
// next line. Bytes the session cannot take are dropped (the modem then
// finds the text broken and answers with its error).
void prompt_input(YMRA_ATP_INSTANCE &in) {
  constexpr uint8_t kCtrlZ = 0x1A, kEsc = 0x1B;
  uint8_t buf[kReadChunk];
  while (in.fwd_prompt) {
    const uint32_t n = next_input(in, buf);
    if (n == 0) return;
    uint32_t end = 0;
    while (end < n && buf[end] != kCtrlZ && buf[end] != kEsc) end++;
    const bool last = end < n;
    if (last) end++;
    if (in.echo) write_raw(in, reinterpret_cast<const char *>(buf), last ? end - 1 : end);
    if (!g_session.prompt || g_session.prompt(in.id, buf, end) != end)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "instance %u: text for the modem's prompt lost", in.id);
    if (last) {
      in.fwd_prompt = false;
      keep_carry(in, buf + end, n - end);
    }
  }
}

}  // namespace atp
