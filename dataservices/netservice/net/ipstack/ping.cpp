// Ping: callers queue a request and block on their own signal; the ping
// task sends one echo per request and waits for its outcome or the time-out.
//
// A reply counts only when it comes from the pinged address (any address
// for a broadcast or multicast ping) with our identifier and sequence; an
// ICMP error quoting our echo ends the request with that error's type and
// code. The request being served (g_current) is guarded by lock 4, which
// the receive path holds while it matches; the list by lock 9. The caller
// owns and frees its request once its signal came.
#include <algorithm>

#include <cstdio>

#include "hw/hw.h"
#include "ipstack_internal.h"
#include "net_ping.h"
#include "net_raw.h"
#include "zelt_boot.h"

namespace net {
namespace {

// The reply bit ends a wait for a real reply and for an ICMP error alike; the type and code in the
// outcome tell them apart. The time-out bit is set only on the caller's own signal.
constexpr uint32_t kReplyBit = 2, kTimeoutBit = 1;

// Lives from run(), which allocates and queues it, through ping_task(), which serves it, back to
// run(), which frees it once its signal has come.
struct Request {
  Request *q_next;
  uint32_t timeout_ms;
  uint8_t ttl;
  // In stack time units, not milliseconds; set by ping_send().
  uint32_t deadline;
  // sent still at 0 after a time-out tells run() that no echo went out, and it then answers -1
  // instead of 1.
  uint32_t sent, received;
  uint16_t id, seq;
  uint32_t size;
  uint32_t dst, src;
  bool dst_bcast;
  zelt_signal_t caller_signal;
  // Filled in before the caller's signal is set, so the woken caller finds it complete.
  ping_outcome outcome;
};

net_queue g_list;
uint16_t g_next_id = 1;
// Null while no request can be matched. finish() clears it, so the first reply or error wins and a
// duplicate finds nothing to match.
Request *g_current;
// The requests belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_list = net_queue{};
  g_next_id = 1;
  g_current = nullptr;
});

struct Text {
  int type, code;
  const char *text;
};
// A type and code pair that is not listed leaves the text empty, because set_text() clears it
// first.
constexpr Text kTexts[] = {
    {3, 0, "Destination network unreachable"}, {3, 1, "Destination host unreachable"},
    {3, 2, "Destination protocol unreachable"}, {3, 3, "Destination port unreachable"},
    {3, 4, "Fragmentation required, and DF flag set"}, {3, 5, "Source route failed"},
    {3, 6, "Destination network unknown"}, {3, 7, "Destination host unknown"},
    {3, 8, "Source host isolated"}, {3, 9, "Network administratively prohibited"},
    {3, 10, "Host administratively prohibited"}, {3, 11, "Network unreachable for ToS"},
    {3, 12, "Host unreachable for ToS"}, {3, 13, "Communication administratively prohibited"},
    {3, 14, "Host Precedence Violation"}, {3, 15, "Precedence cutoff in effect"},
    {5, 0, "Redirect Datagram for the Network"}, {5, 1, "Redirect Datagram for the Host"},
    {5, 2, "Redirect Datagram for the ToS & network"}, {5, 3, "Redirect Datagram for the ToS & host"},
    {11, 0, "TTL expired in transit"}, {11, 1, "Fragment reassembly time exceeded"},
    {12, 0, "Pointer indicates the error"}, {12, 1, "Missing a required option"},
    {12, 2, "Bad length"},
};

void set_text(ping_outcome &o) {
  o.text[0] = 0;
  if (o.type == 0 && o.code == 0) {
    std::snprintf(o.text, sizeof o.text, "Ping Reply");
    return;
  }
  for (const Text &t : kTexts)
    if (t.type == o.type && t.code == o.code) std::snprintf(o.text, sizeof o.text, "%s", t.text);
}

