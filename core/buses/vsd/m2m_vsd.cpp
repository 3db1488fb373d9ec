// Virtual serial devices: the serial I/O driver of ports 0x1C00..0x1C04 and
// the direct calls of the AT engine's end (m2m_vsd.h).
#include "m2m_vsd.h"

#include <string.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "err.h"
#include "msg.h"
#include "queue.h"
#include "zelt.h"

namespace {

// Commands numbered 96 and above have no bit: rec_set and rec_clear ignore them and rec_has
// answers false, so such a command is never replayed.
constexpr uint32_t kCmdBits = 96;          // one bit per ioctl command number
constexpr uint32_t kCmdWords = kCmdBits / 32;
constexpr uint32_t kReplayLast = SIO_IOCTL_MAX_CMD;  // replay covers 0..91
constexpr uint32_t kVsdMajor = SIO_MAJOR_VSD;

// Selects which member of Device::dtr_cb m2m_vsd_rx_dtr_ind may call: kPlain the argument-less
// callback, kLineEvent the event_cb that takes the level.
enum class DtrKind : uint8_t { kNone, kPlain, kLineEvent };

// Everything here is guarded by lock. Items go to cb when there is one and to queue only without
// it; with neither, received bytes are dropped and not counted.
struct RxSide {
  zelt_mutex_t lock;
  bool open;
  dsm_watermark_type *queue;
  sio_rx_func_ptr_type cb;
  dsm_pool_mgmt_table_type *pool;
  uint8_t mode;
  // Items taken ahead of need by m2m_vsd_reserve_pool_space. m2m_vsd_rx_usr_data uses them before
  // it asks the pool, and frees what is left when it ends.
  q_type reserved;
};

// The read position outlives a call: cur, cur_pos and cur_left let m2m_vsd_tx_usr_data stop in the
// middle of an item and go on there next time. cur is already off the queue, so it has to be freed
// separately from it.
struct TxSide {
  zelt_mutex_t lock;
  bool open;
  dsm_watermark_type *queue;
  dsm_item_type *cur;        // item being read
  uint16_t cur_pos;          // its read position
  uint16_t cur_left;         // and the bytes left in it
  bool in_progress;
  m2m_vsd_tx_cb_type cb;
};

struct Device {
  zelt_mutex_t lock;
  // True only once the locks of all five devices exist. It is tested before a lock is taken, since
  // an uninitialised mutex must not be touched.
  bool locks_made;
  uint8_t open;
  uint8_t id;
  sio_port_id_type linked_port;
  uint32_t link_word;
  bool recorded_made;
  // Holds command numbers only, not arguments. The arguments a replay needs are kept apart in
  // dtr_cb, word82 and cb33.
  uint32_t recorded[kCmdWords];
  DtrKind dtr_kind;
  sio_ioctl_param_type dtr_cb;       // callback of ioctl 6 or 48
  sio_bitrate_type bitrate;
  sio_ioctl_param_type word82;       // argument of ioctl 82
  bool word82_set;
  sio_ioctl_param_type cb33;         // callback and data word of ioctl 33
  bool cb33_set;
  // Stream given to the physical driver when the bridge names none.
  sio_stream_id_type stream;         // the opener's stream
  uint8_t dtr_level;                 // the engine's DTR, last injected
  RxSide rx;
  TxSide tx;
};

Device g_dev[M2M_VSD_DEV_COUNT];
// Shared by all devices and not cleared by m2m_vsd_close, so it outlives the device it was
// registered through; m2m_vsd_dev_init resets it.
m2m_vsd_ioctl_ind_cb_type g_ioctl_ind_cb = nullptr;
m2m_vsd_bridge_ops g_bridge{};

// One table serves all five ports, and the operations find their device from the port id they are
// passed.
sio_driver_interface g_iface = {
    m2m_vsd_open, m2m_vsd_close, m2m_vsd_ioctl, m2m_vsd_transmit, m2m_vsd_flush_tx,
    m2m_vsd_disable_device, nullptr, nullptr, nullptr, nullptr,
};

using Lock = zelt_pimutex_guard;

// Lookup for the direct calls, which name a device by index; who only labels the message. The
// serial I/O operations use dev_of_port instead, which reports nothing itself.
Device *dev(uint8_t device, const char *who) {
  if (device >= M2M_VSD_DEV_COUNT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %s: bad device %u", who, device);
    return nullptr;
  }
  return &g_dev[device];
}

Device *dev_of_port(sio_port_id_type port) {
  uint8_t d = 0;
  if (!m2m_vsd_port2dev_id(port, &d)) return nullptr;
  return &g_dev[d];
}

sio_port_id_type port_of(const Device &d) { return static_cast<sio_port_id_type>(M2M_VSD_PORT_FIRST + d.id); }

bool is_uart(sio_port_id_type p) { return p == SIO_PORT_UART_MAIN || p == SIO_PORT_UART_AUX; }
bool is_usb(sio_port_id_type p) { return p == SIO_PORT_USB_MDM || p == SIO_PORT_USB_MDM2; }

// ---- recorded line commands ------------------------------------------------
void rec_set(Device &d, uint32_t cmd) {
  // Without this test a large command number would index past the three words of recorded.
  if (cmd >= kCmdBits) return;
  if (!d.recorded_made) {
    memset(d.recorded, 0, sizeof d.recorded);
    d.recorded_made = true;
  }
  // Command 70, for instance, sets bit 6 of word 2 (70 / 32 = 2, 70 % 32 = 6).
  d.recorded[cmd / 32] |= 1u << (cmd % 32);
}
void rec_clear(Device &d, uint32_t cmd) {
  if (cmd < kCmdBits && d.recorded_made) d.recorded[cmd / 32] &= ~(1u << (cmd % 32));
}
bool rec_has(const Device &d, uint32_t cmd) {
  return cmd < kCmdBits && d.recorded_made && (d.recorded[cmd / 32] & (1u << (cmd % 32))) != 0;
}
void rec_drop(Device &d) {
  memset(d.recorded, 0, sizeof d.recorded);
  d.recorded_made = false;
}

// The other command of a pair whose setting clears it, or -1.
int pair_of(uint32_t cmd) {
  // Looked up in both directions, so the later command of a pair wins: 33 followed by 34 leaves
  // only 34 recorded, and the link replays the final state rather than both.
  static const uint8_t kPairs[][2] = {{3, 4}, {10, 11}, {33, 34}, {35, 36}, {37, 38},
                                      {68, 69}, {70, 71}, {73, 74}};
  for (const auto &p : kPairs) {
    if (cmd == p[0]) return p[1];
    if (cmd == p[1]) return p[0];
  }
  return -1;
}

// Query commands answer through a pointer; a replay points them at storage
// of its own so that nobody else's memory is written.
bool answers_through_pointer(uint32_t cmd) {
  switch (cmd) {
    case SIO_IOCTL_GET_DCD:
    case SIO_IOCTL_GET_RI:
    case SIO_IOCTL_GET_DTR:
    case SIO_IOCTL_GET_RTS:
    case SIO_IOCTL_UART_GET_LINE_STATE:
    case SIO_IOCTL_UART_GET_POWER:
    case SIO_IOCTL_GET_USB_ATTACHED:
    case SIO_IOCTL_UART_GET_RATE:
      return true;
    default:
      return false;
  }
}

// ---- sides ------------------------------------------------------------------
void rx_reset(RxSide &rx) {
  while (auto *it = static_cast<dsm_item_type *>(q_get(&rx.reserved))) DSM_FREE_BUFFER(it);
  // The caller holds the receive lock. Reserved items belong to the device, not to the opener, so
  // they have to be given back before the pool is forgotten.
  rx.open = false;
  rx.queue = nullptr;
  rx.cb = nullptr;
  rx.pool = nullptr;
  rx.mode = SIO_GENERIC_MODE;
}

// The caller holds the transmit lock. Clearing cb here means the engine has to register its
// transmit callback again after each open.
void tx_reset(Device &d) {
  TxSide &tx = d.tx;
  if (tx.cur) {
    // Frees the rest of the chain, not just the current item: the chain has left the queue, so
    // emptying the queue would not reach it.
    DSM_FREE_PACKET(&tx.cur);
    tx.cur = nullptr;
  }
  // The queue itself is the opener's; only its unread contents are freed before the pointer is
  // dropped.
  if (tx.queue && !dsm_is_wm_empty(tx.queue)) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "VSD %u: dropping unread transmit data", d.id);
    dsm_empty_queue(tx.queue, DSM_FILE_BASE, __LINE__);
  }
  tx.open = false;
  tx.queue = nullptr;
  tx.cur_pos = 0;
  tx.cur_left = 0;
  tx.in_progress = false;
  tx.cb = nullptr;
}

