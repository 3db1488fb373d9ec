// The USB device controller model (hw/usb_dcd.h).
//
// One state record, model(), under one mutex. Three kinds of caller touch
// it: the simulated CPU through the three register windows, the host side
// (the host model's or USB/IP server's threads, tests) through the
// hw_usb_host_* calls, and the clock controller's block-reset writes. The
// mutex is a leaf: interrupt raises and host notifications are collected
// in an Effects record while it is held and carried out after it is
// dropped, since both may re-enter (the kernel wakes, a host retries).
// The one call made with it held is the event line's level
// (hw_intc_set_level), which takes only the interrupt controller's leaf
// lock and wakes nobody.
//
// Nothing runs on its own: every transfer moves when one side calls in
// (a command or a TRB update from the firmware, a packet from the host),
// so an idle bus costs no CPU. The firmware's DMA memory (event buffer,
// TRB rings, data buffers) is read and written through the simulated RAM
// with explicit little-endian words.
#include "hw/usb_dcd.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw_internal.h"
#include "run/control.h"

namespace {

constexpr uint32_t kEps = HW_USB_DCD_NUM_EPS;
constexpr uint32_t kCmdAct = 1u << 10;
constexpr uint32_t kCmdIoc = 1u << 8;
constexpr uint32_t kRunStop = 1u << 31;
constexpr uint32_t kCoreSoftReset = 1u << 30;
constexpr uint32_t kSusPhy = 1u << 6;
constexpr uint32_t kEvtMask = 1u << 31;
constexpr uint32_t kPwrEvtL2Enter = 1u << 4;
constexpr uint32_t kPwrEvtL2Exit = 1u << 5;
constexpr uint32_t kPhyAwakeStatus = 0x38;  // bits 3-5 while out of L2
constexpr uint32_t kRemoteWakeRequest = 8;  // DCTL bits 8:5
constexpr uint32_t kUlpiBusy = 1u << 30, kUlpiWrite = 1u << 29;
constexpr uint32_t kDefaultMaxPacket = 512;
constexpr uint32_t kEp0MaxPacket = 64;
constexpr uint32_t kTrbSizeMask = 0xFFFFFF;
constexpr uint32_t kTrbStsSetupPending = 2u << 28;

// TRB control word (word 3).
constexpr uint32_t kHwo = 1u << 0, kLst = 1u << 1, kCsp = 1u << 3, kIsp = 1u << 10, kIoc = 1u << 11;
constexpr uint32_t trb_ctl(uint32_t w3) { return (w3 >> 4) & 0x3F; }
enum TrbCtl : uint32_t { kNormal = 1, kSetup = 2, kStatus2 = 3, kStatus3 = 4, kData = 5, kLink = 8 };

// Endpoint event types and their DEPCFG enables (parameter 1).
enum EpEvt : uint32_t { kXferComplete = 1, kXferInProgress = 2, kXferNotReady = 3, kCmdComplete = 7 };
constexpr uint32_t kCfgComplEn = 1u << 8, kCfgInProgEn = 1u << 9, kCfgNotReadyEn = 1u << 10;
// Endpoint type in DEPCFG parameter 0 bits 2:1; bit 31 the Modify action
// (a new packet size for an endpoint already configured).
constexpr uint32_t kEpTypeIsoc = 1;
constexpr uint32_t kCfgModify = 1u << 31;
// Device event types; each is enabled by DEVTEN bit <type>.
enum DevEvt : uint32_t { kDisconnect = 0, kReset = 1, kConnDone = 2, kLinkChange = 3, kWakeup = 4, kSuspend = 6 };
// XferNotReady status of EP0: the stage the host wants.
constexpr uint32_t kStageData = 1, kStageStatus = 2;
// USB 2 L1 sleep reports as link state 2.
constexpr uint32_t kLinkL1 = 2;
// Device generic command type (DGCMD bits 7:0) Transmit Device
// Notification; its parameter's low 4 bits name the notification.
constexpr uint32_t kDgcmdDevNotification = 0x07;
constexpr uint32_t kDgcmdTypeMask = 0xFF;
constexpr uint32_t kMaxNotifications = 64;
constexpr uint32_t kEvtBufs = HW_USB_DCD_EVENT_BUFS;
// DEPCFG parameter 1 bits 4:0: the event buffer (interrupter) of the
// endpoint's events.
constexpr uint32_t kCfgInterrupterMask = 0x1F;

struct Ep {
  uint32_t cfg0 = 0, cfg1 = 0;  // DEPCFG parameters 0 and 1
  bool active = false;          // a transfer is started
  bool stalled = false;
  bool not_ready_sent = false;  // XferNotReady posted for this wait
  uint32_t trb = 0;             // the TRB the controller works on
  uint32_t fill = 0;            // bytes of that TRB already moved
  // A transfer on a ring a GSI client owns (the endpoint reports to a GSI
  // interrupter): recorded, never walked, since no client moves its data.
  bool gsi = false;
  hw_usb_dcd_gsi_xfer gsi_rec{};
};

enum class Stage { idle, setup, data, status };

struct Control {
  Stage stage = Stage::idle;
  std::array<uint8_t, 8> setup{};
  uint8_t *data = nullptr;
  bool in = false;
  uint32_t wlength = 0, moved = 0;
};

struct Effects {
  bool evt_irq = false, pwr_irq = false, async_irq = false;
  std::array<std::pair<hw_usb_host_event, uint32_t>, 4> notes{};
  uint32_t n_notes = 0;
  void note(hw_usb_host_event e, uint32_t arg) {
    for (uint32_t i = 0; i < n_notes; i++)
      if (notes[i].first == e && notes[i].second == arg) return;
    if (n_notes < notes.size()) notes[n_notes++] = {e, arg};
  }
};

// The register files, beside the record rather than in it: static storage
// of a plain type is zero before any code runs and costs no host page until
// a word is set, where the record's constructor would write every word.
std::array<uint32_t, HW_USB_DCD_SIZE / 4> g_regs;
std::array<uint32_t, HW_USB_WRAPPER_SIZE / 4> g_wrap;

struct Model {
  std::mutex lock;
  std::array<uint8_t, 256> ulpi{};
  std::array<Ep, kEps> eps{};
  // Per event buffer: the controller's write position and the bytes not
  // yet acknowledged.
  std::array<uint32_t, kEvtBufs> evt_pos{}, evt_count{};
  uint32_t events_dropped = 0, commands = 0;
  uint32_t pwr_status = 0;
  uint32_t uframe = 0;  // bus time in microframes, as isochronous events give it
  uint32_t link = HW_USB_LINK_DISABLED;
  bool vbus = false, on_bus = false, connected = false, phy_l2 = false;
  bool setup_pending = false;  // the host's SETUP waits for a Control-Setup TRB
  // Physical endpoints 0 and 1 (bits 0, 1) not yet given their connection's
  // packet size since the last bus reset: the firmware sends that DEPCFG
  // (the Modify action) once it has handled the reset and Connection Done.
  uint32_t ep0_unconfigured = 0;
  Control ctl;
  hw_usb_host_notify_fn notify = nullptr;
  void *notify_ctx = nullptr;
  uint32_t serial = 0;
  std::string serial_file;
  bool commands_stuck = false;
  uint32_t fault_eps = 0, fault_in_eps = 0;
  // What the BAM wrote into each DBM endpoint's data FIFO, not yet sent.
  std::array<std::deque<uint8_t>, HW_USB_DBM_EPS> dbm{};
  // DSTS.CONNECTSPD the host's bus reset negotiates (the host side's, so
  // a controller power-on keeps it), and the device notifications sent
  // since power-on (DGCMDPAR of each, the first kMaxNotifications).
  uint32_t connect_speed = HW_USB_SPEED_HIGH;
  std::vector<uint32_t> notifications;
};

// Made on first use: the board can be brought up from another file's
// static initialiser, before this file's globals are constructed.
Model &model() {
  static Model m;
  return m;
}

uint32_t &reg(uint32_t off) { return g_regs[off / 4]; }

// DMA goes to simulated RAM only: an address elsewhere (a register window,
// nothing) reads as no TRB and takes no writes, rather than re-entering a
// model from under this one's lock.
bool ram_read32(uint32_t pa, uint32_t &v) {
  if (!hw_phys_ptr(pa, 4)) return false;
  v = hw_read32(pa);
  return true;
}
void ram_write32(uint32_t pa, uint32_t v) {
  if (hw_phys_ptr(pa, 4)) hw_write32(pa, v);
}
uint32_t &wreg(uint32_t off) { return g_wrap[off / 4]; }

uint32_t ep_mps(const Ep &e) {
  const uint32_t mps = (e.cfg0 >> 3) & 0x7FF;
  return mps ? mps : kDefaultMaxPacket;
}

// ---- power-on state ------------------------------------------------------

void controller_power_on(Model &m) {
  hw_internal::clear_set_words(g_regs);
  hw_internal::clear_set_words(g_wrap);
  for (auto &q : m.dbm) q.clear();
  m.ulpi.fill(0);
  m.eps.fill(Ep{});
  m.evt_pos.fill(0);
  m.evt_count.fill(0);
  m.pwr_status = 0;
  m.phy_l2 = false;
  m.connected = false;
  m.on_bus = false;
  m.link = HW_USB_LINK_DISABLED;
  m.setup_pending = false;
  m.ep0_unconfigured = 0;
  m.ctl = Control{};
  m.notifications.clear();
  for (uint32_t b = 0; b < kEvtBufs; b++) reg(HW_USB_GEVNTSIZ(b)) = kEvtMask;
}

// ---- events ----------------------------------------------------------------

bool gsi_buffer(uint32_t b) { return (reg(HW_USB_GEVNTADRHI(b)) & HW_USB_GSI_EVT_MARK) == HW_USB_GSI_EVT_MARK; }

// Only buffer 0 is wired to the processor's event line, and not while
// masked or marked as a GSI interrupter's.
bool buffer_interrupts(uint32_t b) { return b == 0 && !(reg(HW_USB_GEVNTSIZ(0)) & kEvtMask) && !gsi_buffer(0); }

void post_event(Model &m, Effects &fx, uint32_t b, uint32_t word) {
  const uint32_t size = b < kEvtBufs ? reg(HW_USB_GEVNTSIZ(b)) & 0xFFFC : 0;
  const uint32_t base = b < kEvtBufs ? reg(HW_USB_GEVNTADRLO(b)) : 0;
  if (size == 0 || base == 0 || m.evt_count[b] + 4 > size || !hw_phys_ptr(base + m.evt_pos[b], 4)) {
    m.events_dropped++;
    return;
  }
  hw_write32(base + m.evt_pos[b], word);
  m.evt_pos[b] = (m.evt_pos[b] + 4) % size;
  m.evt_count[b] += 4;
  if (buffer_interrupts(b)) fx.evt_irq = true;
}

void post_device_event(Model &m, Effects &fx, DevEvt type, uint32_t info) {
  if (!(reg(HW_USB_DEVTEN) & (1u << type))) return;
  post_event(m, fx, 0, 1u | type << 8 | (info & 0xFF) << 16);
}

void post_ep_event(Model &m, Effects &fx, uint32_t n, EpEvt type, uint32_t status, uint32_t param) {
  post_event(m, fx, m.eps[n].cfg1 & kCfgInterrupterMask,
             n << 1 | type << 6 | (status & 0xF) << 12 | (param & 0xFFFF) << 16);
}

// ---- bus -------------------------------------------------------------------

void leave_l2(Model &m, Effects &fx) {
  if (!m.phy_l2) return;
  m.phy_l2 = false;
  m.pwr_status |= kPwrEvtL2Exit;
  fx.pwr_irq = fx.async_irq = true;
}

void maybe_enter_l2(Model &m, Effects &fx) {
  if (m.phy_l2 || m.link != HW_USB_LINK_U3 || !(reg(HW_USB_GUSB2PHYCFG) & kSusPhy)) return;
  m.phy_l2 = true;
  m.pwr_status |= kPwrEvtL2Enter;
  fx.pwr_irq = true;
}

// The device stops being addressable; the transfers the host had going end.
void drop_connection(Model &m) {
  m.connected = false;
  m.link = HW_USB_LINK_DISABLED;
  m.setup_pending = false;
  m.ctl = Control{};
}

void update_bus(Model &m, Effects &fx) {
  const bool valid = (wreg(HW_USB_WRAP_HS_PHY_CTRL) & HW_USB_WRAP_VBUS_VALID) == HW_USB_WRAP_VBUS_VALID;
  const bool on = m.vbus && (reg(HW_USB_DCTL) & kRunStop) && valid;
  if (on == m.on_bus) return;
  m.on_bus = on;
  if (!on) drop_connection(m);
  fx.note(HW_USB_HOST_EVT_PULLUP, on ? 1 : 0);
}

// ---- TRBs --------------------------------------------------------------------

struct Trb {
  uint32_t pa = 0, buf = 0, bufhi = 0, w2 = 0, w3 = 0;
  uint32_t size() const { return w2 & kTrbSizeMask; }
};

// The TRB the endpoint's transfer stands at, following Link TRBs; false
// when the controller owns none there (the firmware has not queued one).
bool current_trb(Ep &e, Trb &t) {
  if (!e.active || e.gsi) return false;
  for (int hops = 0; hops < 4; hops++) {
    t.pa = e.trb;
    if (!ram_read32(e.trb + 12, t.w3) || !(t.w3 & kHwo)) return false;
    if (trb_ctl(t.w3) != kLink) {
      ram_read32(e.trb, t.buf);
      ram_read32(e.trb + 4, t.bufhi);
      ram_read32(e.trb + 8, t.w2);
      return true;
    }
    ram_read32(e.trb, e.trb);
    e.fill = 0;
  }
  return false;
}

// Hands a TRB back with its remaining size and raises what its flags ask.
void finish_trb(Model &m, Effects &fx, uint32_t n, const Trb &t, uint32_t remaining, bool short_pkt,
                uint32_t status_bits = 0) {
  Ep &e = m.eps[n];
  ram_write32(t.pa + 8, (t.w2 & ~(kTrbSizeMask | 0xF0000000u)) | status_bits | (remaining & kTrbSizeMask));
  ram_write32(t.pa + 12, t.w3 & ~kHwo);
  e.trb = t.pa + 16;
  e.fill = 0;
  e.not_ready_sent = false;
  const bool out = (n & 1) == 0;
  if ((t.w3 & kLst) || (out && short_pkt && !(t.w3 & kCsp)) || status_bits) {
    e.active = false;
    if (e.cfg1 & kCfgComplEn) post_ep_event(m, fx, n, kXferComplete, 0, 0);
  } else if (((t.w3 & kIoc) || (short_pkt && (t.w3 & kIsp))) && (e.cfg1 & kCfgInProgEn)) {
    post_ep_event(m, fx, n, kXferInProgress, 0, 0);
  }
}

void not_ready(Model &m, Effects &fx, uint32_t n, uint32_t stage) {
  Ep &e = m.eps[n];
  if (e.not_ready_sent || !(e.cfg1 & kCfgNotReadyEn)) return;
  e.not_ready_sent = true;
  // An isochronous endpoint reports the microframe the host asked in; the
  // model's bus time moves on by a frame at each such request.
  const bool isoc = ((e.cfg0 >> 1) & 3) == kEpTypeIsoc;
  if (isoc) m.uframe = (m.uframe + 8) & 0xFFFF;
  post_ep_event(m, fx, n, kXferNotReady, stage, isoc ? m.uframe : 0);
}

void copy_to_ram(uint32_t pa, const uint8_t *src, uint32_t len) {
  if (len == 0) return;
  if (auto *p = static_cast<uint8_t *>(hw_phys_ptr(pa, len))) std::memcpy(p, src, len);
}

void copy_from_ram(uint8_t *dst, uint32_t pa, uint32_t len) {
  if (len == 0) return;
  if (auto *p = static_cast<const uint8_t *>(hw_phys_ptr(pa, len)))
    std::memcpy(dst, p, len);
  else
    std::memset(dst, 0, len);
}

// Host to device on physical OUT endpoint n: packets of the endpoint's size
// into its TRBs. A packet larger than the room left in a TRB continues in
// the next one, so nothing the host sent is lost. Returns the bytes taken,
// or HW_USB_NAK when none could be.
int move_out(Model &m, Effects &fx, uint32_t n, const uint8_t *data, uint32_t len, bool end_short,
             uint32_t stage) {
  Ep &e = m.eps[n];
  const uint32_t mps = n == 0 ? kEp0MaxPacket : ep_mps(e);
  uint32_t taken = 0;
  Trb t;
  while (taken < len || (end_short && taken == len)) {
    if (!current_trb(e, t)) {
      not_ready(m, fx, n, stage);
      return taken ? (int)taken : HW_USB_NAK;
    }
    const uint32_t pkt = std::min(mps, len - taken);
    const uint32_t room = t.size() > e.fill ? t.size() - e.fill : 0;
    const uint32_t now = std::min(pkt, room);
    copy_to_ram(t.buf + e.fill, data + taken, now);
    e.fill += now;
    taken += now;
    const bool short_pkt = now == pkt && pkt < mps;
    if (short_pkt || e.fill >= t.size()) {
      finish_trb(m, fx, n, t, t.size() - e.fill, short_pkt);
      if (short_pkt) break;
    }
  }
  return (int)taken;
}

// ---- the DBM -----------------------------------------------------------------

// The enabled DBM endpoint serving physical endpoint n, or -1.
int dbm_ep_of(uint32_t n) {
  for (uint32_t k = 0; k < HW_USB_DBM_EPS; k++) {
    const uint32_t cfg = wreg(HW_USB_DBM_EP_CFG(k));
    if ((cfg & 1u) && ((cfg >> 1) & 0x1Fu) == n) return (int)k;
  }
  return -1;
}

bool dbm_trb(const Trb &t, uint32_t n) {
  return (t.bufhi & 0xF0000000u) == HW_USB_DBM_TRB_MARK && ((t.bufhi >> 24) & 0xFu) == (n & 0xFu);
}

// An endless transfer's read: what the DBM endpoint's FIFO holds, up to
// cap; the TRB stays the controller's.
// An empty FIFO NAKs without an XferNotReady: the firmware has nothing to
// queue, the BAM's next write wakes the host.
int move_in_dbm(Model &m, uint32_t n, uint8_t *buf, uint32_t cap, bool &done) {
  const int k = dbm_ep_of(n);
  done = true;
  if (k < 0 || (wreg(HW_USB_DBM_EP_ENDING) & (1u << k)) || (reg(HW_USB_BAM_CTRL) & HW_USB_BAM_DISABLE) ||
      m.dbm[k].empty())
    return HW_USB_NAK;
  std::deque<uint8_t> &q = m.dbm[k];
  const uint32_t now = std::min<uint32_t>(cap, (uint32_t)q.size());
  std::copy(q.begin(), q.begin() + now, buf);
  q.erase(q.begin(), q.begin() + now);
  return (int)now;
}

// Device to host from physical IN endpoint n, up to cap bytes. *done: the
// device ended the transfer with a short or zero-length packet, or cap was
// reached.
int move_in(Model &m, Effects &fx, uint32_t n, uint8_t *buf, uint32_t cap, bool &done, uint32_t stage) {
  Ep &e = m.eps[n];
  const uint32_t mps = n == 1 ? kEp0MaxPacket : ep_mps(e);
  uint32_t taken = 0;
  done = false;
  Trb t;
  while (!done) {
    if (taken == cap && cap != 0) {
      done = true;
      break;
    }
    if (!current_trb(e, t)) {
      not_ready(m, fx, n, stage);
      return taken ? (int)taken : HW_USB_NAK;
    }
    if (taken == 0 && trb_ctl(t.w3) == kNormal && dbm_trb(t, n)) return move_in_dbm(m, n, buf, cap, done);
    const uint32_t left = t.size() - std::min(e.fill, t.size());
    const uint32_t now = std::min(left, cap - taken);
    if (now == 0 && left != 0) {  // a zero-length read of a TRB with data: nothing moves
      done = true;
      break;
    }
    copy_from_ram(buf + taken, t.buf + e.fill, now);
    e.fill += now;
    taken += now;
    if (e.fill >= t.size()) {
      const bool short_pkt = t.size() % mps != 0 || t.size() == 0;
      finish_trb(m, fx, n, t, 0, short_pkt);
      if (short_pkt) done = true;
    }
  }
  return (int)taken;
}

// ---- control transfers -------------------------------------------------------

void deliver_setup(Model &m, Effects &fx) {
  if (!m.setup_pending) return;
  Ep &e = m.eps[0];
  Trb t;
  if (!current_trb(e, t)) return;
  if (trb_ctl(t.w3) != kSetup) {
    // The firmware still waits for a stage of the previous transfer.
    finish_trb(m, fx, 0, t, t.size(), false, kTrbStsSetupPending);
    return;
  }
  copy_to_ram(t.buf, m.ctl.setup.data(), 8);
  m.setup_pending = false;
  // A stall set while the SETUP waited belongs to the transfer it ended.
  m.eps[0].stalled = m.eps[1].stalled = false;
  finish_trb(m, fx, 0, t, t.size() > 8 ? t.size() - 8 : 0, false);
  m.ctl.stage = m.ctl.wlength ? Stage::data : Stage::status;
}

// One attempt to move the control transfer on; 0 once its status stage is
// done.
int control_step(Model &m, Effects &fx) {
  Control &c = m.ctl;
  if (c.stage == Stage::setup) {
    deliver_setup(m, fx);
    if (m.setup_pending) return HW_USB_NAK;
  }
  if (m.eps[0].stalled || m.eps[1].stalled) {
    c.stage = Stage::idle;
    return HW_USB_STALL;
  }
  bool done = false;
  if (c.stage == Stage::data) {
    int r;
    if (c.in) {
      r = move_in(m, fx, 1, c.data + c.moved, c.wlength - c.moved, done, kStageData);
    } else {
      r = move_out(m, fx, 0, c.data + c.moved, c.wlength - c.moved, c.wlength % kEp0MaxPacket != 0, kStageData);
      done = r >= 0 && c.moved + (uint32_t)r == c.wlength;
    }
    if (r < 0) return r;
    c.moved += (uint32_t)r;
    if (!done) return HW_USB_NAK;
    c.stage = Stage::status;
  }
  if (c.stage == Stage::status) {
    // After an IN data stage the host sends a zero-length OUT; otherwise it
    // takes a zero-length IN.
    const uint32_t n = c.in && c.wlength ? 0 : 1;
    Trb t;
    if (!current_trb(m.eps[n], t)) {
      not_ready(m, fx, n, kStageStatus);
      return HW_USB_NAK;
    }
    finish_trb(m, fx, n, t, n == 0 ? t.size() : 0, true);
    c.stage = Stage::idle;
    return 0;
  }
  return c.stage == Stage::idle ? 0 : HW_USB_NAK;
}

// ---- commands ------------------------------------------------------------------

void endpoint_command(Model &m, Effects &fx, uint32_t n, uint32_t cmd) {
  Ep &e = m.eps[n];
  const uint32_t type = cmd & 0xF;
  uint32_t result = 0;
  m.commands++;
  switch (type) {
    case 1:  // DEPCFG
      e.cfg0 = reg(HW_USB_DEPCMDPAR0(n));
      e.cfg1 = reg(HW_USB_DEPCMDPAR1(n));
      if (n < 2 && (e.cfg0 & kCfgModify) && (m.ep0_unconfigured & 1u << n)) {
        m.ep0_unconfigured &= ~(1u << n);
        // The device has handled the reset: a host waiting to send its
        // first SETUP hears it.
        if (!m.ep0_unconfigured) fx.note(HW_USB_HOST_EVT_RESET_DONE, 0);
      }
      break;
    case 4:  // Set Stall; EP0's stall covers both directions
      e.stalled = true;
      if (n < 2) m.eps[n ^ 1].stalled = true;
      break;
    case 5:
      e.stalled = false;
      break;
    case 6: {  // Start Transfer
      e.trb = reg(HW_USB_DEPCMDPAR1(n));
      e.fill = 0;
      e.active = true;
      e.not_ready_sent = false;
      result = n;
      const uint32_t intr = e.cfg1 & kCfgInterrupterMask;
      e.gsi = intr != 0 && intr < kEvtBufs && gsi_buffer(intr);
      if (e.gsi) {
        e.gsi_rec.starts++;
        e.gsi_rec.trb = e.trb;
        e.gsi_rec.param0 = reg(HW_USB_DEPCMDPAR0(n));
        e.gsi_rec.interrupter = intr;
      } else {
        fx.note(HW_USB_HOST_EVT_EP_READY, n >> 1 | (n & 1) << 7);
      }
      break;
    }
    case 7:  // Update Transfer: more TRBs are owned by the controller
      e.not_ready_sent = false;
      result = n;
      if (e.gsi) {
        e.gsi_rec.updates++;
        e.gsi_rec.update_rsc = (cmd >> 16) & 0x7F;
      } else {
        fx.note(HW_USB_HOST_EVT_EP_READY, n >> 1 | (n & 1) << 7);
      }
      break;
    case 8:  // End Transfer
      if (e.gsi) e.gsi_rec.ends++;
      e.gsi = false;
      e.active = false;
      e.fill = 0;
      e.not_ready_sent = false;
      break;
    default:  // DEPXFERCFG, DEPSTARTCFG: nothing to keep
      break;
  }
  reg(HW_USB_DEPCMD(n)) = (cmd & 0xFFFF & ~kCmdAct) | result << 16;
  if (cmd & kCmdIoc) post_ep_event(m, fx, n, kCmdComplete, 0, type << 8 | result);
  if (n == 0 && (type == 6 || type == 7)) deliver_setup(m, fx);
}

// ---- register windows ----------------------------------------------------------

void apply(const Effects &fx);

uint32_t dcd_read(void *, uint32_t off) {
  Model &m = model();
  std::lock_guard<std::mutex> l(m.lock);
  switch (off) {
    case HW_USB_GCOREID:
      return HW_USB_DCD_CORE_ID;
    case HW_USB_GHWPARAMS3:
      if (m.fault_eps || m.fault_in_eps) return (m.fault_eps & 0x3F) << 12 | (m.fault_in_eps & 0x1F) << 18;
      return HW_USB_DCD_NUM_EPS << 12 | HW_USB_DCD_NUM_IN_EPS << 18;
    case HW_USB_DSTS:
      return (m.link & 0xF) << 18 | (reg(HW_USB_DCTL) & kRunStop ? 0u : 1u << 22) |
             (m.connected ? m.connect_speed & 7 : 0u);
    default:
      off &= ~3u;
      if (off >= HW_USB_GEVNTADRLO(0) && off < HW_USB_GEVNTADRLO(kEvtBufs) && (off & 0xF) == 0xC)
        return m.evt_count[(off - HW_USB_GEVNTADRLO(0)) / 16];
      return off < HW_USB_DCD_SIZE ? reg(off) : 0;
  }
}

void dcd_write(void *, uint32_t off, uint32_t v) {
  Model &m = model();
  Effects fx;
  {
    std::lock_guard<std::mutex> l(m.lock);
    off &= ~3u;
    if (off >= HW_USB_DCD_SIZE) return;
    if (m.commands_stuck && (off == HW_USB_DGCMD || (off >= HW_USB_DEPCMD(0) && off <= HW_USB_DEPCMD(kEps - 1) &&
                                                     (off & 0xF) == 0xC))) {
      reg(off) = v;
    } else if (off >= HW_USB_DEPCMD(0) && off <= HW_USB_DEPCMD(kEps - 1) && (off & 0xF) == 0xC) {
      if (v & kCmdAct)
        endpoint_command(m, fx, (off - HW_USB_DEPCMD(0)) / 16, v);
      else
        reg(off) = v;
    } else if (off >= HW_USB_GEVNTADRLO(0) && off < HW_USB_GEVNTADRLO(kEvtBufs)) {
      const uint32_t b = (off - HW_USB_GEVNTADRLO(0)) / 16;
      switch (off & 0xF) {
        case 0x0:  // a new address: the controller starts at its beginning
          reg(off) = v;
          m.evt_pos[b] = m.evt_count[b] = 0;
          break;
        case 0xC:
          m.evt_count[b] -= std::min(v & 0xFFFC, m.evt_count[b]);
          break;
        default:
          reg(off) = v;
      }
      if (m.evt_count[b] && buffer_interrupts(b)) fx.evt_irq = true;
    } else {
      switch (off) {
        case HW_USB_GCOREID:
        case HW_USB_GHWPARAMS3:
        case HW_USB_DSTS:
          break;
        case HW_USB_BAM_CTRL: {
          // Clearing the BAM-disable bit lets the DBM feed its endpoints
          // again: a host that was refused waits for this cue.
          const bool was_off = reg(off) & HW_USB_BAM_DISABLE;
          reg(off) = v;
          if (was_off && !(v & HW_USB_BAM_DISABLE))
            for (uint32_t k = 0; k < HW_USB_DBM_EPS; k++) {
              const uint32_t cfg = wreg(HW_USB_DBM_EP_CFG(k)), ep = (cfg >> 1) & 0x1Fu;
              if ((cfg & 1u) && !m.dbm[k].empty()) fx.note(HW_USB_HOST_EVT_EP_READY, ep >> 1 | (ep & 1) << 7);
            }
          break;
        }
        case HW_USB_DCTL: {
          const uint32_t was = reg(off);
          if (v & kCoreSoftReset) {
            for (uint32_t r : {HW_USB_DCFG, HW_USB_DEVTEN, HW_USB_DALEPENA}) reg(r) = 0;
            m.eps.fill(Ep{});
            v &= ~(kCoreSoftReset | kRunStop);
          }
          reg(off) = v;
          const uint32_t req = (v >> 5) & 0xF;
          if (req == kRemoteWakeRequest && ((was >> 5) & 0xF) != kRemoteWakeRequest && m.link == HW_USB_LINK_U3 &&
              m.connected) {
            m.link = HW_USB_LINK_U0;
            leave_l2(m, fx);
            post_device_event(m, fx, kLinkChange, HW_USB_LINK_U0);
            fx.note(HW_USB_HOST_EVT_REMOTE_WAKEUP, 0);
          }
          update_bus(m, fx);
          break;
        }
        case HW_USB_DGCMD:
          reg(off) = v & ~kCmdAct;
          if ((v & kCmdAct) && (v & kDgcmdTypeMask) == kDgcmdDevNotification && m.notifications.size() < kMaxNotifications)
            m.notifications.push_back(reg(HW_USB_DGCMDPAR));
          break;
        case HW_USB_GUSB2PHYCFG:
          reg(off) = v;
          maybe_enter_l2(m, fx);
          break;
        case HW_USB_ULPI_VIEWPORT: {
          const uint32_t r = (v >> 16) & 0xFF;
          if (m.commands_stuck) {
            reg(off) = v;
            break;
          }
          if (v & kUlpiBusy) {
            if (v & kUlpiWrite)
              m.ulpi[r] = (uint8_t)v;
            else
              v = (v & ~0xFF00u) | (uint32_t)m.ulpi[r] << 8;
          }
          reg(off) = v & ~kUlpiBusy;
          break;
        }
        default:
          reg(off) = v;
      }
    }
  }
  apply(fx);
}

uint32_t wrap_read(void *, uint32_t off) {
  Model &m = model();
  std::lock_guard<std::mutex> l(m.lock);
  off &= ~3u;
  if (off == HW_USB_WRAP_PWR_EVT_STATUS) return m.pwr_status;
  if (off == HW_USB_WRAP_PHY_STATUS) return m.phy_l2 ? 0 : kPhyAwakeStatus;
  return off < HW_USB_WRAPPER_SIZE ? wreg(off) : 0;
}

void wrap_write(void *, uint32_t off, uint32_t v) {
  Model &m = model();
  Effects fx;
  {
    std::lock_guard<std::mutex> l(m.lock);
    off &= ~3u;
    if (off >= HW_USB_WRAPPER_SIZE || off == HW_USB_WRAP_PHY_STATUS) return;
    if (off == HW_USB_WRAP_PWR_EVT_STATUS) {
      m.pwr_status &= ~v;
    } else {
      wreg(off) = v;
      if (off == HW_USB_WRAP_HS_PHY_CTRL) update_bus(m, fx);
      if (off == HW_USB_DBM_SOFT_RESET) {
        if (v & (1u << 31)) {
          for (auto &q : m.dbm) q.clear();
        } else if (v != 0 && v < HW_USB_DBM_EPS) {
          m.dbm[v].clear();
        }
      }
    }
  }
  apply(fx);
}

uint32_t chip_read(void *, uint32_t off) {
  if (off == HW_USB_CHIP_SERIAL) return hw_usb_dcd_serial();
  return 0;  // HW_USB_CHIP_CONFIG and the rest of the page
}

void chip_write(void *, uint32_t, uint32_t) {}

void apply(const Effects &fx) {
  if (fx.evt_irq) hw_intc_raise(HW_USB_DCD_IRQ);
  if (fx.pwr_irq) hw_intc_raise(HW_USB_PWR_EVT_IRQ);
  if (fx.async_irq) hw_intc_raise(HW_USB_ASYNC_IRQ);
  hw_usb_host_notify_fn fn;
  void *ctx;
  {
    std::lock_guard<std::mutex> l(model().lock);
    fn = model().notify;
    ctx = model().notify_ctx;
    // The event interrupt is a level: high while unacknowledged events wait
    // and the buffer's interrupt is not masked.
    hw_intc_set_level(HW_USB_DCD_IRQ, model().evt_count[0] != 0 && buffer_interrupts(0));
  }
  if (!fn) return;
  for (uint32_t i = 0; i < fx.n_notes; i++) fn(ctx, fx.notes[i].first, fx.notes[i].second);
}

void block_reset(uint32_t offset, uint32_t value) {
  if (!(value & 1)) return;
  Model &m = model();
  Effects fx;
  {
    std::lock_guard<std::mutex> l(m.lock);
    if (offset == HW_USB_GCC_BLOCK_RESET) {
      const bool was_on = m.on_bus;
      controller_power_on(m);
      if (was_on) fx.note(HW_USB_HOST_EVT_PULLUP, 0);
    } else if (offset == HW_USB_GCC_PHY_RESET) {
      m.phy_l2 = false;
    }
  }
  apply(fx);
}

void power_on() {
  std::lock_guard<std::mutex> l(model().lock);
  controller_power_on(model());
  model().vbus = false;
  model().events_dropped = model().commands = 0;
  model().commands_stuck = false;
  model().fault_eps = model().fault_in_eps = 0;
}

uint32_t draw_serial() {
  uint32_t v = 0;
  while (v == 0)
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) v = (uint32_t)hw_clock_now() | 1;
  return v;
}

