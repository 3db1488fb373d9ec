// Platform UART API on the hardware UART driver, and its module requests.
//
// Ownership: plix_UART_Open allocates the port handle (firmware heap) and
// the hardware device; plix_UART_Close frees both. The transmit record and
// the receive requests point into the client's buffers, which the client
// keeps until the matching callback (or the close). Module ports sit in a
// table of four slots; a slot remembers its owner so that only that module
// can use it, and the module's unload closes what it left open.
//
// Locks: the driver-wide lock guards the port-in-use table (open and close
// only); the module lock guards the slot table. Per handle: the handle lock,
// then the transmit or the receive lock. The client's callbacks are called
// with none of these held, so a client may queue its next buffer from the
// callback itself; the hardware driver's deferred context calls ours.
#include "plix_uart.h"

#include <cstring>

#include "dal_uart.h"
#include "dal_uart_internal.h"
#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "uart_board.h"
#include "uart_log.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace {

// Rates that command 1 accepts. Any other value is answered with PLIX_UART_BAD_VALUE before the
// hardware driver is asked.
constexpr uint32_t kRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                               38400, 57600, 115200, 230400, 460800, 921600};
// Line-format codes run from 0 to 3; they become one-bit masks by shifting, so code 3 is mask 8.
constexpr uint8_t kCodeLimit = 4;
// The single values that commands 5 and 6 accept. Opening a port takes any code from 0 to 3 for
// the same two settings.
constexpr uint8_t kOneStopBit = 1, kEightBits = 3;
constexpr uint32_t kFirstUartDevice = 0x2001000;
constexpr uint32_t kCtsControlOn = 1;
constexpr uint32_t kTxEmptyStatus = UART_STATUS_TX_EMPTY;
constexpr uint32_t kBuiltinRowLast = 0x1038B;  // the built-in serial-port row ends here
// Answer for a request number outside this API's range; it has the same value as PLIX_UART_FAIL.
constexpr int32_t kNotAModule = -1;

// Board variants on which the port numbers above 0 refer to the next entry up; open_port applies
// the shift.
bool variant_shifts(uint32_t v) { return v == 1 || v == 6 || v == 7 || v == 8; }
bool rate_ok(uint32_t r) {
  for (uint32_t k : kRates)
    if (k == r) return true;
  return false;
}

// Where a module port's callbacks go.
struct ModuleDispatch {
  // A null value here makes deliver() use the callbacks of the port's configuration instead.
  plix_trampoline_t deliver;  // trampoline, or the kernel caller's function
  uint32_t tx_word, rx_word;  // the configuration's callback words
  // The slot number XORed with PLIX_UART_HANDLE_KEY: slot 0 gives 0x775 and slot 2 gives 0x777.
  // The module receives this number, never the kernel pointer.
  uint32_t handle_value;
};

// One queued receive buffer. The record belongs to this driver and is freed by whoever takes it
// off the queue; the buffer it points to stays the client's.
struct RxRequest {
  RxRequest *next;
  uint8_t *buf;
  uint32_t len;
  void *user;
};

using Lock = zelt_pimutex_guard;

zelt_mutex_t g_open_lock;
bool g_open_lock_made;
// Indexed by the port number after the board-variant shift, so the number kept in the handle is
// the one to release.
uint8_t g_in_use[PLIX_UART_PORTS];

// Null selects default_line_mode.
plix_uart_line_mode_fn g_line_mode_source;

}  // namespace

struct plix_uart_port {
  // Stays null until uart_device_init succeeds; destroy_port relies on that to tear down a
  // half-built port.
  uart_device *dev;
  uint8_t port;
  // The port's own heap copy. Commands 1, 4, 5 and 6 update it after the hardware driver has
  // accepted the change.
  plix_UART_Open_Config *cfg;
  // Set by a successful Transmit; cleared when the last piece is done or when command 22 purges
  // the transmitter. It changes under the transmit lock.
  uint8_t tx_in_progress;
  zelt_mutex_t lock;
  struct {
    zelt_mutex_t lock;
    // Next byte the hardware driver has not yet accepted, inside the client's buffer.
    const uint8_t *data;
    // The total is the length reported to the client at the end; left counts the bytes not yet
    // accepted by the hardware driver.
    uint32_t total, left;
    void *user;
  } tx;
  struct {
    zelt_mutex_t lock;
    RxRequest *head, *tail;
  } rx;
  uint8_t open;
  // Cached from the hardware driver. Calls that depend on it run refresh_powered first, because
  // the power state can also change below this API.
  uint8_t powered;
  // Receive notifications that found the queue empty. While this is nonzero the hardware driver
  // may still hold data, and the next Receive reads it directly.
  uint32_t unserved;
  ModuleDispatch module;  // deliver null: the configuration's callbacks
  // Raised atomically, because transmit and receive deliveries run without a common lock.
  uint32_t sequence;
};

namespace {

// Leaves each refusal in two places: the message log and the UART memory log, under the same
// source line.
void refusal(uint32_t line, uint32_t a1, uint32_t a2) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "plix_uart@%u: refused (%u, %u)", line, a1, a2);
  uart_log_2(UART_LOG_SRC_PLIX, line, a1, a2);
}
// This has to be a macro so that __LINE__ is the line of the refusal and not a line inside
// refusal().
#define REFUSE(a1, a2) refusal(__LINE__, (uint32_t)(a1), (uint32_t)(a2))