// A pool named by the opener wins over the one the stream mode implies. A null result, for a mode
// not listed, makes m2m_vsd_open refuse the receive side.
dsm_pool_mgmt_table_type *choose_pool(const sio_open_type *o) {
  if (o->open_param) {
    // open_param points to a pool pointer, not to the pool, so it is read through once; a null
    // pointer found there falls back to the mode.
    dsm_pool_mgmt_table_type *named = *static_cast<dsm_pool_mgmt_table_type *const *>(o->open_param);
    if (named) return named;
  }
  switch (o->stream_mode) {
    case SIO_DS_AUTODETECT_MODE:
    case SIO_DS_RAWDATA_MODE:
    case SIO_GENERIC_MODE: return DSM_SMALL_ITEM_POOL;
    // Packet and diagnostic streams take the large pool, like the UART.
    case SIO_DS_PKT_MODE:
    case SIO_DM_MODE: return DSM_LARGE_ITEM_POOL;
    default: return nullptr;
  }
}

// ---- physical port -----------------------------------------------------------
void to_phys(Device &d, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  // Needs a linked port and the device lock held, so that the link cannot change before the driver
  // is called.
  const sio_port_id_type phys = d.linked_port;
  sio_stream_id_type stream = d.stream;
  if (g_bridge.channel_stream) {
    const sio_stream_id_type s = g_bridge.channel_stream(port_of(d));
    // The channel's stream takes precedence; the opener's own stream stays in use when the bridge
    // answers that it has none.
    if (s != SIO_NO_STREAM_ID) stream = s;
  }
  if (is_uart(phys) && g_bridge.note_line_cmd) g_bridge.note_line_cmd(port_of(d), cmd);
  const sio_driver_interface *drv = sio_port_to_driver(phys);
  // With no driver registered for the port, or one without an ioctl entry, the command is dropped
  // silently.
  if (drv && drv->ioctl) drv->ioctl(stream, phys, cmd, param);
}

