// The UART side of low power: the ports' power and DSR, their busy check,
// and the main port's DTR watch.
//
// Two kinds of port are switched. The UART API's open handles answer its
// requests 0x16 (power), 0x17 (power state), 0x1c (DSR), 0x21 and 0x22
// (work pending). The UART ports the serial layer has open (the AT ports
// and whatever the port map runs on a UART) are serial streams, not UART
// API handles: the serial layer tells which are open and whether they have
// work (siors232_get_port_info), the serial I/O service powers them down
// and up through their streams (ioctls 44, 45, 61), and the serial layer
// drives their DSR. Both kinds are collected into one list per pass, so a
// failed pass is undone on every port whatever its kind.
//
// Contexts: the switching runs in "LPTask", the check in the timer
// service's callback task; neither holds a lock across a port call. The
// DTR watch runs in the UART driver's control-line task.
#include <atomic>

#include "sio.h"
#include "siors232.h"
#include "ymra_bxp_at.h"
#include "ymra_low_power.h"
#include "ymra_uart.h"

namespace {

constexpr uint32_t kReqPower = YMRA_UART_IOCTL_SET_POWER_STATE;      // 0x16
constexpr uint32_t kReqPowerState = YMRA_UART_IOCTL_GET_POWER_STATE; // 0x17
constexpr uint32_t kReqDsr = YMRA_UART_IOCTL_SET_DSR;                // 0x1c
constexpr uint32_t kReqRxBusy = YMRA_UART_IOCTL_GET_RX_ACTIVE;       // 0x21
constexpr uint32_t kReqTxBusy = YMRA_UART_IOCTL_GET_TX_IN_PROGRESS;  // 0x22
constexpr uint32_t kReqTxEmpty = YMRA_UART_IOCTL_GET_TX_EMPTY;       // 0x27
constexpr uint8_t kModeDtr = 5;
constexpr uint32_t kMaxPorts = YMRA_UART_PORTS + SIORS232_UART_PORTS;

// One port of a pass: a UART API handle, or a serial-layer UART index.
struct Port {
  YMRA_UART_HANDLE handle = nullptr;
  int serial = -1;
  sio_stream_id_type stream = SIO_NO_STREAM_ID;
};

sio_port_id_type sio_port(int index) { return static_cast<sio_port_id_type>(SIO_PORT_UART_MAIN + index); }

uint32_t collect(Port (&out)[kMaxPorts]) {
  YMRA_UART_HANDLE handles[YMRA_UART_PORTS];
  const int n = ymra_uart_open_handles(handles, static_cast<int>(YMRA_UART_PORTS));
  uint32_t count = 0;
  for (int i = 0; i < n; i++) out[count++].handle = handles[i];
  for (uint32_t i = 0; i < SIORS232_UART_PORTS; i++) {
    siors232_port_info info{};
    if (siors232_get_port_info(i, &info) != 0 || !info.open || info.stream_id == SIO_NO_STREAM_ID) continue;
    out[count].serial = static_cast<int>(i);
    out[count].stream = info.stream_id;
    count++;
  }
  return count;
}

// 1 on, 0 off, -1 unknown.
int power_state(const Port &p) {
  if (p.handle) {
    uint8_t on = 0;
    return ymra_uart_ioctl(p.handle, kReqPowerState, &on) == 0 ? (on ? 1 : 0) : -1;
  }
  uint8_t on = 0;
  sio_ioctl_param_type a{};
  a.out_byte = &on;
  sio_ioctl(p.stream, SIO_IOCTL_UART_GET_POWER, &a);
  return on ? 1 : 0;
}

bool set_power(const Port &p, bool on) {
  if (p.handle) return ymra_uart_ioctl(p.handle, kReqPower, reinterpret_cast<void *>(uintptr_t{on ? 1u : 0u})) == 0;
  sio_ioctl_param_type a{};
  if (on) {
    sio_ioctl(p.stream, SIO_IOCTL_UART_POWER_UP, &a);
  } else {
    uint8_t refused = 1;
    a.out_byte = &refused;
    sio_ioctl(p.stream, SIO_IOCTL_UART_POWER_DOWN, &a);
    if (refused) return false;
  }
  return power_state(p) == (on ? 1 : 0);
}

// DSR tells the host whether the port listens. Only the first UART has
// the line, and not on every board variant, so a port that cannot drive
// it does not fail the pass: its power is what the pass is about.
void set_dsr(const Port &p, uint32_t level) {
  if (p.handle) {
    if (ymra_uart_port_index(p.handle) == 0)
      ymra_uart_ioctl(p.handle, kReqDsr, reinterpret_cast<void *>(uintptr_t{level}));
  } else if (p.serial == 0) {
    siors232_drive_dsr(sio_port(p.serial), level);
  }
}

int busy(const Port &p, uint32_t kind, uint8_t *out) {
  if (p.handle) {
    uint8_t b = 0;
    if (ymra_uart_ioctl(p.handle, kind == 0 ? kReqRxBusy : kReqTxBusy, &b) != 0) return -1;
    // Kind 0 is the service's question "is there work": a write in flight
    // counts too. Either kind counts bytes still in the transmitter: a write
    // the FIFO took whole is done for the driver but not on the wire.
    uint8_t tx = 0, empty = 1;
    if (kind == 0 && ymra_uart_ioctl(p.handle, kReqTxBusy, &tx) == 0) b |= tx;
    if (ymra_uart_ioctl(p.handle, kReqTxEmpty, &empty) == 0 && !empty) b = 1;
    *out = b ? 1 : 0;
    return 0;
  }
  siors232_port_info info{};
  if (siors232_get_port_info(static_cast<uint32_t>(p.serial), &info) != 0) return -1;
  *out = (info.tx_pending || (kind == 0 && info.rx_active)) ? 1 : 0;
  return 0;
}

std::atomic<ymra_uart_dtr_fn> g_dtr_fn{nullptr};

// (0, 1) DTR asserted, (0, 0) dropped; acts only in functionality mode 5.
void dtr_watch(uint32_t, uint32_t asserted) {
  const ymra_uart_dtr_fn fn = g_dtr_fn.load();
  if (!fn) return;
  uint8_t mode = 0;
  if (ymra_atp_get_low_power_state(0, &mode, nullptr, 0) != 0 || mode != kModeDtr) return;
  fn(asserted ? 0u : 1u);
}

}  // namespace

