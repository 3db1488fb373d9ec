// Multiplexed bridge channels: when the host starts the data multiplexer on
// the physical stream of record 0, that stream carries 27.010 frames and
// the bridge serves the multiplexer's three logical ports instead.
//
// Start: the host's SABM for DLCI 0 on record 0's stream while the
// multiplexer is idle makes it ready (ds_mux_detect_start); the bridge
// posts command 25 with the bytes from that frame on and holds whatever
// else record 0's stream brings until the multiplexer has them. Command 25
// activates the multiplexer on the stream and hands it the held bytes.
//
// Channel 0 (DLCI 1, port 0x901) is joined to the modem's data port 0x40B
// ("DATA1"), which is also record 2's modem port. When record 2 holds it
// (at start-up the fifth virtual device's record does) channel 0 borrows
// record 2's modem stream while the multiplexer is up: what the modem sends
// there goes to channel 0, and what record 2's own physical side sends is
// dropped and counted (two writers would interleave on one AT channel).
// Otherwise channel 0 opens 0x40B itself. Channels 1 and 2 have a logical
// port only; what the host sends there is freed as it arrives.
//
// Ownership: the channel queues live in the logical state (static); each is
// destroyed once, at multiplexer-down or at its port's close completion
// (command 23), whichever comes first. All of it runs on the bridge task.
#include <cstring>

#include "ds_mux.h"
#include "msg.h"
#include "ryx_bridge.h"
#include "ryx_bridge_internal.h"
#include "zelt_boot.h"

namespace ryx {
namespace {

constexpr uint16_t kChannel0ModemPort = 0x040B;
constexpr uint32_t kSharingRecord = 2;
constexpr uint32_t kSmallestFrameBytes = 8;  // flags, header, one octet, FCS

bool g_mux_active;
bool g_started_once;
bool g_sharing;           // channel 0 uses record 2's modem stream
bool g_own_app_open;      // channel 0 opened 0x40B itself
dsm_watermark_type g_app_tx_wm;
q_type g_app_tx_q;
bool g_queues_live[RYX_LOGICAL_INSTANCES];
dsm_item_type *g_handoff;  // record 0's bytes between ready and active
uint32_t g_dropped_while_muxed;

// Whether the multiplexer runs, its queues and the held bytes belong to one
// boot: with the last boot's mark a later boot sent record 0's bytes to a
// multiplexer that had never started.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_mux_active = g_started_once = g_sharing = g_own_app_open = false;
  g_app_tx_wm = dsm_watermark_type{};
  g_app_tx_q = q_type{};
  for (bool &l : g_queues_live) l = false;
  g_handoff = nullptr;
  g_dropped_while_muxed = 0;
});

int16_t s16(uint16_t s) { return static_cast<int16_t>(s); }

void ryx_bridge_assert_dtr(bool on, int16_t stream) {
  if (stream < 0) return;
  sio_ioctl_param_type p{};
  p.word = 1;
  sio_ioctl(stream, on ? SIO_IOCTL_DSR_ON : SIO_IOCTL_DSR_OFF, &p);
}

void app_rx(dsm_item_type **chain) {
  post(RYX_BRIDGE_CMD_MUX_APP_RX, 0, 0, *chain);
  *chain = nullptr;
}

template <uint32_t I>
void logical_closed() {
  post(RYX_BRIDGE_CMD_MUX_CLOSED, I);
}
constexpr sio_vv_func_ptr_type kClosed[RYX_LOGICAL_INSTANCES] = {logical_closed<0>, logical_closed<1>, logical_closed<2>};

// The logical-port bridge's line events (0x11..0x13 shared-memory side,
// 0x14..0x16 logical side) become commands 17..22.
void line_event(uint32_t event, uint32_t inst) {
  if (event >= 0x11 && event <= 0x16) post(static_cast<uint8_t>(RYX_BRIDGE_CMD_MUX_APP_DTR + (event - 0x11)), inst);
}

void destroy_queues(uint32_t ch) {
  ryx_logical_state *st = ryx_bridge_logical_get_state();
  if (st == nullptr || !g_queues_live[ch]) return;
  DSM_QUEUE_DESTROY(&st->tx_wm[ch]);
  q_destroy(&st->tx_q[ch]);
  DSM_QUEUE_DESTROY(&st->rx_wm[ch]);
  q_destroy(&st->rx_q[ch]);
  g_queues_live[ch] = false;
}

