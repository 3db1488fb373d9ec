// The modem side of the bridge: opened when the host raises DTR (or when a
// host message finds it closed), after the port mapper bound the modem's
// channel to the host's USB end point; closed when DTR drops. And the two
// forwarding directions.
#include "msg.h"
#include "ryx_internal.h"

namespace {

constexpr sio_ioctl_cmd_type kIoctlEndpoint = 78;

void modem_closed_cb(void) { ryx_post(RYX_CMD_MODEM_CLOSED, -1, nullptr); }

void line(int16_t stream, sio_ioctl_cmd_type cmd) {
  sio_ioctl_param_type p{};
  p.word = 1;
  sio_control_ioctl(stream, cmd, &p);
}

}  // namespace

namespace ryx {

bool g_periph_high;

bool modem_side_open() {
  ryx_ctx *c = ryx_get_ctx();
  if (!c->dpm_ready) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: no port-mapping client, modem side not open");
    return false;
  }
  if (c->periph_stream < 0) return false;
  uint32_t ep[2] = {0, 0};
  sio_ioctl_param_type p{};
  p.ptr = ep;
  sio_control_ioctl(c->periph_stream, kIoctlEndpoint, &p);
  c->periph_ep_type = static_cast<uint8_t>(ep[0]);
  c->periph_ep_id = ep[1];
  if (ryx_dpm_open() != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: the port mapper refused the binding");
    return false;
  }
  c->modem_stream = -1;
  ryx_rmnet_ctl_port_open(RYX_RMNET_CTL_MODEM_PORT);
  if (c->modem_stream < 0) {
    ryx_dpm_close();
    return false;
  }
  line(c->modem_stream, SIO_IOCTL_DSR_ON);
  // The host may still be behind on what the last channel sent: the new
  // one waits for the host queue's low mark as the old one did.
  if (g_periph_high) line(c->modem_stream, SIO_IOCTL_RX_FLOW_OFF);
  zelt_pimutex_guard g(&lock());
  c->modem_open = 1;
  return true;
}

void modem_side_close() {
  ryx_ctx *c = ryx_get_ctx();
  if (ryx_dpm_close() != 0) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: port-mapper close failed");
  line(c->modem_stream, SIO_IOCTL_DSR_OFF);
  // The stream id goes at once: what the channel still delivers is not
  // bridged. The open flag goes when the close completes (command 7).
  const int16_t s = c->modem_stream;
  c->modem_stream = -1;
  sio_control_close(s, modem_closed_cb);
}

void forward_to_modem(dsm_item_type *packet) {
  ryx_ctx *c = ryx_get_ctx();
  if (packet->length == 0 && packet->next_in_packet == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx: empty host message");
    DSM_FREE_PACKET(&packet);
    return;
  }
  // While the modem side closes (DTR dropped, close not completed) there is
  // no stream to send on and it cannot open again yet: the message is lost.
  const bool closing = c->modem_open && c->modem_stream < 0;
  if (closing || (!c->modem_open && !modem_side_open())) {
    count(c->drop_count);
    DSM_FREE_PACKET(&packet);
    return;
  }
  if (!examine(packet, true)) return;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ryx: %u bytes to the modem", (unsigned)dsm_length_packet(packet));
  c->to_modem++;
  sio_control_transmit(c->modem_stream, packet);
}

void forward_to_host(dsm_item_type *packet) {
  ryx_ctx *c = ryx_get_ctx();
  if ((packet->length == 0 && packet->next_in_packet == nullptr) || c->periph_stream < 0) {
    DSM_FREE_PACKET(&packet);
    return;
  }
  if (!examine(packet, false)) return;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "ryx: %u bytes to the host", (unsigned)dsm_length_packet(packet));
  c->to_host++;
  sio_control_transmit(c->periph_stream, packet);
}

}  // namespace ryx
