// The multiplexer task "CMUX_Main": receiver, frame processing, control
// channel, transmit scheduler, close-down and the start.
//
// Frames are received, processed and sent by this task alone; the lower
// port's event callback only posts messages (and raises event 3). The task
// is created once and afterwards only suspended (close-down) and resumed
// (start).
#include <cstring>

#include "cmux_internal.h"
#include "msg.h"
#include "vsd.h"
#include "zelt_boot.h"

namespace cmux {

// These objects are shared by the task, the lower port's event callback and the C entry points. In
// this file tx_mutex is held over a transmit pass and over close-down, rx_mutex over receive-ring
// writes and escape-detector changes. CMUX_Start and CMUX_LowerPortEvent take neither lock.
State g;
Task g_task;
Dlc g_dlc[CMUX_DLC_COUNT];
cmux_lower_port_ops g_ops{};

namespace {

// Each size must be a power of two, because ensure_init turns it into an index mask.
uint8_t g_rx0[16];
uint8_t g_rx1[8192];
uint8_t g_rx2[8192];
uint8_t g_rx3[8192];
uint8_t g_rx4[128];

// Largest positive int, so a port without a tx_free operation passes the free-room test in
// CMUX_SendModemStatus.
constexpr uint32_t kLargeRoom = 0x7FFFFFFF;

struct RingSetup {
  uint8_t *buf;
  uint16_t size;
  // high is the fill level at which CMUX_UihPayload withdraws RTR from the host; 0 turns that
  // check off.
  uint16_t high, low;
  uint8_t at_port, port_type;
};
// The row index is the DLCI. A ring holds one octet less than its size, so DLC 4 with high 128
// reaches its mark only when full: 127 waiting plus 1.
const RingSetup kRings[CMUX_DLC_COUNT] = {
    {g_rx0, sizeof g_rx0, 0, 0, 0, 0},
    {g_rx1, sizeof g_rx1, 4095, 1638, 1, 10},
    {g_rx2, sizeof g_rx2, 4095, 1638, 2, 11},
    {g_rx3, sizeof g_rx3, 4095, 1638, 3, 12},
    {g_rx4, sizeof g_rx4, 128, 0, 6, 13},
};

bool g_static_done = false;

// The task, its queue, locks and timers and every channel's state belong
// to one boot: the next boot creates the task again on its first start.
// The lower port's operations stay with the side that installed them.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g = State{};
  g_task = Task{};
  for (Dlc &d : g_dlc) d = Dlc{};
  // The assignments above wiped the mutexes and ring pointers, so the next ensure_init has to set
  // them up again.
  g_static_done = false;
});

}  // namespace

// Runs its body once per boot. CMUX_Start and escape_timeout both call it first, since either may
// be the first to need the mutexes and ring pointers.
void ensure_init() {
  if (g_static_done) return;
  g_static_done = true;
  zelt_pimutex_init(&g_task.tx_mutex);
  zelt_pimutex_init(&g_task.rx_mutex);
  for (int i = 0; i < CMUX_DLC_COUNT; i++) {
    Dlc &d = g_dlc[i];
    d.rx_buf = kRings[i].buf;
    // A size of 8192 gives mask 8191 (0x1FFF), so an index ANDed with it wraps from 8191 to 0.
    d.rx_mask = static_cast<uint16_t>(kRings[i].size - 1);
    d.rx_high = kRings[i].high;
    d.rx_low = kRings[i].low;
    d.at_port = kRings[i].at_port;
    d.port_type = kRings[i].port_type;
    d.dlci = static_cast<uint8_t>(i);
  }
}

