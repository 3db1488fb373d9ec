// NTP queries per second against chronyd on the TUN of rmnet_data0: the
// module's #NTP typed on UART1 (the whole path a host uses: the AT line,
// the NTP client's task, its UDP socket on the #SGACT context, the data
// link), beside the same queries from a Linux SNTP client (python, one
// 48-byte request and its answer each) against the same chronyd in the
// same namespace, in the same run. Each iteration's time is one query
// (the counter qps is its inverse); the ratio line reads "module /
// Linux". Repetitions give medians (--benchmark_repetitions, default 3);
// NTP_BENCH_QUERIES sets the queries per repetition (default 100).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_series.h"
#include "host_pty.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

constexpr int kPort = 11123;

int queries_per_run() {
  const char *env = std::getenv("NTP_BENCH_QUERIES");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 100;
}

constexpr const char *kLinuxClient = R"PY(
import socket, struct, sys, time
count = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
ok = 0
t0 = time.perf_counter()
for i in range(count):
    req = bytearray(48)
    req[0] = (3 << 6) | (4 << 3) | 3
    req[2] = 8
    tx = struct.pack(">II", int(time.time()) + 2208988800, i + 1)
    req[40:48] = tx
    s.sendto(bytes(req), ("10.64.0.1", int(sys.argv[2])))
    while True:
        r, peer = s.recvfrom(512)
        if len(r) >= 48 and r[24:32] == tx and (r[0] & 7) == 4 and r[1] != 0:
            ok += 1
            break
print(ok, int((time.perf_counter() - t0) * 1e6))
)PY";

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

struct Setup {
  std::unique_ptr<NetImage> net;
  std::unique_ptr<testsupport::HostPty> pty;
  std::string client;
  pid_t chronyd = -1;
  bool ok = false;

  std::string at(const std::string &line, int timeout_ms = 15000) { return pty->command_final(line, timeout_ms); }

  Setup() {
    net = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"});
    if (!net->ok() || !net->wait_address(0, "10.64.0.2")) return;
    const std::string keys = net->dir() + "/chrony.keys", cfg = net->dir() + "/chrony.conf";
    testsupport::write_host(keys, "5 MD5 benchkey\n");
    ::chmod(keys.c_str(), 0600);
    testsupport::write_host(cfg, "port " + std::to_string(kPort) +
                                     "\nbindaddress 10.64.0.1\nallow all\nlocal stratum 8\nkeyfile " + keys +
                                     "\npidfile " + net->dir() + "/chronyd.pid\ncmdport 0\nbindcmdaddress /\n");
    chronyd = net->ns().spawn("chronyd -d -x -u root -f " + cfg);
    client = net->dir() + "/sntp.py";
    testsupport::write_host(client, kLinuxClient);
    pty = std::make_unique<testsupport::HostPty>(testsupport::json_string(net->img().command("uart 1 info"), "host"));
    if (!pty->ok()) return;
    for (int i = 0; i < 40 && !has(at("AT\r", 500), "OK"); i++) {
    }
    if (!has(at("AT#SGACT=1,1\r", 30000), "OK")) return;
    // Until chronyd answers the module.
    for (int i = 0; i < 50 && !ok; i++) {
      ok = has(at("AT#NTP=10.64.0.1," + std::to_string(kPort) + ",0,1\r"), "\r\nOK\r\n");
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Setup() {
    if (chronyd > 0) testsupport::NetNamespace::stop(chronyd);
  }
};
std::unique_ptr<Setup> g_setup;

void bm_module(benchmark::State &state) {
  if (!g_setup || !g_setup->ok) {
    state.SkipWithError("the namespace, the image or chronyd did not come up");
    return;
  }
  const int n = queries_per_run();
  const std::string line = "AT#NTP=10.64.0.1," + std::to_string(kPort) + "\r";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
      if (!has(g_setup->at(line), "\r\nOK\r\n")) {
        state.SkipWithError("a query of the module failed");
        return;
      }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(us / 1e6 / n);
    state.counters["qps"] = n * 1e6 / us;
  }
}

void bm_linux(benchmark::State &state) {
  if (!g_setup || !g_setup->ok) {
    state.SkipWithError("the namespace, the image or chronyd did not come up");
    return;
  }
  const int n = queries_per_run();
  for (auto _ : state) {
    std::string out;
    g_setup->net->ns().run("/usr/bin/python3 " + g_setup->client + " " + std::to_string(n) + " " + std::to_string(kPort),
                           &out, 60000);
    if (!bench::series_result(state, out, n, "the Linux client")) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 3);
  g_setup = std::make_unique<Setup>();
  benchmark::RegisterBenchmark("ntp/module", bm_module)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ntp/linux", bm_linux)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("time per NTP query", "ntp/module/iterations:1/manual_time", "ntp/linux/iterations:1/manual_time");
  g_setup.reset();
  benchmark::Shutdown();
  return 0;
}
