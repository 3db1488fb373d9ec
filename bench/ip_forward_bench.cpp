// IPv4 forwarding through the module, LAN to WAN: UDP datagrams of 64 and
// 1400 bytes from a LAN host (192.168.225.2 on the TAP of "ecm5") through
// the module to a WAN sink (10.64.0.1, the TUN end of "rmnet_data0"), and
// ping round trips over the same path; beside the same generator, sink and
// pings through a Linux router namespace (veth pairs, forwarding on) with
// the same addresses, in the same run.
//
// Everything runs in namespaces of its own (net_namespace.h): nothing
// leaves the machine. The generator and the sink are this program run
// again inside a namespace (--gen / --sink): the generator sends as fast as
// it can for a window (IP_FORWARD_BENCH_WINDOW_MS, default 1000), the sink
// counts what arrives until it has been idle for 300 ms. Each benchmark's
// iteration time is the window over the datagrams that arrived (time per
// forwarded datagram; the counter pps is its inverse), or a ping's average
// round trip, so the ratio lines read "module / Linux router". Repetitions
// give medians (--benchmark_repetitions, default 3).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "fsput_tool.h"
#include "held_data_call.h"
#include "lan_wan_paths.h"
#include "net_namespace.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::NetNamespace;

constexpr const char *kSink = "10.64.0.1";
constexpr int kSinkPort = 9000;
constexpr int kSinkIdleMs = 300;

int window_ms() {
  const char *env = std::getenv("IP_FORWARD_BENCH_WINDOW_MS");
  const int ms = env ? std::atoi(env) : 0;
  return ms > 0 ? ms : 1000;
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---- the roles run inside a namespace -------------------------------------

int run_generator(int size, int ms) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSinkPort);
  inet_pton(AF_INET, kSink, &to.sin_addr);
  std::vector<char> payload(static_cast<size_t>(size), 'x');
  long sent = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end)
    for (int i = 0; i < 64; i++)
      if (sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0) sent++;
  std::printf("sent %ld\n", sent);
  return 0;
}

int run_sink(int max_ms) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kSinkPort);
  inet_pton(AF_INET, kSink, &at.sin_addr);
  const int big = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  long got = 0;
  char buf[2048];
  const auto end = Clock::now() + std::chrono::milliseconds(max_ms);
  while (Clock::now() < end) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, got ? kSinkIdleMs : 200) <= 0) {
      if (got) break;
      continue;
    }
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) got++;
  }
  std::printf("received %ld\n", got);
  return 0;
}

// ---- the two set-ups ------------------------------------------------------

// A path from a generator namespace to a sink namespace, LAN to WAN.
class Path {
 public:
  virtual ~Path() = default;
  virtual bool ok() const = 0;
  virtual NetNamespace &generator() = 0;
  virtual NetNamespace &sink() = 0;
};

bool all_ok(const NetNamespace &ns, const std::vector<std::string> &cmds) {
  return benchpath::all_ok(ns, cmds, "ip_forward_bench");
}

// The module's side (lan_wan_paths.h), with the sample module holding the
// data call that brings "rmnet_data0" up.
class ModulePath final : public Path {
 public:
  ModulePath() {
    if (tmp_.path().empty()) return;
    const std::string state = tmp_.path() + "/state";
    if (testsupport::put_held_data_call(FSPUT_PATH, tmp_.path(), state, DATACALL_MODULE_SIGNED_IMAGE).code != 0) return;
    m_ = std::make_unique<benchpath::ModuleLanWan>(FSPUT_PATH, tmp_.path(), state, "ip_forward_bench");
    ok_ = m_->ok() && all_ok(m_->wan(), {"ip route add 192.168.225.0/24 via 10.64.0.2 dev tun0"}) &&
          all_ok(m_->lan(), {"ip addr add 192.168.225.2/24 dev tap0", "ip link set tap0 up",
                             "ip route add 10.64.0.0/30 via 192.168.225.1"}) &&
          // The module is up once it answers on both sides.
          all_ok(m_->lan(), {"ping -c 1 -W 5 192.168.225.1", "ping -c 1 -W 5 10.64.0.1"});
  }
  bool ok() const override { return ok_; }
  NetNamespace &generator() override { return m_->lan(); }
  NetNamespace &sink() override { return m_->wan(); }

 private:
  testsupport::TempDir tmp_{"ip_forward_bench_"};
  std::unique_ptr<benchpath::ModuleLanWan> m_;
  bool ok_ = false;
};