// Offers a command to the ioctl-indication callback: true when taken.
bool offer(Device &d, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *arg) {
  // Runs with the device lock held, on the direct path as well as during a replay. No callback
  // counts as not taken, so the command goes on to its normal handling.
  const m2m_vsd_ioctl_ind_cb_type cb = g_ioctl_ind_cb;
  return cb && cb(d.id, cmd, 1u, arg) == 0;
}

// There is a single slot for both kinds, so a later registration of either kind replaces the
// earlier one.
void store_dtr(Device &d, sio_ioctl_cmd_type cmd, const sio_ioctl_param_type &p) {
  d.dtr_cb = p;
  d.dtr_kind = cmd == SIO_IOCTL_UART_LINE_EVENT_CB ? DtrKind::kLineEvent : DtrKind::kPlain;
}
void clear_dtr(Device &d) {
  d.dtr_cb = sio_ioctl_param_type{};
  d.dtr_kind = DtrKind::kNone;
}

// Not linked, the engine's end is still the far side of the line: its
// ioctl-indication callback learns the opener's line commands (the modem's
// carrier and ring that the data bridge mirrors here) and may answer them.
// What it does not take is recorded for the replay at link time.
void ioctl_unlinked(Device &d, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  // This one query is not offered to the callback, and since it is not recorded either, a later
  // link does not repeat it.
  if (cmd == SIO_IOCTL_UART_GET_LINE_STATE) {  // answered here, not kept
    if (param && param->out_byte) *param->out_byte = 1;
    return;
  }
  // A taken command leaves no trace here: it is not recorded, and a callback it carries is not
  // stored.
  if (offer(d, cmd, param)) return;
  // The new command is marked first, then its opposite is removed, so at most one of a pair stays
  // recorded.
  rec_set(d, cmd);
  const int other = pair_of(cmd);
  if (other >= 0) rec_clear(d, static_cast<uint32_t>(other));
  switch (cmd) {
    case SIO_IOCTL_DTR_CB_ON:
      // Without a usable callback the one stored earlier stays in place, though the command is
      // still recorded.
      if (param && param->callback) store_dtr(d, cmd, *param);
      // The DTR callback commands are not in the table of pair_of, so on and off have to cancel
      // each other by hand.
      rec_clear(d, SIO_IOCTL_DTR_CB_OFF);
      break;
    case SIO_IOCTL_DTR_CB_OFF:
      // The callback goes too, so that a DTR change after "off" calls no one.
      rec_clear(d, SIO_IOCTL_DTR_CB_ON);
      // Only a plain callback is removed; a line-event listener shares the slot but was not set by
      // this command's counterpart, so it stays.
      if (d.dtr_kind == DtrKind::kPlain) clear_dtr(d);
      break;
    case SIO_IOCTL_UART_LINE_EVENT_CB:
      if (param && param->event_cb) store_dtr(d, cmd, *param);
      break;
    case SIO_IOCTL_DTR_EVT_ON:
      // Kept for two later uses: the replay hands it to the port at link time, and m2m_vsd_close
      // uses it to take the listener off a USB port.
      if (param && param->cb_with_data.cb) {
        d.cb33 = *param;
        d.cb33_set = true;
      }
      break;
    case SIO_IOCTL_UART_CTS_EVENT_CB:
      if (param && param->event_cb) {
        d.word82 = *param;
        d.word82_set = true;
      }
      break;
    case SIO_IOCTL_GET_DTR:
      // The DTR the engine injected (m2m_vsd_rx_dtr_ind): the opener's DTR
      // callback reads the level with this query.
      if (param && param->out_byte) *param->out_byte = d.dtr_level;
      break;
    // The rate query is left out of the zeroing, so its caller's storage is not written while
    // there is no link.
    default:
      // Until the link exists no port answers a query: its answer is
      // "off" rather than whatever the caller's byte held.
      if (param && answers_through_pointer(cmd) && cmd != SIO_IOCTL_UART_GET_RATE &&
          param->out_byte)
        *param->out_byte = 0;
      break;
  }
}

void ioctl_linked(Device &d, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  if (offer(d, cmd, param)) return;
  switch (cmd) {
    // DTR changes come from the engine through m2m_vsd_rx_dtr_ind, so once linked these
    // registrations stay in the device and are not passed to the port. A null callback can be
    // stored here; it is tested before the call.
    case SIO_IOCTL_DTR_CB_ON:
    case SIO_IOCTL_UART_LINE_EVENT_CB:
      if (param) store_dtr(d, cmd, *param);
      return;
    case SIO_IOCTL_DTR_CB_OFF:
      // Unlike the unlinked path, this removes a line-event listener as well.
      clear_dtr(d);
      return;
    case SIO_IOCTL_RX_FLOW_ON:
    case SIO_IOCTL_RX_FLOW_OFF:
    case SIO_IOCTL_SET_FLOW:
      return;  // the physical port keeps its own flow control
    default: {
      // A null param is replaced by a zeroed one, so that the physical driver gets a valid
      // pointer.
      sio_ioctl_param_type scratch{};
      to_phys(d, cmd, param ? param : &scratch);
      return;
    }
  }
}