extern "C" {

int ymra_uart_low_power_check(uint32_t kind, uint8_t *busy_flag) {
  if (!busy_flag) return -1;
  *busy_flag = 0;
  Port ports[kMaxPorts];
  const uint32_t n = collect(ports);
  int result = 1;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t b = 0;
    if (busy(ports[i], kind, &b) != 0) {
      result = 0;
      continue;
    }
    if (b) *busy_flag = 1;
  }
  return result;
}

int ymra_uart_low_power_set(uint32_t low_power) {
  Port ports[kMaxPorts];
  const uint32_t n = collect(ports);
  bool ok = true;
  if (low_power) {
    for (uint32_t i = 0; i < n; i++) {
      set_dsr(ports[i], 0);
      if (set_power(ports[i], false)) continue;
      if (power_state(ports[i]) == 1) set_dsr(ports[i], 1);
      ok = false;
    }
    if (!ok) {
      for (uint32_t i = 0; i < n; i++) {
        if (power_state(ports[i]) != 0) continue;
        set_power(ports[i], true);
        set_dsr(ports[i], 1);
      }
    }
  } else {
    for (uint32_t i = 0; i < n; i++) {
      if (set_power(ports[i], true)) {
        set_dsr(ports[i], 1);
        continue;
      }
      ok = false;
    }
    if (!ok) {
      for (uint32_t i = 0; i < n; i++) {
        if (power_state(ports[i]) != 1) continue;
        set_dsr(ports[i], 0);
        set_power(ports[i], false);
      }
    }
  }
  return ok ? 1 : 0;
}

int ymra_uart_register_dtr_cb(ymra_uart_dtr_fn fn) {
  g_dtr_fn.store(fn);
  return siors232_mdd_set_dtr_watch(fn ? dtr_watch : nullptr) == 0 ? 0 : 1;
}

}  // extern "C"