namespace {

// One slot always stays empty, because equal read and write indices mean an empty ring: an
// 8192-octet ring takes at most 8191.
uint32_t rx_free(const Dlc &d) { return d.rx_mask - rx_count(d); }

// The decoder is made on first use; each frame needs its own opening flag.
void rx_decoder() {
  // The decoder pointing at g.frame marks it as set up; later calls must not initialise it again,
  // or a frame split over two reads would be lost.
  if (g.dec.buf == g.frame) return;
  mux_decoder_init(&g.dec, g.frame, g.n1);
  g.dec.shared_flag = 0;
}

// Drops any half-received frame and makes the decoder look for the next flag. Used at each start
// and by CMUX_Tick after a long silence.
void rx_reset() {
  rx_decoder();
  mux_decoder_hunt(&g.dec);
  g.length = 0;
  g.idle = 0;
}

// ---- receive writers and the escape detector ------------------------------

uint32_t ring_put(Dlc &d, const uint8_t *p, uint32_t n) {
  // Stops when the ring is full; octets beyond that are not stored, and the return value tells how
  // many were.
  uint32_t done = 0;
  while (done < n && rx_free(d) > 0) {
    d.rx_buf[d.rx_write & d.rx_mask] = p[done++];
    d.rx_write = static_cast<uint16_t>((d.rx_write + 1) & d.rx_mask);
  }
  return done;
}

void guard_restart(EscapeDetector &e) {
  if (e.timer) zelt_timer_restart(e.timer, hw::ms_to_ticks(e.guard_ms));
}

// Writer of online-data mode: holds back up to three escape characters
// until the guard times decide whether they are data or the escape.
uint32_t ring_put_online(Dlc &d, const uint8_t *p, uint32_t n, bool *escape) {
  EscapeDetector &e = d.esc;
  uint32_t written = 0;
  // The held octets are all equal to esc_char, so their number is enough to rebuild them. At most
  // three can be pending, since state climbs only from 1 to 4.
  auto flush_pending = [&] {
    uint8_t held[3];
    std::memset(held, e.esc_char, sizeof held);
    written += ring_put(d, held, e.pending);
    e.pending = 0;
  };
  // The verdict left by escape_timeout is applied before the new octets, so held characters enter
  // the ring ahead of later data. A sub of 2 means too few characters came and they are data; 5
  // means the escape is complete and they are discarded.
  if (e.sub == 2) flush_pending();
  if (e.sub == 5) {
    e.pending = 0;
    *escape = true;
  }
  e.sub = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t b = p[i];
    // Escape characters count only after a guard silence has moved state from 0 to 1. After
    // silence, "+++" is held and state reaches 4; a further "A", or a fourth "+", takes the other
    // branch, which delivers the three held octets, then the new one, and returns to state 0.
    if ((e.state == 1 || e.state == 2 || e.state == 3) && b == e.esc_char) {
      e.pending++;
      e.state++;
    } else {
      if (e.pending) flush_pending();
      written += ring_put(d, &b, 1);
      e.state = 0;
    }
  }
  // An empty call only applies a timer verdict and must not start another guard period.
  if (n) guard_restart(e);
  return written;
}

}  // namespace

// The mask makes the difference right across the wrap: with write 2, read 8190 and mask 8191, 2 -
// 8190 = -8188, which masks to 4 octets waiting.
uint32_t rx_count(const Dlc &d) { return static_cast<uint32_t>((d.rx_write - d.rx_read) & d.rx_mask); }
uint32_t tx_count(const Dlc &d) { return (d.tx_write - d.tx_read) & kTxRingMask; }

void raise(Dlc &d, int event, int value) {
  if (d.event_cb) d.event_cb(event, value);
}

int CMUX_LowerPortWrite(const uint8_t *data, int count) {
  return g_ops.write ? g_ops.write(g.lower_port, data, count) : count;
}
int CMUX_LowerPortTxFree() { return g_ops.tx_free ? g_ops.tx_free(g.lower_port) : static_cast<int>(kLargeRoom); }
int CMUX_LowerPortTxPending() {
  if (!g_ops.tx_pending) return 0;
  return g_ops.tx_pending(g.lower_port);
}

// Packs the id into bits 0 to 7 and the value into bits 16 to 31, as CMUX_Task unpacks them: id 2
// with value 5 is 0x00050002. Returns false when there is no queue yet or the send fails.
bool post(uint8_t id, uint16_t value) {
  if (!g_task.queue) return false;
  const uint32_t m = static_cast<uint32_t>(id) | (static_cast<uint32_t>(value) << 16);
  return zelt_pipe_try_send(g_task.queue, &m) == ZELT_EOK;
}