void replay(Device &d) {
  // Called with the device lock held and linked_port already set, because the filtering below and
  // to_phys both read it.
  if (!d.recorded_made) return;
  // Commands the linked kind of port is not to receive are struck out first: the flow setting for
  // a UART, the two event callbacks for a USB port.
  if (is_uart(d.linked_port)) rec_clear(d, SIO_IOCTL_SET_FLOW);
  if (is_usb(d.linked_port)) {
    rec_clear(d, SIO_IOCTL_UART_LINE_EVENT_CB);
    rec_clear(d, SIO_IOCTL_UART_CTS_EVENT_CB);
  }
  // Replays in ascending command number, not in the order the opener issued them, and each command
  // once however often it was issued.
  for (uint32_t cmd = 0; cmd <= kReplayLast; ++cmd) {
    if (!rec_has(d, cmd)) continue;
    uint64_t scratch_store = 0;  // answers of replayed queries land here
    sio_ioctl_param_type scratch{};
    if (answers_through_pointer(cmd)) scratch.out_byte = reinterpret_cast<uint8_t *>(&scratch_store);
    // The engine gets a second chance at commands it declined before the link, and sees the
    // scratch argument rather than the stored one. What it takes now does not reach the port.
    if (offer(d, cmd, &scratch)) continue;
    // Commands without a stored argument go out with a zeroed one, or with the scratch pointer if
    // they are queries.
    sio_ioctl_param_type arg = scratch;
    if (cmd == SIO_IOCTL_DTR_CB_ON || cmd == SIO_IOCTL_UART_LINE_EVENT_CB) {
      arg = d.dtr_cb;
    } else if (cmd == SIO_IOCTL_UART_CTS_EVENT_CB) {
      if (d.word82_set) arg = d.word82;
    } else if (cmd == SIO_IOCTL_DTR_EVT_ON) {
      // The DTR event callback the opener gave must reach the port with it.
      if (d.cb33_set) arg = d.cb33;
    }
    to_phys(d, cmd, &arg);
  }
  // Forgetting the record keeps these commands from being sent again after a close and another
  // link.
  rec_drop(d);
}

}  // namespace

extern "C" {

// SIO_PORT_NULL is also the mark of an unlinked device, and m2m_vsd_link_phy_dev refuses it, so an
// unknown selector can be passed on and ends in a refusal.
sio_port_id_type m2m_vsd_link_selector_to_port(uint32_t selector) {
  switch (selector) {
    case M2M_VSD_LINK_UART1: return SIO_PORT_UART_MAIN;
    case M2M_VSD_LINK_UART2: return SIO_PORT_UART_AUX;
    case M2M_VSD_LINK_USB1: return SIO_PORT_USB_MDM;
    case M2M_VSD_LINK_USB2: return SIO_PORT_USB_MDM2;
    default: return SIO_PORT_NULL;
  }
}

// ---- start-up -------------------------------------------------------------
void m2m_vsd_dev_init(void) {
  g_ioctl_ind_cb = nullptr;
  bool ok = true;
  uint32_t made = 0;  // locks made so far, in creation order
  for (uint8_t i = 0; i < M2M_VSD_DEV_COUNT; ++i) {
    Device &d = g_dev[i];
    // A repeated call keeps the existing mutexes and only resets the state. It takes no lock while
    // doing so, so it must not run alongside other calls.
    if (!d.locks_made) {
      // Once ok is false no further lock is made, so made counts an unbroken run in the order
      // device, receive, transmit. The cleanup below depends on that.
      if (ok && zelt_pimutex_init(&d.lock) == ZELT_EOK) ++made; else ok = false;
      if (ok && zelt_pimutex_init(&d.rx.lock) == ZELT_EOK) ++made; else ok = false;
      if (ok && zelt_pimutex_init(&d.tx.lock) == ZELT_EOK) ++made; else ok = false;
      q_init(&d.rx.reserved);  // its own mutex: made once, like the locks
    } else {
      while (auto *it = static_cast<dsm_item_type *>(q_get(&d.rx.reserved))) DSM_FREE_BUFFER(it);
    }
    d.open = 0;
    d.id = i;
    d.linked_port = SIO_PORT_NULL;
    d.link_word = 0;
    rec_drop(d);
    clear_dtr(d);
    d.bitrate = M2M_VSD_DEFAULT_BITRATE;
    d.word82 = sio_ioctl_param_type{};
    d.word82_set = false;
    d.cb33 = sio_ioctl_param_type{};
    d.cb33_set = false;
    d.stream = SIO_NO_STREAM_ID;
    d.dtr_level = 0;
    d.rx.open = false;
    d.rx.queue = nullptr;
    d.rx.cb = nullptr;
    d.rx.pool = nullptr;
    d.rx.mode = SIO_GENERIC_MODE;
    d.tx.open = false;
    d.tx.queue = nullptr;
    d.tx.cur = nullptr;
    d.tx.cur_pos = d.tx.cur_left = 0;
    d.tx.in_progress = false;
    d.tx.cb = nullptr;
  }
  if (!ok) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD: cannot create locks");
    uint32_t left = made;
    // Walks the locks in creation order and stops after the number made. If the receive lock of
    // device 1 fails, made is 4: the three locks of device 0 and the device lock of device 1 are
    // destroyed.
    for (uint8_t i = 0; i < M2M_VSD_DEV_COUNT && left > 0; ++i) {
      zelt_mutex_t *locks[] = {&g_dev[i].lock, &g_dev[i].rx.lock, &g_dev[i].tx.lock};
      for (zelt_mutex_t *m : locks) {
        if (left == 0) break;
        zelt_pimutex_destroy(m);
        --left;
      }
    }
    return;
  }
  // Set for all devices together, so one failed lock leaves every device refusing its calls.
  for (Device &d : g_dev) d.locks_made = true;
}

