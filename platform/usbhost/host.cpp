// The host's thread: the model's notifications, the commands, the ptys of
// the modem-type ports, the host ends of the data-type ports and the CDC
// Ethernet function's TAP, all through one poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "run/control.h"
#include "usbhost/usb_host.h"

namespace usbhost {
namespace {

constexpr size_t kLogLines = 128;
constexpr int kStageWaitMs = 1000;  // a control stage the device leaves unanswered this long fails
constexpr size_t kChunk = 16384;
constexpr uint8_t kSetFeature = 3, kClearFeature = 1;
constexpr uint16_t kDeviceRemoteWakeup = 1;
constexpr uint8_t kConfigRemoteWakeup = 0x20;  // bmAttributes of the configuration descriptor

enum class Cmd { plug, unplug, reset, suspend, resume, ecm_release, ecm_claim };

// One modem-type port (its pty) or data-type port (its TCP listener and
// the one program connected, or its pty), and the function it is bound to
// while the device is configured.
struct Port {
  std::string name;
  bool data = false;
  std::string label;  // a data port's name in its console line
  int listener = -1;  // a data port's TCP listener
  int client = -1;    // the program connected to it
  uint16_t tcp_port = 0;
  uint64_t dropped = 0;  // bytes from the device with no program connected
  int master = -1;
  int watch = -1;  // inotify watch on the pty's terminal side
  std::string path;
  bool held = false;  // a program holds the terminal side open
  bool bound = false;
  uint8_t iface = 0, in = 0, out = 0;
  int io() const { return listener >= 0 ? client : master; }
  std::vector<uint8_t> to_device;  // read from the pty, not yet taken by the device
  size_t to_device_at = 0;
  std::vector<uint8_t> to_pty;  // from the device, not yet written to the pty
  size_t to_pty_at = 0;
  int line_state = -1;
};

// The CDC Ethernet function on the TAP: whole frames each way. One frame
// at a time waits for the device in each direction; while one waits, the
// TAP is not read, so the kernel's queue holds (and at its bound drops)
// the rest, as a network interface's queue does.
constexpr uint16_t kPacketFilter = 0x0E;  // directed, broadcast, all multicast
constexpr const char *kVendorEthernetName = "ECM";  // the vendor network interface's string
// The largest frame taken each way; a TAP may hand larger ones (a large
// MTU), which go to the device whole for it to refuse.
constexpr size_t kMaxFrame = 65536;

struct Ecm {
  int tap = -1;
  bool bound = false;
  uint8_t comm = 0, data = 0, in = 0, out = 0, notify = 0;
  std::vector<uint8_t> to_device;  // a frame from the TAP the device has not taken
  size_t to_device_at = 0;
  std::vector<uint8_t> from_device;  // the frame being read from bulk IN
  std::vector<uint8_t> scratch = std::vector<uint8_t>(kMaxFrame);
  uint64_t frames_out = 0, frames_in = 0, notices = 0, dropped = 0;
  int connected = -1;  // the last NETWORK_CONNECTION value (-1 none)
};

}  // namespace

struct Host::Impl {
  Options opt;
  mutable std::mutex mu;  // leaf: never held across a call into the model
  mutable std::condition_variable changed;
  int efd = -1, ino = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  bool started_here = false;  // service() took the notifications
  // Set by the notifications and commands, taken by the thread.
  uint32_t ready = 0;  // bit n: OUT endpoint n, bit 16+n: IN endpoint n
  bool pullup_seen = false, pullup = false, wakeup = false;
  std::deque<Cmd> cmds;
  std::deque<std::vector<uint8_t>> encaps;  // encapsulated commands to send
  // The thread's, read by the info under mu.
  Device dev;
  bool configured = false;
  bool suspended = false;
  // The host's wake-up policy (a PC's per-device "wakeup" setting) and
  // whether it enabled DEVICE_REMOTE_WAKEUP for the suspend under way.
  bool wakeup_allowed = true;
  bool wakeup_armed = false;
  std::deque<std::string> log;
  std::vector<Port> ports;
  Ecm ecm;

