// The receive side up to the transports: pktdemux drains the receive queue,
// removes the link header, counts and dispatches; ip_rcv checks the IPv4
// header, applies the source filter and decides between local delivery,
// reassembly and forwarding; ip_demux hands datagrams to their protocol.
//
// Every path consumes the packet. Header checks come before the checksum
// and before anything reads past the header: IHL below 5 or IHL x 4 beyond
// the total length or the first buffer (after pull-up) is a header error.
#include <algorithm>

#include "ip6.h"
#include "ipstack_internal.h"
#include "net_filter.h"
#include "net_mcast.h"
#include "net_raw.h"
#include "net_udp.h"

namespace net {

uint32_t ip_mib[NET_IF_SLOTS][IP_MIB_WORDS];

namespace {

constexpr uint32_t kEthHdr = 14;
constexpr uint32_t kArpMin = 28;

void drop(pkt_buf *p, uint32_t *counter) {
  if (counter) ++*counter;
  pk_free(p);
}

bool is_local(const net_if *n, uint32_t dst) {
  if (dst == n->ip_addr || dst == 0xFFFFFFFFu) return true;
  if (net_ip4_is_broadcast(n, dst)) return true;
  if (n->ip_addr && (dst == n->bcast_ones || dst == n->net_addr)) return true;
  // No host part yet: as before an address is assigned.
  if ((n->ip_addr & ~n->netmask) == 0) return true;
  return false;
}

int ip_forward(pkt_buf *p, int slot) {
  uint8_t *h = p->nethdr;
  const uint32_t dst = rd32n(h + 16);
  if (ip_mib[slot < 0 ? 0 : slot][ipForwarding] == 2) {
    ip_count(slot, ipOutDiscards);
    pk_free(p);
    return -33;
  }
  ip_count(slot, ipForwDatagrams);
  if (h[8] <= 1) {
    ip_count(slot, ipOutDiscards);
    icmp_send_time_exceeded(p, 0);
    ip_count(slot, ipOutNoRoutes);
    pk_free(p);
    return -33;
  }
  uint32_t next_hop = 0;
  net_if *out = ipv4_route_lookup(dst, &next_hop);
  if (!out) {
    ip_count(slot, ipOutNoRoutes);
    NET_DBG("IP: NO Route Present Dropping packet and Dest Address %u.%u.%u.%u", h[16], h[17],
            h[18], h[19]);
    pk_free(p);
    return -33;
  }
  if (dst == out->ip_addr || dst == out->bcast_ones || dst == p->net->bcast_ones) return ip_demux(p);
  // Forward: decrement TTL, recompute the checksum.
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const bool df = (h[6] & 0x40) != 0;
  if (out->hdr_len + p->total_len > out->mtu && df) {
    icmp_send_unreach(4, p, out);
    ip_count(slot, ipFragFails);
    pk_free(p);
    return -11;
  }
  --h[8];
  wr16(h + 10, 0);
  wr16(h + 10, static_cast<uint16_t>(~ip_header_sum(h, hlen)));
  p->net = out;
  return ipv4_link_send(p, next_hop);
}

}  // namespace

int ip_rcv_route(pkt_buf *p) {
  net_if *n = p->net;
  const int slot = get_index_from_pkt(p);
  uint8_t *h = p->nethdr;
  const uint32_t dst = rd32n(h + 16);
  if (net_ip4_is_multicast(dst)) {
    if (!in_mc_joined(n, dst)) {
      ip_count(slot, ipInAddrErrors);
      pk_free(p);
      return 2;
    }
  } else if (slot >= 0 && !is_local(n, dst)) {
    return ip_forward(p, slot);
  }
  // Local delivery; fragments go to reassembly first.
  const uint16_t frag = rd16(h + 6);
  if ((frag & 0x3FFF) != 0) {
    ip_count(slot, ipReasmReqds);
    return ip_reasm_input(p);
  }
  return ip_demux(p);
}

int ip_rcv(pkt_buf *p) {
  const int slot = get_index_from_pkt(p);
  ip_count(slot, ipInReceives);
  // The header must be contiguous before anything reads it.
  const uint32_t offset = static_cast<uint32_t>(p->nethdr - p->data);
  if (offset) {
    pk_strip_front(p, offset, nullptr);
    p->nethdr = p->data;
  }
  if (p->len < 20 && pk_pullup(&p, std::min<uint32_t>(20, p->total_len), PK_PULL_TYPE | PK_PULL_NET) != 0) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  p->nethdr = p->data;
  uint8_t *h = p->nethdr;
  if (p->total_len < 20 || p->len < 20) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  const uint32_t total = rd16(h + 2);
  const uint32_t src = rd32n(h + 12);
  if (total == 0 || src == 0xFFFFFFFFu) {
    ip_count(slot, ipInAddrErrors);
    pk_free(p);
    return -32;
  }
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  if (total > p->total_len || hlen < 20 || hlen > total) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  if (p->total_len > total && pk_trim_tail(p, p->total_len - total) != 0) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  if (p->len < hlen && pk_pullup(&p, hlen, PK_PULL_TYPE | PK_PULL_NET) != 0) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  p->nethdr = h = p->data;
  if (filter_count() > 0 && filter_check_ipv4(h + 12) == -1) {
    ip_count(slot, ipFilterDrops);
    pk_free(p);
    return 2;
  }
  if ((h[0] >> 4) != 4) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  const uint16_t stored = rd16(h + 10);
  wr16(h + 10, 0);
  const uint16_t computed = static_cast<uint16_t>(~ip_header_sum(h, hlen));
  wr16(h + 10, stored);
  if (!(computed == stored || (computed == 0 && stored == 0xFFFF))) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -32;
  }
  if (nat_input(&p) == 0) return 0;
  return ip_rcv_route(p);
}

