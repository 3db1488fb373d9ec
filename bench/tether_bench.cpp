// Tethering through the mobile access point, from the LAN host's side:
//  - a DHCP lease, busybox udhcpc's start to its "bound" (the process runs
//    from start to exit with -q), from the module's DHCP server on "ecm5"
//    (the TAP in a LAN namespace) beside dnsmasq's DHCP on a veth pair
//    between two Linux namespaces;
//  - TCP bulk from the LAN host to a socat sink on the WAN side (10.64.0.1,
//    the TUN end of "rmnet_data0") through the module's NAT, beside the
//    same transfer through a Linux router namespace that masquerades with
//    an nftables rule (loaded under `unshare -rn`; the set-up fails when it
//    does not load or does not list).
// The module's side is the access point alone: no other call is held, so
// its auto-connected call is the one on the TUN's link. Iteration time is
// the lease's time or the transfer's (TETHER_BENCH_BYTES, default 4 MB),
// so the ratio lines read "module / Linux"; repetitions give medians
// (--benchmark_repetitions, default 5). Nothing leaves the machine.
// The set-ups wait for conditions (a lease, a ping answered) with bounds
// of a minute or more on the host clock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "fsput_tool.h"
#include "lan_wan_paths.h"
#include "net_namespace.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::NetNamespace;

constexpr const char *kSink = "10.64.0.1";
constexpr int kSinkPort = 7001;