// Free octets in the ring afterwards.
uint32_t CMUX_QueueIn(Dlc *d, const uint8_t *data, uint32_t len) {
  if (!d) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Queue NULL");
    return 0;
  }
  // Without a callback nobody reads the channel, so the data is discarded and the full ring size
  // is reported, one more than an empty ring can really take.
  if (!d->event_cb) return d->rx_mask + 1u;
  if (rx_free(*d) == 0) return 0;
  bool escape = false;
  uint32_t written = 0;
  {
    Lock l(g_task.rx_mutex);
    EscapeDetector &e = d->esc;
    const bool online = e.online && e.enabled && e.timer;
    // A zero-length call still enters the writer when the detector holds characters or a verdict;
    // this is how a guard time-out takes effect without new data.
    if (len > 0 || (online && (e.pending || e.sub))) {
      written = online ? ring_put_online(*d, data, len, &escape) : ring_put(*d, data, len);
    }
  }
  // The indication is one-shot: armed is cleared before the callback so that a reader arming it
  // again from there is not overridden. Events are raised after rx_mutex has been released.
  if (written > 0) {
    if (d->armed) {
      d->armed = 0;
      raise(*d, CMUX_EV_RX_DATA, static_cast<int>(written));
    } else {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "entered:[%s] Line:%d NO INDICATION", "CMUX_QueueIn",
                  __LINE__);
    }
  }
  if (escape) raise(*d, CMUX_EV_BREAK, 0);
  return rx_free(*d);
}

// Ends a guard period. From state 0 the silence before an escape is complete; from 2 or 3 the
// sequence was too short; from 4 the silence after three characters completes the escape. In state
// 1 nothing changes.
void escape_timeout(int dlci) {
  if (dlci < 0 || dlci >= CMUX_DLC_COUNT) return;
  ensure_init();
  EscapeDetector &e = g_dlc[dlci].esc;
  {
    Lock l(g_task.rx_mutex);
    switch (e.state) {
      case 0: e.state = 1; e.sub = 0; break;
      case 2:
      case 3: e.state = 1; e.sub = 2; break;
      case 4: e.state = 1; e.sub = 5; break;
      default: break;
    }
  }
  // Only the verdict is recorded here; the task then calls CMUX_UihPayload with no data, which
  // writes the ring and raises the events.
  post(kMsgEscapeTimeout, static_cast<uint16_t>(dlci));
}

