// UART serial driver: the ioctl commands.
//
// The dispatcher checks the argument, resolves the port, notes activity
// (except for 44, 45 and 61) and, for commands that touch the hardware,
// holds the port lock and makes sure the hardware is in full power: a port
// powered down for a line break is woken for the command and put back
// afterwards; a port powered down for any other reason skips the command.
#include "err.h"
#include "msg.h"
#include "siors232_internal.h"
#include "uart_log.h"

namespace siors232 {
// Looked up by UART index; set_rate_deferred hands the result to siors232_tx_flush as the callback
// for the rate change.
sio_vv_func_ptr_type rate_apply_fn(uint32_t index);
}

using namespace siors232;

namespace {

// Commands refused up front when the argument pointer is null, so their cases in run can
// dereference it unchecked. 44 and 45 are not listed, so the power-down case tests the pointer
// itself before storing a result.
constexpr uint8_t kArgRequired[] = {6,  7,  12, 13, 14, 15, 17, 18, 20, 21, 22, 23,
                                    48, 49, 59, 61, 62, 63, 64, 67, 68, 69, 70, 71,
                                    72, 73, 75, 79, 82, 83, 84, 86, 87, 88, 89};
// Commands run with the port lock held and the power state checked first. The handlers of 20 and
// 21 take the port lock again, so this relies on the lock being re-enterable by its holder.
constexpr uint8_t kHardware[] = {8,  9,  13, 14, 20, 21, 46, 47, 62, 63,
                                 64, 65, 67, 68, 69, 72, 73, 74, 75};
// Result codes the purge command writes to the caller's out_byte.
constexpr uint8_t kPurgeNotOpen = 7, kPurgeNotPowered = 8, kPurgeTxNotOpen = 5,
                  kPurgeDone = 0;

// The array length is deduced from the set. Entries are widened for the comparison rather than cmd
// being narrowed, so 262 does not match an entry of 6.
template <size_t N>
bool in(const uint8_t (&set)[N], uint32_t cmd) {
  for (uint8_t c : set)
    if (c == cmd) return true;
  return false;
}

void unsupported(uint32_t cmd) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "siors232_mdd: ioctl %u not supported", cmd);
  uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd);
}

// Applies a flow setting to each open direction. The receive lock is taken before the transmit
// lock, and both are held throughout so set_mode or a flow query cannot interleave with a
// half-applied pair.
void set_flow(siors232_port *p, uint8_t tx, uint8_t rx) {
  Lock r(&p->rx_lock);
  Lock t(&p->tx_lock);
  if (p->tx_open) {
    // Keep resolves to the stored method, or to BEST when nothing is stored: with tx_flow at 0 the
    // port ends up with BEST and CTS control on.
    if (tx == SIO_FCTL_KEEP) tx = p->tx_flow ? p->tx_flow : SIO_FCTL_BEST;
    p->tx_flow = tx;
    if (tx == SIO_FCTL_OFF)
      DalUart_SetCtsControl(p->dev, 0);
    else if (tx == SIO_FCTL_BEST || tx == SIO_CTSRFR_FCTL)
      DalUart_SetCtsControl(p->dev, 1);
    else
      uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, tx);
  } else {
    uart_log_0(UART_LOG_SRC_IOCTL, __LINE__);
  }
  if (p->rx_open) {
    if (rx == SIO_FCTL_KEEP) {
      // Unlike transmit, an unset stored value has no fallback here; it is logged and used as it
      // is.
      if (!p->rx_flow) uart_log_0(UART_LOG_SRC_IOCTL, __LINE__);
      rx = p->rx_flow;
    }
    p->rx_flow = rx;
    if (rx == SIO_FCTL_OFF)
      DalUart_SetRtsControl(p->dev, UART_RTS_DEASSERTED);
    else if (rx == SIO_CTSRFR_FCTL)
      DalUart_SetRtsControl(p->dev, UART_RTS_AUTO);
    else
      uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, rx);
    // The receive pool is chosen again after the flow change; running without one is fatal.
    p->rx_pool = siors232_rx_pool(p);
    if (!p->rx_pool) ERR_FATAL_AT("siors232_ioctl", __LINE__, p->index, p->stream_mode, 0);
  }
}

