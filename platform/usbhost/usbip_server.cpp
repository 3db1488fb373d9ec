// The USB/IP server: the listening socket, its connections and the URB
// queues, all on one thread in poll.
//
// Ownership: the thread owns the connections, their buffers and queues;
// info_json and log_json read only `shown` and `log` under mu, a leaf lock
// never held across a call into the model or a socket. The model's
// notifications take mu only to mark endpoints ready, then kick the
// eventfd. The data buffer of EP0's control transfer (ep0_buf) is the
// server's, not the URB's: the model keeps it by pointer until the
// transfer ends, which may be after the URB was unlinked or its
// connection closed.
#include "usbhost/usbip_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "hw/usb_dcd.h"
#include "run/control.h"
#include "usbhost/usb_host.h"

namespace usbhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kOpReqDevlist = 0x8005, kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003, kOpRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr size_t kOpHeaderBytes = 8, kBusIdBytes = 32, kPathBytes = 256;
constexpr size_t kCmdHeaderBytes = 48;
constexpr const char *kBusId = "1-1";
constexpr uint32_t kBusNum = 1;
constexpr uint32_t kSpeedHigh = 3;  // the USB/IP device list's speed code for high speed
constexpr uint32_t kUrbZeroPacket = 0x40;
constexpr uint32_t kNoIsoPackets = 0xFFFFFFFFu;
constexpr int kErrNoMem = -ENOMEM, kErrConnReset = -ECONNRESET, kErrTimedOut = -ETIMEDOUT;
constexpr int kAttachLimitMs = 10000;  // the device appearing on the bus after VBUS
// After a bus reset the device is given this long to queue EP0 OUT again
// (sooner when it says so); a PC's reset recovery is 10 ms.
constexpr int kResetRecoveryMs = 100;
// A host retries its tokens while a control transfer is under way; so does
// the server, this often as well as on each notification, rather than
// trusting every readiness to be notified (no transfer: no retries).
constexpr int kControlRetryMs = 5;
constexpr size_t kOutputHighWater = 8u << 20;  // a client not reading: stop reading its commands
constexpr size_t kLogLines = 128;
constexpr size_t kQueues = 32;
constexpr size_t kEp0BufferBytes = 65536;  // the longest data stage wLength can ask for  // 0 EP0, 1-15 OUT, 16+n IN n

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back((uint8_t)(x >> 8));
  v.push_back((uint8_t)x);
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, (uint16_t)(x >> 16));
  put16(v, (uint16_t)x);
}
void put_text(std::vector<uint8_t> &v, const char *s, size_t field) {
  const size_t n = std::strlen(s);
  v.insert(v.end(), s, s + n);
  v.insert(v.end(), field - n, 0);
}

struct Urb {
  uint32_t seq = 0;
  uint8_t ep = 0;
  bool in = false;
  uint32_t flags = 0;
  uint32_t length = 0;  // transfer_buffer_length
  uint8_t setup[8] = {};
  std::vector<uint8_t> buf;
  uint32_t done = 0;
  bool started = false;  // EP0: the SETUP is sent
};

struct Conn {
  int fd = -1;
  std::string peer;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t out_at = 0;
  bool imported = false;
  bool close_after_reply = false;
  bool dead = false;
  std::deque<Urb> queues[kQueues];
  size_t queued_bytes = 0;
};

// What the device told the last probe: the replies' device fields.
struct Learnt {
  bool valid = false;
  uint16_t vendor = 0, product = 0, bcd = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0, configurations = 0, config_value = 0;
  std::vector<Function> functions;
};

}  // namespace

struct UsbipServer::Impl {
  Options opt;
  int lfd = -1, efd = -1;
  uint16_t bound_port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::list<Conn> conns;
  Conn *importer = nullptr;
  Learnt dev;
  std::vector<uint8_t> ep0_buf = std::vector<uint8_t>(kEp0BufferBytes);  // see the top of the file; never reallocated
  bool ep0_busy = false;         // a control transfer is running in the model
  Clock::time_point ep0_deadline;  // ... until then at most
  uint64_t urbs_answered = 0;

  mutable std::mutex mu;  // leaf
  uint32_t ready = 0;     // bit 0: EP0 OUT queued again (after a reset)
  struct Shown {
    int clients = 0;
    std::string importer;
    size_t pending = 0;
    uint64_t answered = 0;
  } shown;
  std::deque<std::string> log;