// Call this with none of the port's locks held: a client callback may queue its next buffer at
// once, and that takes the same locks.
void deliver(plix_uart_port *p, uint32_t event, uint32_t bytes, void *user) {
  if (p->module.deliver) {
    const uint32_t word = event == PLIX_UART_EVENT_TX_DONE ? p->module.tx_word : p->module.rx_word;
    // The new value is sent, so the first delivery of a port carries 1. Two deliveries with equal
    // byte counts and user data still differ in this word.
    const uint32_t seq = __atomic_add_fetch(&p->sequence, 1, __ATOMIC_RELAXED);
    p->module.deliver(event, word, bytes, reinterpret_cast<uintptr_t>(user), p->module.handle_value,
                      seq, 0, 0);
    return;
  }
  const plix_uart_cb_t cb = event == PLIX_UART_EVENT_TX_DONE ? p->cfg->tx_cb : p->cfg->rx_cb;
  if (cb) cb(bytes, user);
}

void refresh_powered(plix_uart_port *p) {
  // If the query fails, the cached value is left as it was. Only full power counts as powered
  // here; the wake-on-receive state does not.
  uint32_t state = UART_POWER_OFF;
  if (DalUart_PowerGet(p->dev, &state) == UART_SUCCESS) p->powered = state == UART_POWER_FULL;
}

// Hardware transmit done (deferred context).
void on_tx_done(void *ctx) {
  // Sends a long buffer piece by piece, one write per notification. With 5,000 bytes and 2,048
  // accepted per write, Transmit leaves 2,952, the first notification leaves 904, the second
  // leaves 0, and the third reports 5,000 to the client.
  auto *p = static_cast<plix_uart_port *>(ctx);
  bool done = false;
  uint32_t total = 0;
  void *user = nullptr;
  {
    Lock g(&p->tx.lock);
    // A notification that arrives after a purge finds nothing in progress and must not produce a
    // client callback.
    if (!p->tx_in_progress) return;
    if (p->tx.left) {
      uint32_t accepted = 0;
      if (DalUart_Write(p->dev, p->tx.data, p->tx.left, &accepted) == UART_SUCCESS) {
        p->tx.data += accepted;
        p->tx.left -= accepted;
      } else {
        REFUSE(p->port, p->tx.left);
      }
      // The buffer is not finished yet: the notification for the bytes just written continues from
      // here.
      return;
    }
    done = true;
    // The result is copied out and the record cleared before the lock is released. The callback
    // can then start a new Transmit, which would be refused while tx_in_progress is set.
    total = p->tx.total;
    user = p->tx.user;
    p->tx.data = nullptr;
    p->tx.total = 0;
    p->tx.user = nullptr;
    p->tx_in_progress = 0;
  }
  if (done) deliver(p, PLIX_UART_EVENT_TX_DONE, total, user);
}

// Takes the first queued request. Caller holds the receive lock.
RxRequest *pop_request(plix_uart_port *p) {
  // The tail must be cleared along with the last request; otherwise the next Receive would append
  // to a record that has already been freed.
  RxRequest *r = p->rx.head;
  if (r) {
    p->rx.head = r->next;
    if (!p->rx.head) p->rx.tail = nullptr;
  }
  return r;
}

// Frees the queued requests without telling the client: no callback is made for their buffers. The
// caller holds the receive lock or is the last user of the port.
void drop_requests(plix_uart_port *p) {
  while (RxRequest *r = pop_request(p)) zelt_free(r);
}

// Hardware receive data (deferred context, or TriggerRead).
void on_rx_data(void *ctx) {
  // Each notification fills one request, the oldest. Bytes beyond that request's length are not
  // moved into the next request here.
  auto *p = static_cast<plix_uart_port *>(ctx);
  RxRequest *r;
  uint32_t got = 0;
  {
    Lock g(&p->rx.lock);
    r = pop_request(p);
    if (!r) {
      // The data is left in the hardware driver and only counted; plix_UART_Receive fetches it
      // when a buffer arrives.
      p->unserved++;
      return;
    }
    uint32_t overruns = 0;
    // A failed read still completes the request: the client gets its callback with 0 bytes and so
    // learns that the buffer is free again.
    if (DalUart_Read(p->dev, r->buf, r->len, &got, &overruns) != UART_SUCCESS) got = 0;
  }
  // The user pointer is saved first because the request is freed before the callback runs.
  void *user = r->user;
  zelt_free(r);
  deliver(p, PLIX_UART_EVENT_RX_DATA, got, user);
}

void destroy_port(plix_uart_port *p) {
  // The device goes first, since its callbacks use the locks, the configuration and the queue
  // released below. Also used for a port whose opening failed; the device may then be null.
  if (p->dev) {
    DalUart_Close(p->dev);
    DalUart_DeInit(p->dev);
  }
  zelt_pimutex_destroy(&p->lock);
  zelt_pimutex_destroy(&p->tx.lock);
  zelt_pimutex_destroy(&p->rx.lock);
  {
    // No callback can run now: the device is gone.
    drop_requests(p);
  }
  zelt_free(p->cfg);
  zelt_free(p);
}

// Takes the number after the variant shift. Callers destroy the port before this, so a new open
// cannot claim the number while the old device still exists.
void release_port_number(uint32_t port) {
  Lock g(&g_open_lock);
  g_in_use[port] = 0;
}