void open_channel0_app(ryx_logical_state &st) {
  ryx_bridge_port *r2 = ryx_bridge_record(kSharingRecord);
  g_sharing = r2->modem_port == kChannel0ModemPort && r2->modem_stream != RYX_BRIDGE_NO_STREAM;
  if (g_sharing) return;
  if (!g_own_app_open) {
    init_wm(&g_app_tx_wm, &g_app_tx_q, RYX_BRIDGE_CMD_MUX_APP_LOW, RYX_BRIDGE_CMD_MUX_APP_HIGH, 0, false);
    const uint16_t s = open_stream(kChannel0ModemPort, &g_app_tx_wm, app_rx, false);
    if (s == RYX_BRIDGE_NO_STREAM) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: open of 0x%04x for channel 0 failed", kChannel0ModemPort);
      DSM_QUEUE_DESTROY(&g_app_tx_wm);
      q_destroy(&g_app_tx_q);
      return;
    }
    st.modem_stream[0] = s16(s);
    g_own_app_open = true;
  }
  ryx_bridge_assert_dtr(true, st.modem_stream[0]);
}

void mux_up() {
  ryx_bridge_port &r0 = *ryx_bridge_record(0);
  if (r0.modem_stream != RYX_BRIDGE_NO_STREAM) ryx_bridge_assert_dtr(false, s16(r0.modem_stream));
  ryx_logical_state *st = ryx_bridge_logical_state_create();
  ryx_bridge_logical_set_event(line_event);
  open_channel0_app(*st);
  for (uint32_t ch = 0; ch < RYX_LOGICAL_INSTANCES; ch++) {
    ryx_bridge_logical_port_open(ch, static_cast<uint16_t>(RYX_LOGICAL_PORT_FIRST + ch));
    // The transmit queue holds the multiplexer's frames (a held channel's,
    // and every frame of layers 2 to 4): a few dozen octets each, so its
    // bound is the byte limit, not the bridge's packet count.
    st->tx_wm[ch].limit_packets = ryx_bridge_dne_count() / kSmallestFrameBytes + 1;
    g_queues_live[ch] = true;
  }
  // A borrowed stream is joined after the ports opened, so that its line
  // callbacks stay record 2's.
  if (g_sharing) st->modem_stream[0] = s16(ryx_bridge_record(kSharingRecord)->modem_stream);
  g_started_once = true;
  g_mux_active = true;
}

void mux_down() {
  ryx_logical_state *st = ryx_bridge_logical_get_state();
  if (st != nullptr) {
    if (g_own_app_open) ryx_bridge_assert_dtr(false, st->modem_stream[0]);
    if (g_sharing) st->modem_stream[0] = -1;
    for (uint32_t ch = 0; ch < RYX_LOGICAL_INSTANCES; ch++) {
      if (st->logical_stream[ch] >= 0) sio_close(st->logical_stream[ch], kClosed[ch]);
      st->logical_stream[ch] = -1;
    }
  }
  ryx_bridge_port &r0 = *ryx_bridge_record(0);
  if (r0.modem_stream != RYX_BRIDGE_NO_STREAM) ryx_bridge_assert_dtr(true, s16(r0.modem_stream));
  for (uint32_t ch = 0; ch < RYX_LOGICAL_INSTANCES; ch++) destroy_queues(ch);
  g_sharing = false;
  g_mux_active = false;
}

void mux_event(uint32_t event, uint32_t, void *) {
  switch (event) {
    case DS_MUX_EVENT_UP: mux_up(); break;
    case DS_MUX_EVENT_DOWN: mux_down(); break;
    default: MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "ryx_bridge_mux_event: event %u", event); break;
  }
}

void append(dsm_item_type **head, dsm_item_type *chain) {
  if (*head == nullptr) {
    *head = chain;
    return;
  }
  dsm_item_type *t = *head;
  while (t->next_in_packet) t = t->next_in_packet;
  t->next_in_packet = chain;
}

// Mirrors one line from one stream to the other.
void mirror_line(int16_t from, int16_t to, sio_ioctl_cmd_type get, sio_ioctl_cmd_type on, sio_ioctl_cmd_type off) {
  if (from < 0 || to < 0) return;
  uint8_t level = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &level;
  sio_ioctl(from, get, &p);
  sio_ioctl_param_type none{};
  sio_ioctl(to, level ? on : off, &none);
}

}  // namespace

bool mux_active() { return g_mux_active; }

bool mux_takes_phys_rx(uint32_t i, dsm_item_type **chain) {
  if (i == kSharingRecord && g_mux_active && g_sharing) {
    if (g_dropped_while_muxed++ == 0)
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ryx_bridge: record 2 input dropped while channel 0 holds 0x40B");
    DSM_FREE_PACKET(chain);
    return true;
  }
  if (i != 0) return false;
  if (g_mux_active) {
    ds_mux_phys_rx(*chain);
    *chain = nullptr;
    return true;
  }
  if (ds_mux_state() == DS_MUX_STATE_READY) {  // command 25 is on its way
    append(&g_handoff, *chain);
    *chain = nullptr;
    return true;
  }
  const int32_t at = ds_mux_detect_start(*chain);
  if (at < 0) return false;
  dsm_item_type *frames = nullptr;
  if (at == 0) {
    frames = *chain;
    *chain = nullptr;
  } else {
    DSM_SPLIT(chain, &frames, static_cast<uint32_t>(at), DSM_DUP_ITEM_POOL);
  }
  append(&g_handoff, frames);
  post(RYX_BRIDGE_CMD_MUX_REGISTER, 0);
  return *chain == nullptr;  // bytes before the frame still go to the modem
}

