// The "slirp" backend: user-mode NAT on the host through libslirp, no
// privileges needed. The module's side is 10.0.2.15/24 with the gateway
// 10.0.2.2, which is the host itself (its 127.0.0.1); every other address
// is reached through the host's own sockets. libslirp's DNS and DHCP are
// off (the module's name servers are its own business), and so is IPv6.
//
// libslirp speaks Ethernet: the module's IP packets go in wrapped in a
// frame from a made-up module MAC address, frames coming out lose their
// header, and the ARP requests libslirp sends for the module's address are
// answered here. An ARP request for the gateway at open lets libslirp learn
// the module's MAC address before the first answer has to go out, and its
// reply gives us libslirp's.
//
// "slirp,restrict" reaches the host and nothing else: a packet for
// anywhere but the gateway is dropped here and counted (tx drops of "net
// stats"), so a test can see what was refused; what goes to the gateway
// reaches the host's 127.0.0.1 as in plain "slirp". (libslirp's own
// restricted mode would refuse the host too.)
//
// libslirp keeps a TCP connection the server closed first in time-wait,
// its host socket open, for seconds after the module's connection is gone:
// a run of short connections piles up descriptors and buffers. The glue
// follows each TCP connection the module opens or accepts (TcpEnds); once
// the module has sent its FIN and acknowledged the server's, nothing more
// can come for it, and a second later (or at once when the module opens a
// new connection on the same ports, which libslirp's time-wait would
// refuse) a reset in the module's name ends libslirp's side.
//
// "net hostfwd tcp|udp HOSTPORT GUESTPORT" forwards a port of the host's
// 127.0.0.1 (and no other address) to the module.
//
// Everything here runs on the link's host thread (modem_net.h); libslirp is
// not thread-safe and is only ever called from there.
//
// libslirp, and the general-purpose library it stands on, are loaded with
// dlopen when a link first needs them, and a link's libslirp instance
// starts with its first packet or port forward, not when the link opens:
// loaded at process start they cost every image close to a megabyte of
// mapped pages and their start-up allocations, and most images never make
// a data call.
#include <dlfcn.h>
#include <slirp/libslirp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hw/hw.h"
#include "modem/modem_net.h"
#include "modem_net_internal.h"

namespace modem_net {
namespace {

constexpr uint32_t kNetwork = 0x0A000200u;  // 10.0.2.0/24
constexpr uint32_t kNetmask = 0xFFFFFF00u;
constexpr uint32_t kGateway = 0x0A000202u;  // 10.0.2.2, the host
constexpr uint32_t kModemAddress = 0x0A00020Fu;  // 10.0.2.15
constexpr uint32_t kNameServer = 0x0A000203u;  // 10.0.2.3, unused: DNS is off
constexpr uint32_t kMtu = 1500;
constexpr size_t kEthHeader = 14;
constexpr uint16_t kEthIpv4 = 0x0800, kEthArp = 0x0806;
constexpr size_t kArpBytes = 28;
// The module's made-up MAC address on libslirp's network (locally
// administered, the link number last).
constexpr uint8_t kModuleMac[6] = {0x02, 0x00, 0x0A, 0x00, 0x02, 0x0F};

in_addr in(uint32_t host_order) {
  in_addr a;
  a.s_addr = htonl(host_order);
  return a;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The calls of libslirp the glue makes, from the library loaded on first
// use; null when it does not load (error says why).
struct SlirpLib {
  decltype(&::slirp_new) new_instance;
  decltype(&::slirp_cleanup) cleanup;
  decltype(&::slirp_input) input;
  decltype(&::slirp_pollfds_fill) pollfds_fill;
  decltype(&::slirp_pollfds_poll) pollfds_poll;
  decltype(&::slirp_handle_timer) handle_timer;
  decltype(&::slirp_add_hostfwd) add_hostfwd;
};

const SlirpLib *slirp_lib(std::string &error) {
  static std::string why;
  static const SlirpLib *lib = []() -> const SlirpLib * {
    void *dl = dlopen(MODEM_SLIRP_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      const char *e = dlerror();
      why = std::string("cannot load ") + MODEM_SLIRP_PATH + ": " + (e ? e : "dlopen failed");
      return nullptr;
    }
    static SlirpLib l;
    bool all = true;
    auto get = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(dl, name));
      if (!fn && all) why = std::string(MODEM_SLIRP_PATH) + " has no " + name;
      all = all && fn;
    };
    get(l.new_instance, "slirp_new");
    get(l.cleanup, "slirp_cleanup");
    get(l.input, "slirp_input");
    get(l.pollfds_fill, "slirp_pollfds_fill");
    get(l.pollfds_poll, "slirp_pollfds_poll");
    get(l.handle_timer, "slirp_handle_timer");
    get(l.add_hostfwd, "slirp_add_hostfwd");
    return all ? &l : nullptr;
  }();
  if (!lib) error = why;
  return lib;
}

// The one's complement sum of big-endian words (RFC 1071), folded.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// The TCP connections of the module on libslirp's network, by (server
// address, server port, module port), from the module's SYN (or SYN-ACK)
// to the end of its side: the module sent its FIN and acknowledged the
// server's, and libslirp acknowledged the module's FIN. A reset follows a
// grace period later, time for libslirp to hand the host's socket the
// last bytes it took (it acknowledges them when it buffers them).
class TcpEnds {
 public:
  static constexpr size_t kTracked = 4096;  // beyond: libslirp's own time-wait
  static constexpr int64_t kGraceMs = 1000;

