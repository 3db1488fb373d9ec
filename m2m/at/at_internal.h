// Private records of the AT engine, shared by its files.
//
// Lock order: the engine lock (g_engine.lock, a kernel-layer mutex) guards
// the instances' command state, output buffers, URC lists and the command
// registry. It is never held across a call into a handler, a delegation,
// the forwarding hook or a port write that may block. The port layer's
// rings are guarded by masking interrupts, below the engine lock.
#pragma once

#include <array>
#include <cstdint>

#include "rtos/rtos.h"
#include "ymra_atp.h"
#include "zelt.h"

namespace atp {

// Message types of "ATPQueue": one 32-bit word {type, 0, u16 instance}.
enum MsgType : uint8_t {
  kMsgPortRx = 1,       // bytes waiting on the instance's port
  kMsgRelease = 2,      // a command handler ended its command
  kMsgOutput = 3,       // information text waiting in the output buffer
  kMsgDataOut = 4,      // a data-out request waits for the delegation
  kMsgUrc = 5,          // an unsolicited code was queued
  kMsgMode = 6,         // the input mode changed
  kMsgForwardFinal = 7, // the modem ended a forwarded command
  kMsgPortEvent = 8,    // port event (escape guard timer)
  kMsgSent = 9,         // the port sent everything queued (online mode)
  kMsgOnlineTx = 10,    // modem bytes of a call wait for the host
  kMsgCarrier = 11,     // the modem's carrier of a call changed
  kMsgDtr = 12,         // the host's DTR changed
  kMsgForwardCmd = 13,  // a handler passes its command on to the modem
  kMsgInternal = 14,    // an internal AT interface sent a line
  kMsgMissed = 15,      // messages "ATPQueue" could not take wait as missed bits
  kMsgForwardPrompt = 16, // the modem prompts "> " for a forwarded command's text
};

constexpr uint32_t make_msg(uint8_t type, uint16_t inst) {
  return static_cast<uint32_t>(type) | (static_cast<uint32_t>(inst) << 16);
}

enum class CmdState : uint8_t {
  Idle,       // no command line being run
  Local,      // a registered command runs on its AT task
  Forwarded,  // a command waits for the modem's final result
};

struct Registration;

struct Urc {
  char *text;  // zelt_malloc copy
};

using Ati = ::ymra_ati;

struct DataOut {
  void *data;
  uint32_t len;
};

constexpr uint32_t kDataOutMax = 8;

}  // namespace atp

