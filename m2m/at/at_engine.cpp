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
//
// The other parts of the engine: at_engine_line.cpp (command mode: a line
// cut into commands and run), at_engine_online.cpp (the data modes,
// escape, DTR and the modem's calls), at_forward.cpp (the seam towards the
// modem's AT parser) and at_engine_api.cpp (the module API of ymra_atp.h);
// at_engine_internal.h holds what they share.
#include <cstring>

#include "at_engine_internal.h"
#include "at_service_v01.h"
#include "bxp_client.h"
#include "at_services.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rdevmap.h"
#include "zelt_boot.h"

namespace atp {

Engine g_engine;

volatile uint32_t g_state;  // 0 not started, 1 running

// The engine runs once per boot: its parser task, queue, locks and the
// instances' state are that boot's, so a new boot starts it afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  zelt_boot_restore(g_engine);
  g_state = 0;
});

namespace {

constexpr uint32_t kQueueMessages = 64;

constexpr uint32_t kParserStackBytes = 16384;

constexpr uint32_t kParserDefaultPriority = 180;

constexpr uint8_t kDefaultS3 = 13, kDefaultS4 = 10, kDefaultS5 = 8, kDefaultS2 = '+';

constexpr uint8_t kDefaultS12 = 50;

constexpr uint8_t kAmpDDefault = 2;
constexpr uint8_t kAmpCDefault = 1;

bool is_data_mode(uint32_t mode) {
  return mode == YMRA_ATP_MODE_PROMPT || mode == YMRA_ATP_MODE_ONLINE || mode == YMRA_ATP_MODE_DATA;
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
      if ((in.input_mode == YMRA_ATP_MODE_ONLINE || in.input_mode == YMRA_ATP_MODE_DATA) && !in.call_online)
        delegate(in, YMRA_ATP_IND_SENT, nullptr);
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
    case kMsgForwardPrompt:
      on_forward_prompt(in);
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

}  // namespace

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

bool serial_port(const YMRA_ATP_INSTANCE &in) {
  const uint32_t t = AT_PORT_TABLE[in.at_port].port_type;
  return t >= AT_PORT_CODE_UART1 && t <= AT_PORT_CODE_USB2;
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

void port_input(YMRA_ATP_INSTANCE &in) {
  in.rx_posted = 0;
  if (in.banner) return;  // the mode's text goes first
  if (in.fwd_prompt) {
    prompt_input(in);
  } else if (in.input_mode == YMRA_ATP_MODE_COMMAND) {
    command_input(in);
  } else if (is_data_mode(in.input_mode)) {
    data_input(in);
  }
  // Pending modes (6 and the reserved ones) leave the bytes on the port.
}

YMRA_ATP_INSTANCE *checked(uint8_t id) { return id < AT_INSTANCE_COUNT && g_state ? &g_engine.inst[id] : nullptr; }

EngineSettings engine_defaults() { return {1, 1, 0, 0, kDefaultS3, kDefaultS4, kDefaultS5, kAmpDDefault}; }

void reset_settings(YMRA_ATP_INSTANCE &in) {
  const EngineSettings d = engine_defaults();
  in.echo = d.echo;
  in.verbose = d.verbose;
  in.quiet = d.quiet;
  in.cmee = d.cmee;
  in.s3 = d.s3;
  in.s4 = d.s4;
  in.s5 = d.s5;
  in.s2 = kDefaultS2;
  in.s12 = kDefaultS12;
  in.amp_d = d.amp_d;
  in.amp_c = kAmpCDefault;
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
  } else if (event == VSD_IT_SENT &&
             (in.input_mode == YMRA_ATP_MODE_ONLINE || in.input_mode == YMRA_ATP_MODE_DATA)) {
    // Only an online-data or data-mode command hears of transmit progress.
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
    in.fwd_amp_d = in.fwd_amp_c = kNoValue;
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
