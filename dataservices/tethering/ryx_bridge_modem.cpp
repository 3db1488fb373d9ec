// Modem side of the serial data bridge: each record's modem data port with
// its stream and transmit queue, the modem's line signals mirrored onto the
// physical side, and the clearing of a record once its modem stream has
// closed. Callbacks are bound to a record index and only post commands,
// except the close callback, which clears the record.
#include "msg.h"
#include "ryx_bridge.h"
#include "ryx_bridge_internal.h"

namespace ryx {
namespace {

ryx_bridge_port &record(uint32_t i) { return *ryx_bridge_record(i); }

template <uint32_t I>
void modem_rx(dsm_item_type **chain) {
  post_data(RYX_BRIDGE_CMD_MODEM_RX, I, *chain);
  *chain = nullptr;
}
template <uint32_t I>
void modem_dtr(void *) {
  post(RYX_BRIDGE_CMD_MODEM_DTR, I);
}
template <uint32_t I>
void modem_cd(void *) {
  post(RYX_BRIDGE_CMD_MODEM_CD, I);
}
template <uint32_t I>
void modem_ri(void *) {
  post(RYX_BRIDGE_CMD_MODEM_RI, I);
}
template <uint32_t I>
void close_done() {
  clear_record(I);
}

struct ModemCbs {
  sio_rx_func_ptr_type modem_rx;
  sio_ioctl_data_callback_type modem_dtr, modem_cd, modem_ri;
  sio_vv_func_ptr_type close_done;
};
template <uint32_t I>
constexpr ModemCbs cbs() {
  return {modem_rx<I>, modem_dtr<I>, modem_cd<I>, modem_ri<I>, close_done<I>};
}
constexpr ModemCbs kModemCbs[RYX_BRIDGE_RECORDS] = {cbs<0>(), cbs<1>(), cbs<2>(), cbs<3>(), cbs<4>()};

}  // namespace

bool open_modem_side(uint32_t i) {
  ryx_bridge_port &r = record(i);
  if (r.modem_stream != RYX_BRIDGE_NO_STREAM) return true;
  init_wm(&r.modem_tx_wm, &r.modem_tx_q, RYX_BRIDGE_CMD_MODEM_TX_LOW, RYX_BRIDGE_CMD_MODEM_TX_HIGH, i, r.control_mode);
  r.modem_stream = open_stream(r.modem_port, &r.modem_tx_wm, kModemCbs[i].modem_rx, r.control_mode);
  if (r.modem_stream == RYX_BRIDGE_NO_STREAM) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: open of modem port 0x%04x failed", r.modem_port);
    DSM_QUEUE_DESTROY(&r.modem_tx_wm);
    q_destroy(&r.modem_tx_q);
    return false;
  }
  return true;
}

void register_modem_lines(uint32_t i) {
  ryx_bridge_port &r = record(i);
  sio_ioctl_param_type p{};
  p.cb_with_data.cb = kModemCbs[i].modem_dtr;
  ioctl(r, sid(r.modem_stream), SIO_IOCTL_DTR_EVT_ON, &p);
  if (!r.control_mode) {
    p.cb_with_data.cb = kModemCbs[i].modem_cd;
    ioctl(r, sid(r.modem_stream), SIO_IOCTL_DCD_EVT_ON, &p);
    p.cb_with_data.cb = kModemCbs[i].modem_ri;
    ioctl(r, sid(r.modem_stream), SIO_IOCTL_RI_EVT_ON, &p);
  }
}

void close_modem_side(uint32_t i) { sio_close(sid(record(i).modem_stream), kModemCbs[i].close_done); }

// Mirrors one modem line onto the physical side.
void mirror(uint32_t i, sio_ioctl_cmd_type get, sio_ioctl_cmd_type on, sio_ioctl_cmd_type off) {
  ryx_bridge_port &r = record(i);
  if (r.modem_stream == RYX_BRIDGE_NO_STREAM) return;
  const bool level = read_line(r, r.modem_stream, get);
  if (r.phys_stream != RYX_BRIDGE_NO_STREAM) ioctl(r, sid(r.phys_stream), level ? on : off);
}

void clear_record(uint32_t i) {
  ryx_bridge_port &r = record(i);
  r.phys_port = 0;
  r.modem_port = 0;
  r.phys_stream = r.modem_stream = RYX_BRIDGE_NO_STREAM;
  if (r.on_clear != nullptr) {
    auto fn = r.on_clear;
    r.on_clear = nullptr;
    fn(i);
  }
}

}  // namespace ryx