// Runs a host-side step under the lock and carries out its effects.
template <typename F>
int host_call(F &&f) {
  Effects fx;
  int r;
  {
    std::lock_guard<std::mutex> l(model().lock);
    r = f(model(), fx);
  }
  apply(fx);
  return r;
}

}  // namespace

extern "C" {

void hw_usb_dcd_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    power_on();
    hw_mmio_add(HW_USB_DCD_BASE, HW_USB_DCD_SIZE, dcd_read, dcd_write, nullptr);
    hw_mmio_add(HW_USB_WRAPPER_BASE, HW_USB_WRAPPER_SIZE, wrap_read, wrap_write, nullptr);
    hw_mmio_add(HW_USB_CHIP_BASE, HW_USB_CHIP_SIZE, chip_read, chip_write, nullptr);
    hw_clock_ctrl_set_write_hook(block_reset);
    hw_power_on_hook_add(power_on);
  });
}

void hw_usb_dcd_set_serial_file(const char *path) {
  std::lock_guard<std::mutex> l(model().lock);
  model().serial_file = path ? path : "";
  model().serial = 0;
  if (model().serial_file.empty()) return;
  if (FILE *f = std::fopen(path, "r")) {
    char text[16] = {};
    const size_t n = std::fread(text, 1, 8, f);
    std::fclose(f);
    unsigned v = 0;
    int used = 0;
    if (n == 8 && std::sscanf(text, "%8x%n", &v, &used) == 1 && used == 8 && v != 0) {
      model().serial = v;
      return;
    }
  }
  model().serial = draw_serial();
  if (FILE *f = std::fopen(path, "w")) {
    std::fprintf(f, "%08x\n", model().serial);
    std::fclose(f);
  }
}