struct YMRA_ATP_INSTANCE {
  uint8_t id;
  uint8_t at_port;       // 1..6, the instance's AT port
  uint8_t port_state;    // escape detector state (at_esc_detector.state)
  uint8_t reason;        // sub-state of the last guard timeout
  uint8_t flow;          // flow-control setting
  uint8_t input_mode;    // YMRA_ATP_MODE_*
  // Settings (V.250 registers).
  uint8_t echo, verbose, quiet, cmee;
  uint8_t s3, s4, s5, s2, s12;
  uint8_t amp_d;         // &D: what a DTR drop does
  uint8_t amp_c;         // &C: 0 DCD always on, 1 DCD follows the call
  // A forwarded basic command that also changes the engine's settings when
  // the modem accepts it: Z and &F reset them, &D<n> and &C<n> take n.
  bool fwd_reset;
  uint8_t fwd_amp_d;     // 0xFF none
  uint8_t fwd_amp_c;     // 0xFF none
  // +IPR=<rate> waiting for the modem's OK, and the rate it accepted, which
  // the port takes once the line's final result has left at the old rate.
  uint32_t fwd_ipr;
  uint32_t line_ipr;
  // &K<n> waiting for the modem's OK: 0 none, 1 no flow control (&K0, and
  // &K4, software flow, which the UART does not do), 2 RTS/CTS (&K3).
  uint8_t fwd_flow;
  // The reset waiting is &F (factory), not Z (stored profile); &W waits.
  bool fwd_factory, fwd_store;
  // The modem asked this processor, its host, to restore (1, &F) or reset
  // to the stored profile (2, Z) while the Z or &F was forwarded: done
  // when the modem's OK ends the command (the profile hook's only effect).
  uint8_t host_reset;
  // The port's rate and transmit flow control as AT&W stored them; before
  // any &W, the port's factory setting (what it opens with) stands.
  bool have_stored;
  uint32_t stored_rate;
  bool stored_flow;
  // A data call of the modem: up since its CONNECT, and whether the
  // instance is in online data for it (else online command state).
  bool call_up;
  volatile bool call_online;  // also read by the modem side's task
  volatile uint8_t carrier_lost;
  // Modem bytes of the call waiting for the host.
  at_rx_queue down_q;
  uint8_t down_buf[AT_PORT_RX_RING_BYTES];
  volatile uint8_t down_posted;
  // Online data read from data_q that the session could not take yet: it
  // goes first when the session makes room (at_forward_online_resume).
  uint8_t up_buf[256];
  uint32_t up_len, up_pos;
  // DTR drops not yet acted on.
  volatile uint8_t dtr_drops;
  // A handler's request to pass its command on to the modem.
  bool fwd_cmd_pending;
  char fwd_cmd[AT_LINE_MAX + 8];
  // The internal AT interface attached to the instance (it then has no
  // port): its line input and answer output replace the port's.
  atp::Ati *ati;
  // Line assembly.
  char line[AT_LINE_MAX + 8];
  uint32_t line_len;
  bool line_overflow;
  // The port's device changes (a channel closed, the port given back at a
  // close-down) count up port_gen; a half-typed line of an earlier device
  // (line_gen) is not the start of the next command.
  volatile uint32_t port_gen;
  uint32_t line_gen;
  // The line being run: a copy cut into commands, and where the next one
  // starts.
  char run[AT_LINE_MAX + 8];
  uint32_t run_pos;
  uint32_t run_len;
  atp::CmdState cmd;
  const atp::Registration *running;
  ymra_atp_handle_t running_handle;
  // Parsed request of the running command and its storage.
  ymra_atp_request_t req;
  bool have_req;
  char req_name[64];
  char req_store[AT_LINE_MAX + 8];
  char *req_params[AT_PARAM_MAX];
  // Release waiting for the parser task.
  bool release_pending;
  int32_t rel_kind, rel_code;
  char rel_text[AT_RELEASE_TEXT_MAX + 1];
  // Information text waiting to go out, already framed.
  char out[AT_OUTPUT_MAX];
  uint32_t out_len;
  // Final result of a forwarded command.
  char fwd_final[96];
  bool fwd_final_pending;
  // The modem prompted "> " for the forwarded command's text (+CMGS,
  // +CMGW): the host's bytes up to Ctrl-Z or ESC go to the modem as typed.
  volatile bool fwd_prompt_pending;
  bool fwd_prompt;
  // Unsolicited codes held back.
  std::array<atp::Urc, AT_URC_MAX> urc;
  uint32_t urc_head, urc_count;
  // Data-out requests for the delegation.
  std::array<atp::DataOut, atp::kDataOutMax> dout;
  uint32_t dout_head, dout_count;
  // Online-data mode: receive ring for the command's data, escape detector
  // and its guard timer.
  at_esc_detector esc;
  bool esc_by_port;  // the port's driver detects the escape (atport_set_online)
  rtos_timer guard_timer;
  bool guard_timer_made;
  at_rx_queue data_q;
  uint8_t data_buf[AT_PORT_RX_RING_BYTES];
  bool escape_seen;
  // Mode whose text ("> ", "CONNECT") the parser still has to show.
  uint8_t banner;
  // Coalesced notifications: set when the message is in "ATPQueue".
  volatile uint8_t rx_posted, out_posted, urc_posted;
  // Messages a full "ATPQueue" refused, one bit per MsgType: the parser
  // serves them after the message it is handling (interrupts masked).
  volatile uint32_t missed;
  // Bytes read from the port after a terminator while a command started:
  // they are the next line's and are taken before the port again.
  uint8_t carry[AT_PORT_RX_RING_BYTES];
  uint32_t carry_len, carry_pos;
};

