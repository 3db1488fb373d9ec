// The AT engine's side of a channel: writes into the transmit ring, reads
// out of the receive ring, line signals, control requests and the escape
// detector's set-up. These run in the AT engine's tasks and never block but
// for the transmit mutex.
#include <cstring>

#include "cmux_internal.h"
#include "msg.h"

using namespace cmux;

namespace {

bool bad(int dlci) { return dlci < 0 || dlci > CMUX_MAX_DLCI; }

void escape_timer_cb(uintptr_t arg) { CMUX_EscapeTimeout(0, static_cast<int>(arg)); }

// Keeps a timer that already exists, so both the set-up and the switch to online data can call
// this. A new one is created stopped; CMUX_SetOnlineData starts it with the guard time then in
// force.
bool make_guard_timer(int dlci) {
  EscapeDetector &e = g_dlc[dlci].esc;
  if (e.timer) return true;
  zelt_timer_attr_t a;
  zelt_timer_attr_init(&a);
  zelt_timer_attr_set_duration(&a, hw::ms_to_ticks(e.guard_ms));
  zelt_timer_attr_set_callback(&a, escape_timer_cb, static_cast<uintptr_t>(dlci));
  zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
  zelt_timer_attr_set_name(&a, CMUX_GuardTimerName(dlci));
  if (zelt_timer_create(&e.timer, &a) != ZELT_EOK) {
    e.timer = nullptr;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Copies as much as fits and returns that count, so a caller must offer the rest again; a short
// write sets tx_space_wanted. On an inactive channel the data is dropped but reported as taken in
// full.
int CMUX_Write(int dlci, const void *data, int len, int drained_wanted) {
  if (bad(dlci) || !data) return -1;
  if (len <= 0) return 0;
  ensure_init();
  Dlc &d = g_dlc[dlci];
  {
    Lock l(g_task.tx_mutex);
    if (!d.active) {
      post(kMsgWrite);  // still one scheduler pass: it runs the countdown
      return len;
    }
    // One byte stays unused: in a completely full ring the write index would meet the read index,
    // which reads as empty.
    const uint32_t free = CMUX_TX_RING_BYTES - 1 - tx_count(d);
    uint32_t n = static_cast<uint32_t>(len);
    if (n > free) {
      n = free;
      d.tx_space_wanted = 1;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    const uint32_t w = d.tx_write & kTxRingMask;
    // The copy splits at the ring's end: with w 10 bytes before it and n 25, first is 10 and the
    // other 15 go to the start.
    const uint32_t first = n < CMUX_TX_RING_BYTES - w ? n : CMUX_TX_RING_BYTES - w;
    std::memcpy(d.tx_ring + w, p, first);
    if (n > first) std::memcpy(d.tx_ring, p + first, n - first);
    d.tx_write = (d.tx_write + n) & kTxRingMask;
    if (tx_count(d) > kTxNotifyWaiting || d.always_notify) d.tx_space_wanted = 1;
    if (drained_wanted) d.drained_wanted = 1;
    len = static_cast<int>(n);
  }
  post(kMsgWrite);
  return len;
}

// An inactive channel reports the whole ring, one byte more than an empty active one can take, in
// line with CMUX_Write accepting everything there.
int CMUX_TxFree(int dlci) {
  if (bad(dlci)) return -1;
  const Dlc &d = g_dlc[dlci];
  if (!d.active) return CMUX_TX_RING_BYTES;
  return static_cast<int>(CMUX_TX_RING_BYTES - 1 - tx_count(d));
}

int CMUX_SetDataCallback(int dlci, cmux_event_cb_type fn) {
  if (bad(dlci)) return 0;
  g_dlc[dlci].event_cb = fn;
  return 0;
}

int CMUX_SetOpenCallback(int dlci, cmux_open_cb_type fn) {
  if (bad(dlci)) return 0;
  g_dlc[dlci].open_cb = fn;
  return 0;
}

int CMUX_TxKick(void) { return post(kMsgTxProgress) ? 0 : -1; }

// Reader side of the receive ring. It takes no lock: it moves rx_read alone, and the task moves
// rx_write alone. A negative max counts as 0: nothing is copied, yet the steps after the copy
// still run.
int CMUX_QueueOut(int dlci, void *buf, int max) {
  if (bad(dlci) || !buf) return -1;
  ensure_init();
  Dlc &d = g_dlc[dlci];
  uint32_t n = rx_count(d);
  if (max < 0) max = 0;
  if (n > static_cast<uint32_t>(max)) n = static_cast<uint32_t>(max);
  const uint32_t size = d.rx_mask + 1u;
  const uint32_t r = d.rx_read & d.rx_mask;
  const uint32_t first = n < size - r ? n : size - r;
  auto *out = static_cast<uint8_t *>(buf);
  std::memcpy(out, d.rx_buf + r, first);
  if (n > first) std::memcpy(out + first, d.rx_buf, n - first);
  // Moved only after both copies, since from here on the writer may reuse those bytes.
  d.rx_read = static_cast<uint16_t>((d.rx_read + n) & d.rx_mask);
  d.armed = 1;
  // Flow resumes at the low mark rather than at the first free byte. The test on RTR lets one
  // crossing post one message; further reads find the bit already set.
  if (rx_count(d) <= d.rx_low && !(d.local_v24 & CMUX_V24_RTR)) {
    d.local_v24 = static_cast<uint8_t>(d.local_v24 | CMUX_V24_RTR);
    post(kMsgModemStatus);
  }
  return static_cast<int>(n);
}

// More than a query: an empty ring arms the data event, and a filled one raises it once if RTR is
// up. Until CMUX_QueueOut or an empty count arms it again, further calls only return the count.
int CMUX_RxQueueCount(int dlci) {
  if (bad(dlci)) return -1;
  ensure_init();
  Dlc &d = g_dlc[dlci];
  const uint32_t n = rx_count(d);
  if (n == 0) {
    d.armed = 1;
  } else if ((d.local_v24 & CMUX_V24_RTR) && d.armed) {
    d.armed = 0;
    raise(d, CMUX_EV_RX_DATA, static_cast<int>(n));
  }
  return static_cast<int>(n);
}

int CMUX_TxQueueCount(int dlci) {
  if (bad(dlci)) return -1;
  const Dlc &d = g_dlc[dlci];
  return d.active ? static_cast<int>(tx_count(d)) : 0;
}

int CMUX_GetLines(int dlci, int *dtr, int *rts) {
  if (bad(dlci) || (!dtr && !rts)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR,
                "%s@%d: invalid argument: iDLCI [%d] pLineDTR [%p], pLineRTS [%p]", "CMUX_GetLines",
                __LINE__, dlci, (void *)dtr, (void *)rts);
    return -1;
  }
  const uint8_t peer = g_dlc[dlci].peer_v24;
  if (dtr) *dtr = (peer & CMUX_V24_RTC) ? 1 : 0;
  if (rts) *rts = (peer & CMUX_V24_RTR) ? 1 : 0;
  return 0;
}

// Each line argument is 1 to raise or 0 to drop; another value, 2 by the callers here, leaves the
// line alone. DCD and RING are also merged into the physical port, which all channels share.
int CMUX_SetLines(int dlci, int cts, int dsr, int dcd, int ring) {
  if (bad(dlci)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid argument: iDLCI [%d] out of range",
                "CMUX_SetLines", __LINE__, dlci);
    return -1;
  }
  ensure_init();
  Dlc &d = g_dlc[dlci];
  auto apply = [&d](int v, uint8_t bit) {
    if (v == 1) d.local_v24 = static_cast<uint8_t>(d.local_v24 | bit);
    if (v == 0) d.local_v24 = static_cast<uint8_t>(d.local_v24 & ~bit);
  };
  apply(cts, CMUX_V24_RTR);
  apply(dsr, CMUX_V24_RTC);
  apply(dcd, CMUX_V24_DV);
  apply(ring, CMUX_V24_IC);
  // The lower port's DCD and RING stay raised while any channel holds them.
  auto port_line = [dlci](int v, uint8_t &mask) -> int {
    const uint8_t bit = static_cast<uint8_t>(1u << dlci);
    if (v == 1) {
      mask = static_cast<uint8_t>(mask | bit);
      return 1;
    }
    if (v == 0) {
      // With DLCIs 1 and 2 holding the line the mask is 0x06; DLCI 1 letting go leaves 0x04 and
      // the result 1, and only when DLCI 2 lets go too is it 0.
      mask = static_cast<uint8_t>(mask & ~bit);
      return mask ? 1 : 0;
    }
    return 2;
  };
  int rc = 0;
  const int dcd_line = port_line(dcd, g.dcd_mask);
  const int ring_line = port_line(ring, g.ring_mask);
  if ((dcd_line != 2 || ring_line != 2) && g_ops.line_control) {
    if (g_ops.line_control(g.lower_port, 2, 2, dcd_line, ring_line) < 0) rc = -1;
  }
  post(kMsgModemStatus);
  return rc;
}

int CMux_Ioctl(int dlci, int request, int argc, uintptr_t *args) {
  if (bad(dlci)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid argument: iDLCI [%d]", "CMux_Ioctl",
                __LINE__, dlci);
    return -1;
  }
  if (request >= CMUX_IOCTL_GET_RTS && request <= CMUX_IOCTL_SET_RI) {
    if (argc != 1 || !args) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid argument: argc [%d]", "CMux_Ioctl",
                  __LINE__, argc);
      return -1;
    }
    const uintptr_t a = args[0];
    // For the set requests args[0] is the value itself, cut to its low octet (0x101 acts as 1);
    // for the get requests it is the address of an int to fill.
    const int v = static_cast<int>(a & 0xFF);
    switch (request) {
      case CMUX_IOCTL_GET_RTS:
      case CMUX_IOCTL_GET_DTR:
        if (!a) {
          MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid argument: param is NULL",
                      "CMux_Ioctl", __LINE__);
          return -1;
        }
        return request == CMUX_IOCTL_GET_RTS
                   ? CMUX_GetLines(dlci, nullptr, reinterpret_cast<int *>(a))
                   : CMUX_GetLines(dlci, reinterpret_cast<int *>(a), nullptr);
      case CMUX_IOCTL_SET_CTS: return CMUX_SetLines(dlci, v, 2, 2, 2);
      case CMUX_IOCTL_SET_DSR: return CMUX_SetLines(dlci, 2, v, 2, 2);
      case CMUX_IOCTL_SET_DCD: return CMUX_SetLines(dlci, 2, 2, v, 2);
      default: return CMUX_SetLines(dlci, 2, 2, 2, v);
    }
  }
  if (g.lower_port_ctrl < 1 || g.lower_port_ctrl > 4 || !g_ops.port_ioctl) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid CMuxLowerPort: [%d]", "CMux_Ioctl",
                __LINE__, (int)g.lower_port_ctrl);
    return -1;
  }
  return g_ops.port_ioctl(g.lower_port_ctrl, request, argc, args);
}

