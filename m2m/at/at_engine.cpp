// The parser task, its queue "ATPQueue" and the state machine of the five
// AT instances.
//
// Everything that writes to an instance's port runs on the parser task, so
// information text, result codes, echo and unsolicited codes of an
// instance leave in the order they were produced. Other tasks only post:
// they fill the instance's fields under the engine lock and send a one-word
// message {type, 0, instance}. Notifications that may repeat (bytes
// waiting, output waiting, a URC queued) are coalesced by a per-instance
// "posted" flag, so a flood of input cannot fill the queue; the messages
// that must not be lost (release, forwarded final result, mode change) are
// sent with waiting from task context. No message is ever lost: one the
// full queue refuses becomes a missed bit of its instance, served by the
// parser after the message it handles (a lost "bytes waiting" once left
// the rest of a line, or the modem's data of a call, unread for good).
//
// Ownership: URC texts are zelt_malloc copies owned by the instance until
// written. Data-out buffers pass to the delegation, or are freed here when
// no delegation takes them.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_internal.h"
#include "at_service_v01.h"
#include "bxp_client.h"
#include "at_services.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rdevmap.h"

struct ymra_atp_client {
  uint32_t magic;
  uint32_t bitmap;
  ymra_atp_client_cb_t cb;
  void *user;
};