  // A module packet before libslirp takes it: true and `rst` filled when
  // it is a SYN on the tuple of a connection whose reset still waits. The
  // module has moved on, and libslirp's time-wait would refuse the new
  // connection: the old one is reset first.
  bool reused(const uint8_t *ip, size_t n, std::vector<uint8_t> &rst) {
    Segment s;
    if (!parse(ip, n, s) || (s.flags & (kSyn | kAck)) != kSyn) return false;
    auto it = conns_.find(Key{get32(ip + 16), s.dst_port, s.src_port});
    if (it == conns_.end() || it->second.done_at < 0) return false;
    reset(it->second.module, it->first, it->second.module_end, rst);
    conns_.erase(it);
    return true;
  }

  // A module packet libslirp has taken.
  void from_module(const uint8_t *ip, size_t n, int64_t now) {
    Segment s;
    if (!parse(ip, n, s)) return;
    const Key k{get32(ip + 16), s.dst_port, s.src_port};
    if (s.flags & kRst) {
      conns_.erase(k);
      return;
    }
    if (s.flags & kSyn) {
      if (conns_.size() < kTracked || conns_.count(k)) conns_[k] = Conn{get32(ip + 12)};
      return;
    }
    auto it = conns_.find(k);
    if (it == conns_.end()) return;
    Conn &c = it->second;
    if ((s.flags & kFin) && !c.module_fin) {
      c.module_fin = true;
      c.module_end = s.seq + s.payload + 1;
    }
    if ((s.flags & kAck) && c.server_fin && (int32_t)(s.ack - c.server_end) >= 0) c.server_fin_acked = true;
    update(it, now);
  }

  // A packet libslirp sends the module.
  void from_slirp(const uint8_t *ip, size_t n, int64_t now) {
    Segment s;
    if (!parse(ip, n, s)) return;
    auto it = conns_.find(Key{get32(ip + 12), s.src_port, s.dst_port});
    if (it == conns_.end()) return;
    Conn &c = it->second;
    if (s.flags & kRst) {
      conns_.erase(it);
      return;
    }
    if ((s.flags & kFin) && !c.server_fin) {
      c.server_fin = true;
      c.server_end = s.seq + s.payload + ((s.flags & kSyn) ? 2 : 1);
    }
    if (s.flags & kAck) c.acked = s.ack, c.have_ack = true;
    update(it, now);
  }