// Switches a queue pointer under the caller's lock. Passing the same queue is a no-op that keeps
// its contents; otherwise chains still in the old queue are freed, since nothing would drain them
// for this port afterwards. Either pointer may be null.
void replace_queue(dsm_watermark_type **cur, dsm_watermark_type *next) {
  if (*cur == next) return;
  if (*cur && !dsm_is_wm_empty(*cur)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: mode switch drops queued chains");
    dsm_empty_queue(*cur, DSM_FILE_BASE, __LINE__);
  }
  *cur = next;
}

// Switches the mode of an open stream without closing it. Only the owner of a receive-capable
// stream is served, and only with equal receive and transmit rates. Locks nest in the order port,
// receive, transmit.
void set_mode(siors232_port *p, sio_stream_id_type stream, const sio_open_type *o) {
  Lock g(&p->lock);
  Lock r(&p->rx_lock);
  const bool rx_type = p->stream_type == SIO_STREAM_RX_ONLY || p->stream_type == SIO_STREAM_RX_TX;
  if (!rx_type || p->stream_id != stream || o->rx_bitrate != o->tx_bitrate) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: set mode refused");
    return;
  }
  // An unchanged mode ends the call here, so new queues or callbacks in the same record are not
  // taken over.
  if (o->stream_mode == p->stream_mode) return;
  {
    Lock t(&p->tx_lock);
    if (p->tx_open && o->tx_queue != p->tx_queue) {
      replace_queue(&p->tx_queue, o->tx_queue);
      // The partly sent item came from the old queue. It is freed and the remaining length zeroed
      // so that sending does not resume in the middle of it.
      if (p->cur) DSM_FREE_PACKET(&p->cur);
      p->cur = nullptr;
      p->left = 0;
    }
  }
  if (p->rx_open) {
    p->tail_used = o->tail_char_used;
    p->tail_char = o->tail_char;
    // A mode switch drops both callbacks; the client has to register them again for the new mode.
    p->esc_cb = p->pkt_cb = nullptr;
    replace_queue(&p->rx_queue, o->rx_queue);
    p->rx_cb = o->rx_func_ptr;
    if (o->stream_mode >= SIO_MAX_MODE)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: bad mode %u", o->stream_mode);
    p->stream_mode = o->stream_mode;
    // open_param points to a variable holding the pool pointer, not to the pool itself, hence the
    // extra dereference.
    p->param_pool = o->open_param ? *static_cast<dsm_pool_mgmt_table_type *const *>(o->open_param)
                                  : nullptr;
    // Must follow the stream_mode and param_pool updates, because the selection gets nothing but
    // the port record to work from.
    p->rx_pool = siors232_rx_pool(p);
    if (!p->rx_pool) ERR_FATAL_AT("siors232_ioctl", __LINE__, p->index, o->stream_mode, 0);
  }
}

// Stores the interval even when the port is powered down, but touches the timer only while it is
// powered. Zero stops the timer.
void set_inactivity(siors232_port *p, uint32_t ms) {
  refresh_powered(p);
  Lock g(&p->lock);
  p->inactivity_ms = ms;
  if (!p->powered) return;
  if (ms == 0) {
    timer_clr(&p->inactivity_timer, TIME_UNIT_MSEC);
  } else {
    DalUart_SuspendCtsControl(p->dev);
    start_inactivity_timer(p);
  }
}

// The first failing check decides the result: a port that is both closed and unpowered reports 7,
// not 8.
uint8_t purge_tx(siors232_port *p) {
  if (!p->open) return kPurgeNotOpen;
  if (!p->powered) return kPurgeNotPowered;
  if (!p->tx_open) return kPurgeTxNotOpen;
  tx_purge(p);
  return kPurgeDone;
}

// Returns a pending flush or rate change to idle without calling the stored callback. A closing
// port is left alone so that the close can finish.
void cancel_flush(siors232_port *p) {
  Lock t(&p->tx_lock);
  switch (p->tx_state) {
    case SIORS232_TX_FLUSH_PENDING:
    case SIORS232_TX_RATE_PENDING: p->tx_state = SIORS232_TX_IDLE; break;
    case SIORS232_TX_DRAINING:
      // Draining is the state with a timer running; it is stopped so it does not expire for a
      // drain that no longer exists.
      timer_clr(&p->drain_timer, TIME_UNIT_MSEC);
      p->tx_state = SIORS232_TX_IDLE;
      break;
    case SIORS232_TX_IDLE:
    case SIORS232_TX_CLOSING: break;
    default: uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, p->tx_state);
  }
}