namespace atp {

Engine g_engine;

namespace {

constexpr uint32_t kClientMagic = 0x41545043;  // "ATPC"
constexpr uint32_t kQueueMessages = 64;
constexpr uint32_t kParserStackBytes = 16384;
constexpr uint32_t kParserDefaultPriority = 180;
constexpr uint32_t kReadChunk = 256;
constexpr uint32_t kGuardUnitMs = 20;  // S12 counts fiftieths of a second
constexpr uint8_t kDefaultS3 = 13, kDefaultS4 = 10, kDefaultS5 = 8, kDefaultS2 = '+';
constexpr uint8_t kDefaultS12 = 50;
// The serial port's factory setting: the rate it opens at, no transmit
// flow control (so a host that never raises RTS still gets its answers).
constexpr uint32_t kFactoryRate = 115200;

at_forward_fn g_forward;
at_forward_session_ops g_session{};
volatile uint32_t g_state;  // 0 not started, 1 running
constexpr uint8_t kAmpDDefault = 2;
constexpr uint8_t kNoValue = 0xFF;
// The host's DTR on UART1 as last reported (kNoValue before the first
// report, which only tells the level).
volatile uint8_t g_dtr_level = kNoValue;

struct IrqMask {
  uint32_t old;
  IrqMask() : old(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqMask() { rtos_interrupt_control(old); }
};

// No modem behind the seam yet: "operation not supported", which +CMEE 0
// shows as plain ERROR.
void default_forward(uint8_t instance, const char *) { at_forward_final(instance, "+CME ERROR: 4"); }

// Waits for room from task context, except on the parser task itself (a
// forwarding hook that answers at once), which must never wait on its own
// queue and leaves a missed bit instead.
bool post_wait(uint8_t type, uint16_t inst) {
  const bool in_task = rtos_thread_identify() != nullptr && rtos_interrupt_nesting() == 0 &&
                       zelt_thread_get_id() != g_engine.thread;
  if (!in_task) return post(type, inst);
  const uint32_t m = make_msg(type, inst);
  return rtos_queue_send(&g_engine.queue, &m, RTOS_WAIT_FOREVER) == RTOS_SUCCESS;
}

// Posts a coalesced notification.
void post_once(volatile uint8_t &flag, uint8_t type, uint16_t inst) {
  {
    IrqMask m;
    if (flag) return;
    flag = 1;
  }
  if (!post(type, inst)) flag = 0;
}

bool is_data_mode(uint32_t mode) {
  return mode == YMRA_ATP_MODE_PROMPT || mode == YMRA_ATP_MODE_ONLINE || mode == YMRA_ATP_MODE_DATA;
}
bool escape_mode(uint32_t mode) { return mode == YMRA_ATP_MODE_ONLINE || mode == YMRA_ATP_MODE_DATA; }
bool serial_port(const YMRA_ATP_INSTANCE &in) {
  const uint32_t t = AT_PORT_TABLE[in.at_port].port_type;
  return t >= AT_PORT_CODE_UART1 && t <= AT_PORT_CODE_USB2;
}

void guard_expiry(uintptr_t inst) { atp_port_event_cb(nullptr, static_cast<uint32_t>(inst)); }

void guard_restart(YMRA_ATP_INSTANCE &in) {
  const uint32_t ms = in.esc.guard_ms ? in.esc.guard_ms : kGuardUnitMs;
  const uint32_t ticks = (ms + RTOS_TICK_MS - 1) / RTOS_TICK_MS;
  if (!in.guard_timer_made) {
    rtos_timer_create(&in.guard_timer, "AtEscGuard", guard_expiry, in.id, ticks, 0, 0);
    in.guard_timer_made = true;
  }
  rtos_timer_deactivate(&in.guard_timer);
  rtos_timer_change(&in.guard_timer, ticks, 0);
  rtos_timer_activate(&in.guard_timer);
}

void guard_stop(YMRA_ATP_INSTANCE &in) {
  if (in.guard_timer_made) rtos_timer_deactivate(&in.guard_timer);
}

// ---- output -------------------------------------------------------------
void flush_output(YMRA_ATP_INSTANCE &in) {
  static char chunk[AT_OUTPUT_MAX];  // parser task only
  uint32_t n;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    in.out_posted = 0;
    n = in.out_len;
    std::memcpy(chunk, in.out, n);
    in.out_len = 0;
  }
  if (n) write_raw(in, chunk, n);
}

void flush_urcs(YMRA_ATP_INSTANCE &in) {
  in.urc_posted = 0;
  for (;;) {
    char *text = nullptr;
    {
      zelt_pimutex_guard g(&g_engine.lock);
      if (in.cmd != CmdState::Idle || in.input_mode != YMRA_ATP_MODE_COMMAND || !in.urc_count) return;
      text = in.urc[in.urc_head].text;
      in.urc[in.urc_head].text = nullptr;
      in.urc_head = (in.urc_head + 1) % AT_URC_MAX;
      in.urc_count--;
    }
    if (text) {
      write_info(in, text);
      zelt_free(text);
    }
  }
}

// ---- delegations ----------------------------------------------------------
void delegate(YMRA_ATP_INSTANCE &in, uint8_t indication, void *data) {
  const Registration *r = in.running;
  ymra_atp_handle_t h = in.running_handle;
  if (r && r->delegation && task_post_delegation(r, h, in.id, indication, data)) return;
  if (data) zelt_free(data);
}

constexpr uint8_t kHostRestoreFactory = 1, kHostResetStored = 2;

// ---- line assembly and commands ------------------------------------------------
void end_line(YMRA_ATP_INSTANCE &in) {
  {
    zelt_pimutex_guard g(&g_engine.lock);
    in.cmd = CmdState::Idle;
    in.running = nullptr;
    in.have_req = false;
    in.run_len = in.run_pos = 0;
    in.input_mode = YMRA_ATP_MODE_COMMAND;
    in.fwd_reset = false;
    in.fwd_amp_d = kNoValue;
    in.fwd_ipr = in.line_ipr = 0;
    in.fwd_flow = 0;
    in.fwd_factory = in.fwd_store = false;
    in.host_reset = 0;
  }
  ati_state(in, false);
  flush_urcs(in);
  // Whatever the host typed meanwhile is the next line.
  post_once(in.rx_posted, kMsgPortRx, in.id);
}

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

// Basic commands that are the modem's but also change the engine's own
// settings once the modem accepts them: Z and &F reset E, V, Q, S2..S5,
// S12, +CMEE and &D, and the port's rate and flow control (Z to what &W
// stored, &F to the factory setting) when the modem, executing them, asks
// its host to through the profile hook (engine_profile_hook); &W stores the port's; &D<n> (n 0..2)
// sets the engine's &D; &K<n> sets whether the port's transmitter obeys
// the host's RTS (&K3 only). False for a &D value the engine refuses (not
// forwarded).
bool note_forwarded_basic(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len) {
  in.fwd_reset = false;
  in.fwd_amp_d = kNoValue;
  in.fwd_ipr = 0;
  in.fwd_flow = 0;
  in.fwd_factory = in.fwd_store = false;
    in.host_reset = 0;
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
  } else if (letter == 'K' && amp) {
    const bool rts_cts = vlen == 1 && value[0] == '3';
    in.fwd_flow = rts_cts ? 2 : 1;
  }
  return true;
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
    forward(in, cmd, len);
    return;
  }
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

// Command mode: read, echo and assemble; returns when the port is empty or
// a command of a line is waiting for its result.
bool busy(const YMRA_ATP_INSTANCE &in) {
  return in.cmd != CmdState::Idle || in.input_mode != YMRA_ATP_MODE_COMMAND;
}

// The instance's input: its internal AT interface when one is attached,
// else its port.
int32_t read_input(YMRA_ATP_INSTANCE &in, uint8_t *buf, uint32_t max) {
  if (in.ati) return ati_read(in, buf, max);
  return atport_read_raw(in.at_port, buf, max);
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
    uint32_t n = 0;
    if (in.carry_pos < in.carry_len) {
      n = in.carry_len - in.carry_pos < kReadChunk ? in.carry_len - in.carry_pos : kReadChunk;
      std::memcpy(buf, in.carry + in.carry_pos, n);
      in.carry_pos += n;
      if (in.carry_pos >= in.carry_len) in.carry_pos = in.carry_len = 0;
    } else {
      const int32_t r = read_input(in, buf, sizeof buf);
      if (r <= 0) return;
      n = static_cast<uint32_t>(r);
    }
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

// Online data of a call: what the escape detector let through goes to
// the modem. False while the session cannot take more: the rest waits in
// up_buf, data_q fills and the port's input stays on the port.
bool to_modem(YMRA_ATP_INSTANCE &in) {
  if (!g_session.data) {
    in.up_len = in.up_pos = 0;
    in.data_q.read = in.data_q.write;
    return true;
  }
  for (;;) {
    if (in.up_pos >= in.up_len) {
      in.up_pos = 0;
      in.up_len = HW_ASC_QueueRead(&in.data_q, in.up_buf, sizeof in.up_buf);
      if (!in.up_len) return true;
    }
    const uint32_t want = in.up_len - in.up_pos;
    const uint32_t n = g_session.data(in.id, in.up_buf + in.up_pos, want);
    in.up_pos += n < want ? n : want;
    if (n < want) return false;
  }
}

// Data modes: move the port's bytes into the command's ring (through the
// escape detector on serial ports in online modes) and tell the delegation.
void data_input(YMRA_ATP_INSTANCE &in) {
  uint8_t buf[kReadChunk];
  bool any = false;
  // Bytes carried over from command mode belong to the data first.
  if (in.carry_pos < in.carry_len) {
    const uint32_t n = in.carry_len - in.carry_pos;
    const uint32_t w = HW_ASC_QueueWrite(&in.data_q, in.carry + in.carry_pos, n);
    in.carry_pos += w;
    if (in.carry_pos >= in.carry_len) in.carry_pos = in.carry_len = 0;
    any = w > 0;
  }
  const bool detect = escape_mode(in.input_mode) && serial_port(in);
  // A continuous stream would keep the task here for good: after a ring's
  // worth the rest is taken on the next message, so that the modem's bytes
  // (on_online_tx) go out to the host meanwhile.
  uint32_t taken = 0;
  for (;;) {
    // What waits for the session goes first; the port waits while it does.
    if (in.call_online && !to_modem(in)) break;
    if (taken >= AT_PORT_RX_RING_BYTES) {
      post_once(in.rx_posted, kMsgPortRx, in.id);
      break;
    }
    const uint32_t room = HW_ASC_QueueFree(&in.data_q);
    if (room < 4) break;  // the rest waits on the port
    const uint32_t want = room - 3 < sizeof buf ? room - 3 : sizeof buf;
    const int32_t r = read_input(in, buf, want);
    if (r <= 0) break;
    taken += static_cast<uint32_t>(r);
    if (in.input_mode == YMRA_ATP_MODE_PROMPT && in.echo) write_raw(in, reinterpret_cast<const char *>(buf), r);
    if (detect) {
      HW_ASC_QueueWrite_OnLineMode(&in.data_q, &in.esc, buf, static_cast<uint32_t>(r));
    } else {
      HW_ASC_QueueWrite(&in.data_q, buf, static_cast<uint32_t>(r));
    }
    any = true;
  }
  if (detect && in.esc.restart_timer) {
    in.esc.restart_timer = 0;
    guard_restart(in);
  }
  if (in.call_online) {
    to_modem(in);
    return;
  }
  if (any && HW_ASC_QueueCount(&in.data_q)) delegate(in, YMRA_ATP_IND_DATA, nullptr);
}

void port_input(YMRA_ATP_INSTANCE &in) {
  in.rx_posted = 0;
  if (in.banner) return;  // the mode's text goes first
  if (in.input_mode == YMRA_ATP_MODE_COMMAND) {
    command_input(in);
  } else if (is_data_mode(in.input_mode)) {
    data_input(in);
  }
  // Pending modes (6 and the reserved ones) leave the bytes on the port.
}

// Escape detection of online data: the engine's own detector on a serial
// port, the channel's on a multiplexer channel.
void start_escape_detection(YMRA_ATP_INSTANCE &in) {
  {
    IrqMask m;
    at_esc_init(&in.esc, in.s2, static_cast<uint32_t>(in.s12) * kGuardUnitMs);
    in.esc.online = 1;
    in.esc.enabled = in.s2 <= 127 ? 1 : 0;
  }
  in.port_state = in.esc.state;
  if (serial_port(in)) guard_restart(in);
  atport_set_online(in.at_port, 1, in.s2 <= 127 ? in.s2 : 255, in.s12);
}

void stop_escape_detection(YMRA_ATP_INSTANCE &in) {
  guard_stop(in);
  {
    IrqMask m;
    in.esc.online = 0;
    in.data_q.read = in.data_q.write;
    in.up_len = in.up_pos = 0;
  }
  atport_set_online(in.at_port, 0, 0, 0);
}

// The forwarded command was answered CONNECT: online data for the call.
void enter_call_online(YMRA_ATP_INSTANCE &in) {
  {
    zelt_pimutex_guard g(&g_engine.lock);
    in.input_mode = YMRA_ATP_MODE_ONLINE;
    in.banner = 0;
    in.run_pos = in.run_len;  // the dial command ends the line
    in.call_up = true;
    in.call_online = true;
    in.carrier_lost = 0;
    // cmd stays Forwarded: URCs are held and no line runs meanwhile.
  }
  atport_set_dcd(in.at_port, 1);
  start_escape_detection(in);
  post_once(in.down_posted, kMsgOnlineTx, in.id);
  port_input(in);
}

// Leaves online data of the call for command mode; the call stays up.
void leave_call_online(YMRA_ATP_INSTANCE &in) {
  stop_escape_detection(in);
  zelt_pimutex_guard g(&g_engine.lock);
  in.call_online = false;
  in.input_mode = YMRA_ATP_MODE_COMMAND;
  in.cmd = CmdState::Idle;
  IrqMask m;
  in.down_q.read = in.down_q.write;  // the modem's data has no reader now
}

// Escape or DTR under &D1: online command state.
void call_to_command(YMRA_ATP_INSTANCE &in) {
  leave_call_online(in);
  if (g_session.escape) g_session.escape(in.id);
  write_final(in, YMRA_ATP_RESULT_OK, -1, nullptr);
  end_line(in);
}

// The call ends: hung up by the host (DTR under &D2) or carrier lost.
void call_end(YMRA_ATP_INSTANCE &in, bool hangup) {
  if (!in.call_up) return;
  const bool was_online = in.call_online;
  if (was_online) leave_call_online(in);
  in.call_up = false;
  if (hangup && g_session.hangup) g_session.hangup(in.id);
  atport_set_dcd(in.at_port, 0);
  if (was_online || !busy(in)) write_final(in, YMRA_ATP_RESULT_SESSION, 1, nullptr);
  if (was_online) end_line(in);
}

void on_online_tx(YMRA_ATP_INSTANCE &in) {
  in.down_posted = 0;
  uint8_t buf[kReadChunk];
  uint32_t n;
  bool any = false;
  while ((n = HW_ASC_QueueRead(&in.down_q, buf, sizeof buf)) > 0) {
    any = true;
    if (in.call_online && in.input_mode == YMRA_ATP_MODE_ONLINE)
      write_raw(in, reinterpret_cast<const char *>(buf), n);
  }
  // The session holds the modem's further bytes until the ring has room.
  if (any && g_session.room) g_session.room(in.id);
}

void on_carrier(YMRA_ATP_INSTANCE &in) {
  if (!in.carrier_lost) return;
  in.carrier_lost = 0;
  call_end(in, false);
}

// A DTR drop by the host, by the instance's &D.
void on_dtr(YMRA_ATP_INSTANCE &in) {
  if (!in.dtr_drops) return;
  in.dtr_drops = 0;
  // A line half typed when the host let DTR go is not the next command.
  if (in.amp_d != 0 && in.input_mode == YMRA_ATP_MODE_COMMAND && in.cmd == CmdState::Idle) {
    in.line_len = 0;
    in.line_overflow = false;
  }
  const bool local_online = in.cmd == CmdState::Local && escape_mode(in.input_mode);
  if (in.amp_d == 1) {
    if (in.call_online)
      call_to_command(in);
    else if (local_online)
      delegate(in, YMRA_ATP_IND_ESCAPE, nullptr);
  } else if (in.amp_d == 2) {
    if (in.call_up)
      call_end(in, true);
    else if (local_online)
      delegate(in, YMRA_ATP_IND_CLOSE, nullptr);
  }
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
    in.fwd_reset = false;
    in.fwd_amp_d = kNoValue;
    in.fwd_ipr = 0;
    in.fwd_flow = 0;
    in.fwd_factory = in.fwd_store = false;
    in.host_reset = 0;
  }
  at_forward_fn fn = g_forward ? g_forward : default_forward;
  fn(in.id, line);
}

void on_port_event(YMRA_ATP_INSTANCE &in) {
  if (!escape_mode(in.input_mode)) return;
  bool escaped;
  {
    IrqMask m;
    escaped = in.esc.escaped;
    in.esc.escaped = 0;
  }
  if (in.reason == AT_ESC_SUB_FLUSH) {
    if (HW_ASC_QueueWrite_OnLineMode(&in.data_q, &in.esc, nullptr, 0)) {
      if (in.call_online)
        to_modem(in);
      else
        delegate(in, YMRA_ATP_IND_DATA, nullptr);
    }
  }
  if (!escaped) return;
  if (in.call_online)
    call_to_command(in);
  else
    delegate(in, YMRA_ATP_IND_ESCAPE, nullptr);
}

void enter_mode(YMRA_ATP_INSTANCE &in) {
  const uint8_t mode = in.banner;
  in.banner = 0;
  if (mode == YMRA_ATP_MODE_PROMPT) write_raw(in, "> ", 2);
  if (mode == YMRA_ATP_MODE_ONLINE) {
    write_raw(in, "CONNECT\r\n", 9);
    atport_set_dcd(in.at_port, 1);
  }
  if (escape_mode(mode)) start_escape_detection(in);
  port_input(in);
}

void leave_data_mode(YMRA_ATP_INSTANCE &in, uint32_t old_mode) {
  if (old_mode == YMRA_ATP_MODE_ONLINE) atport_set_dcd(in.at_port, 0);
  stop_escape_detection(in);
}

void on_release(YMRA_ATP_INSTANCE &in) {
  int32_t kind, code;
  char text[AT_RELEASE_TEXT_MAX + 1];
  uint32_t old_mode;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (!in.release_pending) return;
    in.release_pending = false;
    kind = in.rel_kind;
    code = in.rel_code;
    std::memcpy(text, in.rel_text, sizeof text);
    old_mode = in.input_mode;
    in.input_mode = YMRA_ATP_MODE_COMMAND;
    in.banner = 0;
    in.cmd = CmdState::Idle;
    in.have_req = false;
  }
  flush_output(in);
  if (old_mode != YMRA_ATP_MODE_COMMAND) leave_data_mode(in, old_mode);
  if (kind == YMRA_ATP_RESULT_OK) {
    next_command(in);
    return;
  }
  write_final(in, kind, code, text[0] ? text : nullptr);
  end_line(in);
}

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