  void kick() {
    const uint64_t one = 1;
    (void)!write(efd, &one, sizeof one);
  }
  void note(const std::string &s) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(s);
    if (log.size() > kLogLines) log.pop_front();
  }
  static void notify(void *ctx, hw_usb_host_event ev, uint32_t arg) {
    auto *self = static_cast<Impl *>(ctx);
    {
      std::lock_guard<std::mutex> g(self->mu);
      if (ev == HW_USB_HOST_EVT_EP_READY) {
        self->ready |= 1u << ((arg & 0x0F) + ((arg & 0x80) ? 16 : 0));
      } else if (ev == HW_USB_HOST_EVT_PULLUP) {
        self->pullup_seen = true;
        self->pullup = arg != 0;
      } else if (ev == HW_USB_HOST_EVT_REMOTE_WAKEUP) {
        self->wakeup = true;
      }
    }
    self->kick();
  }
  bool take_ready(uint8_t ep) {
    const uint32_t bit = 1u << ((ep & 0x0F) + ((ep & 0x80) ? 16 : 0));
    std::lock_guard<std::mutex> g(mu);
    const bool was = (ready & bit) != 0;
    ready &= ~bit;
    return was;
  }
  void drain_efd() {
    uint64_t v;
    (void)!read(efd, &v, sizeof v);
  }
  // A control stage's wait: the next notification, or the stage's limit.
  bool stage_wait() {
    if (stopping) return false;
    pollfd p{efd, POLLIN, 0};
    if (poll(&p, 1, kStageWaitMs) <= 0) return false;
    drain_efd();
    return !stopping;
  }
  Wait external;  // set while service() runs on a caller's thread
  Wait waiter() {
    if (external) return external;
    return [this] { return stage_wait(); };
  }
  // After a bus reset the device is ready for a SETUP once it has handled
  // the reset (the model tells; its note wakes the wait); a device that
  // does not within the stage limit gets the SETUP anyway.
  Wait recovery() {
    if (external) return {};
    return [this] {
      while (!hw_usb_host_reset_done())
        if (!stage_wait()) return false;
      return true;
    };
  }

  Port *port_named(const std::string &name) {
    for (Port &p : ports)
      if (p.name == name) return &p;
    return nullptr;
  }
  // A port's pty, raw until the program sets its own mode (the port
  // carries bytes), its terminal side watched for opens and closes.
  bool make_pty(Port &p) {
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char buf[128];
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0 ||
        ptsname_r(p.master, buf, sizeof buf) != 0) {
      if (p.master >= 0) close(p.master);
      note("no pty for " + p.name);
      return false;
    }
    p.path = buf;
    termios t{};
    if (tcgetattr(p.master, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(p.master, TCSANOW, &t);
    }
    p.watch = inotify_add_watch(ino, p.path.c_str(), IN_OPEN | IN_CLOSE);
    return true;
  }

  // The pty of a modem-type function, made on its first enumeration and
  // kept across plugs so programs keep their path.
  // A modem-type port's name in its console line: "modem" for the first
  // (the AT engine's), the others by their interface string ("csvt").
  std::string modem_label(const std::string &name) const {
    if (opt.modem_names.empty() || name == opt.modem_names.front()) return "modem";
    std::string l = name;
    for (char &c : l) c = (char)std::tolower((unsigned char)c);
    return l;
  }

  Port *open_port(const std::string &name) {
    if (Port *p = port_named(name)) return p;
    Port p;
    p.name = name;
    if (!make_pty(p)) return nullptr;
    const std::string line = "hw: usb " + modem_label(name) + " port pty " + p.path;
    if (opt.announce) {
      opt.announce(line);
    } else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    std::lock_guard<std::mutex> g(mu);
    ports.push_back(std::move(p));
    return &ports.back();
  }

  void announce_data(const std::string &line) {
    if (opt.announce_data) {
      opt.announce_data(line);
    } else {
      hw_console_write(line.c_str());
    }
  }

  // A data-type function's host end, made on the first enumeration that
  // has the function and kept across plugs (its address stays).
  Port *open_data_port(const DataPort &d) {
    if (Port *p = port_named(d.function)) return p;
    std::string spec = d.spec;
    if (spec.empty() && !d.env.empty())
      if (const char *e = std::getenv(d.env.c_str())) spec = e;
    bool pty = false;
    uint16_t want = 0;
    if (!spec.empty() && !parse_data_port_spec(spec, pty, want)) {
      announce_data("hw: " + d.label + " port: bad " + (d.spec.empty() ? d.env : std::string("host side")) +
                    ", using tcp");
      pty = false;
      want = 0;
    }
    Port p;
    p.name = d.function;
    p.label = d.label;
    p.data = true;
    if (pty) {
      if (!make_pty(p)) return nullptr;
      announce_data("hw: " + d.label + " port pty " + p.path);
    } else {
      p.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(want);
      socklen_t al = sizeof a;
      if (p.listener < 0 || setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          bind(p.listener, (sockaddr *)&a, sizeof a) != 0 || listen(p.listener, 1) != 0 ||
          getsockname(p.listener, (sockaddr *)&a, &al) != 0) {
        if (p.listener >= 0) close(p.listener);
        note("no listener for " + d.function);
        return nullptr;
      }
      p.tcp_port = ntohs(a.sin_port);
      announce_data("hw: " + d.label + " port tcp 127.0.0.1:" + std::to_string(p.tcp_port));
    }
    std::lock_guard<std::mutex> g(mu);
    ports.push_back(std::move(p));
    return &ports.back();
  }

