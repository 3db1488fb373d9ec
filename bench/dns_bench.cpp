// Name resolution through the module's DNS client against dnsmasq on the
// TUN of rmnet_data0: distinct names (so no cache answers) resolved one at
// a time, beside the same number of distinct names resolved one at a time
// by python's dnspython inside the same namespace against the same
// dnsmasq, in the same run. The module's series runs inside the image
// (nettest's dns series), so the figure is the resolver's and not the
// diagnostic tool's; each iteration's time is one query (the counter qps
// is its inverse), and the ratio line reads "module / dnspython".
// Repetitions give medians (--benchmark_repetitions, default 3);
// DNS_BENCH_NAMES sets the names per repetition (default 200).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_series.h"
#include "held_data_call.h"
#include "net_image.h"

namespace {

using testsupport::NetImage;

int names_per_run() {
  const char *env = std::getenv("DNS_BENCH_NAMES");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 200;
}

constexpr const char *kPython = R"PY(
import sys, time
import dns.message, dns.query
count, first = int(sys.argv[1]), int(sys.argv[2])
t0 = time.perf_counter()
ok = 0
for i in range(first, first + count):
    q = dns.message.make_query("n%d.bench.test" % i, "A", use_edns=False)
    r = dns.query.udp(q, "10.64.0.1", timeout=2)
    ok += 1 if r.answer else 0
print(ok, int((time.perf_counter() - t0) * 1e6))
)PY";

struct Setup {
  std::unique_ptr<NetImage> net;
  std::string script;
  pid_t dnsmasq = -1;
  bool ok = false;
  int next = 0;  // the first index of the next series: every name is new
  Setup() {
    net = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"},
                                     std::vector<std::pair<std::string, std::string>>{
                                         testsupport::held_call_config("internet", 10)});
    if (!net->ok() || !net->wait_address(0, "10.64.0.2")) return;
    dnsmasq = net->ns().spawn("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv "
                              "--no-hosts --listen-address=10.64.0.1 --bind-dynamic --address=/bench.test/10.1.1.1");
    script = net->dir() + "/resolve.py";
    testsupport::write_host(script, kPython);
    ok = NetImage::field(net->nettest("dns start"), "result") == 0 &&
         NetImage::field(net->nettest("dns server 10.64.0.1"), "result") == 0;
    // Until dnsmasq answers.
    for (int i = 0; ok && i < 50; i++)
      if (NetImage::field(net->nettest("dns resolve warm.bench.test A rmnet_data0", 20), "result") == 0) return;
    ok = false;
  }
  ~Setup() {
    if (dnsmasq > 0) testsupport::NetNamespace::stop(dnsmasq);
  }
};
std::unique_ptr<Setup> g_setup;

void bm_module(benchmark::State &state) {
  if (!g_setup || !g_setup->ok) {
    state.SkipWithError("the namespace, the image or dnsmasq did not come up");
    return;
  }
  const int n = names_per_run();
  for (auto _ : state) {
    const std::string r = g_setup->net->nettest(
        "dns series bench.test A " + std::to_string(n) + " " + std::to_string(g_setup->next) + " rmnet_data0", 30);
    g_setup->next += n;
    const long answered = NetImage::field(r, "answered"), us = NetImage::field(r, "elapsed_us");
    if (answered != n || us <= 0) {
      state.SkipWithError(("the module's series failed: " + r).c_str());
      return;
    }
    state.SetIterationTime(us / 1e6 / n);
    state.counters["qps"] = n * 1e6 / us;
  }
}

void bm_dnspython(benchmark::State &state) {
  if (!g_setup || !g_setup->ok) {
    state.SkipWithError("the namespace, the image or dnsmasq did not come up");
    return;
  }
  const int n = names_per_run();
  for (auto _ : state) {
    std::string out;
    // Debian's interpreter, where python3-dnspython installs.
    g_setup->net->ns().run("/usr/bin/python3 " + g_setup->script + " " + std::to_string(n) + " " +
                               std::to_string(g_setup->next),
                           &out, 60000);
    g_setup->next += n;
    if (!bench::series_result(state, out, n, "dnspython")) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 3);
  g_setup = std::make_unique<Setup>();
  benchmark::RegisterBenchmark("resolve/module", bm_module)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("resolve/dnspython", bm_dnspython)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("time per distinct name resolved", "resolve/module/iterations:1/manual_time",
                  "resolve/dnspython/iterations:1/manual_time");
  g_setup.reset();
  benchmark::Shutdown();
  return 0;
}