  // The next reset that is due by now: true and the packet.
  bool due(int64_t now, std::vector<uint8_t> &rst) {
    while (!ended_.empty() && ended_.front().second + kGraceMs <= now) {
      const auto [k, at] = ended_.front();
      ended_.pop_front();
      auto it = conns_.find(k);
      if (it == conns_.end() || it->second.done_at != at) continue;  // reset, or the tuple opened anew
      reset(it->second.module, k, it->second.module_end, rst);
      conns_.erase(it);
      return true;
    }
    return false;
  }

  // Milliseconds until the next reset is due; -1 when none waits.
  int64_t next_due(int64_t now) const {
    return ended_.empty() ? -1 : std::max<int64_t>(ended_.front().second + kGraceMs - now, 0);
  }

 private:
  static constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  using Key = std::tuple<uint32_t, uint16_t, uint16_t>;  // server address, server port, module port
  struct Conn {
    uint32_t module = 0;  // the module's address
    bool module_fin = false, server_fin = false, server_fin_acked = false, have_ack = false;
    uint32_t module_end = 0, server_end = 0;  // the sequence number after each side's FIN
    uint32_t acked = 0;                       // libslirp's last acknowledgement
    int64_t done_at = -1;                     // when the module's side was done
  };
  struct Segment {
    uint16_t src_port = 0, dst_port = 0;
    uint32_t seq = 0, ack = 0, payload = 0;
    uint8_t flags = 0;
  };
  using Conns = std::map<Key, Conn>;

  // Marks the connection done when it is (see above).
  void update(Conns::iterator it, int64_t now) {
    Conn &c = it->second;
    if (c.done_at >= 0 || !c.module_fin || !c.server_fin_acked || !c.have_ack ||
        (int32_t)(c.acked - c.module_end) < 0)
      return;
    c.done_at = now;
    ended_.push_back({it->first, now});
  }

  // A whole, unfragmented TCP segment over IPv4.
  static bool parse(const uint8_t *ip, size_t n, Segment &s) {
    if (n < 20 || (ip[0] >> 4) != 4 || ip[9] != 6 || (get16(ip + 6) & 0x3FFF) != 0) return false;
    const size_t ihl = size_t(ip[0] & 0x0F) * 4, total = get16(ip + 2);
    if (ihl < 20 || total > n || total < ihl + 20) return false;
    const uint8_t *t = ip + ihl;
    const size_t doff = size_t(t[12] >> 4) * 4;
    if (doff < 20 || ihl + doff > total) return false;
    s.src_port = get16(t);
    s.dst_port = get16(t + 2);
    s.seq = get32(t + 4);
    s.ack = get32(t + 8);
    s.flags = t[13];
    s.payload = uint32_t(total - ihl - doff);
    return true;
  }

  // A bare RST from the module's address and port at sequence `seq`.
  static void reset(uint32_t module, const Key &k, uint32_t seq, std::vector<uint8_t> &p) {
    p.assign(40, 0);
    p[0] = 0x45;
    put16(&p[2], 40);
    put16(&p[6], 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = 6;
    put32(&p[12], module);
    put32(&p[16], std::get<0>(k));
    put16(&p[10], uint16_t(~sum16(p.data(), 20)));
    uint8_t *t = &p[20];
    put16(t, std::get<2>(k));
    put16(t + 2, std::get<1>(k));
    put32(t + 4, seq);
    t[12] = 5 << 4;
    t[13] = kRst;
    uint8_t pseudo[12];
    std::memcpy(pseudo, &p[12], 8);
    pseudo[8] = 0, pseudo[9] = 6;
    put16(pseudo + 10, 20);
    put16(t + 16, uint16_t(~sum16(t, 20, sum16(pseudo, sizeof pseudo))));
  }

  Conns conns_;
  std::deque<std::pair<Key, int64_t>> ended_;  // done connections by the time they were done
};

class SlirpBackend final : public Backend {
 public:
  SlirpBackend(bool restricted) : restricted_(restricted) {}
  ~SlirpBackend() override { close(); }

