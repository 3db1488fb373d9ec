// IPv6 ping: one echo request at a time, sent from the caller's task; the
// caller blocks on the service's signal until the matching reply or its
// time-out. A reply counts only when it comes from the pinged address (any
// address for a multicast ping) with the request's identifier and
// sequence. The request in flight is guarded by lock 4, which the receive
// path holds when it matches replies; a second caller while one waits is
// refused (-1).
#include <algorithm>

#include "ip6_internal.h"
#include "net_raw.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr uint32_t kLargest = 2020;
constexpr uint32_t kReplyBit = 1;

struct Pending {
  bool active;
  uint8_t dst[16];
  uint16_t id, seq;
  bool got;
  uint8_t hop_limit;
};
Pending g_req;
zelt_signal_t *g_signal;
uint16_t g_next_id = 0x600;
// The request and its signal (from the boot's heap) belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_req = Pending{};
  g_signal = nullptr;
  g_next_id = 0x600;
});

// The echo request: the IPv6 header, 8 bytes of ICMPv6 header and `size`
// bytes 0, 1, 2, ... across buffers of at most kLargest bytes.
pkt_buf *build(uint32_t size, uint16_t id, uint16_t seq) {
  const uint32_t room = max_hdr_len + 12;
  uint32_t left = kIp6Hdr + 8 + size, pos = 0;
  pkt_buf *head = nullptr, *tail = nullptr;
  while (left) {
    const uint32_t front = head ? 0 : room;
    const uint32_t n = std::min(left, kLargest - front);
    pkt_buf *b = pk_alloc(front + n, 1);
    if (!b) {
      pk_free(head);
      return nullptr;
    }
    b->data = b->buffer + front;
    b->len = n;
    for (uint32_t i = 0; i < n; ++i, ++pos)
      b->data[i] = pos < kIp6Hdr + 8 ? 0 : static_cast<uint8_t>(pos - kIp6Hdr - 8);
    if (!head) {
      head = b;
    } else {
      tail->chain_next = b;
      b->chain_prev = tail;
    }
    tail = b;
    left -= n;
  }
  head->total_len = kIp6Hdr + 8 + size;
  uint8_t *m = head->data + kIp6Hdr;
  m[0] = 128;
  wr16(m + 4, id);
  wr16(m + 6, seq);
  return head;
}

}  // namespace

int ping6_reply_input(pkt_buf *p, uint32_t at) {
  uint8_t h[40], m[8];
  pk_copy_out(p, 0, h, 40);
  pk_copy_out(p, static_cast<int32_t>(at), m, 8);
  int rc = -1;
  if (g_req.active && !g_req.got && rd16(m + 4) == g_req.id && rd16(m + 6) == g_req.seq &&
      (ip6_is_mcast(g_req.dst) || ip6_eq(h + 8, g_req.dst))) {
    g_req.got = true;
    g_req.hop_limit = h[7];
    net_signal_set(g_signal, kReplyBit);
    rc = 0;
  } else if (raw6_demux(p) == 0) {
    return 0;  // an application's own echo, taken by a raw socket
  }
  pk_free(p);
  return rc;
}

}  // namespace net

using namespace net;

extern "C" {

int ping6(const uint8_t address[16], uint32_t scope, uint32_t size, uint32_t timeout_ms, ping6_outcome *out) {
  if (!address || ip6_is_unspec(address) || size > PING6_MAX_SIZE || scope > NET_IF_SLOTS) return PING6_INVALID;
  if (timeout_ms == 0) timeout_ms = 1000;
  if (out) *out = ping6_outcome{};
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  if (!g_signal) g_signal = net_signal_create();
  if (!g_signal || g_req.active) {
    net_res_unlock(NET_RES_NET);
    return -1;
  }
  net_if *via = nullptr;
  if (ip6_is_ll(address) || (ip6_is_mcast(address) && (address[1] & 0x0F) <= 2))
    via = net_if_at(scope == 0 ? 0 : static_cast<int>(scope) - 1);
  const ip6_addr_rec *src = ip6_src_select(address, via);
  pkt_buf *p = src ? build(size, g_next_id, 1) : nullptr;
  if (!p) {
    net_res_unlock(NET_RES_NET);
    return -1;
  }
  g_req = Pending{true, {}, g_next_id++, 1, false, 0};
  std::memcpy(g_req.dst, address, 16);
  zelt_signal_clear(g_signal, kReplyBit);  // a late reply to an earlier request
  p->net = via;
  uint8_t from[16], to[16];
  std::memcpy(from, src->addr, 16);
  std::memcpy(to, address, 16);
  const uint64_t t0 = net_time_ms();
  const int sent = icmp6_output(p, from, to, IP6_OUT_ROUTE);
  net_res_unlock(NET_RES_NET);
  if (sent < 0) {
    net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
    g_req.active = false;
    net_res_unlock(NET_RES_NET);
    return -1;
  }
  net_signal_wait_bits(g_signal, kReplyBit, 1, 0, timeout_ms * (NET_TICKS_1S / 1000));
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const bool got = g_req.got;
  if (out) {
    out->hop_limit = g_req.hop_limit;
    // Stack time runs at 19,200 units per second, whatever its name says.
    out->rtt_ms = static_cast<uint32_t>((net_time_ms() - t0) * 1000 / NET_STACK_TIME_PER_S);
    std::memcpy(out->source, from, 16);
  }
  g_req.active = false;
  net_res_unlock(NET_RES_NET);
  return got ? 0 : 1;
}

}  // extern "C"