uint32_t register_VSD_driver(sio_register_device_func_type register_fn) {
  for (uint32_t i = 0; i < M2M_VSD_DEV_COUNT; ++i) {
    sio_device_registration_type reg{};
    reg.port_id = static_cast<sio_port_id_type>(M2M_VSD_PORT_FIRST + i);
    reg.active = 1;
    reg.inactive = 0;
    reg.driver_interface = &g_iface;
    // A null register_fn is treated like a failed registration.
    if (!register_fn || register_fn(&reg) == 0) ERR_FATAL_AT("m2m_vsd", __LINE__, reg.port_id, 0, 0);
  }
  return 1;
}

uint32_t m2m_vsd_driver_init(sio_register_device_func_type register_fn) {
  // State and locks come first, since a port may be opened as soon as it is registered.
  m2m_vsd_dev_init();
  register_VSD_driver(register_fn);
  return 1;
}

// ---- serial I/O operations --------------------------------------------------
uint32_t m2m_vsd_open(sio_open_type *o) {
  if (!o) return M2M_VSD_OPEN_REFUSED;
  Device *d = dev_of_port(o->port_id);
  if (!d) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD open: port 0x%04x names no device", o->port_id);
    return M2M_VSD_OPEN_REFUSED;
  }
  if (!d->locks_made) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u open: no lock", d->id);
    return M2M_VSD_OPEN_REFUSED;
  }
  Lock dl(&d->lock);
  if (d->open) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u open: already open", d->id);
    return M2M_VSD_OPEN_REFUSED;
  }
  const uint8_t type = o->stream_type;
  const bool want_rx = type == SIO_STREAM_RX_ONLY || type == SIO_STREAM_RX_TX;
  const bool want_tx = type == SIO_STREAM_TX_ONLY || type == SIO_STREAM_RX_TX;
  bool rx_done = false;
  if (want_rx) {
    // Held only for this block. The device lock alone keeps a second open or a close out while the
    // transmit side is set up.
    Lock rl(&d->rx.lock);
    dsm_pool_mgmt_table_type *pool = choose_pool(o);
    if (d->rx.open || !pool) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u open: receive side refused", d->id);
      return M2M_VSD_OPEN_SIDE_FAIL;
    }
    d->rx.queue = o->rx_queue;
    d->rx.cb = o->rx_func_ptr;
    d->rx.mode = o->stream_mode;
    d->rx.pool = pool;
    while (auto *it = static_cast<dsm_item_type *>(q_get(&d->rx.reserved))) DSM_FREE_BUFFER(it);
    d->rx.open = true;
    rx_done = true;
  }
  if (want_tx) {
    bool tx_ok = false;
    {
      // The inner scope releases the transmit lock before the rollback below takes the receive
      // lock; holding it there would reverse the lock order.
      Lock tl(&d->tx.lock);
      // The transmit side cannot work without a queue, as transmitted chains have nowhere else to
      // wait. The receive side is accepted without one.
      if (!d->tx.open && o->tx_queue) {
        d->tx.queue = o->tx_queue;
        d->tx.cur = nullptr;
        d->tx.cur_pos = d->tx.cur_left = 0;
        d->tx.in_progress = false;
        d->tx.open = true;
        tx_ok = true;
      }
    }
    if (!tx_ok) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u open: transmit side refused", d->id);
      // Undoes the receive side opened above; left open, it would make the next open fail its
      // rx.open test.
      if (rx_done) {
        Lock rl(&d->rx.lock);
        rx_reset(d->rx);
      }
      return M2M_VSD_OPEN_SIDE_FAIL;
    }
  }
  if (type == SIO_STREAM_TX_ONLY) {
    d->bitrate = o->tx_bitrate;
  } else {
    if (type == SIO_STREAM_RX_TX && o->tx_bitrate != o->rx_bitrate)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "VSD %u open: transmit rate %u ignored", d->id,
                  o->tx_bitrate);
    d->bitrate = o->rx_bitrate;
  }
  d->stream = o->stream_id;
  d->open = 1;
  return M2M_VSD_OPEN_OK;
}

