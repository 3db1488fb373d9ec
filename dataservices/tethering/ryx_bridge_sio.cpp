// Stream work of the serial data bridge: the serial service's calls on a
// record's streams (data or control streams by the record's mode), opening
// a port with its transmit watermark queue, and inbound flow switching.
// Watermark callbacks only post commands to the bridge task.
#include "msg.h"
#include "ryx_bridge.h"
#include "ryx_bridge_internal.h"
#include "siors232.h"

namespace ryx {
namespace {

void wm_cb(dsm_watermark_type *, void *data) {
  const auto word = reinterpret_cast<uintptr_t>(data);
  post(static_cast<uint8_t>(word >> 8), static_cast<uint32_t>(word & 0xFF));
}
void *wm_word(uint8_t cmd, uint32_t index) { return reinterpret_cast<void *>((uintptr_t(cmd) << 8) | index); }

}  // namespace

void ioctl(const ryx_bridge_port &r, int16_t stream, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  sio_ioctl_param_type none{};
  if (p == nullptr) p = &none;
  if (r.control_mode) sio_control_ioctl(stream, cmd, p);
  else sio_ioctl(stream, cmd, p);
}

int16_t sid(uint16_t s) { return static_cast<int16_t>(s); }

bool read_line(const ryx_bridge_port &r, uint16_t stream, sio_ioctl_cmd_type cmd) {
  uint8_t level = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &level;
  ioctl(r, sid(stream), cmd, &p);
  return level != 0;
}

void init_wm(dsm_watermark_type *wm, q_type *q, uint8_t low_cmd, uint8_t high_cmd, uint32_t index, bool control) {
  q_init(q);
  dsm_queue_init(wm, ryx_bridge_dne_count(), q);
  dsm_set_low_wm(wm, RYX_BRIDGE_LOW_WM);
  dsm_set_hi_wm(wm, control ? RYX_BRIDGE_HIGH_WM_CONTROL : RYX_BRIDGE_HIGH_WM);
  dsm_set_limit(wm, ryx_bridge_dne_count());
  wm->limit_packets = RYX_BRIDGE_DNE_PACKETS;
  wm->low_cb = wm_cb;
  wm->low_data = wm_word(low_cmd, index);
  // A queue of small packets may fill to its packet limit without ever
  // rising above the low mark: running empty releases held packets too.
  wm->gone_empty_cb = wm_cb;
  wm->gone_empty_data = wm->low_data;
  wm->high_cb = wm_cb;
  wm->high_data = wm_word(high_cmd, index);
}

uint16_t open_stream(uint16_t port, dsm_watermark_type *wm, sio_rx_func_ptr_type rx, bool control,
                     dsm_pool_mgmt_table_type **rx_pool) {
  sio_open_type o{};
  o.open_param = rx_pool;
  o.stream_mode = SIO_GENERIC_MODE;
  o.tx_queue = wm;
  o.rx_bitrate = SIO_BITRATE_BEST;
  o.tx_bitrate = SIO_BITRATE_BEST;
  o.port_id = port;
  o.rx_func_ptr = rx;
  // A UART needs a device of the driver's own before a stream opens ("has
  // one already", as UART1 under the AT engine, is fine).
  if (SIO_PORT_MAJOR(port) == SIO_PORT_MAJOR(SIO_PORT_UART_MAIN)) (void)siors232_mdd_provision(port);
  const sio_stream_id_type s = control ? sio_control_open(&o) : sio_open(&o);
  return s == SIO_NO_STREAM_ID ? RYX_BRIDGE_NO_STREAM : static_cast<uint16_t>(s);
}

void enable_inbound(const ryx_bridge_port &r, uint16_t stream) {
  sio_ioctl_param_type p{};
  p.word = 1;
  ioctl(r, sid(stream), SIO_IOCTL_RX_FLOW_ON, &p);
}

void set_inbound(const ryx_bridge_port &r, uint16_t stream, bool on) {
  if (stream == RYX_BRIDGE_NO_STREAM) return;
  sio_ioctl_param_type p{};
  p.word = 1;
  ioctl(r, sid(stream), on ? SIO_IOCTL_RX_FLOW_ON : SIO_IOCTL_RX_FLOW_OFF, &p);
}

}  // namespace ryx