void on_forward_final(YMRA_ATP_INSTANCE &in) {
  char text[sizeof in.fwd_final];
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (!in.fwd_final_pending || in.cmd != CmdState::Forwarded) return;
    in.fwd_final_pending = false;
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
    if (in.fwd_ipr) in.line_ipr = in.fwd_ipr;
    if (in.fwd_flow && in.at_port >= 1 && in.at_port <= AT_PORT_COUNT)
      atport_set_tx_flow(in.at_port, in.fwd_flow == 2);
    in.fwd_reset = false;
    in.fwd_amp_d = kNoValue;
    in.fwd_ipr = 0;
    in.fwd_flow = 0;
    in.fwd_factory = in.fwd_store = false;
    in.host_reset = 0;
    next_command(in);
    return;
  }
  write_forwarded_final(in, text);
  end_line(in);
}

void on_data_out(YMRA_ATP_INSTANCE &in) {
  for (;;) {
    DataOut d{};
    {
      zelt_pimutex_guard g(&g_engine.lock);
      if (!in.dout_count) return;
      d = in.dout[in.dout_head];
      in.dout_head = (in.dout_head + 1) % kDataOutMax;
      in.dout_count--;
    }
    if (in.input_mode != YMRA_ATP_MODE_COMMAND)
      delegate(in, YMRA_ATP_IND_DATA, d.data);
    else if (d.data)
      zelt_free(d.data);
  }
}

