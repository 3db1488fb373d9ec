// Recovery from UDP floods: appsimage in a network namespace with rmnet0 on
// a TUN, the LWM2M client's CoAP instance started through lwm2mtest and a
// TCP listener of nettest; 3,000 datagrams in 3 s from one address at the
// client's CoAP port (confirmable GETs from the server's address) and at
// the DNS proxy's port. Each sample is the time from the burst's end until
// a ping is answered, a TCP connection made and the client's GET answered
// (each on its own clock), and until every packet buffer is free again.
// The goal: ping and TCP within 1 s, the client within 2 s, the pools
// within 1 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "lwm2m_net_client.h"
#include "net_flood.h"
#include "net_image.h"
#include "net_pools.h"

namespace {

using testsupport::NetImage;

constexpr int kSamples = 3;

struct Series {
  std::vector<double> ping, tcp, coap, pools;
};
Series g_coap, g_dns;

void flood(NetImage &net, long port, const char *kind, long coap_port, long listener, Series *out) {
  for (int i = 0; i < kSamples; i++) {
    const testsupport::NetFlood f = testsupport::net_flood(net, port, kind, 3000, 3, coap_port, 5400);
    const auto end = std::chrono::steady_clock::now();
    const testsupport::NetPools back = testsupport::net_pools_back(net, 0);
    const double pools = std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count();
    const long a = NetImage::field(net.nettest("sock accept " + std::to_string(listener) + " 2000", 10), "result");
    if (a > 0) net.nettest("sock close " + std::to_string(a));
    if (f.ping < 0 || f.tcp < 0 || f.coap < 0 || !back.whole()) {
      std::fprintf(stderr, "udp_flood_bench: %s: %s %s\n", kind, f.line.c_str(), back.json.c_str());
      continue;
    }
    out->ping.push_back(f.ping);
    out->tcp.push_back(f.tcp);
    out->coap.push_back(f.coap);
    // The flood's own probes ran first: the pools' time counts from their
    // start, an upper bound.
    out->pools.push_back(pools + f.ping + f.tcp + f.coap);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  NetImage net({"--rmnet0", "tun:tun0"}, testsupport::lwm2m_net_client_files());
  if (!net.ok() || !net.wait_address(0, "10.64.0.2")) {
    std::fprintf(stderr, "udp_flood_bench: %s\n", net.why().c_str());
    return 1;
  }
  const std::string started =
      testsupport::lwm2mtest_line(net, "load VRK").empty() ? "" : testsupport::lwm2mtest_line(net, "coap start 0");
  const long port = NetImage::field(started, "port");
  const long l = NetImage::field(net.nettest("sock open inet stream"), "result");
  const std::string ls = std::to_string(l);
  if (port <= 0 || l <= 0 || NetImage::field(net.nettest("sock bind " + ls + " 0.0.0.0 5400"), "result") != 0 ||
      NetImage::field(net.nettest("sock listen " + ls + " 5"), "result") != 0) {
    std::fprintf(stderr, "udp_flood_bench: no client or listener: %s\n", started.c_str());
    return 1;
  }
  flood(net, port, "coap", port, l, &g_coap);
  flood(net, 53, "dns", port, l, &g_dns);
  bench::register_samples("CoAP_flood/ping_after", &g_coap.ping, 0);
  bench::register_samples("CoAP_flood/tcp_after", &g_coap.tcp, 0);
  bench::register_samples("CoAP_flood/client_after", &g_coap.coap, 0);
  bench::register_samples("CoAP_flood/pools_after", &g_coap.pools, 0);
  bench::register_samples("DNS_flood/ping_after", &g_dns.ping, 0);
  bench::register_samples("DNS_flood/tcp_after", &g_dns.tcp, 0);
  bench::register_samples("DNS_flood/client_after", &g_dns.coap, 0);
  bench::register_samples("DNS_flood/pools_after", &g_dns.pools, 0);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return g_coap.ping.empty() || g_dns.ping.empty() ? 1 : 0;
}
