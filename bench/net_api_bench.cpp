// Module-API TCP against the stack's own bulk and Linux's on the same
// path: an application module (examples/netapp) sends NET_API_BENCH_BYTES
// (default 8 MiB) through the request router's socket calls over
// "rmnet_data0" (a TUN, 10.64.0.1 on the far end) to a socat sink; beside
// it nettest's source job of the same image sends them from a socket of
// the stack's own, and socat sends them between two Linux namespaces
// joined by a veth pair, all in the same run. Nothing leaves the machine
// (net_namespace.h). Each figure is the median of five repetitions
// (--benchmark_repetitions).
//
// The time is the sink's, from its accept to the end of the stream (the
// sink prints the clock, counts the bytes, prints the clock again), so
// the boot and the module's connect retries do not count. The ratio
// lines read "module / stack" and "module / Linux" time per byte (2 means
// half the speed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_console.h"
#include "bench_ratio.h"
#include "bench_transfer.h"
#include "net_image.h"
#include "net_namespace.h"
#include "temp_dir.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

long bench_bytes() {
  const char *env = std::getenv("NET_API_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : 8L << 20;
}

std::string sink_command(const std::string &addr, int port) {
  return "socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=" + addr +
         ",reuseaddr SYSTEM:'date +%s.%N; wc -c; date +%s.%N'";
}

// Waits (bounded) until the sink's log has its three lines; the seconds
// between its two clocks when it counted n bytes, else 0.
double sink_seconds(const std::string &log, long n, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  for (;;) {
    text = testsupport::read_host(log);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines >= 3 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::istringstream in(text);
  double t0 = 0, t1 = 0;
  long bytes = 0;
  if (!(in >> t0 >> bytes >> t1) || bytes != n) return 0;
  return t1 - t0;
}

// One boot per transfer: the module sends once, at start-up.
double module_transfer(long n) {
  testsupport::TempDir tmp("net_api_bench_");
  const std::string cfg = std::string(testsupport::kHeldCallAppConfig) + "\r\n[exe]\r\nname=netapp.bin\r\nrun=1\r\ndelay=0\r\n";
  NetImage net({"--rmnet0", "tun:tun0"},
               {{"/mod/netapp.bin", testsupport::read_host(NETAPP_MODULE_SIGNED_IMAGE)},
                {"/mod/appcfg.ini", cfg},
                {"/mod/netapp.cfg", "tcp 10.64.0.1 7201 " + std::to_string(n) + "\n"}});
  if (!net.ok()) {
    std::fprintf(stderr, "net_api_bench: the image did not come up: %s\n", net.why().c_str());
    return 0;
  }
  const std::string log = tmp.path() + "/sink.log";
  const pid_t sink = net.ns().spawn(sink_command("10.64.0.1", 7201), log);
  const testsupport::AppConsole app(net.dir() + "/state", "MODULE netapp.bin: netapp: ");
  double s = 0;
  if (app.wait_line("sent ", 240000)) s = sink_seconds(log, n, 10000);
  else std::fprintf(stderr, "net_api_bench: the module did not send:\n%s\n", app.text().c_str());
  NetNamespace::stop(sink);
  return s;
}

// The stack's own bulk on the same path: nettest's source job of the same
// image (no module) sends the bytes from a socket of the stack's own to
// the same sink.
double stack_transfer(long n) {
  testsupport::TempDir tmp("net_api_bench_stack_");
  NetImage net({"--rmnet0", "tun:tun0"}, {});
  if (!net.ok() || !net.wait_address(0, "10.64.0.2")) {
    std::fprintf(stderr, "net_api_bench: the image did not come up: %s\n", net.why().c_str());
    return 0;
  }
  const std::string log = tmp.path() + "/sink.log";
  const pid_t sink = net.ns().spawn(sink_command("10.64.0.1", 7202), log);
  const long h = NetImage::field(net.nettest("sock open inet stream"), "result");
  const std::string hs = std::to_string(h);
  double s = 0;
  bool connected = false;
  for (int i = 0; h > 0 && i < 50 && !connected; i++) {
    connected = NetImage::field(net.nettest("sock connect " + hs + " 10.64.0.1 7202 5000", 10), "result") == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (connected && NetImage::field(net.nettest("source " + hs + " " + std::to_string(n) + " 7"), "result") == 0) {
    s = sink_seconds(log, n, 300000);
  } else {
    std::fprintf(stderr, "net_api_bench: the stack's source did not run\n");
  }
  net.nettest("sock close " + hs);
  NetNamespace::stop(sink);
  return s;
}

// socat between two Linux namespaces joined by a veth pair, 10.64.0.2 to
// 10.64.0.1.
class LinuxPath {
 public:
  bool ok() const { return veth_.ok(); }
  double transfer(long n) {
    NetNamespace &near = veth_.near(), &far = veth_.far();
    const std::string data = tmp_.path() + "/data", log = tmp_.path() + "/lsink.log";
    if (near.run("head -c " + std::to_string(n) + " /dev/zero > " + data) != 0) return 0;
    std::remove(log.c_str());
    const pid_t sink = near.spawn(sink_command("10.64.0.1", 7203), log);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t src = far.spawn("socat -u OPEN:" + data + " TCP:10.64.0.1:7203,retry=50,interval=0.1");
    const double s = sink_seconds(log, n, 300000);
    NetNamespace::stop(src);
    NetNamespace::stop(sink);
    return s;
  }

 private:
  testsupport::TempDir tmp_{"net_api_bench_linux_"};
  bench::VethPair veth_;
};

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  LinuxPath linux_path;
  const long n = bench_bytes();
  static bool failed = false;
  auto run = [&](benchmark::State &state, const std::function<double(long)> &once) {
    bench::timed_transfers(state, n, once);
    if (state.error_occurred()) failed = true;
  };
  benchmark::RegisterBenchmark("tcp/module_api", [&](benchmark::State &st) { run(st, module_transfer); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("tcp/stack_source", [&](benchmark::State &st) { run(st, stack_transfer); })
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("tcp/linux_socat", [&](benchmark::State &st) {
    if (!linux_path.ok()) {
      st.SkipWithError("the namespaces did not come up");
      failed = true;
      return;
    }
    run(st, [&](long k) { return linux_path.transfer(k); });
  })->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string tail = "/iterations:1/manual_time";
  rep.print_ratio("module-API TCP / the stack's own bulk, time per byte", "tcp/module_api" + tail,
                  "tcp/stack_source" + tail);
  rep.print_ratio("module-API TCP to Linux's socat, time per byte", "tcp/module_api" + tail, "tcp/linux_socat" + tail);
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