void handle(uint8_t type, YMRA_ATP_INSTANCE &in) {
  switch (type) {
    case kMsgPortRx:
      port_input(in);
      break;
    case kMsgRelease:
      on_release(in);
      break;
    case kMsgOutput:
      flush_output(in);
      break;
    case kMsgDataOut:
      on_data_out(in);
      break;
    case kMsgUrc:
      flush_urcs(in);
      break;
    case kMsgMode:
      enter_mode(in);
      break;
    case kMsgForwardFinal:
      on_forward_final(in);
      break;
    case kMsgPortEvent:
      on_port_event(in);
      break;
    case kMsgSent:
      if (in.input_mode == YMRA_ATP_MODE_ONLINE && !in.call_online) delegate(in, YMRA_ATP_IND_SENT, nullptr);
      break;
    case kMsgOnlineTx:
      on_online_tx(in);
      break;
    case kMsgCarrier:
      on_carrier(in);
      break;
    case kMsgDtr:
      on_dtr(in);
      break;
    case kMsgForwardCmd:
      on_forward_cmd(in);
      break;
    default:
      break;
  }
}

// Runs what a full queue refused, instance by instance, in message-type
// order.
void serve_missed() {
  {
    IrqMask m;
    if (!g_engine.missed_any) return;
    g_engine.missed_any = false;
  }
  for (YMRA_ATP_INSTANCE &in : g_engine.inst) {
    uint32_t bits;
    {
      IrqMask m;
      bits = in.missed;
      in.missed = 0;
    }
    for (uint8_t type = 1; bits; ++type) {
      if (!(bits & (1u << type))) continue;
      bits &= ~(1u << type);
      handle(type, in);
    }
  }
}