// The timer comes first when enabling, so a failed creation leaves enabled as it was.
int CMUX_EscapeSetup(int dlci, int enable) {
  if (bad(dlci)) return -1;
  ensure_init();
  EscapeDetector &e = g_dlc[dlci].esc;
  if (enable) {
    if (!make_guard_timer(dlci)) return -1;
    e.enabled = 1;
  } else {
    if (e.timer) {
      zelt_timer_delete(e.timer);
      e.timer = nullptr;
    }
    e.enabled = 0;
  }
  return 0;
}

// An esc_char outside 0..254 or a guard of 0 or less keeps the old setting. A guard of 50 gives 50
// * 20 = 1000 ms. Mode 0 turns the detector on, any other mode off. The timer is not touched;
// CMUX_SetOnlineData applies the new time.
int CMUX_EscapeConfig(int dlci, int esc_char, int guard_20ms, int mode) {
  if (bad(dlci)) return -1;
  ensure_init();
  Lock l(g_task.rx_mutex);
  EscapeDetector &e = g_dlc[dlci].esc;
  if (esc_char >= 0 && esc_char < 255) e.esc_char = static_cast<uint8_t>(esc_char);
  if (guard_20ms > 0) e.guard_ms = static_cast<uint32_t>(guard_20ms) * kGuardUnitMs;
  e.enabled = mode == 0 ? 1 : 0;
  return 0;
}