uint32_t hw_usb_dcd_serial(void) {
  std::lock_guard<std::mutex> l(model().lock);
  if (model().serial == 0) model().serial = draw_serial();
  return model().serial;
}

void hw_usb_host_set_notify(hw_usb_host_notify_fn fn, void *ctx) {
  std::lock_guard<std::mutex> l(model().lock);
  model().notify = fn;
  model().notify_ctx = ctx;
}

namespace {
std::atomic<void (*)(int)> g_vbus_observer{nullptr};
}  // namespace

void hw_usb_host_set_vbus_observer(void (*fn)(int on)) { g_vbus_observer.store(fn); }

int hw_usb_host_reset_done(void) {
  std::lock_guard<std::mutex> l(model().lock);
  return model().connected && !model().ep0_unconfigured ? 1 : 0;
}

int hw_usb_host_vbus_level(void) {
  std::lock_guard<std::mutex> l(model().lock);
  return model().vbus ? 1 : 0;
}

void hw_usb_host_vbus(int on) {
  bool changed = false;
  host_call([on, &changed](Model &m, Effects &fx) {
    if (!on && m.connected) post_device_event(m, fx, kDisconnect, 0);
    changed = m.vbus != (on != 0);
    m.vbus = on != 0;
    update_bus(m, fx);
    return 0;
  });
  void (*obs)(int) = g_vbus_observer.load();
  if (changed && obs != nullptr) obs(on != 0);
}

