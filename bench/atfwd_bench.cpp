// Round trip of a forwarded command: "AT+CGMI" typed on UART1's
// pseudo-terminal of the booted image goes through the AT engine, the
// serial data bridge, the G-Link serial bridge and shared memory to the
// modem stand-in's AT parser and back. Beside it in the same run, the
// engine's own "AT" -> "OK" (the part of the path before forwarding).
// Prints the ratio of the two.
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "at_bench_support.h"
#include "atfwd.h"
#include "glink_sio.h"
#include "ryx_bridge.h"

namespace {

// The real start-up entries, ahead of the start-up table's stand-ins.
void (*volatile g_entries[])(void) = {glink_sio_init, ryx_bridge_init};
void (*volatile g_tasks[])(uintptr_t) = {ryx_bridge_task, atfwd_daemon_task, glink_sio_task};

double g_fwd_ns, g_local_ns;

void BM_ForwardedCgmi(benchmark::State &st) { g_fwd_ns = bench::time_at_command(st, "AT+CGMI\r", "OK", false); }
void BM_BaselineLocalAt(benchmark::State &st) { g_local_ns = bench::time_at_command(st, "AT\r", "OK", false); }

}  // namespace

BENCHMARK(BM_ForwardedCgmi)->UseRealTime();
BENCHMARK(BM_BaselineLocalAt)->UseRealTime();

int main(int argc, char **argv) {
  return bench::run_at_benchmarks(argc, argv, "forwarded AT+CGMI / local AT", g_fwd_ns, g_local_ns);
}
