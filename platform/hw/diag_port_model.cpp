// Diagnostic port model: a loopback TCP listener or a pseudo-terminal
// standing in for the host end of the USB diagnostic function. One host
// thread serves one tool at a time: it moves received bytes into the
// receive FIFO (raising HW_DIAG_PORT_IRQ), sends the transmit FIFO to the
// tool and reports connection changes with the same interrupt. Both FIFOs
// and the connection state are guarded by g_lock; the socket and pty calls
// happen only on the model thread.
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

#include "hw/diag_port.h"
#include "hw/hw.h"

namespace {

constexpr int kPollIntervalMs = 5;
constexpr size_t kChunkBytes = 8192;

enum class Host { Tcp, Pty };

std::mutex g_lock;
std::deque<uint8_t> g_rx;
std::deque<uint8_t> g_tx;
std::atomic<int> g_connected{0};
std::atomic<int> g_enabled{0};
std::atomic<int> g_tx_waiting{0};  // a write came back short: interrupt once there is room
std::atomic<uint16_t> g_port{0};
Host g_host = Host::Tcp;
uint16_t g_req_port = 0;
bool g_configured = false;
std::string g_pty_path;
int g_wake[2] = {-1, -1};  // the firmware pokes the model thread when it queues bytes

void poke() {
  if (g_wake[1] >= 0) {
    char c = 1;
    ssize_t r = write(g_wake[1], &c, 1);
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

void set_connected(int c) {
  if (g_connected.exchange(c) == c) return;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_tx.clear();
    if (c) g_rx.clear();
  }
  // The function's enabled state changing is an interrupt, as on the chip.
  hw_intc_raise(HW_DIAG_PORT_IRQ);
}

// Moves bytes both ways until the tool goes away. For a pty, "goes away"
// is the hang-up of its last opener; the master stays ours.
void serve(int fd, bool pty) {
  set_connected(1);
  uint8_t buf[kChunkBytes];
  for (;;) {
    bool want_tx;
    {
      std::lock_guard<std::mutex> g(g_lock);
      want_tx = !g_tx.empty();
    }
    pollfd p[2] = {{fd, (short)(POLLIN | (want_tx ? POLLOUT : 0)), 0}, {g_wake[0], POLLIN, 0}};
    if (poll(p, 2, kPollIntervalMs) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      char sink[64];
      ssize_t r = read(g_wake[0], sink, sizeof sink);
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
        std::lock_guard<std::mutex> g(g_lock);
        size_t room = HW_DIAG_PORT_RX_FIFO_SIZE - g_rx.size();
        size_t take = (size_t)n < room ? (size_t)n : room;  // overrun drops the rest
        g_rx.insert(g_rx.end(), buf, buf + take);
        raise = take > 0;
      }
      if (raise) hw_intc_raise(HW_DIAG_PORT_IRQ);
    }
    size_t len = 0;
    {
      std::lock_guard<std::mutex> g(g_lock);
      len = g_tx.size() < kChunkBytes ? g_tx.size() : kChunkBytes;
      std::copy(g_tx.begin(), g_tx.begin() + (long)len, buf);
    }
    if (len) {
      ssize_t n = pty ? write(fd, buf, len) : send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      bool room_again = false;
      if (n > 0) {
        std::lock_guard<std::mutex> g(g_lock);
        g_tx.erase(g_tx.begin(), g_tx.begin() + n);
        room_again = g_tx.size() <= HW_DIAG_PORT_TX_FIFO_SIZE / 2;
      }
      if (room_again && g_tx_waiting.exchange(0)) hw_intc_raise(HW_DIAG_PORT_IRQ);
    }
  }
  set_connected(0);
}

bool start_tcp() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(g_req_port);
  socklen_t al = sizeof a;
  if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, (sockaddr *)&a, &al) != 0) {
    close(s);
    return false;
  }
  g_port = ntohs(a.sin_port);
  char line[96];
  std::snprintf(line, sizeof line, "hw: diag port tcp 127.0.0.1:%u", (unsigned)g_port.load());
  hw_console_write(line);
  std::thread([s] {
    for (;;) {
      int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      serve(c, false);
      close(c);
    }
  }).detach();
  return true;
}

bool start_pty() {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  const char *name = (grantpt(m) == 0 && unlockpt(m) == 0) ? ptsname(m) : nullptr;
  if (!name) {
    close(m);
    return false;
  }
  g_pty_path = name;
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  char line[160];
  std::snprintf(line, sizeof line, "hw: diag port pty %s", g_pty_path.c_str());
  hw_console_write(line);
  std::thread([m] {
    // The slave is not held open here, so the master reports a hang-up
    // while no tool has the pty open: that is the "not connected" state.
    for (;;) {
      pollfd p = {m, POLLIN, 0};
      if (poll(&p, 1, kPollIntervalMs) < 0 && errno != EINTR) return;
      if (p.revents & POLLHUP) {
        usleep(kPollIntervalMs * 1000);
        continue;
      }
      serve(m, true);
    }
  }).detach();
  return true;
}

}  // namespace

extern "C" {

int hw_diag_port_configure_host(const char *spec) {
  std::lock_guard<std::mutex> g(g_lock);
  Host h = Host::Tcp;
  uint16_t port = 0;
  if (g_enabled || !parse_spec(spec, h, port)) return -1;
  g_host = h;
  g_req_port = port;
  g_configured = true;
  return 0;
}

int hw_diag_port_enable(void) {
  static std::once_flag once;
  static int result = -1;
  std::call_once(once, [] {
    {
      std::lock_guard<std::mutex> g(g_lock);
      if (!g_configured) {
        const char *env = std::getenv("APPSIMAGE_DIAG_PORT");
        if (env && !parse_spec(env, g_host, g_req_port)) {
          hw_console_write("hw: diag port: bad APPSIMAGE_DIAG_PORT, using tcp");
          g_host = Host::Tcp;
          g_req_port = 0;
        }
      }
      g_enabled = 1;
    }
    if (pipe2(g_wake, O_CLOEXEC) != 0) return;
    if (g_host == Host::Pty ? start_pty() : start_tcp()) result = 0;
  });
  return result;
}

uint16_t hw_diag_port_tcp_port(void) { return g_port; }

const char *hw_diag_port_pty_path(void) { return g_pty_path.c_str(); }

int hw_diag_port_connected(void) { return g_connected; }

size_t hw_diag_port_read(uint8_t *buf, size_t size) {
  if (!buf) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  size_t n = g_rx.size() < size ? g_rx.size() : size;
  std::copy(g_rx.begin(), g_rx.begin() + (long)n, buf);
  g_rx.erase(g_rx.begin(), g_rx.begin() + (long)n);
  return n;
}

size_t hw_diag_port_write(const uint8_t *data, size_t len) {
  if (!data || !len) return 0;
  if (!g_connected) return len;
  size_t take;
  {
    std::lock_guard<std::mutex> g(g_lock);
    size_t room = HW_DIAG_PORT_TX_FIFO_SIZE - g_tx.size();
    take = len < room ? len : room;
    g_tx.insert(g_tx.end(), data, data + take);
  }
  if (take < len) g_tx_waiting = 1;
  poke();
  return take;
}

size_t hw_diag_port_tx_room(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return HW_DIAG_PORT_TX_FIFO_SIZE - g_tx.size();
}

size_t hw_diag_port_tx_pending(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_tx.size();
}

}  // extern "C"