  AddressPlan plan() const override { return {kModemAddress, kNetmask, kGateway, kMtu}; }

  bool open(LinkPort &port, std::string &) override {
    port_ = &port;
    start_failed_ = false;
    return true;
  }

  void close() override {
    if (slirp_) lib_->cleanup(slirp_);
    slirp_ = nullptr;
    timers_.clear();
    tcp_ = TcpEnds{};  // libslirp's connections went with it
  }

  void send(const uint8_t *packet, size_t size) override {
    if (size < 20 || (packet[0] >> 4) != 4) {
      port_->drop_outbound(size);  // libslirp's network carries IPv4 only
      return;
    }
    const uint32_t dst = get32(packet + 16);
    if ((restricted_ && dst != kGateway) || !started()) {
      port_->drop_outbound(size);
      return;
    }
    if (tcp_.reused(packet, size, rst_)) input_ip(rst_.data(), rst_.size());
    input_ip(packet, size);
    tcp_.from_module(packet, size, now_ms());
    send_resets();
  }

  void poll_fill(std::vector<pollfd> &fds, int &timeout_ms) override {
    if (!slirp_) return;  // nothing of libslirp's to wait for yet
    fds_ = &fds;
    uint32_t t = timeout_ms < 0 ? UINT32_MAX : static_cast<uint32_t>(timeout_ms);
    lib_->pollfds_fill(slirp_, &t, &SlirpBackend::add_poll, this);
    const int64_t now = now_ms();
    for (const auto &[id, due] : timers_) {
      (void)id;
      if (due >= 0) t = std::min<uint32_t>(t, static_cast<uint32_t>(std::max<int64_t>(due - now, 0)));
    }
    if (const int64_t reset_in = tcp_.next_due(now); reset_in >= 0)
      t = std::min<uint32_t>(t, static_cast<uint32_t>(reset_in));
    timeout_ms = t == UINT32_MAX ? -1 : static_cast<int>(std::min<uint32_t>(t, INT32_MAX));
  }

  void poll_serve(const std::vector<pollfd> &fds) override {
    if (!slirp_) return;
    fds_ = const_cast<std::vector<pollfd> *>(&fds);
    lib_->pollfds_poll(slirp_, 0, &SlirpBackend::get_revents, this);
    const int64_t now = now_ms();
    for (auto &[t, due] : timers_) {
      if (due < 0 || due > now) continue;
      due = -1;
      lib_->handle_timer(slirp_, t->id, t->cb_opaque);
    }
    send_resets();
  }

  std::string describe() const override { return restricted_ ? "slirp,restrict" : "slirp"; }

  bool command(const std::vector<std::string> &args, std::string &reply, std::string &error) override {
    if (args.empty() || args[0] != "hostfwd") return false;
    int host_port = 0, guest_port = 0;
    if (args.size() != 4 || (args[1] != "tcp" && args[1] != "udp") || !port_number(args[2], host_port) ||
        !port_number(args[3], guest_port)) {
      error = "usage: net hostfwd tcp|udp HOSTPORT GUESTPORT (ports 1..65535)";
      return true;
    }
    if (!started(&error)) return true;
    const int udp = args[1] == "udp";
    if (lib_->add_hostfwd(slirp_, udp, in(0x7F000001u), host_port, in(kModemAddress), guest_port) != 0) {
      error = "cannot forward 127.0.0.1:" + args[2] + " (in use?)";
      return true;
    }
    reply = "\"hostfwd\":\"" + args[1] + " 127.0.0.1:" + args[2] + " -> 10.0.2.15:" + args[3] + "\"";
    return true;
  }

 private:
  struct Timer {
    SlirpTimerId id;
    void *cb_opaque;
  };

