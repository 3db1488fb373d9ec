// A GET through the platform HTTP client beside the same GET by curl over
// Linux's own stack, in the same run. The process enters a network
// namespace of its own at load (own_netns.h); the image runs in-process on
// host time with data link 0 on a TUN there (tun_image.h); nginx serves
// HTTP_CLIENT_BENCH_BYTES (default 8 MiB) at 10.64.0.1.
//
// The client's time runs from the request to the callback's end of the
// answer, on a connected keep-alive session; curl's is its own total time
// for the same URL (a fresh connection each time, whose handshake over the
// loopback costs it microseconds). The samples are taken first,
// alternately, inside one boot; each benchmark repetition then reports one
// of them (manual time), so the ratio line reads "client / curl" time.
// Each client sample's line also gives what the GET cost the host: the
// packets the link's bridge carried each way, and the host context
// switches and CPU time of the whole process (host_threads.h) per packet;
// HTTP_CLIENT_BENCH_THREADS=1 adds them by thread name.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_ratio.h"
#include "host_threads.h"
#include "httpc.h"
#include "hw/hw.h"
#include "modem/modem_net.h"
#include "nginx_peer.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tun_image.h"
#include "ymra_pdp.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace {

using testsupport::Peer;

// Samples, alternately client and curl (HTTP_CLIENT_BENCH_SAMPLES, default
// 5): each figure is their median.
int samples() {
  const char *env = std::getenv("HTTP_CLIENT_BENCH_SAMPLES");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 5;
}
constexpr int kPort = 8080;

std::vector<double> g_client_s, g_curl_s;

long bench_bytes() {
  const char *env = std::getenv("HTTP_CLIENT_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : 8L << 20;
}

uint64_t now_us() { return zelt_timetick_get() / (HW_COUNTER_TICKS_PER_MS / 1000); }

// The answer's bytes and its end, signalled to the waiting GET (no
// polling beside the client's own work).
struct Count {
  Count() { zelt_signal_init(&done); }
  ~Count() { zelt_signal_destroy(&done); }
  std::atomic<long> bytes{0};
  std::atomic<int> end{1};
  zelt_signal_t done;
};

void on_answer(void *arg, int32_t state, const httpc_response *r) {
  auto *c = static_cast<Count *>(arg);
  if (r->data) c->bytes += r->length;
  if (state <= 0) {
    c->end = state;
    zelt_signal_set(&c->done, 1);
  }
}

// The host's cost of a span: packets over link 0 each way, and the
// process's context switches and CPU time (every thread, the peers' aside).
class Meter {
 public:
  Meter() : k0_(modem_net::stats(0)), t0_(bench::host_threads(getpid())) {}
  void print(int sample) const {
    const modem_net::Stats k1 = modem_net::stats(0);
    const long in = static_cast<long>(k1.rx_packets - k0_.rx_packets);
    const long out = static_cast<long>(k1.tx_packets - k0_.tx_packets);
    const bench::HostCost h = bench::host_cost(t0_, bench::host_threads(getpid()));
    const double packets = static_cast<double>(in + out > 0 ? in + out : 1);
    std::fprintf(stderr,
                 "http_client_bench: sample %d: %ld packets in, %ld out; %.2f host switches and %.1f us CPU per "
                 "packet\n",
                 sample, in, out, static_cast<double>(h.switches) / packets, h.cpu_ns / 1e3 / packets);
    if (!std::getenv("HTTP_CLIENT_BENCH_THREADS")) return;
    for (const auto &[name, v] : h.by_name)
      if (v.first > 0 || v.second > 1e6)
        std::fprintf(stderr, "  %-16s %7.3f switches %8.1f ms\n", name.c_str(), static_cast<double>(v.first) / packets,
                     v.second / 1e6);
  }

 private:
  modem_net::Stats k0_;
  bench::HostThreads t0_;
};

// One GET on the session; its seconds, or -1.
double client_get(uint32_t h, Count &c, long bytes, int sample) {
  c.bytes = 0;
  c.end = 1;
  const Meter meter;
  const uint64_t t0 = now_us();
  if (plix_Net_HTTPc_Request(h, HTTPC_GET, "/bench.bin") != 0) return -1;
  uint32_t bits = 0;
  for (int i = 0; i < 600 && c.end == 1; i++)
    zelt_signal_wait_timed(&c.done, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, hw::ms_to_ticks(1000));
  const double s = static_cast<double>(now_us() - t0) / 1e6;
  meter.print(sample);
  if (c.end != 0 || c.bytes != bytes) {
    std::fprintf(stderr, "http_client_bench: state %d, %ld of %ld bytes\n", c.end.load(), c.bytes.load(), bytes);
    return -1;
  }
  return s;
}

double curl_get(const std::string &dir, int i, long bytes) {
  const std::string log = dir + "/curl" + std::to_string(i) + ".log";
  Peer curl("curl -s -o /dev/null -w '%{time_total} %{size_download}\\n' http://10.64.0.1:" + std::to_string(kPort) +
                "/bench.bin",
            log);
  if (!curl.wait_output("\n", 600000)) return -1;
  double s = 0;
  long got = 0;
  return std::sscanf(curl.output().c_str(), "%lf %ld", &s, &got) == 2 && got == bytes ? s : -1;
}

}  // namespace