bool mux_takes_modem_rx(uint32_t i, dsm_item_type **chain) {
  if (!g_mux_active) return false;
  ryx_logical_state *st = ryx_bridge_logical_get_state();
  if (i == kSharingRecord && g_sharing && st != nullptr && st->logical_stream[0] >= 0) {
    sio_transmit(st->logical_stream[0], *chain);
    *chain = nullptr;
    return true;
  }
  if (i == 0) {  // record 0's host side speaks frames now
    g_dropped_while_muxed++;
    DSM_FREE_PACKET(chain);
    return true;
  }
  return false;
}

bool mux_port_assigned(uint16_t port) {
  ryx_logical_state *st = ryx_bridge_logical_get_state();
  const uint32_t ch = static_cast<uint32_t>(port - RYX_LOGICAL_PORT_FIRST);
  // The multiplexer's start opened the port before the map's request
  // could reach this task.
  return g_mux_active && st != nullptr && ch < RYX_LOGICAL_INSTANCES && st->logical_stream[ch] >= 0;
}

bool mux_takes_phys_dtr(uint32_t i) {
  if (i != 0 || !g_mux_active) return false;
  ds_mux_phys_dtr_changed();
  return true;
}

void mux_command(uint8_t id, uint32_t index, dsm_item_type *packet) {
  ryx_logical_state *st = ryx_bridge_logical_get_state();
  const uint32_t ch = index < RYX_LOGICAL_INSTANCES ? index : 0;
  switch (id) {
    case RYX_BRIDGE_CMD_MUX_REGISTER: {
      dsm_item_type *held = g_handoff;
      g_handoff = nullptr;
      ryx_bridge_port &r0 = *ryx_bridge_record(0);
      serve_data_service();  // before the start offers the logical ports
      if (!g_mux_active && ds_mux_activate(s16(r0.phys_stream), mux_event, nullptr) == 0) {
        ds_mux_phys_rx(held);
      } else if (held != nullptr && r0.modem_stream != RYX_BRIDGE_NO_STREAM) {
        sio_transmit(s16(r0.modem_stream), held);  // no multiplexer after all: plain bridging
      } else {
        DSM_FREE_PACKET(&held);
      }
      break;
    }
    case RYX_BRIDGE_CMD_MUX_APP_RX:
      if (st != nullptr && st->logical_stream[0] >= 0) sio_transmit(st->logical_stream[0], packet);
      else DSM_FREE_PACKET(&packet);
      break;
    case RYX_BRIDGE_CMD_MUX_APP_LOW:
    case RYX_BRIDGE_CMD_MUX_APP_HIGH:
      if (st != nullptr && st->logical_stream[0] >= 0) {
        sio_ioctl_param_type p{};
        p.word = 1;
        sio_ioctl(st->logical_stream[0], id == RYX_BRIDGE_CMD_MUX_APP_LOW ? SIO_IOCTL_RX_FLOW_ON : SIO_IOCTL_RX_FLOW_OFF,
                  &p);
      }
      break;
    case RYX_BRIDGE_CMD_MUX_APP_DTR:
    case RYX_BRIDGE_CMD_MUX_APP_CD:
    case RYX_BRIDGE_CMD_MUX_APP_RI:
    case RYX_BRIDGE_CMD_MUX_LOG_DTR:
    case RYX_BRIDGE_CMD_MUX_LOG_CD:
    case RYX_BRIDGE_CMD_MUX_LOG_RI: {
      if (st == nullptr) break;
      const bool from_app = id <= RYX_BRIDGE_CMD_MUX_APP_RI;
      const uint32_t line = (id - RYX_BRIDGE_CMD_MUX_APP_DTR) % 3;
      const int16_t a = st->modem_stream[ch], l = st->logical_stream[ch];
      const sio_ioctl_cmd_type get[3] = {SIO_IOCTL_GET_DTR, SIO_IOCTL_GET_DCD, SIO_IOCTL_GET_RI};
      const sio_ioctl_cmd_type on[3] = {SIO_IOCTL_DSR_ON, SIO_IOCTL_DCD_ON, SIO_IOCTL_RI_ON};
      const sio_ioctl_cmd_type off[3] = {SIO_IOCTL_DSR_OFF, SIO_IOCTL_DCD_OFF, SIO_IOCTL_RI_OFF};
      if (from_app) mirror_line(a, l, get[line], on[line], off[line]);
      else mirror_line(l, a, get[line], on[line], off[line]);
      break;
    }
    case RYX_BRIDGE_CMD_MUX_CLOSED: destroy_queues(ch); break;
    default: DSM_FREE_PACKET(&packet); break;
  }
}

uint32_t mux_dropped_while_muxed() { return g_dropped_while_muxed; }

}  // namespace ryx
