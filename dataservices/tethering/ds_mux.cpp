// Data multiplexer: its state, the channel records, activation and
// tear-down, and the receiving side (frames from the host on the physical
// port: SABM and DISC on DLCIs 0..3, UIH data for the logical ports and
// the control channel's messages).
//
// The module answers and never opens a DLCI itself. A DLCI other than 0 is
// opened only while DLCI 0 is connected. DISC or CLD on DLCI 0 ends the
// multiplexer after the answer has gone out: the tear-down waits until the
// packet in hand is decoded (close_after_rx), so no handler runs on freed
// records.
#include <cstring>
#include <initializer_list>

#include "ds_mux_internal.h"
#include "memheap.h"
#include "msg.h"
#include "zelt_boot.h"
#include "mux_codec.h"

namespace dsmux {

Mux g_mux;
ds_mux_stats g_stats;

namespace {

constexpr uint8_t kStartFrame[] = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};  // the host's SABM on DLCI 0
constexpr uint8_t kCrBit = 0x02;
// Control messages, type octet with EA set and C/R clear.
constexpr uint8_t kPn = 0x81, kPsc = 0x41, kCld = 0xC1, kTest = 0x21, kFcon = 0xA1, kFcoff = 0x61, kMsc = 0xE1,
                  kNsc = 0x11, kRpn = 0x91, kRls = 0x51, kSnc = 0xD1;
constexpr uint8_t kPnValues = 8;
constexpr uint8_t kMscFc = 0x02;
constexpr uint32_t kT1Ms = 100, kT3Ms = 100;

uint8_t g_rx_buf[DS_MUX_RX_MAX_INFO + 8];
rtos_thread *g_task_thread;
mux_decoder g_dec;

// The multiplexer's channels (records in the boot's heap), its state and
// the bridge task are one boot's: a later boot's start tore down the last
// boot's channels through its own heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_mux = Mux{};
  g_stats = ds_mux_stats{};
  g_task_thread = nullptr;
  g_dec = mux_decoder{};
});

// The decoder's drop counts go into the totals before it starts again.
void fold_decoder_drops() {
  g_stats.rx_bad_fcs += g_dec.drops[MUX_DROP_FCS];
  g_stats.rx_over_length += g_dec.drops[MUX_DROP_LENGTH];
  g_stats.rx_bad_form += g_dec.drops[MUX_DROP_ADDRESS] + g_dec.drops[MUX_DROP_CONTROL] + g_dec.drops[MUX_DROP_FORM];
  std::memset(g_dec.drops, 0, sizeof g_dec.drops);
}

uint32_t resume_handler(uint32_t, void *) {
  if (Channel *c0 = channel(0)) resume(*c0);
  for (uint8_t d = 1; d < DS_MUX_DLCIS; d++)
    if (Channel *ch = channel(d)) resume(*ch);
  return 1;
}

void timer_t2(uintptr_t dlci) { mux_post_command(kCmdT2, reinterpret_cast<void *>(dlci)); }
void timer_idle(uintptr_t) {}

}  // namespace

