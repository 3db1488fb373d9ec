// Data multiplexer, transmitting side: frames on the physical port, the
// four convergence layers of a channel's data, control frames with their
// retransmission (T2, N2) and the resumption of held channels.
//
// Frames are built flat with the shared codec and handed to the serial
// service as one packet each. A channel whose flow-stop flags are set
// keeps its data frames on its logical port's transmit queue; its signal
// bit (5 + DLCI) sends them once the flags clear.
#include <cstring>

#include "ds_mux_internal.h"
#include "memheap.h"
#include "msg.h"
#include "mux_codec.h"

namespace dsmux {
namespace {

constexpr uint8_t kMscType = 0xE1;  // MSC, EA set, C/R clear
constexpr uint8_t kCrBit = 0x02;
constexpr uint32_t kMsPerT2Unit = 10;

uint8_t ctrl_octet(Code c) {
  switch (c) {
    case Code::kSabm: return MUX_CTRL_SABM;
    case Code::kUa: return MUX_CTRL_UA;
    case Code::kDm: return MUX_CTRL_DM;
    case Code::kDisc: return MUX_CTRL_DISC;
    case Code::kUih: return MUX_CTRL_UIH;
    case Code::kUi: return MUX_CTRL_UI;
  }
  return 0;
}

dsm_item_type *packet_of(const uint8_t *p, uint32_t n) {
  dsm_item_type *pkt = nullptr;
  if (n == 0) return nullptr;
  if (DSM_APPEND(&pkt, p, n, n > DSM_SMALL_ITEM_SIZ ? DSM_LARGE_ITEM_POOL : DSM_SMALL_ITEM_POOL) != n) {
    DSM_FREE_PACKET(&pkt);
    return nullptr;
  }
  return pkt;
}

// A frame as a packet, or null when it cannot be built.
dsm_item_type *build(uint8_t dlci, uint8_t cr, Code code, uint8_t pf, const uint8_t *info, uint32_t len) {
  const uint32_t cap = len + MUX_FRAME_OVERHEAD;
  auto *buf = static_cast<uint8_t *>(zelt_malloc(cap));
  if (buf == nullptr) return nullptr;
  const size_t n = mux_frame_encode(buf, cap, dlci, cr, static_cast<uint8_t>(ctrl_octet(code) | (pf ? MUX_PF : 0)),
                                    info, len);
  dsm_item_type *pkt = n ? packet_of(buf, static_cast<uint32_t>(n)) : nullptr;
  zelt_free(buf);
  return pkt;
}

void send_or_free(dsm_item_type *pkt) {
  if (pkt != nullptr && ds_mux_phys_send(pkt) != 0) DSM_FREE_PACKET(&pkt);
}

void start_t2(Channel &ch) {
  if (ch.t2_timer) zelt_timer_restart(ch.t2_timer, hw::ms_to_ticks(ch.t2 * kMsPerT2Unit));
}
void stop_t2(Channel &ch) {
  if (ch.t2_timer) zelt_timer_stop(ch.t2_timer);
}

// Sends a copy of the control frame on DLCI 0; kCtrlHeld when DLCI 0 is
// held or missing (nothing sent), 1 when the physical port refused it.
constexpr int kCtrlHeld = 5;
int send_ctrl(const CtrlFrame &f) {
  Channel *c0 = channel(0);
  if (c0 == nullptr || c0->flags != 0) return kCtrlHeld;
  const uint32_t n = dsm_length_packet(f.info);
  uint8_t buf[16];
  if (n > sizeof buf) return 1;
  dsm_read_packet(f.info, 0, buf, n);
  return send_frame(f.dlci, f.cr, f.code, f.pf, buf, n);
}

void free_ctrl(CtrlFrame *f) {
  if (f == nullptr) return;
  DSM_FREE_PACKET(&f->info);
  zelt_free(f);
}

// The next control frame of a channel goes out: the outstanding one again,
// or a new one from the pending queue.
void send_next(Channel &ch) {
  if (ch.outstanding == nullptr && ch.pending_head != nullptr) {
    ch.outstanding = ch.pending_head;
    ch.pending_head = ch.pending_head->next;
    if (ch.pending_head == nullptr) ch.pending_tail = nullptr;
    ch.outstanding->next = nullptr;
    ch.pending--;
    ch.retries = 0;
  }
  if (ch.outstanding == nullptr) return;
  if (send_ctrl(*ch.outstanding) == 0) {
    start_t2(ch);
    ch.retries++;
  }
}

// One layer's frames for a piece: the header octet (0 for none) and data.
dsm_item_type *data_frame(const Channel &ch, int header, const uint8_t *p, uint32_t n) {
  uint8_t tmp[1 + DS_MUX_RX_MAX_INFO + 1];
  uint32_t len = 0;
  if (header >= 0) tmp[len++] = static_cast<uint8_t>(header);
  if (n > sizeof tmp - len) return nullptr;
  std::memcpy(tmp + len, p, n);
  len += n;
  return build(ch.dlci, 0, ch.frame_type == 1 ? Code::kUi : Code::kUih, 0, tmp, len);
}

}  // namespace

uint8_t signals_octet(uint8_t fc, uint8_t rtc, uint8_t rtr, uint8_t ic, uint8_t dv) {
  return static_cast<uint8_t>(1 + (fc ? 2 : 0) + (rtc ? 4 : 0) + (rtr ? 8 : 0) + (ic ? 64 : 0) + (dv ? 128 : 0));
}

int send_frame(uint8_t dlci, uint8_t cr, Code code, uint8_t pf, const uint8_t *info, uint32_t len) {
  dsm_item_type *pkt = build(dlci, cr, code, pf, info, len);
  if (pkt == nullptr) return 1;
  if (ds_mux_phys_send(pkt) != 0) {
    DSM_FREE_PACKET(&pkt);
    return 1;
  }
  return 0;
}

void send_response(uint8_t dlci, Code code, uint8_t pf) { send_frame(dlci, 0, code, pf, nullptr, 0); }

void send_control_response(uint8_t type, const uint8_t *values, uint32_t n) {
  // Our answers carry a one-octet length: an echoed test message longer
  // than 127 octets is cut there.
  constexpr uint32_t kMaxValues = 127;
  uint8_t msg[2 + kMaxValues];
  if (n > kMaxValues) n = kMaxValues;
  msg[0] = static_cast<uint8_t>(type & ~kCrBit);
  msg[1] = static_cast<uint8_t>(n * 2 + 1);
  if (n) std::memcpy(msg + 2, values, n);
  send_frame(0, 0, Code::kUih, 0, msg, n + 2);
}

void queue_control(Channel &target, CtrlFrame *f) {
  if (target.outstanding != nullptr) {
    if (target.pending >= DS_MUX_PENDING_MAX) {
      g_stats.pending_dropped++;
      free_ctrl(f);
      return;
    }
    f->next = nullptr;
    if (target.pending_tail) target.pending_tail->next = f;
    else target.pending_head = f;
    target.pending_tail = f;
    target.pending++;
    return;
  }
  target.outstanding = f;
  target.retries = 0;
  if (send_ctrl(*f) == 0) {
    start_t2(target);
    target.retries = 1;
  }
}

void acknowledge(Channel &target, uint8_t type) {
  if (target.outstanding == nullptr || target.outstanding->msg_type != type) return;
  stop_t2(target);
  free_ctrl(target.outstanding);
  target.outstanding = nullptr;
  target.retries = 0;
  send_next(target);
}

void t2_expired(uint8_t dlci) {
  Channel *ch = channel(dlci);
  if (ch == nullptr || ch->state != kConnected || ch->outstanding == nullptr) return;
  if (ch->retries <= ch->n2) {
    const int rc = send_ctrl(*ch->outstanding);
    if (rc == kCtrlHeld) {
      // DLCI 0 is held (DTR low, FCoff): the host cannot have seen the
      // frame, so the wait does not count. The frame stays outstanding and
      // goes out again, with T2, when DLCI 0 resumes.
      return;
    }
    if (rc == 0) g_stats.retransmissions++;
    start_t2(*ch);
    ch->retries++;
    return;
  }
  // N2 retransmissions went unanswered: the host no longer serves the
  // channel. Closing it is the only way its queues stop growing.
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "ds_mux: DLCI %d closed, control frame unanswered", dlci);
  g_stats.closed_unanswered++;
  close_channel(dlci);
}