void set_rate_deferred(siors232_port *p, uint16_t code) {
  if (code >= SIO_IOCTL_RATE_LIMIT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: rate code %u refused", code);
    return;
  }
  Lock g(&p->lock);
  if (!p->open) return;
  // Stored before the flush is requested, so the new code is in place whenever the apply callback
  // runs.
  p->pending_bitrate = code;
  if (p->stream_type == SIO_STREAM_TX_ONLY || p->stream_type == SIO_STREAM_RX_TX)
    siors232_tx_flush(p, rate_apply_fn(p->index), false);
}

void gpio_route(siors232_port *p, uint32_t cmd, uint32_t index) {
  // The result is only logged, never returned to the caller; 1 remains if no case matches.
  uint32_t rc = 1;
  switch (cmd) {
    case SIO_IOCTL_DTR_GPIO_SET: rc = uart_dtr_gpio_set(p->dev, index); break;
    case SIO_IOCTL_DTR_GPIO_CLEAR: rc = uart_dtr_gpio_clear(p->dev, index); break;
    case SIO_IOCTL_RI_GPIO_SET: rc = uart_ri_gpio_set(p->dev, index); break;
    case SIO_IOCTL_RI_GPIO_CLEAR: rc = uart_ri_gpio_clear(p->dev, index); break;
    case SIO_IOCTL_DCD_GPIO_SET: rc = uart_dcd_gpio_set(p->dev, index); break;
    case SIO_IOCTL_DCD_GPIO_CLEAR: rc = uart_dcd_gpio_clear(p->dev, index); break;
    default: break;
  }
  uart_log_3(UART_LOG_SRC_IOCTL, __LINE__, cmd, index, rc);
}