  void note(const std::string &s) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(s);
    if (log.size() > kLogLines) log.pop_front();
  }
  void kick() {
    const uint64_t one = 1;
    (void)!write(efd, &one, sizeof one);
  }
  static void notify(void *ctx, hw_usb_host_event ev, uint32_t arg) {
    auto *self = static_cast<Impl *>(ctx);
    if (ev == HW_USB_HOST_EVT_EP_READY && arg == 0) {
      std::lock_guard<std::mutex> g(self->mu);
      self->ready |= 1;
    }
    self->kick();
  }
  bool take_ep0_ready() {
    std::lock_guard<std::mutex> g(mu);
    const bool was = (ready & 1) != 0;
    ready &= ~1u;
    return was;
  }
  void drain_efd() {
    uint64_t v;
    (void)!read(efd, &v, sizeof v);
  }
  Wait external;  // set while service() runs on a caller's thread
  // A wait of the probe: the next notification (or the caller's wait), at
  // most ms; false when none came.
  bool wait_device(int ms) {
    if (stopping) return false;
    if (external) return external();
    pollfd p{efd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    drain_efd();
    return !stopping;
  }
  // A control stage's wait: the next notification or a retry period; the
  // transfer's own limit ends it.
  bool stage_wait() {
    wait_device(kControlRetryMs);
    return !stopping;
  }

  // VBUS on, the device on the bus, a reset, the address given, the
  // descriptors read. 0, or why not in why.
  bool probe(std::string &why) {
    hw_usb_host_vbus(1);
    const auto give_up = Clock::now() + std::chrono::milliseconds(kAttachLimitMs);
    for (;;) {
      hw_usb_dcd_info info;
      hw_usb_dcd_get_info(&info);
      if (info.on_bus) break;
      if (stopping || Clock::now() > give_up) {
        why = "the device did not come on the bus";
        return false;
      }
      wait_device(100);
    }
    take_ep0_ready();
    if (hw_usb_host_reset() != 0) {
      why = "bus reset failed";
      return false;
    }
    // The device takes a SETUP once it has handled the reset; one that does
    // not say so within the recovery time gets it anyway.
    const auto recovered = Clock::now() + std::chrono::milliseconds(kResetRecoveryMs);
    while (!take_ep0_ready() && Clock::now() < recovered)
      if (!wait_device(kResetRecoveryMs)) break;
    const Wait wait = [this] { return stage_wait(); };
    uint8_t d[512] = {};
    uint32_t len = 0;
    if (control(wait, 0x00, 5, opt.address, 0, 0, nullptr, &len) != 0) {
      why = "SET_ADDRESS failed";
      return false;
    }
    int r = control(wait, 0x80, 6, 0x0100, 0, 18, d, &len);
    if (r != 0 || len < 18 || d[1] != 1) {
      why = "no device descriptor (" + std::to_string(r) + ", " + std::to_string(len) + " bytes)";
      return false;
    }
    Learnt l;
    l.vendor = (uint16_t)(d[8] | d[9] << 8);
    l.product = (uint16_t)(d[10] | d[11] << 8);
    l.bcd = (uint16_t)(d[12] | d[13] << 8);
    l.cls = d[4];
    l.subclass = d[5];
    l.protocol = d[6];
    l.configurations = d[17];
    if (control(wait, 0x80, 6, 0x0200, 0, 9, d, &len) != 0 || len < 9 || d[1] != 2) {
      why = "no configuration descriptor";
      return false;
    }
    uint16_t total = (uint16_t)(d[2] | d[3] << 8);
    if (total > sizeof d) total = sizeof d;
    if (control(wait, 0x80, 6, 0x0200, 0, total, d, &len) != 0 ||
        !parse_configuration(d, len, l.functions, why)) {
      if (why.empty()) why = "no configuration descriptor set";
      return false;
    }
    l.config_value = d[5];
    l.valid = true;
    dev = std::move(l);
    return true;
  }

  uint32_t devid() const { return kBusNum << 16 | opt.address; }

  // The device fields common to the device list and the import reply.
  void put_device(std::vector<uint8_t> &v) const {
    char path[64];
    std::snprintf(path, sizeof path, "/appsimage/usb%u/%s", kBusNum, kBusId);
    put_text(v, path, kPathBytes);
    put_text(v, kBusId, kBusIdBytes);
    put32(v, kBusNum);
    put32(v, opt.address);
    put32(v, kSpeedHigh);
    put16(v, dev.vendor);
    put16(v, dev.product);
    put16(v, dev.bcd);
    v.push_back(dev.cls);
    v.push_back(dev.subclass);
    v.push_back(dev.protocol);
    v.push_back(dev.config_value);
    v.push_back(dev.configurations);
    v.push_back((uint8_t)dev.functions.size());
  }
  static void put_op(std::vector<uint8_t> &v, uint16_t code, uint32_t status) {
    put16(v, kVersion);
    put16(v, code);
    put32(v, status);
  }

  void devlist(Conn &c) {
    if (!dev.valid && importer == nullptr) {
      std::string why;
      if (!probe(why)) note("device list: " + why);
      hw_usb_host_vbus(0);  // the probe's connection ends: an unplug
    }
    std::vector<uint8_t> &v = c.out;
    put_op(v, kOpRepDevlist, 0);
    put32(v, dev.valid ? 1 : 0);
    if (dev.valid) {
      put_device(v);
      for (const Function &f : dev.functions) {
        v.push_back(f.cls);
        v.push_back(f.subclass);
        v.push_back(f.protocol);
        v.push_back(0);
      }
    }
    c.close_after_reply = true;
  }

  void import(Conn &c, const uint8_t *busid) {
    char want[kBusIdBytes + 1] = {};
    std::memcpy(want, busid, kBusIdBytes);
    std::string why;
    bool ok = false;
    if (std::strcmp(want, kBusId) != 0) {
      why = std::string("no device ") + want;
    } else if (importer != nullptr) {
      why = "already imported by " + importer->peer;
    } else {
      ok = probe(why);
      if (!ok) hw_usb_host_vbus(0);
    }
    if (ok) {
      put_op(c.out, kOpRepImport, 0);
      put_device(c.out);
      c.imported = true;
      importer = &c;
      note("imported by " + c.peer);
    } else {
      put_op(c.out, kOpRepImport, 1);
      if (!c.imported) c.close_after_reply = true;
      note("import refused for " + c.peer + ": " + why);
    }
  }

  void ret_submit(Conn &c, const Urb &u, int status) {
    std::vector<uint8_t> &v = c.out;
    put32(v, kRetSubmit);
    put32(v, u.seq);
    put32(v, 0);
    put32(v, 0);
    put32(v, 0);
    put32(v, (uint32_t)status);
    const uint32_t actual = u.done;
    put32(v, actual);
    put32(v, 0);  // start_frame
    put32(v, 0);  // number_of_packets: none, not isochronous
    put32(v, 0);  // error_count
    v.insert(v.end(), 8, 0);
    if (u.in) v.insert(v.end(), u.buf.begin(), u.buf.begin() + actual);
    urbs_answered++;
  }
  void ret_unlink(Conn &c, uint32_t seq, int status) {
    std::vector<uint8_t> &v = c.out;
    put32(v, kRetUnlink);
    put32(v, seq);
    put32(v, 0);
    put32(v, 0);
    put32(v, 0);
    put32(v, (uint32_t)status);
    v.insert(v.end(), 24, 0);
  }

  static size_t queue_of(uint8_t ep, bool in) { return ep == 0 ? 0 : in ? 16 + ep : ep; }

  // A bad header: the connection ends.
  bool bad(Conn &c, const std::string &why) {
    note("bad header from " + c.peer + ": " + why);
    c.dead = true;
    return false;
  }

  // One command of an importing connection at c.in[at]: false when more
  // bytes are needed or the connection ended; used: the bytes taken.
  bool command(Conn &c, size_t at, size_t &used) {
    const uint8_t *h = c.in.data() + at;
    const size_t have = c.in.size() - at;
    if (have >= 4 && be16(h) == kVersion && be16(h + 2) == kOpReqImport) {
      if (have < kOpHeaderBytes + kBusIdBytes) return false;
      import(c, h + kOpHeaderBytes);
      used = kOpHeaderBytes + kBusIdBytes;
      return true;
    }
    if (have < kCmdHeaderBytes) return false;
    const uint32_t cmd = be32(h), seq = be32(h + 4), id = be32(h + 8), dir = be32(h + 12), ep = be32(h + 16);
    if (cmd != kCmdSubmit && cmd != kCmdUnlink) return bad(c, "command " + std::to_string(cmd));
    if (id != devid()) return bad(c, "device id " + std::to_string(id));
    if (dir > 1 || ep > 15) return bad(c, "direction or endpoint");
    if (cmd == kCmdUnlink) {
      unlink(c, seq, be32(h + 20));
      used = kCmdHeaderBytes;
      return true;
    }
    Urb u;
    u.seq = seq;
    u.ep = (uint8_t)ep;
    u.in = dir == 1;
    u.flags = be32(h + 20);
    u.length = be32(h + 24);
    const uint32_t packets = be32(h + 32);
    std::memcpy(u.setup, h + 40, 8);
    if (u.length > kUrbBytesLimit) return bad(c, "transfer length " + std::to_string(u.length));
    if (packets != 0 && packets != kNoIsoPackets) return bad(c, "isochronous URB");
    const size_t body = u.in ? 0 : u.length;
    if (have < kCmdHeaderBytes + body) return false;
    used = kCmdHeaderBytes + body;
    std::deque<Urb> &q = c.queues[queue_of(u.ep, u.in)];
    if (q.size() >= kUrbQueueLimit || c.queued_bytes + u.length > kQueuedBytesLimit) {
      ret_submit(c, u, kErrNoMem);
      return true;
    }
    if (u.ep == 0) {
      // The data stage is wLength long; what goes back is at most the
      // URB's buffer.
      const uint16_t wlength = (uint16_t)(u.setup[6] | u.setup[7] << 8);
      if (((u.setup[0] & 0x80) != 0) != u.in) return bad(c, "control direction");
      if (!u.in && wlength > u.length) return bad(c, "control data shorter than wLength");
      if (u.length > kEp0BufferBytes) return bad(c, "control transfer length");
      u.buf.assign(std::max<uint32_t>(u.length, wlength), 0);
    } else {
      u.buf.assign(u.length, 0);
    }
    if (!u.in && body) std::memcpy(u.buf.data(), h + kCmdHeaderBytes, body);
    c.queued_bytes += u.buf.size();
    q.push_back(std::move(u));
    return true;
  }

  void unlink(Conn &c, uint32_t seq, uint32_t target) {
    for (std::deque<Urb> &q : c.queues) {
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (it->seq != target) continue;
        if (it->in && it->ep != 0 && it->done > 0) {
          // Data already taken from the device is not thrown away.
          finish(c, *it, 0);
          q.erase(it);
          ret_unlink(c, seq, 0);
          return;
        }
        // A control transfer under way is given up: the next SETUP starts
        // afresh, as a host's does.
        if (it->ep == 0 && it->started) ep0_busy = false;
        c.queued_bytes -= it->buf.size();
        q.erase(it);
        ret_unlink(c, seq, kErrConnReset);
        return;
      }
    }
    ret_unlink(c, seq, 0);  // already answered
  }

  void finish(Conn &c, Urb &u, int status) {
    if (u.ep == 0 && u.done > u.length) u.done = u.length;
    ret_submit(c, u, status);
    c.queued_bytes -= u.buf.size();
  }

  // Moves the queue heads of the importer as far as the device lets them.
  void serve_device() {
    if (importer == nullptr) return;
    Conn &c = *importer;
    for (;;) {
      std::deque<Urb> &q = c.queues[0];
      if (ep0_busy) {
        uint32_t moved = 0;
        const int r = hw_usb_host_control_step(&moved);
        Urb *u = q.empty() || !q.front().started ? nullptr : &q.front();
        if (r == HW_USB_NAK && Clock::now() < ep0_deadline) break;
        ep0_busy = false;  // done, or given up: the next SETUP starts afresh
        if (u == nullptr) continue;
        if (r == HW_USB_NAK) {
          finish(c, *u, kErrTimedOut);
          q.pop_front();
          continue;
        }
        if (u->in) {
          const uint32_t n = std::min<uint32_t>(moved, (uint32_t)u->buf.size());
          if (n) std::memcpy(u->buf.data(), ep0_buf.data(), n);
        }
        u->done = r == 0 ? moved : 0;
        finish(c, *u, r);
        q.pop_front();
        continue;
      }
      if (q.empty()) break;
      Urb &u = q.front();
      if (u.setup[0] == 0x00 && u.setup[1] == 5) {  // SET_ADDRESS: the device has its address
        finish(c, u, 0);
        q.pop_front();
        continue;
      }
      if (!u.buf.empty()) std::memcpy(ep0_buf.data(), u.buf.data(), std::min(u.buf.size(), ep0_buf.size()));
      u.started = true;
      ep0_deadline = Clock::now() + std::chrono::seconds(kControlLimitSeconds);
      const int r = hw_usb_host_control_start(u.setup, ep0_buf.data());
      if (r != 0) {
        finish(c, u, r);
        q.pop_front();
        continue;
      }
      ep0_busy = true;
    }
    for (uint8_t ep = 1; ep < 16; ep++) {
      for (bool in : {false, true}) {
        std::deque<Urb> &q = c.queues[queue_of(ep, in)];
        while (!q.empty()) {
          Urb &u = q.front();
          int r;
          if (u.length == 0 && in) {
            r = 0;
          } else if (in) {
            int ended = 0;
            r = hw_usb_host_in((uint8_t)(ep | 0x80), u.buf.data() + u.done, u.length - u.done, &ended);
            if (r >= 0) {
              u.done += (uint32_t)r;
              if (!ended && u.done < u.length) r = r == 0 ? HW_USB_NAK : 1;
              else r = 0;
            }
          } else {
            r = hw_usb_host_out(ep, u.buf.data() + u.done, u.length - u.done, (u.flags & kUrbZeroPacket) != 0);
            if (r >= 0) {
              u.done += (uint32_t)r;
              r = u.done < u.length ? (r == 0 ? HW_USB_NAK : 1) : 0;
            }
          }
          if (r == HW_USB_NAK) break;
          if (r == 1) continue;  // part moved: try again at once
          finish(c, u, r);
          q.pop_front();
        }
      }
    }
  }

  // The end of a connection; of the importing one, an unplug.
  void drop(Conn &c) {
    if (&c == importer) {
      importer = nullptr;
      hw_usb_host_vbus(0);
      note("unplugged: " + c.peer + " gone");
      ep0_busy = false;  // the next importer's SETUP starts afresh
    } else {
      note("closed " + c.peer);
    }
    close(c.fd);
  }

  void read_conn(Conn &c) {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        if (c.in.size() >= kCmdHeaderBytes + kUrbBytesLimit) break;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.dead = true;
      break;
    }
    size_t at = 0;
    while (!c.dead && !c.close_after_reply) {
      size_t used = 0;
      if (c.imported) {
        if (!command(c, at, used)) break;
        at += used;
        continue;
      }
      if (c.in.size() - at < kOpHeaderBytes) break;
      const uint8_t *h = c.in.data() + at;
      if (be16(h) != kVersion) {
        bad(c, "version " + std::to_string(be16(h)));
        break;
      }
      const uint16_t code = be16(h + 2);
      if (code == kOpReqDevlist) {
        devlist(c);
        at += kOpHeaderBytes;
      } else if (code == kOpReqImport) {
        if (c.in.size() - at < kOpHeaderBytes + kBusIdBytes) break;
        import(c, h + kOpHeaderBytes);
        at += kOpHeaderBytes + kBusIdBytes;
      } else {
        bad(c, "operation " + std::to_string(code));
        break;
      }
    }
    if (at) c.in.erase(c.in.begin(), c.in.begin() + (long)at);
  }

  void write_conn(Conn &c) {
    while (c.out_at < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_at += (size_t)n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      c.dead = true;
      return;
    }
    c.out.clear();
    c.out_at = 0;
    if (c.close_after_reply) c.dead = true;
  }

  void accept_conns() {
    for (;;) {
      sockaddr_in a{};
      socklen_t al = sizeof a;
      const int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&a), &al, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
      if ((int)conns.size() >= kConnectionLimit) {
        note("refused " + peer + ": too many clients");
        close(fd);
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns.emplace_back();
      conns.back().fd = fd;
      conns.back().peer = peer;
      note("connected " + peer);
    }
  }

  void publish() {
    size_t pending = 0;
    if (importer)
      for (const auto &q : importer->queues) pending += q.size();
    std::lock_guard<std::mutex> g(mu);
    shown.clients = (int)conns.size();
    shown.importer = importer ? importer->peer : "";
    shown.pending = pending;
    shown.answered = urbs_answered;
  }

  void loop() {
    while (!stopping) round(true);
    while (!conns.empty()) {
      drop(conns.front());
      conns.pop_front();
    }
    publish();
  }

  // One poll and what it found: blocking on the server's thread, or a look
  // without waiting from service().
  void round(bool block) {
    {
      std::vector<pollfd> fds{{efd, POLLIN, 0}, {lfd, POLLIN, 0}};
      std::vector<Conn *> order;
      for (Conn &c : conns) {
        short ev = 0;
        if (c.out.size() - c.out_at < kOutputHighWater && !c.close_after_reply) ev |= POLLIN;
        if (c.out_at < c.out.size()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        order.push_back(&c);
      }
      int timeout = -1;
      if (ep0_busy) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ep0_deadline - Clock::now());
        timeout = (int)std::clamp<long long>(left.count() + 1, 0, kControlRetryMs);
      }
      poll(fds.data(), fds.size(), block ? timeout : 0);
      if (stopping) return;
      if (fds[0].revents) drain_efd();
      if (fds[1].revents) accept_conns();
      for (size_t i = 0; i < order.size(); i++) {
        Conn &c = *order[i];
        const short re = fds[2 + i].revents;
        if (re & (POLLIN | POLLHUP | POLLERR)) read_conn(c);
      }
      serve_device();
      for (Conn &c : conns)
        if (!c.dead) write_conn(c);
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->dead) {
          drop(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      publish();
    }
  }
};