// Claims the port number, checks the settings, allocates the handle, then makes and opens the
// device. A failure after the claim gives the number back and leaves *out untouched. A null
// dispatch means the configuration's own callbacks are used.
int open_port(plix_uart_handle *out, uint32_t port, const plix_UART_Open_Config *cfg,
              const ModuleDispatch *dispatch) {
  if (!out || !cfg || port >= PLIX_UART_PORTS) {
    REFUSE(port, 0);
    return PLIX_UART_FAIL;
  }
  if (!g_open_lock_made) {
    // First open comes from start-up or a single caller; the lock is made once.
    if (zelt_pimutex_init(&g_open_lock) != 0) return PLIX_UART_FAIL;
    g_open_lock_made = true;
  }
  // Port 0 is never shifted. On variant 7, for example, a request for port 3 opens port 4, and
  // from here on the port is known as 4.
  if (port != 0 && variant_shifts(uart_hw_variant())) port++;
  // The range is checked again because the shift can leave it: port 23 becomes 24, one past the
  // end of g_in_use.
  if (port >= PLIX_UART_PORTS) {
    REFUSE(port, 0);
    return PLIX_UART_FAIL;
  }
  {
    Lock g(&g_open_lock);
    // Test and claim happen under one hold of the lock, so two simultaneous opens of a port cannot
    // both succeed.
    if (g_in_use[port]) return PLIX_UART_IN_USE;
    g_in_use[port] = 1;
  }
  // Zeroed because the refusal below logs the device id, and a bad format code ends the test
  // before the lookup has filled it in.
  plix_uart_port_props props{};
  if (cfg->parity >= kCodeLimit || cfg->stop_bits >= kCodeLimit || cfg->bits_per_char >= kCodeLimit ||
      plix_uart_props(port, &props) != 1) {
    REFUSE(port, props.device_id);
    release_port_number(port);
    return PLIX_UART_FAIL;
  }
  // The zeroed record matters: destroy_port may run before the device and configuration pointers
  // are set, and must find them null.
  auto *p = static_cast<plix_uart_port *>(zelt_calloc(1, sizeof(plix_uart_port)));
  auto *c = static_cast<plix_UART_Open_Config *>(zelt_malloc(sizeof(plix_UART_Open_Config)));
  if (!p || !c || zelt_pimutex_init(&p->lock) != 0 || zelt_pimutex_init(&p->tx.lock) != 0 ||
      zelt_pimutex_init(&p->rx.lock) != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "plix_uart: no memory for port %u", port);
    // The configuration is not attached to the port yet, so destroy_port would not free it.
    zelt_free(c);
    if (p) destroy_port(p);
    release_port_number(port);
    return PLIX_UART_FAIL;
  }
  *c = *cfg;
  p->cfg = c;
  p->port = static_cast<uint8_t>(port);
  if (dispatch) p->module = *dispatch;
  uart_device_config dc{};
  dc.device_id = props.device_id;
  dc.controller_type = 1;
  dc.dma = props.dma;
  // The callbacks receive the port itself. Its locks, configuration and module words are therefore
  // in place before the device is made, as a notification may come once it is open.
  dc.client_ctx = p;
  dc.tx_done_cb = on_tx_done;
  dc.rx_data_cb = on_rx_data;
  p->dev = uart_device_init(&dc);
  uart_open_config oc{};
  oc.baud_rate = cfg->baud_rate;
  // Codes become the driver's masks. The usual 8N1 setting has parity code 0, stop code 1 and bits
  // code 3, which give masks 1, 2 and 8.
  oc.parity_mask = 1u << cfg->parity;
  oc.stop_mask = 1u << cfg->stop_bits;
  oc.bits_mask = 1u << cfg->bits_per_char;
  // Hardware flow control is on in both directions after an open; command 0 with a zero byte turns
  // it off.
  oc.rts_control = UART_RTS_AUTO;
  oc.cts_control = kCtsControlOn;
  if (!p->dev || DalUart_Open(p->dev, &oc) != UART_SUCCESS) {
    REFUSE(port, props.device_id);
    destroy_port(p);
    release_port_number(port);
    return PLIX_UART_FAIL;
  }
  p->open = 1;
  p->powered = 1;
  p->unserved = 0;
  if (cfg->loopback) DalUart_LoopbackSet(p->dev, 1);
  *out = p;
  return PLIX_UART_OK;
}

// Commands that need the transmitter idle.
bool needs_idle(uint32_t cmd) { return cmd == 1 || cmd == 4 || cmd == 5 || cmd == 6 || cmd == 7; }

uint32_t word_arg(const void *arg) {
  // Copied bytewise because the argument may be unaligned: request_ioctl passes a plain byte
  // array.
  uint32_t v;
  std::memcpy(&v, arg, sizeof v);
  return v;
}
void put_word(void *arg, uint32_t v) { std::memcpy(arg, &v, sizeof v); }
void put_byte(void *arg, uint32_t v) { *static_cast<uint8_t *>(arg) = static_cast<uint8_t>(v); }