// The AT task's start-up wait for the modem's AT service (service 8).
// Bounded: a modem that never offers it (a board without a modem image)
// delays the ports by the bound, never stops them. Port events that arrive
// meanwhile wait in the queue (or as missed bits) and are served after.
constexpr uint32_t kModemAtServiceWaitMs = 5000;
constexpr uint32_t kNotifierSig = 1u << 0, kNotifierTimerSig = 1u << 1;

void wait_for_modem_at_service() {
  const bxp_idl_service_object *svc =
      bxp_at_service_object(AT_SERVICE_V01_IDL_MAJOR_VERS, AT_SERVICE_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
  bxp_client_os_params wait{};
  wait.sig = kNotifierSig;
  wait.timer_sig = kNotifierTimerSig;
  bxp_client_handle notifier = 0;
  if (!svc || bxp_client_notifier_init(svc, &wait, &notifier) != BXP_NO_ERR) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ATP: no notifier for the modem's AT service");
    return;
  }
  for (;;) {
    bxp_client_os_signal_clear(&wait);
    bxp_service_info info{};
    if (bxp_client_get_any_service(svc, BXP_CLIENT_INSTANCE_ANY, &info) == BXP_NO_ERR) break;
    bxp_client_os_signal_wait(&wait, kModemAtServiceWaitMs);
    if (wait.timed_out) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ATP: the modem's AT service did not come up");
      break;
    }
  }
  bxp_client_release(notifier);
}

void parser_main(void *) {
  wait_for_modem_at_service();
  for (;;) {
    uint32_t m = 0;
    if (rtos_queue_receive(&g_engine.queue, &m, RTOS_WAIT_FOREVER) == RTOS_SUCCESS) {
      const uint32_t id = m >> 16;
      if (id < AT_INSTANCE_COUNT) handle(static_cast<uint8_t>(m & 0xFF), g_engine.inst[id]);
    }
    serve_missed();
  }
}

YMRA_ATP_INSTANCE *checked(uint8_t id) { return id < AT_INSTANCE_COUNT && g_state ? &g_engine.inst[id] : nullptr; }

// The host's DTR of UART1 (control-line task): a drop goes to the instance
// whose AT port runs on UART1 (none while UART1 carries the multiplexer).
void host_dtr(uint32_t level) {
  const uint8_t last = g_dtr_level;
  g_dtr_level = static_cast<uint8_t>(level);
  if (last != 1 || level != 0) return;
  for (uint32_t i = 0; i < AT_INSTANCE_COUNT; ++i) {
    YMRA_ATP_INSTANCE &in = g_engine.inst[i];
    if (AT_PORT_TABLE[in.at_port].port_type != AT_PORT_CODE_UART1) continue;
    in.dtr_drops = 1;
    post(kMsgDtr, static_cast<uint16_t>(i));
  }
}

}  // namespace