int CMUX_SetOnlineData(int dlci, int on) {
  if (bad(dlci)) return -1;
  ensure_init();
  EscapeDetector &e = g_dlc[dlci].esc;
  if (on && e.enabled && !make_guard_timer(dlci)) return -1;
  {
    Lock l(g_task.rx_mutex);
    e.online = on ? 1 : 0;
    e.state = 0;
    e.sub = 0;
    e.pending = 0;
  }
  // The escape needs a guard time of silence first: it starts now.
  if (on && e.timer) zelt_timer_restart(e.timer, hw::ms_to_ticks(e.guard_ms));
  // Without this a guard time still running would expire on a channel that has left online data.
  if (!on && e.timer) zelt_timer_stop(e.timer);
  return 0;
}

// Mode 0 and flow 9 mean keep the present value; always_notify has no such value and is
// overwritten on each call.
int CMUX_SetChannelParams(int dlci, int mode, int flow, int always_notify) {
  if (bad(dlci)) return -1;
  Dlc &d = g_dlc[dlci];
  if (mode != 0) d.mode = static_cast<uint8_t>(mode);
  if (flow != 9) d.flow = static_cast<uint8_t>(flow);
  d.always_notify = always_notify ? 1 : 0;
  return 0;
}

int CMUX_GetDlcInfo(int dlci, cmux_dlc_info *out) {
  if (bad(dlci) || !out) return -1;
  const Dlc &d = g_dlc[dlci];
  out->active = d.active;
  out->local_v24 = d.local_v24;
  out->peer_v24 = d.peer_v24;
  out->last_sent_v24 = d.last_sent_v24;
  out->msc_pending = d.msc_pending;
  out->flow = d.flow;
  // rx_mask is 0 until the ring is bound, and this call does not bind it, so an unbound channel
  // reports 0.
  out->rx_count = static_cast<uint16_t>(d.rx_mask ? rx_count(d) : 0);
  out->tx_count = static_cast<uint16_t>(tx_count(d));
  return 0;
}

}  // extern "C"