int ip_demux(pkt_buf *p) {
  const int slot = get_index_from_pkt(p);
  uint8_t *h = p->nethdr;
  NET_DBG("INFO::%d:0x%X: In recieve IP_ID : %04x IP_LEN : %04x \n", __LINE__, 0, rd16(h + 4),
          rd16(h + 2));
  if (h[0] < 0x45 || h[0] > 0x4F) {
    ip_count(slot, ipInHdrErrors);
    pk_free(p);
    return -11;
  }
  p->peer = rd32n(h + 12);
  int rc = -10;
  ip_count(slot, ipInDelivers);
  if (h[9] == 1) {
    rc = icmp_input(p);
  } else if (h[9] == 17) {
    rc = udp_input(p);
  } else if (h[9] == 6 && sock_proto_of_type(1)->ops.input) {
    if (pk_buffers(p) + 2 > pk_free_buffers()) {
      pk_free(p);
      return -21;
    }
    rc = sock_proto_of_type(1)->ops.input(p);
  } else if (h[9] != 6 && ip_raw_input(p) == 0) {
    rc = 0;
  } else {
    // No raw endpoint took it (or TCP is not there yet).
    if (slot >= 0 && ip_mib[slot][ipInDelivers]) --ip_mib[slot][ipInDelivers];
    rc = -10;
  }
  if (rc != -10) return rc;
  net_if *n = p->net;
  const uint32_t dst = rd32n(h + 16);
  // TCP is a protocol this host speaks: until it exists a segment is
  // dropped without a protocol-unreachable, which would tell the peer the
  // protocol is unknown here.
  const bool known = h[9] == 6;
  if (!known && !net_ip4_is_broadcast(n, dst) && !net_ip4_is_multicast(dst) &&
      dst != n->bcast_ones && dst != n->net_addr)
    icmp_send_unreach(2, p, nullptr);
  ip_count(slot, ipInUnknownProtos);
  pk_free(p);
  return 2;
}