int hw_usb_host_reset(void) {
  return host_call([](Model &m, Effects &fx) {
    if (!m.on_bus) return HW_USB_GONE;
    leave_l2(m, fx);
    m.setup_pending = false;
    m.ctl = Control{};
    m.eps[0].stalled = m.eps[1].stalled = false;
    m.link = HW_USB_LINK_U0;
    m.connected = true;
    m.ep0_unconfigured = 3;
    post_device_event(m, fx, kReset, 0);
    post_device_event(m, fx, kConnDone, 0);
    return 0;
  });
}

int hw_usb_host_suspend(void) {
  return host_call([](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    m.link = HW_USB_LINK_U3;
    post_device_event(m, fx, kSuspend, HW_USB_LINK_U3);
    maybe_enter_l2(m, fx);
    return 0;
  });
}

int hw_usb_host_resume(void) {
  return host_call([](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    leave_l2(m, fx);
    if (m.link == HW_USB_LINK_U3) {
      m.link = HW_USB_LINK_U0;
      post_device_event(m, fx, kWakeup, HW_USB_LINK_U0);
      post_device_event(m, fx, kLinkChange, HW_USB_LINK_U0);
    }
    return 0;
  });
}

int hw_usb_host_l1(int enter) {
  return host_call([enter](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    if (enter && m.link == HW_USB_LINK_U0) {
      m.link = kLinkL1;
      post_device_event(m, fx, kSuspend, kLinkL1);
    } else if (!enter && m.link == kLinkL1) {
      m.link = HW_USB_LINK_U0;
      post_device_event(m, fx, kWakeup, HW_USB_LINK_U0);
    }
    return 0;
  });
}

