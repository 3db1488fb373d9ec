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
//
// Sleep: inside one booted image (in this process, on the host clock, the
// sleep item set), the core's power model over the same window with deep
// sleep, then with a latency vote of 1 on "/core/cpu/latency" holding the
// idle plugin at "SWFI only", alternating, as medians of the repetitions:
// the modelled average current (reported as the iteration time, in
// microseconds per microampere, so the ratio line reads "SWFI only / deep
// sleep") and the core's wake-ups per second (wait and collapse entries),
// whose ratio is printed beside it, and the power processor's rude and
// timer wake-ups over the deep-sleep windows.
//
// Wake-up lateness: in the same image, a 2 s non-deferrable timer_sleep (the
// window, when IDLE_BENCH_WINDOW_MS makes it shorter)
// with deep sleep (the crystal off, so the power processor wakes the core
// at the time of the wake-up record) and with the latency vote holding
// "SWFI only" (the timer frames end the wait, no wake-up record), as the
// median of the repetitions of how far past its time the sleep ended, in
// microseconds (reported as the iteration time, so the ratio line reads
// "wake-up record / SWFI only"). The deep runs count those that were woken
// by the wake-up record (a crystal-off hand-over and the timer as the last
// wake-up reason). The sleeper runs at the scenario's priority (240): the
// figure includes the higher-priority work the same wake-up releases (the
// deferrable timers that came due meanwhile, CPU scaling among them).
//
// IDLE_BENCH_SLEEP=0 leaves out the sleep and wake-up lateness runs (the
// benchmark guard takes only the idle images' figures).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "boot_and_type.h"
#include "efs.h"
#include "host_threads.h"
#include "hw/power_model.h"
#include "image_process.h"
#include "in_process_image.h"
#include "npa.h"
#include "rpm/rpm_standin.h"
#include "sleep.h"
#include "sleep_internal.h"
#include "timer.h"
#include "timetick.h"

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

// ---- sleep inside one image --------------------------------------------------

constexpr int kSleepRepetitions = 5;
std::vector<double> g_wakes[2];  // per second, [deep sleep, SWFI only]
uint32_t g_rude_wakes = 0, g_timer_wakes = 0;  // the power processor's, over the deep-sleep windows
npa_client_handle g_latency = nullptr;

// One window of the power model: its average current as the iteration
// time (1 µA reads as 1 µs) and its wake-ups per second as a counter.
void sleep_window(benchmark::State &st, bool swfi) {
  const int ms = window_ms();
  for (auto _ : st) {
    if (swfi) npa_issue_required_request(g_latency, 1);
    if (swfi != (sleep_os_plugin_index() == 1)) st.SkipWithError("the plugin is not the one asked for");
    hw_power_stats_reset();
    hw_power_stats a{}, b{};
    rpm_standin_sleep_stats r0{}, r1{};
    rpm_standin_sleep(&r0);
    hw_power_get_stats(&a);
    timer_sleep(ms, TIME_UNIT_MSEC, 1);
    hw_power_get_stats(&b);
    rpm_standin_sleep(&r1);
    if (!swfi) {
      g_rude_wakes += r1.rude_wakes - r0.rude_wakes;
      g_timer_wakes += r1.timer_wakes - r0.timer_wakes;
    }
    if (swfi) npa_complete_request(g_latency);
    const double wakes = (double)(b.entries[HW_CORE_WAIT] + b.entries[HW_CORE_COLLAPSE] -
                                  a.entries[HW_CORE_WAIT] - a.entries[HW_CORE_COLLAPSE]) /
                         (ms / 1000.0);
    g_wakes[swfi].push_back(wakes);
    st.SetIterationTime(std::max<double>(b.average_ua, 1) / 1e6);
    st.counters["average_ua"] = b.average_ua;
    st.counters["wakes_per_s"] = wakes;
    st.counters["collapse_entries"] = b.entries[HW_CORE_COLLAPSE] - a.entries[HW_CORE_COLLAPSE];
  }
}

void BM_SleepDeep(benchmark::State &st) { sleep_window(st, false); }
void BM_SleepSwfiOnly(benchmark::State &st) { sleep_window(st, true); }

constexpr int kLateTimerMs = 2000;  // a shorter window (the smoke test) shortens it too
std::vector<double> g_late_us[2];  // [wake-up record, SWFI only]
int g_by_record = 0, g_deep_runs = 0;

