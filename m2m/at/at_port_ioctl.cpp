// Control requests of the serial AT ports by the module API's UART control
// numbers. A set request takes its value in args[0]; a get request takes
// the address to write in args[0] (a byte or a 32-bit word, as the maker's
// UART API gives them). The serial I/O service is not called with a lock
// of this layer held.
#include "at_port_ioctl.h"

#include "sio_ioctl.h"
#include "ymra_uart.h"

namespace atp {

namespace {

constexpr uint32_t kDefaultSpeedBps = 115200;
constexpr uint8_t kPortTypeMain = 3;   // the main UART (AT port type 1)
constexpr uint8_t kPortTypeOther = 1;

sio_ioctl_param_type none() { return sio_ioctl_param_type{}; }

uint8_t get_byte(sio_stream_id_type stream, sio_ioctl_cmd_type cmd) {
  uint8_t v = 0;
  sio_ioctl_param_type p = none();
  p.out_byte = &v;
  sio_ioctl(stream, cmd, &p);
  return v;
}

// A set request of a line or state: any non-zero value sets it.
int32_t set_line(sio_stream_id_type stream, uint32_t argc, uintptr_t on, sio_ioctl_cmd_type set,
                 sio_ioctl_cmd_type clear) {
  if (argc < 1) return -1;
  sio_ioctl_param_type p = none();
  sio_ioctl(stream, on ? set : clear, &p);
  return 0;
}

int32_t put_byte(uintptr_t *args, uint32_t argc, uint8_t v) {
  if (argc < 1 || !args[0]) return -1;
  *reinterpret_cast<uint8_t *>(args[0]) = v;
  return 0;
}

int32_t put_word(uintptr_t *args, uint32_t argc, uint32_t v) {
  if (argc < 1 || !args[0]) return -1;
  *reinterpret_cast<uint32_t *>(args[0]) = v;
  return 0;
}

}  // namespace

uint32_t serial_port_speed(sio_stream_id_type stream) {
  uint16_t code = 0;
  sio_ioctl_param_type p = none();
  p.bitrate_out = &code;
  sio_ioctl(stream, SIO_IOCTL_UART_GET_RATE, &p);
  return sio_bitrate_to_bps(code);
}

int32_t serial_port_set_speed(sio_stream_id_type stream, uint32_t bps) {
  const sio_bitrate_type code = sio_bitrate_from_bps(bps);
  if (!code) return -1;
  sio_ioctl_param_type p = none();
  p.bitrate = code;
  sio_ioctl(stream, SIO_IOCTL_SET_RATE_NOW, &p);
  return serial_port_speed(stream) == bps ? 0 : -1;
}

int32_t serial_port_ioctl(sio_stream_id_type stream, uint32_t port_type, uint32_t request,
                          uint32_t argc, uintptr_t *args) {
  if (argc > 0 && !args) return -1;
  const uintptr_t value = argc > 0 ? args[0] : 0;
  switch (request) {
    case YMRA_UART_IOCTL_SET_SPEED:
      return argc < 1 ? -1 : serial_port_set_speed(stream, static_cast<uint32_t>(value));
    case YMRA_UART_IOCTL_GET_SPEED: return put_word(args, argc, serial_port_speed(stream));
    case YMRA_UART_IOCTL_SET_FCTL: {
      if (argc < 1 || value > 1) return -1;
      sio_ioctl_param_type p = none();
      p.flow.tx_flow = p.flow.rx_flow = value ? SIO_CTSRFR_FCTL : SIO_FCTL_OFF;
      sio_ioctl(stream, SIO_IOCTL_SET_FLOW, &p);
      return 0;
    }
    case YMRA_UART_IOCTL_GET_FCTL: {
      sio_ioctl_param_type p = none();
      sio_ioctl(stream, SIO_IOCTL_GET_FLOW, &p);
      return put_byte(args, argc, p.flow.rx_flow == SIO_CTSRFR_FCTL ? 1 : 0);
    }
    case YMRA_UART_IOCTL_SET_POWER_STATE:
      return set_line(stream, argc, value, SIO_IOCTL_UART_POWER_UP, SIO_IOCTL_UART_POWER_DOWN);
    case YMRA_UART_IOCTL_GET_POWER_STATE:
      return put_byte(args, argc, get_byte(stream, SIO_IOCTL_UART_GET_POWER));
    case YMRA_UART_IOCTL_GET_LINE_STATUS:
      return put_byte(args, argc, get_byte(stream, SIO_IOCTL_UART_GET_LINE_STATE));
    case YMRA_UART_IOCTL_GET_CTS:
      return put_word(args, argc, get_byte(stream, SIO_IOCTL_GET_RTS));
    case YMRA_UART_IOCTL_GET_DTR:
      return put_word(args, argc, get_byte(stream, SIO_IOCTL_GET_DTR));
    case YMRA_UART_IOCTL_SET_CTS: return set_line(stream, argc, value, SIO_IOCTL_RX_FLOW_ON, SIO_IOCTL_RX_FLOW_OFF);
    case YMRA_UART_IOCTL_SET_DSR: return set_line(stream, argc, value, SIO_IOCTL_DSR_ON, SIO_IOCTL_DSR_OFF);
    case YMRA_UART_IOCTL_SET_DCD: return set_line(stream, argc, value, SIO_IOCTL_DCD_ON, SIO_IOCTL_DCD_OFF);
    case YMRA_UART_IOCTL_SET_RI: return set_line(stream, argc, value, SIO_IOCTL_RI_ON, SIO_IOCTL_RI_OFF);
    case YMRA_UART_IOCTL_PURGE_TX: {
      (void)get_byte(stream, SIO_IOCTL_UART_PURGE_TX);
      return 0;
    }
    case YMRA_UART_IOCTL_GET_PORT_TYPE:
      return put_byte(args, argc, port_type == 1 ? kPortTypeMain : kPortTypeOther);
    case YMRA_UART_IOCTL_GET_RESERVED: return put_word(args, argc, 0);
    case YMRA_UART_IOCTL_GET_DEFAULT_SPEED: return put_word(args, argc, kDefaultSpeedBps);
    default: return -1;  // no such control on a serial AT port
  }
}

}  // namespace atp