int hw_usb_host_control_start(const uint8_t setup[8], uint8_t *data) {
  if (!setup) return HW_USB_BADARG;
  return host_call([&](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    Control &c = m.ctl;
    c = Control{};
    std::memcpy(c.setup.data(), setup, 8);
    c.in = (setup[0] & 0x80) != 0;
    c.wlength = (uint32_t)setup[6] | (uint32_t)setup[7] << 8;
    if (c.wlength && !data) return HW_USB_BADARG;
    c.data = data;
    c.stage = Stage::setup;
    m.setup_pending = true;
    m.eps[0].stalled = m.eps[1].stalled = false;
    m.eps[0].not_ready_sent = m.eps[1].not_ready_sent = false;
    deliver_setup(m, fx);
    return 0;
  });
}

int hw_usb_host_control_step(uint32_t *len) {
  return host_call([&](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    const int r = control_step(m, fx);
    if (len) *len = m.ctl.moved;
    return r;
  });
}

int hw_usb_host_out(uint8_t ep, const uint8_t *data, uint32_t len, int zlp) {
  ep &= 0x7F;
  if (ep == 0 || ep >= kEps / 2 || (len && !data)) return HW_USB_BADARG;
  return host_call([&](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    const uint32_t n = 2u * ep;
    if (m.eps[n].stalled) return HW_USB_STALL;
    const bool end_short = zlp || len % ep_mps(m.eps[n]) != 0 || len == 0;
    return move_out(m, fx, n, data, len, end_short, 0);
  });
}