zelt_timer_t make_timer(zelt_timer_cb_t fn, uintptr_t arg, uint32_t ms) {
  zelt_timer_attr_t a;
  zelt_timer_attr_init(&a);
  zelt_timer_attr_set_callback(&a, fn, arg);
  zelt_timer_attr_set_duration(&a, hw::ms_to_ticks(ms));
  zelt_timer_attr_set_options(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
  zelt_timer_t t = nullptr;
  return zelt_timer_create(&t, &a) == ZELT_EOK ? t : nullptr;
}

namespace {

void free_channel(Channel *ch) {
  drop_channel_frames(*ch);
  for (zelt_timer_t t : {ch->t1_timer, ch->t2_timer, ch->t3_timer})
    if (t) zelt_timer_delete(t);
  if (ch->dlci > 0) mux_set_signal_handler(5u + ch->dlci, nullptr, nullptr);
  zelt_free(ch);
}

void apply_params(Channel &ch, const Params &p) {
  ch.frame_type = p.frame_type;
  ch.n1 = p.n1;
  ch.t1 = p.t1;
  ch.n2 = p.n2;
  ch.k = p.k;
  ch.t2 = p.t2;
  ch.t3 = p.t3;
}

void deliver(Channel &ch, const uint8_t *info, uint32_t len) {
  // Layer 2 carries a signals octet and layer 4 a header octet before the
  // data; layers 1 and 3 carry data only.
  if ((ch.layer == 2 || ch.layer == 4) && len > 0) {
    if (ch.layer == 2) port_status_from_host(ch.dlci, info[0]);
    info++;
    len--;
  }
  if (len == 0) return;
  dsm_item_type *pkt = nullptr;
  if (DSM_APPEND(&pkt, info, len, len > DSM_SMALL_ITEM_SIZ ? DSM_LARGE_ITEM_POOL : DSM_SMALL_ITEM_POOL) != len) {
    DSM_FREE_PACKET(&pkt);
    return;
  }
  port_deliver(ch.dlci, pkt);
}

void set_flags_all(uint8_t bits, bool set) {
  for (uint8_t d = 0; d < DS_MUX_DLCIS; d++) {
    Channel *ch = channel(d);
    if (ch == nullptr) continue;
    {
      Lock l(g_mutex);
      ch->flags = set ? static_cast<uint8_t>(ch->flags | bits) : static_cast<uint8_t>(ch->flags & ~bits);
    }
  }
  if (set) return;
  // DLCI 0 first: it carries the data channels' control frames.
  for (uint8_t d = 0; d < DS_MUX_DLCIS; d++)
    if (Channel *ch = channel(d)) resume(*ch);
}

void on_pn(const uint8_t *v, uint32_t n) {
  if (n < kPnValues) return;
  const uint8_t d = v[0] & 0x3F;
  uint8_t resp[kPnValues];
  std::memcpy(resp, v, kPnValues);
  if (d < DS_MUX_DLCIS) {
    Params &p = g_mux.params[d];
    p.present = true;
    p.frame_type = (v[1] & 0x0F) == 1 ? 1 : 0;
    p.priority = v[2] & 0x3F;
    p.t1 = v[3] ? v[3] : 10;
    uint16_t n1 = static_cast<uint16_t>(v[4] | (v[5] << 8));
    if (n1 == 0) n1 = 31;
    if (n1 > DS_MUX_RX_MAX_INFO) n1 = DS_MUX_RX_MAX_INFO;
    p.n1 = n1;
    p.n2 = v[6];
    p.k = v[7] & 0x07;
    p.t2 = 30;
    p.t3 = 10;
    if (Channel *ch = channel(d)) {
      Lock l(g_mutex);
      apply_params(*ch, p);
    }
    // The answer names what we took: convergence layer 1, UIH or UI, N1 cut
    // to what we receive.
    resp[1] = p.frame_type;
    resp[4] = static_cast<uint8_t>(n1 & 0xFF);
    resp[5] = static_cast<uint8_t>(n1 >> 8);
  }
  send_control_response(kPn, resp, kPnValues);
}

void on_msc_command(const uint8_t *v, uint32_t n) {
  if (n < 2) return;
  const uint8_t d = v[0] >> 2;
  if (Channel *ch = d < DS_MUX_DLCIS ? channel(d) : nullptr) {
    const bool stop = (v[1] & kMscFc) != 0;
    {
      Lock l(g_mutex);
      ch->flags = stop ? static_cast<uint8_t>(ch->flags | kStopPeerFc) : static_cast<uint8_t>(ch->flags & ~kStopPeerFc);
    }
    if (!stop) resume(*ch);
    port_status_from_host(d, v[1]);
  }
  send_control_response(kMsc, v, n);
}

// One control message from the host on DLCI 0.
void on_control(uint8_t type, const uint8_t *v, uint32_t n) {
  const bool command = (type & kCrBit) != 0;
  const uint8_t t = static_cast<uint8_t>(type & ~kCrBit);
  if (!command) {
    // Answers to our commands: an MSC answer acknowledges the channel's
    // outstanding one.
    if (t == kMsc && n >= 1) {
      const uint8_t d = v[0] >> 2;
      if (Channel *ch = d < DS_MUX_DLCIS ? channel(d) : nullptr) acknowledge(*ch, kMsc);
    }
    return;
  }
  switch (t) {
    case kPn: on_pn(v, n); break;
    case kMsc: on_msc_command(v, n); break;
    case kFcon:
      send_control_response(t, nullptr, 0);
      set_flags_all(kStopFcoff, false);
      break;
    case kFcoff:
      set_flags_all(kStopFcoff, true);
      send_control_response(t, nullptr, 0);
      break;
    case kCld:
      send_control_response(t, nullptr, 0);
      g_mux.close_after_rx = true;
      break;
    case kTest:
    case kPsc:
    case kRpn:
    case kRls:
    case kSnc: send_control_response(t, v, n); break;
    default: {
      g_stats.rx_unknown_control++;
      const uint8_t what = type;
      send_control_response(kNsc, &what, 1);
      break;
    }
  }
}

void on_control_frame(const uint8_t *p, uint32_t len) {
  uint32_t at = 0;
  while (at < len && !g_mux.close_after_rx) {
    const uint8_t type = p[at++];
    if (!(type & 1)) return;  // multi-octet types are not used by the basic option
    uint32_t n = 0, shift = 0;
    bool ok = false;
    while (at < len && shift <= 7) {
      const uint8_t o = p[at++];
      n |= static_cast<uint32_t>(o >> 1) << shift;
      shift += 7;
      if (o & 1) {
        ok = true;
        break;
      }
    }
    if (!ok || n > len - at) {
      g_stats.rx_bad_form++;
      return;
    }
    on_control(type, p + at, n);
    at += n;
  }
}

void on_frame(const mux_frame_view &f) {
  g_stats.rx_frames++;
  if (f.dlci >= DS_MUX_DLCIS) {
    g_stats.rx_unknown_dlci++;
    return;
  }
  Channel *ch = channel(f.dlci);
  switch (f.ctrl) {
    case MUX_CTRL_SABM: {
      Channel *c0 = channel(0);
      if (f.dlci != 0 && (c0 == nullptr || c0->state != kConnected)) {
        send_response(f.dlci, Code::kDm, f.pf);
        return;
      }
      if (ch == nullptr) ch = create_channel(f.dlci);
      if (ch == nullptr) {
        send_response(f.dlci, Code::kDm, f.pf);
        return;
      }
      const bool was = ch->state == kConnected;
      {
        Lock l(g_mutex);
        ch->state = kConnected;
      }
      send_response(f.dlci, Code::kUa, f.pf);
      // A data channel learns the port's signals as its first control frame.
      if (!was && f.dlci != 0) port_send_status(f.dlci);
      return;
    }
    case MUX_CTRL_DISC:
      if (ch == nullptr || ch->state != kConnected) {
        send_response(f.dlci, Code::kDm, f.pf);
        return;
      }
      send_response(f.dlci, Code::kUa, f.pf);
      if (f.dlci == 0) g_mux.close_after_rx = true;
      else close_channel(f.dlci);
      return;
    case MUX_CTRL_UA:
    case MUX_CTRL_DM: return;  // we open and close nothing, so nothing waits for these
    case MUX_CTRL_UIH:
    case MUX_CTRL_UI:
      if (ch == nullptr || ch->state != kConnected) {
        g_stats.rx_not_connected++;
        return;
      }
      if (f.len > ch->n1) {
        g_stats.rx_over_length++;
        return;
      }
      if (f.dlci == 0) on_control_frame(f.info, f.len);
      else deliver(*ch, f.info, f.len);
      return;
    default: return;
  }
}

}  // namespace

bool on_bridge_task() { return g_task_thread != nullptr && rtos_thread_identify() == g_task_thread; }

Channel *channel(uint8_t dlci) { return dlci < DS_MUX_DLCIS ? g_mux.dlci[dlci] : nullptr; }

Channel *create_channel(uint8_t dlci) {
  auto *ch = static_cast<Channel *>(zelt_calloc(1, sizeof(Channel)));
  if (ch == nullptr) return nullptr;
  ch->dlci = dlci;
  ch->priority = 63;
  ch->layer = 1;
  ch->n1 = 31;
  ch->t1 = 10;
  ch->n2 = 3;
  ch->t2 = 30;
  ch->t3 = 10;
  ch->k = 2;
  if (g_mux.params[dlci].present) apply_params(*ch, g_mux.params[dlci]);
  ch->t1_timer = make_timer(timer_idle, dlci, kT1Ms);
  ch->t2_timer = make_timer(timer_t2, dlci, ch->t2 * 10u);
  ch->t3_timer = make_timer(timer_idle, dlci, kT3Ms);
  if (ch->t2_timer == nullptr) {
    free_channel(ch);
    return nullptr;
  }
  if (!g_mux.dtr) ch->flags = kStopDtr;
  {
    Lock l(g_mutex);
    g_mux.dlci[dlci] = ch;
  }
  if (dlci > 0) {
    mux_set_signal_handler(5u + dlci, flush_handler, reinterpret_cast<void *>(uintptr_t(dlci)));
    mux_enable_signal(5u + dlci);
  }
  return ch;
}

void close_channel(uint8_t dlci) {
  if (dlci == 0) {
    ds_mux_teardown();
    return;
  }
  Channel *ch = channel(dlci);
  if (ch == nullptr) return;
  {
    Lock l(g_mutex);
    g_mux.dlci[dlci] = nullptr;
  }
  if (dsm_watermark_type *q = port_tx_queue(dlci)) dsm_empty_queue(q, DSM_FILE_BASE, __LINE__);
  free_channel(ch);
}

}  // namespace dsmux