void reset_settings(YMRA_ATP_INSTANCE &in) {
  in.echo = 1;
  in.verbose = 1;
  in.quiet = 0;
  in.cmee = 0;
  in.s3 = kDefaultS3;
  in.s4 = kDefaultS4;
  in.s5 = kDefaultS5;
  in.s2 = kDefaultS2;
  in.s12 = kDefaultS12;
  in.amp_d = kAmpDDefault;
}

bool post(uint8_t type, uint16_t inst) {
  if (!g_state || inst >= AT_INSTANCE_COUNT) return false;
  const uint32_t m = make_msg(type, inst);
  if (rtos_queue_send(&g_engine.queue, &m, RTOS_NO_WAIT) == RTOS_SUCCESS) return true;
  {
    IrqMask mask;
    g_engine.inst[inst].missed = g_engine.inst[inst].missed | (1u << type);
    g_engine.missed_any = true;
  }
  // The queue was full, so the parser has messages to take and serves the
  // bit after one of them; unless it emptied the queue between the refusal
  // and the bit, which this second message covers.
  const uint32_t kick = make_msg(kMsgMissed, inst);
  (void)rtos_queue_send(&g_engine.queue, &kick, RTOS_NO_WAIT);
  return true;
}

void post_port_rx(uint16_t inst) {
  if (inst >= AT_INSTANCE_COUNT || !g_state) return;
  post_once(g_engine.inst[inst].rx_posted, kMsgPortRx, inst);
}

YMRA_ATP_INSTANCE *instance(uint32_t id) { return id < AT_INSTANCE_COUNT ? &g_engine.inst[id] : nullptr; }

void note_port_changed(uint32_t port) {
  if (port < 1 || port > AT_INSTANCE_COUNT) return;
  YMRA_ATP_INSTANCE &in = g_engine.inst[port - 1];
  in.port_gen = in.port_gen + 1;
}

void note_channel_event(uint32_t id, uint32_t event) {
  if (id >= AT_INSTANCE_COUNT || !g_state) return;
  YMRA_ATP_INSTANCE &in = g_engine.inst[id];
  if (event == CMUX_EVENT_ESCAPE) {
    {
      IrqMask m;
      in.esc.escaped = 1;
      in.reason = AT_ESC_SUB_ESCAPE;
    }
    post(kMsgPortEvent, static_cast<uint16_t>(id));
  } else if (event == VSD_IT_SENT && in.input_mode == YMRA_ATP_MODE_ONLINE) {
    // Only an online-data command hears of transmit progress.
    post(kMsgSent, static_cast<uint16_t>(id));
  }
}

// A serial port's transmit queue and a multiplexer channel's 2,048-octet
// transmit ring take a bounded amount at a time: the rest of an answer
// waits for room (the port drains at the line rate) rather than being
// lost, which also holds the parser, and so the host's further input, to
// the speed the host reads. A serial port that makes no room for
// kSerialStallMs (host not reading, flow control held) loses the rest,
// counted at the port, and later writes are dropped at once while it
// stays full; a channel that makes none for kChannelStallTicks loses the
// rest.
void write_raw(YMRA_ATP_INSTANCE &in, const char *data, uint32_t len) {
  constexpr uint32_t kChannelStallTicks = 5000;
  constexpr uint64_t kSerialStallMs = 1000;
  if (in.ati) {
    ati_output(in, data, len);
    return;
  }
  const auto *p = reinterpret_cast<const uint8_t *>(data);
  uint32_t done = 0;
  uint32_t idle = 0;
  uint64_t serial_since = 0;
  while (done < len) {
    const int32_t n = atport_write(in.at_port, p + done, len - done);
    if (n < 0) return;
    done += static_cast<uint32_t>(n);
    if (done >= len) return;
    const uint32_t t = AT_PORT_TABLE[in.at_port].port_type;
    if (t >= AT_PORT_CODE_UART1 && t <= AT_PORT_CODE_USB2) {
      const uint64_t now = hw_clock_now();
      if (n > 0 || !serial_since) serial_since = now;
      if (HW_ASC_TxStalled(t) == 1 || now - serial_since > kSerialStallMs * hw::kCounterTicksPerMs) {
        HW_ASC_TxDrop(t, len - done);
        return;
      }
      zelt_sleep(1);
      continue;
    }
    if (t < AT_PORT_CODE_DLCI1 || t > AT_PORT_CODE_DLCI4) return;
    if (n > 0) idle = 0;
    if (++idle > kChannelStallTicks) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "AT port %u: channel stalled, %u octets dropped",
                  static_cast<unsigned>(in.at_port), static_cast<unsigned>(len - done));
      return;
    }
    zelt_sleep(1);
  }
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

// The power-saving hook: whether the modem's check of a sent power-saving
// notification needs the UART handles asked; always, while the setting is on.
int engine_psm_hook(void) { return 1; }

