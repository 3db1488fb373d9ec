// The "unix:PATH" backend of a data link: a Unix datagram socket bound at
// PATH carrying one IP packet per datagram, for tests that write raw
// packets. The module's packets go to the peer that last wrote to the
// socket (none yet: dropped and counted). The socket is read only while the
// A2 has room for another packet towards the module, so a writer that
// outpaces the module is held back by its socket buffer, not dropped.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "hw/hw.h"
#include "modem/modem_a2.h"
#include "modem/modem_net.h"
#include "modem_net_internal.h"

namespace modem_net {
namespace {

constexpr int kRoomRecheckMs = 1;
constexpr int kSendRetryUs = 200, kSendGiveUpMs = 2000;

class UnixBackend final : public Backend {
 public:
  UnixBackend(int link, std::string path) : link_(link), path_(std::move(path)) {}
  ~UnixBackend() override { close(); }
  AddressPlan plan() const override {
    const uint32_t net = 0x0A640000u | static_cast<uint32_t>(link_) << 8;  // 10.100.n.0/30
    return {net | 2, 0xFFFFFFFCu, net | 1, 1500};
  }
  bool open(LinkPort &port, std::string &error) override {
    port_ = &port;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      error = "bind " + path_ + ": " + std::strerror(errno);
      close();
      return false;
    }
    hw_console_write(("modem: data link " + std::to_string(link_) + " on unix:" + path_).c_str());
    return true;
  }
  void close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    fd_ = -1;
  }
  // A peer whose socket is full holds the link's thread for a while (the
  // module is held back by the bridge's queue meanwhile) before the packet
  // is given up. Readiness of an unconnected datagram socket says nothing
  // of the peer's queue, so the wait is a plain retry.
  void send(const uint8_t *packet, size_t size) override {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendGiveUpMs);
    while (peer_len_ != 0) {
      if (::sendto(fd_, packet, size, 0, reinterpret_cast<const sockaddr *>(&peer_), peer_len_) == (ssize_t)size)
        return;
      if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) || std::chrono::steady_clock::now() >= give_up)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(kSendRetryUs));
    }
    port_->drop_outbound(size);
  }
  void poll_fill(std::vector<pollfd> &fds, int &timeout_ms) override {
    if (fd_ < 0) return;
    if (modem_a2_rx_room(link_)) fds.push_back({fd_, POLLIN, 0});
    else if (timeout_ms < 0 || timeout_ms > kRoomRecheckMs) timeout_ms = kRoomRecheckMs;
  }
  void poll_serve(const std::vector<pollfd> &) override {
    uint8_t buf[kMaxPacketBytes];
    while (fd_ >= 0 && modem_a2_rx_room(link_)) {
      sockaddr_un from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n <= 0) return;
      if (len > sizeof(sa_family_t)) {
        peer_ = from;
        peer_len_ = len;
      }
      port_->deliver(buf, (size_t)n);
    }
  }
  std::string describe() const override { return "unix:" + path_; }
  std::string info() const override { return ",\"socket\":\"" + path_ + "\""; }

 private:
  int link_;
  std::string path_;
  int fd_ = -1;
  LinkPort *port_ = nullptr;
  sockaddr_un peer_{};
  socklen_t peer_len_ = 0;
};

}  // namespace

std::unique_ptr<Backend> make_unix(int link, const std::string &arg, std::string &error) {
  if (arg.size() < 2 || arg[0] != ':') {
    error = "unix needs a path: unix:PATH";
    return nullptr;
  }
  const std::string path = arg.substr(1);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    error = "unix socket path too long";
    return nullptr;
  }
  return std::make_unique<UnixBackend>(link, path);
}

}  // namespace modem_net