// The echo request: 8-byte header and `size` bytes 0, 1, 2, ... counting on
// across buffers; a payload larger than one buffer is a chain.
pkt_buf *build_echo(const Request &r) {
  // Only the first buffer keeps this room, so that the headers of the lower layers fit in front of
  // the echo without another buffer.
  const uint32_t room = max_hdr_len + 12 + 20;
  const uint32_t largest = 2020;
  uint32_t left = 8 + r.size;
  pkt_buf *head = nullptr, *tail = nullptr;
  uint32_t pos = 0;
  // left starts at 8 or more, so the loop runs at least once and head is set after it, even for a
  // size of 0.
  while (left) {
    const uint32_t front = head ? 0 : room;
    const uint32_t n = std::min(left, largest - front);
    pkt_buf *b = pk_alloc(n + front, 1);
    if (!b) {
      pk_free(head);
      return nullptr;
    }
    b->data = b->buffer + front;
    // Zeroing the 8 header bytes leaves the fields not written below at 0. The payload repeats
    // every 256 bytes: pos 8 and pos 264 both give 0.
    for (uint32_t i = 0; i < n; ++i, ++pos)
      b->data[i] = pos < 8 ? 0 : static_cast<uint8_t>((pos - 8) & 0xFF);
    b->len = n;
    if (!head) head = b;
    else {
      tail->chain_next = b;
      b->chain_prev = tail;
    }
    tail = b;
    left -= n;
  }
  head->total_len = 8 + r.size;
  uint8_t *m = head->data;
  m[0] = 8;
  m[1] = 0;
  wr16(m + 4, r.id);
  wr16(m + 6, r.seq);
  wr16(m + 2, 0);
  // Comes last, over the finished header with its checksum field at 0; pk_cksum() returns the
  // plain folded sum, so it is complemented here.
  wr16(m + 2, static_cast<uint16_t>(~pk_cksum(head, 0, 0)));
  return head;
}

// Returns -21, with nothing counted as sent, when no buffer could be had; otherwise the result of
// ipv4_send().
int ping_send(Request &r) {
  pkt_buf *p = build_echo(r);
  if (!p) return -21;
  net_if *out = r.dst == 0xFFFFFFFFu ? slots[0] : nullptr;
  ++r.sent;
  r.deadline = net_now() + r.timeout_ms * NET_STACK_TIME_PER_S / 1000u;
  uint32_t nh;
  // This lookup only finds the interface whose ICMP counters are charged; ipv4_send() is given
  // out, not via.
  net_if *via = out ? out : ipv4_route_for_packet(r.dst, r.src, &nh);
  const int slot = net_if_slot(via);
  icmp_count(slot, icmpOutMsgs);
  icmp_count(slot, icmpOutEchos);
  return ipv4_send(1, p, r.src, r.dst, r.ttl, out);
}

// Runs under lock 4. g_current goes first and the signal last, because the woken caller may free
// the request at once; nothing may touch it after this call.
void finish(Request &r, uint32_t bit) {
  g_current = nullptr;
  net_signal_set(&r.caller_signal, bit);
}

// The caller's copy of its signal goes with the request.
void ping_free(Request *r) {
  net_signal_release(&r->caller_signal);
  NP_FREE(r);
}

bool source_matches(const Request &r, uint32_t from) { return r.dst_bcast || from == r.dst; }

