// An assistance file of PRAVO_BENCH_BYTES (default 1 MiB) fetched and
// injected through the location engine, beside curl fetching the same
// file from the same nginx over Linux's own stack, in the same run. The
// image runs in a network namespace with rmnet_data0's far end a TUN
// (Linux 10.64.0.1); dnsmasq names "pravo.test". GNSS is switched on over
// AT, which makes the engine's assistance client; each module sample is
// `modem gnss request pravo` until the modem stand-in has counted one more
// complete injection (the engine's own data call, the name, the HTTP GET,
// the 1,024-byte parts to the modem). A ratio line reads "module / curl",
// medians of the repetitions (--benchmark_repetitions, default 5).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "file_bytes.h"
#include "host_pty.h"
#include "net_image.h"
#include "nginx_peer.h"

namespace {

using testsupport::NetImage;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 5;
constexpr int kStepMs = 120000;

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

long bench_bytes() {
  const char *e = std::getenv("PRAVO_BENCH_BYTES");
  return e && std::atol(e) > 0 ? std::atol(e) : 1L << 20;
}

long injections(const std::string &show) {
  const size_t p = show.find("\"injections\":");
  return p == std::string::npos ? -1 : std::atol(show.c_str() + p + 13);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Setup {
  std::unique_ptr<NetImage> net;
  std::unique_ptr<testsupport::HostPty> pty;
  std::vector<pid_t> peers;
  std::string www;
  long bytes = bench_bytes();
  bool ok = false;

  std::string at(const std::string &line) { return pty->command_final(line, 15000); }

  Setup() {
    net = std::make_unique<NetImage>(
        std::vector<std::string>{"--rmnet0", "tun:tun0"},
        std::vector<std::pair<std::string, std::string>>{
            {"/location/location.conf",
             "PRAVO_URL_DURATION_UPDATE_ENABLED = 0\nPRAVO_TEST_ENABLED = 1\nPRAVO_THROTTLE_ENABLED = 0\n"},
            {"/location/dss.conf", "APN = internet\n"}});
    if (!net->ok() || !net->wait_address(0, "10.64.0.2")) return;
    www = net->dir() + "/www";
    if (net->ns().run("mkdir -p " + www) != 0) return;
    std::mt19937 g(7);
    std::vector<uint8_t> file((size_t)bytes);
    for (auto &c : file) c = (uint8_t)g();
    testsupport::write_file_bytes(www + "/pravo3.bin", file);
    peers.push_back(net->ns().spawn(
        "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
        "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=pravo.test,10.64.0.1",
        www + "/dnsmasq.log"));
    peers.push_back(net->ns().spawn(testsupport::nginx_command(www, 80), www + "/nginx.out"));
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = net->ns().run("curl -s -o /dev/null http://10.64.0.1/pravo3.bin") == 0 &&
           net->ns().run("dig +time=1 +tries=1 @10.64.0.1 pravo.test +short | grep -q 10.64.0.1") == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pty = std::make_unique<testsupport::HostPty>(testsupport::json_string(net->img().command("uart 1 info"), "host"));
    if (!up || !pty->ok()) return;
    for (int i = 0; i < 40 && !has(at("AT\r"), "OK"); i++) {
    }
    ok = has(at("AT$GPSP=1\r"), "OK") &&
         has(net->img().command("modem gnss pravo-servers http://pravo.test/pravo3.bin"), "\"servers\":1");
  }
  ~Setup() {
    for (pid_t p : peers) testsupport::NetNamespace::stop(p);
  }

  // One download through the engine: seconds, or -1.
  double module_sample() {
    const long before = injections(net->img().command("modem gnss show"));
    const auto t0 = Clock::now();
    if (!has(net->img().command("modem gnss request pravo"), "\"asked\":1")) return -1;
    while (seconds_since(t0) * 1000 < kStepMs) {
      const std::string s = net->img().command("modem gnss show");
      if (injections(s) > before)
        return has(s, "\"injected\":" + std::to_string(bytes) + ",") ? seconds_since(t0) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
  double curl_sample() {
    const auto t0 = Clock::now();
    const int rc = net->ns().run("curl -s -o " + www + "/curl.out http://10.64.0.1/pravo3.bin");
    const double s = seconds_since(t0);
    return rc == 0 && (long)testsupport::read_file_bytes(www + "/curl.out").size() == bytes ? s : -1;
  }
};

std::vector<double> g_module_s, g_curl_s;

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  const long bytes = bench_bytes();
  {
    Setup setup;
    if (!setup.ok) {
      std::fprintf(stderr, "pravo_bench: the namespace, the image or the peers did not come up\n");
      return 1;
    }
    for (int i = 0; i < kSamples; i++) {
      const double module = setup.module_sample();
      const double curl = setup.curl_sample();
      std::fprintf(stderr, "pravo_bench: sample %d: engine %.3f s, curl %.3f s\n", i, module, curl);
      if (module > 0) g_module_s.push_back(module);
      if (curl > 0) g_curl_s.push_back(curl);
    }
  }
  bench::register_samples("pravo/engine", &g_module_s, bytes);
  bench::register_samples("pravo/curl", &g_curl_s, bytes);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("assistance file fetched and injected by the engine / curl -o",
                       "pravo/engine/iterations:1/manual_time", "pravo/curl/iterations:1/manual_time");
  benchmark::Shutdown();
  return !g_module_s.empty() && !g_curl_s.empty() ? 0 : 1;
}
