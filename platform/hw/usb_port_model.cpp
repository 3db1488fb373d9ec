// USB serial function port model: per function, a loopback TCP listener or
// a pseudo-terminal standing in for the host end of a USB serial function
// (the diagnostic function, the debugger's USB SER6, the flash log's two). One host thread per
// function serves one host program at a time: it moves received bytes into
// the receive FIFO (raising the function's interrupt), sends the transmit
// FIFO on and reports connection changes with the same interrupt. Each
// function's FIFOs and connection state are guarded by its own lock, a
// leaf; interrupts are raised after it is dropped. The socket and pty calls
// happen only on the function's model thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hw/host_thread.h"
#include "hw/hw.h"
#include "hw/usb_port.h"

namespace {

constexpr int kPollIntervalMs = 5;
constexpr size_t kChunkBytes = 8192;

enum class Host { Tcp, Pty };

struct Fn {
  const char *name;     // in the console lines
  const char *env;      // environment variable of the host side
  uint32_t irq;
  std::mutex lock;
  std::deque<uint8_t> rx;
  std::deque<uint8_t> tx;
  std::atomic<int> connected{0};
  std::atomic<int> enabled{0};
  std::atomic<int> tx_waiting{0};  // a write came back short: interrupt once there is room
  std::atomic<uint16_t> port{0};
  Host host = Host::Tcp;
  uint16_t req_port = 0;
  bool configured = false;
  std::string pty_path;
  int wake[2] = {-1, -1};  // the firmware pokes the model thread when it queues bytes
  std::once_flag once;
  int enable_result = -1;
};

Fn g_fns[HW_USB_FN_COUNT] = {
    {"diag", "APPSIMAGE_DIAG_PORT", HW_USB_DIAG_IRQ},
    {"debug", "APPSIMAGE_DEBUG_PORT", HW_USB_SER6_IRQ},
    {"flog", "APPSIMAGE_FLOG_PORT", HW_USB_FLOG_IRQ},
    {"ser3", "APPSIMAGE_SER3_PORT", HW_USB_SER3_IRQ},
    {"vorx", "APPSIMAGE_VORX_PORT", HW_USB_VORX_IRQ},
};

Fn *fn_of(hw_usb_fn fn) { return (unsigned)fn < HW_USB_FN_COUNT ? &g_fns[fn] : nullptr; }

void poke(Fn &f) {
  if (f.wake[1] >= 0) {
    char c = 1;
    ssize_t r = write(f.wake[1], &c, 1);
    (void)r;
  }
}

bool parse_spec(const char *spec, Host &host, uint16_t &port) {
  if (!spec) return false;
  std::string s = spec;
  if (s == "pty") {
    host = Host::Pty;
    return true;
  }
  if (s == "tcp") {
    host = Host::Tcp;
    port = 0;
    return true;
  }
  if (s.rfind("tcp:", 0) == 0) s = s.substr(4);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > 65535) return false;
  host = Host::Tcp;
  port = (uint16_t)v;
  return true;
}

void set_connected(Fn &f, int c) {
  if (f.connected.exchange(c) == c) return;
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.tx.clear();
    if (c) f.rx.clear();
  }
  // The function's enabled state changing is an interrupt, as on the chip.
  hw_intc_raise(f.irq);
}

// Moves bytes both ways until the host program goes away. For a pty,
// "goes away" is the hang-up of its last opener; the master stays ours.
void serve(Fn &f, int fd, bool pty) {
  set_connected(f, 1);
  uint8_t buf[kChunkBytes];
  for (;;) {
    bool want_tx;
    {
      std::lock_guard<std::mutex> g(f.lock);
      want_tx = !f.tx.empty();
    }
    pollfd p[2] = {{fd, (short)(POLLIN | (want_tx ? POLLOUT : 0)), 0}, {f.wake[0], POLLIN, 0}};
    if (poll(p, 2, kPollIntervalMs) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      char sink[64];
      ssize_t r = read(f.wake[0], sink, sizeof sink);
      (void)r;
    }
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p[0].revents & POLLIN)) break;
    if (p[0].revents & POLLIN) {
      ssize_t n = pty ? read(fd, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      bool raise = false;
      {
        std::lock_guard<std::mutex> g(f.lock);
        size_t room = HW_USB_PORT_RX_FIFO_SIZE - f.rx.size();
        size_t take = (size_t)n < room ? (size_t)n : room;  // overrun drops the rest
        f.rx.insert(f.rx.end(), buf, buf + take);
        raise = take > 0;
      }
      if (raise) hw_intc_raise(f.irq);
    }
    size_t len = 0;
    {
      std::lock_guard<std::mutex> g(f.lock);
      len = f.tx.size() < kChunkBytes ? f.tx.size() : kChunkBytes;
      std::copy(f.tx.begin(), f.tx.begin() + (long)len, buf);
    }
    if (len) {
      ssize_t n = pty ? write(fd, buf, len) : send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      bool room_again = false;
      if (n > 0) {
        std::lock_guard<std::mutex> g(f.lock);
        f.tx.erase(f.tx.begin(), f.tx.begin() + n);
        room_again = f.tx.size() <= HW_USB_PORT_TX_FIFO_SIZE / 2;
      }
      if (room_again && f.tx_waiting.exchange(0)) hw_intc_raise(f.irq);
    }
  }
  set_connected(f, 0);
}