using namespace dsmux;

extern "C" {

const ds_mux_stats *ds_mux_get_stats(void) {
  static ds_mux_stats view;
  view = g_stats;
  view.rx_bad_fcs += g_dec.drops[MUX_DROP_FCS];
  view.rx_over_length += g_dec.drops[MUX_DROP_LENGTH];
  view.rx_bad_form += g_dec.drops[MUX_DROP_ADDRESS] + g_dec.drops[MUX_DROP_CONTROL] + g_dec.drops[MUX_DROP_FORM];
  return &view;
}

void ds_mux_start(void) {
  ensure_mutex();
  g_task_thread = rtos_thread_identify();
  mux_set_signal_handler(DS_MUX_SIGNAL_CMD, process_commands, nullptr);
  mux_set_signal_handler(DS_MUX_SIGNAL_RESUME, resume_handler, nullptr);
  mux_set_signal_handler(13, nullptr, nullptr);
  ds_mux_teardown();
  std::memset(&g_stats, 0, sizeof g_stats);
  std::memset(g_dec.drops, 0, sizeof g_dec.drops);
}

uint8_t ds_mux_state(void) { return g_mux.state; }

int32_t ds_mux_detect_start(const dsm_item_type *chain) {
  if (g_mux.state != DS_MUX_STATE_IDLE) return -1;
  uint32_t matched = 0, offset = 0;
  for (const dsm_item_type *it = chain; it != nullptr; it = it->next_in_packet) {
    for (uint32_t i = 0; i < it->length; i++, offset++) {
      const uint8_t b = it->data[i];
      if (b == kStartFrame[matched]) matched++;
      else matched = b == kStartFrame[0] ? 1 : 0;
      if (matched == sizeof kStartFrame) {
        g_mux.state = DS_MUX_STATE_READY;
        return static_cast<int32_t>(offset + 1 - sizeof kStartFrame);
      }
    }
  }
  return -1;
}

int ds_mux_activate(int16_t phys_stream, ds_mux_event_fn cb, void *data) {
  if (g_mux.state != DS_MUX_STATE_READY) return 4;
  if (phys_stream == SIO_NO_STREAM_ID) {
    g_mux.state = DS_MUX_STATE_IDLE;
    return 1;
  }
  g_mux.activated = true;
  g_mux.cb = cb;
  g_mux.cb_data = data;
  g_mux.phys_stream = phys_stream;
  fold_decoder_drops();
  mux_decoder_init(&g_dec, g_rx_buf, DS_MUX_RX_MAX_INFO);
  g_mux.dtr = 1;
  ds_mux_phys_dtr_changed();
  if (create_channel(0) == nullptr) {
    if (cb) cb(DS_MUX_EVENT_START_FAILED, 0, data);
    ds_mux_teardown();
    return 1;
  }
  g_mux.state = DS_MUX_STATE_ACTIVE;
  ports_offer();
  if (cb) cb(DS_MUX_EVENT_UP, 0, data);
  return 0;
}

void ds_mux_phys_rx(dsm_item_type *packet) {
  if (g_mux.state != DS_MUX_STATE_ACTIVE) {
    DSM_FREE_PACKET(&packet);
    return;
  }
  for (dsm_item_type *it = packet; it != nullptr && !g_mux.close_after_rx; it = it->next_in_packet) {
    for (uint32_t i = 0; i < it->length && !g_mux.close_after_rx; i++) {
      mux_frame_view f{};
      if (mux_decoder_feed(&g_dec, it->data[i], &f)) on_frame(f);
    }
  }
  DSM_FREE_PACKET(&packet);
  if (g_mux.close_after_rx) ds_mux_teardown();
}

void ds_mux_phys_dtr_changed(void) {
  if (g_mux.phys_stream == SIO_NO_STREAM_ID) return;
  g_mux.dtr = phys_dtr_level() ? 1 : 0;
  set_flags_all(kStopDtr, !g_mux.dtr);
}

void ds_mux_teardown(void) {
  const bool was_active = g_mux.state == DS_MUX_STATE_ACTIVE;
  ds_mux_event_fn cb = g_mux.cb;
  void *data = g_mux.cb_data;
  for (uint8_t d = 0; d < DS_MUX_DLCIS; d++) {
    Channel *ch = g_mux.dlci[d];
    {
      Lock l(g_mutex);
      g_mux.dlci[d] = nullptr;
    }
    if (ch) free_channel(ch);
  }
  {
    Lock l(g_mutex);
    g_mux.state = DS_MUX_STATE_IDLE;
    g_mux.state2 = 0;
  }
  std::memset(g_mux.params, 0, sizeof g_mux.params);
  g_mux.activated = false;
  g_mux.cb = nullptr;
  g_mux.cb_data = nullptr;
  g_mux.phys_stream = SIO_NO_STREAM_ID;
  g_mux.close_after_rx = false;
  fold_decoder_drops();
  mux_decoder_init(&g_dec, g_rx_buf, DS_MUX_RX_MAX_INFO);
  mux_set_signal_handler(DS_MUX_SIGNAL_PHYS_RX, nullptr, nullptr);
  if (was_active && cb) cb(DS_MUX_EVENT_DOWN, 0, data);
}

uint8_t ds_mux_channel_state(uint8_t dlci) {
  Channel *ch = channel(dlci);
  return ch ? ch->state : 0;
}
uint8_t ds_mux_channel_flags(uint8_t dlci) {
  Channel *ch = channel(dlci);
  return ch ? ch->flags : 0;
}
uint16_t ds_mux_channel_n1(uint8_t dlci) {
  Channel *ch = channel(dlci);
  return ch ? ch->n1 : 0;
}
int ds_mux_channel_set_layer(uint8_t dlci, uint8_t layer) {
  Channel *ch = channel(dlci);
  if (ch == nullptr || layer < 1 || layer > 4) return 1;
  ch->layer = layer;
  return 0;
}

}  // extern "C"