void resume(Channel &ch) {
  if (ch.flags != 0) return;
  if (ch.dlci == 0) {
    for (uint8_t d = 1; d < DS_MUX_DLCIS; d++)
      if (Channel *c = channel(d)) send_next(*c);
    return;
  }
  dsm_watermark_type *q = port_tx_queue(ch.dlci);
  if (q != nullptr && !dsm_is_wm_empty(q)) raise(static_cast<uint32_t>(5 + ch.dlci));
}

void drop_channel_frames(Channel &ch) {
  stop_t2(ch);
  free_ctrl(ch.outstanding);
  ch.outstanding = nullptr;
  while (CtrlFrame *f = ch.pending_head) {
    ch.pending_head = f->next;
    free_ctrl(f);
  }
  ch.pending_tail = nullptr;
  ch.pending = 0;
}

uint32_t flush_handler(uint32_t, void *data) {
  const auto dlci = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(data));
  Channel *ch = channel(dlci);
  dsm_watermark_type *q = port_tx_queue(dlci);
  if (g_mux.state != DS_MUX_STATE_ACTIVE || ch == nullptr || ch->flags != 0 || q == nullptr) return 1;
  while (dsm_item_type *f = DSM_DEQUEUE(q)) send_or_free(f);
  return 1;
}

bool phys_dtr_level() {
  uint8_t level = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &level;
  sio_ioctl(g_mux.phys_stream, SIO_IOCTL_GET_DTR, &p);
  return level != 0;
}

}  // namespace dsmux