void m2m_vsd_close(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type close_done) {
  Device *d = dev_of_port(port);
  if (!d || !d->locks_made) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD close: port 0x%04x names no device", port);
    return;
  }
  // All three locks are taken in their fixed order, so a data call in progress finishes before its
  // queue or pool is taken away.
  Lock dl(&d->lock);
  Lock rl(&d->rx.lock);
  Lock tl(&d->tx.lock);
  rec_drop(*d);
  // A USB modem port keeps its DTR listeners until their users remove
  // them: the one the link handed on goes with the device.
  if (is_usb(d->linked_port) && d->cb33_set) {
    sio_ioctl_param_type off = d->cb33;
    // Must come before the link, stream and cb33_set are cleared, because to_phys takes the port
    // and the fallback stream from the device.
    to_phys(*d, SIO_IOCTL_DTR_EVT_OFF, &off);
  }
  // Close is how a link ends; m2m_vsd_link_phy_dev refuses a device that still has one.
  d->linked_port = SIO_PORT_NULL;
  d->link_word = 0;
  if (d->rx.open) rx_reset(d->rx);
  if (d->tx.open) tx_reset(*d);
  clear_dtr(*d);
  d->cb33_set = false;
  d->word82_set = false;
  d->stream = SIO_NO_STREAM_ID;
  // Runs with all three locks held and open still 1, so the callback must not expect to reopen the
  // port from inside.
  if (close_done) close_done();
  d->open = 0;
}

void m2m_vsd_ioctl(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd,
                   sio_ioctl_param_type *param) {
  Device *d = dev_of_port(port);
  if (!d || !d->locks_made) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD ioctl: port 0x%04x names no device", port);
    return;
  }
  // Stays held through the engine's callback and the physical driver's ioctl, so the device cannot
  // be linked or closed halfway through a command.
  Lock dl(&d->lock);
  if (d->linked_port == SIO_PORT_NULL)
    ioctl_unlinked(*d, cmd, param);
  else
    ioctl_linked(*d, cmd, param);
}

void m2m_vsd_transmit(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  Device *d = dev_of_port(port);
  if (!d || !d->locks_made) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD transmit: port 0x%04x names no device", port);
    return;
  }
  m2m_vsd_tx_cb_type cb = nullptr;
  {
    Lock tl(&d->tx.lock);
    if (!d->tx.open || !d->tx.queue) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u transmit: side closed", d->id);
      return;
    }
    dsm_enqueue(d->tx.queue, &chain, DSM_FILE_BASE, __LINE__);
    // Copied under the lock but called after its release, so the callback can read the data at
    // once with m2m_vsd_tx_usr_data, which takes the same lock.
    cb = d->tx.cb;
  }
  if (cb)
    cb(d->id);
  else
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "VSD %u transmit: no transmit callback", d->id);
}

void m2m_vsd_flush_tx(sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type) {}
void m2m_vsd_disable_device(sio_stream_id_type) {}

// ---- the AT engine's end ----------------------------------------------------
uint32_t m2m_vsd_rx_usr_data(uint8_t device, const uint8_t *bytes, uint32_t length) {
  Device *d = dev(device, "rx_usr_data");
  // Null bytes are accepted with length 0. On an open side such a call places nothing and just
  // frees the reservation.
  if (!d || !d->locks_made || (!bytes && length)) return 0;
  Lock rl(&d->rx.lock);
  RxSide &rx = d->rx;
  if (!rx.open || !rx.pool) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u rx: receive side closed", device);
    return 0;
  }
  uint32_t placed = 0;
  while (placed < length) {
    dsm_item_type *it = static_cast<dsm_item_type *>(q_get(&rx.reserved));
    if (!it) it = DSM_NEW_BUFFER(rx.pool);
    if (!it || it->capacity == 0) {
      if (it) DSM_FREE_BUFFER(it);
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u rx: no item, %u of %u bytes placed", device,
                  placed, length);
      break;
    }
    // Splits the data by item capacity: with items of 128 bytes, 300 bytes become items of 128,
    // 128 and 44.
    uint32_t n = length - placed;
    if (n > it->capacity) n = it->capacity;
    memcpy(it->data, bytes + placed, n);
    it->length = static_cast<uint16_t>(n);
    // In other modes the item keeps the kind it had when allocated.
    if (rx.mode == SIO_DS_AUTODETECT_MODE || rx.mode == SIO_DS_RAWDATA_MODE) it->kind = M2M_VSD_RX_ITEM_KIND;
    if (rx.cb) {
      // The item belongs to the callback from here on and is not touched again; the queue branch
      // passes it on in the same way.
      rx.cb(&it);
    } else if (rx.queue) {
      dsm_enqueue(rx.queue, &it, DSM_FILE_BASE, __LINE__);
    } else {
      DSM_FREE_BUFFER(it);
      break;
    }
    // Counted only after the hand-over, so the result is exact when the loop stops early and the
    // caller can resend from that offset.
    placed += n;
  }
  // A reservation lasts for one call: whatever this write did not need goes back to the pool.
  const int left = q_cnt(&rx.reserved);
  if (left > 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "VSD %u rx: freeing %d reserved items", device, left);
    while (auto *it = static_cast<dsm_item_type *>(q_get(&rx.reserved))) DSM_FREE_BUFFER(it);
  }
  return placed;
}