// Carries out one command. The caller holds the handle lock and has checked that the argument is
// not null, except for command 22, which does not read it.
int ioctl_locked(plix_uart_port *p, uint32_t cmd, void *arg) {
  uart_device *d = p->dev;
  // Changing the rate, the format or the loopback would damage bytes still on their way out, so
  // these commands fail while a buffer is in progress.
  if (needs_idle(cmd) && p->tx_in_progress) return PLIX_UART_FAIL;
  const uint8_t *b = static_cast<const uint8_t *>(arg);
  switch (cmd) {
    case 0:
      if (*b > 1) return PLIX_UART_FAIL;
      // One byte sets both directions. 1 obeys CTS and lets the hardware drive RFR; 0 ignores CTS
      // and holds RFR asserted, so the far end is never asked to pause.
      if (DalUart_SetCtsControl(d, *b) != UART_SUCCESS ||
          DalUart_SetRtsControl(d, *b ? UART_RTS_AUTO : UART_RTS_ASSERTED) != UART_SUCCESS)
        return PLIX_UART_FAIL;
      return PLIX_UART_OK;
    case 1: {
      const uint32_t rate = word_arg(arg);
      if (!rate_ok(rate)) return PLIX_UART_BAD_VALUE;
      if (DalUart_SetRate(d, rate) != UART_SUCCESS) return PLIX_UART_FAIL;
      p->cfg->baud_rate = rate;
      return PLIX_UART_OK;
    }
    case 2: {
      uint32_t c = 0;
      if (DalUart_GetRtsControl(d, &c) != UART_SUCCESS) return PLIX_UART_FAIL;
      // Reports 1 for automatic control; a line set by hand reads 0, whether asserted or not.
      put_byte(arg, c == UART_RTS_AUTO);
      return PLIX_UART_OK;
    }
    case 3: {
      uint32_t rate = 0;
      if (DalUart_GetRate(d, &rate) != UART_SUCCESS) return PLIX_UART_FAIL;
      put_word(arg, rate);
      return PLIX_UART_OK;
    }
    case 4: case 5: case 6: {
      const uint32_t v = word_arg(arg);
      // Command 4 takes parity codes 0 to 3, while 5 and 6 accept nothing but one stop bit and
      // eight bits.
      if ((cmd == 4 && v >= kCodeLimit) || (cmd == 5 && v != kOneStopBit) || (cmd == 6 && v != kEightBits))
        return PLIX_UART_BAD_VALUE;
      // The change is made on a copy, so a format the hardware driver refuses leaves the stored
      // one intact. The driver takes the whole format at once: parity code 2 with 8 data bits and
      // one stop bit is sent as masks 4, 8 and 2.
      plix_UART_Open_Config c = *p->cfg;
      if (cmd == 4) c.parity = static_cast<uint8_t>(v);
      if (cmd == 5) c.stop_bits = static_cast<uint8_t>(v);
      if (cmd == 6) c.bits_per_char = static_cast<uint8_t>(v);
      if (DalUart_SetCharFormat(d, 1u << c.parity, 1u << c.bits_per_char, 1u << c.stop_bits) != UART_SUCCESS)
        return PLIX_UART_FAIL;
      *p->cfg = c;
      return PLIX_UART_OK;
    }
    case 7:
      return DalUart_LoopbackSet(d, *b ? 1 : 0) == UART_SUCCESS ? PLIX_UART_OK : PLIX_UART_FAIL;
    case 8:
      put_byte(arg, p->tx_in_progress);
      return PLIX_UART_OK;
    case 9: {
      uint32_t a = 0;
      if (DalUart_RxActive(d, &a) != UART_SUCCESS) return PLIX_UART_FAIL;
      put_byte(arg, a);
      return PLIX_UART_OK;
    }
    case 10:
      // Stores the device pointer itself, so the argument must have room for a pointer, not just a
      // word.
      std::memcpy(arg, &d, sizeof d);
      return PLIX_UART_OK;
    case 11: {
      uint32_t cts = 0;
      if (DalUart_GetCTS(d, &cts) != UART_SUCCESS) return PLIX_UART_FAIL;
      put_word(arg, cts);
      return PLIX_UART_OK;
    }
    case 12: {
      const int level = uart_dtr_level(d);
      if (level < 0) return PLIX_UART_FAIL;
      // The pin is active low: level 0 is reported as 1, asserted.
      put_word(arg, level == 0 ? 1 : 0);
      return PLIX_UART_OK;
    }
    case 13: {
      if (d->cfg.device_id != kFirstUartDevice) return PLIX_UART_FAIL;
      if (!d->flow_pins) return PLIX_UART_NO_LINE;
      const uint32_t v = word_arg(arg);
      if (v > 1) return PLIX_UART_BAD_VALUE;
      uint32_t c = 0;
      // RFR can be set by hand only when the hardware is not driving it. Command 0 with a zero
      // byte has to come first, since a port opens with automatic control.
      if (DalUart_GetRtsControl(d, &c) != UART_SUCCESS || c == UART_RTS_AUTO) return PLIX_UART_FAIL;
      return DalUart_SetRtsControl(d, v ? UART_RTS_ASSERTED : UART_RTS_DEASSERTED) == UART_SUCCESS
                 ? PLIX_UART_OK
                 : PLIX_UART_FAIL;
    }
    case 14: case 15: case 16: {
      const uint32_t v = word_arg(arg);
      if (v > 1) return PLIX_UART_BAD_VALUE;
      // The command number doubles as the line selector: 14 is DSR, 15 is RI and 16 is DCD.
      const int rc = uart_drive_output(d, cmd, v);
      return rc == 0 ? PLIX_UART_OK : rc == PLIX_UART_NO_LINE ? PLIX_UART_NO_LINE : PLIX_UART_FAIL;
    }
    case 17: {
      const uint32_t rc = DalUart_DsrMonitorEnable(d, *b ? 1 : 0);
      // The driver answers 2 when the DTR pin is not monitored, which becomes PLIX_UART_NO_LINE.
      return rc == 0 ? PLIX_UART_OK : rc == 2 ? PLIX_UART_NO_LINE : PLIX_UART_FAIL;
    }
    case 18: {
      if (!uart_ctrl_line_gpio(d, 0)) return PLIX_UART_NO_LINE;
      uint32_t on = 0;
      if (DalUart_DsrMonitorStatus(d, &on) != UART_SUCCESS) return PLIX_UART_FAIL;
      put_byte(arg, on);
      return PLIX_UART_OK;
    }
    case 19: {
      if (!uart_ctrl_line_gpio(d, 0)) return PLIX_UART_NO_LINE;
      uart_level_cb_type cb;
      // The argument points to a variable holding the callback, so the function pointer is copied
      // out of it.
      std::memcpy(&cb, arg, sizeof cb);
      return DalUart_SetDsrLevEvtCb(d, cb) == UART_SUCCESS ? PLIX_UART_OK : PLIX_UART_FAIL;
    }
    case 20:
      return uart_dtr_gpio_set(d, word_arg(arg)) == 0 ? PLIX_UART_OK : PLIX_UART_FAIL;
    case 21:
      return uart_dtr_gpio_clear(d, word_arg(arg)) == 0 ? PLIX_UART_OK : PLIX_UART_FAIL;
    case 22: {
      // Taken inside the handle lock, the same order as in Transmit. The client gets no callback
      // for the buffer dropped here.
      Lock g(&p->tx.lock);
      DalUart_PurgeTx(d);
      p->tx.data = nullptr;
      p->tx.left = p->tx.total = 0;
      p->tx.user = nullptr;
      p->tx_in_progress = 0;
      return PLIX_UART_OK;
    }
    case 23: {
      uint32_t st = 0;
      if (DalUart_GetStatus(d, &st) != UART_SUCCESS) return PLIX_UART_FAIL;
      // This is the hardware's own status, whereas command 8 tells whether a client buffer is
      // still in progress.
      put_byte(arg, (st & kTxEmptyStatus) ? 1 : 0);
      return PLIX_UART_OK;
    }
    default:
      return PLIX_UART_FAIL;
  }
}