// One 2 s non-deferrable sleep: how far past its time it ended.
void late_timer(benchmark::State &st, bool swfi) {
  const uint64_t ms = (uint64_t)std::min(kLateTimerMs, window_ms());
  for (auto _ : st) {
    if (swfi) npa_issue_required_request(g_latency, 1);
    if (swfi != (sleep_os_plugin_index() == 1)) st.SkipWithError("the plugin is not the one asked for");
    rpm_standin_sleep_stats r0{}, r1{};
    rpm_standin_sleep(&r0);
    const uint64_t t0 = timetick_get();
    timer_sleep(ms, TIME_UNIT_MSEC, 1);
    const uint64_t took = timetick_get() - t0;
    rpm_standin_sleep(&r1);
    if (swfi) npa_complete_request(g_latency);
    const uint64_t due = ms * (HW_COUNTER_HZ / 1000);
    const double late_us = took > due ? (double)(took - due) * 1e6 / HW_COUNTER_HZ : 0;
    const bool by_record = r1.xo_off > r0.xo_off && r1.last_reason == 1;
    if (swfi && r1.handovers != r0.handovers) st.SkipWithError("SWFI only handed the core over");
    if (!swfi) {
      g_deep_runs++;
      g_by_record += by_record;
    }
    g_late_us[swfi].push_back(late_us);
    st.SetIterationTime(std::max(late_us, 1.0) / 1e6);
    st.counters["late_us"] = late_us;
    st.counters["by_wakeup_record"] = by_record;
  }
}

void BM_LateTimerWakeupRecord(benchmark::State &st) { late_timer(st, false); }
void BM_LateTimerSwfiOnly(benchmark::State &st) { late_timer(st, true); }

// Boots the image, sets the sleep item as start-up's end finds it, and runs
// the two alternately, each window once per repetition.
int run_sleep_benchmarks(bench::RatioReporter &rep) {
  testsupport::InProcessImageOptions opt;
  opt.virtual_time = false;
  opt.scenario_priority = 240;
  return testsupport::run_in_process_image(
      [&] {
        if (efs_put("/nv/item_files/sleep/enable", "1", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644) != 0) return;
        sleep_startup_done();
        g_latency = npa_create_sync_client("/core/cpu/latency", "idle_bench", NPA_CLIENT_REQUIRED);
        if (!g_latency) return;
        // The last start-up work settles before the first window.
        timer_sleep(kSettleMs, TIME_UNIT_MSEC, 1);
        for (int i = 0; i < kSleepRepetitions; i++) {
          benchmark::RunSpecifiedBenchmarks(&rep, "^BM_SleepDeep");
          benchmark::RunSpecifiedBenchmarks(&rep, "^BM_SleepSwfiOnly");
        }
        for (int i = 0; i < kSleepRepetitions; i++) {
          benchmark::RunSpecifiedBenchmarks(&rep, "^BM_LateTimerWakeupRecord");
          benchmark::RunSpecifiedBenchmarks(&rep, "^BM_LateTimerSwfiOnly");
        }
      },
      opt);
}

}  // namespace

BENCHMARK(BM_SleepDeep)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SleepSwfiOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LateTimerWakeupRecord)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LateTimerSwfiOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleImageHostTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleImageVirtualTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleImageDataCall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineSleep)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep, "^BM_(IdleImage|Baseline)");
  const char *sleep_env = std::getenv("IDLE_BENCH_SLEEP");
  const int image = sleep_env && std::string(sleep_env) == "0" ? 0 : run_sleep_benchmarks(rep);
  benchmark::Shutdown();
  rep.print_ratio("idle CPU, host time / sleep", "BM_IdleImageHostTime/iterations:1/manual_time",
                  "BM_BaselineSleep/iterations:1/manual_time");
  rep.print_ratio("idle CPU, virtual time / sleep", "BM_IdleImageVirtualTime/iterations:1/manual_time",
                  "BM_BaselineSleep/iterations:1/manual_time");
  rep.print_ratio("idle CPU, data call up / sleep", "BM_IdleImageDataCall/iterations:1/manual_time",
                  "BM_BaselineSleep/iterations:1/manual_time");
  rep.print_ratio("modelled average current, SWFI only / deep sleep", "BM_SleepSwfiOnly/iterations:1/manual_time",
                  "BM_SleepDeep/iterations:1/manual_time");
  const double deep = bench::RatioReporter::median(g_wakes[0]), swfi = bench::RatioReporter::median(g_wakes[1]);
  if (deep > 0)
    std::printf("ratio wake-ups per second, SWFI only / deep sleep: %.2f (%.1f, baseline %.1f)\n", swfi / deep, swfi,
                deep);
  std::printf("deep-sleep windows: %u rude and %u timer wake-ups from the power processor\n", g_rude_wakes,
              g_timer_wakes);
  const double late_rec = bench::RatioReporter::median(g_late_us[0]);
  const double late_swfi = bench::RatioReporter::median(g_late_us[1]);
  std::printf("median lateness of a 2 s non-deferrable timer, us: wake-up record %.1f (%d of %d woken by it), "
              "SWFI only %.1f\n",
              late_rec, g_by_record, g_deep_runs, late_swfi);
  if (late_swfi > 0)
    std::printf("ratio timer lateness, wake-up record / SWFI only: %.2f (%.1f us, baseline %.1f us)\n",
                late_rec / late_swfi, late_rec, late_swfi);
  // A benchmark that gave no figure fails the run.
  return image ? image : rep.report_unmeasured() ? 1 : 0;
}