UsbipServer::UsbipServer(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(o);
  impl_->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

UsbipServer::~UsbipServer() {
  stop();
  close(impl_->efd);
}

bool UsbipServer::start(std::string &err) {
  if (impl_->thread.joinable()) return true;
  if (!listen_only(err)) return false;
  impl_->stopping = false;
  impl_->thread = std::thread([this] { impl_->loop(); });
  return true;
}

void UsbipServer::stop() {
  if (impl_->lfd < 0) return;
  if (impl_->thread.joinable()) {
    impl_->stopping = true;
    impl_->kick();
    impl_->thread.join();
  } else {
    while (!impl_->conns.empty()) {
      impl_->drop(impl_->conns.front());
      impl_->conns.pop_front();
    }
    impl_->publish();
  }
  hw_usb_host_set_notify(nullptr, nullptr);
  close(impl_->lfd);
  impl_->lfd = -1;
}

bool UsbipServer::listen_only(std::string &err) {
  if (impl_->lfd >= 0) return true;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(impl_->opt.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
  socklen_t al = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
    err = "cannot listen on 127.0.0.1:" + std::to_string(impl_->opt.port) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  impl_->lfd = fd;
  impl_->bound_port = ntohs(a.sin_port);
  const std::string line = "hw: usb usbip 127.0.0.1:" + std::to_string(impl_->bound_port) + " busid " + kBusId;
  if (impl_->opt.announce) {
    impl_->opt.announce(line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  hw_usb_host_set_notify(&Impl::notify, impl_.get());
  return true;
}

void UsbipServer::service(const std::function<bool()> &wait) {
  impl_->external = wait;
  impl_->drain_efd();
  impl_->round(false);
  impl_->external = nullptr;
}

uint16_t UsbipServer::port() const { return impl_->bound_port; }

std::string UsbipServer::info_json() const {
  std::string s = bus_json();
  std::lock_guard<std::mutex> g(impl_->mu);
  s += ",\"host_ends\":[{\"usbip\":\"127.0.0.1:" + std::to_string(impl_->bound_port) + "\",\"busid\":\"" + kBusId +
       "\",\"clients\":" + std::to_string(impl_->shown.clients) + ",\"imported\":" +
       (impl_->shown.importer.empty() ? "false" : "true") + ",\"importer\":\"" +
       control::json_escape(impl_->shown.importer) + "\",\"urbs_pending\":" + std::to_string(impl_->shown.pending) +
       ",\"urbs_answered\":" + std::to_string(impl_->shown.answered) + "}]";
  return s;
}

std::string UsbipServer::log_json() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return usbhost::log_json(impl_->log);
}

}  // namespace usbhost
