// The control bridge's start-up, its task and command table. The port
// callbacks and the port map post commands (ryx_cmdq.cpp); the task drains
// them and does all the work.
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "rdevmap.h"
#include "ryx_internal.h"

namespace {

ryx_ctx *g_ctx;
ryx_ecm_port_fn g_ecm_port;
zelt_thread_t g_thread;

void rdm_open_cb(uint16_t port) {
  // Only the host's control port is this service's.
  if (port != RYX_RMNET_CTL_PERIPHERAL_PORT) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: port-map open of port 0x%04x ignored", port);
    return;
  }
  ryx_post(RYX_CMD_PORT_OPEN, -1, nullptr);
}
void rdm_close_cb(void) { ryx_post(RYX_CMD_PORT_CLOSE, -1, nullptr); }

void modem_closed_cb(void) { ryx_post(RYX_CMD_MODEM_CLOSED, -1, nullptr); }

uint8_t host_dtr() {
  uint8_t dtr = 0;
  if (g_ctx->periph_stream < 0) return 0;
  sio_ioctl_param_type p{};
  p.out_byte = &dtr;
  sio_control_ioctl(g_ctx->periph_stream, SIO_IOCTL_GET_DTR, &p);
  return dtr;
}

void modem_flow(sio_ioctl_cmd_type cmd) {
  if (g_ctx->modem_stream < 0) return;
  sio_ioctl_param_type p{};
  p.word = 1;
  sio_control_ioctl(g_ctx->modem_stream, cmd, &p);
}

void on_dtr() {
  // An Ethernet-mode port's DTR is the access point's.
  if (g_ctx->periph_ecm) return;
  const uint8_t dtr = host_dtr();
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx: host DTR %d, modem side %d", dtr, g_ctx->modem_open);
  if (dtr == 1 && !g_ctx->modem_open) ryx::modem_side_open();
  else if (dtr == 0 && g_ctx->modem_open && g_ctx->modem_stream >= 0) ryx::modem_side_close();
}

void on_modem_closed() {
  {
    zelt_pimutex_guard g(&ryx::lock());
    g_ctx->modem_open = 0;
  }
  if (g_ctx->tx_wm_live[1]) {
    DSM_QUEUE_DESTROY(&g_ctx->modem_tx_wm);
    q_destroy(&g_ctx->modem_tx_q);
    g_ctx->tx_wm_live[1] = 0;
  }
  {
    zelt_pimutex_guard g(&ryx::lock());
    g_ctx->modem_flow_off = 0;
  }
  // DTR raised again while the channel was closing.
  if (host_dtr() == 1) ryx::modem_side_open();
}

void on_port_open() {
  if (g_ctx->periph_stream < 0) ryx_rmnet_ctl_port_open(RYX_RMNET_CTL_PERIPHERAL_PORT);
  rdm_notify(RYX_RDM_SERVICE, 0);
}

void on_port_close() {
  if (g_ctx->periph_stream >= 0) {
    if (g_ctx->modem_open && g_ctx->modem_stream >= 0 && ryx_dpm_close() != 0)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: port-mapper close failed");
    sio_control_close(g_ctx->periph_stream, nullptr);
    if (g_ctx->modem_stream >= 0) sio_control_close(g_ctx->modem_stream, modem_closed_cb);
    g_ctx->periph_stream = g_ctx->modem_stream = -1;
    {
      zelt_pimutex_guard g(&ryx::lock());
      g_ctx->periph_ecm = 0;
    }
    if (g_ctx->tx_wm_live[0]) {
      DSM_QUEUE_DESTROY(&g_ctx->periph_tx_wm);
      q_destroy(&g_ctx->periph_tx_q);
      g_ctx->tx_wm_live[0] = 0;
    }
    ryx::g_periph_high = false;
  }
  rdm_notify(RYX_RDM_SERVICE, 0);
}