// Executes one command. Those in kHardware arrive with the port lock held; the rest arrive without
// it, so their cases take the locks they need.
void run(siors232_port *p, sio_stream_id_type stream, uint32_t cmd, sio_ioctl_param_type *a) {
  switch (cmd) {
    case SIO_IOCTL_DCD_ON:
    case SIO_IOCTL_DCD_OFF: uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd); break;
    case SIO_IOCTL_DTR_CB_ON: set_stream_dtr_cb(p, a->callback); break;
    case SIO_IOCTL_DTR_CB_OFF: set_stream_dtr_cb(p, nullptr); break;
    case SIO_IOCTL_GET_DTR: {
      // The DTR wire (0 asserted); a port without one reads as asserted, as
      // nothing can ever drop it there.
      const int level = uart_dtr_level(p->dev);
      if (a->out_byte) *a->out_byte = level == 1 ? 0 : 1;
      break;
    }
    case SIO_IOCTL_RX_FLOW_ON:
    case SIO_IOCTL_RX_FLOW_OFF: {
      Lock r(&p->rx_lock);
      // Drives RTS directly and leaves rx_flow unchanged, so a later flow query still reports the
      // stored method.
      if (p->rx_open)
        DalUart_SetRtsControl(p->dev, cmd == SIO_IOCTL_RX_FLOW_ON ? UART_RTS_ASSERTED
                                                                   : UART_RTS_DEASSERTED);
      else
        uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd);
      break;
    }
    case SIO_IOCTL_GET_RTS: {
      // The value comes from the CTS input, reduced to 0 or 1.
      uint32_t cts = 0;
      DalUart_GetCTS(p->dev, &cts);
      if (a->out_byte) *a->out_byte = cts ? 1 : 0;
      break;
    }
    case SIO_IOCTL_SET_FLOW: set_flow(p, a->flow.tx_flow, a->flow.rx_flow); break;
    case SIO_IOCTL_GET_FLOW: {
      // Both locks are held together so the two values form a consistent pair; a closed direction
      // reads as NOT_OPEN.
      Lock r(&p->rx_lock);
      Lock t(&p->tx_lock);
      const uint8_t tx = p->tx_open ? p->tx_flow : SIO_FCTL_NOT_OPEN;
      const uint8_t rx = p->rx_open ? p->rx_flow : SIO_FCTL_NOT_OPEN;
      a->flow.tx_flow = tx;
      a->flow.rx_flow = rx;
      break;
    }
    case SIO_IOCTL_CLEAR_MODE: {
      Lock r(&p->rx_lock);
      break;
    }
    case SIO_IOCTL_SET_ESC_CB:
    case SIO_IOCTL_SET_PKT_CB: {
      Lock r(&p->rx_lock);
      if (!p->rx_open) {
        uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd);
      } else if (cmd == SIO_IOCTL_SET_ESC_CB) {
        // A mode mismatch is logged, but the callback is stored all the same.
        if (p->stream_mode != SIO_DS_RAWDATA_MODE) uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd);
        p->esc_cb = a->callback;
      } else {
        if (p->stream_mode != SIO_DS_AUTODETECT_MODE) uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd);
        p->pkt_cb = a->callback;
      }
      break;
    }
    case SIO_IOCTL_SET_RATE: set_rate_deferred(p, a->bitrate); break;
    case SIO_IOCTL_SET_RATE_NOW: set_rate_now(p, a->bitrate); break;
    case SIO_IOCTL_FLUSH_TX:
      // The port id is rebuilt from the index, which relies on consecutive UART ids: index 2
      // becomes SIO_PORT_UART_MAIN + 2.
      siors232_mdd_flush_tx(stream, (sio_port_id_type)(SIO_PORT_UART_MAIN + p->index), a->callback);
      break;
    case SIO_IOCTL_SET_MODE:
      if (a->open) set_mode(p, stream, a->open);
      break;
    case SIO_IOCTL_UART_POWER_DOWN: {
      const uint32_t rc = siors232_power_down(p, SIORS232_PD_REQUESTED);
      if (a && a->out_byte) *a->out_byte = (uint8_t)rc;
      break;
    }
    case SIO_IOCTL_UART_POWER_UP:
      // The interval is cleared first, so an explicit power-up is not undone by an inactivity
      // timeout.
      set_inactivity(p, 0);
      siors232_power_up(p);
      break;
    case SIO_IOCTL_UART_BREAK_ON: DalUart_SetBreak(p->dev); break;
    case SIO_IOCTL_UART_BREAK_OFF: DalUart_ClearBreak(p->dev); break;
    case SIO_IOCTL_UART_LINE_EVENT_CB: {
      // Copied out so that the first call, with 1, happens after the receive lock is released; the
      // callback may then call back into the receive side. A null callback clears the
      // registration.
      sio_ioctl_event_callback_type cb = nullptr;
      {
        Lock r(&p->rx_lock);
        if (p->rx_open) {
          p->line_event_cb = a->event_cb;
          cb = a->event_cb;
        } else {
          uart_log_1(UART_LOG_SRC_IOCTL, __LINE__, cmd);
        }
      }
      if (cb) cb(1);
      break;
    }
    case SIO_IOCTL_UART_GET_LINE_STATE: {
      // A port powered down for a break reports 0, the break level, without being woken or counted
      // as active.
      if (!p->powered && p->pd_reason == SIORS232_PD_BREAK) {
        *a->out_byte = 0;
        break;
      }
      siors232_note_activity(p);
      uint32_t st = 0;
      // If the status read fails, the caller's byte is left untouched.
      if (DalUart_GetStatus(p->dev, &st) == UART_SUCCESS)
        *a->out_byte = (st & UART_STATUS_RX_BREAK) ? 0 : 1;
      break;
    }
    case SIO_IOCTL_UART_SET_INACTIVITY: set_inactivity(p, a->word); break;
    case SIO_IOCTL_UART_GET_POWER: {
      uint32_t st = 0;
      DalUart_PowerGet(p->dev, &st);
      *a->out_byte = st == UART_POWER_FULL ? 1 : 0;
      Lock g(&p->lock);
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "siors232_mdd: no pin list for UART %u",
                  p->index);
      uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, p->index);
      break;
    }
    case SIO_IOCTL_SET_LOOPBACK: DalUart_LoopbackSet(p->dev, a->byte ? 1 : 0); break;
    // Accepted without effect, which keeps them out of the unsupported log. Those listed in
    // kHardware still pass the power check, and may wake the port, before getting here.
    case 63: case 64: case 65: case 68: case 69: case 70: case 71: case 72: case 73: case 74: break;
    case SIO_IOCTL_UART_CANCEL_FLUSH: cancel_flush(p); break;
    case SIO_IOCTL_UART_PURGE_TX: {
      const uint8_t rc = purge_tx(p);
      *a->out_byte = rc;
      break;
    }
    // The dispatcher already turned away closed ports; the 0 covers a close that happens in
    // between.
    case SIO_IOCTL_UART_GET_RATE: *a->bitrate_out = p->open ? p->bitrate : 0; break;
    case SIO_IOCTL_UART_CTS_EVENT_CB:
      DalUart_SetCtsEvtCb(p->dev, reinterpret_cast<void (*)(uint32_t)>(a->event_cb));
      break;
    case SIO_IOCTL_DTR_GPIO_SET:
    case SIO_IOCTL_DTR_GPIO_CLEAR:
    case SIO_IOCTL_RI_GPIO_SET:
    case SIO_IOCTL_RI_GPIO_CLEAR:
    case SIO_IOCTL_DCD_GPIO_SET:
    case SIO_IOCTL_DCD_GPIO_CLEAR: gpio_route(p, cmd, a->word); break;
    default: unsupported(cmd); break;
  }
}

}  // namespace