int default_line_mode(uint8_t *mode, uint8_t *level, int) {
  *mode = 0;
  *level = 1;
  return 0;
}

// ---- module requests -------------------------------------------------------

enum class ArgForm { kNone, kByte, kWord, kOutByte, kOutWord, kRefused };

// Decides for module callers how many bytes are copied and in which direction. A new command must
// be listed here before modules can use it.
ArgForm form_of(uint32_t cmd) {
  switch (cmd) {
    case 0: case 7: case 17: return ArgForm::kByte;
    case 1: case 4: case 5: case 6: case 13: case 14: case 15: case 16: case 20: case 21:
      return ArgForm::kWord;
    case 2: case 8: case 9: case 18: case 23: return ArgForm::kOutByte;
    case 3: case 11: case 12: return ArgForm::kOutWord;
    case 22: return ArgForm::kNone;
    // The device pointer and a kernel-side level callback make no sense
    // to a module: its code must never run in the driver's context.
    default: return ArgForm::kRefused;
  }
}

struct Slot {
  // Null marks a free slot.
  plix_uart_port *port;
  const rtos_module_instance *owner;  // null for a kernel caller
};

zelt_mutex_t g_module_lock;
bool g_module_lock_made;
Slot g_slots[PLIX_UART_MODULE_SLOTS];
// The lock is a kernel object of one boot and the slots name that boot's
// ports and modules: the next boot starts with neither.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_module_lock = zelt_mutex_t{};
  g_module_lock_made = false;
  for (Slot &s : g_slots) s = Slot{};
});

struct Caller {
  rtos_module_instance *inst = nullptr;
  uint32_t id = 0;
  // Kernel callers use their pointers directly; module callers go through the checked copy
  // functions.
  bool module() const { return inst && inst != ZELT_KERNEL_MODULE; }
};

Caller caller() {
  Caller c;
  if (caller_module_info_get(&c.id, &c.inst) != 0) c.inst = nullptr;
  return c;
}

// Returns 0 on success. A null source is refused for both kinds of caller.
int copy_in(const Caller &c, void *dst, size_t n, uintptr_t src) {
  if (!src) return -1;
  if (!c.module()) {
    std::memcpy(dst, reinterpret_cast<const void *>(src), n);
    return 0;
  }
  return zelt_copy_from_user_ext(c.inst, dst, n, reinterpret_cast<const void *>(src), n);
}

int copy_out(const Caller &c, uintptr_t dst, const void *src, size_t n) {
  if (!dst) return -1;
  if (!c.module()) {
    std::memcpy(reinterpret_cast<void *>(dst), src, n);
    return 0;
  }
  return zelt_copy_to_user_ext(c.inst, reinterpret_cast<void *>(dst), n, src, n);
}

// A module's data buffer must lie wholly in its own memory.
bool buffer_ok(const Caller &c, uintptr_t addr, uintptr_t len) {
  // Kernel callers pass here even with a null address or zero length; Transmit and Receive refuse
  // those themselves.
  if (!c.module()) return true;
  return addr && len && zelt_module_addr_in_range(addr, len).in_range;
}