void handle(ryx_cmd *c) {
  switch (c->id) {
    case RYX_CMD_DPM_UP:
      // A host that raised DTR before the port mapper was there still
      // waits for its channel.
      if (ryx_dpm_client_create() == 0 && !g_ctx->modem_open && !g_ctx->periph_ecm && host_dtr() == 1)
        ryx::modem_side_open();
      break;
    case RYX_CMD_DTR:
      on_dtr();
      break;
    case RYX_CMD_RX:
      if (c->packet == nullptr) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: null packet");
      } else if (c->stream >= 0 && c->stream == g_ctx->periph_stream && g_ctx->periph_ecm) {
        // Delivered before the port was found in Ethernet mode.
        ryx::count(g_ctx->ecm_count);
      } else if (c->stream >= 0 && c->stream == g_ctx->periph_stream) {
        ryx::forward_to_modem(c->packet);
        c->packet = nullptr;
      } else if (c->stream >= 0 && c->stream == g_ctx->modem_stream) {
        ryx::forward_to_host(c->packet);
        c->packet = nullptr;
      }
      break;
    case RYX_CMD_PERIPH_LOW:
      ryx::g_periph_high = false;
      modem_flow(SIO_IOCTL_RX_FLOW_ON);
      break;
    case RYX_CMD_PERIPH_HIGH:
      ryx::g_periph_high = true;
      modem_flow(SIO_IOCTL_RX_FLOW_OFF);
      break;
    case RYX_CMD_MODEM_LOW:
    case RYX_CMD_MODEM_HIGH: {
      // Read by the receive callback, under the lock.
      zelt_pimutex_guard g(&ryx::lock());
      g_ctx->modem_flow_off = c->id == RYX_CMD_MODEM_HIGH ? 1 : 0;
      break;
    }
    case RYX_CMD_MODEM_CLOSED:
      on_modem_closed();
      break;
    case RYX_CMD_PORT_OPEN:
      on_port_open();
      break;
    case RYX_CMD_PORT_CLOSE:
      on_port_close();
      break;
    case RYX_CMD_ECM_PORT_UP:
      // Ethernet-mode ports belong to the mobile access point: the bridge
      // keeps the stream only to close it on the port map's close, takes
      // no DTR from it (no callback was registered) and bridges nothing
      // (periph_ecm, set when this command was posted).
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx: host port in Ethernet mode, stream %d to the access point",
                  c->stream);
      if (c->stream == g_ctx->periph_stream && g_ecm_port != nullptr) g_ecm_port(c->stream);
      break;
    default:
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: unknown command %d", c->id);
      break;
  }
  if (c->packet != nullptr) DSM_FREE_PACKET(&c->packet);
}

}  // namespace

extern "C" {

void ryx_set_ecm_port_handler(ryx_ecm_port_fn fn) { g_ecm_port = fn; }

ryx_ctx *ryx_get_ctx(void) { return ryx_rmnet_ctl_get_state(); }

void ryx_init(void) {
  g_ctx = ryx_rmnet_ctl_get_state();
  std::memset(g_ctx, 0, sizeof *g_ctx);
  ryx::g_periph_high = false;
  g_ctx->periph_stream = g_ctx->modem_stream = -1;
  ryx::cmdq_init();
  ryx_rmnet_ctl_set_post(ryx_post);
  rdm_register_open_func(RYX_RDM_SERVICE, rdm_open_cb);
  rdm_set_srv_compat(RYX_RDM_SERVICE, RYX_RDM_DEVICE);
  rdm_register_close_func(RYX_RDM_SERVICE, rdm_close_cb);
}

void ryx_task(uintptr_t) {
  rcinit_handshake_startup();
  ryx_rewrite_init(g_ctx);
  ryx_dpm_init(g_ctx);
  ryx_dpm_start(g_ctx);
  g_thread = zelt_thread_get_id();
  for (;;) {
    zelt_signal_wait(&ryx::g_sig, RYX_SIG_CMD, ZELT_SIGNAL_ANY);
    {
      zelt_pimutex_guard g(&ryx::lock());
      zelt_signal_clear(&ryx::g_sig, RYX_SIG_CMD);
    }
    while (ryx_cmd *c = ryx_cmd_get()) {
      if (c->id == RYX_CMD_RX) ryx::message_taken();
      handle(c);
      zelt_free(c);
    }
  }
}

}  // extern "C"
