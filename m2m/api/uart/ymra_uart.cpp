// The module maker's UART API on the hardware UART driver.
//
// Ownership: a handle is allocated by ymra_uart_open (firmware heap) and
// freed by ymra_uart_close; it owns its hardware device, its 4,096-byte
// receive buffer and its event signal. The handle list holds every open
// handle, one per port; the backup table parks the trace output's handle
// while another open has taken its port over.
//
// Locks: g_list_lock guards the handle list and the backup table. The
// hardware driver's callbacks (deferred context) touch only their handle's
// counters and signal, and call the user's callback.
//
// The board's platform port numbers 0..3 map to the hardware devices below;
// the other port numbers have no device and fail to open.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "dal_uart.h"
#include "memheap.h"
#include "msg.h"
#include "ymra_uart.h"
#include "zelt.h"

namespace {

constexpr uint32_t kEvTxDone = 1u << 1;
constexpr uint32_t kEvRxReady = 1u << 2;
constexpr uint32_t kDefaultSpeed = 115200;
constexpr uint32_t kPortsWithDevice = 4;
constexpr uint32_t kDeviceIds[kPortsWithDevice] = {0x2001000, 0x2001002, 0x2001003, 0x2001001};
constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint8_t kPortTypeFirst = 3, kPortTypeOther = 1;
constexpr uint32_t kSupportedRates[] = {300,   600,   1200,  2400,   4800,   9600,  19200,
                                        38400, 57600, 115200, 230400, 460800, 921600};

struct Handle {
  uint8_t port;
  uart_device *dev;
  uint32_t flags;
  zelt_signal_t ev;
  char name[16];
  volatile uint32_t written;
  volatile uint32_t available;
  uint32_t offset;
  std::atomic<uint8_t> rx_done;    // the receive buffer is the reader's
  std::atomic<uint8_t> filling;    // a callback is filling the receive buffer
  std::atomic<uint8_t> rx_wanted;  // a fill was asked and not yet made
  volatile uint8_t tx_busy;
  std::atomic<uint8_t> writing;  // a write call is under way on the handle
  uint8_t powered;
  uint8_t *rx_buf;
  YMRA_UART_CFG cfg;
  uint32_t dtr_fctl;
};

zelt_mutex_t g_list_lock;
bool g_list_ready = false;
Handle *g_list[YMRA_UART_PORTS];
Handle *g_backup[YMRA_UART_PORTS];
uint32_t g_dtr_level = 0;

YMRA_UART_CFG default_cfg() {
  YMRA_UART_CFG c{};
  c.speed = kDefaultSpeed;
  c.stop_bits = 1;
  c.char_size = 3;
  return c;
}

bool cfg_valid(const YMRA_UART_CFG &c) {
  return c.speed != 0 && c.flow_control < 2 && c.parity < 4 && c.stop_bits < 4 && c.char_size < 4;
}

bool rate_ok(uint32_t r) {
  for (uint32_t s : kSupportedRates)
    if (s == r) return true;
  return false;
}

bool listed(Handle *h) {
  if (!g_list_ready || !h || h == reinterpret_cast<Handle *>(YMRA_UART_INVALID_HANDLE)) return false;
  zelt_pimutex_guard l(&g_list_lock);
  for (Handle *x : g_list)
    if (x == h) return true;
  return false;
}

// The two completion callbacks of a port: event 0 (transmitted, the
// handle's first result) and event 1 (received, the second result; the read
// position, the third, starts again). A handle without a user callback
// wakes its blocking caller instead.
void finish_event(Handle *h, uint32_t event, volatile uint32_t *result, uint32_t bit) {
  if (h->cfg.callback) {
    uint32_t value = *result;
    h->cfg.callback(reinterpret_cast<YMRA_UART_HANDLE>(h), event, 4, &value, h->cfg.user_data);
  } else {
    zelt_signal_set(&h->ev, bit);
  }
}

void serial_event0_done_cb(uint32_t value, Handle *h) {
  h->written = value;
  finish_event(h, YMRA_UART_TX_EV, &h->written, kEvTxDone);
}

// rx_done hands the receive buffer over: while it is 0 only the filler
// writes the buffer and its counts, while it is 1 only the reader. So the
// counts are set before it goes to 1 and cleared before it goes back to 0;
// the other order let the callback's fresh bytes be zeroed or overwritten
// by a reader in between, and they were lost.
void serial_event1_done_cb(uint32_t value, Handle *h) {
  h->available = value;
  h->offset = 0;
  h->rx_done.store(1);
}

// Makes the fill asked for in rx_wanted, when the buffer is the filler's.
// The driver's completion thread and a reader can both get here at once:
// one caller at a time fills (a second fill would overwrite the first one's
// bytes), and a caller that finds a fill under way leaves its wish, which
// the filler serves when it goes round once more. A wish made while the
// reader still holds the buffer stays until the reader hands it back
// (post_receive): the driver tells of a completed transfer once, so a wish
// dropped then left its bytes in the driver with nobody told, and a reader
// waiting for them timed out for as long as the line stayed quiet.
void fill_wanted(Handle *h) {
  while (h->rx_wanted.load() && !h->rx_done.load() && !h->filling.exchange(1)) {
    bool filled = false;
    if (!h->rx_done.load() && h->rx_wanted.exchange(0)) {
      uint32_t n = 0, overruns = 0;
      if (DalUart_Read(h->dev, h->rx_buf, YMRA_UART_RX_BUFFER_BYTES, &n, &overruns) == UART_SUCCESS && n > 0) {
        serial_event1_done_cb(n, h);
        filled = true;
      }
    }
    h->filling.store(0);
    if (filled) finish_event(h, YMRA_UART_RX_EV, &h->available, kEvRxReady);
  }
}

void rx_data_cb(void *ctx) {
  auto *h = static_cast<Handle *>(ctx);
  h->rx_wanted.store(1);
  fill_wanted(h);
}

// Receive: one request of the whole buffer is outstanding until a reader
// empties it.
void post_receive(Handle *h) {
  h->available = 0;
  h->offset = 0;
  h->rx_done.store(0);
  DalUart_TriggerRead(h->dev);
  fill_wanted(h);
}

void tx_done_cb(void *ctx) {
  auto *h = static_cast<Handle *>(ctx);
  if (!h->tx_busy) return;
  h->tx_busy = 0;
  serial_event0_done_cb(h->written, h);
}

uint32_t mask_of(uint8_t code) { return 1u << code; }

bool apply_format(Handle *h, uint8_t parity, uint8_t stop, uint8_t size) {
  // The hardware takes parity 0..3; only one stop bit and 8-bit characters.
  if (parity > 3 || stop != 1 || size != 3) return false;
  return DalUart_SetCharFormat(h->dev, mask_of(parity), mask_of(size), mask_of(stop)) == UART_SUCCESS;
}

bool apply_flow(Handle *h, uint8_t on) {
  if (on > 1) return false;
  const bool ok1 = DalUart_SetCtsControl(h->dev, on) == UART_SUCCESS;
  const bool ok2 = DalUart_SetRtsControl(h->dev, on ? UART_RTS_AUTO : UART_RTS_ASSERTED) == UART_SUCCESS;
  return ok1 && ok2;
}

bool apply_speed(Handle *h, uint32_t speed) {
  if (!rate_ok(speed) || h->tx_busy) return false;
  return DalUart_SetRate(h->dev, speed) == UART_SUCCESS;
}

// Applies a whole configuration, putting back the fields already applied
// when a later one is refused.
bool apply_cfg(Handle *h, const YMRA_UART_CFG &c) {
  if (!cfg_valid(c)) return false;
  const YMRA_UART_CFG old = h->cfg;
  if (!apply_speed(h, c.speed)) return false;
  if (!apply_flow(h, c.flow_control)) {
    apply_speed(h, old.speed);
    return false;
  }
  if (!apply_format(h, c.parity, c.stop_bits, c.char_size)) {
    apply_flow(h, old.flow_control);
    apply_speed(h, old.speed);
    return false;
  }
  h->cfg = c;
  return true;
}

Handle *make_handle(uint8_t port, uint32_t flags) {
  auto *h = static_cast<Handle *>(zelt_calloc(1, sizeof(Handle)));
  if (!h) return nullptr;
  h->rx_buf = static_cast<uint8_t *>(zelt_malloc(YMRA_UART_RX_BUFFER_BYTES));
  if (!h->rx_buf || zelt_signal_init(&h->ev) != ZELT_EOK) {
    zelt_free(h->rx_buf);
    zelt_free(h);
    return nullptr;
  }
  h->port = port;
  h->flags = flags;
  h->cfg = default_cfg();
  std::snprintf(h->name, sizeof h->name, "ymraUartEvt%u", static_cast<unsigned>(port));
  return h;
}

void free_handle(Handle *h) {
  zelt_signal_destroy(&h->ev);
  zelt_free(h->rx_buf);
  zelt_free(h);
}

bool open_device(Handle *h) {
  if (h->port >= kPortsWithDevice) return false;
  uart_device_config dc{};
  dc.device_id = kDeviceIds[h->port];
  dc.controller_type = 1;
  dc.client_ctx = h;
  dc.tx_done_cb = tx_done_cb;
  dc.rx_data_cb = rx_data_cb;
  h->dev = uart_device_init(&dc);
  if (!h->dev) return false;
  uart_open_config oc{};
  oc.baud_rate = h->cfg.speed;
  oc.parity_mask = mask_of(h->cfg.parity);
  oc.bits_mask = mask_of(h->cfg.char_size);
  oc.stop_mask = mask_of(h->cfg.stop_bits);
  oc.rts_control = UART_RTS_AUTO;
  oc.cts_control = 1;
  if (DalUart_Open(h->dev, &oc) != UART_SUCCESS) {
    DalUart_DeInit(h->dev);
    h->dev = nullptr;
    return false;
  }
  DalUart_PowerSet(h->dev, UART_POWER_FULL);
  h->powered = 1;
  apply_flow(h, h->cfg.flow_control);
  if (h->port == 0) {
    const int lvl = uart_dtr_level(h->dev);
    g_dtr_level = lvl == 0 ? 1u : 0u;
    DalUart_SetDsrLevEvtCb(h->dev, ymra_uart_dtr_cb);
  }
  return true;
}

void close_device(Handle *h) {
  if (!h->dev) return;
  DalUart_PowerSet(h->dev, UART_POWER_OFF);
  DalUart_Close(h->dev);
  DalUart_DeInit(h->dev);
  h->dev = nullptr;
}

int port_of_path(const char *path) {
  if (!path) return -1;
  if (std::strncmp(path, "/dev/TTY", 8) != 0 && std::strncmp(path, "/dev/tty", 8) != 0) return -1;
  int n = 0;
  if (std::sscanf(path + 8, "%d", &n) != 1) n = 0;
  return n;
}

bool wait_bits(Handle *h, uint32_t bits, uint16_t timeout_ms) {
  if (timeout_ms == 0) {
    zelt_signal_wait(&h->ev, bits, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    return true;
  }
  uint32_t got = 0;
  return zelt_signal_wait_timed(&h->ev, bits, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &got,
                                static_cast<uint64_t>(timeout_ms) * kTicksPerMs) == ZELT_EOK &&
         (got & bits);
}

void log_invalid(const char *fn) { MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid arguments", fn, __LINE__); }

}  // namespace

extern "C" {

YMRA_UART_HANDLE ymra_uart_open(const char *path, uint32_t flags) {
  if (!g_list_ready) {
    if (zelt_pimutex_init(&g_list_lock) != ZELT_EOK) return YMRA_UART_INVALID_HANDLE;
    g_list_ready = true;
  }
  const int port = port_of_path(path);
  if (port < 0 || port >= static_cast<int>(YMRA_UART_PORTS)) return YMRA_UART_INVALID_HANDLE;
  zelt_pimutex_guard l(&g_list_lock);
  Handle *busy = g_list[port];
  if (busy) {
    // Take-over of the trace output's port; refused while it transmits.
    if (busy->flags != YMRA_UART_FLAG_TRACE || !busy->powered || g_backup[port] || busy->tx_busy) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "_uart_open create a backup >> is_tx_in_progress= %d ",
                  (int)busy->tx_busy);
      return YMRA_UART_INVALID_HANDLE;
    }
    Handle *h = make_handle(static_cast<uint8_t>(port), flags);
    if (!h) return YMRA_UART_INVALID_HANDLE;
    // The device is reopened for the new handle so that the driver's
    // callbacks reach it; the parked handle keeps its configuration.
    close_device(busy);
    if (!open_device(h)) {
      free_handle(h);
      open_device(busy);
      post_receive(busy);
      return YMRA_UART_INVALID_HANDLE;
    }
    g_backup[port] = busy;
    g_list[port] = h;
    post_receive(h);
    return reinterpret_cast<YMRA_UART_HANDLE>(h);
  }
  Handle *h = make_handle(static_cast<uint8_t>(port), flags);
  if (!h) return YMRA_UART_INVALID_HANDLE;
  if (!open_device(h)) {
    free_handle(h);
    return YMRA_UART_INVALID_HANDLE;
  }
  g_list[port] = h;
  post_receive(h);
  return reinterpret_cast<YMRA_UART_HANDLE>(h);
}

int ymra_uart_close(YMRA_UART_HANDLE handle) {
  auto *h = reinterpret_cast<Handle *>(handle);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ymra_uart_close fd= %d handle = %p", 0, (void *)h);
  if (!listed(h) || h->port >= YMRA_UART_PORTS) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ymra_uart_close >>  ERRORR fd or handle ");
    return -1;
  }
  h->cfg.callback = nullptr;
  if (h->tx_busy) wait_bits(h, kEvTxDone, 0);
  zelt_pimutex_guard l(&g_list_lock);
  Handle *parked = g_backup[h->port];
  if (!parked) {
    close_device(h);
    g_list[h->port] = nullptr;
    free_handle(h);
    return 0;
  }
  // Hand the port back to the trace output with its own settings.
  close_device(h);
  free_handle(h);
  g_list[parked->port] = parked;
  g_backup[parked->port] = nullptr;
  if (!open_device(parked)) return -1;
  post_receive(parked);
  return 0;
}

