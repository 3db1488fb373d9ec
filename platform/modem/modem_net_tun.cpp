// The "tun:IFNAME" backend: the data link ends in a TUN device of the
// host (bare IP packets, no packet information) in appsimage's own network
// namespace, where Linux peers answer. Link n's plan is 10.64.n.2/30 with
// the gateway 10.64.n.1, MTU 1500, and IPv6 2001:db8:n::2 with the gateway
// 2001:db8:n::1; the host side of the device gets 10.64.n.1/30,
// 2001:db8:n::1/64 and the link-local fe80::1 (a known router address
// beside the one Linux picks), without duplicate detection, and is brought
// up when this process may do so (inside `unshare -rn` it may). A device an administrator set up beforehand keeps
// its own configuration; a refusal is reported on the console, not fatal.
//
// Writes that the device refuses (its queue full) drop the packet and
// count it; reads are taken as they come, a bounded number per wake so the
// module's packets are not held behind a flood.
//
// The device carries a virtio net header before each packet. The module's
// TCP segments that one pass of the link's thread hands over back to back
// and that continue each other (one IPv4 flow, each byte after the last,
// headers alike but the sequence number, ACK with PUSH on the last one
// only, full segments but the last) reach Linux as one packet marked for
// segmentation at their size, as a NIC that coalesces received segments
// hands them up: Linux's receive work is then per batch, not per segment,
// and it acknowledges and measures them as the segments they were. Each
// segment's IPv4 and TCP checksums are checked first; one that fails, and
// any other packet, goes to the device as it came. A batch is only what
// the module had queued, so nothing waits for a later segment. The other
// way Linux leaves checksums and the cutting of its IPv4 TCP packets into
// segments to the device, as to a NIC with those offloads: this end does
// both, so the module gets the same segments Linux would have sent, whole.
#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hw/host_tun.h"
#include "hw/hw.h"
#include "modem/modem_net.h"
#include "modem_net_internal.h"

namespace modem_net {
namespace {

constexpr int kReadsPerWake = 64;
constexpr uint32_t kMtu = 1500;
// The device's struct virtio_net_hdr (<linux/virtio_net.h>, which C++
// cannot include: a member is named "class"), in the host's byte order.
struct VnetHdr {
  uint8_t flags, gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kVnetGsoTcp4 = 1;    // VIRTIO_NET_HDR_GSO_TCPV4
constexpr uint8_t kVnetGsoEcn = 0x80;  // VIRTIO_NET_HDR_GSO_ECN
constexpr size_t kVnetHdr = sizeof(VnetHdr);
// A coalesced packet: at most this many segments and IPv4's largest size.
constexpr uint32_t kMaxCoalesced = 64;
constexpr size_t kMaxCoalescedBytes = 65535;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The Internet checksum's running sum (RFC 1071) over n bytes, in the
// host's order: words are loaded as they lie, which gives the same folded
// sum byte-swapped on a little-endian host; stored back the same way it
// lands in network order.
uint64_t sum_bytes(const uint8_t *p, size_t n, uint64_t acc = 0) {
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    acc += w;
  }
  return acc;
}
uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}
// The TCP pseudo-header's sum for an IPv4 packet `ip` and TCP length len.
uint64_t pseudo_sum(const uint8_t *ip, size_t len) {
  uint8_t ph[12];
  std::memcpy(ph, ip + 12, 8);
  ph[8] = 0;
  ph[9] = 6;
  put16(ph + 10, static_cast<uint16_t>(len));
  return sum_bytes(ph, sizeof ph);
}
void store_sum(uint8_t *at, uint16_t native) { std::memcpy(at, &native, 2); }
// The checksum field for a packet whose sum (its field zero or the
// pseudo-header's) is acc; a result of zero is sent as all ones, as
// Linux's own fill-in does (UDP reads zero as "no checksum").
uint16_t finished(uint64_t acc) {
  const uint16_t c = static_cast<uint16_t>(~fold(acc));
  return c ? c : 0xFFFF;
}

// An IPv4 TCP segment that may join a coalesced packet: a header without
// options, not a fragment, ACK (PUSH allowed), payload, both checksums
// right.
struct Segment {
  uint32_t tcp_header = 0, payload = 0, seq = 0;
  bool push = false;
};
bool coalescible(const uint8_t *p, size_t size, Segment &s) {
  if (size < 40 || p[0] != 0x45 || be16(p + 2) != size || (be16(p + 6) & 0x3FFF) != 0 || p[9] != 6) return false;
  s.tcp_header = (p[32] >> 4) * 4u;
  if (s.tcp_header < 20 || 20 + s.tcp_header >= size || (p[33] & ~0x08) != 0x10) return false;
  if (fold(sum_bytes(p, 20)) != 0xFFFF) return false;
  if (fold(sum_bytes(p + 20, size - 20, pseudo_sum(p, size - 20))) != 0xFFFF) return false;
  s.payload = static_cast<uint32_t>(size - 20 - s.tcp_header);
  s.seq = be32(p + 24);
  s.push = (p[33] & 0x08) != 0;
  return true;
}

class TunBackend final : public Backend {
 public:
  TunBackend(int link, std::string name) : link_(link), name_(std::move(name)) {}
  ~TunBackend() override { close(); }