// Returns 0 for a reply, 1 for a time-out, -3 for an ICMP error, -2 for a source that is not ours,
// -1 when no echo could be sent, and PING_INVALID for bad arguments.
int run(uint32_t dst, uint32_t src, uint32_t size, uint32_t timeout_ms, uint32_t ttl,
        ping_outcome *out) {
  if (!dst || dst == 0xFFFFFFFFu || net_ip4_is_multicast(dst) || size > PING_MAX_SIZE)
    return PING_INVALID;
  if (!net_stack_is_up()) return -1;  // no ping task to serve it yet
  if (src) {
    bool ours = false;
    for (net_if *n : slots) ours |= n && n->ip_addr && n->ip_addr == src;
    if (!ours) {
      if (out) {
        *out = ping_outcome{-2, -2, {}, 0};
        std::snprintf(out->text, sizeof out->text, "Bind Failure");
      }
      return -2;
    }
  }
  auto *r = static_cast<Request *>(NP_ALLOC(sizeof(Request)));
  if (!r) {
    NET_DBG("ping: no memory for a request");
    return -1;
  }
  // Zero gets here when a ping4_ext() caller sets the flag with a value of 0; a time-out or TTL
  // left out arrives as 1000 or 64.
  r->timeout_ms = timeout_ms ? timeout_ms : 19200;
  r->ttl = static_cast<uint8_t>(ttl ? ttl : 64);
  r->size = size;
  r->dst = dst;
  r->src = src;
  net_if *n0 = nullptr;
  // The broadcast address of an attached network passes the check at the top, and any host there
  // may answer it.
  for (net_if *n : slots)
    if (n && net_ip4_is_broadcast(n, dst)) n0 = n;
  r->dst_bcast = n0 != nullptr || net_ip4_is_multicast(dst);
  zelt_signal_t scratch;
  net_signal_init_copy(&r->caller_signal, &scratch);
  net_res_lock(NET_RES_PING, NET_WAIT_FOREVER);
  // Taken under the same lock as the list, so two callers at once never get the same identifier.
  // It wraps to 0 after 65535.
  r->id = g_next_id++;
  net_q_put(&g_list, r);
  net_res_unlock(NET_RES_PING);
  wake_ping();
  // No time limit is given here: the wait relies on the receive path or the ping task setting one
  // of the two bits.
  uint32_t bits = zelt_signal_wait(&r->caller_signal, kReplyBit | kTimeoutBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
  int rc;
  if (bits & kReplyBit) {
    // An error also sets the reply bit: type 3, code 1 gives -3, while type 0, code 0 is the reply
    // itself.
    rc = r->outcome.type == 0 && r->outcome.code == 0 ? 0 : -3;
  } else {
    r->outcome = ping_outcome{-1, -1, {}, 0};
    std::snprintf(r->outcome.text, sizeof r->outcome.text, "Request timeout");
    rc = 1;
  }
  // The receive path leaves the text empty, so it is made here in the caller's task.
  if (rc == 0 || rc == -3) set_text(r->outcome);
  if (r->sent == 0 && rc == 1) rc = -1;
  if (out) *out = r->outcome;
  ping_free(r);
  return rc;
}

}  // namespace

// Returns 0 when this service or a raw socket took the packet, -1 otherwise. The headers are read
// through plain pointers, so they must lie in one piece.
int ping_reply_input(pkt_buf *p, int slot) {
  (void)slot;
  const uint8_t *h = p->nethdr;
  // The low four bits count 32-bit words: 5 gives a header of 20 bytes.
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint8_t *m = h + hlen;
  const uint16_t id = rd16(m + 4), seq = rd16(m + 6);
  const uint32_t from = rd32n(h + 12);
  Request *r = g_current;
  // The signed difference keeps working when the clock wraps: deadline 5 and now 0xFFFFFFFE leave
  // 7 units. A reply after the deadline goes on to the raw sockets.
  if (r && r->id == id && r->seq == seq && source_matches(*r, from) &&
      static_cast<int32_t>(r->deadline - net_now()) > 0) {
    r->outcome = ping_outcome{0, 0, {}, h[8]};
    ++r->received;
    finish(*r, kReplyBit);
    // The caller has its own signal; this one ends the ping task's timed wait, so that the next
    // request need not wait for the time-out.
    net_signal_set(ping_timer_signal, kReplyBit);
    pk_free(p);
    return 0;
  }
  // Not this service's: an application's own echo, for the raw sockets.
  if (ip_raw_input(p) == 0) return 0;
  NET_DBG("Ping response from unknown host=%lx\n", static_cast<unsigned long>(from));
  pk_free(p);
  return -1;
}