int hw_usb_host_in(uint8_t ep, uint8_t *buf, uint32_t cap, int *done) {
  ep &= 0x7F;
  if (ep == 0 || ep >= kEps / 2 || (cap && !buf)) return HW_USB_BADARG;
  return host_call([&](Model &m, Effects &fx) {
    if (done) *done = 0;
    if (!m.connected) return HW_USB_GONE;
    const uint32_t n = 2u * ep + 1;
    if (m.eps[n].stalled) return HW_USB_STALL;
    bool d = false;
    const int r = move_in(m, fx, n, buf, cap, d, 0);
    if (done) *done = d;
    return r;
  });
}

uint32_t hw_usb_dcd_dbm_write(uint32_t n, const uint8_t *data, uint32_t len) {
  if (n >= HW_USB_DBM_EPS || (len && !data)) return 0;
  Model &m = model();
  Effects fx;
  uint32_t take = 0;
  {
    std::lock_guard<std::mutex> l(m.lock);
    const uint32_t cfg = wreg(HW_USB_DBM_EP_CFG(n));
    if (!(cfg & 1u)) return 0;
    const uint32_t size = wreg(HW_USB_DBM_FIFO_SIZE(n));
    std::deque<uint8_t> &q = m.dbm[n];
    const uint32_t room = size > q.size() ? size - (uint32_t)q.size() : 0;
    take = std::min(room, len);
    const bool was_empty = q.empty();
    q.insert(q.end(), data, data + take);
    const uint32_t ep = (cfg >> 1) & 0x1Fu;
    // The host waits for the endpoint after a NAK: new data is its cue.
    if (take && was_empty && ep < kEps) fx.note(HW_USB_HOST_EVT_EP_READY, ep >> 1 | (ep & 1) << 7);
  }
  apply(fx);
  return take;
}