  // libslirp's instance for the link, started on first need: true once it
  // runs. A start that fails is told on the console once per open, and
  // every later need fails at once with the same reason.
  bool started(std::string *why = nullptr) {
    if (slirp_) return true;
    std::string error;
    if (!start_failed_ && start(error)) return true;
    if (!start_failed_) {
      start_failed_ = true;
      start_error_ = "slirp did not start: " + error;
      std::fprintf(stderr, "modem: data link (%s) %s\n", describe().c_str(), start_error_.c_str());
      hw_console_write(("modem: data link (" + describe() + ") " + start_error_).c_str());
    }
    if (why) *why = start_error_;
    return false;
  }

  bool start(std::string &error) {
    lib_ = slirp_lib(error);
    if (!lib_) return false;
    SlirpConfig cfg{};
    cfg.version = 4;
    cfg.restricted = 0;  // "restrict" is the glue's own filter (see the top)
    cfg.in_enabled = true;
    cfg.vnetwork = in(kNetwork);
    cfg.vnetmask = in(kNetmask);
    cfg.vhost = in(kGateway);
    cfg.in6_enabled = false;
    cfg.vdhcp_start = in(kModemAddress);
    cfg.vnameserver = in(kNameServer);
    cfg.if_mtu = kMtu;
    cfg.if_mru = kMtu;
    cfg.disable_dns = true;
    cfg.disable_dhcp = true;
    static const SlirpCb cb = {
        .send_packet = &SlirpBackend::from_slirp,
        .guest_error = [](const char *, void *) {},
        .clock_get_ns = [](void *) -> int64_t { return now_ms() * 1000000; },
        .timer_new = nullptr,
        .timer_free = &SlirpBackend::timer_free,
        .timer_mod = &SlirpBackend::timer_mod,
        .register_poll_fd = [](int, void *) {},
        .unregister_poll_fd = [](int, void *) {},
        .notify = [](void *) {},
        .init_completed = nullptr,
        .timer_new_opaque = &SlirpBackend::timer_new,
    };
    slirp_ = lib_->new_instance(&cfg, &cb, this);
    if (!slirp_) {
      error = "libslirp did not start";
      return false;
    }
    announce();
    return true;
  }

  // The resets of connections found done, never from inside libslirp's
  // own call of ours.
  void send_resets() {
    while (tcp_.due(now_ms(), rst_)) input_ip(rst_.data(), rst_.size());
  }

  // An IPv4 packet of the module's into libslirp, in an Ethernet frame.
  void input_ip(const uint8_t *packet, size_t size) {
    frame_.resize(kEthHeader + size);
    eth_header(frame_.data(), slirp_mac_, kEthIpv4);
    std::memcpy(frame_.data() + kEthHeader, packet, size);
    lib_->input(slirp_, frame_.data(), static_cast<int>(frame_.size()));
  }
  static bool port_number(const std::string &s, int &out) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(s);
    return out >= 1 && out <= 65535;
  }

  void eth_header(uint8_t *f, const uint8_t *dst, uint16_t type) {
    std::memcpy(f, dst, 6);
    std::memcpy(f + 6, kModuleMac, 6);
    f[12] = uint8_t(type >> 8), f[13] = uint8_t(type);
  }

  // An ARP frame from the module: op 1 request, 2 reply.
  void arp(uint16_t op, const uint8_t *target_mac, uint32_t target_ip) {
    uint8_t f[kEthHeader + kArpBytes] = {};
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    eth_header(f, op == 1 ? kBroadcast : target_mac, kEthArp);
    uint8_t *a = f + kEthHeader;
    a[1] = 1;  // Ethernet
    a[2] = 0x08;  // IPv4
    a[4] = 6, a[5] = 4;
    a[7] = uint8_t(op);
    std::memcpy(a + 8, kModuleMac, 6);
    put32(a + 14, kModemAddress);
    std::memcpy(a + 18, target_mac, 6);
    put32(a + 24, target_ip);
    lib_->input(slirp_, f, sizeof f);
  }

  void announce() {
    static const uint8_t kZero[6] = {};
    arp(1, kZero, kGateway);
  }