int ymra_uart_close_request(YMRA_UART_HANDLE handle) {
  if (!handle) return 11;
  return ymra_uart_close(handle) == 0 ? 0 : 16;
}

int ymra_uart_read(YMRA_UART_HANDLE handle, void *buffer, uint32_t size) {
  auto *h = reinterpret_cast<Handle *>(handle);
  if (!buffer || size == 0 || !listed(h)) {
    log_invalid("ymra_uart_read");
    return -1;
  }
  if (!h->cfg.callback && !h->rx_done.load()) {
    zelt_signal_clear(&h->ev, kEvRxReady);
    DalUart_TriggerRead(h->dev);
    rx_data_cb(h);  // bytes the driver completed already
    if (!h->rx_done.load()) wait_bits(h, kEvRxReady, h->cfg.rx_timeout_ms);
  }
  if (!h->rx_done.load()) return 0;
  uint32_t n = h->available < size ? h->available : size;
  std::memcpy(buffer, h->rx_buf + h->offset, n);
  h->offset += n;
  h->available = h->available - n;
  if (h->available == 0) {
    post_receive(h);
  } else if (!h->cfg.callback) {
    zelt_signal_set(&h->ev, kEvRxReady);
  } else {
    uint32_t left = h->available;
    h->cfg.callback(handle, YMRA_UART_RX_EV, 4, &left, h->cfg.user_data);
  }
  return static_cast<int>(n);
}