namespace siors232 {

// Changes the rate at once. A code equal to the current one returns without touching the hardware.
void set_rate_now(siors232_port *p, uint16_t code) {
  Lock g(&p->lock);
  if (!p->open || code >= SIO_IOCTL_RATE_LIMIT) return;
  if (code == p->bitrate) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "siors232_mdd: rate code %u already set", code);
    return;
  }
  // Held across the hardware call so no transmission can start while the rate changes. A port with
  // transmit closed skips the idle check.
  Lock t(&p->tx_lock);
  if (p->tx_open && p->tx_state != SIORS232_TX_IDLE) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: rate change while transmitting");
    return;
  }
  // The record follows the hardware: after a failure, bitrate still names the old rate.
  if (DalUart_SetRate(p->dev, rate_of(code)) == UART_SUCCESS)
    p->bitrate = code;
  else
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: rate code %u refused", code);
}

}  // namespace siors232

extern "C" void siors232_mdd_ioctl(sio_stream_id_type stream, sio_port_id_type port,
                                   sio_ioctl_cmd_type cmd, sio_ioctl_param_type *a) {
  if (!a && in(kArgRequired, cmd)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: ioctl %u without argument", cmd);
    return;
  }
  siors232_port *p = port_of(port);
  if (!p) return;
  if (!p->open) {
    uart_log_2(UART_LOG_SRC_IOCTL, __LINE__, port, cmd);
    return;
  }
  // Asking for or changing the power state must not itself look like use of the port.
  const bool idle_cmd = cmd == SIO_IOCTL_UART_POWER_DOWN || cmd == SIO_IOCTL_UART_POWER_UP ||
                        cmd == SIO_IOCTL_UART_GET_POWER;
  if (!idle_cmd) siors232_note_activity(p);
  if (!in(kHardware, cmd)) {
    run(p, stream, cmd, a);
    return;
  }
  // Done before taking the port lock, as in set_inactivity; powered is then tested under the lock.
  refresh_powered(p);
  Lock g(&p->lock);
  bool woke_for_break = false;
  if (!p->powered) {
    if (p->pd_reason != SIORS232_PD_BREAK) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: ioctl %u skipped, powered down",
                  cmd);
      uart_log_2(UART_LOG_SRC_IOCTL, __LINE__, cmd, p->pd_reason);
      return;
    }
    siors232_power_up(p);
    // Takes the resulting flag rather than assuming success, so only a port that really woke is
    // powered down again below.
    woke_for_break = p->powered;
  }
  run(p, stream, cmd, a);
  // Still under the port lock, and with the break reason restored, so the next hardware command
  // can wake the port the same way.
  if (woke_for_break) siors232_power_down(p, SIORS232_PD_BREAK);
}