bool engine_start() {
  IrqMask m;
  if (g_state) return true;
  at_profile_hook(engine_profile_hook);
  at_psm_hook(engine_psm_hook);
  zelt_pimutex_init(&g_engine.lock);
  port_layer_init();
  for (uint32_t i = 0; i < AT_INSTANCE_COUNT; ++i) {
    YMRA_ATP_INSTANCE &in = g_engine.inst[i];
    in.id = static_cast<uint8_t>(i);
    in.at_port = static_cast<uint8_t>(i + 1);
    reset_settings(in);
    in.data_q.buf = in.data_buf;
    in.data_q.mask = AT_PORT_RX_RING_BYTES - 1;
    in.down_q.buf = in.down_buf;
    in.down_q.mask = AT_PORT_RX_RING_BYTES - 1;
    in.fwd_amp_d = kNoValue;
    at_esc_init(&in.esc, kDefaultS2, kDefaultS12 * kGuardUnitMs);
  }
  if (rtos_queue_create(&g_engine.queue, "ATPQueue", 1, g_engine.queue_storage,
                        sizeof g_engine.queue_storage) != RTOS_SUCCESS)
    return false;
  const int16_t prio = rcinit_lookup_prio("m2m_app");
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "ATP_Task");
  // The parser runs just ahead of the AT tasks so that it keeps up with
  // the ports while handlers work.
  zelt_thread_attr_set_priority(&a, prio > 1 ? static_cast<uint32_t>(prio - 1) : kParserDefaultPriority);
  zelt_thread_attr_set_stack_size(&a, kParserStackBytes);
  if (zelt_thread_create(&g_engine.thread, &a, parser_main, nullptr) != ZELT_EOK) {
    rtos_queue_delete(&g_engine.queue);
    return false;
  }
  g_state = 1;
  static_assert(sizeof(Engine::queue_storage) == kQueueMessages * 4, "ATPQueue storage");
  return true;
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

// ---- client handles ----------------------------------------------------------
int32_t ymra_atp_init(ymra_atp_handle_t *out, uint32_t instance_bitmap, ymra_atp_client_cb_t cb,
                      void *user) {
  if (!out) return 0;
  *out = nullptr;
  if (!engine_start()) return 0;
  auto *c = static_cast<ymra_atp_client *>(zelt_calloc(1, sizeof(ymra_atp_client)));
  if (!c) return 0;
  c->magic = kClientMagic;
  c->bitmap = instance_bitmap;
  c->cb = cb;
  c->user = user;
  *out = c;
  return 1;
}

int32_t ymra_atp_deinit(ymra_atp_handle_t h) {
  if (!h || h->magic != kClientMagic) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (g_engine.system_handle == h) g_engine.system_handle = nullptr;
  }
  h->magic = 0;
  zelt_free(h);
  return 1;
}

int32_t ymra_atp_start(ymra_atp_handle_t h) {
  if (!h || h->magic != kClientMagic || !engine_start()) return 0;
  uint8_t variant = 0;
  if (!rdm_get_portcfg(&variant)) variant = 0;
  atport_apply_portcfg(variant);
  if (atport_set_dtr_handler(host_dtr) != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ATP: no DTR line on UART1");
  zelt_pimutex_guard g(&g_engine.lock);
  g_engine.system_handle = h;
  return 1;
}

int32_t ymra_atp_get_atp_handle(ymra_atp_handle_t *out) {
  if (!out) return 0;
  if (!g_state) {
    *out = nullptr;
    return 0;
  }
  zelt_pimutex_guard g(&g_engine.lock);
  *out = g_engine.system_handle;
  return *out ? 1 : 0;
}

// ---- running a command -----------------------------------------------------
int32_t ymra_atp_get_input_data(ymra_atp_handle_t, uint8_t instance, ymra_atp_request_t **out) {
  if (!out || instance >= AT_INSTANCE_COUNT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "WRONG INPUT");
    return -1;
  }
  YMRA_ATP_INSTANCE *in = checked(instance);
  zelt_pimutex_guard g(&g_engine.lock);
  *out = in && in->have_req ? &in->req : nullptr;
  return 1;
}

int32_t ymra_atp_msgout(ymra_atp_handle_t, uint8_t instance, const char *text) {
  if (!text) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "INVALID BUFFER");
    return -1;
  }
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    const uint32_t n = frame_info(*in, text, in->out + in->out_len, AT_OUTPUT_MAX - in->out_len);
    if (!n) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "OUTPUT BUFFER IS FULL");
      return 0;
    }
    in->out_len += n;
  }
  post_once(in->out_posted, kMsgOutput, instance);
  return 1;
}

int32_t ymra_atp_release(ymra_atp_handle_t, uint8_t instance, int32_t kind, int32_t code,
                         const char *text) {
  const bool bad_text = text && std::strlen(text) > AT_RELEASE_TEXT_MAX;
  const bool bad_kind = kind < YMRA_ATP_RESULT_SESSION || kind > YMRA_ATP_RESULT_CMS;
  const bool bad_code = kind == YMRA_ATP_RESULT_SESSION && (code < -1 || code > 2);
  if (bad_text || bad_kind || bad_code || instance >= AT_INSTANCE_COUNT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Wrong input");
    return -1;
  }
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->cmd != CmdState::Local || in->release_pending) return 0;
    in->release_pending = true;
    in->rel_kind = kind;
    in->rel_code = code;
    std::snprintf(in->rel_text, sizeof in->rel_text, "%s", text ? text : "");
  }
  if (!post_wait(kMsgRelease, instance)) {
    zelt_pimutex_guard g(&g_engine.lock);
    in->release_pending = false;
    return 0;
  }
  return 1;
}