long bulk_bytes() {
  const char *env = std::getenv("TETHER_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : 4000000;
}

bool all_ok(const NetNamespace &ns, const std::vector<std::string> &cmds) {
  return benchpath::all_ok(ns, cmds, "tether_bench");
}

bool wait_for(const std::function<bool()> &pred, int seconds = 60) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds);;) {
    if (pred()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// udhcpc's script: on "bound" the address and the default route (replaced,
// so a repeated lease does not fail on an existing one), and a line the
// caller looks for.
constexpr const char *kUdhcpcScript =
    "#!/bin/sh\n[ \"$1\" = bound ] && ip addr replace $ip/24 dev $interface && "
    "ip route replace default via $router && echo \"bound $ip\"\nexit 0\n";

// A LAN host and a WAN sink with a lease server and a router between them.
class Path {
 public:
  virtual ~Path() = default;
  virtual bool ok() const = 0;
  virtual NetNamespace &lan() = 0;
  virtual NetNamespace &wan() = 0;
  virtual const char *lan_if() const = 0;
  const std::string &dir() const { return tmp_.path(); }
  std::string script() const { return tmp_.path() + "/udhcpc.sh"; }

 protected:
  // Writes udhcpc's script; false when the folder is missing.
  bool prepare() {
    if (tmp_.path().empty()) return false;
    testsupport::write_host(script(), kUdhcpcScript);
    return ::system(("chmod +x " + script()).c_str()) == 0;
  }

 private:
  testsupport::TempDir tmp_{"tether_bench_"};
};

// One lease in seconds (0 when none came).
double lease_s(Path &p) {
  std::string out;
  const auto t0 = Clock::now();
  const int rc = p.lan().run(std::string("busybox udhcpc -f -q -n -t 10 -T 1 -i ") + p.lan_if() + " -s " + p.script(),
                             &out, 40000);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 && out.find("bound ") != std::string::npos ? s : 0;
}

// The module's side (lan_wan_paths.h) with the access point alone on it.
class ModulePath final : public Path {
 public:
  ModulePath() {
    if (!prepare()) return;
    m_ = std::make_unique<benchpath::ModuleLanWan>(FSPUT_PATH, dir(), dir() + "/state", "tether_bench");
    if (!m_->ok()) return;
    if (!wait_for([&] { return m_->image().command("usb info").find("\"ethernet\":{\"bound\":true") != std::string::npos; }))
      return;
    if (!all_ok(m_->lan(), {"ip link set tap0 up"})) return;
    // The first lease gives the LAN host its address and route; the access
    // point's call then carries a ping to the sink.
    if (!wait_for([&] { return lease_s(*this) > 0; })) return;
    ok_ = wait_for([&] { return m_->lan().run(std::string("ping -n -c 1 -W 2 ") + kSink) == 0; }, 90);
    if (!ok_) std::fprintf(stderr, "tether_bench: the module's path does not reach the sink\n");
  }
  bool ok() const override { return ok_; }
  NetNamespace &lan() override { return m_->lan(); }
  NetNamespace &wan() override { return m_->wan(); }
  const char *lan_if() const override { return "tap0"; }

 private:
  std::unique_ptr<benchpath::ModuleLanWan> m_;
  bool ok_ = false;
};

// The Linux router (lan_wan_paths.h) with dnsmasq's DHCP on its LAN side
// and an nftables masquerade on its WAN side.
class LinuxPath final : public Path {
 public:
  LinuxPath() {
    if (!net_.ok() || !prepare()) return;
    NetNamespace &router = net_.router();
    // The masquerade: the sink has no route back to the LAN, so a transfer
    // only completes through it.
    std::string rules;
    if (!all_ok(router, {"nft 'add table ip nat; add chain ip nat post { type nat hook postrouting priority 100; }; "
                         "add rule ip nat post oifname \"vr1\" masquerade'"}) ||
        router.run("nft list ruleset", &rules) != 0 || rules.find("masquerade") == std::string::npos) {
      std::fprintf(stderr, "tether_bench: the nftables masquerade did not load\n%s", rules.c_str());
      return;
    }
    dnsmasq_ = router.spawn(
        "exec dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts --port=0 "
        "--interface=vr0 --bind-dynamic --dhcp-range=192.168.225.20,192.168.225.60,255.255.255.0,12h "
        "--dhcp-leasefile=" + dir() + "/dnsmasq.leases");
    if (!wait_for([&] { return lease_s(*this) > 0; })) return;
    ok_ = all_ok(net_.lan(), {std::string("ping -n -c 1 -W 5 ") + kSink});
  }
  ~LinuxPath() override {
    if (dnsmasq_ > 0) NetNamespace::stop(dnsmasq_);
  }
  bool ok() const override { return ok_; }
  NetNamespace &lan() override { return net_.lan(); }
  NetNamespace &wan() override { return net_.wan(); }
  const char *lan_if() const override { return "vl0"; }

 private:
  benchpath::LinuxLanWan net_{"vl0", "tether_bench"};
  pid_t dnsmasq_ = -1;
  bool ok_ = false;
};

// One transfer of `bytes` to the sink, in seconds (0 when it failed): from
// the sender's start until the sink, having counted every byte, sends the
// count back and closes, so the time covers the delivery of the last byte
// and a short transfer does not pass as a fast one.
double bulk_s(Path &p, long bytes) {
  const pid_t sink = p.wan().spawn("exec socat -t 5 TCP-LISTEN:" + std::to_string(kSinkPort) +
                                   ",reuseaddr SYSTEM:'wc -c'");
  const std::string send = "head -c " + std::to_string(bytes) + " /dev/zero | socat -t 60 - TCP:" + kSink + ":" +
                           std::to_string(kSinkPort) + ",connect-timeout=2";
  double s = 0;
  // The sink may take a moment to listen: the first connect may be refused.
  for (int tries = 0; tries < 50 && s == 0; tries++) {
    std::string out;
    const auto t0 = Clock::now();
    const int rc = p.lan().run(send, &out, 120000);
    if (rc == 0 && std::atol(out.c_str()) == bytes) s = std::chrono::duration<double>(Clock::now() - t0).count();
    else if (rc == 0) break;  // connected, and bytes were lost
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  NetNamespace::stop(sink);
  return s;
}

std::unique_ptr<Path> g_module, g_linux;
// A benchmark stopped on an error: the run exits with 1, so the smoke test
// fails instead of printing no numbers.
bool g_error = false;

void fail(benchmark::State &state, const char *why) {
  g_error = true;
  state.SkipWithError(why);
}

void bm_lease(benchmark::State &state, std::unique_ptr<Path> *path) {
  if (!*path || !(*path)->ok()) {
    fail(state, "the namespaces or the image did not come up");
    return;
  }
  for (auto _ : state) {
    const double s = lease_s(**path);
    if (s <= 0) {
      fail(state, "no lease");
      return;
    }
    state.SetIterationTime(s);
  }
}

void bm_bulk(benchmark::State &state, std::unique_ptr<Path> *path) {
  if (!*path || !(*path)->ok()) {
    fail(state, "the namespaces or the image did not come up");
    return;
  }
  const long bytes = bulk_bytes();
  for (auto _ : state) {
    const double s = bulk_s(**path, bytes);
    if (s <= 0) {
      fail(state, "the transfer did not complete");
      return;
    }
    state.SetIterationTime(s);
    state.counters["MB/s"] = bytes / s / 1e6;
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  g_module = std::make_unique<ModulePath>();
  g_linux = std::make_unique<LinuxPath>();
  benchmark::RegisterBenchmark("dhcp_lease/module", bm_lease, &g_module)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dhcp_lease/linux_dnsmasq", bm_lease, &g_linux)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tcp_bulk/module_nat", bm_bulk, &g_module)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tcp_bulk/linux_masquerade", bm_bulk, &g_linux)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("DHCP lease, udhcpc start to bound", "dhcp_lease/module/iterations:1/manual_time",
                  "dhcp_lease/linux_dnsmasq/iterations:1/manual_time");
  rep.print_ratio("TCP bulk LAN to WAN through the NAT", "tcp_bulk/module_nat/iterations:1/manual_time",
                  "tcp_bulk/linux_masquerade/iterations:1/manual_time");
  g_module.reset();
  g_linux.reset();
  benchmark::Shutdown();
  return g_error ? 1 : 0;
}