namespace {

// ---- control channel and frames ------------------------------------------

void CMUX_MscCmd(const uint8_t *msg, uint32_t len) {
  // Needs type, length, DLCI and signal octets, and the command bit; a response from the host is
  // ignored. The fifth octet, carrying the break, is optional.
  if (len < 4 || !(msg[0] & kAddrCr)) return;
  const uint8_t dlci = msg[2] >> 2;
  const uint8_t sig = msg[3];
  if (dlci >= CMUX_DLC_COUNT) return;
  Dlc &d = g_dlc[dlci];
  if (len > 4 && (msg[4] & 0x02)) {
    if (d.esc.enabled) {
      uint8_t three[3];
      std::memset(three, d.esc.esc_char, sizeof three);
      CMUX_QueueIn(&d, three, 3);
    }
    raise(d, CMUX_EV_BREAK, 0);
  }
  // Compared before peer_v24 is overwritten, so the event comes only on a change of the RTC bit.
  if ((sig & CMUX_V24_RTC) != (d.peer_v24 & CMUX_V24_RTC)) raise(d, CMUX_EV_DTR, sig & CMUX_V24_RTC);
  d.peer_v24 = sig;
  // Data held back by the host's flow control leaves tx_state at 0 with no progress to wait for,
  // so RTR has to restart sending here.
  if (sig & CMUX_V24_RTR) CMUX_TxSchedule();
  uint8_t back[kFrameBufBytes];
  std::memcpy(back, msg, len);
  // The answer is the command echoed with its C/R bit cleared.
  back[0] = static_cast<uint8_t>(back[0] & ~kAddrCr);
  SendUihFrame(0, back, len);
}

void control_message(const uint8_t *msg, uint32_t len) {
  const uint8_t t = msg[0];
  if (!(t & 0x01)) return;
  const uint8_t type = t >> 2;
  if (t & kAddrCr) {
    switch (type) {
      case kMsgMsc: CMUX_MscCmd(msg, len); break;
      case kMsgTest: {
        uint8_t back[kFrameBufBytes];
        std::memcpy(back, msg, len);
        back[0] = static_cast<uint8_t>(back[0] & ~kAddrCr);
        SendUihFrame(0, back, len);
        break;
      }
      case kMsgPsc: {
        // 0x41 is type 0x10 with the EA bit set and C/R clear; 0x03 is length 1 shifted left past
        // its EA bit; 0x01 is the single value octet.
        const uint8_t ans[3] = {0x41, 0x03, 0x01};
        SendUihFrame(0, ans, 3);
        break;
      }
      case kMsgCld:
        // The answer is queued before the close-down is posted, so close_after_flush can wait for
        // it to leave the port.
        CMUX_SendUa(0);
        post(kMsgCloseDown);
        break;
      default: break;  // parameter negotiation and the rest: no answer
    }
  } else if (type == kMsgNsc) {
    CMUX_SendNsc(msg);
  }
}

void CMUX_UihPayload(uint8_t dlci, const uint8_t *data, uint32_t len) {
  Dlc &d = g_dlc[dlci];
  if (dlci == 0) {
    if (len > 0) control_message(data, len);
    return;
  }
  CMUX_QueueIn(&d, data, len);
  // With high 4095, RTR is withdrawn once 4094 octets wait. Setting msc_pending forces a status
  // even if the octet equals the one last sent. The sleep stalls the whole task, so no further
  // frame is processed meanwhile.
  if (d.rx_high && rx_count(d) + 1 >= d.rx_high) {
    d.local_v24 = static_cast<uint8_t>(d.local_v24 & ~CMUX_V24_RTR);
    d.msc_pending = 1;
    CMUX_SendModemStatus();
    sleep_ms(kRxWaitStepMs);
  }
}

void CMUX_OpenDlc(uint8_t dlci) {
  bool opened = false;
  if (dlci == 0) {
    g_dlc[0].active = 1;
    g_dlc[0].peer_v24 = kPeerV24Open;
    opened = true;
  } else if (dlci < CMUX_DLC_COUNT) {
    Dlc &d = g_dlc[dlci];
    // The AT port has to move to the channel before the DLC counts as open; if that fails the host
    // gets DM and active stays clear.
    if (VSD_Attach(d.at_port, d.port_type) == 0) {
      d.active = 1;
      d.peer_v24 = kPeerV24Open;
      if (g.msc_after_ua == 1) d.msc_pending = 1;
      // The instance is the AT port less one: DLCI 2 calls back with (1, 2, 11). DLCI 4, on AT
      // port 6, gets no open callback.
      if (d.at_port >= 1 && d.at_port <= 3 && d.open_cb) d.open_cb(d.at_port - 1, d.at_port, d.port_type);
      opened = true;
    }
  }
  send_response(dlci, opened ? kCtrlUa : kCtrlDm);
  // A refused DLC stays closed: no modem status follows its DM.
  if (dlci != 0 && opened) CMUX_SendMsc(dlci);
}

// A DISC for a DLC that is not open (never opened, already closed, or
// beyond the channels there are) is answered DM and changes nothing: the
// DLC is in disconnected mode already, and its AT port stays on its device.
// A DISC on DLCI 0 ends the multiplexer either way, so the host always has
// a way back to plain AT.
void close_dlc_for_disc(uint8_t dlci) {
  // The address can carry DLCIs up to 63, so the range test must come before the array access.
  const bool was_open = dlci < CMUX_DLC_COUNT && g_dlc[dlci].active;
  if (was_open) {
    Dlc &d = g_dlc[dlci];
    if (dlci != 0) raise(d, CMUX_EV_DTR, 0);
    d.active = 0;
    d.peer_v24 = 0;
    if (dlci != 0) VSD_Attach(d.at_port, VSD_PORT_NONE);
  }
  send_response(dlci, was_open ? kCtrlUa : kCtrlDm);
  if (dlci == 0) post(kMsgCloseDown);
}

// Handles the one complete frame in g.frame, whose payload length rx_bytes has put in g.length.
void CMUX_ProcessFrame() {
  const uint8_t addr = g.frame[0];
  const uint8_t ctrl = g.frame[1];
  // The two low address bits are EA and C/R: address 0x07 is DLCI 1.
  const uint8_t dlci = addr >> 2;
  // A set EA bit in the third octet means a single length octet, so the payload starts at 3,
  // otherwise at 4.
  const uint32_t hdr = (g.frame[2] & 1) ? 3 : 4;
  switch (ctrl) {
    case kCtrlSabm:
      // The first SABM on any DLCI ends the establishment phase, so neither the timer nor the pass
      // countdown can close the multiplexer after it.
      if (g.state == CMUX_STATE_STARTED) {
        g.state = CMUX_STATE_RUNNING;
        if (g.establish_timer) zelt_timer_stop(g.establish_timer);
      }
      CMUX_OpenDlc(dlci);
      break;
    case kCtrlDisc: close_dlc_for_disc(dlci); break;
    case kCtrlUih: {
      if (!(addr & kAddrCr) || dlci >= CMUX_DLC_COUNT) break;
      Dlc &d = g_dlc[dlci];
      // Data on a channel the host has not opened is not delivered.
      if (!d.active) break;
      if (dlci >= 1 && dlci <= 3 && d.event_cb) {
        uint32_t sleeps = 0;
        // Holds the frame, and the task with it, until the reader has made room, since ring_put
        // would drop the excess. The wait also ends when the channel closes, loses its callback or
        // the multiplexer goes inactive.
        while (rx_free(d) < kRxWaitFreeBytes && d.active && d.event_cb && g.state != CMUX_STATE_INACTIVE) {
          sleep_ms(kRxWaitStepMs);
          if (++sleeps == kRxWaitLogEvery) {
            MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "CMUX seems stucked trying to preserve data integrity");
            sleeps = 0;
          }
        }
      }
      CMUX_UihPayload(dlci, g.frame + hdr, g.length);
      break;
    }
    default: break;  // UA, DM, UIH with P and the rest: ignored
  }
}