  AddressPlan plan() const override {
    const uint32_t net = 0x0A400000u | static_cast<uint32_t>(link_) << 8;  // 10.64.n.0/30
    AddressPlan p{net | 2, 0xFFFFFFFCu, net | 1, kMtu};
    ipv6_address(p.address6, 2);
    ipv6_address(p.gateway6, 1);
    return p;
  }

  bool open(LinkPort &port, std::string &error) override {
    port_ = &port;
    char why[160];
    fd_ = hw_host_tun_open(name_.c_str(), 0, 1, why, sizeof why);
    if (fd_ < 0) {
      error = why;
      return false;
    }
    // Linux may leave checksums and the cutting of its TCP segments over
    // IPv4 to this end (poll_serve does both); refused, it does them itself.
    ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    configure_host_side();
    return true;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const uint8_t *packet, size_t size) override {
    Segment s;
    if (!coalescible(packet, size, s)) {
      flush();
      write_one(packet, size);
      return;
    }
    if (held_ == 0 || !continues(packet, s)) {
      flush();
      std::memcpy(out_ + kVnetHdr, packet, size);
      out_len_ = size;
      mss_ = s.payload;
    } else {
      std::memcpy(out_ + kVnetHdr + out_len_, packet + 20 + s.tcp_header, s.payload);
      out_len_ += s.payload;
    }
    sizes_[held_++] = static_cast<uint16_t>(size);
    next_seq_ = s.seq + s.payload;
    last_payload_ = s.payload;
    pushed_ = s.push;
  }

  // The held segments as one packet (or the one as it came).
  void flush() override {
    if (held_ == 0) return;
    VnetHdr h{};
    uint8_t *ip = out_ + kVnetHdr;
    if (held_ > 1) {
      const uint32_t headers = 20 + (ip[32] >> 4) * 4u;
      put16(ip + 2, static_cast<uint16_t>(out_len_));
      ip[10] = ip[11] = 0;
      store_sum(ip + 10, static_cast<uint16_t>(~fold(sum_bytes(ip, 20))));
      if (pushed_) ip[33] |= 0x08;
      // The checksum is left to Linux's offload path (which trusts it, as
      // every segment's was checked): the field holds the pseudo-header's.
      store_sum(ip + 36, fold(pseudo_sum(ip, out_len_ - 20)));
      h.flags = kVnetNeedsCsum;
      h.gso_type = kVnetGsoTcp4;
      h.hdr_len = static_cast<uint16_t>(headers);
      h.gso_size = static_cast<uint16_t>(mss_);
      h.csum_start = 20;
      h.csum_offset = 16;
    }
    std::memcpy(out_, &h, kVnetHdr);
    if (write(fd_, out_, kVnetHdr + out_len_) != static_cast<ssize_t>(kVnetHdr + out_len_))
      for (uint32_t i = 0; i < held_; i++) port_->drop_outbound(sizes_[i]);
    held_ = 0;
  }

  // Writes and reads of the TUN descriptor go apart: a write of the
  // module's acknowledgement runs Linux's side of the connection (its
  // sender's next segments among it) inside the system call, about half
  // the link's work on a transfer to the module.
  bool sends_apart() const override { return true; }

