// Streams and queues of the control bridge (control ports 0x307 and 0x432)
// and of the logical-port bridge (logical ports 0x901..0x903 joined one to
// one with modem-side streams).
//
// Ownership: the queues live in the two bridges' states (static here); a
// control port whose open fails has its queue destroyed again. Callbacks
// only post, except the logical receive queue's non-empty callback, which
// moves its packets to the instance's modem-side stream itself.
#include <cstring>
#include <initializer_list>

#include "msg.h"
#include "ryx_bridge.h"
#include "zelt_boot.h"

namespace {

constexpr uint16_t kRawBitrateLimit = 0x7FFE;
// Commands the control bridge's callbacks post.
constexpr uint32_t kCtlLineChange = 1, kCtlRx = 2;
constexpr uint32_t kCtlPeriphLow = 3, kCtlPeriphHigh = 4, kCtlModemLow = 5, kCtlModemHigh = 6;
constexpr uint32_t kMapEcmPortUp = 38;  // handed to the mobile-access-point service
constexpr sio_ioctl_cmd_type kIoctlEcmMode = 56;

ryx_ctx g_ctl = {.periph_stream = -1, .modem_stream = -1};
ryx_logical_state g_logical_store;
ryx_logical_state *g_logical;
uint8_t g_zero_params[16];

void default_post(uint32_t, int16_t, dsm_item_type *packet) { DSM_FREE_PACKET(&packet); }
ryx_rmnet_ctl_post_fn g_post = default_post;
ryx_logical_event_fn g_event;

// The streams, the logical state and the callbacks the boot's tasks set are
// one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ctl = ryx_ctx{};
  g_ctl.periph_stream = g_ctl.modem_stream = -1;
  g_logical = nullptr;
  g_post = default_post;
  g_event = nullptr;
});

int side(uint16_t port) { return port == RYX_RMNET_CTL_PERIPHERAL_PORT ? 0 : 1; }

void wm_ctl(dsm_watermark_type *, void *data) { g_post(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), -1, nullptr); }
void rx_periph(dsm_item_type **chain) {
  g_post(kCtlRx, g_ctl.periph_stream, *chain);
  *chain = nullptr;
}
void rx_modem(dsm_item_type **chain) {
  g_post(kCtlRx, g_ctl.modem_stream, *chain);
  *chain = nullptr;
}
void periph_line() { g_post(kCtlLineChange, g_ctl.periph_stream, nullptr); }

// Asks the host port whether it runs in Ethernet mode; such a port goes to
// the mobile access point and is not bridged (true then).
bool ryx_ecm_port_check(sio_stream_id_type stream) {
  uint8_t ecm = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &ecm;
  sio_control_ioctl(stream, kIoctlEcmMode, &p);
  if (ecm == 0) return false;
  g_post(kMapEcmPortUp, stream, nullptr);
  return true;
}

// ---- logical ports ------------------------------------------------------------

uint32_t g_instance_numbers[RYX_LOGICAL_INSTANCES] = {0, 1, 2};

void wm_log(dsm_watermark_type *, void *data) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ryx_bridge_logical: watermark of instance %d",
              static_cast<int>(reinterpret_cast<uintptr_t>(data)));
}

void rx_non_empty(dsm_watermark_type *wm, void *data) {
  const auto inst = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
  // The queue's lock is held here: take packets without re-entering it.
  while (wm->backing_queue != nullptr) {
    auto *p = static_cast<dsm_item_type *>(q_get(wm->backing_queue));
    if (p == nullptr) break;
    const uint32_t n = dsm_length_packet(p);
    wm->byte_count = wm->byte_count > n ? wm->byte_count - n : 0;
    if (g_logical->modem_stream[inst] >= 0) sio_transmit(g_logical->modem_stream[inst], p);
    else DSM_FREE_PACKET(&p);
  }
}

void event(uint32_t ev, void *data) {
  if (g_event != nullptr) g_event(ev, *static_cast<uint32_t *>(data));
}
void ev11(void *d) { event(0x11, d); }
void ev12(void *d) { event(0x12, d); }
void ev13(void *d) { event(0x13, d); }
void ev14(void *d) { event(0x14, d); }
void ev15(void *d) { event(0x15, d); }
void ev16(void *d) { event(0x16, d); }

void init_queue(dsm_watermark_type *wm, q_type *q, uint32_t low, uint32_t high, uint32_t limit) {
  q_init(q);
  dsm_queue_init(wm, limit, q);
  dsm_set_low_wm(wm, low);
  dsm_set_hi_wm(wm, high);
  dsm_set_limit(wm, limit);
  wm->limit_packets = RYX_BRIDGE_DNE_PACKETS;
}

}  // namespace