  void frame_from_slirp(const uint8_t *f, size_t n) {
    if (n < kEthHeader) return;
    const uint16_t type = uint16_t(f[12] << 8 | f[13]);
    if (type == kEthIpv4) {
      std::memcpy(slirp_mac_, f + 6, 6);
      tcp_.from_slirp(f + kEthHeader, n - kEthHeader, now_ms());
      port_->deliver(f + kEthHeader, n - kEthHeader);
      return;
    }
    if (type != kEthArp || n < kEthHeader + kArpBytes) return;
    const uint8_t *a = f + kEthHeader;
    const uint16_t op = uint16_t(a[6] << 8 | a[7]);
    std::memcpy(slirp_mac_, a + 8, 6);
    if (op == 1 && get32(a + 24) == kModemAddress) arp(2, a + 8, get32(a + 14));
  }

  static ssize_t from_slirp(const void *buf, size_t len, void *opaque) {
    static_cast<SlirpBackend *>(opaque)->frame_from_slirp(static_cast<const uint8_t *>(buf), len);
    return static_cast<ssize_t>(len);
  }
  static void *timer_new(SlirpTimerId id, void *cb_opaque, void *opaque) {
    auto *self = static_cast<SlirpBackend *>(opaque);
    auto t = std::make_unique<Timer>(Timer{id, cb_opaque});
    Timer *raw = t.get();
    self->owned_.push_back(std::move(t));
    self->timers_[raw] = -1;
    return raw;
  }
  static void timer_free(void *timer, void *opaque) {
    auto *self = static_cast<SlirpBackend *>(opaque);
    self->timers_.erase(static_cast<Timer *>(timer));
    std::erase_if(self->owned_, [timer](const std::unique_ptr<Timer> &t) { return t.get() == timer; });
  }
  static void timer_mod(void *timer, int64_t expire_ms, void *opaque) {
    static_cast<SlirpBackend *>(opaque)->timers_[static_cast<Timer *>(timer)] = expire_ms;
  }
  static int add_poll(int fd, int events, void *opaque) {
    auto *self = static_cast<SlirpBackend *>(opaque);
    short ev = 0;
    if (events & SLIRP_POLL_IN) ev |= POLLIN;
    if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
    if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
    self->fds_->push_back({fd, ev, 0});
    return static_cast<int>(self->fds_->size() - 1);
  }
  static int get_revents(int idx, void *opaque) {
    auto *self = static_cast<SlirpBackend *>(opaque);
    if (idx < 0 || static_cast<size_t>(idx) >= self->fds_->size()) return 0;
    const short r = (*self->fds_)[static_cast<size_t>(idx)].revents;
    int out = 0;
    if (r & POLLIN) out |= SLIRP_POLL_IN;
    if (r & POLLOUT) out |= SLIRP_POLL_OUT;
    if (r & POLLPRI) out |= SLIRP_POLL_PRI;
    if (r & (POLLERR | POLLNVAL)) out |= SLIRP_POLL_ERR;
    if (r & POLLHUP) out |= SLIRP_POLL_HUP;
    return out;
  }

  bool restricted_;
  LinkPort *port_ = nullptr;
  const SlirpLib *lib_ = nullptr;
  Slirp *slirp_ = nullptr;
  bool start_failed_ = false;
  std::string start_error_;
  std::vector<pollfd> *fds_ = nullptr;
  std::vector<std::unique_ptr<Timer>> owned_;
  std::map<Timer *, int64_t> timers_;  // due time in ms, -1 when not armed
  std::vector<uint8_t> frame_;
  TcpEnds tcp_;
  std::vector<uint8_t> rst_;
  uint8_t slirp_mac_[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // learned from its frames
};

}  // namespace

std::unique_ptr<Backend> make_slirp(int, const std::string &arg, std::string &error) {
  if (arg.empty()) return std::make_unique<SlirpBackend>(false);
  if (arg == ",restrict") return std::make_unique<SlirpBackend>(true);
  error = "slirp takes ,restrict or nothing";
  return nullptr;
}

}  // namespace modem_net