  void poll_fill(std::vector<pollfd> &fds, int &) override { fds.push_back({fd_, POLLIN, 0}); }

  void poll_serve(const std::vector<pollfd> &) override {
    for (int i = 0; i < kReadsPerWake; i++) {
      const ssize_t n = read(fd_, buf_, sizeof buf_);
      if (n <= static_cast<ssize_t>(kVnetHdr)) return;
      uint8_t *ip = buf_ + kVnetHdr;
      const size_t size = static_cast<size_t>(n) - kVnetHdr;
      VnetHdr h;
      std::memcpy(&h, buf_, kVnetHdr);
      if ((h.gso_type & ~kVnetGsoEcn) == kVnetGsoTcp4 && (h.flags & kVnetNeedsCsum)) {
        cut(ip, size, h.gso_size);
        continue;
      }
      // A checksum Linux left to the device: the module gets it whole.
      if ((h.flags & kVnetNeedsCsum) && size_t(h.csum_start) + h.csum_offset + 2 <= size)
        store_sum(ip + h.csum_start + h.csum_offset, finished(sum_bytes(ip + h.csum_start, size - h.csum_start)));
      port_->deliver(ip, size);
    }
  }

  std::string describe() const override { return "tun:" + name_; }

 private:
  // A TCP packet of Linux's over IPv4 larger than a segment, cut as its
  // segmentation would: segments of mss bytes (the last one the rest),
  // sequence numbers and IPv4 identifications counted on, FIN and PUSH on
  // the last one only, CWR on the first only, each with both checksums.
  void cut(const uint8_t *ip, size_t size, uint32_t mss) {
    if (size < 40 || (ip[0] >> 4) != 4 || ip[9] != 6) return;
    const uint32_t ihl = (ip[0] & 15) * 4u;
    if (ihl < 20 || size < ihl + 20) return;
    const uint32_t headers = ihl + (ip[ihl + 12] >> 4) * 4u;
    if (headers < ihl + 20 || size < headers) return;
    const size_t payload = size - headers;
    if (mss == 0 || payload <= mss) mss = static_cast<uint32_t>(payload ? payload : 1);
    if (headers + mss > kMaxPacketBytes) return;
    const uint32_t seq = be32(ip + ihl + 4);
    const uint16_t id = be16(ip + 4);
    uint8_t *seg = cut_;
    for (size_t at = 0, k = 0; at < payload || k == 0; at += mss, k++) {
      const size_t len = payload - at < mss ? payload - at : mss;
      const bool first = k == 0, last = at + len >= payload;
      std::memcpy(seg, ip, headers);
      std::memcpy(seg + headers, ip + headers + at, len);
      put16(seg + 2, static_cast<uint16_t>(headers + len));
      put16(seg + 4, static_cast<uint16_t>(id + k));
      seg[10] = seg[11] = 0;
      store_sum(seg + 10, static_cast<uint16_t>(~fold(sum_bytes(seg, ihl))));
      uint8_t *tcp = seg + ihl;
      const uint32_t q = seq + static_cast<uint32_t>(at);
      tcp[4] = static_cast<uint8_t>(q >> 24);
      tcp[5] = static_cast<uint8_t>(q >> 16);
      tcp[6] = static_cast<uint8_t>(q >> 8);
      tcp[7] = static_cast<uint8_t>(q);
      if (!last) tcp[13] &= static_cast<uint8_t>(~0x09);  // FIN, PSH
      if (!first) tcp[13] &= static_cast<uint8_t>(~0x80);  // CWR
      tcp[16] = tcp[17] = 0;
      const size_t tcp_len = headers - ihl + len;
      store_sum(tcp + 16, finished(sum_bytes(tcp, tcp_len, pseudo_sum(seg, tcp_len))));
      port_->deliver(seg, headers + len);
      if (last) break;
    }
  }

  // The packet as it came, after a header that asks nothing of Linux.
  void write_one(const uint8_t *packet, size_t size) {
    VnetHdr h{};
    iovec v[2] = {{&h, kVnetHdr}, {const_cast<uint8_t *>(packet), size}};
    if (writev(fd_, v, 2) != static_cast<ssize_t>(kVnetHdr + size)) port_->drop_outbound(size);
  }