uint32_t hw_usb_dcd_dbm_pending(uint32_t n) {
  if (n >= HW_USB_DBM_EPS) return 0;
  std::lock_guard<std::mutex> l(model().lock);
  return (uint32_t)model().dbm[n].size();
}

uint32_t hw_usb_dcd_dbm_room(uint32_t n) {
  if (n >= HW_USB_DBM_EPS) return 0;
  Model &m = model();
  std::lock_guard<std::mutex> l(m.lock);
  if (!(wreg(HW_USB_DBM_EP_CFG(n)) & 1u)) return 0;
  const uint32_t size = wreg(HW_USB_DBM_FIFO_SIZE(n)), used = (uint32_t)m.dbm[n].size();
  return size > used ? size - used : 0;
}

void hw_usb_dcd_fault_commands_stuck(int on) {
  std::lock_guard<std::mutex> l(model().lock);
  model().commands_stuck = on != 0;
}

void hw_usb_dcd_fault_ep_counts(uint32_t eps, uint32_t in_eps) {
  std::lock_guard<std::mutex> l(model().lock);
  model().fault_eps = eps;
  model().fault_in_eps = in_eps;
}

void hw_usb_host_set_connect_speed(uint32_t connectspd) {
  std::lock_guard<std::mutex> l(model().lock);
  model().connect_speed = connectspd & 7;
}

