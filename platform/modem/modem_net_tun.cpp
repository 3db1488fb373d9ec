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
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
    fd_ = hw_host_tun_open(name_.c_str(), 0, why, sizeof why);
    if (fd_ < 0) {
      error = why;
      return false;
    }
    configure_host_side();
    return true;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const uint8_t *packet, size_t size) override {
    if (write(fd_, packet, size) != static_cast<ssize_t>(size)) port_->drop_outbound();
  }

  void poll_fill(std::vector<pollfd> &fds, int &) override { fds.push_back({fd_, POLLIN, 0}); }

  void poll_serve(const std::vector<pollfd> &) override {
    for (int i = 0; i < kReadsPerWake; i++) {
      const ssize_t n = read(fd_, buf_, sizeof buf_);
      if (n <= 0) return;
      port_->deliver(buf_, static_cast<size_t>(n));
    }
  }

  std::string describe() const override { return "tun:" + name_; }

 private:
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
  uint8_t buf_[kMaxPacketBytes + 1];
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