  // Whether segment s (packet p) goes on the held ones: the next bytes of
  // the same flow after a full segment without PUSH, with the same IPv4
  // service and time to live and TCP header but the sequence number.
  bool continues(const uint8_t *p, const Segment &s) const {
    const uint8_t *h = out_ + kVnetHdr;
    return held_ < kMaxCoalesced && !pushed_ && last_payload_ == mss_ && s.payload <= mss_ &&
           out_len_ + s.payload <= kMaxCoalescedBytes && s.seq == next_seq_ && p[1] == h[1] && p[8] == h[8] &&
           std::memcmp(p + 12, h + 12, 12) == 0 && std::memcmp(p + 28, h + 28, 5) == 0 &&
           (p[33] & ~0x08) == (h[33] & ~0x08) && std::memcmp(p + 34, h + 34, 2) == 0 &&
           std::memcmp(p + 40, h + 40, s.tcp_header - 20) == 0;
  }

  // 2001:db8:n::host
  void ipv6_address(uint8_t out[16], uint8_t host) const {
    std::memset(out, 0, 16);
    out[0] = 0x20;
    out[1] = 0x01;
    out[2] = 0x0d;
    out[3] = 0xb8;
    out[5] = static_cast<uint8_t>(link_);
    out[15] = host;
  }

  // The host's IPv6 addresses; best effort, a kernel without IPv6 keeps
  // the IPv4 side.
  void configure_host_ipv6() {
    const std::string dad = "/proc/sys/net/ipv6/conf/" + name_ + "/accept_dad";
    if (FILE *f = std::fopen(dad.c_str(), "w")) {
      std::fputs("0", f);
      std::fclose(f);
    }
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct {
      in6_addr addr;
      uint32_t prefixlen;
      int ifindex;
    } req{};
    req.ifindex = static_cast<int>(if_nametoindex(name_.c_str()));
    req.prefixlen = 64;
    ipv6_address(req.addr.s6_addr, 1);
    bool ok = req.ifindex > 0 && ioctl(s, SIOCSIFADDR, &req) == 0;
    const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(req.addr.s6_addr, ll, 16);
    ok = ok && ioctl(s, SIOCSIFADDR, &req) == 0;
    if (!ok) {
      const std::string line = "modem: tun " + name_ + ": no IPv6 on the host side (" + std::strerror(errno) + ")";
      hw_console_write(line.c_str());
    }
    ::close(s);
  }

  // The host's end: 10.64.n.1/30, MTU 1500, up.
  void configure_host_side() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name_.c_str());
    auto set_addr = [&](unsigned long req, uint32_t host_order) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(host_order);
      std::memcpy(&ifr.ifr_addr, &a, sizeof a);
      return ioctl(s, req, &ifr) == 0;
    };
    const AddressPlan p = plan();
    bool ok = set_addr(SIOCSIFADDR, p.gateway) && set_addr(SIOCSIFNETMASK, p.netmask);
    ifr.ifr_mtu = static_cast<int>(kMtu);
    ok = ioctl(s, SIOCSIFMTU, &ifr) == 0 && ok;
    ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok) {
      const std::string line = "modem: tun " + name_ + ": host side left as it is (" + std::strerror(errno) + ")";
      hw_console_write(line.c_str());
    }
    ::close(s);
    configure_host_ipv6();
  }

  int link_;
  std::string name_;
  LinkPort *port_ = nullptr;
  int fd_ = -1;
  uint8_t buf_[kVnetHdr + kMaxCoalescedBytes + 1];
  uint8_t cut_[kMaxPacketBytes];
  // The segments held for one write: header, the first one's headers, all
  // their payloads.
  uint8_t out_[kVnetHdr + kMaxCoalescedBytes];
  size_t out_len_ = 0;
  uint16_t sizes_[kMaxCoalesced];
  uint32_t held_ = 0, mss_ = 0, last_payload_ = 0, next_seq_ = 0;
  bool pushed_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_tun(int link, const std::string &arg, std::string &error) {
  if (arg.size() < 2 || arg[0] != ':') {
    error = "tun needs an interface name: tun:IFNAME";
    return nullptr;
  }
  return std::make_unique<TunBackend>(link, arg.substr(1));
}

}  // namespace modem_net
