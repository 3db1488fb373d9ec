// The LWM2M client's CoAP seam over the network: the test LWM2M server
// (libcoap) GETs /1/0/1 from the module and reads 64 KiB in Block2 blocks
// from it, appsimage in a network namespace with rmnet0 on a TUN and the
// client's CoAP instance started through lwm2mtest; beside it, in the same
// run, the same GETs from coap-server-notls in a sibling namespace over a
// veth pair. Each sample is the server's own time from sending a request
// to its (whole) answer; one benchmark repetition reports one sample
// (manual time), and the ratio lines read "module / coap-server".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "lwm2m_server_peer.h"
#include "lwm2m_net_client.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr int kSamples = 9;
constexpr int kBenchBytes = 65536;

std::vector<double> g_get_module, g_get_base, g_read_module, g_read_base;

// The samples (seconds) of a bench event line, empty (and said) when it is
// missing or an answer was not the expected length.
std::vector<double> samples(const std::string &event, long length) {
  std::vector<double> out = Lwm2mServerPeer::bench_seconds(event, length);
  if (out.empty()) std::fprintf(stderr, "%s: %s\n", "lwm2m_bench", event.substr(0, 200).c_str());
  return out;
}

void measure(Lwm2mServerPeer &server, const std::string &host, long port, std::vector<double> *get,
             std::vector<double> *read) {
  if (server.ask("connect " + host + " " + std::to_string(port), "connected").empty()) return;
  server.ask("get /1/0/1 0");  // warm-up
  *get = samples(server.ask("bench /1/0/1 " + std::to_string(kSamples) + " 0", "\"event\":\"bench\"", 60000), 2);
  *read = samples(server.ask("bench /bench " + std::to_string(kSamples), "\"event\":\"bench\"", 300000), kBenchBytes);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  NetImage net({"--rmnet0", "tun:tun0"}, testsupport::lwm2m_net_client_files());
  testsupport::NetNamespace *side = net.ok() ? net.ns().child(0) : nullptr;
  if (!net.ok() || !net.wait_address(0, "10.64.0.2") || !side) {
    std::fprintf(stderr, "lwm2m_bench: %s\n", net.why().c_str());
    return 1;
  }
  // The module: its client loaded and its CoAP instance on, /bench of 64 KiB.
  const std::string started = testsupport::lwm2mtest_line(net, "load VRK").empty() ? "" : testsupport::lwm2mtest_line(net, "coap start 65536");
  const long port = NetImage::field(started, "port");
  // The baseline: coap-server-notls at 10.99.0.2 across a veth pair, with
  // the same two resources put there.
  const std::string veth = "ip link add veth0 type veth peer name veth1 && ip link set veth1 netns " +
                           std::to_string(side->pid()) + " && ip addr add 10.99.0.1/24 dev veth0 && ip link set veth0 up";
  if (net.ns().run(veth) != 0 || side->run("ip addr add 10.99.0.2/24 dev veth1 && ip link set veth1 up") != 0) {
    std::fprintf(stderr, "lwm2m_bench: no veth pair\n");
    return 1;
  }
  const pid_t coap_server = side->spawn("coap-server-notls -A 10.99.0.2 -p 5683 -d 4", net.dir() + "/coap-server.log");
  std::string body(kBenchBytes, '\0');
  for (int i = 0; i < kBenchBytes; i++) body[size_t(i)] = char(testsupport::lwm2m_bench_byte(size_t(i)));
  testsupport::write_host(net.dir() + "/bench.bin", body);
  for (int i = 0; i < 50 && net.ns().run("coap-client-notls -m put -e 20 coap://10.99.0.2/1/0/1") != 0; i++) {
  }
  net.ns().run("coap-client-notls -m put -b 1024 -f " + net.dir() + "/bench.bin coap://10.99.0.2/bench");

  {
    Lwm2mServerPeer module(net.ns(), net.dir(), "--address 10.64.0.1 --port 5683", "module");
    Lwm2mServerPeer base(net.ns(), net.dir(), "--address 10.99.0.1 --port 5683", "base");
    if (port > 0 && module.ok()) measure(module, "10.64.0.2", port, &g_get_module, &g_read_module);
    if (base.ok()) measure(base, "10.99.0.2", 5683, &g_get_base, &g_read_base);
  }
  testsupport::NetNamespace::stop(coap_server);
  bench::register_samples("GET_1_0_1/module", &g_get_module, 2);
  bench::register_samples("GET_1_0_1/coap_server", &g_get_base, 2);
  bench::register_samples("Block2_64KiB/module", &g_read_module, kBenchBytes);
  bench::register_samples("Block2_64KiB/coap_server", &g_read_base, kBenchBytes);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("GET /1/0/1 module / coap-server", "GET_1_0_1/module/iterations:1/manual_time",
                       "GET_1_0_1/coap_server/iterations:1/manual_time");
  reporter.print_ratio("64 KiB Block2 read module / coap-server", "Block2_64KiB/module/iterations:1/manual_time",
                       "Block2_64KiB/coap_server/iterations:1/manual_time");
  benchmark::Shutdown();
  return g_get_module.empty() || g_get_base.empty() || g_read_module.empty() || g_read_base.empty() ? 1 : 0;
}