// Covers a reader that armed its indication while octets were already waiting: no new write would
// tell it. The value is everything waiting, not just the latest frame.
void CMUX_RxIndicate() {
  for (int i = 1; i <= 3; i++) {
    Dlc &d = g_dlc[i];
    const uint32_t n = rx_count(d);
    if (d.active && d.armed && d.event_cb && n > 0) {
      d.armed = 0;
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "Cmuxindication VSD_IT_DATA for %d bytes", (int)n);
      raise(d, CMUX_EV_RX_DATA, static_cast<int>(n));
    }
  }
}

void CMUX_RxFrames(uint16_t count) {
  if (g.state == CMUX_STATE_INACTIVE || !g_ops.read) return;
  const int n = g_ops.read(g.lower_port, g.readbuf, static_cast<int>(sizeof g.readbuf));
  // count goes only to the log; the read call decides how much is taken.
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "Data: %d", (int)count);
  if (n > 0) rx_bytes(g.readbuf, static_cast<uint32_t>(n));
  CMUX_RxIndicate();
  if (g_ops.rx_resume) g_ops.rx_resume(g.lower_port);
}

// A second call finds the state inactive and does nothing. The suspend message posted here is
// handled after this returns, and from then on the task discards everything but a resume.
void CMUX_CloseDown() {
  if (g.state == CMUX_STATE_INACTIVE) return;
  {
    Lock l(g_task.tx_mutex);
    post(kMsgSuspend);
    for (int i = 1; i < CMUX_DLC_COUNT; i++) {
      Dlc &d = g_dlc[i];
      if (!d.active) continue;
      // The AT engine sees DTR fall while the channel is still active; only then is its port
      // detached.
      raise(d, CMUX_EV_DTR, 0);
      d.active = 0;
      VSD_Attach(d.at_port, VSD_PORT_NONE);
    }
    g_dlc[0].active = 0;
    if (g_ops.restore_portcfg) g_ops.restore_portcfg(3, g.saved_flow);
    g.state = CMUX_STATE_INACTIVE;
    if (g.establish_timer) zelt_timer_stop(g.establish_timer);
  }
  // The lower port is plain AT again: its bytes go back to the AT instance
  // bound to it (the port configuration was restored just above).
  if (g_ops.set_event_cb) g_ops.set_event_cb(g.lower_port, nullptr);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "CMUX closed down");
}

void flush_timer_cb(uintptr_t) {
  if (g.flush_timer) zelt_timer_stop(g.flush_timer);
  post(kMsgCloseDown);
}

// Runs up to twice per close. With octets still pending, the first pass creates the flush timer
// and returns; its expiry posts close-down again, and the pass that finds the timer deletes it and
// closes even if octets remain. Another close request during the wait also closes at once.
void close_after_flush() {
  if (CMUX_LowerPortTxPending() > 0 && !g.flush_timer) {
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, hw::ms_to_ticks(kFlushMs));
    zelt_timer_attr_set_callback(&a, flush_timer_cb, 0);
    zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT);
    if (zelt_timer_create(&g.flush_timer, &a) != ZELT_EOK) {
      g.flush_timer = nullptr;
      post(kMsgCloseDown);
    }
    return;
  }
  if (g.flush_timer) {
    zelt_timer_delete(g.flush_timer);
    g.flush_timer = nullptr;
  }
  CMUX_CloseDown();
}