  // The program went: the interface is reset (SET_INTERFACE to its one
  // setting), as a PC's driver does when its port closes, so the function
  // ends that program's session.
  void drop_client(Port &p) {
    if (p.client < 0) return;
    close(p.client);
    {
      std::lock_guard<std::mutex> g(mu);
      p.client = -1;
      p.held = false;
      p.to_pty.clear();
      p.to_pty_at = 0;
      p.to_device.clear();
      p.to_device_at = 0;
    }
    reset_interface(p);
  }
  void reset_interface(Port &p) {
    if (!p.bound) return;
    uint32_t len = 0;
    const int r = control(waiter(), 0x01, 0x0B, 0, p.iface, 0, nullptr, &len);
    note("SET_INTERFACE 0 " + p.name + (r == 0 ? "" : " failed " + std::to_string(r)));
  }

  // One program at a time per TCP port; the next waits in the backlog.
  void accept_clients() {
    for (Port &p : ports) {
      if (p.listener < 0 || p.client >= 0) continue;
      const int c = accept4(p.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) continue;
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      {
        std::lock_guard<std::mutex> g(mu);
        p.client = c;
        p.held = true;
      }
      note("connected " + p.name);
    }
  }

  // Not on a suspended bus: the lines follow the holders after the resume.
  void set_line_state(Port &p, int value) {
    if (p.data || !p.bound || p.line_state == value || suspended) return;
    uint32_t len = 0;
    const int r = control(waiter(), 0x21, 0x22, (uint16_t)value, p.iface, 0, nullptr, &len);
    note("SET_CONTROL_LINE_STATE " + std::to_string(value) + " " + p.name + (r == 0 ? "" : " failed " + std::to_string(r)));
    std::lock_guard<std::mutex> g(mu);
    p.line_state = r == 0 ? value : p.line_state;
  }

  void unbind_all() {
    std::lock_guard<std::mutex> g(mu);
    configured = false;
    wakeup_armed = false;
    for (Port &p : ports) {
      p.bound = false;
      p.line_state = -1;
      p.to_device.clear();
      p.to_device_at = 0;
      p.to_pty.clear();
      p.to_pty_at = 0;
    }
    ecm.bound = false;
    ecm.to_device.clear();
    ecm.to_device_at = 0;
    ecm.from_device.clear();
    ecm.connected = -1;
    changed.notify_all();
  }