uint32_t m2m_vsd_tx_usr_data(uint8_t device, uint8_t *buffer, uint32_t length) {
  Device *d = dev(device, "tx_usr_data");
  if (!d || !d->locks_made || !buffer) return 0;
  Lock tl(&d->tx.lock);
  TxSide &tx = d->tx;
  if (!tx.open || !tx.queue) return 0;
  uint32_t copied = 0;
  tx.in_progress = true;
  while (copied < length) {
    // A null cur means the last chain is finished. With items of 10 and 5 bytes and a request for
    // 12, the first is copied and freed and 2 bytes of the second follow; the next call starts at
    // cur_pos 2 with 3 left.
    if (!tx.cur) {
      tx.cur = dsm_dequeue(tx.queue, DSM_FILE_BASE, __LINE__);
      if (!tx.cur) {
        if (copied == 0) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "VSD %u tx: queue empty", device);
        break;
      }
      tx.cur_pos = 0;
      tx.cur_left = tx.cur->length;
    }
    if (tx.cur_left == 0) {
      // Used up (or empty): on to the next item of the chain.
      tx.cur = DSM_FREE_BUFFER(tx.cur);
      tx.cur_pos = 0;
      tx.cur_left = tx.cur ? tx.cur->length : 0;
      continue;
    }
    uint32_t n = length - copied;
    if (n > tx.cur_left) n = tx.cur_left;
    memcpy(buffer + copied, tx.cur->data + tx.cur_pos, n);
    copied += n;
    tx.cur_pos = static_cast<uint16_t>(tx.cur_pos + n);
    tx.cur_left = static_cast<uint16_t>(tx.cur_left - n);
    // Freed as soon as it is used up rather than on the next read, so a finished item is not held
    // back from its pool between calls.
    if (tx.cur_left == 0) {
      tx.cur = DSM_FREE_BUFFER(tx.cur);
      tx.cur_pos = 0;
      tx.cur_left = tx.cur ? tx.cur->length : 0;
    }
  }
  tx.in_progress = false;
  return copied;
}

uint32_t m2m_vsd_get_pool_free_size(uint8_t device) {
  Device *d = dev(device, "get_pool_free_size");
  if (!d || !d->locks_made) return 0;
  Lock rl(&d->rx.lock);
  // The pool is known only while the receive side is open; a closed side therefore reports 0.
  if (!d->rx.pool) return 0;
  return static_cast<uint32_t>(d->rx.pool->free_count) * d->rx.pool->item_size;
}

uint32_t m2m_vsd_reserve_pool_space(uint8_t device, uint32_t bytes) {
  Device *d = dev(device, "reserve_pool_space");
  if (!d || !d->locks_made) return 0;
  Lock rl(&d->rx.lock);
  RxSide &rx = d->rx;
  if (!rx.open || !rx.pool) return 0;
  const uint32_t item = rx.pool->item_size;
  // Items already reserved count towards the request, so repeated calls do not add up.
  uint32_t held = static_cast<uint32_t>(q_cnt(&rx.reserved)) * item;
  // With 128-byte items, a request for 300 ends at three items, held is 384 and 300 is returned;
  // if the pool gives only two, the result is 256. The item test prevents an endless loop on a
  // zero item size.
  while (held < bytes && item > 0) {
    dsm_item_type *it = DSM_NEW_BUFFER(rx.pool);
    if (!it) break;
    q_put(&rx.reserved, &it->link);
    held += item;
  }
  return held < bytes ? held : bytes;
}

bool m2m_vsd_register_tx_cb(uint8_t device, m2m_vsd_tx_cb_type cb) {
  Device *d = dev(device, "register_tx_cb");
  if (!d || !d->locks_made) return false;
  Lock dl(&d->lock);
  Lock tl(&d->tx.lock);
  if (!d->open || !d->tx.open) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u register_tx_cb: not open", device);
    return false;
  }
  // Null is accepted and removes the callback; transmitted chains are then still queued but not
  // announced.
  d->tx.cb = cb;
  return true;
}

bool m2m_vsd_register_ioctl_ind_cb(uint8_t device, m2m_vsd_ioctl_ind_cb_type cb) {
  Device *d = dev(device, "register_ioctl_ind_cb");
  if (!d || !d->locks_made) return false;
  Lock dl(&d->lock);
  // The device only has to be open for the registration to be allowed; the callback then applies
  // to every device.
  if (!d->open) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u register_ioctl_ind_cb: not open", device);
    return false;
  }
  g_ioctl_ind_cb = cb;
  return true;
}