int ymra_uart_write(YMRA_UART_HANDLE handle, const void *buffer, uint32_t size) {
  auto *h = reinterpret_cast<Handle *>(handle);
  if (!buffer || size == 0 || !listed(h)) {
    log_invalid("ymra_uart_write");
    return -1;
  }
  // One write at a time per handle: a second caller gets -1 at once. The
  // claim is atomic; a check of tx_busy alone let two callers through, and
  // the one whose completion the other took waited for ever.
  if (h->writing.exchange(1)) return -1;
  struct Release {
    Handle *h;
    ~Release() { h->writing.store(0); }
  } release{h};
  if (h->tx_busy) return -1;
  if (!h->cfg.callback) zelt_signal_clear(&h->ev, kEvTxDone);
  h->written = 0;
  const auto *p = static_cast<const uint8_t *>(buffer);
  uint32_t done = 0;
  // The driver takes at most its buffer at a time; a long write goes out in
  // pieces and completes once.
  while (done < size) {
    uint32_t accepted = 0;
    h->tx_busy = 1;
    if (DalUart_Write(h->dev, p + done, size - done, &accepted) != UART_SUCCESS) {
      h->tx_busy = 0;
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: plix_UART_Transmit error %d", "ymra_uart_write",
                  __LINE__, -1);
      return done ? static_cast<int>(done) : -1;
    }
    done += accepted;
    h->written = done;
    if (done < size) {
      if (!wait_bits(h, kEvTxDone, h->cfg.tx_timeout_ms)) return static_cast<int>(done);
    }
  }
  if (h->cfg.callback) return 0;
  if (!wait_bits(h, kEvTxDone, h->cfg.tx_timeout_ms)) return static_cast<int>(h->written);
  return static_cast<int>(h->written);
}