// The start number travels with the message, so a time-out posted during start 3 but handled after
// start 4 began is ignored.
void establish_timer_cb(uintptr_t) { post(kMsgEstablishTimeout, g.start_count); }

// Arms the establishment time-out of this start; false when no timer can be had.
bool establish_timer_arm() {
  // The timer is created stopped on the first start and kept; later starts only restart it.
  if (!g.establish_timer) {
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, hw::ms_to_ticks(kEstablishMs));
    zelt_timer_attr_set_callback(&a, establish_timer_cb, 0);
    zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
    if (zelt_timer_create(&g.establish_timer, &a) != ZELT_EOK) {
      g.establish_timer = nullptr;
      return false;
    }
  }
  return zelt_timer_restart(g.establish_timer, hw::ms_to_ticks(kEstablishMs)) == ZELT_EOK;
}

// Called once per transmit pass, so its limits count passes, not time. It gives up an
// establishment that runs out of passes, and resets the decoder after more than kIdleResetPasses
// passes without a received octet.
void CMUX_Tick() {
  if (g.state == CMUX_STATE_INACTIVE) return;
  if (g.state == CMUX_STATE_STARTED && g.countdown > 0) {
    if (--g.countdown == 0) {
      CMUX_CloseDown();
      return;
    }
  }
  if (++g.idle > kIdleResetPasses) rx_reset();
}

void CMUX_Task(void *) {
  while (g_task.running) {
    uint32_t m = 0;
    if (zelt_pipe_receive(g_task.queue, &m) != ZELT_EOK) continue;
    const uint8_t id = static_cast<uint8_t>(m & 0xFF);
    const uint16_t value = static_cast<uint16_t>(m >> 16);
    // Messages arriving while suspended are taken off the queue and dropped, so none from the
    // closed session runs after the resume.
    if (g_task.suspended) {
      if (id == kMsgResume) g_task.suspended = 0;
      continue;
    }
    switch (id) {
      // tx_state 0 means no pass is waiting for the port, so a write starts one. In state 2 data
      // waits for room and the next progress message continues it.
      case kMsgWrite:
        if (g_task.tx_state == 0) CMUX_TxSchedule();
        break;
      case kMsgTxProgress:
        if (g_task.tx_state == 2) CMUX_TxSchedule();
        break;
      case kMsgSuspend: g_task.suspended = 1; break;
      case kMsgResume: break;
      case kMsgRxData: CMUX_RxFrames(value); break;
      case kMsgModemStatus: CMUX_SendModemStatus(); break;
      case kMsgCloseDown: close_after_flush(); break;
      case kMsgEstablishTimeout:
        if (value == g.start_count && g.state == CMUX_STATE_STARTED) {
          MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "CMUX: no SABM within %d ms", (int)kEstablishMs);
          CMUX_CloseDown();
        }
        break;
      case kMsgEscapeTimeout:
        if (value < CMUX_DLC_COUNT) {
          CMUX_UihPayload(static_cast<uint8_t>(value), nullptr, 0);
        } else {
          MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Escape Timeout: wrong port");
        }
        break;
      default: break;
    }
  }
}

bool CMUX_TaskInit() {
  zelt_pipe_attr_t pa;
  zelt_pipe_attr_init(&pa);
  zelt_pipe_attr_set_elements(&pa, kQueueMessages);
  zelt_pipe_attr_set_element_size(&pa, sizeof(uint32_t));
  // The queue must exist before the thread, which receives from it at once; likewise running is
  // set first, or the loop would end immediately. A failure undoes both, so the next start can try
  // again.
  if (zelt_pipe_create(&g_task.queue, &pa) != ZELT_EOK) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "CMUX: Queue init failed; error %d", -1);
    g_task.queue = nullptr;
    return false;
  }
  zelt_thread_attr_t ta;
  zelt_thread_attr_init(&ta);
  zelt_thread_attr_set_name(&ta, "CMUX_Main");
  zelt_thread_attr_set_priority(&ta, kTaskPriority);
  zelt_thread_attr_set_stack_size(&ta, kTaskStackBytes);
  g_task.running = 1;
  if (zelt_thread_create(&g_task.thread, &ta, CMUX_Task, nullptr) != ZELT_EOK) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "CMUX: Thread creation failed; error %d", -1);
    g_task.running = 0;
    zelt_pipe_delete(g_task.queue);
    g_task.queue = nullptr;
    return false;
  }
  return true;
}