int32_t ymra_atp_change_input_mode(ymra_atp_handle_t, uint8_t instance, uint32_t mode) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || mode > YMRA_ATP_MODE_MAX) return -1;
  uint32_t old;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    old = in->input_mode;
    in->input_mode = static_cast<uint8_t>(mode);
    in->banner = mode == YMRA_ATP_MODE_COMMAND ? 0 : static_cast<uint8_t>(mode);
  }
  if (mode == YMRA_ATP_MODE_COMMAND && old != YMRA_ATP_MODE_COMMAND) leave_data_mode(*in, old);
  if (mode != YMRA_ATP_MODE_COMMAND && !post_wait(kMsgMode, instance)) return -1;
  return 1;
}

int32_t ymra_atp_get_input_mode(ymra_atp_handle_t, uint8_t instance, uint32_t *mode) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in || !mode) return -1;
  *mode = in->input_mode;
  return 1;
}

int32_t ymra_atp_rx(ymra_atp_handle_t, uint8_t instance, uint8_t *buf, int32_t len) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (!buf) return len == -1 ? static_cast<int32_t>(HW_ASC_QueueCount(&in->data_q)) : -1;
  if (len <= 0) return 0;
  const uint32_t n = HW_ASC_QueueRead(&in->data_q, buf, static_cast<uint32_t>(len));
  // Room again: take what waits on the port.
  if (n) atport_rx_resume(in->at_port);
  return static_cast<int32_t>(n);
}

int32_t ymra_atp_tx(ymra_atp_handle_t, uint8_t instance, const uint8_t *data, int32_t len) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (!data) return len == -1 ? atport_tx_free(in->at_port) : -1;
  if (len <= 0) return 0;
  return atport_write(in->at_port, data, static_cast<uint32_t>(len));
}

int32_t ymra_atp_data_out_process(ymra_atp_handle_t, uint8_t instance, void *data, uint32_t len) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return 0;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->dout_count >= kDataOutMax) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ymra_atp_data_out_process: unable to send message to ATP");
      return 0;
    }
    in->dout[(in->dout_head + in->dout_count) % kDataOutMax] = DataOut{data, len};
    in->dout_count++;
  }
  if (!post(kMsgDataOut, instance)) {
    // The queued request stays and goes with the next data-out message.
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ymra_atp_data_out_process: unable to send message to ATP");
    zelt_pimutex_guard g(&g_engine.lock);
    in->dout_count--;
    return 0;
  }
  return 1;
}

// ---- unsolicited result codes -------------------------------------------
int32_t ymra_atp_unsolicited_add(uint8_t instance, const char *text, uint32_t) {
  if (instance >= AT_INSTANCE_COUNT || !text) return -1;
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  const size_t len = std::strlen(text);
  char *copy = static_cast<char *>(zelt_malloc(len + 1));
  if (!copy) return -1;
  std::memcpy(copy, text, len + 1);
  char *dropped = nullptr;
  {
    zelt_pimutex_guard g(&g_engine.lock);
    if (in->urc_count >= AT_URC_MAX) {  // full: the oldest goes
      dropped = in->urc[in->urc_head].text;
      in->urc_head = (in->urc_head + 1) % AT_URC_MAX;
      in->urc_count--;
    }
    in->urc[(in->urc_head + in->urc_count) % AT_URC_MAX].text = copy;
    in->urc_count++;
  }
  if (dropped) zelt_free(dropped);
  post_once(in->urc_posted, kMsgUrc, instance);
  return 1;
}

int32_t at_instance_call(ymra_atp_handle_t, uint8_t instance, const char *text, uint32_t flag) {
  if (instance >= AT_INSTANCE_COUNT || !text) return -1;
  return ymra_atp_unsolicited_add(instance, text, flag);
}

int32_t ymra_atp_unsolicited_broadcast(ymra_atp_handle_t, const char *text, uint32_t flag) {
  if (!text) return 0;
  for (uint8_t i = 0; i < AT_INSTANCE_COUNT; ++i) {
    const uint32_t port = g_engine.inst[i].at_port;
    if (AT_PORT_TABLE[port].port_type != AT_PORT_NONE) ymra_atp_unsolicited_add(i, text, flag);
  }
  return 1;
}

// ---- instances and ports ---------------------------------------------------
int32_t ymra_atp_get_instance(uint8_t instance, uint8_t *at_port, uint8_t *flow) {
  YMRA_ATP_INSTANCE *in = checked(instance);
  if (!in) return -1;
  if (at_port) *at_port = in->at_port;
  if (flow) *flow = in->flow;
  return 0;
}

int32_t ymra_atp_restore_portcfg(uint32_t count, uint32_t flow) {
  int32_t ok = 1;
  for (uint32_t i = 0; i < count && i < AT_INSTANCE_COUNT; ++i) {
    const uint32_t port = i + 1;
    const uint32_t home = atport_home_code(port);
    if (atport_bind(port, home) != 0) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD Attach fail");
      ok = 0;
      continue;
    }
    if (home) atport_ioctl(port, AT_PORT_REQ_RESTORE, 0, nullptr);
    g_engine.inst[i].flow = static_cast<uint8_t>(flow);
  }
  return ok;
}

void atp_port_event_cb(void *, uint32_t instance) {
  if (instance >= AT_INSTANCE_COUNT || !g_state) return;
  YMRA_ATP_INSTANCE &in = g_engine.inst[instance];
  {
    IrqMask m;
    at_esc_timeout(&in.esc);
    in.port_state = in.esc.state;
    in.reason = in.esc.sub;
  }
  post(kMsgPortEvent, static_cast<uint16_t>(instance));
}

}  // extern "C"
