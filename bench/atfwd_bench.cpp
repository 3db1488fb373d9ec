// Round trip of a forwarded command: "AT+CGMI" typed on UART1's
// pseudo-terminal of the booted image goes through the AT engine, the
// serial data bridge, the G-Link serial bridge and shared memory to the
// modem stand-in's AT parser and back. Beside it in the same run, the
// engine's own "AT" -> "OK" (the part of the path before forwarding).
// Prints the ratio of the two.
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "at_pty.h"
#include "bench_ratio.h"
#include "atfwd.h"
#include "glink_sio.h"
#include "ryx_bridge.h"

namespace {

// The real start-up entries, ahead of the start-up table's stand-ins.
void (*volatile g_entries[])(void) = {glink_sio_init, ryx_bridge_init};
void (*volatile g_tasks[])(uintptr_t) = {ryx_bridge_task, atfwd_daemon_task, glink_sio_task};

attest::AtPty *g_at;
double g_fwd_ns, g_local_ns;

using bench::per_iteration_ns;

void run(benchmark::State &st, const char *cmd, const char *want, double &out) {
  const auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : st) {
    const std::string r = g_at->command(cmd);
    if (r.find(want) == std::string::npos) {
      st.SkipWithError("unexpected answer");
      break;
    }
    n++;
  }
  out = per_iteration_ns(t0, n);
}

void BM_ForwardedCgmi(benchmark::State &st) { run(st, "AT+CGMI\r", "OK", g_fwd_ns); }
void BM_BaselineLocalAt(benchmark::State &st) { run(st, "AT\r", "OK", g_local_ns); }

}  // namespace

BENCHMARK(BM_ForwardedCgmi)->UseRealTime();
BENCHMARK(BM_BaselineLocalAt)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  attest::AtPty at([] {});
  if (!at.ok()) return 1;
  at.command("ATE0\r");
  g_at = &at;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_local_ns > 0)
    std::printf("forwarded AT+CGMI / local AT: %.1f (%.0f ns / %.0f ns)\n", g_fwd_ns / g_local_ns, g_fwd_ns,
                g_local_ns);
  return 0;
}