void m2m_vsd_rx_dtr_ind(uint8_t device, uint8_t dtr_level) {
  Device *d = dev(device, "rx_dtr_ind");
  if (!d || !d->locks_made) return;
  Lock dl(&d->lock);
  // Stored before any callback runs, because a plain callback gets no argument and its owner has
  // to query the level. Any nonzero value is kept as 1, while a line-event callback gets the value
  // as passed.
  d->dtr_level = dtr_level ? 1 : 0;
  switch (d->dtr_kind) {
    case DtrKind::kPlain:
      if (d->dtr_cb.callback) d->dtr_cb.callback();
      return;
    case DtrKind::kLineEvent:
      // A line-event callback takes an event word: it gets the DTR level.
      if (d->dtr_cb.event_cb) d->dtr_cb.event_cb(dtr_level);
      return;
    case DtrKind::kNone:
      break;
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "VSD %u: DTR %u with no DTR callback", device, dtr_level);
}

bool m2m_vsd_link_phy_dev(uint8_t device, sio_port_id_type port, uint32_t link_word) {
  Device *d = dev(device, "link_phy_dev");
  if (!d || !d->locks_made) return false;
  Lock dl(&d->lock);
  // Only the four modem ports can be linked: any other port would hand the
  // opener's line commands to a driver that never expects them.
  if (!d->open || d->linked_port != SIO_PORT_NULL || link_word == 0 || !(is_uart(port) || is_usb(port))) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VSD %u link to 0x%04x refused", device, port);
    return false;
  }
  d->linked_port = port;
  d->link_word = link_word;
  // The UART is bound to its stream before the replay, so that the replayed commands reach a
  // driver that already knows it.
  if (is_uart(port) && g_bridge.bind_uart) {
    sio_stream_id_type s = g_bridge.channel_stream ? g_bridge.channel_stream(port_of(*d)) : SIO_NO_STREAM_ID;
    if (s == SIO_NO_STREAM_ID) s = d->stream;
    g_bridge.bind_uart(port, s);
  }
  replay(*d);
  return true;
}

bool m2m_vsd_get_linked_phy_dev(uint8_t device, sio_port_id_type *port, uint32_t *link_word) {
  Device *d = dev(device, "get_linked_phy_dev");
  if (!d || !d->locks_made) return false;
  Lock dl(&d->lock);
  // True means open, not linked: an open device without a link gives SIO_PORT_NULL and a link word
  // of 0.
  if (!d->open) return false;
  if (port) *port = d->linked_port;
  if (link_word) *link_word = d->link_word;
  return true;
}

bool m2m_vsd_set_flowctrl(uint8_t device, uint8_t value) {
  Device *d = dev(device, "set_flowctrl");
  if (!d || !d->locks_made) return false;
  Lock dl(&d->lock);
  // Works for the first UART only; a link to the second UART or to a USB port is refused.
  if (!d->open || d->linked_port != SIO_PORT_UART_MAIN) return false;
  // The UART takes "none" and hardware flow control.
  if (value != SIO_FCTL_OFF && value != SIO_CTSRFR_FCTL) return false;
  sio_ioctl_param_type p{};
  p.flow.tx_flow = value;
  p.flow.rx_flow = value;
  // Goes straight to the port, because ioctl_linked discards SIO_IOCTL_SET_FLOW and the setting
  // would not arrive through m2m_vsd_ioctl.
  to_phys(*d, SIO_IOCTL_SET_FLOW, &p);
  return true;
}

bool m2m_vsd_dev2port_id(uint8_t device, sio_port_id_type *port) {
  if (device >= M2M_VSD_DEV_COUNT || !port) return false;
  *port = static_cast<sio_port_id_type>(M2M_VSD_PORT_FIRST + device);
  return true;
}

bool m2m_vsd_port2dev_id(sio_port_id_type port, uint8_t *device) {
  // Checks both halves of the id: 0x1C04 gives device 4, while 0x1C05 has the right major but no
  // device. On failure *device is left as it was.
  if (!device || SIO_PORT_MAJOR(port) != kVsdMajor || SIO_PORT_MINOR(port) >= M2M_VSD_DEV_COUNT) return false;
  *device = static_cast<uint8_t>(SIO_PORT_MINOR(port));
  return true;
}

bool m2m_vsd_vsd2smd(uint8_t device, sio_port_id_type *port) {
  sio_port_id_type vsd = 0;
  if (!port || !m2m_vsd_dev2port_id(device, &vsd) || !g_bridge.vsd_to_smd) return false;
  const sio_port_id_type smd = g_bridge.vsd_to_smd(vsd);
  if (smd == SIO_PORT_NULL) return false;
  *port = smd;
  return true;
}

bool m2m_vsd_smd2vsd(sio_port_id_type port, uint8_t *device) {
  if (!device || !g_bridge.smd_to_vsd) return false;
  // When the bridge answers 0 for no channel, the major check in m2m_vsd_port2dev_id turns that
  // into false.
  return m2m_vsd_port2dev_id(g_bridge.smd_to_vsd(port), device);
}

// Taken by value, so the caller's table need not stay alive. No lock is taken here, so the table
// should be set while no device is in use.
void m2m_vsd_set_bridge(const m2m_vsd_bridge_ops *ops) { g_bridge = ops ? *ops : m2m_vsd_bridge_ops{}; }

}  // extern "C"