using namespace dsmux;

extern "C" {

int ds_mux_phys_send(dsm_item_type *chain) {
  if (chain == nullptr || g_mux.phys_stream == SIO_NO_STREAM_ID) return 1;
  if (!g_mux.dtr && !phys_dtr_level()) return 1;
  g_stats.tx_frames++;
  log_phys(chain);
  sio_transmit(g_mux.phys_stream, chain);
  return 0;
}

int ds_mux_channel_transmit(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, dsm_item_type *packet) {
  Channel *ch = dlci < DS_MUX_DLCIS ? channel(dlci) : nullptr;
  const uint32_t total = dsm_length_packet(packet);
  if (ch == nullptr || ch->state != kConnected || total == 0 || ch->n1 == 0 ||
      (ch->layer == 3 && total > ch->n1)) {
    DSM_FREE_PACKET(&packet);
    return 1;
  }
  auto *data = static_cast<uint8_t *>(zelt_malloc(total));
  if (data == nullptr) {
    DSM_FREE_PACKET(&packet);
    return 1;
  }
  dsm_read_packet(packet, 0, data, total);
  DSM_FREE_PACKET(&packet);
  dsm_watermark_type *q = port_tx_queue(dlci);
  const bool direct = ch->layer == 1 && ch->flags == 0;
  int result = 0;
  // Pieces by layer: layer 4 cuts N1 - 1 octets after its header octet.
  const uint32_t piece = ch->layer == 4 && total >= ch->n1 ? ch->n1 - 1u : ch->n1;
  for (uint32_t at = 0; at < total && result == 0;) {
    const uint32_t n = total - at < piece ? total - at : piece;
    int header = -1;
    if (ch->layer == 2) header = signals_octet(fc, rtc, 1, 0, dv);
    if (ch->layer == 4) {
      if (total < ch->n1) header = 0xC1;
      else header = at == 0 ? 0x41 : (at + n == total ? 0x81 : 0x01);
    }
    dsm_item_type *f = data_frame(*ch, header, data + at, n);
    if (f == nullptr) {
      result = 1;
      break;
    }
    if (direct) {
      send_or_free(f);
    } else if (q != nullptr) {
      DSM_ENQUEUE(q, &f);
    } else {
      DSM_FREE_PACKET(&f);
      result = 1;
    }
    at += n;
  }
  zelt_free(data);
  if (!direct && q != nullptr) raise(static_cast<uint32_t>(5 + dlci));
  return result;
}

int ds_mux_send_msc(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, uint8_t ic, uint8_t rtr) {
  Channel *target = dlci < DS_MUX_DLCIS ? channel(dlci) : nullptr;
  if (target == nullptr || target->state != kConnected) return 1;
  const uint8_t info[4] = {static_cast<uint8_t>(kMscType | kCrBit), 0x05, static_cast<uint8_t>(dlci * 4 + 3),
                           signals_octet(fc, rtc, rtr, ic, dv)};
  auto *f = static_cast<CtrlFrame *>(zelt_calloc(1, sizeof(CtrlFrame)));
  if (f == nullptr) return 1;
  f->code = Code::kUih;
  f->dlci = 0;
  f->msg_type = kMscType;
  f->info = packet_of(info, sizeof info);
  if (f->info == nullptr) {
    zelt_free(f);
    return 1;
  }
  queue_control(*target, f);
  return 0;
}

}  // extern "C"
