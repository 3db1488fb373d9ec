// The AT benchmarks' baseline: a bare pty echo, a host thread echoing on
// the master side whatever the host side (the slave, opened by path as the
// image's ptys are) writes.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "host_pty.h"

namespace bench {

class PtyEcho {
 public:
  PtyEcho() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    host_ = std::make_unique<testsupport::HostPty>(ptsname(master_));
    echo_ = std::thread([this] {
      char b[4096];
      while (!stop_) {
        const ssize_t k = read(master_, b, sizeof b);
        if (k <= 0) break;
        for (ssize_t off = 0; off < k;) {
          const ssize_t w = write(master_, b + off, static_cast<size_t>(k - off));
          if (w <= 0) return;
          off += w;
        }
      }
    });
  }
  ~PtyEcho() {
    stop_ = true;
    if (host_) host_->send("x");  // wakes the echo thread's read
    if (echo_.joinable()) echo_.join();
    host_.reset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  testsupport::HostPty *host() { return host_.get(); }

 private:
  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::unique_ptr<testsupport::HostPty> host_;
  std::thread echo_;
};

// Round trips of cmd through a fresh bare pty echo, each one's time in ms
// appended to `samples`; a lost echo stops the run with an error.
inline void time_pty_echo(benchmark::State &st, const char *cmd, int timeout_ms, std::vector<double> &samples) {
  if (bench::stopped(st)) return;
  PtyEcho echo;
  if (!echo.host() || !echo.host()->ok()) {
    bench::fail(st, "openpty");
    return;
  }
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    echo.host()->clear();
    echo.host()->send(cmd);
    if (!echo.host()->read_until(cmd, timeout_ms)) {
      bench::fail(st, "no echo");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace bench