  void bind_port(Port *p, const Function &f) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(mu);
    p->bound = true;
    p->iface = f.number;
    p->in = f.bulk_in;
    p->out = f.bulk_out;
  }

  // The MAC string the standard Ethernet function announces (the
  // iMACAddress of the Ethernet networking descriptor behind its
  // communication interface); "" when it has none.
  std::string announced_mac(const Device &d, uint8_t comm_number) {
    const std::vector<uint8_t> &c = d.config;
    bool in_comm = false;
    for (size_t i = 0; i + 2 <= c.size() && c[i] >= 2; i += c[i]) {
      if (c[i + 1] == 4 && c[i] >= 9 && i + 3 <= c.size()) in_comm = c[i + 2] == comm_number;
      else if (in_comm && c[i + 1] == 0x24 && c[i] >= 13 && i + 4 <= c.size() && c[i + 2] == 0x0F)
        return read_string(waiter(), c[i + 3]);
    }
    return "";
  }

  // As a Linux host's driver does, the TAP (the host's interface) takes
  // the address the function announced; left as it is when the text is
  // no MAC or the TAP has already gone to another namespace.
  static void take_mac(int tap, const std::string &text) {
    uint8_t mac[6];
    if (text.size() != 12) return;
    for (int k = 0; k < 6; k++) {
      char *end = nullptr;
      const std::string two = text.substr(2 * k, 2);
      const long v = std::strtol(two.c_str(), &end, 16);
      if (end != two.c_str() + 2) return;
      mac[k] = (uint8_t)v;
    }
    ifreq ifr{};
    if (ioctl(tap, TUNGETIFF, &ifr) != 0) return;
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    (void)ioctl(s, SIOCSIFHWADDR, &ifr);
    close(s);
  }

  // Puts the network function on the TAP: the standard Ethernet function
  // (its data setting selected, its packet filter set) or the vendor
  // interface named "ECM" (its bulk pair in setting 0, the line raised);
  // false when there is none or the device refused a request.
  bool bind_ecm(const Device &d) {
    if (ecm.tap < 0) return false;
    const Function *comm = nullptr, *data = nullptr, *vendor = nullptr;
    for (const Function &f : d.functions) {
      if (f.cls == 2 && f.subclass == 6) comm = &f;
      if (comm != nullptr && f.cls == 10 && f.number == comm->number + 1) data = &f;
      if (f.cls == 0xFF && f.name == kVendorEthernetName && f.bulk_in && f.bulk_out && vendor == nullptr) vendor = &f;
    }
    uint32_t len = 0;
    int r;
    uint8_t in = 0, out = 0, notify = 0, comm_number = 0, data_number = 0;
    if (comm != nullptr && data != nullptr && data->alt_bulk_in && data->alt_bulk_out) {
      r = control(waiter(), 0x01, 11, 1, data->number, 0, nullptr, &len);
      if (r == 0) r = control(waiter(), 0x21, 0x43, kPacketFilter, comm->number, 0, nullptr, &len);
      in = data->alt_bulk_in, out = data->alt_bulk_out, notify = comm->notify_in;
      comm_number = comm->number, data_number = data->number;
      if (r == 0) take_mac(ecm.tap, announced_mac(d, comm_number));
    } else if (vendor != nullptr) {
      r = control(waiter(), 0x21, 0x22, 1, vendor->number, 0, nullptr, &len);  // DTR
      in = vendor->bulk_in, out = vendor->bulk_out, notify = vendor->notify_in;
      comm_number = data_number = vendor->number;
    } else {
      return false;
    }
    note("ethernet function " + std::to_string(comm_number) + (r == 0 ? " on the TAP" : " refused: " + std::to_string(r)));
    if (r != 0) return false;
    std::lock_guard<std::mutex> g(mu);
    ecm.bound = true;
    ecm.comm = comm_number;
    ecm.data = data_number;
    ecm.in = in;
    ecm.out = out;
    ecm.notify = notify;
    return true;
  }

  // The host's driver lets the network function go while the device stays
  // (as a Linux host does when its driver unbinds): the data interface
  // back to its setting without endpoints, or the vendor interface's line
  // lowered; the TAP carries nothing until the function is claimed again.
  void release_ecm() {
    if (!ecm.bound) {
      note("ethernet function not on the TAP");
      return;
    }
    uint32_t len = 0;
    const bool standard = ecm.comm != ecm.data;
    const int r = standard ? control(waiter(), 0x01, 11, 0, ecm.data, 0, nullptr, &len)
                           : control(waiter(), 0x21, 0x22, 0, ecm.comm, 0, nullptr, &len);
    note("ethernet function " + std::to_string(ecm.comm) + " released" + (r == 0 ? "" : ": " + std::to_string(r)));
    std::lock_guard<std::mutex> g(mu);
    ecm.bound = false;
    ecm.to_device.clear();
    ecm.to_device_at = 0;
    ecm.from_device.clear();
    ecm.connected = -1;
  }

  void claim_ecm() {
    Device copy;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!configured || ecm.bound) return;
      copy = dev;
    }
    bind_ecm(copy);
  }

  void move_frames() {
    if (!ecm.bound || suspended) return;  // a suspended bus carries no transfers
    // Notifications: the connection state is remembered, the rest counted.
    if (ecm.notify) {
      uint8_t n[16];
      int done = 0;
      while (hw_usb_host_in(ecm.notify, n, sizeof n, &done) >= 8) {
        std::lock_guard<std::mutex> g(mu);
        ecm.notices++;
        if (n[1] == 0x00) ecm.connected = n[2];
      }
    }
    // Device to TAP: a frame ends with a short or zero-length packet.
    for (;;) {
      uint8_t *buf = ecm.scratch.data();
      int done = 0;
      take_ready(ecm.in);
      const int r = hw_usb_host_in(ecm.in, buf, kMaxFrame, &done);
      if (r < 0) break;
      ecm.from_device.insert(ecm.from_device.end(), buf, buf + r);
      if (!done) {
        if (r == 0) break;
        continue;
      }
      if (ecm.from_device.size() > kMaxFrame || ecm.from_device.empty() ||
          write(ecm.tap, ecm.from_device.data(), ecm.from_device.size()) != (ssize_t)ecm.from_device.size()) {
        std::lock_guard<std::mutex> g(mu);
        ecm.dropped++;
      } else {
        std::lock_guard<std::mutex> g(mu);
        ecm.frames_in++;
      }
      ecm.from_device.clear();
    }
    // TAP to device: one frame per transfer.
    for (;;) {
      if (ecm.to_device_at >= ecm.to_device.size()) {
        uint8_t *buf = ecm.scratch.data();
        const ssize_t n = read(ecm.tap, buf, kMaxFrame);
        if (n <= 0) break;
        ecm.to_device.assign(buf, buf + n);
        ecm.to_device_at = 0;
      }
      take_ready(ecm.out);
      const int r = hw_usb_host_out(ecm.out, ecm.to_device.data() + ecm.to_device_at,
                                    (uint32_t)(ecm.to_device.size() - ecm.to_device_at), 1);
      if (r <= 0) {
        if (r != HW_USB_NAK) ecm.to_device.clear(), ecm.to_device_at = 0;  // stalled or gone: dropped
        break;
      }
      ecm.to_device_at += (size_t)r;
      if (ecm.to_device_at < ecm.to_device.size()) break;  // the rest after the endpoint is ready again
      std::lock_guard<std::mutex> g(mu);
      ecm.frames_out++;
    }
  }

  void do_enumerate() {
    unbind_all();
    Device d;
    std::string why;
    const int r = enumerate(waiter(), opt.address, d, why, recovery());
    if (r != 0) {
      note("enumeration failed: " + why + " (" + std::to_string(r) + ")");
      return;
    }
    note("enumerated " + std::to_string(d.functions.size()) + " functions at address " + std::to_string(d.address));
    std::vector<std::pair<std::string, const Function *>> modems;
    for (const Function &f : d.functions)
      for (const std::string &n : opt.modem_names)
        if (f.cls == 0xFF && f.name == n && f.bulk_in && f.bulk_out) modems.emplace_back(n, &f);
    for (auto &[n, f] : modems) bind_port(open_port(n), *f);
    // The modem ports first: their host ends lead `usb info`.
    std::vector<std::pair<const DataPort *, const Function *>> datas;
    for (const Function &f : d.functions)
      for (const DataPort &dp : opt.data_ports)
        if (f.cls == 0xFF && f.name == dp.function && f.bulk_in) datas.emplace_back(&dp, &f);
    for (auto &[dp, f] : datas) bind_port(open_data_port(*dp), *f);
    {
      std::lock_guard<std::mutex> g(mu);
      dev = std::move(d);
      configured = true;
      suspended = false;
      changed.notify_all();
    }
    for (Port &p : ports)
      if (p.bound && p.held) set_line_state(p, 3);
    Device copy;
    {
      std::lock_guard<std::mutex> g(mu);
      copy = dev;
    }
    bind_ecm(copy);
  }

  void run_cmd(Cmd c) {
    switch (c) {
      case Cmd::plug:
        note("plug");
        hw_usb_host_vbus(1);
        break;
      case Cmd::ecm_release:
        release_ecm();
        break;
      case Cmd::ecm_claim:
        claim_ecm();
        break;
      case Cmd::unplug:
        note("unplug");
        hw_usb_host_vbus(0);
        unbind_all();
        break;
      case Cmd::reset:
        note("reset");
        do_enumerate();
        break;
      case Cmd::suspend: {
        if (!suspended) arm_wakeup();
        const int r = hw_usb_host_suspend();
        note(std::string("suspend") + (r == 0 ? "" : ": not on the bus"));
        std::lock_guard<std::mutex> g(mu);
        if (r == 0) suspended = true;
        break;
      }
      case Cmd::resume: {
        const int r = hw_usb_host_resume();
        note(std::string("resume") + (r == 0 ? "" : ": not on the bus"));
        if (r == 0) resumed();
        break;
      }
    }
  }

  // As a PC does before it suspends a configured device whose
  // configuration says it can wake the host, and its policy lets it.
  void arm_wakeup() {
    bool can;
    {
      std::lock_guard<std::mutex> g(mu);
      can = configured && wakeup_allowed && dev.config.size() > 7 && (dev.config[7] & kConfigRemoteWakeup) != 0;
    }
    if (!can) return;
    uint32_t len = 0;
    const int r = control(waiter(), 0x00, kSetFeature, kDeviceRemoteWakeup, 0, 0, nullptr, &len);
    note("SET_FEATURE DEVICE_REMOTE_WAKEUP" + (r == 0 ? std::string() : " failed " + std::to_string(r)));
    std::lock_guard<std::mutex> g(mu);
    wakeup_armed = r == 0;
  }
  void resume_for_data() {
    const int r = hw_usb_host_resume();
    note(std::string("resume: the host has data for the device") + (r == 0 ? "" : ": not on the bus"));
    if (r == 0) resumed();
  }

  // The bus runs again (the host resumed it, or the device woke it): the
  // wake-up feature is cleared again, as a PC does after every resume.
  void resumed() {
    bool armed;
    {
      std::lock_guard<std::mutex> g(mu);
      suspended = false;
      armed = wakeup_armed;
      wakeup_armed = false;
    }
    if (armed) {
      uint32_t len = 0;
      const int r = control(waiter(), 0x00, kClearFeature, kDeviceRemoteWakeup, 0, 0, nullptr, &len);
      note("CLEAR_FEATURE DEVICE_REMOTE_WAKEUP" + (r == 0 ? std::string() : " failed " + std::to_string(r)));
    }
    for (Port &p : ports) set_line_state(p, p.held ? 3 : 0);
  }

  // A port is looked at when its terminal side had an open or close event,
  // or, while held, when the loop saw its master hang up: the close event
  // is queued before the kernel lets the terminal go, so the master may
  // still show no hang-up when the event is read, and a held port's master
  // stays in the loop's poll set for that. A terminal side never opened
  // shows no hang-up either, so only events and holders count.
  void watch_events(bool hangup) {
    alignas(inotify_event) char buf[4096];
    std::vector<int> touched;
    for (;;) {
      const ssize_t n = read(ino, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        touched.push_back(e->wd);
        at += (ssize_t)sizeof(inotify_event) + e->len;
      }
    }
    if (touched.empty() && !hangup) return;
    for (Port &p : ports) {
      if (p.master < 0) continue;
      const bool event = std::find(touched.begin(), touched.end(), p.watch) != touched.end();
      if (!event && !(hangup && p.held)) continue;
      // Held while the master sees no hang-up (a close event with no
      // hang-up: another holder remains).
      pollfd q{p.master, 0, 0};
      poll(&q, 1, 0);
      const bool now = (q.revents & POLLHUP) == 0;
      if (p.held != now) {
        {
          std::lock_guard<std::mutex> g(mu);
          p.held = now;
          if (!now) {
            p.to_pty.clear();
            p.to_pty_at = 0;
          }
        }
        note(std::string(now ? "opened " : "closed ") + p.name);
        set_line_state(p, now ? 3 : 0);
        if (p.data && !now) reset_interface(p);
      }
    }
  }

  // One port's data both ways. A data port's bulk IN is read whenever the
  // function is bound, as a PC's driver keeps reading it; with no program
  // connected what arrives is dropped (counted).
  void move_port(Port &p) {
    const int fd = p.io();
    for (;;) {
      if (p.held && p.to_pty_at < p.to_pty.size()) {
        const ssize_t w = p.listener >= 0
                              ? send(fd, p.to_pty.data() + p.to_pty_at, p.to_pty.size() - p.to_pty_at,
                                     MSG_NOSIGNAL | MSG_DONTWAIT)
                              : write(fd, p.to_pty.data() + p.to_pty_at, p.to_pty.size() - p.to_pty_at);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && p.listener >= 0) {
          drop_client(p);
          return;
        }
        if (w <= 0) break;
        p.to_pty_at += (size_t)w;
        continue;
      }
      take_ready(p.in);
      uint8_t buf[kChunk];
      int done = 0;
      const int r = hw_usb_host_in(p.in, buf, sizeof buf, &done);
      if (r <= 0) break;
      if (!p.held) {
        p.dropped += (uint64_t)r;
        continue;
      }
      p.to_pty.assign(buf, buf + r);
      p.to_pty_at = 0;
    }
    if (!p.held || p.out == 0) return;
    for (;;) {
      if (p.to_device_at >= p.to_device.size()) {
        uint8_t buf[kChunk];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 && p.listener >= 0) {
          note("disconnected " + p.name);
          drop_client(p);
          return;
        }
        if (n < 0 && p.listener >= 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          drop_client(p);
          return;
        }
        if (n <= 0) break;
        p.to_device.assign(buf, buf + n);
        p.to_device_at = 0;
      }
      take_ready(p.out);
      const int r = hw_usb_host_out(p.out, p.to_device.data() + p.to_device_at,
                                    (uint32_t)(p.to_device.size() - p.to_device_at), 1);
      if (r <= 0) {
        if (r != HW_USB_NAK) p.to_device.clear(), p.to_device_at = 0;
        break;
      }
      p.to_device_at += (size_t)r;
      if (p.to_device_at < p.to_device.size()) break;
    }
  }

  // Moves what can move now between the ports and the device. A modem
  // port is read only while a program holds its pty, as a PC's serial
  // driver reads only while its tty is open.
  void move_data() {
    if (suspended) return;  // a suspended bus carries no transfers
    for (Port &p : ports)
      if (p.bound && (p.data || p.held)) move_port(p);
  }

  void loop() {
    {
      hw_usb_dcd_info info;
      hw_usb_dcd_get_info(&info);
      if (info.on_bus) do_enumerate();
    }
    while (!stopping) {
      std::vector<pollfd> fds{{efd, POLLIN, 0}, {ino, POLLIN, 0}};
      const size_t first_data = fds.size();  // from here on: what the host sends the device
      if (ecm.bound && ecm.to_device_at >= ecm.to_device.size()) fds.push_back({ecm.tap, POLLIN, 0});
      std::vector<pollfd> listeners;
      for (Port &p : ports) {
        if (p.listener >= 0 && p.client < 0) listeners.push_back({p.listener, POLLIN, 0});
        if (!p.held) continue;
        short ev = 0;
        if (p.bound && p.to_device_at >= p.to_device.size() && (!p.data || p.out)) ev |= POLLIN;
        if (p.bound && p.to_pty_at < p.to_pty.size()) ev |= POLLOUT;
        // A held pty's master is polled even for no event: its hang-up is
        // always reported.
        if (ev || p.listener < 0) fds.push_back({p.io(), ev, 0});
      }
      const size_t end_data = fds.size();
      fds.insert(fds.end(), listeners.begin(), listeners.end());
      poll(fds.data(), fds.size(), -1);
      if (stopping) break;
      if (fds[0].revents) drain_efd();
      // A write of the host to a suspended device resumes the bus, as a
      // PC's driver resumes the device before its transfer.
      bool host_data = false, hangup = false;
      for (size_t i = first_data; i < end_data; i++) {
        host_data = host_data || (fds[i].revents & POLLIN);
        hangup = hangup || (fds[i].revents & POLLHUP);
      }
      if (host_data && suspended) resume_for_data();
      round(hangup);
    }
  }

  // One round of work: what the notifications and commands asked for, the
  // ptys' holders, and the data that can move.
  void round(bool hangup) {
    {
      std::deque<Cmd> todo;
      std::deque<std::vector<uint8_t>> commands;
      bool seen, up, wake;
      {
        std::lock_guard<std::mutex> g(mu);
        todo.swap(cmds);
        commands.swap(encaps);
        seen = pullup_seen;
        up = pullup;
        wake = wakeup;
        pullup_seen = wakeup = false;
      }
      if (seen) {
        note(up ? "device connected" : "device disconnected");
        if (up) do_enumerate();
        else unbind_all();
      }
      if (wake) {
        note("remote wake-up");
        resumed();
      }
      for (Cmd c : todo) run_cmd(c);
      for (auto &c : commands) send_encap(c);
    }
    watch_events(hangup);
    accept_clients();
    move_data();
    move_frames();
  }

  void send_encap(std::vector<uint8_t> &data) {
    if (!ecm.bound || suspended) {
      note("encapsulated command: no network function on the TAP");
      return;
    }
    uint32_t len = 0;
    const int r = control(waiter(), 0x21, 0x00, 0, ecm.comm, (uint16_t)data.size(), data.data(), &len);
    note("encapsulated command of " + std::to_string(data.size()) + " bytes" +
         (r == 0 ? " sent" : " refused: " + std::to_string(r)));
  }

  void post(Cmd c) {
    {
      std::lock_guard<std::mutex> g(mu);
      cmds.push_back(c);
    }
    kick();
  }
};