extern "C" {

void ryx_rmnet_ctl_set_post(ryx_rmnet_ctl_post_fn fn) { g_post = fn != nullptr ? fn : default_post; }
void ryx_bridge_logical_set_event(ryx_logical_event_fn fn) { g_event = fn; }
ryx_ctx *ryx_rmnet_ctl_get_state(void) { return &g_ctl; }
ryx_logical_state *ryx_bridge_logical_get_state(void) { return g_logical; }

ryx_logical_state *ryx_bridge_logical_state_create(void) {
  if (g_logical == nullptr) {
    std::memset(&g_logical_store, 0, sizeof g_logical_store);
    for (uint32_t i = 0; i < RYX_LOGICAL_INSTANCES; i++)
      g_logical_store.modem_stream[i] = g_logical_store.logical_stream[i] = -1;
    g_logical = &g_logical_store;
  }
  return g_logical;
}

void ryx_rmnet_ctl_port_open(uint16_t port) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx_rmnet_ctl_port_open: port 0x%04x", port);
  if (port != RYX_RMNET_CTL_PERIPHERAL_PORT && port != RYX_RMNET_CTL_MODEM_PORT) return;
  const int s = side(port);
  dsm_watermark_type *wm = s == 0 ? &g_ctl.periph_tx_wm : &g_ctl.modem_tx_wm;
  q_type *q = s == 0 ? &g_ctl.periph_tx_q : &g_ctl.modem_tx_q;
  init_queue(wm, q, RYX_RMNET_CTL_LOW_WM, RYX_RMNET_CTL_HIGH_WM, RYX_RMNET_CTL_LIMIT);
  wm->low_cb = wm_ctl;
  wm->low_data = reinterpret_cast<void *>(uintptr_t(s == 0 ? kCtlPeriphLow : kCtlModemLow));
  wm->high_cb = wm_ctl;
  wm->high_data = reinterpret_cast<void *>(uintptr_t(s == 0 ? kCtlPeriphHigh : kCtlModemHigh));
  g_ctl.tx_wm_live[s] = 1;
  sio_open_type o{};
  std::memset(g_zero_params, 0, sizeof g_zero_params);
  o.stream_mode = SIO_GENERIC_MODE;
  o.tx_queue = wm;
  o.rx_bitrate = o.tx_bitrate = kRawBitrateLimit;
  o.port_id = port;
  o.rx_func_ptr = s == 0 ? rx_periph : rx_modem;
  o.open_param = g_zero_params;
  const sio_stream_id_type stream = sio_control_open(&o);
  if (stream == SIO_NO_STREAM_ID) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_rmnet_ctl_port_open: port 0x%04x open failed (%d)", port, stream);
    DSM_QUEUE_DESTROY(wm);
    q_destroy(q);
    g_ctl.tx_wm_live[s] = 0;
    return;
  }
  if (s == 1) {
    g_ctl.modem_stream = stream;
    return;
  }
  g_ctl.periph_stream = stream;
  if (ryx_ecm_port_check(stream)) return;
  sio_ioctl_param_type cb{};
  cb.callback = periph_line;
  sio_control_ioctl(stream, SIO_IOCTL_DTR_CB_ON, &cb);
}

void ryx_bridge_logical_ports_open(void) {
  if (g_logical == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge_logical_ports_open: no bridge state");
    return;
  }
  for (uint32_t i = 0; i < RYX_LOGICAL_INSTANCES; i++)
    ryx_bridge_logical_port_open(i, static_cast<uint16_t>(RYX_LOGICAL_PORT_FIRST + i));
}

void ryx_bridge_logical_port_open(uint32_t inst, uint16_t port) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx_bridge_logical_port_open: port 0x%04x instance %d", port,
              static_cast<int>(inst));
  if (g_logical == nullptr || inst >= RYX_LOGICAL_INSTANCES) return;
  ryx_logical_state &st = *g_logical;
  const uint32_t limit = ryx_bridge_dne_count();
  void *idata = reinterpret_cast<void *>(uintptr_t(inst));
  init_queue(&st.tx_wm[inst], &st.tx_q[inst], RYX_BRIDGE_LOW_WM, RYX_BRIDGE_HIGH_WM, limit);
  st.tx_wm[inst].low_cb = st.tx_wm[inst].high_cb = wm_log;
  st.tx_wm[inst].low_data = st.tx_wm[inst].high_data = idata;
  init_queue(&st.rx_wm[inst], &st.rx_q[inst], RYX_BRIDGE_LOW_WM, RYX_BRIDGE_HIGH_WM, limit);
  st.rx_wm[inst].low_cb = st.rx_wm[inst].high_cb = wm_log;
  st.rx_wm[inst].low_data = st.rx_wm[inst].high_data = idata;
  st.rx_wm[inst].non_empty_cb = rx_non_empty;
  st.rx_wm[inst].non_empty_data = idata;
  sio_open_type o{};
  std::memset(g_zero_params, 0, sizeof g_zero_params);
  o.stream_mode = SIO_GENERIC_MODE;
  o.rx_queue = &st.rx_wm[inst];
  o.tx_queue = &st.tx_wm[inst];
  o.rx_bitrate = o.tx_bitrate = kRawBitrateLimit;
  o.port_id = port;
  o.open_param = g_zero_params;
  st.logical_stream[inst] = sio_open(&o);
  if (st.modem_stream[inst] >= 0 && st.logical_stream[inst] >= 0) {
    struct {
      sio_ioctl_cmd_type cmd;
      sio_ioctl_data_callback_type modem, logical;
    } const lines[] = {{SIO_IOCTL_DTR_EVT_ON, ev11, ev14}, {SIO_IOCTL_DCD_EVT_ON, ev12, ev15}, {SIO_IOCTL_RI_EVT_ON, ev13, ev16}};
    for (const auto &l : lines) {
      sio_ioctl_param_type p{};
      p.cb_with_data.data = &g_instance_numbers[inst];
      p.cb_with_data.cb = l.modem;
      sio_ioctl(st.modem_stream[inst], l.cmd, &p);
      p.cb_with_data.cb = l.logical;
      sio_ioctl(st.logical_stream[inst], l.cmd, &p);
    }
  }
  for (int16_t s : {st.modem_stream[inst], st.logical_stream[inst]}) {
    if (s < 0) continue;
    sio_ioctl_param_type p{};
    p.word = 1;
    sio_ioctl(s, SIO_IOCTL_RX_FLOW_ON, &p);
  }
}

}  // extern "C"