bool start_tcp(Fn &f) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(f.req_port);
  socklen_t al = sizeof a;
  if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, (sockaddr *)&a, &al) != 0) {
    close(s);
    return false;
  }
  f.port = ntohs(a.sin_port);
  char line[96];
  std::snprintf(line, sizeof line, "hw: %s port tcp 127.0.0.1:%u", f.name, (unsigned)f.port.load());
  hw_console_write(line);
  std::thread([&f, s] {
    hw_host_thread_begin((std::string("hw_usb_") + f.name).c_str());
    for (;;) {
      int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      serve(f, c, false);
      close(c);
    }
  }).detach();
  return true;
}

bool start_pty(Fn &f) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  const char *name = (grantpt(m) == 0 && unlockpt(m) == 0) ? ptsname(m) : nullptr;
  if (!name) {
    close(m);
    return false;
  }
  f.pty_path = name;
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  char line[160];
  std::snprintf(line, sizeof line, "hw: %s port pty %s", f.name, f.pty_path.c_str());
  hw_console_write(line);
  std::thread([&f, m] {
    hw_host_thread_begin((std::string("hw_usb_") + f.name).c_str());
    // The slave is not held open here, so the master reports a hang-up
    // while no program has the pty open: that is the "not connected" state.
    for (;;) {
      pollfd p = {m, POLLIN, 0};
      if (poll(&p, 1, kPollIntervalMs) < 0 && errno != EINTR) return;
      if (p.revents & POLLHUP) {
        usleep(kPollIntervalMs * 1000);
        continue;
      }
      serve(f, m, true);
    }
  }).detach();
  return true;
}

}  // namespace

extern "C" {

uint32_t hw_usb_port_irq(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  return f ? f->irq : 0;
}

int hw_usb_port_configure_host(hw_usb_fn fn, const char *spec) {
  Fn *f = fn_of(fn);
  if (!f) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  Host h = Host::Tcp;
  uint16_t port = 0;
  if (f->enabled || !parse_spec(spec, h, port)) return -1;
  f->host = h;
  f->req_port = port;
  f->configured = true;
  return 0;
}

int hw_usb_port_enable(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  if (!f) return -1;
  std::call_once(f->once, [f] {
    {
      std::lock_guard<std::mutex> g(f->lock);
      if (!f->configured) {
        const char *env = std::getenv(f->env);
        if (env && !parse_spec(env, f->host, f->req_port)) {
          char line[96];
          std::snprintf(line, sizeof line, "hw: %s port: bad %s, using tcp", f->name, f->env);
          hw_console_write(line);
          f->host = Host::Tcp;
          f->req_port = 0;
        }
      }
      f->enabled = 1;
    }
    if (pipe2(f->wake, O_CLOEXEC) != 0) return;
    if (f->host == Host::Pty ? start_pty(*f) : start_tcp(*f)) f->enable_result = 0;
  });
  return f->enable_result;
}

uint16_t hw_usb_port_tcp_port(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  return f ? f->port.load() : 0;
}

const char *hw_usb_port_pty_path(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  return f ? f->pty_path.c_str() : "";
}

int hw_usb_port_connected(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  return f ? f->connected.load() : 0;
}

size_t hw_usb_port_read(hw_usb_fn fn, uint8_t *buf, size_t size) {
  Fn *f = fn_of(fn);
  if (!f || !buf) return 0;
  std::lock_guard<std::mutex> g(f->lock);
  size_t n = f->rx.size() < size ? f->rx.size() : size;
  std::copy(f->rx.begin(), f->rx.begin() + (long)n, buf);
  f->rx.erase(f->rx.begin(), f->rx.begin() + (long)n);
  return n;
}

size_t hw_usb_port_write(hw_usb_fn fn, const uint8_t *data, size_t len) {
  Fn *f = fn_of(fn);
  if (!f || !data || !len) return 0;
  if (!f->connected) return len;
  size_t take;
  {
    std::lock_guard<std::mutex> g(f->lock);
    size_t room = HW_USB_PORT_TX_FIFO_SIZE - f->tx.size();
    take = len < room ? len : room;
    f->tx.insert(f->tx.end(), data, data + take);
  }
  if (take < len) f->tx_waiting = 1;
  poke(*f);
  return take;
}

size_t hw_usb_port_tx_room(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  if (!f) return 0;
  std::lock_guard<std::mutex> g(f->lock);
  return HW_USB_PORT_TX_FIFO_SIZE - f->tx.size();
}

size_t hw_usb_port_tx_pending(hw_usb_fn fn) {
  Fn *f = fn_of(fn);
  if (!f) return 0;
  std::lock_guard<std::mutex> g(f->lock);
  return f->tx.size();
}

}  // extern "C"