void CMUX_Main() {
  if (!g_task.created) {
    if (CMUX_TaskInit()) g_task.created = 1;
    return;
  }
  if (g_task.suspended) post(kMsgResume);
}

}  // namespace

void rx_bytes(const uint8_t *p, uint32_t n) {
  rx_decoder();
  // Set on every call because CMUX_SetN1 may have changed N1 since the decoder was made.
  g.dec.max_info = g.n1;  // frames longer than N1 are dropped
  for (uint32_t i = 0; i < n; i++) {
    g.idle = 0;
    mux_frame_view f{};
    if (!mux_decoder_feed(&g.dec, p[i], &f)) continue;
    g.length = f.len;
    // Each frame is processed before the next octet is fed, because the decoder collects them all
    // in g.frame.
    CMUX_ProcessFrame();
  }
}

void CMUX_SendModemStatus() {
  for (int i = 1; i < CMUX_DLC_COUNT; i++) {
    // Channels not reached keep their changed octet or msc_pending, so a later call sends them.
    if (CMUX_LowerPortTxFree() <= static_cast<int>(kMscMinFree)) break;
    Dlc &d = g_dlc[i];
    if (!d.active) continue;
    if (d.local_v24 == d.last_sent_v24 && !d.msc_pending) continue;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, (d.local_v24 & CMUX_V24_RTR) ? "Unlock CTS" : "Lock CTS");
    CMUX_SendMsc(static_cast<uint8_t>(i));
  }
}

// Sends one frame per turn to DLCs 1 to 3 in rotation until the port's budget is used or no
// channel can send. next_dlci survives between calls, so a pass cut short by the budget resumes
// with the following channel.
void CMUX_TxSchedule() {
  // Runs before the lock because it may call CMUX_CloseDown, which takes tx_mutex itself. The
  // active test after it then stops the pass if that happened.
  CMUX_Tick();
  if (!g_dlc[0].active) return;
  Lock l(g_task.tx_mutex);
  const int pending = CMUX_LowerPortTxPending();
  uint32_t budget = (pending >= 0 && static_cast<uint32_t>(pending) < kLowerPortBudget)
                        ? kLowerPortBudget - static_cast<uint32_t>(pending)
                        : 0;
  bool more = false;
  if (budget == 0) {
    // Nothing can be sent now, but waiting data must leave tx_state at 2 so that the next port
    // progress resumes sending.
    for (int i = 1; i <= 3; i++) more = more || tx_count(g_dlc[i]) > 0;
  }
  uint32_t passed = 0;
  // Four skips in a row mean every channel has been tried since the last frame went out.
  while (budget > 0 && passed < 4) {
    const uint8_t dn = g.next_dlci;
    Dlc &d = g_dlc[dn];
    const uint32_t n = tx_count(d);
    // With flow 0 the host's signals are ignored; otherwise RTR must be set and FC clear.
    const bool may = d.active && n > 0 &&
                     (d.flow == 0 || ((d.peer_v24 & CMUX_V24_RTR) && !(d.peer_v24 & CMUX_V24_FC)));
    if (may) {
      uint32_t chunk = n;
      if (chunk > g.max_uih) chunk = g.max_uih;
      if (chunk > budget) chunk = budget;
      if (chunk > g.n1) chunk = g.n1;
      // With the read index at 2000 and 300 octets waiting, to_end is 48: at most 48 go in this
      // frame and the rest follow from index 0 on a later turn.
      const uint32_t to_end = CMUX_TX_RING_BYTES - (d.tx_read & kTxRingMask);
      if (chunk > to_end) chunk = to_end;  // a frame never wraps
      SendUihFrame(dn, d.tx_ring + (d.tx_read & kTxRingMask), chunk);
      d.tx_read = (d.tx_read + chunk) & kTxRingMask;
      // Only payload is charged to the budget, not the frame header and trailer.
      budget -= chunk;
      passed = 0;
      const bool empty = tx_count(d) == 0;
      if (d.tx_space_wanted && empty) {
        d.tx_space_wanted = 0;
        raise(d, CMUX_EV_TX_SPACE, 0);
      }
      if (d.drained_wanted && empty) {
        d.drained_wanted = 0;
        raise(d, CMUX_EV_TX_DRAINED, 0);
      }
      if (!empty) more = true;
    } else {
      passed++;
      // A writer may have asked for space on a ring that is already empty; no frame would ever
      // trigger its event.
      if (n == 0 && d.tx_space_wanted) {
        d.tx_space_wanted = 0;
        raise(d, CMUX_EV_TX_SPACE, 0);
      }
    }
    g.next_dlci = static_cast<uint8_t>(dn >= 3 ? 1 : dn + 1);
  }
  g_task.tx_state = more ? 2 : 0;
}

}  // namespace cmux