void pktdemux() {
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (slots[i] && slots[i]->poll) slots[i]->poll(i);
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  tcp::tcp_ack_batch_begin();
  net_res_unlock(NET_RES_NET);
  for (;;) {
    net_res_lock(NET_RES_RXQ, NET_WAIT_FOREVER);
    const int32_t count = rx_queue.count;
    auto *p = static_cast<pkt_buf *>(count ? net_q_get(&rx_queue) : nullptr);
    net_res_unlock(NET_RES_RXQ);
    if (!count) {
      // The queue is empty: what the batch held is acknowledged now.
      net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
      tcp::tcp_ack_batch_end();
      net_res_unlock(NET_RES_NET);
      return;
    }
    if (!p) net_panic("pktdemux: got null pkt");
    net_if *n = p->net;
    if (!n) {
      pk_free(p);
      continue;
    }
    net_if_mib &m = n->mib;
    m.ifInOctets += p->total_len;
    uint16_t type = p->type;
    p->nethdr = p->data;
    if (n->mib.ifType == NET_IFTYPE_ETHERNET && !(n->flags & NET_IF_F_NOLINKHDR)) {
      if (p->total_len < kEthHdr || p->len < kEthHdr) {
        drop(p, &m.ifInDiscards);
        continue;
      }
      static const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      if (std::memcmp(p->data, kBcast, 6) == 0) {
        ++m.ifInNUcastPkts;
        p->proto_word3 |= 1u;  // a link broadcast: never answered with an ICMP error
      }
      else ++m.ifInUcastPkts;
      type = htons16(rd16(p->data + 12));
      p->type = type;
      p = pk_strip_front(p, kEthHdr, nullptr);
      p->nethdr = p->data;
    } else if (n->mib.ifType == NET_IFTYPE_DATA_LINK || (n->flags & NET_IF_F_NOLINKHDR)) {
      ++m.ifInUcastPkts;
    } else {
      drop(p, &m.ifInDiscards);
      continue;
    }
    const uint16_t host_type = htons16(type);
    if ((host_type == NET_TYPE_IPV4 && m.ifAdminStatus == 2) ||
        (host_type == NET_TYPE_IPV6 && n->ip6_admin == 2)) {
      NET_DBG("pktdemux: interface %s down, packet dropped", n->name);
      drop(p, &m.ifInDiscards);
      continue;
    }
    net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
    if (host_type == NET_TYPE_IPV4) {
      // A capture-all raw socket bound to the destination takes the
      // datagram before any other processing.
      if (p->len >= 20 && raw_capture_v4(rd32n(p->data + 16)) &&
          !raw_capture_v4_excluded(rd32n(p->data + 16), rd32n(p->data + 12))) {
        p->peer = rd32n(p->data + 12);
        if (ip_raw_input(p) != 0) pk_free(p);
      } else {
        ip_rcv(p);
      }
    } else if (host_type == NET_TYPE_ARP) {
      if (p->total_len < kArpMin) drop(p, &m.ifInDiscards);
      else arp_input(p);
    } else if (host_type == NET_TYPE_IPV6) {
      // The same for IPv6: a capture-all raw socket bound to the
      // destination sees the datagram first and alone.
      if (p->len >= 40 && (p->data[0] >> 4) == 6 && raw_capture_v6(p->data + 24) &&
          !raw_capture_v6_excluded(p->data + 24, p->data + 8)) {
        p->nethdr = p->ip6hdr = p->data;
        if (raw6_demux(p) != 0) pk_free(p);
      } else {
        ip6_rcv(p);
      }
    } else {
      drop(p, &m.ifInUnknownProtos);
    }
    net_res_unlock(NET_RES_NET);
  }
}

}  // namespace net

extern "C" {

int ip_mib_get(int slot, uint32_t out[IP_MIB_WORDS]) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  std::memcpy(out, net::ip_mib[slot], sizeof net::ip_mib[slot]);
  return 0;
}

void ip_mib_reset(int slot) {
  if (slot < 0 || slot >= NET_IF_SLOTS) return;
  std::memset(net::ip_mib[slot], 0, sizeof net::ip_mib[slot]);
  net::ip_mib[slot][ipForwarding] = 1;
  net::ip_mib[slot][ipDefaultTTL] = 64;
  net::ip_mib[slot][ipReasmTimeout] = 100;
}

}  // extern "C"
