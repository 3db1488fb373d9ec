// The data modes of an AT instance: the prompt and online data of a
// registered command and the online data of a call of the modem, the
// escape detector with its guard timer, and the host's DTR under &D.
// Parser task, except host_dtr (the port layer's tasks), which only posts.
#include <cstring>

#include "at_engine_internal.h"
#include "hw/hw.h"
#include "zelt_boot.h"

namespace atp {

namespace {

// The host's DTR of each port code as last reported (kNoValue before the
// first report, which only tells the level).
volatile uint8_t g_dtr_level[AT_PORT_CODE_MAX + 1] = {kNoValue, kNoValue, kNoValue, kNoValue, kNoValue,
                                                     kNoValue, kNoValue, kNoValue, kNoValue, kNoValue,
                                                     kNoValue, kNoValue, kNoValue, kNoValue};

[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (volatile uint8_t &l : g_dtr_level) l = kNoValue;
});

bool escape_mode(uint32_t mode) { return mode == YMRA_ATP_MODE_ONLINE || mode == YMRA_ATP_MODE_DATA; }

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

// The engine's own detector watches online data on a serial port whose
// driver does not (UART; USB with an escape character other than '+').
bool engine_detects(const YMRA_ATP_INSTANCE &in) { return serial_port(in) && !in.esc_by_port; }

// Escape detection of online data: the engine's own detector on a UART,
// the driver's on a USB port, the channel's on a multiplexer channel.
void start_escape_detection(YMRA_ATP_INSTANCE &in) {
  {
    IrqMask m;
    at_esc_init(&in.esc, in.s2, static_cast<uint32_t>(in.s12) * kGuardUnitMs);
    in.esc.online = 1;
    in.esc.enabled = in.s2 <= 127 ? 1 : 0;
  }
  in.port_state = in.esc.state;
  in.esc_by_port = atport_set_online(in.at_port, 1, in.s2 <= 127 ? in.s2 : 255, in.s12) == 0;
  if (engine_detects(in)) guard_restart(in);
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
  in.esc_by_port = false;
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
  apply_dcd(in, false);
  if (was_online || !busy(in)) write_final(in, YMRA_ATP_RESULT_SESSION, 1, nullptr);
  if (was_online) end_line(in);
}

}  // namespace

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
  const bool detect = escape_mode(in.input_mode) && engine_detects(in);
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
  apply_dcd(in, true);
  start_escape_detection(in);
  post_once(in.down_posted, kMsgOnlineTx, in.id);
  port_input(in);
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
    apply_dcd(in, true);
  }
  if (escape_mode(mode)) start_escape_detection(in);
  port_input(in);
}

void leave_data_mode(YMRA_ATP_INSTANCE &in, uint32_t old_mode) {
  if (old_mode == YMRA_ATP_MODE_ONLINE) apply_dcd(in, false);
  stop_escape_detection(in);
}

void apply_dcd(YMRA_ATP_INSTANCE &in, bool carrier) { atport_set_dcd(in.at_port, carrier || in.amp_c == 0); }

// The host's DTR of a port: a drop goes to the instances whose AT port
// runs on it (none on UART1 while it carries the multiplexer: its
// channels report their own).
void host_dtr(uint32_t code, uint32_t level) {
  if (code > AT_PORT_CODE_MAX) return;
  const uint8_t last = g_dtr_level[code];
  g_dtr_level[code] = static_cast<uint8_t>(level);
  if (last != 1 || level != 0) return;
  for (uint32_t i = 0; i < AT_INSTANCE_COUNT; ++i) {
    YMRA_ATP_INSTANCE &in = g_engine.inst[i];
    if (AT_PORT_TABLE[in.at_port].port_type != code) continue;
    in.dtr_drops = 1;
    post(kMsgDtr, static_cast<uint16_t>(i));
  }
}

}  // namespace atp
