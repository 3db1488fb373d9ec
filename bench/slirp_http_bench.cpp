// Sequential HTTP exchanges through #HTTPQRY and #HTTPRCV (a 2000-byte
// page from nginx) over data link 0 on the default user-mode NAT
// (`--rmnet0 slirp`, nginx on the host's loopback at 10.0.2.2), against
// the same exchanges over a TUN (nginx at 10.64.0.1), each image in its
// own namespace. A repetition is one series of SLIRP_HTTP_BENCH_EXCHANGES
// exchanges (default 1000); its time is per exchange, and the ratio line
// reads "slirp / TUN". The counters say what a long run leaves behind:
// failed exchanges, the process's descriptors idle, right after the series
// and 5 s later, and its resident memory (KiB) at the same three points.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "http_exchanges.h"

namespace {

using testsupport::HttpOverLink;

int exchanges_per_run() {
  const char *env = std::getenv("SLIRP_HTTP_BENCH_EXCHANGES");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 1000;
}

struct Link {
  std::vector<std::string> args;
  const char *server;
  std::unique_ptr<HttpOverLink> h;
  std::string why = "not started";
};

void bm_series(benchmark::State &state, Link *link) {
  if (!link->h) {
    link->h = std::make_unique<HttpOverLink>(link->args);
    link->why = link->h->start(link->server);
    if (link->why.empty()) link->why = link->h->first_exchange();
  }
  if (!link->why.empty()) {
    state.SkipWithError(("the image, nginx or the first exchange failed: " + link->why).c_str());
    return;
  }
  const int n = exchanges_per_run();
  const pid_t pid = link->h->net.img().pid();
  for (auto _ : state) {
    // Whatever the last series left has had its time to go.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int fds_idle = testsupport::process_fds(pid);
    const long rss_idle = testsupport::process_rss_kib(pid);
    const auto t0 = std::chrono::steady_clock::now();
    const testsupport::HttpRun run = link->h->exchanges(n);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n);
    const int fds_after = testsupport::process_fds(pid);
    const long rss_after = testsupport::process_rss_kib(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["failed"] = run.failures;
    state.counters["fds_idle"] = fds_idle;
    state.counters["fds_after"] = fds_after;
    state.counters["fds_5s"] = testsupport::process_fds(pid);
    state.counters["rss_idle"] = (double)rss_idle;
    state.counters["rss_after"] = (double)rss_after;
    state.counters["rss_5s"] = (double)testsupport::process_rss_kib(pid);
    if (run.failures) std::fprintf(stderr, "%s: %s\n", link->server, run.first_failure.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 1);
  Link slirp{{}, "10.0.2.2"};
  Link tun{{"--rmnet0", "tun:tun0"}, "10.64.0.1"};
  benchmark::RegisterBenchmark("http_exchange/slirp", bm_series, &slirp)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("http_exchange/tun", bm_series, &tun)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("time per HTTP exchange, slirp / TUN", "http_exchange/slirp/iterations:1/manual_time",
                  "http_exchange/tun/iterations:1/manual_time");
  slirp.h.reset();
  tun.h.reset();
  benchmark::Shutdown();
  return rep.report_unmeasured() ? 1 : 0;
}
