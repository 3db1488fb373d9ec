// Round trip of "AT" -> "OK" through UART1's pseudo-terminal of the booted
// image (the UART model, the serial driver, the AT engine's port layer and
// parser), beside a plain pseudo-terminal echo in the same run: a host
// thread echoing the same three bytes back over a pty pair. Prints the
// ratio of the two.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "at_bench_support.h"

namespace {

double g_at_ns, g_echo_ns;

using bench::per_iteration_ns;

void BM_AtRoundTrip(benchmark::State &st) { g_at_ns = bench::time_at_command(st, "AT\r", "\r\nOK\r\n", true); }

void BM_BaselinePtyEcho(benchmark::State &st) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    st.SkipWithError("openpty");
    return;
  }
  termios t{};
  for (int fd : {master, slave}) {
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char b[64];
    while (!stop) {
      const ssize_t k = read(slave, b, sizeof b);
      if (k > 0 && write(slave, b, static_cast<size_t>(k)) < 0) break;
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : st) {
    if (write(master, "AT\r", 3) != 3) break;
    char b[8];
    size_t got = 0;
    while (got < 3) {
      const ssize_t k = read(master, b + got, sizeof b - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    n++;
  }
  g_echo_ns = per_iteration_ns(t0, n);
  stop = true;
  if (write(master, "x", 1) < 0) {
  }
  echo.join();
  close(master);
  close(slave);
}

}  // namespace

BENCHMARK(BM_AtRoundTrip)->UseRealTime();
BENCHMARK(BM_BaselinePtyEcho)->UseRealTime();

int main(int argc, char **argv) {
  return bench::run_at_benchmarks(argc, argv, "AT round trip / pty echo", g_at_ns, g_echo_ns);
}
