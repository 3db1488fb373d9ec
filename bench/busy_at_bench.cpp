// The AT ports while a module computes without pause: appsimage booted as
// its own process with examples/spin installed (it asks for a priority
// more urgent than the AT path and never sleeps), then "AT" -> "OK" timed
// one line at a time on UART1's and on the USB modem port's
// pseudo-terminals, beside the same lines on an image with no module.
// Each benchmark reports the median and the slowest single answer (ms) as
// counters. BUSY_AT_BENCH_LINES sets the lines a port is asked (default
// 200). An image that does not start, a module that does not spin or a
// port that does not answer fails the run (exit 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_console.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"
#include "usb_modem_port.h"

namespace {

constexpr int kBootMs = 60000;
constexpr int kAnswerMs = 10000;

bool g_failed;

int lines() {
  const char *v = std::getenv("BUSY_AT_BENCH_LINES");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<int>(n) : 200;
}

// One image, spinning or not, with both ports open and echo off.
struct Ports {
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<testsupport::ImageProcess> img;
  std::unique_ptr<testsupport::HostPty> uart, usb;
  std::string error;
};

Ports start(bool spin) {
  Ports p;
  p.dir = std::make_unique<testsupport::TempDir>("busy_at_bench_");
  const std::string state = p.dir->path() + "/state";
  if (spin) {
    const auto put = testsupport::install_app(FSPUT_PATH, p.dir->path(), state, SPIN_MODULE_SIGNED_IMAGE, "spin.bin");
    if (put.code != 0) {
      p.error = "fsput: " + put.err;
      return p;
    }
  }
  p.img = std::make_unique<testsupport::ImageProcess>(std::vector<std::string>{"--state", state});
  if (!p.img->wait_status("\"all_groups_done\":true", kBootMs)) {
    p.error = "the image did not start\n" + p.img->console_log();
    return p;
  }
  if (spin && !testsupport::AppConsole(state, "MODULE spin.bin: ").wait_line("spin: started", kBootMs)) {
    p.error = "the module did not start\n" + p.img->console_log();
    return p;
  }
  p.uart = std::make_unique<testsupport::HostPty>(testsupport::json_string(p.img->command("uart 1 info"), "host"));
  const std::string usb = testsupport::usb_modem_pty(*p.img, kBootMs);
  if (usb.empty()) {
    p.error = "no USB modem port: " + p.img->command("usb info");
    return p;
  }
  p.usb = std::make_unique<testsupport::HostPty>(usb);
  for (testsupport::HostPty *pty : {p.uart.get(), p.usb.get()})
    if (!pty->ok() || pty->command("ATE0\r", "OK\r\n", kAnswerMs).find("OK") == std::string::npos) {
      p.error = "a port does not answer";
      return p;
    }
  return p;
}

Ports g_quiet, g_busy;

void BM_AtOk(benchmark::State &st, Ports *ports, bool usb) {
  if (!ports->error.empty()) {
    g_failed = true;
    st.SkipWithError(ports->error.c_str());
    return;
  }
  testsupport::HostPty &pty = usb ? *ports->usb : *ports->uart;
  std::vector<double> ms;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = pty.command("AT\r", "OK\r\n", kAnswerMs);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r != "\r\nOK\r\n") {
      g_failed = true;
      st.SkipWithError(("AT answered " + r).c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  st.counters["median_ms"] = ms[ms.size() / 2];
  st.counters["slowest_ms"] = ms.back();
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_quiet = start(false);
  g_busy = start(true);
  const int n = lines();
  benchmark::RegisterBenchmark("AtOk/uart1/quiet", BM_AtOk, &g_quiet, false)->Iterations(n)->UseRealTime();
  benchmark::RegisterBenchmark("AtOk/uart1/spinning", BM_AtOk, &g_busy, false)->Iterations(n)->UseRealTime();
  benchmark::RegisterBenchmark("AtOk/usb_modem/quiet", BM_AtOk, &g_quiet, true)->Iterations(n)->UseRealTime();
  benchmark::RegisterBenchmark("AtOk/usb_modem/spinning", BM_AtOk, &g_busy, true)->Iterations(n)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int rc = g_failed ? 1 : 0;
  for (Ports *p : {&g_quiet, &g_busy}) {
    if (!p->img) continue;
    p->uart.reset();
    p->usb.reset();
    p->img->command("shutdown");
    if (p->img->wait_exit(20000) != 0) rc = 1;
    p->img.reset();
  }
  return rc;
}