Host::Host(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(o);
  impl_->ecm.tap = impl_->opt.ecm_tap;
  impl_->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl_->ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

Host::~Host() {
  stop();
  if (impl_->started_here) hw_usb_host_set_notify(nullptr, nullptr);
  for (Port &p : impl_->ports) {
    if (p.master >= 0) close(p.master);
    if (p.client >= 0) close(p.client);
    if (p.listener >= 0) close(p.listener);
  }
  close(impl_->efd);
  close(impl_->ino);
  if (impl_->ecm.tap >= 0) close(impl_->ecm.tap);
}

void Host::start() {
  if (impl_->thread.joinable()) return;
  impl_->stopping = false;
  hw_usb_host_set_notify(&Impl::notify, impl_.get());
  hw_usb_host_vbus(1);
  impl_->thread = std::thread([this] { impl_->loop(); });
}

void Host::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->kick();
  impl_->thread.join();
  hw_usb_host_set_notify(nullptr, nullptr);
}

void Host::service(const Wait &wait) {
  if (!impl_->started_here) {
    impl_->started_here = true;
    hw_usb_host_set_notify(&Impl::notify, impl_.get());
    hw_usb_dcd_info info;
    hw_usb_dcd_get_info(&info);
    impl_->external = wait;
    if (info.on_bus) impl_->do_enumerate();
  }
  impl_->external = wait;
  impl_->drain_efd();
  impl_->round(true);  // no poll here: the holders are looked at every step
  impl_->external = nullptr;
}