namespace atp {

struct Engine {
  zelt_mutex_t lock;
  bool made;
  rtos_queue queue;
  uint32_t queue_storage[64];
  zelt_thread_t thread;
  volatile bool missed_any;  // some instance has missed bits
  std::array<YMRA_ATP_INSTANCE, AT_INSTANCE_COUNT> inst;
  ymra_atp_handle_t system_handle;
};
extern Engine g_engine;

// Starts the parser task once; true when it runs.
bool engine_start();
// Posts a message to "ATPQueue" without waiting. A full queue does not
// lose it: it is kept as the instance's missed bit, which the parser serves
// after its next message, so every message the engine posts is one whose
// handler reads the instance's state and may run more than once. False
// only before the engine runs.
bool post(uint8_t type, uint16_t inst);
// Receive data waits on an instance's port: one coalesced notification per
// instance, however many arrivals, so a flood of small receive chunks cannot
// fill "ATPQueue" and crowd out the other instances' messages.
void post_port_rx(uint16_t inst);
YMRA_ATP_INSTANCE *instance(uint32_t id);
// Escape (2) and transmit-progress (3) events of a multiplexer channel.
void note_channel_event(uint32_t instance, uint32_t event);
// The device of an AT port changed (opened, closed, given back).
void note_port_changed(uint32_t port);
// Resets an instance's settings to the V.250 defaults.
void reset_settings(YMRA_ATP_INSTANCE &in);

// Output of an instance (parser task only).
void write_raw(YMRA_ATP_INSTANCE &in, const char *data, uint32_t len);
void write_info(YMRA_ATP_INSTANCE &in, const char *text);
// Writes the final result of a command: kind as ymra_atp_release.
void write_final(YMRA_ATP_INSTANCE &in, int32_t kind, int32_t code, const char *text);
// Writes a final result text the modem gave.
void write_forwarded_final(YMRA_ATP_INSTANCE &in, const char *text);
// Frames text as information text into buf; the length written.
uint32_t frame_info(const YMRA_ATP_INSTANCE &in, const char *text, char *buf, uint32_t size);

// Command registry and AT tasks (at_task.cpp).
struct Registration {
  char name[48];
  uint32_t flags;
  ymra_atp_handler_t handler;
  ymra_atp_delegation_t delegation;
  atptask *task;
  ymra_atp_handle_t handle;
};
const Registration *find_registration(const char *name, uint32_t len);
// Runs a handler or delegation on the registration's AT task; false when
// its queue refused the request.
bool task_post_handler(const Registration *r, ymra_atp_handle_t h, uint8_t inst);
bool task_post_delegation(const Registration *r, ymra_atp_handle_t h, uint8_t inst,
                          uint8_t indication, void *data);

// Commands the engine serves (at_basic_cmds.cpp). Results: kind/code as
// ymra_atp_release; returns true when the command was one of them.
struct LocalResult {
  int32_t kind;
  int32_t code;
};
bool run_basic(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len, LocalResult *res);
bool run_extended_local(YMRA_ATP_INSTANCE &in, const char *name, uint32_t name_len,
                        const ymra_atp_request_t &req, LocalResult *res);

// Internal AT interfaces (at_ati.cpp), parser task: reads an attached
// interface's input like a port; hands answer bytes to it.
int32_t ati_read(YMRA_ATP_INSTANCE &in, uint8_t *buf, uint32_t max);
void ati_output(YMRA_ATP_INSTANCE &in, const char *data, uint32_t len);
// The instance started (busy) or ended (idle) a command line.
void ati_state(YMRA_ATP_INSTANCE &in, bool busy);

// Port layer hooks used by the parser (at_port.cpp): gives the port
// switch its operations and handlers and binds the multiplexer.
void port_layer_init();
// Records the device an AT port gets from the port configuration.
void set_home_code(uint32_t port, uint32_t code);
// Registers the multiplexer's channel operations with the port layer and
// gives the multiplexer its lower-port operations (at_cmux.cpp).
void cmux_bind_engine();

}  // namespace atp
