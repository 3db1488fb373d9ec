// What the parts of the AT engine share: at_engine.cpp (the parser task),
// at_engine_line.cpp (command mode), at_engine_online.cpp (data modes and
// calls), at_forward.cpp (the seam towards the modem) and
// at_engine_api.cpp (the module API). Lock order and the instance record:
// at_internal.h. Everything here runs on the parser task unless it says
// otherwise.
#pragma once

#include <cstdint>

#include "at_forward.h"
#include "at_internal.h"
#include "at_port.h"

namespace atp {

constexpr uint32_t kReadChunk = 256;
constexpr uint32_t kGuardUnitMs = 20;  // S12 counts fiftieths of a second
constexpr uint8_t kNoValue = 0xFF;

// 0 before the parser task runs, 1 after (at_engine.cpp).
extern volatile uint32_t g_state;
// What the modem's side gives for the online data of its calls
// (at_forward.cpp).
extern at_forward_session_ops g_session;

struct IrqMask {
  uint32_t old;
  IrqMask() : old(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqMask() { rtos_interrupt_control(old); }
};

// ---- the parser task (at_engine.cpp), callable from any task ----------
// Posts and waits for room from task context; see post() for the rest.
bool post_wait(uint8_t type, uint16_t inst);
// Posts a coalesced notification: once until the parser clears the flag.
void post_once(volatile uint8_t &flag, uint8_t type, uint16_t inst);
// The instance while the engine runs, else null.
YMRA_ATP_INSTANCE *checked(uint8_t id);
bool serial_port(const YMRA_ATP_INSTANCE &in);

// ---- the parser task (at_engine.cpp) ------------------------------------
void flush_output(YMRA_ATP_INSTANCE &in);
void flush_urcs(YMRA_ATP_INSTANCE &in);
// Hands an indication to the running command's delegation; data is freed
// when none takes it.
void delegate(YMRA_ATP_INSTANCE &in, uint8_t indication, void *data);
// Bytes waiting on the instance's port, by its input mode.
void port_input(YMRA_ATP_INSTANCE &in);

// ---- command mode (at_engine_line.cpp) -----------------------------------
// The line is over: back to command mode, held URCs and typed-ahead input
// served.
void end_line(YMRA_ATP_INSTANCE &in);
void next_command(YMRA_ATP_INSTANCE &in);
bool busy(const YMRA_ATP_INSTANCE &in);
int32_t read_input(YMRA_ATP_INSTANCE &in, uint8_t *buf, uint32_t max);
void command_input(YMRA_ATP_INSTANCE &in);

// ---- data modes and calls (at_engine_online.cpp) -------------------------
void data_input(YMRA_ATP_INSTANCE &in);
void enter_call_online(YMRA_ATP_INSTANCE &in);
// The modem's "> " for the running forwarded command (at_forward.cpp) and
// the host's text that answers it, up to Ctrl-Z or ESC (at_engine_line.cpp).
void on_forward_prompt(YMRA_ATP_INSTANCE &in);
void prompt_input(YMRA_ATP_INSTANCE &in);
void on_online_tx(YMRA_ATP_INSTANCE &in);
void on_carrier(YMRA_ATP_INSTANCE &in);
void on_dtr(YMRA_ATP_INSTANCE &in);
void on_port_event(YMRA_ATP_INSTANCE &in);
void enter_mode(YMRA_ATP_INSTANCE &in);
void leave_data_mode(YMRA_ATP_INSTANCE &in, uint32_t old_mode);
// DCD of the instance's port for a carrier that is (not) there, by &C:
// with &C0 it stays on.
void apply_dcd(YMRA_ATP_INSTANCE &in, bool carrier);
// The host's DTR of a port code (the port layer's report, from the
// control-line, USB or multiplexer task): a drop goes to the instances on
// that port.
void host_dtr(uint32_t code, uint32_t level);

// ---- the seam towards the modem (at_forward.cpp) -------------------------
// Forgets the engine settings a forwarded command would change once the
// modem accepts it (engine lock held, or parser task).
void clear_forwarded(YMRA_ATP_INSTANCE &in);
void forward(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len);
bool note_forwarded_basic(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len);
uint32_t ipr_rate_of(const ymra_atp_request_t &req);
void on_forward_cmd(YMRA_ATP_INSTANCE &in);
void on_forward_final(YMRA_ATP_INSTANCE &in);
// The modem's profile hook (any task).
int engine_profile_hook(int kind, int, int, int);

}  // namespace atp
