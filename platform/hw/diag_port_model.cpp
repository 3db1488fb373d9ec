// Diagnostic port model: a loopback TCP listener standing in for the host end
// of the tool's serial port. One host thread accepts one tool at a time,
// moves received bytes into the receive FIFO (raising HW_DIAG_PORT_IRQ) and
// sends the transmit FIFO to the tool. Both FIFOs and the connection state
// are guarded by g_lock; the socket calls happen only on the model thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "hw/diag_port.h"
#include "hw/hw.h"

namespace {

constexpr int kPollIntervalMs = 5;
constexpr size_t kChunkBytes = 8192;

std::mutex g_lock;
std::deque<uint8_t> g_rx;
std::deque<uint8_t> g_tx;
std::atomic<int> g_connected{0};
std::atomic<uint16_t> g_port{0};
int g_wake[2] = {-1, -1};  // the firmware pokes the model thread when it queues bytes

void poke() {
  if (g_wake[1] >= 0) {
    char c = 1;
    ssize_t r = write(g_wake[1], &c, 1);
    (void)r;
  }
}

void serve(int client) {
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_rx.clear();
    g_tx.clear();
  }
  g_connected = 1;
  uint8_t buf[kChunkBytes];
  for (;;) {
    bool want_tx;
    {
      std::lock_guard<std::mutex> g(g_lock);
      want_tx = !g_tx.empty();
    }
    pollfd p[2] = {{client, (short)(POLLIN | (want_tx ? POLLOUT : 0)), 0}, {g_wake[0], POLLIN, 0}};
    if (poll(p, 2, kPollIntervalMs) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      char sink[64];
      ssize_t r = read(g_wake[0], sink, sizeof sink);
      (void)r;
    }
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (!(p[0].revents & POLLIN)) break;
    }
    if (p[0].revents & POLLIN) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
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
      ssize_t n = send(client, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n > 0) {
        std::lock_guard<std::mutex> g(g_lock);
        g_tx.erase(g_tx.begin(), g_tx.begin() + n);
      }
    }
  }
  g_connected = 0;
  close(client);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_tx.clear();
  }
  // The carrier change is an interrupt too: the firmware resets its masks.
  hw_intc_raise(HW_DIAG_PORT_IRQ);
}

}  // namespace

extern "C" {

int hw_diag_port_enable(void) {
  static std::once_flag once;
  static int result = -1;
  std::call_once(once, [] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *env = std::getenv("APPSIMAGE_DIAG_PORT");
    a.sin_port = htons(env ? (uint16_t)std::atoi(env) : 0);
    socklen_t al = sizeof a;
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0 ||
        getsockname(s, (sockaddr *)&a, &al) != 0 || pipe(g_wake) != 0) {
      close(s);
      return;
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
        serve(c);
      }
    }).detach();
    result = 0;
  });
  return result;
}

uint16_t hw_diag_port_tcp_port(void) { return g_port; }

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
  poke();
  return take;
}

size_t hw_diag_port_tx_room(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return HW_DIAG_PORT_TX_FIFO_SIZE - g_tx.size();
}

}  // extern "C"