uint32_t rd32(const uint8_t *b) {
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

void module_lock_make() {
  // After a failed creation the flag stays clear, so the next request tries again.
  if (!g_module_lock_made) {
    if (zelt_pimutex_init(&g_module_lock) == 0) g_module_lock_made = true;
  }
}

// The slot's port of a handle value, when the caller may use it.
plix_uart_port *slot_port(const Caller &c, uintptr_t value, uint32_t *slot_out) {
  // XOR with the key undoes the encoding: 0x777 gives slot 2, while 0x100 gives 0x675 and is
  // refused as out of range.
  const uintptr_t slot = value ^ PLIX_UART_HANDLE_KEY;
  if (slot >= PLIX_UART_MODULE_SLOTS) return nullptr;
  Lock g(&g_module_lock);
  const Slot &s = g_slots[slot];
  if (!s.port) return nullptr;
  if (c.module() && s.owner != c.inst) return nullptr;  // another module's port
  if (slot_out) *slot_out = static_cast<uint32_t>(slot);
  return s.port;
}

int32_t request_open(const Caller &c, uintptr_t handle_addr, uintptr_t port, uintptr_t cfg_addr,
                     uintptr_t module_code, uintptr_t dispatcher) {
  // The module's layout has 32-bit callback words, so it is decoded field by field instead of
  // being copied over the kernel structure, whose pointers may be wider.
  uint8_t wire[PLIX_UART_CONFIG_BYTES];
  if (!handle_addr || copy_in(c, wire, sizeof wire, cfg_addr) != 0) return PLIX_UART_FAIL;
  plix_UART_Open_Config cfg{};
  cfg.baud_rate = rd32(wire + 0);
  cfg.parity = wire[4];
  cfg.stop_bits = wire[5];
  cfg.bits_per_char = wire[6];
  cfg.loopback = rd32(wire + 8);
  cfg.kept = 1;
  ModuleDispatch md{};
  // These are plain numbers for the module's dispatcher. The kernel never calls them, and the
  // callback pointers in the configuration stay null.
  md.tx_word = rd32(wire + 20);
  md.rx_word = rd32(wire + 24);
  // Without a dispatcher the port works but reports nothing: deliver() finds neither a trampoline
  // nor a configured callback.
  if (dispatcher) {
    if (c.module()) {
      uintptr_t tramp = 0;
      // The module's handler is reached through a registered trampoline and is not called directly
      // from the driver's context.
      if (plix_callback_register(PLIX_UART_CALLBACK_ID, 0, 0, module_code, dispatcher, &tramp) != 0)
        return PLIX_UART_FAIL;
      md.deliver = reinterpret_cast<plix_trampoline_t>(tramp);
    } else {
      md.deliver = reinterpret_cast<plix_trampoline_t>(dispatcher);
    }
  }
  // Held until the slot is filled, so that no other open can pick the same free slot.
  Lock g(&g_module_lock);
  uint32_t slot = 0;
  while (slot < PLIX_UART_MODULE_SLOTS && g_slots[slot].port) slot++;
  if (slot == PLIX_UART_MODULE_SLOTS) return PLIX_UART_FAIL;
  md.handle_value = slot ^ PLIX_UART_HANDLE_KEY;
  plix_uart_port *p = nullptr;
  const int rc = open_port(&p, static_cast<uint32_t>(port), &cfg, md.deliver ? &md : nullptr);
  if (rc != PLIX_UART_OK) return rc;
  const uint32_t value = md.handle_value;
  // If the handle value cannot be written, the caller could never use or close the port, so it is
  // closed here and the slot stays free.
  if (copy_out(c, handle_addr, &value, sizeof value) != 0) {
    plix_UART_Close(p);
    return PLIX_UART_FAIL;
  }
  g_slots[slot] = Slot{p, c.module() ? c.inst : nullptr};
  return PLIX_UART_OK;
}

int32_t request_ioctl(const Caller &c, plix_uart_port *p, uint32_t cmd, uintptr_t arg) {
  const ArgForm f = form_of(cmd);
  if (f == ArgForm::kRefused && c.module()) return PLIX_UART_FAIL;
  if (!c.module()) return plix_UART_Ioctl(p, cmd, reinterpret_cast<void *>(arg));
  // Module arguments pass through this kernel buffer; the commands never work on the module's
  // memory directly.
  uint8_t buf[sizeof(uint32_t)] = {};
  // Byte commands move exactly one byte, so a module's one-byte variable is not overrun: command 2
  // copies out 1 byte, command 3 copies out 4.
  const size_t n = (f == ArgForm::kByte || f == ArgForm::kOutByte) ? 1 : sizeof(uint32_t);
  if ((f == ArgForm::kByte || f == ArgForm::kWord) && copy_in(c, buf, n, arg) != 0) return PLIX_UART_FAIL;
  const int rc = plix_UART_Ioctl(p, cmd, f == ArgForm::kNone ? nullptr : buf);
  if (rc == PLIX_UART_OK && (f == ArgForm::kOutByte || f == ArgForm::kOutWord) &&
      copy_out(c, arg, buf, n) != 0)
    return PLIX_UART_FAIL;
  return rc;
}

int32_t plix_uart_range_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                uintptr_t a7, uintptr_t a8, uintptr_t a9) {
  return plix_uart_request(request, p0, p1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

}  // namespace

extern "C" {

int plix_uart_props(uint32_t port, plix_uart_port_props *out) {
  if (!out || port >= uart_board::kPlixConfiguredPorts) return 0;
  const uart_board::PlixProps &pp = uart_board::kPlixProps[port];
  // An entry without a device id or driver type is not usable; the output is then left unwritten.
  if (!pp.device_id || !pp.driver_type) return 0;
  out->device_id = pp.device_id;
  out->driver_type = pp.driver_type;
  out->dma = uart_board::dma_driver(pp.driver_type) ? 1 : 0;
  return 1;
}

int plix_UART_Open(plix_uart_handle *out, uint32_t port, const plix_UART_Open_Config *cfg) {
  return open_port(out, port, cfg, nullptr);
}

int plix_UART_Close(plix_uart_handle p) {
  if (!p) return PLIX_UART_FAIL;
  {
    // Waits for a call that is still inside the handle lock, then marks the port closed.
    Lock g(&p->lock);
    p->open = 0;
  }
  // Saved now because destroy_port frees the handle.
  const uint32_t port = p->port;
  destroy_port(p);
  release_port_number(port);
  return PLIX_UART_OK;
}

// Starts one buffer and returns without waiting for it. The part the hardware driver does not
// accept at once is sent later from the client's memory, so the buffer must stay unchanged until
// the callback.
int plix_UART_Transmit(plix_uart_handle p, const void *data, uint32_t len, void *user_data) {
  if (!p || !data || !len) {
    REFUSE(p ? p->port : 0xFF, len);
    return PLIX_UART_FAIL;
  }
  Lock h(&p->lock);
  refresh_powered(p);
  if (!p->open || !p->powered) {
    REFUSE(p->port, p->powered);
    return PLIX_UART_FAIL;
  }
  // Held across the write and the bookkeeping below. A completion that comes early waits in
  // on_tx_done until the record is filled in.
  Lock t(&p->tx.lock);
  if (p->tx_in_progress) return PLIX_UART_FAIL;
  uint32_t accepted = 0;
  if (DalUart_Write(p->dev, static_cast<const uint8_t *>(data), len, &accepted) != UART_SUCCESS) {
    REFUSE(p->port, len);
    return PLIX_UART_FAIL;
  }
  p->tx.data = static_cast<const uint8_t *>(data) + accepted;
  p->tx.total = len;
  // Zero when the driver took the whole buffer; the first completion then reports it as done.
  p->tx.left = len - accepted;
  p->tx.user = user_data;
  p->tx_in_progress = 1;
  return PLIX_UART_OK;
}

// Queues the buffer, then either prompts the hardware driver or, when notifications went unserved,
// reads the waiting data at once. In both cases the receive callback may run on the caller's
// thread before this returns.
int plix_UART_Receive(plix_uart_handle p, void *buf, uint32_t len, void *user_data) {
  if (!p || !buf || !len) {
    REFUSE(p ? p->port : 0xFF, len);
    return PLIX_UART_FAIL;
  }
  bool trigger = false;
  uint32_t got = 0;
  {
    Lock h(&p->lock);
    refresh_powered(p);
    if (!p->open || !p->powered) {
      REFUSE(p->port, p->powered);
      return PLIX_UART_FAIL;
    }
    auto *r = static_cast<RxRequest *>(zelt_malloc(sizeof(RxRequest)));
    if (!r) return PLIX_UART_FAIL;
    *r = RxRequest{nullptr, static_cast<uint8_t *>(buf), len, user_data};
    Lock g(&p->rx.lock);
    // A different user pointer starts a new series: requests queued under the old one are
    // discarded without a callback.
    if (p->rx.head && p->rx.head->user != user_data) drop_requests(p);
    if (p->rx.tail)
      p->rx.tail->next = r;
    else
      p->rx.head = r;
    p->rx.tail = r;
    if (!p->unserved) {
      trigger = true;
    } else {
      // The oldest request is filled first, which keeps the data in the order the buffers were
      // queued.
      RxRequest *first = pop_request(p);
      uint32_t overruns = 0;
      if (DalUart_Read(p->dev, first->buf, first->len, &got, &overruns) != UART_SUCCESS) got = 0;
      // A successful read settles one notification, so 3 becomes 2. A read without data shows that
      // nothing is waiting, and the count drops to 0.
      p->unserved = got ? p->unserved - 1 : 0;
      void *user = first->user;
      zelt_free(first);
      // Called below, without the locks.
      user_data = user;
    }
  }
  // Done outside the locks because TriggerRead can call on_rx_data immediately, and that takes the
  // receive lock.
  if (trigger)
    DalUart_TriggerRead(p->dev);
  else
    deliver(p, PLIX_UART_EVENT_RX_DATA, got, user_data);
  return PLIX_UART_OK;
}

int plix_UART_Power_On(plix_uart_handle p) {
  if (!p) return PLIX_UART_FAIL;
  Lock h(&p->lock);
  refresh_powered(p);
  if ((!p->open && p->powered) || DalUart_PowerSet(p->dev, UART_POWER_FULL) != UART_SUCCESS) {
    REFUSE(p->port, p->open);
    return PLIX_UART_FAIL;
  }
  p->powered = 1;
  return PLIX_UART_OK;
}

int plix_UART_Power_Off(plix_uart_handle p) {
  if (!p) return PLIX_UART_FAIL;
  Lock h(&p->lock);
  refresh_powered(p);
  // Refused while a buffer is going out. Queued receive requests are not touched and remain queued
  // while the power is off.
  if (!p->open || !p->powered || p->tx_in_progress) return PLIX_UART_FAIL;
  if (DalUart_PowerSet(p->dev, UART_POWER_OFF) != UART_SUCCESS) {
    REFUSE(p->port, 0);
    return PLIX_UART_FAIL;
  }
  p->powered = 0;
  return PLIX_UART_OK;
}

int plix_UART_Get_Power(plix_uart_handle p, uint8_t *on) {
  if (!p || !on) return PLIX_UART_FAIL;
  uint32_t state = UART_POWER_OFF;
  // Any state other than fully off reads as on, including wake-on-receive, which refresh_powered
  // does not count as powered.
  if (DalUart_PowerGet(p->dev, &state) != UART_SUCCESS) return PLIX_UART_FAIL;
  *on = state == UART_POWER_OFF ? 0 : 1;
  return PLIX_UART_OK;
}

int plix_UART_Get_Line_Mode(plix_uart_handle p, uint8_t *mode) {
  if (!p || !mode) return PLIX_UART_FAIL;
  uint8_t m = 0, level = 0;
  const plix_uart_line_mode_fn fn = g_line_mode_source ? g_line_mode_source : default_line_mode;
  if (fn(&m, &level, 0) != 0) return PLIX_UART_FAIL;
  *mode = m;
  return PLIX_UART_OK;
}

int plix_UART_Ioctl(plix_uart_handle p, uint32_t command, void *arg) {
  if (!p || (!arg && command != 22)) return PLIX_UART_FAIL;
  Lock h(&p->lock);
  refresh_powered(p);
  if (!p->open && !p->powered) return PLIX_UART_FAIL;
  const int rc = ioctl_locked(p, command, arg);
  // Results are negative, so the sign is turned for the log: PLIX_UART_BAD_VALUE appears as 2.
  if (rc != PLIX_UART_OK) REFUSE(command, static_cast<uint32_t>(-rc));
  return rc;
}

int plix_uart_rx_queue_empty(plix_uart_handle p) {
  if (!p) return 0;
  Lock h(&p->lock);
  Lock g(&p->rx.lock);
  // Answers 0 for a closed or unpowered port as well, so 0 does not prove that a request is
  // queued.
  return p->open && p->powered && !p->rx.head ? 1 : 0;
}

uint32_t plix_uart_unserved_notifications(plix_uart_handle p) {
  if (!p) return 0;
  Lock g(&p->rx.lock);
  return p->unserved;
}

void plix_uart_set_line_mode_source(plix_uart_line_mode_fn fn) { g_line_mode_source = fn; }

int32_t plix_uart_request(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                          uintptr_t a2, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t) {
  module_lock_make();
  if (!g_module_lock_made) return PLIX_UART_FAIL;
  const Caller c = caller();
  // Open is handled before the handle lookup because its first parameter is the address for the
  // new handle, not a handle value.
  if (request == PLIX_UART_REQ_OPEN) return request_open(c, p0, p1, a0, a1, a2);
  if (request < PLIX_UART_REQ_FIRST || request > PLIX_UART_REQ_LAST) return kNotAModule;
  uint32_t slot = 0;
  plix_uart_port *p = slot_port(c, p0, &slot);
  if (!p) return PLIX_UART_FAIL;
  switch (request) {
    case PLIX_UART_REQ_TRANSMIT:
      // The length is checked before it is narrowed to 32 bits; on a 64-bit machine 0x100000010
      // would otherwise turn into 16.
      if (!buffer_ok(c, p1, a0) || a0 > UINT32_MAX) return PLIX_UART_FAIL;
      return plix_UART_Transmit(p, reinterpret_cast<const void *>(p1), static_cast<uint32_t>(a0),
                                reinterpret_cast<void *>(a1));
    case PLIX_UART_REQ_RECEIVE:
      if (!buffer_ok(c, p1, a0) || a0 > UINT32_MAX) return PLIX_UART_FAIL;
      return plix_UART_Receive(p, reinterpret_cast<void *>(p1), static_cast<uint32_t>(a0),
                               reinterpret_cast<void *>(a1));
    case PLIX_UART_REQ_POWER_ON: return plix_UART_Power_On(p);
    case PLIX_UART_REQ_POWER_OFF: return plix_UART_Power_Off(p);
    case PLIX_UART_REQ_IOCTL: return request_ioctl(c, p, static_cast<uint32_t>(p1), a0);
    case PLIX_UART_REQ_CLOSE: {
      // The lookup has already released this lock, so the slot is compared again before the port
      // is closed.
      Lock g(&g_module_lock);
      if (g_slots[slot].port != p) return PLIX_UART_FAIL;  // closed meanwhile
      const int rc = plix_UART_Close(p);
      if (rc == PLIX_UART_OK) g_slots[slot] = Slot{};
      return rc;
    }
    case PLIX_UART_REQ_GET_POWER:
    case PLIX_UART_REQ_GET_LINE_MODE: {
      // The result goes to a local byte first and is copied to the caller only on success.
      uint8_t v = 0;
      const int rc = request == PLIX_UART_REQ_GET_POWER ? plix_UART_Get_Power(p, &v)
                                                        : plix_UART_Get_Line_Mode(p, &v);
      if (rc != PLIX_UART_OK) return rc;
      return copy_out(c, p1, &v, sizeof v) == 0 ? PLIX_UART_OK : PLIX_UART_FAIL;
    }
    default: return PLIX_UART_FAIL;
  }
}

// The built-in serial-port row (0x10384 to 0x1038B): 0x10384 has no
// operation in this image; the rest are this API's.
int32_t plix_sio_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                         uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7,
                         uintptr_t a8, uintptr_t a9) {
  if (request < PLIX_UART_REQ_FIRST) return PLIX_UART_FAIL;
  return plix_uart_request(request, p0, p1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

int plix_uart_register_requests(void) {
  module_lock_make();
  // The built-in row, and the ports a module still holds when it goes:
  // their receive requests point into the module's memory.
  (void)plix_family_register(PLIX_SIO_FIRST, plix_sio_handler);
  (void)zelt_module_unloaded_hook_add([](rtos_module_instance *m) { plix_uart_release_module(m); });
  // Registers two requests: the first is 0x1038B + 1 = 0x1038C, and the count is 0x1038D - 0x1038B
  // = 2.
  return plix_register_handlers(kBuiltinRowLast + 1, PLIX_UART_REQ_LAST - kBuiltinRowLast,
                                plix_uart_range_handler);
}

void plix_uart_release_module(const rtos_module_instance *instance) {
  // If the lock was never made, no module request has opened a port and there is nothing to close.
  if (!instance || !g_module_lock_made) return;
  Lock g(&g_module_lock);
  for (Slot &s : g_slots) {
    // Ports opened by kernel callers have a null owner, so they never match and stay open.
    if (!s.port || s.owner != instance) continue;
    plix_UART_Close(s.port);
    s = Slot{};
  }
}

}  // extern "C"
