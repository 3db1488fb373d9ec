// The UART model's run-end hand-over: bytes off the wire belong to the
// host, so a reset or a power cut that ends the run first writes those the
// host thread had not written yet (the bytes in the FIFOs die with the
// module).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "hw_internal.h"
#include "uart_core.h"

namespace hw_internal {

// The run ends after this: each core's mutex is kept over its write, so
// the host thread cannot write the same bytes again meanwhile. Nothing
// here waits unbounded (the caller may be any thread, on a fatal path): a
// core whose mutex or in-flight host write does not come free in time, or
// a host end that takes nothing for a while (no reader on a full pty), is
// given up.
void uart_host_out_flush() {
  using uart_model::Core;
  using uart_model::Host;
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + milliseconds(1000);
  for (Core &c : uart_model::g_cores) {
    std::unique_lock<std::mutex> g(c.m, std::defer_lock);
    const auto take = [&] {
      while (!g.try_lock()) {
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(1));
      }
      return true;
    };
    if (!take()) continue;
    while (c.host_writing) {
      g.unlock();
      std::this_thread::sleep_for(milliseconds(1));
      if (steady_clock::now() >= end || !take()) break;
    }
    if (!g.owns_lock() || c.host_writing || c.fd < 0 || c.host_out.empty()) continue;
    const int fd = c.mode == Host::Stdio ? STDOUT_FILENO : c.fd;
    size_t off = 0;
    while (off < c.host_out.size() && steady_clock::now() < end) {
      const ssize_t n = write(fd, c.host_out.data() + off, c.host_out.size() - off);
      if (n > 0) {
        off += (size_t)n;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) == 0) break;
    }
    c.host_out.erase(0, off);
  }
}

}  // namespace hw_internal