int ymra_uart_ioctl(YMRA_UART_HANDLE handle, uint32_t request, void *arg) {
  auto *h = reinterpret_cast<Handle *>(handle);
  if (request >= YMRA_UART_IOCTL_COUNT || !listed(h)) return -1;
  const auto value = reinterpret_cast<uintptr_t>(arg);
  auto out8 = [arg](uint8_t v) {
    if (!arg) return -1;
    *static_cast<uint8_t *>(arg) = v;
    return 0;
  };
  auto out32 = [arg](uint32_t v) {
    if (!arg) return -1;
    *static_cast<uint32_t *>(arg) = v;
    return 0;
  };
  switch (request) {
    case YMRA_UART_IOCTL_SET_CFG:
      if (!arg) return -1;
      return apply_cfg(h, *static_cast<const YMRA_UART_CFG *>(arg)) ? 0 : -1;
    case YMRA_UART_IOCTL_GET_CFG: {
      if (!arg) return -1;
      uint32_t rate = 0;
      if (DalUart_GetRate(h->dev, &rate) == UART_SUCCESS) h->cfg.speed = rate;
      *static_cast<YMRA_UART_CFG *>(arg) = h->cfg;
      return 0;
    }
    case YMRA_UART_IOCTL_SET_SPEED:
      if (!apply_speed(h, static_cast<uint32_t>(value))) return -1;
      h->cfg.speed = static_cast<uint32_t>(value);
      return 0;
    case YMRA_UART_IOCTL_GET_SPEED: {
      uint32_t rate = 0;
      if (DalUart_GetRate(h->dev, &rate) != UART_SUCCESS) return -1;
      h->cfg.speed = rate;
      return out32(rate);
    }
    case YMRA_UART_IOCTL_SET_FCTL:
      if (value > 1 || !apply_flow(h, static_cast<uint8_t>(value))) return -1;
      h->cfg.flow_control = static_cast<uint8_t>(value);
      return 0;
    case YMRA_UART_IOCTL_GET_FCTL: return out8(h->cfg.flow_control);
    case YMRA_UART_IOCTL_SET_PARITY:
      if (value > 3 || !apply_format(h, static_cast<uint8_t>(value), h->cfg.stop_bits, h->cfg.char_size)) return -1;
      h->cfg.parity = static_cast<uint8_t>(value);
      return 0;
    case YMRA_UART_IOCTL_GET_PARITY: return out8(h->cfg.parity);
    case YMRA_UART_IOCTL_SET_STOP_BITS:
      if (value > 3 || !apply_format(h, h->cfg.parity, static_cast<uint8_t>(value), h->cfg.char_size)) return -1;
      h->cfg.stop_bits = static_cast<uint8_t>(value);
      return 0;
    case YMRA_UART_IOCTL_GET_STOP_BITS: return out8(h->cfg.stop_bits);
    case YMRA_UART_IOCTL_SET_CHAR_SIZE:
      if (value > 3 || !apply_format(h, h->cfg.parity, h->cfg.stop_bits, static_cast<uint8_t>(value))) return -1;
      h->cfg.char_size = static_cast<uint8_t>(value);
      return 0;
    case YMRA_UART_IOCTL_GET_CHAR_SIZE: return out8(h->cfg.char_size);
    case YMRA_UART_IOCTL_SET_TX_TIMEOUT: h->cfg.tx_timeout_ms = static_cast<uint16_t>(value); return 0;
    case YMRA_UART_IOCTL_GET_TX_TIMEOUT:
      if (!arg) return -1;
      *static_cast<uint16_t *>(arg) = h->cfg.tx_timeout_ms;
      return 0;
    case YMRA_UART_IOCTL_SET_RX_TIMEOUT: h->cfg.rx_timeout_ms = static_cast<uint16_t>(value); return 0;
    case YMRA_UART_IOCTL_GET_RX_TIMEOUT:
      if (!arg) return -1;
      *static_cast<uint16_t *>(arg) = h->cfg.rx_timeout_ms;
      return 0;
    case YMRA_UART_IOCTL_SET_CB_FN: h->cfg.callback = reinterpret_cast<YMRA_UART_CB_FUNC>(arg); return 0;
    case YMRA_UART_IOCTL_GET_CB_FN:
      if (!arg) return -1;
      *static_cast<YMRA_UART_CB_FUNC *>(arg) = h->cfg.callback;
      return 0;
    case YMRA_UART_IOCTL_SET_CB_USERDATA: h->cfg.user_data = arg; return 0;
    case YMRA_UART_IOCTL_GET_CB_USERDATA:
      if (!arg) return -1;
      *static_cast<void **>(arg) = h->cfg.user_data;
      return 0;
    case YMRA_UART_IOCTL_SET_POWER_STATE:
      if (DalUart_PowerSet(h->dev, value ? UART_POWER_FULL : UART_POWER_OFF) != UART_SUCCESS) return -1;
      h->powered = value ? 1 : 0;
      return 0;
    case YMRA_UART_IOCTL_GET_POWER_STATE: return out8(h->powered);
    case YMRA_UART_IOCTL_GET_CTS: {
      uint32_t cts = 0;
      if (DalUart_GetCTS(h->dev, &cts) != UART_SUCCESS) return -1;
      return out32(cts);
    }
    case YMRA_UART_IOCTL_GET_DTR: {
      const int lvl = uart_dtr_level(h->dev);
      if (lvl < 0) return -1;
      return out32(lvl == 0 ? 1u : 0u);
    }
    case YMRA_UART_IOCTL_SET_DSR:
    case YMRA_UART_IOCTL_SET_DCD:
    case YMRA_UART_IOCTL_SET_RI: {
      static const char *const kNames[] = {"DSR", "DCD", "RING"};
      const uint32_t line = request == YMRA_UART_IOCTL_SET_DSR ? 14 : request == YMRA_UART_IOCTL_SET_DCD ? 16 : 15;
      const int rc = uart_drive_output(h->dev, line, value ? 1 : 0);
      if (rc == -13) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Unable to set %s pin: not initialized",
                    kNames[request - YMRA_UART_IOCTL_SET_DSR]);
      }
      return rc == 0 ? 0 : -1;
    }
    case YMRA_UART_IOCTL_SET_DTR_FCTL:
      if (value > 1) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Unable to set DTR flow control: invalid configuration value");
        return -1;
      }
      if (h->port != 0) {
        if (value == 0) return 0;
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Unable to set DTR flow control: operation not allowed");
        return -1;
      }
      if (DalUart_DsrMonitorEnable(h->dev, static_cast<uint32_t>(value)) != UART_SUCCESS) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Unable to set DTR flow control: not initialized");
        return -1;
      }
      h->dtr_fctl = static_cast<uint32_t>(value);
      return 0;
    case YMRA_UART_IOCTL_GET_DTR_FCTL: return out32(h->dtr_fctl);
    case YMRA_UART_IOCTL_GET_RX_ACTIVE: {
      uint32_t a = 0;
      if (DalUart_RxActive(h->dev, &a) != UART_SUCCESS) return -1;
      return out8(a ? 1 : 0);
    }
    case YMRA_UART_IOCTL_GET_TX_IN_PROGRESS: return out8(h->tx_busy);
    case YMRA_UART_IOCTL_PURGE_TX:
      h->tx_busy = 0;
      return DalUart_PurgeTx(h->dev) == UART_SUCCESS ? 0 : -1;
    case YMRA_UART_IOCTL_GET_DEV_HANDLE:
      if (!arg) return -1;
      *static_cast<uintptr_t *>(arg) = reinterpret_cast<uintptr_t>(h->dev);
      return 0;
    case YMRA_UART_IOCTL_GET_PORT_TYPE: return out8(h->port == 0 ? kPortTypeFirst : kPortTypeOther);
    case YMRA_UART_IOCTL_GET_RESERVED: return out32(0);
    case YMRA_UART_IOCTL_GET_TX_EMPTY: {
      uint32_t st = 0;
      if (DalUart_GetStatus(h->dev, &st) != UART_SUCCESS) return -1;
      return out8((st & UART_STATUS_TX_EMPTY) ? 1 : 0);
    }
    case YMRA_UART_IOCTL_GET_DEFAULT_SPEED: {
      static const uint32_t kBy[] = {115200, 9600, 19200, 38400, 57600};
      const uint32_t v = uart_hw_variant();
      return out32(v >= 1 && v <= 4 ? kBy[v] : kDefaultSpeed);
    }
    default: return -1;  // 12, 13, 24 (no line-status query here), 27
  }
}

void ymra_uart_dtr_cb(uint32_t, uint32_t level) {
  g_dtr_level = level;
  Handle *h = g_list_ready ? g_list[0] : nullptr;
  if (h && h->cfg.callback) {
    uint8_t lv = static_cast<uint8_t>(level);
    h->cfg.callback(reinterpret_cast<YMRA_UART_HANDLE>(h), YMRA_UART_DTR_EV, 1, &lv, h->cfg.user_data);
  }
}

int ymra_uart_open_handles(YMRA_UART_HANDLE *out, int max) {
  if (!g_list_ready || !out || max <= 0) return 0;
  zelt_pimutex_guard l(&g_list_lock);
  int n = 0;
  for (Handle *h : g_list)
    if (h && n < max) out[n++] = reinterpret_cast<YMRA_UART_HANDLE>(h);
  return n;
}

int ymra_uart_port_index(YMRA_UART_HANDLE handle) {
  auto *h = reinterpret_cast<Handle *>(handle);
  return listed(h) ? h->port : -1;
}

}  // extern "C"