void Host::plug() { impl_->post(Cmd::plug); }
void Host::unplug() { impl_->post(Cmd::unplug); }
void Host::release_ethernet() { impl_->post(Cmd::ecm_release); }
void Host::claim_ethernet() { impl_->post(Cmd::ecm_claim); }
void Host::reset() { impl_->post(Cmd::reset); }
void Host::suspend() { impl_->post(Cmd::suspend); }
void Host::resume() { impl_->post(Cmd::resume); }
void Host::send_encapsulated(std::vector<uint8_t> data) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->encaps.push_back(std::move(data));
  }
  impl_->kick();
}

void Host::set_remote_wakeup(bool allowed) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->wakeup_allowed = allowed;
}

bool Host::configured() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->configured;
}

bool Host::wait_configured(int timeout_ms) const {
  std::unique_lock<std::mutex> g(impl_->mu);
  return impl_->changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return impl_->configured; });
}

std::string Host::pty_path(const std::string &function) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (const Port &p : impl_->ports)
    if (p.name == function) return p.path;
  return "";
}

uint16_t Host::tcp_port(const std::string &function) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (const Port &p : impl_->ports)
    if (p.name == function) return p.tcp_port;
  return 0;
}

int Host::line_state(const std::string &function) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (const Port &p : impl_->ports)
    if (p.name == function) return p.line_state;
  return -1;
}