void ping_error_input(const uint8_t *icmp, uint32_t length, uint8_t ttl) {
  // icmp: the error's 8-byte header, then the quoted IP header and 8 bytes.
  const uint8_t *q = icmp + 8;
  const uint32_t qlen = (q[0] & 0x0F) * 4u;
  // With a 20-byte quoted header this asks for 36 bytes, since the identifier and sequence lie in
  // the last 8.
  if (length < 8 + qlen + 8) return;
  const uint8_t *qm = q + qlen;
  Request *r = g_current;
  if (!r || qm[0] != 8 || rd16(qm + 4) != r->id || rd16(qm + 6) != r->seq) return;
  // The quoted destination is compared, not the sender of the error, which may be a router on the
  // way.
  if (rd32n(q + 16) != r->dst) return;
  r->outcome = ping_outcome{icmp[0], icmp[1], {}, ttl};
  finish(*r, kReplyBit);
  net_signal_set(ping_timer_signal, kReplyBit);
}

// One wake-up may stand for several requests, so the inner loop empties the list before the task
// waits again.
void ping_task(void *) {
  for (;;) {
    net_signal_wait(ping_req_signal, NET_WAIT_FOREVER);
    for (;;) {
      while (net_res_lock(NET_RES_NET, NET_WAIT_FOREVER) != 0) net_task_sleep(NET_TICKS_10MS);
      net_res_lock(NET_RES_PING, NET_WAIT_FOREVER);
      auto *r = static_cast<Request *>(net_q_get(&g_list));
      net_res_unlock(NET_RES_PING);
      if (!r) {
        net_res_unlock(NET_RES_NET);
        break;
      }
      // A reply that slips in just after a time-out leaves its bit set, which would end the wait
      // for this request at once.
      zelt_signal_clear(ping_timer_signal, kReplyBit | kTimeoutBit);
      g_current = r;
      r->seq = static_cast<uint16_t>(r->sent);
      // Copied while lock 4 is held: once it is released, a reply may let the caller free the
      // request.
      const uint32_t timeout_ms = r->timeout_ms;
      if (ping_send(*r) == -21) r->sent = 0;
      net_res_unlock(NET_RES_NET);
      // Waits without lock 4, which the receive path needs to match the reply. The product is
      // formed in 64 bits and capped before it is narrowed.
      const int rc = net_signal_wait_bits(ping_timer_signal, kReplyBit, 1, 0,
                                          static_cast<uint32_t>(std::min<uint64_t>(
                                              uint64_t{timeout_ms} * HW_COUNTER_TICKS_PER_MS, 0xFFFFFFF0u)));
      net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
      // A reply may have come between the end of the wait and the lock; g_current is then null and
      // the request, perhaps already freed, is left alone.
      if (rc != 0 && g_current == r) finish(*r, kTimeoutBit);
      g_current = nullptr;
      net_res_unlock(NET_RES_NET);
    }
  }
}

}  // namespace net

extern "C" {

// An ICMP error becomes -1, but a time-out stays 1 and bad arguments stay PING_INVALID.
int ping4(uint32_t address, uint32_t size) {
  const int rc = net::run(address, 0, size, 1000, 64, nullptr);
  if (rc == -3) return -1;
  if (rc == -2) return -1;
  return rc;
}

int ping4_ext(const ping4_params *params, ping_outcome *outcome) {
  if (!params || !(params->flags & PING_P_ADDR)) return PING_INVALID;
  const uint32_t f = params->flags;
  // Starts as zeros, which read like a successful type 0, code 0; the return value must be looked
  // at first when no echo was sent.
  ping_outcome o{};
  const int rc = net::run(params->address, f & PING_P_SOURCE ? params->source : 0,
                          f & PING_P_SIZE ? params->size : 64,
                          f & PING_P_TIMEOUT ? params->timeout_ms : 1000,
                          f & PING_P_TTL ? params->ttl : 64, &o);
  if (outcome) *outcome = o;
  if (rc == PING_INVALID) return rc;
  // A time-out and an ICMP error both become -1 here; the outcome's type, code and text tell which
  // it was.
  return rc == 0 ? 0 : -1;
}

}  // extern "C"