// The Linux router (lan_wan_paths.h), forwarding without translation.
class LinuxPath final : public Path {
 public:
  LinuxPath() {
    ok_ = net_.ok() &&
          all_ok(net_.lan(), {"ip addr add 192.168.225.2/24 dev vg0", "ip route add 10.64.0.0/30 via 192.168.225.1"}) &&
          all_ok(net_.wan(), {"ip route add 192.168.225.0/24 via 10.64.0.2"}) &&
          all_ok(net_.lan(), {"ping -c 1 -W 5 10.64.0.1"});
  }
  bool ok() const override { return ok_; }
  NetNamespace &generator() override { return net_.lan(); }
  NetNamespace &sink() override { return net_.wan(); }

 private:
  benchpath::LinuxLanWan net_{"vg0", "ip_forward_bench"};
  bool ok_ = false;
};

std::unique_ptr<Path> g_module, g_linux;
testsupport::TempDir g_tmp("ip_forward_bench_");

std::string read_text(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  std::string s;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

long number_after(const std::string &text, const std::string &word) {
  const size_t p = text.find(word);
  return p == std::string::npos ? -1 : std::atol(text.c_str() + p + word.size());
}

// Datagrams per second one window forwards.
double forwarded_pps(Path &path, int size) {
  const int ms = window_ms();
  const std::string log = g_tmp.path() + "/sink.log";
  const pid_t sink = path.sink().spawn(self_path() + " --sink " + std::to_string(ms + 5000), log);
  for (int i = 0; i < 200 && read_text(log).find("ready") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string out;
  path.generator().run(self_path() + " --gen " + std::to_string(size) + " " + std::to_string(ms), &out, ms + 10000);
  for (int i = 0; i < 1000 && read_text(log).find("received") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  NetNamespace::stop(sink);
  const long got = number_after(read_text(log), "received ");
  return got > 0 ? got * 1000.0 / ms : 0;
}

// Average ping round trip in seconds.
double ping_rtt_s(Path &path) {
  std::string out;
  path.generator().run(std::string("ping -n -q -c 20 -i 0.01 -W 2 ") + kSink, &out, 30000);
  const size_t p = out.find("rtt min/avg/max/mdev = ");
  if (p == std::string::npos) return 0;
  double mn = 0, avg = 0;
  std::sscanf(out.c_str() + p, "rtt min/avg/max/mdev = %lf/%lf", &mn, &avg);
  return avg / 1000.0;
}

void bm_udp(benchmark::State &state, std::unique_ptr<Path> *path, int size) {
  if (!*path || !(*path)->ok()) {
    state.SkipWithError("the namespaces or the image did not come up");
    return;
  }
  for (auto _ : state) {
    const double pps = forwarded_pps(**path, size);
    if (pps <= 0) {
      state.SkipWithError("nothing arrived at the sink");
      return;
    }
    state.SetIterationTime(1.0 / pps);
    state.counters["pps"] = pps;
  }
}

void bm_ping(benchmark::State &state, std::unique_ptr<Path> *path) {
  if (!*path || !(*path)->ok()) {
    state.SkipWithError("the namespaces or the image did not come up");
    return;
  }
  for (auto _ : state) {
    const double rtt = ping_rtt_s(**path);
    if (rtt <= 0) {
      state.SkipWithError("no ping answered");
      return;
    }
    state.SetIterationTime(rtt);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--gen") == 0) return run_generator(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "--sink") == 0) return run_sink(std::atoi(argv[2]));
  bench::initialize_with_repetitions(argc, argv, 3);
  g_module = std::make_unique<ModulePath>();
  g_linux = std::make_unique<LinuxPath>();
  for (int size : {64, 1400}) {
    const std::string s = std::to_string(size);
    benchmark::RegisterBenchmark(("udp_" + s + "/module").c_str(), bm_udp, &g_module, size)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("udp_" + s + "/linux_router").c_str(), bm_udp, &g_linux, size)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("ping/module", bm_ping, &g_module)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ping/linux_router", bm_ping, &g_linux)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("udp 64-byte time per forwarded datagram", "udp_64/module/iterations:1/manual_time",
                  "udp_64/linux_router/iterations:1/manual_time");
  rep.print_ratio("udp 1400-byte time per forwarded datagram", "udp_1400/module/iterations:1/manual_time",
                  "udp_1400/linux_router/iterations:1/manual_time");
  rep.print_ratio("ping round trip", "ping/module/iterations:1/manual_time", "ping/linux_router/iterations:1/manual_time");
  g_module.reset();
  g_linux.reset();
  benchmark::Shutdown();
  return 0;
}