using namespace cmux;

extern "C" {

void CMUX_SetLowerPortOps(const cmux_lower_port_ops *ops) {
  if (ops) {
    g_ops = *ops;
  } else {
    g_ops = cmux_lower_port_ops{};
  }
}

int CMUX_Start(int mode, int flow, int at_port) {
  ensure_init();
  if (g.state != CMUX_STATE_INACTIVE) return 0;
  const int type = g_ops.at_port_type ? g_ops.at_port_type(at_port) : 0;
  // Channel port types 10 to 13 fail this test too, so the multiplexer cannot be started on one of
  // its own channels.
  if (type < 1 || type > 4) return 0;  // the multiplexer runs only over a serial port
  for (int i = 0; i < CMUX_DLC_COUNT; i++) {
    Dlc &d = g_dlc[i];
    d.active = 0;
    d.peer_v24 = 0;
    d.tx_read = d.tx_write = 0;
    d.local_v24 = kLocalV24Start;
    // Together with msc_pending this makes every DLC's first modem status go out, whatever its
    // lines are. Callbacks and receive rings are left as they were.
    d.last_sent_v24 = 0;
    d.msc_pending = 1;
    d.flow = static_cast<uint8_t>(flow);
    d.tx_space_wanted = 0;
    d.drained_wanted = 0;
  }
  g.saved_flow = static_cast<uint8_t>(flow);
  g.mode = static_cast<uint8_t>(mode);
  rx_reset();
  g.lower_port = static_cast<uint8_t>(type);
  g.lower_port_ctrl = static_cast<uint8_t>(type);
  g.next_dlci = 1;
  g.dcd_mask = 0;
  g.ring_mask = 0;
  // The task must take messages before the lower port can post any.
  CMUX_Main();
  if (!g_task.created) return 0;
  g.countdown = kEstablishPasses;
  g.start_count++;
  // Must be set before the port's event callback is installed below, since CMUX_RxFrames drops
  // received data while the state is inactive.
  g.state = CMUX_STATE_STARTED;
  // Without a way out of the start the port would stay framed for good.
  if (!establish_timer_arm()) {
    g.state = CMUX_STATE_INACTIVE;
    return 0;
  }
  if (g_ops.set_flow) g_ops.set_flow(type, flow);
  if (g_ops.set_params) g_ops.set_params(type, 0, 13);
  if (g_ops.set_event_cb) g_ops.set_event_cb(type, CMUX_LowerPortEvent);
  if (g_ops.line_control) g_ops.line_control(type, 1, 1, 2, 0);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "CMUX started on port type %d, N1 %d", type, (int)g.n1);
  return 1;
}

bool CMUX_IsActive(void) { return g.state != CMUX_STATE_INACTIVE; }
int CMUX_GetState(void) { return g.state; }
int CMUX_GetN1(void) { return g.n1; }
int CMUX_SetN1(int n) {
  if (n < 1 || n > CMUX_N1_MAX) return -1;
  // Takes effect at the next rx_bytes call and the next transmit pass, without a restart.
  g.n1 = static_cast<uint16_t>(n);
  return 0;
}

// Called by the lower port. Received data and progress are only posted, but on progress the DLC
// callbacks run directly in the caller's context.
int CMUX_LowerPortEvent(int event, int value) {
  if (event == 0) {
    post(kMsgRxData, static_cast<uint16_t>(value));
  } else if (event == 3) {
    // Checked first so that the flag below reflects this progress. A busy result holds back only
    // the channels' space events; the task gets its progress message either way.
    CMUX_LowPowerCheck();
    post(kMsgTxProgress);
    if (!g.low_power_busy) {
      for (int i = 1; i < CMUX_DLC_COUNT; i++) {
        if (g_dlc[i].active && g_dlc[i].event_cb) g_dlc[i].event_cb(CMUX_EV_TX_SPACE, 0);
      }
    }
  }
  return 0;
}

void CMUX_EscapeTimeout(uintptr_t, int dlci) { escape_timeout(dlci); }

}  // extern "C"
