// The kinds of backend a data link can have, by the prefix of its spec
// (--rmnetN SPEC). A new kind is one row here and a make function.
#include <deque>
#include <vector>

#include "modem/modem_net.h"
#include "modem_net_internal.h"

namespace modem_net {
namespace {

// "echo": a host peer inside the process that sends every packet of the
// module back as it came, for tests of the transports; plan 10.99.n.2/30.
class EchoBackend final : public Backend {
 public:
  explicit EchoBackend(int link) : link_(link) {}
  AddressPlan plan() const override {
    const uint32_t net = 0x0A630000u | static_cast<uint32_t>(link_) << 8;  // 10.99.n.0/30
    return {net | 2, 0xFFFFFFFCu, net | 1, 1500};
  }
  bool open(LinkPort &port, std::string &) override {
    port_ = &port;
    return true;
  }
  void close() override { pending_.clear(); }
  void send(const uint8_t *packet, size_t size) override { pending_.emplace_back(packet, packet + size); }
  void poll_fill(std::vector<pollfd> &, int &timeout_ms) override {
    if (!pending_.empty()) timeout_ms = 0;
  }
  void poll_serve(const std::vector<pollfd> &) override {
    while (!pending_.empty()) {
      port_->deliver(pending_.front().data(), pending_.front().size());
      pending_.pop_front();
    }
  }
  std::string describe() const override { return "echo"; }

 private:
  int link_;
  LinkPort *port_ = nullptr;
  std::deque<std::vector<uint8_t>> pending_;
};

std::unique_ptr<Backend> make_echo(int link, const std::string &arg, std::string &error) {
  if (!arg.empty()) {
    error = "echo takes no argument";
    return nullptr;
  }
  return std::make_unique<EchoBackend>(link);
}

}  // namespace

const BackendKind kBackendKinds[] = {
    {"slirp", make_slirp, "slirp, slirp,restrict"},
    {"tun", make_tun, "tun:IFNAME"},
    {"echo", make_echo, "echo"},
};
const size_t kBackendKindCount = sizeof kBackendKinds / sizeof kBackendKinds[0];

}  // namespace modem_net