namespace {
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFF);
  return b;
}
}  // namespace

bool parse_data_port_spec(const std::string &spec, bool &pty, uint16_t &port) {
  pty = spec == "pty";
  port = 0;
  if (pty || spec == "tcp") return true;
  const std::string s = spec.rfind("tcp:", 0) == 0 ? spec.substr(4) : spec;
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > 65535) return false;
  port = (uint16_t)v;
  return true;
}

std::string bus_json() {
  hw_usb_dcd_info bus;
  hw_usb_dcd_get_info(&bus);
  static const char *const kLinks[] = {"U0", "U1", "U2", "U3", "disabled"};
  const std::string link = bus.link <= 4 ? kLinks[bus.link] : std::to_string(bus.link);
  return "\"vbus\":" + std::string(bus.vbus ? "true" : "false") + ",\"run_stop\":" + (bus.run_stop ? "true" : "false") +
         ",\"on_bus\":" + (bus.on_bus ? "true" : "false") + ",\"link\":\"" + link + "\",\"speed\":\"" +
         (!bus.on_bus ? "none" : bus.speed == 0 ? "high" : "other") + "\",\"address\":" + std::to_string(bus.address) +
         ",\"phy_l2\":" + (bus.phy_l2 ? "true" : "false");
}

std::string log_json(const std::deque<std::string> &log) {
  std::string s = "[";
  for (size_t i = 0; i < log.size(); i++) s += std::string(i ? "," : "") + "\"" + control::json_escape(log[i]) + "\"";
  return s + "]";
}