int main(int argc, char **argv) {
  const int n_samples = samples();
  bench::initialize_with_repetitions(argc, argv, n_samples);
  const long bytes = bench_bytes();
  testsupport::TempDir dir("http_client_bench_");
  if (!testsupport::g_in_namespace) {
    std::fprintf(stderr, "http_client_bench: no namespace\n");
    return 1;
  }
  std::string file(static_cast<size_t>(bytes), 'b');
  testsupport::write_file(dir.path() + "/bench.bin", file);
  Peer nginx(testsupport::nginx_command(dir.path(), kPort), dir.path() + "/nginx.log");
  const std::string why = testsupport::run_in_tun_image([&] {
    ymra_pdp_handle p = nullptr;
    static volatile int up = 0;
    if (ymra_pdp_init(&p, [](ymra_pdp_handle, int32_t ev, uint8_t, void *) { up = ev == YMRA_PDP_EVENT_UP; },
                      nullptr) != 1 ||
        ymra_pdp_activate(p, 1, "internet", nullptr, nullptr, 0) != 1)
      return;
    for (int i = 0; i < 1500 && !up; i++) zelt_sleep(1);
    Count c;
    const uint32_t h = up ? plix_Net_HTTPc_New_Session(0, 0, on_answer, &c, 512, 256) : 0;
    bool connected = false;
    for (int i = 0; h && i < 100 && !connected; i++) {
      connected = plix_Net_HTTPc_Connect(h, "10.64.0.1", kPort) == 0;
      if (!connected) zelt_sleep(10);
    }
    if (!connected) std::fprintf(stderr, "http_client_bench: no connection\n");
    for (int i = 0; i < n_samples && connected; i++) {
      const double m = client_get(h, c, bytes, i);
      const double l = curl_get(dir.path(), i, bytes);
      std::fprintf(stderr, "http_client_bench: sample %d: client %.3f s, curl %.3f s\n", i, m, l);
      if (m > 0) g_client_s.push_back(m);
      if (l > 0) g_curl_s.push_back(l);
    }
    if (h) plix_Net_HTTPc_Free_Session(h);
    ymra_pdp_deinit(p);
  }, 1800000);
  if (!why.empty()) std::fprintf(stderr, "http_client_bench: %s\n", why.c_str());
  bench::register_samples("GET/http_client", &g_client_s, bytes);
  bench::register_samples("GET/curl", &g_curl_s, bytes);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("HTTP client GET / curl GET", "GET/http_client/iterations:1/manual_time",
                       "GET/curl/iterations:1/manual_time");
  benchmark::Shutdown();
  return g_client_s.empty() || g_curl_s.empty() ? 1 : 0;
}