int hw_usb_host_set_link(uint32_t state) {
  if (state > 2) return HW_USB_BADARG;
  return host_call([state](Model &m, Effects &fx) {
    if (!m.connected) return HW_USB_GONE;
    if (m.link != state && m.link <= 2) {
      m.link = state;
      post_device_event(m, fx, kLinkChange, state);
    }
    return 0;
  });
}

void hw_usb_dcd_gsi_xfer_get(uint32_t n, hw_usb_dcd_gsi_xfer *out) {
  if (!out) return;
  std::lock_guard<std::mutex> l(model().lock);
  *out = n < kEps ? model().eps[n].gsi_rec : hw_usb_dcd_gsi_xfer{};
}

uint32_t hw_usb_dcd_notifications(uint32_t *out, uint32_t cap) {
  std::lock_guard<std::mutex> l(model().lock);
  const auto &n = model().notifications;
  for (uint32_t i = 0; out && i < cap && i < n.size(); i++) out[i] = n[i];
  return static_cast<uint32_t>(n.size());
}

void hw_usb_dcd_get_info(hw_usb_dcd_info *out) {
  if (!out) return;
  std::lock_guard<std::mutex> l(model().lock);
  Model &m = model();
  out->vbus = m.vbus;
  out->run_stop = (reg(HW_USB_DCTL) & kRunStop) != 0;
  out->on_bus = m.on_bus;
  out->link = m.link;
  out->speed = m.connect_speed;
  out->address = (reg(HW_USB_DCFG) >> 3) & 0x7F;
  out->phy_l2 = m.phy_l2;
  out->events_dropped = m.events_dropped;
  out->commands = m.commands;
}

void hw_usb_dcd_register_control_commands(void) {
  control::register_command("usbdcd", "USB device controller: VBUS, RUN_STOP, bus, link, address, PHY L2",
                            [](const std::vector<std::string> &, std::string &) {
                              hw_usb_dcd_info i;
                              hw_usb_dcd_get_info(&i);
                              return "\"vbus\":" + std::to_string(i.vbus) + ",\"run_stop\":" +
                                     std::to_string(i.run_stop) + ",\"on_bus\":" + std::to_string(i.on_bus) +
                                     ",\"link\":" + std::to_string(i.link) + ",\"speed\":" +
                                     std::to_string(i.speed) + ",\"address\":" + std::to_string(i.address) +
                                     ",\"phy_l2\":" + std::to_string(i.phy_l2) + ",\"events_dropped\":" +
                                     std::to_string(i.events_dropped);
                            });
}

}  // extern "C"