std::string Host::info_json() const {
  std::string s = bus_json();
  std::lock_guard<std::mutex> g(impl_->mu);
  const Device &d = impl_->dev;
  s += ",\"configured\":" + std::string(impl_->configured ? "true" : "false");
  s += ",\"suspended\":" + std::string(impl_->suspended ? "true" : "false");
  s += ",\"remote_wakeup_allowed\":" + std::string(impl_->wakeup_allowed ? "true" : "false");
  s += ",\"remote_wakeup_armed\":" + std::string(impl_->wakeup_armed ? "true" : "false");
  s += ",\"configuration\":" + std::to_string(impl_->configured ? d.configuration : 0);
  if (impl_->configured) {
    s += ",\"vendor\":\"" + hex4(d.vendor) + "\",\"product\":\"" + hex4(d.product) + "\",\"manufacturer\":\"" +
         control::json_escape(d.manufacturer) + "\",\"product_name\":\"" + control::json_escape(d.product_name) +
         "\",\"serial\":\"" + control::json_escape(d.serial) + "\"";
    s += ",\"functions\":[";
    for (size_t i = 0; i < d.functions.size(); i++) {
      const Function &f = d.functions[i];
      char b[160];
      std::snprintf(b, sizeof b,
                    "{\"interface\":%u,\"class\":\"%02x/%02x/%02x\",\"in\":%u,\"out\":%u,\"notify\":%u,\"name\":\"",
                    f.number, f.cls, f.subclass, f.protocol, f.bulk_in, f.bulk_out, f.notify_in);
      s += std::string(i ? "," : "") + b + control::json_escape(f.name) + "\"}";
    }
    s += "]";
  }
  s += ",\"host_ends\":[";
  for (size_t i = 0; i < impl_->ports.size(); i++) {
    const Port &p = impl_->ports[i];
    const std::string end = p.listener >= 0 ? ",\"tcp\":" + std::to_string(p.tcp_port)
                                            : ",\"pty\":\"" + control::json_escape(p.path) + "\"";
    s += std::string(i ? "," : "") + "{\"function\":\"" + control::json_escape(p.name) + "\"" + end +
         (p.data ? ",\"dropped\":" + std::to_string(p.dropped) : "") +
         ",\"bound\":" + (p.bound ? "true" : "false") +
         ",\"held\":" + (p.held ? "true" : "false") + ",\"line_state\":" + std::to_string(p.line_state) + "}";
  }
  s += "]";
  const Ecm &e = impl_->ecm;
  if (e.tap >= 0)
    s += ",\"ethernet\":{\"bound\":" + std::string(e.bound ? "true" : "false") + ",\"connected\":" +
         std::to_string(e.connected) + ",\"frames_to_device\":" + std::to_string(e.frames_out) +
         ",\"frames_from_device\":" + std::to_string(e.frames_in) + ",\"notices\":" + std::to_string(e.notices) +
         ",\"dropped\":" + std::to_string(e.dropped) + "}";
  return s;
}

std::string Host::log_json() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return usbhost::log_json(impl_->log);
}

}  // namespace usbhost
