// Idle cost of a booted appsimage: CPU time and wake-ups of the whole
// process over a fixed window once every start-up group is done, on host
// time and on virtual time, and on host time with a data call up (context
// 1 activated with AT#SGACT=1,1 on UART1, over the default slirp link),
// beside a `sleep` process measured the same way.
//
// CPU time is the sum of every thread's run time (/proc/PID/task/*/schedstat,
// nanoseconds); wake-ups are the sum of every thread's voluntary context
// switches (/proc/PID/task/*/status), each taken as the thread's growth over
// the window. Threads blocked in poll() at the end of the window are the
// device models' host I/O threads (UART models, the control socket): their
// share is counted apart. On virtual time the
// counter also shows how far the image's clock ran per second of host time.
//
// Counters: cpu_pct (of one core), wakes_per_s, host_io_cpu_pct,
// host_io_wakes_per_s, firmware_cpu_pct and firmware_wakes_per_s (the rest:
// the simulated core, its kernel threads and idle context), virtual_s_per_s.
// An idle image has no deadline but those it armed itself, and the timer
// service's deferrable timers (its default group: housekeeping seconds,
// diagnostics) are not among them: on virtual time the firmware's share is
// then zero and the clock stands still. Each benchmark reports the window's CPU time as its
// iteration time, so the ratio line reads "image CPU / baseline CPU"; a
// `sleep` uses no measurable CPU, so both are counted from one microsecond
// up (the accounting's resolution here) and the ratio is an upper bound of
// how far the image is from doing nothing. The window is 2 s;
// IDLE_BENCH_WINDOW_MS shortens it (the smoke test).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "boot_and_type.h"
#include "host_threads.h"
#include "image_process.h"

namespace {

using testsupport::ImageProcess;
using testsupport::json_number;

constexpr int kBootTimeoutMs = 60000;
constexpr int kSettleMs = 500;  // the last start-up work (port binding, first traces) settles
constexpr double kCpuFloorNs = 1000;

int window_ms() {
  const char *env = std::getenv("IDLE_BENCH_WINDOW_MS");
  const int ms = env ? std::atoi(env) : 0;
  return ms > 0 ? ms : 2000;
}

// The window's figures: every thread's growth between two samples, a
// thread counted as host I/O when it is blocked in poll() at the end.
struct Window {
  double cpu_ns = 0, host_io_cpu_ns = 0;
  long wakes = 0, host_io_wakes = 0;
};

Window window_of(const bench::HostThreads &a, const bench::HostThreads &b) {
  Window w;
  for (const auto &[tid, end] : b) {
    const auto it = a.find(tid);
    const bench::HostThread start = it == a.end() ? bench::HostThread{} : it->second;
    const double ns = end.cpu_ns - start.cpu_ns;
    const long wakes = end.voluntary - start.voluntary;
    w.cpu_ns += ns;
    w.wakes += wakes;
    if (end.in_poll) {
      w.host_io_cpu_ns += ns;
      w.host_io_wakes += wakes;
    }
  }
  return w;
}

// Measures pid over the window and reports it on st.
void measure(benchmark::State &st, pid_t pid, ImageProcess *img) {
  const int ms = window_ms();
  const double secs = ms / 1000.0;
  for (auto _ : st) {
    const long up0 = img ? json_number(img->command("status"), "uptime_ms") : 0;
    const bench::HostThreads a = bench::host_threads(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const bench::HostThreads b = bench::host_threads(pid);
    const long up1 = img ? json_number(img->command("status"), "uptime_ms") : 0;
    const Window w = window_of(a, b);
    st.SetIterationTime(std::max(w.cpu_ns, kCpuFloorNs) / 1e9);
    st.counters["cpu_pct"] = w.cpu_ns / 1e9 / secs * 100;
    st.counters["wakes_per_s"] = (double)w.wakes / secs;
    st.counters["host_io_cpu_pct"] = w.host_io_cpu_ns / 1e9 / secs * 100;
    st.counters["host_io_wakes_per_s"] = (double)w.host_io_wakes / secs;
    st.counters["firmware_cpu_pct"] = (w.cpu_ns - w.host_io_cpu_ns) / 1e9 / secs * 100;
    st.counters["firmware_wakes_per_s"] = (double)(w.wakes - w.host_io_wakes) / secs;
    if (img) st.counters["virtual_s_per_s"] = (double)(up1 - up0) / 1000.0 / secs;
  }
}

// With data_call, context 1 comes up before the window.
void idle_image(benchmark::State &st, std::vector<std::string> args, bool data_call = false) {
  ImageProcess img(std::move(args));
  if (!img.wait_status("\"all_groups_done\":true", kBootTimeoutMs)) {
    st.SkipWithError("the image did not finish start-up");
    return;
  }
  if (data_call) {
    testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
    if (!pty.ok() || !testsupport::at_ready(pty) ||
        pty.command_final("AT#SGACT=1,1\r", 30000).find("\r\nOK\r\n") == std::string::npos) {
      st.SkipWithError("context 1 did not come up");
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  measure(st, img.pid(), &img);
  img.command("shutdown");
  img.wait_exit(10000);
}

void BM_IdleImageHostTime(benchmark::State &st) { idle_image(st, {}); }
void BM_IdleImageVirtualTime(benchmark::State &st) { idle_image(st, {"--virtual-time"}); }
void BM_IdleImageDataCall(benchmark::State &st) { idle_image(st, {}, true); }

void BM_BaselineSleep(benchmark::State &st) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("sleep", "sleep", "600", (char *)nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  measure(st, pid, nullptr);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

BENCHMARK(BM_IdleImageHostTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleImageVirtualTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleImageDataCall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineSleep)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  rep.print_ratio("idle CPU, host time / sleep", "BM_IdleImageHostTime/iterations:1/manual_time",
                  "BM_BaselineSleep/iterations:1/manual_time");
  rep.print_ratio("idle CPU, virtual time / sleep", "BM_IdleImageVirtualTime/iterations:1/manual_time",
                  "BM_BaselineSleep/iterations:1/manual_time");
  rep.print_ratio("idle CPU, data call up / sleep", "BM_IdleImageDataCall/iterations:1/manual_time",
                  "BM_BaselineSleep/iterations:1/manual_time");
  return 0;
}
